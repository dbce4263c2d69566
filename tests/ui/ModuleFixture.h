// Tests of a module window's logic without the window: a host with its main
// loop, a diagnostic module controller on it, the simulated ECU on CAN or a
// simulated DoIP entity, and a clean slate of modules and transports afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/DoipEntity.h"
#include "transport/IsoTpRegistry.h"
#include "ui/ModuleController.h"

namespace testsupport {

class ModuleFixture : public HostFixture {
 protected:
  // A loaded module of AType on the host's main loop.
  void OpenModule(TDiagModuleType AType) {
    module = std::make_unique<TModuleController>(AType, &host.Loop());
    ASSERT_TRUE(module->LoadIni()) << AllLines();
  }
  // The module talks to the simulated ECU's 0x7E0 / 0x7E8 on CAN, and that ECU
  // is on the bus.
  void UseSimulatedEcuOnCan() {
    T_TP_Para& tp = *module->DataManager()->FTPPara;
    tp.FBusType = 0;
    tp.FRequestID = 0x7E0;
    tp.FResponseID = 0x7E8;
    ASSERT_TRUE(module->UpdateServicePara()) << AllLines();
    module->BusTypeChangedEvent();
    ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
  }
  // The module talks to a simulated DoIP entity on loopback instead: the buses
  // run and the DUT connection (with routing activation) stands when it returns.
  void UseSimulatedEntityOnDoip() {
    ecusim::DoipEntityConfig cfg;
    cfg.port = 0;
    cfg.udpDiscovery = false;
    entity = std::make_unique<ecusim::DoipEntity>(entityServer, cfg);
    T_TP_Para& tp = *module->DataManager()->FTPPara;
    tp.FBusType = 3;
    tp.FDUTIP = "127.0.0.1";
    tp.FDUTPort = entity->Port();
    tp.FTesterIP = "127.0.0.1";
    tp.FTesterPort = 0;
    tp.FEthResponseID = cfg.logicalAddress;
    ASSERT_TRUE(module->UpdateServicePara()) << AllLines();
    module->BusTypeChangedEvent();
    module->ConnectApplication();
    module->ConnectDUT();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!module->DutConnected() && std::chrono::steady_clock::now() < end) {
      host.Loop().RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(module->DutConnected()) << AllLines();
  }
  // The ECU the module talks to: the entity's when there is one, else the CAN ECU's.
  ecusim::UdsServer& Ecu() { return entity ? entityServer : ecu->Uds(); }

  // Runs the main loop until ADone holds and the executor is idle; false after AMax.
  bool RunUntilIdle(const std::function<bool()>& ADone,
                    std::chrono::milliseconds AMax = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + AMax;
    host.Loop().RunPending();
    while (!ADone() || module->Executor()->FIsBusy()) {
      host.Loop().RunPending();
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host.Loop().RunPending();
    return true;
  }
  // Call after the controllers over the module are gone.
  void TearDown() override {
    if (module && module->DutConnected()) module->DisconnectDUT();
    module.reset();
    entity.reset();
    ecu.reset();
    host.Loop().RunPending();
    FreeAllFormDataModules();
    lomdiag_delete_all();
    iso_can_tp_delete_all();
    HostFixture::TearDown();
  }

  std::unique_ptr<TModuleController> module;
  std::unique_ptr<ecusim::CanEcu> ecu;
  ecusim::UdsServer entityServer;
  std::unique_ptr<ecusim::DoipEntity> entity;
};

}  // namespace testsupport
