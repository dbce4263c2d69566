// Coded types and computation methods. The byte vectors of the table were
// worked out by hand from the ODX layout rules (bit 0 = least significant bit
// of the first byte, Motorola = most significant byte first, two's / one's
// complement, sign-magnitude, packed and unpacked BCD, the code pages).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "database/DiagCodedType.h"
#include "host/Ulomformatdef.h"
#include "support/HostFixture.h"

namespace {

// Parses hex text such as "34 12" into bytes for the expected-bytes column; blank or
// whitespace-only text yields an empty vector without calling the parser.
std::vector<uint8_t> Hex(std::string AText) {
  std::vector<uint8_t> v;
  if (!TrimText(AText).empty()) HexStringToDataArray(AText, v, false);
  return v;
}

// One hand-worked row: the coded type's settings, where the value sits, the text written, the
// exact bytes it must produce and the text decoding gives back.
struct TCodedCase {
  const char* Name;
  EBaseDataType Type;
  FENCODING Enc;
  bool Motorola;
  // Stored into FXSIType; it picks standard, min-max or leading-length layout, which decides how
  // BitLength is read.
  uint8_t Kind;
  // For leading-length rows this is the width of the length prefix, not of the value: "02 48 49"
  // has an 8-bit prefix and "00 02 AA BB" a 16-bit Motorola one.
  uint32_t BitLength;
  // Bit offset of the field in the buffer; for example i4_2c_at_bit2 writes -3 as the 4-bit two's
  // complement 0xD, shifted up two bits, giving 0x34.
  uint32_t BitPos;
  uint32_t BufSize;
  const char* Text;     // value written
  const char* Bytes;    // bytes expected in a zeroed buffer of BufSize
  // Can differ from Text: strings are padded with spaces, byte fields get a trailing space per
  // byte, and "0x12345678" reads back as decimal.
  const char* Decoded;  // text read back from those bytes
};

// clang-format off
const TCodedCase kCases[] = {
  {"u16_intel",        A_UINT32, NONE, false, STANDARD_LENGTH_TYPE, 16, 0, 2, "4660", "34 12", "4660"},
  {"u16_motorola",     A_UINT32, NONE, true,  STANDARD_LENGTH_TYPE, 16, 0, 2, "4660", "12 34", "4660"},
  {"u32_intel",        A_UINT32, NONE, false, STANDARD_LENGTH_TYPE, 32, 0, 4, "305419896", "78 56 34 12", "305419896"},
  {"u32_motorola_hex", A_UINT32, NONE, true,  STANDARD_LENGTH_TYPE, 32, 0, 4, "0x12345678", "12 34 56 78", "305419896"},
  {"u4_at_bit4",       A_UINT32, NONE, false, STANDARD_LENGTH_TYPE, 4, 4, 1, "10", "A0", "10"},
  {"u3_crossing_byte", A_UINT32, NONE, true,  STANDARD_LENGTH_TYPE, 3, 6, 2, "5", "40 01", "5"},
  {"u1_at_bit7",       A_UINT32, NONE, false, STANDARD_LENGTH_TYPE, 1, 7, 1, "1", "80", "1"},
  {"i8_2c",            A_INT32,  n2C,  false, STANDARD_LENGTH_TYPE, 8, 0, 1, "-1", "FF", "-1"},
  {"i8_default_is_2c", A_INT32,  NONE, false, STANDARD_LENGTH_TYPE, 8, 0, 1, "-128", "80", "-128"},
  {"i16_2c_motorola",  A_INT32,  n2C,  true,  STANDARD_LENGTH_TYPE, 16, 0, 2, "-2", "FF FE", "-2"},
  {"i4_2c_at_bit2",    A_INT32,  n2C,  false, STANDARD_LENGTH_TYPE, 4, 2, 1, "-3", "34", "-3"},
  {"i8_1c",            A_INT32,  n1C,  false, STANDARD_LENGTH_TYPE, 8, 0, 1, "-1", "FE", "-1"},
  {"i16_1c_motorola",  A_INT32,  n1C,  true,  STANDARD_LENGTH_TYPE, 16, 0, 2, "-256", "FE FF", "-256"},
  {"i8_sm",            A_INT32,  SM,   false, STANDARD_LENGTH_TYPE, 8, 0, 1, "-1", "81", "-1"},
  {"i16_sm_intel",     A_INT32,  SM,   false, STANDARD_LENGTH_TYPE, 16, 0, 2, "-300", "2C 81", "-300"},
  {"i16_sm_positive",  A_INT32,  SM,   true,  STANDARD_LENGTH_TYPE, 16, 0, 2, "300", "01 2C", "300"},
  {"bcd_p_motorola",   A_UINT32, BCD_P, true, STANDARD_LENGTH_TYPE, 16, 0, 2, "1234", "12 34", "1234"},
  {"bcd_p_intel",      A_UINT32, BCD_P, false, STANDARD_LENGTH_TYPE, 16, 0, 2, "1234", "34 12", "1234"},
  {"bcd_p_nibble",     A_UINT32, BCD_P, false, STANDARD_LENGTH_TYPE, 4, 4, 1, "9", "90", "9"},
  {"bcd_up_motorola",  A_UINT32, BCD_UP, true, STANDARD_LENGTH_TYPE, 16, 0, 2, "12", "01 02", "12"},
  {"bcd_up_intel",     A_UINT32, BCD_UP, false, STANDARD_LENGTH_TYPE, 24, 0, 3, "507", "07 00 05", "507"},
  {"f32_motorola",     A_FLOAT32, NONE, true,  STANDARD_LENGTH_TYPE, 32, 0, 4, "1.5", "3F C0 00 00", "1.5"},
  {"f32_intel",        A_FLOAT32, NONE, false, STANDARD_LENGTH_TYPE, 32, 0, 4, "-0.25", "00 00 80 BE", "-0.25"},
  {"f64_motorola",     A_FLOAT64, NONE, true,  STANDARD_LENGTH_TYPE, 64, 0, 8, "-2", "C0 00 00 00 00 00 00 00", "-2"},
  {"f64_intel",        A_FLOAT64, NONE, false, STANDARD_LENGTH_TYPE, 64, 0, 8, "0.1", "9A 99 99 99 99 99 B9 3F", "0.1"},
  {"ascii_padded",     A_ASCIISTRING, NONE, false, STANDARD_LENGTH_TYPE, 32, 0, 4, "AB", "41 42 20 20", "AB  "},
  {"ascii_cut",        A_ASCIISTRING, NONE, false, STANDARD_LENGTH_TYPE, 16, 0, 4, "ABCD", "41 42 00 00", "AB"},
  {"ascii_latin1",     A_ASCIISTRING, ISO_8859_1, false, STANDARD_LENGTH_TYPE, 16, 0, 2, "\xC3\xA9", "E9 20", "\xC3\xA9 "},
  {"ascii_latin2",     A_ASCIISTRING, ISO_8859_2, false, STANDARD_LENGTH_TYPE, 8, 0, 1, "\xC5\x82", "B3", "\xC5\x82"},
  {"ascii_cp1252",     A_ASCIISTRING, WINDOWS_1252, true, STANDARD_LENGTH_TYPE, 8, 0, 1, "\xE2\x82\xAC", "80", "\xE2\x82\xAC"},
  {"utf8_padded",      A_UTF8STRING, UTF_8, false, STANDARD_LENGTH_TYPE, 32, 0, 4, "\xC3\xA9", "C3 A9 20 20", "\xC3\xA9  "},
  {"utf8_cut",         A_UTF8STRING, UTF_8, false, STANDARD_LENGTH_TYPE, 24, 0, 3, "aa\xC3\xA9", "61 61 20", "aa "},
  {"utf8_cut_whole",   A_UTF8STRING, UTF_8, false, STANDARD_LENGTH_TYPE, 24, 0, 3, "a\xC3\xA9\xC3\xA9", "61 C3 A9", "a\xC3\xA9"},
  {"utf8_cut_3byte",   A_UTF8STRING, UTF_8, false, STANDARD_LENGTH_TYPE, 32, 0, 4, "ab\xE2\x82\xAC", "61 62 20 20", "ab  "},
  {"ucs2_intel",       A_UNICODE2STRING, UCS_2, false, STANDARD_LENGTH_TYPE, 32, 0, 4, "AB", "41 00 42 00", "AB"},
  {"ucs2_motorola",    A_UNICODE2STRING, UCS_2, true, STANDARD_LENGTH_TYPE, 32, 0, 4, "A\xC3\xA9", "00 41 00 E9", "A\xC3\xA9"},
  {"ucs2_short_text",  A_UNICODE2STRING, UCS_2, true, STANDARD_LENGTH_TYPE, 48, 0, 6, "A", "00 41 00 00 00 00", "A"},
  {"bytefield",        A_BYTEFILED, NONE, false, STANDARD_LENGTH_TYPE, 24, 0, 3, "01 02 03", "01 02 03", "01 02 03 "},
  {"bytefield_cut",    A_BYTEFILED, NONE, false, STANDARD_LENGTH_TYPE, 16, 0, 3, "0A0B0C", "0A 0B 00", "0A 0B "},
  {"minmax_bytes",     A_BYTEFILED, NONE, false, MIN_MAX_LENGTH_TYPE, 0, 0, 5, "01 02 03 04 05", "01 02 03 04 05", "01 02 03 04 05 "},
  {"minmax_ascii",     A_ASCIISTRING, NONE, false, MIN_MAX_LENGTH_TYPE, 0, 0, 3, "xyz", "78 79 7A", "xyz"},
  {"leading_ascii",    A_ASCIISTRING, NONE, false, LEADING_LENGTH_INFO_TYPE, 8, 0, 3, "HI", "02 48 49", "HI"},
  {"leading_motorola", A_BYTEFILED, NONE, true, LEADING_LENGTH_INFO_TYPE, 16, 0, 4, "AA BB", "00 02 AA BB", "AA BB "},
  {"leading_intel",    A_BYTEFILED, NONE, false, LEADING_LENGTH_INFO_TYPE, 16, 0, 3, "CC", "01 00 CC", "CC "},
};
// clang-format on

class CodedTypeTable : public ::testing::TestWithParam<TCodedCase> {
 protected:
  // Captures log lines; on failure AllLines is streamed so the failing row shows what the
  // converter reported.
  testsupport::HostScope FLog;
};

// Maps a row onto a coded type; only min-max rows get a minimum of two bytes, which both min-max
// rows exceed.
TDiagCodedType MakeType(const TCodedCase& C) {
  TDiagCodedType t;
  t.FBaseDataType = C.Type;
  t.FBaseTypeEncoding = C.Enc;
  t.FIsMotorola = C.Motorola;
  t.FXSIType = C.Kind;
  t.FBitLength = C.BitLength;
  t.FMinLength = C.Kind == MIN_MAX_LENGTH_TYPE ? 2 : 0;
  return t;
}

// Writes the text into a zeroed buffer, compares the bytes, decodes them back and then checks the
// width the layout walk reports.
TEST_P(CodedTypeTable, EncodesAndDecodesTheHandWorkedBytes) {
  const TCodedCase& c = GetParam();
  const TDiagCodedType t = MakeType(c);
  const std::vector<uint8_t> want = Hex(c.Bytes);
  // Zeroed so bytes the value does not reach must stay zero, as in ascii_cut where "ABCD" in 16
  // bits leaves "41 42 00 00".
  std::vector<uint8_t> buf(c.BufSize, 0);
  ASSERT_TRUE(t.ConvertStringToDataArray(c.Text, buf.data(), c.BufSize, c.BitPos))
      << FLog.AllLines();
  // Compared as hex text so a mismatch prints readable bytes rather than raw vectors.
  EXPECT_EQ(ByteBuffer2Hex(buf.data(), c.BufSize, false),
            ByteBuffer2Hex(want.data(), static_cast<int32_t>(want.size()), false));

  std::string text;
  // A min-max field has no fixed width, so its decoder is given exactly the bytes written; in both
  // min-max rows this equals BufSize anyway.
  const uint32_t avail =
      c.Kind == MIN_MAX_LENGTH_TYPE ? static_cast<uint32_t>(want.size()) : c.BufSize;
  ASSERT_TRUE(t.ConvertDataArrayToSignalString(text, buf.data(), avail, c.BitPos))
      << FLog.AllLines();
  EXPECT_EQ(text, c.Decoded);

  // The value's width as the layout walk sees it, from the text and from the data.
  uint32_t fromText = 0, fromData = 0;
  const std::string s = c.Text;
  // The same width is asked for twice, once from the text alone and once from the encoded data
  // alone.
  ASSERT_TRUE(t.ValueBitLength(&s, nullptr, 0, c.BitPos, fromText));
  ASSERT_TRUE(t.ValueBitLength(nullptr, buf.data(), avail, c.BitPos, fromData));
  // Standard rows have their width fixed by BitLength, so only variable layouts are checked; for
  // leading_motorola four bytes need a width of 25 to 32 bits, so the prefix counts toward the
  // width.
  if (c.Kind != STANDARD_LENGTH_TYPE) {
    EXPECT_EQ((fromData + c.BitPos + 7) / 8, want.size());
    EXPECT_EQ(fromText, fromData);
  }
}

// Each instance is named by the row's Name so a failure points at the row.
INSTANTIATE_TEST_SUITE_P(Layouts, CodedTypeTable, ::testing::ValuesIn(kCases),
                         [](const auto& I) { return std::string(I.param.Name); });

// 0xA5 holds 0xA in bits 4 to 7, so reading gives 10; writing 3 there gives 0x35, keeping the low
// nibble 5.
TEST(CodedType, WritesABitFieldWithoutTouchingItsNeighbours) {
  testsupport::HostScope log;
  TDiagCodedType t;
  t.FBaseDataType = A_UINT32;
  t.FBitLength = 4;
  uint8_t b = 0xA5;
  double v = 0;
  ASSERT_TRUE(t.ConvertDataArrayToDouble(v, &b, 1, 4));
  EXPECT_EQ(v, 10);
  ASSERT_TRUE(t.ConvertDoubleToDataArray(3, &b, 1, 4));
  EXPECT_EQ(b, 0x35);
}

// A 12-bit field at bit 0 is refused with a log line and both buffer bytes stay as they were.
TEST(CodedType, RefusesFieldsTheCopierCannotPlace) {
  testsupport::HostScope log;
  TDiagCodedType t;
  t.FBaseDataType = A_UINT32;
  t.FBitLength = 12;
  uint8_t buf[2] = {0x11, 0x22};
  EXPECT_FALSE(t.ConvertDoubleToDataArray(0xABC, buf, 2, 0));
  EXPECT_TRUE(log.Logged("SetSignalRawBuffer_Diag Error"));
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(buf[1], 0x22);

  // Too few bits, too few bytes: refused before anything is read or written.
  t.FBitLength = 16;
  double v = 1;
  // Sixteen bits from one byte fail, and the output is reset to 0 even on failure.
  EXPECT_FALSE(t.ConvertDataArrayToDouble(v, buf, 1, 0));
  EXPECT_EQ(v, 0);
  // Sixteen bits starting at bit 1 need seventeen bits, one more than two bytes hold.
  EXPECT_FALSE(t.ConvertDoubleToDataArray(1, buf, 2, 1));
  EXPECT_TRUE(log.Logged("Bit Length Check Error"));
  t.FBaseDataType = A_FLOAT64;
  t.FBitLength = 64;
  std::string text;
  // A 64-bit float needs eight bytes and only two are given.
  EXPECT_FALSE(t.ConvertDataArrayToSignalString(text, buf, 2, 0));
  EXPECT_TRUE(log.Logged("Insufficient PDU storage space"));
  // An invalid BCD nibble is no number.
  t.FBaseDataType = A_UINT32;
  t.FBaseTypeEncoding = BCD_P;
  t.FBitLength = 8;
  uint8_t bad = 0x1A;
  // The low nibble 0xA is not a decimal digit, so decoding fails.
  EXPECT_FALSE(t.ConvertDataArrayToDouble(v, &bad, 1, 0));
  EXPECT_FALSE(t.ConvertStringToDataArray("100", buf, 2, 0));  // three digits in two nibbles
}

TEST(CodedType, RangesAndValueChecksAtTheBoundaries) {
  testsupport::HostScope log;
  struct Row {
    EBaseDataType Type;
    FENCODING Enc;
    uint32_t Bits;
    double Low, High;
  };
  // Ranges follow the encoding, not just the width: sign-magnitude and one's complement lose one
  // negative value, packed BCD gets one digit per nibble (16 bits give 9999), unpacked BCD one
  // digit per byte (16 bits give 99).
  for (const Row& r : {Row{A_INT32, NONE, 8, -128, 127}, Row{A_UINT32, NONE, 16, 0, 65535},
                       Row{A_INT32, SM, 8, -127, 127}, Row{A_INT32, n1C, 16, -32767, 32767},
                       Row{A_UINT32, BCD_P, 16, 0, 9999}, Row{A_UINT32, BCD_UP, 16, 0, 99},
                       Row{A_UINT32, NONE, 32, 0, 4294967295.0}}) {
    TDiagCodedType t;
    t.FBaseDataType = r.Type;
    t.FBaseTypeEncoding = r.Enc;
    t.FBitLength = r.Bits;
    const TDiagDataRange range = t.GetDataRange();
    EXPECT_EQ(range.FLowValue, r.Low) << r.Bits;
    EXPECT_EQ(range.FHighValue, r.High) << r.Bits;
    // A value above the range is replaced by the low end, not clamped to the high end.
    EXPECT_EQ(t.CheckDoubleDataValid(r.High + 0.7), r.Low);  // above: the low end
    // A value inside the range is truncated: for the 8-bit signed row 126.7 becomes 126.
    EXPECT_EQ(t.CheckDoubleDataValid(r.High - 0.3), r.High - 1);
    std::string norm;
    // The high end itself, written as text, passes; one above it fails.
    EXPECT_TRUE(t.CheckStringDataValid(FloatToText(r.High), norm));
    EXPECT_FALSE(t.CheckStringDataValid(FloatToText(r.High + 1), norm));
  }
  // At least one of the refused values in the loop logs this message.
  EXPECT_TRUE(log.Logged("Invalid Parameter"));

  TDiagCodedType s;
  s.FBaseDataType = A_ASCIISTRING;
  s.FBitLength = 24;
  std::string norm;
  // An over-long string is accepted but cut to the 3 characters that 24 bits hold, with a log line
  // giving that length.
  EXPECT_TRUE(s.CheckStringDataValid("ABCDE", norm));
  EXPECT_EQ(norm, "ABC");
  EXPECT_TRUE(log.Logged("Length of the ascii string is out of range: 3"));
  // An ASCII string defaults to empty, while a byte field defaults to one "00 " per byte of its
  // width.
  EXPECT_EQ(s.GetDefaultStringValue(), "");
  s.FBaseDataType = A_BYTEFILED;
  EXPECT_EQ(s.GetDefaultStringValue(), "00 00 00 ");
}

TEST(CodedType, MinMaxLengthBounds) {
  testsupport::HostScope log;
  TDiagCodedType t;
  t.FXSIType = MIN_MAX_LENGTH_TYPE;
  t.FBaseDataType = A_BYTEFILED;
  t.FMinLength = 2;
  t.FMaxLength = 0;
  std::string norm;
  // With FMaxLength 0 five bytes are accepted, and the check sets FBitLength to their 40 bits as a
  // side effect.
  EXPECT_TRUE(t.CheckStringDataValid("01 02 03 04 05", norm));
  EXPECT_EQ(t.FBitLength, 40u);
  EXPECT_FALSE(t.CheckStringDataValid("01", norm));
  EXPECT_TRUE(log.Logged("Length of byte array is out of range[2,0]"));
  t.FMaxLength = 3;
  uint8_t buf[8] = {};
  // Once the maximum is 3, four bytes are refused.
  EXPECT_FALSE(t.ConvertStringToDataArray("01 02 03 04", buf, 8, 0));
  // Double <-> bytes of a variable byte field: the integer's bytes, low first.
  ASSERT_TRUE(t.ConvertDoubleToDataArray(0x030201, buf, 8, 0));
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[2], 3);
  EXPECT_FALSE(t.ConvertDoubleToDataArray(0x01, buf, 8, 0));  // one byte is below the minimum
  std::string text;
  // Decoding a single available byte fails for the same two-byte minimum.
  EXPECT_FALSE(t.ConvertDataArrayToSignalString(text, buf, 1, 0));
}

TEST(CompuMethod, LinearTextTableAndScaleBoundaries) {
  testsupport::HostScope log;
  TCompuMethod lin;
  lin.FCategory = LINEAR;
  // The entry fields are lower limit, upper limit, text, factor 0.5, offset 10 and denominator 1.
  lin.FCompuInternlToPhys.push_back({0, 0, "", 0.5, 10, 1});
  double v = 0;
  std::string text;
  // Coded 20 becomes 0.5 * 20 + 10 = 20, so this value maps onto itself.
  ASSERT_TRUE(lin.GetFloatString(text, 20));
  EXPECT_EQ(text, "20");
  ASSERT_TRUE(lin.GetFloatValue("20", v));
  EXPECT_EQ(v, 20);
  // The inverse: physical 11 gives (11 - 10) / 0.5 = 2.
  ASSERT_TRUE(lin.GetFloatValue("11", v));
  EXPECT_EQ(v, 2);

  TCompuMethod table;
  table.FCategory = TEXT_TABLE;
  table.FCompuInternlToPhys = {
      {0, 0, "Off", 0, 0, 0}, {1, 1, "On", 0, 0, 0}, {2, 9, "Many", 0, 0, 0}};
  ASSERT_TRUE(table.GetTextTableString(text, 1));
  EXPECT_EQ(text, "On");
  ASSERT_TRUE(table.GetTextTableValue("Off", v));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(table.GetTextTableValue(" Many", v));  // the exact text only
  // The trimmed lookup strips surrounding blanks and line ends, but a blank-only or internally
  // spaced text still finds no row.
  ASSERT_TRUE(table.GetTrimmedTextTableValue(" \tMany\r\n", v));
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(table.GetTrimmedTextTableValue("  ", v));
  EXPECT_FALSE(table.GetTrimmedTextTableValue("M any", v));
  ASSERT_TRUE(table.GetTextTableString(text, 9));  // upper limit of a range row
  EXPECT_EQ(text, "Many");
  // A miss fails and also clears the output text.
  EXPECT_FALSE(table.GetTextTableString(text, 10));
  EXPECT_EQ(text, "");

  // Two scales: coded 0..100 is identical, 101..200 is 2x-100. Each boundary
  // converts with its own scale; values between the scales have none.
  TCompuMethod scaled;
  scaled.FCategory = SCALE_LINEAR;
  scaled.FCompuInternlToPhys = {{0, 100, "", 1, 0, 1}, {101, 200, "", 2, -100, 1}};
  struct Row {
    double Coded;
    bool Ok;
    double Phys;
  };
  // Coded 101 uses the second scale, 2 * 101 - 100 = 102, and 200 gives 300; 201 and -1 fall
  // outside both scales.
  for (const Row& r : {Row{0, true, 0}, Row{100, true, 100}, Row{101, true, 102},
                       Row{200, true, 300}, Row{201, false, 0}, Row{-1, false, 0}}) {
    double p = -1;
    EXPECT_EQ(scaled.ConvertToPhyValue(r.Coded, p), r.Ok) << r.Coded;
    if (!r.Ok) continue;
    EXPECT_EQ(p, r.Phys);
    double back = -1;
    // Each physical value must convert back to exactly its coded value.
    ASSERT_TRUE(scaled.ConvertToCodedValue(r.Phys, back)) << r.Phys;
    EXPECT_EQ(back, r.Coded);
  }
  EXPECT_FALSE(scaled.ConvertToCodedValue(101, v));  // 100.5 lies between the scales

  TCompuMethod intp;
  intp.FCategory = TAB_INTP;
  // Here the text holds the physical value of each point: coded 0, 100 and 200 map to -40, 60 and
  // 260.
  intp.FCompuInternlToPhys = {
      {0, 0, "-40", 0, 0, 0}, {100, 0, "60", 0, 0, 0}, {200, 0, "260", 0, 0, 0}};
  // 150 lies halfway between 100 and 200, so the result is halfway between 60 and 260, that is
  // 160.
  ASSERT_TRUE(intp.ConvertToPhyValue(150, v));
  EXPECT_EQ(v, 160);
  // Physical 10 lies halfway between -40 and 60, giving coded 50.
  ASSERT_TRUE(intp.ConvertToCodedValue(10, v));
  EXPECT_EQ(v, 50);
  // Past the last point there is nothing to interpolate and conversion fails.
  EXPECT_FALSE(intp.ConvertToPhyValue(201, v));
}

TEST(DataObjectProp, ConvertsByCategoryAndChecksPhysicalValues) {
  testsupport::HostScope log;
  TDataObjectProp dop;
  dop.FLongName = "Temperature";
  dop.FDiagCodedType.FBaseDataType = A_UINT32;
  dop.FDiagCodedType.FBitLength = 8;
  dop.FCompMethod.FCategory = LINEAR;
  dop.FCompMethod.FCompuInternlToPhys.push_back({0, 0, "", 0.1, 0, 1});
  uint8_t b = 0;
  ASSERT_TRUE(dop.GetDataPDU("0.3", &b, 1, 0));  // 2.9999999999999996 rounds to 3
  EXPECT_EQ(b, 3);
  std::string text;
  ASSERT_TRUE(dop.GetSignalString(text, &b, 1, 0));
  EXPECT_EQ(text, "0.3");
  double corrected = 0;
  // 25.5 is coded 255, which still fits 8 bits and is returned unchanged.
  ASSERT_TRUE(dop.CheckDoubleDataValue(25.5, corrected));
  EXPECT_DOUBLE_EQ(corrected, 25.5);
  ASSERT_TRUE(dop.CheckDoubleDataValue(25.6, corrected));  // coded 256 is past 8 bits
  // The out-of-range value is replaced by 0, the low end, yet the check itself still returns true.
  EXPECT_DOUBLE_EQ(corrected, 0);
  EXPECT_FALSE(dop.GetDataPDU("warm", &b, 1, 0));
  EXPECT_TRUE(log.Logged("GetDataPDU: Get Float Linear value failed"));

  dop.FCompMethod.FCategory = COMPU_CODE;
  // This category has no conversion here, so decoding fails and the check below fails too, logging
  // the prop's long name.
  EXPECT_FALSE(dop.GetSignalString(text, &b, 1, 0));
  EXPECT_TRUE(log.Logged("GetDataPDU: undefined computer category"));
  EXPECT_FALSE(dop.CheckDoubleDataValue(1, corrected));
  EXPECT_TRUE(log.Logged("Computer method is invalid: Temperature"));
}

// The value texts follow printf's "%.15g" with trailing zeros dropped and the
// exponent written as "E" and its digits ("1E-5", "1.5E20"). The reference
// here is printf itself; the values cover whole numbers around 1e15, the
// fixed/exponent switch points, scaled steps and random bit patterns.
std::string PrintfFloatText(double AValue) {
  // Covers -0.0 as well, since it compares equal to 0, so no "-0" is produced.
  if (AValue == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", AValue);
  std::string s = buf;
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string ex = s.substr(e + 1);
  // printf always writes a sign in the exponent, so the first character is dropped after noting
  // it.
  const bool negative = ex[0] == '-';
  ex.erase(0, 1);
  // Leading zeros go but the last digit stays: "1e-05" ends as "1E-5" and "1.5e+20" as "1.5E20".
  ex.erase(0, std::min(ex.find_first_not_of('0'), ex.size() - 1));
  return s.substr(0, e) + "E" + (negative ? "-" : "") + ex;
}

TEST(FloatText, MatchesFifteenDigitPrintfLayout) {
  // clang-format off
  const double kValues[] = {
      0.5, -40, 12.5, 0.1, 0.3, 1e-4, 1.25e-5, -1e-5, 123456.789, 1e14, 999999999999999.0,
      1e15, -1e15, 1.5e20, 2.5e-300, 1.7976931348623157e308, 0.1 + 0.2, 1.0 / 3, 4294967295.0,
      -2147483648.0, 65535.5, 100, 123456789012345.6, 0.000123456789012345,
      5e-324, 2.2250738585072009e-308, 9.45552829783908e-310,  // subnormal and smallest normal
      1.234567890123455, 0.1234567890123455, 98765.43210987655,  // a 5 in the 16th digit
      0.30000000000000004, 99999999999999.95, 0.00099999999999999995};
  // clang-format on
  for (double v : kValues) EXPECT_EQ(FloatToText(v), PrintfFloatText(v)) << v;
  // The explicit cases pin down the expected layout independently of the printf reference.
  EXPECT_EQ(FloatToText(0.0), "0");
  EXPECT_EQ(FloatToText(-0.0), "0");
  EXPECT_EQ(FloatToText(1e-5), "1E-5");
  EXPECT_EQ(FloatToText(1.5e20), "1.5E20");
  // Scaled coded values as a linear method makes them, and random doubles.
  for (int coded = -3000; coded <= 3000; coded += 7) {
    EXPECT_EQ(FloatToText(coded * 0.1), PrintfFloatText(coded * 0.1)) << coded;
    EXPECT_EQ(FloatToText(coded * 0.01 - 40), PrintfFloatText(coded * 0.01 - 40)) << coded;
  }
  // A xorshift generator with a fixed seed, so every run checks the same 20000 values.
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v = 0;
    // The raw bits become a double, reaching subnormals and extreme exponents; NaN and infinity
    // are skipped.
    std::memcpy(&v, &state, sizeof v);
    if (!std::isfinite(v)) continue;
    // ASSERT stops at the first mismatch so one bad case does not flood the output.
    ASSERT_EQ(FloatToText(v), PrintfFloatText(v)) << i;
    // Up to 99999.999 in steps of one thousandth, a short decimal typical of measured values.
    const double shortish = static_cast<double>(state % 100000000) / 1000.0;
    ASSERT_EQ(FloatToText(shortish), PrintfFloatText(shortish)) << i;
    // Any mantissa, with decimal exponents around the fixed layout's range.
    const double mantissa = 1 + static_cast<double>(state >> 11) / 9007199254740992.0;
    // The mantissa lies in [1, 2) and the power of ten runs from 10^-6 to 10^16, covering the
    // fixed/exponent switch points.
    const double wide = mantissa * std::pow(10.0, static_cast<int>(state % 23) - 6);
    ASSERT_EQ(FloatToText(wide), PrintfFloatText(wide)) << i;
    ASSERT_EQ(FloatToText(-wide), PrintfFloatText(-wide)) << i;
  }
}

}  // namespace
