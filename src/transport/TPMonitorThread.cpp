#include "transport/TPMonitorThread.h"

#include <chrono>

TTPMonitorThread::TTPMonitorThread(TPollingEvent APollingEvent, uint32_t APeriodMs)
    : FPollingEvent(std::move(APollingEvent)), FPeriodMs(APeriodMs == 0 ? 1 : APeriodMs) {
  FThread = std::thread([this] { Execute(); });
}

TTPMonitorThread::~TTPMonitorThread() { StopExecute(); }

void TTPMonitorThread::Execute() {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (requireExitByExternal.load()) return;
    requireStop.store(false);
    threadIsRunning.store(true);
  }
  while (!requireStop.load()) {
    if (FPollingEvent) FPollingEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(FPeriodMs));
  }
  threadIsRunning.store(false);
}

void TTPMonitorThread::StopExecute() {
  {
    std::lock_guard<std::mutex> g(FLock);
    requireExitByExternal.store(true);
    requireStop.store(true);
  }
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();  // stopped from inside its own polling event
    } else {
      FThread.join();
    }
  }
}
