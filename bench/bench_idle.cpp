// CPU time of idle diagnostic modules: 32 CAN modules created through the script
// API, with nothing to send, over a window of FENNICK_IDLE_SECONDS (default 10).
// The figure is the process's CPU time over the window in percent of one core.
// Last line: "idle_cpu_32_modules_pct <percent>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "fennick/fennick_api.h"
#include "lomhost/services/LomHostServices.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

int main() {
  double seconds = 10;
  if (const char* s = std::getenv("FENNICK_IDLE_SECONDS")) {
    seconds = std::atof(s);
    if (seconds <= 0) seconds = 10;
  }
  lomhost::HostServices host(4);
  SetLomHost(&host);
  const size_t threads_before = ThreadCount();
  std::vector<int32_t> modules;
  for (int i = 0; i < 32; ++i) {
    int32_t index = -1;
    const uint32_t req = 0x700 + 2 * static_cast<uint32_t>(i);
    if (lomdiag_can_create(&index, static_cast<uint32_t>(i % 4), 0, 8, req, true, req + 1, true,
                           0x7DF, true) != 0) {
      std::printf("module %d not created\n", i);
      return 1;
    }
    modules.push_back(index);
  }
  const size_t threads_with_modules = ThreadCount();
  // Let creation settle before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = CpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int32_t m : modules) lomdiag_delete(m);
  SetLomHost(nullptr);
  std::printf("threads: %zu before the modules, %zu with 32 modules; window %.1f s\n",
              threads_before, threads_with_modules, wall);
  std::printf("idle_cpu_32_modules_pct %.2f\n", 100.0 * (cpu1 - cpu0) / wall);
  return 0;
}
