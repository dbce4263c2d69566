// The controller of one diagnostic module window, without any widget: it owns
// the module's data manager, its diagnostic module (script-API handle), its
// flow executor, its message ring and its system variables, pushes the
// configuration into the module through the script API, runs tester present,
// the DoIP connection to the DUT, project import and export, and the 50 ms
// information timer. Front ends (windows, the command line, tests) see it
// through one event form, delivered on the host's main loop.
//
// Threads: every method is called on the host's main loop (or, without a
// loop, on one thread). The DUT connection runs on a worker thread of its own;
// listeners are always called on the main loop.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "host/DiagnosticUtils.h"
#include "host/ListenerList.h"
#include "host/SystemVar.h"
#include "uds/DiagSystemInfo.h"
#include "uds/UdsService.h"

class TAutoUDSFlow;
class TFlowRunReport;
class TUDSStepModule;
class TMainLoop;
class TUDSAppLayer;
class TUDSDataManage;

enum class TModuleEventKind : int32_t {
  Log,       // FText, FLevel: a line for the status bar and the log
  Progress,  // FPosition / FMaximum of the flow; FSub* of a running block transfer
  State,     // FState changed to FOn
  Trace,     // a message of the module's ring (FText, FLevel, FTimeStamp) or, with
             // FIsFrame, a request (FIsTx) or response (FData, FResult) of the client
  RunTime,   // FPosition: the completed runs of the running cyclic flow
};

enum class TModuleState : int32_t {
  ApplicationConnected,  // the host's buses run
  DutConnecting,         // a DoIP connection attempt runs
  DutConnected,          // the DoIP connection to the DUT stands
  TesterPresent,         // tester present is sent
  FlowRunning,           // the flow executor runs
  ModuleEnabled,         // the module takes part in diagnostics
  ConfigurationLoaded,   // settings (re)loaded: pages resynchronise
  ProjectOpened,         // a project replaced the module directory (flows too)
  Closed,                // the module was closed; no further events
};

struct TModuleEvent {
  TModuleEventKind FKind = TModuleEventKind::Log;
  std::string FText;
  int32_t FLevel = 0;
  uint64_t FTimeStamp = 0;  // host tick, ms
  int32_t FPosition = 0, FMaximum = 0;
  bool FSubVisible = false;
  int32_t FSubPosition = 0, FSubMaximum = 0;
  TModuleState FState = TModuleState::ApplicationConnected;
  bool FOn = false;
  bool FIsFrame = false;
  bool FIsTx = false;
  std::vector<uint8_t> FData;
  int32_t FResult = 0;
  // Of a frame event: the channel, the identifier the message went out or came in on
  // (CAN identifier, LIN NAD or DoIP logical address) and the bus time in microseconds.
  int32_t FChannel = 0;
  uint32_t FIdentifier = 0;
  uint64_t FTimeUs = 0;
};

using TModuleListener = std::function<void(const TModuleEvent&)>;

class TModuleController {
 public:
  static constexpr uint32_t kInfoTimerMs = 50;
  static constexpr uint32_t kConnectWatchMs = 100;
  // The longest routing-activation delay taken from a configuration.
  static constexpr int32_t kMaxRoutingDelayMs = 60000;
  static constexpr const char* kDefaultTesterPresentRequest = "3E80";
  // What a window asks before it opens a project, and its file filter.
  static constexpr const char* kLoadConfirmTitle = "Load Configuration";
  static constexpr const char* kLoadConfirmText =
      "After loading the configuration, please adjust the parameters of transport layer (ID, "
      "channel), otherwise multiple modules will respond to the diagnostic message at the same "
      "time. Continue?";
  static constexpr const char* kProjectFileFilter = "Lom Diagnostic Config File|*.LD7z";

  // AType: plain or database module. ALoop: the host's main loop (null = the
  // installed host's).
  explicit TModuleController(TDiagModuleType AType, TMainLoop* ALoop = nullptr);
  ~TModuleController();
  TModuleController(const TModuleController&) = delete;
  TModuleController& operator=(const TModuleController&) = delete;

  // ---- Events ----
  // Listeners are called on the main loop; one may remove itself (or close the
  // controller's window) from inside its call.
  int32_t AddListener(TModuleListener AListener);
  void RemoveListener(int32_t AId);

  // Settings a front end imposes over the module's configuration file (the
  // command line's bus and addresses): called after every reload of the data
  // manager, before the settings are used.
  void SetConfigurationHook(std::function<void(TUDSDataManage&)> AHook) {
    FConfigurationHook = std::move(AHook);
  }

  // Whether a successful transport push is announced in the log (windows do;
  // the command line keeps its output to what its user asked for).
  void SetAnnounceTransportRefresh(bool AOn) { FAnnounceRefresh = AOn; }

  // ---- Life cycle ----
  // Takes a data module of the type, registers the module's system variables
  // and loads the configuration the first time. False (logged) when no module
  // index is free or the diagnostic module cannot be created.
  bool LoadIni();
  // Reloads the data manager; the first time also creates the diagnostic
  // module, pushes the transport parameters, creates the executor and starts
  // the information timer.
  bool LoadDiagnosticConfiguration(bool AFirst);
  // Frees the executor, the data module, the system variables and the
  // diagnostic module; listeners then hear Closed. Also done by the destructor,
  // after which no event is delivered any more.
  void Close();
  bool IsOpen() const { return FIndex >= 0; }

  // ---- Transport ----
  // Pushes every transport parameter of the configuration into the diagnostic
  // module (CAN / CAN FD, LIN and Ethernet settings). False (logged) when a
  // setting is refused.
  bool UpdateServicePara();
  // The configured bus type changed: the executor takes the client of that bus;
  // tester present stops on LIN.
  void BusTypeChangedEvent();
  // The tester-present configuration changed: a running tester present takes it.
  void TesterPresentConfigChangedEvent();
  void OnApplicationConnected(bool AConnected);
  // Toolbar: start / stop the host's buses.
  void ConnectApplication();
  void DisconnectApplication();
  void EnableModule(bool AEnable);

  // ---- Tester present ----
  // The toolbar switch: starts or stops tester present; the variable
  // "TesterIsPresent" and the switch follow. False (logged) when refused.
  bool SetTesterPresent(bool AOn);
  bool TesterPresentOn() const { return FTesterPresentOn; }
  // Only CAN, CAN FD and Ethernet modules offer the switch.
  bool TesterPresentAvailable() const;

  // ---- DUT connection (Ethernet) ----
  // Starts a connection attempt on a worker thread (or connects the host's
  // buses first when they are stopped).
  void ConnectDUT();
  void DisconnectDUT();
  bool DutConnecting() const { return FConnecting.load(); }
  bool DutConnected() const { return FDutConnected.load(); }

  // ---- Project ----
  // Unpacks AFile into the module directory and reloads the configuration;
  // AInteractive shows the result as a toast, otherwise it is logged.
  bool OpenProject(const std::string& AFile, bool AInteractive);
  bool SaveConfiguration(bool AInteractive);
  bool SaveProjectAs(const std::string& AFile, bool AInteractive);
  // The project file an "ExportProject" value names: ".LD7z" appended or
  // replacing another extension.
  static std::string ExportFileName(const std::string& APath);

  // ---- Status line ----
  // Writes the text to the host's log and hands it to the listeners.
  void InternalLog(const std::string& AText, int32_t ALevel);
  std::string StatusText() const { return FStatusText; }
  int32_t StatusLevel() const { return FStatusLevel; }

  // ---- What the module is made of ----
  int32_t ModuleIndex() const { return FIndex; }
  TDiagModuleType ModuleType() const { return FType; }
  int32_t UDSHandle() const { return FUDSHandle; }
  TUDSDataManage* DataManager() const { return FData; }
  TUDSAppLayer* Executor() const { return FExecutor.get(); }
  TDiagSystemInfo& SystemInfo() { return FSystemInfo; }
  int32_t BusType() const;
  std::string Category() const { return FCategoryName(FIndex); }
  std::string FormName() const;

  // ---- Flows ----
  // The module's flows ("LomDiagnosticFlow.xml" of its directory), opened on
  // first use: the flow editor edits them and StartFlow without a file runs them.
  TAutoUDSFlow& Flow();
  // Opens the module's flow file anew (after a project replaced it); refused
  // while a flow runs.
  bool ReloadFlow();
  // Loads the flow AName (the file's current flow when empty) of AFlowFile, or of
  // the module's own flows when AFlowFile is empty (the flow being edited is kept
  // in them first), and starts it. False (logged) when the executor is busy, the
  // flow cannot be loaded or it has nothing to run.
  bool StartFlow(const std::string& AName, const std::string& AFlowFile = std::string());
  // Starts the flow loaded in the module's flows as it stands (steps refreshed
  // from the configured services), named AName in its run and its "_Result"
  // variable. False (logged) when the executor is busy or nothing can run.
  bool StartLoadedFlow(const std::string& AName);
  // The report of the last flow run (filled while it runs).
  const TFlowRunReport& LastReport() const { return *FReport; }
  // Completed runs of the running (or last) cyclic flow.
  int32_t CompletedRuns() const { return FCompletedRuns; }
  // Asks the running flow to stop after its current command.
  void StopFlow();
  // Sends the configured (or database) service AName once through the executor,
  // checking the answer against its expected response; the outcome arrives as log
  // lines and trace entries. False (logged) while the executor is busy, for an
  // unknown service or one whose request cannot be built.
  bool SendService(const std::string& AName);
  bool FlowRunning() const;
  // The step through which single services and consoles run (created when
  // missing; it lives as long as the executor may use it).
  TUDSStepModule& ServiceStep();
  bool ApplicationConnected() const;

  // One tick of the information timer (public so a test can step it).
  void TmrCheckResult();

 private:
  struct TGuard {
    std::mutex mu;
    bool alive = true;
  };

  void Emit(TModuleEvent AEvent);
  void EmitState(TModuleState AState, bool AOn);
  // Runs ACall on the main loop while the controller lives (at once without a loop).
  void OnMain(std::function<void()> ACall);
  // Registers the commands of the loaded flow AFlow under AName and starts them.
  bool RunFlow(TAutoUDSFlow& AFlow, const std::string& AName);
  void RegisterVars();
  void UnregisterVars();
  // The change handlers of the four variables, by variable name.
  std::array<std::pair<const char*, TSystemVarChangeEvent>, 4> VarEvents();
  void OnTesterIsPresentChanged(TSystemVar* AVar);
  void OnImportProjectChanged(TSystemVar* AVar);
  void OnExportProjectChanged(TSystemVar* AVar);
  void OnUpdateUIParaChanged(TSystemVar* AVar);
  // Brings the switch, the variable and the listeners to the client's state.
  void SyncTesterPresent(bool AOn);
  bool TesterPresentRequest(std::vector<uint8_t>& ABytes);
  void ConnectWorker(int32_t AHandle, bool ARouting, int32_t ADelayMs, uint8_t AType);
  void ConnectWatch();
  void JoinConnectWorker();
  void RegisterTrace();
  void UnregisterTrace();
  void OnFrame(bool AIsTx, int32_t AChannel, int32_t AIdentifier, uint64_t ATimeUs,
               const uint8_t* AData, uint32_t ALength, ISO_TP_RESAULT AResult);
  void StopTimer(uint32_t& ATimer);

  const TDiagModuleType FType;
  TMainLoop* FLoop;
  int32_t FIndex = -1;
  TUDSDataManage* FData = nullptr;  // owned by the data-module registry
  int32_t FUDSHandle = -1;
  TDiagSystemInfo FSystemInfo;
  std::unique_ptr<TUDSAppLayer> FExecutor;
  std::unique_ptr<TAutoUDSFlow> FFlow;      // the module's own flows
  std::unique_ptr<TAutoUDSFlow> FFileFlow;  // a flow file StartFlow was given
  std::unique_ptr<TFlowRunReport> FReport;
  int32_t FCompletedRuns = 0;
  int32_t FRunTimeEvent = -1;
  std::unique_ptr<TUDSStepModule> FServiceStep;  // the single service SendService runs
  std::shared_ptr<TSystemVar> FVarUpdateUIPara, FVarTesterIsPresent, FVarImportProject,
      FVarExportProject;
  bool FVarsRegistered = false;
  bool FTesterPresentOn = false;
  std::string FStatusText;
  int32_t FStatusLevel = 0;
  uint32_t FInfoTimer = 0;
  uint32_t FConnectTimer = 0;
  int32_t FLastProgress = -1, FLastProgressMax = -1, FLastSub = -1;
  bool FLastSubVisible = false;

  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FConnectDone{false};
  std::atomic<bool> FDutConnected{false};
  std::atomic<int32_t> FConnectResult{0};
  bool FTesterPresentBeforeConnect = false;
  std::thread FConnectThread;
  std::mutex FStopLock;
  std::condition_variable FStopCond;
  bool FStopping = false;  // guarded by FStopLock: wakes the routing delay

  SERVICE_TranslateCompleted_Recall_Obj_Analysis FTxListener{}, FRxListener{};
  bool FTraceRegistered = false;

  std::function<void(TUDSDataManage&)> FConfigurationHook;
  bool FAnnounceRefresh = true;
  TListenerList<TModuleListener> FListeners;
  std::shared_ptr<TGuard> FGuard = std::make_shared<TGuard>();
};
