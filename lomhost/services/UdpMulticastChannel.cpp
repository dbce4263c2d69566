/*
 * Connects a CAN channel to a UDP multicast group, using the msgpack frame maps python-can sends.
 * Open checks the group and port, then builds three descriptors: a receive socket bound to the
 * port and joined to the group, a send socket connected to the group, and an eventfd. It then
 * starts the reader thread. Write encodes a frame with the current wall-clock seconds and sends it
 * under writeMu_. ReadLoop polls the receive socket and the eventfd, uses the sender's address
 * bytes to tell our own echoes from foreign frames, decodes them and passes them to onFrame_.
 * Close wakes and joins the reader before any descriptor is closed.
 */
#include "lomhost/services/UdpMulticastChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <msgpack.hpp>

namespace lomhost {

namespace {

// Timeout of each reader poll in milliseconds; when it expires the loop simply polls again.
constexpr int kPollMs = 500;
// Warnings: this many in a row, then one per interval with the count left out.
constexpr int kWarnBurst = 5;
// Warn starts a new window once this much time has passed since the window opened. Example: with
// six bad datagrams in five seconds, five are logged and the sixth is only counted. The first
// warning of the next window then reports "(1 more skipped...)".
constexpr auto kWarnInterval = std::chrono::seconds(5);
// The receive buffer holds a burst of frames while the bus thread is busy.
constexpr int kReceiveBuffer = 1 << 20;

std::string ErrnoText(int AErr) {
  return std::strerror(AErr);
}

// The address and port a datagram came from, for messages.
std::string SenderText(const sockaddr_storage& AFrom) {
  // "?" remains when inet_ntop fails. Any family other than AF_INET is printed as IPv6.
  char text[INET6_ADDRSTRLEN] = "?";
  if (AFrom.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(AFrom);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(AFrom);
  ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
}

// Address and port of a socket address as bytes, for comparing senders.
std::vector<uint8_t> AddressKey(const sockaddr_storage& AAddr) {
  // An IPv4 key is 6 bytes and an IPv6 key is 18, so senders of different families never compare
  // equal. Any other family gives an empty key.
  std::vector<uint8_t> key;
  auto append = [&](const void* AData, size_t ASize) {
    const auto* p = static_cast<const uint8_t*>(AData);
    key.insert(key.end(), p, p + ASize);
  };
  if (AAddr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(AAddr);
    append(&a.sin_addr, sizeof(a.sin_addr));
    append(&a.sin_port, sizeof(a.sin_port));
  } else if (AAddr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(AAddr);
    append(&a.sin6_addr, sizeof(a.sin6_addr));
    append(&a.sin6_port, sizeof(a.sin6_port));
  }
  return key;
}

// Field readers: false when the field has another type.
bool ReadBool(const msgpack::object& AObj, bool* AOut) {
  // Readers never convert between types, so a string "true" or a number is rejected.
  if (AObj.type != msgpack::type::BOOLEAN) return false;
  *AOut = AObj.via.boolean;
  return true;
}
bool ReadUint(const msgpack::object& AObj, uint64_t* AOut) {
  // Only msgpack's non-negative integer type is accepted, so a negative value is rejected and
  // never wraps around.
  if (AObj.type != msgpack::type::POSITIVE_INTEGER) return false;
  *AOut = AObj.via.u64;
  return true;
}

// Largest 11-bit and 29-bit identifiers. Encode masks the identifier to these limits, while Decode
// rejects anything above them.
constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;

}  // namespace

UdpMulticastChannel::~UdpMulticastChannel() {
  // Close joins the reader before the members it uses are destroyed.
  Close();
}

bool UdpMulticastChannel::Open(const std::string& AGroup, uint16_t APort, int AChannel,
                               FrameFn AOnFrame, std::string* AError) {
  // A colon in the group chooses IPv6, e.g. "ff15::1" on port 43113 gives the name
  // "udpmc:[ff15::1]:43113".
  const bool v6 = AGroup.find(':') != std::string::npos;
  const std::string name =
      "udpmc:" + (v6 ? "[" + AGroup + "]" : AGroup) + ":" + std::to_string(APort);
  auto fail = [&](const std::string& AReason) {
    if (AError != nullptr) *AError = "cannot open CAN channel '" + name + "': " + AReason;
    return false;
  };
  // An open channel is never reopened; the message names the group it is already on.
  if (IsOpen()) return fail("channel is already open on '" + name_ + "'");
  if (APort == 0) return fail("port 0 is not a port");
  // Decode stores the channel in the 8-bit FIdxChn, hence 0..255.
  if (AChannel < 0 || AChannel > 255) return fail("channel index out of range");

  sockaddr_storage group{};
  socklen_t groupLen = 0;
  if (v6) {
    auto& g = reinterpret_cast<sockaddr_in6&>(group);
    g.sin6_family = AF_INET6;
    g.sin6_port = htons(APort);
    if (::inet_pton(AF_INET6, AGroup.c_str(), &g.sin6_addr) != 1) {
      return fail("'" + AGroup + "' is not an IPv6 address");
    }
    if (!IN6_IS_ADDR_MULTICAST(&g.sin6_addr)) {
      return fail("'" + AGroup + "' is not a multicast address (ff00::/8)");
    }
    groupLen = sizeof(sockaddr_in6);
  } else {
    auto& g = reinterpret_cast<sockaddr_in&>(group);
    g.sin_family = AF_INET;
    g.sin_port = htons(APort);
    if (::inet_pton(AF_INET, AGroup.c_str(), &g.sin_addr) != 1) {
      return fail("'" + AGroup + "' is not an IPv4 address");
    }
    // IN_MULTICAST expects host byte order, so the address is converted with ntohl first.
    if (!IN_MULTICAST(ntohl(g.sin_addr.s_addr))) {
      return fail("'" + AGroup + "' is not a multicast address (224.0.0.0/4)");
    }
    groupLen = sizeof(sockaddr_in);
  }
  const int family = v6 ? AF_INET6 : AF_INET;

  // Receive, send and wake descriptors in that order. failClose closes whichever ones exist, so
  // every failure after a socket is made leaks nothing.
  int fds[3] = {-1, -1, -1};
  auto failClose = [&](const std::string& AReason) {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return fail(AReason);
  };
  const int one = 1;
  const int zero = 0;
  // A hop limit (TTL) of 1 keeps datagrams on the local network segment.
  const int hops = 1;

  // Receiving socket: the group's port, shared with the other programs on it.
  const int rx = fds[0] = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (rx < 0) return failClose("socket: " + ErrnoText(errno));
  // Lets other processes bind the same port and receive the group as well.
  if (::setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return failClose("SO_REUSEADDR: " + ErrnoText(errno));
  }
  // A larger buffer is welcome; the system's limit may cap it.
  (void)::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  // Only the group we join, not every group some socket of this machine joined on
  // the port (older kernels lack the IPv6 option; then the port alone separates).
  if (v6) {
#ifdef IPV6_MULTICAST_ALL
    (void)::setsockopt(rx, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof(zero));
#endif
  } else {
    (void)::setsockopt(rx, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));
  }
  // The socket is bound to the wildcard address, not the group. The join below, together with the
  // MULTICAST_ALL option above, selects what arrives. groupLen fits because the family is the
  // same.
  sockaddr_storage any{};
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(any);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(APort);
    a.sin6_addr = in6addr_any;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(any);
    a.sin_family = AF_INET;
    a.sin_port = htons(APort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (::bind(rx, reinterpret_cast<sockaddr*>(&any), groupLen) != 0) {
    return failClose("bind to port " + std::to_string(APort) + ": " + ErrnoText(errno));
  }
  if (v6) {
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6&>(group).sin6_addr;
    // Interface 0 / INADDR_ANY lets the kernel choose the interface for the join.
    req.ipv6mr_interface = 0;
    if (::setsockopt(rx, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof(req)) != 0) {
      return failClose("cannot join the group: " + ErrnoText(errno));
    }
  } else {
    ip_mreq req{};
    req.imr_multiaddr = reinterpret_cast<sockaddr_in&>(group).sin_addr;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) != 0) {
      return failClose("cannot join the group: " + ErrnoText(errno));
    }
  }

  // Sending socket: connected to the group, so its own address and port are fixed and
  // name our datagrams when the multicast loop brings them back.
  const int tx = fds[1] = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (tx < 0) return failClose("socket: " + ErrnoText(errno));
  // Loop must be on: the echo of our own datagram is the transmit confirmation. errno belongs to
  // whichever setsockopt failed.
  const bool optionsOk =
      v6 ? ::setsockopt(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) == 0 &&
               ::setsockopt(tx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof(one)) == 0
         : ::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof(hops)) == 0 &&
               ::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof(one)) == 0;
  if (!optionsOk) return failClose("multicast options: " + ErrnoText(errno));
  // Connecting fixes the destination for send() and makes the kernel pick the local address and an
  // ephemeral port, which getsockname then reads.
  if (::connect(tx, reinterpret_cast<sockaddr*>(&group), groupLen) != 0) {
    return failClose("no route to the group: " + ErrnoText(errno));
  }
  sockaddr_storage own{};
  socklen_t ownLen = sizeof(own);
  // Echoes arrive from exactly this source address and port, so ownAddr_ built from it identifies
  // them in ReadLoop.
  if (::getsockname(tx, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0) {
    return failClose("getsockname: " + ErrnoText(errno));
  }

  const int wake = fds[2] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return failClose("eventfd: " + ErrnoText(errno));

  // Every field the reader uses is set before the thread starts, and the thread's start makes them
  // visible to it. sendFd_ makes IsOpen true.
  recvFd_ = rx;
  wakeFd_ = wake;
  channel_ = AChannel;
  name_ = name;
  ownAddr_ = AddressKey(own);
  onFrame_ = std::move(AOnFrame);
  warnsInWindow_ = 0;
  warnsSuppressed_ = 0;
  sendFd_.store(tx);
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

// A second call finds the thread unjoinable and every descriptor -1, so it does nothing.
void UdpMulticastChannel::Close() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which ends the reader's poll.
    if (::write(wakeFd_, &one, sizeof(one)) < 0) {
      // The reader also wakes on its poll time-out.
    }
    reader_.join();
  }
  // Holding writeMu_ means a Write in progress finishes before the send socket closes, and any
  // later Write sees -1.
  std::lock_guard<std::mutex> lock(writeMu_);
  const int fd = sendFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  // These close only after the join, so the reader never polls a closed descriptor.
  for (int* other : {&recvFd_, &wakeFd_}) {
    if (*other >= 0) {
      ::close(*other);
      *other = -1;
    }
  }
}

bool UdpMulticastChannel::Write(const TLIBCANFD& AFrame) {
  // Seconds since the epoch as a double, the timestamp form python-can uses.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::vector<uint8_t> datagram = Encode(AFrame, now);
  // Encoding happens outside the lock; only the send is serialised with Close.
  std::lock_guard<std::mutex> lock(writeMu_);
  const int fd = sendFd_.load();
  if (fd < 0) return false;
  const ssize_t n = ::send(fd, datagram.data(), datagram.size(), 0);
  // The socket is non-blocking, so a full send buffer fails here and counts as a failure rather
  // than blocking the caller.
  if (n != static_cast<ssize_t>(datagram.size())) {
    sendFailures_.fetch_add(1);
    return false;
  }
  sent_.fetch_add(1);
  return true;
}

// Each counter is loaded on its own, so under traffic the values may come from slightly different
// moments.
UdpMulticastChannel::Stats UdpMulticastChannel::GetStats() const {
  Stats s;
  s.sent = sent_.load();
  s.sendFailures = sendFailures_.load();
  s.received = received_.load();
  s.ownEchoes = ownEchoes_.load();
  s.truncated = truncated_.load();
  s.malformed = malformed_.load();
  s.errorFrames = errorFrames_.load();
  return s;
}

// Runs only on the reader thread, so the window fields need no lock.
void UdpMulticastChannel::Warn(const std::string& ASender, const std::string& AReason) {
  const auto now = std::chrono::steady_clock::now();
  if (now - warnWindow_ >= kWarnInterval) {
    warnWindow_ = now;
    warnsInWindow_ = 0;
  }
  if (warnsInWindow_ >= kWarnBurst) {
    ++warnsSuppressed_;
    return;
  }
  ++warnsInWindow_;
  std::string text = name_ + ": skipped a datagram from " + ASender + ": " + AReason;
  if (warnsSuppressed_ > 0) {
    text += " (" + std::to_string(warnsSuppressed_) + " more skipped without a message)";
    warnsSuppressed_ = 0;
  }
  if (log_) {
    log_(text);
  } else {
    std::fprintf(stderr, "warning: %s\n", text.c_str());
  }
}

void UdpMulticastChannel::ReadLoop() {
  const int fd = recvFd_;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // One byte more than the largest datagram we take, so a longer one shows as truncated
  // even where the kernel's flag is missing.
  std::vector<uint8_t> buffer(kMaxDatagram + 1);
  for (;;) {
    // poll fills revents only for ready descriptors here, so both are cleared each round.
    fds[0].revents = fds[1].revents = 0;
    const int ready = ::poll(fds, 2, kPollMs);
    // EINTR falls through; with ready < 0 the check below just polls again.
    if (ready < 0 && errno != EINTR) break;
    // The stop request is checked before data, so Close is not delayed by a busy group.
    if ((fds[1].revents & POLLIN) != 0) break;
    // POLLERR also enters the drain, so that recvmsg picks up the pending error.
    if (ready <= 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    // Drain what is queued, a bounded number per wake-up so a stop is seen soon.
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      iovec iov{buffer.data(), buffer.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // EBADF means the socket is gone, so the reader ends.
        if (errno == EBADF) return;
        // The network went away or similar: keep listening, but do not spin.
        ::poll(&fds[1], 1, 10);
        if ((fds[1].revents & POLLIN) != 0) return;
        break;
      }
      // A datagram whose sender address and port match the send socket is our own echo.
      const bool own = AddressKey(from) == ownAddr_;
      // Either the kernel's flag or the extra buffer byte shows that a datagram is longer than
      // kMaxDatagram.
      if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kMaxDatagram) {
        truncated_.fetch_add(1);
        Warn(SenderText(from),
             "longer than " + std::to_string(kMaxDatagram) + " bytes (truncated)");
        continue;
      }
      TLIBCANFD frame{};
      std::string why;
      switch (Decode(buffer.data(), static_cast<size_t>(n), channel_, &frame, &why)) {
        case DecodeResult::Frame:
          (own ? ownEchoes_ : received_).fetch_add(1);
          if (onFrame_) onFrame_(frame, own);
          break;
        // Error frames are valid input: they are counted, but neither passed on nor warned about.
        case DecodeResult::ErrorFrame:
          errorFrames_.fetch_add(1);
          break;
        case DecodeResult::Invalid:
          malformed_.fetch_add(1);
          Warn(SenderText(from), why);
          break;
      }
    }
  }
}

std::vector<uint8_t> UdpMulticastChannel::Encode(const TLIBCANFD& AFrame, double ATimestamp) {
  const bool fd = AFrame.GetIsFD();
  // A classic frame with the data flag clear is sent as a remote frame.
  const bool remote = !fd && !AFrame.GetData();
  const bool extended = !AFrame.GetStd();
  const uint32_t id =
      static_cast<uint32_t>(AFrame.FIdentifier) & (extended ? kMaxExtendedId : kMaxStandardId);
  // python-can counts bytes in its "dlc"; a classic DLC code above 8 means 8 bytes.
  uint32_t length = fd ? DLCToLength(AFrame.FDLC) : (AFrame.FDLC & 0x0F);
  if (!fd && length > 8) length = 8;

  msgpack::sbuffer out(160);
  msgpack::packer<msgpack::sbuffer> pk(out);
  auto key = [&](const char* AName) {
    const size_t n = std::strlen(AName);
    pk.pack_str(static_cast<uint32_t>(n));
    pk.pack_str_body(AName, static_cast<uint32_t>(n));
  };
  // Eleven keys follow, from timestamp to error_state_indicator; the count must stay in step with
  // them.
  pk.pack_map(11);
  key("timestamp");
  // Always a float 64, as Python writes a float (the packer would write a whole
  // number such as 3.0 as an integer).
  uint64_t bits = 0;
  std::memcpy(&bits, &ATimestamp, sizeof(bits));
  char f64[9] = {static_cast<char>(0xCB)};
  for (int i = 0; i < 8; ++i) f64[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  out.write(f64, sizeof(f64));
  key("arbitration_id");
  pk.pack(id);
  key("is_extended_id");
  pk.pack(extended);
  key("is_remote_frame");
  pk.pack(remote);
  key("is_error_frame");
  pk.pack(false);
  key("channel");
  // Channel is always nil; the receiver assigns its own channel index.
  pk.pack_nil();
  key("dlc");
  pk.pack(length);
  key("data");
  // A remote frame keeps its "dlc" but carries empty data, as Decode requires.
  const uint32_t dataLength = remote ? 0 : length;
  pk.pack_bin(dataLength);
  pk.pack_bin_body(reinterpret_cast<const char*>(AFrame.FData), dataLength);
  key("is_fd");
  pk.pack(fd);
  key("bitrate_switch");
  pk.pack(fd && AFrame.GetIsBRS());
  key("error_state_indicator");
  pk.pack(fd && (AFrame.FFDProperties & TLIBCANFD::kESIFlag) != 0);
  const auto* begin = reinterpret_cast<const uint8_t*>(out.data());
  return std::vector<uint8_t>(begin, begin + out.size());
}

UdpMulticastChannel::DecodeResult UdpMulticastChannel::Decode(const uint8_t* AData, size_t ASize,
                                                              int AChannel, TLIBCANFD* AOut,
                                                              std::string* AWhy) {
  auto invalid = [&](const std::string& AReason) {
    *AWhy = AReason;
    return DecodeResult::Invalid;
  };
  if (ASize == 0) return invalid("empty datagram");
  // Limits keep a hostile size field from reserving memory the datagram cannot fill.
  const msgpack::unpack_limit limit(/*array*/ 16, /*map*/ 32, /*str*/ 256,
                                    /*bin*/ kMaxDatagram, /*ext*/ 0, /*depth*/ 4);
  msgpack::object_handle handle;
  size_t offset = 0;
  try {
    handle = msgpack::unpack(reinterpret_cast<const char*>(AData), ASize, offset, nullptr, nullptr,
                             limit);
  } catch (const msgpack::insufficient_bytes&) {
    return invalid("not msgpack (ends inside a value)");
  } catch (const std::exception& e) {
    return invalid(std::string("not msgpack (") + e.what() + ")");
  }
  // Exactly one value must fill the datagram; trailing bytes make it invalid.
  if (offset != ASize) {
    return invalid(std::to_string(ASize - offset) + " bytes after the message map");
  }
  const msgpack::object& root = handle.get();
  if (root.type != msgpack::type::MAP) return invalid("not a msgpack map");

  // The fields python-can writes; "timestamp" and "channel" are optional, keys this
  // reader does not know are ignored.
  enum Field { kId, kExtended, kRemote, kError, kDlc, kData, kFd, kBrs, kEsi, kCount };
  static const char* const kNames[kCount] = {
      "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame",       "dlc",
      "data",           "is_fd",          "bitrate_switch",  "error_state_indicator"};
  const msgpack::object* fields[kCount] = {};
  const msgpack::object* timestamp = nullptr;
  // Keys that are not strings or are repeated make the map invalid; unknown string keys are
  // skipped.
  for (uint32_t i = 0; i < root.via.map.size; ++i) {
    const msgpack::object_kv& kv = root.via.map.ptr[i];
    if (kv.key.type != msgpack::type::STR) return invalid("a map key is not a string");
    const std::string name(kv.key.via.str.ptr, kv.key.via.str.size);
    const msgpack::object** slot = nullptr;
    // Once the slot is set, the search through kNames is skipped.
    if (name == "timestamp") slot = &timestamp;
    for (int f = 0; f < kCount && slot == nullptr; ++f) {
      if (name == kNames[f]) slot = &fields[f];
    }
    if (slot == nullptr) continue;
    if (*slot != nullptr) return invalid("field '" + name + "' appears twice");
    *slot = &kv.val;
  }
  // All nine named fields must be present; only timestamp may be absent.
  for (int f = 0; f < kCount; ++f) {
    if (fields[f] == nullptr) return invalid(std::string("field '") + kNames[f] + "' is missing");
  }
  if (timestamp != nullptr) {
    double t = 0;
    // msgpack keeps both float sizes in via.f64. An integer leaves t at 0, which passes. The value
    // is only checked, never stored.
    if (timestamp->type == msgpack::type::FLOAT64 || timestamp->type == msgpack::type::FLOAT32) {
      t = timestamp->via.f64;
    } else if (timestamp->type != msgpack::type::POSITIVE_INTEGER) {
      return invalid("field 'timestamp' is not a number");
    }
    if (!std::isfinite(t) || t < 0) return invalid("field 'timestamp' is negative or not finite");
  }
  bool flags[kCount] = {};
  for (int f : {kExtended, kRemote, kError, kFd, kBrs, kEsi}) {
    if (!ReadBool(*fields[f], &flags[f])) {
      return invalid(std::string("field '") + kNames[f] + "' is not a boolean");
    }
  }
  uint64_t id = 0;
  uint64_t dlc = 0;
  if (!ReadUint(*fields[kId], &id)) {
    return invalid("field 'arbitration_id' is not a non-negative integer");
  }
  if (!ReadUint(*fields[kDlc], &dlc)) return invalid("field 'dlc' is not a non-negative integer");
  const msgpack::object& data = *fields[kData];
  if (data.type != msgpack::type::BIN) return invalid("field 'data' is not a byte string");
  const uint32_t length = data.via.bin.size;

  const bool extended = flags[kExtended];
  const bool fd = flags[kFd];
  const bool remote = flags[kRemote];
  // An error frame returns before the identifier and dlc checks, so those fields are not checked
  // for it.
  if (flags[kError]) {
    if (remote) return invalid("a frame cannot be an error and a remote frame");
    return DecodeResult::ErrorFrame;
  }
  const uint64_t maxId = extended ? kMaxExtendedId : kMaxStandardId;
  // Example: 0x800 with is_extended_id false is above 0x7FF and rejected.
  if (id > maxId) {
    char text[96];
    std::snprintf(text, sizeof(text), "identifier 0x%llX above the %s limit 0x%llX",
                  static_cast<unsigned long long>(id), extended ? "29-bit" : "11-bit",
                  static_cast<unsigned long long>(maxId));
    return invalid(text);
  }
  if (fd) {
    if (remote) return invalid("a CAN FD frame cannot be a remote frame");
    // The FD "dlc" is a byte count; any value up to 64 is accepted here.
    if (dlc > 64) return invalid("dlc " + std::to_string(dlc) + " above 64 in a CAN FD frame");
  } else {
    if (dlc > 8) return invalid("dlc " + std::to_string(dlc) + " above 8 in a classic frame");
    if (flags[kBrs] || flags[kEsi]) {
      return invalid("bitrate_switch or error_state_indicator set in a classic frame");
    }
  }
  // A remote frame's dlc, 0..8, is kept although it carries no data. Every other frame needs
  // exactly dlc data bytes.
  if (remote) {
    if (length != 0) return invalid("a remote frame carries data");
  } else if (length != dlc) {
    return invalid("dlc " + std::to_string(dlc) + " does not match " + std::to_string(length) +
                   " data bytes");
  }

  TLIBCANFD r{};
  // The channel value was range-checked in Open.
  r.FIdxChn = static_cast<uint8_t>(AChannel);
  r.SetStd(!extended);
  // Identifiers are at most 0x1FFFFFFF, so they fit a signed 32-bit value.
  r.FIdentifier = static_cast<int32_t>(id);
  if (fd) {
    r.SetIsFD(true);
    r.SetIsBRS(flags[kBrs]);
    if (flags[kEsi]) r.FFDProperties |= TLIBCANFD::kESIFlag;
    // A length between the CAN FD sizes (13 bytes) is padded up to the next one with
    // zeros, as a controller would send it.
    r.FDLC = LengthToDLC(length);
  } else {
    // The data flag is clear for a classic remote frame, the same form Encode reads.
    r.SetData(!remote);
    r.FDLC = static_cast<uint8_t>(dlc);
  }
  // length is at most 64 by the checks above. Bytes after it stay zero from r{}, which gives the
  // padding of an FD length such as 13.
  if (length > 0) std::memcpy(r.FData, data.via.bin.ptr, length);
  *AOut = r;
  return DecodeResult::Frame;
}

}  // namespace lomhost
