/*
 * Runs the server's S3 clock on its own thread: each pass calls Tick with the steady time, then
 * waits up to 20 ms or until Stop.
 */
#include "tools/ecusim/UdsTicker.h"

#include <chrono>

#include "host/SteadyClock.h"

namespace ecusim {

namespace {
constexpr auto kTickEvery = std::chrono::milliseconds(20);
}  // namespace

UdsTicker::UdsTicker(UdsServer& uds) : uds_(uds) {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      // Tick runs unlocked, so Stop never waits behind it.
      lock.unlock();
      uds_.Tick(SteadyNowMs());
      lock.lock();
      cv_.wait_for(lock, kTickEvery, [this] { return stop_; });
    }
  });
}

UdsTicker::~UdsTicker() {
  Stop();
}

void UdsTicker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ecusim
