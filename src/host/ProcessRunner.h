// Running an external program (the C compiler of the build service, the ODX
// parser of the database import) as a child process of the host: an argument
// vector without a shell, captured output, a time bound and the exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TProcessRequest {
  // Program and its arguments; Argv[0] is looked up on PATH when it holds no '/'.
  // No shell is involved, so blanks, quotes or '$' in arguments reach the program as typed.
  std::vector<std::string> Argv;
  // Working directory of the child; empty = the host's own.
  std::string WorkDir;
  // The child (and every process it started) is killed when it runs longer.
  uint32_t TimeoutMs = 60000;
  // Bytes kept of each output stream; the rest is read and dropped so the child never blocks.
  size_t OutputCap = 1024 * 1024;
  // Stderr goes into StdOut, interleaved as the program wrote it (compiler messages).
  bool MergeStdErr = false;
};

enum class TProcessStatus {
  Exited,       // ran to its end; ExitCode holds the exit status
  Signalled,    // ended by a signal (ExitCode holds the signal number)
  TimedOut,     // killed after TimeoutMs
  NotFound,     // the program does not exist or is not executable
  StartFailed,  // could not be started for another reason (see Error)
};

struct TProcessResult {
  TProcessStatus Status = TProcessStatus::StartFailed;
  int32_t ExitCode = -1;
  std::string StdOut;
  std::string StdErr;
  bool OutputTruncated = false;  // at least one stream exceeded OutputCap
  uint64_t ElapsedMs = 0;
  // Words for every outcome other than exit code 0, e.g. "program 'cc' not found".
  std::string Error;

  bool Succeeded() const { return Status == TProcessStatus::Exited && ExitCode == 0; }
};

class TProcessRunner {
 public:
  virtual ~TProcessRunner() = default;
  // Runs the program to its end (or its time bound) on the calling thread.
  // Safe to call from several threads at once.
  virtual TProcessResult Run(const TProcessRequest& ARequest) = 0;
};

// Runs a program through the installed host's runner; without one the result
// is StartFailed with the reason.
TProcessResult RunExternalProgram(const TProcessRequest& ARequest);
