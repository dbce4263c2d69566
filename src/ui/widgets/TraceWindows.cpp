/*
 * Builds the diagnostic trace window: two tab pages, one for general service messages and one for
 * the ISO 15765-2 frame trace, each a tree view over a log and its item model, with toolbar and
 * context-menu actions. One timer in the outer window calls Refresh on both pages; each page then
 * pulls pending lines from its log into its model and may scroll to the end. Incoming lines enter
 * through AddGeneralInfo and AddISO15765Info. Host hooks, prompts and capacities are pushed down
 * to both pages, and SaveIni and LoadIni store and restore the view settings by finding actions
 * through their untranslated captions.
 */
#include "ui/widgets/TraceWindows.h"

#include <QAction>
#include <QActionGroup>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "host/HostServices.h"
#include "host/IniFile.h"

namespace {

QString Lang(const std::string& AText) { return QString::fromStdString(vLang.GetLang(AText)); }

// An action captioned through the host's texts; its object name is the untranslated
// caption, by which the window finds it again.
QAction* MakeAction(QWidget* AOwner, const char* ACaption, bool ACheckable = false,
                    bool AChecked = false) {
  auto* a = new QAction(Lang(ACaption), AOwner);
  // The object name is never translated, so it stays a fixed key even when the visible caption
  // changes.
  a->setObjectName(QString::fromLatin1(ACaption));
  a->setCheckable(ACheckable);
  a->setChecked(AChecked);
  AOwner->addAction(a);  // also the tree's context menu (see below)
  return a;
}

QAction* FindAction(const QWidget* AOwner, const QString& ACaption) {
  // The first action whose object name matches wins; the result is null when none does.
  for (QAction* a : AOwner->actions())
    if (a->objectName() == ACaption) return a;
  return nullptr;
}

void SetClipboard(const std::string& AText) {
  // Nothing is copied when the application has no clipboard.
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(QString::fromStdString(AText));
}

QTreeView* MakeTree(QWidget* AOwner) {
  auto* tree = new QTreeView(AOwner);
  // Uniform row heights let the view size every row from one, without measuring each.
  tree->setUniformRowHeights(true);
  tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // With ActionsContextMenu, the right-click menu is the view's own list of actions, which the
  // pages fill through addActions.
  tree->setContextMenuPolicy(Qt::ActionsContextMenu);
  tree->setAllColumnsShowFocus(true);
  return tree;
}

// Fills the empty hooks of AInto from AFrom.
void MergeHooks(TTraceHostHooks& AInto, const TTraceHostHooks& AFrom) {
  // Each hook that AFrom sets replaces the one in AInto, whether or not AInto already had one;
  // hooks that AFrom leaves empty keep AInto's. The pages merge the window defaults first and
  // SetHostHooks merges the host's later, so the host's hooks win.
  if (AFrom.DisplayLevel) AInto.DisplayLevel = AFrom.DisplayLevel;
  if (AFrom.BringToFront) AInto.BringToFront = AFrom.BringToFront;
  if (AFrom.FullDebugMode) AInto.FullDebugMode = AFrom.FullDebugMode;
  if (AFrom.SetFullDebugMode) AInto.SetFullDebugMode = AFrom.SetFullDebugMode;
  if (AFrom.OpenWithDefaultProgram) AInto.OpenWithDefaultProgram = AFrom.OpenWithDefaultProgram;
  if (AFrom.ExecutableDir) AInto.ExecutableDir = AFrom.ExecutableDir;
  if (AFrom.Now) AInto.Now = AFrom.Now;
  if (AFrom.Log) AInto.Log = AFrom.Log;
  if (AFrom.Toast) AInto.Toast = AFrom.Toast;
}

// What a window offers when its host offers nothing else.
TTraceHostHooks WidgetHooks(QWidget* AWindow) {
  TTraceHostHooks h;
  // Acts on the top-level window that holds AWindow, so it also works for a page inside the tab
  // widget; it always reports success.
  h.BringToFront = [AWindow] {
    QWidget* w = AWindow->window();
    w->show();
    w->raise();
    w->activateWindow();
    return true;
  };
  h.OpenWithDefaultProgram = [](const std::string& AFile, std::string* AError) {
    // A failed open gives false, with a translated reason when AError is given.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(AFile)))) return true;
    if (AError) *AError = vLang.GetLang("No program opened the file");
    return false;
  };
  // The directory comes back with a trailing slash, ready for a file name to be appended.
  h.ExecutableDir = [] { return QCoreApplication::applicationDirPath().toStdString() + "/"; };
  return h;
}

}  // namespace

// --- message log page ------------------------------------------------------

TfrmUDSSystemMessage::TfrmUDSSystemMessage(QWidget* AParent)
    : QWidget(AParent),
      FLog(std::make_unique<TUDSSystemMessageLog>(TUDSSystemMessageLog::MAX_CAPACITY)),
      FPrompt(DefaultUiPrompt()) {
  setObjectName(QStringLiteral("TfrmUDSSystemMessage"));
  // The widget defaults go in first; the outer window's SetHostHooks can later override them.
  MergeHooks(FLog->Hooks(), WidgetHooks(this));
  FModel = new TMessageLogModel(*FLog, this);
  FTree = MakeTree(this);
  // Message lines have no children, so no expand decoration is drawn.
  FTree->setRootIsDecorated(false);
  FTree->setModel(FModel);
  // The time column starts at 100 px, and the message column stretches to the view's width.
  FTree->header()->resizeSection(0, 100);
  FTree->header()->setStretchLastSection(true);

  QAction* copy = MakeAction(this, "Copy");
  copy->setShortcut(QKeySequence::Copy);
  // Ctrl+C acts only while focus is inside this page, so it does not clash with the trace page's
  // Copy, which has the same shortcut.
  copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  QAction* copyAll = MakeAction(this, "Copy all");
  FPause = MakeAction(this, "Pause", true);
  QAction* clear = MakeAction(this, "Clear all");
  QAction* exportAction = MakeAction(this, "Export...");
  QAction* autoScroll = MakeAction(this, "Auto Scroll", true, true);
  FAutoLog = MakeAction(this, "Auto Log Messages", true);
  QAction* debug = MakeAction(this, "Toggle Debug Mode");
  // The page's actions also become the tree's context menu.
  FTree->addActions(actions());

  connect(copy, &QAction::triggered, this, [this] { CopySelected(); });
  connect(copyAll, &QAction::triggered, this, [this] { SetClipboard(FLog->CopyAllText()); });
  connect(FPause, &QAction::toggled, this, [this](bool AOn) {
    FLog->SetPaused(AOn);
    // Only the caption switches to Resume; the object name stays "Pause", so FindAction and the
    // saved settings still find it.
    FPause->setText(Lang(AOn ? "Resume" : "Pause"));
  });
  // The log is given the model so that the clearing reaches the view.
  connect(clear, &QAction::triggered, this, [this] { FLog->Clear(FModel); });
  connect(exportAction, &QAction::triggered, this, [this] { Export(); });
  connect(autoScroll, &QAction::toggled, this, [this](bool AOn) { FLog->SetAutoScroll(AOn); });
  connect(FAutoLog, &QAction::toggled, this, [this](bool AOn) { SetAutoLog(AOn); });
  connect(debug, &QAction::triggered, this, [this] { FLog->ToggleDebugMode(); });

  FToolBar = new QToolBar(this);
  FToolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // Every page action goes on the toolbar, in creation order.
  FToolBar->addActions(actions());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(FToolBar);
  layout->addWidget(FTree);
}

// Without these deletes, the tree and the model would be destroyed as QObject children in
// QWidget's destructor, which runs only after the FLog member has already been destroyed.
TfrmUDSSystemMessage::~TfrmUDSSystemMessage() {
  // The view and the model go before the log they show.
  delete FTree;
  delete FModel;
}

QAction* TfrmUDSSystemMessage::Action(const QString& ACaption) const {
  return FindAction(this, ACaption);
}

void TfrmUDSSystemMessage::Refresh() {
  // Scrolls only when Refresh reports more than zero and auto-scroll is on.
  if (FLog->Refresh(FModel) > 0 && FLog->AutoScroll()) FTree->scrollToBottom();
}

void TfrmUDSSystemMessage::CopySelected() {
  std::vector<size_t> rows;
  for (const QModelIndex& i : FTree->selectionModel()->selectedRows(0))
    rows.push_back(static_cast<size_t>(i.row()));
  // selectedRows(0) gives one index per selected row in selection order; sorting makes the copy
  // follow display order, so rows picked as 7, 2, 5 copy as 2, 5, 7.
  std::sort(rows.begin(), rows.end());
  SetClipboard(FLog->CopyText(rows));
}

void TfrmUDSSystemMessage::Export() {
  // The filter is a list of description|pattern pairs: text files, then any file.
  const std::string filter = vLang.GetLang("Text files") + " (*.txt)|*.TXT|" +
                             vLang.GetLang("Any file") + " (*.*)|*.*";
  const std::string title = vLang.GetLang("Export Messages...");
  // With no save prompt, or when the prompt returns an empty name, nothing is exported.
  const std::string file = FPrompt.SaveFileName
                               ? FPrompt.SaveFileName(this, title, FLog->ExportFileName(), ".txt", filter)
                               : std::string();
  if (file.empty()) return;
  std::string error;
  // A failed export is shown only when a ShowError prompt exists.
  if (!FLog->ExportTo(file, &error) && FPrompt.ShowError) FPrompt.ShowError(this, title, error);
}

void TfrmUDSSystemMessage::SetAutoLog(bool AOn) {
  std::string error;
  if (FLog->SetAutoLog(AOn, &error)) return;
  // On failure the box is set back to the log's actual state; the blocker keeps that setChecked
  // from firing toggled and calling this method again.
  const QSignalBlocker block(FAutoLog);
  FAutoLog->setChecked(FLog->AutoLog());
  if (FPrompt.ShowError) FPrompt.ShowError(this, vLang.GetLang("Auto Log Messages"), error);
}

// --- trace page --------------------------------------------------------------

TfrmISO15765Trace::TfrmISO15765Trace(QWidget* AParent)
    : QWidget(AParent), FLog(std::make_unique<TISO15765TraceLog>()), FPrompt(DefaultUiPrompt()) {
  setObjectName(QStringLiteral("TfrmISO15765Trace"));
  MergeHooks(FLog->Hooks(), WidgetHooks(this));
  FModel = new TTraceModel(*FLog, this);
  FTree = MakeTree(this);
  FTree->setModel(FModel);
  // Rows in a monospace font, so that byte columns line up; set on the view once
  // rather than answered per cell.
  FTree->setFont(FModel->FixedFont());
  // The header keeps the window's proportional font.
  FTree->header()->setFont(font());
  QHeaderView* header = FTree->header();
  header->setStretchLastSection(false);
  header->setMinimumSectionSize(20);
  // One starting width for each column before the byte columns, in column order.
  const int widths[tcFirstByte] = {120, 90, 36, 90, 320, 90, 40, 76, 48, 48};
  for (int c = 0; c < tcFirstByte; ++c) header->resizeSection(c, widths[c]);
  // Byte columns: narrow and fixed, in a monospace font (the model's font role).
  for (int c = tcFirstByte; c < TRACE_COLUMN_COUNT; ++c) {
    // Byte columns have a fixed width that the user can't drag.
    header->setSectionResizeMode(c, QHeaderView::Fixed);
    header->resizeSection(c, 24);
  }
  // Starts with bus type 0: the log takes it, and the columns before the byte columns are shown or
  // hidden to match.
  SetDefaultView(0);

  QAction* pause = MakeAction(this, "Pause", true);
  QAction* clear = MakeAction(this, "Clear");
  QAction* chronological = MakeAction(this, "Toggle Chronological View", true, true);
  QAction* relative = MakeAction(this, "Toggle Relative Time", true);
  QAction* expand = MakeAction(this, "Expand All");
  QAction* collapse = MakeAction(this, "Collapse All");
  FScrollToLast = MakeAction(this, "Scroll To Last", true, true);
  QAction* copy = MakeAction(this, "Copy");
  copy->setShortcut(QKeySequence::Copy);
  copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  QAction* filter = MakeAction(this, "Filter");
  QAction* addToFilter = MakeAction(this, "Add to filter");
  QAction* cScript = MakeAction(this, "Copy as C Script");

  // The three rates are exclusive; Normal (333 ms) starts checked, the same interval the window
  // timer starts with.
  auto* rates = new QActionGroup(this);
  const std::pair<const char*, int> rateList[] = {
      {"Slow (1000 ms)", 1000}, {"Normal (333 ms)", 333}, {"Fast (50 ms)", 50}};
  auto* rateMenu = new QMenu(Lang("Refresh rate"), this);
  for (const auto& [caption, ms] : rateList) {
    QAction* a = MakeAction(this, caption, true, ms == 333);
    rates->addAction(a);
    rateMenu->addAction(a);
    connect(a, &QAction::triggered, this, [this, interval = ms] {
      // The page only reports the choice; the outer window wires OnRefreshRate to its timer, and
      // while it is unset the choice changes nothing.
      if (OnRefreshRate) OnRefreshRate(interval);
    });
  }
  auto* protocols = new QActionGroup(this);
  auto* protocolMenu = new QMenu(Lang("Protocol"), this);
  // CAN and CAN FD both use no identifier decoding; only the plain CAN entry starts checked.
  const std::pair<const char*, TIdDecoding> protocolList[] = {{"CAN", TIdDecoding::None},
                                                              {"CAN FD", TIdDecoding::None},
                                                              {"J1939", TIdDecoding::J1939},
                                                              {"CANopen", TIdDecoding::CANopen}};
  for (const auto& [caption, decoding] : protocolList) {
    QAction* a = MakeAction(this, caption, true, decoding == TIdDecoding::None &&
                                                     std::string(caption) == "CAN");
    protocols->addAction(a);
    protocolMenu->addAction(a);
    connect(a, &QAction::triggered, this, [this, d = decoding] {
      FLog->SetIdDecoding(d);
      // Rows already shown are re-read in the comment column only, from row 0 to the last
      // top-level row; nothing is signalled while the trace is empty.
      if (FModel->rowCount() > 0)
        emit FModel->dataChanged(FModel->index(0, tcComment),
                                 FModel->index(FModel->rowCount() - 1, tcComment));
    });
  }
  // Added after every action exists, so the context menu also holds the rate and protocol entries,
  // which the toolbar only reaches through its two drop-down buttons.
  FTree->addActions(actions());

  connect(pause, &QAction::toggled, this, [this](bool AOn) { FLog->SetPaused(AOn); });
  connect(clear, &QAction::triggered, this, [this] { FLog->Clear(FModel); });
  connect(chronological, &QAction::toggled, this,
          [this](bool AOn) { FLog->SetChronological(AOn, FModel); });
  connect(relative, &QAction::toggled, this, [this](bool AOn) {
    // Relative time changes the time column's title and its cells, so both the header and the
    // tcAbsoluteTime cell of every top-level row are refreshed.
    FLog->SetRelativeTime(AOn);
    FModel->HeaderChanged();
    if (FModel->rowCount() > 0)
      emit FModel->dataChanged(FModel->index(0, tcAbsoluteTime),
                               FModel->index(FModel->rowCount() - 1, tcAbsoluteTime));
  });
  connect(expand, &QAction::triggered, FTree, &QTreeView::expandAll);
  connect(collapse, &QAction::triggered, FTree, &QTreeView::collapseAll);
  // SelectedRows merges a message and its selected parameters into one row.
  connect(copy, &QAction::triggered, this, [this] { SetClipboard(FLog->CopyText(SelectedRows())); });
  connect(filter, &QAction::triggered, this, [this] { EditFilter(); });
  connect(addToFilter, &QAction::triggered, this, [this] {
    // A parameter row maps to its message's row; with no current index TopRow gives -1, and
    // nothing is added.
    const int row = FModel->TopRow(FTree->currentIndex());
    if (row >= 0) FLog->AddToFilter(static_cast<size_t>(row));
  });
  connect(cScript, &QAction::triggered, this,
          [this] { SetClipboard(FLog->CScriptText(SelectedRows())); });

  FToolBar = new QToolBar(this);
  FToolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The toolbar gets this chosen subset in this order; the rate and protocol actions appear
  // through two drop-down buttons instead.
  for (QAction* a : {pause, clear, chronological, relative, expand, collapse, FScrollToLast, copy,
                     filter, addToFilter, cScript})
    FToolBar->addAction(a);
  for (QMenu* menu : {rateMenu, protocolMenu}) {
    auto* button = new QToolButton(FToolBar);
    button->setText(menu->title());
    button->setMenu(menu);
    // InstantPopup opens the menu on any click, since the button has no action of its own.
    button->setPopupMode(QToolButton::InstantPopup);
    FToolBar->addWidget(button);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(FToolBar);
  layout->addWidget(FTree);
}

TfrmISO15765Trace::~TfrmISO15765Trace() {
  delete FTree;
  delete FModel;
}

QAction* TfrmISO15765Trace::Action(const QString& ACaption) const { return FindAction(this, ACaption); }

void TfrmISO15765Trace::Refresh() {
  // Scrolling to the last row happens only in chronological view.
  if (FLog->Refresh(FModel) > 0 && FScrollToLast->isChecked() && FLog->Chronological())
    FTree->scrollToBottom();
}

void TfrmISO15765Trace::SetDefaultView(int ABusType) {
  FLog->SetBusType(ABusType);
  // Byte columns are left as they are; only the columns before them follow the bus type.
  for (int c = 0; c < tcFirstByte; ++c) FTree->setColumnHidden(c, !TraceColumnVisible(ABusType, c));
}

std::vector<size_t> TfrmISO15765Trace::SelectedRows() const {
  // The std::set drops duplicates and sorts, so selecting row 4 and two of its parameters gives
  // just {4}.
  std::set<size_t> rows;
  for (const QModelIndex& i : FTree->selectionModel()->selectedRows(0)) {
    const int row = FModel->TopRow(i);
    if (row >= 0) rows.insert(static_cast<size_t>(row));
  }
  return {rows.begin(), rows.end()};
}

void TfrmISO15765Trace::EditFilter() {
  // Without a text prompt the filter can't be edited.
  if (!FPrompt.AskText) return;
  const std::string title = vLang.GetLang("Filter");
  // The prompt opens with the current filter as text.
  const auto text = FPrompt.AskText(
      this, title,
      vLang.GetLang("Show only messages with (all parts optional): id=7E0,18DA00F1x dir=Tx "
                    "sid=22,2E text=words"),
      FLog->Filter().ToText());
  // A cancelled prompt, with no value, keeps the filter.
  if (!text) return;
  std::string error;
  auto filter = TTraceFilter::Parse(*text, &error);
  // A text that doesn't parse is reported, and the old filter stays.
  if (!filter) {
    if (FPrompt.ShowError) FPrompt.ShowError(this, title, error);
    return;
  }
  FLog->SetFilter(std::move(*filter));
}

// --- the window --------------------------------------------------------------

TfrmDiagnosticTraceInfo::TfrmDiagnosticTraceInfo(QWidget* AParent) : QWidget(AParent) {
  setObjectName(QStringLiteral("TfrmDiagnosticTraceInfo"));
  setWindowTitle(Lang("Diagnostic Trace"));
  FTabs = new QTabWidget(this);
  FMessages = new TfrmUDSSystemMessage(FTabs);
  FTrace = new TfrmISO15765Trace(FTabs);
  FTabs->addTab(FMessages, Lang("Service Information"));
  FTabs->addTab(FTrace, Lang("ISO15765-2"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FTabs);
  FTimer = new QTimer(this);
  // The timer starts at 333 ms, the Normal rate that the trace page starts with checked.
  FTimer->setTimerType(Qt::PreciseTimer);
  FTimer->setInterval(333);
  connect(FTimer, &QTimer::timeout, this, [this] { Refresh(); });
  FTimer->start();
  // The trace page's rate menu reaches the timer through this callback.
  FTrace->OnRefreshRate = [this](int AMs) { SetRefreshInterval(AMs); };
}

TfrmDiagnosticTraceInfo::~TfrmDiagnosticTraceInfo() = default;

bool TfrmDiagnosticTraceInfo::AddGeneralInfo(std::string AText, TTraceTime ATime, int32_t ALevel) {
  return FMessages->LogMsg(std::move(AText), ATime, ALevel);
}

void TfrmDiagnosticTraceInfo::AddISO15765Info(uint64_t ATimeStamp, int32_t AChannel,
                                              uint32_t AIdentifier, std::string AComment,
                                              std::string AType, std::string ADirection,
                                              uint32_t ADataLength, uint32_t ASource,
                                              uint32_t ADestination, const uint8_t* AData,
                                              size_t ADataSize, std::vector<std::string> ANames,
                                              std::vector<std::string> AValues, int32_t ALevel) {
  TUDSTraceLine e;
  e.FTimeStamp = ATimeStamp;
  e.FChannel = AChannel;
  e.FIdentifier = AIdentifier;
  e.FComment = std::move(AComment);
  e.FType = std::move(AType);
  e.FDirection = std::move(ADirection);
  e.FDataLength = ADataLength;
  e.FSource = ASource;
  e.FDestination = ADestination;
  // Data is copied only for a non-null pointer with a non-zero size, and at most TRACE_MAX_DATA
  // bytes are kept; ADataLength is stored as given, whatever was copied.
  if (AData && ADataSize) e.FData.assign(AData, AData + std::min(ADataSize, TRACE_MAX_DATA));
  e.FNames = std::move(ANames);
  e.FValues = std::move(AValues);
  e.FLevel = ALevel;
  FTrace->LogMsg(std::move(e));
}

void TfrmDiagnosticTraceInfo::SetHostHooks(const TTraceHostHooks& AHooks) {
  // Host hooks replace the page defaults one by one; any hook the host leaves empty keeps the
  // window's.
  MergeHooks(FMessages->Log().Hooks(), AHooks);
  MergeHooks(FTrace->Log().Hooks(), AHooks);
}

void TfrmDiagnosticTraceInfo::SetPrompt(const TUiPrompt& APrompt) {
  FMessages->SetPrompt(APrompt);
  FTrace->SetPrompt(APrompt);
}

void TfrmDiagnosticTraceInfo::Refresh() {
  FMessages->Refresh();
  FTrace->Refresh();
}

void TfrmDiagnosticTraceInfo::SetRefreshInterval(int AIntervalMs) {
  // Out-of-range intervals are pinned to the limits: 5 becomes 10 ms and 20000 becomes 10000 ms.
  FTimer->setInterval(std::clamp(AIntervalMs, 10, 10000));
}

int TfrmDiagnosticTraceInfo::RefreshInterval() const { return FTimer->interval(); }

void TfrmDiagnosticTraceInfo::SetMessageCapacity(size_t ACapacity) {
  FMessages->Log().SetCapacity(ACapacity, &FMessages->Model());
}

void TfrmDiagnosticTraceInfo::SetTraceCapacity(size_t ACapacity) {
  FTrace->Log().SetCapacity(ACapacity, &FTrace->Model());
}

namespace {
// A checkable action's state by its untranslated caption.
bool Checked(const QWidget* APage, const char* ACaption) {
  // A missing action reads as unchecked.
  const QAction* a = FindAction(APage, QString::fromLatin1(ACaption));
  return a && a->isChecked();
}
void SetChecked(const QWidget* APage, const char* ACaption, bool AOn) {
  QAction* a = FindAction(APage, QString::fromLatin1(ACaption));
  // trigger() is used rather than setChecked, so the action's triggered and toggled handlers run
  // as for a click; nothing happens when the state already matches.
  if (a && a->isChecked() != AOn) a->trigger();
}
}  // namespace

// Values come from the live widgets and logs; checkable states are read back through the actions'
// untranslated captions.
void TfrmDiagnosticTraceInfo::SaveIni(TCustomIniFile& AIni, const std::string& ASection) const {
  AIni.WriteInteger(ASection, "RefreshMs", RefreshInterval());
  AIni.WriteInteger(ASection, "MessageCapacity", static_cast<int32_t>(FMessages->Log().Capacity()));
  AIni.WriteInteger(ASection, "TraceCapacity", static_cast<int32_t>(FTrace->Log().Capacity()));
  AIni.WriteBool(ASection, "AutoScroll", Checked(FMessages, "Auto Scroll"));
  AIni.WriteBool(ASection, "ScrollToLast", Checked(FTrace, "Scroll To Last"));
  AIni.WriteBool(ASection, "Chronological", FTrace->Log().Chronological());
  AIni.WriteBool(ASection, "RelativeTime", FTrace->Log().RelativeTime());
  // CAN is the fallback, and each later protocol that is checked overrides it, so with the
  // exclusive group the one checked entry is saved.
  const char* protocol = "CAN";
  for (const char* p : {"CAN FD", "J1939", "CANopen"})
    if (Checked(FTrace, p)) protocol = p;
  AIni.WriteString(ASection, "Protocol", protocol);
  AIni.WriteString(ASection, "Filter", FTrace->Log().Filter().ToText());
  std::string widths;
  // The widths of the columns before the byte columns, joined by commas, such as "120,90,36".
  for (int c = 0; c < tcFirstByte; ++c)
    widths += (c ? "," : "") + std::to_string(FTrace->Tree()->header()->sectionSize(c));
  AIni.WriteString(ASection, "TraceColumnWidths", widths);
  AIni.WriteInteger(ASection, "MessageTimeWidth", FMessages->Tree()->header()->sectionSize(0));
}

void TfrmDiagnosticTraceInfo::LoadIni(const TCustomIniFile& AIni, const std::string& ASection) {
  const int rate = AIni.ReadIntegerInRange(ASection, "RefreshMs", 333, 50, 1000);
  // A stored rate that matches a menu entry checks it, and that trigger already sets the timer;
  // the SetRefreshInterval below still applies a rate such as 200 that no entry matches.
  for (const auto& [caption, ms] : {std::pair{"Slow (1000 ms)", 1000}, std::pair{"Normal (333 ms)", 333},
                                    std::pair{"Fast (50 ms)", 50}})
    if (ms == rate) SetChecked(FTrace, caption, true);
  SetRefreshInterval(rate);
  // The message log is given bounds of 1 to its MAX_CAPACITY and the trace 2 to its MAX_CAPACITY,
  // with MAX_CAPACITY and DEFAULT_CAPACITY as their defaults.
  SetMessageCapacity(static_cast<size_t>(AIni.ReadIntegerInRange(
      ASection, "MessageCapacity", static_cast<int32_t>(TUDSSystemMessageLog::MAX_CAPACITY), 1,
      static_cast<int32_t>(TUDSSystemMessageLog::MAX_CAPACITY))));
  SetTraceCapacity(static_cast<size_t>(AIni.ReadIntegerInRange(
      ASection, "TraceCapacity", static_cast<int32_t>(TISO15765TraceLog::DEFAULT_CAPACITY), 2,
      static_cast<int32_t>(TISO15765TraceLog::MAX_CAPACITY))));
  // Each switch goes through SetChecked, so a change reaches the log just as a click would.
  SetChecked(FMessages, "Auto Scroll", AIni.ReadBool(ASection, "AutoScroll", true));
  SetChecked(FTrace, "Scroll To Last", AIni.ReadBool(ASection, "ScrollToLast", true));
  SetChecked(FTrace, "Toggle Chronological View", AIni.ReadBool(ASection, "Chronological", true));
  SetChecked(FTrace, "Toggle Relative Time", AIni.ReadBool(ASection, "RelativeTime", false));
  // An unknown protocol name checks nothing, keeps the current protocol and logs a warning naming
  // the file and section.
  const std::string protocol = AIni.ReadString(ASection, "Protocol", "CAN");
  bool known = false;
  for (const char* p : {"CAN", "CAN FD", "J1939", "CANopen"})
    if (protocol == p) {
      SetChecked(FTrace, p, true);
      known = true;
    }
  if (!known)
    vLog(AIni.FileName() + " [" + ASection + "] Protocol: " + vLang.GetLang("unknown protocol") +
             " \"" + protocol + "\"",
         LVL_WARNING);
  std::string error;
  // A stored filter that doesn't parse is logged as a warning, and the current filter stays.
  if (auto filter = TTraceFilter::Parse(AIni.ReadString(ASection, "Filter", ""), &error))
    FTrace->Log().SetFilter(std::move(*filter));
  else
    vLog(AIni.FileName() + " [" + ASection + "] Filter: " + error, LVL_WARNING);
  // Widths are applied by position: each entry that is a whole number from 20 to 2000 resizes its
  // column, and any other or missing entry keeps the current width, so "120,x,36" sets only
  // columns 0 and 2.
  const QStringList widths =
      QString::fromStdString(AIni.ReadString(ASection, "TraceColumnWidths", "")).split(',', Qt::SkipEmptyParts);
  for (int c = 0; c < tcFirstByte && c < widths.size(); ++c) {
    bool ok = false;
    const int w = widths[c].toInt(&ok);
    if (ok && w >= 20 && w <= 2000) FTrace->Tree()->header()->resizeSection(c, w);
  }
  // The message page's time column.
  const int timeWidth = AIni.ReadIntegerInRange(ASection, "MessageTimeWidth", 100, 20, 2000);
  FMessages->Tree()->header()->resizeSection(0, timeWidth);
}
