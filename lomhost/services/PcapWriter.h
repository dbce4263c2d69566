// Writes CAN and CAN FD frames to a classic pcap file with the SocketCAN link
// type (227), the format packet analysers open directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/CanFrame.h"

namespace lomhost {

class PcapWriter {
 public:
  static constexpr uint32_t kLinkTypeSocketCan = 227;
  static constexpr uint32_t kClassicRecordSize = 16;
  static constexpr uint32_t kFdRecordSize = 72;

  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Creates (truncates) the file and writes the global header. ABusNowUs is the bus
  // time of this moment: records carry wall-clock time (the capture's start time plus
  // the bus time since), as packet analysers expect.
  bool Open(const std::string& APath, std::string* AError, uint64_t ABusNowUs = 0);
  // One record per frame, time stamped with the bus time ATimeUs (microseconds). False
  // once a write has failed; the file is then closed.
  bool Write(const TLIBCANFD& AFrame, uint64_t ATimeUs);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  // The SocketCAN record of a frame: 16 bytes for classic, 72 for CAN FD.
  // Returns the record length.
  static size_t EncodeRecord(const TLIBCANFD& AFrame, uint8_t (&AOut)[kFdRecordSize]);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  int64_t wallOffsetUs_ = 0;  // wall-clock minus bus time
};

}  // namespace lomhost
