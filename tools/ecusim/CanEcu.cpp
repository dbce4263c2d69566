#include "tools/ecusim/CanEcu.h"

#include <chrono>

namespace ecusim {

namespace {
uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

CanEcu::CanEcu(lomhost::VirtualCanBus& bus, const IsoTpServerConfig& tpConfig,
               const UdsServerConfig& udsConfig)
    : uds_(udsConfig) {
  tp_ = std::make_unique<IsoTpServer>(bus, tpConfig);
  tp_->SetRequestHandler([this](std::vector<uint8_t> request, bool functional) {
    for (auto& r : uds_.Handle(request, functional, NowMs())) {
      if (r.delayMs == 0) {
        tp_->Send(std::move(r.data));
      } else {
        tp_->SendAfter(r.delayMs, std::move(r.data));
      }
    }
  });
  tp_->SetReceptionHandler([this] { uds_.RequestStarted(NowMs()); });
  ticker_ = std::thread([this] {
    while (!stop_.load()) {
      uds_.Tick(NowMs());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

CanEcu::~CanEcu() {
  stop_.store(true);
  if (ticker_.joinable()) ticker_.join();
  // Detach the handler first (it waits for a call in progress), so nothing reads tp_
  // while it is being reset.
  tp_->SetRequestHandler({});
  tp_->SetReceptionHandler({});
  tp_.reset();
}

}  // namespace ecusim
