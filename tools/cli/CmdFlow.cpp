/*
 * Lists and runs the diagnostic flows of an XML flow file against module 0. Both commands first
 * set up module 0 through FlowModule, either in a given data directory or in a temporary one
 * holding copies of the flow's data files, and then open the flow file. A run goes through
 * RunFlowOn: it wires a module controller to the target, checks the key libraries, posts command
 * registration and the start of the flow to the host's main loop, and waits on a condition
 * variable that the module's end-of-run event signals. While waiting it polls every 100 ms for
 * interrupts, progress and the deadline. The signal handler and the waiting loop share only the
 * atomic interrupt counter, while the loop thread and the waiting thread share ended and the
 * aborted step's name under one mutex.
 */
#include "tools/cli/CmdFlow.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <thread>

#include "flows/AutoUDSFlow.h"
#include "flows/FlowRunReport.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "lomhost/services/LomHostServices.h"
#include "security/SeedKeyLibrary.h"
#include "services/UDSDataManage.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"
#include "tools/cli/Target.h"
#include "ui/ModuleController.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Ctrl-C (SIGINT) and SIGTERM during a run: the first asks the waiting loop to
// abort the flow, a second one ends the program at once.
std::atomic<int> g_interrupts{0};
// The counter is changed from a signal handler, so it must be lock-free to be usable there.
static_assert(std::atomic<int>::is_always_lock_free);

void OnInterrupt(int) {
  // fetch_add returns the previous count. The first signal sees 0 and is only recorded; the second
  // sees 1 and exits at once with 130, without running destructors.
  if (g_interrupts.fetch_add(1) >= 1) _exit(130);
}

// Installs OnInterrupt for SIGINT and SIGTERM while it lives.
class InterruptHandler {
 public:
  InterruptHandler() {
    // Each handler object starts from zero, so a signal from an earlier run does not count.
    g_interrupts.store(0);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // The previous handlers are saved so the destructor can put them back.
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~InterruptHandler() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  // Not copyable, so the saved handlers are restored only once.
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;
  // True after at least one signal since construction.
  bool Interrupted() const { return g_interrupts.load() > 0; }

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// How long an aborted flow may take to stop (a block transfer stops between two
// requests; a request waits for its answer at most P2*).
constexpr int kAbortGraceS = 30;

// Options of "flow run": report, trace and noProgress are used by RunFlow, and run is passed on to
// RunFlowOn.
struct FlowOptions {
  Common common;
  FlowRunOptions run;
  std::string report;
  bool trace = false;
  bool noProgress = false;
};

using ErrorSink = std::function<void(const std::string&)>;

// The command line's errors: one "error: " line each on stderr.
void PrintError(const std::string& AText) {
  std::fprintf(stderr, "error: %s\n", AText.c_str());
}

// The diagnostic module (index 0) a flow runs in: its directory holds the data
// files of download steps, and its configured services are what steps taken from
// the configuration refer to.
class FlowModule {
 public:
  FlowModule() = default;
  FlowModule(const FlowModule&) = delete;
  FlowModule& operator=(const FlowModule&) = delete;
  // Cleanup order: the controller closes module 0 first, then a module registered here is deleted,
  // and the temporary directory goes last.
  ~FlowModule() {
    if (controller_ != nullptr) controller_->Close();
    if (registered_) DeleteFormDataModule(0);
    if (!temp_.empty()) {
      std::error_code ec;
      fs::remove_all(temp_, ec);
    }
  }

  // With ADataDir the host's data directory is ADataDir and module 0 is loaded
  // from its configuration file there. Without, the module lives in a private
  // temporary directory, and the data files the flow file names are copied into
  // it from where the flow file says (relative to the flow file). False after
  // printing why.
  bool Open(lomhost::HostServices& AHost, const std::string& ADataDir, const std::string& AFlowFile,
            const ErrorSink& AError, TModuleController* AController = nullptr) {
    std::error_code ec;
    if (!ADataDir.empty()) {
      if (!fs::is_directory(ADataDir, ec)) {
        AError("--module " + ADataDir + ": no such directory");
        return false;
      }
      // The path is made absolute so later lookups do not depend on the working directory.
      AHost.Paths().SetDynamicPath(fs::absolute(ADataDir, ec).string());
    } else {
      // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the created
      // directory.
      std::string pattern = (fs::temp_directory_path(ec) / "fennick-flow-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) {
        AError("cannot create a temporary module directory");
        return false;
      }
      temp_ = pattern;
      AHost.Paths().SetDynamicPath(temp_);
    }
    const std::string dir = GetDiagnosticConfigurationDirectory(0);
    // An empty module directory ends the open without a message of its own.
    if (dir.empty()) return false;
    // Data files are copied only into a temporary module; with a data directory they are expected
    // to be there already.
    if (ADataDir.empty() && !StageDataFiles(AFlowFile, dir, AError)) return false;
    if (AController != nullptr) {
      // The module controller makes module 0: its data manager, diagnostic module
      // and executor, wired as in a window.
      if (!ADataDir.empty() && !Readable(GetDiagnosticConfigurationFile(0), AError)) return false;
      controller_ = AController;
      // The controller must load, end up as module 0 and have an executor, or the flow has nothing
      // to run on.
      if (!AController->LoadIni() || AController->ModuleIndex() != 0 ||
          AController->Executor() == nullptr) {
        AError("module 0 is not available");
        return false;
      }
      return true;
    }
    TUDSDataManage* manager = ApplyNewFormDataModule(Basic_Normal);
    // registered_ is set as soon as a manager exists, so the destructor removes it even when a
    // later check fails.
    registered_ = manager != nullptr;
    if (manager == nullptr || manager->FFormIndex() != 0) {
      AError("module 0 is not available");
      return false;
    }
    // The configuration is read only from a given data directory.
    if (!ADataDir.empty() && !manager->LoadIni()) {
      AError("cannot read " + manager->FConfigFile());
      return false;
    }
    return true;
  }

 private:
  // Copies the data file of every download step of the flow file into ADir.
  static bool StageDataFiles(const std::string& AFlowFile, const std::string& ADir,
                             const ErrorSink& AError) {
    pugi::xml_document doc;
    // An unreadable flow file is not an error here; the flow loader reports it when it opens the
    // same file.
    if (!doc.load_file(AFlowFile.c_str())) return true;  // the flow loader reports it
    const fs::path base = fs::path(AFlowFile).parent_path();
    // Every TDownloadCMD0 element that has a hexFilepath attribute, anywhere in the document.
    for (const pugi::xpath_node& n : doc.select_nodes("//TDownloadCMD0[@hexFilepath]")) {
      const std::string name = n.node().attribute("hexFilepath").value();
      if (name.empty()) continue;
      // Example: flow file /w/f.xml and hexFilepath bin/a.hex give /w/bin/a.hex, which is copied
      // to ADir/a.hex. Only the file name is kept, so subfolders are flattened.
      const fs::path source = fs::path(name).is_absolute() ? fs::path(name) : base / name;
      std::error_code ec;
      if (!fs::is_regular_file(source, ec)) {
        // The step's load fails on it; say where it was looked for.
        AError("data file " + Escape(name) +
               " not found: " + Escape(source.lexically_normal().string()) +
               " (names are relative to the flow file's folder " +
               Escape(base.empty() ? "." : base.string()) + ")");
        // A missing file is reported but staging goes on, so every missing file is named in one
        // run.
        continue;
      }
      fs::copy_file(source, fs::path(ADir) / source.filename(),
                    fs::copy_options::overwrite_existing, ec);
      // A copy failure does stop staging and fails the open.
      if (ec) {
        AError("cannot copy " + source.string() + ": " + ec.message());
        return false;
      }
    }
    return true;
  }

  static bool Readable(const std::string& AFile, const ErrorSink& AError) {
    std::ifstream in(AFile);
    // Only whether the file opens for reading is checked.
    if (in.good()) return true;
    AError("cannot read " + AFile);
    return false;
  }

  std::string temp_;
  bool registered_ = false;
  TModuleController* controller_ = nullptr;
};

// Opens the flow file; nullptr after reporting why.
std::unique_ptr<TAutoUDSFlow> OpenFlowFile(const std::string& file, const ErrorSink& AError) {
  if (!std::filesystem::exists(file)) {
    AError(file + ": no such file");
    return nullptr;
  }
  // The flow object reports a parse failure through FLastError, not through a null object.
  auto flow = std::make_unique<TAutoUDSFlow>(0, file);
  if (!flow->FLastError.empty()) {
    AError(flow->FLastError);
    return nullptr;
  }
  return flow;
}

// Exit codes: 2 when module 0 or the flow file cannot be set up, 1 when any flow fails to load,
// else 0.
int RunList(const std::string& file, const std::string& moduleDir) {
  lomhost::HostServices host;  // the data-file parser for download steps
  HostLog log(host);
  // The host becomes the global one for the listing and is cleared again on every return path.
  SetLomHost(&host);
  int rc = 0;
  {
    FlowModule module;
    if (!module.Open(host, moduleDir, file, PrintError)) {
      SetLomHost(nullptr);
      return 2;
    }
    auto flow = OpenFlowFile(file, PrintError);
    if (!flow) {
      SetLomHost(nullptr);
      return 2;
    }
    // The current flow's name is taken before any flow of the file is loaded below.
    const std::string current = flow->FCurrentFlowNodeName;
    bool anyConfig = false;
    for (const std::string& name : flow->FlowNames()) {
      // A flow that does not load is listed with its error, and the listing goes on with the next
      // one.
      if (!flow->LoadFlow(name)) {
        std::printf("%s: %s\n", Escape(name).c_str(), Escape(flow->FLastError).c_str());
        rc = 1;
        continue;
      }
      // Example line: "main (current): 3 steps, cyclic x5".
      std::printf("%s%s: %d step%s%s\n", name.c_str(), name == current ? " (current)" : "",
                  flow->FServiceCount(), flow->FServiceCount() == 1 ? "" : "s",
                  flow->FEnableCyclicRun
                      ? (", cyclic x" + std::to_string(flow->FTargetCyclicCounter)).c_str()
                      : "");
      for (int32_t i = 0; i < flow->FServiceCount(); ++i) {
        const TUDSStepModule& s = *flow->FUDSSubSteps[static_cast<size_t>(i)];
        std::string extra;
        // Download steps with loaded data also show their block and byte counts.
        if (s.FExecuteCMDType == ENUM_CMD_DOWNLOAD_FILE && s.FDownloadDataPara.HasData()) {
          extra = "  (" + Count(s.FDownloadDataPara.FHexFileBlockList->Count(), "block") + ", " +
                  Count(s.FDownloadDataPara.FHexFileBlockList->GetRealBytesNum(), "byte") + ")";
        }
        anyConfig = anyConfig || s.FUICmdType == ENUM_CMD_SELECT_FROM_CONFIG;
        // A "*" marks a step whose editor type is select-from-config but which executes as another
        // command type.
        const std::string type = std::string(FlowCommandTypeName(s.FExecuteCMDType)) +
                                 (s.FUICmdType == ENUM_CMD_SELECT_FROM_CONFIG &&
                                          s.FExecuteCMDType != ENUM_CMD_SELECT_FROM_CONFIG
                                      ? "*"
                                      : "");
        std::printf("  %2d %-26s %-14s %s  %s%s%s\n", i, s.FGetStepName().c_str(), type.c_str(),
                    s.FRequestString().c_str(), s.FPropertyString(BUS_CAN).c_str(),
                    s.FEnabled ? "" : " [disabled]", extra.c_str());
      }
    }
    // The legend is printed only if some step was taken from the configuration.
    if (anyConfig) std::printf("(* = a step taken from the module's configured services)\n");
  }
  // By now the module object has been destroyed, while the host was still the global one.
  SetLomHost(nullptr);
  return rc;
}

// Progress line on a terminal: overall commands and the running block.
std::string Bar(int pos, int max, int width) {
  // Example: pos 3 of max 10 at width 30 fills 9 cells and leaves 21 dots; with max 0 the bar is
  // all dots.
  const int filled = max > 0 ? pos * width / max : 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

// The key library of every unlock step that computes its key must be in the
// directory the executor looks in; checked before anything is sent, so that a
// flash flow does not erase the ECU and then stop at the unlock.
bool KeyLibrariesPresent(const TAutoUDSFlow& AFlow, const FlowRunOptions& o,
                         const ErrorSink& AError) {
  // Search base: --key-dir when given; else the flow file's folder without --module; else module
  // 0's directory. The option text below names the same choice in the error message.
  const std::string base = !o.keyDir.empty()  ? o.keyDir
                           : o.module.empty() ? AFlow.BaseDirectory()
                                              : GetDiagnosticConfigurationDirectory(0);
  const char* option = !o.keyDir.empty()  ? "--key-dir"
                       : o.module.empty() ? "--key-dir (default: the folder of the flow file)"
                                          : "--key-dir (default: the module directory of --module)";
  bool ok = true;
  for (const auto& s : AFlow.FUDSSubSteps) {
    // Disabled steps, other command types and steps with a constant key need no library.
    if (!s->FEnabled || s->FExecuteCMDType != ENUM_CMD_SEED_AND_KEY ||
        s->FSeedKeyPara.FIsConstKeyValue) {
      continue;
    }
    std::string name = s->FSeedKeyPara.FSeedAndKeyDllName;
    // A step taken from the configuration gets its library name from module 0's configured key
    // generator; if that lookup fails, the step is skipped here.
    if (s->FUICmdType == ENUM_CMD_SELECT_FROM_CONFIG) {
      int32_t type = 0, function = 0;
      if (!GetGenKeyDllPath(0, name, type, function)) continue;
    }
    if (name.empty()) continue;  // the step itself reports that it has none
    const fs::path lib(name);
    // Absolute names are checked where they are, relative names with a folder are resolved against
    // base, and bare names are looked for in base itself.
    fs::path dir = lib.is_absolute()       ? lib.parent_path()
                   : lib.has_parent_path() ? fs::path(base) / lib.parent_path()
                                           : fs::path(base);
    dir = dir.lexically_normal();
    // Drops the empty last element a trailing slash leaves: "keys/" stays "keys/" after
    // normalizing, its filename is empty, and it becomes "keys".
    if (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
    std::error_code ec;
    if (fs::is_regular_file(dir / lib.filename(), ec)) continue;
    AError("step " + Escape(s->FStepName) + ": key library " + Escape(lib.filename().string()) +
           " not found in " + Escape(dir.string()) + " (set the directory with " + option + ")");
    // Every missing library is reported before returning, not only the first.
    ok = false;
  }
  return ok;
}

// Exit codes come from RunFlowOn. On 2 it returns before any report or dump is written; a failed
// report or dump turns a pass into 1.
int RunFlow(FlowOptions& o) {
  Target t;
  // The target opens now; RunFlowOn attaches module 0 to it later.
  if (!OpenTarget(o.common, t, !o.trace, ClientFrom::Later)) return 2;
  // The progress bar is drawn only on a terminal and only without --no-progress.
  const bool tty = isatty(STDOUT_FILENO) != 0 && !o.noProgress;
  std::mutex printMu;
  // Lines come from the loop thread and from this one, and the mutex keeps them from interleaving.
  // On a terminal the escape first erases the progress bar drawn on the same line.
  auto printLine = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(printMu);
    if (tty) std::printf("\r\033[K");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  InterruptHandler interrupt;
  FlowObserver observer;
  observer.line = printLine;
  observer.error = PrintError;
  observer.command = [&](const std::string& AName, bool AOk, int32_t, const std::string& AText) {
    printLine(AOk ? "[ ok ] " + AName : "[FAIL] " + AName + ": " + AText);
  };
  if (tty) {
    // The bar is redrawn in place with a carriage return and no newline; the next printLine erases
    // it.
    observer.progress = [&](const FlowProgress& p) {
      std::string line = Bar(p.position, p.max, 30) + " " + std::to_string(p.position) + "/" +
                         std::to_string(p.max);
      if (p.blockVisible) line += "  block " + Bar(p.blockPosition, p.blockMax, 20);
      std::lock_guard<std::mutex> g(printMu);
      std::printf("\r\033[K%s", line.c_str());
      std::fflush(stdout);
    };
  }
  observer.interrupted = [&interrupt] { return interrupt.Interrupted(); };
  // The run options take the bus and the ECU memory check from the common options.
  o.run.bus = o.common.bus;
  o.run.checkEcuMemory = !o.common.noEcu;
  TFlowRunReport report;
  int exitCode = RunFlowOn(t, o.run, observer, report);
  if (exitCode == 2) return exitCode;
  if (!o.report.empty()) {
    std::string why;
    if (report.Save(o.report, &why)) {
      printLine("report written to " + o.report);
    } else {
      std::fprintf(stderr, "error: --report: %s\n", why.c_str());
      if (exitCode == 0) exitCode = 1;
    }
  }
  if (!cli::WriteEcuDump(o.common, t) && exitCode == 0) exitCode = 1;
  return exitCode;
}

constexpr const char* kModuleHelp =
    "data directory of the host: the flow runs in module 0, whose configured services and "
    "data files are in DIR/Diagnostic/Diagnostic/ (default: a temporary module holding "
    "copies of the data files the flow file names)";

}  // namespace

// Needs the global host to be a lomhost::HostServices, whose main loop carries the module's
// events. Returns 2 for setup errors, 130 when aborted, 0 only for a completed flow, else 1.
int RunFlowOn(Target& t, const FlowRunOptions& o, const FlowObserver& AObserver,
              TFlowRunReport& report) {
  const auto error = [&](const std::string& AText) {
    if (AObserver.error) AObserver.error(AText);
  };
  const auto printLine = [&](const std::string& AText) {
    if (AObserver.line) AObserver.line(AText);
  };
  auto* host = dynamic_cast<lomhost::HostServices*>(LomHost());
  if (host == nullptr) {
    error("no host");
    return 2;
  }
  // Module 0 as a window has it, with the bus and addresses of the options.
  TModuleController controller(Basic_Normal, &host->Loop());
  // Whenever module 0 loads its configuration, the target's settings are applied to it.
  controller.SetConfigurationHook([&t](TUDSDataManage& AModule) { t.ApplyToConfiguration(AModule); });
  controller.SetAnnounceTransportRefresh(false);
  FlowModule module;
  if (!module.Open(*host, o.module, o.file, error, &controller)) return 2;
  {
    std::string why;
    if (!t.AttachModule(controller.UDSHandle(), &why)) {
      error(why);
      return 2;
    }
  }
  auto flow = OpenFlowFile(o.file, error);
  if (!flow) return 2;
  // The flow is --flow, else the file's current flow, else the file's first flow, and it must
  // exist in the file.
  std::string name = o.flow.empty() ? flow->FCurrentFlowNodeName : o.flow;
  const auto names = flow->FlowNames();
  if (name.empty() && !names.empty()) name = names.front();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    error(o.file + " has no flow '" + name + "'");
    return 2;
  }
  if (!flow->LoadFlow(name)) {
    error(Escape(flow->FLastError));
    return 2;
  }
  // Checked before the loop starts, so a missing library stops the run before any request goes
  // out.
  if (!KeyLibrariesPresent(*flow, o, error)) return 2;

  // From here on, module events and posted work run on the loop while this thread waits below.
  host->Loop().Start();
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu

  int exitCode = 1;
  {
    TUDSAppLayer& executor = *controller.Executor();
    // Key libraries: the given directory; else the module's own directory, or
    // beside the flow file when no module is given.
    if (!o.keyDir.empty()) {
      // The given directory gets a trailing slash; flow->BaseDirectory() is passed as it is.
      executor.SetKeyLibraryDirectory(o.keyDir + "/");
    } else if (o.module.empty()) {
      executor.SetKeyLibraryDirectory(flow->BaseDirectory());
    }
    // The module's events arrive on the main loop in the order they happened:
    // the flow's closing line comes before the end of the run.
    const int32_t listener = controller.AddListener([&](const TModuleEvent& e) {
      // Only log lines above warning level that start with "Test Flow" are printed here. The end
      // of the FlowRunning state is what wakes the waiting loop.
      if (e.FKind == TModuleEventKind::Log) {
        // Command results go to the command observer, errors and warnings to
        // the host's log.
        if (e.FLevel > LVL_WARNING && e.FText.rfind("Test Flow", 0) == 0) {
          printLine(Escape(e.FText));
        }
      } else if (e.FKind == TModuleEventKind::State && e.FState == TModuleState::FlowRunning &&
                 !e.FOn) {
        // ended is set under mu and notified, so the wait returns without sitting out its 100 ms.
        std::lock_guard<std::mutex> g(mu);
        ended = true;
        cv.notify_all();
      }
    });
    bool registered = false;  // written on the main loop before the run can end
    // Registration and the start run on the loop, as the executor's other work does.
    host->Loop().Post([&] {
      registered = RegisterFlowCommands(executor, *flow, {});
      for (const auto& node : executor.Commands()) {
        const std::string display = node->FDisplayName();
        // Each command reports its result to the observer under its display name, and a failure
        // carries the text for its result code.
        node->FExtractFunction = [&, display](bool ok, const uint8_t*, int32_t, int32_t result) {
          if (AObserver.command) {
            AObserver.command(display, ok, result, ok ? std::string() : FlowResultText(result));
          }
        };
      }
      // The report attaches before StartTest, so it sees the first command.
      if (registered) {
        report.Attach(executor, *flow, name, o.bus);
        executor.StartTest();
      }
      // With nothing to run no FlowRunning event will come, so the wait is ended here.
      if (!registered || executor.CommandCount() == 0) {
        std::lock_guard<std::mutex> g(mu);
        ended = true;
        cv.notify_all();
      }
    });
    printLine("flow " + name + " from " + o.file + " on " + o.bus);
    bool aborting = false;
    std::string abortedStep;  // guarded by mu
    // o.timeoutS bounds the whole run; an abort can only shorten this deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutS);
    std::unique_lock<std::mutex> lock(mu);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // Wakes at least every 100 ms to poll for interrupts and progress.
      cv.wait_for(lock, std::chrono::milliseconds(100));
      if (!ended && !aborting && AObserver.interrupted) {
        // The interrupt callback runs without the lock, so it may take locks of its own.
        lock.unlock();
        const bool interrupted = AObserver.interrupted();
        lock.lock();
        // Only the first interrupt starts an abort; aborting keeps this branch from running again,
        // and a second signal exits in OnInterrupt.
        if (interrupted && !ended) {
          aborting = true;
          lock.unlock();
          printLine("interrupted: aborting the flow (interrupt again to quit at once)");
          // The current step is read on the loop before StopTest and stored under mu for the final
          // message.
          host->Loop().Post([&] {
            const TUDSCMDExeNode* node = executor.currentStep();
            {
              std::lock_guard<std::mutex> g(mu);
              abortedStep = node != nullptr ? node->FDisplayName() : std::string();
            }
            executor.StopTest();
          });
          lock.lock();
          // Example: 600 s left when interrupted becomes 30 s, while a deadline already nearer
          // stays as it is.
          deadline = std::min(
              deadline, std::chrono::steady_clock::now() + std::chrono::seconds(kAbortGraceS));
          continue;
        }
      }
      if (AObserver.progress && !ended) {
        // The observer runs without the lock: it may take its own.
        const FlowProgress p{executor.ProgressPosition(), executor.ProgressMax(),
                             executor.SubProgressVisible(), executor.SubProgressPosition(),
                             executor.SubProgressMax()};
        lock.unlock();
        AObserver.progress(p);
        lock.lock();
      }
    }
    // Leaving the loop with ended still false means the deadline passed.
    const bool timedOut = !ended;
    // The step name is copied while mu is still held.
    const std::string stepText = abortedStep;
    lock.unlock();
    if (timedOut) {
      // StopTest is posted and given 500 ms on the loop before the loop is stopped.
      host->Loop().Post([&] { executor.StopTest(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      printLine(aborting
                    ? "error: the flow did not stop within " + std::to_string(kAbortGraceS) + " s"
                    : "error: the flow did not end within " + std::to_string(o.timeoutS) + " s");
    }
    host->Loop().Stop();
    // The report is finished from the executor's final outcome only after the loop has stopped.
    report.Finish(executor.Outcome(), 0);
    if (aborting) {
      printLine("aborted at step " + (stepText.empty() ? std::string("(none)") : stepText));
      exitCode = 130;
    }
    // A pass needs all four: commands registered, outcome Completed, no timeout and no abort; an
    // abort keeps 130.
    if (registered && executor.Outcome() == TFlowOutcome::Completed && !timedOut && !aborting) {
      exitCode = 0;
    }
    if (!registered) printLine("error: the flow could not be turned into commands");
    // The listeners above refer to this function's state; the module outlives it.
    controller.RemoveListener(listener);
    // The commands' result callbacks capture this function's locals by reference; clearing the
    // list drops them before those locals go away.
    executor.ClearUDSList();
  }

  // With the in-process ECU, the flashed blocks must be in its memory.
  if (exitCode == 0 && o.checkEcuMemory) {
    // The valid blocks of each enabled download step are read back from the ECU at their mapped
    // address and compared byte for byte.
    for (const auto& s : flow->FUDSSubSteps) {
      if (!s->FEnabled || s->FExecuteCMDType != ENUM_CMD_DOWNLOAD_FILE) continue;
      const THexDataBlockList& list = *s->FDownloadDataPara.FHexFileBlockList;
      size_t checked = 0;
      for (const THexDataBlock& b : list.FBlocks) {
        if (!b.FValid) continue;
        if (t.EcuMemory(b.GetMappedAddress(), b.GetLength()) != b.FData) {
          // The address is printed in decimal.
          printLine(s->FStepName + ": the ECU's memory differs from the block at " +
                    std::to_string(b.GetMappedAddress()));
          exitCode = 1;
        }
        ++checked;
      }
      // A step's success line is printed only while no block has differed so far.
      if (exitCode == 0) {
        printLine(s->FStepName + ": the ECU holds " +
                  (checked == 1 ? std::string("the block") : "all " + Count(checked, "block")) +
                  " byte for byte");
      }
    }
  }
  printLine(exitCode == 0 ? "flow passed" : exitCode == 130 ? "flow ABORTED" : "flow FAILED");
  return exitCode;
}

void RegisterFlowCommands(CLI::App& app) {
  auto* flowCmd = app.add_subcommand("flow", "diagnostic flows: list or run the flows of a file");
  flowCmd->require_subcommand(1);

  auto listFile = std::make_shared<std::string>();
  auto listModule = std::make_shared<std::string>();
  auto* list = flowCmd->add_subcommand("list", "list the flows of a flow file and their steps");
  list->add_option("file", *listFile, "flow file (XML)")->required();
  list->add_option("--module", *listModule, kModuleHelp);
  // The exit code leaves parsing as a CLI::RuntimeError carrying it.
  list->callback(
      [listFile, listModule] { throw CLI::RuntimeError(RunList(*listFile, *listModule)); });

  // The options live in a shared pointer, so the callback, which runs after this function returns,
  // still reaches them.
  auto o = std::make_shared<FlowOptions>();
  auto* run = flowCmd->add_subcommand("run", "run a flow against the ECU");
  AddCommon(run, o->common);
  // AddEcuDump adds the dump options that WriteEcuDump uses after the run.
  cli::AddEcuDump(run, o->common);
  run->add_option("file", o->run.file, "flow file (XML)")->required();
  run->add_option("--flow", o->run.flow, "flow to run (default: the file's current flow)");
  run->add_option("--module", o->run.module, kModuleHelp);
  run->add_option("--key-dir", o->run.keyDir,
                  "directory of the key-generator libraries (default: the module's directory "
                  "with --module, else beside the flow file)");
  run->add_option("--timeout", o->run.timeoutS, "give up after this many seconds")
      ->capture_default_str();
  run->add_option("--report", o->report,
                  "write the run's report (every step's result, time and answer) to FILE: JSON "
                  "when FILE ends in .json, else text");
  run->add_flag("--trace", o->trace, "print every request and response");
  run->add_flag("--no-progress", o->noProgress, "no progress bar even on a terminal");
  run->callback([o] { throw CLI::RuntimeError(RunFlow(*o)); });
}

}  // namespace cli
