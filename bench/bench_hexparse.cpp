// Intel HEX to raw image: a generated file of 16 MiB payload (32 data bytes a
// record, about 40 MB of text) read by our parser and written as a raw image,
// against srec_cat doing the same conversion when it is installed. Best of three
// runs each.
// Last line: "hex_parse_vs_srec_cat <srec_cat time / our time>" (0 without srec_cat).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lomhost/services/HexFileParser.h"

namespace fs = std::filesystem;

int main() {
  constexpr uint32_t kPayload = 16u * 1024 * 1024;
  const fs::path dir =
      fs::temp_directory_path() / ("fennick_bench_hex_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string hex = (dir / "image.hex").string();
  const std::string ours = (dir / "ours.bin").string();
  const std::string theirs = (dir / "theirs.bin").string();
  {
    THexDataBlockList list;
    std::vector<uint8_t> data(kPayload);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    list.FBlocks.emplace_back(0x08000000, std::move(data));
    std::ofstream(hex, std::ios::binary) << lomhost::HexFileParser::ToIntelHex(list);
  }
  std::printf("input: %s, %.1f MB of text, %u bytes of payload\n", hex.c_str(),
              static_cast<double>(fs::file_size(hex)) / 1e6, kPayload);

  lomhost::HexFileParser parser;
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    THexDataBlockList list;
    std::string error;
    if (parser.LoadHexDataBlockList(hex, list, {}, &error) != HEX_LOAD_OK ||
        parser.SaveBlockListToFile(ours, list, &error) != HEX_LOAD_OK) {
      std::printf("failed: %s\n", error.c_str());
      return 1;
    }
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("fennick parse + raw image: %.3f s (%.0f MB/s of text)\n", best,
              static_cast<double>(fs::file_size(hex)) / 1e6 / best);

  double ratio = 0;
  if (std::system("srec_cat --version >/dev/null 2>&1") == 0) {
    double theirBest = 1e9;
    const std::string cmd =
        "srec_cat " + hex + " -intel -offset -0x08000000 -o " + theirs + " -binary";
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) {
        std::printf("srec_cat failed\n");
        return 1;
      }
      theirBest = std::min(
          theirBest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("srec_cat: %.3f s; outputs %s\n", theirBest,
                fs::file_size(ours) == fs::file_size(theirs) ? "have the same size" : "DIFFER");
    ratio = theirBest / best;
  } else {
    std::printf("srec_cat not installed (package srecord): no comparison\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("hex_parse_vs_srec_cat %.2f\n", ratio);
  return 0;
}
