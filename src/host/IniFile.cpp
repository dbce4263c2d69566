#include "host/IniFile.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "host/HostServices.h"

namespace {

std::string Trimmed(const std::string& AText) {
  const char* blanks = " \t\r\n";
  const size_t first = AText.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return AText.substr(first, AText.find_last_not_of(blanks) - first + 1);
}

bool ParseInt64(const std::string& AText, int64_t* AOut) {
  std::string t = Trimmed(AText);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.erase(0, 2);
  } else if (t.size() > 1 && t[0] == '$') {
    base = 16;
    t.erase(0, 1);
  }
  if (t.empty()) return false;
  uint64_t magnitude = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0)) {
    return false;
  }
  *AOut = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

int64_t TCustomIniFile::ReadInt64(const std::string& ASection, const std::string& AIdent,
                                  int64_t ADefault) const {
  int64_t v = 0;
  return ParseInt64(ReadString(ASection, AIdent, ""), &v) ? v : ADefault;
}

void TCustomIniFile::WriteInt64(const std::string& ASection, const std::string& AIdent,
                                int64_t AValue) {
  WriteString(ASection, AIdent, std::to_string(AValue));
}

int32_t TCustomIniFile::ReadInteger(const std::string& ASection, const std::string& AIdent,
                                    int32_t ADefault) const {
  int64_t v = 0;
  if (!ParseInt64(ReadString(ASection, AIdent, ""), &v)) return ADefault;
  // Hexadecimal text of a 32-bit pattern (0xFFFFFFFF) reads as that pattern.
  if (v > std::numeric_limits<int32_t>::max() && v <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return ADefault;
  }
  return static_cast<int32_t>(v);
}

void TCustomIniFile::WriteInteger(const std::string& ASection, const std::string& AIdent,
                                  int32_t AValue) {
  WriteString(ASection, AIdent, std::to_string(AValue));
}

bool TCustomIniFile::ReadBool(const std::string& ASection, const std::string& AIdent,
                              bool ADefault) const {
  std::string t = Trimmed(ReadString(ASection, AIdent, ""));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "true") return true;
  if (t == "false") return false;
  int64_t v = 0;
  return ParseInt64(t, &v) ? v != 0 : ADefault;
}

void TCustomIniFile::WriteBool(const std::string& ASection, const std::string& AIdent,
                               bool AValue) {
  WriteString(ASection, AIdent, AValue ? "1" : "0");
}

double TCustomIniFile::ReadFloat(const std::string& ASection, const std::string& AIdent,
                                 double ADefault) const {
  const std::string t = Trimmed(ReadString(ASection, AIdent, ""));
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) {
    return ADefault;
  }
  return v;
}

void TCustomIniFile::WriteFloat(const std::string& ASection, const std::string& AIdent,
                                double AValue) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), AValue);
  WriteString(ASection, AIdent, std::string(buf, r.ptr));
}

bool DoIni(const std::string& AFileName, const TIniProc& AProc) {
  THostServices* h = LomHost();
  if (h == nullptr) return false;
  return h->DoIni(AFileName, AProc);
}
