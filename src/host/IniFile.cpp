#include "host/IniFile.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "host/HostServices.h"
#include "host/TextNumbers.h"

int64_t TCustomIniFile::ReadInt64(const std::string& ASection, const std::string& AIdent,
                                  int64_t ADefault) const {
  int64_t v = 0;
  return ParseInt64Text(ReadString(ASection, AIdent, ""), v) ? v : ADefault;
}

void TCustomIniFile::WriteInt64(const std::string& ASection, const std::string& AIdent,
                                int64_t AValue) {
  WriteString(ASection, AIdent, std::to_string(AValue));
}

int32_t TCustomIniFile::ReadInteger(const std::string& ASection, const std::string& AIdent,
                                    int32_t ADefault) const {
  int64_t v = 0;
  if (!ParseInt64Text(ReadString(ASection, AIdent, ""), v)) return ADefault;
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
  std::string t = TrimText(ReadString(ASection, AIdent, ""));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "true") return true;
  if (t == "false") return false;
  int64_t v = 0;
  return ParseInt64Text(t, v) ? v != 0 : ADefault;
}

void TCustomIniFile::WriteBool(const std::string& ASection, const std::string& AIdent,
                               bool AValue) {
  WriteString(ASection, AIdent, AValue ? "1" : "0");
}

double TCustomIniFile::ReadFloat(const std::string& ASection, const std::string& AIdent,
                                 double ADefault) const {
  const std::string t = TrimText(ReadString(ASection, AIdent, ""));
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) {
    return ADefault;
  }
  return v;
}

void TCustomIniFile::WriteFloat(const std::string& ASection, const std::string& AIdent,
                                double AValue) {
  WriteString(ASection, AIdent, RealText(AValue));
}

bool DoIni(const std::string& AFileName, const TIniProc& AProc) {
  THostServices* h = LomHost();
  if (h == nullptr) return false;
  return h->DoIni(AFileName, AProc);
}
