// What a flow run did, step by step: each executor command's result, time and
// answer, collected from the commands' completion listeners while the run goes
// on (so a window can show them in the step's row) and written afterwards as
// JSON and as plain text.
//
// Threads: the executor reports completions on the host's main loop; readers
// take copies under the report's lock, so any thread may read. Attach on the
// main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flows/UDSAppLayer.h"

// "single", "config", "seed-and-key", "tester-present", "download", "routine".
const char* FlowCommandTypeName(ECMDType AType);

enum class TFlowRecordState { NotRun, Running, Passed, Failed };
// "Not run", "Running", "Passed", "Failed".
const char* FlowRecordStateText(TFlowRecordState AState);

struct TFlowCommandRecord {
  std::string FName;  // the command's display name ("Flash:[Block0]ReqDownload")
  TFlowRecordState FState = TFlowRecordState::NotRun;
  int32_t FResult = 0;         // result code of the last attempt
  std::string FResultText;     // its meaning ("" when it passed)
  uint64_t FStartMs = 0;       // of the last attempt, from the start of the run
  uint64_t FDurationMs = 0;    // of the last attempt
  int32_t FAttempts = 0;       // attempts over the whole run (retries, cyclic runs)
  int32_t FFailures = 0;       // of them, failed
  std::vector<uint8_t> FAnswer;  // the last answer's first kMaxAnswerBytes bytes
  uint32_t FAnswerLength = 0;    // the last answer's whole length
};

struct TFlowStepRecord {
  int32_t FIndex = 0;
  std::string FName;
  std::string FType;
  std::string FRequest;
  bool FEnabled = true;
  std::vector<TFlowCommandRecord> FCommands;

  // Failed when a command failed, Running while some ran and others wait,
  // Passed when all passed, else not run.
  TFlowRecordState State() const;
  // The time of the step's commands' last attempts together.
  uint64_t DurationMs() const;
  // The command that finished last (its answer is the step's answer), or null.
  const TFlowCommandRecord* LastFinished() const;
};

class TFlowRunReport {
 public:
  // Bytes of an answer the report keeps (its whole length is kept too).
  static constexpr size_t kMaxAnswerBytes = 256;

  // Starts a report for the commands now registered in AExecutor from AFlow's
  // loaded steps: every command's completion listener is wrapped (the listener
  // it had is still called first). AFlowName and ABus describe the run in the
  // report. Call on the main loop, after registration and before StartTest.
  void Attach(TUDSAppLayer& AExecutor, const TAutoUDSFlow& AFlow, const std::string& AFlowName,
              const std::string& ABus);
  // The run ended with AOutcome after ACycles completed runs (cyclic flows).
  void Finish(TFlowOutcome AOutcome, int32_t ACycles);

  bool Empty() const;
  std::vector<TFlowStepRecord> Steps() const;
  // The record of step AIndex of the flow; false when the report has none.
  bool Step(int32_t AIndex, TFlowStepRecord& ARecord) const;
  TFlowOutcome Outcome() const;

  std::string ToJson() const;
  std::string ToText() const;
  // Writes the report to APath, as JSON when the name ends in ".json", else as
  // text. The file is written beside its target and renamed, so a failed write
  // leaves what was there. False with the cause in *AError.
  bool Save(const std::string& APath, std::string* AError) const;

 private:
  // The report's data lives as long as the longest of the report and the
  // listeners it gave the executor's commands.
  struct TData {
    std::mutex FLock;
    std::string FFlowName, FFlowFile, FBus;
    std::string FStartedAt;  // local wall-clock time of the start
    uint64_t FStartMs = 0, FEndMs = 0;
    TFlowOutcome FOutcome = TFlowOutcome::None;
    int32_t FCycles = 0;
    std::vector<TFlowStepRecord> FSteps;
  };
  static void OnCompleted(TData& AData, size_t AStep, size_t ACommand, uint64_t AStartedMs,
                          bool ASuccess, const uint8_t* AAnswer, int32_t ALength,
                          int32_t AResult);

  std::shared_ptr<TData> Data() const;

  mutable std::mutex FSwapLock;  // guards FData (the pointer)
  std::shared_ptr<TData> FData = std::make_shared<TData>();
};
