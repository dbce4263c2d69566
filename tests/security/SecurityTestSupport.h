// Shared pieces of the seed-and-key tests: a host that records the log, and
// libraries compiled from source during the test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lomhost/services/ChildProcessRunner.h"
#include "lomhost/services/LomHostServices.h"
#include "support/TempDir.h"

namespace sktest {

// The host for one test, installed as the process's host, with its log recorded.
class LoggingHost {
 public:
  LoggingHost() {
    SetLomHost(&host_);
    sink_ = host_.AddLogSink([this](const std::string& AText, int32_t ALevel) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(AText, ALevel);
    });
  }
  ~LoggingHost() {
    host_.RemoveLogSink(sink_);
    SetLomHost(nullptr);
  }
  lomhost::HostServices& Host() { return host_; }
  std::vector<std::pair<std::string, int32_t>> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // The level of the first line containing AText, or 0 when there is none.
  int32_t LevelOf(const std::string& AText) {
    for (const auto& [text, level] : Lines()) {
      if (text.find(AText) != std::string::npos) return level;
    }
    return 0;
  }
  std::string All() {
    std::string s;
    for (const auto& [text, level] : Lines()) s += std::to_string(level) + " " + text + "\n";
    return s;
  }

 private:
  lomhost::HostServices host_;
  int sink_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, int32_t>> lines_;
};

// Compiles C++ source into the shared library ADir/AName with the system compiler;
// AExtra are further compiler arguments. Fails the test on a compiler error.
// A temporary directory as a module directory: its path ending in '/'.
inline std::string DirOf(const testsupport::TempDir& ADir) {
  return ADir.Str() + "/";
}

inline void CompileLibrary(const testsupport::TempDir& ADir, const std::string& AName,
                           const std::string& ASource,
                           const std::vector<std::string>& AExtra = {}) {
  std::filesystem::create_directories(ADir.Path() / "src");
  const std::string src = ADir / ("src/" + AName + ".cpp");
  testsupport::WriteText(src, ASource);
  TProcessRequest req;
  req.Argv = {"c++", "-shared", "-fPIC", "-O1", src, "-o", DirOf(ADir) + AName};
  req.Argv.insert(req.Argv.end(), AExtra.begin(), AExtra.end());
  req.MergeStdErr = true;
  const TProcessResult r = lomhost::ChildProcessRunner().Run(req);
  ASSERT_TRUE(r.Succeeded()) << AName << ": " << r.Error << "\n" << r.StdOut;
}

// True while the library at APath is mapped into this process.
inline bool IsLoaded(const std::string& APath) {
  void* h = dlopen(APath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

}  // namespace sktest
