/*
 * Typed reads and writes of TCustomIniFile built only on its virtual ReadString and WriteString,
 * plus the free DoIni that forwards to the host. Each read fetches the raw text with an empty
 * default, parses it, and on failure goes through Unreadable, which returns the caller's default
 * and logs a warning only when the trimmed text is non-empty, so absent or blank keys yield the
 * default silently. Writes store integers in decimal, flags as "1"/"0" and reals through RealText.
 */
#include "host/IniFile.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "host/HostServices.h"
#include "host/TextNumbers.h"

namespace {

// "FILE: [SECTION] KEY=VALUE" of a logged ini value.
std::string KeyText(const TCustomIniFile& AIni, const std::string& ASection,
                    const std::string& AIdent, const std::string& AValue) {
  return AIni.FileName() + ": [" + ASection + "] " + AIdent + "=" + AValue;
}

template <typename T>
std::string DefaultText(T AValue) {
  // The bool branch comes first because std::to_string would turn a bool into "1" or "0"; the log
  // should read "true" or "false".
  if constexpr (std::is_same_v<T, bool>) {
    return AValue ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    return RealText(AValue);
  } else {
    return std::to_string(AValue);
  }
}

// A value that is there but does not read as its type: the default is used.
template <typename T>
T Unreadable(const TCustomIniFile& AIni, const std::string& ASection, const std::string& AIdent,
             const std::string& AValue, const char* AWhat, T ADefault) {
  // Blank text counts as absent, so only a value that is really there but malformed is logged.
  if (!TrimText(AValue).empty()) {
    vLog(KeyText(AIni, ASection, AIdent, AValue) + " " + vLang.GetLang(AWhat) + "; " +
             vLang.GetLang("read as") + " " + DefaultText(ADefault),
         LVL_WARNING);
  }
  return ADefault;
}

}  // namespace

int64_t TCustomIniFile::ReadInt64(const std::string& ASection, const std::string& AIdent,
                                  int64_t ADefault) const {
  const std::string t = ReadString(ASection, AIdent, "");
  int64_t v = 0;
  if (ParseInt64Text(t, v)) return v;
  return Unreadable(*this, ASection, AIdent, t, "is not a number", ADefault);
}

void TCustomIniFile::WriteInt64(const std::string& ASection, const std::string& AIdent,
                                int64_t AValue) {
  WriteString(ASection, AIdent, std::to_string(AValue));
}

int32_t TCustomIniFile::ReadInteger(const std::string& ASection, const std::string& AIdent,
                                    int32_t ADefault) const {
  const std::string t = ReadString(ASection, AIdent, "");
  int64_t v = 0;
  if (!ParseInt64Text(t, v))
    return Unreadable(*this, ASection, AIdent, t, "is not a number", ADefault);
  // Hexadecimal text of a 32-bit pattern (0xFFFFFFFF) reads as that pattern.
  if (v > std::numeric_limits<int32_t>::max() && v <= std::numeric_limits<uint32_t>::max()) {
    // Any value in (INT32_MAX, UINT32_MAX] wraps, decimal as well as hexadecimal: "0xFFFFFFFF"
    // parses to 4294967295 and returns -1, and "3000000000" returns -1294967296.
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    // Beyond that band, for example 5000000000 or -3000000000, the text is logged as not 32-bit
    // and the default is returned.
    return Unreadable(*this, ASection, AIdent, t, "is not a 32-bit number", ADefault);
  }
  return static_cast<int32_t>(v);
}

int64_t TCustomIniFile::ReadInt64InRange(const std::string& ASection, const std::string& AIdent,
                                         int64_t ADefault, int64_t AMin, int64_t AMax) const {
  const std::string t = ReadString(ASection, AIdent, "");
  int64_t v = 0;
  if (!ParseInt64Text(t, v))
    return Unreadable(*this, ASection, AIdent, t, "is not a number", ADefault);
  if (v < AMin || v > AMax) {
    // A range violation is logged as an error, unlike an unreadable value, which is only a
    // warning; empty text still returns ADefault silently through Unreadable.
    vLog(KeyText(*this, ASection, AIdent, t) + " " + vLang.GetLang("is out of range") + " [" +
             std::to_string(AMin) + ", " + std::to_string(AMax) + "]; " + vLang.GetLang("read as") +
             " " + std::to_string(ADefault),
         LVL_ERROR);
    return ADefault;
  }
  return v;
}

int32_t TCustomIniFile::ReadIntegerInRange(const std::string& ASection, const std::string& AIdent,
                                           int32_t ADefault, int32_t AMin, int32_t AMax) const {
  // The result is either within [AMin, AMax] or ADefault, all of them int32_t values, so the
  // narrowing cast loses nothing.
  return static_cast<int32_t>(ReadInt64InRange(ASection, AIdent, ADefault, AMin, AMax));
}

void TCustomIniFile::WriteInteger(const std::string& ASection, const std::string& AIdent,
                                  int32_t AValue) {
  WriteString(ASection, AIdent, std::to_string(AValue));
}

bool TCustomIniFile::ReadBool(const std::string& ASection, const std::string& AIdent,
                              bool ADefault) const {
  const std::string raw = ReadString(ASection, AIdent, "");
  std::string t = TrimText(raw);
  // Trimming and lowercasing let "TRUE" or " True " match; the warning below still shows the raw
  // text.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "true") return true;
  if (t == "false") return false;
  int64_t v = 0;
  // Any integer text is a flag: "0" is false, and "2" or "0x10" are true.
  if (ParseInt64Text(t, v)) return v != 0;
  return Unreadable(*this, ASection, AIdent, raw, "is not a flag (true, false or a number)",
                    ADefault);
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
  // Rejects empty text, trailing characters such as "1.5x", values that from_chars reports as out
  // of range, and infinities or NaN; from_chars ignores the locale, so only a point works as the
  // decimal separator.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) {
    return Unreadable(*this, ASection, AIdent, t, "is not a real number", ADefault);
  }
  return v;
}

void TCustomIniFile::WriteFloat(const std::string& ASection, const std::string& AIdent,
                                double AValue) {
  WriteString(ASection, AIdent, RealText(AValue));
}

bool DoIni(const std::string& AFileName, const TIniProc& AProc) {
  THostServices* h = LomHost();
  // Without a host DoIni returns false and never calls AProc.
  if (h == nullptr) return false;
  return h->DoIni(AFileName, AProc);
}
