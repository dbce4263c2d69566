// A test host for the plug-in code: the real host services with their
// application directories in a temporary directory and every log line recorded.
// HostFixture installs it for each test of a fixture (SetUp to TearDown);
// HostScope installs it for its own lifetime, for tests that need it only in part.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "support/TempDir.h"

namespace testsupport {

class TestHost {
 public:
  TestHost() {
    host.Paths().SetDynamicPath(dir / "dynamic");
    host.Paths().SetStaticPath(dir / "static");
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Records the log and makes this the host of the plug-in code.
  void Install() {
    sink_ = host.AddLogSink([this](const std::string& AText, int32_t ALevel) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(AText, ALevel);
    });
    SetLomHost(&host);
  }
  void Uninstall() {
    SetLomHost(nullptr);
    host.RemoveLogSink(sink_);
  }

  std::vector<std::pair<std::string, int32_t>> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // The last line logged, "" when none.
  std::string LastLine(int32_t* ALevel = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    if (lines_.empty()) return {};
    if (ALevel != nullptr) *ALevel = lines_.back().second;
    return lines_.back().first;
  }
  // True when a line logged so far contains APart.
  bool Logged(const std::string& APart) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.first.find(APart) != std::string::npos) return true;
    }
    return false;
  }
  // True when a line of level ALevel contains APart.
  bool Logged(const std::string& APart, int32_t ALevel) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.second == ALevel && line.first.find(APart) != std::string::npos) return true;
    }
    return false;
  }
  // Every line as "level text", one a line, for failure messages.
  std::string AllLines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += std::to_string(line.second) + " " + line.first + "\n";
    return all;
  }
  // Loads host translations from AText ("[Section]" lines, then "text=translation").
  void LoadTranslations(const std::string& AText) {
    const std::string path = dir / "translations.txt";
    WriteText(path, AText);
    std::string error;
    ASSERT_TRUE(host.LoadTranslations(path, &error)) << error;
  }

  TempDir dir{"host"};
  lomhost::HostServices host;

 private:
  int sink_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, int32_t>> lines_;
};

class HostFixture : public ::testing::Test, public TestHost {
 protected:
  void SetUp() override { Install(); }
  void TearDown() override { Uninstall(); }
};

class HostScope : public TestHost {
 public:
  HostScope() { Install(); }
  ~HostScope() { Uninstall(); }
};

}  // namespace testsupport
