/*
 * Runs the desktop host's main window: each open form from the form registry is shown in a dock
 * keyed by its class and instance, and the window saves and restores that set of forms, their
 * settings, the dock layout and the bus settings as an INI project file. The constructor hooks the
 * log, toast and project-modified sinks of the host services and hands itself to the registry as
 * frame. Shutdown undoes those hooks once, from either closeEvent or the destructor. Bus
 * connection and bus recording go through the bus_ and recorder_ members, and UpdateStatus mirrors
 * their state into the status bar and menu actions after each change.
 */
#include "lomhost/app/HostWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "lomhost/app/BusDialog.h"
#include "lomhost/app/HostForms.h"
#include "lomhost/app/LogModel.h"
#include "lomhost/app/Palette.h"
#include "lomhost/app/PromptService.h"
#include "lomhost/services/IniFile.h"
#include "lomhost/services/LomHostServices.h"

namespace lomhost {

namespace {

// Description and pattern pairs separated by '|', passed to the open and save prompts for project
// files.
constexpr const char* kProjectFilter = "Lomhost Project|*.lhp|All Files|*";
constexpr const char* kProjectSection = "Project";
constexpr const char* kBusSection = "Bus";
constexpr const char* kWindowsSection = "Windows";
// Caps the windows a project holds: saving stops after this many, and loading clamps Count to it.
constexpr int kMaxProjectWindows = 64;
// Used only in the log message; the two-digit check in OpenProject is what holds instances to
// 0..99.
constexpr int kMaxInstance = 99;
// Written as the Format key and also used as the saveState/restoreState version, so a layout from
// another format is refused by Qt as well.
constexpr int kFormatVersion = 1;

// A dock that hands its close button to the form registry, so that closing a
// dock closes (and finalizes) its form.
class FormDock final : public QDockWidget {
 public:
  // With no callback the dock closes like a plain QDockWidget.
  FormDock(const QString& ATitle, QWidget* AParent, std::function<void()> AOnClose)
      : QDockWidget(ATitle, AParent), onClose_(std::move(AOnClose)) {}
  // Called by RemoveForm so that the dock's own removal does not call back into the registry.
  void Detach() { onClose_ = nullptr; }

 protected:
  // Ignoring the event keeps the dock open until the registry removes it; the zero-delay single
  // shot runs the callback from the event loop, and it is dropped if the parent widget is gone by
  // then.
  void closeEvent(QCloseEvent* AEvent) override {
    if (onClose_) {
      AEvent->ignore();
      // The registry removes the dock; not from inside the dock's own event.
      QTimer::singleShot(0, parentWidget(), onClose_);
      return;
    }
    QDockWidget::closeEvent(AEvent);
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

// Moves the path to the front without duplicates: with [a, b, c], Add(b) gives [b, a, c]; the list
// is then cut to kMax entries.
void RecentFiles::Add(const std::string& APath) {
  Remove(APath);
  list_.insert(list_.begin(), APath);
  if (list_.size() > kMax) list_.resize(kMax);
}

void RecentFiles::Remove(const std::string& APath) {
  list_.erase(std::remove(list_.begin(), list_.end(), APath), list_.end());
}

void RecentFiles::Load(const std::string& AFile) {
  IniFile ini(AFile);
  std::string error;
  list_.clear();
  if (!ini.Load(&error)) return;
  for (size_t i = 0; i < kMax; ++i) {
    const std::string p = ini.ReadString("Recent", "File" + std::to_string(i + 1), "");
    if (!p.empty() && std::find(list_.begin(), list_.end(), p) == list_.end()) list_.push_back(p);
  }
}

// Writes the entries as File1..Filen in list order; the error text from Save is discarded and only
// the result is returned.
bool RecentFiles::Save(const std::string& AFile) const {
  IniFile ini(AFile);
  for (size_t i = 0; i < list_.size(); ++i) {
    ini.WriteString("Recent", "File" + std::to_string(i + 1), list_[i]);
  }
  std::string error;
  return ini.Save(&error);
}

// BuildMenus must run before UpdateStatus, which enables and disables the actions it creates; the
// status labels are likewise made before the first UpdateStatus.
HostWindow::HostWindow(HostServices& AServices, QWidget* AParent)
    : QMainWindow(AParent),
      services_(AServices),
      forms_(AServices.Forms()),
      bus_(AServices, AServices.Forms()),
      recorder_(AServices),
      log_(std::make_unique<LogModel>()) {
  setObjectName(QStringLiteral("lomhostMainWindow"));
  setDockOptions(QMainWindow::AllowTabbedDocks | QMainWindow::AllowNestedDocks |
                 QMainWindow::GroupedDragging | QMainWindow::AnimatedDocks);
  setDocumentMode(true);
  resize(1200, 760);
  // A central area of nothing: the docks are the content.
  auto* centre = new QWidget(this);
  // With a zero-size central widget the docks take all of the window's space.
  centre->setMaximumSize(0, 0);
  setCentralWidget(centre);

  LogModel* log = log_.get();
  // The sink only appends to the model; the timer below calls Flush every 50 ms so that appended
  // lines reach the view in batches.
  logSink_ = services_.AddLogSink([log](const std::string& AText, int32_t ALevel) {
    log->Append(AText, ALevel);
  });
  flush_ = new QTimer(this);
  flush_->setTimerType(Qt::PreciseTimer);
  flush_->setInterval(50);
  connect(flush_, &QTimer::timeout, this, [this] { log_->Flush(); });
  flush_->start();

  // The sinks may fire after this window is deleted, so they hold a QPointer and queue their work
  // on qApp; the window's methods then run from the application's event loop and are skipped once
  // the window is gone.
  QPointer<HostWindow> self(this);
  services_.SetToastSink([self](const HostServices::Toast& AToast) {
    const QString text = QString::fromStdString(
        AToast.form.empty() ? AToast.text : AToast.form + ": " + AToast.text);
    const int kind = AToast.kind;
    QMetaObject::invokeMethod(
        qApp, [self, text, kind] { if (self) self->ShowToast(text, kind); }, Qt::QueuedConnection);
  });
  services_.SetProjectModifiedSink([self](bool AModified) {
    QMetaObject::invokeMethod(
        qApp, [self, AModified] { if (self) self->SetModified(AModified); },
        Qt::QueuedConnection);
  });

  recentFile_ = (std::filesystem::path(services_.Paths().DynamicAppPath()) / "lomhost-recent.ini")
                    .string();
  recent_.Load(recentFile_);

  stateLabel_ = new LevelLabel(this);
  stateLabel_->setObjectName(QStringLiteral("connectionState"));
  busLabel_ = new QLabel(this);
  statusBar()->addWidget(stateLabel_);
  statusBar()->addWidget(busLabel_, 1);
  recordingLabel_ = new QLabel(this);
  recordingLabel_->setObjectName(QStringLiteral("busRecording"));
  statusBar()->addPermanentWidget(recordingLabel_);

  forms_.SetFrame(this);
  BuildMenus();
  UpdateTitle();
  UpdateStatus();
}

HostWindow::~HostWindow() {
  Shutdown();
}

// The shutDown_ flag makes the second call a no-op. The bus is disconnected and recording stopped
// before the forms close, and the sinks are cleared so that no toast, modified flag or log line
// reaches a window that is going away.
void HostWindow::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  bus_.Disconnect();
  recorder_.Stop();
  forms_.CloseAll();
  forms_.SetFrame(nullptr);
  services_.SetToastSink(nullptr);
  services_.SetProjectModifiedSink(nullptr);
  services_.RemoveLogSink(logSink_);
  flush_->stop();
}

void HostWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  // New discards the project only after MaybeSave has allowed it.
  file->addAction(QStringLiteral("&New"), QKeySequence::New, this, [this] {
    if (MaybeSave()) NewProject();
  });
  file->addAction(QStringLiteral("&Open..."), QKeySequence::Open, this, [this] { OnOpen(); });
  recentMenu_ = file->addMenu(QStringLiteral("Recent &Files"));
  file->addAction(QStringLiteral("&Save"), QKeySequence::Save, this, [this] { OnSave(); });
  file->addAction(QStringLiteral("Save &As..."), QKeySequence::SaveAs, this, [this] { OnSaveAs(); });
  file->addSeparator();
  file->addAction(QStringLiteral("&Quit"), QKeySequence::Quit, this, [this] { close(); });
  UpdateRecentMenu();

  QMenu* windows = menuBar()->addMenu(QStringLiteral("&Windows"));
  newWindowMenu_ = windows->addMenu(QStringLiteral("&New"));
  // Closing every window changes the project, so it is marked modified.
  windows->addAction(QStringLiteral("Close &All"), this, [this] {
    forms_.CloseAll();
    SetModified(true);
  });
  RebuildWindowMenu();

  QMenu* app = menuBar()->addMenu(QStringLiteral("&Application"));
  connectAction_ = app->addAction(QStringLiteral("&Connect"), this, [this] {
    QString error;
    if (!ConnectApplication(&error)) {
      Prompts().Tell(this, QStringLiteral("Connect"), error, true);
    }
  });
  connectAction_->setShortcut(QKeySequence(Qt::Key_F9));
  disconnectAction_ = app->addAction(QStringLiteral("&Disconnect"), this,
                                     [this] { DisconnectApplication(); });
  disconnectAction_->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F9));
  app->addSeparator();
  simulatedAction_ = app->addAction(QStringLiteral("&Simulated ECU"));
  simulatedAction_->setCheckable(true);
  simulatedAction_->setToolTip(
      QStringLiteral("Attach the simulated ECU to the virtual CAN, CAN FD and LIN buses and run "
                     "a DoIP entity on loopback at the next connect"));
  // UpdateStatus calls setChecked, which also emits toggled; the equality check keeps that echo
  // from marking the project modified.
  connect(simulatedAction_, &QAction::toggled, this, [this](bool AOn) {
    if (bus_.Settings().simulatedEcu == AOn) return;
    BusSettings s = bus_.Settings();
    s.simulatedEcu = AOn;
    bus_.SetSettings(s);
    SetModified(true);
    UpdateStatus();
  });
  app->addAction(QStringLiteral("&Bus Settings..."), this, [this] { OnBusDialog(); });
  app->addSeparator();
  startRecordingAction_ = app->addAction(QStringLiteral("Start Bus &Recording..."), this,
                                         [this] { OnStartRecording(); });
  startRecordingAction_->setToolTip(
      QStringLiteral("Record every CAN and CAN FD frame to a pcap, ASC or candump log file"));
  stopRecordingAction_ = app->addAction(QStringLiteral("S&top Bus Recording"), this,
                                        [this] { StopBusRecording(); });

  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  darkAction_ = view->addAction(QStringLiteral("&Dark Palette"));
  darkAction_->setCheckable(true);
  connect(darkAction_, &QAction::toggled, this, [this](bool AOn) { UseDarkPalette(AOn); });
}

// One action per registered class, captioned by its caption or else its short name, with the class
// name kept in the tooltip and the action data.
void HostWindow::RebuildWindowMenu() {
  newWindowMenu_->clear();
  for (const FormRegistry::Entry& e : forms_.Classes()) {
    const QString caption =
        QString::fromStdString(e.caption.empty() ? e.shortName : e.caption);
    QAction* a = newWindowMenu_->addAction(caption);
    a->setToolTip(QString::fromStdString(e.className));
    a->setData(QString::fromStdString(e.className));
    const std::string cls = e.className;
    connect(a, &QAction::triggered, this, [this, cls] {
      // A null form means the registry could not open that class; a warning toast (kind 1) reports
      // it.
      if (OpenWindow(cls) == nullptr) {
        ShowToast(QStringLiteral("Cannot open a window of %1").arg(QString::fromStdString(cls)), 1);
      }
    });
  }
}

// Yields names such as "TfrmHostLog#0"; used as the dock's object name, the docks_ key and, with a
// "Window:" prefix, the form's INI section.
QString HostWindow::DockName(const std::string& AClassName, int AInstance) {
  return QString::fromStdString(AClassName) + QLatin1Char('#') + QString::number(AInstance);
}

// Instance 0 gets the plain caption and instance 2 gets "Caption (3)"; a class not in the registry
// falls back to its class name.
QString HostWindow::CaptionOf(const std::string& AClassName, int AInstance) const {
  for (const FormRegistry::Entry& e : forms_.Classes()) {
    if (e.className != AClassName) continue;
    const QString caption = QString::fromStdString(e.caption.empty() ? e.shortName : e.caption);
    return AInstance == 0 ? caption : caption + QStringLiteral(" (%1)").arg(AInstance + 1);
  }
  return QString::fromStdString(AClassName);
}

// wasOpen is checked before CreateForm because, for a form already open, CreateForm's result is
// returned unchanged and its settings are not reset.
TLomForm* HostWindow::OpenWindow(const std::string& AClassName, int AInstance) {
  const bool wasOpen = forms_.FindForm(AClassName, AInstance) != nullptr;
  TLomForm* form = forms_.CreateForm(AClassName, AInstance);
  if (form == nullptr) return nullptr;
  if (wasOpen) return form;
  // A new window starts from its defaults: an empty section of its own.
  IniFile empty;
  // The section name uses the instance the registry recorded for the new form, which can differ
  // from AInstance.
  int instance = AInstance;
  for (const FormRegistry::OpenForm& f : forms_.OpenForms()) {
    if (f.form == form) instance = f.instance;
  }
  // Loading from an empty IniFile gives the new form its defaults.
  form->LoadIni(empty, "Window:" + DockName(AClassName, instance).toStdString());
  form->OnApplicationConnected(bus_.IsConnected());
  SetModified(true);
  return form;
}

// The dock's close button calls CloseForm, and the project is marked modified only when CloseForm
// reports that it closed the form.
void HostWindow::ShowForm(const FormRegistry::OpenForm& AForm) {
  const QString name = DockName(AForm.className, AForm.instance);
  TLomForm* form = AForm.form;
  auto* dock = new FormDock(CaptionOf(AForm.className, AForm.instance), this, [this, form] {
    if (forms_.CloseForm(form)) SetModified(true);
  });
  dock->setObjectName(name);
  // Off so that Qt does not delete the dock on close; RemoveForm deletes it with deleteLater after
  // taking the form's widget out.
  dock->setAttribute(Qt::WA_DeleteOnClose, false);
  if (QWidget* w = form->Widget()) dock->setWidget(w);
  // New windows join the first open dock as a tab, so the layout starts tidy.
  QDockWidget* first = nullptr;
  // docks_ can hold null QPointers and floating docks; the first docked entry in iteration order
  // becomes the tab group.
  for (auto& [n, d] : docks_) {
    if (d && !d->isFloating()) {
      first = d;
      break;
    }
  }
  addDockWidget(Qt::RightDockWidgetArea, dock);
  if (first != nullptr) tabifyDockWidget(first, dock);
  dock->show();
  dock->raise();
  // Stored only after tabifying so that the new dock is never tabified with itself.
  docks_[name] = dock;
}

// Unknown names and docks already deleted are ignored. The callback is detached before removal so
// that removing the dock does not close the form a second time.
void HostWindow::RemoveForm(const FormRegistry::OpenForm& AForm) {
  const QString name = DockName(AForm.className, AForm.instance);
  auto it = docks_.find(name);
  if (it == docks_.end()) return;
  QPointer<QDockWidget> dock = it->second;
  docks_.erase(it);
  if (!dock) return;
  static_cast<FormDock*>(dock.data())->Detach();
  // The form owns its widget: take it out before the dock goes.
  if (QWidget* w = dock->widget()) {
    dock->setWidget(nullptr);
    w->hide();
    // Unparenting keeps the dock's deletion from also deleting the widget the form owns.
    w->setParent(nullptr);
  }
  removeDockWidget(dock);
  dock->deleteLater();
}

// Returns false when the form has no dock; otherwise shows it, brings it to the front and focuses
// its widget.
bool HostWindow::RaiseForm(const FormRegistry::OpenForm& AForm) {
  QDockWidget* dock = DockOf(AForm.className, AForm.instance);
  if (dock == nullptr) return false;
  dock->show();
  dock->raise();
  if (QWidget* w = dock->widget()) w->setFocus();
  return true;
}

QDockWidget* HostWindow::DockOf(const std::string& AClassName, int AInstance) const {
  auto it = docks_.find(DockName(AClassName, AInstance));
  return it == docks_.end() ? nullptr : it->second.data();
}

// Follows the registry's OpenForms order and skips forms that have no dock.
std::vector<QDockWidget*> HostWindow::Docks() const {
  std::vector<QDockWidget*> out;
  for (const FormRegistry::OpenForm& f : forms_.OpenForms()) {
    if (QDockWidget* d = DockOf(f.className, f.instance)) out.push_back(d);
  }
  return out;
}

// Uses Qt's windowModified flag, which also shows the "[*]" placeholder in the title.
bool HostWindow::IsModified() const {
  return isWindowModified();
}

void HostWindow::SetModified(bool AModified) {
  setWindowModified(AModified);
  UpdateTitle();
}

void HostWindow::UpdateTitle() {
  const QString name = projectPath_.isEmpty() ? QStringLiteral("Untitled")
                                              : QFileInfo(projectPath_).fileName();
  setWindowTitle(name + QStringLiteral("[*] - lomhost"));
}

// Level 3 is used for connected and 0 for disconnected; while connected the bus label shows the
// live description, otherwise the settings summary.
void HostWindow::UpdateStatus() {
  const bool on = bus_.IsConnected();
  stateLabel_->setText(on ? QStringLiteral("Connected") : QStringLiteral("Disconnected"));
  stateLabel_->SetLevel(on ? 3 : 0);
  busLabel_->setText(QString::fromStdString(on ? bus_.Describe() : bus_.Settings().Summary()));
  connectAction_->setEnabled(!on);
  disconnectAction_->setEnabled(on);
  // The switch shows the settings; it changes them only while disconnected.
  simulatedAction_->setChecked(bus_.Settings().simulatedEcu);
  simulatedAction_->setEnabled(!on);
  const bool recording = recorder_.IsRecording();
  startRecordingAction_->setEnabled(!recording);
  stopRecordingAction_->setEnabled(recording);
  recordingLabel_->setText(QString::fromStdString(recorder_.Describe()));
  recordingLabel_->setToolTip(QString::fromStdString(recorder_.Path()));
  recordingLabel_->setVisible(recording);
}

// AError is written only on failure; the status is refreshed in both cases so that the recording
// actions and label follow the recorder.
bool HostWindow::StartBusRecording(const QString& APath, QString* AError) {
  std::string error;
  const bool ok = recorder_.Start(APath.toStdString(), &error);
  if (!ok && AError != nullptr) *AError = QString::fromStdString(error);
  if (ok) ShowToast(QStringLiteral("Bus recording started: %1").arg(APath), 3);
  UpdateStatus();
  return ok;
}

void HostWindow::StopBusRecording() {
  if (!recorder_.IsRecording()) return;
  // The path is read before Stop so that the saved-file message can name it.
  const QString path = QString::fromStdString(recorder_.Path());
  recorder_.Stop();
  ShowToast(QStringLiteral("Bus recording saved: %1").arg(path), 3);
  UpdateStatus();
}

void HostWindow::OnStartRecording() {
  // An untitled project passes an empty start folder to the prompt.
  const QString dir = projectPath_.isEmpty() ? QString() : QFileInfo(projectPath_).absolutePath();
  const QString path = Prompts().SaveFileName(this, QStringLiteral("Start Bus Recording"),
                                              BusRecorder::FileFilter(), dir);
  if (path.isEmpty()) return;
  QString error;
  if (!StartBusRecording(path, &error)) {
    Prompts().Tell(this, QStringLiteral("Start Bus Recording"), error, true);
  }
}

// The failure is logged and also returned for the caller to show; connectionChanged is emitted
// only on success.
bool HostWindow::ConnectApplication(QString* AError) {
  std::string error;
  const bool ok = bus_.Connect(&error);
  if (!ok) {
    services_.Log("Connect failed: " + error, 1);
    if (AError != nullptr) *AError = QString::fromStdString(error);
  }
  UpdateStatus();
  if (ok) emit connectionChanged(true);
  return ok;
}

// connectionChanged(false) is emitted only when a connection actually ended.
void HostWindow::DisconnectApplication() {
  const bool was = bus_.IsConnected();
  bus_.Disconnect();
  UpdateStatus();
  if (was) emit connectionChanged(false);
}

// A cancelled dialog or unchanged settings leaves the project untouched. While connected, the new
// settings are stored but only take effect at the next connect, which a toast of kind 4 says.
void HostWindow::OnBusDialog() {
  BusDialog dialog(bus_.Settings(), bus_.IsConnected(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  if (dialog.Settings() == bus_.Settings()) return;
  bus_.SetSettings(dialog.Settings());
  SetModified(true);
  if (bus_.IsConnected()) ShowToast(QStringLiteral("Bus settings apply at the next connect"), 4);
  UpdateStatus();
}

// Every dock is docked again: plug-in forms become one tab group on the left, and the host log and
// system-variable forms stack vertically on the right.
void HostWindow::ArrangeDefault() {
  std::vector<QDockWidget*> plugin, host;
  for (const FormRegistry::OpenForm& f : forms_.OpenForms()) {
    QDockWidget* d = DockOf(f.className, f.instance);
    if (d == nullptr) continue;
    d->setFloating(false);
    const bool own = f.className == kLogFormClass || f.className == kSysVarFormClass;
    (own ? host : plugin).push_back(d);
  }
  for (size_t i = 0; i < plugin.size(); ++i) {
    addDockWidget(Qt::LeftDockWidgetArea, plugin[i]);
    if (i > 0) tabifyDockWidget(plugin[0], plugin[i]);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    addDockWidget(Qt::RightDockWidgetArea, host[i]);
    if (i > 0) splitDockWidget(host[i - 1], host[i], Qt::Vertical);
  }
  if (!plugin.empty()) plugin[0]->raise();
  if (!plugin.empty() && !host.empty()) {
    // Splits the width 3:2, so a 1200-pixel window gives 720 pixels to the plug-in tabs and 480 to
    // the host docks.
    resizeDocks({plugin[0], host[0]}, {width() * 3 / 5, width() * 2 / 5}, Qt::Horizontal);
  }
}

// Only one toast is shown at a time; the previous one is deleted. The new one sits at the bottom
// right above the status bar and is at most a third of the window wide, with a floor of 200 (1200
// pixels gives 400).
void HostWindow::ShowToast(const QString& AText, int AKind) {
  if (toast_) toast_->deleteLater();
  auto* label = new LevelLabel(AText, this);
  label->setObjectName(QStringLiteral("toast"));
  label->setWordWrap(true);
  label->setMargin(10);
  label->setAutoFillBackground(true);
  label->setBackgroundRole(QPalette::Base);
  label->SetLevel(AKind);
  label->setFrameShape(QFrame::Box);
  label->setMaximumWidth(std::max(200, width() / 3));
  label->adjustSize();
  label->move(width() - label->width() - 16,
              height() - label->height() - statusBar()->height() - 12);
  label->show();
  label->raise();
  toast_ = label;
  QPointer<LevelLabel> guarded(label);
  // A newer toast may already have deleted this label, so the timer checks the QPointer first.
  QTimer::singleShot(4000, this, [guarded] {
    if (guarded) guarded->deleteLater();
  });
}

// When called from code, setChecked emits toggled, which calls this method again with the same
// value; the isChecked test then skips, so the call cannot loop.
void HostWindow::UseDarkPalette(bool AOn) {
  dark_ = AOn;
  if (darkAction_ != nullptr && darkAction_->isChecked() != AOn) darkAction_->setChecked(AOn);
  if (AOn) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(FusionDarkPalette());
  } else {
    // Turning off restores the current style's standard palette; the Fusion style set for dark
    // mode stays.
    QApplication::setPalette(QApplication::style()->standardPalette());
  }
  UpdateStatus();
}

// Resets to an empty, untitled and unmodified project with default bus settings.
void HostWindow::NewProject() {
  forms_.CloseAll();
  bus_.SetSettings(BusSettings{});
  projectPath_.clear();
  SetModified(false);
  UpdateStatus();
}

// An untitled project cannot be saved in place; OnSave sends that case to Save As instead.
bool HostWindow::SaveProject(QString* AError) {
  if (projectPath_.isEmpty()) {
    if (AError != nullptr) *AError = QStringLiteral("the project has no file yet");
    return false;
  }
  return SaveProjectAs(projectPath_, AError);
}

// Writes the format, the base64 dock layout and geometry, the palette, the bus settings, and up to
// kMaxProjectWindows entries such as "Window1=TfrmHostLog,0", each with the form's own section
// "Window:TfrmHostLog#0". The path, the recent list and the modified flag change only after a
// successful save.
bool HostWindow::SaveProjectAs(const QString& APath, QString* AError) {
  const std::string path = APath.toStdString();
  IniFile ini(path);  // written afresh: the file holds exactly this project
  ini.WriteInteger(kProjectSection, "Format", kFormatVersion);
  ini.WriteString(kProjectSection, "Layout", saveState(kFormatVersion).toBase64().toStdString());
  ini.WriteString(kProjectSection, "Geometry", saveGeometry().toBase64().toStdString());
  ini.WriteBool(kProjectSection, "DarkPalette", dark_);
  bus_.Settings().Save(ini, kBusSection);
  const auto open = forms_.OpenForms();
  int n = 0;
  for (const FormRegistry::OpenForm& f : open) {
    if (n == kMaxProjectWindows) break;
    const std::string section = "Window:" + DockName(f.className, f.instance).toStdString();
    ini.WriteString(kWindowsSection, "Window" + std::to_string(n + 1),
                    f.className + "," + std::to_string(f.instance));
    f.form->SaveIni(ini, section);
    ++n;
  }
  ini.WriteInteger(kWindowsSection, "Count", n);
  std::string error;
  if (!ini.Save(&error)) {
    if (AError != nullptr) *AError = QString::fromStdString(error);
    services_.Log("Save project failed: " + error, 1);
    return false;
  }
  projectPath_ = APath;
  AddRecent(APath);
  SetModified(false);
  services_.Log("Project saved: " + path, 3);
  return true;
}

// Every check (file exists, loads, has a Project section, format matches) runs before anything is
// changed, so a refused file leaves the current project open. A missing file is also dropped from
// the recent list.
bool HostWindow::OpenProject(const QString& APath, QString* AError) {
  const std::string path = APath.toStdString();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    if (AError != nullptr) *AError = QStringLiteral("no project file '%1'").arg(APath);
    recent_.Remove(path);
    recent_.Save(recentFile_);
    UpdateRecentMenu();
    return false;
  }
  IniFile ini(path);
  std::string error, warning;
  if (!ini.Load(&error, &warning)) {
    if (AError != nullptr) *AError = QString::fromStdString(error);
    return false;
  }
  if (!ini.SectionExists(kProjectSection)) {
    if (AError != nullptr) *AError = QStringLiteral("'%1' is not a lomhost project").arg(APath);
    return false;
  }
  const int format = ini.ReadInteger(kProjectSection, "Format", 0);
  if (format != kFormatVersion) {
    if (AError != nullptr) {
      *AError = QStringLiteral("project format %1 is not supported (this lomhost reads %2)")
                    .arg(format)
                    .arg(kFormatVersion);
    }
    return false;
  }
  if (!warning.empty()) services_.Log(warning, 2);
  // The current project is torn down only once the file has passed all checks.
  bus_.Disconnect();
  forms_.CloseAll();
  BusSettings bus;
  std::string warnings;
  bus.Load(ini, kBusSection, &warnings);
  if (!warnings.empty()) services_.Log("Project " + path + ": " + warnings, 2);
  bus_.SetSettings(bus);
  UseDarkPalette(ini.ReadBool(kProjectSection, "DarkPalette", false));

  // Reads Count with 0 as the default, kept within 0..kMaxProjectWindows.
  const int count = ini.ReadIntegerInRange(kWindowsSection, "Count", 0, 0, kMaxProjectWindows);
  for (int i = 0; i < count; ++i) {
    const std::string entry = ini.ReadString(kWindowsSection, "Window" + std::to_string(i + 1), "");
    // Splitting at the last comma lets class names contain commas; an entry with no comma or an
    // empty class name is logged and skipped.
    const size_t comma = entry.rfind(',');
    if (comma == std::string::npos || comma == 0) {
      services_.Log("Project " + path + ": window entry '" + entry + "' is not CLASS,INSTANCE", 2);
      continue;
    }
    const std::string cls = entry.substr(0, comma);
    const std::string digits = entry.substr(comma + 1);
    // Only one or two digits are accepted: "Foo,7" and "Foo,07" pass, while "Foo,100", "Foo,-1"
    // and "Foo," are skipped, so std::stoi below cannot fail.
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      services_.Log("Project " + path + ": window entry '" + entry + "' has no instance 0.." +
                        std::to_string(kMaxInstance),
                    2);
      continue;
    }
    const int instance = std::stoi(digits);
    TLomForm* form = forms_.CreateForm(cls, instance);
    if (form == nullptr) {
      services_.Log("Project " + path + ": no window class '" + cls + "' in this host", 2);
      continue;
    }
    form->LoadIni(ini, "Window:" + DockName(cls, instance).toStdString());
    form->OnApplicationConnected(bus_.IsConnected());
  }
  // Geometry and layout are restored after the forms exist, since Qt's restoreState matches docks
  // by object name, which is the DockName set in ShowForm.
  const QByteArray geometry =
      QByteArray::fromBase64(QByteArray::fromStdString(ini.ReadString(kProjectSection, "Geometry", "")));
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  const QByteArray state =
      QByteArray::fromBase64(QByteArray::fromStdString(ini.ReadString(kProjectSection, "Layout", "")));
  // A layout that is missing or refused falls back to the default arrangement; a refusal is also
  // logged.
  if (state.isEmpty()) {
    ArrangeDefault();
  } else if (!restoreState(state, kFormatVersion)) {
    services_.Log("Project " + path + ": the window layout could not be restored", 2);
    ArrangeDefault();
  }
  projectPath_ = APath;
  AddRecent(APath);
  SetModified(false);
  UpdateStatus();
  services_.Log("Project opened: " + path, 3);
  return true;
}

// Stores the absolute path and saves the recent list at once, so the menu survives a crash.
void HostWindow::AddRecent(const QString& APath) {
  recent_.Add(QFileInfo(APath).absoluteFilePath().toStdString());
  recent_.Save(recentFile_);
  UpdateRecentMenu();
}

// Returns early when the menu does not exist yet; the menu is disabled when the list is empty.
void HostWindow::UpdateRecentMenu() {
  if (recentMenu_ == nullptr) return;
  recentMenu_->clear();
  for (const std::string& p : recent_.List()) {
    const QString path = QString::fromStdString(p);
    recentMenu_->addAction(path, this, [this, path] {
      if (!MaybeSave()) return;
      QString error;
      if (!OpenProject(path, &error)) Prompts().Tell(this, QStringLiteral("Open Project"), error, true);
    });
  }
  recentMenu_->setEnabled(!recent_.List().empty());
}

// Cancel stops the caller, while No goes on and drops the changes. Yes saves and goes on only if
// the save cleared the modified flag, so a cancelled Save As or a failed save also stops the
// caller.
bool HostWindow::MaybeSave() {
  if (!IsModified()) return true;
  const auto answer = Prompts().Ask(this, QStringLiteral("lomhost"),
                                    QStringLiteral("The project has unsaved changes. Save them?"),
                                    true);
  if (answer == PromptService::Answer::Cancel) return false;
  if (answer == PromptService::Answer::No) return true;
  OnSave();
  return !IsModified();
}

void HostWindow::OnOpen() {
  if (!MaybeSave()) return;
  const QString path = Prompts().OpenFileName(this, QStringLiteral("Open Project"), kProjectFilter,
                                              QFileInfo(projectPath_).absolutePath());
  if (path.isEmpty()) return;
  QString error;
  if (!OpenProject(path, &error)) Prompts().Tell(this, QStringLiteral("Open Project"), error, true);
}

// An untitled project is sent to Save As.
void HostWindow::OnSave() {
  if (projectPath_.isEmpty()) {
    OnSaveAs();
    return;
  }
  QString error;
  if (!SaveProject(&error)) Prompts().Tell(this, QStringLiteral("Save Project"), error, true);
}

void HostWindow::OnSaveAs() {
  QString path = Prompts().SaveFileName(this, QStringLiteral("Save Project As"), kProjectFilter,
                                        projectPath_);
  if (path.isEmpty()) return;
  // A name with no suffix gets ".lhp": "demo" becomes "demo.lhp", while "demo.txt" is kept as it
  // is.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".lhp");
  QString error;
  if (!SaveProjectAs(path, &error)) Prompts().Tell(this, QStringLiteral("Save Project"), error, true);
}

// Choosing Cancel in the save prompt keeps the window open; otherwise Shutdown runs before the
// close is accepted.
void HostWindow::closeEvent(QCloseEvent* AEvent) {
  if (!MaybeSave()) {
    AEvent->ignore();
    return;
  }
  Shutdown();
  AEvent->accept();
}

void HostWindow::paintEvent(QPaintEvent* AEvent) {
  QMainWindow::paintEvent(AEvent);
  // firstPaint is emitted only on the first paint event.
  if (!painted_) {
    painted_ = true;
    emit firstPaint();
  }
}

}  // namespace lomhost
