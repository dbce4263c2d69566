// The host's main thread. Programs run it on a thread of its own (Start); a
// test host leaves it stopped and runs what is due with RunPending, which makes
// the calling thread the main thread for that time and, with the host's manual
// clock, steps timers deterministically.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host/MainLoop.h"

namespace lomhost {

// Runs one call of a main loop; an exception it throws is reported on stderr and
// does not end the loop.
void RunMainLoopCall(const TMainLoop::TCall& ACall);

class MainLoop final : public TMainLoop {
 public:
  using Clock = std::function<uint64_t()>;
  // AClock is the host's millisecond tick counter; at most AQueueLimit calls wait.
  explicit MainLoop(Clock AClock, size_t AQueueLimit = 100000);
  ~MainLoop() override;

  bool Post(TCall ACall) override;
  uint32_t StartTimer(uint32_t AIntervalMs, TCall ACall) override;
  void StopTimer(uint32_t ATimerId) override;
  bool IsMainThread() const override;

  // Runs the loop on its own thread until Stop. False when already running.
  bool Start();
  // Stops and joins the thread; calls still queued are dropped and later posts
  // are refused until Start.
  void Stop();
  bool IsRunning() const;
  // Without the own thread: runs the calls queued so far, then the timers due at
  // the current tick, on the calling thread; returns how many calls ran.
  size_t RunPending();
  // Re-reads the clock (the host calls this when its manual clock moves).
  void Wake();
  // Calls waiting in the queue.
  size_t PendingCount() const;

 private:
  struct Timer {
    uint32_t intervalMs = 1;
    uint64_t dueMs = 0;
    std::shared_ptr<TCall> call;
  };
  size_t RunReady();
  void RunGuarded(const TCall& ACall);
  void ThreadMain();

  Clock clock_;
  const size_t queueLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TCall> queue_;
  std::map<uint32_t, Timer> timers_;
  uint32_t nextTimerId_ = 1;
  bool stopping_ = false;
  bool refusing_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> mainThread_{};
  std::mutex runMu_;  // held while one call runs on the main thread
};

}  // namespace lomhost
