// A simulated ECU on the virtual CAN bus: the ISO-TP server transport carrying
// the UDS server core. Requests go to the core; its timed answers (response
// pending, delays) are sent back after their delays.
#pragma once

#include <memory>

#include "tools/ecusim/IsoTpServer.h"
#include "tools/ecusim/UdsServer.h"
#include "tools/ecusim/UdsTicker.h"

namespace ecusim {

class CanEcu {
 public:
  CanEcu(lomhost::VirtualCanBus& bus, const IsoTpServerConfig& tpConfig,
         const UdsServerConfig& udsConfig = {});
  ~CanEcu();
  CanEcu(const CanEcu&) = delete;
  CanEcu& operator=(const CanEcu&) = delete;

  UdsServer& Uds() { return uds_; }
  IsoTpServer& Tp() { return *tp_; }

 private:
  UdsServer uds_;
  std::unique_ptr<IsoTpServer> tp_;
  UdsTicker ticker_{uds_};  // S3 supervision of the core
};

}  // namespace ecusim
