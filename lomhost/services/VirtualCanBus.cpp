#include "lomhost/services/VirtualCanBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "lomhost/services/CanFrameBits.h"

namespace lomhost {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// Longest the bus thread sleeps without a reason to wake; keeps every wait bounded.
constexpr auto kIdleWait = std::chrono::milliseconds(200);

struct NodeCore;

struct Pending {
  TLIBCANFD frame{};
  uint64_t enqueueNs = 0;            // bus time the frame was queued
  uint64_t seq = 0;                  // global queue order
  std::shared_ptr<NodeCore> sender;  // gets the echo; null for foreign frames
};

struct NodeCore {
  NodeCore(std::string AName, VirtualCanBus::Handler AHandler, int AChannels)
      : name(std::move(AName)), handler(std::move(AHandler)), queues(AChannels) {}
  const std::string name;
  const VirtualCanBus::Handler handler;
  std::atomic<bool> attached{true};
  // Guarded by State::mu.
  std::vector<std::deque<Pending>> queues;  // per channel, oldest first
  size_t queued = 0;                        // frames not yet delivered
};

struct Channel {
  CanTiming timing;  // in force from now on
  // Timing changes in bus time (from, timing), oldest first: a frame takes the
  // rates in force when it starts, even if the bus thread picks it later.
  std::vector<std::pair<uint64_t, CanTiming>> history;
  uint64_t wireFreeNs = 0;        // bus time the wire becomes idle
  std::optional<Pending> onWire;  // frame currently being sent (timing model)
  uint64_t startNs = 0;
  uint64_t endNs = 0;
  ChannelStats stats;
  bool started = false;  // stats.firstStartUs is valid
};

using NodeList = std::vector<std::shared_ptr<NodeCore>>;

// Shared by the bus object, its thread and every node handle, so that a node
// that outlives the bus still has something valid to refuse frames with.
struct BusState {
  explicit BusState(int AChannels) : channelCount(AChannels), channels(AChannels) {}

  uint64_t NowNs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  bool OnBusThread() const { return busThread.load() == std::this_thread::get_id(); }

  const int channelCount;
  const Clock::time_point t0 = Clock::now();
  // Wall-clock time at t0: every recording of the bus maps bus time to the same
  // wall-clock time, so that files recorded side by side agree.
  const int64_t wallAtT0Us = TraceStart::Now(0).wallUs;
  std::atomic<std::thread::id> busThread{};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable wake;     // new work for the bus thread
  std::condition_variable flushed;  // a frame was delivered or dropped
  // Guarded by mu.
  bool stop = false;
  std::vector<Channel> channels;
  std::shared_ptr<const NodeList> nodes = std::make_shared<NodeList>();
  std::deque<Pending> external;
  size_t queueDepth = 4096;
  size_t externalDepth = 65536;
  uint64_t externalDropped = 0;
  uint64_t nextSeq = 1;
  std::set<uint64_t> undelivered;

  // Held by the bus thread while it calls handlers; Detach takes it to wait
  // for a call in progress.
  std::mutex deliverMu;

  struct Recording {
    std::string path;
    std::unique_ptr<TraceWriter> writer;
    std::shared_ptr<NodeCore> txNode;  // its frames are Tx; may be null
  };
  std::mutex recordMu;
  std::vector<Recording> recordings;  // guarded by recordMu
};

class NodeHandle final : public VirtualCanBus::Node {
 public:
  NodeHandle(std::shared_ptr<BusState> AState, std::shared_ptr<NodeCore> ACore)
      : state_(std::move(AState)), core_(std::move(ACore)) {}
  // Dropping the last reference detaches the node, so a handler that points
  // into a destroyed owner is never called.
  ~NodeHandle() override { Detach(); }

  bool Transmit(const TLIBCANFD& AFrame) override {
    if (AFrame.FIdxChn >= state_->channelCount) return false;
    if (!ValidateFrame(AFrame, nullptr)) return false;
    Pending p;
    p.frame = AFrame;
    p.frame.SetTX(false);
    p.frame.SetError(false);
    p.sender = core_;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->stop || !core_->attached.load()) return false;
      if (core_->queued >= state_->queueDepth) return false;
      // Stamped under the lock: once the bus thread has seen bus time T, every
      // frame stamped at or before T is already in a queue.
      p.enqueueNs = state_->NowNs();
      p.seq = state_->nextSeq++;
      state_->undelivered.insert(p.seq);
      ++core_->queued;
      core_->queues[AFrame.FIdxChn].push_back(std::move(p));
    }
    state_->wake.notify_one();
    return true;
  }

  void Detach() override {
    if (core_->attached.exchange(false)) {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto list = std::make_shared<NodeList>(*state_->nodes);
      list->erase(std::remove(list->begin(), list->end(), core_), list->end());
      state_->nodes = std::move(list);
      // Frames still waiting never reach the wire.
      for (auto& queue : core_->queues) {
        for (const Pending& p : queue) state_->undelivered.erase(p.seq);
        queue.clear();
      }
      core_->queued = 0;
      state_->flushed.notify_all();
    }
    // Wait for a handler call in progress; on the bus thread that call is our caller.
    if (!state_->OnBusThread()) std::lock_guard<std::mutex> wait(state_->deliverMu);
  }

  const std::string& Name() const override { return core_->name; }
  const std::shared_ptr<NodeCore>& Core() const { return core_; }

 private:
  std::shared_ptr<BusState> state_;
  std::shared_ptr<NodeCore> core_;
};

// One frame the bus thread is about to hand to the nodes.
struct Delivery {
  Pending pending;
  uint64_t stampNs = 0;
  int channel = 0;
  bool timed = false;
  uint64_t startNs = 0;
};

}  // namespace

struct VirtualCanBus::Impl {
  explicit Impl(int AChannels) : state(std::make_shared<BusState>(AChannels)) {}

  std::shared_ptr<BusState> state;
  std::thread thread;

  static void Run(const std::shared_ptr<BusState>& AState);
  static bool PickReady(BusState& AS, Delivery& AOut, uint64_t& AWakeNs);
  static void StartNextFrame(BusState& AS, int AChannel);
  static void Deliver(BusState& AS, const Delivery& AD, const NodeList& ANodes);
  static void CountFrame(BusState& AS, const Delivery& AD);
  static void Finish(BusState& AS, const Delivery& AD);
};

// Puts the winner of arbitration among the waiting frames on the wire.
void VirtualCanBus::Impl::StartNextFrame(BusState& AS, int AChannel) {
  Channel& ch = AS.channels[AChannel];
  std::deque<Pending>* winner = nullptr;
  uint64_t earliest = kNever;
  for (const auto& node : *AS.nodes) {
    auto& q = node->queues[AChannel];
    if (!q.empty()) earliest = std::min(earliest, q.front().enqueueNs);
  }
  if (earliest == kNever) return;
  // Arbitration starts when the wire is free, or when the first frame arrives
  // at an idle wire; only frames queued by then take part.
  const uint64_t t = std::max(ch.wireFreeNs, earliest);
  for (const auto& node : *AS.nodes) {
    auto& q = node->queues[AChannel];
    if (q.empty() || q.front().enqueueNs > t) continue;
    if (winner == nullptr) {
      winner = &q;
      continue;
    }
    const Pending& a = q.front();
    const Pending& b = winner->front();
    const uint64_t ka = ArbitrationKey(a.frame);
    const uint64_t kb = ArbitrationKey(b.frame);
    if (ka < kb || (ka == kb && a.seq < b.seq)) winner = &q;
  }
  ch.onWire = std::move(winner->front());
  winner->pop_front();
  // Changes that took effect at or before t are no longer needed after the
  // newest of them: every later frame starts at t or after.
  CanTiming timing = ch.timing;
  size_t keepFrom = 0;
  for (size_t i = 0; i < ch.history.size(); ++i) {
    if (ch.history[i].first <= t) {
      timing = ch.history[i].second;
      keepFrom = i;
    }
  }
  ch.history.erase(ch.history.begin(), ch.history.begin() + static_cast<long>(keepFrom));
  ch.startNs = t;
  ch.endNs = t + FrameDurationNs(ch.onWire->frame, timing);
  ch.wireFreeNs = ch.endNs;
}

bool VirtualCanBus::Impl::PickReady(BusState& AS, Delivery& AOut, uint64_t& AWakeNs) {
  const uint64_t now = AS.NowNs();
  if (!AS.external.empty()) {
    AOut.pending = std::move(AS.external.front());
    AS.external.pop_front();
    AOut.channel = AOut.pending.frame.FIdxChn;
    AOut.stampNs = now;
    AOut.timed = false;
    return true;
  }
  // Timed channels: the frame whose end has passed first.
  int best = -1;
  for (int c = 0; c < AS.channelCount; ++c) {
    Channel& ch = AS.channels[c];
    if (!ch.onWire && ch.timing.nominalBitrate != 0) StartNextFrame(AS, c);
    if (!ch.onWire) continue;
    if (ch.endNs <= now) {
      if (best < 0 || ch.endNs < AS.channels[best].endNs) best = c;
    } else {
      AWakeNs = std::min(AWakeNs, ch.endNs);
    }
  }
  if (best >= 0) {
    Channel& ch = AS.channels[best];
    AOut.pending = std::move(*ch.onWire);
    ch.onWire.reset();
    AOut.channel = best;
    AOut.stampNs = ch.endNs;
    AOut.startNs = ch.startNs;
    AOut.timed = true;
    return true;
  }
  // Untimed channels: queue order, as fast as the thread goes.
  std::deque<Pending>* first = nullptr;
  for (const auto& node : *AS.nodes) {
    for (int c = 0; c < AS.channelCount; ++c) {
      if (AS.channels[c].timing.nominalBitrate != 0) continue;
      auto& q = node->queues[c];
      if (!q.empty() && (first == nullptr || q.front().seq < first->front().seq)) first = &q;
    }
  }
  if (first == nullptr) return false;
  AOut.pending = std::move(first->front());
  first->pop_front();
  AOut.channel = AOut.pending.frame.FIdxChn;
  AOut.stampNs = now;
  AOut.timed = false;
  return true;
}

void VirtualCanBus::Impl::Deliver(BusState& AS, const Delivery& AD, const NodeList& ANodes) {
  std::lock_guard<std::mutex> deliver(AS.deliverMu);
  if (AS.stopping.load()) return;
  TLIBCANFD frame = AD.pending.frame;
  frame.FTimeUs = AD.stampNs / 1000;
  {
    std::lock_guard<std::mutex> lock(AS.recordMu);
    for (auto& r : AS.recordings) {
      if (!r.writer->IsOpen()) continue;
      TLIBCANFD recorded = frame;
      recorded.SetTX(r.txNode != nullptr && r.txNode == AD.pending.sender);
      if (!r.writer->Write(recorded, recorded.FTimeUs)) {
        std::fprintf(stderr, "[lomhost] recording to '%s' stopped: write failed\n",
                     r.path.c_str());
      }
    }
  }
  for (const auto& node : ANodes) {
    if (AS.stopping.load()) return;
    if (!node->attached.load() || !node->handler) continue;
    TLIBCANFD copy = frame;
    copy.SetTX(node == AD.pending.sender);
    try {
      node->handler(copy);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[lomhost] CAN handler of node '%s' threw: %s\n", node->name.c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "[lomhost] CAN handler of node '%s' threw\n", node->name.c_str());
    }
  }
}

// Counted before the handlers run, so that what they trigger sees the frame.
void VirtualCanBus::Impl::CountFrame(BusState& AS, const Delivery& AD) {
  if (AD.channel >= 0 && AD.channel < AS.channelCount) {
    Channel& ch = AS.channels[AD.channel];
    ++ch.stats.frames;
    ch.stats.lastEndUs = AD.stampNs / 1000;
    if (AD.timed) {
      ch.stats.busyNs += AD.stampNs - AD.startNs;
      if (!ch.started) {
        ch.started = true;
        ch.stats.firstStartUs = AD.startNs / 1000;
      }
    }
  }
}

void VirtualCanBus::Impl::Finish(BusState& AS, const Delivery& AD) {
  if (AD.pending.sender && AD.pending.sender->queued > 0) --AD.pending.sender->queued;
  AS.undelivered.erase(AD.pending.seq);
  AS.flushed.notify_all();
}

void VirtualCanBus::Impl::Run(const std::shared_ptr<BusState>& AState) {
  BusState& s = *AState;
  s.busThread.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> lock(s.mu);
  while (!s.stop) {
    Delivery d;
    uint64_t wakeNs = kNever;
    if (PickReady(s, d, wakeNs)) {
      CountFrame(s, d);
      const std::shared_ptr<const NodeList> nodes = s.nodes;
      lock.unlock();
      Deliver(s, d, *nodes);
      lock.lock();
      Finish(s, d);
      continue;
    }
    const auto idleUntil = Clock::now() + kIdleWait;
    auto until = idleUntil;
    if (wakeNs != kNever) until = std::min(until, s.t0 + std::chrono::nanoseconds(wakeNs));
    s.wake.wait_until(lock, until);
  }
}

VirtualCanBus::VirtualCanBus(int AChannelCount)
    : impl_(std::make_unique<Impl>(std::max(1, std::min(AChannelCount, 255)))) {
  auto state = impl_->state;
  impl_->thread = std::thread([state] { Impl::Run(state); });
}

VirtualCanBus::~VirtualCanBus() {
  BusState& s = *impl_->state;
  s.stopping.store(true);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stop = true;
  }
  s.wake.notify_all();
  s.flushed.notify_all();
  if (impl_->thread.joinable()) {
    // Destroyed from inside a handler: the thread ends by itself once it returns.
    if (s.OnBusThread()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
  std::lock_guard<std::mutex> lock(s.recordMu);
  s.recordings.clear();
}

int VirtualCanBus::ChannelCount() const {
  return impl_->state->channelCount;
}

std::shared_ptr<VirtualCanBus::Node> VirtualCanBus::Attach(const std::string& AName,
                                                           Handler AHandler) {
  BusState& s = *impl_->state;
  auto core = std::make_shared<NodeCore>(AName, std::move(AHandler), s.channelCount);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto list = std::make_shared<NodeList>(*s.nodes);
    list->push_back(core);
    s.nodes = std::move(list);
  }
  return std::make_shared<NodeHandle>(impl_->state, core);
}

void VirtualCanBus::SetTiming(int AChannel, CanTiming ATiming) {
  BusState& s = *impl_->state;
  if (AChannel < 0 || AChannel >= s.channelCount) return;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Channel& ch = s.channels[AChannel];
    const uint64_t now = s.NowNs();
    if (ch.timing.nominalBitrate == 0 && ATiming.nominalBitrate != 0) {
      ch.wireFreeNs = std::max(ch.wireFreeNs, now);
    }
    ch.timing = ATiming;
    ch.history.emplace_back(now, ATiming);
  }
  s.wake.notify_one();
}

CanTiming VirtualCanBus::GetTiming(int AChannel) const {
  BusState& s = *impl_->state;
  if (AChannel < 0 || AChannel >= s.channelCount) return {};
  std::lock_guard<std::mutex> lock(s.mu);
  return s.channels[AChannel].timing;
}

void VirtualCanBus::SetQueueDepth(size_t ADepth) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  impl_->state->queueDepth = ADepth;
}

bool VirtualCanBus::StartRecording(const std::string& APath, TraceFormat AFormat,
                                   std::string* AError, const Node* ATxNode) {
  BusState& s = *impl_->state;
  BusState::Recording r;
  r.path = APath;
  r.writer = MakeTraceWriter(AFormat);
  if (const auto* handle = dynamic_cast<const NodeHandle*>(ATxNode)) r.txNode = handle->Core();
  std::lock_guard<std::mutex> lock(s.recordMu);
  TraceStart start;
  start.busUs = NowUs();
  start.wallUs = s.wallAtT0Us + static_cast<int64_t>(start.busUs);
  if (!r.writer->Open(APath, start, AError)) return false;
  s.recordings.push_back(std::move(r));
  return true;
}

void VirtualCanBus::StopRecording() {
  BusState& s = *impl_->state;
  std::lock_guard<std::mutex> lock(s.recordMu);
  s.recordings.clear();
}

bool VirtualCanBus::InjectExternal(const TLIBCANFD& AFrame, const Node* AEchoTo) {
  BusState& s = *impl_->state;
  Pending p;
  p.frame = AFrame;
  p.frame.SetTX(false);
  if (const auto* handle = dynamic_cast<const NodeHandle*>(AEchoTo)) p.sender = handle->Core();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (AFrame.FIdxChn >= s.channelCount || s.stop || s.external.size() >= s.externalDepth) {
      ++s.externalDropped;
      return false;
    }
    p.enqueueNs = s.NowNs();
    p.seq = s.nextSeq++;
    s.undelivered.insert(p.seq);
    s.external.push_back(std::move(p));
  }
  s.wake.notify_one();
  return true;
}

void VirtualCanBus::SetExternalQueueDepth(size_t ADepth) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  impl_->state->externalDepth = ADepth;
}

uint64_t VirtualCanBus::ExternalDropped() const {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  return impl_->state->externalDropped;
}

uint64_t VirtualCanBus::NowUs() const {
  return impl_->state->NowNs() / 1000;
}

bool VirtualCanBus::IsBusThread() const {
  return impl_->state->OnBusThread();
}

ChannelStats VirtualCanBus::Stats(int AChannel) const {
  BusState& s = *impl_->state;
  if (AChannel < 0 || AChannel >= s.channelCount) return {};
  std::lock_guard<std::mutex> lock(s.mu);
  return s.channels[AChannel].stats;
}

void VirtualCanBus::ResetStats() {
  BusState& s = *impl_->state;
  std::lock_guard<std::mutex> lock(s.mu);
  for (Channel& ch : s.channels) {
    ch.stats = ChannelStats{};
    ch.started = false;
  }
}

bool VirtualCanBus::Flush(uint32_t ATimeoutMs) {
  BusState& s = *impl_->state;
  if (s.OnBusThread()) return false;  // the frames wait for this very thread
  std::unique_lock<std::mutex> lock(s.mu);
  const uint64_t last = s.nextSeq - 1;
  return s.flushed.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [&] {
    return s.stop || s.undelivered.empty() || *s.undelivered.begin() > last;
  }) && !s.stop;
}

}  // namespace lomhost
