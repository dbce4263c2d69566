#include "tools/cli/CmdFlow.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "flows/AutoUDSFlow.h"
#include "flows/UDSAppLayer.h"
#include "host/HostServices.h"
#include "lomhost/services/LomHostServices.h"
#include "tools/cli/Options.h"
#include "tools/cli/Target.h"

namespace cli {

namespace {

const char* const kTypeNames[ENUM_CMD_NUMBER] = {"single",        "config",   "seed-and-key",
                                                  "tester-present", "download", "routine"};

struct FlowOptions {
  Common common;
  std::string file;
  std::string flow;
  std::string keyDir;
  int timeoutS = 600;
  bool trace = false;
  bool noProgress = false;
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

int RunList(const std::string& file) {
  lomhost::HostServices host;  // the data-file parser for download steps
  SetLomHost(&host);
  int rc = 0;
  {
    auto flow = OpenFlowFile(file);
    if (!flow) {
      SetLomHost(nullptr);
      return 2;
    }
    const std::string current = flow->FCurrentFlowNodeName;
    for (const std::string& name : flow->FlowNames()) {
      if (!flow->LoadFlow(name)) {
        std::printf("%s: %s\n", name.c_str(), flow->FLastError.c_str());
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
          extra = "  (" + std::to_string(s.FDownloadDataPara.FHexFileBlockList->Count()) +
                  " blocks, " +
                  std::to_string(s.FDownloadDataPara.FHexFileBlockList->GetRealBytesNum()) +
                  " bytes)";
        }
        std::printf("  %2d %-26s %-14s %s  %s%s%s\n", i, s.FGetStepName().c_str(),
                    kTypeNames[s.FExecuteCMDType], s.FRequestString().c_str(),
                    s.FPropertyString(BUS_CAN).c_str(), s.FEnabled ? "" : " [disabled]",
                    extra.c_str());
      }
    }
  }
  SetLomHost(nullptr);
  return rc;
}

int32_t BusTypeOf(const std::string& bus) {
  if (bus == "canfd") return BUS_CANFD;
  if (bus == "lin") return BUS_LIN;
  if (bus == "doip") return BUS_DOIP;
  return BUS_CAN;
}

// Progress line on a terminal: overall commands and the running block.
std::string Bar(int pos, int max, int width) {
  const int filled = max > 0 ? pos * width / max : 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

int RunFlow(const FlowOptions& o) {
  Target t;
  if (!OpenTarget(o.common, t, !o.trace)) return 2;
  auto* host = dynamic_cast<lomhost::HostServices*>(LomHost());
  if (host == nullptr) {
    std::fprintf(stderr, "error: no host\n");
    return 2;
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
    std::fprintf(stderr, "error: %s\n", flow->FLastError.c_str());
    return 2;
  }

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
  {
    TUDSAppLayer executor(0, &t.Client(), BusTypeOf(o.common.bus), &host->Loop());
    executor.SetKeyLibraryDirectory(o.keyDir.empty() ? flow->BaseDirectory() : o.keyDir + "/");
    executor.SetMessageEvent([&](const std::string& text, int32_t level) {
      // Command results are printed by the listeners; the rest when it matters.
      if (level <= LVL_WARNING || text.rfind("Test Flow", 0) == 0) printLine(text);
    });
    executor.SetRunStateEvent([&](bool running) {
      if (running) return;
      std::lock_guard<std::mutex> g(mu);
      ended = true;
      cv.notify_all();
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
      if (registered) executor.StartTest();
      if (!registered || executor.CommandCount() == 0) {
        std::lock_guard<std::mutex> g(mu);
        ended = true;
        cv.notify_all();
      }
    });
    printLine("flow " + name + " from " + o.file + " on " + o.common.bus);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutS);
    std::unique_lock<std::mutex> lock(mu);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      cv.wait_for(lock, std::chrono::milliseconds(100));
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
    lock.unlock();
    if (timedOut) {
      host->Loop().Post([&] { executor.StopTest(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      printLine("error: the flow did not end within " + std::to_string(o.timeoutS) + " s");
    }
    host->Loop().Stop();
    if (registered && executor.Outcome() == TFlowOutcome::Completed && !timedOut) exitCode = 0;
    if (!registered) printLine("error: the flow could not be turned into commands");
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
        printLine(s->FStepName + ": the ECU holds all " + std::to_string(checked) +
                  " blocks byte for byte");
      }
    }
  }
  printLine(exitCode == 0 ? "flow passed" : "flow FAILED");
  return exitCode;
}

}  // namespace

void RegisterFlowCommands(CLI::App& app) {
  auto* flowCmd = app.add_subcommand("flow", "diagnostic flows: list or run the flows of a file");
  flowCmd->require_subcommand(1);

  auto listFile = std::make_shared<std::string>();
  auto* list = flowCmd->add_subcommand("list", "list the flows of a flow file and their steps");
  list->add_option("file", *listFile, "flow file (XML)")->required();
  list->callback([listFile] { throw CLI::RuntimeError(RunList(*listFile)); });

  auto o = std::make_shared<FlowOptions>();
  auto* run = flowCmd->add_subcommand("run", "run a flow against the ECU");
  AddCommon(run, o->common);
  run->add_option("file", o->file, "flow file (XML)")->required();
  run->add_option("--flow", o->flow, "flow to run (default: the file's current flow)");
  run->add_option("--key-dir", o->keyDir,
                  "directory of the key-generator libraries (default: beside the flow file)");
  run->add_option("--timeout", o->timeoutS, "give up after this many seconds")->capture_default_str();
  run->add_flag("--trace", o->trace, "print every request and response");
  run->add_flag("--no-progress", o->noProgress, "no progress bar even on a terminal");
  run->callback([o] { throw CLI::RuntimeError(RunFlow(*o)); });
}

}  // namespace cli
