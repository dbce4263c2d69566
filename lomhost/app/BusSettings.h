// The desktop host's bus settings, saved in the host's project: the virtual CAN
// and CAN FD channels with their bit rates and timing model, external channels
// (SocketCAN interfaces, the UDP multicast bus) per channel, the LIN channel, the Ethernet (DoIP)
// end point, and the simulated ECU that answers on all of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class TCustomIniFile;

namespace lomhost {

struct BusSettings {
  static constexpr int kChannels = 4;

  int canChannel = 0;
  uint32_t canBitrate = 500000;
  bool timingModel = true;  // frames take their real time on the wire
  int canFdChannel = 1;
  uint32_t fdNominalBitrate = 500000;
  uint32_t fdDataBitrate = 2000000;
  // External channel per channel: a Linux CAN interface ("can0", "vcan0") or the bus
  // shared over UDP multicast ("udpmc", "udpmc:239.74.163.2", "udpmc:GROUP:PORT"); empty =
  // the virtual bus. (Saved under the keys "SocketCan1".. as before.)
  std::array<std::string, kChannels> socketCan{};
  int linChannel = 0;
  uint8_t linNad = 0x34;
  std::string doipAddress = "127.0.0.1";
  uint16_t doipPort = 13400;  // 0 = any free port
  uint16_t doipLogicalAddress = 0xE400;

  bool simulatedEcu = true;
  uint32_t requestId = 0x7E0;
  uint32_t responseId = 0x7E8;
  uint32_t functionalId = 0x7DF;

  // Empty when the settings can be used, else what is wrong, in words.
  std::string Validate() const;
  // Reads the section; values that are missing or outside their range keep the
  // defaults (and are named in AWarnings, one per line).
  void Load(const TCustomIniFile& AIni, const std::string& ASection, std::string* AWarnings);
  void Save(TCustomIniFile& AIni, const std::string& ASection) const;
  // One line for the status bar.
  std::string Summary() const;

  bool operator==(const BusSettings&) const = default;
};

}  // namespace lomhost
