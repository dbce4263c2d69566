// The host's main-loop service on the Qt event loop: posted calls are queued
// events of a context object on the GUI thread, so they run in posting order
// between the window events; timers are precise QTimers on the GUI thread.
// Programs without windows (the command line, Qt-free tests) keep the plain
// lomhost::MainLoop.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "host/MainLoop.h"

class QTimer;

namespace lomhost {

class QtMainLoop final : public TMainLoop {
 public:
  // Made on the GUI thread; at most AQueueLimit posted calls wait at once.
  explicit QtMainLoop(size_t AQueueLimit = 100000);
  ~QtMainLoop() override;
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  bool Post(TCall ACall) override;
  uint32_t StartTimer(uint32_t AIntervalMs, TCall ACall) override;
  void StopTimer(uint32_t ATimerId) override;
  bool IsMainThread() const override;

  // Refuses further posts and stops every timer (calls already queued are dropped).
  void Shutdown();
  size_t PendingCount() const { return pending_.load(); }
  size_t TimerCount() const;

 private:
  struct Timer {
    std::shared_ptr<TCall> call;
    QTimer* qtimer = nullptr;  // owned by the context object; GUI thread only
    bool stopped = false;
  };
  void RunGuarded(const TCall& ACall);
  void CreateQtTimer(uint32_t AId, uint32_t AIntervalMs);
  void DeleteQtTimer(QTimer* ATimer);
  void Fire(uint32_t AId);

  const size_t queueLimit_;
  QObject* context_;  // lives on the GUI thread
  std::shared_ptr<std::atomic<bool>> alive_;
  std::atomic<size_t> pending_{0};
  std::atomic<bool> refusing_{false};
  mutable std::mutex mu_;
  std::map<uint32_t, Timer> timers_;
  uint32_t nextTimerId_ = 1;
  // Held while one call runs on the GUI thread; recursive because a call may run a
  // nested event loop (a modal dialog) in which further calls run.
  std::recursive_mutex runMu_;
};

}  // namespace lomhost
