#include "lomhost/services/CanFrameBits.h"

#include "lomhost/services/VirtualCanBus.h"

namespace lomhost {

namespace {

constexpr uint32_t kMaxStdId = 0x7FF;
constexpr uint32_t kMaxExtId = 0x1FFFFFFF;

// Shift register of a CAN CRC, fed one bit at a time, most significant first.
class CrcRegister {
 public:
  CrcRegister(uint32_t APoly, int AWidth, uint32_t AInit)
      : poly_(APoly), mask_((1u << AWidth) - 1u), top_(1u << (AWidth - 1)), crc_(AInit & mask_) {}
  void Feed(bool ABit) {
    const bool feedback = ((crc_ & top_) != 0) != ABit;
    crc_ = (crc_ << 1) & mask_;
    if (feedback) crc_ ^= poly_;
  }
  uint32_t Value() const { return crc_; }

 private:
  uint32_t poly_;
  uint32_t mask_;
  uint32_t top_;
  uint32_t crc_;
};

// Writes frame bits to the wire sequence, inserting dynamic stuff bits: after
// five equal bits (stuff bits included) the complement follows. The stuff bit
// is kept pending until the next stuffed bit, so that the end of the stuffed
// region can decide whether it is sent (classic CRC) or replaced by a fixed
// stuff bit (CAN FD CRC field).
class WireWriter {
 public:
  explicit WireWriter(std::vector<WireBit>* AOut) : out_(AOut) {}

  // CRC fed with every stuffed-region bit; AWithStuff also feeds it the
  // dynamic stuff bits (CAN FD), otherwise only the frame bits (classic).
  void StartCrc(CrcRegister* ACrc, bool AWithStuff) {
    crc_ = ACrc;
    crcWithStuff_ = AWithStuff;
  }
  void StopCrc() { crc_ = nullptr; }
  void SetDataRate(bool AOn) { dataRate_ = AOn; }

  void Stuffed(bool ABit) {
    if (pendingStuff_) {
      pendingStuff_ = false;
      const bool s = !last_;
      Raw(s, WireBit::kStuff);
      if (crc_ != nullptr && crcWithStuff_) crc_->Feed(s);
      ++stuffCount_;
      last_ = s;
      run_ = 1;
    }
    Raw(ABit, WireBit::kFrame);
    if (crc_ != nullptr) crc_->Feed(ABit);
    if (run_ > 0 && ABit == last_) {
      ++run_;
    } else {
      last_ = ABit;
      run_ = 1;
    }
    if (run_ == 5) pendingStuff_ = true;
  }
  void StuffedBits(uint32_t AValue, int ACount) {
    for (int i = ACount - 1; i >= 0; --i) Stuffed(((AValue >> i) & 1u) != 0);
  }

  // Ends the dynamically stuffed region; a stuff bit still owed after its last
  // bit is sent (classic) or dropped (CAN FD, where a fixed stuff bit follows).
  void EndStuffing(bool ASendPending) {
    if (pendingStuff_ && ASendPending) {
      Raw(!last_, WireBit::kStuff);
      ++stuffCount_;
      last_ = !last_;
    }
    pendingStuff_ = false;
    run_ = 0;
  }

  // Bits outside dynamic stuffing.
  void Plain(bool ABit, WireBit::Kind AKind = WireBit::kFrame) {
    Raw(ABit, AKind);
    last_ = ABit;
  }
  void FixedStuff() { Plain(!last_, WireBit::kFixedStuff); }
  bool Last() const { return last_; }
  uint32_t StuffCount() const { return stuffCount_; }

 private:
  void Raw(bool ABit, WireBit::Kind AKind) {
    if (out_ != nullptr) out_->push_back(WireBit{ABit, AKind, dataRate_});
  }

  std::vector<WireBit>* out_;
  CrcRegister* crc_ = nullptr;
  bool crcWithStuff_ = false;
  bool dataRate_ = false;
  bool pendingStuff_ = false;
  bool last_ = true;  // the idle bus is recessive
  int run_ = 0;
  uint32_t stuffCount_ = 0;
};

// Arbitration field of both formats up to (not including) the control field.
// AThirdBit is RTR for classic standard frames, RRS (dominant) for CAN FD.
void WriteArbitration(WireWriter& AW, const TLIBCANFD& AFrame, bool ARtr) {
  const uint32_t id = static_cast<uint32_t>(AFrame.FIdentifier);
  AW.Stuffed(false);  // SOF
  if (AFrame.GetStd()) {
    AW.StuffedBits(id & kMaxStdId, 11);
    AW.Stuffed(ARtr);   // RTR (classic) / RRS (CAN FD)
    AW.Stuffed(false);  // IDE
  } else {
    AW.StuffedBits((id >> 18) & kMaxStdId, 11);
    AW.Stuffed(true);  // SRR
    AW.Stuffed(true);  // IDE
    AW.StuffedBits(id & 0x3FFFF, 18);
    AW.Stuffed(ARtr);  // RTR (classic) / RRS (CAN FD)
  }
}

void WriteTrailer(WireWriter& AW) {
  AW.SetDataRate(false);
  AW.Plain(true);                              // ACK slot (as sent)
  AW.Plain(true);                              // ACK delimiter
  for (int i = 0; i < 7; ++i) AW.Plain(true);  // EOF
  for (int i = 0; i < 3; ++i) AW.Plain(true);  // intermission
}

void EncodeClassic(WireWriter& AW, const TLIBCANFD& AFrame) {
  const bool remote = !AFrame.GetData();
  const uint32_t dlc = AFrame.FDLC & 0x0Fu;
  const uint32_t length = remote ? 0 : (dlc > 8 ? 8 : dlc);
  CrcRegister crc(kCrc15Poly, 15, 0);
  AW.StartCrc(&crc, false);
  WriteArbitration(AW, AFrame, remote);
  if (!AFrame.GetStd()) AW.Stuffed(false);  // r1
  AW.Stuffed(false);                        // r0
  AW.StuffedBits(dlc, 4);
  for (uint32_t i = 0; i < length; ++i) AW.StuffedBits(AFrame.FData[i], 8);
  AW.StopCrc();
  AW.StuffedBits(crc.Value(), 15);
  AW.EndStuffing(true);
  AW.Plain(true);  // CRC delimiter
  WriteTrailer(AW);
}

void EncodeFd(WireWriter& AW, const TLIBCANFD& AFrame) {
  const bool brs = AFrame.GetIsBRS();
  const bool esi = (AFrame.FFDProperties & TLIBCANFD::kESIFlag) != 0;
  const uint32_t dlc = AFrame.FDLC & 0x0Fu;
  const uint32_t length = DLCToLength(dlc);
  const bool crc21 = length > 16;
  CrcRegister crc(crc21 ? kCrc21Poly : kCrc17Poly, crc21 ? 21 : 17, crc21 ? 1u << 20 : 1u << 16);
  AW.StartCrc(&crc, true);
  WriteArbitration(AW, AFrame, false);
  AW.Stuffed(true);   // FDF
  AW.Stuffed(false);  // res
  AW.Stuffed(brs);
  if (brs) AW.SetDataRate(true);
  AW.Stuffed(esi);
  AW.StuffedBits(dlc, 4);
  for (uint32_t i = 0; i < length; ++i) AW.StuffedBits(AFrame.FData[i], 8);
  AW.EndStuffing(false);

  // Stuff count: dynamic stuff bits modulo 8, Gray coded, with even parity.
  const uint32_t count = AW.StuffCount() % 8;
  const uint32_t gray = count ^ (count >> 1);
  const uint32_t parity = ((gray >> 2) ^ (gray >> 1) ^ gray) & 1u;
  const uint32_t stuffCount = (gray << 1) | parity;
  AW.FixedStuff();
  for (int i = 3; i >= 0; --i) {
    const bool bit = ((stuffCount >> i) & 1u) != 0;
    crc.Feed(bit);
    AW.Plain(bit);
  }
  AW.StopCrc();

  // CRC sequence with a fixed stuff bit before it and after every fourth bit.
  const int width = crc21 ? 21 : 17;
  const uint32_t value = crc.Value();
  AW.FixedStuff();
  for (int i = width - 1, n = 1; i >= 0; --i, ++n) {
    AW.Plain(((value >> i) & 1u) != 0);
    if (n % 4 == 0 && i > 0) AW.FixedStuff();
  }
  AW.Plain(true);  // CRC delimiter (the data rate ends at its sample point)
  WriteTrailer(AW);
}

void Encode(WireWriter& AW, const TLIBCANFD& AFrame) {
  if (AFrame.GetIsFD()) {
    EncodeFd(AW, AFrame);
  } else {
    EncodeClassic(AW, AFrame);
  }
}

}  // namespace

uint32_t CanCrc(uint32_t APoly, int AWidth, uint32_t AInit, const uint8_t* AData, size_t ALen) {
  CrcRegister crc(APoly, AWidth, AInit);
  for (size_t i = 0; i < ALen; ++i) {
    for (int b = 7; b >= 0; --b) crc.Feed(((AData[i] >> b) & 1u) != 0);
  }
  return crc.Value();
}

std::vector<WireBit> EncodeFrameBits(const TLIBCANFD& AFrame) {
  std::vector<WireBit> bits;
  bits.reserve(AFrame.GetIsFD() ? 720 : 160);
  WireWriter w(&bits);
  Encode(w, AFrame);
  return bits;
}

FrameBits ComputeFrameBits(const TLIBCANFD& AFrame) {
  FrameBits result;
  for (const WireBit& b : EncodeFrameBits(AFrame)) {
    if (b.dataRate) {
      ++result.dataBits;
    } else {
      ++result.nominalBits;
    }
  }
  return result;
}

uint64_t FrameDurationNs(const TLIBCANFD& AFrame, const CanTiming& ATiming) {
  if (ATiming.nominalBitrate == 0) return 0;
  const FrameBits bits = ComputeFrameBits(AFrame);
  const uint64_t dataRate = ATiming.dataBitrate != 0 ? ATiming.dataBitrate : ATiming.nominalBitrate;
  // Picoseconds per bit keep rates that do not divide 1e9 (e.g. 833 kbit/s) exact enough.
  const uint64_t nominalPs = 1'000'000'000'000ull / ATiming.nominalBitrate;
  const uint64_t dataPs = 1'000'000'000'000ull / dataRate;
  return (bits.nominalBits * nominalPs + bits.dataBits * dataPs + 500) / 1000;
}

uint64_t ArbitrationKey(const TLIBCANFD& AFrame) {
  const uint32_t id = static_cast<uint32_t>(AFrame.FIdentifier);
  // Remote frames exist only in classic CAN; CAN FD sends a dominant RRS.
  const uint64_t rtr = (!AFrame.GetData() && !AFrame.GetIsFD()) ? 1 : 0;
  // Wire order: base id (11), RTR or SRR (1), IDE (1), extension (18), RTR (1).
  if (AFrame.GetStd()) {
    return (static_cast<uint64_t>(id & kMaxStdId) << 21) | (rtr << 20);
  }
  const uint64_t base = (id >> 18) & kMaxStdId;
  return (base << 21) | (1ull << 20) | (1ull << 19) | (static_cast<uint64_t>(id & 0x3FFFF) << 1) |
         rtr;
}

bool ValidateFrame(const TLIBCANFD& AFrame, std::string* AWhy) {
  auto fail = [&](const std::string& AText) {
    if (AWhy != nullptr) *AWhy = AText;
    return false;
  };
  const uint32_t id = static_cast<uint32_t>(AFrame.FIdentifier);
  if (AFrame.GetStd() && id > kMaxStdId) return fail("standard identifier above 0x7FF");
  if (!AFrame.GetStd() && id > kMaxExtId) return fail("extended identifier above 0x1FFFFFFF");
  if (AFrame.FDLC > 15) return fail("DLC code above 15");
  if (AFrame.GetIsFD() && !AFrame.GetData()) return fail("CAN FD has no remote frames");
  return true;
}

}  // namespace lomhost
