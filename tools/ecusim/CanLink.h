// The stand-alone ECU's link to a CAN bus outside the process.
//
// The ECU itself (IsoTpServer) always runs on an in-process virtual bus; a CanLink
// joins channel 0 of that bus to an external channel, frame for frame in both
// directions. The channel is named as the tester names it: "socketcan:IFACE" or
// "udpmc[:GROUP[:PORT]]" (see lomhost/services/ExternalCanChannel.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lomhost/services/ExternalCanChannel.h"
#include "lomhost/services/VirtualCanBus.h"

namespace ecusim {

using ChannelSpec = lomhost::CanChannelSpec;
using ExternalCanChannel = lomhost::ExternalCanChannel;

// Channel kinds a CAN ECU can serve, for messages.
constexpr const char* kCanChannelKinds = lomhost::kExternalCanChannelKinds;

// Parses "socketcan:vcan0", "udpmc", "udpmc:239.74.163.2:43200", ... False with the
// reason in *error.
bool ParseCanChannel(const std::string& text, ChannelSpec* spec, std::string* error);

// The channel a spec names (not yet opened); its frames get channel 0.
std::unique_ptr<ExternalCanChannel> MakeExternalCanChannel(const ChannelSpec& spec);

struct CanLinkStats {
  uint64_t framesIn = 0;       // frames from the external channel put on the virtual bus
  uint64_t framesOut = 0;      // frames of the ECU written to the external channel
  uint64_t writeFailures = 0;  // frames the external channel refused after retries
  uint64_t framesDropped = 0;  // frames from outside the full virtual bus queue refused
};

class CanLink {
 public:
  // Opens the channel and attaches to the bus; nullptr with the reason (naming the
  // channel) in *error when the channel cannot be opened.
  static std::unique_ptr<CanLink> Open(lomhost::VirtualCanBus& bus, const ChannelSpec& spec,
                                       std::string* error);
  static std::unique_ptr<CanLink> Open(lomhost::VirtualCanBus& bus,
                                       std::unique_ptr<ExternalCanChannel> channel,
                                       std::string* error);
  // Closes the channel (no frame is injected after return) and detaches from the bus.
  ~CanLink();
  CanLink(const CanLink&) = delete;
  CanLink& operator=(const CanLink&) = delete;

  CanLinkStats Stats() const;
  // The external channel's own counters in words ("" when it keeps none).
  std::string ChannelCounters() const { return channel_->Counters(); }

  // A frame the external channel refuses (full transmit queue) is tried again this
  // many times, 1 ms apart, before it is counted as lost.
  static constexpr int kWriteRetries = 20;

 private:
  explicit CanLink(lomhost::VirtualCanBus& bus) : bus_(bus) {}
  void OnBusFrame(const TLIBCANFD& frame);

  lomhost::VirtualCanBus& bus_;
  std::unique_ptr<ExternalCanChannel> channel_;
  std::shared_ptr<lomhost::VirtualCanBus::Node> node_;
  std::atomic<uint64_t> framesIn_{0};
  std::atomic<uint64_t> framesDropped_{0};
  std::atomic<uint64_t> framesOut_{0};
  std::atomic<uint64_t> writeFailures_{0};
};

}  // namespace ecusim
