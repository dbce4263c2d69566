// Loading a large generated database JSON (16 layers, 9000 services, 3000
// data objects). First the two candidate JSON libraries alone (parse and walk
// every value), then the whole database load with the chosen one. Memory is
// the growth of the peak resident set over the state before each step, each
// step in its own child process.
#include <simdjson.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "DbBenchSupport.h"
#include "database/DiagDatabase.h"

namespace {
long StatusKiB(const char* AKey) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(AKey, 0) == 0) return std::stol(line.substr(std::string(AKey).size()));
  return 0;
}

// Runs AFn in a child process (so no step inherits another's heap): the
// first run gives the peak growth in MiB, the best of three the CPU seconds.
void Measure(const std::function<void()>& AFn, double& ASeconds, double& APeakMiB) {
  int fds[2];
  ASeconds = APeakMiB = -1;
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long base = StatusKiB("VmRSS:");
    double r[2] = {1e9, 0};
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      AFn();
      r[0] = std::min(r[0],
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (i == 0) r[1] = static_cast<double>(StatusKiB("VmHWM:") - base) / 1024.0;
    }
    const ssize_t w = write(fds[1], r, sizeof r);
    _exit(w == sizeof r ? 0 : 1);
  }
  close(fds[1]);
  double r[2];
  if (pid > 0 && read(fds[0], r, sizeof r) == sizeof r) {
    ASeconds = r[0];
    APeakMiB = r[1];
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

size_t WalkNlohmann(const nlohmann::json& J) {
  size_t n = 1;
  if (J.is_object() || J.is_array())
    for (const auto& e : J) n += WalkNlohmann(e);
  return n;
}

size_t WalkSimd(simdjson::dom::element E) {
  size_t n = 1;
  simdjson::dom::object obj;
  simdjson::dom::array arr;
  if (!E.get_object().get(obj)) {
    for (auto kv : obj) n += WalkSimd(kv.value);
  } else if (!E.get_array().get(arr)) {
    for (auto v : arr) n += WalkSimd(v);
  }
  return n;
}
}  // namespace

int main() {
  std::string text = dbbench::GenerateLargeDatabase(5, 8, 1000, 3000);
  // mkstemp replaces the trailing X characters with a unique name.
  std::string pathText =
      (std::filesystem::temp_directory_path() / "fennick_db_bench_XXXXXX").string();
  char* path = pathText.data();
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  std::printf("database JSON: %.1f MiB\n", static_cast<double>(text.size()) / (1 << 20));

  double s = 0, mib = 0;
  Measure(
      [&] {
        if (WalkNlohmann(nlohmann::json::parse(text)) == 0) std::abort();
      },
      s, mib);
  std::printf("db_json_nlohmann_parse_s %.3f (peak +%.0f MiB)\n", s, mib);
  Measure(
      [&] {
        simdjson::dom::parser parser;
        simdjson::padded_string padded(text);
        if (WalkSimd(parser.parse(padded).value()) == 0) std::abort();
      },
      s, mib);
  std::printf("db_json_simdjson_parse_s %.3f (peak +%.0f MiB)\n", s, mib);
  std::string().swap(text);

  size_t services = 0;
  Measure(
      [&] {
        TPdxDataValue values;
        TOdx db;
        std::string error;
        if (!db.ParseJsonFile(path, &values, error)) std::fprintf(stderr, "%s\n", error.c_str());
      },
      s, mib);
  {
    TPdxDataValue values;
    TOdx db;
    std::string error;
    db.ParseJsonFile(path, &values, error);
    for (auto* l : {&db.FDiagLayerContainer.FBaseVariants, &db.FDiagLayerContainer.FECUVariants})
      for (const auto& layer : *l) services += layer.FDiagComms.size();
  }
  std::remove(path);
  std::printf("services loaded: %zu\n", services);
  std::printf("db_json_load_peak_mib %.1f\n", mib);
  std::printf("db_json_load_s %.3f\n", s);
  return services == 9000 ? 0 : 1;
}
