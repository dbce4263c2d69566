// Helpers of the ODX import tests: paths of the sample and the converter, and
// zip packages written with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace odxtest {

inline std::string Examples() {
  return FENNICK_EXAMPLES_DIR;
}
inline std::string SamplePdx() {
  return Examples() + "/FennickSim.pdx";
}
inline std::string SampleOdx() {
  return testsupport::ReadText(Examples() + "/odx/FennickSim.odx-d");
}
inline std::string SampleComparams() {
  return testsupport::ReadText(Examples() + "/odx/ISO_15765_2.odx-cs");
}

// Writes a zip archive with the given (name, content) entries.
inline bool WriteZip(const std::string& APath,
                     const std::vector<std::pair<std::string, std::string>>& AEntries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, APath.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  for (const auto& [name, data] : AEntries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return true;
}

inline std::string Replace(std::string AText, const std::string& AFrom, const std::string& ATo) {
  const size_t at = AText.find(AFrom);
  if (at != std::string::npos) AText.replace(at, AFrom.size(), ATo);
  return AText;
}

}  // namespace odxtest
