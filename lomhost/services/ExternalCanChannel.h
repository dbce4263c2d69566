// A CAN channel outside the process that a channel of the virtual bus can be joined
// to: a Linux CAN interface (SocketCAN) or a bus shared between processes over UDP
// multicast. The host maps its channels to one, the stand-alone ECU links its bus to
// one; both name the channel in the same text form:
//   socketcan:IFACE            a Linux CAN interface ("socketcan:vcan0")
//   udpmc                      the shared bus on the default IPv6 group and port
//   udpmc:GROUP                an IPv4 or IPv6 multicast group ("udpmc:239.74.163.2",
//                              "udpmc:ff15::1"), the default port
//   udpmc:GROUP:PORT           an IPv4 group and a port ("udpmc:239.1.2.3:43200")
//   udpmc:[GROUP]:PORT         an IPv6 group and a port ("udpmc:[ff15::1]:43200")
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/CanFrame.h"

namespace lomhost {

struct CanChannelSpec {
  enum class Kind { SocketCan, UdpMulticast };
  Kind kind = Kind::SocketCan;
  std::string name;   // the interface, or the multicast group
  uint16_t port = 0;  // UDP port of the multicast group

  // The canonical text form ("socketcan:vcan0", "udpmc:[ff15::1]:43113").
  std::string Text() const;
  bool operator==(const CanChannelSpec&) const = default;
};

// Channel kinds, for messages.
constexpr const char* kExternalCanChannelKinds =
    "socketcan:IFACE (for example socketcan:vcan0) or udpmc[:GROUP[:PORT]] (a CAN bus shared "
    "with python-can programs over UDP multicast)";

// Parses the forms above. False with the reason in *AError.
bool ParseCanChannelSpec(const std::string& AText, CanChannelSpec* ASpec, std::string* AError);
// The desktop host's per-channel setting: an interface name ("can0") or any form above.
bool ParseCanChannelSetting(const std::string& AText, CanChannelSpec* ASpec, std::string* AError);

class ExternalCanChannel {
 public:
  // Called on the channel's own thread; AOwnEcho marks the echo of a frame we wrote.
  using FrameFn = std::function<void(const TLIBCANFD& AFrame, bool AOwnEcho)>;
  virtual ~ExternalCanChannel() = default;
  // False with the reason (naming the channel) in *AError.
  virtual bool Open(FrameFn AOnFrame, std::string* AError) = 0;
  // False when closed or the channel refuses the frame (for example a full queue).
  virtual bool Write(const TLIBCANFD& AFrame) = 0;
  virtual bool IsOpen() const = 0;
  // No AOnFrame call after return.
  virtual void Close() = 0;
  // The channel's text form, for messages.
  virtual std::string Name() const = 0;
  // The channel's own counters in words ("" when it keeps none), for the end of a run.
  virtual std::string Counters() const { return {}; }
};

// The channel a spec names, not yet opened; its frames carry channel index AChannel.
// ALog receives the channel's warnings (null: stderr).
std::unique_ptr<ExternalCanChannel> MakeExternalCanChannel(
    const CanChannelSpec& ASpec, int AChannel,
    std::function<void(const std::string&)> ALog = nullptr);

}  // namespace lomhost
