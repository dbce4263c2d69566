// A request or an answer of a diagnostic module's client as a trace entry: its type
// (request, positive, negative or pending answer, failed transfer), the service's
// name, the negative response's meaning and the transfer's result as decoded
// parameters, and the level the trace colours it with.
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
  int32_t FResult = 0;  // 0: the transfer succeeded, else its transport or UDS code
};

TUDSTraceLine FrameTraceLine(const TFrameTraceInput& AFrame);
