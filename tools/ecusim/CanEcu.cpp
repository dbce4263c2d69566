#include "tools/ecusim/CanEcu.h"

#include "host/SteadyClock.h"

namespace ecusim {

CanEcu::CanEcu(lomhost::VirtualCanBus& bus, const IsoTpServerConfig& tpConfig,
               const UdsServerConfig& udsConfig)
    : uds_(udsConfig) {
  tp_ = std::make_unique<IsoTpServer>(bus, tpConfig);
  tp_->SetRequestHandler([this](std::vector<uint8_t> request, bool functional) {
    for (auto& r : uds_.Handle(request, functional, SteadyNowMs())) {
      if (r.delayMs == 0) {
        tp_->Send(std::move(r.data));
      } else {
        tp_->SendAfter(r.delayMs, std::move(r.data));
      }
    }
  });
  tp_->SetReceptionHandler([this] { uds_.RequestStarted(SteadyNowMs()); });
}

CanEcu::~CanEcu() {
  ticker_.Stop();
  // Detach the handler first (it waits for a call in progress), so nothing reads tp_
  // while it is being reset.
  tp_->SetRequestHandler({});
  tp_->SetReceptionHandler({});
  tp_.reset();
}

}  // namespace ecusim
