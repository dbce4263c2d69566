/*
 * Maps CAN FD DLC codes to byte counts through one 16-entry table, and prints frame records for
 * logs. DataLength supplies both the length field and the byte count that ToString prints.
 */
#include "host/CanFrame.h"

#include <cstdio>

namespace {
constexpr uint8_t kDLCLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
}

uint32_t DLCToLength(uint32_t ADLC) { return kDLCLength[ADLC % 16]; }

uint8_t LengthToDLC(uint32_t ALength) {
  for (uint8_t i = 0; i < 16; ++i) {
    // The first code whose length is not below ALength wins, so 10 bytes gives code 9 (12 bytes).
    if (kDLCLength[i] >= ALength) return i;
  }
  return 16;
}

// Classic frames cap the code at 8, so DLC 9 gives 8 bytes there but 12 bytes in an FD frame.
uint32_t TLIBCANFD::DataLength() const { return GetIsFD() ? DLCToLength(FDLC) : (FDLC > 8 ? 8 : FDLC); }

std::string TLIBCANFD::ToString() const {
  char buf[64];
  std::string s;
  std::snprintf(buf, sizeof(buf), "ch%u %s%X %s%s%s d%u [%u]", static_cast<unsigned>(FIdxChn) + 1,
                GetStd() ? "" : "x", static_cast<unsigned>(FIdentifier), GetTX() ? "Tx" : "Rx",
                GetIsFD() ? " FD" : "", GetIsBRS() ? " BRS" : "", static_cast<unsigned>(FDLC),
                static_cast<unsigned>(GetData() ? DataLength() : 0));
  s = buf;
  if (!GetData()) return s + " remote";
  const uint32_t n = DataLength();
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof(buf), " %02X", FData[i]);
    s += buf;
  }
  return s;
}
