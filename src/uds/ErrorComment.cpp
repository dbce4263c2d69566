/*
 * Turns a UDS negative response code into display text. NegativeResponseName maps the code to a
 * fixed English name, and GetErrorComment passes that name, or "UnDefine" when there is none, to
 * the host's "Diagnostic" translations.
 */
#include "uds/ErrorComment.h"

#include <array>
#include <utility>

#include "host/HostServices.h"

namespace {

constexpr std::array<std::pair<int32_t, const char*>, 41> kNamedCodes = {{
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
}};

}  // namespace

const char* NegativeResponseName(int32_t ACode) {
  // Only 0x00..0x93 can have a name, so for example 0x94 or -1 gives null, which GetErrorComment
  // shows as "UnDefine".
  if (ACode < 0 || ACode > 0x93) return nullptr;
  // The range 0x38..0x4F is answered before the table is searched, so the table needs no entries
  // for it.
  if (ACode >= 0x38 && ACode <= 0x4F) return "reservedByExtendedDataLinkSecurityDocument";
  for (const auto& [code, name] : kNamedCodes) {
    if (code == ACode) return name;
  }
  // A code inside 0..0x93 that is missing from the table, such as 0x15, ends up with this reserved
  // name.
  return "ISOSAEReserved";
}

std::string GetErrorComment(int32_t ACode) {
  const char* name = NegativeResponseName(ACode);
  // The untranslated English name is the text handed to the language lookup, so names in the table
  // must match its entries exactly.
  return vLang.GetLang(name != nullptr ? name : "UnDefine", "Diagnostic");
}
