// Delivery, echo, threading, queueing, detach and timing of the virtual bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lomhost/services/VirtualCanBus.h"

namespace lomhost {
namespace {

using namespace std::chrono_literals;

TLIBCANFD Frame(int32_t AId, uint8_t AChannel = 0, uint8_t AFirstByte = 0, bool AExt = false) {
  TLIBCANFD f{};
  f.FIdxChn = AChannel;
  f.FIdentifier = AId;
  f.SetStd(!AExt);
  f.FDLC = 8;
  f.FData[0] = AFirstByte;
  return f;
}

// Collects what one node's handler sees.
struct Recorder {
  struct Seen {
    TLIBCANFD frame;
    std::thread::id thread;
    bool onBusThread;
    uint64_t deliveredUs;
  };

  VirtualCanBus::Handler Handler(VirtualCanBus& ABus) {
    return [this, &ABus](const TLIBCANFD& AFrame) {
      Seen s{AFrame, std::this_thread::get_id(), ABus.IsBusThread(), ABus.NowUs()};
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t ACount, std::chrono::milliseconds ATimeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, ATimeout, [&] { return seen.size() >= ACount; });
  }
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

TEST(VirtualCanBus, EchoToSenderAndCopiesToEveryOtherNode) {
  VirtualCanBus bus(2);
  Recorder ra, rb, rc;
  auto a = bus.Attach("a", ra.Handler(bus));
  auto b = bus.Attach("b", rb.Handler(bus));
  auto c = bus.Attach("c", rc.Handler(bus));
  EXPECT_EQ(a->Name(), "a");

  TLIBCANFD f = Frame(0x7E0, 1, 0x42);
  f.SetTX(true);  // flags of the caller's record do not leak into delivery
  f.SetError(true);
  const uint64_t before = bus.NowUs();
  ASSERT_TRUE(a->Transmit(f));
  ASSERT_TRUE(bus.Flush());
  const uint64_t after = bus.NowUs();

  for (Recorder* r : {&ra, &rb, &rc}) {
    const auto seen = r->Snapshot();
    ASSERT_EQ(seen.size(), 1u);
    const TLIBCANFD& got = seen[0].frame;
    EXPECT_EQ(got.GetTX(), r == &ra);
    EXPECT_FALSE(got.GetError());
    EXPECT_EQ(got.FIdentifier, 0x7E0);
    EXPECT_EQ(got.FIdxChn, 1);
    EXPECT_EQ(got.FData[0], 0x42);
    EXPECT_GE(got.FTimeUs, before);
    EXPECT_LE(got.FTimeUs, after);
  }

  // A foreign frame is echoed to the node it is attributed to, and to no one else.
  bus.InjectExternal(Frame(0x7E8, 0, 0x01), b.get());
  bus.InjectExternal(Frame(0x7E9, 0, 0x02), nullptr);
  EXPECT_FALSE(bus.InjectExternal(Frame(0x7EA, 7, 0x03), nullptr));  // no such channel
  EXPECT_EQ(bus.ExternalDropped(), 1u);
  ASSERT_TRUE(bus.Flush());
  const auto seenA = ra.Snapshot();
  const auto seenB = rb.Snapshot();
  ASSERT_EQ(seenA.size(), 3u);
  ASSERT_EQ(seenB.size(), 3u);
  EXPECT_FALSE(seenA[1].frame.GetTX());
  EXPECT_TRUE(seenB[1].frame.GetTX());
  EXPECT_FALSE(seenB[2].frame.GetTX());
  EXPECT_EQ(bus.Stats(0).frames, 2u);
  EXPECT_EQ(bus.Stats(1).frames, 1u);
}

// Several threads transmit; every handler call comes from the one bus thread,
// each sender's frames keep their order and time stamps never go back.
TEST(VirtualCanBus, OneBusThreadCallsAllHandlersInOrder) {
  VirtualCanBus bus(2);
  Recorder r1, r2, r3;
  auto n1 = bus.Attach("n1", r1.Handler(bus));
  auto n2 = bus.Attach("n2", r2.Handler(bus));
  auto n3 = bus.Attach("n3", r3.Handler(bus));
  constexpr int kFrames = 300;
  auto send = [](VirtualCanBus::Node* ANode, int32_t AId) {
    for (int i = 0; i < kFrames; ++i) {
      TLIBCANFD f = Frame(AId, static_cast<uint8_t>(i % 2));
      f.FData[0] = static_cast<uint8_t>(i);
      f.FData[1] = static_cast<uint8_t>(i >> 8);
      while (!ANode->Transmit(f)) std::this_thread::yield();
    }
  };
  std::thread t1(send, n1.get(), 0x100);
  std::thread t2(send, n2.get(), 0x200);
  t1.join();
  t2.join();
  ASSERT_TRUE(bus.Flush());

  std::set<std::thread::id> threads;
  for (Recorder* r : {&r1, &r2, &r3}) {
    const auto seen = r->Snapshot();
    ASSERT_EQ(seen.size(), 2u * kFrames);
    int next[2] = {0, 0};
    uint64_t lastUs = 0;
    for (const auto& s : seen) {
      threads.insert(s.thread);
      EXPECT_TRUE(s.onBusThread);
      const int sender = s.frame.FIdentifier == 0x100 ? 0 : 1;
      EXPECT_EQ(s.frame.FData[0] | (s.frame.FData[1] << 8), next[sender]++);
      EXPECT_GE(s.frame.FTimeUs, lastUs);
      lastUs = s.frame.FTimeUs;
    }
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(bus.IsBusThread());
}

TEST(VirtualCanBus, TransmitRefusals) {
  VirtualCanBus bus(2);
  Recorder r;
  auto node = bus.Attach("n", r.Handler(bus));
  // A slow channel keeps frames waiting long enough to fill the queue.
  bus.SetTiming(0, {1000, 0});
  bus.SetQueueDepth(3);
  EXPECT_TRUE(node->Transmit(Frame(0x100)));
  EXPECT_TRUE(node->Transmit(Frame(0x101)));
  EXPECT_TRUE(node->Transmit(Frame(0x102)));
  EXPECT_FALSE(node->Transmit(Frame(0x103))) << "queue of 3 is full";
  EXPECT_FALSE(node->Transmit(Frame(0x100, 2))) << "channel 2 does not exist";
  EXPECT_FALSE(node->Transmit(Frame(0x800, 1))) << "standard id out of range";
  TLIBCANFD fdRemote = Frame(0x100, 1);
  fdRemote.SetIsFD(true);
  fdRemote.SetData(false);
  EXPECT_FALSE(node->Transmit(fdRemote)) << "CAN FD has no remote frames";

  // Another node has its own queue.
  auto other = bus.Attach("other", nullptr);
  EXPECT_TRUE(other->Transmit(Frame(0x100, 1)));

  node->Detach();
  EXPECT_FALSE(node->Transmit(Frame(0x100, 1))) << "detached";
}

TEST(VirtualCanBus, QueueSpaceReturnsAfterDelivery) {
  VirtualCanBus bus(1);
  auto node = bus.Attach("n", nullptr);
  bus.SetQueueDepth(2);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(bus.Flush());
    EXPECT_TRUE(node->Transmit(Frame(0x100)));
    EXPECT_TRUE(node->Transmit(Frame(0x100)));
  }
}

// Detach waits for a handler call in progress and no call follows it.
// Frames from outside beyond the queue's depth are refused and counted while the bus
// thread is held up, and the queued ones are still delivered afterwards.
TEST(VirtualCanBus, OutsideFramesBeyondTheQueueAreDropped) {
  VirtualCanBus bus(1);
  bus.SetExternalQueueDepth(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  std::atomic<int> calls{0};
  auto slow = bus.Attach("slow", [&](const TLIBCANFD&) {
    entered = true;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 5s, [&] { return release; });
    calls++;
  });
  ASSERT_TRUE(bus.InjectExternal(Frame(0x100), nullptr));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);  // the bus thread holds the first frame in the handler
  EXPECT_TRUE(bus.InjectExternal(Frame(0x101), nullptr));
  EXPECT_TRUE(bus.InjectExternal(Frame(0x102), nullptr));
  EXPECT_FALSE(bus.InjectExternal(Frame(0x103), nullptr));
  EXPECT_EQ(bus.ExternalDropped(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(calls, 3);
}

TEST(VirtualCanBus, DetachWaitsForRunningHandler) {
  VirtualCanBus bus(1);
  std::atomic<bool> inHandler{false};
  std::atomic<bool> entered{false};
  std::atomic<int> calls{0};
  auto slow = bus.Attach("slow", [&](const TLIBCANFD&) {
    inHandler = true;
    entered = true;
    calls++;
    std::this_thread::sleep_for(50ms);
    inHandler = false;
  });
  auto sender = bus.Attach("sender", nullptr);
  ASSERT_TRUE(sender->Transmit(Frame(0x100)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);
  slow->Detach();
  EXPECT_FALSE(inHandler) << "Detach returned while the handler was still running";
  const int callsAtDetach = calls;
  ASSERT_TRUE(sender->Transmit(Frame(0x101)));
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(calls, callsAtDetach);
}

TEST(VirtualCanBus, DetachFromOwnHandlerAndByDroppingTheNode) {
  VirtualCanBus bus(1);
  std::atomic<int> selfCalls{0};
  std::shared_ptr<VirtualCanBus::Node> self;
  self = bus.Attach("self", [&](const TLIBCANFD&) {
    selfCalls++;
    self->Detach();  // on the bus thread: must not wait for itself
  });
  std::atomic<int> droppedCalls{0};
  auto dropped = bus.Attach("dropped", [&](const TLIBCANFD&) { droppedCalls++; });
  auto sender = bus.Attach("sender", nullptr);

  ASSERT_TRUE(sender->Transmit(Frame(0x100)));
  ASSERT_TRUE(bus.Flush());
  dropped.reset();
  ASSERT_TRUE(sender->Transmit(Frame(0x101)));
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(droppedCalls, 1);
}

TEST(VirtualCanBus, FlushFromHandlerDoesNotDeadlock) {
  VirtualCanBus bus(1);
  std::atomic<int> result{-1};
  auto node = bus.Attach("n", [&](const TLIBCANFD&) { result = bus.Flush(100) ? 1 : 0; });
  ASSERT_TRUE(node->Transmit(Frame(0x100)));
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(result, 0);
}

// Destroying the bus with frames still queued neither blocks nor delivers
// anything afterwards; a node that outlives the bus refuses frames.
TEST(VirtualCanBus, DestructionStopsDelivery) {
  std::atomic<bool> destroying{false};
  std::atomic<int> lateCalls{0};
  auto bus = std::make_unique<VirtualCanBus>(1);
  bus->SetTiming(0, {2000, 0});  // each frame takes about 60 ms
  auto survivor = bus->Attach("n", [&](const TLIBCANFD&) {
    if (destroying) lateCalls++;
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(survivor->Transmit(Frame(0x100 + i)));
  const auto start = std::chrono::steady_clock::now();
  destroying = true;
  bus.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "destructor waited for the queue";
  EXPECT_EQ(lateCalls, 0);
  EXPECT_FALSE(survivor->Transmit(Frame(0x100)));
  survivor->Detach();
}

// With the timing model, frames that wait while the wire is busy go out by
// arbitration (lowest value first), back to back, each stamped with its end
// and delivered no earlier than that end.
TEST(VirtualCanBus, TimingModelArbitratesAndPacksFrames) {
  VirtualCanBus bus(1);
  Recorder rec;
  auto listener = bus.Attach("listener", rec.Handler(bus));
  auto blocker = bus.Attach("blocker", nullptr);
  auto a = bus.Attach("a", nullptr);
  auto b = bus.Attach("b", nullptr);
  auto c = bus.Attach("c", nullptr);
  auto d = bus.Attach("d", nullptr);

  // 500 bit/s: the first frame holds the wire for about a quarter of a second,
  // ample time to queue the others while it is being sent.
  bus.SetTiming(0, {500, 0});
  ASSERT_TRUE(blocker->Transmit(Frame(0x000)));
  ASSERT_TRUE(a->Transmit(Frame(0x300)));
  ASSERT_TRUE(b->Transmit(Frame(0x100)));
  ASSERT_TRUE(c->Transmit(Frame(0x200)));
  ASSERT_TRUE(d->Transmit(Frame(0x100 << 18, 0, 0, true)));  // extended, base id 0x100
  // Everything after the first frame runs fast.
  const CanTiming fast{1000000, 0};
  bus.SetTiming(0, fast);
  ASSERT_TRUE(rec.WaitFor(5));

  const auto seen = rec.Snapshot();
  ASSERT_EQ(seen.size(), 5u);
  const int32_t order[] = {0x000, 0x100, 0x100 << 18, 0x200, 0x300};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i].frame.FIdentifier, order[i]) << "position " << i;
  EXPECT_TRUE(seen[1].frame.GetStd());
  EXPECT_FALSE(seen[2].frame.GetStd());
  for (size_t i = 1; i < 5; ++i) {
    const uint64_t durUs = FrameDurationNs(seen[i].frame, fast) / 1000;
    const uint64_t gapUs = seen[i].frame.FTimeUs - seen[i - 1].frame.FTimeUs;
    EXPECT_NEAR(static_cast<double>(gapUs), static_cast<double>(durUs), 1.0) << "position " << i;
  }
  for (const auto& s : seen) EXPECT_GE(s.deliveredUs, s.frame.FTimeUs);

  // The statistics see one busy stretch without gaps.
  const ChannelStats st = bus.Stats(0);
  EXPECT_EQ(st.frames, 5u);
  EXPECT_NEAR(static_cast<double>(st.lastEndUs - st.firstStartUs), st.busyNs / 1000.0, 2.0);
  const uint64_t firstDurNs = FrameDurationNs(seen[0].frame, {500, 0});
  EXPECT_EQ(st.lastEndUs, seen[4].frame.FTimeUs);
  EXPECT_NEAR(static_cast<double>(st.firstStartUs),
              static_cast<double>(seen[0].frame.FTimeUs) - firstDurNs / 1000.0, 1.0);
}

// N frames queued at once occupy the wire for exactly the sum of their
// lengths, however late the bus thread wakes.
TEST(VirtualCanBus, BackToBackFramesLeaveNoGaps) {
  VirtualCanBus bus(2);
  auto blocker = bus.Attach("blocker", nullptr);
  auto sender = bus.Attach("sender", nullptr);
  bus.SetTiming(1, {500, 0});
  ASSERT_TRUE(blocker->Transmit(Frame(0x000, 1)));
  constexpr int kFrames = 40;
  const CanTiming timing{500000, 2000000};
  uint64_t sumNs = 0;
  for (int i = 0; i < kFrames; ++i) {
    TLIBCANFD f = Frame(0x7E0, 1, static_cast<uint8_t>(i));
    f.SetIsFD(true);
    f.SetIsBRS(true);
    f.FDLC = 15;
    f.FData[10] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(sender->Transmit(f));
    sumNs += FrameDurationNs(f, timing);
  }
  bus.SetTiming(1, timing);
  ASSERT_TRUE(bus.Flush());
  const ChannelStats st = bus.Stats(1);
  EXPECT_EQ(st.frames, kFrames + 1u);
  const uint64_t blockerNs = FrameDurationNs(Frame(0x000, 1), {500, 0});
  EXPECT_NEAR(static_cast<double>(st.busyNs), static_cast<double>(sumNs + blockerNs), 1.0);
  EXPECT_NEAR(static_cast<double>(st.lastEndUs - st.firstStartUs), (sumNs + blockerNs) / 1000.0,
              2.0);
  EXPECT_EQ(bus.Stats(0).frames, 0u);

  bus.ResetStats();
  EXPECT_EQ(bus.Stats(1).frames, 0u);
  EXPECT_EQ(bus.Stats(1).busyNs, 0u);
}

}  // namespace
}  // namespace lomhost
