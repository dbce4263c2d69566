// A fresh directory under the system's temp directory, removed with everything
// in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TestTempDir {
 public:
  explicit TestTempDir(const std::string& APrefix = "fennick") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (APrefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TestTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The directory with a trailing '/', as module directories are handed around.
  std::string Dir() const { return path_.string() + "/"; }
  std::string Write(const std::string& AName, const std::string& AText) const {
    const auto p = path_ / AName;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << AText;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};
