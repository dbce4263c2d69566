// The host's TCP/UDP client on POSIX sockets. One TCP connection and one UDP socket
// per client. Every call may come from any thread: disconnecting while another thread
// waits in a receive wakes that thread and waits for it to leave before the socket is
// closed, so a descriptor is never closed under a caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/DynIPIO.h"

namespace lomhost {

class DynIPIOClient : public TMPDynIPIO {
 public:
  // Longest time a send may wait for room in the socket buffer.
  static constexpr uint32_t kSendTimeoutMs = 2000;

  // The handlers, when set, are called with the bytes of every successful receive, on
  // the receiving thread, before the receive returns.
  explicit DynIPIOClient(TMPDynIPIODataHandler tcpHandler = {},
                         TMPDynIPIODataHandler udpHandler = {});
  ~DynIPIOClient() override;
  DynIPIOClient(const DynIPIOClient&) = delete;
  DynIPIOClient& operator=(const DynIPIOClient&) = delete;

  // Address texts are numeric IPv4/IPv6 or a host name from the local host table;
  // "" means any local address. SetTCPClientBind checks and stores; the bind happens
  // at the next connect.
  bool SetTCPClientBind(const std::string& ip, uint16_t port) override;
  // Checks and stores the local address and port of the UDP socket (port 0: any free
  // port). The socket is opened at the first UDP send or receive, or by OpenUDPSocket.
  bool SetUDPClientBind(const std::string& ip, uint16_t port) override;
  // Closes a previous connection first. Refused, unreachable and timed-out connects
  // fail with a LastError naming the address and port.
  bool ConnectTCPServer(const std::string& ip, uint16_t port, uint32_t timeoutMs) override;
  // True also when there was no connection.
  bool DisconnectTCPServer() override;
  // False once the peer closed or reset the connection.
  bool IsTCPConnected() const override;
  bool SendBufferTCP(const uint8_t* data, int32_t size) override;
  bool CheckTCPClientRecvResponse(uint32_t waitMs, uint8_t* buffer, int32_t& size) override;
  // Sends one datagram; opens the UDP socket when none is open.
  bool SendBufferUDP(const std::string& ip, uint16_t port, const uint8_t* data,
                     int32_t size) override;
  // A datagram longer than the buffer is cut to the buffer (LastError says so).
  bool CheckUDPRecv(uint32_t waitMs, uint8_t* buffer, int32_t& size) override;
  std::string LastError() const override;

  // Opens the UDP socket now (to receive before sending, or to learn its port).
  bool OpenUDPSocket();
  // Local port of the UDP socket (0 when none is open).
  uint16_t UDPLocalPort() const;
  // Sender of the last datagram received ("address:port").
  std::string LastUDPSender() const;

 private:
  // A socket that several threads may use while one of them closes it.
  struct Socket {
    mutable std::mutex mutex;
    std::condition_variable idle;
    int fd = -1;
    int users = 0;
    bool closing = false;
    bool broken = false;  // the peer closed or reset the connection
    std::string peer;     // "address:port" of the TCP peer
  };
  // Takes the descriptor for one operation (-1 when closed or closing).
  static int Acquire(Socket& s, std::string* peer);
  static void Release(Socket& s);
  static bool IsClosing(const Socket& s);
  static void MarkBroken(Socket& s);
  // Wakes current users, waits (bounded) until they left, closes the descriptor.
  void Close(Socket& s);
  // Waits until fd is ready for the events, in short slices so that a close is seen;
  // 1 ready, 0 time-out, -1 closing or error (errno set).
  static int WaitReady(const Socket& s, int fd, short events, uint32_t waitMs);

  void SetError(const std::string& text) const;
  bool OpenUDP(const std::string& ip, uint16_t port);
  // Takes the UDP descriptor for one operation, opening the socket when needed.
  int AcquireUDP();

  TMPDynIPIODataHandler tcpHandler_;
  TMPDynIPIODataHandler udpHandler_;

  mutable std::mutex configMutex_;
  std::string tcpBindIp_;
  uint16_t tcpBindPort_ = 0;
  std::string udpBindIp_;
  uint16_t udpBindPort_ = 0;
  std::string lastUdpSender_;

  // Serialises connect, disconnect and UDP re-binding against each other.
  std::mutex connectMutex_;
  // Keeps each TCP message whole when several threads send.
  std::mutex sendMutex_;
  Socket tcp_;
  Socket udp_;

  mutable std::mutex errorMutex_;
  mutable std::string lastError_;
};

}  // namespace lomhost
