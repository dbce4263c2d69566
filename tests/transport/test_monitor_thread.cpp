// The monitor thread sleeps until its event's next deadline or a wake-up. The
// idle sleep lasts seconds, so each check below fails by seconds if a wake-up
// is lost; the bounds leave a wide margin for a busy machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "transport/TPMonitorThread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPrompt = std::chrono::milliseconds(2000);
static_assert(TTPMonitorThread::kMaxIdleSleepMs >= 4000, "an idle sleep must outlast kPrompt");

bool WaitForRuns(const TTPMonitorThread& AThread, uint64_t ARuns) {
  const auto until = Clock::now() + kPrompt;
  while (AThread.RunCount() < ARuns) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MonitorThread, StopWakesAnIdleThreadAtOnce) {
  TTPMonitorThread t(TTPMonitorThread::TTimedEvent([] { return TTPMonitorThread::kNoDeadline; }));
  ASSERT_TRUE(WaitForRuns(t, 1));
  const auto t0 = Clock::now();
  t.StopExecute();
  EXPECT_LT(Clock::now() - t0, kPrompt);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.RunCount(), 1u);
}

TEST(MonitorThread, WakeRunsAnIdleThreadAgain) {
  TTPMonitorThread t(TTPMonitorThread::TTimedEvent([] { return TTPMonitorThread::kNoDeadline; }));
  ASSERT_TRUE(WaitForRuns(t, 1));
  for (uint64_t i = 2; i <= 4; ++i) {
    t.Wake();
    EXPECT_TRUE(WaitForRuns(t, i)) << "wake-up " << i;
  }
}

TEST(MonitorThread, WakeWhileTheEventRunsIsNotLost) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  TTPMonitorThread t(TTPMonitorThread::TTimedEvent([&] {
    std::unique_lock<std::mutex> g(mu);
    if (!entered) {
      entered = true;
      cv.notify_all();
      cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
    }
    return TTPMonitorThread::kNoDeadline;
  }));
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  t.Wake();  // the event already decided to sleep without a deadline
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitForRuns(t, 2));
  t.StopExecute();
}

TEST(MonitorThread, PeriodicEventKeepsItsPeriod) {
  std::atomic<int> calls{0};
  const auto t0 = Clock::now();
  TTPMonitorThread t([&] { ++calls; }, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.StopExecute();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  const int n = calls.load();
  EXPECT_GE(n, 5);           // ~60 on an idle machine; far more than the idle sleep would give
  EXPECT_LE(n, ms / 5 + 1);  // never more often than the period
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), n);  // nothing after stop
}

}  // namespace
