// The trace of diagnostic messages without its window: posting from any thread,
// the closed chain of entries, the refresh into the display ring with the filter,
// relative and per-identifier delta times, copying and "Copy as C Script".
// TfrmISO15765Trace is the view over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/trace/DisplaySink.h"
#include "ui/trace/PostRing.h"
#include "ui/trace/TraceDecode.h"
#include "ui/trace/TraceText.h"

// Most data bytes an entry keeps (the length column still shows the full length).
constexpr size_t TRACE_MAX_DATA = 4096;
// Most decoded parameters an entry keeps.
constexpr size_t TRACE_MAX_PARAMETERS = 1024;

// One diagnostic message of the trace.
struct TUDSTraceLine {
  bool FFilled = false;
  uint64_t FPosition = 0;   // posting order
  uint64_t FTimeStamp = 0;  // microseconds
  int32_t FChannel = 0;
  uint32_t FIdentifier = 0;  // bits 0..28 identifier, bit 29 extended
  std::string FComment;
  std::string FType;
  std::string FDirection;
  uint32_t FDataLength = 0;
  uint32_t FSource = 0;
  uint32_t FDestination = 0;
  std::vector<uint8_t> FData;  // at most TRACE_MAX_DATA bytes
  std::vector<std::string> FNames;
  std::vector<std::string> FValues;
  int32_t FLevel = 5;
};

// One displayed row: one piece of an entry's comment with all its other fields.
struct TTraceRow {
  std::shared_ptr<const TUDSTraceLine> FEntry;
  std::string FComment;
  int64_t FDeltaUs = -1;  // to the previous displayed message of the same identifier; -1 none
  uint32_t FPiece = 0;    // which piece of the comment (the first carries the parameters)
};

class TISO15765TraceLog {
 public:
  static constexpr size_t MAX_CAPACITY = 1000;
  static constexpr size_t DEFAULT_CAPACITY = 1000;

  explicit TISO15765TraceLog(TTraceHostHooks AHooks = {});
  TISO15765TraceLog(const TISO15765TraceLog&) = delete;
  TISO15765TraceLog& operator=(const TISO15765TraceLog&) = delete;

  // --- any thread ---
  // Posts one entry. Never waits: when the chain is full the oldest unread entry is
  // dropped. A level-1 entry asks the window to the front.
  void LogMsg(TUDSTraceLine AEntry);
  // Entries dropped unread because the chain was full.
  uint64_t DroppedOldest() const { return FDroppedOldest.load(std::memory_order_relaxed); }

  // --- main thread ---
  TTraceHostHooks& Hooks() { return FHooks; }
  // Capacity of the chain (2 .. 1000, cut to that range); the chain holds one entry
  // less. Rebuilds the chain and the display empty.
  void SetCapacity(size_t ACapacity, TDisplaySink* ASink = nullptr);
  size_t Capacity() const { return FCapacity; }

  // Returns the number of rows added.
  size_t Refresh(TDisplaySink* ASink = nullptr);
  void SetPaused(bool APaused) { FPaused = APaused; }
  bool Paused() const { return FPaused; }
  void Clear(TDisplaySink* ASink = nullptr);

  // Filter applied to entries as they enter the display (entries already shown stay).
  const TTraceFilter& Filter() const { return FFilter; }
  void SetFilter(TTraceFilter AFilter) { FFilter = std::move(AFilter); }
  // Adds the identifier of a displayed row to the filter.
  void AddToFilter(size_t ARow);

  // Chronological view (default): every message in arrival order. Otherwise one row per
  // identifier, direction and service, showing its latest message in place.
  bool Chronological() const { return FChronological; }
  void SetChronological(bool AOn, TDisplaySink* ASink = nullptr);

  bool RelativeTime() const { return FRelativeTime; }
  void SetRelativeTime(bool AOn) { FRelativeTime = AOn; }
  TIdDecoding IdDecoding() const { return FIdDecoding; }
  void SetIdDecoding(TIdDecoding ADecoding) { FIdDecoding = ADecoding; }
  int BusType() const { return FBusType; }
  void SetBusType(int ABusType) { FBusType = ABusType; }

  size_t RowCount() const { return FChronological ? FDisplay.Size() : FFixed.size(); }
  const TTraceRow& Row(size_t ARow) const {
    return FChronological ? FDisplay.At(ARow) : FFixed[ARow];
  }
  // Text of one cell (the byte columns: the data byte or nothing).
  std::string CellText(size_t ARow, int AColumn) const;
  // The given rows, visible columns separated by tabs, rows by "\r\n"; the data as
  // one hex field.
  std::string CopyText(const std::vector<size_t>& ARows) const;
  // A C function that sends the requests among the given rows again through the
  // script API, in their order.
  std::string CScriptText(const std::vector<size_t>& ARows) const;

 private:
  TTraceHostHooks FHooks;
  std::mutex FLock;  // the window's lock: refresh's move, capacity change
  TPostRing<TUDSTraceLine> FChain;
  TDisplayRing<TTraceRow> FDisplay;
  TBringToFrontGate FFront;
  std::atomic<uint64_t> FNextPosition{0};
  std::atomic<uint64_t> FDroppedOldest{0};
  size_t FCapacity = DEFAULT_CAPACITY;
  bool FPaused = false;
  TTraceFilter FFilter;
  bool FRelativeTime = false;
  TIdDecoding FIdDecoding = TIdDecoding::None;
  int FBusType = 0;
  bool FHaveTimeBase = false;
  uint64_t FTimeBase = 0;
  std::unordered_map<uint32_t, uint64_t> FLastTimeById;
  bool FChronological = true;
  std::vector<TTraceRow> FFixed;  // the view of one row per identifier, direction, service
  std::unordered_map<std::string, size_t> FFixedIndex;
  void UpdateFixed(const std::vector<TTraceRow>& ARows, TDisplaySink* ASink);
};

// True when a trace direction text names a request sent by the tester.
bool IsRequestDirection(const std::string& ADirection);
