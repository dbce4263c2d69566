/*
 * Builds a diagnostic module's main panel around a TModuleController that it owns: a toolbar of
 * actions, four tabs that start as empty holder pages, the trace window below a vertical splitter,
 * two progress bars and a status line. Controller events come in through one listener registered
 * in the constructor, and OnEvent hands them to the status, progress, state and trace handlers.
 * State events set the toolbar checks through SetChecked, so the actions' own handlers are not run
 * again. The real pages are made only after LoadIni succeeds. Close deletes them before closing
 * the module, and the destructor calls Close before removing the listener.
 */
#include "ui/widgets/MainPanel.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include "host/HostServices.h"
#include "host/IniFile.h"
#include "flows/Udiagglobaldef.h"
#include "services/UDSDataManage.h"
#include "ui/trace/FrameTrace.h"
#include "ui/widgets/BasicConfigPage.h"
#include "ui/widgets/ConsolePage.h"
#include "ui/widgets/DBConsolePage.h"
#include "ui/widgets/FlowEditorPage.h"
#include "ui/widgets/ProtocolPage.h"
#include "ui/widgets/TraceModels.h"
#include "ui/widgets/TraceWindows.h"

namespace {

// Translates a caption or tip through the global vLang table and returns it as a QString for the
// toolbar and tab captions.
QString Lang(const char* AText) { return QString::fromStdString(vLang.GetLang(AText)); }

// A base colour with lightness below 128 on Qt's 0..255 scale counts as dark. For example,
// lightness 40 selects the dark variant of the status colours.
bool DarkPalette() { return QApplication::palette().color(QPalette::Base).lightness() < 128; }

// Appended to the host's section name so that the trace window keeps its own section. For example,
// "Module1" becomes "Module1.Trace".
constexpr const char* kTraceSection = ".Trace";

}  // namespace

// Returns untranslated captions indexed by TPage. Any other index yields an empty string, which
// Lang then translates as it stands.
const char* TfMainPanel::PageCaption(int APage) {
  switch (APage) {
    case pgProtocol: return "Protocol (ISO TP)";
    case pgBasicConfig: return "Basic Diagnostic Config";
    case pgConsole: return "Diagnostic Console";
    case pgAutoFlow: return "Automatic Diagnostic";
    default: return "";
  }
}

// The controller is created in the initialiser list because the toolbar handlers, the listener and
// ApplyBusType all use it. FPrompt holds DefaultUiPrompt until SetPrompt replaces it.
TfMainPanel::TfMainPanel(TDiagModuleType AType, QWidget* AParent)
    : QWidget(AParent), FController(std::make_unique<TModuleController>(AType)),
      FPrompt(DefaultUiPrompt()) {
  // A database module and a plain module get different object names, so either kind of panel can
  // be found by name.
  setObjectName(AType == PDX_ODX_CDD ? QStringLiteral("fMainPanelDB")
                                     : QStringLiteral("fMainPanel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);

  // The toolbar is built before any code that touches its actions, including ApplyBusType at the
  // end of the constructor.
  BuildToolBar();
  layout->addWidget(FToolBar);

  FSplitter = new QSplitter(Qt::Vertical, this);
  FTabs = new QTabWidget(FSplitter);
  FTabs->setObjectName(QStringLiteral("tabPages"));
  // The order of this table must match TPage, because each entry names the page at the same index.
  static const char* const kPageNames[pgCount] = {"pageProtocol", "pageBasicConfig", "pageConsole",
                                                  "pageAutoFlow"};
  for (int p = 0; p < pgCount; ++p) {
    FPages[p] = new QWidget(FTabs);
    FPages[p]->setObjectName(QString::fromLatin1(kPageNames[p]));
    // MakePages later adds each real page through FPages[p]->layout(), which depends on this
    // layout already existing.
    new QVBoxLayout(FPages[p]);  // the page that lands here fills it
    FTabs->addTab(FPages[p], Lang(PageCaption(p)));
  }
  // A database module takes its services from the database: no basic
  // configuration and no flow list.
  if (AType == PDX_ODX_CDD) {
    FTabs->setTabVisible(pgBasicConfig, false);
    FTabs->setTabVisible(pgAutoFlow, false);
    FTabs->setCurrentIndex(pgConsole);
  } else {
    FTabs->setCurrentIndex(pgAutoFlow);
  }
  FSplitter->addWidget(FTabs);
  // FCurrentPage is set before currentChanged is connected. The setCurrentIndex calls above
  // therefore reach no handler, and OnPageChanged later knows which page is being left.
  FCurrentPage = FTabs->currentIndex();
  connect(FTabs, &QTabWidget::currentChanged, this, [this](int APage) { OnPageChanged(APage); });

  FTrace = new TfrmDiagnosticTraceInfo(FSplitter);
  FTrace->setObjectName(QStringLiteral("frmDiagnosticTraceInfo"));
  FSplitter->addWidget(FTrace);
  // Extra height is split 3:2 between the tabs and the trace window.
  FSplitter->setStretchFactor(0, 3);
  FSplitter->setStretchFactor(1, 2);
  FTrace->hide();  // created hidden; an error or the toolbar brings it up
  // Shown, it keeps room for a dozen rows below its toolbars and tabs.
  FTrace->setMinimumHeight(fontMetrics().height() * 18);
  TTraceHostHooks hooks;
  // The trace window calls this hook when it asks to be brought forward. The panel shows the
  // window, checks the Trace action and reports true.
  hooks.BringToFront = [this] {
    ShowTrace(true);
    return true;
  };
  FTrace->SetHostHooks(hooks);
  FTrace->SetPrompt(FPrompt);
  layout->addWidget(FSplitter, 1);

  auto* bars = new QHBoxLayout();
  FProgress = new QProgressBar(this);
  FProgress->setObjectName(QStringLiteral("pbMain"));
  FSubProgress = new QProgressBar(this);
  FSubProgress->setObjectName(QStringLiteral("pbSub"));
  // Both bars run 0..100 and stay hidden until OnProgress or the start of a flow shows them; each
  // takes an equal share of the row.
  for (QProgressBar* b : {FProgress, FSubProgress}) {
    b->setRange(0, 100);
    b->setValue(0);
    b->setTextVisible(true);
    b->hide();
    bars->addWidget(b, 1);
  }
  layout->addLayout(bars);

  auto* status = new QStatusBar(this);
  status->setSizeGripEnabled(false);
  FStatus = new QLabel(status);
  FStatus->setObjectName(QStringLiteral("lblStatus"));
  // The status text can be selected so that the user can copy a log line.
  FStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status->addWidget(FStatus, 1);
  layout->addWidget(status);

  // The listener id is kept for the destructor. FListener stays -1 only if no listener was ever
  // added.
  FListener = FController->AddListener([this](const TModuleEvent& AEvent) { OnEvent(AEvent); });
  // The module is not open yet, so this disables the project and connection actions. Tester
  // present and the DUT switch follow the bus type.
  ApplyBusType();
}

// Close runs while the listener is still registered, so events raised while the pages and the
// module shut down still reach OnEvent.
TfMainPanel::~TfMainPanel() {
  Close();
  if (FListener >= 0) FController->RemoveListener(FListener);
}

// The add helper sets each action's object name. Action() and the host find actions by these
// names.
void TfMainPanel::BuildToolBar() {
  FToolBar = new QToolBar(this);
  FToolBar->setObjectName(QStringLiteral("tbMainPanel"));
  FToolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  auto add = [this](const char* AName, const char* ACaption, const char* ATip, bool ACheckable) {
    QAction* a = FToolBar->addAction(Lang(ACaption));
    a->setObjectName(QString::fromLatin1(AName));
    a->setToolTip(Lang(ATip));
    a->setCheckable(ACheckable);
    return a;
  };
  FActConnect = add("actConnect", "Connect", "Connect or disconnect the application (the buses)", true);
  FActConnectDut = add("actConnectDut", "Connect DUT", "Connect or disconnect the DUT over DoIP", true);
  FActEnable = add("actEnable", "Enable Module", "Take part in diagnostics", true);
  FActTesterPresent = add("actTesterPresent", "Tester Present", "Send tester present cyclically", true);
  FToolBar->addSeparator();
  FActOpen = add("actOpenProject", "Open Project...", "Load a project file (.LD7z) into this module", false);
  FActSaveAs = add("actSaveProjectAs", "Save Project As...", "Pack this module's configuration into a project file", false);
  FActSaveConfig = add("actSaveConfig", "Save Configuration", "Save this module's configuration", false);
  FActSync = add("actSyncConsole", "Sync To Console", "Hand the configured services to the console", false);
  FToolBar->addSeparator();
  FActTrace = add("actTrace", "Trace", "Show the service information and the ISO 15765-2 trace", true);

  // The new check state decides between connecting and disconnecting. After that, the
  // ApplicationConnected state event sets the check to match the real state.
  connect(FActConnect, &QAction::triggered, this, [this](bool AOn) {
    if (AOn) {
      FController->ConnectApplication();
    } else {
      FController->DisconnectApplication();
    }
  });
  // The toggled check state is ignored; the choice comes from the controller's DUT state.
  // Afterwards the check is set to the actual connection, so a refused or still-pending connect
  // shows as unchecked.
  connect(FActConnectDut, &QAction::triggered, this, [this](bool) {
    // A click during an attempt is the controller's to refuse.
    if (FController->DutConnecting() || !FController->DutConnected()) {
      FController->ConnectDUT();
    } else {
      FController->DisconnectDUT();
    }
    SetChecked(FActConnectDut, FController->DutConnected());
  });
  connect(FActEnable, &QAction::triggered, this,
          [this](bool AOn) { FController->EnableModule(AOn); });
  // The check is set from TesterPresentOn after the request, so a switch the controller refuses
  // goes back to its earlier state.
  connect(FActTesterPresent, &QAction::triggered, this, [this](bool AOn) {
    FController->SetTesterPresent(AOn);
    SetChecked(FActTesterPresent, FController->TesterPresentOn());
  });
  connect(FActOpen, &QAction::triggered, this, [this] { OpenProject(); });
  connect(FActSaveAs, &QAction::triggered, this, [this] { SaveProjectAs(); });
  connect(FActSaveConfig, &QAction::triggered, this, [this] { SaveConfiguration(); });
  connect(FActSync, &QAction::triggered, this, [this] { SyncToConsole(); });
  connect(FActTrace, &QAction::triggered, this, [this](bool AOn) { ShowTrace(AOn); });
}

// Searches the toolbar actions in order and returns the first whose object name matches, or null
// when none does.
QAction* TfMainPanel::Action(const QString& AObjectName) const {
  for (QAction* a : FToolBar->actions()) {
    if (a->objectName() == AObjectName) return a;
  }
  return nullptr;
}

// Any index outside 0..pgCount-1 returns null rather than reading past FPages.
QWidget* TfMainPanel::Page(int APage) const {
  return APage >= 0 && APage < pgCount ? FPages[APage] : nullptr;
}

// Pages made later take FPrompt in MakePages, so a prompt set before loading still reaches them.
// The console pages get no prompt.
void TfMainPanel::SetPrompt(const TUiPrompt& APrompt) {
  FPrompt = APrompt;
  FTrace->SetPrompt(APrompt);
  if (FProtocolPage != nullptr) FProtocolPage->SetPrompt(APrompt);
  if (FBasicConfigPage != nullptr) FBasicConfigPage->SetPrompt(APrompt);
  if (FFlowPage != nullptr) FFlowPage->SetPrompt(APrompt);
}

// SetChecked keeps the Trace action in line without running its triggered handler again.
void TfMainPanel::ShowTrace(bool AShow) {
  FTrace->setVisible(AShow);
  SetChecked(FActTrace, AShow);
}

// Reports the window's own hidden flag, so the answer holds even before the panel itself is shown.
bool TfMainPanel::TraceShown() const { return !FTrace->isHidden(); }

// ---------------------------------------------------------------------------
// Host window callbacks

bool TfMainPanel::LoadIni(TCustomIniFile* AIni, const std::string& ASection) {
  // The saved page is read within 0..pgCount-1, with the current tab as the default. A tab hidden
  // for a database module, such as a saved 3, leaves the current tab as it is.
  if (AIni != nullptr) {
    FTrace->LoadIni(*AIni, ASection + kTraceSection);
    ShowTrace(AIni->ReadBool(ASection, "TraceVisible", false));
    const int page = AIni->ReadIntegerInRange(ASection, "Page", FTabs->currentIndex(), 0, pgCount - 1);
    if (FTabs->isTabVisible(page)) FTabs->setCurrentIndex(page);
  }
  // The controller loads even without an ini. The pages are made only on success, but the enabled
  // state of the actions is refreshed in either case.
  const bool ok = FController->LoadIni();
  if (ok) MakePages();
  ApplyBusType();
  return ok;
}

void TfMainPanel::MakePages() {
  // The protocol page pointer guards against a second LoadIni making the pages twice, and no page
  // is made for a module that is not open.
  if (FProtocolPage != nullptr || !FController->IsOpen()) return;
  FProtocolPage = new TfrmDiagnosticProtocol(*FController, FPages[pgProtocol]);
  FProtocolPage->SetPrompt(FPrompt);
  FPages[pgProtocol]->layout()->addWidget(FProtocolPage);
  if (FController->ModuleType() != PDX_ODX_CDD) {
    FBasicConfigPage = new TfrmBasicDiagnosticConfig(*FController, FPages[pgBasicConfig]);
    // The seed-key callbacks call into FProtocolPage, which is why the protocol page is created
    // first.
    FBasicConfigPage->OnSeedKeyEditor = [this] { FProtocolPage->OpenSeedKeyEditor(); };
    FBasicConfigPage->OnSeedKeyTester = [this] { FProtocolPage->OpenSeedKeyTester(); };
    FBasicConfigPage->SetPrompt(FPrompt);
    FPages[pgBasicConfig]->layout()->addWidget(FBasicConfigPage);
    FConsolePage = new TfrmDiagnosticConsole(*FController, FPages[pgConsole]);
    FPages[pgConsole]->layout()->addWidget(FConsolePage);
    FFlowPage = new TfrmDiagnosticFlowList(*FController, FPages[pgAutoFlow]);
    FFlowPage->SetPrompt(FPrompt);
    FPages[pgAutoFlow]->layout()->addWidget(FFlowPage);
  } else {
    FDBConsolePage = new TfrmDBDiagnosticConsole(*FController, FPages[pgConsole]);
    FPages[pgConsole]->layout()->addWidget(FDBConsolePage);
    // The database console reloads each time the protocol page applies a variant.
    connect(FProtocolPage, &TfrmDiagnosticProtocol::variantApplied, FDBConsolePage,
            &TfrmDBDiagnosticConsole::Reload);
  }
}

void TfMainPanel::OnPageChanged(int APage) {
  // Leaving the protocol page hands its settings to the running module.
  if (FCurrentPage == pgProtocol && APage != pgProtocol && FController->IsOpen()) {
    FController->UpdateServicePara();
  }
  FCurrentPage = APage;
}

void TfMainPanel::SaveIni(TCustomIniFile& AIni, const std::string& ASection) const {
  // Writes the same keys LoadIni reads (TraceVisible, Page) plus the trace window's own section.
  AIni.WriteBool(ASection, "TraceVisible", TraceShown());
  AIni.WriteInteger(ASection, "Page", FTabs->currentIndex());
  FTrace->SaveIni(AIni, ASection + kTraceSection);
}

void TfMainPanel::OnApplicationConnected(bool AConnected) {
  FController->OnApplicationConnected(AConnected);
}

void TfMainPanel::Close() {
  // The pages give back their variables and registrations while the module stands.
  delete FFlowPage;
  // Each pointer is set to null after its delete, so a second Close, such as the one the
  // destructor runs, deletes nothing twice.
  FFlowPage = nullptr;
  delete FConsolePage;
  FConsolePage = nullptr;
  delete FDBConsolePage;
  FDBConsolePage = nullptr;
  delete FBasicConfigPage;
  FBasicConfigPage = nullptr;
  delete FProtocolPage;
  FProtocolPage = nullptr;
  // The module is closed only after all its pages are gone, and only if it is open, so repeated
  // calls are harmless.
  if (FController->IsOpen()) FController->Close();
}

// ---------------------------------------------------------------------------
// Toolbar commands

void TfMainPanel::OpenProject() {
  // Without both prompt callbacks the command does nothing. Otherwise the user confirms first and
  // then picks a file; an empty file name means the dialog was cancelled.
  if (!FPrompt.Confirm || !FPrompt.OpenFileName) return;
  if (!FPrompt.Confirm(this, vLang.GetLang(TModuleController::kLoadConfirmTitle),
                       vLang.GetLang(TModuleController::kLoadConfirmText))) {
    return;
  }
  const std::string file = FPrompt.OpenFileName(this, vLang.GetLang("Open Project"),
                                                TModuleController::kProjectFileFilter);
  if (file.empty()) return;
  FController->OpenProject(file, true);
}

void TfMainPanel::SaveProjectAs() {
  if (!FPrompt.SaveFileName) return;
  // The suggested file name is the module's form name plus ".LD7z".
  const std::string file =
      FPrompt.SaveFileName(this, vLang.GetLang("Save Project As"),
                           FController->FormName() + ".LD7z", ".LD7z",
                           TModuleController::kProjectFileFilter);
  if (file.empty()) return;
  // The project packs the module directory: flow edits not saved yet go into it first.
  if (FFlowPage != nullptr && FFlowPage->Editor().Modified()) FFlowPage->Editor().Save();
  FController->SaveProjectAs(file, true);
}

void TfMainPanel::SaveConfiguration() { FController->SaveConfiguration(true); }

// Emits the same signal as a configuration load, so the pages take the module's services again.
void TfMainPanel::SyncToConsole() { emit configurationLoaded(); }

// If the flow page has no such case or cannot start it, the controller starts the flow by name. A
// database module has no flow page and goes straight to the controller.
bool TfMainPanel::startFlow(const QString& AName) {
  // A flow of the flow list runs from it, so that its rows show the run.
  if (FFlowPage != nullptr && FFlowPage->StartCase(AName.toStdString())) return true;
  return FController->StartFlow(AName.toStdString());
}

bool TfMainPanel::flowRunning() const { return FController->FlowRunning(); }

bool TfMainPanel::busy() const {
  // Busy also covers a background database load on the protocol page.
  if (FController->FlowRunning()) return true;
  TfrmDiagnosticProtocol* page = FProtocolPage;
  return page != nullptr && page->Database() != nullptr && page->Database()->Busy();
}

bool TfMainPanel::runConsoleService(const QString& AName) {
  // The service is looked up in the controller's data manager. The console tab is shown before the
  // service is selected in the tree and run, and a database console takes priority over the plain
  // console.
  if (FController->DataManager() == nullptr) return false;
  TServiceCom* service = FController->DataManager()->FindService(AName.toStdString());
  if (service == nullptr) return false;
  FTabs->setCurrentIndex(pgConsole);
  if (FDBConsolePage != nullptr) {
    FDBConsolePage->TreeView()->setCurrentIndex(FDBConsolePage->Tree().IndexOf(service));
    return FDBConsolePage->ExecuteSelectedCommand();
  }
  if (FConsolePage == nullptr) return false;
  FConsolePage->TreeView()->setCurrentIndex(FConsolePage->Tree().IndexOf(service));
  return FConsolePage->ExecuteSelectedCommand();
}

bool TfMainPanel::loadDatabase(const QString& AFile, int AVariant) {
  if (FProtocolPage == nullptr || FProtocolPage->Database() == nullptr) return false;
  // The QPointer lets the completion callback detect a panel that was destroyed before the load
  // finished. The return value is Load's own result, not the outcome of the load.
  QPointer<TfMainPanel> self(this);
  return FProtocolPage->Database()->Load(AFile.toStdString(), [self, AVariant](bool ALoaded) {
    if (!self || !ALoaded || self->FProtocolPage == nullptr) return;
    // The page shows the loaded file also when the variant is not there.
    if (!self->FProtocolPage->SelectVariant(AVariant)) self->FProtocolPage->Reload();
  });
}

bool TfMainPanel::setTransport(const QString& ARow, const QString& AValue) {
  if (FProtocolPage == nullptr) return false;
  // The page reloads whether or not the value was accepted, so it shows what the grid actually
  // kept. Only an accepted value is passed to the running module.
  const bool ok = FProtocolPage->Transport().SetValue(ARow.toStdString(), AValue.toStdString()).FAccepted;
  FProtocolPage->Reload();
  if (ok) FController->UpdateServicePara();
  return ok;
}

// ---------------------------------------------------------------------------
// Events of the controller

void TfMainPanel::SetChecked(QAction* AAction, bool AOn) {
  // Does nothing for a null action or one already in the requested state. Signals are blocked so
  // that toggled handlers do not run, and the earlier blocking state is restored rather than
  // cleared.
  if (AAction == nullptr || AAction->isChecked() == AOn) return;
  const bool blocked = AAction->blockSignals(true);
  AAction->setChecked(AOn);
  AAction->blockSignals(blocked);
}

void TfMainPanel::ShowStatus(const std::string& AText, int32_t ALevel) {
  FStatus->setText(QString::fromStdString(AText));
  // Levels above 5 keep the colour of the line before.
  if (ALevel >= 1 && ALevel <= 5) FStatusLevel = ALevel;
  QPalette p = FStatus->palette();
  p.setColor(QPalette::WindowText, TraceLevelColor(FStatusLevel, DarkPalette()));
  FStatus->setPalette(p);
}

void TfMainPanel::OnEvent(const TModuleEvent& AEvent) {
  switch (AEvent.FKind) {
    case TModuleEventKind::Log: ShowStatus(AEvent.FText, AEvent.FLevel); break;
    case TModuleEventKind::Progress: OnProgress(AEvent); break;
    case TModuleEventKind::State: OnState(AEvent.FState, AEvent.FOn); break;
    case TModuleEventKind::Trace:
      if (AEvent.FIsFrame) {
        OnFrame(AEvent);
      } else {
        // A trace event that is not a frame becomes a general info line, time-stamped when it
        // arrives here.
        FTrace->AddGeneralInfo(AEvent.FText, TTraceClock::now(), AEvent.FLevel);
      }
      break;
    case TModuleEventKind::RunTime: break;  // the flow page shows it
  }
}

void TfMainPanel::OnState(TModuleState AState, bool AOn) {
  switch (AState) {
    case TModuleState::ApplicationConnected:
      SetChecked(FActConnect, AOn);
      // The transport settings change only while the buses stand still.
      FPages[pgProtocol]->setEnabled(!AOn);
      break;
    case TModuleState::DutConnecting:
    case TModuleState::DutConnected:
      // Both DUT states read the real connection rather than AOn, so a connect still in progress
      // stays unchecked.
      SetChecked(FActConnectDut, FController->DutConnected());
      break;
    case TModuleState::TesterPresent: SetChecked(FActTesterPresent, AOn); break;
    case TModuleState::ModuleEnabled: SetChecked(FActEnable, AOn); break;
    case TModuleState::FlowRunning:
      // A flow start resets and shows the main bar. The end of a flow does not hide it here.
      if (AOn) {
        FProgress->setValue(0);
        FProgress->show();
      }
      // A flow changes the module: no project is opened under it.
      FActOpen->setEnabled(!AOn);
      break;
    case TModuleState::ProjectOpened: break;  // the flow page reloads its tree itself
    case TModuleState::ConfigurationLoaded:
      if (FProtocolPage != nullptr) FProtocolPage->Reload();
      if (FBasicConfigPage != nullptr) FBasicConfigPage->Reload();
      ApplyBusType();
      emit configurationLoaded();
      break;
    case TModuleState::Closed:
      // After closing, only the Trace action stays usable. ApplyBusType enables the tabs again
      // when the module is open.
      for (QAction* a : FToolBar->actions()) {
        if (a != FActTrace) a->setEnabled(false);
      }
      FTabs->setEnabled(false);
      break;
  }
}

void TfMainPanel::OnProgress(const TModuleEvent& AEvent) {
  // A maximum of 0 leaves the main bar unchanged. Positions are clamped to the maximum, so
  // position 120 of maximum 100 shows 100.
  if (AEvent.FMaximum > 0) {
    FProgress->setMaximum(AEvent.FMaximum);
    FProgress->setValue(std::min(AEvent.FPosition, AEvent.FMaximum));
    FProgress->show();
  }
  // A visible sub-transfer with no maximum leaves the sub bar as it is. A finished one sets its
  // last value and then hides the bar.
  if (AEvent.FSubVisible && AEvent.FSubMaximum > 0) {
    FSubProgress->setMaximum(AEvent.FSubMaximum);
    FSubProgress->setValue(std::min(AEvent.FSubPosition, AEvent.FSubMaximum));
    FSubProgress->show();
  } else if (!AEvent.FSubVisible) {
    // A finished transfer shows where it ended before its bar goes.
    if (AEvent.FSubMaximum > 0 && !FSubProgress->isHidden()) {
      FSubProgress->setValue(std::min(AEvent.FSubPosition, AEvent.FSubMaximum));
    }
    FSubProgress->hide();
  }
}

void TfMainPanel::OnFrame(const TModuleEvent& AEvent) {
  TFrameTraceInput f;
  f.FIsTx = AEvent.FIsTx;
  f.FBusType = FController->BusType();
  f.FChannel = AEvent.FChannel;
  f.FIdentifier = AEvent.FIdentifier;
  // The frame is extended when the ID type for its direction, request for Tx and response for Rx,
  // is "Extended". Without a data manager, the input keeps its default.
  if (const TUDSDataManage* data = FController->DataManager()) {
    const T_TP_Para& tp = *data->FTPPara;
    f.FExtended = (AEvent.FIsTx ? tp.FRequestIDType : tp.FResponseIDType) == "Extended";
  }
  f.FTimeUs = AEvent.FTimeUs;
  f.FData = AEvent.FData;
  f.FResult = AEvent.FResult;
  // FrameTraceLine turns the raw frame into a formatted trace row, whose parts are moved into the
  // trace window.
  TUDSTraceLine line = FrameTraceLine(f);
  FTrace->AddISO15765Info(line.FTimeStamp, line.FChannel, line.FIdentifier,
                          std::move(line.FComment), std::move(line.FType),
                          std::move(line.FDirection), line.FDataLength, line.FSource,
                          line.FDestination, line.FData.data(), line.FData.size(),
                          std::move(line.FNames), std::move(line.FValues), line.FLevel);
}

void TfMainPanel::ApplyBusType() {
  const int32_t bus = FController->BusType();
  // The DUT switch is shown only on DoIP.
  FActConnectDut->setVisible(bus == BUS_DOIP);
  FActTesterPresent->setEnabled(FController->TesterPresentAvailable());
  const bool open = FController->IsOpen();
  for (QAction* a : {FActConnect, FActEnable, FActOpen, FActSaveAs, FActSaveConfig, FActSync}) {
    a->setEnabled(open);
  }
  if (open) {
    // An open module enables the Open action only while no flow runs, in line with the FlowRunning
    // state handler.
    FActOpen->setEnabled(!FController->FlowRunning());
    FTabs->setEnabled(true);
  }
  // The trace's columns follow the bus (its view numbers are the bus types).
  FTrace->SetDefaultView(bus >= BUS_CAN && bus <= BUS_DOIP ? bus : BUS_CAN);
}
