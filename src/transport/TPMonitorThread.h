// Polling thread: calls its polling event about every millisecond until stopped.
// Drives the transport timers of an ISO-TP engine and the tester-present timer
// of the UDS clients.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class TTPMonitorThread {
 public:
  using TPollingEvent = std::function<void()>;

  // Created running.
  explicit TTPMonitorThread(TPollingEvent APollingEvent, uint32_t APeriodMs = 1);
  ~TTPMonitorThread();
  TTPMonitorThread(const TTPMonitorThread&) = delete;
  TTPMonitorThread& operator=(const TTPMonitorThread&) = delete;

  // Asks the thread to end and waits until it has; the polling event is not
  // called any more once this returns. Safe to call more than once.
  void StopExecute();
  bool IsRunning() const { return threadIsRunning.load(); }

 private:
  void Execute();

  std::mutex FLock;
  std::atomic<bool> requireExitByExternal{false};
  std::atomic<bool> requireStop{false};
  std::atomic<bool> threadIsRunning{false};
  TPollingEvent FPollingEvent;
  uint32_t FPeriodMs;
  std::thread FThread;
};
