/*
 * Turns frames into ASC and candump text lines, and converts ASC start dates to and from
 * microseconds; ParseAscDate also serves the ASC reader. TextTraceWriter owns the FILE. Open
 * writes the subclass's Header, each Write appends one Line built from start_ and the frame, and
 * Close appends the Trailer and closes the file. A failed write closes the file at once, and Write
 * then returns false until Open is called again.
 */
#include "lomhost/services/TextTraceWriter.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

namespace lomhost {

namespace {

// Writes two uppercase hex digits per byte, with ASeparator only between bytes: {0x02, 0x10} gives
// "02 10" with " " and "0210" with "".
std::string DataBytes(const TLIBCANFD& AFrame, uint32_t ALength, const char* ASeparator) {
  std::string out;
  char hex[4];
  for (uint32_t i = 0; i < ALength; ++i) {
    std::snprintf(hex, sizeof(hex), "%02X", AFrame.FData[i]);
    if (i > 0) out += ASeparator;
    out += hex;
  }
  return out;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatAscDate(int64_t AWallUs) {
  // Local time, kept only to the millisecond: a wall time ending in 123456 µs prints ".123", and
  // AscWriter::Line adds the dropped 456 back to each frame time.
  const std::time_t seconds = static_cast<std::time_t>(AWallUs / 1000000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char out[64];
  std::snprintf(out, sizeof(out), "%s %s %02d %02d:%02d:%02d.%03d %d", kDays[tm.tm_wday % 7],
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(AWallUs / 1000 % 1000), tm.tm_year + 1900);
  return out;
}

bool ParseAscDate(const std::string& AText, int64_t* AWallUs) {
  char words[6][16] = {};
  const int n = std::sscanf(AText.c_str(), "%15s %15s %15s %15s %15s %15s", words[0], words[1],
                            words[2], words[3], words[4], words[5]);
  int at = 0;
  // The weekday is optional; when the first word matches one, the month is looked for in the
  // second word.
  for (const char* day : kDays) {
    if (n > 0 && strcasecmp(words[0], day) == 0) at = 1;
  }
  int month = -1;
  for (int m = 0; m < 12 && at < n; ++m) {
    if (strcasecmp(words[at], kMonths[m]) == 0) month = m;
  }
  if (month < 0 || n < at + 4) return false;
  std::tm tm{};
  tm.tm_mon = month;
  int ms = 0;
  char rest = 0;
  if (std::sscanf(words[at + 1], "%d%c", &tm.tm_mday, &rest) != 1) return false;
  const int fields =
      std::sscanf(words[at + 2], "%d:%d:%d.%d%c", &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &rest);
  // Accepts "18:33:38" (ms stays 0) or "18:33:38.123"; any character after these gives 5 fields
  // and fails.
  if (fields != 3 && fields != 4) return false;
  int yearAt = at + 3;
  if (strcasecmp(words[yearAt], "am") == 0 || strcasecmp(words[yearAt], "pm") == 0) {
    const bool pm = strcasecmp(words[yearAt], "pm") == 0;
    // 12-hour clock: "12:05:00 am" gives hour 0, "12:05:00 pm" hour 12 and "1:00:00 pm" hour 13.
    tm.tm_hour = tm.tm_hour % 12 + (pm ? 12 : 0);
    ++yearAt;
  }
  if (yearAt >= n || std::sscanf(words[yearAt], "%d%c", &tm.tm_year, &rest) != 1) return false;
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 ||
      ms < 0 || ms > 999 || tm.tm_year < 1970 || tm.tm_year > 9999) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return false;
  *AWallUs = static_cast<int64_t>(seconds) * 1000000 + ms * 1000;
  return true;
}

// Closes without the trailer, because in a base destructor the virtual Trailer no longer reaches
// the subclass; AscWriter and CandumpWriter therefore call Close in their own destructors first.
TextTraceWriter::~TextTraceWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool TextTraceWriter::Open(const std::string& APath, const TraceStart& AStart,
                           std::string* AError) {
  // Finishes any file already open, trailer included, before opening the new one; start_ is set
  // before Header, which reads it.
  Close();
  start_ = AStart;
  file_ = std::fopen(APath.c_str(), "w");
  if (file_ == nullptr) {
    if (AError != nullptr)
      *AError = "cannot create trace file '" + APath + "': " + std::strerror(errno);
    return false;
  }
  if (!Put(Header())) {
    if (AError != nullptr)
      *AError = "cannot write trace file '" + APath + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TextTraceWriter::Write(const TLIBCANFD& AFrame, uint64_t ATimeUs) {
  return file_ != nullptr && Put(Line(AFrame, ATimeUs));
}

void TextTraceWriter::Close() {
  if (file_ == nullptr) return;
  // Put closes the file itself when the trailer fails, hence the second check; that failure is not
  // reported.
  Put(Trailer());
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

uint64_t TextTraceWriter::SinceStartUs(uint64_t ATimeUs) const {
  return ATimeUs > start_.busUs ? ATimeUs - start_.busUs : 0;
}

bool TextTraceWriter::Put(const std::string& AText) {
  // Empty text succeeds without touching the file. fwrite with zero size returns 0, which would
  // otherwise read as a failure for CandumpWriter's empty header.
  if (AText.empty()) return true;
  if (std::fwrite(AText.data(), AText.size(), 1, file_) == 1) return true;
  std::fclose(file_);
  file_ = nullptr;
  return false;
}

std::string AscWriter::Header() const {
  const std::string date = FormatAscDate(start_.wallUs);
  // Declares hex bytes and absolute times, so ReadAsc reads the stamps back as offsets from the
  // date given twice here.
  return "date " + date + "\nbase hex  timestamps absolute\nno internal events logged\n" +
         "Begin Triggerblock " + date + "\n";
}

std::string AscWriter::Trailer() const {
  return "End TriggerBlock\n";
}

std::string AscWriter::Line(const TLIBCANFD& AFrame, uint64_t ATimeUs) const {
  // The header dates the start to the millisecond; times count from that
  // millisecond, so that date plus time is each frame's wall-clock time to the
  // microsecond.
  const uint64_t us =
      SinceStartUs(ATimeUs) + static_cast<uint64_t>((start_.wallUs % 1000 + 1000) % 1000);
  char id[16];
  std::snprintf(id, sizeof(id), "%X%s", static_cast<unsigned>(AFrame.FIdentifier),
                AFrame.GetStd() ? "" : "x");
  const char* dir = AFrame.GetTX() ? "Tx" : "Rx";
  const unsigned dlc = AFrame.FDLC & 0x0F;
  char head[96];
  if (AFrame.GetIsFD()) {
    const uint32_t length = DLCToLength(dlc);
    const bool esi = (AFrame.FFDProperties & TLIBCANFD::kESIFlag) != 0;
    // The token order matches AscFd: channel, direction, identifier, then BRS, ESI, the hex DLC
    // and the decimal length, with no name field.
    std::snprintf(head, sizeof(head), "%4" PRIu64 ".%06" PRIu64 " CANFD %3d %s %8s %d %d %x %2u",
                  us / 1000000, us % 1000000, AFrame.FIdxChn + 1, dir, id,
                  AFrame.GetIsBRS() ? 1 : 0, esi ? 1 : 0, dlc, length);
    // Then message duration, bit count, flags (EDL, BRS, ESI), CRC and the four bit
    // timings; this host knows only the flags.
    const unsigned flags = 0x1000u | (AFrame.GetIsBRS() ? 0x2000u : 0u) | (esi ? 0x4000u : 0u);
    char tail[64];
    std::snprintf(tail, sizeof(tail), " 0 0 %X 0 0 0 0 0\n", flags);
    // The zeros and flags come after the bytes, where AscBytes stops reading, so they do not
    // disturb a read-back.
    return head + std::string(length > 0 ? " " : "") + DataBytes(AFrame, length, " ") + tail;
  }
  if (!AFrame.GetData()) {
    std::snprintf(head, sizeof(head), "%4" PRIu64 ".%06" PRIu64 " %d  %-15s %s   r %x\n",
                  us / 1000000, us % 1000000, AFrame.FIdxChn + 1, id, dir, dlc);
    return head;
  }
  std::snprintf(head, sizeof(head), "%4" PRIu64 ".%06" PRIu64 " %d  %-15s %s   d %x", us / 1000000,
                us % 1000000, AFrame.FIdxChn + 1, id, dir, dlc);
  const uint32_t length = dlc > 8 ? 8 : dlc;
  return head + std::string(length > 0 ? " " : "") + DataBytes(AFrame, length, " ") + "\n";
}

std::string CandumpWriter::Line(const TLIBCANFD& AFrame, uint64_t ATimeUs) const {
  const int64_t signedUs = start_.wallUs + static_cast<int64_t>(SinceStartUs(ATimeUs));
  const uint64_t us = signedUs > 0 ? static_cast<uint64_t>(signedUs) : 0;
  char head[64];
  // Identifiers are masked and zero-padded to 3 or 8 hex digits, the only widths CandumpLine
  // accepts, so the width alone carries the frame type.
  if (AFrame.GetStd()) {
    std::snprintf(head, sizeof(head), "(%" PRIu64 ".%06" PRIu64 ") can%d %03X#", us / 1000000,
                  us % 1000000, AFrame.FIdxChn, static_cast<unsigned>(AFrame.FIdentifier) & 0x7FF);
  } else {
    std::snprintf(head, sizeof(head), "(%" PRIu64 ".%06" PRIu64 ") can%d %08X#", us / 1000000,
                  us % 1000000, AFrame.FIdxChn,
                  static_cast<unsigned>(AFrame.FIdentifier) & 0x1FFFFFFF);
  }
  std::string line = head;
  const unsigned dlc = AFrame.FDLC & 0x0F;
  char extra[8] = "";
  if (AFrame.GetIsFD()) {
    unsigned flags = AFrame.GetIsBRS() ? 1u : 0u;
    if ((AFrame.FFDProperties & TLIBCANFD::kESIFlag) != 0) flags |= 2u;
    // The head already ends in '#', so this gives "##" followed by the flags digit: 1 for BRS, 2
    // for ESI.
    std::snprintf(extra, sizeof(extra), "#%X", flags);
    line += extra + DataBytes(AFrame, DLCToLength(dlc), "");
  } else if (!AFrame.GetData()) {
    line += "R";
    if (dlc > 0) {
      std::snprintf(extra, sizeof(extra), "%X", dlc);
      line += extra;
    }
  } else {
    line += DataBytes(AFrame, dlc > 8 ? 8 : dlc, "");
    // A classic DLC above 8 (still 8 bytes) follows an underscore.
    if (dlc > 8) {
      std::snprintf(extra, sizeof(extra), "_%X", dlc);
      line += extra;
    }
  }
  return line + (AFrame.GetTX() ? " T\n" : " R\n");
}

}  // namespace lomhost
