// Seed-and-key: (a) building a library from an example body with the host's C
// build service (the system compiler), wall time; (b) one key computation, which
// loads, calls and unloads the library: median and 99th percentile in
// microseconds over 2000 keys.
// Last line: "seedkey_key_median_us <median>".
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "security/SeedKeyEditor.h"
#include "security/SeedKeyLibrary.h"

#ifndef FENNICK_EXAMPLES_DIR
#error FENNICK_EXAMPLES_DIR names the examples folder
#endif

int main() {
  namespace fs = std::filesystem;
  lomhost::HostServices host(1);
  SetLomHost(&host);
  host.SetStderrLevel(2);
  std::string tmpl = (fs::temp_directory_path() / "bench_seedkey_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl + "/";
  std::ifstream in(std::string(FENNICK_EXAMPLES_DIR) + "/seedkey/GenerateKeyEx.c");
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int32_t type = SKF_GenerateKeyEx;
  std::string body = stored, dll;

  TSeedKeyEditor editor(0, dir, type, body, dll);
  const auto b0 = std::chrono::steady_clock::now();
  const bool built = editor.OK();
  const auto b1 = std::chrono::steady_clock::now();
  if (!built) {
    std::printf("build failed\n");
    fs::remove_all(tmpl);
    return 1;
  }
  std::printf("seedkey_build_ms %.0f\n",
              std::chrono::duration<double, std::milli>(b1 - b0).count());

  std::vector<double> us;
  const uint8_t seed[4] = {0x11, 0x22, 0x33, 0x44};
  for (int i = 0; i < 2000; ++i) {
    uint8_t key[200];
    uint32_t size = 200;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = GenerateKeyExInDirectory(dir, dll, seed, 4, 1, nullptr, key, 200, &size);
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok || size != 4 || key[0] != 0xEA) {
      std::printf("wrong key\n");
      fs::remove_all(tmpl);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("seedkey_key_p99_us %.1f\n", us[us.size() * 99 / 100]);
  std::printf("seedkey_key_median_us %.1f\n", us[us.size() / 2]);
  fs::remove_all(tmpl);
  SetLomHost(nullptr);
  return 0;
}
