// The main-loop service on the Qt event loop: posting order from several
// threads, precise timers, stopping a timer from its own call and from another
// thread, refusals after shutdown and above the queue limit.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "lomhost/app/QtMainLoop.h"

using lomhost::QtMainLoop;

TEST(QtMainLoop, RunsPostedCallsOnTheGuiThreadInPostingOrder) {
  QtMainLoop loop;
  EXPECT_TRUE(loop.IsMainThread());
  std::vector<int> order;
  std::atomic<bool> offThread{false};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(loop.Post([&order, &loop, &offThread, i] {
      if (!loop.IsMainThread()) offThread = true;
      order.push_back(i);
    }));
  }
  // A second producer: its calls keep their own order among each other.
  std::thread producer([&] {
    EXPECT_FALSE(loop.IsMainThread());
    for (int i = 100; i < 150; ++i) loop.Post([&order, i] { order.push_back(i); });
  });
  producer.join();
  ASSERT_TRUE(apptest::RunUntil([&] { return order.size() == 100; }));
  EXPECT_FALSE(offThread.load());
  std::vector<int> first, second;
  for (int v : order) (v < 100 ? first : second).push_back(v);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], static_cast<int>(i));
  for (size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i], static_cast<int>(100 + i));
  // The main thread's 50 were posted before the producer started.
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(loop.PendingCount(), 0u);
}

TEST(QtMainLoop, PreciseTimersKeepTheirPeriod) {
  QtMainLoop loop;
  int ticks10 = 0, ticks50 = 0;
  const uint32_t t10 = loop.StartTimer(10, [&] { ++ticks10; });
  const uint32_t t50 = loop.StartTimer(50, [&] { ++ticks50; });
  EXPECT_NE(t10, 0u);
  EXPECT_NE(t10, t50);
  apptest::RunFor(500);
  loop.StopTimer(t10);
  loop.StopTimer(t50);
  // 50 and 10 periods in half a second, with room for a loaded machine (a late
  // tick is not made up, so a starved loop counts fewer, never more).
  EXPECT_GE(ticks10, 30);
  EXPECT_LE(ticks10, 51);
  EXPECT_GE(ticks50, 6);
  EXPECT_LE(ticks50, 10);
  const int frozen = ticks10;
  apptest::RunFor(60);
  EXPECT_EQ(ticks10, frozen);
  EXPECT_EQ(loop.TimerCount(), 0u);
}

TEST(QtMainLoop, TimerStoppedFromItsOwnCallDoesNotRunAgain) {
  QtMainLoop loop;
  int calls = 0;
  uint32_t id = 0;
  id = loop.StartTimer(5, [&] {
    ++calls;
    loop.StopTimer(id);
  });
  apptest::RunFor(80);
  EXPECT_EQ(calls, 1);
}

TEST(QtMainLoop, StopFromAnotherThreadWaitsForARunningCall) {
  QtMainLoop loop;
  std::atomic<bool> inCall{false}, leave{false};
  std::atomic<int> calls{0};
  const uint32_t id = loop.StartTimer(5, [&] {
    ++calls;
    inCall = true;
    while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inCall = false;
  });
  std::atomic<bool> stopped{false};
  std::thread stopper;
  // The timer's first call blocks the GUI thread until the stopper has asked.
  loop.Post([&] {
    stopper = std::thread([&] {
      while (!inCall.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        leave = true;
      });
      loop.StopTimer(id);
      // StopTimer returned: the call in progress has ended.
      EXPECT_FALSE(inCall.load());
      stopped = true;
      release.join();
    });
  });
  ASSERT_TRUE(apptest::RunUntil([&] { return stopped.load(); }));
  stopper.join();
  const int after = calls.load();
  apptest::RunFor(40);
  EXPECT_EQ(calls.load(), after);
}

TEST(QtMainLoop, TimerStartedFromAnotherThreadRunsOnTheGuiThread) {
  QtMainLoop loop;
  std::atomic<int> calls{0};
  std::atomic<bool> onGui{true};
  uint32_t id = 0;
  std::thread starter([&] {
    id = loop.StartTimer(5, [&] {
      if (!loop.IsMainThread()) onGui = false;
      ++calls;
    });
  });
  starter.join();
  ASSERT_TRUE(apptest::RunUntil([&] { return calls.load() >= 3; }));
  loop.StopTimer(id);
  EXPECT_TRUE(onGui.load());
}

TEST(QtMainLoop, RefusesAfterShutdownAndAboveTheQueueLimit) {
  QtMainLoop small(3);
  int ran = 0;
  EXPECT_TRUE(small.Post([&] { ++ran; }));
  EXPECT_TRUE(small.Post([&] { ++ran; }));
  EXPECT_TRUE(small.Post([&] { ++ran; }));
  EXPECT_FALSE(small.Post([&] { ++ran; }));
  EXPECT_FALSE(small.Post(nullptr));
  ASSERT_TRUE(apptest::RunUntil([&] { return ran == 3; }));
  EXPECT_TRUE(small.Post([&] { ++ran; }));  // room again
  small.Shutdown();
  EXPECT_FALSE(small.Post([&] { ++ran; }));
  apptest::RunFor(30);
  EXPECT_EQ(ran, 3);  // the one queued before the shutdown is dropped
}

TEST(QtMainLoop, ACallThatThrowsDoesNotStopTheLoop) {
  QtMainLoop loop;
  bool after = false;
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.Post([&] { after = true; });
  EXPECT_TRUE(apptest::RunUntil([&] { return after; }));
}
