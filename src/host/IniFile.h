// Ini-file object handed out by the host's DoIni service: "[Section]" headers
// and "Key=Value" lines, UTF-8 text. Section and key names compare without
// regard to ASCII case. Numbers and flags are stored as text; a value that does
// not parse reads as the default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TCustomIniFile {
 public:
  virtual ~TCustomIniFile() = default;

  virtual std::string FileName() const = 0;
  virtual bool SectionExists(const std::string& ASection) const = 0;
  virtual bool ValueExists(const std::string& ASection, const std::string& AIdent) const = 0;
  virtual std::string ReadString(const std::string& ASection, const std::string& AIdent,
                                 const std::string& ADefault) const = 0;
  // Line breaks in a value are stored as blanks: a value is one line of the file.
  virtual void WriteString(const std::string& ASection, const std::string& AIdent,
                           const std::string& AValue) = 0;
  // Section names in file order; the keys of one section in file order.
  virtual std::vector<std::string> ReadSections() const = 0;
  virtual std::vector<std::string> ReadSection(const std::string& ASection) const = 0;
  virtual void EraseSection(const std::string& ASection) = 0;
  virtual void DeleteKey(const std::string& ASection, const std::string& AIdent) = 0;

  // Integers are decimal, or hexadecimal with "0x" or "$"; out-of-range text
  // reads as the default. A value that is there but is not a number of the
  // type (or flag, or real number) reads as the default as well, and the host
  // log gets a warning naming file, section and key; an empty value counts as
  // absent.
  int32_t ReadInteger(const std::string& ASection, const std::string& AIdent,
                      int32_t ADefault) const;
  // An integer that must lie in [AMin, AMax]: a value outside is refused with
  // an error naming file, section, key and range, and reads as ADefault.
  int64_t ReadInt64InRange(const std::string& ASection, const std::string& AIdent,
                           int64_t ADefault, int64_t AMin, int64_t AMax) const;
  int32_t ReadIntegerInRange(const std::string& ASection, const std::string& AIdent,
                             int32_t ADefault, int32_t AMin, int32_t AMax) const;
  void WriteInteger(const std::string& ASection, const std::string& AIdent, int32_t AValue);
  int64_t ReadInt64(const std::string& ASection, const std::string& AIdent, int64_t ADefault) const;
  void WriteInt64(const std::string& ASection, const std::string& AIdent, int64_t AValue);
  // Flags are written "1" / "0"; "true"/"false" are read as well.
  bool ReadBool(const std::string& ASection, const std::string& AIdent, bool ADefault) const;
  void WriteBool(const std::string& ASection, const std::string& AIdent, bool AValue);
  // Doubles in shortest round-trip text with a point as decimal separator.
  double ReadFloat(const std::string& ASection, const std::string& AIdent, double ADefault) const;
  void WriteFloat(const std::string& ASection, const std::string& AIdent, double AValue);
};

using TIniProc = std::function<void(TCustomIniFile&)>;

// Calls AProc once with an ini-file object on AFileName (a missing file reads as
// empty). What AProc writes is in the file when DoIni returns: the host writes a
// temporary file beside it and renames it into place, so the file is always
// either the old or the new content. False, with the cause logged, when the file
// cannot be read or written or there is no host.
bool DoIni(const std::string& AFileName, const TIniProc& AProc);
