// Load for the simulated DoIP entity, used by its soak test and its benchmark: a
// tester that floods requests and never reads its answers, and well-behaved testers
// that run request/response round trips. Loopback TCP only, bounded in time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ecusim {

// DoIP messages as a tester writes them (protocol version 2 unless given).
std::vector<uint8_t> DoipMessage(uint16_t type, const std::vector<uint8_t>& payload,
                                 uint8_t version = 0x02);
std::vector<uint8_t> DoipActivation(uint16_t source, uint8_t type = 0x00, uint8_t version = 0x02);
std::vector<uint8_t> DoipDiagnostic(uint16_t source, uint16_t target,
                                    const std::vector<uint8_t>& uds);

// A TCP connection to the loopback port, -1 on failure. A small receive buffer (bytes,
// 0 = the system's) makes a tester that never reads fill up quickly.
int ConnectLoopback(uint16_t port, int receiveBuffer = 0);
// Sends every byte on a blocking socket; false when the connection broke.
bool SendAll(int fd, const std::vector<uint8_t>& bytes);

// Whole DoIP messages read from a connected socket, one by one.
class DoipMessageReader {
 public:
  enum class Result { Message, Timeout, Closed };
  explicit DoipMessageReader(int fd) : fd_(fd) {}
  // The next message within timeoutMs.
  Result Next(std::vector<uint8_t>& message, uint32_t timeoutMs);

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
};

// Connects, activates routing with its source address and sends diagnostic requests
// as fast as the socket takes them, never reading. When the entity closes the socket
// it connects again, until Stop() or its time limit.
class DoipFlooder {
 public:
  DoipFlooder(uint16_t port, uint16_t source, uint16_t target, uint32_t limitMs);
  ~DoipFlooder();  // stops and joins
  DoipFlooder(const DoipFlooder&) = delete;
  DoipFlooder& operator=(const DoipFlooder&) = delete;

  void Stop();
  uint64_t BytesSent() const { return bytesSent_.load(); }
  uint32_t Connections() const { return connections_.load(); }

 private:
  void Run(uint16_t port, uint16_t source, uint16_t target, uint32_t limitMs);

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<uint32_t> connections_{0};
  std::thread thread_;
};

struct DoipRoundTrips {
  uint32_t answered = 0;  // positive acknowledgement and the expected answer
  uint32_t failed = 0;
  std::string firstError;
};

// One tester: connects, activates routing, then sends `count` ReadDataByIdentifier
// 0xF190 requests one after the other, each answer awaited at most timeoutMs.
DoipRoundTrips RunDoipRoundTrips(uint16_t port, uint16_t source, uint16_t target,
                                 uint32_t count, uint32_t timeoutMs);

// Peak resident set of this process in KiB (VmHWM), 0 when unknown.
uint64_t PeakRssKib();

}  // namespace ecusim
