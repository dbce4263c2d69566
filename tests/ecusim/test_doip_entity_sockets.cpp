// The simulated DoIP entity against misbehaving peers on real loopback sockets:
// flooding, never reading, staying silent, too many sockets, bad headers, UDP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/DoipLoad.h"
#include "tools/ecusim/UdsServer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEcu = 0xE400;

template <typename Pred>
bool WaitFor(Pred pred, int ms = 3000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A header announcing `length` payload bytes (the payload is the caller's business).
Bytes Header(uint16_t type, uint32_t length, uint8_t version = 0x02) {
  Bytes m = ecusim::DoipMessage(type, {}, version);
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return m;
}

using ecusim::DoipActivation;
using ecusim::DoipDiagnostic;

Bytes AliveCheckResponse(uint16_t source) {
  return ecusim::DoipMessage(0x0008,
                             {static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source)});
}

// A plain TCP client that reads only when told to, one whole DoIP message at a time.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receiveBuffer = 0)
      : fd_(ecusim::ConnectLoopback(port, receiveBuffer)), reader_(fd_) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const Bytes& b) { return ecusim::SendAll(fd_, b); }

  // The next whole message; nullopt on time-out or when the entity closed the socket.
  std::optional<Bytes> Receive(int ms = 3000) {
    Bytes m;
    const auto r = reader_.Next(m, static_cast<uint32_t>(ms));
    if (r == ecusim::DoipMessageReader::Result::Closed) closed_ = true;
    if (r != ecusim::DoipMessageReader::Result::Message) return std::nullopt;
    return m;
  }

  // True when the entity closes the socket within ms (messages before the end are dropped).
  bool ClosedWithin(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!closed_ && Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      Receive(static_cast<int>(std::max<int64_t>(left.count(), 1)));
    }
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  ecusim::DoipMessageReader reader_;
};

uint16_t Type(const Bytes& m) {
  return static_cast<uint16_t>((m[2] << 8) | m[3]);
}

// Activates routing on a raw client; the response code, nullopt without an answer.
std::optional<uint8_t> Activate(RawClient& c, uint16_t source) {
  if (!c.Send(DoipActivation(source))) return std::nullopt;
  const auto m = c.Receive();
  if (!m || Type(*m) != 0x0006 || m->size() < 13) return std::nullopt;
  return (*m)[12];
}

class DoipEntitySockets : public ::testing::Test {
 protected:
  ecusim::DoipEntityConfig Config() {
    ecusim::DoipEntityConfig c;
    c.port = 0;
    c.udpDiscovery = false;
    return c;
  }
  ecusim::UdsServer server_;
};

// One tester floods requests and never reads; others are still answered, the entity
// closes the flooding socket once its unread answers pass the budget, and the memory
// it holds for connections stays bounded.
TEST_F(DoipEntitySockets, FloodingClientThatNeverReadsIsClosed) {
  ecusim::DoipEntityConfig cfg = Config();
  cfg.maxQueuedBytes = 32 * 1024;
  ecusim::DoipEntity entity(server_, cfg);
  RawClient flood(entity.Port(), 4096);
  ASSERT_TRUE(flood.connected());
  ASSERT_EQ(Activate(flood, 0x0E90), 0x10);
  RawClient good(entity.Port());
  ASSERT_EQ(Activate(good, 0x0E80), 0x10);

  std::atomic<bool> stopFlood{false};
  std::thread flooder([&] {
    Bytes batch;
    for (int i = 0; i < 2000; ++i) {
      const Bytes m = DoipDiagnostic(0x0E90, kEcu, {0x3E, 0x00});
      batch.insert(batch.end(), m.begin(), m.end());
    }
    const int flags = ::fcntl(flood.fd(), F_GETFL);
    ::fcntl(flood.fd(), F_SETFL, flags | O_NONBLOCK);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!stopFlood.load() && Clock::now() < end) {
      const ssize_t n = ::send(flood.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed by the entity
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(good.Send(DoipDiagnostic(0x0E80, kEcu, {0x22, 0xF1, 0x90})));
    const auto ack = good.Receive();
    const auto rsp = good.Receive();
    if (ack && Type(*ack) == 0x8002 && rsp && Type(*rsp) == 0x8001 && (*rsp)[12] == 0x62) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, 50);
  EXPECT_TRUE(WaitFor([&] { return entity.Stats().connectionsOverBudget == 1; }, 20000));
  stopFlood = true;
  flooder.join();
  EXPECT_TRUE(flood.ClosedWithin(3000));
  const auto stats = entity.Stats();
  // Two connections: each holds at most its answer budget and one partial read.
  EXPECT_LT(stats.peakBufferedBytes, 2 * (cfg.maxQueuedBytes + 3 * 0x4000 + 8192));
  EXPECT_EQ(entity.ActiveTesters(), std::vector<uint16_t>{0x0E80});
}

// Sockets beyond the connection cap are closed at once; the listener keeps serving.
TEST_F(DoipEntitySockets, ConnectionCap) {
  ecusim::DoipEntityConfig cfg = Config();
  cfg.maxTesters = 1;
  cfg.maxConnections = 2;
  ecusim::DoipEntity entity(server_, cfg);
  RawClient a(entity.Port()), b(entity.Port());
  ASSERT_TRUE(WaitFor([&] { return entity.ConnectionCount() == 2; }));
  RawClient c(entity.Port());
  EXPECT_TRUE(c.ClosedWithin(3000));
  EXPECT_EQ(entity.Stats().connectionsRefused, 1u);
  EXPECT_EQ(Activate(a, 0x0E80), 0x10);
}

// With no descriptors left, accept fails; the entity pauses the listener instead of
// polling it in a tight loop, and takes the waiting sockets once descriptors are back.
TEST_F(DoipEntitySockets, OutOfDescriptorsDoesNotSpin) {
  ecusim::DoipEntity entity(server_, Config());
  // Opened before the limit drops; connected after, so the entity cannot accept them.
  std::vector<int> sockets;
  for (int i = 0; i < 4; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd = 0; fd < 65536 && fd < static_cast<int>(old.rlim_cur); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Free descriptors below the limit are taken too.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(entity.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : sockets) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return entity.Stats().acceptFailures > 0; }));
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fillers) ::close(fd);
  const auto cpuUs = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  // A spinning worker burns the whole second; the paused one a small part of it.
  EXPECT_LT(cpuUs(after) - cpuUs(before), 400000);
  EXPECT_TRUE(WaitFor([&] { return entity.ConnectionCount() == sockets.size(); }));
  for (int fd : sockets) ::close(fd);
}

TEST_F(DoipEntitySockets, InactivityTimers) {
  ecusim::DoipEntityConfig cfg = Config();
  cfg.initialInactivityMs = 200;
  cfg.generalInactivityMs = 600;
  ecusim::DoipEntity entity(server_, cfg);
  // Never activates routing.
  RawClient idle(entity.Port());
  // Activates, then sends half a message and stops.
  RawClient half(entity.Port());
  ASSERT_EQ(Activate(half, 0x0E80), 0x10);
  const Bytes m = DoipDiagnostic(0x0E80, kEcu, {0x3E, 0x00});
  ASSERT_TRUE(half.Send(Bytes(m.begin(), m.begin() + 6)));
  const auto t0 = Clock::now();
  EXPECT_TRUE(idle.ClosedWithin(3000));
  const auto idleMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(idleMs, 150);
  EXPECT_TRUE(half.ClosedWithin(5000));
  const auto halfMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(halfMs, 500);
  EXPECT_EQ(entity.Stats().connectionsTimedOut, 2u);
}

// When every tester socket is registered, or the source is registered on another
// socket, the new activation waits for an alive check: a silent socket is freed and
// the new tester activated; an answering one keeps its place and the newcomer is
// refused and closed.
TEST_F(DoipEntitySockets, AliveCheckFreesSilentRegisteredSockets) {
  struct Case {
    const char* name;
    uint16_t newSource;
    bool oldAnswers;
    uint8_t expected;
  };
  const Case cases[] = {
      {"all sockets taken, silent", 0x0E81, false, 0x10},
      {"all sockets taken, alive", 0x0E81, true, 0x01},
      {"same source elsewhere, silent", 0x0E80, false, 0x10},
      {"same source elsewhere, alive", 0x0E80, true, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ecusim::DoipEntityConfig cfg = Config();
    cfg.maxTesters = 1;
    cfg.aliveCheckTimeoutMs = 300;
    ecusim::DoipEntity entity(server_, cfg);
    RawClient old(entity.Port());
    ASSERT_EQ(Activate(old, 0x0E80), 0x10);
    RawClient fresh(entity.Port());
    ASSERT_TRUE(fresh.Send(DoipActivation(c.newSource)));
    const auto check = old.Receive();
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(Type(*check), 0x0007);
    if (c.oldAnswers) {
      ASSERT_TRUE(old.Send(AliveCheckResponse(0x0E80)));
    }
    const auto answer = fresh.Receive();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(Type(*answer), 0x0006);
    EXPECT_EQ((*answer)[12], c.expected);
    if (c.expected == 0x10) {
      EXPECT_TRUE(old.ClosedWithin(2000));
      EXPECT_EQ(entity.ActiveTesters(), std::vector<uint16_t>{c.newSource});
      EXPECT_EQ(entity.Stats().silentTestersFreed, 1u);
    } else {
      EXPECT_TRUE(fresh.ClosedWithin(2000));
      EXPECT_EQ(entity.ActiveTesters(), std::vector<uint16_t>{0x0E80});
    }
  }
}

TEST_F(DoipEntitySockets, HeaderAndActivationChecks) {
  struct Case {
    const char* name;
    Bytes message;
    uint16_t answerType;
    uint8_t code;  // generic NACK code or routing activation response code
    uint8_t answerVersion;
    bool closes;
  };
  Bytes v1 = DoipActivation(0x0E80);
  v1[0] = 0x01;
  v1[1] = 0xFE;
  Bytes vDefault = DoipActivation(0x0E80);
  vDefault[0] = 0xFF;
  vDefault[1] = 0x00;
  const Case cases[] = {
      {"version 2 activation", DoipActivation(0x0E80), 0x0006, 0x10, 0x02, false},
      {"version 3 activation, answered in version 3", DoipActivation(0x0E80, 0x00, 0x03), 0x0006,
       0x10, 0x03, false},
      {"version 1", v1, 0x0000, 0x00, 0x02, true},
      {"default version is for vehicle identification only", vDefault, 0x0000, 0x00, 0x02, true},
      {"unknown activation type", DoipActivation(0x0E80, 0x05), 0x0006, 0x06, 0x02, true},
      {"central security activation type", DoipActivation(0x0E80, 0xE0), 0x0006, 0x10, 0x02, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ecusim::DoipEntity entity(server_, Config());
    RawClient raw(entity.Port());
    ASSERT_TRUE(raw.Send(c.message));
    const auto answer = raw.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Type(*answer), c.answerType);
    EXPECT_EQ((*answer)[0], c.answerVersion);
    EXPECT_EQ(answer->at(c.answerType == 0 ? 8 : 12), c.code);
    EXPECT_EQ(raw.ClosedWithin(c.closes ? 2000 : 300), c.closes);
  }
}

TEST_F(DoipEntitySockets, UdpStatusPowerModeAndNacks) {
  ecusim::DoipEntityConfig cfg = Config();
  cfg.udpDiscovery = true;
  ecusim::DoipEntity entity(server_, cfg);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(entity.UdpPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto ask = [&](const Bytes& m) -> std::optional<Bytes> {
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    uint8_t buf[1500];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    return Bytes(buf, buf + n);
  };
  struct Case {
    const char* name;
    Bytes request;
    Bytes answer;
  };
  Bytes badPattern = Header(0x4001, 0);
  badPattern[1] = 0x00;
  Bytes shortLength = Header(0x0003, 17);
  shortLength.resize(8 + 5, 'X');
  Bytes defaultIdent = Header(0x0001, 0, 0xFF);
  const Bytes status = Header(0x4002, 7);
  Bytes statusAnswer = status;
  statusAnswer.insert(statusAnswer.end(), {0x01, 4, 0, 0x00, 0x00, 0x40, 0x00});
  Bytes powerAnswer = Header(0x4004, 1);
  powerAnswer.push_back(0x01);
  Bytes nackPattern = Header(0x0000, 1);
  nackPattern.push_back(0x00);
  Bytes nackType = Header(0x0000, 1);
  nackType.push_back(0x01);
  Bytes nackLength = Header(0x0000, 1);
  nackLength.push_back(0x04);
  const Case cases[] = {
      {"entity status", Header(0x4001, 0), statusAnswer},
      {"power mode", Header(0x4003, 0), powerAnswer},
      {"bad pattern", badPattern, nackPattern},
      {"unknown type", Header(0x0005, 0), nackType},
      {"wrong length", shortLength, nackLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask(c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
  }
  // Vehicle identification may use the default version.
  const auto announcement = ask(defaultIdent);
  ASSERT_TRUE(announcement.has_value());
  EXPECT_EQ(Type(*announcement), 0x0004);
  ::close(fd);
}

TEST_F(DoipEntitySockets, RefusesOptionsItCannotHonour) {
  ecusim::UdsServerConfig uds;
  uds.maxBlockLength = 0x8000;
  ecusim::UdsServer bigBlocks(uds);
  ecusim::DoipEntityConfig cfg = Config();
  cfg.maxRequestLength = 0x4000;
  EXPECT_THROW(ecusim::DoipEntity(bigBlocks, cfg), std::invalid_argument);
  cfg.maxRequestLength = 0x8000;
  EXPECT_NO_THROW(ecusim::DoipEntity(bigBlocks, cfg));
}

// The standard's functional addressing: the registered tester's own source address to
// the functional target address.
TEST_F(DoipEntitySockets, FunctionalTargetAddress) {
  ecusim::DoipEntityConfig cfg = Config();
  cfg.logicalAddress = 0x1001;
  ecusim::DoipEntity entity(server_, cfg);
  RawClient raw(entity.Port());
  ASSERT_EQ(Activate(raw, 0x0E80), 0x10);
  // An unknown service is ignored when functional, answered when physical.
  ASSERT_TRUE(raw.Send(DoipDiagnostic(0x0E80, 0xE400, {0xBA})));
  auto ack = raw.Receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(Type(*ack), 0x8002);
  EXPECT_FALSE(raw.Receive(300).has_value());
  ASSERT_TRUE(raw.Send(DoipDiagnostic(0x0E80, 0xE400, {0x3E, 0x00})));
  ack = raw.Receive();
  const auto rsp = raw.Receive();
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(Bytes(rsp->begin() + 8, rsp->end()), (Bytes{0x10, 0x01, 0x0E, 0x80, 0x7E, 0x00}));
}

// Soak: one tester floods and never reads (reconnecting whenever the entity closes
// it), four well-behaved testers run their round trips meanwhile. Every one of their
// requests is answered and the memory the entity holds for connections stays under a
// fixed bound. Bounded in count and time, loopback only.
TEST_F(DoipEntitySockets, SoakFloodAndFourTesters) {
  ecusim::DoipEntityConfig cfg = Config();
  cfg.maxTesters = 5;
  cfg.maxQueuedBytes = 64 * 1024;
  ecusim::DoipEntity entity(server_, cfg);
  {
    ecusim::DoipFlooder flood(entity.Port(), 0x0E90, kEcu, 20000);
    ASSERT_TRUE(WaitFor([&] { return flood.BytesSent() > 100000; }, 5000));
    std::vector<ecusim::DoipRoundTrips> results(4);
    std::vector<std::thread> testers;
    for (int i = 0; i < 4; ++i) {
      testers.emplace_back([&, i] {
        results[static_cast<size_t>(i)] = ecusim::RunDoipRoundTrips(
            entity.Port(), static_cast<uint16_t>(0x0E80 + i), kEcu, 300, 3000);
      });
    }
    for (auto& t : testers) t.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.answered, 300u) << r.firstError;
      EXPECT_EQ(r.failed, 0u) << r.firstError;
    }
    // The flooder went over its budget at least once while the testers ran.
    EXPECT_TRUE(WaitFor([&] { return entity.Stats().connectionsOverBudget >= 1; }, 10000));
  }
  // Per connection at most its answer budget, one message of the largest size and one
  // read; six connections at most were open at once.
  const size_t perConnection = cfg.maxQueuedBytes + (cfg.maxRequestLength + 12 + 8) + 4096;
  EXPECT_LT(entity.Stats().peakBufferedBytes, 6 * 2 * perConnection);
}

// Routing is activated only for tester source addresses: the configured range
// (ISO 13400-2 external test equipment by default), never the reserved values, the
// entity's own address or its functional target address.
TEST_F(DoipEntitySockets, RoutingActivationSourceAddresses) {
  struct Case {
    const char* name;
    uint16_t min, max;  // tester range of the entity
    uint16_t source;
    uint8_t expected;
  };
  const Case cases[] = {
      {"default tester address", 0x0E00, 0x0FFF, 0x0E80, 0x10},
      {"lowest of the range", 0x0E00, 0x0FFF, 0x0E00, 0x10},
      {"highest of the range", 0x0E00, 0x0FFF, 0x0FFF, 0x10},
      {"below the range", 0x0E00, 0x0FFF, 0x0DFF, 0x00},
      {"above the range", 0x0E00, 0x0FFF, 0x1000, 0x00},
      {"0x0000", 0x0000, 0xFFFF, 0x0000, 0x00},
      {"0xFFFF", 0x0000, 0xFFFF, 0xFFFF, 0x00},
      {"the entity's own address", 0x0000, 0xFFFF, 0x1001, 0x00},
      {"the functional target address", 0x0000, 0xFFFF, 0xE000, 0x00},
      {"a configured range", 0x2000, 0x20FF, 0x2010, 0x10},
      {"the default tester outside a configured range", 0x2000, 0x20FF, 0x0E80, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ecusim::DoipEntityConfig cfg = Config();
    cfg.logicalAddress = 0x1001;
    cfg.functionalTargetAddress = 0xE000;
    cfg.testerAddressMin = c.min;
    cfg.testerAddressMax = c.max;
    ecusim::DoipEntity entity(server_, cfg);
    RawClient raw(entity.Port());
    EXPECT_EQ(Activate(raw, c.source), c.expected);
    if (c.expected == 0x10) {
      EXPECT_EQ(entity.ActiveTesters(), std::vector<uint16_t>{c.source});
    } else {
      // Unknown source address: refused and the socket closed.
      EXPECT_TRUE(raw.ClosedWithin(2000));
      EXPECT_TRUE(entity.ActiveTesters().empty());
    }
  }
  ecusim::DoipEntityConfig empty = Config();
  empty.testerAddressMin = 0x0F00;
  empty.testerAddressMax = 0x0E00;
  EXPECT_THROW(ecusim::DoipEntity(server_, empty), std::invalid_argument);
}

// A message too large gets generic NACK 0x02; its payload is read and dropped and the
// socket keeps serving the tester. Beyond the discard bound the socket is closed.
TEST_F(DoipEntitySockets, MessageTooLargeIsSkippedAndTheSocketKeptWithinTheDiscardBound) {
  struct Case {
    const char* name;
    uint32_t announced;  // payload bytes
    bool sendPayload;
    bool keeps;
  };
  ecusim::DoipEntityConfig cfg = Config();
  cfg.maxDiscardBytes = 1u << 20;
  const uint32_t tooLarge = cfg.maxRequestLength + 4 + 8 + 1;
  const Case cases[] = {
      {"just above the largest message", tooLarge, true, true},
      {"at the discard bound", cfg.maxDiscardBytes, true, true},
      {"4 GB announced", 0xFFFFFFFFu, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ecusim::DoipEntity entity(server_, cfg);
    RawClient raw(entity.Port());
    ASSERT_EQ(Activate(raw, 0x0E80), 0x10);
    Bytes big = Header(0x8001, c.announced);
    if (c.sendPayload) big.resize(big.size() + c.announced, 0x3E);
    const Bytes request = DoipDiagnostic(0x0E80, kEcu, {0x22, 0xF1, 0x90});
    // The payload and the next request arrive in one stream, split anywhere.
    big.insert(big.end(), request.begin(), request.end());
    ASSERT_TRUE(raw.Send(big));
    const auto nack = raw.Receive();
    ASSERT_TRUE(nack.has_value());
    ASSERT_EQ(Type(*nack), 0x0000);
    EXPECT_EQ((*nack)[8], 0x02);
    if (!c.keeps) {
      EXPECT_TRUE(raw.ClosedWithin(2000));
      continue;
    }
    const auto ack = raw.Receive();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(Type(*ack), 0x8002);
    const auto answer = raw.Receive();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(Type(*answer), 0x8001);
    EXPECT_EQ(Bytes(answer->begin() + 12, answer->begin() + 15), (Bytes{0x62, 0xF1, 0x90}));
    EXPECT_EQ(server_.RequestCount(0x3E), 0u);  // the dropped payload reached nobody
  }
}

// A tester's alive check request (a keep-alive) is answered with the entity's address,
// with or without active routing.
TEST_F(DoipEntitySockets, AliveCheckRequestOfATesterIsAnswered) {
  ecusim::DoipEntity entity(server_, Config());
  for (const bool activated : {false, true}) {
    SCOPED_TRACE(activated ? "routing active" : "no routing activation");
    RawClient raw(entity.Port());
    if (activated) {
      ASSERT_EQ(Activate(raw, 0x0E80), 0x10);
    }
    ASSERT_TRUE(raw.Send(ecusim::DoipMessage(0x0007, {})));
    const auto answer = raw.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, ecusim::DoipMessage(0x0008, {0xE4, 0x00}));
    EXPECT_FALSE(raw.ClosedWithin(200));
  }
  EXPECT_EQ(entity.Stats().aliveCheckRequestsAnswered, 2u);
  EXPECT_EQ(entity.Stats().genericNacks, 0u);
}

}  // namespace
