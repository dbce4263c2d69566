// The host's ini files. The whole file is held in memory as its lines, so that
// comments, blank lines, and sections and keys the reader does not know are
// written back unchanged. Saving writes a temporary file beside the target and
// renames it into place: a crash or a full disk leaves the old file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/IniFile.h"

namespace lomhost {

class IniFile final : public TCustomIniFile {
 public:
  // Files above this size are refused.
  static constexpr size_t kMaxFileBytes = 64u << 20;

  explicit IniFile(std::string AFileName = {});

  // Reads the file (a missing file reads as empty). A final line that was cut off
  // (no line end, and neither "[Section]" nor "Key=Value") is left out and named
  // in AWarning. False with the cause in AError when the file cannot be read.
  bool Load(std::string* AError, std::string* AWarning = nullptr);
  // Parses text as the content of the file (same rules as Load).
  void LoadFromText(const std::string& AText, std::string* AWarning = nullptr);
  // Writes the content atomically to the file name. False with the cause in AError.
  bool Save(std::string* AError) const;
  std::string ToText() const;
  bool Modified() const { return modified_; }

  std::string FileName() const override { return fileName_; }
  bool SectionExists(const std::string& ASection) const override;
  bool ValueExists(const std::string& ASection, const std::string& AIdent) const override;
  std::string ReadString(const std::string& ASection, const std::string& AIdent,
                         const std::string& ADefault) const override;
  void WriteString(const std::string& ASection, const std::string& AIdent,
                   const std::string& AValue) override;
  std::vector<std::string> ReadSections() const override;
  std::vector<std::string> ReadSection(const std::string& ASection) const override;
  void EraseSection(const std::string& ASection) override;
  void DeleteKey(const std::string& ASection, const std::string& AIdent) override;

 private:
  struct Line {
    bool isKey = false;
    std::string key, value;  // key lines
    std::string raw;         // comments, blank and unparsed lines, kept as they are
  };
  struct Section {
    std::string name;  // "" for lines before the first section header
    std::vector<Line> lines;
  };
  Section* FindSection(const std::string& AName);
  const Section* FindSection(const std::string& AName) const;

  std::string fileName_;
  std::vector<Section> sections_;
  bool modified_ = false;
};

// Writes AData to APath through a temporary file in the same directory, flushed
// to disk before it is renamed over APath. False with the cause in AError.
bool WriteFileAtomically(const std::string& APath, const std::string& AData, std::string* AError);

}  // namespace lomhost
