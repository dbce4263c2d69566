// fennick flow: list the flows of a flow file, and run one against an ECU with
// the flow executor (progress, each command's result, exit code 0 only when the
// run completed).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>

class TFlowRunReport;

namespace cli {

class Target;

// Adds "flow list FILE" and "flow run FILE"; they run from their parse callbacks
// and end the parse with their exit code.
void RegisterFlowCommands(CLI::App& app);

struct FlowRunOptions {
  std::string file;    // flow file (XML)
  std::string flow;    // "" = the file's current flow
  std::string keyDir;  // key-generator libraries ("" = module directory or beside the flow file)
  std::string module;  // data directory of the host ("" = a temporary module)
  std::string bus = "can";  // as the report names it
  int timeoutS = 600;
  bool checkEcuMemory = true;  // compare the flashed blocks with the in-process ECU's memory
};

// Overall commands and the running block of a flow run.
struct FlowProgress {
  int position = 0, max = 0;
  bool blockVisible = false;
  int blockPosition = 0, blockMax = 0;
};

// What a run tells while it goes on. Any member may be empty.
struct FlowObserver {
  // Lines of the run: its start, the flow's log lines, the verdict.
  std::function<void(const std::string&)> line;
  // Reasons the run cannot start, in words.
  std::function<void(const std::string&)> error;
  // Each executor command's completion, on the host's main loop: display name,
  // success, result code and its meaning ("" when it passed).
  std::function<void(const std::string&, bool, int32_t, const std::string&)> command;
  // About every 100 ms while the run goes on, on the calling thread.
  std::function<void(const FlowProgress&)> progress;
  // Polled about every 100 ms on the calling thread; true aborts the run.
  std::function<bool()> interrupted;
};

// Runs a flow in module 0 over the target (opened with ClientFrom::Later) and
// fills the report. Returns 0 when the run completed, 1 when it failed, 2 when
// it could not start (the reason went to the observer's error), 130 when aborted.
int RunFlowOn(Target& t, const FlowRunOptions& AOptions, const FlowObserver& AObserver,
              TFlowRunReport& AReport);

}  // namespace cli
