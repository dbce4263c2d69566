// The UDS client over DoIP against the simulated DoIP entity on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/TesterUnlock.h"
#include "uds/EthernetUdsService.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since t0, so that changes to the wall clock cannot upset
// the timing bounds of the failure test.
int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Keeps each message the client reports as sent (tx) or received (rx), with the source address it
// reports. Tests read the vectors only while holding mu, the same lock the callbacks take.
struct Capture {
  std::mutex mu;
  std::vector<std::pair<int32_t, Bytes>> tx, rx;  // (source address, bytes)
  // Of the callback's arguments only the source address and the bytes are kept. The bytes are
  // copied into a vector, not kept by pointer.
  void OnTx(int32_t, int32_t, uint8_t, int32_t src, int32_t, uint64_t, const uint8_t* p,
            uint32_t n, ISO_TP_RESAULT, void*) {
    std::lock_guard<std::mutex> g(mu);
    tx.emplace_back(src, Bytes(p, p + n));
  }
  void OnRx(int32_t, int32_t, uint8_t, int32_t src, int32_t, uint64_t, const uint8_t* p,
            uint32_t n, ISO_TP_RESAULT, void*) {
    std::lock_guard<std::mutex> g(mu);
    rx.emplace_back(src, Bytes(p, p + n));
  }
};

class UdsEthTest : public ::testing::Test {
 protected:
  // The entity is built on the server and listens on port 0; the client is then pointed at
  // whatever Port() returns, not at a fixed port. An ASSERT failure here ends the test before any
  // client call is made.
  void SetUp() override {
    SetLomHost(&host_);
    uds_.rngSeed = 99;
    server_ = std::make_unique<ecusim::UdsServer>(uds_);
    ecusim::DoipEntityConfig cfg;
    cfg.port = 0;
    cfg.udpDiscovery = false;
    cfg.logicalAddress = 0x1001;
    entity_ = std::make_unique<ecusim::DoipEntity>(*server_, cfg);
    client_ = std::make_unique<TEthernetUDSService>(0);
    ASSERT_EQ(client_->CreateResult(), 0);
    client_->SetTCPDUTPara("127.0.0.1", entity_->Port());
    // 0x1001 matches the entity's logicalAddress. The tests show 0x0E80 as the source of physical
    // requests and 0x0E81 as the source of functional ones.
    client_->SetIDPara(0x0E80, 0x1001, 0x0E81);
    // Each trampoline casts Data back to the Capture and forwards every argument. Data points at
    // cap_, which lives as long as the fixture and so outlasts the client.
    SERVICE_TranslateCompleted_Recall_Obj_Analysis tx, rx;
    tx.Code = [](void* o, int32_t a, int32_t b, uint8_t c, int32_t d, int32_t e, uint64_t f,
                 const uint8_t* g, uint32_t h, ISO_TP_RESAULT i, void* j) {
      static_cast<Capture*>(o)->OnTx(a, b, c, d, e, f, g, h, i, j);
    };
    tx.Data = &cap_;
    rx.Code = [](void* o, int32_t a, int32_t b, uint8_t c, int32_t d, int32_t e, uint64_t f,
                 const uint8_t* g, uint32_t h, ISO_TP_RESAULT i, void* j) {
      static_cast<Capture*>(o)->OnRx(a, b, c, d, e, f, g, h, i, j);
    };
    rx.Data = &cap_;
    client_->Service_Register_Tx_Completed_Recall_Internal_WithAnalysis(tx);
    client_->Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(rx);
  }
  // Teardown runs in the reverse order of construction: the client, then the entity built on the
  // server, then the server. Only after that are the Ethernet TP instances deleted and the host
  // cleared.
  void TearDown() override {
    client_.reset();
    entity_.reset();
    server_.reset();
    lomtp_eth_tp_delete_all();
    SetLomHost(nullptr);
  }
  // A request made before Connect fails with uds_tx_failed, as the failure test shows, so every
  // exchange starts here. 0x00 is the activation type, and it shows up again as the first reported
  // byte of the activation request.
  void ConnectAndActivate() {
    ASSERT_EQ(client_->Connect(), 0);
    ASSERT_EQ(client_->Active_Routing(0x00), 0);
  }
  void Unlock() { ASSERT_EQ(ecusim::UnlockWithSimulatorKey(*client_, 0x02), 0); }

  lomhost::HostServices host_{1};
  ecusim::UdsServerConfig uds_;
  std::unique_ptr<ecusim::UdsServer> server_;
  std::unique_ptr<ecusim::DoipEntity> entity_;
  std::unique_ptr<TEthernetUDSService> client_;
  Capture cap_;
};

// Runs a full programming sequence: extended session, read of DID 0xF190, security unlock, a 256
// KiB download, transfer exit, a check of the memory, and an ECU reset.
TEST_F(UdsEthTest, SessionSecurityAndA256KiBDownloadOverDoip) {
  ConnectAndActivate();
  uint8_t out[64];
  int32_t n = sizeof(out);
  ASSERT_EQ(client_->UDS_SessionControl(0, 0x03, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  ASSERT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out, &n, true, nullptr), 0);
  EXPECT_EQ(std::string(out, out + n), "FENNICKSIM0000001");
  Unlock();
  Bytes image(256 * 1024);
  // Each byte is the low byte of i ^ (i >> 7), so the blocks differ from one another and a
  // misplaced block shows up in the final comparison. For example, i = 129 gives 129 ^ 1 = 128.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 7));
  // RequestDownload parameters: format 0x00 and address-and-length format 0x44, meaning a 4-byte
  // address and a 4-byte size. The address is 0x00020000 and the size is 0x00040000 = 262144
  // bytes, which is the range read back below.
  const Bytes dl = {0x00, 0x44, 0, 0x02, 0, 0, 0, 0x04, 0, 0};
  ASSERT_EQ(client_->UDS_RequestDownload(0, dl.data(), 10, nullptr, nullptr, true, false, 0,
                                         nullptr),
            0);
  // The whole image goes in one call, and the client makes the TransferData requests itself.
  ASSERT_EQ(client_->Raw_TransferData(image.data(), static_cast<int32_t>(image.size()), 0, nullptr),
            0);
  ASSERT_EQ(client_->UDS_RequestTransferExit(0, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  EXPECT_EQ(server_->ReadMemory(0x20000, static_cast<uint32_t>(image.size())), image);
  EXPECT_EQ(client_->UDS_ECUReset(0, 0x01, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  EXPECT_EQ(server_->ResetCount(), 1u);
  EXPECT_EQ(client_->DisConnect(), 0);
}

TEST_F(UdsEthTest, RoutingActivationCarriesTheOemFieldAndChecksTheCode) {
  ASSERT_EQ(client_->Connect(), 0);
  ASSERT_EQ(client_->Active_Routing(0x00), 0);
  {
    std::lock_guard<std::mutex> g(cap_.mu);
    ASSERT_FALSE(cap_.tx.empty());
    // Reported from the activation-type byte on: type, 4 reserved, 4 OEM bytes.
    EXPECT_EQ(cap_.tx.back().second, (Bytes{0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Physical requests carry the tester address given as the first argument of SetIDPara.
    EXPECT_EQ(cap_.tx.back().first, 0x0E80);
    // 0x10 is the first byte the client reports from the activation response.
    EXPECT_EQ(cap_.rx.back().second.at(0), 0x10);
  }
  // Once the entity answers with response code 0x06, activation no longer returns 0; the client
  // reports uds_response_mismatch.
  entity_->SetRoutingActivationResponseCode(0x06);
  EXPECT_EQ(client_->Active_Routing(0x00), uds_response_mismatch);
}

TEST_F(UdsEthTest, FailurePathsEndWithTheirCodesAndNeverHang) {
  // No connection yet: the send fails.
  EXPECT_EQ(client_->UDS_SessionControl(0, 0x01, nullptr, 0, nullptr, nullptr, true, nullptr),
            uds_tx_failed);
  ConnectAndActivate();
  // P2 is cut to 300 ms. The no-answer case below must then take at least 280 ms, which leaves
  // room for timer granularity, and must finish well under 2000 ms.
  client_->tp_set_p2_timeout(300);
  // Negative acknowledgement.
  entity_->SetDiagnosticNack(0x03);
  EXPECT_EQ(client_->UDS_SessionControl(0, 0x01, nullptr, 0, nullptr, nullptr, true, nullptr),
            tp_doip_nack_result);
  entity_->SetDiagnosticNack(std::nullopt);
  // Acknowledged but never answered: 161 after P2.
  server_->SetNoAnswer(0x22, true);
  auto t0 = Clock::now();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            uds_no_response);
  EXPECT_GE(MsSince(t0), 280);
  EXPECT_LT(MsSince(t0), 2000);
  server_->SetNoAnswer(0x22, false);
  // Response pending beyond P2 but within P2 extended.
  client_->tp_set_p2_extended(1000);
  // The server sends response-pending answers before the real one, so the wait passes the 300 ms
  // P2 but stays inside the 1000 ms P2 extended. The read still returns 0.
  server_->SetResponsePending(2, 400, 0x22);
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            0);
  server_->ClearFaults();
  // The entity goes away mid-exchange: the exchange ends promptly, and says why.
  server_->SetAnswerDelay(3000, 0x22);
  client_->tp_set_p2_timeout(5000);
  // Destroys the entity 200 ms into the read while the main thread is blocked in the request. The
  // thread is joined before TearDown resets entity_ again.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    entity_.reset();
  });
  t0 = Clock::now();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            tp_doip_connection_closed);
  EXPECT_LT(MsSince(t0), 2500);
  killer.join();
  // Nobody listens any more: connecting is refused.
  client_->DisConnect();
  EXPECT_EQ(client_->Connect(), tp_doip_connect_failed);
}

TEST_F(UdsEthTest, FunctionalRequestsUseTheFunctionalTesterAddress) {
  ConnectAndActivate();
  const Bytes tp = {0x3E, 0x00};
  EXPECT_EQ(client_->TP_Send_Functional(tp.data(), 2, nullptr), 0);
  std::lock_guard<std::mutex> g(cap_.mu);
  ASSERT_FALSE(cap_.tx.empty());
  // Functional requests use the third argument of SetIDPara, 0x0E81, as their source address.
  EXPECT_EQ(cap_.tx.back().first, 0x0E81);
}

TEST_F(UdsEthTest, TesterPresentAnswers159AndStillRuns) {
  ConnectAndActivate();
  const Bytes tp = {0x3E, 0x00};
  // The tester present calls all return uds_not_supported. Even so, CheckState reports the
  // function as on, and the server counts tester present requests arriving.
  EXPECT_EQ(client_->UDS_TesterPresent_Update_Para(0, tp.data(), 2, 100), uds_not_supported);
  EXPECT_EQ(client_->UDS_TesterPresent_Start(), uds_not_supported);
  bool on = false;
  EXPECT_EQ(client_->UDS_TesterPreset_CheckState(&on), uds_not_supported);
  EXPECT_TRUE(on);
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  // The test sets no interval, because Update_Para returned not supported. At least three 0x3E
  // requests in 550 ms therefore come from the client's own timing.
  EXPECT_GE(server_->RequestCount(0x3E), 3u);
  EXPECT_EQ(client_->UDS_TesterPresent_Stop(), uds_not_supported);
}

}  // namespace
