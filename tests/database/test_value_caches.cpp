// A parameter coded as a plain integer field remembers the last texts it
// encoded and the last bits it decoded. Every change that can alter a result
// must be seen: the text, the bits, the field's width or position, the data
// object behind the parameter, and a buffer or message too short for it.
#include <gtest/gtest.h>

#include <mutex>

#include "database/DiagDataObjects.h"
#include "host/Ulomformatdef.h"
#include "support/HostFixture.h"

namespace {

std::string HexOf(const uint8_t* AData, size_t ACount) {
  return TrimText(ByteBuffer2Hex(AData, static_cast<int32_t>(ACount), false));
}

class ValueCaches : public ::testing::Test {
 protected:
  void SetUp() override {
    FDop.FLongName = "Counter";
    FDop.FDiagCodedType.FBaseDataType = A_UINT32;
    FDop.FDiagCodedType.FBitLength = 8;
    FPara.FLongName = "Count";
    FPara.FRealDOPRef.FRealDopBasic = &FDop;
    FPara.FPdxDataValue = &FStore;
  }

  // Encodes AText into ASize bytes filled with AFill: the bytes, or "fail".
  std::string Encode(const std::string& AText, uint32_t ABitPos = 0, uint32_t ASize = 2,
                     uint8_t AFill = 0) {
    std::lock_guard<std::recursive_mutex> g(FStore.FLock);
    std::vector<uint8_t> out(ASize, AFill);
    if (!FPara.EncodeValueCached(AText, out.data(), ASize, ABitPos)) return "fail";
    return HexOf(out.data(), out.size());
  }
  // Decodes the bytes into a node that held another parameter before.
  std::string Decode(std::vector<uint8_t> ABytes, uint32_t ABitPos = 0) {
    std::lock_guard<std::recursive_mutex> g(FStore.FLock);
    TSignalNode node;
    node.FSignalName = "Previous";
    node.FSignalValue = "stale";
    if (!FPara.DecodeValueCached(node, ABytes.data(), static_cast<uint32_t>(ABytes.size()),
                                 ABitPos))
      return "fail";
    EXPECT_EQ(node.FSignalName, "Count");
    return node.FSignalValue;
  }
  // What the uncached conversions give for the same input.
  std::string EncodeUncached(const std::string& AText, uint32_t ABitPos = 0, uint32_t ASize = 2,
                             uint8_t AFill = 0) {
    std::vector<uint8_t> out(ASize, AFill);
    if (!FPara.EncodeValue(AText, out.data(), ASize, ABitPos)) return "fail";
    return HexOf(out.data(), out.size());
  }

  testsupport::HostScope FLog;
  TPdxDataValue FStore;
  TDataObjectProp FDop;
  TDiagPara FPara;
};

TEST_F(ValueCaches, EncodeFollowsTextWidthPositionAndDataObject) {
  // Each row is coded twice in a row (the second from the cache) and then
  // compared with the uncached conversion; rows change one input at a time.
  struct TRow {
    const char* Text;
    uint32_t BitLength;
    uint32_t BitPos;
    uint32_t Size;
    uint8_t Fill;
    const char* Bytes;
  };
  const TRow kRows[] = {
      {"17", 8, 0, 2, 0x00, "11 00"},
      {"18", 8, 0, 2, 0x00, "12 00"},    // the text changed
      {"17", 8, 0, 2, 0x00, "11 00"},    // back to an earlier text
      {" 17", 8, 0, 2, 0x00, "11 00"},   // another text of the same number
      {"258", 8, 0, 2, 0x00, "02 00"},   // cut to the field
      {"258", 16, 0, 2, 0x00, "02 01"},  // the width grew (a length key)
      {"5", 4, 4, 1, 0xFF, "5F"},        // a nibble keeps its neighbour
      {"5", 4, 0, 1, 0xFF, "F5"},        // same text, another position
      {"5", 4, 0, 1, 0x00, "05"},
      {"x", 8, 0, 2, 0x00, "fail"},    // not a number: refused every time
      {"17", 16, 0, 1, 0x00, "fail"},  // the buffer is too short
  };
  for (const TRow& r : kRows) {
    FDop.FDiagCodedType.FBitLength = r.BitLength;
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(Encode(r.Text, r.BitPos, r.Size, r.Fill), r.Bytes)
          << r.Text << " " << r.BitLength << "@" << r.BitPos << " round " << round;
    EXPECT_EQ(EncodeUncached(r.Text, r.BitPos, r.Size, r.Fill), r.Bytes) << r.Text;
  }
  EXPECT_TRUE(FLog.Logged("Get Data PDU Failed of Count"));

  // Another data object behind the parameter: a text table, then back.
  FDop.FDiagCodedType.FBitLength = 8;
  EXPECT_EQ(Encode("1"), "01 00");
  TDataObjectProp table;
  table.FLongName = "OnOff";
  table.FDiagCodedType = FDop.FDiagCodedType;
  table.FCompMethod.FCategory = TEXT_TABLE;
  table.FCompMethod.FCompuInternlToPhys = {{0, 0, "Off", 0, 0, 0}, {1, 1, "On", 0, 0, 0}};
  FPara.FRealDOPRef.FRealDopBasic = &table;
  EXPECT_EQ(Encode("1"), "fail");
  EXPECT_EQ(Encode("On"), "01 00");
  FPara.FRealDOPRef.FRealDopBasic = &FDop;
  EXPECT_EQ(Encode("On"), "fail");
  EXPECT_EQ(Encode("1"), "01 00");
}

// A structure used in several places reads its members under several keys:
// more texts in turn than the parameter remembers.
TEST_F(ValueCaches, EncodeManyTextsInTurn) {
  for (int round = 0; round < 3; ++round)
    for (const char* t : {"1", "2", "3"}) EXPECT_EQ(Encode(t), std::string("0") + t + " 00");
}

TEST_F(ValueCaches, DecodeFollowsBitsWidthPositionAndDataObject) {
  FDop.FDiagCodedType.FBaseDataType = A_INT32;  // two's complement
  struct TRow {
    std::vector<uint8_t> Bytes;
    uint32_t BitLength;
    uint32_t BitPos;
    const char* Text;
  };
  const TRow kRows[] = {
      {{0x11}, 8, 0, "17"},
      {{0x12}, 8, 0, "18"},  // the bits changed
      {{0x11}, 8, 0, "17"},  // back to earlier bits
      {{0xFF, 0x00}, 8, 0, "-1"},
      {{0xFF, 0x00}, 16, 0, "255"},  // same field bits, wider field (a length key)
      {{0xF5}, 4, 0, "5"},
      {{0xF5}, 4, 4, "-1"},           // another position
      {{0x11}, 16, 0, "fail"},        // the message is too short
      {{0x11, 0x22}, 12, 0, "fail"},  // a layout the copier cannot read
  };
  for (const TRow& r : kRows) {
    FDop.FDiagCodedType.FBitLength = r.BitLength;
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(Decode(r.Bytes, r.BitPos), r.Text)
          << r.BitLength << "@" << r.BitPos << " round " << round;
  }
  // The failures log as often as without the cache: once per decode.
  const std::string log = FLog.AllLines();
  size_t count = 0;
  for (size_t at = log.find("SetSignalRawBuffer_Diag Error"); at != std::string::npos;
       at = log.find("SetSignalRawBuffer_Diag Error", at + 1))
    ++count;
  EXPECT_EQ(count, 2u);

  // Another data object behind the parameter.
  FDop.FDiagCodedType.FBitLength = 8;
  EXPECT_EQ(Decode({0x01}), "1");
  TDataObjectProp table;
  table.FDiagCodedType = FDop.FDiagCodedType;
  table.FCompMethod.FCategory = TEXT_TABLE;
  table.FCompMethod.FCompuInternlToPhys = {{0, 0, "Off", 0, 0, 0}, {1, 1, "On", 0, 0, 0}};
  FPara.FRealDOPRef.FRealDopBasic = &table;
  EXPECT_EQ(Decode({0x01}), "On");
  EXPECT_EQ(Decode({0x02}), "fail");  // no row for 2
  FPara.FRealDOPRef.FRealDopBasic = &FDop;
  EXPECT_EQ(Decode({0x01}), "1");
}

// Without a value store (no lock to keep the caches under) and for a copy of
// a parameter, the results are the same.
TEST_F(ValueCaches, CopiesAndParametersWithoutStore) {
  EXPECT_EQ(Encode("7"), "07 00");
  EXPECT_EQ(Decode({0x07}), "7");
  TDiagPara copy = FPara;
  TDataObjectProp wide = FDop;
  wide.FDiagCodedType.FBitLength = 16;
  copy.FRealDOPRef.FRealDopBasic = &wide;
  std::vector<uint8_t> out(2, 0);
  {
    std::lock_guard<std::recursive_mutex> g(FStore.FLock);
    ASSERT_TRUE(copy.EncodeValueCached("7", out.data(), 2, 0));
  }
  EXPECT_EQ(HexOf(out.data(), 2), "07 00");
  FPara.FPdxDataValue = nullptr;
  EXPECT_EQ(Encode("8"), "08 00");
  EXPECT_EQ(Decode({0x09}), "9");
}

}  // namespace
