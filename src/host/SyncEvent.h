// Manual-reset event: stays signalled until reset; waits are always bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A boolean flag guarded by a mutex, with a condition variable that wakes every waiter when
// SetEvent raises it. The flag stays raised for all later waits until ResetEvent clears it.
class TManualResetEvent {
 public:
  enum TWaitResult { wrSignaled = 0, wrTimeout = 1 };

  void SetEvent() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FSignaled = true;
    }
    // Notifying after the guard is released lets woken waiters take the mutex at once.
    FCond.notify_all();
  }
  void ResetEvent() {
    std::lock_guard<std::mutex> g(FLock);
    FSignaled = false;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSignaled;
  }
  TWaitResult WaitFor(uint32_t AMs) {
    std::unique_lock<std::mutex> g(FLock);
    // The predicate ignores spurious wakeups and returns at once if the flag is already raised. A
    // flag raised just as the time runs out still yields wrSignaled.
    return FCond.wait_for(g, std::chrono::milliseconds(AMs), [this] { return FSignaled; })
               ? wrSignaled
               : wrTimeout;
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FCond;
  bool FSignaled = false;
};
