// Four threads post into one window's message log for one second while the main
// thread refreshes every 50 ms. Posting never waits; a line meeting a full ring and
// a busy lock is dropped and counted. The same for the trace of diagnostic messages.
// Last line: "trace_post_per_s <message-log posts per second, all threads>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ui/trace/MessageLog.h"
#include "ui/trace/TraceLog.h"

namespace {
constexpr int kThreads = 4;

template <typename TPost, typename TRefresh>
double PostsPerSecond(TPost APost, TRefresh ARefresh, uint64_t* AShown) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> posts{0};
  std::vector<std::thread> posters;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) APost(t, n++);
      }
      posts.fetch_add(n);
    });
  *AShown = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    *AShown += ARefresh();
  }
  stop = true;
  for (auto& p : posters) p.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *AShown += ARefresh();
  return static_cast<double>(posts.load()) / s;
}
}  // namespace

int main() {
  TUDSSystemMessageLog log(TUDSSystemMessageLog::MAX_CAPACITY);
  uint64_t shown = 0;
  const double logRate = PostsPerSecond(
      [&](int t, uint64_t n) {
        log.LogMsg("Tx 7E0: 22 F1 90 read VIN, thread " + std::to_string(t) + " #" + std::to_string(n),
                   TTraceClock::now(), 5);
      },
      [&] { return log.Refresh(); }, &shown);
  std::printf("message log: %.0f posts/s from %d threads; %llu rows shown, %llu oldest dropped, "
              "%llu new dropped\n",
              logRate, kThreads, static_cast<unsigned long long>(shown),
              static_cast<unsigned long long>(log.DroppedOldest()),
              static_cast<unsigned long long>(log.DroppedNew()));

  TISO15765TraceLog trace;
  // Each post copies this entry and sets its time and identifier.
  TUDSTraceLine request;
  request.FComment = "Read VIN";
  request.FDirection = "Tx";
  request.FData = {0x22, 0xF1, 0x90};
  request.FDataLength = 3;
  const double traceRate = PostsPerSecond(
      [&](int t, uint64_t n) {
        TUDSTraceLine e = request;
        e.FTimeStamp = n;
        e.FIdentifier = 0x7E0u + static_cast<uint32_t>(t);
        trace.LogMsg(std::move(e));
      },
      [&] { return trace.Refresh(); }, &shown);
  std::printf("trace: %.0f posts/s from %d threads; %llu rows shown, %llu oldest dropped\n", traceRate,
              kThreads, static_cast<unsigned long long>(shown),
              static_cast<unsigned long long>(trace.DroppedOldest()));
  std::printf("trace_post_per_s %.0f\n", logRate);
  return 0;
}
