// The UDS-over-CAN client against the simulated ECU on the virtual bus, classic
// CAN and CAN FD, and against scripted responders for the edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/TesterUnlock.h"
#include "uds/CanUdsService.h"
#include "uds/DiagModuleRegistry.h"
#include "fennick/fennick_api.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Elapsed whole milliseconds on the steady clock, used for the timing bounds below.
int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// One bus setup the suite runs under: the FD flag and the transmit DLC (8 on classic, 15 on FD).
struct BusKind {
  const char* name;
  bool fd;
  uint8_t dlc;
};

// gtest calls PrintTo to describe a parameter in failure output, so failures show "classic" or
// "fd" instead of raw struct bytes.
void PrintTo(const BusKind& b, std::ostream* os) { *os << b.name; }

class UdsCanTest : public ::testing::TestWithParam<BusKind> {
 protected:
  // The host services are registered before any engine, ECU or client exists. tp_ passes the bus
  // kind to the simulated side, and the fixed seed makes the simulator repeat the same way on
  // every run.
  void SetUp() override {
    SetLomHost(&host_);
    tp_.canFd = GetParam().fd;
    tp_.txDlc = GetParam().dlc;
    uds_.rngSeed = 1234;
  }
  // The client goes first, then the ECU. The responder's handler is cleared before the responder
  // is destroyed, because the handler captures this and calls responder_->Send. delete_all frees
  // any engine slots a test left behind, such as the 32 taken in
  // ClientWithoutEngineSlotFailsWithTheRegistryCode, so each test starts with a full table.
  void TearDown() override {
    client_.reset();
    ecu_.reset();
    if (responder_) responder_->SetRequestHandler({});
    responder_.reset();
    iso_can_tp_delete_all();
    SetLomHost(nullptr);
  }
  // uds_ and tp_ are passed to the ECU here, so a test that changes them does so before calling
  // StartEcu.
  void StartEcu() { ecu_ = std::make_unique<ecusim::CanEcu>(host_.Bus(), tp_, uds_); }
  // An ISO-TP responder whose answers the test writes.
  void StartResponder(std::function<Bytes(const Bytes&)> answer) {
    // The handler runs on the responder's thread, so each request is recorded under mu_. It then
    // sends the scripted answer. An empty answer sends nothing, so the client sees silence and
    // times out.
    responder_ = std::make_unique<ecusim::IsoTpServer>(
        host_.Bus(), tp_, [this, answer](Bytes req, bool) {
          {
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(req);
          }
          Bytes a = answer(req);
          if (!a.empty()) responder_->Send(a);
        });
  }
  void StartClient() {
    // Requests go out on 0x7E0, answers are expected on 0x7E8, and 0x7DF is the functional
    // identifier. A nonzero FErroCode means construction failed, for example when no engine slot
    // was free.
    client_ = std::make_unique<TCANUDSService>(0, GetParam().fd ? 1 : 0, GetParam().dlc, 0x7E0,
                                               true, 0x7E8, true, 0x7DF, true);
    ASSERT_EQ(client_->FErroCode, 0);
  }
  // Returns a copy taken under the lock, so the test can index it while the responder keeps
  // appending.
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Session + security access with the documented algorithm.
  void Unlock(uint8_t session) {
    ASSERT_EQ(ecusim::UnlockWithSimulatorKey(*client_, session), 0);
  }

  lomhost::HostServices host_{4};
  ecusim::IsoTpServerConfig tp_;
  ecusim::UdsServerConfig uds_;
  std::unique_ptr<ecusim::CanEcu> ecu_;
  std::unique_ptr<ecusim::IsoTpServer> responder_;
  std::unique_ptr<TCANUDSService> client_;
  std::mutex mu_;
  std::vector<Bytes> requests_;
};

// Every TEST_P runs twice, once per bus, named by the param name.
INSTANTIATE_TEST_SUITE_P(Buses, UdsCanTest,
                         ::testing::Values(BusKind{"classic", false, 8}, BusKind{"fd", true, 15}),
                         [](const ::testing::TestParamInfo<BusKind>& p) { return std::string(p.param.name); });

// One call per service against the simulated ECU, all expecting a positive answer. The size lambda
// resets n to the buffer's capacity before each call, because the client overwrites n with the
// number of bytes it returned.
TEST_P(UdsCanTest, ServicesGetTheirPositiveResponses) {
  StartEcu();
  StartClient();
  Bytes out(4096);
  int32_t n = static_cast<int32_t>(out.size());
  auto size = [&] {
    n = static_cast<int32_t>(out.size());
    return &n;
  };
  ASSERT_EQ(client_->UDS_SessionControl(0, 0x03, nullptr, 0, out.data(), size(), true, nullptr), 0);
  // The output holds the response from its third byte on, after the SID and sub-function echo, so
  // only the four session parameter bytes remain.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), (Bytes{0x00, 0x32, 0x01, 0xF4}));
  EXPECT_EQ(client_->UDS_TesterPresent(0, 0x00, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  ASSERT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out.data(), size(), true,
                                              nullptr),
            0);
  // Here the output starts after the echoed identifier, leaving the plain text value.
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), "FENNICKSIM0000001");
  const Bytes scratch = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(client_->UDS_WriteDataByIdentifier(0, 0x0100, scratch.data(), 10, nullptr, nullptr,
                                               true, nullptr),
            0);
  const Bytes comm = {0x01};
  EXPECT_EQ(client_->UDS_CommunicationControl(0, 0x03, comm.data(), 1, nullptr, nullptr, true,
                                              nullptr),
            0);
  EXPECT_EQ(client_->UDS_DTCSetting(0, 0x02, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  const Bytes mask = {0xFF};
  ASSERT_EQ(client_->UDS_ReadDTCInformation(0, 0x02, mask.data(), 1, out.data(), size(), true,
                                            nullptr),
            0);
  EXPECT_EQ(n, 1 + 4 * 2);  // availability mask + two DTCs with a status matching 0xFF
  const Bytes group = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(client_->UDS_ClearDiagnosticInformation(0, group.data(), 3, nullptr, nullptr, true,
                                                    nullptr),
            0);
  const Bytes adjust = {0x32};
  EXPECT_EQ(client_->UDS_InputOutputControlByIdentifier(0, 0x0200, 0x03, adjust.data(), 1,
                                                        nullptr, nullptr, true, nullptr),
            0);
  const Bytes mem = {0x14, 0x20, 0x00, 0x00, 0x00, 0x10};  // ALFID 14, RAM address, 16 bytes
  ASSERT_EQ(client_->UDS_ReadMemoryByAddress(0, mem.data(), 6, out.data(), size(), true, nullptr),
            0);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(client_->UDS_AccessTimingParameter(0, 0x03, nullptr, 0, nullptr, nullptr, true,
                                               nullptr),
            0);
  const Bytes baud = {0x12};
  EXPECT_EQ(client_->UDS_LinkControl(0, 0x01, baud.data(), 1, nullptr, nullptr, true, nullptr), 0);
  const Bytes record = {0x01, 0x02, 0x03};
  EXPECT_EQ(client_->UDS_SecureDataTransmission(0, record.data(), 3, out.data(), size(), true,
                                                nullptr),
            0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), record);
  EXPECT_EQ(client_->UDS_ReadScalingDataByIdentifier(0, 0x0200, nullptr, 0, nullptr, nullptr,
                                                     true, nullptr),
            0);
  EXPECT_EQ(client_->UDS_ReadDataByPeriodicIdentifier(0, 0x03, 0x00, nullptr, 0, nullptr, nullptr,
                                                      true, nullptr),
            0);
  const Bytes source = {0xF1, 0x90, 0x01, 0x04};  // first four VIN characters
  EXPECT_EQ(client_->UDS_DynamicallyDefineDataIdentifier(0, 0x01, 0xF300, source.data(), 4,
                                                         nullptr, nullptr, true, nullptr),
            0);
  ASSERT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF300, nullptr, 0, out.data(), size(), true,
                                              nullptr),
            0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), "FENN");
  // The erase routine, upload and ECU reset below come only after session 0x02 is entered and
  // unlocked.
  Unlock(0x02);
  const Bytes erase = {0x44, 0, 0, 0, 0, 0, 0, 0x10, 0};
  EXPECT_EQ(client_->UDS_RoutineControl(0, 0x01, 0xFF00, erase.data(), 9, nullptr, nullptr, true,
                                        nullptr),
            0);
  const Bytes up = {0x00, 0x44, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(client_->UDS_RequestUpload(0, up.data(), 10, nullptr, nullptr, true, nullptr), 0);
  const Bytes upload_block = {0x36, 0x01};
  int32_t un = 64;
  uint8_t ubuf[64];
  // The upload block is sent raw, so the output keeps the whole response: 76, the counter, and the
  // 16 bytes that the upload request's size byte 0x10 asked for, 18 in all.
  EXPECT_EQ(client_->TP_Request_And_Get_Response(upload_block.data(), 0, 2, ubuf, &un, nullptr), 0);
  EXPECT_EQ(un, 2 + 16);
  const Bytes exit_request = {0x37};
  EXPECT_EQ(client_->UDS_RequestTransferExit_Verbose(0, exit_request.data(), 1, nullptr, nullptr,
                                                     true, nullptr),
            0);
  EXPECT_EQ(client_->UDS_ECUReset(0, 0x01, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  // ResetCount shows that the ECU carried out the reset, not just that it answered.
  EXPECT_EQ(ecu_->Uds().ResetCount(), 1u);
}

// With NRC 0x31 forced for service 0x22, the checked call returns uds_response_mismatch. The raw
// call returns 0 and hands back the whole negative response.
TEST_P(UdsCanTest, NegativeResponseIsReturnedAndFailsTheCheck) {
  StartEcu();
  StartClient();
  ecu_->Uds().SetForcedNrc(0x22, 0x31);
  uint8_t out[16];
  int32_t n = sizeof(out);
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out, &n, true, nullptr),
            uds_response_mismatch);
  EXPECT_EQ(n, 0);  // 7F 22 31 from byte 3 on: nothing
  n = sizeof(out);
  const Bytes req = {0x22, 0xF1, 0x90};
  EXPECT_EQ(client_->TP_Request_And_Get_Response(req.data(), 0, 3, out, &n, nullptr), 0);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{0x7F, 0x22, 0x31}));
}

// P2 is 150 ms and P2* is 400 ms. Each pending answer restarts the wait, and 300 ms gaps stay
// inside P2*, so three pendings plus the answer take at least 850 ms and still succeed. One
// pending followed by a 700 ms gap ends after about P2* (400 ms), hence the 380..690 window.
TEST_P(UdsCanTest, ResponsePendingRenewsTheWaitAndAGapBeyondP2StarEndsIt) {
  StartEcu();
  StartClient();
  client_->tp_set_p2_timeout(150);
  client_->tp_set_p2_extended(400);
  // Three pending answers 300 ms apart: the request lives ~900 ms, beyond P2 and P2*.
  ecu_->Uds().SetResponsePending(3, 300, 0x22);
  auto t0 = Clock::now();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            0);
  EXPECT_GE(MsSince(t0), 850);
  // A gap of 700 ms after a pending answer is longer than P2*.
  ecu_->Uds().SetResponsePending(1, 700, 0x22);
  t0 = Clock::now();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            uds_no_response);
  EXPECT_GE(MsSince(t0), 380);
  EXPECT_LT(MsSince(t0), 690);
}

// With P2 at 100 ms and no answer, the call fails after at least 95 ms. With the response flag
// false, the call returns 0 in under 300 ms even though the ECU holds its answer back 500 ms.
TEST_P(UdsCanTest, NoAnswerGives161AfterP2AndNoWaitWhenNoResponseIsExpected) {
  StartEcu();
  StartClient();
  client_->tp_set_p2_timeout(100);
  ecu_->Uds().SetNoAnswer(0x22, true);
  auto t0 = Clock::now();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            uds_no_response);
  EXPECT_GE(MsSince(t0), 95);
  ecu_->Uds().SetNoAnswer(0x22, false);
  ecu_->Uds().SetAnswerDelay(500, 0x22);
  t0 = Clock::now();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, false,
                                              nullptr),
            0);
  EXPECT_LT(MsSince(t0), 300);
}

// With a 100 ms period, 650 ms should see about six tester presents, so the range 3..8 allows for
// scheduling. The request that follows uses two pendings 400 ms apart, which fit inside the 1000
// ms P2*.
TEST_P(UdsCanTest, TesterPresentRunsPeriodicallyAndPausesDuringARequest) {
  StartEcu();
  StartClient();
  const Bytes tp = {0x3E, 0x00};
  ASSERT_EQ(client_->UDS_TesterPresent_Update_Para(0, tp.data(), 2, 100), 0);
  ASSERT_EQ(client_->UDS_TesterPresent_Start(), 0);
  bool on = false;
  ASSERT_EQ(client_->UDS_TesterPreset_CheckState(&on), 0);
  EXPECT_TRUE(on);
  std::this_thread::sleep_for(std::chrono::milliseconds(650));
  const uint32_t periodic = ecu_->Uds().RequestCount(0x3E);
  EXPECT_GE(periodic, 3u);
  EXPECT_LE(periodic, 8u);
  // A request that lasts ~800 ms holds the service lock: at most one tester present
  // (the one that was due) follows it.
  client_->tp_set_p2_extended(1000);
  ecu_->Uds().SetResponsePending(2, 400, 0x22);
  const uint32_t before = ecu_->Uds().RequestCount(0x3E);
  ASSERT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            0);
  EXPECT_LE(ecu_->Uds().RequestCount(0x3E) - before, 1u);
  ASSERT_EQ(client_->UDS_TesterPresent_Stop(), 0);
  // The 150 ms pause lets any tester present already under way finish before the count is sampled.
  // The count must then stay the same for 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const uint32_t stopped = ecu_->Uds().RequestCount(0x3E);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ecu_->Uds().RequestCount(0x3E), stopped);
}

TEST_P(UdsCanTest, DownloadsA256KiBImageByteForByte) {
  // The block length is written into uds_ before StartEcu hands it to the ECU.
  uds_.maxBlockLength = GetParam().fd ? 0xFFF : 0x402;
  StartEcu();
  StartClient();
  Unlock(0x02);
  Bytes image(256 * 1024);
  // The pattern does not repeat every block, so a block written at the wrong offset or twice shows
  // up in the final compare.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 31) ^ (i >> 9));
  const Bytes dl = {0x00, 0x44, 0, 0x01, 0, 0, 0, 0x04, 0, 0};  // address 0x10000, 256 KiB
  ASSERT_EQ(client_->UDS_RequestDownload(0, dl.data(), 10, nullptr, nullptr, true, false, 0,
                                         nullptr),
            0);
  EXPECT_EQ(client_->MaxNumOfBlockLen(), static_cast<int32_t>(uds_.maxBlockLength));
  ASSERT_EQ(client_->Raw_TransferData(image.data(), static_cast<int32_t>(image.size()), 0, nullptr),
            0);
  const int32_t per_block = static_cast<int32_t>(uds_.maxBlockLength) - 2;
  // Each block carries 2 header bytes. Classic: 0x402 gives 1024 payload bytes and 262144/1024 =
  // 256 blocks exactly. FD: 0xFFF gives 4093, and 262144 = 64*4093 + 192, so 65 blocks.
  EXPECT_EQ(client_->GetBlockSeqAllNum(), (256 * 1024 + per_block - 1) / per_block);
  EXPECT_EQ(client_->GetRealBlockSeqIndex(), client_->GetBlockSeqAllNum());
  ASSERT_EQ(client_->UDS_RequestTransferExit(0, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  EXPECT_EQ(ecu_->Uds().ReadMemory(0x10000, static_cast<uint32_t>(image.size())), image);
}

// The transfer runs on its own thread with each block slowed by 20 ms. The main thread waits until
// block 5 has been reached (or 5 s), then terminates. The transfer still returns 0, stops short of
// the total, and the ECU has seen exactly as many TransferData requests as the reported index.
TEST_P(UdsCanTest, TerminateStopsBeforeTheNextBlockAndReportsTheBlockReached) {
  StartEcu();
  StartClient();
  Unlock(0x02);
  const Bytes image(64 * 1024, 0x5A);
  const Bytes dl = {0x00, 0x44, 0, 0, 0, 0, 0, 0x01, 0, 0};
  ASSERT_EQ(client_->UDS_RequestDownload(0, dl.data(), 10, nullptr, nullptr, true, false, 0,
                                         nullptr),
            0);
  ecu_->Uds().SetAnswerDelay(20, 0x36);  // slow the blocks down
  std::atomic<int32_t> result{-1};
  std::thread t([&] {
    result = client_->Raw_TransferData(image.data(), static_cast<int32_t>(image.size()), 0, nullptr);
  });
  const auto t0 = Clock::now();
  while (client_->GetRealBlockSeqIndex() < 5 && MsSince(t0) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client_->TerminateTransmitData();
  t.join();
  EXPECT_EQ(result.load(), 0);
  const int32_t reached = client_->GetRealBlockSeqIndex();
  EXPECT_GE(reached, 5);
  EXPECT_LT(reached, client_->GetBlockSeqAllNum());
  EXPECT_EQ(ecu_->Uds().RequestCount(0x36), static_cast<uint32_t>(reached));
  EXPECT_FALSE(client_->GetTransferDataState());
}

// Scripted responders for the response parsing and the block loop.
TEST_P(UdsCanTest, RequestDownloadReadsTheBlockLength) {
  // Each case is a scripted response, the expected result, and MaxNumOfBlockLen afterwards.
  struct Case {
    Bytes answer;
    int32_t result;
    int32_t blockLen;
  };
  // The high nibble of the second byte gives how many length bytes follow: 0x20 means two bytes
  // (0x0402), 0x10 one byte (0x82), 0x40 four bytes (0x00000FFF). 74 20 04 lacks its second length
  // byte and a bare 74 has none, so both are too short. A nibble of 5 is rejected as a format
  // error. A negative response is a mismatch.
  const std::vector<Case> cases = {{{0x74, 0x20, 0x04, 0x02}, 0, 0x402},
                                   {{0x74, 0x10, 0x82}, 0, 0x82},
                                   {{0x74, 0x40, 0x00, 0x00, 0x0F, 0xFF}, 0, 0xFFF},
                                   {{0x74, 0x20, 0x04}, uds_download_response_short, 0},
                                   {{0x74}, uds_download_response_short, 0},
                                   {{0x74, 0x50, 1, 2, 3, 4, 5}, uds_block_length_format, 0},
                                   {{0x7F, 0x34, 0x70}, uds_response_mismatch, 0}};
  Bytes answer;
  std::mutex m;
  StartResponder([&](const Bytes&) {
    std::lock_guard<std::mutex> g(m);
    return answer;
  });
  StartClient();
  const Bytes dl = {0x00, 0x44, 0, 1, 0, 0, 0, 0, 1, 0};
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(m);
      answer = c.answer;
    }
    EXPECT_EQ(client_->UDS_RequestDownload(0, dl.data(), 10, nullptr, nullptr, true, false, 0,
                                           nullptr),
              c.result);
    // Every failing case reads back 0, so a failed request does not keep the length from the case
    // before it.
    EXPECT_EQ(client_->MaxNumOfBlockLen(), c.blockLen);
  }
  // The request on the wire is 0x34 followed by the ten caller bytes unchanged.
  EXPECT_EQ(Requests().back(), (Bytes{0x34, 0x00, 0x44, 0, 1, 0, 0, 0, 0, 1, 0}));
  // A user-defined length replaces the ECU's.
  {
    std::lock_guard<std::mutex> g(m);
    answer = {0x74, 0x20, 0x04, 0x02};
  }
  // The true flag with 0x100 makes the caller's length override the 0x0402 the ECU sent.
  EXPECT_EQ(client_->UDS_RequestDownload(0, dl.data(), 10, nullptr, nullptr, true, true, 0x100,
                                         nullptr),
            0);
  EXPECT_EQ(client_->MaxNumOfBlockLen(), 0x100);
}

TEST_P(UdsCanTest, TransferLoopBlocksCountersAndAnswers) {
  // This is atomic because the responder thread reads it while the test thread changes it.
  std::atomic<int> mode{0};  // 0 positive, 1 negative, 2 unexpected
  StartResponder([&](const Bytes& req) -> Bytes {
    if (mode == 1) return {0x7F, 0x36, 0x73};
    if (mode == 2) return {0x77};
    // A positive answer echoes the block counter from the request.
    return {0x76, req.size() > 1 ? req[1] : uint8_t(0)};
  });
  StartClient();
  auto blocks = [&](size_t from) {
    auto r = Requests();
    return std::vector<Bytes>(r.begin() + static_cast<long>(from), r.end());
  };
  // 0x402 means 1026-byte blocks: 0x36, the counter and 1024 data bytes. 4096 bytes therefore make
  // four full blocks, counted 1 to 4.
  client_->SetMaxNumOfBlockLen(0x402);
  Bytes image(4096, 0x11);
  ASSERT_EQ(client_->Raw_TransferData(image.data(), 4096, 0, nullptr), 0);
  auto b = blocks(0);
  ASSERT_EQ(b.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b[i].size(), 1026u);
    EXPECT_EQ(b[i][1], i + 1);
  }
  size_t seen = Requests().size();
  // 1027 bytes split as 1024 + 3, so the second block is 3 + 2 = 5 bytes.
  image.assign(1027, 0x22);
  ASSERT_EQ(client_->Raw_TransferData(image.data(), 1027, 0, nullptr), 0);
  b = blocks(seen);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 1026u);
  EXPECT_EQ(b[1].size(), 5u);
  // 300 small blocks: counters wrap 01..FF, 00, 01...; mode 1 keeps 01.
  client_->SetMaxNumOfBlockLen(12);
  image.assign(300 * 10, 0x33);
  for (int req_case : {0, 1}) {
    seen = Requests().size();
    ASSERT_EQ(client_->Raw_TransferData(image.data(), 3000, req_case, nullptr), 0);
    b = blocks(seen);
    ASSERT_EQ(b.size(), 300u);
    for (size_t i = 0; i < 300; ++i) {
      EXPECT_EQ(b[i][1], req_case == 0 ? static_cast<uint8_t>((i + 1) % 256) : 1) << i;
    }
  }
  // Limits and answers. A block length above what the client carries is an upper
  // bound: the blocks are sent at the client's own largest size.
  struct Case {
    int32_t maxLen;
    int answerMode;
    int32_t result;
    size_t blocks;
    size_t blockSize;
  };
  image.assign(25000, 0x44);
  // A length of 2 leaves no room for data, so the call fails before sending anything. With 0x4002
  // the client sends 10240-byte blocks, so 25000 bytes need three. A negative answer or an
  // unexpected 0x77 stops the loop after the first block.
  for (const Case& c : {Case{2, 0, uds_block_length_too_small, 0, 0},
                        Case{0x4002, 0, 0, 3, 10240}, Case{12, 1, uds_transfer_negative, 1, 12},
                        Case{12, 2, uds_transfer_unexpected, 1, 12}}) {
    client_->SetMaxNumOfBlockLen(c.maxLen);
    mode = c.answerMode;
    seen = Requests().size();
    EXPECT_EQ(client_->Raw_TransferData(image.data(), 25000, 0, nullptr), c.result);
    b = blocks(seen);
    ASSERT_EQ(b.size(), c.blocks);
    if (!b.empty()) {
      EXPECT_EQ(b[0].size(), c.blockSize);
    }
  }
}

TEST_P(UdsCanTest, ShortResponseGives170) {
  // 62 F1 stops inside the two-byte identifier echo, which is shorter than the client accepts.
  StartResponder([](const Bytes&) { return Bytes{0x62, 0xF1}; });
  StartClient();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            uds_response_too_short);
}

// A request waits on a 10 s P2 with no answer coming. Destroying the client from another thread
// must finish within 1 s and wake the waiting request, which then returns uds_no_response.
TEST_P(UdsCanTest, DestroyingTheClientEndsAWaitingRequestPromptly) {
  StartEcu();
  StartClient();
  client_->tp_set_p2_timeout(10000);
  ecu_->Uds().SetNoAnswer(0x22, true);
  std::atomic<int32_t> result{-1};
  TCANUDSService* raw = client_.get();
  std::thread t([&result, raw] {
    result = raw->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  // Destroy from this thread while the request waits on the other.
  std::unique_ptr<TCANUDSService> doomed = std::move(client_);
  std::thread killer([&] { doomed.reset(); });
  killer.join();
  EXPECT_LT(MsSince(t0), 1000);
  t.join();
  EXPECT_EQ(result.load(), uds_no_response);
}

// Takes every free engine slot, ignoring creates that fail. The client then cannot get an engine,
// reports tp_no_free_slot with handle -1, and any service call returns tp_invalid_handle.
// TearDown's delete_all frees the slots.
TEST_P(UdsCanTest, ClientWithoutEngineSlotFailsWithTheRegistryCode) {
  TCAN_ISO_TP_Init_Para p{};
  p.TX_DLC = 8;
  std::vector<int32_t> handles;
  for (int i = 0; i < 32; ++i) {
    int32_t h = -1;
    if (iso_can_tp_create(&h, &p) == 0) handles.push_back(h);
  }
  TCANUDSService c(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
  EXPECT_EQ(c.FErroCode, tp_no_free_slot);
  EXPECT_EQ(c.FTpHandle, -1);
  EXPECT_EQ(c.UDS_SessionControl(0, 1, nullptr, 0, nullptr, nullptr, true, nullptr),
            tp_invalid_handle);
}

// Response-pending answers: each restarts P2*, but their number is bounded, and one
// for another service neither ends nor extends the wait.
TEST_P(UdsCanTest, ResponsePendingIsBounded) {
  std::atomic<uint8_t> pendingSid{0x22};
  // Each request gets one pending answer at once, plus 20 more scheduled 50 ms apart, so pendings
  // keep coming for a full second.
  StartResponder([&](const Bytes&) -> Bytes {
    for (uint32_t i = 1; i <= 20; ++i) responder_->SendAfter(50 * i, {0x7F, pendingSid.load(), 0x78});
    return {0x7F, pendingSid.load(), 0x78};
  });
  StartClient();
  client_->tp_set_p2_timeout(300);
  client_->tp_set_p2_extended(2000);
  // The limit of 3 ends the request with uds_pending_limit long before the 20 pendings run out.
  // The log sink captures the host's log text to check the message.
  client_->SetMaxResponsePending(3);
  std::mutex logMu;
  std::vector<std::string> lines;
  const int sink = host_.AddLogSink([&](const std::string& text, int32_t) {
    std::lock_guard<std::mutex> g(logMu);
    lines.push_back(text);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            uds_pending_limit);
  EXPECT_LT(MsSince(t0), 1500);
  host_.RemoveLogSink(sink);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Too many response-pending answers") != std::string::npos;
  }));
  // Another service's pending answers: the request ends at P2, not P2* after the last.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the earlier ones pass
  pendingSid = 0x31;
  client_->SetMaxResponsePending(100);
  t0 = Clock::now();
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            uds_no_response);
  // Pendings that name service 0x31 do not extend a 0x22 request, so it ends at P2 (300 ms), hence
  // at least 280 ms.
  EXPECT_GE(MsSince(t0), 280);
  EXPECT_LT(MsSince(t0), 1500);
}

// Another tester's functional request on the shared bus is not the ECU's answer.
TEST_P(UdsCanTest, MessagesOnTheFunctionalIdentifierAreNotAnswers) {
  // The responder never answers. 100 ms into the 500 ms wait, a second bus node sends a
  // single-frame tester present on 0x7DF. The client must not take it as its answer and must time
  // out with uds_no_response.
  StartResponder([](const Bytes&) { return Bytes{}; });
  StartClient();
  client_->tp_set_p2_timeout(500);
  auto other = host_.Bus().Attach("other tester", [](const TLIBCANFD&) {});
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TLIBCANFD f{};
    f.FIdentifier = 0x7DF;
    f.FDLC = 8;
    const uint8_t data[8] = {0x02, 0x3E, 0x80, 0x55, 0x55, 0x55, 0x55, 0x55};
    std::copy(data, data + 8, f.FData);
    other->Transmit(f);
  });
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true,
                                              nullptr),
            uds_no_response);
  sender.join();
  other->Detach();
}

// Deleting a module wakes its waiting request at once and takes its engine off the bus
// before the delete returns, though the request still holds the client.
TEST_P(UdsCanTest, DeletingAModuleWakesItsRequestAndFreesItsEngine) {
  StartEcu();
  ecu_->Uds().SetNoAnswer(0x22, true);
  int32_t h = -1;
  // The module's client is reached through a shared_ptr, and the request thread holds its own copy
  // while it waits on a 10 s P2. Deleting the module must return within 2 s, must leave the
  // engine's slot empty so set_channel on it fails, and must wake the request with
  // uds_no_response. A later request on the same object fails.
  ASSERT_EQ(lomdiag_create(&h, 0, GetParam().fd ? 1 : 0, GetParam().dlc, 0x7E0, true, 0x7E8,
                           true, 0x7DF, true, 0x01),
            0);
  ASSERT_EQ(lomdiag_set_p2_timeout(h, 10000), 0);
  std::shared_ptr<TCANUDSService> can = lomraw_get_can_uds_object(h);
  ASSERT_TRUE(can);
  const int32_t engine = can->FTpHandle;
  std::atomic<int32_t> result{-1};
  std::thread request([&result, can] {
    result = can->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto t0 = Clock::now();
  EXPECT_EQ(lomdiag_delete(h), 0);
  EXPECT_LT(MsSince(t0), 2000);
  EXPECT_NE(iso_can_tp_set_channel(engine, 0), 0);  // the engine's slot is empty
  request.join();
  EXPECT_LT(MsSince(t0), 2000);
  EXPECT_EQ(result.load(), uds_no_response);
  EXPECT_NE(can->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, nullptr, nullptr, true, nullptr),
            0);
}

}  // namespace
