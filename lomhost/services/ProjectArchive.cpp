/*
 * Packs a directory tree into a 7z archive and unpacks one, both through libarchive under a
 * thread-local UTF-8 locale. Pack walks the tree, refuses links and special files, sorts the paths
 * and writes a temporary file beside the output, which is synced and renamed over it only on
 * success. Unpack writes every entry into a staging directory beside the target, checking each
 * name, link target, the entry count and the unpacked byte total against limits_. Any refusal
 * removes the staging tree, so the target changes only after the whole archive passed, and
 * MergeInto then moves the staged tree into it.
 */
#include "lomhost/services/ProjectArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

namespace lomhost {

namespace fs = std::filesystem;

namespace {

// Deleters for unique_ptr, so every return path frees the archive handles and entries.
struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Entry names are UTF-8 on this platform. libarchive converts names with the
// character set of the calling thread's locale, so the archive work runs
// under a UTF-8 locale on this thread, whatever the process locale is.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() {
    // When no C.UTF-8 locale exists, the thread keeps its current locale and names are converted
    // under it.
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
  }
  ~ScopedUtf8Locale() {
    // Only a locale that was created is undone; the previous locale is restored before freeing, so
    // the thread never holds a freed locale.
    if (utf8_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

// Stores the text when a destination is given and returns false, so callers can write return
// Fail(...).
bool Fail(std::string* AError, const std::string& AText) {
  if (AError != nullptr) *AError = AText;
  return false;
}

std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  // libarchive may leave no message; this text then stands in.
  return s != nullptr ? s : "unexpected end of data or damaged data";
}

// Removes a directory tree on scope exit unless released.
class TreeGuard {
 public:
  explicit TreeGuard(fs::path APath) : path_(std::move(APath)) {}
  // The error_code overload is used so that no exception leaves a destructor; errors of the
  // removal are ignored.
  ~TreeGuard() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  // Clearing the path makes the destructor do nothing.
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

// An entry name as a relative path of plain components ("a/b.txt"). Names made
// on Windows may use "\" as separator. Empty when the name is absolute, holds
// "..", or names nothing.
fs::path SafeRelative(const std::string& AName, std::string* AWhy) {
  std::string name = AName;
  // Backslashes become slashes before any check, so "a\..\b" is caught as a '..' name like
  // "a/../b".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty()) {
    *AWhy = "has an empty name";
    return {};
  }
  // A second character ':' is taken as a drive letter, so "C:/x" is refused as absolute.
  if (name[0] == '/' || (name.size() >= 2 && name[1] == ':')) {
    *AWhy = "has an absolute path";
    return {};
  }
  fs::path out;
  size_t pos = 0;
  while (pos <= name.size()) {
    const size_t end = std::min(name.find('/', pos), name.size());
    const std::string part = name.substr(pos, end - pos);
    pos = end + 1;
    // Empty and "." parts are dropped, so "./a//b" becomes "a/b" and "./" names no file; callers
    // test the result for empty.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      *AWhy = "contains a '..' component";
      return {};
    }
    out /= part;
  }
  if (out.empty()) *AWhy = "names no file";
  return out;
}

// True when a link at ALink (relative to the root) with target ATarget stays
// inside the root.
bool LinkStaysInside(const fs::path& ALink, const std::string& ATarget) {
  // Resolves the target lexically from the link's directory. A '..' with no component left to drop
  // means the target leaves the root. For example a link "a/b/l" may point to "../../x" (a, b,
  // then x), but not to "../../../x".
  if (ATarget.empty() || ATarget[0] == '/' || ATarget[0] == '\\') return false;
  std::vector<std::string> parts;
  for (const auto& p : ALink.parent_path()) parts.push_back(p.string());
  std::string t = ATarget;
  std::replace(t.begin(), t.end(), '\\', '/');
  size_t pos = 0;
  while (pos <= t.size()) {
    const size_t end = std::min(t.find('/', pos), t.size());
    const std::string part = t.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return true;
}

// Loops over short writes and retries on EINTR; a write of zero bytes counts as failure.
bool WriteAll(int AFd, const void* AData, size_t ASize) {
  const char* p = static_cast<const char*>(AData);
  while (ASize > 0) {
    const ssize_t n = ::write(AFd, p, ASize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    ASize -= static_cast<size_t>(n);
  }
  return true;
}

// Moves everything below AFrom into ATo: files replace files of the same name,
// directories are merged.
bool MergeInto(const fs::path& AFrom, const fs::path& ATo, std::string* AError) {
  // An error here is not checked; it shows up at the renames below.
  std::error_code ec;
  fs::create_directories(ATo, ec);
  // The names first: entries are renamed away while the loop runs.
  std::vector<fs::path> names;
  for (auto it = fs::directory_iterator(AFrom, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return Fail(AError, "cannot read '" + AFrom.string() + "': " + ec.message());
  for (const fs::path& name : names) {
    const fs::path source = AFrom / name;
    const fs::path target = ATo / name;
    std::error_code statEc;
    // symlink_status looks at links themselves, so a link is moved as a link and never followed.
    const bool isDir = fs::is_directory(fs::symlink_status(source, statEc));
    const auto targetStatus = fs::symlink_status(target, statEc);
    // Two directories are merged by recursing; everything else is replaced by rename.
    if (isDir && fs::is_directory(targetStatus)) {
      if (!MergeInto(source, target, AError)) return false;
      continue;
    }
    // rename cannot put a file over a directory or a directory over a file or a non-empty
    // directory, so such a target is removed first.
    if (fs::is_directory(targetStatus) || (isDir && fs::exists(targetStatus))) {
      fs::remove_all(target, statEc);
    }
    // rename works only within one filesystem, which holds because the staging directory lies
    // beside the target.
    if (::rename(source.c_str(), target.c_str()) != 0) {
      return Fail(AError,
                  "cannot move '" + target.string() + "' into place: " + std::strerror(errno));
    }
  }
  return true;
}

}  // namespace

bool ProjectArchive::Pack(const std::string& ADirectory, const std::string& AFile,
                          std::string* AError) {
  ScopedUtf8Locale utf8;
  std::error_code ec;
  const fs::path root(ADirectory);
  // The same error_code serves every filesystem call of the walk below.
  if (!fs::is_directory(root, ec)) return Fail(AError, "'" + ADirectory + "' is not a directory");
  // Entries in name order, so that the same directory gives the same archive.
  std::vector<fs::path> items;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Links are refused, not followed; the directory iterator does not descend into linked
    // directories.
    if (it->is_symlink(ec)) {
      return Fail(AError, "'" + it->path().string() + "' is a symbolic link; links are not packed");
    }
    if (!it->is_regular_file(ec) && !it->is_directory(ec)) {
      return Fail(AError, "'" + it->path().string() + "' is neither a file nor a directory");
    }
    items.push_back(it->path());
    // The limit is checked during the walk, so a very large tree stops early.
    if (items.size() > limits_.maxEntries) {
      return Fail(AError, "'" + ADirectory + "' holds more than " +
                              std::to_string(limits_.maxEntries) + " entries");
    }
  }
  if (ec) return Fail(AError, "cannot read '" + ADirectory + "': " + ec.message());
  // Paths compare part by part, so a directory sorts before its contents ("a" before "a/b").
  std::sort(items.begin(), items.end());

  const fs::path out(AFile);
  const fs::path outDir = out.has_parent_path() ? out.parent_path() : fs::path(".");
  // A hidden temporary name beside the output keeps the final rename on one filesystem; an
  // existing AFile stays untouched until it succeeds.
  std::string tmp = (outDir / ("." + out.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(AError, "cannot create '" + AFile + "': " + std::strerror(errno));
  ::fchmod(fd, 0644);
  bool done = false;
  // Unlinks the temporary file on every failing return; done is set only after the rename.
  struct TmpGuard {
    std::string path;
    bool* done;
    ~TmpGuard() {
      if (!*done) ::unlink(path.c_str());
    }
  } tmpGuard{tmp, &done};

  std::unique_ptr<archive, WriteCloser> a(archive_write_new());
  if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    ::close(fd);
    return Fail(AError, "cannot write '" + AFile + "': " + ArchiveError(a.get()));
  }
  std::vector<char> buf(1 << 16);
  for (const fs::path& p : items) {
    // Entry names are relative and use '/' separators.
    const std::string rel = p.lexically_relative(root).generic_string();
    struct stat st {};
    // lstat describes the entry itself, not a link target.
    if (::lstat(p.c_str(), &st) != 0) {
      ::close(fd);
      return Fail(AError, "cannot read '" + p.string() + "': " + std::strerror(errno));
    }
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), rel.c_str());
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const bool dir = S_ISDIR(st.st_mode);
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 0777);
    // The header declares the size before any data, so exactly st_size bytes are read and written
    // below.
    archive_entry_set_size(e.get(), dir ? 0 : st.st_size);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
      ::close(fd);
      return Fail(AError, "cannot write '" + AFile + "': " + ArchiveError(a.get()));
    }
    if (dir) continue;
    // O_NOFOLLOW makes the open fail if the path was replaced by a link since the walk.
    const int in = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
    if (in < 0) {
      ::close(fd);
      return Fail(AError, "cannot read '" + p.string() + "': " + std::strerror(errno));
    }
    int64_t left = st.st_size;
    while (left > 0) {
      const ssize_t n =
          ::read(in, buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 before st_size bytes means the file shrank; bytes added after the lstat are
      // not packed.
      if (n <= 0 || archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) != n) {
        ::close(in);
        ::close(fd);
        return Fail(AError, "cannot pack '" + p.string() + "': " +
                                (n <= 0 ? std::string("file changed while packing")
                                        : ArchiveError(a.get())));
      }
      left -= n;
    }
    ::close(in);
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    ::close(fd);
    return Fail(AError, "cannot write '" + AFile + "': " + ArchiveError(a.get()));
  }
  // The archive is freed before the descriptor is synced and closed.
  a.reset();
  // fsync before rename makes the file's data durable before it takes the final name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return Fail(AError, "cannot write '" + AFile + "': " + std::strerror(errno));
  }
  if (::rename(tmp.c_str(), AFile.c_str()) != 0) {
    return Fail(AError, "cannot replace '" + AFile + "': " + std::strerror(errno));
  }
  done = true;
  return true;
}

bool ProjectArchive::Unpack(const std::string& AFile, const std::string& ADirectory,
                            std::string* AError) {
  ScopedUtf8Locale utf8;
  std::error_code ec;
  // Normalising and stripping a trailing separator make filename() the directory's own name, which
  // names the staging directory; for example "out/" becomes "out".
  fs::path target = fs::path(ADirectory).lexically_normal();
  if (target.filename().empty()) target = target.parent_path();  // trailing separator
  if (target.empty()) return Fail(AError, "no target directory");
  fs::create_directories(target, ec);
  if (!fs::is_directory(target, ec)) {
    return Fail(AError, "'" + ADirectory + "' is not a directory");
  }
  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  archive_read_support_format_7zip(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), AFile.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Fail(AError, AFile + ": not a readable 7z archive: " + ArchiveError(a.get()));
  }

  // Everything goes to a staging directory beside the target first.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The staging directory is hidden, gets a unique suffix from mkdtemp and lies beside the target,
  // so MergeInto can rename within one filesystem.
  std::string stagingName =
      (parent / ("." + target.filename().string() + ".unpack-XXXXXX")).string();
  if (::mkdtemp(stagingName.data()) == nullptr) {
    return Fail(AError, "cannot create a staging directory beside '" + target.string() +
                            "': " + std::strerror(errno));
  }
  const fs::path staging(stagingName);
  // Never released: after a successful merge only empty staging directories remain for it to
  // remove, and on a refusal it takes everything staged.
  TreeGuard guard(staging);

  uint64_t entries = 0, total = 0;
  std::set<fs::path> links;  // links created so far (relative); nothing is written through them
  archive_entry* e = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings are accepted; only errors end the unpack.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail(AError, AFile + ": corrupt or truncated archive: " + ArchiveError(a.get()));
    }
    const char* rawName = archive_entry_pathname(e);
    const std::string name = rawName != nullptr ? rawName : "";
    auto refuse = [&](const std::string& AWhy) {
      return Fail(AError, AFile + ": entry '" + name + "' " + AWhy + "; nothing was unpacked");
    };
    // Each entry counts before it is checked, so the limit also bounds refused entries.
    if (++entries > limits_.maxEntries) {
      return refuse("exceeds the limit of " + std::to_string(limits_.maxEntries) + " entries");
    }
    std::string why;
    const fs::path rel = SafeRelative(name, &why);
    if (rel.empty()) return refuse(why);
    // Every ancestor of the entry is checked against the links made so far, so nothing is written
    // through them: a link "d" followed by an entry "d/f" is refused.
    for (fs::path prefix; const auto& part : rel.parent_path()) {
      prefix /= part;
      if (links.count(prefix) != 0) return refuse("lies below a link");
    }
    const fs::path dest = staging / rel;
    const mode_t type = archive_entry_filetype(e);
    // Hard links are refused outright.
    if (archive_entry_hardlink(e) != nullptr) return refuse("is a hard link");
    if (type == AE_IFDIR) {
      fs::create_directories(dest, ec);
      if (ec) return refuse("cannot be created: " + ec.message());
      continue;
    }
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return refuse("cannot be created: " + ec.message());
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      const std::string linkTarget = t != nullptr ? t : "";
      if (!LinkStaysInside(rel, linkTarget)) {
        return refuse("is a link that points outside the target ('" + linkTarget + "')");
      }
      // create_symlink fails on an existing path, so an earlier entry of the same name is removed
      // first and the later one wins.
      fs::remove(dest, ec);
      fs::create_symlink(linkTarget, dest, ec);
      if (ec) return refuse("cannot be created: " + ec.message());
      links.insert(rel);
      continue;
    }
    if (type != AE_IFREG) return refuse("is not a regular file, directory or link");
    // A file entry at the path of an earlier link is refused; O_NOFOLLOW below would also fail on
    // it.
    if (links.count(rel) != 0) return refuse("would replace a link");
    const int fd =
        ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return refuse("cannot be created: " + std::string(std::strerror(errno)));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    uint64_t fileEnd = 0;
    const std::string overLimit =
        "exceeds the limit of " + std::to_string(limits_.maxTotalBytes) + " unpacked bytes";
    int rr;
    // Ends with ARCHIVE_EOF at the end of this entry's data, or with an error.
    while ((rr = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // Blocks carry their offset (sparse data leaves holes); the file's
      // extent counts against the limit, whether written or a hole.
      if (offset < 0) {
        ::close(fd);
        return refuse("has a block at a negative offset");
      }
      // The file's extent counts, written or hole: a block of 10 bytes at offset 1000 adds 1010 to
      // the total, and a later block of 500 bytes at offset 0 adds nothing.
      const uint64_t end = static_cast<uint64_t>(offset) + size;
      if (end > fileEnd) {
        total += end - fileEnd;
        fileEnd = end;
      }
      if (total > limits_.maxTotalBytes) {
        ::close(fd);
        return refuse(overLimit);
      }
      if (::lseek(fd, offset, SEEK_SET) < 0 || !WriteAll(fd, block, size)) {
        const int err = errno;
        ::close(fd);
        return refuse("cannot be written: " + std::string(std::strerror(err)));
      }
    }
    // A hole at the end of a sparse file: the entry's size gives the length.
    if (rr == ARCHIVE_EOF && archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
        static_cast<uint64_t>(archive_entry_size(e)) > fileEnd) {
      total += static_cast<uint64_t>(archive_entry_size(e)) - fileEnd;
      fileEnd = static_cast<uint64_t>(archive_entry_size(e));
      if (total > limits_.maxTotalBytes) {
        ::close(fd);
        return refuse(overLimit);
      }
    }
    // ftruncate gives the file exactly fileEnd bytes, which also creates a trailing hole.
    if (rr == ARCHIVE_EOF && ::ftruncate(fd, static_cast<off_t>(fileEnd)) != 0) {
      const int err = errno;
      ::close(fd);
      return refuse("cannot be written: " + std::string(std::strerror(err)));
    }
    // Any result but EOF means the entry's data could not be read whole.
    if (rr != ARCHIVE_EOF) {
      ::close(fd);
      return Fail(AError, AFile + ": corrupt or truncated archive at '" + name +
                              "': " + ArchiveError(a.get()));
    }
    // Only the 0777 bits are kept, and owner read and write are always added.
    const mode_t perm = (archive_entry_perm(e) & 0777) | 0600;
    ::fchmod(fd, perm);
    // Access and modification times are both set to the entry's modification time.
    if (archive_entry_mtime_is_set(e)) {
      const struct timespec times[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                                        {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      ::futimens(fd, times);
    }
    if (::close(fd) != 0) return refuse("cannot be written: " + std::string(std::strerror(errno)));
  }
  // The archive is whole and every entry is valid: move it into place.
  return MergeInto(staging, target, AError);
}

}  // namespace lomhost
