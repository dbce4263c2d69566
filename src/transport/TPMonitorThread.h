// Monitor thread: drives the transport timers of an ISO-TP engine and the
// tester-present timer of the UDS clients. It sleeps until the next deadline
// its event names, or until it is woken (a frame, a request, a setting, stop).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class TTPMonitorThread {
 public:
  // Returned by a timed event that has no deadline: sleep until woken.
  static constexpr uint32_t kNoDeadline = UINT32_MAX;
  // Upper bound of one sleep while a deadline is pending, and while idle.
  // Deadlines are measured on the host's tick counter, which a test host may
  // drive by hand; the bounded sleep sees such a clock move.
  static constexpr uint32_t kMaxDeadlineSleepMs = 100;
  static constexpr uint32_t kMaxIdleSleepMs = 5000;

  using TPollingEvent = std::function<void()>;
  // Does the due work and returns the milliseconds until it wants to run
  // again, or kNoDeadline.
  using TTimedEvent = std::function<uint32_t()>;

  // Created running; calls APollingEvent every APeriodMs.
  explicit TTPMonitorThread(TPollingEvent APollingEvent, uint32_t APeriodMs = 1);
  // Created running; calls ATimedEvent at once and then when it asks or is woken.
  explicit TTPMonitorThread(TTimedEvent ATimedEvent);
  ~TTPMonitorThread();
  TTPMonitorThread(const TTPMonitorThread&) = delete;
  TTPMonitorThread& operator=(const TTPMonitorThread&) = delete;

  // Asks the thread to end and waits until it has; the polling event is not
  // called any more once this returns. Safe to call more than once.
  void StopExecute();
  bool IsRunning() const { return threadIsRunning.load(); }

  // Runs the event again now (at once if it is running, after it otherwise).
  void Wake() { WakeBy(0); }
  // Runs the event again by ADueMs (host tick): wakes the thread only when it
  // sleeps past that time, so a caller may report every state change cheaply.
  void WakeBy(uint64_t ADueMs);

  // Times the event was run (statistics for tests and benchmarks).
  uint64_t RunCount() const { return FRunCount.load(); }

 private:
  void Execute();

  std::mutex FLock;
  std::condition_variable FCond;
  std::atomic<bool> requireExitByExternal{false};
  std::atomic<bool> requireStop{false};
  std::atomic<bool> threadIsRunning{false};
  // Under FLock: a wake-up is pending; host tick the thread sleeps until
  // (UINT64_MAX while the event runs, so any wake-up then reruns it).
  bool FWakeRequested = false;
  uint64_t FSleepUntilMs = UINT64_MAX;
  std::atomic<uint64_t> FRunCount{0};
  TTimedEvent FEvent;
  std::thread FThread;
};
