/*
 * Reads the ODX documents of a single ODX file or of a zip package, with caps on entry count and
 * sizes. ReadZip walks the package, refuses the whole package for any bad entry, and streams each
 * ODX entry's bytes through an EntrySink. ReadInput passes a sink that keeps entries in memory.
 * UnpackInput passes one that writes numbered files. LoadDocument later reads one such file back,
 * refusing an over-long stretch without markup as soon as it has been read.
 */
#include "tools/pdbparser/PdxPackage.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace pdb {
namespace {

std::string Lower(std::string s) {
  // The lambda takes unsigned char so that bytes above 127 are valid arguments to std::tolower.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first so that the subtraction cannot wrap around for a tail longer than s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Deleter for std::unique_ptr, so the archive handle is freed on every return path of ReadZip.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

bool IsOdxFileName(const std::string& name) {
  // Matching is on the lowercased suffix of the whole name, so "dir/A.ODX-D" counts as ODX.
  const std::string l = Lower(name);
  for (const char* ext :
       {".odx", ".odx-d", ".odx-c", ".odx-cs", ".odx-f", ".odx-v", ".odx-e", ".odx-m", ".odx-fd"})
    if (EndsWith(l, ext)) return true;
  return false;
}

bool LeavesDirectory(const std::string& name) {
  // An empty name counts as leaving, so a nameless entry refuses the package.
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  size_t start = 0;
  // Both '/' and '\\' split components. Because the loop runs while start <= size, the empty
  // component after a trailing separator is also visited. For "a/../b" the components are "a",
  // ".." and "b", and the second one returns true; "a..b" is one component and passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

namespace {

std::string Bytes(uint64_t n) {
  std::string s = std::to_string(n) + " bytes";
  // The MiB figure is truncated: 3145728 gives "3145728 bytes (3 MiB)", and 1.5 MiB shows as 1
  // MiB.
  if (n >= (uint64_t{1} << 20)) s += " (" + std::to_string(n >> 20) + " MiB)";
  return s;
}

// Where the bytes of one ODX entry go.
struct EntrySink {
  virtual ~EntrySink() = default;
  // Per ODX entry ReadZip calls Begin once, Write zero or more times, then End. A false return
  // stops ReadZip with the error the sink set.
  virtual bool Begin(const std::string& name, std::string& error) = 0;
  virtual bool Write(const char* data, size_t size, std::string& error) = 0;
  virtual bool End(std::string& error) = 0;
};

// Walks a zip package: every entry is checked (count, name, type) and every
// ODX entry's bytes go to the sink in pieces, within the caps on one entry
// and on all of them. The sizes an entry claims are checked before it is
// read; what it really unpacks to is counted as it is read.
bool ReadZip(const std::string& path, const InputLimits& limits, EntrySink& sink,
             std::string& error) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  // Only the zip format with no outer filter is accepted, so any other archive fails to open or
  // read.
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    error = path + ": not a PDX package (zip): " + archive_error_string(a.get());
    return false;
  }
  // entries counts every header, directories and skipped entries included; total counts only ODX
  // bytes actually read.
  size_t entries = 0;
  uint64_t total = 0;
  archive_entry* e = nullptr;
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      error = path + ": damaged or truncated package after entry " + std::to_string(entries) +
              ": " + (why ? why : "read error");
      return false;
    }
    // Pre-increment: with maxEntries 4096, reading the 4097th header fails.
    if (++entries > limits.maxEntries) {
      error = path + ": more than " + std::to_string(limits.maxEntries) + " entries";
      return false;
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    // Names and types are checked before the ODX filter, so a bad non-ODX entry or directory still
    // refuses the package.
    if (LeavesDirectory(name)) {
      error = path + ": entry '" + name + "' would leave the output directory; package refused";
      return false;
    }
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr ||
        (archive_entry_filetype(e) != AE_IFREG && archive_entry_filetype(e) != AE_IFDIR)) {
      error = path + ": entry '" + name + "' is a link or special file; package refused";
      return false;
    }
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    if (!IsOdxFileName(name)) {
      // Non-ODX entries are skipped without adding to total.
      archive_read_data_skip(a.get());
      continue;
    }
    const bool claims = archive_entry_size_is_set(e) != 0;
    // A negative claimed size is clamped to 0.
    const uint64_t claimed =
        claims ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
    const std::string claim = claims ? "it claims " + Bytes(claimed) : "its size is not given";
    // Claimed sizes are checked before Begin, so a sink never starts an entry refused by its
    // claim. The total check uses the bytes really read so far.
    if (claims && claimed > limits.maxEntryBytes) {
      error = path + ": entry '" + name + "' claims " + Bytes(claimed) + ", over the cap of " +
              Bytes(limits.maxEntryBytes) + " per entry; package refused";
      return false;
    }
    if (claims && total + claimed > limits.maxTotalBytes) {
      error = path + ": entry '" + name + "' claims " + Bytes(claimed) + ", which takes the " +
              "package over the cap of " + Bytes(limits.maxTotalBytes) +
              " for all ODX entries; package refused";
      return false;
    }
    if (!sink.Begin(name, error)) return false;
    uint64_t size = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        error =
            path + ": entry '" + name + "': damaged or truncated: " + (why ? why : "read error");
        return false;
      }
      const auto un = static_cast<uint64_t>(n);
      // Both caps are checked before a piece reaches the sink, so no sink ever receives bytes past
      // a cap. The message carries the claim, so a claim below the real size shows.
      if (size + un > limits.maxEntryBytes) {
        error = path + ": entry '" + name + "' unpacks to more than the cap of " +
                Bytes(limits.maxEntryBytes) + " per entry (" + claim + "); package refused";
        return false;
      }
      if (total + un > limits.maxTotalBytes) {
        error = path + ": entry '" + name + "' takes the package over the cap of " +
                Bytes(limits.maxTotalBytes) + " for all ODX entries (" + claim +
                "); package refused";
        return false;
      }
      if (!sink.Write(buf.data(), static_cast<size_t>(n), error)) return false;
      size += un;
      total += un;
    }
    if (!sink.End(error)) return false;
  }
  // An archive that opens but yields no header at all is refused.
  if (entries == 0) {
    error = path + ": empty or not a zip package";
    return false;
  }
  return true;
}

std::string BaseName(const std::string& path) {
  // Only '/' separates, so a name with '\\' is kept whole.
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The size of a single ODX file, within the cap of one entry.
bool SingleFileSize(const std::string& path, const InputLimits& limits, uint64_t& size,
                    std::string& error) {
  std::error_code ec;
  size = std::filesystem::file_size(path, ec);
  if (ec) {
    error = path + ": cannot open the file";
    return false;
  }
  if (size > limits.maxEntryBytes) {
    error = path + ": file of " + Bytes(size) + ", over the cap of " + Bytes(limits.maxEntryBytes) +
            " per document";
    return false;
  }
  return true;
}

}  // namespace

bool ReadInput(const std::string& path, const InputLimits& limits, std::vector<InputDocument>& docs,
               std::string& error) {
  docs.clear();
  // Opening first reports a missing file before the extension decides the kind. Any name without
  // an ODX extension is treated as a zip package.
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    error = path + ": cannot open the file";
    return false;
  }
  if (IsOdxFileName(path)) {
    uint64_t size = 0;
    if (!SingleFileSize(path, limits, size, error)) return false;
    InputDocument d;
    d.name = BaseName(path);
    d.data.resize(static_cast<size_t>(size));
    // For an empty file the read is skipped, since reading zero bytes would leave the stream in a
    // failed state.
    if (size > 0 && !probe.read(d.data.data(), static_cast<std::streamsize>(size))) {
      error = path + ": read error";
      return false;
    }
    docs.push_back(std::move(d));
    return true;
  }
  probe.close();

  // Each Begin appends a new document that the following Writes extend.
  struct MemorySink : EntrySink {
    std::vector<InputDocument>& out;
    explicit MemorySink(std::vector<InputDocument>& o) : out(o) {}
    bool Begin(const std::string& name, std::string&) override {
      out.push_back({name, {}});
      return true;
    }
    bool Write(const char* data, size_t size, std::string&) override {
      out.back().data.append(data, size);
      return true;
    }
    bool End(std::string&) override { return true; }
  } sink(docs);
  if (ReadZip(path, limits, sink, error)) return true;
  // On failure no partial documents are returned.
  docs.clear();
  return false;
}

bool UnpackInput(const std::string& path, const std::string& workDir, const InputLimits& limits,
                 std::vector<UnpackedDocument>& docs, std::string& error) {
  docs.clear();
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
      error = path + ": cannot open the file";
      return false;
    }
  }
  if (IsOdxFileName(path)) {
    uint64_t size = 0;
    if (!SingleFileSize(path, limits, size, error)) return false;
    // The document's file is the input path itself, not a copy.
    docs.push_back({BaseName(path), path, size});
    return true;
  }
  std::error_code ec;
  // An existing directory is not an error.
  std::filesystem::create_directories(workDir, ec);
  if (ec) {
    error = workDir + ": cannot create: " + ec.message();
    return false;
  }

  struct FileSink : EntrySink {
    const std::string& dir;
    std::vector<UnpackedDocument>& out;
    std::FILE* f = nullptr;
    FileSink(const std::string& d, std::vector<UnpackedDocument>& o) : dir(d), out(o) {}
    // Closes a file left open when ReadZip stops in the middle of an entry.
    ~FileSink() override {
      if (f != nullptr) std::fclose(f);
    }
    bool Begin(const std::string& name, std::string& err) override {
      // Files are numbered: an entry's name never becomes a path.
      const std::string file = dir + "/" + std::to_string(out.size()) + ".odx";
      f = std::fopen(file.c_str(), "wb");
      if (f == nullptr) {
        err = file + ": cannot write: " + std::strerror(errno);
        return false;
      }
      out.push_back({name, file, 0});
      return true;
    }
    bool Write(const char* data, size_t size, std::string& err) override {
      if (std::fwrite(data, 1, size, f) != size) {
        err = out.back().file + ": cannot write: " + std::strerror(errno);
        return false;
      }
      out.back().size += size;
      return true;
    }
    bool End(std::string& err) override {
      const bool ok = std::fclose(f) == 0;
      f = nullptr;
      if (!ok) err = out.back().file + ": cannot write: " + std::strerror(errno);
      return ok;
    }
  };
  bool ok = false;
  {
    // The scope ends the sink, closing any open file, before the files are removed below.
    FileSink sink(workDir, docs);
    ok = ReadZip(path, limits, sink, error);
  }
  if (!ok) {
    // Removal errors are ignored; docs is emptied either way.
    for (const UnpackedDocument& d : docs) std::filesystem::remove(d.file, ec);
    docs.clear();
  }
  return ok;
}

bool LoadDocument(const UnpackedDocument& doc, size_t valueCap, std::string& text,
                  std::string& error) {
  text.clear();
  std::FILE* f = std::fopen(doc.file.c_str(), "rb");
  if (f == nullptr) {
    error = doc.name + ": cannot read " + doc.file + ": " + std::strerror(errno);
    return false;
  }
  // The FILE is closed on every return.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> close(f, std::fclose);
  // Reserved, not touched: pages are used only as they are read.
  text.reserve(static_cast<size_t>(doc.size));
  // run is the offset just after the last '<' seen, so text.size() - run is the length of the
  // current stretch.
  size_t run = 0;  // start of the stretch without a markup start
  constexpr size_t kPiece = size_t{1} << 20;
  for (;;) {
    const size_t at = text.size();
    // Reading stops at the recorded size even if the file has since grown.
    if (at >= doc.size) break;
    const size_t want = std::min<size_t>(kPiece, static_cast<size_t>(doc.size) - at);
    text.resize(at + want);
    const size_t got = std::fread(text.data() + at, 1, want, f);
    text.resize(at + got);
    // A short read ends the loop; the size check after it reports the failure.
    if (got == 0) break;
    // Pieces are no longer than the smallest cap (1 MiB), so only a stretch
    // that runs on from earlier pieces can pass it: the last markup start
    // of each piece is enough (the converter checks every stretch again).
    if (const void* lt = memrchr(text.data() + at, '<', got))
      run = static_cast<size_t>(static_cast<const char*>(lt) - text.data()) + 1;
    // Checked after each piece. With a 16 MiB cap and a single '<' at offset 100, run is 101.
    // After 16 pieces the stretch is 16 MiB - 101 bytes, which is still under the cap; the 17th
    // piece takes it over and the document is refused. The line is 1 plus the newlines before run.
    if (text.size() - run > valueCap) {
      const size_t line = 1 + static_cast<size_t>(std::count(text.data(), text.data() + run, '\n'));
      error = doc.name + ":" + std::to_string(line) + ": text or attribute value longer than " +
              std::to_string(valueCap >> 20) + " MiB; document refused";
      // Frees the memory as well as the contents before returning.
      text.clear();
      text.shrink_to_fit();
      return false;
    }
  }
  // A read error or a file that shrank below its recorded size both fail.
  if (std::ferror(f) != 0 || text.size() != doc.size) {
    error = doc.name + ": read error in " + doc.file;
    return false;
  }
  return true;
}

}  // namespace pdb
