/*
 * Turns trace data into display text and back. ServiceOf, IdentifierText and the two identifier
 * decoders read fields out of a payload or an identifier word. The column helpers give header
 * titles and which columns each bus shows. TTraceFilter tests entries and writes itself as text
 * with ToText, and Parse reads that same key=value form back. The functions keep no state between
 * calls.
 */
#include "ui/trace/TraceDecode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "host/HostServices.h"
#include "ui/trace/TraceLog.h"

std::optional<uint8_t> ServiceOf(const std::vector<uint8_t>& AData) {
  if (AData.empty()) return std::nullopt;
  const uint8_t b0 = AData[0];
  // The 7F test comes first because 0x7F itself has bit 0x40 set and would otherwise read as
  // service 0x3F; a lone 7F byte gives no service.
  if (b0 == 0x7F) {
    if (AData.size() < 2) return std::nullopt;
    return AData[1];
  }
  // Example: 0x62 gives 0x22, while a request byte 0x22 is returned as it is.
  return (b0 & 0x40) ? static_cast<uint8_t>(b0 - 0x40) : b0;
}

std::string IdentifierText(uint32_t AId) {
  char buf[16];
  // At most nine characters plus the terminator are written, so 16 bytes suffice; an 11-bit word
  // is masked to 0x7FF, so stray high bits never print.
  if (AId & TRACE_ID_EXTENDED)
    std::snprintf(buf, sizeof buf, "%08Xx", AId & TRACE_ID_MASK);
  else
    std::snprintf(buf, sizeof buf, "%03X", AId & 0x7FF);
  return buf;
}

std::string DecodeJ1939(uint32_t AId) {
  if (!(AId & TRACE_ID_EXTENDED)) return "no J1939 identifier (11-bit)";
  const uint32_t id = AId & TRACE_ID_MASK;
  // Worked example for 0x18DA00F1: priority 6, data page bits 0, PF 0xDA, PS 0x00, SA 0xF1.
  const unsigned priority = (id >> 26) & 7;
  const unsigned dp = (id >> 24) & 3;  // extended data page and data page
  const unsigned pf = (id >> 16) & 0xFF;
  const unsigned ps = (id >> 8) & 0xFF;
  const unsigned sa = id & 0xFF;
  // A PF below 240 is PDU1, where PS is a destination address and not part of the PGN: the example
  // gives PGN 0xDA00 with DA 0x00, while 0x18FECA00 (PF 0xFE) keeps PS and gives PGN 0xFECA.
  const bool pdu1 = pf < 240;
  const unsigned pgn = (dp << 16) | (pf << 8) | (pdu1 ? 0 : ps);
  const char* name = nullptr;
  switch (pgn) {
    case 0xDA00: name = "USDT physical"; break;
    case 0xDB00: name = "USDT functional"; break;
    case 0xEA00: name = "Request"; break;
    case 0xE800: name = "Acknowledgement"; break;
    case 0xEB00: name = "TP.DT"; break;
    case 0xEC00: name = "TP.CM"; break;
    case 0xEE00: name = "Address Claimed"; break;
    case 0xFECA: name = "DM1"; break;
    case 0xFECB: name = "DM2"; break;
    default: break;
  }
  char buf[96];
  if (pdu1)
    std::snprintf(buf, sizeof buf, "J1939 P%u PGN 0x%04X%s%s%s SA 0x%02X DA 0x%02X", priority, pgn,
                  name ? " (" : "", name ? name : "", name ? ")" : "", sa, ps);
  else
    std::snprintf(buf, sizeof buf, "J1939 P%u PGN 0x%04X%s%s%s SA 0x%02X", priority, pgn,
                  name ? " (" : "", name ? name : "", name ? ")" : "", sa);
  return buf;
}

std::string DecodeCANopen(uint32_t AId) {
  if (AId & TRACE_ID_EXTENDED) return "no CANopen identifier (29-bit)";
  const uint32_t id = AId & 0x7FF;
  // These fixed identifiers are tested first; the function/node split below would give "no CANopen
  // function" for each of them.
  if (id == 0x000) return "NMT";
  if (id == 0x080) return "SYNC";
  if (id == 0x100) return "TIME";
  if (id == 0x7E4) return "LSS response";
  if (id == 0x7E5) return "LSS request";
  // Bits 7..10 choose the function and bits 0..6 the node: 0x185 gives TPDO1 node 5, 0x581 gives
  // SDO tx node 1; node 0 counts as no function.
  const unsigned node = id & 0x7F;
  const char* function = nullptr;
  switch (id >> 7) {
    case 0x1: function = "EMCY"; break;
    case 0x3: function = "TPDO1"; break;
    case 0x4: function = "RPDO1"; break;
    case 0x5: function = "TPDO2"; break;
    case 0x6: function = "RPDO2"; break;
    case 0x7: function = "TPDO3"; break;
    case 0x8: function = "RPDO3"; break;
    case 0x9: function = "TPDO4"; break;
    case 0xA: function = "RPDO4"; break;
    case 0xB: function = "SDO tx"; break;
    case 0xC: function = "SDO rx"; break;
    case 0xE: function = "NMT error control"; break;
    default: break;
  }
  if (!function || node == 0) return "no CANopen function";
  return std::string(function) + " node " + std::to_string(node);
}

std::string TraceColumnTitle(int AColumn, bool ARelativeTime) {
  static const char* const kFixed[] = {"Absolute Time", "Delta Time", "Chn",       "Identifier",
                                       "Message Comment", "Type",     "Dir",       "Data Len.",
                                       "Src.",          "Dest."};
  if (AColumn == tcAbsoluteTime && ARelativeTime) return "Relative Time";
  // kFixed holds one title per column before tcFirstByte in enum order, so the column is its
  // index.
  if (AColumn >= 0 && AColumn < tcFirstByte) return kFixed[AColumn];
  if (AColumn >= tcFirstByte && AColumn < TRACE_COLUMN_COUNT) {
    char buf[4];
    // Byte columns count from 0, so column tcFirstByte + 7 is titled "07"; columns outside the
    // range get an empty title.
    std::snprintf(buf, sizeof buf, "%02d", AColumn - tcFirstByte);
    return buf;
  }
  return {};
}

bool TraceColumnVisible(int ABusType, int AColumn) {
  // Bus values other than 2 and 3 behave as CAN: Identifier shown, Src. and Dest. hidden.
  const bool lin = ABusType == 2;
  const bool doip = ABusType == 3;
  switch (AColumn) {
    case tcIdentifier: return !doip;
    case tcSource: return lin || doip;
    case tcDestination: return doip;
    default: return true;
  }
}

namespace {
std::string Lower(std::string AText) {
  for (char& c : AText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AText;
}
// The needle must already be lower case; only the haystack is lowered here.
bool ContainsNoCase(const std::string& AHay, const std::string& ALowerNeedle) {
  return Lower(AHay).find(ALowerNeedle) != std::string::npos;
}
bool ParseHex(const std::string& AText, uint32_t AMax, uint32_t* AValue) {
  std::string t = AText;
  // The prefix is stripped only when digits follow it, so a bare "0x" fails on its 'x'.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  // Eight hex digits fill 32 bits exactly, so the value cannot overflow before the AMax check.
  if (t.empty() || t.size() > 8) return false;
  uint32_t v = 0;
  for (char c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                           ? c - '0'
                                           : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  if (v > AMax) return false;
  *AValue = v;
  return true;
}
std::vector<std::string> SplitComma(const std::string& AText) {
  std::vector<std::string> parts;
  std::stringstream ss(AText);
  std::string p;
  // Empty parts are skipped: "7E0,,7E8" gives two items and an empty value gives none, leaving
  // that part of the filter unset.
  while (std::getline(ss, p, ','))
    if (!p.empty()) parts.push_back(p);
  return parts;
}
}  // namespace

bool TTraceFilter::Matches(const TUDSTraceLine& AEntry) const {
  // The entry's word is masked to the identifier bits and extended flag, the form Parse stores, so
  // 11-bit 7E0 and 29-bit 7E0 are different items.
  if (!FIdentifiers.empty() &&
      std::find(FIdentifiers.begin(), FIdentifiers.end(),
                AEntry.FIdentifier & (TRACE_ID_MASK | TRACE_ID_EXTENDED)) == FIdentifiers.end())
    return false;
  if (!FDirection.empty() && Lower(AEntry.FDirection) != Lower(FDirection)) return false;
  if (!FServices.empty()) {
    const auto sid = ServiceOf(AEntry.FData);
    // An entry whose data is empty or a lone 7F byte has no service and fails any service filter.
    if (!sid || std::find(FServices.begin(), FServices.end(), *sid) == FServices.end()) return false;
  }
  if (!FText.empty()) {
    // The needle is lowered once; the search stops at the first field that holds it.
    const std::string needle = Lower(FText);
    bool found = ContainsNoCase(AEntry.FComment, needle) || ContainsNoCase(AEntry.FType, needle);
    for (size_t i = 0; !found && i < AEntry.FNames.size(); ++i)
      found = ContainsNoCase(AEntry.FNames[i], needle);
    for (size_t i = 0; !found && i < AEntry.FValues.size(); ++i)
      found = ContainsNoCase(AEntry.FValues[i], needle);
    if (!found) return false;
  }
  return true;
}

std::string TTraceFilter::ToText() const {
  std::string s;
  auto part = [&](const std::string& AKey, const std::string& AValue) {
    if (!s.empty()) s += ' ';
    s += AKey + "=" + AValue;
  };
  if (!FIdentifiers.empty()) {
    std::string v;
    // Identifiers print through IdentifierText, so a 29-bit one keeps its trailing 'x' and parses
    // back as extended.
    for (uint32_t id : FIdentifiers) v += (v.empty() ? "" : ",") + IdentifierText(id);
    part("id", v);
  }
  if (!FDirection.empty()) part("dir", FDirection);
  if (!FServices.empty()) {
    std::string v;
    for (uint8_t sid : FServices) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02X", sid);
      v += (v.empty() ? "" : ",") + std::string(buf);
    }
    part("sid", v);
  }
  // Text goes last because Parse takes everything after "text=" to the end of the line.
  if (!FText.empty()) part("text", FText);
  return s;
}

std::optional<TTraceFilter> TTraceFilter::Parse(const std::string& AText, std::string* AError) {
  constexpr size_t kMaxItems = 256;  // identifiers or services in one filter
  auto fail = [&](const std::string& AWhy) -> std::optional<TTraceFilter> {
    if (AError) *AError = AWhy;
    return std::nullopt;
  };
  if (AText.size() > 4096) return fail(vLang.GetLang("The filter is longer than 4096 characters"));
  TTraceFilter f;
  std::stringstream ss(AText);
  std::string token;
  // Tokens split on blanks; keys match without case, values keep theirs. Repeated id or sid parts
  // add to their lists, a repeated dir replaces the earlier one.
  while (ss >> token) {
    const size_t eq = token.find('=');
    if (eq == std::string::npos)
      return fail(vLang.GetLang("A filter part needs the form key=value") + ": " + token);
    const std::string key = Lower(token.substr(0, eq));
    const std::string value = token.substr(eq + 1);
    if (key == "id") {
      for (const std::string& p : SplitComma(value)) {
        std::string digits = p;
        uint32_t ext = 0;
        // A trailing 'x' marks a 29-bit identifier and lifts the limit from 0x7FF to
        // TRACE_ID_MASK: "18DA00F1x" is accepted, "800" fails. A bare "0x" is not taken as a
        // suffix and fails in ParseHex.
        if (!digits.empty() && (digits.back() == 'x' || digits.back() == 'X') &&
            !(digits.size() == 2 && digits[0] == '0')) {
          digits.pop_back();
          ext = TRACE_ID_EXTENDED;
        }
        uint32_t id = 0;
        if (!ParseHex(digits, ext ? TRACE_ID_MASK : 0x7FF, &id))
          return fail(vLang.GetLang("Not an identifier (hex, 'x' after a 29-bit one)") + ": " + p);
        // The count is checked before the push, so a 257th item fails the whole parse.
        if (f.FIdentifiers.size() >= kMaxItems)
          return fail(vLang.GetLang("A filter holds at most 256 identifiers"));
        f.FIdentifiers.push_back(id | ext);
      }
    } else if (key == "dir") {
      f.FDirection = value;
    } else if (key == "sid") {
      for (const std::string& p : SplitComma(value)) {
        uint32_t sid = 0;
        if (!ParseHex(p, 0xFF, &sid))
          return fail(vLang.GetLang("Not a service identifier (one hex byte)") + ": " + p);
        if (f.FServices.size() >= kMaxItems)
          return fail(vLang.GetLang("A filter holds at most 256 services"));
        f.FServices.push_back(static_cast<uint8_t>(sid));
      }
    } else if (key == "text") {
      // The rest of the line belongs to the text, blanks included.
      std::string rest;
      // The rest keeps its leading blank: "text=engine speed" gives "engine" plus " speed", so
      // FText is "engine speed"; the break makes anything after it part of the text.
      std::getline(ss, rest);
      f.FText = value + rest;
      break;
    } else {
      return fail(vLang.GetLang("Unknown filter part (id, dir, sid or text)") + ": " + key);
    }
  }
  return f;
}
