// In-process virtual CAN / CAN FD bus: many channels, many nodes, one bus thread.
//
// Every frame a node queues is delivered once to the sending node's handler with
// the transmit flag set (the echo, its transmit confirmation) and once to every
// other attached node without it. All handlers are called from the single bus
// thread, in bus order. Time stamps are microseconds of bus time since the bus
// was created.
//
// Without a timing model a channel delivers frames as soon as the bus thread
// gets to them. With a timing model (nominal and data bit rate) frames leave one
// at a time, each occupying the wire for its real length including stuff bits;
// among frames waiting at the same moment the lowest identifier wins
// arbitration; time stamps are the bus time at the end of each frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/CanFrame.h"
#include "lomhost/services/TraceWriter.h"

namespace lomhost {

struct CanTiming {
  uint32_t nominalBitrate = 0;  // bit/s; 0 = no timing model on this channel
  uint32_t dataBitrate = 0;     // bit/s for the data phase of CAN FD frames with BRS; 0 = nominal
};

// Wire length of one frame, in bits at each rate (stuff bits, CRC, ACK, EOF and
// the 3-bit intermission included).
struct FrameBits {
  uint32_t nominalBits = 0;
  uint32_t dataBits = 0;
};
FrameBits ComputeFrameBits(const TLIBCANFD& AFrame);
// Duration of the frame on the wire in nanoseconds under the given timing.
uint64_t FrameDurationNs(const TLIBCANFD& AFrame, const CanTiming& ATiming);

struct ChannelStats {
  uint64_t frames = 0;        // frames delivered on the channel
  uint64_t busyNs = 0;        // wire time of those frames (timing model only)
  uint64_t firstStartUs = 0;  // bus time the first frame started (timing model only)
  uint64_t lastEndUs = 0;     // bus time the last frame ended
};

class VirtualCanBus {
 public:
  using Handler = std::function<void(const TLIBCANFD&)>;

  class Node {
   public:
    virtual ~Node() = default;
    // Queue a frame on channel AFrame.FIdxChn. False when the channel does not
    // exist, the node is detached or its transmit queue is full.
    virtual bool Transmit(const TLIBCANFD& AFrame) = 0;
    // Stop delivering to this node and refuse its frames. After return the
    // handler is not called again (unless Detach runs on the bus thread itself).
    virtual void Detach() = 0;
    virtual const std::string& Name() const = 0;
  };

  explicit VirtualCanBus(int AChannelCount = 4);
  ~VirtualCanBus();
  VirtualCanBus(const VirtualCanBus&) = delete;
  VirtualCanBus& operator=(const VirtualCanBus&) = delete;

  int ChannelCount() const;
  // Attach a node; the handler sees every frame of every channel. The node
  // detaches itself when the last reference to it is dropped.
  std::shared_ptr<Node> Attach(const std::string& AName, Handler AHandler);

  // Timing model per channel ({0,0} switches it off).
  void SetTiming(int AChannel, CanTiming ATiming);
  CanTiming GetTiming(int AChannel) const;
  // Frames a node may have waiting before Transmit refuses (default 4096).
  void SetQueueDepth(size_t ADepth);

  // Record every delivered frame to a file (pcap with link type 227, ASC or
  // candump log), beside the recordings already running. Frames ATxNode sent are
  // marked Tx (its own frames and, on a mapped interface, the echoes injected for
  // it), all others Rx; without ATxNode every frame is Rx. pcap has no direction.
  bool StartRecording(const std::string& APath, TraceFormat AFormat, std::string* AError,
                      const Node* ATxNode = nullptr);
  // Ends every recording; the files are complete on return.
  void StopRecording();

  // Frame coming from outside the bus (a real interface mapped to a channel):
  // delivered by the bus thread to all nodes; AFromNode (may be null) gets it as echo.
  // False (and counted in ExternalDropped) when the channel does not exist, the bus
  // stopped, or the outside frames not yet delivered fill the queue: a peer that
  // floods the interface loses frames, as on a controller whose receive buffer overran.
  bool InjectExternal(const TLIBCANFD& AFrame, const Node* AEchoTo);
  void SetExternalQueueDepth(size_t ADepth);  // default 65536 frames
  uint64_t ExternalDropped() const;

  uint64_t NowUs() const;
  bool IsBusThread() const;
  ChannelStats Stats(int AChannel) const;
  void ResetStats();
  // Blocks until every frame queued so far has been delivered (bounded by ATimeoutMs).
  bool Flush(uint32_t ATimeoutMs = 5000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lomhost
