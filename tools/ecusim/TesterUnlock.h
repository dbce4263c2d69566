// Tester-side helper for the simulated ECU: session control, then security access
// with the ECU's documented seed-to-key algorithm. Used by tests and benchmarks.
#pragma once

#include <cstdint>

#include "tools/ecusim/UdsServer.h"
#include "uds/UdsService.h"

namespace ecusim {

// 0 when the session was entered and the level unlocked, else the first failing result
// (or -1 for a seed that is not 4 bytes long).
inline int32_t UnlockWithSimulatorKey(IUDS_Service& AClient, uint8_t ASession,
                                      uint8_t ALevel = 0x01) {
  int32_t r = AClient.UDS_SessionControl(0, ASession, nullptr, 0, nullptr, nullptr, true, nullptr);
  if (r != 0) return r;
  uint8_t seed[8];
  int32_t n = sizeof(seed);
  r = AClient.UDS_SecurityAccess(0, ALevel, nullptr, 0, seed, &n, true, nullptr);
  if (r != 0) return r;
  if (n != 4) return -1;
  const uint32_t s = (uint32_t{seed[0]} << 24) | (uint32_t{seed[1]} << 16) |
                     (uint32_t{seed[2]} << 8) | seed[3];
  const uint32_t k = UdsServer::ComputeKey(s, ALevel);
  const uint8_t key[4] = {static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k >> 16),
                          static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
  return AClient.UDS_SecurityAccess(0, static_cast<uint8_t>(ALevel + 1), key, 4, nullptr, nullptr,
                                    true, nullptr);
}

}  // namespace ecusim
