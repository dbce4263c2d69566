/*
 * Writes captures as classic pcap files. Open truncates the file and writes the 24-byte global
 * header. Each Write turns one frame into a SocketCAN record with EncodeRecord and appends it
 * behind a 16-byte record header. Close ends the file. Record times are bus microseconds shifted
 * by the wall-clock offset fixed at Open. A failed write closes the file, so every later Write
 * returns false until the next Open.
 */
#include "lomhost/services/PcapWriter.h"

#include <cerrno>
#include <cstring>

namespace lomhost {

namespace {

// pcap headers are written little-endian; readers detect the order from the magic.
void PutLe32(uint8_t* AOut, uint32_t AValue) {
  for (int i = 0; i < 4; ++i) AOut[i] = static_cast<uint8_t>(AValue >> (8 * i));
}
void PutLe16(uint8_t* AOut, uint16_t AValue) {
  AOut[0] = static_cast<uint8_t>(AValue);
  AOut[1] = static_cast<uint8_t>(AValue >> 8);
}
// The SocketCAN link type carries the identifier word in network byte order.
void PutBe32(uint8_t* AOut, uint32_t AValue) {
  for (int i = 0; i < 4; ++i) AOut[i] = static_cast<uint8_t>(AValue >> (24 - 8 * i));
}

}  // namespace

PcapWriter::~PcapWriter() {
  Close();
}

bool PcapWriter::Open(const std::string& APath, const TraceStart& AStart, std::string* AError) {
  Close();
  // For example wallUs 5000000 and busUs 1000 give an offset of 4999000, so a frame at bus time
  // 3000 is stamped 5002000.
  wallOffsetUs_ = AStart.wallUs - static_cast<int64_t>(AStart.busUs);
  file_ = std::fopen(APath.c_str(), "wb");
  if (file_ == nullptr) {
    if (AError != nullptr)
      *AError = "cannot create pcap file '" + APath + "': " + std::strerror(errno);
    return false;
  }
  path_ = APath;
  uint8_t header[24];
  PutLe32(header, kMagicUs);
  PutLe16(header + 4, 2);  // version 2.4
  PutLe16(header + 6, 4);
  PutLe32(header + 8, 0);     // time zone offset
  PutLe32(header + 12, 0);    // time stamp accuracy
  // 256 is more than the largest record (72 bytes), so no record is cut.
  PutLe32(header + 16, 256);  // snapshot length: every record fits
  PutLe32(header + 20, kLinkTypeSocketCan);
  if (std::fwrite(header, sizeof(header), 1, file_) != 1) {
    if (AError != nullptr)
      *AError = "cannot write pcap file '" + APath + "': " + std::strerror(errno);
    Close();
    return false;
  }
  return true;
}

size_t PcapWriter::EncodeRecord(const TLIBCANFD& AFrame, uint8_t (&AOut)[kFdRecordSize]) {
  // Zeroing makes the reserved bytes, the padding and any unused data bytes come out as zeros.
  std::memset(AOut, 0, sizeof(AOut));
  // Masking to 11 or 29 bits keeps identifier bits away from the flag bits at the top of the word.
  uint32_t id =
      static_cast<uint32_t>(AFrame.FIdentifier) & (AFrame.GetStd() ? 0x7FFu : 0x1FFFFFFFu);
  if (!AFrame.GetStd()) id |= kCanEffFlag;
  const uint8_t dlc = AFrame.FDLC & 0x0F;
  if (AFrame.GetIsFD()) {
    PutBe32(AOut, id);
    // The FD data length comes from the DLC code, so FData must hold that many bytes; the record
    // always takes the full 72 bytes.
    const uint32_t length = DLCToLength(dlc);
    AOut[4] = static_cast<uint8_t>(length);
    uint8_t flags = kCanFdFdf;
    if (AFrame.GetIsBRS()) flags |= kCanFdBrs;
    if ((AFrame.FFDProperties & TLIBCANFD::kESIFlag) != 0) flags |= kCanFdEsi;
    AOut[5] = flags;
    std::memcpy(AOut + 8, AFrame.FData, length);
    return kFdRecordSize;
  }
  const bool remote = !AFrame.GetData();
  if (remote) id |= kCanRtrFlag;
  PutBe32(AOut, id);
  // For example DLC 12 writes length 8 into byte 4 and 12 into byte 7, which the reader turns back
  // into DLC 12.
  AOut[4] = dlc > 8 ? 8 : dlc;
  // Classic DLC codes 9..15 mean 8 bytes; the code itself goes in len8_dlc.
  if (dlc > 8) AOut[7] = dlc;
  if (!remote) std::memcpy(AOut + 8, AFrame.FData, AOut[4]);
  return kClassicRecordSize;
}

bool PcapWriter::Write(const TLIBCANFD& AFrame, uint64_t ATimeUs) {
  if (file_ == nullptr) return false;
  uint8_t record[16 + kFdRecordSize];
  uint8_t body[kFdRecordSize];
  const size_t length = EncodeRecord(AFrame, body);
  // A sum below zero is clamped to 0.
  const int64_t signedUs = static_cast<int64_t>(ATimeUs) + wallOffsetUs_;
  const uint64_t timeUs = signedUs > 0 ? static_cast<uint64_t>(signedUs) : 0;
  PutLe32(record, static_cast<uint32_t>(timeUs / 1000000));
  PutLe32(record + 4, static_cast<uint32_t>(timeUs % 1000000));
  // Captured and original length are equal, since records are never cut.
  PutLe32(record + 8, static_cast<uint32_t>(length));
  PutLe32(record + 12, static_cast<uint32_t>(length));
  std::memcpy(record + 16, body, length);
  if (std::fwrite(record, 16 + length, 1, file_) != 1) {
    Close();
    return false;
  }
  return true;
}

void PcapWriter::Close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

}  // namespace lomhost
