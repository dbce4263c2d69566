// In-process virtual LIN bus for diagnostics: channels with slave nodes, driven
// by a master (LinMaster) that publishes master request frames (0x3C) and
// sends slave-response headers (0x3D) which at most one slave answers.
//
// The bus has no thread of its own: every frame happens on the thread of the
// master that sends it. Slave callbacks run on that thread, one frame at a
// time per channel, with the channel locked. Frames take no wire time; the
// master paces them with its request and response intervals. Time stamps are
// microseconds since the bus was created.
//
// Diagnostic frames carry 8 bytes: NAD, PCI, data, unused bytes 0xFF.
//   single frame       NAD 0L d0..d(L-1)        L = 1..6
//   first frame        NAD 1H LL d0..d4         length 0xHLL = 7..4095
//   consecutive frame  NAD 2N d0..d5            N = 1, 2, .. 15, 0, 1 ..
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lomhost {

using LinFrameData = std::array<uint8_t, 8>;

constexpr uint8_t kLinMasterRequestId = 0x3C;
constexpr uint8_t kLinSlaveResponseId = 0x3D;
constexpr uint8_t kLinPadding = 0xFF;

// One frame as it passed on a channel, for monitors.
struct LinFrameRecord {
  int channel = 0;
  uint8_t id = 0;         // kLinMasterRequestId or kLinSlaveResponseId
  bool answered = false;  // 0x3C: always; 0x3D: exactly one slave answered the header
  LinFrameData data{};    // all 0xFF for a header nobody answered
  uint64_t timeUs = 0;
};

// Splits a diagnostic message (1..4095 bytes) into frames for ANad. Empty for
// a length outside that range.
std::vector<LinFrameData> SegmentLinMessage(uint8_t ANad, const uint8_t* AData, size_t ALength);

// A slave node at frame level.
class LinSlave {
 public:
  virtual ~LinSlave() = default;
  // Every master request frame on the channel, whatever its NAD.
  virtual void OnMasterRequest(const LinFrameData& AData, uint64_t ATimeUs) = 0;
  // A slave-response header: the frame to answer with, or nullopt to stay silent.
  virtual std::optional<LinFrameData> OnSlaveResponseHeader(uint64_t ATimeUs) = 0;
};

class VirtualLinBus {
 public:
  // Keeps a slave attached; detaches it when dropped. After Detach returns the
  // slave is not called again. Must not be dropped from inside a slave callback.
  class Attachment {
   public:
    virtual ~Attachment() = default;
    virtual void Detach() = 0;
  };
  using Monitor = std::function<void(const LinFrameRecord&)>;

  explicit VirtualLinBus(int AChannelCount = 4);
  ~VirtualLinBus();
  VirtualLinBus(const VirtualLinBus&) = delete;
  VirtualLinBus& operator=(const VirtualLinBus&) = delete;

  int ChannelCount() const;
  // Null for a channel that does not exist or a null slave.
  std::shared_ptr<Attachment> Attach(int AChannel, std::shared_ptr<LinSlave> ASlave);

  // Master side. Publish a master request frame to every slave of the channel;
  // false for a channel that does not exist.
  bool SendMasterRequest(int AChannel, const LinFrameData& AData, uint64_t* ATimeUs = nullptr);
  // Send a slave-response header: the answer of the one slave that answered;
  // nullopt when none did, or when several did (the frames collide).
  std::optional<LinFrameData> SendSlaveResponseHeader(int AChannel, uint64_t* ATimeUs = nullptr);

  // Monitors see every frame of every channel, in order per channel, on the
  // master's thread; they must not call into the bus. After RemoveMonitor
  // returns the monitor is not called again.
  int AddMonitor(Monitor AMonitor);
  void RemoveMonitor(int AId);

  uint64_t NowUs() const;

 private:
  struct Core;
  class SlaveAttachment;
  std::shared_ptr<Core> core_;
};

// One answer of a diagnostic slave: sent once ADelayMs have passed after the
// request was complete.
struct LinSlaveAnswer {
  uint32_t delayMs = 0;
  std::vector<uint8_t> data;
};

// A diagnostic slave node: reassembles the master requests addressed to its
// NAD (or to the wildcard NAD 0x7F; requests to the functional NAD 0x7E are
// handled but never answered), passes each complete request to its handler
// and answers the slave-response headers with the handler's answers, each
// once its delay has passed. Until then headers stay unanswered, so the master
// keeps polling. A new request drops the answers not yet sent. Answers longer
// than 4095 bytes, or empty, cannot be framed and are dropped.
class LinDiagSlave final : public LinSlave {
 public:
  // Runs on the master's thread with the channel locked; must not call into the bus.
  using Handler = std::function<std::vector<LinSlaveAnswer>(const std::vector<uint8_t>& ARequest,
                                                            bool AFunctional)>;

  // Called (on the master's thread, channel locked) when a first frame starts a
  // segmented request, so the server can stop its session timer while it arrives.
  using ReceptionHandler = std::function<void()>;

  LinDiagSlave(uint8_t ANad, Handler AHandler, ReceptionHandler AOnReception = {});

  uint8_t Nad() const { return nad_; }
  // Fault injection: the next ACount headers at which a consecutive frame is
  // due stay unanswered (the slave misses them in the middle of a response).
  void MissConsecutiveFrameHeaders(uint32_t ACount);
  // Complete requests received so far.
  uint32_t RequestCount() const;

  void OnMasterRequest(const LinFrameData& AData, uint64_t ATimeUs) override;
  std::optional<LinFrameData> OnSlaveResponseHeader(uint64_t ATimeUs) override;

 private:
  struct Pending {
    uint64_t readyUs = 0;
    std::vector<uint8_t> data;
  };
  void Complete(uint64_t ATimeUs);

  const uint8_t nad_;
  const Handler handler_;
  const ReceptionHandler onReception_;

  mutable std::mutex mu_;
  // Request being reassembled.
  bool rxActive_ = false;
  bool rxFunctional_ = false;
  size_t rxExpected_ = 0;
  uint8_t rxNextSn_ = 0;
  std::vector<uint8_t> rx_;
  // Answers waiting for their time, and the frames of the answer being sent.
  std::deque<Pending> pending_;
  std::vector<LinFrameData> txFrames_;
  size_t txNext_ = 0;
  uint32_t missCf_ = 0;
  uint32_t requests_ = 0;
};

}  // namespace lomhost
