// The host's main loop: posted calls in order, timers on the tick counter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lomhost/services/LomHostServices.h"

namespace lomhost {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, TimersStepWithTheManualClock) {
  HostServices host;
  // Timers run against a clock that moves only through AdvanceClockMs, so each RunPending below
  // sees an exact time.
  host.UseManualClock(true, 1000);
  MainLoop& loop = host.Loop();
  std::vector<int> order;
  int ticks = 0;
  const uint32_t id = loop.StartTimer(10, [&] { ++ticks; });
  EXPECT_NE(id, 0u);
  loop.Post([&] { order.push_back(1); });
  loop.Post([&] { order.push_back(2); });
  // RunPending returns the number of posted calls it ran. They run in posting order, and the timer
  // is not yet due.
  EXPECT_EQ(loop.RunPending(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  host.AdvanceClockMs(9);
  loop.RunPending();
  EXPECT_EQ(ticks, 0) << "not before its interval";
  host.AdvanceClockMs(1);
  loop.RunPending();
  EXPECT_EQ(ticks, 1);
  // The timer started at time t, so it was first due at t+10. At t+45 it is called once, and the
  // next call is due 10 ms after that late one, at t+55, as the next two steps show.
  host.AdvanceClockMs(35);  // three periods missed: one call, then back in step
  loop.RunPending();
  EXPECT_EQ(ticks, 2);
  host.AdvanceClockMs(9);
  loop.RunPending();
  EXPECT_EQ(ticks, 2);
  host.AdvanceClockMs(1);
  loop.RunPending();
  EXPECT_EQ(ticks, 3);

  loop.StopTimer(id);
  host.AdvanceClockMs(100);
  loop.RunPending();
  EXPECT_EQ(ticks, 3);
}

TEST(MainLoop, OwnThreadRunsCallsAndStopsTimersForGood) {
  HostServices host;
  MainLoop& loop = host.Loop();
  ASSERT_TRUE(loop.Start());
  EXPECT_FALSE(loop.Start());
  EXPECT_FALSE(loop.IsMainThread());
  std::atomic<bool> onMain{false};
  std::atomic<int> ticks{0};
  ASSERT_TRUE(loop.Post([&] { onMain.store(loop.IsMainThread()); }));
  // The sleep in each call widens the window in which StopTimer has to wait for a call still
  // running.
  const uint32_t id = loop.StartTimer(2, [&] {
    ticks.fetch_add(1);
    std::this_thread::sleep_for(1ms);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The 20 s deadline keeps a broken loop from hanging the test. The wait further down shares it.
  while (ticks.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(onMain.load());
  loop.StopTimer(id);  // waits for a call in progress
  const int after = ticks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), after);
  // A timer stopping itself from its own call does not wait for itself.
  std::atomic<int> once{0};
  std::atomic<uint32_t> self{0};
  self.store(loop.StartTimer(1, [&] {
    while (self.load() == 0) std::this_thread::yield();
    once.fetch_add(1);
    loop.StopTimer(self.load());
  }));
  while (once.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The extra wait gives a timer that failed to stop the time to fire again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(once.load(), 1);
  loop.Stop();
  EXPECT_FALSE(loop.Post([] {})) << "a stopped loop refuses calls";
}

TEST(MainLoop, QueueIsBounded) {
  MainLoop loop([] { return uint64_t{0}; }, 3);
  int n = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(loop.Post([&] { ++n; }));
  // With the limit of 3 passed to the constructor, the fourth Post is refused while the queue is
  // full, and none of the posted calls has run.
  EXPECT_FALSE(loop.Post([&] { ++n; }));
  EXPECT_EQ(loop.RunPending(), 3u);
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace lomhost
