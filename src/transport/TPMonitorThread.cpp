/*
 * Runs one event on its own thread. Each pass calls the event without the lock, then sleeps for
 * the delay it returned, at most 100 ms with a deadline and 5000 ms without, unless a wake-up came
 * meanwhile. WakeBy wakes the thread only for a due time earlier than its sleep, and StopExecute
 * sets the stop flags under the lock before joining.
 */
#include "transport/TPMonitorThread.h"

#include <algorithm>
#include <chrono>

#include "host/HostServices.h"

TTPMonitorThread::TTPMonitorThread(TPollingEvent APollingEvent, uint32_t APeriodMs)
    : TTPMonitorThread(TTimedEvent(
          [AEvent = std::move(APollingEvent), APeriod = APeriodMs == 0 ? 1u : APeriodMs] {
            if (AEvent) AEvent();
            return APeriod;
          })) {}

TTPMonitorThread::TTPMonitorThread(TTimedEvent ATimedEvent) : FEvent(std::move(ATimedEvent)) {
  FThread = std::thread([this] { Execute(); });
}

TTPMonitorThread::~TTPMonitorThread() { StopExecute(); }

void TTPMonitorThread::Execute() {
  std::unique_lock<std::mutex> lock(FLock);
  // A stop requested before the thread got here ends it without running the event.
  if (requireExitByExternal.load()) return;
  requireStop.store(false);
  threadIsRunning.store(true);
  while (!requireStop.load()) {
    FWakeRequested = false;
    FSleepUntilMs = UINT64_MAX;
    // The event runs unlocked so WakeBy and StopExecute can proceed; FSleepUntilMs is UINT64_MAX
    // meanwhile, so any wake-up makes the loop rerun at once.
    lock.unlock();
    const uint32_t delay = FEvent ? FEvent() : kNoDeadline;
    FRunCount.fetch_add(1);
    lock.lock();
    if (requireStop.load()) break;
    if (FWakeRequested) continue;  // state changed while the event ran
    const uint32_t sleep =
        delay == kNoDeadline ? kMaxIdleSleepMs : std::min(delay, kMaxDeadlineSleepMs);
    if (sleep == 0) continue;
    FSleepUntilMs = GetTickCountMs() + sleep;
    FCond.wait_for(lock, std::chrono::milliseconds(sleep),
                   [this] { return FWakeRequested || requireStop.load(); });
  }
  FSleepUntilMs = UINT64_MAX;
  threadIsRunning.store(false);
}

void TTPMonitorThread::WakeBy(uint64_t ADueMs) {
  std::lock_guard<std::mutex> g(FLock);
  // Sleeping until 500, a due time of 600 does nothing and 400 wakes the thread.
  if (ADueMs >= FSleepUntilMs && FSleepUntilMs != UINT64_MAX) return;
  FWakeRequested = true;
  FCond.notify_one();
}

void TTPMonitorThread::StopExecute() {
  {
    std::lock_guard<std::mutex> g(FLock);
    requireExitByExternal.store(true);
    requireStop.store(true);
  }
  FCond.notify_all();
  if (FThread.joinable()) {
    // Joining its own thread would deadlock, so it detaches; the loop still ends because
    // requireStop is set.
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();  // stopped from inside its own polling event
    } else {
      FThread.join();
    }
  }
}
