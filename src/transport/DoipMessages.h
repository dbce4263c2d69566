// Wire layout of the Diagnostics-over-IP messages the tester sends and receives,
// the records laid over received bytes with their validity checks, and the text
// tables for routing-activation and acknowledgement codes. No state, no I/O.
//
// Every multi-byte number on the wire is big-endian. The records consist of byte
// fields only (alignment 1, no padding), so they match the wire byte for byte; a
// received record is filled from the bytes with memcpy (never by casting the
// buffer) and the accessors assemble the big-endian values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Payload types used by the tester.
enum FDOIPTYPE : uint16_t {
  DOIP_GENERIC_NACK = 0x0000,
  DOIP_ROUTING_ACTIVATION_REQUEST = 0x0005,
  DOIP_ROUTING_ACTIVATION_RESPONSE = 0x0006,
  DOIP_ALIVE_CHECK_REQUEST = 0x0007,
  DOIP_ALIVE_CHECK_RESPONSE = 0x0008,
  DOIP_DIAGNOSTIC_MESSAGE = 0x8001,
  DOIP_DIAGNOSTIC_MESSAGE_POSITIVE_ACK = 0x8002,
  DOIP_DIAGNOSTIC_MESSAGE_NEGATIVE_ACK = 0x8003,
};

// Protocol version the tester writes into every message.
constexpr uint8_t DOIP_PROTOCOL_VERSION = 2;
// Bytes of the generic header.
constexpr uint32_t DOIP_HEADER_SIZE = 8;

// Generic header at the start of every message (8 bytes).
struct TDOIPHeader {
  uint8_t FVersion;
  uint8_t FInverseVersion;
  uint8_t FTYPE[2];
  uint8_t FLength[4];

  uint16_t FRealType() const;
  uint32_t FRealLength() const;
  void IniData(uint16_t AType, uint32_t ALength);
  void DoSetVersion(uint8_t AVersion);
};
static_assert(sizeof(TDOIPHeader) == 8);

// Outgoing message: header, source and target address, and the complete encoded
// message in FUDSDatas, ready for sending.
class TDOIPPDU {
 public:
  TDOIPHeader FDOIPHeader{};
  uint8_t FSourceAddress[2]{};
  uint8_t FTargetAddress[2]{};
  std::vector<uint8_t> FUDSDatas;

  // Sets the version bytes of the header.
  void IniData(uint8_t AVersion);
  uint16_t FRealSA() const;
  uint16_t FRealTA() const;
  uint32_t PDUDataLength() const { return static_cast<uint32_t>(FUDSDatas.size()); }

  // Diagnostic message: header (payload length ASize + 4), source, target, then the
  // ASize UDS bytes. False (and nothing built) for a negative size or a null data
  // pointer with a positive size.
  bool CreateDiagnosticObj(uint16_t AType, uint16_t ASourceAddress, uint16_t ATargetAddress,
                           const uint8_t* AData, int32_t ASize);
  // Routing activation request: header, source, activation type, four reserved zero
  // bytes, then the 4-byte OEM field only when AOEMData is given with AOEMSize == 4
  // (OEM data of any other size is left out). The record's target address is not sent.
  void CreateActiveObject(uint16_t AType, uint16_t ASourceAddress, uint8_t AActivationType,
                          const uint8_t* AOEMData, int32_t AOEMSize);
};

// Received records. Each is filled from the first bytes of a message by From() (bytes
// beyond the given count stay zero) and judged by its type and length alone: neither
// the version bytes nor the addresses are checked. A message whose payload is too
// short to hold the record's fixed fields is never valid, so no accessor reads past
// the received bytes.

// Routing activation response (type 0x0006).
struct TActiveResponse {
  TDOIPHeader FHeader;
  uint8_t FSourceAddress[2];
  uint8_t FTargetAddress[2];
  uint8_t FRoutingActivationResponseCode;
  uint8_t FReservedByISO[4];
  uint8_t FOEM[4];

  uint16_t FRealSA() const;
  uint16_t FRealTA() const;
  // True when AData holds exactly one routing activation response.
  static bool IsValid(const uint8_t* AData, uint32_t ASize);
  static TActiveResponse From(const uint8_t* AData, uint32_t ASize);
};
static_assert(sizeof(TActiveResponse) == 21);

// Diagnostic message acknowledgement (type 0x8002 positive, 0x8003 negative).
struct TDiagnosticResponseACK {
  TDOIPHeader FHeader;
  uint8_t FSourceAddress[2];
  uint8_t FTargetAddress[2];
  uint8_t FACKCode;

  uint16_t FRealSA() const;
  uint16_t FRealTA() const;
  // True when AData starts with one whole acknowledgement (further bytes may follow);
  // APositive (optional) tells whether it is the positive one.
  static bool IsValid(const uint8_t* AData, uint32_t ASize, bool* APositive = nullptr);
  static TDiagnosticResponseACK From(const uint8_t* AData, uint32_t ASize);
};
static_assert(sizeof(TDiagnosticResponseACK) == 13);

// Diagnostic message (type 0x8001); the UDS message follows the two addresses.
struct TDiagnosticResponse {
  TDOIPHeader FHeader;
  uint8_t FSourceAddress[2];
  uint8_t FTargetAddress[2];

  uint16_t FRealSA() const;
  uint16_t FRealTA() const;
  // Length of the UDS message: payload length - 4.
  uint32_t UDSDataLength() const;
  // Offset of the UDS message inside the received bytes.
  static constexpr uint32_t kUDSDataOffset = 12;
  // True when AData holds exactly one diagnostic message.
  static bool IsValid(const uint8_t* AData, uint32_t ASize);
  static TDiagnosticResponse From(const uint8_t* AData, uint32_t ASize);
};
static_assert(sizeof(TDiagnosticResponse) == 12);

// Alive check response (type 0x0008).
struct TAliveCheckRes {
  TDOIPHeader FHeader;
  uint8_t FLogicAddress[2];

  uint16_t FRealLogicAddress() const;
  // True when AData holds exactly one alive check response.
  static bool IsValid(const uint8_t* AData, uint32_t ASize);
  static TAliveCheckRes From(const uint8_t* AData, uint32_t ASize);
};
static_assert(sizeof(TAliveCheckRes) == 10);

// One row of a code table: a single code (FIsRange false, FLow == FHigh) or an
// inclusive range of codes.
struct TDoipCodeRow {
  bool FIsRange;
  uint8_t FLow;
  uint8_t FHigh;
  const char* FText;
};

// Activation types offered in the configuration, in index order.
std::span<const TDoipCodeRow> DoipActivationTypeRows();
// Routing activation response codes and diagnostic message negative acknowledgement
// codes; each table covers all 256 values.
std::span<const TDoipCodeRow> DoipResponseCodeRows();
std::span<const TDoipCodeRow> DoipNegativeCodeRows();

// Activation-type byte for a configuration index; an index outside the table yields
// the first row's value.
uint8_t GetActivationType(int32_t AIndex);
// Text of a routing activation response code.
const char* GetResponseString(uint8_t ACode);
// Text of a diagnostic message negative acknowledgement code.
const char* GetNegativeCodeString(uint8_t ACode);
// Name of a generic header negative acknowledgement code (payload type 0x0000).
const char* GetGenericNackString(uint8_t ACode);
