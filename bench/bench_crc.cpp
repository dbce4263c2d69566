// CRC-32 (CRC-32/ISO-HDLC through the run-time table engine) over 64 MiB in
// memory, best of five passes; plus a non-reflected CRC-32 for comparison.
// Last line: "crc32_gib_per_s <GiB/s>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "host/HexCrc.h"

namespace {
double BestGiBps(const TCrcParams& p, const std::vector<uint8_t>& data, uint32_t* result) {
  const auto engine = TCrcEngine::Get(p);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    *result = engine->Compute(data.data(), data.size());
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return static_cast<double>(data.size()) / (1024.0 * 1024.0 * 1024.0) / best;
}
}  // namespace

int main() {
  std::vector<uint8_t> data(64u * 1024 * 1024);
  uint32_t x = 1;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  uint32_t crc = 0;
  const double bzip2 = BestGiBps(FindCrcAlgorithm("CRC-32/BZIP2")->FParams, data, &crc);
  std::printf("CRC-32/BZIP2 (not reflected): %.2f GiB/s (crc %08X)\n", bzip2, crc);
  const double hdlc = BestGiBps(FindCrcAlgorithm("CRC-32/ISO-HDLC")->FParams, data, &crc);
  std::printf("CRC-32/ISO-HDLC: %.2f GiB/s (crc %08X)\n", hdlc, crc);
  std::printf("crc32_gib_per_s %.2f\n", hdlc);
  return 0;
}
