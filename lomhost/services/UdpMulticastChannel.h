// A CAN bus shared between processes (and hosts of one LAN) over UDP multicast, in
// the datagram form python-can programs use on their "udp_multicast" interface:
// one msgpack map per frame, sent to a multicast group and port. Every member of
// the group receives every datagram, ours included (multicast loop).
//
// Datagrams are sent from a socket of their own, connected to the group, so that
// its local address and port identify our own frames when they come back: that
// echo is the transmit confirmation, as the kernel echo is on SocketCAN, and is
// never taken for a foreign frame. A reader thread receives on a second socket
// that joins the group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/CanFrame.h"

namespace lomhost {

class UdpMulticastChannel {
 public:
  // Called on the reader thread; AOwnEcho is true for the echo of a frame this
  // channel sent.
  using FrameFn = std::function<void(const TLIBCANFD& AFrame, bool AOwnEcho)>;
  // Receives the channel's warnings (skipped datagrams, rate-limited).
  using LogFn = std::function<void(const std::string& AText)>;

  static constexpr const char* kDefaultGroupV6 = "ff15:7079:7468:6f6e:6465:6d6f:6d63:6173";
  static constexpr const char* kDefaultGroupV4 = "239.74.163.2";
  static constexpr uint16_t kDefaultPort = 43113;
  // Longest datagram read; a longer one arrives truncated and is skipped.
  static constexpr size_t kMaxDatagram = 4096;

  struct Stats {
    uint64_t sent = 0;          // datagrams written
    uint64_t sendFailures = 0;  // frames the socket refused
    uint64_t received = 0;      // foreign frames handed on
    uint64_t ownEchoes = 0;     // our own frames seen again
    uint64_t truncated = 0;     // datagrams longer than kMaxDatagram
    uint64_t malformed = 0;     // datagrams that are no valid frame
    uint64_t errorFrames = 0;   // error frames (skipped)
  };

  UdpMulticastChannel() = default;
  ~UdpMulticastChannel();
  UdpMulticastChannel(const UdpMulticastChannel&) = delete;
  UdpMulticastChannel& operator=(const UdpMulticastChannel&) = delete;

  // Where warnings go (default: stderr). Set before Open.
  void SetLogSink(LogFn ALog) { log_ = std::move(ALog); }

  // Joins AGroup (an IPv4 or IPv6 multicast address; the form chooses the protocol)
  // on APort; received frames get channel AChannel. On failure returns false and a
  // message naming the group and the reason.
  bool Open(const std::string& AGroup, uint16_t APort, int AChannel, FrameFn AOnFrame,
            std::string* AError);
  // Stops the reader thread (no AOnFrame call after return) and closes the sockets.
  void Close();
  bool IsOpen() const { return sendFd_.load() >= 0; }
  // "udpmc:GROUP:PORT" with brackets around an IPv6 group.
  std::string Name() const { return name_; }

  // Sends one frame to the group; false when closed or the socket refuses it.
  bool Write(const TLIBCANFD& AFrame);
  Stats GetStats() const;

  // The msgpack map of a frame, as python-can writes it; ATimestamp in seconds.
  static std::vector<uint8_t> Encode(const TLIBCANFD& AFrame, double ATimestamp);
  enum class DecodeResult { Frame, ErrorFrame, Invalid };
  // Reads one datagram. Frame: *AOut holds it (channel AChannel, time stamp 0).
  // ErrorFrame: a valid error frame. Invalid: *AWhy says what is wrong.
  static DecodeResult Decode(const uint8_t* AData, size_t ASize, int AChannel, TLIBCANFD* AOut,
                             std::string* AWhy);

 private:
  void ReadLoop();
  void Warn(const std::string& ASender, const std::string& AReason);

  std::atomic<int> sendFd_{-1};
  int recvFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the reader's poll
  int channel_ = 0;
  std::string name_;
  std::vector<uint8_t> ownAddr_;  // sockaddr bytes of the send socket
  FrameFn onFrame_;
  LogFn log_;
  std::thread reader_;
  std::mutex writeMu_;

  std::atomic<uint64_t> sent_{0}, sendFailures_{0}, received_{0}, ownEchoes_{0}, truncated_{0},
      malformed_{0}, errorFrames_{0};
  // Warning rate limit (reader thread only): a burst, then one line per interval.
  std::chrono::steady_clock::time_point warnWindow_{};
  int warnsInWindow_ = 0;
  uint64_t warnsSuppressed_ = 0;
};

}  // namespace lomhost
