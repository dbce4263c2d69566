// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& ATag = "fennick") {
    // One counter is shared by every TempDir in the process. Two directories with the same tag
    // therefore differ, for example tag_4321_0 and tag_4321_1.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (ATag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Anything already at this path is removed, so the directory always starts empty.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  // Returns the path of AName inside the directory as a string, so tests can write `dir / "file"`.
  std::string operator/(const std::string& AName) const { return (path_ / AName).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteText(const std::string& APath, const std::string& AText) {
  // trunc replaces any earlier content. binary writes the bytes unchanged, without newline
  // translation.
  std::ofstream out(APath, std::ios::binary | std::ios::trunc);
  out << AText;
}

inline std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  // Reads the whole file byte for byte. A file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
