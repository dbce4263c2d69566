// Intel HEX to raw image as whole processes: `fennick hexinfo FILE --out X.bin`
// against `srec_cat FILE -intel -o X.bin -binary` on the same generated file (32 data
// bytes a record from address 0, so both write the same image). Each runs three
// times; the best wall time and the peak resident memory (ru_maxrss from wait4) of
// each are compared. The text size is FENNICK_BENCH_HEX_MB megabytes (default 100).
// Last lines: "hex_parse_peak_rss_vs_srec_cat <our peak RSS / srec_cat's>" and
// "hex_parse_vs_srec_cat <srec_cat time / our time>" (both 0 without srec_cat).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lomhost/services/HexFileParser.h"

namespace fs = std::filesystem;

namespace {

struct RunResult {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
};

// Runs the program with its output discarded; time from fork to reaped exit.
RunResult Run(const std::vector<std::string>& AArgs) {
  std::vector<char*> argv;
  for (const std::string& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child must not print what the parent has buffered
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  RunResult r;
  if (pid < 0) return r;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakKiB = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Best time and largest peak of three runs.
RunResult BestOfThree(const std::vector<std::string>& AArgs) {
  RunResult best;
  best.seconds = 1e9;
  for (int i = 0; i < 3; ++i) {
    const RunResult r = Run(AArgs);
    if (!r.ok) return r;
    best.ok = true;
    best.seconds = std::min(best.seconds, r.seconds);
    best.peakKiB = std::max(best.peakKiB, r.peakKiB);
  }
  return best;
}

bool SameFile(const std::string& A, const std::string& B) {
  std::ifstream a(A, std::ios::binary), b(B, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (a && b) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) {
      return false;
    }
  }
  return !a && !b;
}

}  // namespace

int main() {
  const char* mbText = std::getenv("FENNICK_BENCH_HEX_MB");
  const double mb = mbText != nullptr ? std::atof(mbText) : 100.0;
  // An Intel HEX record of 32 data bytes takes 76 characters.
  const auto payload = static_cast<uint32_t>(mb * 1e6 / 76.0 * 32.0) / 32 * 32;
  const fs::path dir =
      fs::temp_directory_path() / ("fennick_bench_hex_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string hex = (dir / "image.hex").string();
  const std::string ours = (dir / "ours.bin").string();
  const std::string theirs = (dir / "theirs.bin").string();
  {
    THexDataBlockList list;
    std::vector<uint8_t> data(payload);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    list.FBlocks.emplace_back(0, std::move(data));
    std::string error;
    if (lomhost::HexFileParser().SaveBlockListToFile(hex, list, &error) != HEX_LOAD_OK) {
      std::printf("cannot write the input: %s\n", error.c_str());
      return 1;
    }
  }
  std::printf("input: %s, %.1f MB of text, %u bytes of payload\n", hex.c_str(),
              static_cast<double>(fs::file_size(hex)) / 1e6, payload);

  const RunResult our = BestOfThree({FENNICK_CLI, "hexinfo", hex, "--out", ours});
  if (!our.ok) {
    std::printf("fennick hexinfo failed\n");
    return 1;
  }
  std::printf("fennick hexinfo --out .bin: %.3f s (%.0f MB/s of text), peak RSS %.1f MiB\n",
              our.seconds, static_cast<double>(fs::file_size(hex)) / 1e6 / our.seconds,
              static_cast<double>(our.peakKiB) / 1024.0);

  double speed = 0, memory = 0;
  if (std::system("srec_cat --version >/dev/null 2>&1") == 0) {
    const RunResult their = BestOfThree({"srec_cat", hex, "-intel", "-o", theirs, "-binary"});
    if (!their.ok) {
      std::printf("srec_cat failed\n");
      return 1;
    }
    std::printf("srec_cat -o .bin -binary: %.3f s, peak RSS %.1f MiB; outputs %s\n", their.seconds,
                static_cast<double>(their.peakKiB) / 1024.0,
                SameFile(ours, theirs) ? "are the same" : "DIFFER");
    speed = their.seconds / our.seconds;
    memory = static_cast<double>(our.peakKiB) / static_cast<double>(their.peakKiB);
  } else {
    std::printf("srec_cat not installed (package srecord): no comparison\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("hex_parse_peak_rss_vs_srec_cat %.2f\n", memory);
  std::printf("hex_parse_vs_srec_cat %.2f\n", speed);
  return 0;
}
