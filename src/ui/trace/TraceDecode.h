// Decoding shown beside trace entries: the UDS service of a message, J1939 and
// CANopen meanings of CAN identifiers, the trace's columns and which of them a bus
// shows, and the filter applied as entries enter the display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Identifier word of the trace: bits 0..28 the identifier, bit 29 extended.
constexpr uint32_t TRACE_ID_MASK = 0x1FFFFFFFu;
constexpr uint32_t TRACE_ID_EXTENDED = 1u << 29;

// The UDS service a message belongs to: the first byte of a request, the first byte
// less 0x40 of a positive response, the second byte of a negative response (7F xx).
std::optional<uint8_t> ServiceOf(const std::vector<uint8_t>& AData);
// "7E0" for an 11-bit identifier, "18DA00F1x" for a 29-bit one.
std::string IdentifierText(uint32_t AId);

// J1939: priority, PGN, source and (for PDU1) destination of a 29-bit identifier,
// for example "J1939 P6 PGN 0xDA00 (USDT physical) SA 0xF1 DA 0x00". An 11-bit
// identifier gives "no J1939 identifier (11-bit)".
std::string DecodeJ1939(uint32_t AId);
// CANopen: the function and node of an 11-bit identifier ("TPDO1 node 5", "SDO tx
// node 1", "NMT"). A 29-bit identifier gives "no CANopen identifier (29-bit)".
std::string DecodeCANopen(uint32_t AId);

enum class TIdDecoding { None, J1939, CANopen };

// Columns of the trace, in order. After the fixed ones come 64 byte columns.
enum TTraceColumn : int {
  tcAbsoluteTime = 0,
  tcDeltaTime,
  tcChannel,
  tcIdentifier,
  tcComment,
  tcType,
  tcDirection,
  tcDataLength,
  tcSource,
  tcDestination,
  tcFirstByte,
};
constexpr int TRACE_BYTE_COLUMNS = 64;
constexpr int TRACE_COLUMN_COUNT = tcFirstByte + TRACE_BYTE_COLUMNS;
// Header of a column: "Absolute Time" (or "Relative Time"), ..., "00" .. "63".
std::string TraceColumnTitle(int AColumn, bool ARelativeTime);
// Whether the trace shows AColumn for bus kind ABusType (0 CAN, 1 CAN FD, 2 LIN,
// 3 DoIP): LIN shows Identifier and Src. and hides Dest.; DoIP hides Identifier and
// shows Src. and Dest.; CAN and CAN FD show Identifier and hide Src. and Dest.
bool TraceColumnVisible(int ABusType, int AColumn);

struct TUDSTraceLine;

// The trace filter: every given part must match. Text form, parts separated by
// blanks: "id=7E0,18DA00F1x dir=Tx sid=22,2E text=VIN".
struct TTraceFilter {
  std::vector<uint32_t> FIdentifiers;  // identifier words (with the extended bit)
  std::string FDirection;              // compared without case
  std::vector<uint8_t> FServices;
  std::string FText;  // found, without case, in comment, type, names or values

  bool Empty() const {
    return FIdentifiers.empty() && FDirection.empty() && FServices.empty() && FText.empty();
  }
  bool Matches(const TUDSTraceLine& AEntry) const;
  std::string ToText() const;
  // Parses the text form; nullopt with the reason in AError.
  static std::optional<TTraceFilter> Parse(const std::string& AText, std::string* AError);
};
