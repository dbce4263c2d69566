// A Linux CAN interface ("can0", "vcan0") opened as a raw CAN socket with CAN FD
// frames enabled. The kernel echoes our own frames back (marked as such), and
// that echo serves as the transmit confirmation. A reader thread converts every
// received frame to the host record and hands it on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/CanFrame.h"

struct canfd_frame;

namespace lomhost {

class SocketCanChannel {
 public:
  // Called on the reader thread; AOwnEcho is true for the echo of a frame this
  // socket sent.
  using FrameFn = std::function<void(const TLIBCANFD& AFrame, bool AOwnEcho)>;

  SocketCanChannel() = default;
  ~SocketCanChannel();
  SocketCanChannel(const SocketCanChannel&) = delete;
  SocketCanChannel& operator=(const SocketCanChannel&) = delete;

  // Opens AInterface; received frames get channel AChannel. On failure returns
  // false and a message naming the interface and the reason.
  bool Open(const std::string& AInterface, int AChannel, FrameFn AOnFrame, std::string* AError);
  // Stops the reader thread (no AOnFrame call after return) and closes the socket.
  void Close();
  bool IsOpen() const { return fd_.load() >= 0; }
  const std::string& Interface() const { return interface_; }

  // Queues a frame with the kernel; false when closed or the kernel refuses
  // (for example a full transmit queue).
  bool Write(const TLIBCANFD& AFrame);

  // Conversions between the host record and the kernel's frame. AMtu is the
  // number of bytes read: the classic or the CAN FD frame size.
  static void ToKernel(const TLIBCANFD& AFrame, canfd_frame* AOut, size_t* AMtu);
  static TLIBCANFD FromKernel(const canfd_frame& AFrame, size_t AMtu, int AChannel);

 private:
  void ReadLoop();

  std::atomic<int> fd_{-1};
  int wakeFd_ = -1;  // eventfd that ends the reader's poll
  int channel_ = 0;
  std::string interface_;
  FrameFn onFrame_;
  std::thread reader_;
  std::mutex writeMu_;
};

}  // namespace lomhost
