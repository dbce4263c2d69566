// Test host of the database tests: keeps every log line so a test can check
// the message a failure reports.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/HostServices.h"

class TLogCaptureHost : public THostServices {
 public:
  TAppManager* AppManager() override { return nullptr; }
  void Log(const std::string& AText, int32_t ALevel) override {
    std::lock_guard<std::mutex> g(FLock);
    FLines.push_back(std::to_string(ALevel) + " " + AText);
  }
  std::string GetLang(const std::string& AText, const std::string&) override { return AText; }
  uint64_t TickCountMs() override { return 0; }

  bool Logged(const std::string& APart) {
    std::lock_guard<std::mutex> g(FLock);
    for (const std::string& l : FLines)
      if (l.find(APart) != std::string::npos) return true;
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(FLock);
    std::string s;
    for (const std::string& l : FLines) s += l + "\n";
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(FLock);
    FLines.clear();
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FLines;
};

// Installs a capturing host for the lifetime of the fixture.
struct TLogCaptureScope {
  TLogCaptureHost Host;
  TLogCaptureScope() { SetLomHost(&Host); }
  ~TLogCaptureScope() { SetLomHost(nullptr); }
};
