// System-variable change events from a worker thread to handlers on the main
// loop, and project archive pack/unpack throughput. Last line:
// "storage_sysvar_events_per_s <figure>".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lomhost/services/LomHostServices.h"

namespace {

// Target of the change event; the count is atomic because the handler runs on the main loop's
// thread while this thread polls it.
struct Counter {
  void OnChange(TSystemVar*) { calls.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> calls{0};
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  lomhost::HostServices host;
  host.Loop().Start();
  auto var = TSystemVar::Create("Bench", "Diagnostic0", svtInt32);
  host.SystemVarManager()->AddInternalVar(var);
  Counter counter;
  host.SystemVarManager()->RegisterChangeEvent(
      "Diagnostic0.Bench", MakeSystemVarChangeEvent<Counter, &Counter::OnChange>(&counter));
  constexpr uint64_t kWrites = 200000;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (uint64_t i = 0; i < kWrites; ++i) {
      while (host.Loop().PendingCount() > 50000) std::this_thread::yield();  // stay below the cap
      var->SetInt(static_cast<int64_t>(i));
    }
  });
  writer.join();
  // Waits for the main loop to deliver every change, giving up 60 s after t0, so eventSeconds
  // covers both writing and draining.
  while (counter.calls.load() < kWrites && Seconds(t0) < 60) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double eventSeconds = Seconds(t0);
  const uint64_t delivered = counter.calls.load();
  host.Loop().Stop();

  // A module of 16 MiB in 64 files: pack and unpack.
  const fs::path dir = fs::temp_directory_path() / ("bench_storage_" + std::to_string(::getpid()));
  fs::create_directories(dir / "module");
  std::string block(256 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int f = 0; f < 64; ++f) {
    std::ofstream out(dir / "module" / ("file" + std::to_string(f) + ".bin"), std::ios::binary);
    out << block;
  }
  // 64 files of 256 KiB each, so mib is 16.
  const double mib = 64.0 * block.size() / (1024.0 * 1024.0);
  lomhost::ProjectArchive archive;
  std::string error;
  auto t1 = std::chrono::steady_clock::now();
  // Both steps share error, and Unpack still runs when Pack fails, so the message printed may come
  // from either step.
  const bool packed = archive.Pack((dir / "module").string(), (dir / "p.LD7z").string(), &error);
  const double packSeconds = Seconds(t1);
  t1 = std::chrono::steady_clock::now();
  const bool unpacked = archive.Unpack((dir / "p.LD7z").string(), (dir / "out").string(), &error);
  const double unpackSeconds = Seconds(t1);
  // The folder is removed before the results are checked, so a failure leaves no files behind.
  fs::remove_all(dir);
  if (!packed || !unpacked) {
    std::printf("archive failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("project archive of %.0f MiB: pack %.1f MiB/s, unpack %.1f MiB/s\n", mib,
              mib / packSeconds, mib / unpackSeconds);
  std::printf("system-variable changes: %llu of %llu delivered on the main loop in %.3f s\n",
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(kWrites),
              eventSeconds);
  // Events per second, counting only delivered changes: for example, 200000 in 0.5 s prints
  // 400000.
  std::printf("storage_sysvar_events_per_s %.0f\n", delivered / eventSeconds);
  // The figure is printed even when changes are missing, but the exit status is then 1.
  return delivered == kWrites ? 0 : 1;
}
