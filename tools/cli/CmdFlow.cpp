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
static_assert(std::atomic<int>::is_always_lock_free);

void OnInterrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) _exit(130);
}

// Installs OnInterrupt for SIGINT and SIGTERM while it lives.
class InterruptHandler {
 public:
  InterruptHandler() {
    g_interrupts.store(0);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~InterruptHandler() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;
  bool Interrupted() const { return g_interrupts.load() > 0; }

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// How long an aborted flow may take to stop (a block transfer stops between two
// requests; a request waits for its answer at most P2*).
constexpr int kAbortGraceS = 30;

struct FlowOptions {
  Common common;
  std::string file;
  std::string flow;
  std::string keyDir;
  std::string module;
  std::string report;
  int timeoutS = 600;
  bool trace = false;
  bool noProgress = false;
};

// The diagnostic module (index 0) a flow runs in: its directory holds the data
// files of download steps, and its configured services are what steps taken from
// the configuration refer to.
class FlowModule {
 public:
  FlowModule() = default;
  FlowModule(const FlowModule&) = delete;
  FlowModule& operator=(const FlowModule&) = delete;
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
  bool Open(lomhost::HostServices& AHost, const std::string& ADataDir,
            const std::string& AFlowFile, TModuleController* AController = nullptr) {
    std::error_code ec;
    if (!ADataDir.empty()) {
      if (!fs::is_directory(ADataDir, ec)) {
        std::fprintf(stderr, "error: --module %s: no such directory\n", ADataDir.c_str());
        return false;
      }
      AHost.Paths().SetDynamicPath(fs::absolute(ADataDir, ec).string());
    } else {
      std::string pattern = (fs::temp_directory_path(ec) / "fennick-flow-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "error: cannot create a temporary module directory\n");
        return false;
      }
      temp_ = pattern;
      AHost.Paths().SetDynamicPath(temp_);
    }
    const std::string dir = GetDiagnosticConfigurationDirectory(0);
    if (dir.empty()) return false;
    if (ADataDir.empty() && !StageDataFiles(AFlowFile, dir)) return false;
    if (AController != nullptr) {
      // The module controller makes module 0: its data manager, diagnostic module
      // and executor, wired as in a window.
      if (!ADataDir.empty() && !Readable(GetDiagnosticConfigurationFile(0))) return false;
      controller_ = AController;
      if (!AController->LoadIni() || AController->ModuleIndex() != 0 ||
          AController->Executor() == nullptr) {
        std::fprintf(stderr, "error: module 0 is not available\n");
        return false;
      }
      return true;
    }
    TUDSDataManage* manager = ApplyNewFormDataModule(Basic_Normal);
    registered_ = manager != nullptr;
    if (manager == nullptr || manager->FFormIndex() != 0) {
      std::fprintf(stderr, "error: module 0 is not available\n");
      return false;
    }
    if (!ADataDir.empty() && !manager->LoadIni()) {
      std::fprintf(stderr, "error: cannot read %s\n", manager->FConfigFile().c_str());
      return false;
    }
    return true;
  }

 private:
  // Copies the data file of every download step of the flow file into ADir.
  static bool StageDataFiles(const std::string& AFlowFile, const std::string& ADir) {
    pugi::xml_document doc;
    if (!doc.load_file(AFlowFile.c_str())) return true;  // the flow loader reports it
    const fs::path base = fs::path(AFlowFile).parent_path();
    for (const pugi::xpath_node& n : doc.select_nodes("//TDownloadCMD0[@hexFilepath]")) {
      const std::string name = n.node().attribute("hexFilepath").value();
      if (name.empty()) continue;
      const fs::path source = fs::path(name).is_absolute() ? fs::path(name) : base / name;
      std::error_code ec;
      if (!fs::is_regular_file(source, ec)) {
        // The step's load fails on it; say where it was looked for.
        std::fprintf(stderr,
                     "error: data file %s not found: %s (names are relative to the flow file's "
                     "folder %s)\n",
                     Escape(name).c_str(), Escape(source.lexically_normal().string()).c_str(),
                     Escape(base.empty() ? "." : base.string()).c_str());
        continue;
      }
      fs::copy_file(source, fs::path(ADir) / source.filename(),
                    fs::copy_options::overwrite_existing, ec);
      if (ec) {
        std::fprintf(stderr, "error: cannot copy %s: %s\n", source.c_str(), ec.message().c_str());
        return false;
      }
    }
    return true;
  }

  static bool Readable(const std::string& AFile) {
    std::ifstream in(AFile);
    if (in.good()) return true;
    std::fprintf(stderr, "error: cannot read %s\n", AFile.c_str());
    return false;
  }

  std::string temp_;
  bool registered_ = false;
  TModuleController* controller_ = nullptr;
};

// Opens the flow file; nullptr after printing why.
std::unique_ptr<TAutoUDSFlow> OpenFlowFile(const std::string& file) {
  if (!std::filesystem::exists(file)) {
    std::fprintf(stderr, "error: %s: no such file\n", file.c_str());
    return nullptr;
  }
  auto flow = std::make_unique<TAutoUDSFlow>(0, file);
  if (!flow->FLastError.empty()) {
    std::fprintf(stderr, "error: %s\n", flow->FLastError.c_str());
    return nullptr;
  }
  return flow;
}

int RunList(const std::string& file, const std::string& moduleDir) {
  lomhost::HostServices host;  // the data-file parser for download steps
  HostLog log(host);
  SetLomHost(&host);
  int rc = 0;
  {
    FlowModule module;
    if (!module.Open(host, moduleDir, file)) {
      SetLomHost(nullptr);
      return 2;
    }
    auto flow = OpenFlowFile(file);
    if (!flow) {
      SetLomHost(nullptr);
      return 2;
    }
    const std::string current = flow->FCurrentFlowNodeName;
    bool anyConfig = false;
    for (const std::string& name : flow->FlowNames()) {
      if (!flow->LoadFlow(name)) {
        std::printf("%s: %s\n", Escape(name).c_str(), Escape(flow->FLastError).c_str());
        rc = 1;
        continue;
      }
      std::printf("%s%s: %d step%s%s\n", name.c_str(), name == current ? " (current)" : "",
                  flow->FServiceCount(), flow->FServiceCount() == 1 ? "" : "s",
                  flow->FEnableCyclicRun
                      ? (", cyclic x" + std::to_string(flow->FTargetCyclicCounter)).c_str()
                      : "");
      for (int32_t i = 0; i < flow->FServiceCount(); ++i) {
        const TUDSStepModule& s = *flow->FUDSSubSteps[static_cast<size_t>(i)];
        std::string extra;
        if (s.FExecuteCMDType == ENUM_CMD_DOWNLOAD_FILE && s.FDownloadDataPara.HasData()) {
          extra = "  (" + Count(s.FDownloadDataPara.FHexFileBlockList->Count(), "block") + ", " +
                  Count(s.FDownloadDataPara.FHexFileBlockList->GetRealBytesNum(), "byte") + ")";
        }
        anyConfig = anyConfig || s.FUICmdType == ENUM_CMD_SELECT_FROM_CONFIG;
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
    if (anyConfig) std::printf("(* = a step taken from the module's configured services)\n");
  }
  SetLomHost(nullptr);
  return rc;
}

// Progress line on a terminal: overall commands and the running block.
std::string Bar(int pos, int max, int width) {
  const int filled = max > 0 ? pos * width / max : 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

// The key library of every unlock step that computes its key must be in the
// directory the executor looks in; checked before anything is sent, so that a
// flash flow does not erase the ECU and then stop at the unlock.
bool KeyLibrariesPresent(const TAutoUDSFlow& AFlow, const FlowOptions& o) {
  const std::string base = !o.keyDir.empty()  ? o.keyDir
                           : o.module.empty() ? AFlow.BaseDirectory()
                                              : GetDiagnosticConfigurationDirectory(0);
  const char* option = !o.keyDir.empty()  ? "--key-dir"
                       : o.module.empty() ? "--key-dir (default: the folder of the flow file)"
                                          : "--key-dir (default: the module directory of --module)";
  bool ok = true;
  for (const auto& s : AFlow.FUDSSubSteps) {
    if (!s->FEnabled || s->FExecuteCMDType != ENUM_CMD_SEED_AND_KEY ||
        s->FSeedKeyPara.FIsConstKeyValue) {
      continue;
    }
    std::string name = s->FSeedKeyPara.FSeedAndKeyDllName;
    if (s->FUICmdType == ENUM_CMD_SELECT_FROM_CONFIG) {
      int32_t type = 0, function = 0;
      if (!GetGenKeyDllPath(0, name, type, function)) continue;
    }
    if (name.empty()) continue;  // the step itself reports that it has none
    const fs::path lib(name);
    fs::path dir = lib.is_absolute()       ? lib.parent_path()
                   : lib.has_parent_path() ? fs::path(base) / lib.parent_path()
                                           : fs::path(base);
    dir = dir.lexically_normal();
    if (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
    std::error_code ec;
    if (fs::is_regular_file(dir / lib.filename(), ec)) continue;
    std::fprintf(stderr,
                 "error: step %s: key library %s not found in %s (set the directory with %s)\n",
                 Escape(s->FStepName).c_str(), Escape(lib.filename().string()).c_str(),
                 Escape(dir.string()).c_str(), option);
    ok = false;
  }
  return ok;
}

int RunFlow(const FlowOptions& o) {
  Target t;
  if (!OpenTarget(o.common, t, !o.trace, ClientFrom::Later)) return 2;
  auto* host = dynamic_cast<lomhost::HostServices*>(LomHost());
  if (host == nullptr) {
    std::fprintf(stderr, "error: no host\n");
    return 2;
  }
  // Module 0 as a window has it, with the bus and addresses of the options.
  TModuleController controller(Basic_Normal, &host->Loop());
  controller.SetConfigurationHook([&t](TUDSDataManage& AModule) { t.ApplyToConfiguration(AModule); });
  controller.SetAnnounceTransportRefresh(false);
  FlowModule module;
  if (!module.Open(*host, o.module, o.file, &controller)) return 2;
  {
    std::string error;
    if (!t.AttachModule(controller.UDSHandle(), &error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 2;
    }
  }
  auto flow = OpenFlowFile(o.file);
  if (!flow) return 2;
  std::string name = o.flow.empty() ? flow->FCurrentFlowNodeName : o.flow;
  const auto names = flow->FlowNames();
  if (name.empty() && !names.empty()) name = names.front();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    std::fprintf(stderr, "error: %s has no flow '%s'\n", o.file.c_str(), name.c_str());
    return 2;
  }
  if (!flow->LoadFlow(name)) {
    std::fprintf(stderr, "error: %s\n", Escape(flow->FLastError).c_str());
    return 2;
  }
  if (!KeyLibrariesPresent(*flow, o)) return 2;

  host->Loop().Start();
  const bool tty = isatty(STDOUT_FILENO) != 0 && !o.noProgress;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  int failures = 0;
  auto printLine = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    if (tty) std::printf("\r\033[K");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };

  int exitCode = 1;
  TFlowRunReport report;
  {
    TUDSAppLayer& executor = *controller.Executor();
    // Key libraries: the given directory; else the module's own directory, or
    // beside the flow file when no module is given.
    if (!o.keyDir.empty()) {
      executor.SetKeyLibraryDirectory(o.keyDir + "/");
    } else if (o.module.empty()) {
      executor.SetKeyLibraryDirectory(flow->BaseDirectory());
    }
    // The module's events arrive on the main loop in the order they happened:
    // the flow's closing line comes before the end of the run.
    const int32_t listener = controller.AddListener([&](const TModuleEvent& e) {
      if (e.FKind == TModuleEventKind::Log) {
        // Command results are printed by the completion listeners, errors and
        // warnings by the host's log on stderr.
        if (e.FLevel > LVL_WARNING && e.FText.rfind("Test Flow", 0) == 0) {
          printLine(Escape(e.FText));
        }
      } else if (e.FKind == TModuleEventKind::State && e.FState == TModuleState::FlowRunning &&
                 !e.FOn) {
        std::lock_guard<std::mutex> g(mu);
        ended = true;
        cv.notify_all();
      }
    });
    bool registered = false;
    host->Loop().Post([&] {
      registered = RegisterFlowCommands(executor, *flow, {});
      for (const auto& node : executor.Commands()) {
        const std::string display = node->FDisplayName();
        node->FExtractFunction = [&, display](bool ok, const uint8_t*, int32_t, int32_t result) {
          if (ok) {
            printLine("[ ok ] " + display);
          } else {
            ++failures;
            printLine("[FAIL] " + display + ": " + FlowResultText(result));
          }
        };
      }
      if (registered) {
        report.Attach(executor, *flow, name, o.common.bus);
        executor.StartTest();
      }
      if (!registered || executor.CommandCount() == 0) {
        std::lock_guard<std::mutex> g(mu);
        ended = true;
        cv.notify_all();
      }
    });
    printLine("flow " + name + " from " + o.file + " on " + o.common.bus);
    InterruptHandler interrupt;
    bool aborting = false;
    std::string abortedStep;  // guarded by mu
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutS);
    std::unique_lock<std::mutex> lock(mu);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      cv.wait_for(lock, std::chrono::milliseconds(100));
      if (!ended && !aborting && interrupt.Interrupted()) {
        aborting = true;
        lock.unlock();
        printLine("interrupted: aborting the flow (interrupt again to quit at once)");
        host->Loop().Post([&] {
          const TUDSCMDExeNode* node = executor.currentStep();
          {
            std::lock_guard<std::mutex> g(mu);
            abortedStep = node != nullptr ? node->FDisplayName() : std::string();
          }
          executor.StopTest();
        });
        lock.lock();
        deadline = std::min(deadline,
                            std::chrono::steady_clock::now() + std::chrono::seconds(kAbortGraceS));
        continue;
      }
      if (tty && !ended) {
        std::string line = Bar(executor.ProgressPosition(), executor.ProgressMax(), 30) + " " +
                           std::to_string(executor.ProgressPosition()) + "/" +
                           std::to_string(executor.ProgressMax());
        if (executor.SubProgressVisible()) {
          line += "  block " + Bar(executor.SubProgressPosition(), executor.SubProgressMax(), 20);
        }
        std::printf("\r\033[K%s", line.c_str());
        std::fflush(stdout);
      }
    }
    const bool timedOut = !ended;
    const std::string stepText = abortedStep;
    lock.unlock();
    if (timedOut) {
      host->Loop().Post([&] { executor.StopTest(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      printLine(aborting
                    ? "error: the flow did not stop within " + std::to_string(kAbortGraceS) + " s"
                    : "error: the flow did not end within " + std::to_string(o.timeoutS) + " s");
    }
    host->Loop().Stop();
    report.Finish(executor.Outcome(), 0);
    if (aborting) {
      printLine("aborted at step " + (stepText.empty() ? std::string("(none)") : stepText));
      exitCode = 130;
    }
    if (registered && executor.Outcome() == TFlowOutcome::Completed && !timedOut && !aborting) {
      exitCode = 0;
    }
    if (!registered) printLine("error: the flow could not be turned into commands");
    // The listeners above refer to this function's state; the module outlives it.
    controller.RemoveListener(listener);
    executor.ClearUDSList();
  }

  // With the in-process ECU, the flashed blocks must be in its memory.
  if (exitCode == 0 && !o.common.noEcu) {
    for (const auto& s : flow->FUDSSubSteps) {
      if (!s->FEnabled || s->FExecuteCMDType != ENUM_CMD_DOWNLOAD_FILE) continue;
      const THexDataBlockList& list = *s->FDownloadDataPara.FHexFileBlockList;
      size_t checked = 0;
      for (const THexDataBlock& b : list.FBlocks) {
        if (!b.FValid) continue;
        if (t.EcuMemory(b.GetMappedAddress(), b.GetLength()) != b.FData) {
          printLine(s->FStepName + ": the ECU's memory differs from the block at " +
                    std::to_string(b.GetMappedAddress()));
          exitCode = 1;
        }
        ++checked;
      }
      if (exitCode == 0) {
        printLine(s->FStepName + ": the ECU holds " +
                  (checked == 1 ? std::string("the block") : "all " + Count(checked, "block")) +
                  " byte for byte");
      }
    }
  }
  printLine(exitCode == 0 ? "flow passed" : exitCode == 130 ? "flow ABORTED" : "flow FAILED");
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

void RegisterFlowCommands(CLI::App& app) {
  auto* flowCmd = app.add_subcommand("flow", "diagnostic flows: list or run the flows of a file");
  flowCmd->require_subcommand(1);

  auto listFile = std::make_shared<std::string>();
  auto listModule = std::make_shared<std::string>();
  auto* list = flowCmd->add_subcommand("list", "list the flows of a flow file and their steps");
  list->add_option("file", *listFile, "flow file (XML)")->required();
  list->add_option("--module", *listModule, kModuleHelp);
  list->callback(
      [listFile, listModule] { throw CLI::RuntimeError(RunList(*listFile, *listModule)); });

  auto o = std::make_shared<FlowOptions>();
  auto* run = flowCmd->add_subcommand("run", "run a flow against the ECU");
  AddCommon(run, o->common);
  cli::AddEcuDump(run, o->common);
  run->add_option("file", o->file, "flow file (XML)")->required();
  run->add_option("--flow", o->flow, "flow to run (default: the file's current flow)");
  run->add_option("--module", o->module, kModuleHelp);
  run->add_option("--key-dir", o->keyDir,
                  "directory of the key-generator libraries (default: the module's directory "
                  "with --module, else beside the flow file)");
  run->add_option("--timeout", o->timeoutS, "give up after this many seconds")->capture_default_str();
  run->add_option("--report", o->report,
                  "write the run's report (every step's result, time and answer) to FILE: JSON "
                  "when FILE ends in .json, else text");
  run->add_flag("--trace", o->trace, "print every request and response");
  run->add_flag("--no-progress", o->noProgress, "no progress bar even on a terminal");
  run->callback([o] { throw CLI::RuntimeError(RunFlow(*o)); });
}

}  // namespace cli
