#include "tools/ecusim/DoipEntity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>

namespace ecusim {

namespace {

using Bytes = std::vector<uint8_t>;

// Payload types.
constexpr uint16_t kGenericNack = 0x0000;
constexpr uint16_t kVehicleIdentRequest = 0x0001;
constexpr uint16_t kVehicleIdentRequestEid = 0x0002;
constexpr uint16_t kVehicleIdentRequestVin = 0x0003;
constexpr uint16_t kVehicleAnnouncement = 0x0004;
constexpr uint16_t kRoutingActivationRequest = 0x0005;
constexpr uint16_t kRoutingActivationResponse = 0x0006;
constexpr uint16_t kAliveCheckRequest = 0x0007;
constexpr uint16_t kAliveCheckResponse = 0x0008;
constexpr uint16_t kDiagnosticMessage = 0x8001;
constexpr uint16_t kDiagnosticAck = 0x8002;
constexpr uint16_t kDiagnosticNack = 0x8003;

// Generic header negative acknowledgement codes.
constexpr uint8_t kIncorrectPattern = 0x00;
constexpr uint8_t kUnknownPayloadType = 0x01;
constexpr uint8_t kMessageTooLarge = 0x02;
constexpr uint8_t kInvalidPayloadLength = 0x04;

// Routing activation response codes.
constexpr uint8_t kRaAllSocketsTaken = 0x01;
constexpr uint8_t kRaDifferentSource = 0x02;
constexpr uint8_t kRaSourceActiveElsewhere = 0x03;
constexpr uint8_t kRaSuccess = 0x10;

// Diagnostic message negative acknowledgement codes.
constexpr uint8_t kNackInvalidSource = 0x02;
constexpr uint8_t kNackUnknownTarget = 0x03;
constexpr uint8_t kNackTooLarge = 0x04;

constexpr uint8_t kVersion = 0x02;
constexpr size_t kHeader = 8;
constexpr size_t kMaxErrors = 64;
constexpr int kMaxPollMs = 10;
constexpr uint64_t kTickEveryMs = 100;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes Message(uint16_t type, const Bytes& payload) {
  Bytes m;
  m.reserve(kHeader + payload.size());
  m.push_back(kVersion);
  m.push_back(static_cast<uint8_t>(~kVersion));
  Put16(m, type);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  Put16(m, static_cast<uint16_t>(n >> 16));
  Put16(m, static_cast<uint16_t>(n));
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes DiagnosticMessage(uint16_t type, uint16_t source, uint16_t target, const uint8_t* data,
                        size_t size) {
  Bytes payload;
  payload.reserve(4 + size);
  Put16(payload, source);
  Put16(payload, target);
  payload.insert(payload.end(), data, data + size);
  return Message(type, payload);
}

std::string Endpoint(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

// Opens a socket bound to address:port; throws naming both on failure.
int BoundSocket(int type, const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    throw std::invalid_argument("ecusim DoIP: invalid IPv4 address '" + ip + "'");
  }
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("ecusim DoIP: socket: " + std::string(strerror(errno)));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::runtime_error("ecusim DoIP: cannot bind " +
                             std::string(type == SOCK_STREAM ? "TCP" : "UDP") + " " +
                             Endpoint(ip, port) + ": " + strerror(e));
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

struct DoipEntity::Impl {
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    Bytes in;
    Bytes out;
    std::optional<uint16_t> tester;  // routing activated for this source
    bool closeAfterFlush = false;
    bool dead = false;
  };
  struct Scheduled {
    uint64_t dueMs;
    uint64_t seq;
    uint64_t connection;
    Bytes bytes;
    bool operator>(const Scheduled& o) const {
      return dueMs != o.dueMs ? dueMs > o.dueMs : seq > o.seq;
    }
  };

  Impl(UdsServer& s, DoipEntityConfig c) : server(s), config(std::move(c)) {}

  UdsServer& server;
  const DoipEntityConfig config;

  int listener = -1;
  int udp = -1;
  uint16_t port = 0;
  uint16_t udpPort = 0;
  std::atomic<bool> stop{false};
  std::thread worker;

  // Shared with the public members.
  mutable std::mutex mutex;
  uint8_t raCode = 0x10;
  std::optional<uint8_t> nackCode;
  size_t aliveChecksQueued = 0;
  size_t connectionCount = 0;
  std::vector<uint16_t> activeTesters;
  DoipEntityStats stats;
  std::deque<std::string> errors;

  // Worker thread only.
  std::vector<Connection> connections;
  uint64_t nextConnectionId = 1;
  uint64_t nextSeq = 0;
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> scheduled;
  uint64_t lastTickMs = 0;

  void Error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(text);
    if (errors.size() > kMaxErrors) errors.pop_front();
  }

  template <typename Fn>
  void Count(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex);
    fn(stats);
  }

  void Run();
  void Accept();
  void ReadUdp();
  void Read(Connection& c);
  void Flush(Connection& c);
  void Queue(Connection& c, const Bytes& bytes);
  void Parse(Connection& c);
  void HandleRoutingActivation(Connection& c, const uint8_t* p, uint32_t len);
  void HandleDiagnostic(Connection& c, const uint8_t* p, uint32_t len);
  void GenericNack(Connection& c, uint8_t code, bool close);
  void SendDue(uint64_t now);
  void SendAliveChecks();
  void Reap();
  // Makes the connection count and active testers visible to the public members.
  void Publish();
  Connection* Find(uint64_t id);
};

DoipEntity::Impl::Connection* DoipEntity::Impl::Find(uint64_t id) {
  for (Connection& c : connections) {
    if (c.id == id && !c.dead) return &c;
  }
  return nullptr;
}

void DoipEntity::Impl::Run() {
  while (!stop.load()) {
    const uint64_t now = NowMs();
    SendDue(now);
    SendAliveChecks();
    if (now - lastTickMs >= kTickEveryMs) {
      server.Tick(now);
      lastTickMs = now;
    }
    Reap();

    int timeout = kMaxPollMs;
    if (!scheduled.empty()) {
      const uint64_t due = scheduled.top().dueMs;
      timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, kMaxPollMs));
    }
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    fds.push_back({udp, POLLIN, 0});  // a negative fd is ignored by poll
    for (const Connection& c : connections) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    const int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0) {
      if (errno != EINTR) Error(std::string("poll: ") + strerror(errno));
      continue;
    }
    if (rc == 0) continue;
    if ((fds[0].revents & POLLIN) != 0) Accept();
    if (udp >= 0 && (fds[1].revents & POLLIN) != 0) ReadUdp();
    // Connections accepted just now are not in fds; index by the first ones only.
    for (size_t i = 2; i < fds.size(); ++i) {
      Connection& c = connections[i - 2];
      if (c.dead) continue;
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(c);
      if (!c.dead && (fds[i].revents & POLLOUT) != 0) Flush(c);
    }
  }
}

void DoipEntity::Impl::Accept() {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    Connection c;
    c.id = nextConnectionId++;
    c.fd = fd;
    connections.push_back(std::move(c));
    Count([](DoipEntityStats& s) { ++s.connectionsAccepted; });
    Publish();
  }
}

void DoipEntity::Impl::Read(Connection& c) {
  uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      c.in.insert(c.in.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Closed by the tester, or reset: handle what came before, then drop the socket.
    Parse(c);
    c.dead = true;
    return;
  }
  Parse(c);
}

void DoipEntity::Impl::Flush(Connection& c) {
  size_t sent = 0;
  while (sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c.dead = true;  // the tester went away
    return;
  }
  c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(sent));
  if (c.out.empty() && c.closeAfterFlush) c.dead = true;
}

void DoipEntity::Impl::Queue(Connection& c, const Bytes& bytes) {
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  Flush(c);
}

void DoipEntity::Impl::GenericNack(Connection& c, uint8_t code, bool close) {
  Queue(c, Message(kGenericNack, Bytes{code}));
  Count([](DoipEntityStats& s) { ++s.genericNacks; });
  if (close) {
    c.closeAfterFlush = true;
    c.in.clear();
    if (c.out.empty()) c.dead = true;
  }
}

void DoipEntity::Impl::Parse(Connection& c) {
  size_t pos = 0;
  while (!c.closeAfterFlush && !c.dead && c.in.size() - pos >= kHeader) {
    const uint8_t* h = c.in.data() + pos;
    if (h[1] != static_cast<uint8_t>(~h[0])) {
      Error("header with a wrong inverse version byte; closing the connection");
      GenericNack(c, kIncorrectPattern, true);
      return;
    }
    const uint16_t type = Be16(h + 2);
    const uint32_t len = Be32(h + 4);
    if (len > config.maxRequestLength + 4u + 8u) {
      Error("message of " + std::to_string(len) + " payload bytes is too large");
      GenericNack(c, kMessageTooLarge, true);
      return;
    }
    if (c.in.size() - pos < kHeader + len) break;
    const uint8_t* p = h + kHeader;
    switch (type) {
      case kRoutingActivationRequest:
        HandleRoutingActivation(c, p, len);
        break;
      case kDiagnosticMessage:
        HandleDiagnostic(c, p, len);
        break;
      case kAliveCheckResponse:
        if (len != 2) {
          GenericNack(c, kInvalidPayloadLength, true);
        } else {
          Count([p](DoipEntityStats& s) {
            ++s.aliveCheckResponses;
            s.lastAliveCheckAddress = Be16(p);
          });
        }
        break;
      default:
        Error("unknown payload type " + std::to_string(type));
        GenericNack(c, kUnknownPayloadType, false);
        break;
    }
    pos += kHeader + len;
  }
  if (!c.closeAfterFlush && !c.dead) {
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

void DoipEntity::Impl::HandleRoutingActivation(Connection& c, const uint8_t* p, uint32_t len) {
  if (len != 7 && len != 11) {
    Error("routing activation request with payload length " + std::to_string(len));
    GenericNack(c, kInvalidPayloadLength, true);
    return;
  }
  const uint16_t source = Be16(p);
  uint8_t code;
  {
    std::lock_guard<std::mutex> lock(mutex);
    code = raCode;
  }
  if (code == kRaSuccess) {
    size_t active = 0;
    bool elsewhere = false;
    for (const Connection& o : connections) {
      if (o.dead || !o.tester) continue;
      if (o.id != c.id) ++active;
      if (o.id != c.id && *o.tester == source) elsewhere = true;
    }
    if (c.tester && *c.tester != source) {
      code = kRaDifferentSource;
    } else if (elsewhere) {
      code = kRaSourceActiveElsewhere;
    } else if (!c.tester && active >= config.maxTesters) {
      code = kRaAllSocketsTaken;
    } else {
      c.tester = source;
    }
  }
  // Counted and published before the answer leaves, so a tester that has the answer
  // sees the entity's state agree with it.
  Count([code](DoipEntityStats& s) {
    if (code == kRaSuccess) {
      ++s.routingActivations;
    } else {
      ++s.routingDenials;
    }
  });
  Publish();
  Bytes payload;
  Put16(payload, source);
  Put16(payload, config.logicalAddress);
  payload.push_back(code);
  payload.insert(payload.end(), 4, 0x00);                 // reserved
  if (len == 11) payload.insert(payload.end(), 4, 0x00);  // OEM field, answered when asked
  Queue(c, Message(kRoutingActivationResponse, payload));
}

void DoipEntity::Impl::HandleDiagnostic(Connection& c, const uint8_t* p, uint32_t len) {
  if (len < 5) {
    Error("diagnostic message without UDS data");
    GenericNack(c, kInvalidPayloadLength, true);
    return;
  }
  const uint16_t source = Be16(p);
  const uint16_t target = Be16(p + 2);
  const uint8_t* uds = p + 4;
  const size_t udsLength = len - 4;
  Count([](DoipEntityStats& s) { ++s.diagnosticMessages; });

  std::optional<uint8_t> configuredNack;
  {
    std::lock_guard<std::mutex> lock(mutex);
    configuredNack = nackCode;
  }
  const bool functional = source == config.functionalTesterAddress;
  std::optional<uint8_t> nack;
  if (config.requireRoutingActivation && (!c.tester || (source != *c.tester && !functional))) {
    nack = kNackInvalidSource;
  } else if (target != config.logicalAddress) {
    nack = kNackUnknownTarget;
  } else if (udsLength > config.maxRequestLength) {
    nack = kNackTooLarge;
  } else if (configuredNack) {
    nack = configuredNack;
  }
  // The acknowledgement comes from the addressed target back to the source.
  const uint8_t code = nack.value_or(0x00);
  Queue(c, DiagnosticMessage(nack ? kDiagnosticNack : kDiagnosticAck, target, source, &code, 1));
  Count([&nack](DoipEntityStats& s) {
    if (nack) {
      ++s.negativeAcks;
      s.lastNackCode = *nack;
    } else {
      ++s.positiveAcks;
    }
  });
  if (nack) return;

  const uint64_t now = NowMs();
  std::vector<TimedResponse> answers;
  try {
    answers = server.Handle(Bytes(uds, uds + udsLength), functional, now);
  } catch (const std::exception& e) {
    Error(std::string("UDS server: ") + e.what());
    return;
  }
  for (TimedResponse& r : answers) {
    scheduled.push({now + r.delayMs, nextSeq++, c.id,
                    DiagnosticMessage(kDiagnosticMessage, config.logicalAddress, source,
                                      r.data.data(), r.data.size())});
  }
  SendDue(now);
}

void DoipEntity::Impl::SendDue(uint64_t now) {
  while (!scheduled.empty() && scheduled.top().dueMs <= now) {
    Scheduled s = scheduled.top();
    scheduled.pop();
    Connection* c = Find(s.connection);
    if (c == nullptr) continue;  // the tester has gone
    Queue(*c, s.bytes);
    Count([](DoipEntityStats& st) { ++st.responsesSent; });
  }
}

void DoipEntity::Impl::SendAliveChecks() {
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(mutex);
    queued = aliveChecksQueued;
    aliveChecksQueued = 0;
  }
  for (; queued > 0; --queued) {
    for (Connection& c : connections) {
      if (c.dead) continue;
      Queue(c, Message(kAliveCheckRequest, {}));
      Count([](DoipEntityStats& s) { ++s.aliveCheckRequestsSent; });
    }
  }
}

void DoipEntity::Impl::Reap() {
  for (Connection& c : connections) {
    if (c.dead && c.fd >= 0) {
      ::close(c.fd);
      c.fd = -1;
    }
  }
  std::erase_if(connections, [](const Connection& c) { return c.dead; });
  Publish();
}

void DoipEntity::Impl::Publish() {
  std::vector<uint16_t> testers;
  for (const Connection& c : connections) {
    if (!c.dead && c.tester) testers.push_back(*c.tester);
  }
  std::lock_guard<std::mutex> lock(mutex);
  connectionCount = static_cast<size_t>(std::count_if(connections.begin(), connections.end(),
                                                      [](const Connection& c) { return !c.dead; }));
  activeTesters = std::move(testers);
}

void DoipEntity::Impl::ReadUdp() {
  uint8_t buf[1500];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n =
        ::recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;
    if (static_cast<size_t>(n) < kHeader || buf[1] != static_cast<uint8_t>(~buf[0])) continue;
    const uint16_t type = Be16(buf + 2);
    const uint32_t len = Be32(buf + 4);
    if (len != static_cast<size_t>(n) - kHeader) continue;
    const uint8_t* p = buf + kHeader;
    bool answer = false;
    if (type == kVehicleIdentRequest) {
      answer = len == 0;
    } else if (type == kVehicleIdentRequestEid) {
      answer = len == 6 && std::equal(config.eid.begin(), config.eid.end(), p);
    } else if (type == kVehicleIdentRequestVin) {
      answer = len == 17 && std::equal(config.vin.begin(), config.vin.end(), p);
    }
    if (!answer) continue;
    Bytes payload(config.vin.begin(), config.vin.end());
    Put16(payload, config.logicalAddress);
    payload.insert(payload.end(), config.eid.begin(), config.eid.end());
    payload.insert(payload.end(), config.gid.begin(), config.gid.end());
    payload.push_back(0x00);  // no further action required
    payload.push_back(0x00);  // VIN/GID synchronised
    const Bytes m = Message(kVehicleAnnouncement, payload);
    Count([](DoipEntityStats& s) { ++s.vehicleIdentRequests; });
    ::sendto(udp, m.data(), m.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
             fromLen);
  }
}

DoipEntity::DoipEntity(UdsServer& server, DoipEntityConfig config)
    : impl_(std::make_unique<Impl>(server, std::move(config))) {
  Impl& d = *impl_;
  if (d.config.vin.size() != 17) {
    throw std::invalid_argument("ecusim DoIP: the VIN must have 17 characters");
  }
  if (d.config.maxTesters == 0) throw std::invalid_argument("ecusim DoIP: maxTesters is 0");
  d.raCode = d.config.routingActivationResponseCode;
  d.nackCode = d.config.diagnosticNackCode;
  d.listener = BoundSocket(SOCK_STREAM, d.config.address, d.config.port);
  if (::listen(d.listener, 8) != 0) {
    const int e = errno;
    ::close(d.listener);
    throw std::runtime_error("ecusim DoIP: cannot listen on " +
                             Endpoint(d.config.address, d.config.port) + ": " + strerror(e));
  }
  d.port = LocalPort(d.listener);
  if (d.config.udpDiscovery) {
    try {
      d.udp = BoundSocket(SOCK_DGRAM, d.config.address, d.config.port);
    } catch (...) {
      ::close(d.listener);
      throw;
    }
    d.udpPort = LocalPort(d.udp);
  }
  d.worker = std::thread([&d] { d.Run(); });
}

DoipEntity::~DoipEntity() {
  Impl& d = *impl_;
  d.stop = true;
  d.worker.join();
  for (Impl::Connection& c : d.connections) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(d.listener);
  if (d.udp >= 0) ::close(d.udp);
}

uint16_t DoipEntity::Port() const {
  return impl_->port;
}
uint16_t DoipEntity::UdpPort() const {
  return impl_->udpPort;
}

void DoipEntity::SetRoutingActivationResponseCode(uint8_t code) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->raCode = code;
}

void DoipEntity::SetDiagnosticNack(std::optional<uint8_t> code) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->nackCode = code;
}

size_t DoipEntity::SendAliveCheckRequest() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ++impl_->aliveChecksQueued;
  return impl_->connectionCount;
}

size_t DoipEntity::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->connectionCount;
}

std::vector<uint16_t> DoipEntity::ActiveTesters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->activeTesters;
}

DoipEntityStats DoipEntity::Stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats;
}

std::vector<std::string> DoipEntity::Errors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return {impl_->errors.begin(), impl_->errors.end()};
}

}  // namespace ecusim
