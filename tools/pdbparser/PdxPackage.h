// Reading the ODX documents of a PDX package (a zip archive) or of a single
// ODX file into memory, with bounds on sizes and entry counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pdb {

struct InputDocument {
  std::string name;  // entry name in the package, or the file name
  std::string data;
};

// Caps on what a package may unpack to: its entries, the bytes of one ODX
// entry, and the bytes of all its ODX entries.
struct InputLimits {
  size_t maxEntries = 4096;
  size_t maxEntryBytes = size_t{1} << 30;
  size_t maxTotalBytes = size_t{3} << 30;
};

// An ODX document unpacked to a file (or the input file itself).
struct UnpackedDocument {
  std::string name;  // entry name in the package, or the file name
  std::string file;  // where its bytes are
  uint64_t size = 0;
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

// As ReadInput, streaming each ODX entry of a package into its own file in
// workDir (created; entry names are never used as paths), so that memory
// does not grow with the entries. A single ODX file is not copied. An entry
// whose claimed or actual size passes a cap is refused with its name, the
// size and the cap. On failure the files written so far are removed.
bool UnpackInput(const std::string& path, const std::string& workDir, const InputLimits& limits,
                 std::vector<UnpackedDocument>& docs, std::string& error);

// Reads an unpacked document into text, refusing (with the document's name
// and line) a stretch without markup longer than valueCap as soon as it is
// read, so that such a document costs no more memory than its start.
bool LoadDocument(const UnpackedDocument& doc, size_t valueCap, std::string& text,
                  std::string& error);

}  // namespace pdb
