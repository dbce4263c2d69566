// The UDS-over-LIN client: channel preparation and transport parameters as the
// host sees them, the operations LIN does not support, and UDS sessions with
// the simulated ECU as a slave on the host's virtual LIN bus.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/LinServices.h"
#include "lomhost/services/LinMaster.h"
#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/LinEcu.h"
#include "tools/ecusim/TesterUnlock.h"
#include "uds/LinUdsService.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since t0.
int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The host's LIN services with a journal of the calls the client makes.
class RecordingLin : public TLINServices {
 public:
  explicit RecordingLin(TLINServices& AReal) : real_(AReal) {}

  // Returns a copy taken under the lock, so a test can iterate over it while the client goes on
  // adding entries.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

  int32_t lomlin_start_lin_channel(int32_t ACh) override {
    Add("start " + std::to_string(ACh));
    return real_.lomlin_start_lin_channel(ACh);
  }
  int32_t lomlin_stop_lin_channel(int32_t ACh) override {
    Add("stop " + std::to_string(ACh));
    return real_.lomlin_stop_lin_channel(ACh);
  }
  int32_t lomlin_set_node_functiontype(int32_t ACh, int32_t AType) override {
    Add("functiontype " + std::to_string(ACh) + " " + std::to_string(AType));
    return real_.lomlin_set_node_functiontype(ACh, AType);
  }
  int32_t lomlin_clear_schedule_tables(int32_t ACh) override {
    Add("clear " + std::to_string(ACh));
    return real_.lomlin_clear_schedule_tables(ACh);
  }
  int32_t lomtp_lin_tp_para_default(int32_t ACh, uint16_t AReq, uint16_t ARes,
                                    uint16_t ARetry) override {
    Add("default " + Para(ACh, AReq, ARes, ARetry));
    return real_.lomtp_lin_tp_para_default(ACh, AReq, ARes, ARetry);
  }
  int32_t lomtp_lin_tp_para_special(int32_t ACh, uint16_t AReq, uint16_t ARes,
                                    uint16_t ARetry) override {
    Add("special " + Para(ACh, AReq, ARes, ARetry));
    return real_.lomtp_lin_tp_para_special(ACh, AReq, ARes, ARetry);
  }
  // Passed on without an entry: the journal lists what the tests compare.
  int32_t lomtp_lin_tp_pending_policy(int32_t ACh, int32_t AMax, int32_t ATotalMs) override {
    return real_.lomtp_lin_tp_pending_policy(ACh, AMax, ATotalMs);
  }
  int32_t lomtp_lin_master_tranceive_sync_with_recall(int32_t ACh, uint8_t ANad,
                                                      const uint8_t* AReq, int32_t AReqLen,
                                                      uint8_t* ANadOut, uint8_t* AResp,
                                                      int32_t* ARespLen, int32_t ATimeoutMs,
                                                      TLINTransceiveRecall ATx,
                                                      TLINTransceiveRecall ARx) override {
    // Capacity is the value *ARespLen holds when the call is made, or -1 if the pointer is null.
    // The tests expect 10240 for a read and 0 for a request that awaits no answer.
    Add("transceive " + std::to_string(ACh) + " nad " + std::to_string(ANad) + " capacity " +
        std::to_string(ARespLen != nullptr ? *ARespLen : -1) + " limit " +
        std::to_string(ATimeoutMs));
    return real_.lomtp_lin_master_tranceive_sync_with_recall(ACh, ANad, AReq, AReqLen, ANadOut,
                                                             AResp, ARespLen, ATimeoutMs, ATx, ARx);
  }

 private:
  // Formats the channel, request interval, response interval and retry count as decimals separated
  // by spaces, for example "0 50 60 3".
  static std::string Para(int32_t ACh, uint16_t AReq, uint16_t ARes, uint16_t ARetry) {
    return std::to_string(ACh) + " " + std::to_string(AReq) + " " + std::to_string(ARes) + " " +
           std::to_string(ARetry);
  }
  void Add(std::string ACall) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(ACall));
  }
  TLINServices& real_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The client gets its LIN services from the recorder. Master() calls the base class implementation
// explicitly to reach the real object behind it, and relies on that object being a LinMaster.
class TestHost : public lomhost::HostServices {
 public:
  TLINServices* LinServices() override { return &recorder; }
  lomhost::LinMaster& Master() {
    return *static_cast<lomhost::LinMaster*>(lomhost::HostServices::LinServices());
  }
  // The base class is constructed before this member is initialised, so the base's LinServices is
  // already available when the recorder is given its reference to it.
  RecordingLin recorder{*lomhost::HostServices::LinServices()};
};

// A WithAnalysis listener that keeps what it is given.
struct Listener {
  struct Call {
    uint8_t byte;
    int32_t addr1, addr2;
    Bytes data;
    uint8_t result;
    void* analysis;
  };
  // Copies the bytes into the Call instead of keeping AData, and keeps the analysis pointer
  // exactly as it was passed.
  void On(int32_t, int32_t, uint8_t AByte, int32_t AAddr1, int32_t AAddr2, uint64_t,
          const uint8_t* AData, uint32_t ALen, ISO_TP_RESAULT AResult, void* AAnalysis) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back({AByte, AAddr1, AAddr2, Bytes(AData, AData + ALen), AResult, AAnalysis});
  }
  // The record points back at this Listener, so a Listener must outlive every registration made
  // with it.
  SERVICE_TranslateCompleted_Recall_Obj_Analysis Obj() {
    SERVICE_TranslateCompleted_Recall_Obj_Analysis l;
    l.Code = [](void* o, int32_t h, int32_t c, uint8_t b, int32_t a1, int32_t a2, uint64_t t,
                const uint8_t* p, uint32_t n, ISO_TP_RESAULT r,
                void* a) { static_cast<Listener*>(o)->On(h, c, b, a1, a2, t, p, n, r, a); };
    l.Data = this;
    return l;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

class UdsLinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLomHost(&host_);
    uds_.rngSeed = 99;
  }
  void TearDown() override {
    client_.reset();
    ecu_.reset();
    SetLomHost(nullptr);
  }
  // The ECU reads uds_ when it is constructed, which is why tests change uds_ before calling
  // StartEcu.
  void StartEcu() {
    ecu_ = std::make_unique<ecusim::LinEcu>(host_.LinBus(), ecusim::LinEcuConfig{}, uds_);
  }
  // A client with fast LIN timing, its channel prepared.
  void StartClient(uint8_t ANad = TLINUDSService::kDefaultNAD) {
    client_ = std::make_unique<TLINUDSService>(0, ANad);
    // PrepareDiagnostic turns these intervals into the channel defaults; the special-parameter
    // test later sees them as lastUsed {0, 1, 1}. The journal is cleared afterwards so that tests
    // see only the calls made by their exchanges.
    client_->SetReqIntervalDefaultTime(0);
    client_->SetResIntervalDefaultTime(1);
    client_->PrepareDiagnostic();
    host_.recorder.Clear();
  }
  void Unlock(uint8_t ASession) {
    ASSERT_EQ(ecusim::UnlockWithSimulatorKey(*client_, ASession), 0);
    ASSERT_EQ(ecu_->Uds().UnlockedLevel(), 0x01);
  }
  // n goes in as the buffer size (64) and comes back as the number of bytes copied. AOut receives
  // exactly those n bytes whether or not the read succeeded.
  int32_t ReadVin(Bytes* AOut = nullptr) {
    Bytes out(64);
    int32_t n = static_cast<int32_t>(out.size());
    const int32_t r =
        client_->UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out.data(), &n, true, nullptr);
    if (AOut != nullptr) *AOut = Bytes(out.begin(), out.begin() + n);
    return r;
  }

  TestHost host_;
  ecusim::UdsServerConfig uds_;
  std::unique_ptr<ecusim::LinEcu> ecu_;
  std::unique_ptr<TLINUDSService> client_;
};

// The check runs once for each schedule setting on channel 1, with a fresh client each time, and
// compares the full sequence of calls.
TEST_F(UdsLinTest, PrepareDiagnosticReadiesTheChannelWithTheDefaults) {
  for (const bool normalSchedule : {false, true}) {
    SCOPED_TRACE(normalSchedule ? "normal schedule table" : "diagnostics only");
    host_.recorder.Clear();
    TLINUDSService client(1, TLINUDSService::kDefaultNAD);
    EXPECT_EQ(client.Get_NAD(), 0x34);
    EXPECT_EQ(client.GetReqIntervalDefaultTime(), 30);
    EXPECT_EQ(client.GetResIntervalDefaultTime(), 30);
    EXPECT_EQ(client.GetResRetryTimes(), 1);
    EXPECT_FALSE(client.GetRunWithNormalScheduleTable());
    client.SetRunWithNormalScheduleTable(normalSchedule);
    client.PrepareDiagnostic();
    std::vector<std::string> expected = {"default 1 30 30 1", "stop 1", "clear 1",
                                         "functiontype 1 0", "start 1"};
    // Erasing index 2 removes "clear 1". With the normal schedule table kept, PrepareDiagnostic
    // does not clear the schedule tables.
    if (normalSchedule) expected.erase(expected.begin() + 2);
    EXPECT_EQ(host_.recorder.Calls(), expected);
  }
  // Only the first pass cleared the schedule tables, so clearScheduleCalls is 1 after both passes.
  const lomhost::LinChannelState s = host_.Master().State(1);
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.nodeFunctionType, lin_node_master);
  EXPECT_EQ(s.defaults, (lomhost::LinTpParams{30, 30, 1}));
  EXPECT_EQ(s.clearScheduleCalls, 1u);
}

TEST_F(UdsLinTest, SpecialParametersPrecedeEveryExchangeUntilPrepared) {
  StartEcu();
  StartClient();
  auto countSpecial = [this] {
    int n = 0;
    // The journal is not cleared between the phases below, so this count includes the special
    // calls made by earlier exchanges.
    for (const auto& c : host_.recorder.Calls()) n += c == "special 0 50 60 3" ? 1 : 0;
    return n;
  };
  client_->SetLINSpecParameter(50, 60, 3);
  ASSERT_EQ(ReadVin(), 0);
  ASSERT_EQ(client_->UDS_TesterPresent(0, 0x00, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  const std::vector<std::string> calls = host_.recorder.Calls();
  // The four calls are special, then the transceive for the read, then special, then the
  // transceive for tester present. In the journal, nad 52 is 0x34 written in decimal.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "special 0 50 60 3");
  EXPECT_EQ(calls[1], "transceive 0 nad 52 capacity 10240 limit 10000");
  EXPECT_EQ(calls[2], "special 0 50 60 3");
  EXPECT_EQ(host_.Master().State(0).lastUsed, (lomhost::LinTpParams{50, 60, 3}));

  client_->DisableTPSpecPara();
  ASSERT_EQ(ReadVin(), 0);
  // The two special lines are the ones left from before. The read after DisableTPSpecPara added
  // none.
  EXPECT_EQ(countSpecial(), 2);

  client_->SetLINSpecParameter(50, 60, 3);
  // PrepareDiagnostic clears the active special parameters, and the next exchange goes back to the
  // defaults StartClient set: request 0, response 1, retry 1.
  client_->PrepareDiagnostic();
  EXPECT_FALSE(client_->GetSpecParaActive());
  host_.recorder.Clear();
  ASSERT_EQ(ReadVin(), 0);
  EXPECT_EQ(countSpecial(), 0);
  EXPECT_EQ(host_.Master().State(0).lastUsed, (lomhost::LinTpParams{0, 1, 1}));
}

TEST_F(UdsLinTest, TesterPresentIsNotSupportedAndSendsNothing) {
  StartEcu();
  StartClient();
  const uint8_t tp[2] = {0x3E, 0x80};
  EXPECT_EQ(client_->UDS_TesterPresent_Update_Para(0, tp, 2, 5), uds_not_supported);
  EXPECT_EQ(client_->UDS_TesterPresent_Start(), uds_not_supported);
  bool on = true;
  EXPECT_EQ(client_->UDS_TesterPreset_CheckState(&on), uds_not_supported);
  // CheckState writes false over the true set on the line before. The journal stays empty and the
  // slave records no request, so nothing goes out on LIN.
  EXPECT_FALSE(on);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client_->UDS_TesterPresent_Stop(), uds_not_supported);
  EXPECT_TRUE(host_.recorder.Calls().empty());
  EXPECT_EQ(ecu_->Slave().RequestCount(), 0u);
}

TEST_F(UdsLinTest, SessionReadAndSecurityAccessWithTheEcu) {
  StartEcu();
  StartClient();
  Listener tx, rx;
  client_->Service_Register_Tx_Completed_Recall_Internal_WithAnalysis(tx.Obj());
  client_->Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(rx.Obj());
  int marker = 0;

  Bytes out(16);
  int32_t n = static_cast<int32_t>(out.size());
  // The address of marker is the analysis pointer. Both listeners must receive it back exactly as
  // it was given.
  ASSERT_EQ(client_->UDS_SessionControl(0, 0x03, nullptr, 0, out.data(), &n, true, &marker), 0);
  // The response 50 03 00 32 01 F4 is copied from the byte after the echoed sub-function. That
  // leaves out as 00 32 01 F4 and n as 4.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), (Bytes{0x00, 0x32, 0x01, 0xF4}));
  EXPECT_EQ(ecu_->Uds().ActiveSession(), ecusim::Session::Extended);
  ASSERT_EQ(tx.Calls().size(), 1u);
  // Both listeners see the NAD 0x34: sent messages report it as their second address, received
  // messages as their first.
  EXPECT_EQ(tx.Calls()[0].byte, lin_bus_kind);
  EXPECT_EQ(tx.Calls()[0].addr2, 0x34);
  EXPECT_EQ(tx.Calls()[0].data, (Bytes{0x10, 0x03}));
  EXPECT_EQ(tx.Calls()[0].analysis, &marker);
  ASSERT_EQ(rx.Calls().size(), 1u);
  EXPECT_EQ(rx.Calls()[0].addr1, 0x34);
  EXPECT_EQ(rx.Calls()[0].data, (Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
  EXPECT_EQ(rx.Calls()[0].analysis, &marker);

  Bytes vin;
  ASSERT_EQ(ReadVin(&vin), 0);
  EXPECT_EQ(std::string(vin.begin(), vin.end()), "FENNICKSIM0000001");
  Unlock(0x03);

  // A negative answer is an ordinary answer that fails the check.
  n = static_cast<int32_t>(out.size());
  EXPECT_EQ(client_->UDS_ReadDataByIdentifier(0, 0xF1A0, nullptr, 0, out.data(), &n, true, nullptr),
            uds_response_mismatch);
  // n is 0 because nothing is copied out of an answer that fails the check.
  EXPECT_EQ(n, 0);

  // Response pending: the host follows it and returns the final answer; the
  // listeners see both.
  ecu_->Uds().SetResponsePending(2, 40, 0x22);
  const size_t before = rx.Calls().size();
  ASSERT_EQ(ReadVin(&vin), 0);
  EXPECT_EQ(std::string(vin.begin(), vin.end()), "FENNICKSIM0000001");
  const auto calls = rx.Calls();
  // The three new entries are two response-pending answers (7F 22 78) followed by the final
  // answer.
  ASSERT_EQ(calls.size(), before + 3);
  EXPECT_EQ(calls[before].data, (Bytes{0x7F, 0x22, 0x78}));
  EXPECT_EQ(calls[before + 1].data, (Bytes{0x7F, 0x22, 0x78}));
  ecu_->Uds().ClearFaults();

  // Functional requests still go to the NAD; a request without an awaited
  // answer returns once it is sent.
  const uint8_t reset[2] = {0x11, 0x01};
  const auto t0 = Clock::now();
  EXPECT_EQ(client_->TP_Send_Functional(reset, 2, nullptr), 0);
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_EQ(tx.Calls().back().addr2, 0x34);
  // The request travels as an ordinary transceive to nad 52 with capacity 0, so no response buffer
  // is offered, and it returns in under a second.
  EXPECT_EQ(host_.recorder.Calls().back(), "transceive 0 nad 52 capacity 0 limit 10000");
  EXPECT_EQ(ecu_->Uds().ResetCount(), 1u);
}

TEST_F(UdsLinTest, HostCodesAndTheWildcardNad) {
  StartEcu();
  // Addressed to the wildcard NAD, the client learns the slave's NAD.
  StartClient(lin_nad_wildcard);
  ASSERT_EQ(ReadVin(), 0);
  EXPECT_EQ(client_->Get_NAD(), 0x34);
  // The first transceive is addressed to the wildcard, which the journal shows as 127. After the
  // read, Get_NAD reports the NAD taken from the slave's answer.
  EXPECT_EQ(host_.recorder.Calls().front(), "transceive 0 nad 127 capacity 10240 limit 10000");

  // The host's codes come back unchanged.
  host_.Master().lomlin_stop_lin_channel(0);
  EXPECT_EQ(ReadVin(), lin_tp_channel_not_started);
}

TEST_F(UdsLinTest, Downloads256KiBByteForByte) {
  uds_.maxBlockLength = 0xFFF;  // the longest request a LIN first frame announces
  StartEcu();
  StartClient();
  Unlock(0x02);
  Bytes image(256 * 1024);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 31) ^ (i >> 9));
  const Bytes dl = {0x00, 0x44, 0, 0x01, 0, 0, 0, 0x04, 0, 0};  // address 0x10000, 256 KiB
  ASSERT_EQ(
      client_->UDS_RequestDownload(0, dl.data(), 10, nullptr, nullptr, true, false, 0, nullptr), 0);
  // The block length comes back from the simulator's positive response, which follows
  // uds_.maxBlockLength.
  EXPECT_EQ(client_->MaxNumOfBlockLen(), 0xFFF);
  ASSERT_EQ(client_->Raw_TransferData(image.data(), static_cast<int32_t>(image.size()), 0, nullptr),
            0);
  // Each TransferData request has 0xFFF - 2 = 4093 bytes left for data, because the SID and the
  // block sequence counter take two. 262144 bytes then need ceil(262144 / 4093) = 65 blocks, since
  // 64 blocks carry 261952 bytes.
  EXPECT_EQ(client_->GetBlockSeqAllNum(), (256 * 1024 + 4093 - 1) / 4093);
  EXPECT_EQ(client_->GetRealBlockSeqIndex(), client_->GetBlockSeqAllNum());
  ASSERT_EQ(client_->UDS_RequestTransferExit(0, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  EXPECT_EQ(ecu_->Uds().ReadMemory(0x10000, static_cast<uint32_t>(image.size())), image);
}

}  // namespace

namespace {

// A request that takes longer than S3 to arrive on a slow link keeps the session:
// S3 stops while it is being received.
TEST_F(UdsLinTest, LongRequestOnASlowLinkKeepsTheSession) {
  // S3 is cut to 300 ms. The request interval is raised to 20 ms, and PrepareDiagnostic is called
  // again so that the new interval becomes the default.
  uds_.s3Ms = 300;
  StartEcu();
  StartClient();
  client_->SetReqIntervalDefaultTime(20);
  client_->PrepareDiagnostic();
  ASSERT_EQ(client_->UDS_SessionControl(0, 0x03, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  Bytes out(16);
  int32_t n = static_cast<int32_t>(out.size());
  const auto t0 = Clock::now();
  // 203 bytes split into a first frame with 5 data bytes and 33 consecutive frames with 6 each (5
  // + 198). At 20 ms apart, sending them takes well over 300 ms.
  Bytes req(203, 0x5A);  // 34 frames, 20 ms apart
  // The request is WriteDataByIdentifier (0x2E) for DID 0x0100, filled with 0x5A.
  req[0] = 0x2E;
  req[1] = 0x01;
  req[2] = 0x00;
  n = static_cast<int32_t>(out.size());
  ASSERT_EQ(client_->TP_Request_And_Get_Response(req.data(), 0, static_cast<int32_t>(req.size()),
                                                 out.data(), &n, nullptr),
            0);
  // More than S3 has passed since the session was opened, yet the ECU is still in the extended
  // session.
  EXPECT_GT(MsSince(t0), 300);
  EXPECT_EQ(ecu_->Uds().ActiveSession(), ecusim::Session::Extended);
}

}  // namespace
