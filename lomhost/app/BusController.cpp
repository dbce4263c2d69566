/*
 * Brings the buses up and down for the host. Connect validates the settings, sets timing on the
 * CAN and CAN FD channels, maps external channels once, optionally builds the simulated ECU set,
 * then connects the application and tells the windows. Disconnect ends the application link and
 * drops the ECU, but the external channel maps in mapped_ stay for the object's lifetime. The ECU
 * parts live in one heap struct, so AttachEcu can build them all and swap them in only when every
 * part was created.
 */
#include "lomhost/app/BusController.h"

#include <cstdio>
#include <stdexcept>

#include "lomhost/services/FormRegistry.h"
#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/LinEcu.h"
#include "tools/ecusim/UdsServer.h"

namespace lomhost {

// Members are destroyed in reverse order, so the DoIP entity goes before the UDS server it was
// constructed from.
struct BusController::Ecu {
  std::unique_ptr<ecusim::CanEcu> can;
  std::unique_ptr<ecusim::CanEcu> canFd;
  std::unique_ptr<ecusim::LinEcu> lin;
  std::unique_ptr<ecusim::UdsServer> doipServer;
  std::unique_ptr<ecusim::DoipEntity> doip;
};

BusController::BusController(HostServices& AServices, FormRegistry& AForms)
    : services_(AServices), forms_(AForms) {}

// Defined here because Ecu is complete only in this file, which std::unique_ptr needs to destroy
// it; the reset also ends the ECU before any other member is destroyed.
BusController::~BusController() {
  ecu_.reset();
}

bool BusController::AttachEcu(std::string* AError) {
  // Built in a local so that a throw part way leaves ecu_ untouched and frees the parts already
  // made.
  auto ecu = std::make_unique<Ecu>();
  const BusSettings& s = settings_;
  try {
    ecusim::IsoTpServerConfig tp;
    tp.channel = s.canChannel;
    tp.rxId = s.requestId;
    tp.txId = s.responseId;
    tp.funcId = s.functionalId;
    ecu->can = std::make_unique<ecusim::CanEcu>(services_.Bus(), tp, ecusim::UdsServerConfig{});
    // The same ISO-TP config is reused for the CAN FD ECU with only the channel and FD flags
    // changed, so the request, response and functional ids are shared; a DLC of 15 is the 64-byte
    // CAN FD frame.
    tp.channel = s.canFdChannel;
    tp.canFd = true;
    tp.brs = true;
    tp.txDlc = 15;
    ecusim::UdsServerConfig fdUds;
    fdUds.maxBlockLength = 0xFFF;
    ecu->canFd = std::make_unique<ecusim::CanEcu>(services_.Bus(), tp, fdUds);
    ecusim::LinEcuConfig lin;
    lin.channel = s.linChannel;
    lin.nad = s.linNad;
    ecu->lin = std::make_unique<ecusim::LinEcu>(services_.LinBus(), lin, ecusim::UdsServerConfig{});
    ecu->doipServer = std::make_unique<ecusim::UdsServer>(ecusim::UdsServerConfig{});
    ecusim::DoipEntityConfig doip;
    doip.address = s.doipAddress;
    doip.port = s.doipPort;
    doip.udpDiscovery = false;
    doip.logicalAddress = s.doipLogicalAddress;
    try {
      ecu->doip = std::make_unique<ecusim::DoipEntity>(*ecu->doipServer, doip);
    } catch (const std::runtime_error& e) {
      // A failure when port 0 was asked for, or a second failure after falling back to port 0,
      // goes on to the outer catch.
      if (doip.port == 0) throw;
      // The fixed port is taken (another entity runs): any free port will do.
      services_.Log("Simulated DoIP entity: " + std::string(e.what()) + "; using a free port",
                    2);
      doip.port = 0;
      ecu->doip = std::make_unique<ecusim::DoipEntity>(*ecu->doipServer, doip);
    }
  } catch (const std::exception& e) {
    if (AError != nullptr) *AError = std::string("simulated ECU: ") + e.what();
    return false;
  }
  ecu_ = std::move(ecu);
  return true;
}

// Returns true at once when already connected, so changed settings need a Disconnect first.
bool BusController::Connect(std::string* AError) {
  if (connected_) return true;
  const std::string invalid = settings_.Validate();
  if (!invalid.empty()) {
    if (AError != nullptr) *AError = "bus settings: " + invalid;
    return false;
  }
  const BusSettings& s = settings_;
  // With the timing model off, both channels get a default CanTiming; with it on, classic CAN is
  // given only the nominal rate.
  services_.Bus().SetTiming(s.canChannel, s.timingModel ? CanTiming{s.canBitrate, 0} : CanTiming{});
  services_.Bus().SetTiming(s.canFdChannel, s.timingModel
                                                ? CanTiming{s.fdNominalBitrate, s.fdDataBitrate}
                                                : CanTiming{});
  for (int c = 0; c < BusSettings::kChannels; ++c) {
    const std::string& want = s.socketCan[static_cast<size_t>(c)];
    std::string& have = mapped_[static_cast<size_t>(c)];
    // An empty entry never unmaps a channel, and a different interface for an already mapped
    // channel is only logged. After a failure, the channels mapped before it stay in mapped_, so a
    // retry skips them.
    if (want.empty() || want == have) continue;
    if (!have.empty()) {
      services_.Log("Channel " + std::to_string(c + 1) + " stays on '" + have +
                        "' until lomhost restarts",
                    2);
      continue;
    }
    std::string error;
    CanChannelSpec spec;
    if (!ParseCanChannelSetting(want, &spec, &error) || !services_.MapChannel(c, spec, &error)) {
      if (AError != nullptr) *AError = error;
      return false;
    }
    have = want;
    services_.Log("Channel " + std::to_string(c + 1) + " on " + spec.Text(), 4);
  }
  if (s.simulatedEcu && !ecu_) {
    if (!AttachEcu(AError)) return false;
    char buf[160];
    std::snprintf(buf, sizeof(buf), "Simulated ECU on CAN channel %d: request 0x%X, response 0x%X",
                  s.canChannel + 1, s.requestId, s.responseId);
    services_.Log(buf, 4);
    std::snprintf(buf, sizeof(buf), "Simulated ECU on CAN FD channel %d: request 0x%X, response 0x%X",
                  s.canFdChannel + 1, s.requestId, s.responseId);
    services_.Log(buf, 4);
    std::snprintf(buf, sizeof(buf), "Simulated ECU on LIN channel %d: NAD 0x%02X", s.linChannel + 1,
                  s.linNad);
    services_.Log(buf, 4);
    // SimulatedDoipPort reports the port actually bound, which differs from the settings after the
    // free-port fallback or when 0 was asked for.
    std::snprintf(buf, sizeof(buf), "Simulated DoIP entity on %s:%u, logical address 0x%04X",
                  s.doipAddress.c_str(), SimulatedDoipPort(), s.doipLogicalAddress);
    services_.Log(buf, 4);
  }
  // The application is connected only after the buses and the ECU are ready, and the windows hear
  // of it last.
  services_.AppManager()->ConnectApplication();
  connected_ = true;
  services_.Log("Application connected: " + settings_.Summary(), 3);
  forms_.BroadcastConnected(true);
  return true;
}

void BusController::Disconnect() {
  if (!connected_) return;
  services_.AppManager()->DisconnectApplication();
  connected_ = false;
  // The ECU is dropped after the application lets go of the bus; the next Connect builds a new
  // one.
  ecu_.reset();
  services_.Log("Application disconnected", 5);
  forms_.BroadcastConnected(false);
}

bool BusController::SimulatedEcuAttached() const {
  return ecu_ != nullptr;
}

uint16_t BusController::SimulatedDoipPort() const {
  return ecu_ && ecu_->doip ? ecu_->doip->Port() : 0;
}

std::string BusController::Describe() const {
  BusSettings shown = settings_;
  shown.simulatedEcu = false;  // said in full below when it runs
  std::string text = shown.Summary();
  if (ecu_) {
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "; simulated ECU: CAN ch%d and CAN FD ch%d (0x%X/0x%X), LIN ch%d NAD 0x%02X, "
                  "DoIP %s:%u address 0x%04X",
                  settings_.canChannel + 1, settings_.canFdChannel + 1, settings_.requestId,
                  settings_.responseId, settings_.linChannel + 1, settings_.linNad,
                  settings_.doipAddress.c_str(), SimulatedDoipPort(), settings_.doipLogicalAddress);
    text += buf;
  }
  return text;
}

}  // namespace lomhost
