// Starts and stops the host's buses for the desktop host: applies the bus
// settings (timing model, external channels: SocketCAN, UDP multicast), attaches the simulated ECU
// when it is switched on (CAN, CAN FD, LIN and a DoIP entity on the settings' address), connects
// the application and tells the open windows. Qt-free.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "lomhost/app/BusSettings.h"

namespace lomhost {

class HostServices;
class FormRegistry;

class BusController {
 public:
  BusController(HostServices& AServices, FormRegistry& AForms);
  ~BusController();
  BusController(const BusController&) = delete;
  BusController& operator=(const BusController&) = delete;

  // Settings take effect at the next Connect.
  void SetSettings(const BusSettings& ASettings) { settings_ = ASettings; }
  const BusSettings& Settings() const { return settings_; }

  // False with the reason in AError (and nothing started) when the settings are
  // unusable or the simulated ECU cannot be attached; an external channel (SocketCAN
  // interface, UDP multicast group) that cannot be opened is an error too.
  bool Connect(std::string* AError);
  void Disconnect();
  bool IsConnected() const { return connected_; }
  bool SimulatedEcuAttached() const;
  // Port of the simulated DoIP entity (0 when none runs).
  uint16_t SimulatedDoipPort() const;
  // What runs where, for the log and the status bar.
  std::string Describe() const;

 private:
  struct Ecu;
  bool AttachEcu(std::string* AError);

  HostServices& services_;
  FormRegistry& forms_;
  BusSettings settings_;
  bool connected_ = false;
  std::unique_ptr<Ecu> ecu_;
  std::array<std::string, BusSettings::kChannels> mapped_{};  // SocketCAN maps made
};

}  // namespace lomhost
