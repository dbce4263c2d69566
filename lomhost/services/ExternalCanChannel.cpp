/*
 * Turns the channel texts into a CanChannelSpec and makes the channel object that a spec names.
 * ParseCanChannelSpec dispatches on the socketcan: or udpmc prefix, and ParseUdpMulticast splits
 * the rest into group and port. ValidGroup and ParsePort check those parts, and any part left out
 * keeps the UdpMulticastChannel default. ParseCanChannelSetting also accepts a bare interface
 * name. MakeExternalCanChannel wraps a SocketCanChannel or a UdpMulticastChannel behind the
 * ExternalCanChannel interface, and the frame callback is handed through only at Open.
 */
#include "lomhost/services/ExternalCanChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "lomhost/services/SocketCanChannel.h"
#include "lomhost/services/UdpMulticastChannel.h"

namespace lomhost {

namespace {

constexpr size_t kMaxInterfaceName = 15;  // IFNAMSIZ - 1

bool ValidInterfaceName(const std::string& AName) {
  // An empty name is refused, and so is one of 16 or more characters.
  if (AName.empty() || AName.size() > kMaxInterfaceName) return false;
  for (char c : AName) {
    // Rejects '/', ':', space and the control characters below it. The cast makes bytes from 0x80
    // upward compare as large values, so they pass; for example "vcan 0" fails and "vcan0" passes.
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x21) return false;
  }
  return true;
}

// A multicast group in IPv4 or IPv6 form; the reason in *AError otherwise.
bool ValidGroup(const std::string& AGroup, std::string* AError) {
  if (AGroup.find(':') != std::string::npos) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, AGroup.c_str(), &a) != 1) {
      *AError = "'" + AGroup + "' is not an IPv6 address";
      return false;
    }
    if (!IN6_IS_ADDR_MULTICAST(&a)) {
      *AError = "'" + AGroup + "' is not a multicast group (ff00::/8)";
      return false;
    }
    return true;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, AGroup.c_str(), &a) != 1) {
    *AError = "'" + AGroup + "' is not an IPv4 address";
    return false;
  }
  // s_addr is in network order, and ntohl puts it in host order before IN_MULTICAST tests the
  // leading bits.
  if (!IN_MULTICAST(ntohl(a.s_addr))) {
    *AError = "'" + AGroup + "' is not a multicast group (224.0.0.0 to 239.255.255.255)";
    return false;
  }
  return true;
}

bool ParsePort(const std::string& AText, uint16_t* APort, std::string* AError) {
  unsigned long value = 0;
  // With at most five characters, all of them digits, stoul never sees a sign or blank and cannot
  // overflow. "99999" gets through to the range check and fails there, while "08080" is accepted
  // as 8080.
  bool ok = !AText.empty() && AText.size() <= 5;
  for (char c : AText) {
    if (c < '0' || c > '9') ok = false;
  }
  if (ok) value = std::stoul(AText);
  if (!ok || value == 0 || value > 65535) {
    *AError = "port '" + AText + "' is not a number from 1 to 65535";
    return false;
  }
  *APort = static_cast<uint16_t>(value);
  return true;
}

bool ParseUdpMulticast(const std::string& AText, CanChannelSpec* ASpec, std::string* AError) {
  // Both callers pass only "udpmc" or text starting with "udpmc:", so substr(5) stays in range.
  // Plain "udpmc" leaves rest empty and keeps both defaults.
  std::string rest = AText.substr(5);  // after "udpmc"
  std::string group = UdpMulticastChannel::kDefaultGroupV6;
  uint16_t port = UdpMulticastChannel::kDefaultPort;
  if (!rest.empty()) {
    // A bare "udpmc:" with nothing after the colon is refused here.
    if (rest[0] != ':' || rest.size() == 1) {
      *AError = "bad channel '" + AText + "': use udpmc, udpmc:GROUP or udpmc:GROUP:PORT";
      return false;
    }
    rest.erase(0, 1);
    std::string portText;
    if (rest[0] == '[') {
      const size_t close = rest.find(']');
      if (close == std::string::npos) {
        *AError = "bad channel '" + AText + "': no ']' after the IPv6 group";
        return false;
      }
      // For "[ff15::1]:43200", group becomes "ff15::1" and after becomes ":43200", which gives
      // portText "43200".
      group = rest.substr(1, close - 1);
      const std::string after = rest.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          *AError = "bad channel '" + AText + "': ':PORT' expected after ']'";
          return false;
        }
        portText = after.substr(1);
        // A colon with no digits after it gets "(none)", so it is not taken for an omitted port;
        // ParsePort then refuses it and quotes that text.
        if (portText.empty()) portText = "(none)";
      }
      if (group.find(':') == std::string::npos) {
        *AError = "bad channel '" + AText + "': brackets hold an IPv6 group";
        return false;
      }
    } else {
      const size_t colons = static_cast<size_t>(std::count(rest.begin(), rest.end(), ':'));
      if (colons == 1) {
        // An IPv4 group and a port; a bare IPv6 group (several colons) has no port.
        group = rest.substr(0, rest.find(':'));
        portText = rest.substr(rest.find(':') + 1);
        if (portText.empty()) portText = "(none)";
      } else {
        group = rest;
      }
    }
    std::string why;
    if (!ValidGroup(group, &why)) {
      *AError = "bad channel '" + AText + "': " + why;
      return false;
    }
    // The port is parsed only when one was written. ParsePort writes port only on success, so
    // otherwise kDefaultPort stays.
    if (!portText.empty() && !ParsePort(portText, &port, &why)) {
      *AError = "bad channel '" + AText + "': " + why;
      return false;
    }
  }
  // *ASpec is written only after every check has passed, so a failed parse leaves it untouched.
  ASpec->kind = CanChannelSpec::Kind::UdpMulticast;
  ASpec->name = group;
  ASpec->port = port;
  return true;
}

// A Linux CAN interface.
class SocketCanExternal final : public ExternalCanChannel {
 public:
  // channel_ is the channel index handed to SocketCanChannel::Open, which the header says the
  // frames carry.
  SocketCanExternal(std::string AIface, int AChannel)
      : iface_(std::move(AIface)), channel_(AChannel) {}
  bool Open(FrameFn AOnFrame, std::string* AError) override {
    return socket_.Open(iface_, channel_, std::move(AOnFrame), AError);
  }
  bool Write(const TLIBCANFD& AFrame) override { return socket_.Write(AFrame); }
  bool IsOpen() const override { return socket_.IsOpen(); }
  void Close() override { socket_.Close(); }
  std::string Name() const override { return "socketcan:" + iface_; }

 private:
  std::string iface_;
  int channel_;
  SocketCanChannel socket_;
};

// The shared bus over UDP multicast.
class UdpMulticastExternal final : public ExternalCanChannel {
 public:
  UdpMulticastExternal(CanChannelSpec ASpec, int AChannel,
                       std::function<void(const std::string&)> ALog)
      : spec_(std::move(ASpec)), channel_(AChannel) {
    // The channel's sink is replaced only when ALog is set; otherwise its own sink stays.
    if (ALog) udp_.SetLogSink(std::move(ALog));
  }
  bool Open(FrameFn AOnFrame, std::string* AError) override {
    return udp_.Open(spec_.name, spec_.port, channel_, std::move(AOnFrame), AError);
  }
  bool Write(const TLIBCANFD& AFrame) override { return udp_.Write(AFrame); }
  bool IsOpen() const override { return udp_.IsOpen(); }
  void Close() override { udp_.Close(); }
  std::string Name() const override { return spec_.Text(); }
  std::string Counters() const override {
    // The counters are read once into s, so the line reports one snapshot.
    const UdpMulticastChannel::Stats s = udp_.GetStats();
    return spec_.Text() + ": " + std::to_string(s.sent) + " frames sent (" +
           std::to_string(s.sendFailures) + " refused), " + std::to_string(s.received) +
           " received, " + std::to_string(s.ownEchoes) + " own echoes, " +
           std::to_string(s.malformed) + " datagrams skipped as no frame, " +
           std::to_string(s.truncated) + " as too long, " + std::to_string(s.errorFrames) +
           " error frames";
  }

 private:
  CanChannelSpec spec_;
  int channel_;
  UdpMulticastChannel udp_;
};

}  // namespace

std::string CanChannelSpec::Text() const {
  if (kind == Kind::SocketCan) return "socketcan:" + name;
  const bool v6 = name.find(':') != std::string::npos;
  return "udpmc:" + (v6 ? "[" + name + "]" : name) + ":" + std::to_string(port);
}

bool ParseCanChannelSpec(const std::string& AText, CanChannelSpec* ASpec, std::string* AError) {
  const std::string socketcan = "socketcan:";
  // rfind with position 0 only matches at the start, so this is a prefix test.
  if (AText.rfind(socketcan, 0) == 0) {
    const std::string iface = AText.substr(socketcan.size());
    // Linux interface names: 1..15 characters, no '/', no blanks.
    if (!ValidInterfaceName(iface)) {
      *AError = "bad interface name in channel '" + AText + "' (1 to 15 characters)";
      return false;
    }
    ASpec->kind = CanChannelSpec::Kind::SocketCan;
    ASpec->name = iface;
    ASpec->port = 0;
    return true;
  }
  // Only "udpmc" exactly, or text starting with "udpmc:", is taken as multicast; "udpmcx" falls
  // through as an unknown channel.
  if (AText == "udpmc" || AText.rfind("udpmc:", 0) == 0)
    return ParseUdpMulticast(AText, ASpec, AError);
  *AError = "unknown channel '" + AText + "': use " + kExternalCanChannelKinds;
  return false;
}

bool ParseCanChannelSetting(const std::string& AText, CanChannelSpec* ASpec, std::string* AError) {
  // Prefixed forms must be caught first, because ValidInterfaceName refuses the ':' they contain.
  if (AText == "udpmc" || AText.rfind("udpmc:", 0) == 0 || AText.rfind("socketcan:", 0) == 0) {
    return ParseCanChannelSpec(AText, ASpec, AError);
  }
  if (!ValidInterfaceName(AText)) {
    *AError = "'" + AText +
              "' is not an interface name (1 to 15 characters without '/', ':' or blanks), "
              "nor udpmc[:GROUP[:PORT]]";
    return false;
  }
  ASpec->kind = CanChannelSpec::Kind::SocketCan;
  ASpec->name = AText;
  ASpec->port = 0;
  return true;
}

std::unique_ptr<ExternalCanChannel> MakeExternalCanChannel(
    const CanChannelSpec& ASpec, int AChannel, std::function<void(const std::string&)> ALog) {
  switch (ASpec.kind) {
    case CanChannelSpec::Kind::SocketCan:
      return std::make_unique<SocketCanExternal>(ASpec.name, AChannel);
    case CanChannelSpec::Kind::UdpMulticast:
      return std::make_unique<UdpMulticastExternal>(ASpec, AChannel, std::move(ALog));
  }
  // Reached only for a Kind value outside the two enumerators.
  return nullptr;
}

}  // namespace lomhost
