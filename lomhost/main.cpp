// lomhost: the host application. With a display it is the desktop host (Qt
// Widgets); --list, --api-doc, --sysvars and --summary load the diagnostic
// package without any window and print what it offers.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "lomhost/PluginHost.h"
#include "lomhost/app/DesktopHost.h"
#include "lomhost/app/HostWindow.h"
#include "lomhost/services/LomHostServices.h"

namespace {

// Printed in full by -h/--help and appended to every argument error, so it must stay in step with
// the parser in main.
constexpr const char* kUsage =
    "usage: lomhost [--plugin PATH] [--dynamic-path DIR] [--static-path DIR]\n"
    "               [--project FILE] [--dark] [--screenshot DIR | --start-probe]\n"
    "               [--list | --api-doc | --sysvars | --summary]\n"
    "  --plugin PATH  plug-in package to load (default: libFennick.so next to lomhost,\n"
    "                 else the one of the build tree)\n"
    "  --project FILE open this host project (windows, layout, bus settings)\n"
    "  --dark         use the Fusion dark palette\n"
    "  --screenshot DIR  open the project (default: a demo project), connect with the\n"
    "                 simulated ECU, save PNG pictures of the main window and of every\n"
    "                 open window into DIR and exit (works with QT_QPA_PLATFORM=offscreen)\n"
    "  --start-probe  open the demo project, print the time from start to the first\n"
    "                 painted window and exit (the start benchmark)\n"
    "  --list         print the plug-in description and its windows\n"
    "  --api-doc      print the plug-in's script API documentation as Markdown\n"
    "  --sysvars      print the system variables published once the plug-in has started\n"
    "  --summary      load, start, summarise and unload the plug-in (no window)\n"
    "  --dynamic-path DIR  the host's dynamic application path (module configurations;\n"
    "                 default $LOMHOST_DYNAMIC_PATH, else ~/.local/share/lomhost/Dynamic)\n"
    "  --static-path DIR   the host's static application path (default $LOMHOST_STATIC_PATH,\n"
    "                 else ~/.local/share/lomhost/Static)\n"
    "  -h, --help     print this help\n"
    "Without --list, --api-doc, --sysvars or --summary lomhost opens its main window.\n";

// Desktop is the default; the other four modes exclude each other, but repeating the same one is
// accepted.
enum class Mode { Desktop, Summary, List, ApiDoc, SysVars };

// Only meaningful in Desktop mode; main rejects any of these options together with a headless
// mode.
struct DesktopOptions {
  std::string project;
  std::string screenshotDir;
  bool dark = false;
  bool startProbe = false;  // print the time to the first painted window and exit
};

// Declared ahead because RunDesktop uses it before its definition.
bool DemoSamplesPresent();

// Exit codes: 4 no display, 2 host start failed, 5 project could not be opened, 6 connect failed,
// 7 screenshots could not be saved. Otherwise it returns the event loop's code.
int RunDesktop(int argc, char** argv, lomhost::HostServices& services,
               const std::string& pluginPath, const DesktopOptions& options,
               std::chrono::steady_clock::time_point started) {
  // The display check runs before QApplication is constructed, so a missing display ends with code
  // 4 and a message.
  const std::string noDisplay = lomhost::NoDisplayMessage(
      std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"), std::getenv("QT_QPA_PLATFORM"));
  if (!noDisplay.empty()) {
    std::fprintf(stderr, "%s\n", noDisplay.c_str());
    return 4;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("lomhost"));
  int rc = 0;
  {
    lomhost::DesktopHost host(services);
    std::string error;
    if (!host.Start(pluginPath, &error)) {
      std::fprintf(stderr, "lomhost: %s\n", error.c_str());
      return 2;
    }
    lomhost::HostWindow& window = host.Window();
    if (options.dark) window.UseDarkPalette(true);
    if (!options.project.empty()) {
      QString why;
      if (!window.OpenProject(QString::fromStdString(options.project), &why)) {
        std::fprintf(stderr, "lomhost: cannot open project '%s': %s\n", options.project.c_str(),
                     why.toStdString().c_str());
        return 5;
      }
    } else if (!options.screenshotDir.empty() || options.startProbe) {
      // The pictures show the sample flash flow when the samples are at hand (a
      // build tree); the first module then takes them.
      if (!options.screenshotDir.empty() && DemoSamplesPresent()) {
        host.StageDemoModule(LOMHOST_BUILD_TREE_EXAMPLES, LOMHOST_BUILD_TREE_KEY_LIBRARY);
      }
      // The demo project is opened only without --project and only for screenshots or the start
      // probe; a plain desktop start opens no project.
      host.OpenDemoProject();
    }
    if (options.startProbe) {
      // The time is measured from the steady clock read at the top of main, so it includes
      // argument parsing, plug-in start and opening the project. The quit is posted with a zero
      // timer so the paint handler returns before the loop ends.
      QObject::connect(&window, &lomhost::HostWindow::firstPaint, &app, [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count() /
                        1000.0;
        std::printf("first paint %.1f ms\n", ms);
        std::fflush(stdout);
        QTimer::singleShot(0, &app, [] { QApplication::quit(); });
      });
    }
    window.show();
    if (!options.screenshotDir.empty()) {
      QString why;
      if (!window.ConnectApplication(&why)) {
        std::fprintf(stderr, "lomhost: cannot connect: %s\n", why.toStdString().c_str());
        return 6;
      }
      // The sample flows run only with the demo project and present samples; otherwise the
      // database path stays empty.
      const bool flows = options.project.empty() && DemoSamplesPresent();
      const std::string database =
          flows ? std::string(LOMHOST_BUILD_TREE_EXAMPLES) + "/FennickSim.pdx" : std::string();
      // The plain module's flow runs and the database module loads the sample
      // database; then the database module and the plain module each read the VIN
      // from their console. Each step
      // ends within a minute, then the log, the variable views and the traces take
      // in what happened (a module's messages reach its log at one per 50 ms).
      auto waitForWindows = [&host] {
        // Waits at most 60000 ms in total, processing events in slices of up to 50 ms so the
        // windows keep working while busy.
        QElapsedTimer waited;
        waited.start();
        while (host.WindowsBusy() && waited.elapsed() < 60000) {
          QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
      };
      host.PrepareScreenshots(database, 1);
      waitForWindows();
      if (flows) {
        host.RunScreenshotServices("Read vehicle identification number", "Read VIN");
        waitForWindows();
      }
      QTimer::singleShot(flows ? 3000 : 700, &app, [&] {
        QStringList written;
        QString why2;
        if (!host.SaveScreenshots(QString::fromStdString(options.screenshotDir), &written, &why2)) {
          std::fprintf(stderr, "lomhost: %s\n", why2.toStdString().c_str());
          rc = 7;
        } else {
          for (const QString& f : written) std::printf("%s\n", f.toStdString().c_str());
        }
        window.SetModified(false);
        QApplication::quit();
      });
    }
    const int loopRc = QApplication::exec();
    if (rc == 0) rc = loopRc;
    // The host is stopped explicitly while the QApplication still exists, before the scope ends.
    host.Stop();
  }
  return rc;
}

// The examples of the source tree and the key library the build makes from them.
bool DemoSamplesPresent() {
  // One error code serves both checks; any error makes the check false, and && skips the second
  // check.
  std::error_code ec;
  return std::filesystem::is_directory(LOMHOST_BUILD_TREE_EXAMPLES, ec) &&
         std::filesystem::is_regular_file(LOMHOST_BUILD_TREE_KEY_LIBRARY, ec);
}

// Prefers libFennick.so beside the running executable, found through the Linux /proc/self/exe
// link. If the link cannot be read or the file is missing, it falls back to the build tree path.
std::string DefaultPluginPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / "libFennick.so";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return LOMHOST_BUILD_TREE_PLUGIN;
}

void PrintList(const lomhost::PluginHost& host, lomhost::HostServices& services) {
  const lomhost::PluginDescription& d = host.Description();
  std::printf("Plug-in:      %s\n", host.Path().c_str());
  std::printf("Name:         %s\n", d.name.c_str());
  std::printf("Description:  %s\n", d.description.c_str());
  std::printf("Version:      %s\n", d.version.c_str());
  std::printf("File version: %s\n", d.fileVersion.c_str());
  std::printf("Windows:\n");
  for (const lomhost::PluginForm& f : d.forms) {
    // ShortName yields nothing for a form class without a registration, printed as "-".
    const auto shortName = services.Forms().ShortName(f.className);
    std::printf("  %-28s %-28s %-36s %s (registered as \"%s\")\n", f.className.c_str(),
                f.category.c_str(), f.caption.c_str(), f.packageFile.c_str(),
                shortName ? shortName->c_str() : "-");
  }
  std::printf("Script functions: %zu\n", host.Abilities().Functions().size());
}

// One line per system variable: complete name, type, value, access, limits,
// owner and comment.
void PrintSysVars(lomhost::HostServices& services) {
  // Only variables already published are listed; main starts the mini program before calling this.
  const auto vars = services.SystemVarManager()->Vars();
  if (vars.empty()) {
    std::printf("no system variables (modules publish theirs when their windows open)\n");
    return;
  }
  std::printf("%-40s %-12s %-24s %-3s %-22s %-12s %s\n", "Name", "Type", "Value", "RW", "Limits",
              "Owner", "Comment");
  for (const auto& v : vars) {
    std::string value = v->ValueText();
    // Keeps the column at 24 characters: a 30-character value becomes its first 21 characters plus
    // "...".
    if (value.size() > 24) value = value.substr(0, 21) + "...";
    // Limits print only when min < max; equal bounds, such as both 0, show "-".
    char limits[64] = "-";
    if (v->MinValue() < v->MaxValue()) {
      std::snprintf(limits, sizeof(limits), "[%g, %g]", v->MinValue(), v->MaxValue());
    }
    std::printf("%-40s %-12s %-24s %-3s %-22s %-12s %s\n", v->CompleteName().c_str(),
                SystemVarTypeName(v->Type()).c_str(), value.c_str(), v->IsReadOnly() ? "R" : "RW",
                limits, v->Owner().c_str(), v->Comment().c_str());
  }
}

}  // namespace

// Parses the arguments, checks their combinations, configures the services and then runs either
// the desktop host or one headless mode. Usage errors return 1, a load failure 2 and a start
// failure 3.
int main(int argc, char** argv) {
  // Read first so the start probe covers everything after process entry.
  const auto started = std::chrono::steady_clock::now();
  Mode mode = Mode::Desktop;
  DesktopOptions desktop;
  std::string pluginPath, dynamicPath, staticPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--project" || arg == "--screenshot") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lomhost: %s needs a %s\n%s", arg.c_str(),
                     arg == "--project" ? "file" : "directory", kUsage);
        return 1;
      }
      (arg == "--project" ? desktop.project : desktop.screenshotDir) = argv[++i];
    } else if (arg == "--dark") {
      desktop.dark = true;
    } else if (arg == "--start-probe") {
      desktop.startProbe = true;
    } else if (arg == "--dynamic-path" || arg == "--static-path") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lomhost: %s needs a directory\n%s", arg.c_str(), kUsage);
        return 1;
      }
      (arg == "--dynamic-path" ? dynamicPath : staticPath) = argv[++i];
    } else if (arg == "--plugin") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lomhost: --plugin needs a path\n%s", kUsage);
        return 1;
      }
      pluginPath = argv[++i];
    } else if (arg == "--list" || arg == "--api-doc" || arg == "--sysvars" || arg == "--summary") {
      const Mode wanted = arg == "--list"      ? Mode::List
                          : arg == "--api-doc" ? Mode::ApiDoc
                          : arg == "--sysvars" ? Mode::SysVars
                                               : Mode::Summary;
      // "--list --list" passes, but "--list --summary" ends with code 1.
      if (mode != Mode::Desktop && mode != wanted) {
        std::fprintf(stderr,
                     "lomhost: --list, --api-doc, --sysvars and --summary exclude each other\n%s",
                     kUsage);
        return 1;
      }
      mode = wanted;
    } else if (arg == "-h" || arg == "--help") {
      // Help exits at once with code 0; arguments after it are never examined.
      std::printf("%s", kUsage);
      return 0;
    } else {
      std::fprintf(stderr, "lomhost: unknown argument '%s'\n%s", arg.c_str(), kUsage);
      return 1;
    }
  }
  // Applied after the loop, so --plugin anywhere on the line takes precedence over the default.
  if (pluginPath.empty()) pluginPath = DefaultPluginPath();

  if (mode == Mode::Desktop) {
    // A missing package is reported before anything needs a display.
    std::error_code ec;
    // A missing package is found here, before the display check in RunDesktop, so it gives code 2
    // even without a display.
    if (!std::filesystem::is_regular_file(pluginPath, ec)) {
      std::fprintf(stderr, "lomhost: cannot load plug-in '%s': no such file\n",
                   pluginPath.c_str());
      return 2;
    }
    if (!desktop.screenshotDir.empty() && desktop.startProbe) {
      std::fprintf(stderr, "lomhost: --screenshot and --start-probe exclude each other\n");
      return 1;
    }
  } else if (!desktop.project.empty() || !desktop.screenshotDir.empty() || desktop.dark ||
             desktop.startProbe) {
    std::fprintf(stderr, "lomhost: --project, --screenshot and --dark need the desktop host\n%s",
                 kUsage);
    return 1;
  }

  lomhost::HostServices services;
  services.SetStderrLevel(LVL_WARNING);
  // An explicit directory overrides both the environment variable and the default chosen when the
  // paths were built.
  if (!dynamicPath.empty()) services.Paths().SetDynamicPath(dynamicPath);
  if (!staticPath.empty()) services.Paths().SetStaticPath(staticPath);
  // Desktop mode returns here; the loop start and process-wide registration below happen only for
  // the headless modes.
  if (mode == Mode::Desktop) {
    const int rc = RunDesktop(argc, argv, services, pluginPath, desktop, started);
    std::fflush(stdout);
    return rc;
  }
  services.Loop().Start();
  // Registered before the plug-in loads and cleared only after the PluginHost scope has closed, so
  // the host and plug-in never see a cleared pointer.
  lomhost::SetProcessServices(&services);

  int rc = 0;
  {
    lomhost::PluginHost host(services);
    std::string error;
    // Load failure gives 2 and start failure 3; in both cases the host is still unloaded below.
    if (!host.Load(pluginPath, &error)) {
      std::fprintf(stderr, "lomhost: %s\n", error.c_str());
      rc = 2;
    } else if (!host.StartMiniProgram(&error)) {
      std::fprintf(stderr, "lomhost: %s\n", error.c_str());
      rc = 3;
    } else if (mode == Mode::List) {
      PrintList(host, services);
    } else if (mode == Mode::SysVars) {
      PrintSysVars(services);
    } else if (mode == Mode::ApiDoc) {
      std::printf("%s", lomhost::RenderApiMarkdown(host.ApiDocs(), host.Abilities()).c_str());
    } else {
      std::printf("lomhost: loaded %s %s from %s: %zu windows, %zu script functions\n",
                  host.Description().name.c_str(), host.Description().version.c_str(),
                  host.Path().c_str(), host.Description().forms.size(),
                  host.Abilities().Functions().size());
    }
    host.Unload();
  }
  lomhost::SetProcessServices(nullptr);
  std::fflush(stdout);
  return rc;
}
