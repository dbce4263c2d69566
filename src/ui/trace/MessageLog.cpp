/*
 * Collects messages posted from any thread in a bounded queue and, once per refresh on the main
 * thread, moves them into the display ring the view reads. LogMsg first tries a push without
 * taking the lock, and takes the lock only to make room when the queue is full. Refresh,
 * SetCapacity and Clear take the same lock to drain the queue. Refresh also writes each drained
 * line to the auto-log CSV before filtering it by display level and splitting it into rows.
 * Copying and exporting read only the display ring.
 */
#include "ui/trace/MessageLog.h"

#include <filesystem>

#include "host/HostServices.h"

TUDSSystemMessageLog::TUDSSystemMessageLog(size_t ACapacity, TTraceHostHooks AHooks)
    : FHooks(std::move(AHooks)), FPosted(MAX_CAPACITY), FDisplay(1) {
  SetCapacity(ACapacity);
}

TUDSSystemMessageLog::~TUDSSystemMessageLog() = default;

bool TUDSSystemMessageLog::LogMsg(std::string AText, TTraceTime ATime, int32_t ALevel) {
  TMsgLine line{ATime, BoundedText(std::move(AText)), ALevel};
  // An error line requests the window to the front even if the line itself is dropped below.
  if (ALevel == LVL_ERROR) FFront.Request();
  if (FPosted.TryPush(line)) return true;
  // Full: drop the oldest unread line, but only when the lock is free right now.
  std::unique_lock<std::mutex> lock(FLock, std::try_to_lock);
  // While a refresh or clear holds the lock, the new line is counted as dropped instead of
  // blocking the posting thread.
  if (!lock.owns_lock()) {
    FDroppedNew.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  TMsgLine oldest;
  if (FPosted.TryPop(oldest)) FDroppedOldest.fetch_add(1, std::memory_order_relaxed);
  // The push is retried even when nothing was popped. It can still fail if another thread filled
  // the freed cell first.
  if (FPosted.TryPush(line)) return true;
  FDroppedNew.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void TUDSSystemMessageLog::SetCapacity(size_t ACapacity, TDisplaySink* ASink) {
  // For example, 0 becomes 1, and any value above MAX_CAPACITY becomes MAX_CAPACITY.
  const size_t capacity = std::clamp<size_t>(ACapacity, 1, MAX_CAPACITY);
  if (ASink) ASink->BeginReset();
  {
    std::lock_guard<std::mutex> lock(FLock);
    TMsgLine discard;
    FPosted.SetLimit(capacity);
    // Unread lines are discarded along with the old rows, so the reset shows an empty view.
    while (FPosted.TryPop(discard)) {
    }
    FDisplay.Reset(capacity);
  }
  if (ASink) ASink->EndReset();
}

size_t TUDSSystemMessageLog::Refresh(TDisplaySink* ASink) {
  // Runs before the pause check, so requests to come to the front are still served while paused;
  // paused lines stay queued for a later refresh.
  FFront.OnRefresh(FHooks.BringToFront);
  if (FPaused) return 0;
  std::vector<TMsgLine> moved;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // What was posted before this refresh began; lines posted meanwhile wait for the next.
    const size_t n = std::min(FPosted.Unread(), FPosted.CellCount());
    moved.reserve(n);
    TMsgLine line;
    for (size_t i = 0; i < n && FPosted.TryPop(line); ++i) moved.push_back(std::move(line));
  }
  if (moved.empty()) return 0;
  const int32_t displayLevel = HookDisplayLevel(FHooks);
  std::vector<TMsgLine> rows;
  rows.reserve(moved.size());
  for (TMsgLine& m : moved) {
    if (FAutoLogFile.is_open()) {
      FAutoLogFile << CsvField(TimeStampText(m.FTime) + TimeOfDayText(m.FTime).substr(8)) << ','
                   << m.FLevel << ',' << CsvField(m.FText) << "\r\n";
    }
    // A line above the display level is still written to the auto-log file, but it gets no row.
    if (m.FLevel > displayLevel) continue;
    // A multi-line message becomes several rows, each keeping the message's time and level.
    for (std::string& piece : SplitTrimmedLines(m.FText))
      rows.push_back(TMsgLine{m.FTime, std::move(piece), m.FLevel});
  }
  if (FAutoLogFile.is_open()) FAutoLogFile.flush();
  // Counts the rows produced; when a batch exceeds the ring's capacity, fewer of them stay
  // displayed.
  const size_t added = rows.size();
  AppendToDisplay(FDisplay, rows, ASink);
  return added;
}

void TUDSSystemMessageLog::Clear(TDisplaySink* ASink) {
  if (ASink) ASink->BeginReset();
  {
    std::lock_guard<std::mutex> lock(FLock);
    TMsgLine discard;
    while (FPosted.TryPop(discard)) {
    }
    FDisplay.Clear();
  }
  if (ASink) ASink->EndReset();
}

std::string TUDSSystemMessageLog::RowText(size_t ARow) const {
  const TMsgLine& r = FDisplay.At(ARow);
  return TimeOfDayText(r.FTime) + " " + r.FText;
}

std::string TUDSSystemMessageLog::CopyText(const std::vector<size_t>& ARows) const {
  std::string s;
  bool first = true;
  for (size_t row : ARows) {
    // Indices past the display are skipped without adding a separator.
    if (row >= FDisplay.Size()) continue;
    if (!first) s += "\r\n";
    s += RowText(row);
    first = false;
  }
  return s;
}

std::string TUDSSystemMessageLog::CopyAllRows() const {
  std::string s;
  for (size_t i = 0; i < FDisplay.Size(); ++i) {
    if (i) s += "\r\n";
    s += RowText(i);
  }
  return s;
}

std::string TUDSSystemMessageLog::CopyAllText() {
  std::string s = CopyAllRows();
  LogOwn(vLang.GetLang("All Messages copied"), LVL_INFO);
  return s;
}

std::string TUDSSystemMessageLog::ExportFileName() const {
  return WithoutColons(TimeStampText(HookNow(FHooks))) + "_LomhostMsg.txt";
}

bool TUDSSystemMessageLog::ExportTo(const std::string& AFileName, std::string* AError) {
  std::ofstream out(AFileName, std::ios::binary | std::ios::trunc);
  if (!out) {
    if (AError) *AError = vLang.GetLang("Cannot write the file") + ": " + AFileName;
    return false;
  }
  out << CopyAllRows();
  out.close();
  if (!out) {
    if (AError) *AError = vLang.GetLang("Cannot write the file") + ": " + AFileName;
    return false;
  }
  LogOwn(vLang.GetLang("Messages are exported to") + ": " + AFileName, LVL_INFO);
  return true;
}

bool TUDSSystemMessageLog::SetAutoLog(bool AOn, std::string* AError) {
  // Asking for the current state succeeds and does nothing.
  if (AOn == FAutoLogFile.is_open()) return true;
  if (!AOn) {
    // The finished file is handed to the default program; if that fails, a warning is logged but
    // the stop still counts as done.
    FAutoLogFile.close();
    std::string error;
    if (!FHooks.OpenWithDefaultProgram) {
      error = vLang.GetLang("No program is known to open the file");
    } else if (FHooks.OpenWithDefaultProgram(FAutoLogName, &error)) {
      return true;
    }
    LogOwn(error + ": " + FAutoLogName, LVL_WARNING);
    return true;  // the log itself was stopped and is complete
  }
  std::string dir = FHooks.ExecutableDir ? FHooks.ExecutableDir() : std::string();
  // Falls back to the working directory when the hook is missing or yields an empty path.
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
  }
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string folder = dir + "Logging/SystemMsgs/";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    if (AError) *AError = vLang.GetLang("Cannot create the folder") + ": " + folder + " (" + ec.message() + ")";
    return false;
  }
  const std::string name = folder + WithoutColons(TimeStampText(HookNow(FHooks))) + ".csv";
  FAutoLogFile.open(name, std::ios::binary | std::ios::app);
  if (!FAutoLogFile.is_open()) {
    if (AError) *AError = vLang.GetLang("Cannot write the file") + ": " + name;
    return false;
  }
  FAutoLogName = name;
  // The header is written on every start, since each start opens a new file named by the current
  // time.
  FAutoLogFile << "Time,Level,Message\r\n";
  const std::string toast = vLang.GetLang("Log file created") + ": " + name;
  if (FHooks.Toast)
    FHooks.Toast(toast);
  else
    MakeToast(toast, "TfrmUDSSystemMessage", LVL_INFO);
  return true;
}

void TUDSSystemMessageLog::ToggleDebugMode() {
  // Takes the host's mode when it has a hook, else the controller's own flag, which is set to the
  // new state either way.
  const bool on = FHooks.FullDebugMode ? FHooks.FullDebugMode() : FOwnDebugMode;
  if (!on) LogOwn(vLang.GetLang("Activating full debug mode..."), LVL_HINT);
  if (FHooks.SetFullDebugMode)
    FHooks.SetFullDebugMode(!on);
  FOwnDebugMode = !on;
  LogOwn(vLang.GetLang(!on ? "Full debug mode is enabled" : "Full debug mode is disabled"), LVL_HINT);
}

void TUDSSystemMessageLog::LogOwn(const std::string& AText, int32_t ALevel) {
  HookLog(FHooks, AText, ALevel);
  // Own notices go both to the host's log and into this queue, so they also appear in the view.
  LogMsg(AText, HookNow(FHooks), ALevel);
}
