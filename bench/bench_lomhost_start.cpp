// Start of the desktop host to its first painted window: lomhost is started with
// the demo project (a module window, the log and the system variables) on the
// offscreen platform and reports its first paint; the figure is the time from
// starting the process to that report, median of FENNICK_START_RUNS (default 7).
// Last line: "lomhost_start_ms <milliseconds>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main() {
  int runs = 7;
  if (const char* s = std::getenv("FENNICK_START_RUNS")) runs = std::max(1, std::atoi(s));
  const std::filesystem::path dyn =
      std::filesystem::temp_directory_path() / "fennick_bench_lomhost_start";
  std::filesystem::create_directories(dyn);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LOMHOST_DYNAMIC_PATH", dyn.c_str(), 1);
  const std::string command = std::string("'") + FENNICK_LOMHOST + "' --start-probe 2>/dev/null";
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
      std::printf("cannot start %s\n", FENNICK_LOMHOST);
      return 1;
    }
    char line[256] = {0};
    const bool got = std::fgets(line, sizeof(line), p) != nullptr;
    const auto t1 = std::chrono::steady_clock::now();
    const int rc = pclose(p);
    if (!got || std::string(line).rfind("first paint", 0) != 0 || rc != 0) {
      std::printf("lomhost did not report its first paint (exit %d): %s\n", rc, line);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::string own(line);
    while (!own.empty() && (own.back() == '\n' || own.back() == '\r')) own.pop_back();
    std::printf("run %d: %.1f ms (lomhost's own count from main: %s)\n", i + 1, ms.back(),
                own.c_str());
  }
  std::sort(ms.begin(), ms.end());
  std::filesystem::remove_all(dyn);
  std::printf("lomhost_start_ms %.1f\n", ms[ms.size() / 2]);
  return 0;
}
