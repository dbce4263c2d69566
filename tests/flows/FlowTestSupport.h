// Flow tests: a UDS client that hands each request straight to the simulated
// ECU's server (no bus, so a test runs in milliseconds and sees every request),
// data-file fixtures, and a fixture that runs an executor on the host's main loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flows/AutoUDSFlow.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/HexData.h"
#include "support/HostFixture.h"
#include "tools/ecusim/UdsServer.h"
#include "uds/UdsResultCodes.h"
#include "uds/UdsService.h"

namespace flowtest {

using Bytes = std::vector<uint8_t>;

class ServerClient final : public TUDSServiceBase {
 public:
  explicit ServerClient(ecusim::UdsServer& AServer) : server_(AServer) {}
  ~ServerClient() override { WaitWhileServiceRunning(); }

  void PrepareDiagnostic() override {}
  int32_t tp_set_is_valid(bool) override { return 0; }
  void SetLINSpecParameter(int32_t AReq, int32_t ARes, int32_t ARetry) override {
    std::lock_guard<std::mutex> g(mu_);
    linPara_ = {AReq, ARes, ARetry};
  }
  void tp_set_p2_timeout(int32_t) override {}
  void tp_set_p2_extended(int32_t) override {}
  void tp_set_s3_servertime(int32_t) override {}
  void tp_set_s3_clienttime(int32_t) override {}
  std::vector<int32_t> LinPara() {
    std::lock_guard<std::mutex> g(mu_);
    return linPara_;
  }

  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Requests whose first byte is ASid.
  std::vector<Bytes> Requests(uint8_t ASid) {
    std::vector<Bytes> out;
    for (auto& r : Requests()) {
      if (!r.empty() && r[0] == ASid) out.push_back(r);
    }
    return out;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> g(mu_);
    requests_.clear();
  }
  // Every TransferData exchange takes this long (to abort a transfer in flight).
  std::atomic<int> transferDelayMs{0};

 protected:
  int32_t Exchange(bool AIsFunctional, const uint8_t* AReq, int32_t ALen, bool AHasResponse,
                   Bytes& AResp, void*) override {
    Bytes req(AReq, AReq + ALen);
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(req);
    }
    if (ALen > 0 && AReq[0] == 0x36 && transferDelayMs.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(transferDelayMs.load()));
    }
    const auto answers = server_.Handle(req, AIsFunctional, now_ += 5);
    if (!AHasResponse) return 0;
    if (answers.empty()) return uds_no_response;
    AResp = answers.back().data;  // response-pending answers come first
    return 0;
  }

 private:
  ecusim::UdsServer& server_;
  std::mutex mu_;
  std::vector<Bytes> requests_;
  std::vector<int32_t> linPara_;
  uint64_t now_ = 1000;
};

// A block list of ACount blocks of ASize bytes, 0x1000 apart from 0x10000 on.
inline THexDataBlockList MakeBlocks(size_t ACount, size_t ASize) {
  THexDataBlockList list;
  for (size_t i = 0; i < ACount; ++i) {
    Bytes data(ASize);
    for (size_t k = 0; k < ASize; ++k) data[k] = static_cast<uint8_t>(k * 7 + i * 31 + 1);
    list.FBlocks.emplace_back(static_cast<uint32_t>(0x10000 + i * (ASize + 0x1000)), data);
  }
  return list;
}

class FlowFixture : public testsupport::HostFixture {
 protected:
  // The main loop runs only during Run(): between runs the test thread alone
  // touches the executor, as the main thread would.
  void TearDown() override {
    executor.reset();
    HostFixture::TearDown();
  }

  // Writes the blocks as an Intel HEX file into the directory of module 0, where
  // download steps find their data files; returns its name.
  std::string WriteHex(const THexDataBlockList& AList, const std::string& AName = "image.hex") {
    const std::string path = GetDiagnosticConfigurationDirectory(0) + AName;
    std::string error;
    EXPECT_EQ(host.HexDataFileParser()->SaveBlockListToFile(path, AList, &error), HEX_LOAD_OK)
        << error;
    return AName;
  }

  void MakeExecutor(IUDS_Service& AClient) {
    executor = std::make_unique<TUDSAppLayer>(0, &AClient, BUS_CAN, &host.Loop());
    executor->SetRunStateEvent([this](bool ARunning) {
      if (!ARunning) {
        std::lock_guard<std::mutex> g(runMu);
        ++runsEnded;
        runCv.notify_all();
      }
    });
    executor->SetMessageEvent([this](const std::string& AText, int32_t) {
      std::lock_guard<std::mutex> g(runMu);
      messages.push_back(AText);
    });
  }

  // Starts the executor on the main loop and waits for the run to end.
  TFlowOutcome Run(int ATimeoutMs = 20000) {
    int before;
    {
      std::lock_guard<std::mutex> g(runMu);
      before = runsEnded;
    }
    host.Loop().Start();
    host.Loop().Post([this] { executor->StartTest(); });
    {
      std::unique_lock<std::mutex> lock(runMu);
      const bool ended = runCv.wait_for(lock, std::chrono::milliseconds(ATimeoutMs),
                                        [&] { return runsEnded > before; });
      EXPECT_TRUE(ended) << "the run did not end";
    }
    host.Loop().Stop();
    std::lock_guard<std::mutex> g(runMu);
    EXPECT_EQ(runsEnded, before + 1) << "the run-state listener heard the end more than once";
    return executor->Outcome();
  }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> g(runMu);
    return messages;
  }
  bool Logged(const std::string& AText) {
    for (const auto& m : Messages()) {
      if (m.find(AText) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<TUDSAppLayer> executor;
  std::mutex runMu;
  std::condition_variable runCv;
  int runsEnded = 0;
  std::vector<std::string> messages;
};

}  // namespace flowtest
