#include "tools/ecusim/LinEcu.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace ecusim {

namespace {
uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

LinEcu::LinEcu(lomhost::VirtualLinBus& bus, const LinEcuConfig& linConfig,
               const UdsServerConfig& udsConfig)
    : config_(linConfig), uds_(udsConfig) {
  slave_ = std::make_shared<lomhost::LinDiagSlave>(
      config_.nad, [this](const std::vector<uint8_t>& request, bool functional) {
        std::vector<lomhost::LinSlaveAnswer> answers;
        for (auto& r : uds_.Handle(request, functional, NowMs())) {
          answers.push_back({r.delayMs, std::move(r.data)});
        }
        return answers;
      },
      [this] { uds_.RequestStarted(NowMs()); });
  attachment_ = bus.Attach(config_.channel, slave_);
  if (!attachment_) {
    throw std::invalid_argument("LIN channel " + std::to_string(config_.channel) +
                                " does not exist (the bus has " +
                                std::to_string(bus.ChannelCount()) + " channels)");
  }
  ticker_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stopMu_);
    while (!stop_) {
      lock.unlock();
      uds_.Tick(NowMs());
      lock.lock();
      stopCv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
    }
  });
}

LinEcu::~LinEcu() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  attachment_->Detach();  // no handler call after this
}

}  // namespace ecusim
