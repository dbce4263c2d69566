/*
 * Keeps an ini file in memory as an ordered list of sections, each holding its lines in file
 * order, so comments, blank lines and unrecognized lines survive a load, edit and save. Load reads
 * the file up to kMaxFileBytes and passes the text to LoadFromText, which sorts each line into a
 * key line or a raw line. Section 0 is unnamed and holds whatever comes before the first header.
 * Section and key lookups ignore letter case through SameName and take the first match. Writers
 * flatten values onto one line, and Save renders the sections with ToText and writes them through
 * WriteFileAtomically.
 */
#include "lomhost/services/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/TextNumbers.h"

namespace lomhost {

namespace {

// Lengths must match, then each byte pair must be equal or equal after std::tolower, so "Port"
// matches "PORT".
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb && std::tolower(ca) != std::tolower(cb)) return false;
  }
  return true;
}

// Length of AText without an incomplete UTF-8 sequence at its end.
size_t WholeUtf8Length(const std::string& AText) {
  size_t n = AText.size();
  size_t back = 0;
  // Counts continuation bytes (10xxxxxx) at the end of the text, at most four of them.
  while (back < 4 && back < n && (static_cast<unsigned char>(AText[n - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  // Every byte is a continuation byte, so there is no lead byte to check and the length is kept.
  if (back == n) return n;
  const auto lead = static_cast<unsigned char>(AText[n - 1 - back]);
  size_t need = 1;
  if ((lead & 0xE0) == 0xC0)
    need = 2;
  else if ((lead & 0xF0) == 0xE0)
    need = 3;
  else if ((lead & 0xF8) == 0xF0)
    need = 4;
  // Example: the text ends in E2 82, a three-byte lead and one continuation byte. Then back=1 and
  // need=3, and since 2<3 both bytes are cut, returning n-2. A plain ASCII last byte gives need=1
  // and keeps n.
  return back + 1 < need ? n - back - 1 : n;
}

// The start of a line for a message: control bytes as \xNN, at most 60 bytes.
std::string Excerpt(const std::string& ALine) {
  std::string out;
  for (size_t i = 0; i < ALine.size() && i < 60; ++i) {
    const auto c = static_cast<unsigned char>(ALine[i]);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The "..." marks that the line was cut at 60 bytes.
  if (ALine.size() > 60) out += "...";
  return out;
}

// CR and LF become spaces so that a written key or value cannot start a new line in the saved
// text.
std::string OneLine(const std::string& AValue) {
  std::string v = AValue;
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

}  // namespace

IniFile::IniFile(std::string AFileName) : fileName_(std::move(AFileName)) {}

// A missing file is not an error and yields an empty IniFile. sections_ is cleared first, so a
// failed load leaves no old content behind.
bool IniFile::Load(std::string* AError, std::string* AWarning) {
  sections_.clear();
  modified_ = false;
  std::error_code ec;
  if (!std::filesystem::exists(fileName_, ec)) return true;
  if (!std::filesystem::is_regular_file(fileName_, ec)) {
    if (AError != nullptr) *AError = "'" + fileName_ + "' is not a regular file";
    return false;
  }
  std::ifstream in(fileName_, std::ios::binary);
  if (!in) {
    if (AError != nullptr) *AError = "cannot open '" + fileName_ + "': " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  // The last short read sets the failbit, but its gcount bytes are still appended. The loop stops
  // as soon as the total passes kMaxFileBytes, so an oversized file is refused without reading all
  // of it.
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) {
      if (AError != nullptr) {
        *AError = "'" + fileName_ + "' is larger than " + std::to_string(kMaxFileBytes) + " bytes";
      }
      return false;
    }
  }
  // bad() separates a read error from the normal end-of-file that ended the loop.
  if (in.bad()) {
    if (AError != nullptr) *AError = "cannot read '" + fileName_ + "'";
    return false;
  }
  LoadFromText(text, AWarning);
  return true;
}

void IniFile::LoadFromText(const std::string& AText, std::string* AWarning) {
  sections_.clear();
  // The leading unnamed section collects the lines before any header. ToText writes no header for
  // it while its name is empty.
  sections_.push_back(Section{});
  size_t pos = 0;
  if (AText.rfind("\xEF\xBB\xBF", 0) == 0) pos = 3;  // UTF-8 byte order mark
  int number = 0;
  // Lines that are neither blank, a comment, "[Section]" nor "Key=Value": kept
  // as they are, and the first one named in AWarning (a file that is not an
  // ini file at all shows here).
  int strayCount = 0;
  int strayLine = 0;
  std::string strayText;
  std::string cutWarning;
  while (pos < AText.size()) {
    ++number;
    const size_t end = AText.find('\n', pos);
    const bool whole = end != std::string::npos;
    std::string line = AText.substr(pos, whole ? end - pos : std::string::npos);
    pos = whole ? end + 1 : AText.size();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only an unterminated last line can end mid-character, so only that line loses a partial
    // UTF-8 sequence.
    if (!whole) line.resize(WholeUtf8Length(line));
    const std::string t = TrimText(line);
    const bool header = t.size() >= 2 && t.front() == '[' && t.back() == ']';
    const size_t eq = t.find('=');
    // A key line needs '=' after at least one character and must not be a comment. "=x" stays a
    // raw line.
    const bool keyLine = !header && eq != std::string::npos && eq > 0 && t[0] != ';' && t[0] != '#';
    // An unterminated last line that is not a header, key or blank, including a comment line, is
    // dropped and ends parsing instead of being kept as raw text.
    if (!whole && !header && !keyLine && !t.empty()) {
      cutWarning = fileName_ + ":" + std::to_string(number) + ": incomplete last line '" +
                   Excerpt(t) + "' ignored";
      break;
    }
    // strayCount++ counts every stray line, but only the first one's number and text are recorded.
    if (!header && !keyLine && !t.empty() && t[0] != ';' && t[0] != '#' && strayCount++ == 0) {
      strayLine = number;
      strayText = t;
    }
    if (header) {
      // A repeated header makes a separate section, and lookups find only the first of them.
      sections_.push_back(Section{TrimText(t.substr(1, t.size() - 2)), {}});
    } else if (keyLine) {
      Line l;
      l.isKey = true;
      l.key = TrimText(t.substr(0, eq));
      l.value = TrimText(t.substr(eq + 1));
      sections_.back().lines.push_back(std::move(l));
    } else {
      // Raw lines keep their original text, indentation included, minus the CR.
      Line l;
      l.raw = line;
      sections_.back().lines.push_back(std::move(l));
    }
  }
  modified_ = false;
  if (AWarning == nullptr) return;
  AWarning->clear();
  if (strayCount > 0) {
    *AWarning = fileName_ + ":" + std::to_string(strayLine) + ": '" + Excerpt(strayText) +
                "' is neither [Section] nor Key=Value" +
                (strayCount > 1 ? " (" + std::to_string(strayCount) + " such lines)" : "") +
                "; is this an ini file?";
  }
  // The two warnings are joined with "; " when both exist.
  if (!cutWarning.empty()) *AWarning += (AWarning->empty() ? "" : "; ") + cutWarning;
}

std::string IniFile::ToText() const {
  std::string out;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    // Lines are written with LF only, so CRLF files are saved with LF endings.
    if (i > 0 || !s.name.empty()) out += "[" + s.name + "]\n";
    for (const Line& l : s.lines) {
      out += l.isKey ? l.key + "=" + l.value : l.raw;
      out += "\n";
    }
  }
  return out;
}

bool IniFile::Save(std::string* AError) const {
  return WriteFileAtomically(fileName_, ToText(), AError);
}

// The search starts at index 1, so the unnamed leading section is never returned.
IniFile::Section* IniFile::FindSection(const std::string& AName) {
  for (size_t i = 1; i < sections_.size(); ++i) {
    if (SameName(sections_[i].name, AName)) return &sections_[i];
  }
  return nullptr;
}

const IniFile::Section* IniFile::FindSection(const std::string& AName) const {
  // Reuses the non-const search, which changes nothing.
  return const_cast<IniFile*>(this)->FindSection(AName);
}

bool IniFile::SectionExists(const std::string& ASection) const {
  return FindSection(ASection) != nullptr;
}

bool IniFile::ValueExists(const std::string& ASection, const std::string& AIdent) const {
  const Section* s = FindSection(ASection);
  if (s == nullptr) return false;
  for (const Line& l : s->lines) {
    if (l.isKey && SameName(l.key, AIdent)) return true;
  }
  return false;
}

std::string IniFile::ReadString(const std::string& ASection, const std::string& AIdent,
                                const std::string& ADefault) const {
  const Section* s = FindSection(ASection);
  if (s == nullptr) return ADefault;
  for (const Line& l : s->lines) {
    if (l.isKey && SameName(l.key, AIdent)) return l.value;
  }
  return ADefault;
}

void IniFile::WriteString(const std::string& ASection, const std::string& AIdent,
                          const std::string& AValue) {
  const std::string value = TrimText(OneLine(AValue));
  const std::string key = TrimText(OneLine(AIdent));
  // An empty key is ignored, since "=value" would reload as a raw line.
  if (key.empty()) return;
  // A failed Load leaves sections_ empty. Restoring the unnamed section keeps named sections at
  // index 1 or above, where FindSection looks.
  if (sections_.empty()) sections_.push_back(Section{});
  Section* s = FindSection(ASection);
  if (s == nullptr) {
    sections_.push_back(Section{TrimText(OneLine(ASection)), {}});
    s = &sections_.back();
  }
  for (Line& l : s->lines) {
    if (l.isKey && SameName(l.key, key)) {
      if (l.value != value) {
        l.value = value;
        modified_ = true;
      }
      return;
    }
  }
  // New keys go after the section's last key, before trailing blank lines.
  size_t at = s->lines.size();
  while (at > 0 && !s->lines[at - 1].isKey && TrimText(s->lines[at - 1].raw).empty()) --at;
  Line l;
  l.isKey = true;
  l.key = key;
  l.value = value;
  // Example: lines [a=1, "", ""] give at=1, so the new key lands right after a=1 and the blank
  // lines stay at the end.
  s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(l));
  modified_ = true;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < sections_.size(); ++i) out.push_back(sections_[i].name);
  return out;
}

std::vector<std::string> IniFile::ReadSection(const std::string& ASection) const {
  std::vector<std::string> out;
  if (const Section* s = FindSection(ASection)) {
    for (const Line& l : s->lines) {
      if (l.isKey) out.push_back(l.key);
    }
  }
  return out;
}

// Only the first matching section is removed, and later duplicates remain.
void IniFile::EraseSection(const std::string& ASection) {
  for (size_t i = 1; i < sections_.size(); ++i) {
    if (SameName(sections_[i].name, ASection)) {
      sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(i));
      modified_ = true;
      return;
    }
  }
}

// Only the first matching key is removed.
void IniFile::DeleteKey(const std::string& ASection, const std::string& AIdent) {
  Section* s = FindSection(ASection);
  if (s == nullptr) return;
  for (auto it = s->lines.begin(); it != s->lines.end(); ++it) {
    if (it->isKey && SameName(it->key, AIdent)) {
      s->lines.erase(it);
      modified_ = true;
      return;
    }
  }
}

// Writes the data to a temporary file beside APath and renames it over APath, so readers see
// either the old file or the complete new one.
bool WriteFileAtomically(const std::string& APath, const std::string& AData, std::string* AError) {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string& AWhat, int AErr) {
    if (AError != nullptr) *AError = AWhat + " '" + APath + "': " + std::strerror(AErr);
    return false;
  };
  const fs::path target(APath);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary file is created in the same directory so the rename stays on one filesystem.
  // mkstemp replaces the XXXXXX suffix, and the leading dot hides the file.
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("cannot create a temporary file to write", errno);
  struct stat st {};
  // Keeps the permission bits of an existing target and uses 0644 for a new one.
  const mode_t mode = ::stat(APath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < AData.size()) {
    const ssize_t n = ::write(fd, AData.data() + done, AData.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 makes no progress and is reported as ENOSPC.
    if (n <= 0) {
      const int writeErr = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return fail("cannot write", writeErr);
    }
    done += static_cast<size_t>(n);
  }
  // fsync runs before the rename so the data is on disk before the name points to it. An error
  // from close is reported too.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return fail("cannot write", err);
  }
  // On failure the temporary file is removed, and the original stays untouched.
  if (::rename(tmpl.c_str(), APath.c_str()) != 0) {
    const int renameErr = errno;
    ::unlink(tmpl.c_str());
    return fail("cannot replace", renameErr);
  }
  // Syncing the directory makes the rename itself durable. The rename has already succeeded, so
  // true is returned whatever this step gives.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace lomhost
