#include "ui/trace/FrameTrace.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "flows/Udiagglobaldef.h"
#include "services/UDSServiceClasses.h"
#include "ui/trace/TraceDecode.h"
#include "uds/ErrorComment.h"
#include "uds/ResultText.h"

namespace {

constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kResponsePending = 0x78;

std::string Hex2(uint32_t AValue) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%.2X", AValue & 0xFFu);
  return buf;
}

}  // namespace

std::string UdsServiceName(uint8_t ASid) {
  // The catalogue is small and fixed: one pass builds the code-to-name table.
  static const std::array<const char*, 256> kNames = [] {
    std::array<const char*, 256> names{};
    for (int32_t row = 0; row < UDS_SERVICE_TYPE_NUM; ++row) {
      const TUDSServiceDef& def = UDSServiceDef(row);
      if (def.FCode <= 0xFF && names[def.FCode] == nullptr) names[def.FCode] = def.FName;
    }
    return names;
  }();
  if (kNames[ASid] != nullptr) return kNames[ASid];
  return "Service " + Hex2(ASid);
}

TUDSTraceLine FrameTraceLine(const TFrameTraceInput& AFrame) {
  TUDSTraceLine e;
  e.FTimeStamp = AFrame.FTimeUs;
  e.FChannel = AFrame.FChannel + 1;  // as the host and the transport page count channels
  e.FDirection = AFrame.FIsTx ? "Tx" : "Rx";
  e.FDataLength = static_cast<uint32_t>(AFrame.FData.size());
  e.FData.assign(AFrame.FData.begin(),
                 AFrame.FData.begin() + static_cast<std::ptrdiff_t>(
                                            std::min(AFrame.FData.size(), TRACE_MAX_DATA)));
  switch (AFrame.FBusType) {
    case BUS_DOIP:
      // The logical address of the other end: the target of a request, the source
      // of an answer.
      (AFrame.FIsTx ? e.FDestination : e.FSource) = AFrame.FIdentifier;
      break;
    case BUS_LIN:
      e.FIdentifier = AFrame.FIdentifier;
      e.FSource = AFrame.FIdentifier;
      break;
    default:
      e.FIdentifier = (AFrame.FIdentifier & TRACE_ID_MASK) |
                      (AFrame.FExtended ? TRACE_ID_EXTENDED : 0u);
      break;
  }

  const std::optional<uint8_t> sid = ServiceOf(AFrame.FData);
  const std::string service = sid ? UdsServiceName(*sid) : std::string();
  if (sid) {
    e.FNames.push_back("Service");
    e.FValues.push_back(service + " (" + Hex2(*sid) + ")");
  }
  if (AFrame.FResult != 0) {
    e.FType = AFrame.FIsTx ? "Transmit Failed" : "Receive Failed";
    e.FComment = UdsResultText(AFrame.FResult);
    e.FLevel = 1;
    e.FNames.push_back("Result");
    e.FValues.push_back(std::to_string(AFrame.FResult) + " " + UdsResultText(AFrame.FResult));
    return e;
  }
  if (AFrame.FIsTx) {
    e.FType = "Request";
    e.FComment = service;
    e.FLevel = 5;
    return e;
  }
  if (AFrame.FData.size() >= 3 && AFrame.FData[0] == kNegativeResponse) {
    const uint8_t nrc = AFrame.FData[2];
    const char* meaning = NegativeResponseName(nrc);
    const std::string text = meaning != nullptr ? meaning : "unknown NRC";
    e.FNames.push_back("NRC");
    e.FValues.push_back(Hex2(nrc) + " " + text);
    if (nrc == kResponsePending) {
      e.FType = "Response Pending";
      e.FLevel = 4;
    } else {
      e.FType = "Negative Response";
      e.FLevel = 1;
    }
    e.FComment = service + ": " + text;
    return e;
  }
  e.FType = "Positive Response";
  e.FComment = service;
  e.FLevel = 5;
  return e;
}
