/*
 * These tests cover the host's text helpers for hex. Characters turn into two-digit codes and
 * back, text splits on a separator string, typed hex is normalised into spaced byte pairs, and hex
 * text is parsed into bytes. The byte parsing comes in two kinds: tokens split by blanks, or all
 * blanks removed before pairing. Byte buffers are also formatted as text. Most tests are tables of
 * cases, each printing its input on failure. The command-line reader HexTextToBytes is checked
 * against the product's HexStringToDataArray on the same inputs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/Ulomformatdef.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each character, NUL included, becomes two upper-case digits. The reverse direction also accepts
// lower-case digits.
TEST(HexText, CharacterCodesRoundTrip) {
  EXPECT_EQ(StrToHexString("AB"), "4142");
  EXPECT_EQ(StrToHexString(std::string("\x00\xFF\n", 3)), "00FF0A");
  EXPECT_EQ(HexStringToStr("4142"), "AB");
  EXPECT_EQ(HexStringToStr("41e2"), "A\xE2");
  // A pair that does not parse is skipped; a final odd digit is ignored.
  EXPECT_EQ(HexStringToStr("41ZZ42"), "AB");
  EXPECT_EQ(HexStringToStr("4142F"), "AB");
  EXPECT_EQ(HexStringToStr(""), "");
}

struct SplitCase {
  std::string text;
  std::string separator;
  std::vector<std::string> parts;
};

// Empty parts are kept between adjacent separators and at either end. An empty text gives one
// empty part, a separator may be several characters long, and an empty separator returns the text
// whole.
TEST(HexText, SplitString) {
  const SplitCase cases[] = {
      {"a b", " ", {"a", "b"}}, {"a  b", " ", {"a", "", "b"}}, {"", " ", {""}},
      {"a ", " ", {"a", ""}},   {" a", " ", {"", "a"}},        {"a, b, c", ", ", {"a", "b", "c"}},
      {"abc", ";", {"abc"}},    {"abc", "", {"abc"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitString(c.text, c.separator), c.parts)
        << "text '" << c.text << "' at '" << c.separator << "'";
  }
}

// The 300-character head puts the first separator past position 255. The trailing separator adds a
// final empty part.
TEST(HexText, SplitStringFindsSeparatorsBeyondShortStringLength) {
  const std::string head(300, 'x');
  const std::string tail(40, 'y');
  const auto parts = SplitString(head + ";" + tail + ";", ";");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], head);
  EXPECT_EQ(parts[1], tail);
  EXPECT_EQ(parts[2], "");
}

struct FormatCase {
  std::string text;
  bool byteAlign;
  bool prefix;
  bool ok;
  std::string result;
};

// Traced: "1" becomes 01, "0x2F" becomes 2F, and "abc" splits from the front into AB 0C. With
// byteAlign set, the lone "1" is dropped and the odd final "c" is ignored. With prefix set, each
// pair gets "0x". result starts as "stale" to show that it is always rewritten.
TEST(HexText, FormatHexStringData) {
  const FormatCase cases[] = {
      {"1 0x2F abc", false, false, true, "01 2F AB 0C"},
      {"1 0x2F abc", true, false, true, "2F AB"},
      {"1 0x2F abc", false, true, true, "0x01 0x2F 0xAB 0x0C"},
      {"0x1A0x2B", false, false, true, "1A 2B"},
      {"123", false, false, true, "12 03"},
      {"123", true, false, true, "12"},
      {"  10   03  ", false, false, true, "10 03"},
      {"10\t03", false, false, false, "10"},  // a tab does not separate tokens
      {"\t10 ", false, false, true, "10"},    // but is trimmed off a token
      {"", false, false, true, ""},
      {"   ", false, false, true, ""},
      {"G1", false, false, false, ""},
      // Only a lower-case x is removed; "0X" is an unparsable pair.
      {"0X1A", false, false, false, ""},
      // A bad pair ends its token only; later tokens are still formatted.
      {"12G456 78", false, false, false, "12 78"},
  };
  for (const FormatCase& c : cases) {
    std::string result = "stale";
    EXPECT_EQ(FormatHexStringData(c.text, result, c.byteAlign, c.prefix), c.ok)
        << "text '" << c.text << "'";
    EXPECT_EQ(result, c.result) << "text '" << c.text << "'";
  }
}

struct ParseCase {
  std::string text;
  bool ok;
  Bytes data;
  std::string updatedText;
};

TEST(HexText, HexStringToDataArray) {
  // A failed or empty parse still clears the 0xEE byte. The update flag rewrites the text into
  // spaced upper-case pairs only on success, so "0x22 f190" becomes "22 F1 90".
  const ParseCase cases[] = {
      {"10 03", true, {0x10, 0x03}, "10 03"},
      {"0x22 f190", true, {0x22, 0xF1, 0x90}, "22 F1 90"},
      {"1 2 3", true, {0x01, 0x02, 0x03}, "01 02 03"},
      {"123", true, {0x12, 0x03}, "12 03"},
      {"", false, {}, ""},
      {"  ", false, {}, ""},
      {"G1", false, {}, "G1"},  // a failed parse leaves the text as typed
      {"10 G1", false, {}, "10 G1"},
  };
  for (const ParseCase& c : cases) {
    std::string text = c.text;
    Bytes data = {0xEE};  // must be cleared
    EXPECT_EQ(HexStringToDataArray(text, data, true), c.ok) << "text '" << c.text << "'";
    EXPECT_EQ(data, c.data) << "text '" << c.text << "'";
    EXPECT_EQ(text, c.updatedText) << "text '" << c.text << "'";
  }

  std::string text = "0x10 3";
  Bytes data;
  ASSERT_TRUE(HexStringToDataArray(text, data, false));
  EXPECT_EQ(data, (Bytes{0x10, 0x03}));
  EXPECT_EQ(text, "0x10 3") << "text must stay as typed without the update flag";
}

// Typed request bytes read alike on the command line and in the product's own
// conversion: an odd digit group splits from the front ("123" is 12 03).
TEST(HexText, TypedRequestBytesFollowTheProductRule) {
  const struct {
    const char* text;
    bool ok;
    Bytes data;
  } cases[] = {
      {"123", true, {0x12, 0x03}},
      {"1 23", true, {0x01, 0x23}},
      {"0x123", true, {0x12, 0x03}},
      {"12 3", true, {0x12, 0x03}},
      {"AB CD", true, {0xAB, 0xCD}},
      {"3", true, {0x03}},
      {"0x10 0x3", true, {0x10, 0x03}},
      {"12 XY", false, {}},
      {"", false, {}},
  };
  // Both readers must agree on every case. The only other separators, tested in the next loop, are
  // the ones HexTextToBytes alone accepts.
  for (const auto& c : cases) {
    Bytes typed, product;
    std::string text = c.text;
    EXPECT_EQ(HexTextToBytes(c.text, typed), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(HexStringToDataArray(text, product, false), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(typed, c.data) << "'" << c.text << "'";
    EXPECT_EQ(product, c.data) << "'" << c.text << "'";
  }
  // The command line's other separators stand for blanks.
  for (const char* text : {"1,23", "1:23", "1\t23", "0x1, 0x23"}) {
    Bytes typed;
    EXPECT_TRUE(HexTextToBytes(text, typed)) << "'" << text << "'";
    EXPECT_EQ(typed, (Bytes{0x01, 0x23})) << "'" << text << "'";
  }
}

// All blanks are removed before pairing, so "1 0 0 3" becomes "1003" and then 10 03. Parsing stops
// at the first non-hex digit while keeping the pairs already read. With no whole pair at all, the
// result is false.
TEST(HexText, HexStringToDataArrayByteAlign) {
  const ParseCase cases[] = {
      {"10 03", true, {0x10, 0x03}, "10 03"},
      {"1 0 0 3", true, {0x10, 0x03}, "10 03"},  // blanks are removed before pairing
      {"ab cd e", true, {0xAB, 0xCD}, "AB CD"},  // odd final digit ignored
      {"12G4", true, {0x12}, "12"},              // stops at the first non-hex digit
      {"G1", false, {}, "G1"},
      {"1", false, {}, "1"},
      {"", false, {}, ""},
      {"0x12", false, {}, "0x12"},  // no prefix removal here
  };
  for (const ParseCase& c : cases) {
    std::string text = c.text;
    Bytes data = {0xEE};
    EXPECT_EQ(HexStringToDataArray_ByteAlign(text, data, true), c.ok) << "text '" << c.text << "'";
    EXPECT_EQ(data, c.data) << "text '" << c.text << "'";
    EXPECT_EQ(text, c.updatedText) << "text '" << c.text << "'";
  }
}

// Every byte is followed by a space, the last one included. A count of zero or below, or a null
// buffer, gives an empty string.
TEST(HexText, ByteBuffersToText) {
  EXPECT_EQ(Byte2Hex({0x01, 0xAB}), "01 AB ");
  EXPECT_EQ(Byte2Hex({}), "");
  const uint8_t buf[] = {0x00, 0x7F, 0xFE};
  EXPECT_EQ(ByteBuffer2Hex(buf, 3, false), "00 7F FE ");
  EXPECT_EQ(ByteBuffer2Hex(buf, 2, true), "0x00 0x7F ");
  EXPECT_EQ(ByteBuffer2Hex(buf, 0, false), "");
  EXPECT_EQ(ByteBuffer2Hex(buf, -1, true), "");
  EXPECT_EQ(ByteBuffer2Hex(nullptr, 3, false), "");
}

}  // namespace
