// DoIP transport against a scripted entity: a loopback TCP server thread that answers
// each whole message it receives with the next step of its script.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "lomhost/services/DynIPIOClient.h"
#include "support/HostFixture.h"
#include "transport/DoipMessages.h"
#include "transport/DoipTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Tester and entity logical addresses. kFunctionalTester is the source address the transport puts
// on functional requests, as checked after each exchange.
constexpr uint16_t kTester = 0x0E80;
constexpr uint16_t kDut = 0x1001;
constexpr uint16_t kFunctionalTester = 0x0DFF;

// Whole milliseconds since t0 on the monotonic clock, used for the min and max duration bounds.
int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Records the calls of a transmit or receive callback.
struct Recorder {
  // One record per callback call. The data is copied into the record so it can be compared after
  // the callback has returned.
  struct Call {
    int32_t index;
    int32_t channel;
    uint8_t bus;
    int32_t source;
    int32_t target;
    uint64_t timeUs;
    Bytes data;
    ISO_TP_RESAULT result;
  };

  // Matches the callback signature; obj is the Recorder that Method put in Data. The mutex guards
  // calls against Results running on the test thread.
  static void LOM_STDCALL Fn(void* obj, int32_t index, int32_t channel, uint8_t bus, int32_t source,
                             int32_t target, uint64_t timeUs, const uint8_t* data, uint32_t len,
                             ISO_TP_RESAULT result) {
    auto* self = static_cast<Recorder*>(obj);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls.push_back(
        {index, channel, bus, source, target, timeUs, Bytes(data, data + len), result});
  }
  // Packs Fn and this into the callback object. The Recorder must outlive every exchange that is
  // given this object.
  N_USData_TranslateCompleted_Recall_Obj Method() {
    N_USData_TranslateCompleted_Recall_Obj m;
    m.Code = &Fn;
    m.Data = this;
    return m;
  }
  // Only the result codes, in call order, which is what each case's rxResults lists.
  std::vector<ISO_TP_RESAULT> Results() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<ISO_TP_RESAULT> r;
    for (const Call& c : calls) r.push_back(c.result);
    return r;
  }

  std::mutex mutex;
  std::vector<Call> calls;
};

// Frames a payload with version 0x02, inverse 0xFD, the big-endian type and a big-endian length
// equal to the payload size. For example, a 6-byte payload gives length bytes 00 00 00 06.
Bytes Msg(uint16_t type, const Bytes& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes m(8 + payload.size());
  m[0] = 0x02;
  m[1] = 0xFD;
  m[2] = static_cast<uint8_t>(type >> 8);
  m[3] = static_cast<uint8_t>(type);
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), m.begin() + 8);
  return m;
}
// Source address first, then target, each big-endian.
Bytes Addr(uint16_t sa, uint16_t ta) {
  return {static_cast<uint8_t>(sa >> 8), static_cast<uint8_t>(sa), static_cast<uint8_t>(ta >> 8),
          static_cast<uint8_t>(ta)};
}
// Acknowledgement from the entity to the tester (SA kDut, TA kTester) with one code byte, 0x00 by
// default.
Bytes Ack(uint8_t code = 0x00) {
  Bytes p = Addr(kDut, kTester);
  p.push_back(code);
  return Msg(0x8002, p);
}
Bytes Nack(uint8_t code) {
  Bytes p = Addr(kDut, kTester);
  p.push_back(code);
  return Msg(0x8003, p);
}
// Diagnostic message from the entity to the tester carrying the given UDS bytes.
Bytes Diag(const Bytes& uds) {
  Bytes p = Addr(kDut, kTester);
  p.insert(p.end(), uds.begin(), uds.end());
  return Msg(0x8001, p);
}
// Payload is the tester address, the entity address, the code, 4 zero reserved bytes and,
// optionally, 4 OEM bytes: 9 or 13 bytes.
Bytes RaResponse(uint8_t code, bool withOEM) {
  Bytes p = Addr(kTester, kDut);
  p.insert(p.end(), {code, 0, 0, 0, 0});
  if (withOEM) p.insert(p.end(), {0xA1, 0xA2, 0xA3, 0xA4});
  return Msg(0x0006, p);
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The message with another protocol version (and its inverse) in its header.
Bytes Versioned(uint8_t version, Bytes m) {
  // The inverse is recomputed (0x01 gives 0xFE), so the header's version pair stays consistent and
  // only the version value differs.
  m[0] = version;
  m[1] = static_cast<uint8_t>(~version);
  return m;
}

// Loopback DoIP peer. Each whole message received takes the next step of the script:
// its writes are sent in order (each after its delay), then the connection is closed
// when the step says so. Messages beyond the script get no answer.
class ScriptedPeer {
 public:
  // delayMs is waited before the bytes are sent, so a step can space its writes apart.
  struct Write {
    uint32_t delayMs;
    Bytes bytes;
  };
  // close ends the connection after the step's writes instead of waiting for the next message.
  struct Step {
    std::vector<Write> writes;
    bool close = false;
  };

  // Binds loopback port 0 so the system picks a free port, then reads it back with getsockname.
  // The thread starts last, after listener_ and port_ are set. A failed bind or listen is recorded
  // as a test failure but the constructor still finishes.
  explicit ScriptedPeer(std::vector<Step> script) : script_(script.begin(), script.end()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "peer cannot listen: " << std::strerror(errno);
    }
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Setting stop_ makes the 20 ms poll loops and the 5 ms pause slices return soon, so join does
  // not hang on a waiting peer.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  uint16_t Port() const { return port_; }
  // Returns a copy taken under the lock, because the peer thread keeps appending.
  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // Sleeps in slices so that the destructor never waits for a long script delay.
  bool Pause(uint32_t ms) {
    // Returns false when stopping, so the caller drops the rest of the step.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stop_;
  }

  // Waits for fd to become readable; false when stopping.
  bool WaitReadable(int fd) {
    while (!stop_) {
      // The 20 ms poll time-out lets stop_ be rechecked even when no data ever arrives.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Serves one connection at a time until it ends, then accepts the next. The script is not reset,
  // so a later connection continues where the earlier one stopped.
  void Run() {
    while (WaitReadable(listener_)) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      Serve(conn);
      ::close(conn);
    }
  }

  // Rebuilds whole messages from the TCP stream. Received bytes collect in pending, and each
  // complete message (8 + length bytes) is recorded and takes one step. A recv of 0, when the
  // client closes, or an error returns so Run closes the socket.
  void Serve(int conn) {
    Bytes pending;
    uint8_t buf[4096];
    while (WaitReadable(conn)) {
      const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return;
      pending.insert(pending.end(), buf, buf + n);
      while (pending.size() >= 8) {
        // Big-endian length field from header bytes 4–7.
        const uint32_t len = (uint32_t{pending[4]} << 24) | (uint32_t{pending[5]} << 16) |
                             (uint32_t{pending[6]} << 8) | pending[7];
        // Not all of the message has arrived yet; wait for more bytes.
        if (pending.size() < len + 8u) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.emplace_back(pending.begin(), pending.begin() + len + 8);
        }
        pending.erase(pending.begin(), pending.begin() + len + 8);
        // Messages beyond the script are still recorded but get no answer.
        if (script_.empty()) continue;
        // The step is copied before pop_front removes it from the deque.
        const Step step = script_.front();
        script_.pop_front();
        for (const Write& w : step.writes) {
          // The peer is stopping: abandon the step and let Run close the connection.
          if (!Pause(w.delayMs)) return;
          ::send(conn, w.bytes.data(), w.bytes.size(), MSG_NOSIGNAL);
        }
        // The connection is closed even if more received messages are still in pending.
        if (step.close) return;
      }
    }
  }

  std::deque<Step> script_;  // used by the peer thread only
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

// The test host has the real IP client, the real clock and a captured log.
class DoipTransportTest : public testsupport::HostFixture {
 protected:
  // Each test gets a fresh handle with the tester, entity and functional addresses set. A failed
  // ASSERT here ends the test before it runs.
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_EQ(lomtp_eth_tp_create(&handle_), tp_ok);
    ASSERT_EQ(lomtp_eth_set_id_para(handle_, kTester, kDut, kFunctionalTester), tp_ok);
  }
  // Deletes the handle before the host fixture is torn down.
  void TearDown() override {
    lomtp_eth_tp_delete(handle_);
    HostFixture::TearDown();
  }

  // Points the instance at the peer's loopback port and opens the TCP connection.
  void Connect(const ScriptedPeer& peer) {
    ASSERT_EQ(lomtp_eth_set_dut_para(handle_, "127.0.0.1", peer.Port()), tp_ok);
    ASSERT_EQ(lomtp_eth_tp_connect(handle_), tp_ok);
  }

  // On entry size is the response buffer's capacity; on return it is the number of bytes written,
  // as the cases check. A nonzero functional sends from kFunctionalTester instead of kTester.
  ISO_TP_RESAULT Exchange(const Bytes& request, Bytes& response, int32_t& size,
                          int32_t functional = 0) {
    return lomtp_eth_tranceive_sync_with_recall(handle_, functional, request.data(),
                                                static_cast<int32_t>(request.size()),
                                                response.data(), &size, tx_.Method(), rx_.Method());
  }

  // -1 until SetUp creates the instance.
  int32_t handle_ = -1;
  Recorder tx_;
  Recorder rx_;
};

// kPending is a negative response with code 0x78 for the request's service 0x22. A pending answer
// naming another service, 0x31, is not accepted as pending for this request.
const Bytes kRequest{0x22, 0xF1, 0x90};
const Bytes kAnswer{0x62, 0xF1, 0x90, 0x46, 0x4E, 0x4B};
const Bytes kPending{0x7F, 0x22, 0x78};

TEST_F(DoipTransportTest, DiagnosticExchanges) {
  using Step = ScriptedPeer::Step;
  struct Case {
    const char* name;
    std::vector<Step> script;
    int32_t capacity;
    int32_t p2;
    int32_t functional;
    ISO_TP_RESAULT result;
    Bytes response;
    std::vector<ISO_TP_RESAULT> rxResults;
    int64_t minMs;
    int64_t maxMs;
  };
  // An alive check request has type 0x0007 and an empty payload. The transport answers it with
  // type 0x0008 carrying the tester address, as checked per case.
  const Bytes alive = Msg(0x0007, {});
  const Bytes diag = Diag(kAnswer);
  // Timing bounds follow from the script. With P2 300 and the answer 800 ms later, only P2
  // extended (3000) allows success, so at least 750 ms pass. In the pending-limit case pending
  // answers arrive about 20 ms apart; the fourth one, near 60 ms, exceeds the limit of 3, hence
  // 50–1500 ms. With capacity 4 only the first 4 answer bytes are copied.
  const std::vector<Case> cases = {
      {"ack and response in one read",
       {Step{{{0, Cat(Ack(), diag)}}}},
       64,
       1000,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message},
       0,
       900},
      {"functional request",
       {Step{{{0, Cat(Ack(), diag)}}}},
       64,
       1000,
       1,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message},
       0,
       900},
      {"response split over two reads",
       {Step{{{0, Ack()},
              {30, Bytes(diag.begin(), diag.begin() + 5)},
              {30, Bytes(diag.begin() + 5, diag.end())}}}},
       64,
       1000,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message},
       0,
       900},
      // The final answer comes well after P2 but within P2 extended.
      {"response pending, then the answer",
       {Step{{{0, Cat(Ack(), Diag(kPending))}, {800, diag}}}},
       64,
       300,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message, tp_doip_diag_message},
       750,
       2500},
      // A response-pending answer and the final one in the same read: both are handled.
      {"response pending and the answer in one read",
       {Step{{{0, Cat(Ack(), Cat(Diag(kPending), diag))}}}},
       64,
       300,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message, tp_doip_diag_message},
       0,
       250},
      {"negative acknowledgement",
       {Step{{{0, Nack(0x03)}}}},
       64,
       1000,
       0,
       tp_doip_nack_result,
       {},
       {tp_doip_nack},
       0,
       900},
      {"acknowledged, never answered",
       {Step{{{0, Ack()}}}},
       64,
       300,
       0,
       doip_uds_no_response,
       {},
       {tp_doip_ack},
       280,
       2000},
      {"never acknowledged", {}, 64, 300, 0, doip_uds_no_response, {}, {}, 280, 2000},
      // A closed connection ends the wait at once, not at P2, and says so.
      {"peer closes after the ack",
       {Step{{{0, Ack()}}, true}},
       64,
       5000,
       0,
       tp_doip_connection_closed,
       {},
       {tp_doip_ack},
       0,
       2500},
      // An alive check between acknowledgement and answer is answered, the wait goes on.
      {"alive check request beside the response",
       {Step{{{0, Cat(Cat(Ack(), alive), diag)}}}},
       64,
       300,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message},
       0,
       250},
      {"alive check request between acknowledgement and answer",
       {Step{{{0, Ack()}, {100, alive}, {100, diag}}}},
       64,
       1000,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message},
       150,
       900},
      // Messages that are not this request's answer are consumed, not left blocking.
      {"answer from another ECU, another payload type, then the answer",
       {Step{{{0, Cat(Cat(Ack(), Msg(0x8001, Cat(Addr(0x1234, kTester), kAnswer))),
                      Cat(Msg(0x4002, {1, 2, 3}), diag))}}}},
       64,
       1000,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message},
       0,
       900},
      {"bad protocol version discarded",
       {Step{{{0, Cat(Cat(Ack(), Versioned(0x01, diag)), diag)}}}},
       64,
       1000,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message},
       0,
       900},
      {"diagnostic message without UDS data ignored",
       {Step{{{0, Cat(Cat(Ack(), Msg(0x8001, Addr(kDut, kTester))), diag)}}}},
       64,
       1000,
       0,
       tp_ok,
       kAnswer,
       {tp_doip_ack, tp_doip_diag_message},
       0,
       900},
      // A generic header NACK ends the exchange with its own result, not at P2.
      {"generic header negative acknowledgement",
       {Step{{{0, Msg(0x0000, {0x02})}}}},
       64,
       3000,
       0,
       tp_doip_generic_nack,
       {},
       {},
       0,
       1500},
      // Pending answers are bounded (3 in these cases): the fourth ends the request.
      {"endless response-pending answers",
       {Step{{{0, Cat(Ack(), Diag(kPending))}, {20, Diag(kPending)}, {20, Diag(kPending)},
              {20, Diag(kPending)}, {20, Diag(kPending)}}}},
       64,
       300,
       0,
       tp_doip_pending_limit,
       {},
       {tp_doip_ack, tp_doip_diag_message, tp_doip_diag_message, tp_doip_diag_message,
        tp_doip_diag_message},
       50,
       1500},
      // A pending answer of another service does not extend the wait.
      {"pending answer of another service",
       {Step{{{0, Cat(Ack(), Diag({0x7F, 0x31, 0x78}))}, {150, Diag({0x7F, 0x31, 0x78})}}}},
       64,
       500,
       0,
       doip_uds_no_response,
       {},
       {tp_doip_ack, tp_doip_diag_message, tp_doip_diag_message},
       480,
       2000},
      // Only the acknowledgement is awaited.
      {"capacity 0", {Step{{{0, Ack()}}}}, 0, 3000, 0, tp_ok, {}, {tp_doip_ack}, 0, 1500},
      {"response longer than the capacity",
       {Step{{{0, Cat(Ack(), diag)}}}},
       4,
       1000,
       0,
       tp_doip_response_too_long,
       Bytes(kAnswer.begin(), kAnswer.begin() + 4),
       {tp_doip_ack, tp_doip_response_too_long},
       0,
       900},
      // Far longer than the receive buffer: reported at once, not as a P2 time-out.
      {"response longer than the receive buffer",
       {Step{{{0, Cat(Ack(), Diag(Bytes(300, 0x62)))}}}},
       4,
       1000,
       0,
       tp_doip_response_too_long,
       Bytes(4, 0x62),
       {tp_doip_ack, tp_doip_response_too_long},
       0,
       900},
  };

  // Every case gets a new peer and connection, and P2, P2 extended and the pending limit are set
  // again. Recorded calls from the previous case are cleared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    Connect(peer);
    ASSERT_EQ(lomtp_eth_tp_set_p2timeout(handle_, c.p2), tp_ok);
    ASSERT_EQ(lomtp_eth_tp_set_p2extended(handle_, 3000), tp_ok);
    ASSERT_EQ(lomtp_eth_tp_set_max_pending(handle_, 3), tp_ok);
    tx_.calls.clear();
    rx_.calls.clear();

    // A guard byte after the capacity shows that the copy stays inside the buffer.
    Bytes response(static_cast<size_t>(c.capacity) + 1, 0xEE);
    // Size in is the capacity; the exchange overwrites it with the number of bytes copied.
    int32_t size = c.capacity;
    const auto t0 = Clock::now();
    const ISO_TP_RESAULT r = Exchange(kRequest, response, size, c.functional);
    const int64_t ms = MsSince(t0);

    EXPECT_EQ(r, c.result);
    // Only the first size bytes count; the capacity-4 case expects exactly the first 4 answer
    // bytes.
    EXPECT_EQ(Bytes(response.begin(), response.begin() + size), c.response);
    EXPECT_EQ(response.back(), 0xEE);
    EXPECT_EQ(rx_.Results(), c.rxResults);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);

    // Functional requests must go out with the functional tester address as source.
    const uint16_t source = c.functional ? kFunctionalTester : kTester;
    // Besides the request, only alive check responses (with the tester's address).
    ASSERT_GE(peer.Received().size(), 1u);
    // The first message the entity sees is the diagnostic request from the chosen source to the
    // entity.
    EXPECT_EQ(peer.Received()[0], Msg(0x8001, Cat(Addr(source, kDut), kRequest)));
    for (size_t i = 1; i < peer.Received().size(); ++i) {
      EXPECT_EQ(peer.Received()[i], Msg(0x0008, {kTester >> 8, kTester & 0xFF}));
    }
    // Exactly one transmit callback per exchange, reporting the handle, channel 0, bus 3 and the
    // request bytes. A timestamp divisible by 1000 shows it is kept in whole milliseconds and
    // given in microseconds.
    ASSERT_EQ(tx_.calls.size(), 1u);
    const Recorder::Call& t = tx_.calls[0];
    EXPECT_EQ(t.index, handle_);
    EXPECT_EQ(t.channel, 0);
    EXPECT_EQ(t.bus, 3);
    EXPECT_EQ(t.source, source);
    EXPECT_EQ(t.target, kDut);
    EXPECT_EQ(t.data, kRequest);
    EXPECT_EQ(t.result, tp_doip_diag_message);
    EXPECT_EQ(t.timeUs % 1000, 0u);
    if (!rx_.calls.empty()) {
      // Acknowledgement: its own addresses and the one code byte.
      EXPECT_EQ(rx_.calls[0].source, kDut);
      EXPECT_EQ(rx_.calls[0].target, kTester);
      // The code byte is 0x03 for the negative acknowledgement case and 0x00 for every other case.
      EXPECT_EQ(rx_.calls[0].data,
                Bytes{c.rxResults[0] == tp_doip_nack ? uint8_t{0x03} : uint8_t{0}});
    }
    // In the successful three-call cases the middle receive call is the pending answer, passed on
    // before the final one.
    if (c.rxResults.size() == 3 && c.result == tp_ok) {
      EXPECT_EQ(rx_.calls[1].data, kPending);
    }
    if (c.result == doip_uds_no_response) {
      EXPECT_TRUE(Logged("Receive PDU Timeout", 1));
    }
    if (c.result == tp_doip_response_too_long) {
      EXPECT_TRUE(Logged("longer than the response buffer", 1));
    }
    // Disconnect so the next case's peer gets its own connection.
    lomtp_eth_tp_disconnect(handle_);
  }
}

// A hostile entity: bytes that are no DoIP header, or a header announcing 4 GB, end
// the exchange at once with the cause named (not as "no response" after P2), and the
// connection is closed since nothing after them can be read as messages.
TEST_F(DoipTransportTest, HostileStreamIsNamedAtOnce) {
  using Step = ScriptedPeer::Step;
  // Diagnostic message header with length field 0xFFFFFFFF (4294967295), followed by four address
  // bytes.
  const Bytes huge{0x02, 0xFD, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x01, 0x0E, 0x80};
  // The version pair is consistent (0x01, 0xFE) but the version differs. The expected result is an
  // invalid header, not "too long", so the version is judged before the length.
  Bytes hugeOtherVersion = huge;
  hugeOtherVersion[0] = 0x01;
  hugeOtherVersion[1] = 0xFE;
  // Same huge length, but type 0x8002, so it stands in place of the acknowledgement.
  Bytes hugeAck = huge;
  hugeAck[3] = 0x02;
  const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
  struct Case {
    const char* name;
    Bytes bytes;  // sent after the request (after the acknowledgement when ack is set)
    bool ack;
    bool routing;  // during a routing activation instead of a diagnostic exchange
    ISO_TP_RESAULT result;
    const char* logged;
  };
  const Case cases[] = {
      {"wrong inverse version byte",
       {0x02, 0x02, 0x80, 0x01, 0, 0, 0, 5, 0x10, 0x01, 0x0E, 0x80, 0x62},
       true,
       false,
       tp_doip_invalid_header,
       "invalid DoIP header: 02 02 80 01 00 00 00 05"},
      {"other protocol version announcing 4 GB", hugeOtherVersion, true, false,
       tp_doip_invalid_header, "invalid DoIP header: 01 FE 80 01 FF FF FF FF"},
      {"answer announcing 4 GB", huge, true, false, tp_doip_response_too_long,
       "response too long: header announces 4294967295 bytes"},
      {"acknowledgement announcing 4 GB", hugeAck, false, false, tp_doip_response_too_long,
       "response too long: header announces 4294967295 bytes"},
      {"garbage", Bytes(http.begin(), http.end()), false, false, tp_doip_invalid_header,
       "invalid DoIP header: 48 54 54 50 2F 31 2E 31"},
      {"garbage instead of a routing activation response", Bytes(http.begin(), http.end()), false,
       true, tp_doip_invalid_header, "invalid DoIP header: 48 54 54 50"},
      {"routing activation response announcing 4 GB",
       {0x02, 0xFD, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF},
       false,
       true,
       tp_doip_response_too_long,
       "response too long: header announces 4294967295 bytes"},
  };
  // ClearLines leaves only this case's log lines for Logged. P2 is 3000 ms, so the 1500 ms bound
  // proves the failure was reported before any time-out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    ScriptedPeer peer({Step{{{0, c.ack ? Cat(Ack(), c.bytes) : c.bytes}}}});
    Connect(peer);
    ASSERT_EQ(lomtp_eth_tp_set_p2timeout(handle_, 3000), tp_ok);
    Bytes response(64);
    int32_t size = 64;
    const auto t0 = Clock::now();
    // The routing cases pass no OEM data and empty callback objects.
    const ISO_TP_RESAULT r = c.routing
                                 ? lomtp_eth_active_sync_with_recall(handle_, 0, 0x00, nullptr, 0,
                                                                     response.data(), &size, {}, {})
                                 : Exchange(kRequest, response, size);
    EXPECT_EQ(r, c.result);
    EXPECT_LT(MsSince(t0), 1500);
    // On these failures no bytes are reported in the response.
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(Logged(c.logged, 1));
    EXPECT_FALSE(Logged("Receive PDU Timeout", 1));
    // Closed: the next request fails at once instead of reading the rest of the stream.
    size = 64;
    // doip_uds_tx_failed is what an exchange on an unconnected instance gives, as the next test
    // also shows.
    EXPECT_EQ(Exchange(kRequest, response, size), doip_uds_tx_failed);
  }
}

// No Connect was called, so the send fails at once: no bytes returned, no transmit callback, and a
// logged failure.
TEST_F(DoipTransportTest, SendWithoutConnectionFails) {
  Bytes response(16);
  int32_t size = 16;
  EXPECT_EQ(Exchange(kRequest, response, size), doip_uds_tx_failed);
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(tx_.calls.empty());
  EXPECT_TRUE(Logged("Transmit PDU Failed", 1));
}

// Activation type 0xE0 is passed for every case. The expected request is raHead plus the length
// byte: 0x0B with the 4 OEM bytes, 0x07 without. response is the response payload after the two
// addresses: 5 bytes, or 9 with OEM.
TEST_F(DoipTransportTest, RoutingActivation) {
  using Step = ScriptedPeer::Step;
  const uint8_t oem[] = {0x01, 0x02, 0x03, 0x04};
  struct Case {
    const char* name;
    const uint8_t* oem;
    int32_t oemSize;
    std::vector<Step> script;
    ISO_TP_RESAULT result;
    Bytes request;   // bytes the entity receives
    Bytes response;  // payload from the response code on
  };
  const Bytes raHead{0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00};
  const Bytes withOEM = Cat(raHead, {0x0B, 0x0E, 0x80, 0xE0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04});
  const Bytes withoutOEM = Cat(raHead, {0x07, 0x0E, 0x80, 0xE0, 0, 0, 0, 0});
  // A whole response without OEM, sent in one piece or split at byte 6, inside the header.
  const Bytes split = RaResponse(0x10, false);
  const std::vector<Case> cases = {
      {"activated, OEM field sent and received",
       oem,
       4,
       {Step{{{0, RaResponse(0x10, true)}}}},
       tp_ok,
       withOEM,
       Bytes{0x10, 0, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4}},
      // The response code is passed on, not judged.
      {"denied, 3 OEM bytes left out",
       oem,
       3,
       {Step{{{0, RaResponse(0x06, false)}}}},
       tp_ok,
       withoutOEM,
       Bytes{0x06, 0, 0, 0, 0}},
      {"no answer", oem, 4, {}, doip_uds_no_response, withOEM, {}},
      // Messages are taken from the stream: split over reads, or sharing one.
      {"response in two reads",
       oem,
       4,
       {Step{{{0, Bytes(split.begin(), split.begin() + 6)},
              {50, Bytes(split.begin() + 6, split.end())}}}},
       tp_ok,
       withOEM,
       {0x10, 0, 0, 0, 0}},
      {"response followed by another message in the same read",
       oem,
       4,
       {Step{{{0, Cat(split, Msg(0x0007, {}))}}}},
       tp_ok,
       withOEM,
       {0x10, 0, 0, 0, 0}},
      {"alive check request, then the response",
       oem,
       4,
       {Step{{{0, Msg(0x0007, {})}, {50, split}}}},
       tp_ok,
       withOEM,
       {0x10, 0, 0, 0, 0}},
      {"generic header negative acknowledgement", oem, 4, {Step{{{0, Msg(0x0000, {0x04})}}}},
       tp_doip_generic_nack, withOEM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    Connect(peer);
    // A short P2 keeps the no-answer case near 400 ms.
    ASSERT_EQ(lomtp_eth_tp_set_p2timeout(handle_, 400), tp_ok);
    tx_.calls.clear();
    rx_.calls.clear();
    Bytes buffer(1024);
    int32_t size = 1024;
    const ISO_TP_RESAULT r = lomtp_eth_active_sync_with_recall(
        handle_, 0, 0xE0, c.oem, c.oemSize, buffer.data(), &size, tx_.Method(), rx_.Method());
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), c.response);
    ASSERT_GE(peer.Received().size(), 1u);
    EXPECT_EQ(peer.Received()[0], c.request);

    ASSERT_EQ(tx_.calls.size(), 1u);
    EXPECT_EQ(tx_.calls[0].result, tp_doip_ra_request);
    EXPECT_EQ(tx_.calls[0].source, kTester);
    EXPECT_EQ(tx_.calls[0].target, kDut);
    // The transmit callback carries the request from byte 10 on, after the 8-byte header and the
    // 2-byte source address: activation type, reserved bytes and any OEM bytes.
    EXPECT_EQ(tx_.calls[0].data, Bytes(c.request.begin() + 10, c.request.end()));
    if (c.result == tp_ok) {
      ASSERT_EQ(rx_.calls.size(), 1u);
      EXPECT_EQ(rx_.calls[0].result, tp_doip_ra_response);
      // The receive callback reports the addresses in payload order, tester first, because
      // RaResponse puts the tester address first.
      EXPECT_EQ(rx_.calls[0].source, kTester);
      EXPECT_EQ(rx_.calls[0].target, kDut);
      EXPECT_EQ(rx_.calls[0].data, c.response);
    } else {
      EXPECT_TRUE(rx_.calls.empty());
      EXPECT_TRUE(Logged(
          c.result == doip_uds_no_response ? "Receive PDU Timeout" : "generic header negative", 1));
    }
    lomtp_eth_tp_disconnect(handle_);
  }
}

// A port is obtained by binding and then closing, so a connect to it is refused at once instead of
// waiting for a time-out.
TEST_F(DoipTransportTest, ConnectRefusedFailsQuickly) {
  // A port with nobody listening: bind, read the port, close.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  ::close(s);

  ASSERT_EQ(lomtp_eth_set_dut_para(handle_, "127.0.0.1", port), tp_ok);
  const auto t0 = Clock::now();
  EXPECT_EQ(lomtp_eth_tp_connect(handle_), tp_doip_connect_failed);
  EXPECT_LT(MsSince(t0), 1500);
  EXPECT_TRUE(Logged("connection refused by 127.0.0.1:" + std::to_string(port), 1));

  // The instance is looked up through its handle to check that a refused connect leaves it
  // unconnected.
  std::shared_ptr<TDoip_TP> obj;
  ASSERT_EQ(getEthTpModuleObj(handle_, obj), tp_ok);
  EXPECT_FALSE(obj->Connected());
}

// An address with an octet above 255 is refused and the text is logged. A valid address is stored
// as given in the settings.
TEST_F(DoipTransportTest, MalformedBindAddressIsRefused) {
  EXPECT_EQ(lomtp_eth_set_tcp_client_bind_Para(handle_, "300.1.2.3", 0), tp_doip_connect_failed);
  EXPECT_TRUE(Logged("300.1.2.3", 1));
  EXPECT_EQ(lomtp_eth_set_tcp_client_bind_Para(handle_, "127.0.0.1", 0), tp_ok);
  std::shared_ptr<TDoip_TP> obj;
  ASSERT_EQ(getEthTpModuleObj(handle_, obj), tp_ok);
  EXPECT_EQ(obj->Settings().FBoundIP, "127.0.0.1");
}

// Deleting the handle while an exchange waits on another thread must not free the
// instance under it.
TEST_F(DoipTransportTest, DeleteDuringExchange) {
  // The peer acknowledges but never answers, so the exchange waits for P2, 400 ms. Delete runs at
  // about 100 ms from this thread. The exchange still ends with its normal time-out result instead
  // of failing early.
  ScriptedPeer peer({ScriptedPeer::Step{{{0, Ack()}}}});
  Connect(peer);
  ASSERT_EQ(lomtp_eth_tp_set_p2timeout(handle_, 400), tp_ok);
  std::atomic<int> result{-1};
  std::thread t([&] {
    Bytes response(16);
    int32_t size = 16;
    result = lomtp_eth_tranceive_sync_with_recall(handle_, 0, kRequest.data(), 3, response.data(),
                                                  &size, {}, {});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lomtp_eth_tp_delete(handle_), tp_ok);
  t.join();
  EXPECT_EQ(result, doip_uds_no_response);
}

// Creates fill slots in order, handle equal to slot index. When all slots are used the result is
// tp_no_free_slot and the handle variable is left as it was (-7). Deleting slot 5 frees it, and
// the next create reuses 5.
TEST(DoipTransportRegistry, SlotsHandlesAndLookUp) {
  testsupport::HostScope host;
  lomtp_eth_tp_delete_all();

  for (int32_t i = 0; i < DOIP_TP_MAX_INSTANCES; ++i) {
    int32_t h = -1;
    ASSERT_EQ(lomtp_eth_tp_create(&h), tp_ok);
    EXPECT_EQ(h, i);
  }
  int32_t h = -7;
  EXPECT_EQ(lomtp_eth_tp_create(&h), tp_no_free_slot);
  EXPECT_EQ(h, -7);
  EXPECT_EQ(lomtp_eth_tp_delete(5), tp_ok);
  EXPECT_EQ(lomtp_eth_tp_create(&h), tp_ok);
  EXPECT_EQ(h, 5);

  // Defaults of a new instance.
  std::shared_ptr<TDoip_TP> obj;
  // Default P2 1000 ms, P2 extended, S3 server and S3 client 3000 ms; not connected; an IP client
  // is present while the host has one.
  ASSERT_EQ(getEthTpModuleObj(5, obj), tp_ok);
  const TDoip_TP::TSettings s = obj->Settings();
  EXPECT_EQ(s.FP2Timeout, 1000);
  EXPECT_EQ(s.FP2Extended, 3000);
  EXPECT_EQ(s.FS3ServerTime, 3000);
  EXPECT_EQ(s.FS3ClientTime, 3000);
  EXPECT_FALSE(obj->Connected());
  EXPECT_TRUE(obj->HasIPClient());
  ASSERT_EQ(lomtp_eth_tp_set_s3clienttime(5, 1234), tp_ok);
  EXPECT_EQ(obj->Settings().FS3ClientTime, 1234);
  // Drops the test's reference before the later deletes and lookups.
  obj.reset();

  // A deleted slot and an out-of-range handle differ: lookups on slot 7 give tp_no_instance, while
  // -1 and 32 give tp_invalid_handle. Deleting an empty slot gives tp_invalid_handle.
  EXPECT_EQ(lomtp_eth_tp_delete(7), tp_ok);
  struct Case {
    int32_t handle;
    ISO_TP_RESAULT lookUp;
    ISO_TP_RESAULT del;
  };
  for (const Case& c : {Case{-1, tp_invalid_handle, tp_invalid_handle},
                        Case{32, tp_invalid_handle, tp_invalid_handle},
                        Case{7, tp_no_instance, tp_invalid_handle}}) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(lomtp_eth_set_dut_para(c.handle, "127.0.0.1", 1), c.lookUp);
    EXPECT_EQ(lomtp_eth_tp_connect(c.handle), c.lookUp);
    EXPECT_EQ(lomtp_eth_tp_set_p2timeout(c.handle, 10), c.lookUp);
    int32_t size = 0;
    EXPECT_EQ(lomtp_eth_tranceive_sync_with_recall(c.handle, 0, nullptr, 0, nullptr, &size, {}, {}),
              c.lookUp);
    EXPECT_EQ(lomtp_eth_tp_delete(c.handle), c.del);
  }

  // After deleting all, slot 0 is empty and the next create takes handle 0 again.
  lomtp_eth_tp_delete_all();
  EXPECT_EQ(getEthTpModuleObj(0, obj), tp_no_instance);
  EXPECT_EQ(lomtp_eth_tp_create(&h), tp_ok);
  EXPECT_EQ(h, 0);

  // Without a host IP client the instance exists but cannot do network work.
  lomtp_eth_tp_delete_all();
  // With no host, create still succeeds, but connect reports tp_invalid_handle.
  SetLomHost(nullptr);
  ASSERT_EQ(lomtp_eth_tp_create(&h), tp_ok);
  EXPECT_EQ(lomtp_eth_tp_connect(h), tp_invalid_handle);
  lomtp_eth_tp_delete_all();
}

// The IP client on its own: UDP round trip, and a disconnect that wakes a waiting receive.
TEST(DynIPIOClient, UdpRoundTripAndDisconnectWakesReceive) {
  // Both UDP clients bind loopback port 0. The 3-byte datagram into a 2-byte buffer is cut to 2
  // bytes, with the sender reported as "ip:port". A second wait of 50 ms finds no datagram and
  // says so in LastError.
  lomhost::DynIPIOClient a;
  lomhost::DynIPIOClient b;
  ASSERT_TRUE(a.SetUDPClientBind("127.0.0.1", 0)) << a.LastError();
  ASSERT_TRUE(b.SetUDPClientBind("127.0.0.1", 0)) << b.LastError();
  ASSERT_TRUE(b.OpenUDPSocket()) << b.LastError();
  const uint8_t ping[] = {1, 2, 3};
  ASSERT_TRUE(a.SendBufferUDP("127.0.0.1", b.UDPLocalPort(), ping, 3)) << a.LastError();
  uint8_t buf[2];
  int32_t size = sizeof(buf);
  ASSERT_TRUE(b.CheckUDPRecv(2000, buf, size)) << b.LastError();
  EXPECT_EQ(size, 2);  // cut to the buffer
  EXPECT_EQ(buf[1], 2);
  EXPECT_EQ(b.LastUDPSender(), "127.0.0.1:" + std::to_string(a.UDPLocalPort()));
  size = sizeof(buf);
  EXPECT_FALSE(b.CheckUDPRecv(50, buf, size));
  EXPECT_NE(b.LastError().find("no UDP datagram"), std::string::npos);

  // The empty-script peer accepts but never writes, so the waiter would block for 10 s. Disconnect
  // from this thread must wake it within 2 s, after which the client reports not connected and
  // sends fail.
  ScriptedPeer peer({});
  lomhost::DynIPIOClient c;
  ASSERT_TRUE(c.ConnectTCPServer("127.0.0.1", peer.Port(), 2000)) << c.LastError();
  EXPECT_TRUE(c.IsTCPConnected());
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    uint8_t rbuf[16];
    int32_t n = sizeof(rbuf);
    EXPECT_FALSE(c.CheckTCPClientRecvResponse(10000, rbuf, n));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  EXPECT_TRUE(c.DisconnectTCPServer());
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_LT(MsSince(t0), 2000);
  EXPECT_FALSE(c.IsTCPConnected());
  const uint8_t one = 1;
  EXPECT_FALSE(c.SendBufferTCP(&one, 1));
}

}  // namespace
