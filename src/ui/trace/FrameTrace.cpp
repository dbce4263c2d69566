#include "ui/trace/FrameTrace.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "flows/Udiagglobaldef.h"
#include "host/HostServices.h"
#include "services/UDSServiceClasses.h"
#include "transport/DoipMessages.h"
#include "transport/DoipResultCodes.h"
#include "ui/trace/TraceDecode.h"
#include "uds/ErrorComment.h"
#include "uds/ResultText.h"

namespace {

constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kResponsePending = 0x78;

// The routing activation messages carry their code or type byte first, then four
// bytes reserved by ISO, then the OEM bytes (if any).
constexpr size_t kActivationFixedBytes = 5;
constexpr uint8_t kRoutingActivated = 0x10;
constexpr uint8_t kAckCode = 0x00;

std::string Hex2(uint32_t AValue) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%.2X", AValue & 0xFFu);
  return buf;
}

void AddField(TUDSTraceLine& AEntry, std::string AName, std::string AValue) {
  AEntry.FNames.push_back(std::move(AName));
  AEntry.FValues.push_back(std::move(AValue));
}

// The "Service" field of a UDS message; returns the service's name ("" without data).
std::string AddServiceField(const std::vector<uint8_t>& AData, TUDSTraceLine& AEntry) {
  const std::optional<uint8_t> sid = ServiceOf(AData);
  if (!sid) return {};
  std::string service = UdsServiceName(*sid);
  AddField(AEntry, "Service", service + " (" + Hex2(*sid) + ")");
  return service;
}

std::string ReservedBytes(const std::vector<uint8_t>& AData) {
  return BytesText(AData.data() + 1, kActivationFixedBytes - 1);
}

void RoutingActivationRequest(const std::vector<uint8_t>& AData, TUDSTraceLine& AEntry) {
  AEntry.FType = "Request";
  AEntry.FComment = "Routing Activation Request";
  AEntry.FLevel = LVL_INFO;
  if (AData.size() < kActivationFixedBytes) return;
  char type[4];
  std::snprintf(type, sizeof type, "%.2x", AData[0]);
  AddField(AEntry, "Activation Type", type);
  AddField(AEntry, "Reserved by ISO", ReservedBytes(AData));
  if (AData.size() > kActivationFixedBytes) {
    AddField(AEntry, "OEM Define", BytesText(AData.data() + kActivationFixedBytes,
                                             AData.size() - kActivationFixedBytes));
  }
}

void RoutingActivationResponse(const std::vector<uint8_t>& AData, TUDSTraceLine& AEntry) {
  AEntry.FType = "Pos";
  AEntry.FComment = "Routing Activation Response";
  const bool activated = !AData.empty() && AData[0] == kRoutingActivated;
  AEntry.FLevel = activated ? LVL_OK : LVL_ERROR;
  if (AData.size() < kActivationFixedBytes) return;
  AddField(AEntry, "Code", GetResponseString(AData[0]));
  AddField(AEntry, "Reserved by ISO", ReservedBytes(AData));
}

void DiagnosticAck(const std::vector<uint8_t>& AData, TUDSTraceLine& AEntry) {
  AEntry.FType = "Pos";
  AEntry.FComment = "Diagnostic Positive ACK";
  const bool ack = !AData.empty() && AData[0] == kAckCode;
  AEntry.FLevel = ack ? LVL_OK : LVL_ERROR;
  AddField(AEntry, "Code", ack ? "ACK($00)" : "Unknown");
}

void DiagnosticNack(const std::vector<uint8_t>& AData, TUDSTraceLine& AEntry) {
  AEntry.FType = "Neg";
  AEntry.FComment = "Diagnostic Negative ACK";
  AEntry.FLevel = LVL_ERROR;
  if (!AData.empty()) AddField(AEntry, "Code", GetNegativeCodeString(AData[0]));
}

// A request, or an answer judged by its first byte and, when negative, its code.
void UdsMessage(bool AIsTx, const std::vector<uint8_t>& AData, TUDSTraceLine& AEntry) {
  const std::string service = AddServiceField(AData, AEntry);
  if (AIsTx) {
    AEntry.FType = "Request";
    AEntry.FComment = service;
    AEntry.FLevel = LVL_INFO;
    return;
  }
  if (!AData.empty() && AData[0] != kNegativeResponse) {
    AEntry.FType = "Pos";
    AEntry.FComment = "Positive Response";
    AEntry.FLevel = LVL_INFO;
    return;
  }
  // A negative response, or an answer too short to tell which code refused.
  AEntry.FType = "Neg";
  AEntry.FLevel = LVL_ERROR;
  if (AData.size() < 3) {
    AEntry.FComment = "Error";
    return;
  }
  const uint8_t nrc = AData[2];
  const char* meaning = NegativeResponseName(nrc);
  AEntry.FComment = meaning != nullptr ? meaning : "unknown NRC";
  AddField(AEntry, "NRC", Hex2(nrc) + " " + AEntry.FComment);
  if (nrc == kResponsePending) {
    AEntry.FType = "Wait";
    AEntry.FLevel = LVL_HINT;
  }
}

// A request that could not be sent or an answer that did not come; the result's
// number and text go with it.
void TransferFailure(const TFrameTraceInput& AFrame, TUDSTraceLine& AEntry) {
  AddServiceField(AFrame.FData, AEntry);
  AEntry.FType = AFrame.FIsTx ? "Transmit Failed" : "Receive Failed";
  AEntry.FComment = AFrame.FIsTx && AFrame.FResult == tp_timeout_as
                        ? "Transmit Timeout: transmit can frame failed"
                        : UdsResultText(AFrame.FResult);
  AEntry.FLevel = LVL_ERROR;
  AddField(AEntry, "Result", std::to_string(AFrame.FResult) + " " + UdsResultText(AFrame.FResult));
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

  if (AFrame.FBusType == BUS_DOIP) {
    switch (AFrame.FResult) {
      case tp_doip_ra_request: RoutingActivationRequest(AFrame.FData, e); return e;
      case tp_doip_ra_response: RoutingActivationResponse(AFrame.FData, e); return e;
      case tp_doip_ack: DiagnosticAck(AFrame.FData, e); return e;
      case tp_doip_nack: DiagnosticNack(AFrame.FData, e); return e;
      case tp_doip_diag_message: UdsMessage(AFrame.FIsTx, AFrame.FData, e); return e;
      default: break;
    }
  }
  if (AFrame.FResult != tp_ok) {
    TransferFailure(AFrame, e);
    return e;
  }
  UdsMessage(AFrame.FIsTx, AFrame.FData, e);
  return e;
}
