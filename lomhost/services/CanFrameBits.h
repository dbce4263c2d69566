// Bit-level model of CAN and CAN FD frames on the wire: the exact bit sequence
// with CRC and stuff bits, its length at each bit rate, and the arbitration
// order of frames. ComputeFrameBits and FrameDurationNs (declared in
// VirtualCanBus.h) are built on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/CanFrame.h"

namespace lomhost {

// CRC over whole bytes, most significant bit first, no reflection, no final
// xor, as the CAN controllers compute it (used byte-wise only for checks).
uint32_t CanCrc(uint32_t APoly, int AWidth, uint32_t AInit, const uint8_t* AData, size_t ALen);

inline constexpr uint32_t kCrc15Poly = 0x4599;
inline constexpr uint32_t kCrc17Poly = 0x1685B;
inline constexpr uint32_t kCrc21Poly = 0x102899;

// One bit as it appears on the wire.
struct WireBit {
  enum Kind : uint8_t { kFrame, kStuff, kFixedStuff };
  bool value = false;  // true = recessive (1)
  Kind kind = kFrame;
  bool dataRate = false;  // sent at the data bit rate (CAN FD with BRS)
};

// The whole wire bit sequence of a frame, SOF to the end of the 3-bit
// intermission. Classic frames: SOF, arbitration, control, data, CRC-15, all
// dynamically stuffed, then CRC delimiter, ACK slot and delimiter, 7 EOF, 3
// intermission. CAN FD frames: dynamic stuffing up to the end of the data
// field, then stuff count and CRC-17 (up to 16 data bytes) or CRC-21 with
// fixed stuff bits. With BRS the data rate applies after the BRS bit up to and
// including the CRC delimiter (the rate switches at the sample points of those
// two bits, so BRS runs mostly at the nominal rate and the delimiter mostly at
// the data rate).
std::vector<WireBit> EncodeFrameBits(const TLIBCANFD& AFrame);

// Arbitration value of a frame: the lower value wins the bus. Built from the
// arbitration field bits in wire order (base identifier, RTR/SRR/RRS, IDE,
// extension, RTR), so a standard frame beats an extended one with the same
// base identifier and a data frame beats a remote frame with the same id.
uint64_t ArbitrationKey(const TLIBCANFD& AFrame);

// Checks what the bus can put on the wire: identifier range, DLC code, no
// remote CAN FD frames. On failure returns false and describes why.
bool ValidateFrame(const TLIBCANFD& AFrame, std::string* AWhy);

}  // namespace lomhost
