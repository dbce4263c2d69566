// Reads pcap files of link type 227 (SocketCAN): classic and CAN FD records, either
// byte order, microsecond or nanosecond time stamps.
#include <cstring>

#include "lomhost/services/PcapWriter.h"
#include "lomhost/services/TraceReader.h"

namespace lomhost {

namespace {

// A record longer than this is not a CAN frame; it is skipped when the file
// still holds it, so that one bad record does not end the read.
constexpr uint32_t kMaxRecordBytes = 65535;

// Reads fixed-width integers from the loaded file at a byte offset, with no bounds check of its
// own; ReadPcap and DecodeRecord keep every offset inside the data. U32 assembles little-endian
// and byte-swaps when the header's magic was found swapped; Be32 is always big-endian, for the
// SocketCAN identifier word.
class Bytes {
 public:
  Bytes(const std::string& AData, bool ASwap) : data_(AData), swap_(ASwap) {}
  uint32_t U32(size_t AAt) const {
    const auto* p = reinterpret_cast<const uint8_t*>(data_.data()) + AAt;
    const uint32_t le = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return swap_ ? __builtin_bswap32(le) : le;
  }
  uint32_t Be32(size_t AAt) const {
    const auto* p = reinterpret_cast<const uint8_t*>(data_.data()) + AAt;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
  }
  uint8_t U8(size_t AAt) const { return static_cast<uint8_t>(data_[AAt]); }

 private:
  // A reference: a Bytes must not outlive the string it reads, which in ReadPcap is the local copy
  // of the file.
  const std::string& data_;
  const bool swap_;
};

// One SocketCAN record into a frame; empty reason when it is one.
std::string DecodeRecord(const Bytes& AIn, size_t AAt, uint32_t ALength, TLIBCANFD* AFrame) {
  // The first 8 bytes hold the identifier word (0..3), the data length (4), the flags (5) and the
  // classic DLC code (7); data bytes start at offset 8.
  if (ALength < 8) return "record of " + std::to_string(ALength) + " bytes is too short";
  const uint32_t word = AIn.Be32(AAt);
  if ((word & PcapWriter::kCanErrFlag) != 0) return "error frame (not kept)";
  const uint32_t length = AIn.U8(AAt + 4);
  const uint8_t flags = AIn.U8(AAt + 5);
  // A record counts as CAN FD when it carries the FDF flag or has the full FD record size, so FD
  // records written without the flag are still read as FD.
  const bool fd = (flags & PcapWriter::kCanFdFdf) != 0 || ALength == PcapWriter::kFdRecordSize;
  // ALength is at least 8 here, so the subtraction cannot wrap; a 16-byte record, for example,
  // holds at most 8 data bytes.
  if (length > ALength - 8) {
    return "data length " + std::to_string(length) + " exceeds the record";
  }
  TLIBCANFD f{};
  const bool extended = (word & PcapWriter::kCanEffFlag) != 0;
  f.SetStd(!extended);
  f.FIdentifier = static_cast<int32_t>(word & (extended ? 0x1FFFFFFFu : 0x7FFu));
  if (fd) {
    // The FD length must round-trip through a DLC code; a length with no exact code comes back
    // different and is refused.
    const uint8_t dlc = LengthToDLC(length);
    if (DLCToLength(dlc) != length) {
      return "CAN FD data length " + std::to_string(length) + " is not a valid length";
    }
    f.SetIsFD(true);
    f.SetIsBRS((flags & PcapWriter::kCanFdBrs) != 0);
    if ((flags & PcapWriter::kCanFdEsi) != 0) f.FFDProperties |= TLIBCANFD::kESIFlag;
    f.FDLC = dlc;
  } else {
    if (length > 8) return "classic data length " + std::to_string(length) + " exceeds 8";
    const uint8_t len8Dlc = AIn.U8(AAt + 7);
    // Mirrors the writer: a classic 8-byte frame whose len8_dlc holds 9..15 keeps that code as its
    // DLC, otherwise the DLC is the length. For example length 8 with code 12 gives FDLC 12, and
    // length 5 gives 5.
    f.FDLC = static_cast<uint8_t>(length == 8 && len8Dlc > 8 && len8Dlc <= 15 ? len8Dlc : length);
    // A clear RTR bit marks a data frame; a remote frame keeps its zeroed data bytes.
    f.SetData((word & PcapWriter::kCanRtrFlag) == 0);
  }
  if (f.GetData()) {
    for (uint32_t i = 0; i < length; ++i) f.FData[i] = AIn.U8(AAt + 8 + i);
  }
  *AFrame = f;
  return {};
}

}  // namespace

// Loads the whole file, checks the global header, then walks the records. A record that is no
// usable frame is reported through Skip and the walk goes on; a record header or body that runs
// past the end of the file ends the walk. Returns true even when records were skipped.
bool ReadPcap(const std::string& APath, TraceRead* AOut, std::string* AError) {
  std::string data;
  if (!ReadBoundedFile(APath, &data, AError)) return false;
  if (data.size() < 24) {
    *AError = APath + ": not a pcap file (shorter than its header)";
    return false;
  }
  uint32_t magic = 0;
  std::memcpy(&magic, data.data(), 4);
  // The magic's stored byte order gives the file's byte order: when it reads as the byte-swapped
  // value, every later U32 is swapped back.
  const bool swap = magic == __builtin_bswap32(PcapWriter::kMagicUs) ||
                    magic == __builtin_bswap32(PcapWriter::kMagicNs);
  const Bytes in(data, swap);
  magic = in.U32(0);
  if (magic != PcapWriter::kMagicUs && magic != PcapWriter::kMagicNs) {
    *AError = APath + ": not a pcap file (unknown magic number)";
    return false;
  }
  const bool nanoseconds = magic == PcapWriter::kMagicNs;
  // Only the low 16 bits of the link-type field are compared.
  const uint32_t linkType = in.U32(20) & 0xFFFF;
  if (linkType != PcapWriter::kLinkTypeSocketCan) {
    *AError = APath + ": link type " + std::to_string(linkType) + " is not SocketCAN (227)";
    return false;
  }
  size_t at = 24;
  for (uint64_t record = 1; at < data.size(); ++record) {
    // Each record header holds seconds, fraction, captured length and original length; only the
    // captured length is used.
    if (data.size() - at < 16) {
      AOut->Skip(APath + ": record " + std::to_string(record), "record header is cut short");
      break;
    }
    const uint64_t seconds = in.U32(at);
    const uint64_t fraction = in.U32(at + 4);
    const uint32_t length = in.U32(at + 8);
    at += 16;
    // Written as a subtraction so a huge length cannot overflow. Past a bad length the next
    // record's start is unknown, so the walk stops.
    if (length > kMaxRecordBytes || length > data.size() - at) {
      AOut->Skip(APath + ": record " + std::to_string(record),
                 "record of " + std::to_string(length) + " bytes is cut short");
      break;
    }
    TLIBCANFD f{};
    // Records longer than the FD size but inside the file are skipped whole, since their length
    // still tells where the next one starts.
    const std::string why =
        length > PcapWriter::kFdRecordSize
            ? "record of " + std::to_string(length) + " bytes is not a CAN frame"
            : DecodeRecord(in, at, length, &f);
    at += length;
    if (!why.empty()) {
      AOut->Skip(APath + ": record " + std::to_string(record), why);
      continue;
    }
    // The fraction is micro- or nanoseconds, as the magic says. For example seconds 2 with
    // fraction 500000 in a nanosecond file gives 2000500 µs.
    f.FTimeUs = seconds * 1000000 + (nanoseconds ? fraction / 1000 : fraction);
    AOut->frames.push_back(f);
  }
  return true;
}

}  // namespace lomhost
