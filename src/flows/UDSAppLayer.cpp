/*
 * Runs a flow's registered diagnostic commands one after another from a main-loop timer, as a
 * state machine held in exeState. RegisterUDSCommand queues nodes while idle, and
 * StartStopServiceTester arms the timer. On each tick, TickOnce calls the current node's action,
 * which either ends at once through Finish or starts a worker thread that does the exchange and
 * stores the new state. Later ticks see SUCCESS or FAILED, hand responseArray to the node's
 * extract listener, then advance, retry or exit. Worker and timer share responseArray,
 * responseLength and FResultCode, which the worker stores before the state.
 */
#include "flows/UDSAppLayer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "host/MainLoop.h"
#include "host/SystemVar.h"
#include "host/SystemVarProc.h"
#include "security/SeedKeyLibrary.h"
#include "services/ServiceCom.h"
#include "uds/DiagSystemInfo.h"
#include "uds/ResultText.h"
#include "uds/UdsResultCodes.h"
#include "uds/UdsService.h"
#include "uds/DiagModuleRegistry.h"
#include "transport/IsoTpResultCodes.h"
#include "fennick/fennick_api.h"

namespace {
// Upper bound on seed and key bytes, equal to the size of TSeedAndKeyCMD::FSeedValue.
constexpr int32_t kMaxSeedKey = 200;

// The progress variable is used only when both the host and its system variable manager exist.
bool HasSystemVars() { return LomHost() != nullptr && LomHost()->SystemVarManager() != nullptr; }
}  // namespace

// Falls back to the step name when the notify name is empty or only spaces and tabs.
std::string TUDSCMDExeNode::FDisplayName() const {
  const auto b = FNotifyName.find_first_not_of(" \t");
  return b == std::string::npos ? FStepName : FNotifyName;
}

TUDSAppLayer::TUDSAppLayer(int32_t AFormIndex, IUDS_Service* AClient, int32_t ABusType,
                           TMainLoop* ALoop, TDiagSystemInfo* ADiagSystem)
    : formIndex(AFormIndex), FLoop(ALoop), diagSystem(ADiagSystem) {
  IntUDSServiceModule.store(AClient);
  busType.store(ABusType);
  if (HasSystemVars()) {
    // The variable runs from 0 to 100; Advance sets it to the percentage of commands done.
    progressSystemVar = InternalRegSystemVar("UDSProgress", FCategoryName(formIndex),
                                             "Auto Diagnostic Flow", "", svtDouble, false, 0, 100);
    if (progressSystemVar) {
      progressSystemVar->SetDisplayFormat("%.2f");
      progressSystemVar->SetDouble(0);
    }
  }
}

// Delegating first leaves the client null; the CAN, LIN and Ethernet clients of the handle are
// then fetched, and SetBusType picks one by bus type.
TUDSAppLayer::TUDSAppLayer(int32_t AFormIndex, int32_t AUDSHandle, int32_t ABusType,
                           TMainLoop* ALoop, TDiagSystemInfo* ADiagSystem)
    : TUDSAppLayer(AFormIndex, static_cast<IUDS_Service*>(nullptr), ABusType, ALoop,
                   ADiagSystem) {
  FUDSHandle = AUDSHandle;
  FCANClient = lomraw_get_can_uds_object(AUDSHandle);
  FLINClient = lomraw_get_lin_uds_object(AUDSHandle);
  FEthClient = lomraw_get_ethernet_uds_object(AUDSHandle);
  SetBusType(ABusType);
}

// The guard is marked dead under its lock before anything else, so a completion a worker posts
// afterwards skips the timer. The run is then stopped and the worker joined before the nodes are
// freed.
TUDSAppLayer::~TUDSAppLayer() {
  {
    std::lock_guard<std::mutex> g(FGuard->mu);
    FGuard->alive = false;
  }
  // This flag is also handed to GenerateKeyBounded as its stop flag, so a pending key generator is
  // abandoned and the join below does not wait for it.
  FApplyTerminalTest.store(true);
  if (FIsBusy()) {
    if (IUDS_Service* c = IntUDSServiceModule.load()) c->TerminateTransmitData();
  }
  StopTimer();
  JoinWorker();
  udsCMDLists.clear();
  if (progressSystemVar) {
    progressSystemVar.reset();
    if (HasSystemVars()) InternalUnregSystemVar(FCategoryName(formIndex), "UDSProgress");
  }
}

void TUDSAppLayer::SetBusType(int32_t ABusType, IUDS_Service* AClient) {
  busType.store(ABusType);
  IntUDSServiceModule.store(AClient);
}

// Returns false when FUDSHandle is negative. Any bus other than LIN or DoIP selects the CAN
// client.
bool TUDSAppLayer::SetBusType(int32_t ABusType) {
  if (FUDSHandle < 0) return false;
  IUDS_Service* client = FCANClient.get();
  if (ABusType == BUS_LIN) client = FLINClient.get();
  if (ABusType == BUS_DOIP) client = FEthClient.get();
  SetBusType(ABusType, client);
  return true;
}

int32_t TUDSAppLayer::UDSModule_Create(int32_t* AHandle, uint32_t AChannel, uint8_t ASupportFD,
                                       uint8_t AMaxDLC, uint32_t ARequestID, bool ARequestIDIsStd,
                                       uint32_t AResponseID, bool AResponseIDIsStd,
                                       uint32_t AFunctionID, bool AFunctionIDIsStd,
                                       uint8_t ANAD) {
  return lomdiag_create(AHandle, AChannel, ASupportFD, AMaxDLC, ARequestID, ARequestIDIsStd,
                        AResponseID, AResponseIDIsStd, AFunctionID, AFunctionIDIsStd, ANAD);
}

int32_t TUDSAppLayer::UDSModule_Delete(int32_t AHandle) { return lomdiag_delete(AHandle); }

int32_t TUDSAppLayer::UDSModule_Delete_All() { return lomdiag_delete_all(); }

// These pass-throughs return tp_no_instance when no client is selected.
int32_t TUDSAppLayer::UpdateEnableDiagModule(bool AEnable) {
  IUDS_Service* c = IntUDSServiceModule.load();
  return c != nullptr ? c->tp_set_is_valid(AEnable) : tp_no_instance;
}

int32_t TUDSAppLayer::TesterPresent_Start() {
  IUDS_Service* c = IntUDSServiceModule.load();
  return c != nullptr ? c->UDS_TesterPresent_Start() : tp_no_instance;
}

int32_t TUDSAppLayer::TesterPresent_Stop() {
  IUDS_Service* c = IntUDSServiceModule.load();
  return c != nullptr ? c->UDS_TesterPresent_Stop() : tp_no_instance;
}

// With no client, *AIsOn is set to false as well, so the caller's flag reads off.
int32_t TUDSAppLayer::TesterPresent_CheckState(bool* AIsOn) {
  IUDS_Service* c = IntUDSServiceModule.load();
  if (c == nullptr) {
    if (AIsOn != nullptr) *AIsOn = false;
    return tp_no_instance;
  }
  return c->UDS_TesterPreset_CheckState(AIsOn);
}

int32_t TUDSAppLayer::Testerpresent_Update_Para(int32_t AIsFunctional, const uint8_t* AReqData,
                                                int32_t ASize, int32_t AIntervalMs) {
  IUDS_Service* c = IntUDSServiceModule.load();
  return c != nullptr ? c->UDS_TesterPresent_Update_Para(AIsFunctional, AReqData, ASize,
                                                         AIntervalMs)
                      : tp_no_instance;
}

int32_t TUDSAppLayer::service_register_tx_completed_recall_internal_WithAnalysis(
    SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) {
  IUDS_Service* c = IntUDSServiceModule.load();
  return c != nullptr ? c->Service_Register_Tx_Completed_Recall_Internal_WithAnalysis(AListener)
                      : tp_no_instance;
}

int32_t TUDSAppLayer::service_register_rx_completed_recall_internal_WithAnalysis(
    SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) {
  IUDS_Service* c = IntUDSServiceModule.load();
  return c != nullptr ? c->Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(AListener)
                      : tp_no_instance;
}

int32_t TUDSAppLayer::service_unregister_tx_completed_recall_internal_WithAnalysis(
    SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) {
  // Unregistering needs a TUDSServiceBase, so a client of another type gets tp_no_instance as if
  // none were selected.
  auto* c = dynamic_cast<TUDSServiceBase*>(IntUDSServiceModule.load());
  return c != nullptr ? c->Service_UnRegister_Tx_Completed_Recall_Internal_WithAnalysis(AListener)
                      : tp_no_instance;
}

int32_t TUDSAppLayer::service_unregister_rx_completed_recall_internal_WithAnalysis(
    SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) {
  auto* c = dynamic_cast<TUDSServiceBase*>(IntUDSServiceModule.load());
  return c != nullptr ? c->Service_UnRegister_Rx_Completed_Recall_Internal_WithAnalysis(AListener)
                      : tp_no_instance;
}

// Null unless a command is executing.
TServiceCom* TUDSAppLayer::GetServiceParameter() {
  if (GetServiceState() != ENUM_EXCUTING) return nullptr;
  TUDSCMDExeNode* node = currentStep();
  return node != nullptr ? node->FServiceParametor : nullptr;
}

bool TUDSAppLayer::RegisterUDSCommand(const std::string& ANotifyName, TUDSStepModule* AStep,
                                      TUDSAction AAction, TExtractFunction AExtract,
                                      int32_t ADelayMs) {
  // Commands can only be added while idle. The node copies the step's delay, retry, fail-handling
  // and name settings now; actions still read the step itself through FObjectData.
  if (GetServiceState() != ENUM_IDLE || AStep == nullptr) return false;
  auto node = std::make_unique<TUDSCMDExeNode>();
  node->FAction = AAction;
  node->FStepName = AStep->FStepName;
  node->FAddressType = AStep->FIDAddressType;
  node->FObjectData = AStep;
  // A positive ADelayMs overrides the step's delay, while 0 or a negative value keeps the step's
  // own.
  node->FDelayTimeMs = ADelayMs >= 1 ? ADelayMs : AStep->FDelayTimeMs;
  node->FExtractFunction = std::move(AExtract);
  node->FNotifyName = ANotifyName;
  node->FFailHandleId = AStep->FFailHandleId;
  node->FRetryTime = AStep->FMaxRetryTimes;
  node->FServiceParametor = AStep->serviceParameter.get();
  node->FSystemvarName = AStep->FSystemVarName;
  AStep->ResetExeState();
  udsCMDLists.push_back(std::move(node));
  return true;
}

bool TUDSAppLayer::ClearUDSList() {
  if (GetServiceState() != ENUM_IDLE) return false;
  // Joins the finished worker before the nodes it may have referenced are freed. The settings
  // below return the layer to a single plain run.
  JoinWorker();
  udsCMDLists.clear();
  FIsMultiTestFlow = false;
  FEnableCyclicRun = false;
  FTargetCyclicTimes = 1;
  FRealCyclicTimes = 0;
  return true;
}

void TUDSAppLayer::SetCyclic(bool AEnable, int32_t ATarget) {
  FEnableCyclicRun = AEnable;
  FTargetCyclicTimes = ATarget;
}

int32_t TUDSAppLayer::CommandCount() const { return static_cast<int32_t>(udsCMDLists.size()); }

void TUDSAppLayer::SetMultiServiceName(const std::string& AName) {
  FIsMultiTestFlow = true;
  multiServiceName = AName;
}

// The multi-flow result reads idle before the run moves to PREPARE.
void TUDSAppLayer::StartTest() {
  SetMainRunState(ENUM_IDLE);
  if (IUDS_Service* c = IntUDSServiceModule.load()) c->PrepareDiagnostic();
  StartStopServiceTester(true);
}

void TUDSAppLayer::StartStopServiceTester(bool AStart) {
  // Cleared on stop as well as start, so a termination request the timer has already handled does
  // not carry into the next run.
  FApplyTerminalTest.store(false);
  if (AStart) {
    if (GetServiceState() != ENUM_IDLE) return;  // one run at a time
    if (udsCMDLists.empty()) {
      Message(vLang.GetLang("Please enable at least one test step"), LVL_WARNING);
      StopTimer();
      return;
    }
    // The previous run's worker is joined before its shared state is reset below.
    JoinWorker();
    startTime = GetTickCountMs();
    executeIndex = 0;
    FRealCyclicTimes = 0;
    SetServiceState(ENUM_PREPARE);
    SetMainRunState(ENUM_PREPARE);
    // Progress counts commands of one pass: 0 of CommandCount at the start.
    FProgressMax.store(CommandCount());
    FProgressPos.store(0);
    FSubVisible.store(false);
    delayTimeMs = 0;
    FOutcome.store(TFlowOutcome::Running);
  } else {
    SetServiceState(ENUM_IDLE);
    FSubVisible.store(false);
  }
  // The run-state listener hears true after the state is PREPARE and false after it is IDLE,
  // before the timer is armed or stopped.
  if (auto event = GetRunStateEvent()) event(AStart);
  if (AStart) {
    // A timer that is still running is kept rather than started twice.
    if (runTimer.load() == 0 && FLoop != nullptr) {
      runTimer.store(FLoop->StartTimer(kTickMs, [this] { tmrUDSServiceTimer(); }));
    }
  } else {
    StopTimer();
  }
}

void TUDSAppLayer::StopTimer() {
  // exchange makes stopping idempotent: only the caller that takes a non-zero id stops the timer.
  const uint32_t id = runTimer.exchange(0);
  if (id != 0 && FLoop != nullptr) FLoop->StopTimer(id);
}

ENUM_RESULT TUDSAppLayer::GetServiceState() const { return exeState.load(); }

void TUDSAppLayer::SetServiceState(ENUM_RESULT AState) {
  std::lock_guard<std::mutex> g(serviceStateLock);
  exeState.store(AState);
}

// Outside a multi-flow run the main state is simply the service state, and SetMainRunState does
// nothing.
ENUM_RESULT TUDSAppLayer::GetMainRunState() const {
  if (!FIsMultiTestFlow) return GetServiceState();
  std::lock_guard<std::mutex> g(mainRunStateLock);
  return mainRunState;
}

void TUDSAppLayer::SetMainRunState(ENUM_RESULT AState) {
  if (!FIsMultiTestFlow) return;
  {
    std::lock_guard<std::mutex> g(mainRunStateLock);
    mainRunState = AState;
  }
  // The state is also handed to WriteFlowResultVar under the name multiServiceName + "_Result".
  WriteFlowResultVar(formIndex, multiServiceName + "_Result", AState);
}

// The delay counts from now; tmrUDSServiceTimer checks the elapsed time against it before each
// step.
void TUDSAppLayer::SetDelayTimeMs(uint64_t AMs) {
  delayStartTime = GetTickCountMs();
  delayTimeMs = AMs;
}

// Null once executeIndex has run past the list, as after the last command or when the list shrank.
TUDSCMDExeNode* TUDSAppLayer::currentStep() {
  if (executeIndex < 0 || executeIndex >= CommandCount()) return nullptr;
  return udsCMDLists[static_cast<size_t>(executeIndex)].get();
}

// The flow's own key-generation codes are worded here. Any other code is passed to UdsResultText,
// with the number in front.
std::string FlowResultText(int32_t ACode) {
  if (ACode == 0) return "0 (the exchange went through, but its answer or the step's data was not as expected)";
  switch (ACode) {
    case flow_key_library_refused:
      return std::to_string(ACode) + " key library refused: not a file of the key directory";
    case flow_key_not_generated:
      return std::to_string(ACode) + " the key library gave no key";
    case flow_key_generator_timeout:
      return std::to_string(ACode) + " the key generator did not return in time";
    case flow_key_generator_abandoned:
      return std::to_string(ACode) + " the key generator was abandoned: the run was stopped";
    default:
      break;
  }
  return std::to_string(ACode) + " " + UdsResultText(ACode);
}

std::string TUDSAppLayer::GetErrorString() const { return FlowResultText(FResultCode.load()); }

void TUDSAppLayer::SetRunStateEvent(std::function<void(bool)> AEvent) {
  std::lock_guard<std::mutex> g(FEventLock);
  FOnEventRunState = std::move(AEvent);
}

std::function<void(bool)> TUDSAppLayer::GetRunStateEvent() {
  std::lock_guard<std::mutex> g(FEventLock);
  return FOnEventRunState;
}

void TUDSAppLayer::SetMessageEvent(std::function<void(const std::string&, int32_t)> AEvent) {
  std::lock_guard<std::mutex> g(FEventLock);
  FOnMessage = std::move(AEvent);
}

int32_t TUDSAppLayer::RegisterRunTimeEvent(std::function<void(int32_t)> AEvent) {
  return FRunTimeChangedEvent.Add(std::move(AEvent));
}

void TUDSAppLayer::UnRegisterRunTimeEvent(int32_t AId) { FRunTimeChangedEvent.Remove(AId); }

// Every registered run-time listener hears the new pass count; empty functions are skipped.
void TUDSAppLayer::SetRealCyclicTimes(int32_t ATimes) {
  FRealCyclicTimes = ATimes;
  FRunTimeChangedEvent.Call([ATimes](const std::function<void(int32_t)>& l) {
    if (l) l(ATimes);
  });
}

// Between cyclic passes, steps return to their initial execution state and every node's retry
// count restarts at 0.
void TUDSAppLayer::ResetUDSStepFlow() {
  for (auto& n : udsCMDLists) {
    if (n->FObjectData != nullptr) n->FObjectData->ResetExeState();
    n->FRealTime = 0;
  }
}

// Also called from worker threads. The listener is copied under FEventLock and called outside it,
// so a listener that replaces itself cannot deadlock.
void TUDSAppLayer::Message(const std::string& AText, int32_t ALevel) {
  vLog(AText, ALevel);
  if (diagSystem != nullptr) diagSystem->AddSystemInfo(AText, ALevel);
  std::function<void(const std::string&, int32_t)> listener;
  {
    std::lock_guard<std::mutex> g(FEventLock);
    listener = FOnMessage;
  }
  if (listener) listener(AText, ALevel);
}

// Seconds since the start with two decimals: 1234 ms gives ":1.23", followed by the translated
// unit.
std::string TUDSAppLayer::ElapsedText() const {
  char buf[32];
  std::snprintf(buf, sizeof(buf), ":%.2f",
                static_cast<double>(GetTickCountMs() - startTime) / 1000.0);
  return buf + vLang.GetLang("s");
}

// ---- The timer ----

void TUDSAppLayer::tmrUDSServiceTimer() {
  // Several state changes may be due at once (a command finished, its short delay,
  // the next command's start): handle them in one tick instead of one per tick, so
  // that the bus does not idle for a tick between the commands of a download.
  for (int pass = 0; pass < 6; ++pass) {
    // delayStartTime was taken at or before now, so the unsigned difference does not wrap.
    const uint64_t waited = GetTickCountMs() - delayStartTime;
    // For example, a 20 ms delay with 15 ms waited leaves 5 ms. If that is no more than
    // kShortDelayMs it is slept here; otherwise the tick ends and a later tick checks again.
    if (waited < delayTimeMs) {
      const uint64_t left = delayTimeMs - waited;
      if (left > kShortDelayMs) return;
      SleepMs(static_cast<uint32_t>(left));  // shorter than a tick: served here
      // Cleared so the next pass does not sleep again for the same delay.
      delayTimeMs = 0;
    }
    // Ends at the first pass with nothing more to do now; six passes bound the work done in one
    // tick.
    if (!TickOnce()) return;
  }
}

// Returns true when another state change may be due at once, and false when the tick should end
// because a worker is running or the run has ended.
bool TUDSAppLayer::TickOnce() {
  TUDSCMDExeNode* node = currentStep();
  switch (static_cast<ENUM_RESULT>(GetServiceState() & 0x7F)) {
    case ENUM_PREPARE:
      if (FApplyTerminalTest.load()) {
        Message(vLang.GetLang("Test Flow terminated, Time") + ElapsedText(), LVL_INFO);
        FOutcome.store(TFlowOutcome::Terminated);
        StartStopServiceTester(false);
        return false;
      }
      if (node == nullptr) {  // nothing left (the list changed under a cyclic run)
        SetServiceState(ENUM_SUCCESS_EXIT);
        return true;
      }
      Message(node->FDisplayName() + ": " + vLang.GetLang("start executing"), LVL_INFO);
      // Records when this attempt began.
      node->FStartedMs = GetTickCountMs();
      // A command that exchanges nothing (tester present, a preparation) reports
      // no answer rather than the one of the command before it.
      responseLength = 0;
      (this->*(node->FAction))(node->FAddressType, node->FObjectData, node->FServiceParametor);
      // An action that ends at once has already set SUCCESS or FAILED, so the loop continues. A
      // started worker leaves EXCUTING, and the tick ends.
      return GetServiceState() != ENUM_EXCUTING;
    case ENUM_EXCUTING: {
      IUDS_Service* c = IntUDSServiceModule.load();
      // The worker moves the state on by itself; here the timer only mirrors block progress while
      // a transfer runs.
      if (c != nullptr && c->GetTransferDataState()) {
        FSubMax.store(c->GetBlockSeqAllNum());
        FSubPos.store(c->GetRealBlockSeqIndex());
        FSubVisible.store(true);
        // A stop during a transfer is passed to the client; the worker still reports its result
        // afterwards.
        if (FApplyTerminalTest.load()) c->TerminateTransmitData();
      } else {
        // The transfer ended between two ticks: its last block counts too.
        if (c != nullptr && FSubVisible.load()) FSubPos.store(c->GetRealBlockSeqIndex());
        FSubVisible.store(false);
      }
      return false;
    }
    case ENUM_SUCCESS:
      Message(node->FDisplayName() + ": " + vLang.GetLang("command success"), LVL_OK);
      // The listener gets the answer and result code before the index moves, so it sees the node
      // that produced them.
      if (node->FExtractFunction) {
        node->FExtractFunction(true, responseArray.data(), responseLength, FResultCode.load());
      }
      // The node's delay is served by tmrUDSServiceTimer before the next command's action runs.
      SetDelayTimeMs(static_cast<uint64_t>(node->FDelayTimeMs));
      Advance();
      break;
    case ENUM_FAILED:
      if (node->FExtractFunction) {
        node->FExtractFunction(false, responseArray.data(), responseLength, FResultCode.load());
      }
      Message(node->FDisplayName() + " " + vLang.GetLang("Failed") + ": " + GetErrorString(),
              LVL_ERROR);
      SetDelayTimeMs(static_cast<uint64_t>(node->FDelayTimeMs));
      // FFailHandleId 0 ends the flow once the retries are used up, and any other value moves on
      // to the next command. With FRetryTime 2, FRealTime goes 0, 1, 2 through Retry, and the
      // third failure ends the flow.
      if (node->FFailHandleId == 0) {
        if (node->FRealTime >= node->FRetryTime) {
          SetServiceState(ENUM_FAILED_EXIT);
        } else {
          Retry();
        }
      } else {
        Advance();
      }
      break;
    // The outcome is stored before stopping, so listeners that hear the stop can read it.
    case ENUM_SUCCESS_EXIT:
      Message(vLang.GetLang("Test Flow Completed, Time") + ElapsedText(), LVL_INFO);
      FOutcome.store(TFlowOutcome::Completed);
      SetMainRunState(ENUM_SUCCESS);  // before the run-state listener hears the stop
      StartStopServiceTester(false);
      return false;
    case ENUM_FAILED_EXIT:
      Message(vLang.GetLang("Test Flow Failed, Time") + ElapsedText(), LVL_ERROR);
      FOutcome.store(TFlowOutcome::Failed);
      SetMainRunState(ENUM_FAILED);
      StartStopServiceTester(false);
      return false;
    // Moving back to PREPARE through the loop lets the delay set just before be served before the
    // next action starts.
    case ENUM_WAIT_NEXT_STEP:
      SetServiceState(ENUM_PREPARE);
      break;
    // Any other state ends the run as failed.
    default:
      Message(vLang.GetLang("Error Happened\xEF\xBC\x8CStop Testing"), LVL_ERROR);
      Message(vLang.GetLang("Test Flow Failed, Time") + ElapsedText(), LVL_ERROR);
      FOutcome.store(TFlowOutcome::Failed);
      StartStopServiceTester(false);
      return false;
  }
  return true;
}

void TUDSAppLayer::Advance() {
  ++executeIndex;
  // For example, 3 of 4 commands done sets progress to 75.0.
  FProgressPos.store(executeIndex);
  if (progressSystemVar && FProgressMax.load() > 0) {
    progressSystemVar->SetDouble(executeIndex * 100.0 / FProgressMax.load());
  }
  if (executeIndex < CommandCount()) {
    SetServiceState(ENUM_WAIT_NEXT_STEP);
  } else if (FEnableCyclicRun) {
    SetRealCyclicTimes(FRealCyclicTimes + 1);
    if (FRealCyclicTimes < FTargetCyclicTimes) {
      ResetUDSStepFlow();
      executeIndex = 0;
      SetServiceState(ENUM_WAIT_NEXT_STEP);
    } else {
      SetServiceState(ENUM_SUCCESS_EXIT);
    }
  } else {
    SetServiceState(ENUM_SUCCESS_EXIT);
  }
}

void TUDSAppLayer::Retry() {
  TUDSCMDExeNode* node = currentStep();
  if (node == nullptr) {
    SetServiceState(ENUM_SUCCESS_EXIT);
    return;
  }
  // The same index runs again; the node's delay was already set by TickOnce.
  ++node->FRealTime;
  SetServiceState(ENUM_WAIT_NEXT_STEP);
}

// ---- Workers ----

void TUDSAppLayer::JoinWorker() {
  if (FWorker.joinable()) FWorker.join();
}

void TUDSAppLayer::ApplyLINPara(TUDSStepModule* AStep) {
  // Only LIN steps that carry their own parameters change the client's LIN timing, and this runs
  // on the worker just before the exchange.
  if (busType.load() == BUS_LIN && AStep->FLIN_UserPara) {
    if (IUDS_Service* c = IntUDSServiceModule.load()) {
      c->SetLINSpecParameter(AStep->FLIN_RequestInterval, AStep->FLIN_ResponseInterval,
                             AStep->FLIN_ResponseRetryTimes);
    }
  }
}

void TUDSAppLayer::StartWorker(TUDSStepModule* AStep, TWork AWork) {
  // Joining first keeps at most one exchange in flight and lets FWorker be reassigned.
  JoinWorker();
  // EXCUTING is set before the thread starts, so the TickOnce that called the action sees it and
  // ends the tick.
  SetServiceState(ENUM_EXCUTING);
  AStep->setExeState(ENUM_EXCUTING);
  FWorker = std::thread([this, AStep, work = std::move(AWork)] {
    ApplyLINPara(AStep);
    // Every exchange starts with responseLength at the buffer's capacity; the exchanges take its
    // address.
    responseLength = kResponseBufferSize;
    const ENUM_RESULT r = work();
    AStep->setExeState(r);
    SetServiceState(r);  // the timer reads the worker's results after this
    // Let the main loop take the result now rather than at the next tick.
    if (FLoop != nullptr) {
      // The task keeps the shared guard alive and checks alive under its lock. The destructor
      // clears that flag under the same lock, so a task that runs after the layer is gone does not
      // call into it.
      FLoop->Post([guard = FGuard, this] {
        std::lock_guard<std::mutex> g(guard->mu);
        // Only while the run goes on: the timer may have ended it meanwhile.
        if (guard->alive && runTimer.load() != 0) tmrUDSServiceTimer();
      });
    }
  });
}

// For actions that end without a worker. It stores the result code, the step's state and the
// service state, and the calling TickOnce sees the new state on return.
void TUDSAppLayer::Finish(TUDSStepModule* AStep, ENUM_RESULT AState, int32_t AResult) {
  FResultCode.store(AResult);
  if (AStep != nullptr) AStep->setExeState(AState);
  SetServiceState(AState);
}

// ---- Actions ----

void TUDSAppLayer::ExecuteSingleCommand(int32_t AAddressType, TUDSStepModule* AStep,
                                        TServiceCom* AService) {
  // Without a service, the step's stored FSingleCommandPara is sent as it is.
  if (AService != nullptr) {
    // The step's copy of a configured service is the request: build it again from
    // the copy's parameters.
    if (AService->GetUDSServicePDU(true, false) == "Error" ||
        (!AService->FParceFromDBC && AService->GetUDSServicePDU(false, false) == "Error")) {
      Message(
          AStep->FStepName + ": " + vLang.GetLang("the request cannot be built from the service"),
          LVL_ERROR);
      Finish(AStep, ENUM_FAILED, 0);
      return;
    }
    const std::vector<uint8_t> req = AService->GetReqByteArray();
    const std::vector<uint8_t> res = AService->GetResByteArray();
    const std::vector<uint8_t> mask = AService->GetResByteArrayMask();
    AStep->FSingleCommandPara.UpdateData(
        req.data(), static_cast<int32_t>(req.size()), res.data(), static_cast<int32_t>(res.size()),
        mask.data(), static_cast<int32_t>(mask.size()), AService->GetHasResponse());
  }
  StartWorker(AStep, [this, AAddressType, AStep, AService] {
    IUDS_Service* c = IntUDSServiceModule.load();
    const int32_t r = c->Raw_Commen_Single_Command(AAddressType != 0, &AStep->FSingleCommandPara, 0,
                                                   responseArray.data(), &responseLength, AService,
                                                   false);
    FResultCode.store(r);
    if (r == 0) return ENUM_SUCCESS;
    // Result 207 is taken as success when the command expects no response.
    if (r == 207 && !AStep->FSingleCommandPara.FHasResponse) return ENUM_SUCCESS;
    return ENUM_FAILED;
  });
}

void TUDSAppLayer::ExecuteBasicConfigCommand(int32_t AAddressType, TUDSStepModule* AStep,
                                             TServiceCom* AService) {
  StartWorker(AStep, [this, AAddressType, AStep, AService] {
    FResultCode.store(0);
    // FResultCode is cleared first, so a failure without a service, or one from building the PDU,
    // reads as code 0.
    if (AService == nullptr) return ENUM_FAILED;
    const std::string req = AService->GetUDSServicePDU(true, false);
    const std::string res = AService->GetUDSServicePDU(false, false);
    if (req == "Error" || res == "Error") {
      Message(
          AStep->FStepName + ": " + vLang.GetLang("the request cannot be built from the service"),
          LVL_ERROR);
      return ENUM_FAILED;
    }
    const std::vector<uint8_t> reqBytes = AService->GetReqByteArray();
    const std::vector<uint8_t> resBytes = AService->GetResByteArray();
    const std::vector<uint8_t> mask = AService->GetResByteArrayMask();
    auto* cmd = new TSingleCMD();  // freed by the client
    cmd->UpdateData(reqBytes.data(), static_cast<int32_t>(reqBytes.size()), resBytes.data(),
                    static_cast<int32_t>(resBytes.size()), mask.data(),
                    static_cast<int32_t>(mask.size()), true);
    cmd->FReqDataIsReady = true;
    cmd->FResDataIsReady = true;
    IUDS_Service* c = IntUDSServiceModule.load();
    const int32_t r = c->Raw_Commen_Single_Command(AAddressType != 0, cmd, 0, responseArray.data(),
                                                   &responseLength, AService, true);
    FResultCode.store(r);
    if (r != 0) return ENUM_FAILED;
    // The service takes what the answer carries: a seed, and its parameter values.
    const int32_t n = std::clamp(responseLength, 0, kResponseBufferSize);
    AService->ProcRevDatas(responseArray.data(), n);
    if (TBasicServiceCom* b = AService->FBasicService.get()) {
      // Parameter values are parsed after the first FResBasicDataLength bytes, clamped to the
      // answer. A 10-byte answer with basic length 3 parses 7 bytes from offset 3.
      const int32_t basic = std::clamp(b->FResBasicDataLength, 0, n);
      std::vector<std::string> values, names;
      if (b->ParserDataArray(false, responseArray.data() + basic, n - basic, values, names)) {
        for (size_t i = 0; i < names.size(); ++i) {
          Message(AStep->FStepName + ": " + names[i] + " = " + values[i], LVL_INFO);
        }
      }
    }
    return ENUM_SUCCESS;
  });
}

void TUDSAppLayer::GetSeedValue(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService) {
  StartWorker(AStep, [this, AAddressType, AStep, AService] {
    TSeedAndKeyCMD& sk = AStep->FSeedKeyPara;
    IUDS_Service* c = IntUDSServiceModule.load();
    // Requests the seed at odd level 2n+1 with the step's request bytes. At most kMaxSeedKey bytes
    // of the answer are kept in FSeedValue for the step that sends the key.
    const int32_t r = c->UDS_SecurityAccess(
        AAddressType, static_cast<uint8_t>(sk.GetRealSeedLevel()), sk.FReqSeedArray.data(),
        static_cast<int32_t>(sk.FReqSeedArray.size()), responseArray.data(), &responseLength, true,
        AService);
    FResultCode.store(r);
    if (r != 0) return ENUM_FAILED;
    const int32_t n = std::clamp(responseLength, 0, kMaxSeedKey);
    std::copy_n(responseArray.begin(), n, sk.FSeedValue.begin());
    sk.FSeedLength = n;
    return ENUM_SUCCESS;
  });
}

void TUDSAppLayer::UnlockECU(int32_t AAddressType, TUDSStepModule* AStep, TServiceCom* AService) {
  TSeedAndKeyCMD& sk = AStep->FSeedKeyPara;
  // A constant key skips the library, and a longer key is cut to its first kMaxSeedKey bytes.
  if (sk.FIsConstKeyValue) {
    std::vector<uint8_t> key(
        sk.FReqKeyArray.begin(),
        sk.FReqKeyArray.begin() +
            std::min<size_t>(sk.FReqKeyArray.size(), static_cast<size_t>(kMaxSeedKey)));
    StartWorker(AStep, [this, AAddressType, AStep, AService, key] {
      return SendKey(AAddressType, AStep, AService, key);
    });
    return;
  }
  // Key libraries come from the key directory only: a flow file (also one of an
  // imported project) cannot name a library elsewhere.
  const std::string name = sk.FSeedAndKeyDllName;
  std::string reason;
  // An empty name is not checked here; the worker then fails with flow_key_not_generated without
  // calling any library.
  if (!name.empty() && !CheckSeedKeyLibraryName(name, &reason)) {
    Message(AStep->FStepName + ": " + vLang.GetLang("key library refused") + " \"" + name +
                "\": " + reason,
            LVL_ERROR);
    Finish(AStep, ENUM_FAILED, flow_key_library_refused);
    return;
  }
  // FKeyLibraryDirectory, when set, replaces the form's diagnostic configuration directory.
  const std::string dir = FKeyLibraryDirectory.empty()
                              ? GetDiagnosticConfigurationDirectory(formIndex)
                              : FKeyLibraryDirectory;
  // The seed is copied by value with FSeedLength clamped to 0..200, and the worker gets its own
  // copy.
  std::vector<uint8_t> seed(
      sk.FSeedValue.begin(),
      sk.FSeedValue.begin() +
          std::clamp<int32_t>(sk.FSeedLength, 0, static_cast<int32_t>(sk.FSeedValue.size())));
  // One below the key's sub-function, which equals the seed level 2n+1 for index n.
  const uint32_t level = static_cast<uint32_t>(sk.FRealKeyLevel() - 1);
  // The generator runs on the worker, bounded in time and abandoned when the
  // run is stopped, so that neither the timer nor a stop waits for a library
  // that does not return.
  StartWorker(AStep, [this, AAddressType, AStep, AService, dir, name, seed, level] {
    // The buffer starts at full size; n enters as its capacity, and the key is later cut to min(n,
    // kMaxSeedKey).
    std::vector<uint8_t> key(kMaxSeedKey);
    uint32_t n = kMaxSeedKey;
    const TSeedKeyOutcome outcome =
        name.empty()
            ? TSeedKeyOutcome::Failed
            : GenerateKeyBounded(dir, name, seed.data(), static_cast<uint32_t>(seed.size()), level,
                                 nullptr, key.data(), kMaxSeedKey, &n,
                                 FKeyGeneratorTimeoutMs.load(), &FApplyTerminalTest);
    // Refused, TimedOut and Cancelled get their own result codes; any other outcome that is not a
    // key becomes flow_key_not_generated.
    if (outcome != TSeedKeyOutcome::Key) {
      int32_t code = flow_key_not_generated;
      if (outcome == TSeedKeyOutcome::Refused) code = flow_key_library_refused;
      if (outcome == TSeedKeyOutcome::TimedOut) code = flow_key_generator_timeout;
      if (outcome == TSeedKeyOutcome::Cancelled) code = flow_key_generator_abandoned;
      std::string text = AStep->FStepName + ": " + vLang.GetLang("Generate key failed") + " (" +
                         (name.empty() ? vLang.GetLang("no key library") : name) + ")";
      if (outcome == TSeedKeyOutcome::TimedOut) {
        text += ": " + vLang.GetLang("the key generator did not return within") + " " +
                std::to_string(FKeyGeneratorTimeoutMs.load()) + " ms";
      } else if (outcome != TSeedKeyOutcome::Failed || name.empty()) {
        text += ": " + SeedKeyOutcomeText(outcome);
      }
      Message(text, LVL_ERROR);
      FResultCode.store(code);
      responseLength = 0;  // nothing was exchanged
      return ENUM_FAILED;
    }
    // Caps a reported length above the buffer.
    key.resize(std::min<uint32_t>(n, kMaxSeedKey));
    return SendKey(AAddressType, AStep, AService, key);
  });
}

// Sends the key at even level 2n+2. Both constant and generated keys reach this point on the
// worker.
ENUM_RESULT TUDSAppLayer::SendKey(int32_t AAddressType, TUDSStepModule* AStep,
                                  TServiceCom* AService, const std::vector<uint8_t>& AKey) {
  IUDS_Service* c = IntUDSServiceModule.load();
  const int32_t r = c->UDS_SecurityAccess(
      AAddressType, static_cast<uint8_t>(AStep->FSeedKeyPara.FRealKeyLevel()), AKey.data(),
      static_cast<int32_t>(AKey.size()), responseArray.data(), &responseLength, true, AService);
  FResultCode.store(r);
  return r == 0 ? ENUM_SUCCESS : ENUM_FAILED;
}

// Ends at once without a worker and always reports success, including when the data is empty and
// nothing was started.
void TUDSAppLayer::ExecuteTesterPresent(int32_t AAddressType, TUDSStepModule* AStep,
                                        TServiceCom* AService) {
  (void)AService;
  IUDS_Service* c = IntUDSServiceModule.load();
  const TTesterPresentCMD& tp = AStep->FTesterPresent;
  if (tp.FIsStart) {
    if (!tp.FDatas.empty()) {
      // The parameters are updated before the start, so the new bytes and period apply to it.
      c->UDS_TesterPresent_Update_Para(AAddressType, tp.FDatas.data(),
                                       static_cast<int32_t>(tp.FDatas.size()), tp.FPresentPeriodMs);
      c->UDS_TesterPresent_Start();
    } else {
      Message(vLang.GetLang("Data of Tester Present is not ready"), LVL_ERROR);
    }
  } else {
    c->UDS_TesterPresent_Stop();
  }
  Finish(AStep, ENUM_SUCCESS, 0);
}

void TUDSAppLayer::ExecuteRoutineControl(int32_t AAddressType, TUDSStepModule* AStep,
                                         TServiceCom* AService) {
  const TRoutineControlCMD& rc = AStep->FRoutineControl;
  std::vector<uint8_t> option;
  // The option bytes come from the system variable Category.Var. A missing variable or an empty
  // value fails the step with code 0 before anything is sent.
  if (!GetSystemVarDataArray(rc.FCategoryName + "." + rc.FVarName, option) || option.empty()) {
    Message(vLang.GetLang("Convert data array from systemvar failed"), LVL_ERROR);
    Finish(AStep, ENUM_FAILED, 0);
    return;
  }
  // FByteOrder 1 reverses the bytes, so 12 34 56 becomes 56 34 12; any other value keeps their
  // order.
  if (rc.FByteOrder == 1) std::reverse(option.begin(), option.end());
  // option is captured by value, so the worker uses the bytes read here.
  StartWorker(AStep, [this, AAddressType, AStep, AService, option] {
    IUDS_Service* c = IntUDSServiceModule.load();
    const int32_t r = c->UDS_RoutineControl(
        AAddressType, AStep->FRoutineControl.FRoutineType, AStep->FRoutineControl.FRoutineID,
        option.data(), static_cast<int32_t>(option.size()), responseArray.data(), &responseLength,
        true, AService);
    FResultCode.store(r);
    return r == 0 ? ENUM_SUCCESS : ENUM_FAILED;
  });
}
