#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/HostServices.h"
#include "uds/ErrorComment.h"

namespace {

// Translates by tagging the text with its section, so a test sees both the
// untranslated text and the section it was looked up in.
class TaggingHost : public THostServices {
 public:
  TAppManager* AppManager() override { return nullptr; }
  void Log(const std::string&, int32_t) override {}
  std::string GetLang(const std::string& AText, const std::string& ASection) override {
    return "[" + ASection + "]" + AText;
  }
  uint64_t TickCountMs() override { return 0; }
};

class ErrorComment : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = LomHost();
    SetLomHost(&host_);
  }
  void TearDown() override { SetLomHost(previous_); }

  static std::string Translated(const std::string& AText) { return "[Diagnostic]" + AText; }

 private:
  TaggingHost host_;
  THostServices* previous_ = nullptr;
};

struct NamedCode {
  int32_t code;
  const char* text;
};

TEST_F(ErrorComment, NamedCodes) {
  const NamedCode cases[] = {
      {0x00, "positive Response"},
      {0x10, "generalReject"},
      {0x11, "serviceNotSupported"},
      {0x12, "sub-functionNotSupported"},
      {0x13, "incorrectMessageLengthOrInvalidFormat"},
      {0x14, "responseTooLong"},
      {0x21, "busyRepeatRequest"},
      {0x22, "conditionNotCorrect"},
      {0x24, "requestSequenceError"},
      {0x25, "noResponseFromSubnetComponent"},
      {0x26, "FailurePreventsExecutionOfRequestedAction"},
      {0x31, "requestOutOfRange"},
      {0x33, "securityAccessDenied"},
      {0x35, "invalidKey"},
      {0x36, "exceedNumberOfAttempts"},
      {0x37, "requiredTimeDelayNotExpired"},
      {0x70, "uploadDownloadNotAccepted"},
      {0x71, "transferDataSuspended"},
      {0x72, "generalProgrammingFailure"},
      {0x73, "wrongBlockSequenceCounter"},
      {0x78, "requestCorrectlyReceived-ResponsePending"},
      {0x7E, "sub-functionNotSupportedInActiveSession"},
      {0x7F, "serviceNotSupportedInActiveSession"},
      {0x81, "rpmTooHigh"},
      {0x82, "rpmTooLow"},
      {0x83, "engineIsRunning"},
      {0x84, "engineIsNotRunning"},
      {0x85, "engineRunTimeTooLow"},
      {0x86, "temperatureTooHigh"},
      {0x87, "temperatureTooLow"},
      {0x88, "vehicleSpeedTooHigh"},
      {0x89, "vehicleSpeedTooLow"},
      {0x8A, "throttle/PedalTooHigh"},
      {0x8B, "throttle/PedalTooLow"},
      {0x8C, "transmissionRangeNotInNeutral"},
      {0x8D, "transmissionRangeNotInGear"},
      {0x8F, "brakeSwitch(es)NotClosed (Brake Pedal not pressed or not applied)"},
      {0x90, "shifterLeverNotInPark"},
      {0x91, "torqueConverterClutchLocked"},
      {0x92, "voltageTooHigh"},
      {0x93, "voltageTooLow"},
  };
  for (const NamedCode& c : cases) {
    EXPECT_EQ(GetErrorComment(c.code), Translated(c.text)) << "code 0x" << std::hex << c.code;
  }
}

TEST_F(ErrorComment, UnnamedCodesByRange) {
  // The edges of every unnamed range up to 0x93 are reserved.
  for (int32_t code : {0x01, 0x0F, 0x15, 0x20, 0x23, 0x27, 0x30, 0x32, 0x34, 0x50, 0x6F, 0x74, 0x77,
                       0x79, 0x7D, 0x80, 0x8E}) {
    EXPECT_EQ(GetErrorComment(code), Translated("ISOSAEReserved")) << "code 0x" << std::hex << code;
  }
  for (int32_t code = 0x38; code <= 0x4F; ++code) {
    EXPECT_EQ(GetErrorComment(code), Translated("reservedByExtendedDataLinkSecurityDocument"))
        << "code 0x" << std::hex << code;
  }
  for (int32_t code : {0x94, 0xA0, 0xFF, 0x100, -1}) {
    EXPECT_EQ(GetErrorComment(code), Translated("UnDefine")) << "code " << code;
  }
}

}  // namespace
