// Input rules of the download configuration editor.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flash/DownloadConfig.h"
#include "host/HostServices.h"
#include "support/HostFixture.h"

namespace {

// An empty fixture: each test gets the host setup and teardown of HostFixture, and with them the
// captured log lines that ClearLines, Lines and LastLine read.
class DownloadConfig : public testsupport::HostFixture {};

TEST_F(DownloadConfig, LengthOfMemoryBelowOneIsResetToFour) {
  // The cases are zero, a negative value and the most negative int32_t. It is written as
  // -2147483647 - 1 so that the expression stays of type int32_t.
  for (int32_t bad : {0, -1, -2147483647 - 1}) {
    int32_t v = bad;
    ClearLines();
    // A true result means the length was changed: it becomes 4, and exactly this warning is the
    // last line logged.
    EXPECT_TRUE(ValidateLengthOfMemory(v));
    EXPECT_EQ(v, 4);
    int32_t level = 0;
    EXPECT_EQ(LastLine(&level),
              "Length of memory address/size should be more than 0, reset to 4 default");
    EXPECT_EQ(level, LVL_WARNING);
  }
  int32_t one = 1;
  ClearLines();
  // One is the smallest length kept: false comes back, the value is untouched and nothing is
  // logged.
  EXPECT_FALSE(ValidateLengthOfMemory(one));
  EXPECT_EQ(one, 1);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(DownloadConfig, HexTextIsTypedWithoutMarker) {
  // Expected rules: hex digits only, surrounding spaces trimmed, no $ or 0x marker, no sign, no
  // inner space, nothing empty, and a value of at most 64 bits. "10000000000000000" has 17
  // significant digits, one more than fits.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"1000", 0x1000},
      {" ff ", 0xFF},
      {"0000000000000000001", 1},  // leading zeros do not count against the width
      {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
      {"10000000000000000", std::nullopt},
      {"$1000", std::nullopt},
      {"0x1000", std::nullopt},
      {"12 34", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseEditorHex(text), value) << text;
}

TEST_F(DownloadConfig, BlockLimits) {
  std::string error;
  // With the first argument false, even a text that is not hex gives -1 rather than nullopt.
  EXPECT_EQ(ParseMaxFlashBlock(false, "zz", &error), -1);
  EXPECT_EQ(ParseMaxFlashBlock(true, "800", &error), 0x800);
  // "0" and "80000000" are refused with the same message as text that is not hex. So in these
  // cases a size is accepted only above zero and below 0x80000000.
  for (const char* bad : {"zz", "", "0", "80000000"}) {
    error.clear();
    EXPECT_EQ(ParseMaxFlashBlock(true, bad, &error), std::nullopt) << bad;
    EXPECT_EQ(error, "Max Size Of Flash Block is invalid") << bad;
  }

  // The field is passed by reference: it is left as it is on success and emptied when its text is
  // not hex.
  std::string field = "202";
  EXPECT_EQ(ParseUserMaxBlockLength(field), 0x202);
  EXPECT_EQ(field, "202");
  field = "20G";
  EXPECT_EQ(ParseUserMaxBlockLength(field), std::nullopt);
  EXPECT_EQ(field, "") << "a text that is not hex clears the field";
}

TEST_F(DownloadConfig, RawImageAddress) {
  const char* const notHex = "Please input valid hex string address such as 08001000";
  const char* const range = "Address is out of range[00000000,FFFFFFFF]";
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
    const char* error;
  };
  // Values over 32 bits give the range message, however many digits they have. Any character that
  // is not hex, a marker or an empty text gives the hex message. The error stays empty on success.
  const Case cases[] = {
      {"08001000", 0x08001000u, ""},
      {"FFFFFFFF", 0xFFFFFFFFu, ""},
      {"0", 0, ""},
      {"100000000", std::nullopt, range},
      {"123456789ABCDEF0123", std::nullopt, range},
      {"0800 1000", std::nullopt, notHex},
      {"$08001000", std::nullopt, notHex},
      {"", std::nullopt, notHex},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseRawImageAddress(c.text, error), c.value) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // Formatting pads to eight hex digits.
  EXPECT_EQ(FormatRawImageAddress(0x1000), "00001000");
}

TEST_F(DownloadConfig, AddressRange) {
  // The text is the hex of end - start + 1: 0x1FFF - 0x1000 + 1 = 0x1000. The full range gives
  // 100000000, a length that needs 33 bits. A start above the end gives "Invalid".
  EXPECT_EQ(AddressRangeLengthText(0x1000, 0x1FFF), "1000");
  EXPECT_EQ(AddressRangeLengthText(0, 0xFFFFFFFFu), "100000000");
  EXPECT_EQ(AddressRangeLengthText(5, 5), "1");
  EXPECT_EQ(AddressRangeLengthText(6, 5), "Invalid");
  std::string error;
  // The same length comes back as a number. A start above the end gives nullopt and the error
  // text.
  EXPECT_EQ(AcceptAddressRange(0x1000, 0x1FFF, error), 0x1000u);
  EXPECT_EQ(AcceptAddressRange(6, 5, error), std::nullopt);
  EXPECT_EQ(error, "起始地址不能大于结束地址！");
}

TEST_F(DownloadConfig, AFileOfAnotherServiceIsRefused) {
  // The empty entry must match nothing. The matches below compare file stems only: boot.s19
  // matches boot.lombinary and cal.bin matches /tmp/x/cal.hex, whatever the directory or
  // extension.
  const std::vector<std::string> others = {"boot.lombinary", "", "/tmp/x/cal.hex"};
  ClearLines();
  // No match logs nothing. A match logs the refusal at error level.
  EXPECT_FALSE(IsDataFileOfOtherService("/home/u/app.hex", others));
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(IsDataFileOfOtherService("/home/u/boot.s19", others));
  int32_t level = 0;
  EXPECT_EQ(LastLine(&level), "Loading a file to different services is prohibited");
  EXPECT_EQ(level, LVL_ERROR);
  EXPECT_TRUE(IsDataFileOfOtherService("cal.bin", others));
}

}  // namespace
