// Wire length, CRC and arbitration order of CAN / CAN FD frames.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "lomhost/services/CanFrameBits.h"
#include "lomhost/services/VirtualCanBus.h"

namespace lomhost {
namespace {

TLIBCANFD MakeFrame(uint32_t AId, bool AExt, bool AFD, bool ABRS, uint8_t ADLC,
                    std::vector<uint8_t> AData, bool ARemote = false) {
  TLIBCANFD f{};
  f.FIdentifier = static_cast<int32_t>(AId);
  f.SetStd(!AExt);
  f.SetIsFD(AFD);
  f.SetIsBRS(ABRS);
  f.SetData(!ARemote);
  f.FDLC = ADLC;
  for (size_t i = 0; i < AData.size(); ++i) f.FData[i] = AData[i];
  return f;
}

std::vector<uint8_t> Repeat(uint8_t AByte, size_t ACount) {
  return std::vector<uint8_t>(ACount, AByte);
}

// Catalogue check values of the three CAN CRCs over "123456789" (init 0).
TEST(FrameBits, CrcPolynomialsMatchCheckValues) {
  const uint8_t msg[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(CanCrc(kCrc15Poly, 15, 0, msg, sizeof(msg)), 0x059Eu);
  EXPECT_EQ(CanCrc(kCrc17Poly, 17, 0, msg, sizeof(msg)), 0x04F03u);
  EXPECT_EQ(CanCrc(kCrc21Poly, 21, 0, msg, sizeof(msg)), 0x0ED841u);
}

// Expected lengths: the all-zero frames are worked out by hand (classic: 34
// zero bits SOF..CRC with CRC 0 get 6 stuff bits, + 13 = 53; CAN FD: 3 stuff
// bits in SOF..DLC, CRC field 4 + 17 + 6 fixed stuff bits, delimiter, + 12).
// The others come from an independent model that builds the bit string as
// text and computes the CRCs by polynomial division.
TEST(FrameBits, WireLengthsOfKnownFrames) {
  struct Case {
    const char* name;
    TLIBCANFD frame;
    uint32_t nominal;
    uint32_t data;
  };
  std::vector<uint8_t> counting;
  for (uint8_t i = 0; i < 20; ++i) counting.push_back(i);
  const Case cases[] = {
      {"classic zero frame", MakeFrame(0x000, false, false, false, 0, {}), 53, 0},
      {"classic 7E0 session request",
       MakeFrame(0x7E0, false, false, false, 8, {0x02, 0x10, 0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}),
       117, 0},
      {"classic 7E8 all ones", MakeFrame(0x7E8, false, false, false, 8, Repeat(0xFF, 8)), 125, 0},
      {"classic 7E0 all zero data", MakeFrame(0x7E0, false, false, false, 8, Repeat(0, 8)), 127, 0},
      {"classic extended", MakeFrame(0x18DA10F1, true, false, false, 3, {0x22, 0xF1, 0x90}), 92, 0},
      {"classic remote dlc 4", MakeFrame(0x123, false, false, false, 4, {}, true), 47, 0},
      {"fd zero frame", MakeFrame(0x000, false, true, false, 0, {}), 65, 0},
      {"fd zero frame brs", MakeFrame(0x000, false, true, true, 0, {}), 31, 33},
      {"fd 64 bytes brs crc21", MakeFrame(0x7E0, false, true, true, 15, Repeat(0x55, 64)), 31, 550},
      {"fd 12 bytes crc17", MakeFrame(0x7E0, false, true, false, 9, Repeat(0x00, 12)), 179, 0},
      {"fd extended 16 bytes brs", MakeFrame(0x18DA10F1, true, true, true, 10, Repeat(0, 16)), 48,
       186},
      {"fd 20 bytes brs crc21", MakeFrame(0x7E0, false, true, true, 11, counting), 31, 213},
  };
  for (const Case& c : cases) {
    const FrameBits bits = ComputeFrameBits(c.frame);
    EXPECT_EQ(bits.nominalBits, c.nominal) << c.name;
    EXPECT_EQ(bits.dataBits, c.data) << c.name;
  }
}

// The stuffed region never shows six equal bits in a row, and the CAN FD CRC
// field has the fixed stuff bits at their places whatever the data.
TEST(FrameBits, StuffingRules) {
  for (const TLIBCANFD& f : {MakeFrame(0x7E0, false, false, false, 8, Repeat(0x00, 8)),
                             MakeFrame(0x7FF, false, false, false, 8, Repeat(0xFF, 8)),
                             MakeFrame(0x000, false, true, true, 15, Repeat(0x00, 64))}) {
    const std::vector<WireBit> bits = EncodeFrameBits(f);
    // Up to the CRC delimiter (the first recessive bit followed by 12 recessive
    // trailer bits is where stuffing ends; stop 13 before the end).
    int run = 0;
    bool last = true;
    for (size_t i = 0; i + 13 < bits.size(); ++i) {
      run = (i > 0 && bits[i].value == last) ? run + 1 : 1;
      last = bits[i].value;
      ASSERT_LE(run, 5) << f.ToString() << " at bit " << i;
    }
    size_t fixed = 0;
    for (const WireBit& b : bits) fixed += b.kind == WireBit::kFixedStuff ? 1 : 0;
    EXPECT_EQ(fixed, f.GetIsFD() ? 7u : 0u) << f.ToString();
  }
}

TEST(FrameBits, DurationUsesBothRates) {
  // 53 nominal bits at 500 kbit/s.
  EXPECT_EQ(FrameDurationNs(MakeFrame(0, false, false, false, 0, {}), {500000, 0}), 106000u);
  // 31 bits at 500 kbit/s + 33 bits at 2 Mbit/s.
  EXPECT_EQ(FrameDurationNs(MakeFrame(0, false, true, true, 0, {}), {500000, 2000000}), 78500u);
  // Without a data rate the whole frame runs at the nominal rate.
  EXPECT_EQ(FrameDurationNs(MakeFrame(0, false, true, true, 0, {}), {500000, 0}), 128000u);
  EXPECT_EQ(FrameDurationNs(MakeFrame(0, false, true, true, 0, {}), {}), 0u);
}

TEST(FrameBits, ArbitrationOrderFollowsTheWire) {
  const TLIBCANFD std100 = MakeFrame(0x100, false, false, false, 0, {});
  const TLIBCANFD std100Remote = MakeFrame(0x100, false, false, false, 0, {}, true);
  const TLIBCANFD std101 = MakeFrame(0x101, false, false, false, 0, {});
  // Extended frame whose base identifier equals 0x100.
  const TLIBCANFD ext100 = MakeFrame(0x100u << 18, true, false, false, 0, {});
  const TLIBCANFD ext100Remote = MakeFrame(0x100u << 18, true, false, false, 0, {}, true);
  const TLIBCANFD ext0FF = MakeFrame((0x0FFu << 18) | 0x3FFFF, true, false, false, 0, {});
  const TLIBCANFD fd100 = MakeFrame(0x100, false, true, false, 0, {});

  EXPECT_LT(ArbitrationKey(std100), ArbitrationKey(std100Remote));
  EXPECT_LT(ArbitrationKey(std100Remote), ArbitrationKey(ext100));  // IDE decides
  EXPECT_LT(ArbitrationKey(ext100), ArbitrationKey(ext100Remote));
  EXPECT_LT(ArbitrationKey(ext100Remote), ArbitrationKey(std101));  // base id first
  EXPECT_LT(ArbitrationKey(ext0FF), ArbitrationKey(std100));
  EXPECT_EQ(ArbitrationKey(fd100), ArbitrationKey(std100));  // RRS is dominant like RTR
}

TEST(FrameBits, ValidateRejectsWhatTheWireCannotCarry) {
  std::string why;
  EXPECT_TRUE(ValidateFrame(MakeFrame(0x7FF, false, false, false, 8, {}), &why));
  EXPECT_TRUE(ValidateFrame(MakeFrame(0x1FFFFFFF, true, true, true, 15, {}), &why));
  EXPECT_FALSE(ValidateFrame(MakeFrame(0x800, false, false, false, 8, {}), &why));
  EXPECT_NE(why.find("standard identifier"), std::string::npos);
  EXPECT_FALSE(ValidateFrame(MakeFrame(0x20000000, true, false, false, 8, {}), &why));
  EXPECT_FALSE(ValidateFrame(MakeFrame(0x100, false, false, false, 16, {}), &why));
  EXPECT_FALSE(ValidateFrame(MakeFrame(0x100, false, true, false, 8, {}, true), &why));
  EXPECT_NE(why.find("remote"), std::string::npos);
}

}  // namespace
}  // namespace lomhost
