/*
 * Checks, reads and writes the bus settings. Validate returns the first broken rule as a message,
 * or empty when all hold. Load takes each value from the ini section, falls back to a fresh
 * BusSettings' default for absent or out-of-range keys and collects warnings. Save writes every
 * field back under the same keys. Load checks each value alone, so combinations such as equal CAN
 * and CAN FD channels are caught only by Validate.
 */
#include "lomhost/app/BusSettings.h"

#include <cstdio>

#include "host/IniFile.h"
#include "lomhost/services/ExternalCanChannel.h"

namespace lomhost {

namespace {
// Bounds shared by Validate and Load: nominal rates lie between 10 kbit/s and 1 Mbit/s, and data
// rates go up to 8 Mbit/s.
constexpr uint32_t kMinBitrate = 10000;
constexpr uint32_t kMaxNominal = 1000000;
constexpr uint32_t kMaxData = 8000000;

// Empty (the virtual bus) or an external channel: "can0", "socketcan:can0", "udpmc[:GROUP]".
bool ValidChannelSetting(const std::string& AText, std::string* AWhy) {
  // Parses into a throwaway spec; only the verdict and the reason are kept.
  if (AText.empty()) return true;
  CanChannelSpec spec;
  return ParseCanChannelSetting(AText, &spec, AWhy);
}
}  // namespace

// The checks run in a fixed order and the first failure is returned; e.g. canChannel 4 together
// with a bad bit rate reports only the channel.
std::string BusSettings::Validate() const {
  auto channelOk = [](int c) { return c >= 0 && c < kChannels; };
  if (!channelOk(canChannel)) return "CAN channel must be 1 to 4";
  if (!channelOk(canFdChannel)) return "CAN FD channel must be 1 to 4";
  if (!channelOk(linChannel)) return "LIN channel must be 1 to 4";
  if (canBitrate < kMinBitrate || canBitrate > kMaxNominal) {
    return "CAN bit rate must lie between 10000 and 1000000 bit/s";
  }
  if (fdNominalBitrate < kMinBitrate || fdNominalBitrate > kMaxNominal) {
    return "CAN FD nominal bit rate must lie between 10000 and 1000000 bit/s";
  }
  // The data phase may not be slower than the nominal phase: nominal 500000 with data 250000 is
  // refused.
  if (fdDataBitrate < fdNominalBitrate || fdDataBitrate > kMaxData) {
    return "CAN FD data bit rate must lie between the nominal bit rate and 8000000 bit/s";
  }
  if (simulatedEcu && canChannel == canFdChannel) {
    return "the simulated ECU needs different channels for CAN and CAN FD";
  }
  CanChannelSpec specs[kChannels];
  for (int c = 0; c < kChannels; ++c) {
    const std::string& text = socketCan[static_cast<size_t>(c)];
    std::string why;
    if (!ValidChannelSetting(text, &why)) {
      return "external channel of channel " + std::to_string(c + 1) + ": " + why;
    }
    if (text.empty()) continue;
    // Parsed again into specs[c] so that later channels can be compared with it; the text has
    // already passed ValidChannelSetting.
    ParseCanChannelSetting(text, &specs[c], &why);
    // Two channels on one shared bus would carry each other's frames.
    for (int other = 0; other < c; ++other) {
      // Only UDP multicast entries are compared, and only against channels that have an entry,
      // since the specs of empty channels stay default-constructed.
      if (specs[c].kind == CanChannelSpec::Kind::UdpMulticast && specs[other] == specs[c] &&
          !socketCan[static_cast<size_t>(other)].empty()) {
        return "channels " + std::to_string(other + 1) + " and " + std::to_string(c + 1) +
               " are both on " + specs[c].Text();
      }
    }
  }
  // Only the channels that the CAN and CAN FD ECUs sit on must be virtual.
  if (simulatedEcu && (!socketCan[static_cast<size_t>(canChannel)].empty() ||
                       !socketCan[static_cast<size_t>(canFdChannel)].empty())) {
    return "the simulated ECU runs on the virtual bus: its CAN and CAN FD channels cannot be "
           "external channels (SocketCAN or udpmc)";
  }
  if (linNad == 0 || linNad > 0x7F) return "LIN NAD must lie between 0x01 and 0x7F";
  if (doipAddress.empty() || doipAddress.size() > 255) return "DoIP address is empty or too long";
  if (requestId > 0x1FFFFFFF || responseId > 0x1FFFFFFF || functionalId > 0x1FFFFFFF) {
    return "CAN identifiers must fit in 29 bits";
  }
  if (requestId == responseId) return "request and response identifier must differ";
  return {};
}

void BusSettings::Load(const TCustomIniFile& AIni, const std::string& ASection,
                       std::string* AWarnings) {
  // A default-constructed instance supplies every fallback value.
  BusSettings d;
  auto warn = [&](const std::string& AText) {
    if (AWarnings != nullptr) *AWarnings += AText + "\n";
  };
  auto readInt = [&](const char* AKey, int64_t ADefault, int64_t AMin, int64_t AMax) -> int64_t {
    // A missing key returns the default without a warning; only a present but out-of-range value
    // warns, e.g. CanBitrate=5000 warns and keeps the default.
    if (!AIni.ValueExists(ASection, AKey)) return ADefault;
    const int64_t v = AIni.ReadInt64(ASection, AKey, ADefault);
    if (v < AMin || v > AMax) {
      warn(std::string("bus setting ") + AKey + " out of range, default used");
      return ADefault;
    }
    return v;
  };
  canChannel = static_cast<int>(readInt("CanChannel", d.canChannel, 0, kChannels - 1));
  canBitrate = static_cast<uint32_t>(readInt("CanBitrate", d.canBitrate, kMinBitrate, kMaxNominal));
  // Booleans are read without range checks or warnings.
  timingModel = AIni.ReadBool(ASection, "TimingModel", d.timingModel);
  canFdChannel = static_cast<int>(readInt("CanFdChannel", d.canFdChannel, 0, kChannels - 1));
  fdNominalBitrate = static_cast<uint32_t>(
      readInt("CanFdNominalBitrate", d.fdNominalBitrate, kMinBitrate, kMaxNominal));
  fdDataBitrate =
      static_cast<uint32_t>(readInt("CanFdDataBitrate", d.fdDataBitrate, kMinBitrate, kMaxData));
  for (int c = 0; c < kChannels; ++c) {
    // An invalid external channel is warned about and cleared, which puts that channel on the
    // virtual bus.
    std::string name = AIni.ReadString(ASection, "SocketCan" + std::to_string(c + 1), "");
    std::string why;
    if (!ValidChannelSetting(name, &why)) {
      warn("bus setting SocketCan" + std::to_string(c + 1) + ": " + why);
      name.clear();
    }
    socketCan[static_cast<size_t>(c)] = name;
  }
  linChannel = static_cast<int>(readInt("LinChannel", d.linChannel, 0, kChannels - 1));
  linNad = static_cast<uint8_t>(readInt("LinNad", d.linNad, 1, 0x7F));
  doipAddress = AIni.ReadString(ASection, "DoipAddress", d.doipAddress);
  // An empty or over-long address falls back to the default silently, without a warning.
  if (doipAddress.empty() || doipAddress.size() > 255) doipAddress = d.doipAddress;
  doipPort = static_cast<uint16_t>(readInt("DoipPort", d.doipPort, 0, 65535));
  doipLogicalAddress =
      static_cast<uint16_t>(readInt("DoipLogicalAddress", d.doipLogicalAddress, 0, 0xFFFF));
  simulatedEcu = AIni.ReadBool(ASection, "SimulatedEcu", d.simulatedEcu);
  requestId = static_cast<uint32_t>(readInt("RequestId", d.requestId, 0, 0x1FFFFFFF));
  responseId = static_cast<uint32_t>(readInt("ResponseId", d.responseId, 0, 0x1FFFFFFF));
  functionalId = static_cast<uint32_t>(readInt("FunctionalId", d.functionalId, 0, 0x1FFFFFFF));
}

void BusSettings::Save(TCustomIniFile& AIni, const std::string& ASection) const {
  AIni.WriteInteger(ASection, "CanChannel", canChannel);
  // Unsigned 32-bit values are written as 64-bit, so values above the signed 32-bit range come
  // back intact through ReadInt64.
  AIni.WriteInt64(ASection, "CanBitrate", canBitrate);
  AIni.WriteBool(ASection, "TimingModel", timingModel);
  AIni.WriteInteger(ASection, "CanFdChannel", canFdChannel);
  AIni.WriteInt64(ASection, "CanFdNominalBitrate", fdNominalBitrate);
  AIni.WriteInt64(ASection, "CanFdDataBitrate", fdDataBitrate);
  // One key per channel, SocketCan1 upward, with empty entries included, so a cleared channel
  // overwrites an older interface name.
  for (int c = 0; c < kChannels; ++c) {
    AIni.WriteString(ASection, "SocketCan" + std::to_string(c + 1),
                     socketCan[static_cast<size_t>(c)]);
  }
  AIni.WriteInteger(ASection, "LinChannel", linChannel);
  AIni.WriteInteger(ASection, "LinNad", linNad);
  AIni.WriteString(ASection, "DoipAddress", doipAddress);
  AIni.WriteInteger(ASection, "DoipPort", doipPort);
  AIni.WriteInteger(ASection, "DoipLogicalAddress", doipLogicalAddress);
  AIni.WriteBool(ASection, "SimulatedEcu", simulatedEcu);
  AIni.WriteInt64(ASection, "RequestId", requestId);
  AIni.WriteInt64(ASection, "ResponseId", responseId);
  AIni.WriteInt64(ASection, "FunctionalId", functionalId);
}

std::string BusSettings::Summary() const {
  char buf[256];
  // Rates are divided down to whole kbit/s, so 83333 shows as 83; channels are shown counting from
  // 1.
  std::snprintf(buf, sizeof(buf), "CAN ch%d %u kbit/s, CAN FD ch%d %u/%u kbit/s, LIN ch%d%s",
                canChannel + 1, canBitrate / 1000, canFdChannel + 1, fdNominalBitrate / 1000,
                fdDataBitrate / 1000, linChannel + 1, simulatedEcu ? ", simulated ECU" : "");
  return buf;
}

}  // namespace lomhost
