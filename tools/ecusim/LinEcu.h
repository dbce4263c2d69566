// A simulated ECU as a diagnostic slave node on the virtual LIN bus, carrying
// the UDS server core. Requests addressed to its NAD go to the core; each timed
// answer (response pending, delays) is handed out to the master's slave-response
// headers once its delay has passed.
#pragma once

#include <cstdint>
#include <memory>

#include "lomhost/services/VirtualLinBus.h"
#include "tools/ecusim/UdsServer.h"
#include "tools/ecusim/UdsTicker.h"

namespace ecusim {

struct LinEcuConfig {
  int channel = 0;
  uint8_t nad = 0x34;
};

class LinEcu {
 public:
  // Throws std::invalid_argument for a channel the bus does not have (and, from
  // the core, for an inconsistent server configuration).
  LinEcu(lomhost::VirtualLinBus& bus, const LinEcuConfig& linConfig = {},
         const UdsServerConfig& udsConfig = {});
  ~LinEcu();
  LinEcu(const LinEcu&) = delete;
  LinEcu& operator=(const LinEcu&) = delete;

  UdsServer& Uds() { return uds_; }
  lomhost::LinDiagSlave& Slave() { return *slave_; }
  uint8_t Nad() const { return config_.nad; }

 private:
  const LinEcuConfig config_;
  UdsServer uds_;
  std::shared_ptr<lomhost::LinDiagSlave> slave_;
  std::shared_ptr<lomhost::VirtualLinBus::Attachment> attachment_;
  UdsTicker ticker_{uds_};  // S3 supervision of the core
};

}  // namespace ecusim
