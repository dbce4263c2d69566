// ISO 15765-2 server transport of the simulated ECU on the virtual CAN / CAN FD bus.
//
// Requests arrive on the physical request id (single, first and consecutive frames)
// and on the functional id (single frames only); responses and our own flow control
// go out on the response id. The bus handler only copies matching frames into an
// inbox; one worker thread runs the whole protocol (reception, flow control,
// segmentation, timers, fault injection) and calls the request handler.
//
// Our own frames count as sent when their echo comes back from the bus, so STmin and
// the N_Bs timer start when a frame really left the wire, also on a bus with a
// timing model.
//
// Frame lengths: classic frames always carry 8 bytes (padded with the pad byte).
// On CAN FD a frame is never shorter than 8 bytes either; longer frames take the
// smallest DLC that holds their data and are padded up to it. First frames and all
// consecutive frames but the last use the full txDlc.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lomhost/services/VirtualCanBus.h"

namespace ecusim {

struct IsoTpServerConfig {
  int channel = 0;
  uint32_t rxId = 0x7E0;     // physical requests; the tester's flow control arrives here too
  uint32_t funcId = 0x7DF;   // functional requests (single frames only)
  uint32_t txId = 0x7E8;     // responses and our flow control
  bool extendedIds = false;  // all three ids are 29-bit
  bool canFd = false;
  bool brs = false;   // bit-rate switch on our CAN FD frames (needs canFd)
  uint8_t txDlc = 8;  // largest DLC code of our frames: 8 on classic CAN, 8..15 on CAN FD
  uint8_t padByte = 0xCC;
  uint8_t blockSize = 0;  // BS announced in our flow control (0 = one flow control per message)
  uint8_t stMin = 0;      // STmin byte announced: 0x00..0x7F ms or 0xF1..0xF9 (100..900 us)
  uint32_t nCrMs = 1000;  // wait for the next consecutive frame
  uint32_t nBsMs = 1000;  // wait for the tester's flow control
  uint32_t nAsMs = 1000;  // wait for the bus to take and echo one of our frames
  uint32_t maxMessage = 10240;      // receive buffer; a longer first frame gets an overflow
  bool respondOnFunctional = true;  // accept single frames on funcId
};

struct IsoTpServerStats {
  uint64_t requestsReceived = 0;     // complete requests handed to the handler
  uint64_t functionalRequests = 0;   // of those, received on the functional id
  uint64_t responsesSent = 0;        // responses whose last frame went out
  uint64_t responsesAborted = 0;     // responses ended by a timeout, overflow or bad flow control
  uint64_t responsesSuppressed = 0;  // responses discarded while silent
  uint64_t framesSent = 0;           // frames the bus accepted from us
  uint64_t framesDropped = 0;        // consecutive frames swallowed by fault injection
  uint64_t flowControlsSent = 0;
  std::array<uint8_t, 3> lastFlowControl{};  // PCI byte, BS, STmin of the last one sent
  uint64_t waitsReceived = 0;                // FC WAIT frames from the tester
  uint64_t overflowsReceived = 0;            // FC OVERFLOW from the tester
  uint64_t overflowsSent = 0;
  uint64_t wrongSn = 0;
  uint64_t timeoutsCr = 0;
  uint64_t timeoutsBs = 0;
  uint64_t timeoutsAs = 0;
  uint64_t unexpectedPdu = 0;      // frames that interrupt or do not fit the running transfer
  uint64_t invalidFrames = 0;      // malformed frames, ignored
  uint64_t invalidFlowStatus = 0;  // flow control with a reserved flow status
};

class IsoTpServer {
 public:
  using RequestHandler = std::function<void(std::vector<uint8_t> request, bool functional)>;

  static constexpr uint32_t kMaxResponseLength = 10240;

  // Attaches a node named "ecusim-isotp" to the bus. The bus must outlive the server.
  // Throws std::invalid_argument with the reason when the configuration is not usable.
  IsoTpServer(lomhost::VirtualCanBus& bus, const IsoTpServerConfig& config,
              RequestHandler handler = {});
  // Detaches from the bus and joins the worker; no handler call happens after return.
  // Must not run inside the request handler (it would wait for itself).
  ~IsoTpServer();
  IsoTpServer(const IsoTpServer&) = delete;
  IsoTpServer& operator=(const IsoTpServer&) = delete;

  // Empty string when the configuration is usable, else why not.
  static std::string ValidateConfig(const IsoTpServerConfig& config, int channelCount);

  const IsoTpServerConfig& Config() const;

  // Replaces the request handler; waits for a running call of the old one to end, so
  // it must not be called from inside the handler.
  void SetRequestHandler(RequestHandler handler);
  // Called on the worker thread when a first frame starts a segmented request (after
  // the frame is handled); the same rules as for the request handler apply.
  using ReceptionHandler = std::function<void()>;
  void SetReceptionHandler(ReceptionHandler handler);

  // Queue a response. Responses go out one at a time in order of their due time
  // (ties in call order); one that falls due while another is being sent waits for
  // it. False (and a line in Errors()) for an empty or too long message.
  bool Send(std::vector<uint8_t> data);
  bool SendAfter(uint32_t delayMs, std::vector<uint8_t> data);

  // Fault injection; every setter may be called at any time from any thread.
  // Swallow consecutive frame number k (1 = the first after the first frame) of the
  // next response that gets that far; one-shot. 0 disarms.
  void DropConsecutiveFrame(uint32_t k);
  // Send consecutive frame number k of the next response with a wrong sequence
  // number; one-shot. 0 disarms.
  void CorruptSequenceNumber(uint32_t k);
  // Answer every first frame with `count` FC WAIT frames, `gapMs` apart, before CTS.
  void SetFlowControlWait(uint32_t count, uint32_t gapMs);
  // Answer every first frame with FC OVERFLOW.
  void SetFlowControlOverflow(bool on);
  // Keep receiving (single-frame requests still reach the handler) but answer nothing:
  // first frames get no flow control and responses that fall due are discarded (one
  // already on the wire is finished).
  void SetSilent(bool on);
  // Hold every outgoing frame back by this many ms.
  void SetFrameDelay(uint32_t ms);
  void ClearFaults();

  IsoTpServerStats Stats() const;
  void ResetStats();
  // Recent protocol errors as text, oldest first (bounded).
  std::vector<std::string> Errors() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ecusim
