// Reading the ODX documents of a PDX package (a zip archive) or of a single
// ODX file into memory, with bounds on sizes and entry counts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pdb {

struct InputDocument {
  std::string name;  // entry name in the package, or the file name
  std::string data;
};

struct InputLimits {
  size_t maxEntries = 4096;
  size_t maxEntryBytes = size_t{1} << 30;
  size_t maxTotalBytes = size_t{2} << 30;
};

// True for the ODX file extensions (.odx, .odx-d, .odx-c, .odx-cs, .odx-f, .odx-v).
bool IsOdxFileName(const std::string& name);

// An entry name that would leave the directory it is unpacked into: absolute,
// with a drive letter, or with a ".." component.
bool LeavesDirectory(const std::string& name);

// Reads the ODX documents of the package or file at path. False with a message
// that names the file (and the entry) on any failure: a missing or unreadable
// file, a truncated or damaged archive, an entry leaving the output directory,
// a limit exceeded.
bool ReadInput(const std::string& path, const InputLimits& limits, std::vector<InputDocument>& docs,
               std::string& error);

}  // namespace pdb
