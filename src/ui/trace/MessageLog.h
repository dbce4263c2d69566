// The module's message log without its window: posting from any thread, the
// refresh that moves posted lines into the display ring, export, auto logging to
// CSV and the debug-mode switch. TfrmUDSSystemMessage is the view over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ui/trace/DisplaySink.h"
#include "ui/trace/PostRing.h"
#include "ui/trace/TraceText.h"

// One message of the log (and one displayed row: a row holds one piece of a message).
struct TMsgLine {
  TTraceTime FTime{};
  std::string FText;
  int32_t FLevel = 5;
};

class TUDSSystemMessageLog {
 public:
  static constexpr size_t MAX_CAPACITY = 100000;

  explicit TUDSSystemMessageLog(size_t ACapacity = MAX_CAPACITY, TTraceHostHooks AHooks = {});
  ~TUDSSystemMessageLog();
  TUDSSystemMessageLog(const TUDSSystemMessageLog&) = delete;
  TUDSSystemMessageLog& operator=(const TUDSSystemMessageLog&) = delete;

  // --- any thread ---
  // Posts one message. Never waits: when the posting ring is full the oldest
  // unread line is dropped if the window's lock is free at once, otherwise the new
  // message is dropped (false). A level-1 message asks the window to the front.
  bool LogMsg(std::string AText, TTraceTime ATime, int32_t ALevel);
  // Messages lost because the ring was full and the lock busy / oldest lines dropped.
  uint64_t DroppedNew() const { return FDroppedNew.load(std::memory_order_relaxed); }
  uint64_t DroppedOldest() const { return FDroppedOldest.load(std::memory_order_relaxed); }

  // --- main thread ---
  TTraceHostHooks& Hooks() { return FHooks; }
  // Capacity of both rings (1 .. 100000; a larger request is cut). Empties both.
  void SetCapacity(size_t ACapacity, TDisplaySink* ASink = nullptr);
  size_t Capacity() const { return FDisplay.Capacity(); }

  // One host refresh: serves a bring-to-front request, and unless paused moves every
  // posted line into the display ring (those above the display level are not shown).
  // Returns the number of rows added.
  size_t Refresh(TDisplaySink* ASink = nullptr);
  void SetPaused(bool APaused) { FPaused = APaused; }
  bool Paused() const { return FPaused; }
  bool AutoScroll() const { return FAutoScroll; }
  void SetAutoScroll(bool AOn) { FAutoScroll = AOn; }
  // Empties the display and the lines not yet displayed.
  void Clear(TDisplaySink* ASink = nullptr);

  size_t RowCount() const { return FDisplay.Size(); }
  const TMsgLine& Row(size_t ARow) const { return FDisplay.At(ARow); }
  // "time message" of one row.
  std::string RowText(size_t ARow) const;
  // The given rows joined with "\r\n" (rows out of range are skipped).
  std::string CopyText(const std::vector<size_t>& ARows) const;
  // Every row joined with "\r\n"; logs "All Messages copied".
  std::string CopyAllText();

  // Export: suggested file name, and the text written.
  std::string ExportFileName() const;
  std::string ExportText() const { return CopyAllRows(); }
  // Writes every displayed row to AFileName; logs "Messages are exported to: <file>".
  // False with the cause in AError.
  bool ExportTo(const std::string& AFileName, std::string* AError);

  // Auto Log Messages: on, every line the refresh moves is appended to a CSV file in
  // "Logging/SystemMsgs/" under the executable directory. Off, the file is closed
  // and opened with the system's default program. False with the cause in AError.
  bool SetAutoLog(bool AOn, std::string* AError);
  bool AutoLog() const { return FAutoLogFile.is_open(); }
  const std::string& AutoLogFileName() const { return FAutoLogName; }

  // Toggles the host's full debug mode and logs its new state.
  void ToggleDebugMode();

 private:
  std::string CopyAllRows() const;
  void LogOwn(const std::string& AText, int32_t ALevel);

  TTraceHostHooks FHooks;
  std::mutex FLock;  // the window's lock: posting ring's drop of the oldest, refresh's move
  TPostRing<TMsgLine> FPosted;
  TDisplayRing<TMsgLine> FDisplay;
  TBringToFrontGate FFront;
  std::atomic<uint64_t> FDroppedNew{0};
  std::atomic<uint64_t> FDroppedOldest{0};
  bool FPaused = false;
  bool FAutoScroll = true;
  std::ofstream FAutoLogFile;
  std::string FAutoLogName;
  bool FOwnDebugMode = false;
};
