/*
 * Checks how negative response codes become text: NegativeResponseName gives a fixed name for
 * codes 0 to 0x93 and null outside them. GetErrorComment returns that name, or its translation
 * from the [Diagnostic] section once LoadTranslations has run, or UnDefine beyond 0x93. Codes
 * without a name of their own share ISOSAEReserved, or the security-reserved text across 0x38 to
 * 0x4F.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/HostFixture.h"
#include "uds/ErrorComment.h"

namespace {

using ErrorComment = testsupport::HostFixture;

// The three shared texts for codes without their own name; IsFallback tests against exactly these.
const std::string kReserved = "ISOSAEReserved";
const std::string kSecurityReserved = "reservedByExtendedDataLinkSecurityDocument";
const std::string kUndefined = "UnDefine";

// Negative response codes an ECU answers the tester's requests with: sessions,
// security access, routines, reads and writes, downloads.
constexpr int32_t kAnsweredCodes[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x24, 0x25, 0x26,
                                      0x31, 0x33, 0x35, 0x36, 0x37, 0x70, 0x71, 0x72, 0x73, 0x78,
                                      0x7E, 0x7F, 0x83, 0x84, 0x85, 0x87, 0x88, 0x92, 0x93};

bool IsFallback(const std::string& AText) {
  return AText == kReserved || AText == kSecurityReserved || AText == kUndefined;
}

TEST_F(ErrorComment, EveryCodeAnEcuAnswersWithHasItsOwnName) {
  for (int32_t code : kAnsweredCodes) {
    SCOPED_TRACE(code);
    const std::string text = GetErrorComment(code);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(IsFallback(text)) << text;
  }
}

TEST_F(ErrorComment, NamedCodesHaveDistinctNames) {
  std::map<std::string, int32_t> seen;
  // Every code up to 0x93 must have a name; fallback names repeat by design and are skipped, while
  // any other name must belong to one code only.
  for (int32_t code = 0; code <= 0x93; ++code) {
    const char* name = NegativeResponseName(code);
    ASSERT_NE(name, nullptr) << code;
    EXPECT_EQ(GetErrorComment(code), name);
    if (IsFallback(name)) continue;
    const auto [it, added] = seen.emplace(name, code);
    EXPECT_TRUE(added) << name << " names both " << it->second << " and " << code;
  }
  EXPECT_GT(seen.size(), 30u);
}

TEST_F(ErrorComment, SomeCodesByName) {
  const std::map<int32_t, std::string> cases = {
      {0x00, "positive Response"},
      {0x11, "serviceNotSupported"},
      {0x31, "requestOutOfRange"},
      {0x35, "invalidKey"},
      {0x78, "requestCorrectlyReceived-ResponsePending"},
      {0x7F, "serviceNotSupportedInActiveSession"},
      {0x93, "voltageTooLow"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(GetErrorComment(code), text) << code;
}

TEST_F(ErrorComment, UnnamedCodesByRange) {
  // The edges of every unnamed range up to 0x93 are reserved.
  for (int32_t code : {0x01, 0x0F, 0x15, 0x20, 0x23, 0x27, 0x30, 0x32, 0x34, 0x50, 0x6F, 0x74, 0x77,
                       0x79, 0x7D, 0x80, 0x8E}) {
    EXPECT_EQ(GetErrorComment(code), kReserved) << "code 0x" << std::hex << code;
  }
  for (int32_t code = 0x38; code <= 0x4F; ++code) {
    EXPECT_EQ(GetErrorComment(code), kSecurityReserved) << "code 0x" << std::hex << code;
  }
  // Past 0x93, and below zero, there is no name at all and the comment is UnDefine.
  for (int32_t code : {0x94, 0xA0, 0xFF, 0x100, -1}) {
    EXPECT_EQ(GetErrorComment(code), kUndefined) << "code " << code;
    EXPECT_EQ(NegativeResponseName(code), nullptr) << "code " << code;
  }
}

TEST_F(ErrorComment, TextsAreTranslatedFromTheDiagnosticSection) {
  // Only keys in the [Diagnostic] section apply: requestOutOfRange under [Other] leaves 0x31
  // untranslated, while the UnDefine key translates the fallback for 0xFF.
  LoadTranslations(
      "[Diagnostic]\n"
      "invalidKey=falscher Schluessel\n"
      "UnDefine=undefiniert\n"
      "[Other]\n"
      "requestOutOfRange=ausserhalb\n");
  EXPECT_EQ(GetErrorComment(0x35), "falscher Schluessel");
  EXPECT_EQ(GetErrorComment(0xFF), "undefiniert");
  EXPECT_EQ(GetErrorComment(0x31), "requestOutOfRange");
  EXPECT_STREQ(NegativeResponseName(0x35), "invalidKey");  // the name stays untranslated
}

}  // namespace
