/*
 * Runs posted calls and timers on the thread that created the loop, through a hidden context
 * object. Post counts waiting calls against the limit and queues a lambda on the context. Timers
 * live in a map under the mutex; their QTimers are made and deleted on that thread, through a
 * queued call when the request comes from another thread. Every call runs under a recursive run
 * mutex, which StopTimer takes from another thread to wait for a running call. Shutdown refuses
 * new work and empties the timer map; the destructor then marks the loop dead before deleting the
 * context.
 */
#include "lomhost/app/QtMainLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "lomhost/services/MainLoop.h"

namespace lomhost {

QtMainLoop::QtMainLoop(size_t AQueueLimit)
    : queueLimit_(AQueueLimit),
      context_(new QObject()),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

QtMainLoop::~QtMainLoop() {
  Shutdown();
  alive_->store(false);
  delete context_;  // drops the queued calls and deletes the timers
}

void QtMainLoop::Shutdown() {
  refusing_.store(true);
  std::map<uint32_t, Timer> timers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    timers.swap(timers_);
  }
  for (auto& [id, t] : timers) {
    if (t.qtimer != nullptr && IsMainThread()) DeleteQtTimer(t.qtimer);
  }
  // Calls still queued are dropped now, while the code that made them (a plug-in
  // about to be unloaded) is still there to destroy them.
  if (IsMainThread()) QCoreApplication::removePostedEvents(context_, QEvent::MetaCall);
}

bool QtMainLoop::Post(TCall ACall) {
  if (!ACall || refusing_.load()) return false;
  // The counter is raised before the check, so concurrent posters cannot all pass. With limit 2
  // and two calls waiting, a third poster sees 2, undoes its increment and is refused.
  if (pending_.fetch_add(1) >= queueLimit_) {
    pending_.fetch_sub(1);
    return false;
  }
  // The shared flag outlives the loop, so a queued lambda never touches the members of a destroyed
  // loop.
  auto alive = alive_;
  // Queued events of one receiver are delivered in posting order.
  const bool queued = QMetaObject::invokeMethod(
      context_,
      [this, alive, call = std::move(ACall)] {
        if (!alive->load()) return;
        // The count falls before the refusing check, so calls dropped after Shutdown still free
        // their place.
        pending_.fetch_sub(1);
        if (refusing_.load()) return;
        RunGuarded(call);
      },
      Qt::QueuedConnection);
  if (!queued) pending_.fetch_sub(1);
  return queued;
}

uint32_t QtMainLoop::StartTimer(uint32_t AIntervalMs, TCall ACall) {
  const uint32_t interval = std::max<uint32_t>(AIntervalMs, 1);
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextTimerId_++;
    // Ids wrap around past the largest value and skip 0.
    if (nextTimerId_ == 0) nextTimerId_ = 1;
    timers_[id].call = std::make_shared<TCall>(std::move(ACall));
  }
  if (IsMainThread()) {
    CreateQtTimer(id, interval);
  } else {
    auto alive = alive_;
    QMetaObject::invokeMethod(
        context_,
        [this, alive, id, interval] {
          if (alive->load()) CreateQtTimer(id, interval);
        },
        Qt::QueuedConnection);
  }
  return id;
}

void QtMainLoop::CreateQtTimer(uint32_t AId, uint32_t AIntervalMs) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = timers_.find(AId);
  if (it == timers_.end() || refusing_.load()) return;  // stopped before it was made
  auto* timer = new QTimer(context_);
  timer->setTimerType(Qt::PreciseTimer);
  // QTimer takes an int interval, so larger values are capped at the largest int.
  timer->setInterval(static_cast<int>(std::min<uint32_t>(AIntervalMs, 0x7FFFFFFF)));
  QObject::connect(timer, &QTimer::timeout, context_, [this, AId] { Fire(AId); });
  timer->start();
  it->second.qtimer = timer;
}

void QtMainLoop::DeleteQtTimer(QTimer* ATimer) {
  ATimer->stop();
  ATimer->deleteLater();
}

void QtMainLoop::Fire(uint32_t AId) {
  std::shared_ptr<TCall> call;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = timers_.find(AId);
    if (it == timers_.end()) return;
    // The call is copied out and run without the lock, so it may start or stop timers, itself
    // included, without deadlocking. The shared pointer keeps the call alive if it is stopped in
    // the meantime.
    call = it->second.call;
  }
  RunGuarded(*call);
}

void QtMainLoop::StopTimer(uint32_t ATimerId) {
  QTimer* qtimer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = timers_.find(ATimerId);
    if (it == timers_.end()) return;
    qtimer = it->second.qtimer;
    timers_.erase(it);
  }
  if (IsMainThread()) {
    if (qtimer != nullptr) DeleteQtTimer(qtimer);
    return;
  }
  // From another thread: the QTimer belongs to the GUI thread, and a call of
  // this timer may be running there right now.
  if (qtimer != nullptr) {
    auto alive = alive_;
    QPointer<QTimer> guarded(qtimer);
    QMetaObject::invokeMethod(
        context_,
        [alive, guarded] {
          if (alive->load() && guarded) {
            guarded->stop();
            guarded->deleteLater();
          }
        },
        Qt::QueuedConnection);
  }
  // Taking the run mutex and releasing it at once makes this return only after any call running on
  // the GUI thread has finished. Later firings find no entry.
  std::lock_guard<std::recursive_mutex> wait(runMu_);
}

bool QtMainLoop::IsMainThread() const {
  return QThread::currentThread() == context_->thread();
}

size_t QtMainLoop::TimerCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

void QtMainLoop::RunGuarded(const TCall& ACall) {
  std::lock_guard<std::recursive_mutex> run(runMu_);
  RunMainLoopCall(ACall);
}

}  // namespace lomhost
