/*
 * Checks TDiagSystemInfo, a fixed ring of kNodeCount nodes: AddSystemInfo queues a text with a
 * level and a tick-count time stamp, and GetSystemInfo copies the oldest queued message into a
 * TInfoNode, or returns false when none is queued. A full ring refuses new messages instead of
 * overwriting old ones. The tests cover order, a full ring, many wrap-arounds, and one writer
 * thread handing messages to one reader thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/HostServices.h"
#include "uds/DiagSystemInfo.h"

namespace {

TEST(DiagSystemInfo, MessagesComeOutInOrderWithLevelAndTime) {
  TDiagSystemInfo ring;
  TInfoNode node;
  // An empty ring hands out nothing and reports false.
  EXPECT_FALSE(ring.GetSystemInfo(node));

  // The two tick readings bracket both adds, so each time stamp must lie between them.
  const uint64_t before = GetTickCountMs();
  EXPECT_TRUE(ring.AddSystemInfo("first", 1));
  EXPECT_TRUE(ring.AddSystemInfo("second", 5));
  const uint64_t after = GetTickCountMs();

  ASSERT_TRUE(ring.GetSystemInfo(node));
  EXPECT_EQ(node.FMessage, "first");
  EXPECT_EQ(node.FLevel, 1);
  // FIndex is the slot the message sat in, so the first message is in slot 0 and the second in
  // slot 1.
  EXPECT_EQ(node.FIndex, 0);
  EXPECT_GE(node.FTimeStamp, before);
  EXPECT_LE(node.FTimeStamp, after);
  // The copy handed out carries no link to another node.
  EXPECT_EQ(node.FNext, nullptr);

  ASSERT_TRUE(ring.GetSystemInfo(node));
  EXPECT_EQ(node.FMessage, "second");
  EXPECT_EQ(node.FLevel, 5);
  EXPECT_EQ(node.FIndex, 1);
  EXPECT_FALSE(ring.GetSystemInfo(node));
}

TEST(DiagSystemInfo, FullRingDropsNewMessagesUntilOneIsRead) {
  TDiagSystemInfo ring;
  // Only kNodeCount - 1 messages fit; with a kNodeCount of 8, seven adds succeed and the eighth is
  // refused.
  const int capacity = TDiagSystemInfo::kNodeCount - 1;
  for (int i = 0; i < capacity; ++i) {
    ASSERT_TRUE(ring.AddSystemInfo("m" + std::to_string(i), 4)) << i;
  }
  EXPECT_FALSE(ring.AddSystemInfo("dropped", 4));
  EXPECT_FALSE(ring.AddSystemInfo("dropped too", 4));

  TInfoNode node;
  ASSERT_TRUE(ring.GetSystemInfo(node));
  EXPECT_EQ(node.FMessage, "m0");
  // Reading one message frees exactly one node, so only one further add succeeds.
  EXPECT_TRUE(ring.AddSystemInfo("late", 2));  // one node free again
  EXPECT_FALSE(ring.AddSystemInfo("dropped again", 4));

  for (int i = 1; i < capacity; ++i) {
    ASSERT_TRUE(ring.GetSystemInfo(node));
    ASSERT_EQ(node.FMessage, "m" + std::to_string(i));
  }
  ASSERT_TRUE(ring.GetSystemInfo(node));
  EXPECT_EQ(node.FMessage, "late");
  EXPECT_EQ(node.FLevel, 2);
  EXPECT_FALSE(ring.GetSystemInfo(node));
}

TEST(DiagSystemInfo, WrapsAroundTheRingManyTimes) {
  TDiagSystemInfo ring;
  TInfoNode node;
  // Adding and then reading each message at once keeps at most one message queued while the slots
  // go round three times and stop seven slots further on; FIndex follows i % kNodeCount, so
  // message kNodeCount lands in slot 0 again.
  for (int i = 0; i < 3 * TDiagSystemInfo::kNodeCount + 7; ++i) {
    ASSERT_TRUE(ring.AddSystemInfo(std::to_string(i), i % 5 + 1));
    ASSERT_TRUE(ring.GetSystemInfo(node));
    ASSERT_EQ(node.FMessage, std::to_string(i));
    ASSERT_EQ(node.FIndex, i % TDiagSystemInfo::kNodeCount);
  }
  EXPECT_FALSE(ring.GetSystemInfo(node));
}

TEST(DiagSystemInfo, WriterAndReaderThreadsHandOverEveryMessage) {
  TDiagSystemInfo ring;
  constexpr int kCount = 20000;
  // The deadline keeps a stalled handover from hanging the test: whichever side sees it first sets
  // timedOut, and the other side then stops too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> timedOut{false};

  // The writer retries a dropped message, so every message must arrive in order.
  std::thread writer([&] {
    for (int i = 0; i < kCount && !timedOut.load(); ++i) {
      const std::string text = "msg" + std::to_string(i);
      while (!ring.AddSystemInfo(text, i % 5 + 1)) {
        if (std::chrono::steady_clock::now() > deadline) {
          timedOut.store(true);
          return;
        }
        std::this_thread::yield();
      }
    }
  });

  int received = 0;
  int outOfOrder = 0;
  TInfoNode node;
  while (received < kCount && !timedOut.load()) {
    if (ring.GetSystemInfo(node)) {
      // Text and level are both derived from the message number, so any loss, repeat or reordering
      // counts here.
      if (node.FMessage != "msg" + std::to_string(received) || node.FLevel != received % 5 + 1) {
        ++outOfOrder;
      }
      ++received;
    } else if (std::chrono::steady_clock::now() > deadline) {
      timedOut.store(true);
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_FALSE(timedOut.load());
  EXPECT_EQ(received, kCount);
  EXPECT_EQ(outOfOrder, 0);
  // Once all messages are read, nothing may be left over.
  EXPECT_FALSE(ring.GetSystemInfo(node));
}

}  // namespace
