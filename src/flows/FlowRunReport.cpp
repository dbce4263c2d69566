/*
 * This code records one flow run per step and per executor command, then renders it as JSON or as
 * aligned text. Attach builds a new TData with one record per flow step. It then wraps each
 * matching executor node's completion callback, so that after the original callback runs,
 * OnCompleted writes timing, state, result code and a capped copy of the answer into that
 * command's record. FSwapLock guards only the shared pointer, while each TData's FLock guards its
 * contents. Every reader therefore takes the pointer via Data() first and then locks that TData.
 * Finish stamps the outcome, and Save writes the JSON or text form through a temporary file.
 */
#include "flows/FlowRunReport.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/HostServices.h"
#include "host/Ulomformatdef.h"

namespace fs = std::filesystem;

namespace {

std::string HexText(const std::vector<uint8_t>& ABytes) {
  std::string s = Byte2Hex(ABytes);
  // Byte2Hex ends every byte with a blank, so "12 34 " becomes "12 34", and an empty answer stays
  // empty.
  if (!s.empty()) s.pop_back();  // Byte2Hex ends every byte with a blank
  return s;
}

// The answer as the report shows it: its kept bytes, and "..." with the whole
// length when the answer was longer.
std::string AnswerText(const TFlowCommandRecord& ACommand) {
  std::string s = HexText(ACommand.FAnswer);
  // FAnswerLength is the full answer length, while FAnswer holds at most kMaxAnswerBytes. A
  // 300-byte answer with fewer bytes kept reads "<kept bytes> ... (300 bytes)".
  if (ACommand.FAnswerLength > ACommand.FAnswer.size()) {
    s += " ... (" + std::to_string(ACommand.FAnswerLength) + " bytes)";
  }
  return s;
}

const char* OutcomeText(TFlowOutcome AOutcome) {
  // None, and any value outside the named cases, falls through to "Not run".
  switch (AOutcome) {
    case TFlowOutcome::Running: return "Running";
    case TFlowOutcome::Completed: return "Completed";
    case TFlowOutcome::Failed: return "Failed";
    case TFlowOutcome::Terminated: return "Terminated";
    case TFlowOutcome::None: break;
  }
  return "Not run";
}

std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes into the local tm rather than a shared static buffer.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

const char* FlowCommandTypeName(ECMDType AType) {
  // Entry i names ECMDType value i, so this list has to follow the enum's order.
  static const char* const kNames[ENUM_CMD_NUMBER] = {
      "single", "config", "seed-and-key", "tester-present", "download", "routine"};
  // Values at or above ENUM_CMD_NUMBER give "unknown" instead of indexing past the table.
  return AType < ENUM_CMD_NUMBER ? kNames[AType] : "unknown";
}

const char* FlowRecordStateText(TFlowRecordState AState) {
  switch (AState) {
    case TFlowRecordState::Running: return "Running";
    case TFlowRecordState::Passed: return "Passed";
    case TFlowRecordState::Failed: return "Failed";
    case TFlowRecordState::NotRun: break;
  }
  return "Not run";
}

TFlowRecordState TFlowStepRecord::State() const {
  // Any failed command makes the step Failed at once. All commands passed gives Passed, and some
  // started gives Running; for example, 2 passed and 1 not run gives Running. A step with no
  // commands is NotRun.
  size_t passed = 0, started = 0;
  for (const TFlowCommandRecord& c : FCommands) {
    if (c.FState == TFlowRecordState::Failed) return TFlowRecordState::Failed;
    if (c.FState == TFlowRecordState::Passed) ++passed;
    if (c.FState != TFlowRecordState::NotRun) ++started;
  }
  if (!FCommands.empty() && passed == FCommands.size()) return TFlowRecordState::Passed;
  return started > 0 ? TFlowRecordState::Running : TFlowRecordState::NotRun;
}

uint64_t TFlowStepRecord::DurationMs() const {
  uint64_t sum = 0;
  // OnCompleted overwrites FDurationMs on each attempt, so this sums only the last attempt of
  // every command.
  for (const TFlowCommandRecord& c : FCommands) sum += c.FDurationMs;
  return sum;
}

const TFlowCommandRecord* TFlowStepRecord::LastFinished() const {
  const TFlowCommandRecord* last = nullptr;
  for (const TFlowCommandRecord& c : FCommands) {
    // Commands never completed are skipped. Among the rest, the largest relative start wins, and
    // the >= lets the later command in the list win a tie.
    if (c.FAttempts == 0) continue;
    if (last == nullptr || c.FStartMs >= last->FStartMs) last = &c;
  }
  return last;
}

void TFlowRunReport::Attach(TUDSAppLayer& AExecutor, const TAutoUDSFlow& AFlow,
                            const std::string& AFlowName, const std::string& ABus) {
  // Each Attach builds a new TData. Callbacks from an earlier Attach keep their own TData alive
  // through the shared pointer and never write into this one.
  auto data = std::make_shared<TData>();
  data->FFlowName = AFlowName;
  data->FFlowFile = AFlow.FileName();
  data->FBus = ABus;
  data->FStartedAt = LocalTimeNow();
  data->FStartMs = GetTickCountMs();
  data->FOutcome = TFlowOutcome::Running;
  for (size_t i = 0; i < AFlow.FUDSSubSteps.size(); ++i) {
    const TUDSStepModule& s = *AFlow.FUDSSubSteps[i];
    TFlowStepRecord r;
    r.FIndex = static_cast<int32_t>(i);
    r.FName = s.FGetStepName();
    r.FType = FlowCommandTypeName(s.FExecuteCMDType);
    r.FRequest = s.FRequestString();
    r.FEnabled = s.FEnabled;
    data->FSteps.push_back(std::move(r));
  }
  for (const auto& node : AExecutor.Commands()) {
    // The step count serves as the "not found" value, and the loop keeps the last step whose
    // object is this node's.
    size_t step = data->FSteps.size();
    for (size_t i = 0; i < AFlow.FUDSSubSteps.size(); ++i) {
      if (AFlow.FUDSSubSteps[i].get() == node->FObjectData) step = i;
    }
    if (step == data->FSteps.size()) continue;  // not a step of this flow
    TFlowCommandRecord c;
    c.FName = node->FDisplayName();
    std::vector<TFlowCommandRecord>& commands = data->FSteps[step].FCommands;
    // The command's position is taken before push_back. The callback captures it, so step and
    // command indexes stay valid for the life of this TData.
    const size_t command = commands.size();
    commands.push_back(std::move(c));
    TUDSCMDExeNode* n = node.get();
    // The wrapper keeps the data alive; the node outlives every call of its listener.
    n->FExtractFunction = [data, step, command, n, inner = std::move(n->FExtractFunction)](
                              bool AOk, const uint8_t* AAnswer, int32_t ALength, int32_t AResult) {
      // The node's original callback runs first, then the record is written.
      if (inner) inner(AOk, AAnswer, ALength, AResult);
      OnCompleted(*data, step, command, n->FStartedMs, AOk, AAnswer, ALength, AResult);
    };
  }
  // The pointer is swapped only once the TData is complete, so Data() never returns a half-built
  // report.
  std::lock_guard<std::mutex> g(FSwapLock);
  FData = std::move(data);
}

std::shared_ptr<TFlowRunReport::TData> TFlowRunReport::Data() const {
  std::lock_guard<std::mutex> g(FSwapLock);
  return FData;
}

void TFlowRunReport::OnCompleted(TData& AData, size_t AStep, size_t ACommand,
                                 uint64_t AStartedMs, bool ASuccess, const uint8_t* AAnswer,
                                 int32_t ALength, int32_t AResult) {
  const uint64_t now = GetTickCountMs();
  std::lock_guard<std::mutex> g(AData.FLock);
  TFlowCommandRecord& c = AData.FSteps[AStep].FCommands[ACommand];
  // A start before the run start is clamped to it, so relative times are never negative; a start
  // of 0 counts as now, giving duration 0. For example, a run start of 1000 and a node start of
  // 900 give FStartMs 0.
  const uint64_t started = AStartedMs != 0 ? std::max(AStartedMs, AData.FStartMs) : now;
  c.FStartMs = started - AData.FStartMs;
  c.FDurationMs = now >= started ? now - started : 0;
  // Attempts and failures accumulate, but state, result and answer reflect only the latest
  // completion.
  ++c.FAttempts;
  c.FState = ASuccess ? TFlowRecordState::Passed : TFlowRecordState::Failed;
  if (!ASuccess) ++c.FFailures;
  c.FResult = AResult;
  c.FResultText = ASuccess ? std::string() : FlowResultText(AResult);
  // The executor's answer buffer holds ALength bytes; a negative or absurd length
  // (no answer) keeps none.
  const uint32_t length = (AAnswer != nullptr && ALength > 0 &&
                           ALength <= TUDSAppLayer::kResponseBufferSize)
                              ? static_cast<uint32_t>(ALength)
                              : 0;
  c.FAnswerLength = length;
  // Only the first kMaxAnswerBytes bytes are kept, while FAnswerLength keeps the full count for
  // AnswerText's "..." suffix.
  c.FAnswer.assign(AAnswer, AAnswer + std::min<size_t>(length, kMaxAnswerBytes));
}

void TFlowRunReport::Finish(TFlowOutcome AOutcome, int32_t ACycles) {
  const std::shared_ptr<TData> d = Data();
  std::lock_guard<std::mutex> g(d->FLock);
  d->FOutcome = AOutcome;
  d->FCycles = ACycles;
  d->FEndMs = GetTickCountMs();
}

bool TFlowRunReport::Empty() const {
  const std::shared_ptr<TData> d = Data();
  std::lock_guard<std::mutex> g(d->FLock);
  // Attach sets Running, so only a report that was never attached can still hold None here.
  return d->FOutcome == TFlowOutcome::None;
}

std::vector<TFlowStepRecord> TFlowRunReport::Steps() const {
  const std::shared_ptr<TData> d = Data();
  std::lock_guard<std::mutex> g(d->FLock);
  // A copy is returned, so the caller is not affected by later OnCompleted writes under the lock.
  return d->FSteps;
}

bool TFlowRunReport::Step(int32_t AIndex, TFlowStepRecord& ARecord) const {
  const std::shared_ptr<TData> d = Data();
  std::lock_guard<std::mutex> g(d->FLock);
  // A negative or too large index leaves ARecord unchanged and returns false.
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= d->FSteps.size()) return false;
  ARecord = d->FSteps[static_cast<size_t>(AIndex)];
  return true;
}

TFlowOutcome TFlowRunReport::Outcome() const {
  const std::shared_ptr<TData> d = Data();
  std::lock_guard<std::mutex> g(d->FLock);
  return d->FOutcome;
}

std::string TFlowRunReport::ToJson() const {
  const std::shared_ptr<TData> data = Data();
  std::lock_guard<std::mutex> g(data->FLock);
  const TData& d = *data;
  nlohmann::ordered_json j;
  j["flow"] = d.FFlowName;
  j["file"] = d.FFlowFile;
  j["bus"] = d.FBus;
  j["started"] = d.FStartedAt;
  // While FEndMs is still below FStartMs, such as before Finish, the duration is reported as 0
  // rather than wrapping around.
  j["durationMs"] = d.FEndMs >= d.FStartMs ? d.FEndMs - d.FStartMs : 0;
  j["outcome"] = OutcomeText(d.FOutcome);
  j["cycles"] = d.FCycles;
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const TFlowStepRecord& s : d.FSteps) {
    nlohmann::ordered_json js;
    js["index"] = s.FIndex;
    js["name"] = s.FName;
    js["type"] = s.FType;
    js["enabled"] = s.FEnabled;
    js["request"] = s.FRequest;
    js["result"] = FlowRecordStateText(s.State());
    js["durationMs"] = s.DurationMs();
    const TFlowCommandRecord* last = s.LastFinished();
    // The step's answer is that of its last finished command, and it is empty if none has
    // finished.
    js["answer"] = last != nullptr ? AnswerText(*last) : std::string();
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const TFlowCommandRecord& c : s.FCommands) {
      nlohmann::ordered_json jc;
      jc["name"] = c.FName;
      jc["result"] = FlowRecordStateText(c.FState);
      jc["code"] = c.FResult;
      jc["text"] = c.FResultText;
      jc["startMs"] = c.FStartMs;
      jc["durationMs"] = c.FDurationMs;
      jc["attempts"] = c.FAttempts;
      jc["failures"] = c.FFailures;
      jc["answer"] = HexText(c.FAnswer);
      jc["answerLength"] = c.FAnswerLength;
      commands.push_back(std::move(jc));
    }
    js["commands"] = std::move(commands);
    steps.push_back(std::move(js));
  }
  j["steps"] = std::move(steps);
  // Names and answers come from the flow file: invalid UTF-8 is replaced, not thrown.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string TFlowRunReport::ToText() const {
  const std::shared_ptr<TData> data = Data();
  std::lock_guard<std::mutex> g(data->FLock);
  const TData& d = *data;
  std::string out = "Flow " + d.FFlowName;
  if (!d.FFlowFile.empty()) out += " (" + d.FFlowFile + ")";
  if (!d.FBus.empty()) out += " on " + d.FBus;
  out += "\nStarted " + d.FStartedAt + ", " + OutcomeText(d.FOutcome);
  // A duration is shown only once the run is no longer Running.
  if (d.FEndMs >= d.FStartMs && d.FOutcome != TFlowOutcome::Running) {
    out += " after " + std::to_string(d.FEndMs - d.FStartMs) + " ms";
  }
  if (d.FCycles > 0) out += ", " + std::to_string(d.FCycles) + " cyclic runs";
  out += "\n\n";
  char line[160];
  std::snprintf(line, sizeof line, "%-4s %-32s %-8s %9s  %s\n", "#", "Step", "Result", "Time(ms)",
                "Answer");
  out += line;
  for (const TFlowStepRecord& s : d.FSteps) {
    const TFlowCommandRecord* last = s.LastFinished();
    std::snprintf(line, sizeof line, "%-4d %-32s %-8s %9llu  ", s.FIndex, s.FName.c_str(),
                  s.FEnabled ? FlowRecordStateText(s.State()) : "Disabled",
                  static_cast<unsigned long long>(s.DurationMs()));
    out += line;
    out += (last != nullptr ? AnswerText(*last) : std::string()) + "\n";
    // A step of several commands (a download) lists them below it; a failed
    // command says why.
    for (const TFlowCommandRecord& c : s.FCommands) {
      // A single-command step is already summed up on its own line, so its command is listed only
      // when it failed.
      if (s.FCommands.size() == 1 && c.FState != TFlowRecordState::Failed) continue;
      std::snprintf(line, sizeof line, "     - %-30s %-8s %9llu  ", c.FName.c_str(),
                    FlowRecordStateText(c.FState), static_cast<unsigned long long>(c.FDurationMs));
      out += line;
      // A failed command shows its result text in place of the answer.
      out += c.FState == TFlowRecordState::Failed ? c.FResultText : AnswerText(c);
      if (c.FAttempts > 1) out += " [" + std::to_string(c.FAttempts) + " attempts]";
      out += "\n";
    }
  }
  return out;
}

bool TFlowRunReport::Save(const std::string& APath, std::string* AError) const {
  const fs::path path(APath);
  std::string ext = path.extension().string();
  // The extension is lower-cased, so ".JSON" also selects JSON; any other extension gives the text
  // form.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string text = ext == ".json" ? ToJson() : ToText();
  // The report is written to APath + ".tmp" and then renamed, so an existing file is replaced only
  // by a completely written one.
  const std::string tmp = APath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check ensures that a failure while flushing also sets the stream's error
    // state.
    out.close();
    if (!out) {
      if (AError != nullptr) *AError = "cannot write " + tmp;
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  // If the rename fails, the message is taken from ec first, because ec is then reused when the
  // temporary file is removed.
  fs::rename(tmp, path, ec);
  if (ec) {
    if (AError != nullptr) *AError = "cannot replace " + APath + ": " + ec.message();
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}
