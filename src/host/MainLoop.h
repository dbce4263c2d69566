// The host's main thread: a loop that runs calls queued to it and timers on the
// host's millisecond tick counter. Windows, change handlers of system variables
// and the flow executor's timer run here.
#pragma once

#include <cstdint>
#include <functional>

class TMainLoop {
 public:
  using TCall = std::function<void()>;
  virtual ~TMainLoop() = default;
  // Queues a call to the main thread; calls run in the order they were posted.
  // False (the call is dropped) when the loop has stopped or its queue is full.
  virtual bool Post(TCall ACall) = 0;
  // Calls ACall every AIntervalMs (at least 1) on the main thread until stopped;
  // returns the timer's id, never 0.
  virtual uint32_t StartTimer(uint32_t AIntervalMs, TCall ACall) = 0;
  // After return the timer's call does not run again; a call in progress is
  // waited for unless StopTimer is called from the main thread.
  virtual void StopTimer(uint32_t ATimerId) = 0;
  // True on the thread that runs the loop's calls.
  virtual bool IsMainThread() const = 0;
};
