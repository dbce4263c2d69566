/*
 * Runs a DoIP entity in front of a UdsServer. It has a TCP listener, an optional UDP socket for
 * discovery, and one worker thread that owns every connection and loops over poll. Bytes a tester
 * sends are split into messages by Parse. Routing activations register a tester address per socket
 * and may wait on alive checks to other sockets. Diagnostic messages are acknowledged and handed
 * to the UDS server, whose timed answers wait in a priority queue until they are due. The public
 * methods only touch the fields guarded by the mutex, such as settings, counters, errors and the
 * published connection state. The worker reads them once per message or pass, so a setter takes
 * effect on the next message it handles.
 */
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
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>

#include "host/SteadyClock.h"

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

// UDP-only payload types.
constexpr uint16_t kEntityStatusRequest = 0x4001;
constexpr uint16_t kEntityStatusResponse = 0x4002;
constexpr uint16_t kPowerModeRequest = 0x4003;
constexpr uint16_t kPowerModeResponse = 0x4004;

// Routing activation response codes.
constexpr uint8_t kRaUnknownSource = 0x00;
constexpr uint8_t kRaAllSocketsTaken = 0x01;
constexpr uint8_t kRaDifferentSource = 0x02;
constexpr uint8_t kRaSourceActiveElsewhere = 0x03;
constexpr uint8_t kRaMissingAuthentication = 0x04;
constexpr uint8_t kRaUnsupportedType = 0x06;
constexpr uint8_t kRaSuccess = 0x10;
constexpr uint8_t kRaConfirmationRequired = 0x11;

// Diagnostic message negative acknowledgement codes.
constexpr uint8_t kNackInvalidSource = 0x02;
constexpr uint8_t kNackUnknownTarget = 0x03;
constexpr uint8_t kNackTooLarge = 0x04;

// Protocol versions this entity speaks (ISO 13400-2:2012 and :2019); the answer
// carries the version of the request. 0xFF is the default version that only vehicle
// identification requests may use.
constexpr uint8_t kVersion2012 = 0x02;
constexpr uint8_t kVersion2019 = 0x03;
constexpr uint8_t kVersionDefault = 0xFF;
// Generic header: the version, its bitwise inverse, a 16-bit payload type and a 32-bit payload
// length, all big-endian, as Message writes them.
constexpr size_t kHeader = 8;
// Only the newest 64 error texts are kept; Error drops the oldest.
constexpr size_t kMaxErrors = 64;
// Poll never waits longer than this, so timers, the stop flag and queued alive checks are looked
// at least every 10 ms.
constexpr int kMaxPollMs = 10;
// server.Tick runs at most once per 100 ms of the loop.
constexpr uint64_t kTickEveryMs = 100;
constexpr size_t kReadChunk = 4096;
// Reads of one connection per pass, so a flooding tester cannot starve the others.
constexpr int kReadsPerPass = 1;
// Bounds the work of one pass, so a burst of connects or datagrams cannot hold back the existing
// connections.
constexpr int kAcceptsPerPass = 16;
constexpr int kDatagramsPerPass = 64;

// Big-endian readers and writers; Put32 writes the high half first, so 0x00000103 becomes 00 00 01
// 03.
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
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// Builds header and payload: version 0x02, type 0x8001 and a 3-byte payload give 02 FD 80 01 00 00
// 00 03 followed by the payload.
Bytes Message(uint8_t version, uint16_t type, const Bytes& payload) {
  Bytes m;
  m.reserve(kHeader + payload.size());
  m.push_back(version);
  m.push_back(static_cast<uint8_t>(~version));
  Put16(m, type);
  Put32(m, static_cast<uint32_t>(payload.size()));
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// The diagnostic payload is source address, target address, then the data; callers choose which
// address goes first.
Bytes DiagnosticMessage(uint8_t version, uint16_t type, uint16_t source, uint16_t target,
                        const uint8_t* data, size_t size) {
  Bytes payload;
  payload.reserve(4 + size);
  Put16(payload, source);
  Put16(payload, target);
  payload.insert(payload.end(), data, data + size);
  return Message(version, type, payload);
}

// Needs both bytes to agree: 0x03 0xFC passes, while 0x03 0x00 and the default version 0xFF 0x00
// do not.
bool SupportedVersion(const uint8_t* h) {
  return (h[0] == kVersion2012 || h[0] == kVersion2019) && h[1] == static_cast<uint8_t>(~h[0]);
}

std::string Hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "0x%04X", v);
  return buf;
}

// Routing activation codes after which the entity closes the socket.
bool ClosesSocket(uint8_t raCode) {
  // Success, confirmation required and missing authentication leave the socket open; every other
  // code closes it after the answer is sent.
  return raCode != kRaSuccess && raCode != kRaConfirmationRequired &&
         raCode != kRaMissingAuthentication;
}

std::string Endpoint(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

// Opens a socket bound to address:port; throws naming both on failure.
int BoundSocket(int type, const std::string& ip, uint16_t port) {
  // Port 0 binds an ephemeral port, which LocalPort reads back; SO_REUSEADDR lets the port be
  // bound again while old connections are still in TIME_WAIT.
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

// Everything the entity has. The worker owns the connections, the scheduled answers and the
// timers; the block under the mutex is all that public members and the worker share.
struct DoipEntity::Impl {
  // A routing activation that waits for the alive check of other sockets.
  struct PendingActivation {
    uint16_t source = 0;
    bool oem = false;
    bool sameSource = false;  // the source is registered on another socket
    // Time of the request plus aliveCheckTimeoutMs; after it, the activation is denied even if a
    // check is still open.
    uint64_t deadlineMs = 0;
  };
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    Bytes in;  // at most one incomplete message and one read
    Bytes out;
    // Counted against maxQueuedBytes together with out, so answers not yet due still use up the
    // connection's budget.
    size_t scheduledBytes = 0;  // answers of the server not yet due
    std::optional<uint16_t> tester;  // routing activated for this source
    // Starts at the 2012 version and follows each parsed message, including one skipped as too
    // large, so answers echo what the tester sent last.
    uint8_t version = kVersion2012;  // of the tester's last message; used for answers
    uint64_t openedMs = 0;
    uint64_t lastRxMs = 0;
    std::optional<uint64_t> aliveDeadlineMs;  // alive check sent, not yet answered
    std::optional<PendingActivation> pending;
    // Set when a too-large message is skipped: its payload may arrive over several reads, and
    // Parse drops it from each until the count reaches 0.
    uint64_t discard = 0;  // payload bytes of a refused message still to be dropped
    // Once set, no input is parsed any more and the connection turns dead when out is empty, in
    // Flush or at once in CloseAfterFlush.
    bool closeAfterFlush = false;
    // A dead connection keeps its place in the vector until Reap, so references and poll indices
    // stay valid for the rest of a pass.
    bool dead = false;
  };
  struct Scheduled {
    uint64_t dueMs;
    uint64_t seq;
    uint64_t connection;
    Bytes bytes;
    // With std::greater the top is the earliest due time; seq breaks ties, so answers due at the
    // same moment leave in the order they were scheduled.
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
  // Overwritten by the constructor from the config; SetRoutingActivationResponseCode changes it
  // later.
  uint8_t raCode = 0x10;
  std::optional<uint8_t> nackCode;
  // Raised by SendAliveCheckRequest and set back to 0 by the worker, which then sends that many
  // rounds.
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
  uint64_t acceptPausedUntilMs = 0;
  // Connection whose input is being parsed: what it queues meanwhile (an
  // acknowledgement and the answers due at once) leaves in one send afterwards.
  uint64_t batching = 0;

  // Called from the worker only, under the same mutex that Errors() takes to copy the list.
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

  // Largest payload a tester may send: a diagnostic message of maxRequestLength UDS
  // bytes, with a little room so a slightly longer one gets its own NACK.
  uint32_t MaxPayload() const { return config.maxRequestLength + 4u + 8u; }
  // Whether a routing activation may register this source address.
  bool KnownTester(uint16_t source) const {
    // Example: with the range 0x0E00..0x0EFF, 0x0E80 is accepted unless it equals the entity's
    // logical or functional target address; 0x0000 and 0xFFFF are refused even inside the range.
    return source >= config.testerAddressMin && source <= config.testerAddressMax &&
           source != 0x0000 && source != 0xFFFF && source != config.logicalAddress &&
           source != config.functionalTargetAddress;
  }

  void Run();
  void Accept(uint64_t now);
  void ReadUdp();
  void AnswerUdp(const uint8_t* buf, size_t n, const sockaddr_in& from, socklen_t fromLen);
  void Read(Connection& c, uint64_t now);
  void Flush(Connection& c);
  void Queue(Connection& c, const Bytes& bytes);
  void Send(Connection& c, uint16_t type, const Bytes& payload) {
    Queue(c, Message(c.version, type, payload));
  }
  void CloseAfterFlush(Connection& c);
  void OverBudget(Connection& c);
  void Parse(Connection& c, uint64_t now);
  void HandleRoutingActivation(Connection& c, const uint8_t* p, uint32_t len, uint64_t now);
  void AnswerActivation(Connection& c, uint16_t source, uint8_t code, bool oem);
  bool ResolveActivation(Connection& c, uint64_t now);
  void StartAliveCheck(Connection& c, uint64_t now);
  void HandleDiagnostic(Connection& c, const uint8_t* p, uint32_t len, uint64_t now);
  void GenericNack(Connection& c, uint8_t code, bool close);
  void SendDue(uint64_t now);
  void SendAliveChecks();
  void CheckTimers(uint64_t now);
  void Reap();
  size_t LiveConnections() const;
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

size_t DoipEntity::Impl::LiveConnections() const {
  return static_cast<size_t>(std::count_if(connections.begin(), connections.end(),
                                           [](const Connection& c) { return !c.dead; }));
}

// Each pass does the timed work first (due answers, requested alive checks, timeouts, the server
// tick), reaps dead connections, and then builds the poll set from the connections left.
void DoipEntity::Impl::Run() {
  std::vector<pollfd> fds;
  while (!stop.load()) {
    uint64_t now = SteadyNowMs();
    SendDue(now);
    SendAliveChecks();
    CheckTimers(now);
    if (now - lastTickMs >= kTickEveryMs) {
      server.Tick(now);
      lastTickMs = now;
    }
    Reap();

    // The wait is cut short for the next scheduled answer: due in 3 ms gives 3, already due gives
    // 0, and no answers gives 10.
    int timeout = kMaxPollMs;
    if (!scheduled.empty()) {
      const uint64_t due = scheduled.top().dueMs;
      timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, kMaxPollMs));
    }
    // A listener that cannot accept (no descriptors left) is not polled until the
    // pause ends; polling it would return at once, again and again.
    const bool listening = now >= acceptPausedUntilMs;
    fds.clear();
    // Slot 0 is always the listener and slot 1 the UDP socket, so connection i sits at index i +
    // 2; -1 leaves a slot in place without polling it.
    fds.push_back({listening ? listener : -1, POLLIN, 0});
    fds.push_back({udp, POLLIN, 0});  // a negative fd is ignored by poll
    for (const Connection& c : connections) {
      // A socket whose routing activation waits for an alive check is not read.
      const short events = static_cast<short>((c.pending ? 0 : POLLIN) |
                                              (c.out.empty() ? 0 : POLLOUT));
      fds.push_back({c.fd, events, 0});
    }
    // Errors go to the log and the pass starts again; EINTR is not logged.
    const int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0) {
      if (errno != EINTR) Error(std::string("poll: ") + strerror(errno));
      continue;
    }
    if (rc == 0) continue;
    now = SteadyNowMs();
    if ((fds[0].revents & POLLIN) != 0) Accept(now);
    if (udp >= 0 && (fds[1].revents & POLLIN) != 0) ReadUdp();
    // Connections accepted just now are not in fds; index by the first ones only.
    for (size_t i = 2; i < fds.size(); ++i) {
      // Connections are not erased until the next Reap, so the first fds.size() - 2 entries are
      // still the ones polled, even after Accept appended new ones.
      Connection& c = connections[i - 2];
      if (c.dead) continue;
      const short re = fds[i].revents;
      // A waiting connection is not read, but a hang-up or error still ends it, so the activation
      // it waits on is dropped.
      if (c.pending) {
        if ((re & (POLLHUP | POLLERR)) != 0) c.dead = true;
      } else if ((re & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Read(c, now);
      }
      if (!c.dead && (re & POLLOUT) != 0) Flush(c);
    }
  }
}

// Accepts up to 16 connections in one pass; EAGAIN and any error other than those below end the
// pass until poll reports the listener again.
void DoipEntity::Impl::Accept(uint64_t now) {
  for (int i = 0; i < kAcceptsPerPass; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // Retried in the same loop, and each retry uses one of the 16 tries.
      if (e == EINTR || e == ECONNABORTED) continue;
      // Out of descriptors or memory: the listener is left out of poll for acceptBackoffMs; other
      // errors only end this pass.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        acceptPausedUntilMs = now + config.acceptBackoffMs;
        Count([](DoipEntityStats& s) { ++s.acceptFailures; });
        Error("accept: " + std::string(strerror(e)) + "; listener paused for " +
              std::to_string(config.acceptBackoffMs) + " ms");
      }
      return;
    }
    // The constructor makes maxConnections larger than maxTesters, so even with every tester
    // registered a socket is left where another can ask for activation.
    if (LiveConnections() >= config.maxConnections) {
      // Counted before the close, so a tester that sees the close sees the count.
      Count([](DoipEntityStats& s) { ++s.connectionsRefused; });
      Error("connection refused: " + std::to_string(config.maxConnections) +
            " connections are open");
      ::close(fd);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    Connection c;
    c.id = nextConnectionId++;
    c.fd = fd;
    c.openedMs = now;
    c.lastRxMs = now;
    connections.push_back(std::move(c));
    Count([](DoipEntityStats& s) { ++s.connectionsAccepted; });
    Publish();
  }
}

// kReadsPerPass is 1, so this is a single recv per poll pass; the loop also retries after EINTR.
void DoipEntity::Impl::Read(Connection& c, uint64_t now) {
  uint8_t buf[kReadChunk];
  for (int i = 0; i < kReadsPerPass; ++i) {
    if (c.dead || c.closeAfterFlush || c.pending) return;
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      c.lastRxMs = now;
      c.in.insert(c.in.end(), buf, buf + n);
      // Parsed at once: the buffer keeps only the incomplete rest.
      batching = c.id;
      Parse(c, now);
      batching = 0;
      if (!c.dead && !c.out.empty()) Flush(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No data yet: wait for the next poll. A return of 0 (orderly close) or any other error falls
    // through to mark the connection dead.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Closed by the tester, or reset: every whole message has been handled already.
    c.dead = true;
    return;
  }
}

// Sends as much as the socket takes, then removes the sent prefix; on EAGAIN the rest waits for
// POLLOUT, which poll asks for while out is not empty.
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

// The buffers are freed at once, not at Reap, and Queue and Flush skip the connection from now on.
void DoipEntity::Impl::OverBudget(Connection& c) {
  Error("connection closed: more than " + std::to_string(config.maxQueuedBytes) +
        " bytes of answers not taken by the tester");
  c.dead = true;
  Bytes().swap(c.out);
  Bytes().swap(c.in);
  Publish();  // before the count, so the two agree for an observer
  Count([](DoipEntityStats& s) { ++s.connectionsOverBudget; });
}

// The budget counts bytes waiting to be sent, answers not yet due and the new bytes: with a budget
// of 4096, 4000 waiting and 100 new, the connection is closed. Outside a batch the bytes are sent
// at once.
void DoipEntity::Impl::Queue(Connection& c, const Bytes& bytes) {
  if (c.dead) return;
  if (c.out.size() + c.scheduledBytes + bytes.size() > config.maxQueuedBytes) {
    OverBudget(c);
    return;
  }
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  if (c.id != batching) Flush(c);
}

// Input still buffered is dropped, so nothing after the closing message is handled.
void DoipEntity::Impl::CloseAfterFlush(Connection& c) {
  c.closeAfterFlush = true;
  c.in.clear();
  if (c.out.empty()) c.dead = true;
}

// Queues the NACK before CloseAfterFlush, so the tester gets it before the close.
void DoipEntity::Impl::GenericNack(Connection& c, uint8_t code, bool close) {
  Send(c, kGenericNack, Bytes{code});
  Count([](DoipEntityStats& s) { ++s.genericNacks; });
  if (close) CloseAfterFlush(c);
}

// pos walks over whole messages in c.in; only the bytes before pos are erased at the end, so a
// message split over reads is parsed once all of it has arrived.
void DoipEntity::Impl::Parse(Connection& c, uint64_t now) {
  size_t pos = 0;
  while (!c.closeAfterFlush && !c.dead && !c.pending) {
    if (c.discard > 0) {
      // Example: a 5000-byte payload refused when 1000 bytes follow the header in this read drops
      // those 1000 and leaves discard at 4000 for the following reads.
      const size_t drop = static_cast<size_t>(std::min<uint64_t>(c.discard, c.in.size() - pos));
      pos += drop;
      c.discard -= drop;
      if (c.discard > 0) break;
    }
    // Waits for a whole header before looking at the version.
    if (c.in.size() - pos < kHeader) break;
    const uint8_t* h = c.in.data() + pos;
    if (!SupportedVersion(h)) {
      char text[96];
      std::snprintf(text, sizeof(text),
                    "header with protocol version 0x%02X / 0x%02X; closing the connection", h[0],
                    h[1]);
      Error(text);
      GenericNack(c, kIncorrectPattern, true);
      return;
    }
    const uint16_t type = Be16(h + 2);
    const uint32_t len = Be32(h + 4);
    // Too large, but no larger than maxDiscardBytes: NACKed and skipped. Larger than that: NACKed
    // and the connection is closed.
    if (len > MaxPayload()) {
      // Refused and skipped: the socket stays open for the tester's next message.
      const bool close = len > config.maxDiscardBytes;
      Error("message of " + std::to_string(len) + " payload bytes is too large" +
            (close ? "; closing the connection" : "; its payload is dropped"));
      GenericNack(c, kMessageTooLarge, close);
      if (close) return;
      c.version = h[0];
      c.discard = len;
      // Only the header is consumed here; the payload is dropped through discard at the top of the
      // loop.
      pos += kHeader;
      continue;
    }
    // Waits until the whole payload is buffered.
    if (c.in.size() - pos < kHeader + len) break;
    c.version = h[0];
    const uint8_t* p = h + kHeader;
    switch (type) {
      case kRoutingActivationRequest:
        HandleRoutingActivation(c, p, len, now);
        break;
      case kDiagnosticMessage:
        HandleDiagnostic(c, p, len, now);
        break;
      case kAliveCheckRequest:
        // A tester's keep-alive: answered with the entity's logical address.
        if (len != 0) {
          GenericNack(c, kInvalidPayloadLength, true);
        } else {
          Bytes payload;
          Put16(payload, config.logicalAddress);
          Send(c, kAliveCheckResponse, payload);
          Count([](DoipEntityStats& s) { ++s.aliveCheckRequestsAnswered; });
        }
        break;
      // Any two-byte answer clears the open check, whatever address it carries; that address is
      // only recorded in the counters.
      case kAliveCheckResponse:
        if (len != 2) {
          GenericNack(c, kInvalidPayloadLength, true);
        } else {
          c.aliveDeadlineMs.reset();
          Count([p](DoipEntityStats& s) {
            ++s.aliveCheckResponses;
            s.lastAliveCheckAddress = Be16(p);
          });
        }
        break;
      // The message is NACKed but the connection stays open, and its payload is skipped by the pos
      // step below.
      default:
        Error("unknown payload type " + std::to_string(type));
        GenericNack(c, kUnknownPayloadType, false);
        break;
    }
    pos += kHeader + len;
  }
  // A closing or dead connection has had its input cleared, and min keeps the erase inside the
  // buffer. When a routing activation is left pending, the bytes after it stay in c.in until
  // CheckTimers resolves it and parses again.
  if (!c.closeAfterFlush && !c.dead) {
    c.in.erase(c.in.begin(),
               c.in.begin() + static_cast<std::ptrdiff_t>(std::min(pos, c.in.size())));
  }
}

// At most one check per socket is open at a time; a second call while one runs neither sends nor
// moves the deadline.
void DoipEntity::Impl::StartAliveCheck(Connection& c, uint64_t now) {
  if (c.aliveDeadlineMs) return;  // one is running
  c.aliveDeadlineMs = now + config.aliveCheckTimeoutMs;
  Send(c, kAliveCheckRequest, {});
  Count([](DoipEntityStats& s) { ++s.aliveCheckRequestsSent; });
}

void DoipEntity::Impl::HandleRoutingActivation(Connection& c, const uint8_t* p, uint32_t len,
                                               uint64_t now) {
  // 7 bytes, or 11 when the request carries the OEM field; only an 11-byte request gets the
  // 13-byte answer with that field.
  if (len != 7 && len != 11) {
    Error("routing activation request with payload length " + std::to_string(len));
    GenericNack(c, kInvalidPayloadLength, true);
    return;
  }
  const uint16_t source = Be16(p);
  const uint8_t type = p[2];
  const bool oem = len == 11;
  uint8_t code;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Taken once under the lock, so a setter racing with this request changes only later
    // activations.
    code = raCode;
  }
  // Default, WWH-OBD and central security are the activation types defined.
  if (!KnownTester(source)) {
    Error("routing activation from unknown source address " + Hex4(source));
    code = kRaUnknownSource;
  } else if (type != 0x00 && type != 0x01 && type != 0xE0) {
    char text[64];
    std::snprintf(text, sizeof(text), "unsupported routing activation type 0x%02X", type);
    Error(text);
    code = kRaUnsupportedType;
  } else if (code == kRaSuccess) {
    if (c.tester && *c.tester != source) {
      // A socket keeps the first source it registered; another source on it is refused, and
      // ClosesSocket closes the socket.
      code = kRaDifferentSource;
    } else if (!c.tester) {
      // The source may already be registered elsewhere, or all sockets may be taken:
      // then the registered sockets get an alive check, and the answer waits for it.
      bool sameSource = false;
      size_t registered = 0;
      for (Connection& o : connections) {
        if (o.dead || !o.tester || o.id == c.id) continue;
        ++registered;
        if (*o.tester == source) sameSource = true;
      }
      // Example: maxTesters 2, with 0x0E01 and 0x0E02 registered elsewhere. A new 0x0E03 sends
      // alive checks to both and waits. A new request from 0x0E01 checks only the socket holding
      // 0x0E01.
      if (sameSource || registered >= config.maxTesters) {
        for (Connection& o : connections) {
          if (o.dead || !o.tester || o.id == c.id) continue;
          if (!sameSource || *o.tester == source) StartAliveCheck(o, now);
        }
        c.pending = PendingActivation{source, oem, sameSource, now + config.aliveCheckTimeoutMs};
        return;
      }
      // Registered at once, and a repeat request from the same source on the same socket succeeds
      // again without a check.
      c.tester = source;
    }
  }
  AnswerActivation(c, source, code, oem);
}

// Decides a waiting routing activation once the alive checks it started have an
// outcome; true when it was answered.
bool DoipEntity::Impl::ResolveActivation(Connection& c, uint64_t now) {
  // a refers into c.pending, so source and oem are copied out before the reset below destroys it.
  const PendingActivation& a = *c.pending;
  size_t registered = 0;
  bool waiting = false;
  bool sameSourceAlive = false;
  for (const Connection& o : connections) {
    if (o.dead || !o.tester || o.id == c.id) continue;
    if (a.sameSource && *o.tester != a.source) continue;
    ++registered;
    if (o.aliveDeadlineMs) waiting = true;
    if (*o.tester == a.source) sameSourceAlive = true;
  }
  uint8_t code;
  // For the same source, success once the socket holding it is gone; otherwise, success once fewer
  // than maxTesters others are registered. A socket that failed its check was marked dead earlier
  // in the same CheckTimers call, so it no longer counts here.
  if (a.sameSource ? !sameSourceAlive : registered < config.maxTesters) {
    code = kRaSuccess;
  } else if (!waiting || now > a.deadlineMs) {
    code = a.sameSource ? kRaSourceActiveElsewhere : kRaAllSocketsTaken;
  } else {
    return false;
  }
  const uint16_t source = a.source;
  const bool oem = a.oem;
  c.pending.reset();
  if (code == kRaSuccess) c.tester = source;
  AnswerActivation(c, source, code, oem);
  return true;
}

void DoipEntity::Impl::AnswerActivation(Connection& c, uint16_t source, uint8_t code, bool oem) {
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
  // Tester and entity address, the code, 4 reserved bytes and the OEM field when asked.
  Bytes payload(oem ? 13 : 9, 0x00);
  payload[0] = static_cast<uint8_t>(source >> 8);
  payload[1] = static_cast<uint8_t>(source);
  payload[2] = static_cast<uint8_t>(config.logicalAddress >> 8);
  payload[3] = static_cast<uint8_t>(config.logicalAddress);
  payload[4] = code;
  Send(c, kRoutingActivationResponse, payload);
  if (ClosesSocket(code)) CloseAfterFlush(c);
}

void DoipEntity::Impl::HandleDiagnostic(Connection& c, const uint8_t* p, uint32_t len,
                                        uint64_t now) {
  // Fewer than 5 bytes means two addresses and no UDS byte; that closes the connection.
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
  // Functional either by the tester's functional source address, or (the standard's
  // way) by the functional target address.
  const bool functionalTarget = config.functionalTargetAddress != 0 &&
                                target == config.functionalTargetAddress &&
                                target != config.logicalAddress;
  const bool functionalSource = source == config.functionalTesterAddress;
  std::optional<uint8_t> nack;
  // The first check that fails decides the NACK, so an unregistered source is reported even when
  // the target is also wrong; a configured NACK applies only to otherwise valid messages.
  if (config.requireRoutingActivation &&
      (!c.tester || (source != *c.tester && !functionalSource))) {
    nack = kNackInvalidSource;
  } else if (target != config.logicalAddress && !functionalTarget) {
    nack = kNackUnknownTarget;
  } else if (udsLength > config.maxRequestLength) {
    nack = kNackTooLarge;
  } else if (configuredNack) {
    nack = configuredNack;
  }
  // The acknowledgement comes from the addressed target back to the source.
  const uint8_t code = nack.value_or(0x00);
  // The one-byte code is 0x00 for a positive acknowledgement.
  Queue(c, DiagnosticMessage(c.version, nack ? kDiagnosticNack : kDiagnosticAck, target, source,
                             &code, 1));
  Count([&nack](DoipEntityStats& s) {
    if (nack) {
      ++s.negativeAcks;
      s.lastNackCode = *nack;
    } else {
      ++s.positiveAcks;
    }
  });
  if (nack) {
    // A socket that sends from a source it has not registered is closed.
    if (*nack == kNackInvalidSource) CloseAfterFlush(c);
    return;
  }
  // Queue can close the connection through OverBudget; then the request is not given to the
  // server.
  if (c.dead) return;

  std::vector<TimedResponse> answers;
  try {
    // An exception from the server is logged and the tester gets only the acknowledgement, no
    // answer.
    answers = server.Handle(Bytes(uds, uds + udsLength), functionalSource || functionalTarget,
                            now);
  } catch (const std::exception& e) {
    Error(std::string("UDS server: ") + e.what());
    return;
  }
  // Every answer is wrapped and scheduled at now plus its delay. The budget check counts answers
  // already scheduled, so a long list can close the connection partway through.
  for (TimedResponse& r : answers) {
    Bytes m = DiagnosticMessage(c.version, kDiagnosticMessage, config.logicalAddress, source,
                                r.data.data(), r.data.size());
    if (c.out.size() + c.scheduledBytes + m.size() > config.maxQueuedBytes) {
      OverBudget(c);
      return;
    }
    c.scheduledBytes += m.size();
    scheduled.push({now + r.delayMs, nextSeq++, c.id, std::move(m)});
  }
  // Answers with no delay are moved to out at once; while the connection is batching, they leave
  // in the same send as the acknowledgement.
  SendDue(now);
}

void DoipEntity::Impl::SendDue(uint64_t now) {
  while (!scheduled.empty() && scheduled.top().dueMs <= now) {
    Scheduled s = scheduled.top();
    scheduled.pop();
    // Answers of a connection that has closed or died are dropped; scheduledBytes is lowered
    // before Queue, so the budget check does not count them twice.
    Connection* c = Find(s.connection);
    if (c == nullptr) continue;  // the tester has gone
    c->scheduledBytes -= s.bytes.size();
    Queue(*c, s.bytes);
    Count([](DoipEntityStats& st) { ++st.responsesSent; });
  }
}

// Each queued request sends one alive check to every live connection, registered or not; two calls
// give each two checks. These set no deadline, so a socket that stays silent after them is not
// closed.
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
      Send(c, kAliveCheckRequest, {});
      Count([](DoipEntityStats& s) { ++s.aliveCheckRequestsSent; });
    }
  }
}

void DoipEntity::Impl::CheckTimers(uint64_t now) {
  for (Connection& c : connections) {
    if (c.dead) continue;
    // Only a check started for a routing activation has a deadline; missing it frees the socket,
    // and its registered tester with it.
    if (c.aliveDeadlineMs && now >= *c.aliveDeadlineMs) {
      Error("tester " + Hex4(c.tester.value_or(0)) +
            " did not answer the alive check; its socket is freed");
      Count([](DoipEntityStats& s) { ++s.silentTestersFreed; });
      c.dead = true;
      continue;
    }
    // Without required routing activation a socket may rightly never activate.
    const bool initial = config.requireRoutingActivation && !c.tester && !c.pending &&
                         now - c.openedMs >= config.initialInactivityMs;
    const bool general = now - c.lastRxMs >= config.generalInactivityMs;
    // A socket already closing is not timed out, so it keeps the time to send its last answer.
    if ((initial || general) && !c.closeAfterFlush) {
      Error(std::string(initial ? "no routing activation" : "no data") + " within " +
            std::to_string(initial ? config.initialInactivityMs : config.generalInactivityMs) +
            " ms; closing the connection");
      Count([](DoipEntityStats& s) { ++s.connectionsTimedOut; });
      c.dead = true;
    }
  }
  // Runs after every timeout above, so sockets found dead in this pass no longer count; a resolved
  // activation parses any input that waited behind it.
  for (Connection& c : connections) {
    if (!c.dead && c.pending && ResolveActivation(c, now)) Parse(c, now);
  }
}

// Closes descriptors of dead connections, then erases them. The buffered peak counts vector
// capacity, so memory that is kept but empty is counted too.
void DoipEntity::Impl::Reap() {
  size_t buffered = 0;
  for (Connection& c : connections) {
    if (c.dead && c.fd >= 0) {
      ::close(c.fd);
      c.fd = -1;
    }
    buffered += c.in.capacity() + c.out.capacity() + c.scheduledBytes;
  }
  std::erase_if(connections, [](const Connection& c) { return c.dead; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    stats.peakBufferedBytes = std::max(stats.peakBufferedBytes, buffered);
  }
  Publish();
}

// Built outside the lock, because only the worker touches the connections; the lock is held just
// to swap in the results.
void DoipEntity::Impl::Publish() {
  std::vector<uint16_t> testers;
  for (const Connection& c : connections) {
    if (!c.dead && c.tester) testers.push_back(*c.tester);
  }
  const size_t live = LiveConnections();
  std::lock_guard<std::mutex> lock(mutex);
  connectionCount = live;
  activeTesters = std::move(testers);
}

// Datagrams longer than 1500 bytes are truncated by recvfrom; any error, EAGAIN included, ends
// this pass.
void DoipEntity::Impl::ReadUdp() {
  uint8_t buf[1500];
  for (int i = 0; i < kDatagramsPerPass; ++i) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n =
        ::recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;
    AnswerUdp(buf, static_cast<size_t>(n), from, fromLen);
  }
}

// Each reply goes to the sender's address; failures of sendto are not checked.
void DoipEntity::Impl::AnswerUdp(const uint8_t* buf, size_t n, const sockaddr_in& from,
                                 socklen_t fromLen) {
  if (n < kHeader) return;  // not even a header: nothing to answer to
  const bool identification = Be16(buf + 2) >= kVehicleIdentRequest &&
                              Be16(buf + 2) <= kVehicleIdentRequestVin;
  // The default version is 0xFF with 0x00 as the second byte, and only vehicle identification
  // requests may use it; their answers are sent with 0x02.
  const bool defaultVersion = buf[0] == kVersionDefault && buf[1] == 0x00;
  // Answers go out in the request's version; the default version gets the entity's own.
  const uint8_t version = defaultVersion ? kVersion2012 : buf[0];
  const auto reply = [&](uint16_t type, const Bytes& payload) {
    const Bytes m = Message(version, type, payload);
    ::sendto(udp, m.data(), m.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
             fromLen);
  };
  const auto nack = [&](uint8_t code, const std::string& why) {
    Error("UDP: " + why);
    reply(kGenericNack, Bytes{code});
    Count([](DoipEntityStats& s) { ++s.genericNacks; });
  };
  if (!SupportedVersion(buf) && !(defaultVersion && identification)) {
    nack(kIncorrectPattern, "header with an unsupported protocol version");
    return;
  }
  const uint16_t type = Be16(buf + 2);
  const uint32_t len = Be32(buf + 4);
  // The payload length in the header is checked against what one 1500-byte datagram can carry;
  // lengthIs then compares it with the bytes actually received.
  if (len > 1500 - kHeader) {
    nack(kMessageTooLarge, "message of " + std::to_string(len) + " payload bytes");
    return;
  }
  const uint8_t* p = buf + kHeader;
  const auto lengthIs = [&](uint32_t expected) {
    if (len == expected && n - kHeader == expected) return true;
    nack(kInvalidPayloadLength, "payload type " + Hex4(type) + " with payload length " +
                                    std::to_string(len));
    return false;
  };
  switch (type) {
    case kVehicleIdentRequest:
    case kVehicleIdentRequestEid:
    case kVehicleIdentRequestVin: {
      // 0 bytes for the plain request, 6 for the EID form and 17 for the VIN form.
      const uint32_t expected = type == kVehicleIdentRequest ? 0 : type == kVehicleIdentRequestEid ? 6 : 17;
      if (!lengthIs(expected)) return;
      // A request naming another EID or VIN gets no answer and no NACK.
      if (type == kVehicleIdentRequestEid && !std::equal(config.eid.begin(), config.eid.end(), p)) {
        return;
      }
      if (type == kVehicleIdentRequestVin && !std::equal(config.vin.begin(), config.vin.end(), p)) {
        return;
      }
      // VIN, logical address, EID, GID, then two status bytes.
      Bytes payload(config.vin.begin(), config.vin.end());
      Put16(payload, config.logicalAddress);
      payload.insert(payload.end(), config.eid.begin(), config.eid.end());
      payload.insert(payload.end(), config.gid.begin(), config.gid.end());
      payload.push_back(0x00);  // no further action required
      payload.push_back(0x00);  // VIN/GID synchronised
      Count([](DoipEntityStats& s) { ++s.vehicleIdentRequests; });
      reply(kVehicleAnnouncement, payload);
      return;
    }
    case kEntityStatusRequest: {
      if (!lengthIs(0)) return;
      size_t open;
      {
        std::lock_guard<std::mutex> lock(mutex);
        open = connectionCount;
      }
      Bytes payload;
      payload.push_back(0x01);  // node type: DoIP node
      // Both counts are capped at 255 to fit their single byte; the open count is the one last
      // published by the worker.
      payload.push_back(static_cast<uint8_t>(std::min<size_t>(config.maxTesters, 255)));
      payload.push_back(static_cast<uint8_t>(std::min<size_t>(open, 255)));
      Put32(payload, config.maxRequestLength);  // largest request it can take
      Count([](DoipEntityStats& s) { ++s.entityStatusRequests; });
      reply(kEntityStatusResponse, payload);
      return;
    }
    case kPowerModeRequest:
      if (!lengthIs(0)) return;
      Count([](DoipEntityStats& s) { ++s.powerModeRequests; });
      reply(kPowerModeResponse, Bytes{0x01});  // ready
      return;
    default:
      nack(kUnknownPayloadType, "unknown payload type " + Hex4(type));
      return;
  }
}

// Checks the config before any socket is opened, so an invalid one throws without leaving a
// descriptor behind.
DoipEntity::DoipEntity(UdsServer& server, DoipEntityConfig config)
    : impl_(std::make_unique<Impl>(server, std::move(config))) {
  Impl& d = *impl_;
  if (d.config.vin.size() != 17) {
    throw std::invalid_argument("ecusim DoIP: the VIN must have 17 characters");
  }
  if (d.config.maxTesters == 0) throw std::invalid_argument("ecusim DoIP: maxTesters is 0");
  if (d.config.testerAddressMin > d.config.testerAddressMax) {
    throw std::invalid_argument("ecusim DoIP: tester address range " +
                                Hex4(d.config.testerAddressMin) + ".." +
                                Hex4(d.config.testerAddressMax) + " is empty");
  }
  if (d.config.maxConnections <= d.config.maxTesters) {
    throw std::invalid_argument(
        "ecusim DoIP: maxConnections must be above maxTesters (a socket for the next tester)");
  }
  // A TransferData block the server announces must fit in one diagnostic message.
  if (server.MaxBlockLength() > d.config.maxRequestLength) {
    throw std::invalid_argument("ecusim DoIP: block length " +
                                std::to_string(server.MaxBlockLength()) +
                                " is above the request limit of " +
                                std::to_string(d.config.maxRequestLength) + " bytes");
  }
  d.raCode = d.config.routingActivationResponseCode;
  d.nackCode = d.config.diagnosticNackCode;
  d.listener = BoundSocket(SOCK_STREAM, d.config.address, d.config.port);
  if (::listen(d.listener, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(d.listener);
    throw std::runtime_error("ecusim DoIP: cannot listen on " +
                             Endpoint(d.config.address, d.config.port) + ": " + strerror(e));
  }
  // With port 0 this is the port the system chose. UDP binds the configured port separately, so it
  // may get a different port, which UdpPort reports.
  d.port = LocalPort(d.listener);
  if (d.config.udpDiscovery) {
    try {
      // A failing UDP bind closes the listener before rethrowing, so a failed constructor leaves
      // no socket open.
      d.udp = BoundSocket(SOCK_DGRAM, d.config.address, d.config.port);
    } catch (...) {
      ::close(d.listener);
      throw;
    }
    d.udpPort = LocalPort(d.udp);
  }
  // Started last, after every field it reads is set.
  d.worker = std::thread([&d] { d.Run(); });
}

DoipEntity::~DoipEntity() {
  Impl& d = *impl_;
  // The worker is joined before any descriptor is closed, so it never polls or writes a closed
  // one.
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

// Only queues the request for the worker; the count returned is the last published one, so the
// number that actually get a check can differ by the time the worker sends.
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

// A copy made under the lock, so all counters come from one moment.
DoipEntityStats DoipEntity::Stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats;
}

std::vector<std::string> DoipEntity::Errors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return {impl_->errors.begin(), impl_->errors.end()};
}

}  // namespace ecusim
