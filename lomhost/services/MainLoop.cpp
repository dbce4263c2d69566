#include "lomhost/services/MainLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

namespace lomhost {

namespace {
// Upper bound of one wait, so that a clock that moves without Wake is noticed.
constexpr uint64_t kMaxWaitMs = 50;
}  // namespace

MainLoop::MainLoop(Clock AClock, size_t AQueueLimit)
    : clock_(std::move(AClock)), queueLimit_(AQueueLimit) {}

MainLoop::~MainLoop() {
  Stop();
}

bool MainLoop::Post(TCall ACall) {
  if (!ACall) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (refusing_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(ACall));
  }
  cv_.notify_one();
  return true;
}

uint32_t MainLoop::StartTimer(uint32_t AIntervalMs, TCall ACall) {
  Timer t;
  t.intervalMs = std::max<uint32_t>(AIntervalMs, 1);
  t.dueMs = clock_() + t.intervalMs;
  t.call = std::make_shared<TCall>(std::move(ACall));
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextTimerId_++;
    if (nextTimerId_ == 0) nextTimerId_ = 1;
    timers_[id] = std::move(t);
  }
  cv_.notify_one();
  return id;
}

void MainLoop::StopTimer(uint32_t ATimerId) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.erase(ATimerId);
  }
  // A call of this timer may be running right now on the main thread.
  if (!IsMainThread()) std::lock_guard<std::mutex> wait(runMu_);
}

bool MainLoop::IsMainThread() const {
  return mainThread_.load() == std::this_thread::get_id();
}

bool MainLoop::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return false;
  stopping_ = false;
  refusing_ = false;
  thread_ = std::thread([this] { ThreadMain(); });
  return true;
}

void MainLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (thread_.joinable()) refusing_ = true;
  }
  cv_.notify_all();
  // From a call on the loop's own thread the loop ends after that call; the
  // thread is joined by the next Stop from outside (at the latest the destructor).
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
  if (thread_.joinable()) thread_.join();
  std::deque<TCall> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(queue_);
    thread_ = std::thread();
  }
}

bool MainLoop::IsRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_.joinable() && !stopping_;
}

size_t MainLoop::RunPending() {
  const std::thread::id previous = mainThread_.exchange(std::this_thread::get_id());
  const size_t n = RunReady();
  mainThread_.store(previous);
  return n;
}

void MainLoop::Wake() {
  cv_.notify_all();
}

size_t MainLoop::PendingCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void RunMainLoopCall(const TMainLoop::TCall& ACall) {
  try {
    ACall();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[lomhost] main-thread call threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[lomhost] main-thread call threw\n");
  }
}

void MainLoop::RunGuarded(const TCall& ACall) {
  std::lock_guard<std::mutex> run(runMu_);
  RunMainLoopCall(ACall);
}

size_t MainLoop::RunReady() {
  size_t n = 0;
  std::deque<TCall> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(queue_);
  }
  for (TCall& call : batch) {
    RunGuarded(call);
    ++n;
  }
  const uint64_t now = clock_();
  std::vector<std::pair<uint32_t, std::shared_ptr<TCall>>> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, t] : timers_) {
      if (t.dueMs > now) continue;
      due.emplace_back(id, t.call);
      // A loop that fell behind runs a timer once, not once per missed period.
      t.dueMs = now - t.dueMs >= t.intervalMs ? now + t.intervalMs : t.dueMs + t.intervalMs;
    }
  }
  for (auto& [id, call] : due) {
    std::lock_guard<std::mutex> run(runMu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (timers_.count(id) == 0) continue;  // stopped by an earlier call
    }
    try {
      (*call)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[lomhost] timer %u threw: %s\n", id, e.what());
    } catch (...) {
      std::fprintf(stderr, "[lomhost] timer %u threw\n", id);
    }
    ++n;
  }
  return n;
}

void MainLoop::ThreadMain() {
  mainThread_.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const uint64_t now = clock_();
    uint64_t wait = kMaxWaitMs;
    for (const auto& [id, t] : timers_) wait = std::min(wait, t.dueMs > now ? t.dueMs - now : 0);
    if (queue_.empty() && wait > 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;  // re-check the queue, the timers and the stop flag
    }
    lock.unlock();
    RunReady();
    lock.lock();
  }
  mainThread_.store(std::thread::id());
}

}  // namespace lomhost
