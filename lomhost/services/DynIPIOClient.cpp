/*
 * Client side of TCP and UDP exchanges, holding one TCP connection to a server and one UDP socket.
 * Each sits in a Socket record whose mutex guards the descriptor, peer text, user count and
 * closing and broken flags. Every operation on a socket brackets its use with Acquire and Release.
 * Close marks the socket as closing, shuts it down to wake waiting threads, and waits up to
 * kCloseWait for the users to leave before closing the descriptor. connectMutex_ serializes
 * opening and closing, sendMutex_ serializes TCP sends, configMutex_ guards the bind settings and
 * the last UDP sender, and errorMutex_ guards the last error text.
 */
#include "lomhost/services/DynIPIOClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace lomhost {

namespace {

using Clock = std::chrono::steady_clock;

// Longest single poll, so that a close by another thread is noticed even when the
// kernel does not wake the poll.
constexpr int kSliceMs = 50;
// Longest wait for other threads to leave a socket that is being closed.
constexpr auto kCloseWait = std::chrono::seconds(5);

std::string Endpoint(const std::string& ip, uint16_t port) {
  const std::string host = ip.empty() ? std::string("*") : ip;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// Resolves an address text; "" gives the any-address (passive) of AF_INET.
// IPv4 results are preferred.
bool Resolve(const std::string& ip, uint16_t port, int sockType, Address& out, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = sockType;
  // The service is always decimal port text, so AI_NUMERICSERV skips any service-name lookup.
  hints.ai_flags = AI_NUMERICSERV;
  const char* node = nullptr;
  if (ip.empty()) {
    hints.ai_family = AF_INET;
    // AI_PASSIVE with a null node yields the wildcard address, which is only useful for bind.
    hints.ai_flags |= AI_PASSIVE;
  } else {
    node = ip.c_str();
  }
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(node, service.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    err = "invalid address '" + ip + "': " + gai_strerror(rc);
    return false;
  }
  // When no IPv4 result exists, the first result of any family is used.
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.length = static_cast<socklen_t>(pick->ai_addrlen);
  freeaddrinfo(list);
  return true;
}

std::string AddressText(const sockaddr_storage& a) {
  // INET6_ADDRSTRLEN is large enough for either family's text form.
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return Endpoint(text, ntohs(in->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return Endpoint(text, ntohs(in6->sin6_port));
  }
  // Families other than IPv4 and IPv6 have no text form here.
  return "?";
}

std::string ConnectErrorText(int err, const std::string& target) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused by " + target;
    case ENETUNREACH:
      return "network unreachable: " + target;
    case EHOSTUNREACH:
      return "host unreachable: " + target;
    case ETIMEDOUT:
      return "connection to " + target + " timed out";
    default:
      return "cannot connect to " + target + ": " + ErrnoText(err);
  }
}

}  // namespace

DynIPIOClient::DynIPIOClient(TMPDynIPIODataHandler tcpHandler, TMPDynIPIODataHandler udpHandler)
    : tcpHandler_(std::move(tcpHandler)), udpHandler_(std::move(udpHandler)) {}

// Each Close waits for threads still using the socket, up to kCloseWait, before the object goes
// away.
DynIPIOClient::~DynIPIOClient() {
  Close(tcp_);
  Close(udp_);
}

void DynIPIOClient::SetError(const std::string& text) const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_ = text;
}

std::string DynIPIOClient::LastError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

// Refuses once closing is set, so no new user starts after Close has begun. The peer text is
// copied under the same lock, so it belongs to the returned descriptor. Every successful call must
// be matched by Release.
int DynIPIOClient::Acquire(Socket& s, std::string* peer) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fd < 0 || s.closing) return -1;
  ++s.users;
  if (peer != nullptr) *peer = s.peer;
  return s.fd;
}

// Close's wait predicate only needs the count reaching zero, so that is the only time it is woken.
void DynIPIOClient::Release(Socket& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.users;
  if (s.users == 0) s.idle.notify_all();
}

bool DynIPIOClient::IsClosing(const Socket& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.closing;
}

void DynIPIOClient::MarkBroken(Socket& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  s.broken = true;
}

// The caller must not hold s.mutex. Setting closing first stops new Acquire calls, and wait_for
// releases the mutex while waiting so users can call Release.
void DynIPIOClient::Close(Socket& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.fd < 0) return;
  s.closing = true;
  // Wakes a thread blocked in poll on this socket.
  ::shutdown(s.fd, SHUT_RDWR);
  // Returns false only if users is still above zero after kCloseWait.
  const bool idle = s.idle.wait_for(lock, kCloseWait, [&s] { return s.users == 0; });
  if (idle) {
    ::close(s.fd);
  } else {
    // A user never left: leave the descriptor open rather than close it under it.
    SetError("socket of " + s.peer + " still in use after close; descriptor left open");
  }
  // Reset in both outcomes, so the record reads as not open and a new descriptor can be stored in
  // it.
  s.fd = -1;
  s.closing = false;
  s.broken = false;
  s.peer.clear();
}

// Returns 1 when ready, 0 at the deadline, and -1 when the socket is closing (errno ESHUTDOWN) or
// poll fails. Waiting in slices of kSliceMs means a close is seen within one slice. Example: a
// wait of 120 ms polls about 50, 50 and 20 ms. Error or hang-up events also count as ready, and
// the next send or recv reports them.
int DynIPIOClient::WaitReady(const Socket& s, int fd, short events, uint32_t waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (IsClosing(s)) {
      errno = ESHUTDOWN;
      return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// Only checks that the address resolves and stores the text. It is applied by the next
// ConnectTCPServer and leaves any current connection as it is.
bool DynIPIOClient::SetTCPClientBind(const std::string& ip, uint16_t port) {
  Address a;
  std::string err;
  if (!Resolve(ip, port, SOCK_STREAM, a, err)) {
    SetError("TCP client bind: " + err);
    return false;
  }
  std::lock_guard<std::mutex> lock(configMutex_);
  tcpBindIp_ = ip;
  tcpBindPort_ = port;
  return true;
}

// The old socket is closed under connectMutex_, so AcquireUDP cannot reopen it with the old
// settings at the same time.
bool DynIPIOClient::SetUDPClientBind(const std::string& ip, uint16_t port) {
  Address a;
  std::string err;
  if (!Resolve(ip, port, SOCK_DGRAM, a, err)) {
    SetError("UDP bind: " + err);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    udpBindIp_ = ip;
    udpBindPort_ = port;
  }
  // A socket on the old address is closed; the next UDP use binds the new one.
  std::lock_guard<std::mutex> lock(connectMutex_);
  Close(udp_);
  return true;
}

// Opens the socket if needed and gives up the use at once, so the socket stays open for later
// calls.
bool DynIPIOClient::OpenUDPSocket() {
  const int fd = AcquireUDP();
  if (fd < 0) return false;
  Release(udp_);
  return true;
}

// The fast path skips connectMutex_. The second Acquire under the lock stops two threads from both
// opening a socket.
int DynIPIOClient::AcquireUDP() {
  int fd = Acquire(udp_, nullptr);
  if (fd >= 0) return fd;
  std::lock_guard<std::mutex> connectLock(connectMutex_);
  fd = Acquire(udp_, nullptr);
  if (fd >= 0) return fd;
  std::string bindIp;
  uint16_t bindPort = 0;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    bindIp = udpBindIp_;
    bindPort = udpBindPort_;
  }
  if (!OpenUDP(bindIp, bindPort)) return -1;
  return Acquire(udp_, nullptr);
}

// Both callers hold connectMutex_. Closing first clears any socket left over from an earlier open.
bool DynIPIOClient::OpenUDP(const std::string& ip, uint16_t port) {
  Close(udp_);
  Address local;
  std::string err;
  if (!Resolve(ip, port, SOCK_DGRAM, local, err)) {
    SetError("UDP bind: " + err);
    return false;
  }
  // Non-blocking, so recvfrom and sendto return at once; waits happen in WaitReady, where a close
  // can interrupt them.
  const int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError("cannot create UDP socket: " + ErrnoText(errno));
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
    const int e = errno;
    ::close(fd);
    SetError("cannot bind UDP socket to " + Endpoint(ip, port) + ": " + ErrnoText(e));
    return false;
  }
  // The descriptor is stored only after bind has succeeded, so Acquire never hands out an unbound
  // socket.
  std::lock_guard<std::mutex> lock(udp_.mutex);
  udp_.fd = fd;
  return true;
}

// The existing connection is closed even when the new address turns out to be invalid.
bool DynIPIOClient::ConnectTCPServer(const std::string& ip, uint16_t port, uint32_t timeoutMs) {
  std::lock_guard<std::mutex> connectLock(connectMutex_);
  Close(tcp_);
  const std::string target = Endpoint(ip, port);
  // Rejected here because Resolve would turn an empty address into the any-address.
  if (ip.empty()) {
    SetError("no server address given");
    return false;
  }
  Address remote;
  std::string err;
  if (!Resolve(ip, port, SOCK_STREAM, remote, err)) {
    SetError("cannot connect to " + target + ": " + err);
    return false;
  }
  std::string bindIp;
  uint16_t bindPort = 0;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    bindIp = tcpBindIp_;
    bindPort = tcpBindPort_;
  }

  const int fd = ::socket(remote.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError("cannot create TCP socket: " + ErrnoText(errno));
    return false;
  }
  // The descriptor is not yet stored in tcp_, so fail can close it without going through Close.
  auto fail = [fd, this](const std::string& text) {
    ::close(fd);
    SetError(text);
    return false;
  };
  // With neither an address nor a port configured, the kernel picks the local address and port.
  if (!bindIp.empty() || bindPort != 0) {
    Address local;
    // Only a port is set: bind the wildcard of the server's family, for example in6addr_any for an
    // IPv6 server.
    if (bindIp.empty()) {
      // Any address of the remote's family.
      local.storage.ss_family = static_cast<sa_family_t>(remote.family());
      if (remote.family() == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local.storage);
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(bindPort);
        local.length = sizeof(sockaddr_in6);
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local.storage);
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(bindPort);
        local.length = sizeof(sockaddr_in);
      }
    } else if (!Resolve(bindIp, bindPort, SOCK_STREAM, local, err)) {
      return fail("TCP client bind: " + err);
    }
    // Example: an IPv4 bind address with an IPv6 server cannot be bound to the same socket.
    if (local.family() != remote.family()) {
      return fail("TCP client bind address " + Endpoint(bindIp, bindPort) +
                  " does not match the family of " + target);
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
      return fail("cannot bind TCP client to " + Endpoint(bindIp, bindPort) + ": " +
                  ErrnoText(errno));
    }
  }

  // A non-blocking connect reports EINPROGRESS. Completion shows up as writability, and the
  // outcome is read from SO_ERROR.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote.storage), remote.length) != 0) {
    if (errno != EINPROGRESS) return fail(ConnectErrorText(errno, target));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        return fail("connection to " + target + " timed out after " + std::to_string(timeoutMs) +
                    " ms");
      }
      pollfd p{fd, POLLOUT, 0};
      // No slicing is needed here: the socket is not published yet, so no other thread can close
      // it.
      const int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) return fail(ConnectErrorText(errno, target));
    }
    int soError = 0;
    socklen_t len = sizeof(soError);
    // If reading SO_ERROR itself fails, that call's errno is reported as the connect error.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) return fail(ConnectErrorText(soError, target));
  }
  const int on = 1;
  // Diagnostic messages are small request/response pairs: send them at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  // Published with broken cleared and the peer text that error messages use.
  std::lock_guard<std::mutex> lock(tcp_.mutex);
  tcp_.fd = fd;
  tcp_.broken = false;
  tcp_.peer = target;
  return true;
}

bool DynIPIOClient::DisconnectTCPServer() {
  std::lock_guard<std::mutex> connectLock(connectMutex_);
  Close(tcp_);
  return true;
}

// The connection counts as lost once the peer has closed or reset it; it stays that way until the
// next Close or connect.
bool DynIPIOClient::IsTCPConnected() const {
  std::lock_guard<std::mutex> lock(tcp_.mutex);
  return tcp_.fd >= 0 && !tcp_.closing && !tcp_.broken;
}

bool DynIPIOClient::SendBufferTCP(const uint8_t* data, int32_t size) {
  // A size of 0 with a null pointer is accepted: the loop sends nothing and the call succeeds if
  // connected.
  if (size < 0 || (size > 0 && data == nullptr)) {
    SetError("TCP send: no data");
    return false;
  }
  // Keeps the bytes of two concurrent senders from interleaving on the stream.
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  std::string peer;
  const int fd = Acquire(tcp_, &peer);
  if (fd < 0) {
    SetError("TCP send: not connected");
    return false;
  }
  bool ok = true;
  size_t sent = 0;
  const size_t total = static_cast<size_t>(size);
  // A single deadline covers the whole buffer, not each partial send.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  while (sent < total) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, data + sent, total - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // rc -1 means a close is in progress or poll failed; both are reported as a closed
      // connection.
      const int rc = left > 0 ? WaitReady(tcp_, fd, POLLOUT, static_cast<uint32_t>(left)) : 0;
      if (rc == 1) continue;
      SetError(rc == 0 ? "sending to " + peer + " timed out"
                       : "sending to " + peer + " failed: connection closed");
      ok = false;
      break;
    }
    // Marking the socket broken makes IsTCPConnected false, while the descriptor stays until
    // Close.
    if (e == EPIPE || e == ECONNRESET) {
      MarkBroken(tcp_);
      SetError("connection reset by " + peer);
    } else {
      SetError("sending to " + peer + " failed: " + ErrnoText(e));
    }
    ok = false;
    break;
  }
  Release(tcp_);
  return ok;
}

// size is the buffer capacity on entry and the byte count on return. One recv at most is done, so
// a message may arrive split over several calls.
bool DynIPIOClient::CheckTCPClientRecvResponse(uint32_t waitMs, uint8_t* buffer, int32_t& size) {
  const int32_t capacity = size;
  size = 0;
  if (buffer == nullptr || capacity <= 0) {
    SetError("TCP receive: no room in the receive buffer");
    return false;
  }
  std::string peer;
  const int fd = Acquire(tcp_, &peer);
  if (fd < 0) {
    SetError("TCP receive: not connected");
    return false;
  }
  bool ok = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  // A caller that waits has usually just sent a request: its answer is not there yet,
  // so waiting first spares a receive that would only say so.
  bool waitFirst = waitMs > 0;
  for (;;) {
    if (waitFirst) {
      waitFirst = false;
      // A wait that simply runs out falls through to recv. Example: waitMs 100 with no data waits
      // about 100 ms, recv says EAGAIN, no time is left, and the error reads "no data ... within
      // 100 ms".
      if (WaitReady(tcp_, fd, POLLIN, waitMs) < 0) {
        SetError("receive from " + peer + " ended: connection closed");
        break;
      }
    }
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(capacity), 0);
    if (n > 0) {
      size = static_cast<int32_t>(n);
      ok = true;
      break;
    }
    // A zero return is the peer's orderly shutdown.
    if (n == 0) {
      MarkBroken(tcp_);
      SetError("connection closed by " + peer);
      break;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int rc = left > 0 ? WaitReady(tcp_, fd, POLLIN, static_cast<uint32_t>(left)) : 0;
      if (rc == 1) continue;
      SetError(rc == 0 ? "no data from " + peer + " within " + std::to_string(waitMs) + " ms"
                       : "receive from " + peer + " ended: connection closed");
      break;
    }
    if (e == ECONNRESET) {
      MarkBroken(tcp_);
      SetError("connection reset by " + peer);
    } else {
      SetError("receive from " + peer + " failed: " + ErrnoText(e));
    }
    break;
  }
  Release(tcp_);
  // Called after Release with no lock held, so a handler that sends or closes does not wait on
  // this call's own use of the socket.
  if (ok && tcpHandler_) tcpHandler_(buffer, size);
  return ok;
}

bool DynIPIOClient::SendBufferUDP(const std::string& ip, uint16_t port, const uint8_t* data,
                                  int32_t size) {
  if (size < 0 || (size > 0 && data == nullptr)) {
    SetError("UDP send: no data");
    return false;
  }
  const std::string target = Endpoint(ip, port);
  Address remote;
  std::string err;
  // An empty address is rejected because Resolve would give the any-address.
  if (ip.empty() || !Resolve(ip, port, SOCK_DGRAM, remote, err)) {
    SetError("UDP send to " + target + ": " + (ip.empty() ? "no address given" : err));
    return false;
  }
  // The first UDP use opens and binds the socket with the current bind settings.
  const int fd = AcquireUDP();
  if (fd < 0) return false;  // LastError tells why the socket could not be opened
  const ssize_t n = ::sendto(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&remote.storage), remote.length);
  // errno is saved before Release, whose mutex calls could change it.
  const int e = errno;
  Release(udp_);
  // A full non-blocking buffer (EAGAIN) is reported as a failure; datagrams are not retried.
  if (n != size) {
    SetError("UDP send to " + target +
             " failed: " + (n < 0 ? ErrnoText(e) : std::string("datagram cut short")));
    return false;
  }
  return true;
}

bool DynIPIOClient::CheckUDPRecv(uint32_t waitMs, uint8_t* buffer, int32_t& size) {
  const int32_t capacity = size;
  size = 0;
  if (buffer == nullptr || capacity <= 0) {
    SetError("UDP receive: no room in the receive buffer");
    return false;
  }
  const int fd = AcquireUDP();
  if (fd < 0) return false;
  bool ok = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    // MSG_TRUNC makes recvfrom return the datagram's real length. Example: a 1500-byte datagram
    // into a 1024-byte buffer gives n 1500 and size 1024, sets an error text and still succeeds.
    const ssize_t n = ::recvfrom(fd, buffer, static_cast<size_t>(capacity), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      size = static_cast<int32_t>(std::min<ssize_t>(n, capacity));
      if (n > capacity) {
        SetError("UDP datagram of " + std::to_string(n) + " bytes cut to " +
                 std::to_string(capacity));
      }
      // The sender text is kept under configMutex_ for LastUDPSender.
      std::lock_guard<std::mutex> lock(configMutex_);
      lastUdpSender_ = AddressText(from);
      ok = true;
      break;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int rc = left > 0 ? WaitReady(udp_, fd, POLLIN, static_cast<uint32_t>(left)) : 0;
      if (rc == 1) continue;
      SetError(rc == 0 ? "no UDP datagram within " + std::to_string(waitMs) + " ms"
                       : "UDP receive ended: socket closed");
      break;
    }
    SetError("UDP receive failed: " + ErrnoText(e));
    break;
  }
  Release(udp_);
  if (ok && udpHandler_) udpHandler_(buffer, size);
  return ok;
}

// Reports the port actually bound, which is the kernel's choice when the bind port was 0. Returns
// 0 when no socket is open.
uint16_t DynIPIOClient::UDPLocalPort() const {
  std::lock_guard<std::mutex> lock(udp_.mutex);
  if (udp_.fd < 0) return 0;
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (::getsockname(udp_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

std::string DynIPIOClient::LastUDPSender() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return lastUdpSender_;
}

}  // namespace lomhost
