// Reads ASC and candump logs line by line. Header and event lines of the ASC log
// (date, base, trigger block, "Start of measurement", error frames, statistics)
// carry no frame and are passed over; a line that should be a frame and does not
// parse is counted and skipped with a message naming file and line.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "lomhost/services/TextTraceWriter.h"
#include "lomhost/services/TraceReader.h"

namespace lomhost {

namespace {

using Tokens = std::vector<std::string_view>;

// Splits on runs of whitespace, so leading, trailing or doubled spaces never give an empty token;
// the views point into ALine. Example: "  1  7E0  Rx" gives "1", "7E0", "Rx".
Tokens Split(std::string_view ALine) {
  Tokens out;
  size_t i = 0;
  while (i < ALine.size()) {
    while (i < ALine.size() && std::isspace(static_cast<unsigned char>(ALine[i])) != 0) ++i;
    const size_t begin = i;
    while (i < ALine.size() && std::isspace(static_cast<unsigned char>(ALine[i])) == 0) ++i;
    if (i > begin) out.push_back(ALine.substr(begin, i - begin));
  }
  return out;
}

// ASCII case-insensitive; texts of different length never match.
bool Equals(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(A[i])) !=
        std::tolower(static_cast<unsigned char>(B[i]))) {
      return false;
    }
  }
  return true;
}

// Digits of ABase only (no sign, no prefix), at most 16 of them, value at most AMax.
bool ParseNumber(std::string_view AText, int ABase, uint64_t AMax, uint64_t* AOut) {
  // The 16-digit cap keeps v from overflowing, since 16 hex digits fit in 64 bits and 16 decimal
  // digits stay below 10^16. AOut is written only on success.
  if (AText.empty() || AText.size() > 16) return false;
  uint64_t v = 0;
  for (const char c : AText) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    // Letters a-f are recognized and then refused when not below ABase, so "1a" fails in base 10,
    // and a sign or "0x" prefix fails in any base.
    if (d < 0 || d >= ABase) return false;
    v = v * static_cast<uint64_t>(ABase) + static_cast<uint64_t>(d);
  }
  if (v > AMax) return false;
  *AOut = v;
  return true;
}

bool IsDigits(std::string_view AText) {
  uint64_t ignored = 0;
  return ParseNumber(AText, 10, UINT64_MAX, &ignored);
}

// Calls AOnLine(where, line) for each line of the file; over-long lines are skipped.
template <class F>
bool ForEachLine(const std::string& APath, TraceRead* AOut, std::string* AError, F AOnLine) {
  std::string text;
  if (!ReadBoundedFile(APath, &text, AError)) return false;
  size_t at = 0;
  // Line numbers start at 1. A text ending in a newline gives no empty last line, because the loop
  // stops when at reaches the end.
  for (uint64_t number = 1; at < text.size(); ++number) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Lets CRLF files parse like LF ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = APath + ":" + std::to_string(number);
    if (line.size() > TraceRead::kMaxLineChars) {
      AOut->Skip(where,
                 "line longer than " + std::to_string(TraceRead::kMaxLineChars) + " characters");
      continue;
    }
    // An empty reason means the line was taken or passed over; only a non-empty one is counted as
    // skipped.
    const std::string why = AOnLine(line);
    if (!why.empty()) AOut->Skip(where, why);
  }
  return true;
}

// The identifier of an ASC frame: hex (or decimal) digits, an x after an extended one.
std::string AscId(std::string_view AText, int ABase, TLIBCANFD* AFrame) {
  // A trailing x or X marks an extended identifier and raises the limit from 0x7FF to 0x1FFFFFFF.
  // In hex, "800" is refused and "800x" is accepted.
  const bool extended = !AText.empty() && (AText.back() == 'x' || AText.back() == 'X');
  if (extended) AText.remove_suffix(1);
  uint64_t id = 0;
  if (!ParseNumber(AText, ABase, extended ? 0x1FFFFFFF : 0x7FF, &id)) {
    return "identifier '" + std::string(AText) + "' is not " +
           (extended ? "a 29-bit" : "an 11-bit") + " number";
  }
  AFrame->FIdentifier = static_cast<int32_t>(id);
  AFrame->SetStd(!extended);
  return {};
}

std::string AscDirection(std::string_view AText, TLIBCANFD* AFrame) {
  if (!Equals(AText, "Rx") && !Equals(AText, "Tx")) {
    return "direction '" + std::string(AText) + "' is neither Rx nor Tx";
  }
  AFrame->SetTX(Equals(AText, "Tx"));
  return {};
}

std::string AscBytes(const Tokens& AT, size_t AFrom, uint32_t ACount, int ABase,
                     TLIBCANFD* AFrame) {
  // Tokens past the ACount bytes are left unread. Example: 8 bytes expected from index 6 of an
  // 8-token line gives "8 data bytes expected, 2 found".
  if (AT.size() < AFrom + ACount) {
    return std::to_string(ACount) + " data bytes expected, " +
           std::to_string(AT.size() > AFrom ? AT.size() - AFrom : 0) + " found";
  }
  for (uint32_t i = 0; i < ACount; ++i) {
    uint64_t b = 0;
    if (!ParseNumber(AT[AFrom + i], ABase, 0xFF, &b)) {
      return "data byte '" + std::string(AT[AFrom + i]) + "' is not a byte";
    }
    AFrame->FData[i] = static_cast<uint8_t>(b);
  }
  return {};
}

std::string AscChannel(std::string_view AText, TLIBCANFD* AFrame) {
  uint64_t ch = 0;
  // Always decimal, whatever the base line says. File channels count from 1 and FIdxChn from 0, so
  // "1" becomes 0 and "0" is refused.
  if (!ParseNumber(AText, 10, 255, &ch) || ch == 0) {
    return "channel '" + std::string(AText) + "' is not 1..255";
  }
  AFrame->FIdxChn = static_cast<uint8_t>(ch - 1);
  return {};
}

// <channel> <id>[x] <Rx|Tx> d <dlc> <bytes>, or r [<dlc>] for a remote frame.
std::string AscClassic(const Tokens& AT, int ABase, TLIBCANFD* AFrame) {
  // Tokens are 0 time stamp, 1 channel, 2 identifier, 3 direction and 4 d or r; the reason from
  // the first failing check is returned.
  if (AT.size() < 5) return "classic frame line is too short";
  std::string why = AscChannel(AT[1], AFrame);
  if (why.empty()) why = AscId(AT[2], ABase, AFrame);
  if (why.empty()) why = AscDirection(AT[3], AFrame);
  if (!why.empty()) return why;
  uint64_t dlc = 0;
  if (Equals(AT[4], "r")) {
    AFrame->SetData(false);
    // A remote frame has no bytes; its DLC token is optional and stays 0 when absent.
    if (AT.size() > 5 && !ParseNumber(AT[5], ABase, 15, &dlc)) return "DLC is not 0..15";
    AFrame->FDLC = static_cast<uint8_t>(dlc);
    return {};
  }
  if (!Equals(AT[4], "d")) return "expected d or r after the direction";
  if (AT.size() < 6 || !ParseNumber(AT[5], ABase, 15, &dlc)) return "DLC is not 0..15";
  AFrame->FDLC = static_cast<uint8_t>(dlc);
  // A classic DLC of 9..15 still means 8 bytes, so "d F" reads 8 byte tokens starting at token 6.
  return AscBytes(AT, 6, dlc > 8 ? 8 : static_cast<uint32_t>(dlc), ABase, AFrame);
}

// CANFD <channel> <Rx|Tx> <id>[x] [name] <brs> <esi> <dlc> <data length> <bytes> ...
std::string AscFd(const Tokens& AT, int ABase, TLIBCANFD* AFrame) {
  // Here the direction comes before the identifier: token 2 is the channel, 3 the direction and 4
  // the identifier.
  if (AT.size() < 9) return "CAN FD frame line is too short";
  std::string why = AscChannel(AT[2], AFrame);
  if (why.empty()) why = AscDirection(AT[3], AFrame);
  if (why.empty()) why = AscId(AT[4], ABase, AFrame);
  if (!why.empty()) return why;
  // An all-digit token 5 is taken as BRS; otherwise it is a name and the flags start at token 6.
  size_t i = IsDigits(AT[5]) ? 5 : 6;  // a symbolic name may stand before the flags
  if (AT.size() < i + 4) return "CAN FD frame line is too short";
  uint64_t brs = 0, esi = 0, dlc = 0, length = 0;
  if (!ParseNumber(AT[i], 10, 1, &brs) || !ParseNumber(AT[i + 1], 10, 1, &esi)) {
    return "BRS and ESI must be 0 or 1";
  }
  if (!ParseNumber(AT[i + 2], ABase, 15, &dlc)) return "DLC is not 0..15";
  // The DLC follows the base line, but the data length is always decimal and must equal
  // DLCToLength of the DLC. That length sets how many byte tokens are read.
  if (!ParseNumber(AT[i + 3], 10, 64, &length) ||
      length != DLCToLength(static_cast<uint32_t>(dlc))) {
    return "data length '" + std::string(AT[i + 3]) + "' does not match DLC " + std::to_string(dlc);
  }
  AFrame->SetIsFD(true);
  AFrame->SetIsBRS(brs == 1);
  if (esi == 1) AFrame->FFDProperties |= TLIBCANFD::kESIFlag;
  AFrame->FDLC = static_cast<uint8_t>(dlc);
  return AscBytes(AT, i + 4, static_cast<uint32_t>(length), ABase, AFrame);
}

// Hex digit pairs (dots between bytes allowed) into the frame's data.
std::string CandumpBytes(std::string_view AText, uint32_t AMax, TLIBCANFD* AFrame,
                         uint32_t* ALength) {
  uint32_t n = 0;
  // Dots may stand anywhere and are passed over, so "11.22.33" and "112233" both give 3 bytes; a
  // lone last digit fails.
  for (size_t i = 0; i < AText.size();) {
    if (AText[i] == '.') {
      ++i;
      continue;
    }
    uint64_t b = 0;
    if (i + 1 >= AText.size() || !ParseNumber(AText.substr(i, 2), 16, 0xFF, &b)) {
      return "data '" + std::string(AText) + "' is not pairs of hex digits";
    }
    // Checked before storing, so at most AMax bytes are written; empty text gives length 0.
    if (n == AMax) return "more than " + std::to_string(AMax) + " data bytes";
    AFrame->FData[n++] = static_cast<uint8_t>(b);
    i += 2;
  }
  *ALength = n;
  return {};
}

// (<seconds>.<fraction>) <interface> <id>#<data>|<id>##<flags><data>|<id>#R[<dlc>] [R|T]
std::string CandumpLine(std::string_view ALine, TLIBCANFD* AFrame) {
  const Tokens t = Split(ALine);
  if (t.size() != 3 && t.size() != 4) return "expected '(time) interface frame [R|T]'";
  // Time stamp.
  std::string_view stamp = t[0];
  const size_t dot = stamp.find('.');
  uint64_t seconds = 0, fraction = 0;
  // The stamp needs its parentheses, at least one digit on each side of the dot, seconds up to
  // 999999999999 and at most 9 fraction digits.
  if (stamp.size() < 4 || stamp.front() != '(' || stamp.back() != ')' ||
      dot == std::string_view::npos || dot + 2 > stamp.size() - 1 || stamp.size() - 2 - dot > 9 ||
      !ParseNumber(stamp.substr(1, dot - 1), 10, 999999999999ull, &seconds) ||
      !ParseNumber(stamp.substr(dot + 1, stamp.size() - 2 - dot), 10, 999999999, &fraction)) {
    return "time stamp '" + std::string(stamp) + "' is not (seconds.fraction)";
  }
  // Scales the fraction to microseconds by its digit count: "(5.12)" gives 120000 and FTimeUs
  // 5120000. A 9-digit fraction is divided by 1000, truncating.
  for (size_t digits = stamp.size() - 2 - dot; digits < 6; ++digits) fraction *= 10;
  for (size_t digits = stamp.size() - 2 - dot; digits > 6; --digits) fraction /= 10;
  AFrame->FTimeUs = seconds * 1000000 + fraction;
  // Interface: its trailing number is the channel (can0, vcan1); none is channel 0.
  std::string_view iface = t[1];
  size_t digitsAt = iface.size();
  // The trailing digits are the channel: "vcan1" is 1 and "can" is 0. The letters before them are
  // not checked, and a name over 16 characters or a number above 255 is refused.
  while (digitsAt > 0 && std::isdigit(static_cast<unsigned char>(iface[digitsAt - 1])) != 0) {
    --digitsAt;
  }
  uint64_t channel = 0;
  if (iface.size() > 16 ||
      (digitsAt < iface.size() && !ParseNumber(iface.substr(digitsAt), 10, 255, &channel))) {
    return "interface '" + std::string(iface) + "' is not a CAN interface name";
  }
  AFrame->FIdxChn = static_cast<uint8_t>(channel);
  // Identifier: 3 hex digits standard, 8 extended.
  std::string_view frame = t[2];
  const size_t hash = frame.find('#');
  if (hash == std::string_view::npos) return "frame '" + std::string(frame) + "' has no '#'";
  const std::string_view idText = frame.substr(0, hash);
  uint64_t id = 0;
  if ((idText.size() != 3 && idText.size() != 8) || !ParseNumber(idText, 16, 0xFFFFFFFF, &id)) {
    return "identifier '" + std::string(idText) + "' is not 3 or 8 hex digits";
  }
  // The digit count sets the frame type. An 8-digit identifier with bit 0x20000000 set is an error
  // frame; it is counted as skipped here, unlike in the ASC reader.
  if (idText.size() == 8 && (id & 0x20000000u) != 0) return "error frame (not kept)";
  // Refuses "800" as a standard identifier, and 8-digit values such as "40000000".
  if (id > (idText.size() == 3 ? 0x7FFu : 0x1FFFFFFFu)) {
    return "identifier " + std::string(idText) + " is out of range";
  }
  AFrame->FIdentifier = static_cast<int32_t>(id);
  AFrame->SetStd(idText.size() == 3);
  std::string_view data = frame.substr(hash + 1);
  uint32_t length = 0;
  std::string why;
  // "##" opens a CAN FD frame: a flags digit (1 for BRS, 2 for ESI), then up to 64 bytes. Their
  // count must round-trip through LengthToDLC and DLCToLength, which also gives the FDLC.
  if (!data.empty() && data[0] == '#') {
    uint64_t flags = 0;
    if (data.size() < 2 || !ParseNumber(data.substr(1, 1), 16, 15, &flags)) {
      return "CAN FD frame without its flags digit";
    }
    why = CandumpBytes(data.substr(2), 64, AFrame, &length);
    if (why.empty() && DLCToLength(LengthToDLC(length)) != length) {
      why = "CAN FD data length " + std::to_string(length) + " is not a valid length";
    }
    AFrame->SetIsFD(true);
    AFrame->SetIsBRS((flags & 1u) != 0);
    if ((flags & 2u) != 0) AFrame->FFDProperties |= TLIBCANFD::kESIFlag;
    AFrame->FDLC = LengthToDLC(length);
  } else if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
    uint64_t dlc = 0;
    // "R" alone is DLC 0 and "R5" is DLC 5; more than one character after R is refused.
    if (data.size() > 2 || (data.size() == 2 && !ParseNumber(data.substr(1), 16, 15, &dlc))) {
      return "remote frame '" + std::string(data) + "' has no single-digit DLC";
    }
    AFrame->SetData(false);
    AFrame->FDLC = static_cast<uint8_t>(dlc);
  } else {
    // A classic frame takes at most 8 bytes and its FDLC is their count. A "_" DLC of 9..F is
    // accepted only after exactly 8 bytes, so "0102030405060708_C" gives FDLC 12.
    const size_t underscore = data.find('_');
    why = CandumpBytes(data.substr(0, underscore), 8, AFrame, &length);
    AFrame->FDLC = static_cast<uint8_t>(length);
    if (why.empty() && underscore != std::string_view::npos) {
      uint64_t dlc = 0;
      if (length != 8 || !ParseNumber(data.substr(underscore + 1), 16, 15, &dlc) || dlc < 9) {
        return "DLC after '_' needs 8 data bytes and a DLC of 9..F";
      }
      AFrame->FDLC = static_cast<uint8_t>(dlc);
    }
  }
  if (!why.empty()) return why;
  // Case-sensitive. Without this token SetTX is never called, and the frame keeps its
  // value-initialized direction.
  if (t.size() == 4) {
    if (t[3] != "R" && t[3] != "T")
      return "direction '" + std::string(t[3]) + "' is neither R nor T";
    AFrame->SetTX(t[3] == "T");
  }
  return {};
}

}  // namespace

bool ReadAsc(const std::string& APath, TraceRead* AOut, std::string* AError) {
  // These are captured by reference and persist across lines, so each header line changes how the
  // later lines are read.
  int base = 16;
  bool relative = false;
  int64_t startUs = 0;
  double lastSeconds = 0;
  return ForEachLine(APath, AOut, AError, [&](std::string_view ALine) -> std::string {
    const Tokens t = Split(ALine);
    if (t.empty() || t[0].substr(0, 2) == "//") return {};
    // Gives the rest of the line from token AWords, found by pointer distance because the tokens
    // view into ALine; it is empty when there is no such token.
    const auto restAfter = [&](size_t AWords) {
      return std::string(t.size() > AWords ? ALine.substr(t[AWords].data() - ALine.data()) : "");
    };
    if (Equals(t[0], "date")) {
      // ParseAscDate writes only on success, so an unreadable date keeps the earlier start, or 0
      // if there was none.
      ParseAscDate(restAfter(1), &startUs);
      return {};
    }
    if (Equals(t[0], "base")) {
      if (t.size() < 2 || (!Equals(t[1], "hex") && !Equals(t[1], "dec"))) {
        return "base must be hex or dec";
      }
      base = Equals(t[1], "hex") ? 16 : 10;
      relative = t.size() >= 4 && Equals(t[2], "timestamps") && Equals(t[3], "relative");
      return {};
    }
    if (Equals(t[0], "internal") ||
        (Equals(t[0], "no") && t.size() > 1 && Equals(t[1], "internal"))) {
      return {};
    }
    if ((Equals(t[0], "begin") || Equals(t[0], "end")) && t.size() > 1 &&
        Equals(t[1], "triggerblock")) {
      // A Begin Triggerblock date replaces the one from the date line.
      if (Equals(t[0], "begin")) ParseAscDate(restAfter(2), &startUs);
      return {};
    }
    const std::string stamp(t[0]);
    char* end = nullptr;
    const double seconds = std::strtod(stamp.c_str(), &end);
    // The leading-digit and whole-token checks refuse what strtod alone would take, such as "inf",
    // "-1" or "1.5s"; the negated range test also refuses NaN.
    if (stamp.empty() || end != stamp.c_str() + stamp.size() ||
        !std::isdigit(static_cast<unsigned char>(stamp[0])) || !(seconds >= 0 && seconds < 1e9)) {
      return "expected a time stamp or a header line";
    }
    if (t.size() < 2) return "nothing after the time stamp";
    TLIBCANFD f{};
    std::string why;
    // Error frames and statistics look like frame lines but are passed over silently; any other
    // word after the stamp marks an event.
    if (Equals(t[1], "CANFD")) {
      if (t.size() > 4 && Equals(t[4], "ErrorFrame")) return {};
      why = AscFd(t, base, &f);
    } else if (IsDigits(t[1])) {
      if (t.size() > 2 && (Equals(t[2], "ErrorFrame") || Equals(t[2], "Statistic:"))) return {};
      why = AscClassic(t, base, &f);
    } else {
      return {};  // an event: "Start of measurement", chip status, system variables
    }
    if (!why.empty()) return why;
    // In relative mode the stamps add up, so 0.1 then 0.2 give 0.1 and 0.3 s. Only lines kept as
    // frames advance lastSeconds.
    const double total = relative ? lastSeconds + seconds : seconds;
    lastSeconds = total;
    // Rounded to whole microseconds after the start: a stamp of 1.5 gives startUs + 1500000.
    f.FTimeUs = static_cast<uint64_t>(startUs + std::llround(total * 1e6));
    AOut->frames.push_back(f);
    return {};
  });
}

bool ReadCandump(const std::string& APath, TraceRead* AOut, std::string* AError) {
  return ForEachLine(APath, AOut, AError, [&](std::string_view ALine) -> std::string {
    // Whitespace-only lines are passed over; any other line that CandumpLine refuses is counted
    // through its reason.
    if (Split(ALine).empty()) return {};
    TLIBCANFD f{};
    const std::string why = CandumpLine(ALine, &f);
    if (why.empty()) AOut->frames.push_back(f);
    return why;
  });
}

}  // namespace lomhost
