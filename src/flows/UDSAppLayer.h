// The flow executor: runs a list of commands against one ECU, one after another,
// from a 10 ms timer on the host's main loop. Each blocking UDS exchange runs on
// a worker thread of its own; the timer polls the state, logs, waits the delay
// after each command, retries failed steps and advances. The flash-download
// actions live in FlashDownload.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flows/AutoUDSFlow.h"
#include "flows/Udiagglobaldef.h"
#include "host/ListenerList.h"
#include "security/SeedKeyLibrary.h"
#include "uds/UdsService.h"

class TMainLoop;
class TSystemVar;
class TDiagSystemInfo;
class TUDSAppLayer;

// An executor action: (address type, step, service copy).
using TUDSAction = void (TUDSAppLayer::*)(int32_t AAddressType, TUDSStepModule* AStep,
                                          TServiceCom* AService);
// Completion listener: (success, response bytes, response length, result code).
using TExtractFunction =
    std::function<void(bool ASuccess, const uint8_t* AResponse, int32_t ALength, int32_t AResult)>;

struct TUDSCMDExeNode {
  TUDSAction FAction = nullptr;
  std::string FStepName = "Undef Step";
  int32_t FAddressType = 0;
  TUDSStepModule* FObjectData = nullptr;  // not owned
  int32_t FDelayTimeMs = 50;
  TExtractFunction FExtractFunction;
  std::string FNotifyName = "Undef Notify Name";
  int32_t FFailHandleId = 0;
  int32_t FRetryTime = 0;
  int32_t FRealTime = 0;
  TServiceCom* FServiceParametor = nullptr;  // not owned
  std::string FSystemvarName;
  // Host tick (ms) when the command last began (again, on a retry).
  uint64_t FStartedMs = 0;

  std::string FDisplayName() const;
};

// How the last run ended.
enum class TFlowOutcome { None, Running, Completed, Failed, Terminated };

class TUDSAppLayer {
 public:
  static constexpr int32_t kResponseBufferSize = 10240;
  static constexpr uint32_t kTickMs = 10;
  // Delays up to this long are waited for inside a tick.
  static constexpr uint64_t kShortDelayMs = 2;

  // AClient is the module's UDS client of the selected bus, ALoop the host's main
  // loop that runs the 10 ms timer; both must outlive the executor.
  TUDSAppLayer(int32_t AFormIndex, IUDS_Service* AClient, int32_t ABusType, TMainLoop* ALoop,
               TDiagSystemInfo* ADiagSystem = nullptr);
  // The executor of a diagnostic module (script-API handle AUDSHandle): it takes
  // the module's clients, keeps them alive while it lives, and talks to the one
  // of ABusType. Without such a module it has no client.
  TUDSAppLayer(int32_t AFormIndex, int32_t AUDSHandle, int32_t ABusType, TMainLoop* ALoop,
               TDiagSystemInfo* ADiagSystem = nullptr);
  ~TUDSAppLayer();
  TUDSAppLayer(const TUDSAppLayer&) = delete;
  TUDSAppLayer& operator=(const TUDSAppLayer&) = delete;

  void SetBusType(int32_t ABusType, IUDS_Service* AClient);
  // BUS_CAN and BUS_CANFD take the CAN client of the module, BUS_LIN the LIN
  // client, BUS_DOIP the Ethernet client, anything else the CAN client. False
  // (nothing changed) when the executor belongs to no module.
  bool SetBusType(int32_t ABusType);
  int32_t GetBusType() const { return busType.load(); }
  int32_t GetUDSHandle() const { return FUDSHandle; }
  IUDS_Service* Client() const { return IntUDSServiceModule.load(); }

  // ---- The diagnostic module (script API) ----
  // Creates a diagnostic module with its three clients; AHandle receives the
  // handle (-1 when the table is full). 0 or the registry's code.
  static int32_t UDSModule_Create(int32_t* AHandle, uint32_t AChannel, uint8_t ASupportFD,
                                  uint8_t AMaxDLC, uint32_t ARequestID, bool ARequestIDIsStd,
                                  uint32_t AResponseID, bool AResponseIDIsStd,
                                  uint32_t AFunctionID, bool AFunctionIDIsStd, uint8_t ANAD);
  static int32_t UDSModule_Delete(int32_t AHandle);
  static int32_t UDSModule_Delete_All();
  // Pass straight to the client of the selected bus; 156 without a client.
  int32_t UpdateEnableDiagModule(bool AEnable);
  int32_t TesterPresent_Start();
  int32_t TesterPresent_Stop();
  int32_t TesterPresent_CheckState(bool* AIsOn);
  int32_t Testerpresent_Update_Para(int32_t AIsFunctional, const uint8_t* AReqData, int32_t ASize,
                                    int32_t AIntervalMs);
  int32_t service_register_tx_completed_recall_internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener);
  int32_t service_register_rx_completed_recall_internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener);
  int32_t service_unregister_tx_completed_recall_internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener);
  int32_t service_unregister_rx_completed_recall_internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener);
  // The service copy of the command in progress while a command executes, else
  // null (main thread).
  TServiceCom* GetServiceParameter();
  bool RegisterUDSCommand(const std::string& ANotifyName, TUDSStepModule* AStep,
                          TUDSAction AAction, TExtractFunction AExtract, int32_t ADelayMs);
  bool ClearUDSList();
  void SetMultiServiceName(const std::string& AName);
  void StartTest();
  void StopTest() { FApplyTerminalTest.store(true); }
  void StartStopServiceTester(bool AStart);

  ENUM_RESULT GetServiceState() const;
  void SetServiceState(ENUM_RESULT AState);
  ENUM_RESULT GetMainRunState() const;
  void SetMainRunState(ENUM_RESULT AState);
  bool FIsBusy() const { return GetServiceState() != ENUM_IDLE; }
  void SwitchToIDLEState() { SetServiceState(ENUM_IDLE); }
  void SetDelayTimeMs(uint64_t AMs);
  TUDSCMDExeNode* currentStep();
  std::string GetErrorString() const;
  void SetRunStateEvent(std::function<void(bool)> AEvent);
  std::function<void(bool)> GetRunStateEvent();
  // Listeners of the completed-runs count of a cyclic flow; the id removes one.
  int32_t RegisterRunTimeEvent(std::function<void(int32_t)> AEvent);
  void UnRegisterRunTimeEvent(int32_t AId);
  void SetRealCyclicTimes(int32_t ATimes);
  void ResetUDSStepFlow();
  void SetCyclic(bool AEnable, int32_t ATarget);
  // Where key-generator libraries of seed-and-key steps are looked up.
  void SetKeyLibraryDirectory(const std::string& ADirectory) { FKeyLibraryDirectory = ADirectory; }
  // How long a key generator may run before its command fails.
  void SetKeyGeneratorTimeoutMs(uint32_t AMs) { FKeyGeneratorTimeoutMs.store(AMs); }

  // Every message the executor logs, also handed to this listener (main thread
  // or worker thread).
  void SetMessageEvent(std::function<void(const std::string&, int32_t)> AEvent);

  // Progress: commands done of the list, and the 0x36 requests of a running block.
  int32_t ProgressPosition() const { return FProgressPos.load(); }
  int32_t ProgressMax() const { return FProgressMax.load(); }
  bool SubProgressVisible() const { return FSubVisible.load(); }
  int32_t SubProgressPosition() const { return FSubPos.load(); }
  int32_t SubProgressMax() const { return FSubMax.load(); }
  TFlowOutcome Outcome() const { return FOutcome.load(); }
  int32_t CommandCount() const;
  const std::vector<std::unique_ptr<TUDSCMDExeNode>>& Commands() const { return udsCMDLists; }
  int32_t ResultCode() const { return FResultCode.load(); }

  // One timer tick (public so a test can step the executor itself).
  void tmrUDSServiceTimer();

  // ---- Actions ----
  void ExecuteSingleCommand(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void GetSeedValue(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void UnlockECU(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void ExecuteTesterPresent(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void ExecuteRoutineControl(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  // A configured service sent as it is: its request and expected response are
  // built from its parameters, and a matching answer is parsed into them.
  void ExecuteBasicConfigCommand(int32_t AAddressType, TUDSStepModule* AStep,
                                 TServiceCom* AService);
  // Flash download sequence.
  void PrepareDownloadDataFile(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void ReqEraseBlock(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void RequestDownloadData(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void DownloadData(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void RequestDownloadExit(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);
  void ReqBlockChecksum(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService);

 private:
  using TWork = std::function<ENUM_RESULT()>;
  // Sets ENUM_EXCUTING and runs AWork on a worker thread, whose result becomes
  // the service state and the step's state.
  void StartWorker(TUDSStepModule* AStep, TWork AWork);
  void JoinWorker();
  void ApplyLINPara(TUDSStepModule* AStep);
  // The security access that sends AKey (worker thread).
  ENUM_RESULT SendKey(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService,
                      const std::vector<uint8_t>& AKey);
  // The block the per-block request and transfer act on; null, with the command's
  // outcome set, when there is none (166, failed) or it is skipped (success).
  const THexDataBlock* BlockToSend(TDownloadCMD& ACmd, ENUM_RESULT& AOutcome);
  // Sets the service state and the step's state at once (no worker).
  void Finish(TUDSStepModule* AStep, ENUM_RESULT AState, int32_t AResult);
  // One state step of the timer; false when the timer has to wait (a worker
  // runs, or the run ended).
  bool TickOnce();
  void Advance();
  void Retry();
  void Message(const std::string& AText, int32_t ALevel);
  std::string ElapsedText() const;
  void StopTimer();

  int32_t formIndex;
  std::atomic<ENUM_RESULT> exeState{ENUM_IDLE};
  std::shared_ptr<TSystemVar> progressSystemVar;
  mutable std::mutex serviceStateLock;
  ENUM_RESULT mainRunState = ENUM_IDLE;  // guarded by mainRunStateLock
  mutable std::mutex mainRunStateLock;
  std::atomic<IUDS_Service*> IntUDSServiceModule{nullptr};
  int32_t FUDSHandle = -1;
  // The module's clients, held so that the selected one outlives every worker.
  std::shared_ptr<IUDS_Service> FCANClient, FLINClient, FEthClient;
  TMainLoop* FLoop;
  std::atomic<uint32_t> runTimer{0};
  uint64_t delayStartTime = 0;
  uint64_t delayTimeMs = 0;
  uint64_t startTime = 0;
  TDiagSystemInfo* diagSystem;
  int32_t executeIndex = 0;
  std::vector<std::unique_ptr<TUDSCMDExeNode>> udsCMDLists;
  std::array<uint8_t, kResponseBufferSize> responseArray{};
  int32_t responseLength = kResponseBufferSize;
  std::atomic<int32_t> FResultCode{0};
  std::atomic<bool> FApplyTerminalTest{false};
  std::atomic<int32_t> FProgressPos{0}, FProgressMax{0}, FSubPos{0}, FSubMax{0};
  std::atomic<bool> FSubVisible{false};
  bool FIsMultiTestFlow = false;
  std::string multiServiceName;
  std::atomic<int32_t> busType{BUS_CAN};
  int32_t FRealCyclicTimes = 0;
  // Called outside its lock: a listener may unregister itself from inside its call.
  TListenerList<std::function<void(int32_t)>> FRunTimeChangedEvent;
  std::mutex FEventLock;
  std::function<void(bool)> FOnEventRunState;
  std::function<void(const std::string&, int32_t)> FOnMessage;
  bool FEnableCyclicRun = false;
  int32_t FTargetCyclicTimes = 1;
  std::string FKeyLibraryDirectory;
  std::atomic<uint32_t> FKeyGeneratorTimeoutMs{SEED_KEY_GENERATOR_TIMEOUT_MS};
  std::atomic<TFlowOutcome> FOutcome{TFlowOutcome::None};
  std::thread FWorker;
  // Calls the workers post to the main loop run only while the executor lives.
  struct TGuard {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<TGuard> FGuard = std::make_shared<TGuard>();
};

// Turns the loaded flow of AFlow into executor commands: clears the list, copies
// the cyclic settings, registers each enabled step by its type (a download step
// as the flash sequence), then names the run after the flow. AExtract is every
// command's completion listener. False (with the reason logged) when a download
// step has no data.
bool RegisterFlowCommands(TUDSAppLayer& AExecutor, TAutoUDSFlow& AFlow,
                          const TExtractFunction& AExtract);
// The flash sequence of one download step.
// APrepare follows the step name in the preparation step's name.
void RegisterDownloadCommands(TUDSAppLayer& AExecutor, TUDSStepModule* AStep,
                              const TExtractFunction& AExtract,
                              const std::string& APrepare = ":Prepare");

// Results of a seed-and-key command that ends before its key is sent. They lie
// outside the one-byte space of the transport and UDS codes.
constexpr int32_t flow_key_library_refused = 301;      // the library name is not a plain file name
constexpr int32_t flow_key_not_generated = 302;        // the key library gave no key
constexpr int32_t flow_key_generator_timeout = 303;    // the key generator did not return in time
constexpr int32_t flow_key_generator_abandoned = 304;  // the run was stopped during the generator

// Text of a failed command's result code; 0 means the exchange worked but the
// answer (or the step's own data) did not meet the step's expectation.
std::string FlowResultText(int32_t ACode);

// Parameter bytes of the download sequence (also used by tests and tools).
// Erase routine option record: [format byte when FEnableParaLength] + address + size.
std::vector<uint8_t> BuildEraseOptionRecord(const TDownloadCMD& ACmd, uint32_t AAddress,
                                            uint64_t ALength);
// RequestDownload parameters: format ID, format byte, address, size.
std::vector<uint8_t> BuildRequestDownloadPara(const TDownloadCMD& ACmd, uint32_t AAddress,
                                              uint64_t ALength);
// Checksum routine option record: [0x44 when FEnableParaLength_Chk] + the stored block
// checksum in sending order, three times in the repeated-checksum mode.
std::vector<uint8_t> BuildChecksumOptionRecord(const TDownloadCMD& ACmd);
