/*
 * Builds outgoing DoIP messages, checks and decodes received ones, and maps DoIP code bytes to
 * text. All multi-byte wire fields are stored big-endian through the PutBE/GetBE helpers, so a
 * header or record can be copied byte for byte to or from a buffer. CreateDiagnosticObj and
 * CreateActiveObject fill FUDSDatas with the complete message, header included. On the receive
 * side, each record's IsValid checks the raw buffer before From copies it into a zeroed record.
 * The FRealSA/FRealTA style getters then decode the fields. The code tables hold code ranges and
 * are searched by LookUp, or indexed directly by GetActivationType.
 */
#include "transport/DoipMessages.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Reads network byte order: bytes 0x12 0x34 give 0x1234.
uint16_t GetBE16(const uint8_t* AP) {
  return static_cast<uint16_t>((AP[0] << 8) | AP[1]);
}

uint32_t GetBE32(const uint8_t* AP) {
  return (static_cast<uint32_t>(AP[0]) << 24) | (static_cast<uint32_t>(AP[1]) << 16) |
         (static_cast<uint32_t>(AP[2]) << 8) | static_cast<uint32_t>(AP[3]);
}

void PutBE16(uint8_t* AP, uint16_t AValue) {
  AP[0] = static_cast<uint8_t>(AValue >> 8);
  AP[1] = static_cast<uint8_t>(AValue);
}

// Writes the most significant byte first: 11 becomes 00 00 00 0B.
void PutBE32(uint8_t* AP, uint32_t AValue) {
  AP[0] = static_cast<uint8_t>(AValue >> 24);
  AP[1] = static_cast<uint8_t>(AValue >> 16);
  AP[2] = static_cast<uint8_t>(AValue >> 8);
  AP[3] = static_cast<uint8_t>(AValue);
}

// Copies the first bytes of a message into a zeroed record.
template <typename TRecord>
TRecord FillRecord(const uint8_t* AData, uint32_t ASize) {
  // Zero-initialised, so fields past the end of a short message read as 0. The copy is capped at
  // the record size, so extra bytes are ignored. A null buffer yields an all-zero record.
  TRecord r{};
  if (AData != nullptr) {
    std::memcpy(&r, AData, std::min<size_t>(ASize, sizeof(TRecord)));
  }
  return r;
}

// Reads the header of a message when at least the header is there.
bool ReadHeader(const uint8_t* AData, uint32_t ASize, TDOIPHeader& AHeader) {
  if (AData == nullptr || ASize < DOIP_HEADER_SIZE) return false;
  // Copies the raw bytes, so the fields stay in wire order until FRealType/FRealLength decode
  // them.
  std::memcpy(&AHeader, AData, sizeof(AHeader));
  return true;
}

// Whole message = header + payload; computed in 64 bits so a huge length field
// cannot wrap around.
uint64_t MessageSize(const TDOIPHeader& AHeader) {
  // With a length field of 0xFFFFFFFF, a 32-bit sum would wrap to a small value and could match
  // ASize.
  return static_cast<uint64_t>(AHeader.FRealLength()) + DOIP_HEADER_SIZE;
}

// Payload bytes each received record needs for its fixed fields.
constexpr uint32_t kActiveResponseMinPayload = 5;  // SA, TA, response code
constexpr uint32_t kAckMinPayload = 5;             // SA, TA, ACK code
constexpr uint32_t kDiagMinPayload = 4;            // SA, TA
constexpr uint32_t kAliveCheckMinPayload = 2;      // logical address

bool IsExactly(const uint8_t* AData, uint32_t ASize, uint16_t AType, uint32_t AMinPayload) {
  TDOIPHeader h;
  if (!ReadHeader(AData, ASize, h)) return false;
  // The buffer must hold exactly one message of the expected type. Truncated buffers and buffers
  // with trailing bytes are both rejected. For example, an alive check response with length field
  // 2 passes only when ASize is the header size plus 2.
  return h.FRealType() == AType && h.FRealLength() >= AMinPayload && MessageSize(h) == ASize;
}

constexpr const char* kReserved = "Reserved by this part of ISO 13400";

constexpr std::array<TDoipCodeRow, 5> kActivationTypes{{
    {false, 0x00, 0x00, "Default"},
    {false, 0x01, 0x01, "WWH-OBD"},
    {true, 0x02, 0xDF, "ISO/SAE Reserved"},
    {false, 0xE0, 0xE0, "Central Security"},
    {true, 0xE1, 0xFF, "Available for additional OEM-Specific use"},
}};

constexpr std::array<TDoipCodeRow, 13> kResponseCodes{{
    {false, 0x00, 0x00, "Routing activation denied due to unknown source address"},
    {false, 0x01, 0x01,
     "Routing activation denied because all concurrently supported TCP_DATA sockets are "
     "registered and active"},
    {false, 0x02, 0x02,
     "Routing activation denied because an SA different from the table connection entry was "
     "received on the already activated TCP_DATA socket"},
    {false, 0x03, 0x03,
     "Routing activation denied because the SA is already registered and active on a different "
     "TCP_DATA socket"},
    {false, 0x04, 0x04, "Routing activation denied due to missing authentication"},
    {false, 0x05, 0x05, "Routing activation denied due to rejected confirmation"},
    {false, 0x06, 0x06, "Routing activation denied due to unsupported routing activation type"},
    {true, 0x07, 0x0F, kReserved},
    {false, 0x10, 0x10, "Routing successfully activated"},
    {false, 0x11, 0x11, "Routing will be activated; confirmation required"},
    {true, 0x12, 0xDF, kReserved},
    {true, 0xE0, 0xFE, "Vehicle-manufacturer specific"},
    {false, 0xFF, 0xFF, kReserved},
}};

constexpr std::array<TDoipCodeRow, 9> kNegativeCodes{{
    {true, 0x00, 0x01, "Reserved by this part of ISO13400"},
    {false, 0x02, 0x02, "Invalid source address"},
    {false, 0x03, 0x03, "Unknown target address"},
    {false, 0x04, 0x04, "Diagnostic message too large"},
    {false, 0x05, 0x05, "Out of memory"},
    {false, 0x06, 0x06, "Target unreachable"},
    {false, 0x07, 0x07, "Unknown network"},
    {false, 0x08, 0x08, "Transport protocol error"},
    {true, 0x09, 0xFF, kReserved},
}};

// First row whose range holds the code; the tables cover all codes, the fallback
// only guards a table edited wrongly.
const char* LookUp(std::span<const TDoipCodeRow> ARows, uint8_t ACode) {
  // The first matching row wins. The shown rows do not overlap, so order matters only if the
  // tables change.
  for (const TDoipCodeRow& row : ARows) {
    if (row.FLow <= ACode && ACode <= row.FHigh) return row.FText;
  }
  return kReserved;
}

}  // namespace

uint16_t TDOIPHeader::FRealType() const {
  return GetBE16(FTYPE);
}
uint32_t TDOIPHeader::FRealLength() const {
  return GetBE32(FLength);
}

void TDOIPHeader::IniData(uint16_t AType, uint32_t ALength) {
  PutBE16(FTYPE, AType);
  PutBE32(FLength, ALength);
}

// The inverse byte is the bitwise complement: version 0x02 gives 0xFD.
void TDOIPHeader::DoSetVersion(uint8_t AVersion) {
  FVersion = AVersion;
  FInverseVersion = static_cast<uint8_t>(~AVersion);
}

void TDOIPPDU::IniData(uint8_t AVersion) {
  FDOIPHeader.DoSetVersion(AVersion);
}
uint16_t TDOIPPDU::FRealSA() const {
  return GetBE16(FSourceAddress);
}
uint16_t TDOIPPDU::FRealTA() const {
  return GetBE16(FTargetAddress);
}

bool TDOIPPDU::CreateDiagnosticObj(uint16_t AType, uint16_t ASourceAddress, uint16_t ATargetAddress,
                                   const uint8_t* AData, int32_t ASize) {
  // Fails on a negative size, or on a positive size with no data. In that case FUDSDatas is left
  // untouched.
  if (ASize < 0 || (ASize > 0 && AData == nullptr)) return false;
  // The length field counts SA and TA (4 bytes) plus the user data. For example, 3 UDS bytes give
  // a length of 7 and a buffer of header plus 7.
  const uint32_t len = static_cast<uint32_t>(ASize) + 4;
  IniData(DOIP_PROTOCOL_VERSION);
  FDOIPHeader.IniData(AType, len);
  PutBE16(FSourceAddress, ASourceAddress);
  PutBE16(FTargetAddress, ATargetAddress);
  // resize is enough here because every byte is overwritten below.
  FUDSDatas.resize(len + DOIP_HEADER_SIZE);
  uint8_t* p = FUDSDatas.data();
  // The header fields were written big-endian, so the raw copy is already in wire order. SA and TA
  // follow the header at offsets 8 and 10, and the user data starts at 12.
  std::memcpy(p, &FDOIPHeader, DOIP_HEADER_SIZE);
  std::memcpy(p + 8, FSourceAddress, 2);
  std::memcpy(p + 10, FTargetAddress, 2);
  if (ASize > 0) std::memcpy(p + 12, AData, static_cast<size_t>(ASize));
  return true;
}

void TDOIPPDU::CreateActiveObject(uint16_t AType, uint16_t ASourceAddress, uint8_t AActivationType,
                                  const uint8_t* AOEMData, int32_t AOEMSize) {
  // The OEM block is sent only when exactly 4 bytes are given. Any other size silently produces
  // the short form.
  const bool withOEM = AOEMData != nullptr && AOEMSize == 4;
  // 7 = SA (2) + activation type (1) + reserved (4); 11 adds the 4 OEM bytes.
  const uint32_t len = withOEM ? 11 : 7;
  IniData(DOIP_PROTOCOL_VERSION);
  FDOIPHeader.IniData(AType, len);
  PutBE16(FSourceAddress, ASourceAddress);
  // assign zero-fills the buffer, which leaves the reserved bytes at offsets 11..14 as zero.
  FUDSDatas.assign(len + DOIP_HEADER_SIZE, 0);
  uint8_t* p = FUDSDatas.data();
  std::memcpy(p, &FDOIPHeader, DOIP_HEADER_SIZE);
  std::memcpy(p + 8, FSourceAddress, 2);
  p[10] = AActivationType;
  // p[11..14]: reserved, already zero
  if (withOEM) std::memcpy(p + 15, AOEMData, 4);
}

uint16_t TActiveResponse::FRealSA() const {
  return GetBE16(FSourceAddress);
}
uint16_t TActiveResponse::FRealTA() const {
  return GetBE16(FTargetAddress);
}

bool TActiveResponse::IsValid(const uint8_t* AData, uint32_t ASize) {
  return IsExactly(AData, ASize, DOIP_ROUTING_ACTIVATION_RESPONSE, kActiveResponseMinPayload);
}

TActiveResponse TActiveResponse::From(const uint8_t* AData, uint32_t ASize) {
  return FillRecord<TActiveResponse>(AData, ASize);
}

uint16_t TDiagnosticResponseACK::FRealSA() const {
  return GetBE16(FSourceAddress);
}
uint16_t TDiagnosticResponseACK::FRealTA() const {
  return GetBE16(FTargetAddress);
}

bool TDiagnosticResponseACK::IsValid(const uint8_t* AData, uint32_t ASize, bool* APositive) {
  TDOIPHeader h;
  if (!ReadHeader(AData, ASize, h)) return false;
  const uint16_t type = h.FRealType();
  if (type != DOIP_DIAGNOSTIC_MESSAGE_POSITIVE_ACK &&
      type != DOIP_DIAGNOSTIC_MESSAGE_NEGATIVE_ACK) {
    return false;
  }
  // Unlike IsExactly, this check accepts a buffer longer than the message, so trailing bytes pass.
  // APositive is written only when the check succeeds.
  if (h.FRealLength() < kAckMinPayload || MessageSize(h) > ASize) return false;
  if (APositive != nullptr) *APositive = type == DOIP_DIAGNOSTIC_MESSAGE_POSITIVE_ACK;
  return true;
}

TDiagnosticResponseACK TDiagnosticResponseACK::From(const uint8_t* AData, uint32_t ASize) {
  return FillRecord<TDiagnosticResponseACK>(AData, ASize);
}

uint16_t TDiagnosticResponse::FRealSA() const {
  return GetBE16(FSourceAddress);
}
uint16_t TDiagnosticResponse::FRealTA() const {
  return GetBE16(FTargetAddress);
}

uint32_t TDiagnosticResponse::UDSDataLength() const {
  const uint32_t len = FHeader.FRealLength();
  // Drops the 4 address bytes from the length. The guard returns 0 instead of wrapping when a
  // record with a length below 4 is decoded without IsValid.
  return len >= 4 ? len - 4 : 0;
}

bool TDiagnosticResponse::IsValid(const uint8_t* AData, uint32_t ASize) {
  return IsExactly(AData, ASize, DOIP_DIAGNOSTIC_MESSAGE, kDiagMinPayload);
}

TDiagnosticResponse TDiagnosticResponse::From(const uint8_t* AData, uint32_t ASize) {
  return FillRecord<TDiagnosticResponse>(AData, ASize);
}

uint16_t TAliveCheckRes::FRealLogicAddress() const {
  return GetBE16(FLogicAddress);
}

bool TAliveCheckRes::IsValid(const uint8_t* AData, uint32_t ASize) {
  return IsExactly(AData, ASize, DOIP_ALIVE_CHECK_RESPONSE, kAliveCheckMinPayload);
}

TAliveCheckRes TAliveCheckRes::From(const uint8_t* AData, uint32_t ASize) {
  return FillRecord<TAliveCheckRes>(AData, ASize);
}

std::span<const TDoipCodeRow> DoipActivationTypeRows() {
  return kActivationTypes;
}
std::span<const TDoipCodeRow> DoipResponseCodeRows() {
  return kResponseCodes;
}
std::span<const TDoipCodeRow> DoipNegativeCodeRows() {
  return kNegativeCodes;
}

uint8_t GetActivationType(int32_t AIndex) {
  // An out-of-range index falls back to the first row. Otherwise the row's lower bound is
  // returned, so a range row yields its lowest code, e.g. index 2 gives 0x02.
  if (AIndex < 0 || AIndex >= static_cast<int32_t>(kActivationTypes.size())) {
    return kActivationTypes[0].FLow;
  }
  return kActivationTypes[static_cast<size_t>(AIndex)].FLow;
}

const char* GetResponseString(uint8_t ACode) {
  return LookUp(kResponseCodes, ACode);
}
const char* GetNegativeCodeString(uint8_t ACode) {
  return LookUp(kNegativeCodes, ACode);
}

const char* GetGenericNackString(uint8_t ACode) {
  // Codes 0x00..0x04 have fixed texts; every other code maps to the reserved text.
  switch (ACode) {
    case 0x00: return "Incorrect pattern format";
    case 0x01: return "Unknown payload type";
    case 0x02: return "Message too large";
    case 0x03: return "Out of memory";
    case 0x04: return "Invalid payload length";
    default: return kReserved;
  }
}
