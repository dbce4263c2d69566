// Listener lists called outside their lock: a listener unregisters itself or
// another one from inside its call, registers a new one, and a remove from
// another thread waits for a call in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "host/ListenerList.h"

namespace {

using Fn = std::function<void(int)>;
using namespace std::chrono_literals;

// Runs AFn on its own thread; false when it has not returned within 10 s (a deadlock).
bool ReturnsInTime(std::function<void()> AFn) {
  auto done = std::async(std::launch::async, std::move(AFn));
  return done.wait_for(10s) == std::future_status::ready;
}

TEST(ListenerList, ListenerRemovingItselfIsCalledOnceAndOthersStillRun) {
  TListenerList<Fn> list;
  int self = 0, other = 0;
  int32_t selfId = 0;
  selfId = list.Add([&](int) {
    ++self;
    EXPECT_TRUE(list.Remove(selfId));
  });
  list.Add([&](int) { ++other; });
  ASSERT_TRUE(ReturnsInTime([&] {
    list.Call([](const Fn& f) { f(1); });
    list.Call([](const Fn& f) { f(2); });
  }));
  EXPECT_EQ(self, 1);
  EXPECT_EQ(other, 2);
  EXPECT_EQ(list.Count(), 1u);
}

TEST(ListenerList, ListenerRemovedByAnEarlierOneInTheSameCallIsSkipped) {
  TListenerList<Fn> list;
  int second = 0;
  int32_t secondId = 0;
  list.Add([&](int) { list.Remove(secondId); });
  secondId = list.Add([&](int) { ++second; });
  ASSERT_TRUE(ReturnsInTime([&] { list.Call([](const Fn& f) { f(0); }); }));
  EXPECT_EQ(second, 0);
}

TEST(ListenerList, ListenerAddedInsideACallIsCalledFromTheNextCallOn) {
  TListenerList<Fn> list;
  int added = 0;
  bool once = false;
  list.Add([&](int) {
    if (once) return;
    once = true;
    list.Add([&](int) { ++added; });
  });
  ASSERT_TRUE(ReturnsInTime([&] {
    list.Call([](const Fn& f) { f(0); });
    EXPECT_EQ(added, 0);
    list.Call([](const Fn& f) { f(0); });
  }));
  EXPECT_EQ(added, 1);
}

TEST(ListenerList, ClearFromInsideACallEndsTheRound) {
  TListenerList<Fn> list;
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    list.Add([&](int) {
      ++calls;
      list.Clear();
    });
  }
  ASSERT_TRUE(ReturnsInTime([&] { list.Call([](const Fn& f) { f(0); }); }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(ListenerList, RemoveFromAnotherThreadWaitsForTheCallInProgress) {
  TListenerList<Fn> list;
  std::promise<void> entered;
  std::atomic<bool> release{false}, finished{false};
  const int32_t id = list.Add([&](int) {
    entered.set_value();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished.store(true);
  });
  std::thread caller([&] { list.Call([](const Fn& f) { f(0); }); });
  entered.get_future().wait();
  auto removed = std::async(std::launch::async, [&] {
    const bool r = list.Remove(id);
    // The listener's object may be freed now: its call must be over.
    EXPECT_TRUE(finished.load());
    return r;
  });
  EXPECT_EQ(removed.wait_for(100ms), std::future_status::timeout);
  release.store(true);
  EXPECT_TRUE(removed.get());
  caller.join();
}

TEST(ListenerList, UniqueItemsAreRemovedByValue) {
  struct Item {
    int code = 0;
    bool operator==(const Item& o) const { return code == o.code; }
  };
  TListenerList<Item> list;
  EXPECT_TRUE(list.AddUnique(Item{1}));
  EXPECT_FALSE(list.AddUnique(Item{1}));
  EXPECT_TRUE(list.AddUnique(Item{2}));
  EXPECT_TRUE(list.RemoveItem(Item{1}));
  EXPECT_FALSE(list.RemoveItem(Item{1}));
  std::vector<int> seen;
  list.Call([&](const Item& i) { seen.push_back(i.code); });
  EXPECT_EQ(seen, std::vector<int>{2});
}

// Calls from several threads while listeners come and go: no call of a
// listener starts after its Remove returned.
TEST(ListenerList, ConcurrentCallsAndRemovesNeverCallARemovedListener) {
  TListenerList<Fn> list;
  std::atomic<bool> stop{false};
  std::atomic<int> lateCalls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) list.Call([](const Fn& f) { f(0); });
    });
  }
  for (int round = 0; round < 300; ++round) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    const int32_t id = list.Add([gone, &lateCalls](int) {
      if (gone->load()) ++lateCalls;
    });
    std::this_thread::yield();
    list.Remove(id);
    gone->store(true);
  }
  stop.store(true);
  for (auto& t : callers) t.join();
  EXPECT_EQ(lateCalls.load(), 0);
}

}  // namespace
