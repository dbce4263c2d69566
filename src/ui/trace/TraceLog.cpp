/*
 * Keeps the diagnostic trace. LogMsg, callable from any thread, trims an entry, numbers it and
 * posts it into FChain. Refresh drains the chain under FLock, drops entries above the display
 * level or outside FFilter, splits each comment into rows sharing one entry and feeds two views:
 * the arrival-ordered display ring and FFixed, one row per identifier, direction and service.
 * FFixed, FFixedIndex and FLastTimeById change outside FLock, so Refresh, SetCapacity and Clear
 * belong on one thread.
 */
#include "ui/trace/TraceLog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "host/HostServices.h"

namespace {
// Identifiers whose last time the delta column remembers; beyond this the memory
// starts over (a trace of that many identifiers is not a diagnostic exchange).
constexpr size_t kMaxDeltaIdentifiers = 4096;
}  // namespace

TISO15765TraceLog::TISO15765TraceLog(TTraceHostHooks AHooks)
    : FHooks(std::move(AHooks)), FChain(MAX_CAPACITY), FDisplay(DEFAULT_CAPACITY) {
  // The chain is built with MAX_CAPACITY cells and a limit equal to that count; this call lowers
  // the limit to suit the default capacity.
  SetCapacity(DEFAULT_CAPACITY);
}

void TISO15765TraceLog::LogMsg(TUDSTraceLine AEntry) {
  // FDataLength is left as posted, so CScriptText can tell a cut payload from a whole one.
  if (AEntry.FData.size() > TRACE_MAX_DATA) AEntry.FData.resize(TRACE_MAX_DATA);
  if (AEntry.FNames.size() > TRACE_MAX_PARAMETERS) AEntry.FNames.resize(TRACE_MAX_PARAMETERS);
  if (AEntry.FValues.size() > TRACE_MAX_PARAMETERS) AEntry.FValues.resize(TRACE_MAX_PARAMETERS);
  AEntry.FComment = BoundedText(std::move(AEntry.FComment));
  AEntry.FType = BoundedText(std::move(AEntry.FType));
  AEntry.FDirection = BoundedText(std::move(AEntry.FDirection));
  AEntry.FFilled = true;
  AEntry.FPosition = FNextPosition.fetch_add(1, std::memory_order_relaxed);
  // The front request is served on the next Refresh, even a paused one.
  if (AEntry.FLevel == LVL_ERROR) FFront.Request();
  // A full chain drops its oldest unread entry; against other posters doing the same
  // the attempt is repeated a few times, then the newest is the one lost.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // TryPush leaves the entry untouched on failure, so the same entry can be offered again after
    // the pop made room.
    if (FChain.TryPush(AEntry)) return;
    TUDSTraceLine oldest;
    // Only a successful pop counts; a failed one means another poster or the refresh freed room
    // meanwhile.
    if (FChain.TryPop(oldest)) FDroppedOldest.fetch_add(1, std::memory_order_relaxed);
  }
  // After 64 failed pushes the new entry is lost and counted in the same dropped-oldest counter.
  FDroppedOldest.fetch_add(1, std::memory_order_relaxed);
}

void TISO15765TraceLog::SetCapacity(size_t ACapacity, TDisplaySink* ASink) {
  // Example: 0 or 1 becomes 2, so the chain still holds one entry.
  const size_t capacity = std::clamp<size_t>(ACapacity, 2, MAX_CAPACITY);
  if (ASink) ASink->BeginReset();
  {
    std::lock_guard<std::mutex> lock(FLock);
    FCapacity = capacity;
    // The entry before the read position is always free: the chain holds capacity - 1.
    FChain.SetLimit(capacity - 1);
    TUDSTraceLine discard;
    while (FChain.TryPop(discard)) {
    }
    FDisplay.Reset(capacity);
  }
  FFixed.clear();
  FFixedIndex.clear();
  FLastTimeById.clear();
  FHaveTimeBase = false;
  if (ASink) ASink->EndReset();
}

size_t TISO15765TraceLog::Refresh(TDisplaySink* ASink) {
  FFront.OnRefresh(FHooks.BringToFront);
  if (FPaused) return 0;
  std::vector<TUDSTraceLine> moved;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The drain is bounded by a snapshot, so posters that keep posting cannot hold the refresh in
    // the lock; later entries wait for the next call, and rows are built after the lock is
    // released.
    const size_t n = std::min(FChain.Unread(), FChain.CellCount());
    moved.reserve(n);
    TUDSTraceLine entry;
    for (size_t i = 0; i < n && FChain.TryPop(entry); ++i) moved.push_back(std::move(entry));
  }
  if (moved.empty()) return 0;
  const int32_t displayLevel = HookDisplayLevel(FHooks);
  std::vector<TTraceRow> rows;
  for (TUDSTraceLine& e : moved) {
    // Hidden entries are skipped before the delta and time base update, so a delta measures
    // against the last shown entry of that identifier.
    if (e.FLevel > displayLevel || !FFilter.Matches(e)) continue;
    std::vector<std::string> pieces = SplitTrimmedLines(e.FComment);
    // A message without comment text is still a message on the bus: one row, no comment.
    if (pieces.empty()) pieces.emplace_back();
    int64_t delta = -1;
    const uint32_t key = e.FIdentifier & (TRACE_ID_MASK | TRACE_ID_EXTENDED);
    const auto last = FLastTimeById.find(key);
    if (last != FLastTimeById.end()) {
      // Example: identifier 7E0 shown at 1000 us and then at 1500 us gives the second row 500; an
      // identifier's first row keeps -1, shown blank.
      delta = static_cast<int64_t>(e.FTimeStamp - last->second);
      last->second = e.FTimeStamp;
    } else {
      if (FLastTimeById.size() >= kMaxDeltaIdentifiers) FLastTimeById.clear();
      FLastTimeById.emplace(key, e.FTimeStamp);
    }
    if (!FHaveTimeBase) {
      FHaveTimeBase = true;
      FTimeBase = e.FTimeStamp;
    }
    // The rows of one entry share it; the piece index lets UpdateFixed take only piece 0.
    auto shared = std::make_shared<const TUDSTraceLine>(std::move(e));
    uint32_t index = 0;
    for (std::string& piece : pieces)
      rows.push_back(TTraceRow{shared, std::move(piece), delta, index++});
  }
  const size_t added = rows.size();
  // Both views are always updated, so switching needs no rebuild; only the view on screen notifies
  // the sink.
  if (FChronological) {
    UpdateFixed(rows, nullptr);
    AppendToDisplay(FDisplay, rows, ASink);
  } else {
    UpdateFixed(rows, ASink);
    AppendToDisplay(FDisplay, rows, nullptr);
  }
  return added;
}

void TISO15765TraceLog::UpdateFixed(const std::vector<TTraceRow>& ARows, TDisplaySink* ASink) {
  for (const TTraceRow& row : ARows) {
    if (row.FPiece != 0) continue;
    const TUDSTraceLine& e = *row.FEntry;
    const auto sid = ServiceOf(e.FData);
    // The service is written in decimal: 7E0, Tx and service 0x22 give "7E0|Tx|34"; no service
    // gives "-". Direction keeps its case here, unlike in the filter.
    std::string key = IdentifierText(e.FIdentifier) + "|" + e.FDirection + "|" +
                      (sid ? std::to_string(*sid) : std::string("-"));
    const auto it = FFixedIndex.find(key);
    // A known kind is replaced in place, so the fixed view shows the newest message of each kind.
    if (it != FFixedIndex.end()) {
      if (ASink) ASink->BeginRowChange(it->second);
      FFixed[it->second] = row;
      if (ASink) ASink->EndRowChange(it->second);
      continue;
    }
    // New kinds beyond FCapacity are not shown, while kinds already present keep updating.
    if (FFixed.size() >= FCapacity) continue;  // as many kinds as the trace holds messages
    if (ASink) ASink->BeginAppend(FFixed.size(), 1);
    FFixedIndex.emplace(std::move(key), FFixed.size());
    FFixed.push_back(row);
    if (ASink) ASink->EndAppend();
  }
}

void TISO15765TraceLog::SetChronological(bool AOn, TDisplaySink* ASink) {
  // Only the flag changes; the reset tells the sink that the rows now come from the other view.
  if (AOn == FChronological) return;
  if (ASink) ASink->BeginReset();
  FChronological = AOn;
  if (ASink) ASink->EndReset();
}

void TISO15765TraceLog::Clear(TDisplaySink* ASink) {
  if (ASink) ASink->BeginReset();
  {
    std::lock_guard<std::mutex> lock(FLock);
    TUDSTraceLine discard;
    while (FChain.TryPop(discard)) {
    }
    FDisplay.Clear();
  }
  FFixed.clear();
  FFixedIndex.clear();
  FLastTimeById.clear();
  FHaveTimeBase = false;
  if (ASink) ASink->EndReset();
}

void TISO15765TraceLog::AddToFilter(size_t ARow) {
  // The filter acts on entries moved by later refreshes; rows already shown stay.
  if (ARow >= RowCount()) return;
  const uint32_t id = Row(ARow).FEntry->FIdentifier & (TRACE_ID_MASK | TRACE_ID_EXTENDED);
  if (std::find(FFilter.FIdentifiers.begin(), FFilter.FIdentifiers.end(), id) ==
      FFilter.FIdentifiers.end())
    FFilter.FIdentifiers.push_back(id);
}

std::string TISO15765TraceLog::CellText(size_t ARow, int AColumn) const {
  if (ARow >= RowCount()) return {};
  const TTraceRow& row = Row(ARow);
  const TUDSTraceLine& e = *row.FEntry;
  switch (AColumn) {
    case tcAbsoluteTime:
      // Relative time counts from the first entry shown since the last SetCapacity or Clear.
      return MicrosecondsText(FRelativeTime ? static_cast<int64_t>(e.FTimeStamp - FTimeBase)
                                            : static_cast<int64_t>(e.FTimeStamp));
    case tcDeltaTime: return row.FDeltaUs < 0 ? std::string() : MicrosecondsText(row.FDeltaUs);
    case tcChannel: return std::to_string(e.FChannel);
    case tcIdentifier: return IdentifierText(e.FIdentifier);
    case tcComment:
      switch (FIdDecoding) {
        case TIdDecoding::J1939: return row.FComment + " [" + DecodeJ1939(e.FIdentifier) + "]";
        case TIdDecoding::CANopen: return row.FComment + " [" + DecodeCANopen(e.FIdentifier) + "]";
        case TIdDecoding::None: break;
      }
      return row.FComment;
    case tcType: return e.FType;
    case tcDirection: return e.FDirection;
    case tcDataLength: return std::to_string(e.FDataLength);
    case tcSource: {
      char buf[12];
      std::snprintf(buf, sizeof buf, "%X", e.FSource);
      return buf;
    }
    case tcDestination: {
      char buf[12];
      std::snprintf(buf, sizeof buf, "%X", e.FDestination);
      return buf;
    }
    default: break;
  }
  const int index = AColumn - tcFirstByte;
  if (index >= 0 && index < TRACE_BYTE_COLUMNS && static_cast<size_t>(index) < e.FData.size())
    return ByteText(e.FData[static_cast<size_t>(index)]);
  return {};
}

std::string TISO15765TraceLog::CopyText(const std::vector<size_t>& ARows) const {
  std::string s;
  for (size_t row : ARows) {
    if (row >= RowCount()) continue;
    if (!s.empty()) s += "\r\n";
    bool first = true;
    // Visible fixed columns are tab-separated, then the whole payload follows as one field; rows
    // join with CRLF.
    for (int c = 0; c < tcFirstByte; ++c) {
      if (!TraceColumnVisible(FBusType, c)) continue;
      if (!first) s += '\t';
      s += CellText(row, c);
      first = false;
    }
    const TUDSTraceLine& e = *Row(row).FEntry;
    s += '\t';
    s += BytesText(e.FData.data(), e.FData.size());
  }
  return s;
}

bool IsRequestDirection(const std::string& ADirection) {
  std::string d;
  for (char c : ADirection) d += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return d == "tx" || d == "request" || d == "req" || d == "send";
}

namespace {
// Text that is safe inside a C block comment on one line.
std::string CommentSafe(std::string AText) {
  for (size_t p; (p = AText.find("*/")) != std::string::npos;) AText.replace(p, 2, "* /");
  for (char& c : AText)
    if (c == '\r' || c == '\n' || static_cast<unsigned char>(c) < 0x20) c = ' ';
  // A cut text is exactly 120 characters: 117 kept plus "...".
  if (AText.size() > 120) AText = AText.substr(0, 117) + "...";
  return AText;
}
}  // namespace

std::string TISO15765TraceLog::CScriptText(const std::vector<size_t>& ARows) const {
  std::string body;
  int count = 0;
  const TUDSTraceLine* previous = nullptr;
  for (size_t row : ARows) {
    if (row >= RowCount()) continue;
    const TUDSTraceLine& e = *Row(row).FEntry;
    // Rows of one entry (a comment of several lines) send it once.
    if (&e == previous || !IsRequestDirection(e.FDirection) || e.FData.empty()) continue;
    previous = &e;
    body += "  /* " + CommentSafe(e.FComment) + " */\n";
    // A payload cut at posting becomes a comment and is not counted, since resending part of it
    // would send a different request.
    if (e.FData.size() < e.FDataLength) {
      body += "  /* left out: the trace kept " + std::to_string(e.FData.size()) + " of its " +
              std::to_string(e.FDataLength) + " bytes */\n";
      continue;
    }
    body += "  {\n    uint8_t request[] = {";
    for (size_t i = 0; i < e.FData.size(); ++i) {
      // Every 16th byte starts a new line indented under the opening brace.
      if (i) body += (i % 16 == 0) ? ",\n                         " : ", ";
      body += "0x" + ByteText(e.FData[i]);
    }
    body += "};\n";
    body += "    responseSize = (int32_t)sizeof(response);\n";
    body += "    result = lomtp_can_request_and_get_response(ADiagModuleIndex, request,\n"
            "                                                (int32_t)sizeof(request), response,\n"
            "                                                &responseSize);\n";
    body += "    if (result != 0) return result;\n  }\n";
    ++count;
  }
  std::string s;
  s += "/* Sends " + std::to_string(count) +
       " request(s) copied from the diagnostic trace again, in their order,\n"
       "   and stops at the first that fails (its result code is returned). */\n";
  s += "int32_t resend_trace_requests(int32_t ADiagModuleIndex)\n{\n";
  s += "  uint8_t response[4095];\n  int32_t responseSize;\n  int32_t result;\n";
  // With no request the locals would go unused; the casts keep the generated function free of
  // unused-variable warnings.
  if (count == 0) s += "  (void)response;\n  (void)responseSize;\n  (void)result;\n";
  s += body;
  s += "  return 0;\n}\n";
  return s;
}
