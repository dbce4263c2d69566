// The simulated DoIP entity under a flood on loopback: one tester sends requests as
// fast as it can and never reads its answers (reconnecting whenever it is closed),
// while four well-behaved testers run ReadDataByIdentifier round trips.
//   doip_flood_round_trips_per_s: answered round trips per second of the four together;
//   doip_flood_peak_buffered_kib: most memory the entity held for all connections;
//   doip_flood_peak_rss_kib: peak resident set of the whole process (entity and testers).
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/DoipLoad.h"

int main() {
  ecusim::UdsServer server;
  ecusim::DoipEntityConfig cfg;
  cfg.port = 0;
  cfg.udpDiscovery = false;
  cfg.maxTesters = 5;
  const uint64_t rssBefore = ecusim::PeakRssKib();
  ecusim::DoipEntity entity(server, cfg);
  constexpr uint32_t kRoundTrips = 2000;
  std::vector<ecusim::DoipRoundTrips> results(4);
  double seconds = 0;
  uint64_t flooded = 0;
  {
    ecusim::DoipFlooder flood(entity.Port(), 0x0E90, 0xE400, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> testers;
    for (int i = 0; i < 4; ++i) {
      testers.emplace_back([&, i] {
        results[static_cast<size_t>(i)] = ecusim::RunDoipRoundTrips(
            entity.Port(), static_cast<uint16_t>(0x0E80 + i), 0xE400, kRoundTrips, 3000);
      });
    }
    for (auto& t : testers) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    flooded = flood.BytesSent();
    flood.Stop();
  }
  uint32_t answered = 0, failed = 0;
  for (const auto& r : results) {
    answered += r.answered;
    failed += r.failed;
  }
  const auto stats = entity.Stats();
  std::printf("flood: %.1f MiB sent, %llu connections closed over budget; testers: %u answered, "
              "%u failed in %.2f s\n",
              static_cast<double>(flooded) / (1024.0 * 1024.0),
              static_cast<unsigned long long>(stats.connectionsOverBudget), answered, failed,
              seconds);
  std::printf("peak resident set before the entity %llu KiB\n",
              static_cast<unsigned long long>(rssBefore));
  std::printf("doip_flood_round_trips_per_s %.0f\n", answered / seconds);
  std::printf("doip_flood_peak_buffered_kib %.0f\n",
              static_cast<double>(stats.peakBufferedBytes) / 1024.0);
  std::printf("doip_flood_peak_rss_kib %llu\n",
              static_cast<unsigned long long>(ecusim::PeakRssKib()));
  return failed == 0 ? 0 : 1;
}
