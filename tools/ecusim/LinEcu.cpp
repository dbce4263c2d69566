/*
 * Wires a UdsServer core to a diagnostic LIN slave: the slave's request callback runs the core's
 * Handle with the steady time and turns each timed response into a slave answer with the same
 * delay, and its other callback forwards to RequestStarted.
 */
#include "tools/ecusim/LinEcu.h"

#include <stdexcept>
#include <string>

#include "host/SteadyClock.h"

namespace ecusim {

LinEcu::LinEcu(lomhost::VirtualLinBus& bus, const LinEcuConfig& linConfig,
               const UdsServerConfig& udsConfig)
    : config_(linConfig), uds_(udsConfig) {
  slave_ = std::make_shared<lomhost::LinDiagSlave>(
      config_.nad, [this](const std::vector<uint8_t>& request, bool functional) {
        std::vector<lomhost::LinSlaveAnswer> answers;
        for (auto& r : uds_.Handle(request, functional, SteadyNowMs())) {
          answers.push_back({r.delayMs, std::move(r.data)});
        }
        return answers;
      },
      [this] { uds_.RequestStarted(SteadyNowMs()); });
  // Attach returns null for a channel the bus does not have, which becomes the exception below.
  attachment_ = bus.Attach(config_.channel, slave_);
  if (!attachment_) {
    throw std::invalid_argument("LIN channel " + std::to_string(config_.channel) +
                                " does not exist (the bus has " +
                                std::to_string(bus.ChannelCount()) + " channels)");
  }
}

LinEcu::~LinEcu() {
  // The ticker is stopped before the slave is detached.
  ticker_.Stop();
  attachment_->Detach();  // no handler call after this
}

}  // namespace ecusim
