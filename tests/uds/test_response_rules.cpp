// The rules every UDS client applies to what arrives while a request waits: which
// message is its answer (the shared matching code, then each bus against the
// simulated ECU) and the response-pending policy with its count and total time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/LinEcu.h"
#include "transport/IsoTpRegistry.h"
#include "transport/ResponsePending.h"
#include "uds/CanUdsService.h"
#include "uds/EthernetUdsService.h"
#include "uds/LinUdsService.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(ResponseRules, WhichMessageIsTheAnswerOfARequest) {
  struct Case {
    const char* name;
    Bytes message;
    TUdsAnswerKind kind;
  };
  const Case cases[] = {
      {"positive answer", {0x62, 0xF1, 0x90, 0x41}, TUdsAnswerKind::Final},
      {"negative answer to the request", {0x7F, 0x22, 0x31}, TUdsAnswerKind::Final},
      {"response pending of the request", {0x7F, 0x22, 0x78}, TUdsAnswerKind::Pending},
      {"7F 7F 7F", {0x7F, 0x7F, 0x7F}, TUdsAnswerKind::Foreign},
      {"negative answer to WriteDataByIdentifier", {0x7F, 0x2E, 0x31}, TUdsAnswerKind::Foreign},
      {"response pending of another service", {0x7F, 0x2E, 0x78}, TUdsAnswerKind::Foreign},
      {"two-byte negative answer to another service", {0x7F, 0x2E}, TUdsAnswerKind::Foreign},
      // Left to the expected bytes, which fail it (168 / 170).
      {"positive answer of another service", {0x6E, 0xF1, 0x90}, TUdsAnswerKind::Final},
      {"lone 7F", {0x7F}, TUdsAnswerKind::Final},
      {"empty", {}, TUdsAnswerKind::Final},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyUdsAnswer(0x22, c.message.data(), static_cast<uint32_t>(c.message.size())),
              c.kind);
  }
}

TEST(ResponseRules, PendingPolicyCountsAndTimes) {
  // Count: the cap-th pending answer is allowed, one more ends the request.
  TResponsePendingTracker count({3, 0}, 1000);
  for (uint64_t t : {1000u, 1010u, 1020u}) EXPECT_EQ(count.OnPending(t), 0);
  EXPECT_EQ(count.OnPending(1030), response_pending_limit);
  TResponsePendingTracker none({0, 0}, 0);
  EXPECT_EQ(none.OnPending(0), response_pending_limit);

  // Total time from the start of the wait: the deadline after a pending answer is P2*
  // or the end of the total time, whichever comes first.
  TResponsePendingTracker total({100, 500}, 1000);
  EXPECT_EQ(total.OnExpired(1150), 0);  // no pending answer yet: an ordinary time-out
  EXPECT_EQ(total.OnPending(1100), 0);
  EXPECT_EQ(total.NextDeadline(1100, 200), 1300u);
  EXPECT_EQ(total.NextDeadline(1400, 5000), 1500u);
  EXPECT_EQ(total.OnExpired(1300), 0);  // P2* ran out first
  EXPECT_EQ(total.OnExpired(1500), response_pending_timeout);
  EXPECT_EQ(total.OnPending(1500), response_pending_timeout);

  // 0 = no total limit.
  TResponsePendingTracker open({100, 0}, 0);
  EXPECT_EQ(open.OnPending(10'000'000), 0);
  EXPECT_EQ(open.NextDeadline(10'000'000, 5000), 10'005'000u);
  EXPECT_EQ(open.OnExpired(10'005'000), 0);
}

// One client with the simulated ECU on each bus.
enum class Bus { Can, Doip, Lin };

std::string BusName(const ::testing::TestParamInfo<Bus>& p) {
  return p.param == Bus::Can ? "CAN" : p.param == Bus::Doip ? "DoIP" : "LIN";
}

class ResponseRulesOnEveryBus : public ::testing::TestWithParam<Bus> {
 protected:
  void SetUp() override {
    SetLomHost(&host_);
    sink_ = host_.AddLogSink([this](const std::string& text, int32_t level) {
      std::lock_guard<std::mutex> g(mu_);
      if (level == LVL_ERROR) errors_.push_back(text);
    });
    switch (GetParam()) {
      case Bus::Can: {
        ecusim::IsoTpServerConfig tp;
        can_ = std::make_unique<ecusim::CanEcu>(host_.Bus(), tp, ecusim::UdsServerConfig{});
        uds_ = &can_->Uds();
        auto c = std::make_unique<TCANUDSService>(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
        ASSERT_EQ(c->FErroCode, 0);
        client_ = std::move(c);
        break;
      }
      case Bus::Doip: {
        server_ = std::make_unique<ecusim::UdsServer>(ecusim::UdsServerConfig{});
        ecusim::DoipEntityConfig cfg;
        cfg.port = 0;
        cfg.udpDiscovery = false;
        cfg.logicalAddress = 0x1001;
        entity_ = std::make_unique<ecusim::DoipEntity>(*server_, cfg);
        uds_ = server_.get();
        auto c = std::make_unique<TEthernetUDSService>(0);
        ASSERT_EQ(c->CreateResult(), 0);
        c->SetTCPDUTPara("127.0.0.1", entity_->Port());
        c->SetIDPara(0x0E80, 0x1001, 0x0E81);
        ASSERT_EQ(c->Connect(), 0);
        ASSERT_EQ(c->Active_Routing(0x00), 0);
        client_ = std::move(c);
        break;
      }
      case Bus::Lin: {
        lin_ = std::make_unique<ecusim::LinEcu>(host_.LinBus(), ecusim::LinEcuConfig{},
                                                ecusim::UdsServerConfig{});
        uds_ = &lin_->Uds();
        auto c = std::make_unique<TLINUDSService>(0, TLINUDSService::kDefaultNAD);
        c->SetReqIntervalDefaultTime(0);
        c->SetResIntervalDefaultTime(1);
        c->PrepareDiagnostic();
        client_ = std::move(c);
        break;
      }
    }
  }
  void TearDown() override {
    client_.reset();
    entity_.reset();
    server_.reset();
    can_.reset();
    lin_.reset();
    iso_can_tp_delete_all();
    lomtp_eth_tp_delete_all();
    host_.RemoveLogSink(sink_);
    SetLomHost(nullptr);
  }
  int32_t ReadVin(Bytes* AOut) {
    Bytes out(64);
    int32_t n = static_cast<int32_t>(out.size());
    const int32_t r =
        client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out.data(), &n, true, nullptr);
    AOut->assign(out.begin(), out.begin() + n);
    return r;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
  }

  lomhost::HostServices host_{4};
  int sink_ = 0;
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::unique_ptr<ecusim::CanEcu> can_;
  std::unique_ptr<ecusim::LinEcu> lin_;
  std::unique_ptr<ecusim::UdsServer> server_;
  std::unique_ptr<ecusim::DoipEntity> entity_;
  ecusim::UdsServer* uds_ = nullptr;
  std::unique_ptr<TUDSServiceBase> client_;
};

INSTANTIATE_TEST_SUITE_P(Buses, ResponseRulesOnEveryBus,
                         ::testing::Values(Bus::Can, Bus::Doip, Bus::Lin), BusName);

// A negative response to another service before the answer is not the answer: the
// request waits on and gets the VIN.
TEST_P(ResponseRulesOnEveryBus, NegativeResponseToAnotherServiceIsNotTheAnswer) {
  for (const Bytes& stray : {Bytes{0x7F, 0x7F, 0x7F}, Bytes{0x7F, 0x2E, 0x31}}) {
    SCOPED_TRACE(::testing::PrintToString(stray));
    uds_->SetStrayAnswer(0x22, stray, 30);
    Bytes vin;
    EXPECT_EQ(ReadVin(&vin), 0);
    EXPECT_EQ(std::string(vin.begin(), vin.end()), "FENNICKSIM0000001");
  }
  // Its own negative response still is.
  uds_->SetStrayAnswer(0x22, {}, 0);
  uds_->SetForcedNrc(0x22, 0x31);
  Bytes rest;
  EXPECT_EQ(ReadVin(&rest), uds_response_mismatch);
}

// Response-pending storms beyond the count or the total time end the request with the
// same code and the same words on every bus.
TEST_P(ResponseRulesOnEveryBus, PendingStormEndsWithTheSameCodeAndWords) {
  struct Case {
    const char* name;
    int32_t maxCount, totalMs;
    uint32_t pendings, gapMs;
    int32_t result;
    const char* words;
    int64_t minMs, maxMs;
  };
  const Case cases[] = {
      {"count cap", 5, 0, 20, 10, uds_pending_limit,
       "Too many response-pending answers: more than 5", 40, 3000},
      {"total time cap", 1000, 300, 30, 40, uds_pending_timeout,
       "Response pending for longer than the total limit: 300 ms", 280, 2000},
      {"within both caps", 5, 2000, 5, 10, 0, nullptr, 40, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->SetMaxResponsePending(c.maxCount);
    client_->SetResponsePendingTimeout(c.totalMs);
    uds_->SetResponsePending(c.pendings, c.gapMs, 0x22);
    const size_t before = Errors().size();
    Bytes vin;
    const auto t0 = Clock::now();
    EXPECT_EQ(ReadVin(&vin), c.result);
    EXPECT_GE(MsSince(t0), c.minMs);
    EXPECT_LT(MsSince(t0), c.maxMs);
    const std::vector<std::string> errors = Errors();
    if (c.words != nullptr) {
      ASSERT_EQ(errors.size(), before + 1);
      EXPECT_EQ(errors.back(), c.words);
      EXPECT_TRUE(vin.empty());
    } else {
      EXPECT_EQ(errors.size(), before);
      EXPECT_EQ(std::string(vin.begin(), vin.end()), "FENNICKSIM0000001");
    }
    // The storm's remaining answers of a request that was given up must not be
    // taken by the next one.
    uds_->SetResponsePending(0, 0, 0x22);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pendings * c.gapMs + 100));
  }
}

}  // namespace
