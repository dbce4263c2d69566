// Writes CAN and CAN FD frames to a classic pcap file with the SocketCAN link
// type (227), the format packet analysers open directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/CanFrame.h"
#include "lomhost/services/TraceWriter.h"

namespace lomhost {

class PcapWriter final : public TraceWriter {
 public:
  static constexpr uint32_t kLinkTypeSocketCan = 227;
  static constexpr uint32_t kClassicRecordSize = 16;
  static constexpr uint32_t kFdRecordSize = 72;
  // File magic (microsecond and nanosecond time stamps) and the SocketCAN record's
  // identifier and CAN FD flag bits, shared with the reader.
  static constexpr uint32_t kMagicUs = 0xa1b2c3d4;
  static constexpr uint32_t kMagicNs = 0xa1b23c4d;
  static constexpr uint32_t kCanEffFlag = 0x80000000u;
  static constexpr uint32_t kCanRtrFlag = 0x40000000u;
  static constexpr uint32_t kCanErrFlag = 0x20000000u;
  static constexpr uint8_t kCanFdBrs = 0x01;
  static constexpr uint8_t kCanFdEsi = 0x02;
  static constexpr uint8_t kCanFdFdf = 0x04;

  PcapWriter() = default;
  ~PcapWriter() override;
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Creates (truncates) the file and writes the global header. Records carry
  // wall-clock time (the capture's start time plus the bus time since), as packet
  // analysers expect. The SocketCAN record has no direction: Tx and Rx look alike.
  bool Open(const std::string& APath, const TraceStart& AStart, std::string* AError) override;
  // One record per frame, time stamped with the bus time ATimeUs (microseconds). False
  // once a write has failed; the file is then closed.
  bool Write(const TLIBCANFD& AFrame, uint64_t ATimeUs) override;
  void Close() override;
  bool IsOpen() const override { return file_ != nullptr; }

  // The SocketCAN record of a frame: 16 bytes for classic, 72 for CAN FD.
  // Returns the record length.
  static size_t EncodeRecord(const TLIBCANFD& AFrame, uint8_t (&AOut)[kFdRecordSize]);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  int64_t wallOffsetUs_ = 0;  // wall-clock minus bus time
};

}  // namespace lomhost
