/*
 * Runs the desktop host around a plug-in. Start installs the Qt main loop into the services,
 * publishes the services through the exported lookup symbol, loads and starts the plug-in, builds
 * the main window, and registers the host's log and system variable window classes together with a
 * connection system variable. Writes to that variable and the application switch both lead into
 * HostWindow's connect and disconnect, and connectionChanged writes the result back, so variable
 * and bus stay in step. Stop undoes Start once, shutting the main loop down before the plug-in is
 * unloaded. The remaining methods serve the demo and picture mode: staging sample files, driving
 * the plug-in's panels by method name, polling whether they are busy and grabbing each dock to
 * PNG.
 */
#include "lomhost/app/DesktopHost.h"

#include <QApplication>
#include <QDir>
#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QDockWidget>
#include <QTabWidget>
#include <QTreeView>
#include <QTimer>
#include <QPixmap>

#include <atomic>
#include <filesystem>
#include <utility>
#include <cstdlib>

#include "host/SystemVar.h"
#include "lomhost/app/HostForms.h"
#include "lomhost/app/HostWindow.h"
#include "lomhost/app/LogModel.h"
#include "lomhost/services/LomHostServices.h"

namespace {
// Atomic so that lomhost_get_services can read it on any thread while SetProcessServices writes it
// on the GUI thread.
std::atomic<lomhost::HostServices*> g_services{nullptr};
}  // namespace

// The plug-in finds its host through this symbol.
extern "C" __attribute__((visibility("default"))) THostServices* lomhost_get_services() {
  // Null before Start publishes the services and again after Stop clears them.
  return g_services.load();
}

namespace lomhost {

namespace {
constexpr const char* kHostCategory = "Host";

// "Protocol (ISO TP)" -> "protocol-iso-tp": a caption as part of a file name.
QString Slug(const QString& ACaption) {
  QString out;
  for (const QChar c : ACaption.toLower()) {
    if (c.isLetterOrNumber()) {
      out += c;
    } else if (!out.isEmpty() && !out.endsWith(QLatin1Char('-'))) {
      out += QLatin1Char('-');
    }
  }
  while (out.endsWith(QLatin1Char('-'))) out.chop(1);
  return out;
}
constexpr const char* kConnectedVar = "ApplicationConnected";
}  // namespace

void SetProcessServices(HostServices* AServices) {
  g_services.store(AServices);
}

// Null and empty variables count alike as unset. The QT_QPA_PLATFORM checks are prefix matches, so
// a value with options such as "xcb:..." still counts as xcb. Headless platforms always pass. An
// explicit wayland platform needs WAYLAND_DISPLAY, and an explicit xcb platform needs DISPLAY. Any
// other platform, or none, passes with either display set. For example, xcb with only
// WAYLAND_DISPLAY set yields the message.
std::string NoDisplayMessage(const char* ADisplay, const char* AWaylandDisplay,
                             const char* AQpaPlatform) {
  auto set = [](const char* v) { return v != nullptr && *v != '\0'; };
  const std::string qpa = set(AQpaPlatform) ? AQpaPlatform : "";
  // Platforms that need no display server.
  for (const char* p : {"offscreen", "minimal", "vnc", "eglfs", "linuxfb", "vkkhrdisplay"}) {
    if (qpa.rfind(p, 0) == 0) return {};
  }
  const bool wantsWayland = qpa.rfind("wayland", 0) == 0;
  const bool wantsX = qpa.rfind("xcb", 0) == 0;
  if (wantsWayland && set(AWaylandDisplay)) return {};
  if (wantsX && set(ADisplay)) return {};
  if (!wantsWayland && !wantsX && (set(ADisplay) || set(AWaylandDisplay))) return {};
  return "lomhost: no display (DISPLAY and WAYLAND_DISPLAY are unset); run it offscreen with "
         "QT_QPA_PLATFORM=offscreen lomhost --screenshot DIR, or on a virtual display with "
         "xvfb-run -a lomhost";
}

// The plug-in host works on the same services object as this host.
DesktopHost::DesktopHost(HostServices& AServices) : services_(AServices), plugin_(AServices) {}

DesktopHost::~DesktopHost() {
  Stop();
}

// Fails after loading but before making the window when StartMiniProgram fails. pluginLoaded_ is
// already set by then, so Stop still unloads the plug-in, and Stop copes with a null window_. The
// services are published before the plug-in loads, so lomhost_get_services already returns them
// during Load.
bool DesktopHost::Start(const std::string& APluginPath, std::string* AError) {
  services_.UseMainLoop(&loop_);
  // The buses start when the user connects.
  services_.AppManager()->DisconnectApplication();
  SetProcessServices(&services_);

  FormRegistry& forms = services_.Forms();
  SystemVarManager& vars = services_.SystemVars();
  // Window frames of the plug-in's classes that bring no widget of their own.
  forms.SetFallbackFactory([&vars](const FormRegistry::Entry& AEntry, int AInstance) {
    return MakeModuleFrameForm(vars, AEntry.className,
                               AEntry.caption.empty() ? AEntry.shortName : AEntry.caption,
                               AInstance);
  });

  if (!APluginPath.empty()) {
    if (!plugin_.Load(APluginPath, AError)) return false;
    pluginLoaded_ = true;
    if (!plugin_.StartMiniProgram(AError)) return false;
    // Takes captions from the plug-in's own description. With an empty plug-in path only the
    // host's classes get captions.
    for (const PluginForm& f : plugin_.Description().forms) forms.SetCaption(f.className, f.caption);
  }

  window_ = std::make_unique<HostWindow>(services_);
  LogModel& log = window_->Log();
  // The factory captures the window's LogModel by reference. Stop therefore unregisters this class
  // before window_ is reset.
  forms.RegisterFormClass(kLogFormClass, "Host Log",
                          [&log](int) { return MakeLogForm(log); });
  forms.SetCaption(kLogFormClass, "Host Log");
  forms.RegisterFormClass(kSysVarFormClass, "System Variables",
                          [&vars](int) { return MakeSysVarForm(vars); });
  forms.SetCaption(kSysVarFormClass, "System Variables");
  window_->RebuildWindowMenu();

  // Int32 limited to 0..1. Writes from anyone reach OnConnectedVarChanged through the change event
  // registered below.
  connectedVar_ = TSystemVar::Create(kConnectedVar, kHostCategory, svtInt32);
  connectedVar_->SetComment("1 while the application is connected; write 1 to connect, 0 to "
                            "disconnect");
  connectedVar_->SetOwner("lomhost");
  connectedVar_->SetLimits(0, 1);
  vars.AddInternalVar(connectedVar_);
  // Stop unregisters with an event built the same way from this. Both must stay identical for the
  // removal to match.
  vars.RegisterChangeEvent(connectedVar_->CompleteName(),
                           MakeSystemVarChangeEvent<DesktopHost, &DesktopHost::OnConnectedVarChanged>(this));
  // A window's connect button starts the buses as the host's menu does.
  services_.SetApplicationSwitch([this](bool AConnect) -> int32_t {
    if (!window_) return -1;
    if (!AConnect) {
      window_->DisconnectApplication();
      return 0;
    }
    if (window_->Bus().IsConnected()) return 0;
    return window_->ConnectApplication(nullptr) ? 0 : -1;
  });
  // Mirrors every connection change into the variable, whichever path caused it (menu, switch or
  // variable).
  QObject::connect(window_.get(), &HostWindow::connectionChanged,
                   [this](bool AConnected) { PublishConnected(AConnected); });
  return true;
}

// The equality check ends the feedback loop. PublishConnected writes the variable, which calls
// back here, and this call then returns at once because want already matches the bus. When
// connecting fails, 0 is written back so the variable does not keep claiming 1. The error text is
// dropped.
void DesktopHost::OnConnectedVarChanged(TSystemVar* AVar) {
  if (!window_) return;
  const bool want = AVar->GetInt() != 0;
  if (want == window_->Bus().IsConnected()) return;
  if (want) {
    QString error;
    if (!window_->ConnectApplication(&error)) PublishConnected(false);
  } else {
    window_->DisconnectApplication();
  }
}

// Writes only on a difference, so no change event fires for a value that is already current.
void DesktopHost::PublishConnected(bool AConnected) {
  if (connectedVar_ && (connectedVar_->GetInt() != 0) != AConnected) {
    connectedVar_->SetInt(AConnected ? 1 : 0);
  }
}

// stopped_ makes the destructor a no-op after an explicit Stop. The change event is removed before
// its variable is deleted, and the switch is cleared before the window shuts down. The host's form
// classes are unregistered while the window still exists. The window is reset only after the
// plug-in is gone, and the services are unpublished last.
void DesktopHost::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (connectedVar_) {
    services_.SystemVars().UnregisterChangeEvent(
        connectedVar_->CompleteName(),
        MakeSystemVarChangeEvent<DesktopHost, &DesktopHost::OnConnectedVarChanged>(this));
    services_.SystemVars().DeleteVar(connectedVar_->CompleteName());
  }
  services_.SetApplicationSwitch(nullptr);
  if (window_) window_->Shutdown();
  FormRegistry& forms = services_.Forms();
  forms.UnregisterFormClass(kLogFormClass);
  forms.UnregisterFormClass(kSysVarFormClass);
  // No queued call or timer may outlive the plug-in whose code it runs.
  loop_.Shutdown();
  if (pluginLoaded_) plugin_.Unload();
  window_.reset();
  forms.SetFallbackFactory(nullptr);
  services_.UseMainLoop(nullptr);
  SetProcessServices(nullptr);
}

// Dereferences window_ unchecked, so Start must have succeeded. Clearing the modified flag keeps
// the fresh demo layout from counting as unsaved work.
void DesktopHost::OpenDemoProject() {
  HostWindow& w = *window_;
  w.NewProject();
  w.OpenWindow("TfrmDiagnostics", 0);
  w.OpenWindow("TfrmDiagnosticsDB", 0);
  w.OpenWindow(kSysVarFormClass, 0);
  w.OpenWindow(kLogFormClass, 0);
  w.ArrangeDefault();
  w.SetModified(false);
}

// Stops at the first failure. AWritten then holds the pictures saved so far, and AError names the
// failing path.
bool DesktopHost::SaveScreenshots(const QString& ADir, QStringList* AWritten, QString* AError) {
  QDir dir(ADir);
  if (!dir.exists() && !QDir().mkpath(ADir)) {
    if (AError != nullptr) *AError = QStringLiteral("cannot make directory '%1'").arg(ADir);
    return false;
  }
  HostWindow& w = *window_;
  auto save = [&](QWidget* AWidget, const QString& AName) {
    const QString path = dir.filePath(AName);
    // grab() renders the widget into a pixmap even when it is not on top.
    if (!AWidget->grab().save(path, "PNG")) {
      if (AError != nullptr) *AError = QStringLiteral("cannot write '%1'").arg(path);
      return false;
    }
    if (AWritten != nullptr) *AWritten << path;
    return true;
  };
  // The log and pending paint events are brought up to date before the first grab.
  w.Log().Flush();
  QApplication::processEvents();
  if (!save(&w, QStringLiteral("main-window.png"))) return false;
  for (QDockWidget* d : w.Docks()) {
    d->raise();  // a tab behind another paints nothing
    QApplication::processEvents();
    QString name = d->objectName();
    // The dock's object name, with '#' turned into '_', is the base of every file for this dock.
    name.replace(QLatin1Char('#'), QLatin1Char('_'));
    if (!save(d, name + QStringLiteral(".png"))) return false;
    // Windows with pages: each visible page, then each page of the trace.
    int n = 0;
    // Hidden tabs are skipped, and the tab that was current is restored afterwards. On an early
    // failure it returns with another tab left current.
    auto savePages = [&](QTabWidget* ATabs, QWidget* AShot) {
      const int current = ATabs->currentIndex();
      for (int i = 0; i < ATabs->count(); ++i) {
        if (!ATabs->isTabVisible(i)) continue;
        ATabs->setCurrentIndex(i);
        QApplication::processEvents();
        // For example, with name "dock_0" and page "Protocol (ISO TP)" as the third picture, this
        // writes "dock_0_3-protocol-iso-tp.png".
        if (!save(AShot, QStringLiteral("%1_%2-%3.png").arg(name).arg(++n).arg(Slug(ATabs->tabText(i))))) {
          return false;
        }
      }
      ATabs->setCurrentIndex(current);
      return true;
    };
    if (auto* pages = d->findChild<QTabWidget*>(QStringLiteral("tabPages"))) {
      if (!savePages(pages, d)) return false;
    }
    for (auto* trace : d->findChildren<QWidget*>(QStringLiteral("frmDiagnosticTraceInfo"))) {
      auto* tabs = trace->findChild<QTabWidget*>();
      // A trace that is not visible is not pictured.
      if (tabs != nullptr && trace->isVisible() && !savePages(tabs, trace)) return false;
    }
    // Windows a page opens as modal dialogs: opened by their button, pictured and
    // closed again once the dialog runs.
    for (const char* button : {"btnSeedKeyEditor", "btnSeedKeyTester"}) {
      // The first that can be pressed (a page locked while connected cannot).
      QAbstractButton* b = nullptr;
      for (QAbstractButton* candidate : d->findChildren<QAbstractButton*>(QString::fromLatin1(button))) {
        if (candidate->isEnabled()) {
          b = candidate;
          break;
        }
      }
      if (b == nullptr) continue;
      bool saved = false;
      // A timer of this scope: it cannot fire after the button opened nothing and
      // this function went on.
      QTimer picture;
      picture.setSingleShot(true);
      QObject::connect(&picture, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        QString shot = dialog->objectName();
        // For example, "frmSeedKeyEditor" becomes "SeedKeyEditor", which Slug turns into
        // "seedkeyeditor".
        if (shot.startsWith(QLatin1String("frm"))) shot.remove(0, 3);
        saved = save(dialog, QStringLiteral("%1_%2-%3.png").arg(name).arg(++n).arg(Slug(shot)));
        dialog->reject();
      });
      picture.start(300);
      b->click();
      picture.stop();
      if (!saved) {
        // An error already set by a failed save inside the timer is kept, not replaced.
        if (AError != nullptr && AError->isEmpty()) {
          *AError = QStringLiteral("'%1' opened no dialog to picture").arg(QString::fromLatin1(button));
        }
        return false;
      }
    }
  }
  return true;
}

// Does nothing without a window. The actions are triggered only when enabled, visible and
// unchecked, so a second call does not switch trace or tester present off again.
void DesktopHost::PrepareScreenshots(const std::string& ADatabase, int AVariant) {
  const bool demo = !ADatabase.empty();
  if (!window_) return;
  // What opening and connecting posted (pages reloading) comes first.
  QApplication::processEvents();
  for (QDockWidget* d : window_->Docks()) {
    for (const char* name : {"actTrace", "actTesterPresent"}) {
      QAction* a = d->findChild<QAction*>(QString::fromLatin1(name));
      if (a != nullptr && a->isEnabled() && a->isVisible() && !a->isChecked()) a->trigger();
    }
    // The configuration's service tree shows the first service of its last type
    // that has any (in the demo the download, with its data file and blocks); the
    // console's the first service of its first such type.
    for (const auto& [tree, last] : {std::pair{QStringLiteral("tvServices"), true},
                                     std::pair{QStringLiteral("tvConsoleServices"), false}}) {
      auto* services = d->findChild<QTreeView*>(tree);
      QAbstractItemModel* m = services != nullptr ? services->model() : nullptr;
      const int n = m != nullptr ? m->rowCount() : 0;
      for (int i = 0; i < n; ++i) {
        // With three type rows and last set, the order is 2, 1, 0. The first type with children is
        // expanded and its first child selected.
        const QModelIndex type = m->index(last ? n - 1 - i : i, 0);
        if (m->rowCount(type) == 0) continue;
        services->expand(type);
        services->setCurrentIndex(m->index(0, 0, type));
        break;
      }
    }
    // The plug-in's panels offer their flow and database through the meta-object system.
    QWidget* panel = d->widget();
    // Without a database only the traces, tester present and service trees are prepared.
    if (!demo || panel == nullptr) continue;
    bool started = false;
    if (panel->objectName() == QStringLiteral("fMainPanel")) {
      // A by-name call, synchronous because of DirectConnection. A panel lacking the method makes
      // invokeMethod return false, and started is not used either way.
      QMetaObject::invokeMethod(panel, "startFlow", Qt::DirectConnection,
                                Q_RETURN_ARG(bool, started), Q_ARG(QString, QString()));
    } else if (panel->objectName() == QStringLiteral("fMainPanelDB")) {
      QMetaObject::invokeMethod(panel, "loadDatabase", Qt::DirectConnection,
                                Q_RETURN_ARG(bool, started),
                                Q_ARG(QString, QString::fromStdString(ADatabase)), Q_ARG(int, AVariant));
    }
  }
}

void DesktopHost::RunScreenshotServices(const std::string& AService,
                                        const std::string& AConsoleService) {
  // A plain panel runs its console service only when AConsoleService is non-empty. Otherwise the
  // name check below skips it.
  if (!window_) return;
  for (QDockWidget* d : window_->Docks()) {
    QWidget* panel = d->widget();
    bool ok = false;
    if (panel != nullptr && panel->objectName() == QStringLiteral("fMainPanel") &&
        !AConsoleService.empty()) {
      QMetaObject::invokeMethod(panel, "runConsoleService", Qt::DirectConnection,
                                Q_RETURN_ARG(bool, ok),
                                Q_ARG(QString, QString::fromStdString(AConsoleService)));
      continue;
    }
    if (panel == nullptr || panel->objectName() != QStringLiteral("fMainPanelDB")) continue;
    // The plain module flashes on CAN; the database module takes the CAN FD bus.
    for (const auto& [row, value] : {std::pair<QString, QString>{"Bus Type", "CANFD"},
                                     std::pair<QString, QString>{"Channel", "Channel 2"}}) {
      // The results of setTransport are not checked. ok is overwritten by each call and finally by
      // runConsoleService.
      QMetaObject::invokeMethod(panel, "setTransport", Qt::DirectConnection, Q_RETURN_ARG(bool, ok),
                                Q_ARG(QString, row), Q_ARG(QString, value));
    }
    QMetaObject::invokeMethod(panel, "runConsoleService", Qt::DirectConnection,
                              Q_RETURN_ARG(bool, ok), Q_ARG(QString, QString::fromStdString(AService)));
  }
}

// Panels without a busy() method count as idle. The first panel reporting busy ends the scan.
bool DesktopHost::WindowsBusy() const {
  if (!window_) return false;
  for (QDockWidget* d : window_->Docks()) {
    QWidget* panel = d->widget();
    bool busy = false;
    if (panel != nullptr && panel->metaObject()->indexOfMethod("busy()") >= 0 &&
        QMetaObject::invokeMethod(panel, "busy", Qt::DirectConnection, Q_RETURN_ARG(bool, busy)) &&
        busy) {
      return true;
    }
  }
  return false;
}

bool DesktopHost::StageDemoModule(const std::string& AExamplesDir, const std::string& AKeyLibrary) {
  namespace fs = std::filesystem;
  // The plug-in keeps module 0 in <data>/Diagnostic/Diagnostic/ and looks up the data
  // files of its flows there by their file names.
  const fs::path data = services_.Paths().DynamicAppPath();
  const fs::path module = data / "Diagnostic" / "Diagnostic";
  std::error_code ec;
  // An existing configuration makes this return true without copying, so the module's own files
  // are left alone. An error from exists counts as absent.
  if (fs::exists(module / "Diagnostic.LOMC", ec)) return true;
  const fs::path examples = AExamplesDir;
  const std::pair<fs::path, fs::path> copies[] = {
      {examples / "Diagnostic.LOMC", module / "Diagnostic.LOMC"},
      {examples / "flows" / "LomDiagnosticFlow.xml", module / "LomDiagnosticFlow.xml"},
      {examples / "multiblock.hex", module / "multiblock.hex"},
      // The configured download service names its image "application.hex".
      {examples / "multiblock.hex", module / "application.hex"},
      {AKeyLibrary, module / "SeedKey_UserDef.mp"},
  };
  // A failure here is not checked on its own. The first copy_file into the missing folder then
  // fails and is logged.
  fs::create_directories(module, ec);
  for (const auto& [from, to] : copies) {
    // copy_file clears ec on success, so a leftover error from create_directories cannot end the
    // loop by itself. Files copied before a failure stay in place.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      services_.Log("Demo module: cannot copy " + from.string() + ": " + ec.message(), 1);
      return false;
    }
  }
  return true;
}

}  // namespace lomhost
