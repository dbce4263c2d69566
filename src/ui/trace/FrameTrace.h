// A request or an answer of a diagnostic module's client as a trace entry. The
// entry's type column holds its status ("Request", "Pos", "Neg", "Wait", "Transmit
// Failed", "Receive Failed"), its comment what the message is ("Positive Response",
// the negative response's meaning, "Routing Activation Request", ...); the service's
// name, the codes of DoIP control messages and a failed transfer's result are its
// decoded parameters, and its level is the colour the trace gives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/trace/TraceLog.h"

// "ReadDataByIdentifier" for 0x22; "Service 0xBA" for a code the catalogue lacks.
std::string UdsServiceName(uint8_t ASid);

struct TFrameTraceInput {
  bool FIsTx = false;
  int32_t FBusType = 0;  // BUS_CAN, BUS_CANFD, BUS_LIN or BUS_DOIP
  int32_t FChannel = 0;  // 0-based; the entry shows it from 1, as "Channel 1"
  uint32_t FIdentifier = 0;  // CAN identifier, LIN NAD or DoIP logical address
  bool FExtended = false;    // a 29-bit CAN identifier
  uint64_t FTimeUs = 0;
  std::vector<uint8_t> FData;
  // 0: the transfer succeeded, else its transport or UDS code. DoIP reports every
  // message with the code of its kind (routing activation request or response,
  // acknowledgement, diagnostic message; transport/DoipResultCodes.h).
  int32_t FResult = 0;
};

TUDSTraceLine FrameTraceLine(const TFrameTraceInput& AFrame);
