/*
 * Runs one diagnostic module: its configuration data, the transport handle made by
 * UDSModule_Create, and the TUDSAppLayer executor that sends single services, flows and tester
 * present, plus an Ethernet DUT connection, project import and export, and a frame trace. LoadIni
 * must come first: it allocates the form data and variables, then
 * LoadDiagnosticConfiguration(true) creates the handle, the executor and the timers, and Close
 * undoes this in reverse order. All news leaves through Emit, which goes through OnMain, so
 * listeners hear events on the main loop when there is one. A shared guard lets calls posted
 * before destruction find the controller gone and do nothing. Flows are built lazily by Flow(),
 * and each run or sent service first clears the executor's commands because they point into steps
 * this class owns.
 */
#include "ui/ModuleController.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "fennick/fennick_api.h"
#include "flows/AutoUDSFlow.h"
#include "flows/FlowRunReport.h"
#include "flows/UDSAppLayer.h"
#include "flows/Udiagglobaldef.h"
#include "host/HostServices.h"
#include "host/MainLoop.h"
#include "host/Ulomformatdef.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "transport/DoipMessages.h"
#include "transport/IsoTpResultCodes.h"
#include "uds/DiagModuleRegistry.h"
#include "uds/ResultText.h"

namespace fs = std::filesystem;

namespace {

// Names of the four system variables registered in the module's own category; VarEvents pairs each
// one with its change handler.
constexpr const char* kVarUpdateUIPara = "UpdateUIPara";
constexpr const char* kVarTesterIsPresent = "TesterIsPresent";
constexpr const char* kVarImportProject = "ImportProject";
constexpr const char* kVarExportProject = "ExportProject";
constexpr const char* kOwner = "Diagnostic";

// Translates AText through vLang, the host's language table.
std::string Lang(const char* AText) { return vLang.GetLang(AText); }

// Any identifier type other than "Extended" counts as standard, including an empty or unknown
// text.
bool IsStd(const std::string& AType) { return AType != "Extended"; }

// Calls AFn with each client the diagnostic module has (CAN, LIN, Ethernet).
template <typename TFn>
void ForEachClient(int32_t AHandle, const TFn& AFn) {
  // Each getter may return null, and only the clients the handle has are visited, in the order
  // CAN, LIN, Ethernet.
  if (auto c = lomraw_get_can_uds_object(AHandle)) AFn(*c);
  if (auto c = lomraw_get_lin_uds_object(AHandle)) AFn(*c);
  if (auto c = lomraw_get_ethernet_uds_object(AHandle)) AFn(*c);
}

}  // namespace

// Without an explicit loop the host's main loop is used; when neither exists FLoop stays null and
// OnMain runs calls inline on the caller's thread.
TModuleController::TModuleController(TDiagModuleType AType, TMainLoop* ALoop)
    : FType(AType), FLoop(ALoop), FReport(std::make_unique<TFlowRunReport>()) {
  if (FLoop == nullptr && LomHost() != nullptr) FLoop = LomHost()->MainLoop();
}

// Close first, then the shared guard is marked dead so that calls posted through OnMain which run
// after this return without touching the controller.
TModuleController::~TModuleController() {
  Close();
  std::lock_guard<std::mutex> g(FGuard->mu);
  FGuard->alive = false;
}

// ---------------------------------------------------------------------------
// Events

int32_t TModuleController::AddListener(TModuleListener AListener) {
  // The returned id is what RemoveListener takes.
  return FListeners.Add(std::move(AListener));
}

void TModuleController::RemoveListener(int32_t AId) { FListeners.Remove(AId); }

// With no loop the call runs at once on the calling thread; otherwise it is posted and runs later
// on the main loop.
void TModuleController::OnMain(std::function<void()> ACall) {
  if (FLoop == nullptr) {
    ACall();
    return;
  }
  // The lambda holds its own shared copy of the guard, so the guard outlives the controller it
  // watches.
  std::shared_ptr<TGuard> guard = FGuard;
  FLoop->Post([guard, call = std::move(ACall)] {
    // The controller is destroyed on the main loop too, so once it is found
    // alive here it stays alive for the call.
    {
      // The lock only covers the check; the call itself runs unlocked.
      std::lock_guard<std::mutex> g(guard->mu);
      if (!guard->alive) return;
    }
    call();
  });
}

// The event is moved into the closure, and on delivery each listener in FListeners gets it by
// reference; empty functions are skipped.
void TModuleController::Emit(TModuleEvent AEvent) {
  auto deliver = [this, event = std::move(AEvent)] {
    FListeners.Call([&event](const TModuleListener& l) {
      if (l) l(event);
    });
  };
  OnMain(std::move(deliver));
}

// State events carry only kind, state and flag; the other fields keep their defaults.
void TModuleController::EmitState(TModuleState AState, bool AOn) {
  TModuleEvent e;
  e.FKind = TModuleEventKind::State;
  e.FState = AState;
  e.FOn = AOn;
  Emit(std::move(e));
}

// The status text always takes AText, and the line also goes to vLog and to listeners as a Log
// event.
void TModuleController::InternalLog(const std::string& AText, int32_t ALevel) {
  FStatusText = AText;
  // Levels above 5 keep the status colour of the line before.
  if (ALevel >= LVL_ERROR && ALevel <= LVL_INFO) FStatusLevel = ALevel;
  vLog(AText, ALevel);
  TModuleEvent e;
  e.FKind = TModuleEventKind::Log;
  e.FText = AText;
  e.FLevel = ALevel;
  Emit(std::move(e));
}

// ---------------------------------------------------------------------------
// Life cycle

int32_t TModuleController::BusType() const {
  // Before the configuration is loaded the bus is reported as CAN.
  return FData != nullptr ? FData->FTPPara->FBusType : BUS_CAN;
}

std::string TModuleController::FormName() const {
  // With form data, its name including the form index; before that, a default name chosen by the
  // module type.
  if (FData != nullptr) return FData->GetFormNameWithFormIndex();
  return FType == PDX_ODX_CDD ? "TfrmDiagnosticsDB" : "TfrmDiagnostics";
}

// Connected only when the host and its application manager both exist and the manager reports a
// connection.
bool TModuleController::ApplicationConnected() const {
  THostServices* h = LomHost();
  TAppManager* app = h != nullptr ? h->AppManager() : nullptr;
  return app != nullptr && app->IsConnected();
}

// A later call only reloads the configuration; the first allocates a form data module, takes its
// index, registers the variables and then loads with AFirst true, which creates the transport and
// executor.
bool TModuleController::LoadIni() {
  if (FData != nullptr) return LoadDiagnosticConfiguration(false);
  FData = ApplyNewFormDataModule(FType);
  // Null means every module index is taken; nothing is registered in that case.
  if (FData == nullptr) {
    InternalLog(Lang("No free diagnostic module index"), LVL_ERROR);
    return false;
  }
  FIndex = FData->FFormIndex();
  RegisterVars();
  return LoadDiagnosticConfiguration(true);
}

// Each variable may come back null, so every write below is guarded; the initial values are set
// before the change events are hooked, so they reach none of this controller's handlers.
void TModuleController::RegisterVars() {
  const std::string cat = Category();
  FVarUpdateUIPara = InternalRegSystemVar(kVarUpdateUIPara, cat,
                                          "Trigger UI Update Event when parameter changed", kOwner,
                                          svtString, false, 0, 1, true);
  FVarTesterIsPresent = InternalRegSystemVar(kVarTesterIsPresent, cat,
                                             "Whether start tester present command", kOwner,
                                             svtInt32, false, 0, 1, true);
  FVarImportProject = InternalRegSystemVar(kVarImportProject, cat, "Import project file", kOwner,
                                           svtString, false, 0, 1, true);
  FVarExportProject = InternalRegSystemVar(kVarExportProject, cat, "Export project file", kOwner,
                                           svtString, false, 0, 1, true);
  if (FVarUpdateUIPara) FVarUpdateUIPara->SetString("");
  if (FVarTesterIsPresent) FVarTesterIsPresent->SetInt(0);
  if (FVarImportProject) FVarImportProject->SetString("");
  if (FVarExportProject) FVarExportProject->SetString("");
  for (const auto& [name, event] : VarEvents()) InternalRegSystemVarEvent(cat, name, event);
  FVarsRegistered = true;
}

// The same four pairs serve both hooking and unhooking, so the events removed match those added;
// each handler is bound to this.
std::array<std::pair<const char*, TSystemVarChangeEvent>, 4> TModuleController::VarEvents() {
  using C = TModuleController;
  return {{{kVarUpdateUIPara, MakeSystemVarChangeEvent<C, &C::OnUpdateUIParaChanged>(this)},
           {kVarTesterIsPresent, MakeSystemVarChangeEvent<C, &C::OnTesterIsPresentChanged>(this)},
           {kVarImportProject, MakeSystemVarChangeEvent<C, &C::OnImportProjectChanged>(this)},
           {kVarExportProject, MakeSystemVarChangeEvent<C, &C::OnExportProjectChanged>(this)}}};
}

// Runs once per registration thanks to FVarsRegistered; events are unhooked before their variables
// are removed.
void TModuleController::UnregisterVars() {
  if (!FVarsRegistered) return;
  FVarsRegistered = false;
  const std::string cat = Category();
  for (const auto& [name, event] : VarEvents()) InternalUnregSystemVarEvent(cat, name, event);
  for (const char* name : {kVarUpdateUIPara, kVarTesterIsPresent, kVarImportProject,
                           kVarExportProject}) {
    InternalUnregSystemVar(cat, name);
  }
  FVarUpdateUIPara.reset();
  FVarTesterIsPresent.reset();
  FVarImportProject.reset();
  FVarExportProject.reset();
}

// Returns false only without data or when creating the transport fails; a failed LoadIni is logged
// but loading goes on with whatever the data holds, and the configuration hook runs after every
// load.
bool TModuleController::LoadDiagnosticConfiguration(bool AFirst) {
  if (FData == nullptr) return false;
  if (!FData->LoadIni()) {
    InternalLog(Lang("Read configuration file failed") + ": " + FData->FConfigFile(), LVL_ERROR);
  }
  if (FConfigurationHook) FConfigurationHook(*FData);
  // The transport handle, executor, trace and info timer are created only on the first load;
  // reloads reuse them.
  if (AFirst) {
    const T_TP_Para& tp = *FData->FTPPara;
    // For example with BUS_CANFD and FFDMaxDLC 15 the module is created with FD on and DLC 15; on
    // any other bus FD is off and the DLC is 8.
    const bool fd = tp.FBusType == BUS_CANFD;
    const int32_t r = TUDSAppLayer::UDSModule_Create(
        &FUDSHandle, static_cast<uint32_t>(tp.FChn), fd ? 1 : 0,
        static_cast<uint8_t>(fd ? tp.FFDMaxDLC : 8), static_cast<uint32_t>(tp.FRequestID),
        IsStd(tp.FRequestIDType), static_cast<uint32_t>(tp.FResponseID),
        IsStd(tp.FResponseIDType), static_cast<uint32_t>(tp.FFunctionID),
        IsStd(tp.FFunctionIDType), tp.FNAD);
    // The handle is set to -1 and no executor is made, so methods guarded by FUDSHandle or
    // FExecutor return early afterwards.
    if (r != 0) {
      FUDSHandle = -1;
      InternalLog(Lang("Create diagnostic module failed") + ": " + std::to_string(r) + " " +
                      UdsResultText(r),
                  LVL_ERROR);
      return false;
    }
    // The new handle gets all transport and timing settings before the executor is built on it.
    UpdateServicePara();
    FExecutor = std::make_unique<TUDSAppLayer>(FIndex, FUDSHandle, tp.FBusType, FLoop,
                                               &FSystemInfo);
    // Executor messages go straight to listeners as Log events, so they do not change the status
    // line the way InternalLog does.
    FExecutor->SetMessageEvent([this](const std::string& AText, int32_t ALevel) {
      TModuleEvent e;
      e.FKind = TModuleEventKind::Log;
      e.FText = AText;
      e.FLevel = ALevel;
      Emit(std::move(e));
    });
    FExecutor->SetRunStateEvent([this](bool ARunning) {
      // Called on the main loop by the executor's timer: the report is complete
      // before any listener hears that the run ended.
      if (!ARunning) FReport->Finish(FExecutor->Outcome(), FCompletedRuns);
      EmitState(TModuleState::FlowRunning, ARunning);
    });
    // FCompletedRuns feeds the report's Finish; the returned id is kept so Close can remove this
    // event.
    FRunTimeEvent = FExecutor->RegisterRunTimeEvent([this](int32_t ARuns) {
      FCompletedRuns = ARuns;
      TModuleEvent e;
      e.FKind = TModuleEventKind::RunTime;
      e.FPosition = ARuns;
      Emit(std::move(e));
    });
    // The executor learns the bus and tester present settings; the info timer starts only when
    // none runs, ticking every kInfoTimerMs.
    RegisterTrace();
    BusTypeChangedEvent();
    TesterPresentConfigChangedEvent();
    if (FLoop != nullptr && FInfoTimer == 0) {
      FInfoTimer = FLoop->StartTimer(kInfoTimerMs, [this] { TmrCheckResult(); });
    }
  }
  // Every load, first or not, announces the configuration, resyncs the application state and
  // applies the module's enable flag.
  EmitState(TModuleState::ConfigurationLoaded, true);
  OnApplicationConnected(ApplicationConnected());
  EnableModule(FData->FEnableModule);
  return true;
}

// The id is zeroed even without a loop, so later checks treat the timer as stopped.
void TModuleController::StopTimer(uint32_t& ATimer) {
  if (ATimer != 0 && FLoop != nullptr) FLoop->StopTimer(ATimer);
  ATimer = 0;
}

// Does nothing once FIndex is below zero, so the destructor's call after an explicit Close is
// harmless. FStopping is set and the condition notified so a worker waiting out the routing delay
// wakes and skips activation; it is then joined before the handle is deleted.
void TModuleController::Close() {
  if (FIndex < 0) return;
  StopTimer(FInfoTimer);
  StopTimer(FConnectTimer);
  {
    std::lock_guard<std::mutex> g(FStopLock);
    FStopping = true;
  }
  FStopCond.notify_all();
  JoinConnectWorker();
  UnregisterTrace();
  // Tester present is stopped and the executor's callbacks and run-time event are removed before
  // the executor is destroyed.
  if (FExecutor) {
    if (FTesterPresentOn) FExecutor->TesterPresent_Stop();
    FExecutor->SetMessageEvent({});
    FExecutor->SetRunStateEvent({});
    FExecutor->UnRegisterRunTimeEvent(FRunTimeEvent);
    FRunTimeEvent = -1;
  }
  FExecutor.reset();
  // After the executor, whose commands read their steps.
  FFlow.reset();
  FFileFlow.reset();
  FServiceStep.reset();
  // The form data module is released by index; FData is then only cleared here.
  DeleteFormDataModule(FIndex);
  FData = nullptr;
  UnregisterVars();
  // A connected Ethernet DUT is disconnected before the module behind the handle is deleted.
  if (FUDSHandle >= 0) {
    if (FDutConnected.load()) lomdiag_eth_disconnect(FUDSHandle);
    TUDSAppLayer::UDSModule_Delete(FUDSHandle);
  }
  FUDSHandle = -1;
  FIndex = -1;
  FTesterPresentOn = false;
  FDutConnected.store(false);
  // The last event: listeners learn that the module is gone.
  EmitState(TModuleState::Closed, true);
}

// ---------------------------------------------------------------------------
// Transport

bool TModuleController::UpdateServicePara() {
  // False without data or handle. Every setter in the array runs during its initialisation, in
  // order, whatever the bus type and whether earlier ones failed; each non-zero result is logged
  // with its step name and makes the whole call false.
  if (FData == nullptr || FUDSHandle < 0) return false;
  const T_TP_Para& tp = *FData->FTPPara;
  const T_Service_Para& sp = *FData->FServicePara;
  const int32_t h = FUDSHandle;
  struct TStep {
    const char* name;
    int32_t result;
  };
  const TStep steps[] = {
      // CAN and CAN FD
      {"channel", lomdiag_set_channel(h, tp.FChn)},
      {"FD mode", lomdiag_set_fdmode(h, tp.FBusType == BUS_CANFD, tp.FFDBrsEnable != 0,
                                     tp.FFDMaxDLC)},
      {"tx STmin", lomdiag_set_tx_stmin(h, tp.FEnableUserTxSTMin, tp.FTxSTMin)},
      {"STmin", lomdiag_set_stmin(h, tp.FSTMin)},
      {"block size", lomdiag_set_blocksize(h, tp.FBlockSize)},
      {"request identifier", lomdiag_set_request_id(h, tp.FRequestID, IsStd(tp.FRequestIDType))},
      {"response identifier",
       lomdiag_set_response_id(h, tp.FResponseID, IsStd(tp.FResponseIDType))},
      {"functional identifier",
       lomdiag_set_function_id(h, tp.FFunctionID, IsStd(tp.FFunctionIDType))},
      {"filled byte", lomdiag_set_filled_byte(h, tp.FFilledByte)},
      {"P2", lomdiag_set_p2_timeout(h, sp.FP2Timeout)},
      {"P2*", lomdiag_set_p2_extended(h, sp.FP2Extended)},
      {"S3 server", lomdiag_set_s3_servertime(h, sp.FS3ServerTime)},
      {"S3 client", lomdiag_set_s3_clienttime(h, sp.FS3ClientTime)},
      // LIN
      {"LIN channel", lomdiag_lin_set_channel(h, tp.FChn)},
      {"LIN NAD", lomdiag_lin_set_NAD(h, tp.FNAD)},
      {"LIN request interval", lomdiag_lin_set_request_interval_default_time(h,
                                                                             sp.FLINReqIntervalMs)},
      {"LIN response interval",
       lomdiag_lin_set_response_interval_default_time(h, sp.FLINResIntervalMs)},
      {"LIN normal schedule table",
       lomdiag_lin_set_run_with_normal_schedule_table(h, tp.FDiagRunWithNormalScheduleTable)},
      {"LIN response retries", lomdiag_lin_set_response_retry_times(h, sp.FLINResRetryTimes)},
      // Ethernet
      {"TCP client bind", lomdiag_eth_set_tcp_client_bind_para(h, tp.FTesterIP.c_str(),
                                                               tp.FTesterPort)},
      {"TCP DUT", lomdiag_eth_set_tcp_dut_para(h, tp.FDUTIP.c_str(), tp.FDUTPort)},
      {"logical addresses", lomdiag_eth_set_id_para(h, tp.FEthRequestID, tp.FEthResponseID,
                                                    tp.FEthFunctionalRequestID)},
  };
  bool ok = true;
  for (const TStep& s : steps) {
    if (s.result == 0) continue;
    ok = false;
    InternalLog(Lang("Refresh parameter of transport layer failed") + ": " + s.name + ": " +
                    std::to_string(s.result) + " " + UdsResultText(s.result),
                LVL_ERROR);
  }
  // The other clients' timings (the script API sets those of the CAN client).
  if (auto lin = lomraw_get_lin_uds_object(h)) {
    lin->tp_set_p2_timeout(sp.FP2Timeout);
    lin->tp_set_p2_extended(sp.FP2Extended);
  }
  if (auto eth = lomraw_get_ethernet_uds_object(h)) {
    eth->tp_set_p2_timeout(sp.FP2Timeout);
    eth->tp_set_p2_extended(sp.FP2Extended);
    eth->tp_set_s3_servertime(sp.FS3ServerTime);
    eth->tp_set_s3_clienttime(sp.FS3ClientTime);
  }
  // Success is announced only when every setter returned 0 and FAnnounceRefresh is set.
  if (ok && FAnnounceRefresh) {
    InternalLog(Lang("Refresh parameter of transport layer successfully"), LVL_OK);
  }
  return ok;
}

// Tester present is switched off when the new bus cannot carry it, before the executor is told the
// bus type.
void TModuleController::BusTypeChangedEvent() {
  if (!FExecutor) return;
  if (FTesterPresentOn && !TesterPresentAvailable()) SetTesterPresent(false);
  FExecutor->SetBusType(BusType());
}

// Only while tester present runs: the rebuilt request, address type and S3 client time replace the
// executor's current ones; an unusable request leaves them as they were.
void TModuleController::TesterPresentConfigChangedEvent() {
  if (!FExecutor || !FTesterPresentOn) return;
  std::vector<uint8_t> request;
  if (!TesterPresentRequest(request)) return;
  const T_Service_Para& sp = *FData->FServicePara;
  FExecutor->Testerpresent_Update_Para(sp.FTesterPresentAddressType, request.data(),
                                       static_cast<int32_t>(request.size()), sp.FS3ClientTime);
}

// The state is emitted for both connect and disconnect; only a disconnect stops tester present on
// CAN, CAN FD and DoIP and, on DoIP, drops the DUT connection.
void TModuleController::OnApplicationConnected(bool AConnected) {
  EmitState(TModuleState::ApplicationConnected, AConnected);
  if (AConnected || FData == nullptr) return;
  const int32_t bus = BusType();
  if (bus == BUS_CAN || bus == BUS_CANFD || bus == BUS_DOIP) {
    if (FTesterPresentOn) SetTesterPresent(false);
  }
  if (bus == BUS_DOIP && FUDSHandle >= 0) {
    lomdiag_eth_disconnect(FUDSHandle);
    // DutConnected false is emitted only when the DUT was connected before, though the disconnect
    // message is always logged.
    const bool was = FDutConnected.exchange(false);
    InternalLog(Lang("DisConnect Ethernet DUT Success"), LVL_OK);
    if (was) EmitState(TModuleState::DutConnected, false);
  }
}

// A failing switch is logged, yet the state announced is whatever the manager reports afterwards.
void TModuleController::ConnectApplication() {
  THostServices* h = LomHost();
  TAppManager* app = h != nullptr ? h->AppManager() : nullptr;
  if (app == nullptr) {
    InternalLog(Lang("The host has no bus application"), LVL_ERROR);
    return;
  }
  const int32_t r = h->SwitchApplication(true);
  if (r != 0) {
    InternalLog(Lang("Connect application failed") + ": " + std::to_string(r), LVL_ERROR);
  }
  OnApplicationConnected(app->IsConnected());
}

void TModuleController::DisconnectApplication() {
  THostServices* h = LomHost();
  TAppManager* app = h != nullptr ? h->AppManager() : nullptr;
  if (app == nullptr) return;
  h->SwitchApplication(false);
  OnApplicationConnected(app->IsConnected());
}

void TModuleController::EnableModule(bool AEnable) {
  if (FData == nullptr) return;
  FData->FEnableModule = AEnable;
  if (FExecutor) FExecutor->UpdateEnableDiagModule(AEnable);
  EmitState(TModuleState::ModuleEnabled, AEnable);
}

// ---------------------------------------------------------------------------
// Tester present

bool TModuleController::TesterPresentAvailable() const {
  const int32_t bus = BusType();
  return bus == BUS_CAN || bus == BUS_CANFD || bus == BUS_DOIP;
}

// FTesterPresentGetType 1 takes the PDU of the configured service with that name, or the name text
// itself when no service matches; 2 takes the manual text; any other value the default request.
// Needs FData; fails on text that is not hex or gives no bytes.
bool TModuleController::TesterPresentRequest(std::vector<uint8_t>& ABytes) {
  const T_Service_Para& sp = *FData->FServicePara;
  std::string text = kDefaultTesterPresentRequest;
  if (sp.FTesterPresentGetType == 1) {
    TServiceCom* service = FData->FindService(sp.FTesterPresentFromBasicConfig);
    text = service != nullptr ? service->GetUDSServicePDU(true, false)
                              : sp.FTesterPresentFromBasicConfig;
  } else if (sp.FTesterPresentGetType == 2) {
    text = sp.FTesterPresentFromManualConfig;
  }
  ABytes.clear();
  if (!HexTextToBytes(text, ABytes) || ABytes.empty()) {
    InternalLog(Lang("Convert ") + text + Lang(" to hex array failed"), LVL_ERROR);
    return false;
  }
  return true;
}

// Returns whether the state the executor reports afterwards equals AOn. On a refusal the variable
// is pushed back to the current state so the switch does not show a state that was not reached.
bool TModuleController::SetTesterPresent(bool AOn) {
  if (!FExecutor) return false;
  if (AOn) {
    if (!TesterPresentAvailable()) {
      InternalLog(Lang("Tester present is available on CAN, CAN FD and Ethernet only"),
                  LVL_WARNING);
      SyncTesterPresent(false);
      return false;
    }
    std::vector<uint8_t> request;
    if (!TesterPresentRequest(request)) {
      SyncTesterPresent(FTesterPresentOn);
      return false;
    }
    const T_Service_Para& sp = *FData->FServicePara;
    FExecutor->Testerpresent_Update_Para(sp.FTesterPresentAddressType, request.data(),
                                         static_cast<int32_t>(request.size()),
                                         sp.FS3ClientTime);
    FExecutor->TesterPresent_Start();
  } else {
    FExecutor->TesterPresent_Stop();
  }
  // The Ethernet client answers 159 for tester present and still acts: the
  // client's own state is what the switch shows.
  bool on = false;
  FExecutor->TesterPresent_CheckState(&on);
  SyncTesterPresent(on);
  return on == AOn;
}

// FTesterPresentOn is updated before the variable is written, so the change handler that write
// triggers sees want equal to the state and returns; the event is emitted only on a real change.
void TModuleController::SyncTesterPresent(bool AOn) {
  const bool changed = FTesterPresentOn != AOn;
  FTesterPresentOn = AOn;
  if (FVarTesterIsPresent && (FVarTesterIsPresent->GetInt() != 0) != AOn) {
    FVarTesterIsPresent->SetInt(AOn ? 1 : 0);
  }
  if (changed) EmitState(TModuleState::TesterPresent, AOn);
}

// A value equal to the current state is ignored; without a connected application the variable is
// set back to the current state.
void TModuleController::OnTesterIsPresentChanged(TSystemVar* AVar) {
  if (AVar == nullptr || !FExecutor) return;
  const bool want = AVar->GetInt() != 0;
  if (want == FTesterPresentOn) return;
  if (!ApplicationConnected()) {
    InternalLog(Lang("Please connect application first"), LVL_ERROR);
    SyncTesterPresent(FTesterPresentOn);
    return;
  }
  SetTesterPresent(want);
}

// ---------------------------------------------------------------------------
// DUT connection

void TModuleController::ConnectDUT() {
  // Ethernet only and one attempt at a time. When the application is not connected this call only
  // connects it and returns, so connecting the DUT needs a second call.
  if (FData == nullptr || FUDSHandle < 0) return;
  if (BusType() != BUS_DOIP) {
    InternalLog(Lang("Connect DUT is available on Ethernet only"), LVL_WARNING);
    return;
  }
  if (FConnecting.load()) {
    InternalLog(Lang("DUT is connecting..."), LVL_WARNING);
    return;
  }
  if (!ApplicationConnected()) {
    ConnectApplication();
    return;
  }
  InternalLog(Lang("Start Connect Ethernet DUT"), LVL_INFO);
  // Any earlier worker has already finished, so this join does not wait.
  JoinConnectWorker();
  const T_Service_Para& sp = *FData->FServicePara;
  // The routing activation delay is clamped to 0..kMaxRoutingDelayMs; a negative setting becomes
  // 0.
  const int32_t delay = std::clamp(sp.FActivateRoutingTime, 0, kMaxRoutingDelayMs);
  const uint8_t type = GetActivationType(sp.FActiveRoutingType);
  // Remembered so ConnectWatch can switch off tester present that was on when the attempt began.
  FTesterPresentBeforeConnect = FTesterPresentOn;
  FConnectDone.store(false);
  FConnecting.store(true);
  EmitState(TModuleState::DutConnecting, true);
  {
    // Clears a stop left by an earlier Close so the worker's delay is not cut short.
    std::lock_guard<std::mutex> g(FStopLock);
    FStopping = false;
  }
  if (FLoop == nullptr) {
    // Without a main loop there is no one to wait for a worker: connect here.
    ConnectWorker(FUDSHandle, sp.FEnableActivateRouting, delay, type);
    ConnectWatch();
    return;
  }
  // The worker gets the handle and settings by value; the timer polls FConnectDone every
  // kConnectWatchMs on the main loop.
  FConnectThread = std::thread(&TModuleController::ConnectWorker, this, FUDSHandle,
                               sp.FEnableActivateRouting, delay, type);
  FConnectTimer = FLoop->StartTimer(kConnectWatchMs, [this] { ConnectWatch(); });
}

// Uses only atomics and FStopping under FStopLock, so it can run off the main loop. The TCP
// connection comes first; routing activation, when enabled, follows after the delay, which ends
// early once FStopping is set and then yields tp_invalid_handle.
void TModuleController::ConnectWorker(int32_t AHandle, bool ARouting, int32_t ADelayMs,
                                      uint8_t AType) {
  int32_t r = lomdiag_eth_connect(AHandle);
  if (r == 0 && ARouting) {
    std::unique_lock<std::mutex> lock(FStopLock);
    FStopCond.wait_for(lock, std::chrono::milliseconds(ADelayMs), [this] { return FStopping; });
    const bool stopping = FStopping;
    lock.unlock();
    r = stopping ? static_cast<int32_t>(tp_invalid_handle)
                 : lomdiag_eth_routing_activation(AHandle, AType);
  }
  // Any failure, including a stop, leaves the DUT disconnected.
  if (r != 0) lomdiag_eth_disconnect(AHandle);
  FDutConnected.store(r == 0);
  FConnectResult.store(r);
  // FConnectDone is stored last, so once the watcher sees it the result and connected flag are
  // already set.
  FConnectDone.store(true);
}

// Returns until the worker is done; then stops its own timer, joins, reports, and clears
// FConnecting so a new attempt is allowed.
void TModuleController::ConnectWatch() {
  if (!FConnectDone.load()) return;
  StopTimer(FConnectTimer);
  JoinConnectWorker();
  // Logged here, on the main loop, where the status line lives.
  if (FConnectResult.load() == 0) {
    InternalLog(Lang("Connect Ethernet DUT Success"), LVL_OK);
  } else {
    InternalLog(Lang("Connect Ethernet DUT Fail"), LVL_ERROR);
  }
  FConnecting.store(false);
  EmitState(TModuleState::DutConnecting, false);
  EmitState(TModuleState::DutConnected, FDutConnected.load());
  // Tester present that was on when the attempt started and is still on is switched off now.
  if (FTesterPresentBeforeConnect && FTesterPresentOn) SetTesterPresent(false);
}

// Blocks until the worker returns when one was started.
void TModuleController::JoinConnectWorker() {
  if (FConnectThread.joinable()) FConnectThread.join();
}

// Refused while an attempt is in progress; the connected flag is cleared and the event emitted
// whatever the disconnect returned.
void TModuleController::DisconnectDUT() {
  if (FUDSHandle < 0) return;
  if (FConnecting.load()) {
    InternalLog(Lang("DUT is connecting..."), LVL_WARNING);
    return;
  }
  const int32_t r = lomdiag_eth_disconnect(FUDSHandle);
  FDutConnected.store(false);
  if (r == 0) {
    InternalLog(Lang("Disconnect Ethernet DUT Success"), LVL_OK);
  } else {
    InternalLog(Lang("Disconnect Ethernet DUT Fail"), LVL_ERROR);
  }
  EmitState(TModuleState::DutConnected, false);
}

// ---------------------------------------------------------------------------
// Project

std::string TModuleController::ExportFileName(const std::string& APath) {
  // Replaces or adds the extension: "dir/proj.cfg" and "dir/proj" both become "dir/proj" with
  // kProjectFileExtension.
  fs::path p(APath);
  p.replace_extension(kProjectFileExtension);
  return p.string();
}

// Unpacks the archive into the module's configuration directory and reloads with AFirst false, so
// the handle and executor stay; on success the transport settings are pushed again and the flow is
// rebuilt from the new files.
bool TModuleController::OpenProject(const std::string& AFile, bool AInteractive) {
  if (FData == nullptr) return false;
  // Reloading the configuration replaces the services a running flow's
  // commands point to: refused while the executor is busy.
  if (FExecutor && FExecutor->FIsBusy()) {
    InternalLog(Lang("There are already diagnostic services running"), LVL_WARNING);
    return false;
  }
  // The && stops the reload when unpacking fails.
  const bool ok = LoadProjectConfiguration_Dir_FromLDiag7z(
                      GetDiagnosticConfigurationDirectory(FIndex), AFile) &&
                  LoadDiagnosticConfiguration(false);
  if (ok) {
    UpdateServicePara();
    ReloadFlow();
    EmitState(TModuleState::ProjectOpened, true);
  }
  const std::string text =
      Lang("Load") + " " + AFile + " " + (ok ? Lang("Success!") : Lang("Failed!"));
  // Interactive callers get a toast, scripts a log line.
  if (AInteractive) {
    MakeToast(text, FormName(), ok ? LVL_OK : LVL_ERROR);
  } else {
    InternalLog(text, ok ? LVL_OK : LVL_ERROR);
  }
  if (ok) ProjectModified(true);
  return ok;
}

bool TModuleController::SaveConfiguration(bool AInteractive) {
  if (FData == nullptr) return false;
  if (!FData->SaveIni()) {
    InternalLog(Lang("Save Diagnostic Configuration Failed") + ": " + FData->FConfigFile(),
                LVL_ERROR);
    return false;
  }
  if (AInteractive) MakeToast(Lang("Save Diagnostic Configuration Success!"), FormName(), LVL_OK);
  return true;
}

// The configuration is saved before exporting, and the export runs only after a successful save;
// an interactive success shows two toasts, one for each.
bool TModuleController::SaveProjectAs(const std::string& AFile, bool AInteractive) {
  if (FData == nullptr) return false;
  bool ok = FData->SaveIni();
  if (!ok) {
    InternalLog(Lang("Save Diagnostic Configuration Failed") + ": " + FData->FConfigFile(),
                LVL_ERROR);
  } else if (AInteractive) {
    MakeToast(Lang("Save Diagnostic Configuration Success"), FormName(), LVL_OK);
  }
  ok = ok && ExportProjectConfigurationAs_LDiag7z(GetDiagnosticConfigurationDirectory(FIndex),
                                                  AFile);
  const std::string text = ok ? Lang("Export Diagnostic Configuration Success")
                              : Lang("Export Diagnostic Configuration Failed");
  if (AInteractive) {
    MakeToast(text, FormName(), ok ? LVL_OK : LVL_ERROR);
  } else {
    InternalLog(text, ok ? LVL_OK : LVL_ERROR);
  }
  return ok;
}

// An empty value is skipped. Otherwise the path needs the project extension and must be an
// existing regular file; the error_code form makes a file system error count as no file instead of
// throwing.
void TModuleController::OnImportProjectChanged(TSystemVar* AVar) {
  if (AVar == nullptr || FData == nullptr) return;
  const std::string path = AVar->GetString();
  if (path.empty()) return;  // the variable's reset
  if (FExecutor && FExecutor->FIsBusy()) {
    InternalLog(Lang("There are already diagnostic services running"), LVL_WARNING);
    return;
  }
  std::error_code ec;
  if (fs::path(path).extension() != kProjectFileExtension || !fs::is_regular_file(path, ec)) {
    InternalLog(Lang("Please select valid LD7z file"), LVL_ERROR);
    return;
  }
  OpenProject(path, false);
}

// A path ending in a separator has no file name and is refused; a bare file name with no directory
// part passes the check. The extension is then forced by ExportFileName.
void TModuleController::OnExportProjectChanged(TSystemVar* AVar) {
  if (AVar == nullptr || FData == nullptr) return;
  const std::string path = AVar->GetString();
  if (path.empty()) return;  // the variable's reset
  if (FExecutor && FExecutor->FIsBusy()) {
    InternalLog(Lang("There are already diagnostic services running"), LVL_WARNING);
    return;
  }
  const fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (fs::path(path).filename().empty() || (!dir.empty() && !fs::is_directory(dir, ec))) {
    InternalLog(Lang("Directory not exists") + ": " + dir.string(), LVL_ERROR);
    InternalLog(Lang("Export Diagnostic Configuration Failed"), LVL_ERROR);
    return;
  }
  SaveProjectAs(ExportFileName(path), false);
}

void TModuleController::OnUpdateUIParaChanged(TSystemVar* AVar) {
  // Written by the plug-in itself for scripts; the pages resynchronise.
  if (AVar == nullptr || AVar->GetString().empty()) return;
  // Only re-announces the configuration; nothing is reloaded from disk.
  EmitState(TModuleState::ConfigurationLoaded, true);
}

// ---------------------------------------------------------------------------
// Information timer and trace

void TModuleController::TmrCheckResult() {
  // At most one information node is taken per tick and sent as a Trace event.
  TInfoNode node;
  if (FSystemInfo.GetSystemInfo(node)) {
    TModuleEvent e;
    e.FKind = TModuleEventKind::Trace;
    e.FText = node.FMessage;
    e.FLevel = node.FLevel;
    e.FTimeStamp = node.FTimeStamp;
    Emit(std::move(e));
  }
  if (!FExecutor) return;
  // Progress of the flow, when it moved.
  const int32_t pos = FExecutor->ProgressPosition(), max = FExecutor->ProgressMax();
  const bool subVisible = FExecutor->SubProgressVisible();
  const int32_t sub = FExecutor->SubProgressPosition();
  // A Progress event goes out only when something moved; the sub position counts only while the
  // sub bar is visible, and SubProgressMax is not compared.
  if (pos != FLastProgress || max != FLastProgressMax || subVisible != FLastSubVisible ||
      (subVisible && sub != FLastSub)) {
    FLastProgress = pos;
    FLastProgressMax = max;
    FLastSubVisible = subVisible;
    FLastSub = sub;
    TModuleEvent e;
    e.FKind = TModuleEventKind::Progress;
    e.FPosition = pos;
    e.FMaximum = max;
    e.FSubVisible = subVisible;
    e.FSubPosition = sub;
    e.FSubMaximum = FExecutor->SubProgressMax();
    Emit(std::move(e));
  }
  // Tester present switched by a script or another window: the switch follows.
  bool on = false;
  // Polled every tick so the switch and the variable follow changes made elsewhere.
  FExecutor->TesterPresent_CheckState(&on);
  if (on != FTesterPresentOn) SyncTesterPresent(on);
}

// ---------------------------------------------------------------------------
// Flows

bool TModuleController::FlowRunning() const { return FExecutor && FExecutor->FIsBusy(); }

// Built on first use for FIndex; a construction error is logged but the object is kept, and
// callers check FLastError.
TAutoUDSFlow& TModuleController::Flow() {
  if (!FFlow) {
    FFlow = std::make_unique<TAutoUDSFlow>(FIndex);
    if (!FFlow->FLastError.empty()) InternalLog(FFlow->FLastError, LVL_ERROR);
  }
  return *FFlow;
}

// Returns whether the rebuilt flow loaded without error; refused while the executor is busy.
bool TModuleController::ReloadFlow() {
  if (FExecutor && FExecutor->FIsBusy()) {
    InternalLog(Lang("There are already diagnostic services running"), LVL_WARNING);
    return false;
  }
  // The commands of the last run point into the steps that go now.
  if (FExecutor) FExecutor->ClearUDSList();
  FFlow.reset();
  Flow();
  return FFlow->FLastError.empty();
}

// An empty AFlowFile runs the flow being edited; otherwise a fresh flow is read from the file and
// replaces the previous FFileFlow.
bool TModuleController::StartFlow(const std::string& AName, const std::string& AFlowFile) {
  if (!FExecutor) return false;
  if (FExecutor->FIsBusy()) {
    InternalLog(Lang("There are already diagnostic services running"), LVL_WARNING);
    return false;
  }
  TAutoUDSFlow* flow = nullptr;
  if (AFlowFile.empty()) {
    flow = &Flow();
    if (!flow->FLastError.empty()) {
      InternalLog(flow->FLastError, LVL_ERROR);
      return false;
    }
    flow->SyncFlowData();  // the flow being edited stays as it is
  } else {
    // The commands of the last run point into the flow they were made from.
    FExecutor->ClearUDSList();
    FFileFlow = std::make_unique<TAutoUDSFlow>(FIndex, AFlowFile);
    flow = FFileFlow.get();
    if (!flow->FLastError.empty()) {
      InternalLog(flow->FLastError, LVL_ERROR);
      return false;
    }
  }
  // The name falls back to the current node, then the first flow: with AName and the current node
  // empty and flows {"A","B"} the run uses "A". An empty name list always fails here.
  std::string name = AName;
  const std::vector<std::string> names = flow->FlowNames();
  if (name.empty()) name = flow->FCurrentFlowNodeName;
  if (name.empty() && !names.empty()) name = names.front();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    InternalLog(Lang("No such flow") + ": " + name, LVL_ERROR);
    return false;
  }
  // The steps are reloaded only for another flow or when none are loaded.
  if (name != flow->FCurrentFlowNodeName || flow->FUDSSubSteps.empty()) {
    FExecutor->ClearUDSList();
    if (!flow->LoadFlow(name)) {
      InternalLog(flow->FLastError, LVL_ERROR);
      return false;
    }
  }
  return RunFlow(*flow, name);
}

bool TModuleController::StartLoadedFlow(const std::string& AName) {
  if (!FExecutor) return false;
  if (FExecutor->FIsBusy()) {
    InternalLog(Lang("There are already diagnostic services running"), LVL_WARNING);
    return false;
  }
  return RunFlow(Flow(), AName);
}

// Clears the commands and the one-off service step, refreshes the flow and registers its commands;
// a flow with no command fails. FCompletedRuns is zeroed before the report attaches, so the report
// counts this run only.
bool TModuleController::RunFlow(TAutoUDSFlow& AFlow, const std::string& AName) {
  FExecutor->ClearUDSList();
  FServiceStep.reset();
  AFlow.RefreshFlow();
  // The run is named after the flow: its "_Result" variable follows the run.
  AFlow.FNodeDisplayName = AName;
  if (!RegisterFlowCommands(*FExecutor, AFlow, {}) || FExecutor->CommandCount() == 0) {
    InternalLog(Lang("The flow has no step to run") + ": " + AName, LVL_ERROR);
    return false;
  }
  static const char* const kBusNames[] = {"CAN", "CAN FD", "LIN", "DoIP"};
  const int32_t bus = BusType();
  FCompletedRuns = 0;
  // A bus value outside 0..3 gives the report an empty bus name.
  FReport->Attach(*FExecutor, AFlow, AName, bus >= 0 && bus < 4 ? kBusNames[bus] : "");
  FExecutor->StartTest();
  return true;
}

// Sends one configured service as a single-command step with no delay and the service's own
// addressing; refused while busy or when the request cannot be built.
bool TModuleController::SendService(const std::string& AName) {
  if (!FExecutor || FData == nullptr) return false;
  if (FExecutor->FIsBusy()) {
    InternalLog(Lang("There are already diagnostic services running"), LVL_WARNING);
    return false;
  }
  TServiceCom* service = FData->FindService(AName);
  if (service == nullptr) {
    InternalLog(Lang("No such service") + ": " + AName, LVL_ERROR);
    return false;
  }
  if (service->GetUDSServicePDU(true, false) == "Error" || service->GetReqByteArray().empty()) {
    InternalLog(AName + ": " + Lang("the request cannot be built from its parameters"), LVL_ERROR);
    return false;
  }
  FExecutor->ClearUDSList();
  // Kept as a member because the executor's command points into it; it is replaced only after
  // ClearUDSList.
  FServiceStep = std::make_unique<TUDSStepModule>();
  FServiceStep->IniData(0, FIndex, ENUM_CMD_SINGLE);
  FServiceStep->SyncDataFromSingleCommand(service);
  FServiceStep->FDelayTimeMs = 0;
  FServiceStep->FIDAddressType = service->GetIsFunctionID() ? ADDR_FUNCTIONAL : ADDR_PHYSIC;
  if (!FExecutor->RegisterUDSCommand("", FServiceStep.get(), &TUDSAppLayer::ExecuteSingleCommand,
                                     {}, 0)) {
    return false;
  }
  FExecutor->StartTest();
  return true;
}

// Made on first use; SendService and RunFlow replace or drop this same step.
TUDSStepModule& TModuleController::ServiceStep() {
  if (!FServiceStep) {
    FServiceStep = std::make_unique<TUDSStepModule>();
    FServiceStep->IniData(0, FIndex, ENUM_CMD_SINGLE);
  }
  return *FServiceStep;
}

// Does nothing unless a command list is running.
void TModuleController::StopFlow() {
  if (FExecutor && FExecutor->FIsBusy()) FExecutor->StopTest();
}

// Runs once per registration. The lambdas capture nothing, so they convert to plain callbacks and
// find this through Data; the listener structs are members so unregistering passes the same ones
// to each client.
void TModuleController::RegisterTrace() {
  if (FTraceRegistered || !FExecutor) return;
  FTxListener.Code = [](void* o, int32_t, int32_t c, uint8_t, int32_t, int32_t id, uint64_t t,
                        const uint8_t* d, uint32_t n, ISO_TP_RESAULT r, void*) {
    static_cast<TModuleController*>(o)->OnFrame(true, c, id, t, d, n, r);
  };
  FTxListener.Data = this;
  FRxListener.Code = [](void* o, int32_t, int32_t c, uint8_t, int32_t, int32_t id, uint64_t t,
                        const uint8_t* d, uint32_t n, ISO_TP_RESAULT r, void*) {
    static_cast<TModuleController*>(o)->OnFrame(false, c, id, t, d, n, r);
  };
  FRxListener.Data = this;
  ForEachClient(FUDSHandle, [this](TUDSServiceBase& c) {
    c.Service_Register_Tx_Completed_Recall_Internal_WithAnalysis(FTxListener);
    c.Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(FRxListener);
  });
  FTraceRegistered = true;
}

// Must run while the handle still exists, because the clients are looked up through it; Close
// calls it before deleting the module.
void TModuleController::UnregisterTrace() {
  if (!FTraceRegistered) return;
  FTraceRegistered = false;
  ForEachClient(FUDSHandle, [this](TUDSServiceBase& c) {
    c.Service_UnRegister_Tx_Completed_Recall_Internal_WithAnalysis(FTxListener);
    c.Service_UnRegister_Rx_Completed_Recall_Internal_WithAnalysis(FRxListener);
  });
}

// Each frame is copied into a Trace event with the host tick in ms and the frame's own time in µs;
// ALength bytes are copied only when AData is not null, and Emit delivers the event on the main
// loop.
void TModuleController::OnFrame(bool AIsTx, int32_t AChannel, int32_t AIdentifier,
                                uint64_t ATimeUs, const uint8_t* AData, uint32_t ALength,
                                ISO_TP_RESAULT AResult) {
  TModuleEvent e;
  e.FKind = TModuleEventKind::Trace;
  e.FIsFrame = true;
  e.FIsTx = AIsTx;
  e.FTimeStamp = GetTickCountMs();
  e.FChannel = AChannel;
  e.FIdentifier = static_cast<uint32_t>(AIdentifier);
  e.FTimeUs = ATimeUs;
  if (AData != nullptr) e.FData.assign(AData, AData + ALength);
  e.FResult = AResult;
  Emit(std::move(e));
}
