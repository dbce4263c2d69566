// The simulated DoIP entity, driven through the tester's own DoIP transport and, for
// what the transport never sends, through a raw IP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "lomhost/services/DynIPIOClient.h"
#include "support/HostFixture.h"
#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/UdsServer.h"
#include "transport/DoipTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Logical addresses: the tester's source, the entity's physical target and the functional target
// every Tester registers.
constexpr uint16_t kTester = 0x0E80;
constexpr uint16_t kEcu = 0xE400;
constexpr uint16_t kFunctional = 0x0E81;

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Polls every 5 ms until pred holds or ms have passed, then checks once more, so a condition met
// right at the deadline still counts.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 2000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Receive-callback results and data, in order.
struct Rx {
  // Transport callback: obj is the Rx bound by Method; each call appends its result and data under
  // the mutex so the test thread can read them afterwards.
  static void LOM_STDCALL Fn(void* obj, int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t,
                             const uint8_t* data, uint32_t len, ISO_TP_RESAULT result) {
    auto* self = static_cast<Rx*>(obj);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->results.push_back(result);
    self->data.emplace_back(data, data + len);
  }
  // The returned object points at this Rx, so the Rx must outlive every request that uses it.
  N_USData_TranslateCompleted_Recall_Obj Method() {
    N_USData_TranslateCompleted_Recall_Obj m;
    m.Code = &Fn;
    m.Data = this;
    return m;
  }
  std::mutex mutex;
  std::vector<ISO_TP_RESAULT> results;
  std::vector<Bytes> data;
};

// One tester: a transport instance connected to the entity.
class Tester {
 public:
  // Creates the transport handle, registers source, target and functional addresses, sets the
  // entity's address and port, the P2 and extended P2 timeouts, then connects; a failing step is
  // recorded without stopping the rest.
  Tester(uint16_t port, uint16_t testerAddress, uint16_t ecuAddress = kEcu) {
    EXPECT_EQ(lomtp_eth_tp_create(&handle_), tp_ok);
    EXPECT_EQ(lomtp_eth_set_id_para(handle_, testerAddress, ecuAddress, kFunctional), tp_ok);
    EXPECT_EQ(lomtp_eth_set_dut_para(handle_, "127.0.0.1", port), tp_ok);
    EXPECT_EQ(lomtp_eth_tp_set_p2timeout(handle_, 1000), tp_ok);
    EXPECT_EQ(lomtp_eth_tp_set_p2extended(handle_, 3000), tp_ok);
    EXPECT_EQ(lomtp_eth_tp_connect(handle_), tp_ok);
  }
  ~Tester() { lomtp_eth_tp_delete(handle_); }

  // Routing activation with the 4-byte OEM field; the response code, or nullopt when
  // the exchange failed.
  std::optional<uint8_t> Activate() {
    // The OEM field is four zero bytes; size goes in as the buffer length and comes back as the
    // answer length, so size < 1 means no response code arrived.
    const uint8_t oem[4] = {};
    Bytes buf(64);
    int32_t size = 64;
    if (lomtp_eth_active_sync_with_recall(handle_, 0, 0x00, oem, 4, buf.data(), &size, {}, {}) !=
            tp_ok ||
        size < 1) {
      return std::nullopt;
    }
    return buf[0];
  }

  // functional non-zero sends to the functional address; response is sized to 4096, shrunk to what
  // arrived, and every intermediate message also reaches rx, whose lists grow across all requests
  // of this Tester.
  ISO_TP_RESAULT Request(const Bytes& req, Bytes& response, int32_t functional = 0) {
    response.assign(4096, 0);
    int32_t size = 4096;
    const ISO_TP_RESAULT r = lomtp_eth_tranceive_sync_with_recall(
        handle_, functional, req.data(), static_cast<int32_t>(req.size()), response.data(), &size,
        {}, rx.Method());
    response.resize(static_cast<size_t>(size));
    return r;
  }

  int32_t handle() const { return handle_; }
  Rx rx;

 private:
  int32_t handle_ = -1;
};

// The test host gives the tester's transport the real IP client and clock.
class DoipEntityTest : public testsupport::HostFixture {
 protected:
  // Port 0 lets the entity bind a free port; tests read it back through Port().
  ecusim::DoipEntityConfig Config() {
    ecusim::DoipEntityConfig c;
    c.port = 0;
    return c;
  }

  // One server for the whole test, so in Refusals RequestCount covers every case.
  ecusim::UdsServer server_;
};

Bytes Ascii(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST_F(DoipEntityTest, ActivateRoutingThenDiagnose) {
  ecusim::DoipEntity entity(server_, Config());
  ASSERT_NE(entity.Port(), 0);
  Tester t(entity.Port(), kTester);
  // The entity answers with its configured activation code, 0x10 by default here, and then lists
  // the tester as active.
  ASSERT_EQ(t.Activate(), 0x10);
  EXPECT_EQ(entity.ActiveTesters(), std::vector<uint16_t>{kTester});

  Bytes rsp;
  ASSERT_EQ(t.Request({0x22, 0xF1, 0x90}, rsp), tp_ok);
  EXPECT_EQ(rsp, Ascii(std::string("\x62\xF1\x90") + "FENNICKSIM0000001"));
  ASSERT_EQ(t.Request({0x10, 0x03}, rsp), tp_ok);
  EXPECT_EQ(rsp, (Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
  EXPECT_EQ(server_.ActiveSession(), ecusim::Session::Extended);
  // Each request gives one ack and then the diagnostic message carrying the answer, so two
  // requests yield four entries.
  EXPECT_EQ(t.rx.results, (std::vector<ISO_TP_RESAULT>{tp_doip_ack, tp_doip_diag_message,
                                                       tp_doip_ack, tp_doip_diag_message}));
  // Negative UDS answers travel as ordinary diagnostic messages.
  ASSERT_EQ(t.Request({0x22, 0x12, 0x34}, rsp), tp_ok);
  EXPECT_EQ(rsp, (Bytes{0x7F, 0x22, 0x31}));
  EXPECT_TRUE(entity.Errors().empty());
}

TEST_F(DoipEntityTest, Refusals) {
  struct Case {
    const char* name;
    bool activate;
    uint8_t raCode;  // configured routing activation answer
    uint16_t target;
    std::optional<uint8_t> nack;  // configured diagnostic NACK
    std::optional<uint8_t> expectedNack;  // nullopt: the socket is closed, no answer
  };
  // Cases cover a socket never activated, a denied activation, a target the entity does not serve
  // and a NACK code forced by the configuration.
  const Case cases[] = {
      {"no routing activation", false, 0x10, kEcu, std::nullopt, 0x02},
      {"routing denied: socket closed", true, 0x06, kEcu, std::nullopt, std::nullopt},
      {"unknown target address", true, 0x10, 0x2222, std::nullopt, 0x03},
      {"configured NACK code", true, 0x10, kEcu, 0x08, 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ecusim::DoipEntityConfig cfg = Config();
    cfg.routingActivationResponseCode = c.raCode;
    cfg.diagnosticNackCode = c.nack;
    ecusim::DoipEntity entity(server_, cfg);
    Tester t(entity.Port(), kTester, c.target);
    if (c.activate) {
      EXPECT_EQ(t.Activate(), c.raCode);
    }
    Bytes rsp;
    // After a denied activation the entity closes the socket; waiting for that first makes the
    // request fail instead of being answered.
    if (!c.expectedNack) {
      ASSERT_TRUE(WaitFor([&] { return entity.ConnectionCount() == 0; }));
      EXPECT_NE(t.Request({0x3E, 0x00}, rsp), tp_ok);
      EXPECT_EQ(server_.RequestCount(0x3E), 0u);
      continue;
    }
    // The NACK ends the request with no response bytes; its code reaches the callback as a single
    // data byte.
    EXPECT_EQ(t.Request({0x3E, 0x00}, rsp), tp_doip_nack_result);
    EXPECT_TRUE(rsp.empty());
    EXPECT_EQ(t.rx.results, std::vector<ISO_TP_RESAULT>{tp_doip_nack});
    EXPECT_EQ(t.rx.data, std::vector<Bytes>{Bytes{*c.expectedNack}});
    EXPECT_EQ(server_.RequestCount(0x3E), 0u);
    // A socket sending from a source it has not registered is closed after the NACK.
    if (*c.expectedNack == 0x02) {
      EXPECT_TRUE(WaitFor([&] { return entity.ConnectionCount() == 0; }));
    } else {
      EXPECT_EQ(entity.ConnectionCount(), 1u);
    }
  }
}

TEST_F(DoipEntityTest, ResponsePendingFollowsServerTiming) {
  ecusim::DoipEntity entity(server_, Config());
  Tester t(entity.Port(), kTester);
  ASSERT_EQ(t.Activate(), 0x10);
  // Two pending answers 150 ms apart for service 0x22, then the real answer, with P2 lowered to
  // 200 ms so the exchange outlasts P2 and the tester has to accept the pendings to keep waiting.
  server_.SetResponsePending(2, 150, 0x22);
  ASSERT_EQ(lomtp_eth_tp_set_p2timeout(t.handle(), 200), tp_ok);
  Bytes rsp;
  const auto t0 = Clock::now();
  ASSERT_EQ(t.Request({0x22, 0xF1, 0x8C}, rsp), tp_ok);
  // Two pendings 150 ms apart, the answer 150 ms after the second: longer than P2.
  EXPECT_GE(MsSince(t0), 280);
  EXPECT_EQ(Bytes(rsp.begin(), rsp.begin() + 3), (Bytes{0x62, 0xF1, 0x8C}));
  // One ack, the two pending messages and the final answer, each delivered as a diagnostic
  // message.
  EXPECT_EQ(t.rx.results,
            (std::vector<ISO_TP_RESAULT>{tp_doip_ack, tp_doip_diag_message, tp_doip_diag_message,
                                         tp_doip_diag_message}));
  EXPECT_EQ(t.rx.data[1], (Bytes{0x7F, 0x22, 0x78}));
  EXPECT_EQ(t.rx.data[2], (Bytes{0x7F, 0x22, 0x78}));
}

TEST_F(DoipEntityTest, FunctionalSourceReachesServerAsFunctional) {
  ecusim::DoipEntity entity(server_, Config());
  Tester t(entity.Port(), kTester);
  ASSERT_EQ(t.Activate(), 0x10);
  ASSERT_EQ(lomtp_eth_tp_set_p2timeout(t.handle(), 300), tp_ok);
  Bytes rsp;
  // The third argument 1 sends to kFunctional; the server still answers the tester-present
  // request.
  ASSERT_EQ(t.Request({0x3E, 0x00}, rsp, 1), tp_ok);
  EXPECT_EQ(rsp, (Bytes{0x7E, 0x00}));
  // An unknown service is answered physically but ignored when functional.
  EXPECT_EQ(t.Request({0xBA}, rsp, 0), tp_ok);
  EXPECT_EQ(rsp, (Bytes{0x7F, 0xBA, 0x11}));
  // Functionally the server stays silent, so the request ends with doip_uds_no_response once the
  // 300 ms P2 runs out.
  EXPECT_EQ(t.Request({0xBA}, rsp, 1), doip_uds_no_response);
}

TEST_F(DoipEntityTest, SeveralTesters) {
  ecusim::DoipEntity entity(server_, Config());
  Tester a(entity.Port(), kTester);
  // The second tester's source address is the same value that serves as the functional address.
  Tester b(entity.Port(), 0x0E81);
  ASSERT_EQ(a.Activate(), 0x10);
  ASSERT_EQ(b.Activate(), 0x10);
  Bytes rsp;
  EXPECT_EQ(a.Request({0x22, 0xF1, 0x95}, rsp), tp_ok);
  EXPECT_EQ(b.Request({0x22, 0xF1, 0x95}, rsp), tp_ok);
  EXPECT_EQ(rsp[0], 0x62);
  EXPECT_EQ(entity.ConnectionCount(), 2u);
  auto testers = entity.ActiveTesters();
  std::sort(testers.begin(), testers.end());
  EXPECT_EQ(testers, (std::vector<uint16_t>{kTester, 0x0E81}));
}

// What the transport never sends: alive checks, a broken header, UDP discovery.
TEST_F(DoipEntityTest, AliveCheckHeaderErrorsAndVehicleIdentification) {
  ecusim::DoipEntity entity(server_, Config());
  uint8_t buf[256];

  lomhost::DynIPIOClient raw;
  ASSERT_TRUE(raw.ConnectTCPServer("127.0.0.1", entity.Port(), 2000)) << raw.LastError();
  ASSERT_TRUE(WaitFor([&] { return entity.ConnectionCount() == 1; }));
  // The return value is the number of sockets the request went to, here only the raw client.
  EXPECT_EQ(entity.SendAliveCheckRequest(), 1u);
  int32_t n = sizeof(buf);
  ASSERT_TRUE(raw.CheckTCPClientRecvResponse(2000, buf, n)) << raw.LastError();
  // A DoIP header only: version, inverse version, payload type and a four-byte payload length of
  // zero.
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x02, 0xFD, 0x00, 0x07, 0, 0, 0, 0}));
  // Payload length 2, carrying source address 0x0E80, which the entity keeps as the last
  // alive-check address.
  const Bytes aliveResponse{0x02, 0xFD, 0x00, 0x08, 0, 0, 0, 2, 0x0E, 0x80};
  ASSERT_TRUE(raw.SendBufferTCP(aliveResponse.data(), 10));
  ASSERT_TRUE(WaitFor([&] { return entity.Stats().aliveCheckResponses == 1; }));
  EXPECT_EQ(entity.Stats().lastAliveCheckAddress, 0x0E80);

  // A wrong inverse version byte: generic NACK 0x00, then the entity closes the socket.
  const Bytes broken{0x02, 0x02, 0x80, 0x01, 0, 0, 0, 5, 0x0E, 0x80, 0xE4, 0x00, 0x3E};
  // The second byte is not the inverse of the version byte 0x02, so the header is rejected before
  // the diagnostic payload is looked at.
  ASSERT_TRUE(raw.SendBufferTCP(broken.data(), static_cast<int32_t>(broken.size())));
  n = sizeof(buf);
  ASSERT_TRUE(raw.CheckTCPClientRecvResponse(2000, buf, n)) << raw.LastError();
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x02, 0xFD, 0x00, 0x00, 0, 0, 0, 1, 0x00}));
  n = sizeof(buf);
  // The entity has closed the socket, so the next receive fails with a closed-connection error.
  EXPECT_FALSE(raw.CheckTCPClientRecvResponse(2000, buf, n));
  EXPECT_NE(raw.LastError().find("closed"), std::string::npos) << raw.LastError();
  EXPECT_EQ(server_.RequestCount(0x3E), 0u);

  ASSERT_NE(entity.UdpPort(), 0);
  lomhost::DynIPIOClient udp;
  ASSERT_TRUE(udp.SetUDPClientBind("127.0.0.1", 0)) << udp.LastError();
  const Bytes identify{0x02, 0xFD, 0x00, 0x01, 0, 0, 0, 0};
  ASSERT_TRUE(udp.SendBufferUDP("127.0.0.1", entity.UdpPort(), identify.data(), 8));
  n = sizeof(buf);
  ASSERT_TRUE(udp.CheckUDPRecv(2000, buf, n)) << udp.LastError();
  // Eight header bytes and a 33-byte payload: the 17-byte VIN at offsets 8 to 24 and then the
  // logical address 0xE400, big-endian, at 25 and 26.
  ASSERT_EQ(n, 8 + 33);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x02, 0xFD, 0x00, 0x04, 0, 0, 0, 33}));
  EXPECT_EQ(std::string(buf + 8, buf + 25), "FENNICKSIM0000001");
  EXPECT_EQ(buf[25], 0xE4);
  EXPECT_EQ(buf[26], 0x00);

  // By VIN: only the matching one is answered.
  Bytes byVin{0x02, 0xFD, 0x00, 0x03, 0, 0, 0, 17};
  const std::string otherVin = "OTHERVIN000000001";
  byVin.insert(byVin.end(), otherVin.begin(), otherVin.end());
  ASSERT_TRUE(udp.SendBufferUDP("127.0.0.1", entity.UdpPort(), byVin.data(), 25));
  n = sizeof(buf);
  // A VIN that is not the entity's gets no answer within 300 ms.
  EXPECT_FALSE(udp.CheckUDPRecv(300, buf, n));
  const std::string ownVin = "FENNICKSIM0000001";
  // The same request with the entity's own VIN written over the VIN bytes after the header.
  std::copy(ownVin.begin(), ownVin.end(), byVin.begin() + 8);
  ASSERT_TRUE(udp.SendBufferUDP("127.0.0.1", entity.UdpPort(), byVin.data(), 25));
  n = sizeof(buf);
  EXPECT_TRUE(udp.CheckUDPRecv(2000, buf, n));
  EXPECT_EQ(entity.Stats().vehicleIdentRequests, 2u);
}

TEST_F(DoipEntityTest, BadConfigurationAndBusyPort) {
  ecusim::DoipEntityConfig bad = Config();
  // A VIN shorter than 17 characters makes the constructor throw invalid_argument.
  bad.vin = "SHORT";
  EXPECT_THROW(ecusim::DoipEntity(server_, bad), std::invalid_argument);

  ecusim::DoipEntity first(server_, Config());
  ecusim::DoipEntityConfig same = Config();
  same.port = first.Port();
  // The second entity has UDP discovery off and uses the first entity's TCP port.
  same.udpDiscovery = false;
  try {
    ecusim::DoipEntity second(server_, same);
    ADD_FAILURE() << "a second entity bound the same port";
  } catch (const std::runtime_error& e) {
    // The error text must name the address and port that could not be bound.
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.Port())),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
