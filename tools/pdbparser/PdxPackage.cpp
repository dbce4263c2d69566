#include "tools/pdbparser/PdxPackage.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

namespace pdb {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

bool IsOdxFileName(const std::string& name) {
  const std::string l = Lower(name);
  for (const char* ext :
       {".odx", ".odx-d", ".odx-c", ".odx-cs", ".odx-f", ".odx-v", ".odx-e", ".odx-m", ".odx-fd"})
    if (EndsWith(l, ext)) return true;
  return false;
}

bool LeavesDirectory(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

bool ReadInput(const std::string& path, const InputLimits& limits, std::vector<InputDocument>& docs,
               std::string& error) {
  docs.clear();
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    error = path + ": cannot open the file";
    return false;
  }
  if (IsOdxFileName(path)) {
    probe.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(probe.tellg());
    if (size > limits.maxEntryBytes) {
      error = path + ": file larger than " + std::to_string(limits.maxEntryBytes >> 20) + " MiB";
      return false;
    }
    probe.seekg(0);
    InputDocument d;
    const size_t slash = path.find_last_of('/');
    d.name = slash == std::string::npos ? path : path.substr(slash + 1);
    d.data.resize(size);
    if (size > 0 && !probe.read(d.data.data(), static_cast<std::streamsize>(size))) {
      error = path + ": read error";
      return false;
    }
    docs.push_back(std::move(d));
    return true;
  }
  probe.close();

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    error = path + ": not a PDX package (zip): " + archive_error_string(a.get());
    return false;
  }
  size_t entries = 0, total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      error = path + ": damaged or truncated package after entry " + std::to_string(entries) +
              ": " + (why ? why : "read error");
      return false;
    }
    if (++entries > limits.maxEntries) {
      error = path + ": more than " + std::to_string(limits.maxEntries) + " entries";
      return false;
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (LeavesDirectory(name)) {
      error = path + ": entry '" + name + "' would leave the output directory; package refused";
      return false;
    }
    if (archive_entry_filetype(e) != AE_IFREG) {
      if (archive_entry_filetype(e) != AE_IFDIR) {
        error = path + ": entry '" + name + "' is a link or special file; package refused";
        return false;
      }
      continue;
    }
    if (!IsOdxFileName(name)) {
      archive_read_data_skip(a.get());
      continue;
    }
    InputDocument d;
    d.name = name;
    char buf[1 << 16];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        error =
            path + ": entry '" + name + "': damaged or truncated: " + (why ? why : "read error");
        return false;
      }
      const auto un = static_cast<size_t>(n);
      if (d.data.size() + un > limits.maxEntryBytes || total + un > limits.maxTotalBytes) {
        error = path + ": entry '" + name + "' exceeds the size limit";
        return false;
      }
      d.data.append(buf, un);
      total += un;
    }
    docs.push_back(std::move(d));
  }
  if (entries == 0) {
    error = path + ": empty or not a zip package";
    return false;
  }
  return true;
}

}  // namespace pdb
