// The host's dynamic TCP/UDP client. Reception is by polling
// (CheckTCPClientRecvResponse); the data handlers are optional notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Called with received bytes (may be empty function).
using TMPDynIPIODataHandler = std::function<void(const uint8_t* AData, int32_t ASize)>;

class TMPDynIPIO {
 public:
  virtual ~TMPDynIPIO() = default;
  // Local address and port the TCP client binds to before connecting ("" / 0 = any).
  virtual bool SetTCPClientBind(const std::string& AIP, uint16_t APort) = 0;
  virtual bool SetUDPClientBind(const std::string& AIP, uint16_t APort) = 0;
  // Connect to a TCP server, waiting at most ATimeoutMs.
  virtual bool ConnectTCPServer(const std::string& AIP, uint16_t APort, uint32_t ATimeoutMs) = 0;
  virtual bool DisconnectTCPServer() = 0;
  virtual bool IsTCPConnected() const = 0;
  // Send all bytes; false when not connected or the peer reset the connection.
  virtual bool SendBufferTCP(const uint8_t* AData, int32_t ASize) = 0;
  // Wait up to AWaitMs for data; on entry ASize is the buffer capacity, on success the
  // number of bytes read (> 0). False on time-out, closed or reset connection.
  virtual bool CheckTCPClientRecvResponse(uint32_t AWaitMs, uint8_t* ABuffer, int32_t& ASize) = 0;
  // UDP: send one datagram / wait for one (vehicle identification and similar).
  virtual bool SendBufferUDP(const std::string& AIP, uint16_t APort, const uint8_t* AData,
                             int32_t ASize) = 0;
  virtual bool CheckUDPRecv(uint32_t AWaitMs, uint8_t* ABuffer, int32_t& ASize) = 0;
  // Text of the last error ("connection refused by 127.0.0.1:13400", ...).
  virtual std::string LastError() const = 0;
};
