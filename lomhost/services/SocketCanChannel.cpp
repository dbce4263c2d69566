/*
 * Opens a raw CAN socket on one Linux interface with CAN FD frames and the echo of own frames
 * enabled, and converts frames between the host record and the kernel's canfd_frame in both
 * directions. Open checks its arguments, configures and binds the socket and creates an eventfd.
 * Only then does it publish fd_ and start the reader thread, which polls the socket and the
 * eventfd together. Close signals the eventfd, joins the reader and then closes both descriptors
 * under writeMu_, the same lock Write holds. The frame callback runs on the reader thread with a
 * flag that tells the echo of a sent frame from a frame of another node.
 */
#include "lomhost/services/SocketCanChannel.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lomhost {

namespace {

// Poll time-out of the reader, in milliseconds.
constexpr int kPollMs = 500;

std::string OpenError(const std::string& AInterface, const std::string& AReason) {
  return "cannot open CAN interface '" + AInterface + "': " + AReason;
}

// socket() reports these two codes when the kernel knows no CAN family or protocol, so the hint is
// added only for them.
std::string ErrnoText(int AErr) {
  std::string text = std::strerror(AErr);
  if (AErr == EAFNOSUPPORT || AErr == EPROTONOSUPPORT) text += " (kernel has no SocketCAN support)";
  return text;
}

}  // namespace

// Close also works on a channel that is already closed: the reader is not joinable, and both
// descriptors are -1.
SocketCanChannel::~SocketCanChannel() {
  Close();
}

bool SocketCanChannel::Open(const std::string& AInterface, int AChannel, FrameFn AOnFrame,
                            std::string* AError) {
  auto fail = [&](const std::string& AReason) {
    if (AError != nullptr) *AError = OpenError(AInterface, AReason);
    return false;
  };
  // Checking fd_ keeps a running reader and its descriptors from being overwritten.
  if (IsOpen()) return fail("channel is already open on '" + interface_ + "'");
  if (AInterface.empty()) return fail("empty interface name");
  // IFNAMSIZ counts the terminating NUL, so the longest name has IFNAMSIZ - 1 characters.
  if (AInterface.size() >= IFNAMSIZ) {
    return fail("interface name longer than " + std::to_string(IFNAMSIZ - 1) + " characters");
  }
  // FromKernel stores the channel in an 8-bit field, so only 0..255 fits.
  if (AChannel < 0 || AChannel > 255) return fail("channel index out of range");

  // Non-blocking, so a write to a full transmit queue fails at once (Write returns false) and a
  // recvmsg with nothing queued returns EAGAIN.
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW);
  if (fd < 0) return fail(ErrnoText(errno));
  // From here on the socket exists, so each failure closes it before reporting.
  auto failClose = [&](const std::string& AReason) {
    ::close(fd);
    return fail(AReason);
  };

  const unsigned index = ::if_nametoindex(AInterface.c_str());
  if (index == 0) return failClose(errno == ENODEV ? "no such interface" : ErrnoText(errno));
  const int on = 1;
  if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof(on)) != 0) {
    return failClose("CAN FD frames not supported by the kernel: " + ErrnoText(errno));
  }
  // With this option the kernel returns this socket's own sent frames with MSG_CONFIRM set;
  // ReadLoop passes that flag on as the echo flag.
  if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof(on)) != 0) {
    return failClose("cannot enable the echo of own frames: " + ErrnoText(errno));
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return failClose(ErrnoText(errno));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return failClose("eventfd: " + ErrnoText(errno));

  // All state the reader uses is set before fd_ is stored and the thread starts, and IsOpen turns
  // true only at the store.
  wakeFd_ = wake;
  channel_ = AChannel;
  interface_ = AInterface;
  onFrame_ = std::move(AOnFrame);
  fd_.store(fd);
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void SocketCanChannel::Close() {
  // The eventfd write makes the reader's poll return with the wake descriptor readable, so it
  // leaves its loop and the join ends.
  if (reader_.joinable()) {
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof(one)) < 0) {
      // The reader also wakes on its poll time-out.
    }
    reader_.join();
  }
  // The exchange to -1 happens under writeMu_, so a concurrent Write either finishes on the old
  // descriptor first or sees -1.
  std::lock_guard<std::mutex> lock(writeMu_);
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

// The conversion runs outside the lock. The write length is the MTU that ToKernel picked, and a
// short write counts as failure.
bool SocketCanChannel::Write(const TLIBCANFD& AFrame) {
  canfd_frame frame{};
  size_t mtu = 0;
  ToKernel(AFrame, &frame, &mtu);
  std::lock_guard<std::mutex> lock(writeMu_);
  const int fd = fd_.load();
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, &frame, mtu);
  return n == static_cast<ssize_t>(mtu);
}

void SocketCanChannel::ReadLoop() {
  // The descriptor is read once; it stays open because Close closes it only after the join.
  const int fd = fd_.load();
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int ready = ::poll(fds, 2, kPollMs);
    // On EINTR the loop continues through the check below, since revents stay zero.
    if (ready < 0 && errno != EINTR) break;
    // The wake request is checked before the socket, so a stop wins even while frames are pending.
    if ((fds[1].revents & POLLIN) != 0) break;
    if (ready <= 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    canfd_frame frame{};
    iovec iov{&frame, sizeof(frame)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // recvmsg rather than read, because msg_flags carries MSG_CONFIRM for own echoes.
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == EBADF) break;
      // The interface went down or similar: keep listening, but do not spin.
      ::poll(&fds[1], 1, 10);
      if ((fds[1].revents & POLLIN) != 0) break;
      continue;
    }
    // Only the two complete frame sizes are accepted.
    if (n != static_cast<ssize_t>(CAN_MTU) && n != static_cast<ssize_t>(CANFD_MTU)) continue;
    if ((frame.can_id & CAN_ERR_FLAG) != 0) continue;
    const bool own = (msg.msg_flags & MSG_CONFIRM) != 0;
    if (onFrame_) onFrame_(FromKernel(frame, static_cast<size_t>(n), channel_), own);
  }
}

void SocketCanChannel::ToKernel(const TLIBCANFD& AFrame, canfd_frame* AOut, size_t* AMtu) {
  std::memset(AOut, 0, sizeof(*AOut));
  uint32_t id = static_cast<uint32_t>(AFrame.FIdentifier);
  // Standard IDs keep 11 bits, extended keep 29 plus CAN_EFF_FLAG: standard 0x1ABCDEF becomes
  // 0x5EF.
  id = AFrame.GetStd() ? (id & CAN_SFF_MASK) : ((id & CAN_EFF_MASK) | CAN_EFF_FLAG);
  const uint8_t dlc = AFrame.FDLC & 0x0F;
  if (AFrame.GetIsFD()) {
    AOut->can_id = id;
    AOut->len = static_cast<uint8_t>(DLCToLength(dlc));
    AOut->flags = CANFD_FDF;
    if (AFrame.GetIsBRS()) AOut->flags |= CANFD_BRS;
    if ((AFrame.FFDProperties & TLIBCANFD::kESIFlag) != 0) AOut->flags |= CANFD_ESI;
    std::memcpy(AOut->data, AFrame.FData, AOut->len);
    *AMtu = CANFD_MTU;
    return;
  }
  // A classic can_frame shares the first 16 bytes of canfd_frame.
  auto* classic = reinterpret_cast<can_frame*>(AOut);
  // A frame without data is sent as a remote frame with an empty payload.
  if (!AFrame.GetData()) id |= CAN_RTR_FLAG;
  classic->can_id = id;
  // Classic DLC 9..15 still carries 8 bytes; the raw code goes in len8_dlc. DLC 12 gives len 8 and
  // len8_dlc 12.
  classic->len = dlc > 8 ? 8 : dlc;
  if (dlc > 8) classic->len8_dlc = dlc;
  if (AFrame.GetData()) std::memcpy(classic->data, AFrame.FData, classic->len);
  *AMtu = CAN_MTU;
}

TLIBCANFD SocketCanChannel::FromKernel(const canfd_frame& AFrame, size_t AMtu, int AChannel) {
  TLIBCANFD r{};
  r.FIdxChn = static_cast<uint8_t>(AChannel);
  const bool extended = (AFrame.can_id & CAN_EFF_FLAG) != 0;
  r.SetStd(!extended);
  r.FIdentifier = static_cast<int32_t>(AFrame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK));
  if (AMtu == CANFD_MTU) {
    r.SetIsFD(true);
    r.SetIsBRS((AFrame.flags & CANFD_BRS) != 0);
    if ((AFrame.flags & CANFD_ESI) != 0) r.FFDProperties |= TLIBCANFD::kESIFlag;
    // The clamp keeps a bad len from copying past the 64-byte data array.
    const uint8_t len = AFrame.len > CANFD_MAX_DLEN ? CANFD_MAX_DLEN : AFrame.len;
    r.FDLC = LengthToDLC(len);
    std::memcpy(r.FData, AFrame.data, len);
    return r;
  }
  const auto& classic = reinterpret_cast<const can_frame&>(AFrame);
  const uint8_t len = classic.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : classic.len;
  r.SetData((AFrame.can_id & CAN_RTR_FLAG) == 0);
  // Reverses ToKernel: len 8 with len8_dlc 12 gives FDLC 12; len 5 gives FDLC 5.
  r.FDLC = (len == CAN_MAX_DLEN && classic.len8_dlc > CAN_MAX_DLEN && classic.len8_dlc <= 15)
               ? classic.len8_dlc
               : len;
  // Remote frames leave FData zeroed.
  if (r.GetData()) std::memcpy(r.FData, classic.data, len);
  return r;
}

}  // namespace lomhost
