// The host's CAN / CAN FD frame records and the CAN FD DLC table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#pragma pack(push, 1)

// Host CAN FD frame record, 80 bytes. The first 16 bytes are shared with the
// classic record, so a classic transmit can take the first 24 bytes of it.
struct TLIBCANFD {
  // FProperties bits
  static constexpr uint8_t kPropTX = 0x01;        // transmitted by this node (echo)
  static constexpr uint8_t kPropRemote = 0x02;    // remote frame
  static constexpr uint8_t kPropExtended = 0x04;  // 29-bit identifier
  static constexpr uint8_t kPropError = 0x80;     // echo reports a failed transmission
  // FFDProperties bits
  static constexpr uint8_t kFDFlag = 0x01;
  static constexpr uint8_t kBRSFlag = 0x02;
  static constexpr uint8_t kESIFlag = 0x04;

  uint8_t FIdxChn;        // 0: channel (0-based)
  uint8_t FProperties;    // 1: TX / remote / extended flags
  uint8_t FDLC;           // 2: DLC code 0..15
  uint8_t FFDProperties;  // 3: FD / BRS / ESI flags
  int32_t FIdentifier;    // 4: 11- or 29-bit identifier
  uint64_t FTimeUs;       // 8: time stamp, microseconds
  uint8_t FData[64];      // 16: data

  bool GetStd() const { return (FProperties & kPropExtended) == 0; }
  void SetStd(bool AStd) { SetBit(FProperties, kPropExtended, !AStd); }
  bool GetData() const { return (FProperties & kPropRemote) == 0; }
  void SetData(bool AData) { SetBit(FProperties, kPropRemote, !AData); }
  bool GetTX() const { return (FProperties & kPropTX) != 0; }
  void SetTX(bool ATX) { SetBit(FProperties, kPropTX, ATX); }
  bool GetError() const { return (FProperties & kPropError) != 0; }
  void SetError(bool AErr) { SetBit(FProperties, kPropError, AErr); }
  bool GetIsFD() const { return (FFDProperties & kFDFlag) != 0; }
  void SetIsFD(bool AFD) { SetBit(FFDProperties, kFDFlag, AFD); }
  bool GetIsBRS() const { return (FFDProperties & kBRSFlag) != 0; }
  void SetIsBRS(bool ABRS) { SetBit(FFDProperties, kBRSFlag, ABRS); }
  // Number of data bytes the DLC code stands for.
  uint32_t DataLength() const;
  // One-line text form for logs: "ch1 7E0 Tx FD BRS d8 [8] 02 10 03 ...".
  std::string ToString() const;

 private:
  static void SetBit(uint8_t& AByte, uint8_t AMask, bool AOn) {
    AByte = AOn ? static_cast<uint8_t>(AByte | AMask) : static_cast<uint8_t>(AByte & ~AMask);
  }
};

// Host classic CAN frame record, 24 bytes: the first 16 bytes of TLIBCANFD and 8 data bytes.
struct TLIBCAN {
  uint8_t FIdxChn;
  uint8_t FProperties;
  uint8_t FDLC;
  uint8_t FReserved;
  int32_t FIdentifier;
  uint64_t FTimeUs;
  uint8_t FData[8];
};

#pragma pack(pop)

using TCANFD = TLIBCANFD;

static_assert(sizeof(TLIBCANFD) == 80);
static_assert(offsetof(TLIBCANFD, FIdxChn) == 0);
static_assert(offsetof(TLIBCANFD, FProperties) == 1);
static_assert(offsetof(TLIBCANFD, FDLC) == 2);
static_assert(offsetof(TLIBCANFD, FFDProperties) == 3);
static_assert(offsetof(TLIBCANFD, FIdentifier) == 4);
static_assert(offsetof(TLIBCANFD, FTimeUs) == 8);
static_assert(offsetof(TLIBCANFD, FData) == 16);
static_assert(sizeof(TLIBCAN) == 24);
static_assert(offsetof(TLIBCAN, FData) == 16);

// Classic record made of the first 24 bytes of a CAN FD record.
inline TLIBCAN ToClassicRecord(const TLIBCANFD& AFrame) {
  TLIBCAN r;
  std::memcpy(&r, &AFrame, sizeof(r));
  return r;
}
// CAN FD record widened from a classic record (data beyond 8 bytes zero).
inline TLIBCANFD FromClassicRecord(const TLIBCAN& AFrame) {
  TLIBCANFD r{};
  std::memcpy(&r, &AFrame, sizeof(AFrame));
  r.FFDProperties = 0;
  return r;
}

// DLC code (taken modulo 16) to data length: 0..8, 12, 16, 20, 24, 32, 48, 64.
uint32_t DLCToLength(uint32_t ADLC);
// Smallest DLC code whose length is at least ALength; 16 when ALength exceeds 64.
uint8_t LengthToDLC(uint32_t ALength);
