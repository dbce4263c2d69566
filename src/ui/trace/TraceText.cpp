/*
 * Formats the trace windows' text and routes their host hooks. SplitTrimmedLines and BoundedText
 * shape posted text into rows and cap its length. The time helpers render a clock time as local
 * time of day or date stamp, and a microsecond count as seconds. The byte, colon and CSV helpers
 * build export text. Each Hook function calls its hook when one is set, else a default: display
 * level LVL_INFO, the system clock, or the host's vLog.
 */
#include "ui/trace/TraceText.h"

#include <cstdio>
#include <ctime>

#include "host/HostServices.h"

std::vector<std::string> SplitTrimmedLines(std::string_view AText) {
  std::vector<std::string> pieces;
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t start = 0;
  for (;;) {
    // Only the two-character "\r\n" splits; a lone '\n' or '\r' stays inside a piece and is
    // trimmed only at its ends. Example: " a\r\n\r\nb " gives {"a", "b"}, the blank middle piece
    // being dropped.
    const size_t end = AText.find("\r\n", start);
    std::string_view piece =
        AText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t first = piece.find_first_not_of(kBlank);
    if (first != std::string_view::npos) {
      const size_t last = piece.find_last_not_of(kBlank);
      pieces.emplace_back(piece.substr(first, last - first + 1));
    }
    if (end == std::string_view::npos) break;
    // Skip both separator characters; text ending in "\r\n" leaves an empty last piece, which the
    // blank check drops.
    start = end + 2;
  }
  return pieces;
}

std::string BoundedText(std::string AText) {
  if (AText.size() > TRACE_MAX_TEXT) {
    // Cut three below the limit so that, with "...", the result is exactly TRACE_MAX_TEXT
    // characters.
    AText.resize(TRACE_MAX_TEXT - 3);
    AText += "...";
  }
  return AText;
}

namespace {
std::tm LocalTm(TTraceTime ATime) {
  const std::time_t t = TTraceClock::to_time_t(ATime);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string TimeOfDayText(TTraceTime ATime) {
  const std::tm tm = LocalTm(ATime);
  // Milliseconds within the second; before the epoch % yields a negative remainder, which the
  // format call lifts by 1000 (e.g. -250 prints as 750).
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ATime.time_since_epoch())
                      .count() % 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

std::string TimeStampText(TTraceTime ATime) {
  const std::tm tm = LocalTm(ATime);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string MicrosecondsText(int64_t AUs) {
  const bool negative = AUs < 0;
  // Negating AUs + 1 and then adding 1 stays in range even for the most negative int64. Example:
  // -1 gives 0 + 1 = 1, printed "-0.000001"; 12000345 prints "12.000345".
  const uint64_t us = negative ? static_cast<uint64_t>(-(AUs + 1)) + 1 : static_cast<uint64_t>(AUs);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%llu.%06llu", negative ? "-" : "",
                static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us % 1000000));
  return buf;
}

std::string ByteText(uint8_t AByte) {
  static const char kHex[] = "0123456789ABCDEF";
  // High nibble first: 0x3A gives "3A".
  return {kHex[AByte >> 4], kHex[AByte & 15]};
}

std::string BytesText(const uint8_t* AData, size_t ASize) {
  std::string s;
  s.reserve(ASize * 3);
  for (size_t i = 0; i < ASize; ++i) {
    if (i) s += ' ';
    s += ByteText(AData[i]);
  }
  return s;
}

std::string WithoutColons(std::string AText) {
  for (char& c : AText)
    if (c == ':') c = '-';
  return AText;
}

std::string CsvField(std::string_view AText) {
  if (AText.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(AText);
  std::string s = "\"";
  for (char c : AText) {
    if (c == '"') s += '"';
    s += c;
  }
  s += '"';
  return s;
}

int32_t HookDisplayLevel(const TTraceHostHooks& AHooks) {
  return AHooks.DisplayLevel ? AHooks.DisplayLevel() : LVL_INFO;
}

TTraceTime HookNow(const TTraceHostHooks& AHooks) {
  return AHooks.Now ? AHooks.Now() : TTraceClock::now();
}

void HookLog(const TTraceHostHooks& AHooks, const std::string& AText, int32_t ALevel) {
  if (AHooks.Log)
    AHooks.Log(AText, ALevel);
  else
    vLog(AText, ALevel);
}
