// A test host installed for the plug-in code: the real host services with
// their application directories in a temporary directory and every log line
// recorded.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "support/TempDir.h"

namespace testsupport {

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Paths().SetDynamicPath(dir / "dynamic");
    host.Paths().SetStaticPath(dir / "static");
    sink_ = host.AddLogSink([this](const std::string& AText, int32_t ALevel) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(AText, ALevel);
    });
    SetLomHost(&host);
  }
  void TearDown() override {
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

}  // namespace testsupport
