// The simulated ECU as a DoIP entity on TCP (and UDP for vehicle identification).
//
// Testers connect over TCP, activate routing with their logical address and send
// diagnostic messages. Each diagnostic message is acknowledged (positively, or
// negatively for an inactive source, an unknown target or a configured fault) and its
// UDS request handed to the UdsServer; the server's answers go back as diagnostic
// messages at the times the server gives, response-pending answers included.
//
// One worker thread does all socket work (accepting, reading, answering, timed sends);
// the public members may be called from any thread.
//
// Every socket is untrusted: each connection has a budget for unread answers and a
// bounded input buffer (messages are parsed as they are read), the number of
// connections is capped, idle sockets are closed by the initial and general
// inactivity timers, and registered sockets that stay silent to an alive check are
// freed for new testers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/ecusim/UdsServer.h"

namespace ecusim {

struct DoipEntityConfig {
  // Local address of the TCP listener and the UDP socket.
  std::string address = "127.0.0.1";
  // TCP port; 0 = any free port (read it back with Port()). The UDP socket takes the same
  // number, or its own free port when this is 0.
  uint16_t port = 13400;
  bool udpDiscovery = true;  // answer vehicle identification requests on UDP

  uint16_t logicalAddress = 0xE400;  // the entity's address: the only known target
  // Source address of functional requests. Accepted on any socket with active routing;
  // its requests reach the server as functional. The tester's default.
  uint16_t functionalTesterAddress = 0x0E81;
  // Functional target address: a request from the registered tester to this address
  // reaches the server as functional (0 = none; ignored when it equals the entity's
  // own logical address).
  uint16_t functionalTargetAddress = 0xE400;
  // Diagnostic messages from a source that has not activated routing on its socket are
  // refused with NACK 0x02; false accepts any source.
  bool requireRoutingActivation = true;
  // Source addresses a tester may activate routing with (ISO 13400-2 external test
  // equipment by default). Others, and 0x0000, 0xFFFF, the entity's own and its
  // functional target address, are refused with 0x00 (unknown source address).
  uint16_t testerAddressMin = 0x0E00;
  uint16_t testerAddressMax = 0x0FFF;
  // Routing activation answer; 0x10 activates, any other code is sent as it is.
  uint8_t routingActivationResponseCode = 0x10;
  // When set, every diagnostic message to a known target is refused with this code.
  std::optional<uint8_t> diagnosticNackCode;
  size_t maxTesters = 4;               // sockets with active routing at once
  uint32_t maxRequestLength = 0x4000;  // UDS bytes of one diagnostic message
  // A message too large is refused (generic NACK 0x02) and its payload read and
  // dropped so the socket stays usable; one that announces more than this is
  // refused and its socket closed.
  uint32_t maxDiscardBytes = 4u << 20;

  // Resource bounds. Accepted sockets at once (further ones are closed at once).
  size_t maxConnections = 16;
  // Answers queued for one connection (sent or scheduled, not yet taken by the tester);
  // a connection that goes above it is closed.
  size_t maxQueuedBytes = 256 * 1024;
  // Socket timers: a socket without routing activation, and a socket that sends
  // nothing, are closed after these times; a registered socket has this long to
  // answer an alive check.
  uint32_t initialInactivityMs = 2000;
  uint32_t generalInactivityMs = 300000;
  uint32_t aliveCheckTimeoutMs = 500;
  // Pause of the listener after accept failed for lack of descriptors or memory.
  uint32_t acceptBackoffMs = 100;

  // Vehicle identification.
  std::string vin = "FENNICKSIM0000001";  // exactly 17 characters
  std::array<uint8_t, 6> eid{0x02, 0x00, 0x5E, 0x00, 0x53, 0x01};
  std::array<uint8_t, 6> gid{0x02, 0x00, 0x5E, 0x00, 0x53, 0x00};
};

struct DoipEntityStats {
  uint64_t connectionsAccepted = 0;
  uint64_t routingActivations = 0;  // answered with 0x10
  uint64_t routingDenials = 0;      // answered with any other code
  uint64_t diagnosticMessages = 0;  // received
  uint64_t positiveAcks = 0;
  uint64_t negativeAcks = 0;
  uint8_t lastNackCode = 0;
  uint64_t responsesSent = 0;  // diagnostic messages sent, response-pending included
  uint64_t aliveCheckRequestsSent = 0;
  uint64_t aliveCheckResponses = 0;
  uint16_t lastAliveCheckAddress = 0;
  uint64_t aliveCheckRequestsAnswered = 0;  // alive check requests of testers
  uint64_t vehicleIdentRequests = 0;  // answered ones
  uint64_t entityStatusRequests = 0;  // answered ones (UDP)
  uint64_t powerModeRequests = 0;     // answered ones (UDP)
  uint64_t genericNacks = 0;          // header negative acknowledgements sent (TCP and UDP)
  uint64_t connectionsRefused = 0;    // closed at once: too many connections
  uint64_t connectionsOverBudget = 0; // closed: unread answers above maxQueuedBytes
  uint64_t connectionsTimedOut = 0;   // closed by the initial or general inactivity timer
  uint64_t silentTestersFreed = 0;    // registered sockets closed after an unanswered alive check
  uint64_t acceptFailures = 0;        // accept failed for lack of descriptors or memory
  size_t peakBufferedBytes = 0;       // most input + output bytes held for all connections
};

class DoipEntity {
 public:
  // Listens at once. Throws std::invalid_argument for an unusable configuration and
  // std::runtime_error (naming address and port) when a socket cannot be bound.
  // The server must outlive the entity.
  DoipEntity(UdsServer& server, DoipEntityConfig config = {});
  // Closes every connection and joins the worker; no server call happens after return.
  ~DoipEntity();
  DoipEntity(const DoipEntity&) = delete;
  DoipEntity& operator=(const DoipEntity&) = delete;

  uint16_t Port() const;
  uint16_t UdpPort() const;  // 0 without UDP

  void SetRoutingActivationResponseCode(uint8_t code);
  void SetDiagnosticNack(std::optional<uint8_t> code);

  // Queues an alive check request to every open connection; returns their number.
  size_t SendAliveCheckRequest();

  size_t ConnectionCount() const;
  // Logical addresses with active routing, one per socket.
  std::vector<uint16_t> ActiveTesters() const;
  DoipEntityStats Stats() const;
  // Recent protocol errors as text, oldest first (bounded).
  std::vector<std::string> Errors() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ecusim
