/*
 * Builds DoIP frames and drives a simulated DoIP entity over loopback TCP for load tests.
 * DoipMessage lays out the 8-byte header (version, its bitwise inverse, big-endian type,
 * big-endian payload length), and the activation and diagnostic builders wrap their payloads in
 * it. DoipMessageReader keeps received bytes and cuts whole messages out by the header's length
 * field. DoipFlooder runs its own thread that reconnects, activates routing and then writes
 * batched requests without reading. RunDoipRoundTrips activates once and then sends requests one
 * at a time, awaiting an acknowledgement and a positive answer for each.
 */
#include "tools/ecusim/DoipLoad.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

namespace ecusim {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Largest payload length the reader accepts from a header (16 MiB); a larger length field ends the
// stream as Closed instead of buffering toward it.
constexpr size_t kMaxPayload = 1 << 24;

// Message type from header bytes 2 and 3, big-endian; the message must hold at least 4 bytes.
uint16_t Type(const Bytes& m) {
  return static_cast<uint16_t>((m[2] << 8) | m[3]);
}

}  // namespace

// Example: type 0x8001 with a 7-byte payload and version 2 gives 02 FD 80 01 00 00 00 07, then the
// payload.
Bytes DoipMessage(uint16_t type, const Bytes& payload, uint8_t version) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes m(8 + payload.size());
  m[0] = version;
  m[1] = static_cast<uint8_t>(~version);
  m[2] = static_cast<uint8_t>(type >> 8);
  m[3] = static_cast<uint8_t>(type);
  // Length bytes 4 to 7, most significant first: i = 0 shifts by 24, i = 3 by 0.
  for (int i = 0; i < 4; ++i) m[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), m.begin() + 8);
  return m;
}

// Routing activation request (type 0x0005): 2-byte source address, the activation type, then four
// zero bytes.
Bytes DoipActivation(uint16_t source, uint8_t type, uint8_t version) {
  return DoipMessage(0x0005,
                     {static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source), type, 0, 0,
                      0, 0},
                     version);
}

// Diagnostic message payload: source and target addresses big-endian, then the UDS bytes; sent
// with the default protocol version.
Bytes DoipDiagnostic(uint16_t source, uint16_t target, const Bytes& uds) {
  Bytes p(4 + uds.size());
  p[0] = static_cast<uint8_t>(source >> 8);
  p[1] = static_cast<uint8_t>(source);
  p[2] = static_cast<uint8_t>(target >> 8);
  p[3] = static_cast<uint8_t>(target);
  std::copy(uds.begin(), uds.end(), p.begin() + 4);
  return DoipMessage(0x8001, p);
}

// The returned descriptor belongs to the caller, who must close it. Failures of either setsockopt
// are ignored; only socket or connect failing gives -1.
int ConnectLoopback(uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
    // partial send loops on the rest, and 0 or less counts as a broken connection.
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A message already buffered is returned before the socket is touched, so several messages
// arriving in one recv come out on successive calls. Example: 20 buffered bytes whose length field
// is 4 give a 12-byte message and leave 8 bytes. The timeout bounds the whole call, not each recv.
DoipMessageReader::Result DoipMessageReader::Next(Bytes& message, uint32_t timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (buffer_.size() >= 8) {
      const size_t len = (size_t{buffer_[4]} << 24) | (size_t{buffer_[5]} << 16) |
                         (size_t{buffer_[6]} << 8) | buffer_[7];
      if (len > kMaxPayload) return Result::Closed;  // not a stream this reader can follow
      if (buffer_.size() >= 8 + len) {
        message.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(8 + len));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(8 + len));
        return Result::Message;
      }
    }
    // Remaining time is recomputed every round so a run of partial reads cannot stretch past the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return Result::Timeout;
    pollfd p{fd_, POLLIN, 0};
    // A poll error and a poll timeout are both reported as Timeout.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return Result::Timeout;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // An orderly close (0) or a recv error reports Closed; a partial message stays in buffer_.
    if (n <= 0) return Result::Closed;
    buffer_.insert(buffer_.end(), buf, buf + n);
  }
}

// thread_ is declared after the atomics, so they are initialized before Run starts on the new
// thread.
DoipFlooder::DoipFlooder(uint16_t port, uint16_t source, uint16_t target, uint32_t limitMs)
    : thread_([this, port, source, target, limitMs] { Run(port, source, target, limitMs); }) {}

// Stop only sets the flag; Run notices it within the 10 ms poll or sleep, or after an activation
// wait of up to 2000 ms, so the join can take that long.
DoipFlooder::~DoipFlooder() {
  Stop();
  thread_.join();
}

void DoipFlooder::Stop() {
  stop_ = true;
}

void DoipFlooder::Run(uint16_t port, uint16_t source, uint16_t target, uint32_t limitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  Bytes batch;
  // One request is 15 bytes (8 header, 4 addresses, 3 UDS), so the batch is 15000 bytes.
  const Bytes one = DoipDiagnostic(source, target, {0x22, 0xF1, 0x90});
  for (int i = 0; i < 1000; ++i) batch.insert(batch.end(), one.begin(), one.end());
  while (!stop_.load() && Clock::now() < end) {
    // A 4096-byte receive buffer makes the unread answers back up into the entity quickly.
    const int fd = ConnectLoopback(port, 4096);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ++connections_;
    // The activation answer is the only thing ever read.
    DoipMessageReader reader(fd);
    Bytes answer;
    // Any message arriving within 2000 ms counts as the activation answer; its type and code are
    // not checked.
    if (SendAll(fd, DoipActivation(source)) &&
        reader.Next(answer, 2000) == DoipMessageReader::Result::Message) {
      while (!stop_.load() && Clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        // The 10 ms poll bounds how long a full socket delays the next check of the stop flag and
        // deadline.
        if (::poll(&p, 1, 10) <= 0) continue;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
        // Non-blocking send of the whole batch; a partial write is counted by the bytes it took.
        const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed by the entity
        if (n > 0) bytesSent_ += static_cast<uint64_t>(n);
      }
    }
    ::close(fd);
  }
}

// A failed connect or activation marks all count requests failed. Activation must answer with type
// 0x0006 and response code 0x10 at byte 12, the payload offset after the two addresses.
DoipRoundTrips RunDoipRoundTrips(uint16_t port, uint16_t source, uint16_t target,
                                 uint32_t count, uint32_t timeoutMs) {
  DoipRoundTrips r;
  // Counts every failure but keeps only the first reason.
  const auto fail = [&r](const std::string& why) {
    ++r.failed;
    if (r.firstError.empty()) r.firstError = why;
  };
  const int fd = ConnectLoopback(port, 0);
  if (fd < 0) {
    r.failed = count;
    r.firstError = "cannot connect";
    return r;
  }
  DoipMessageReader reader(fd);
  Bytes m;
  // Each call overwrites m, so m is read right after the call that filled it.
  const auto next = [&] { return reader.Next(m, timeoutMs) == DoipMessageReader::Result::Message; };
  if (!SendAll(fd, DoipActivation(source)) || !next() || Type(m) != 0x0006 ||
      m.size() < 13 || m[12] != 0x10) {
    ::close(fd);
    r.failed = count;
    r.firstError = "routing activation failed";
    return r;
  }
  const Bytes request = DoipDiagnostic(source, target, {0x22, 0xF1, 0x90});
  // A send failure ends the loop: with count 5 and a failure at i = 2, at most two are answered,
  // one failed, and the rest counted in neither.
  for (uint32_t i = 0; i < count; ++i) {
    if (!SendAll(fd, request)) {
      fail("send failed");
      break;
    }
    bool acked = false;
    bool answered = false;
    // Alive checks may come in between; they are answered.
    while (!answered) {
      if (!next()) break;
      const uint16_t type = Type(m);
      // An alive check request (0x0007) is answered with 0x0008 carrying the source address, and
      // the wait goes on.
      if (type == 0x0007) {
        SendAll(fd, DoipMessage(0x0008, {static_cast<uint8_t>(source >> 8),
                                     static_cast<uint8_t>(source)}));
      } else if (type == 0x8002) {
        acked = true;
      } else if (type == 0x8001 && acked && m.size() > 12 && m[12] == 0x62) {
        answered = true;
      } else {
        // Any other message, such as a negative acknowledgement or a 0x7F answer, ends the wait as
        // a failure.
        break;
      }
    }
    if (answered) {
      ++r.answered;
    } else {
      fail("request " + std::to_string(i) + " not answered");
    }
  }
  ::close(fd);
  return r;
}

// Reads whitespace-separated tokens; after each non-matching key the rest of its line is skipped,
// and the number after "VmHWM:" is returned. 0 when the file cannot be read or has no such key.
uint64_t PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace ecusim
