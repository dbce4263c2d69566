// Process-wide table of 32 diagnostic modules addressed by handle. A module
// bundles one UDS client per bus (CAN, LIN, Ethernet) created together; the
// script functions (include/fennick/fennick_api.h) pick the client of the bus
// they are named for. Lookups hold the table lock only while reading the slot;
// the clients are shared, so a module deleted during a call lives until the call
// returns.
#pragma once

#include <cstdint>
#include <memory>

#include "host/SlotTable.h"
#include "uds/CanUdsService.h"
#include "uds/EthernetUdsService.h"
#include "uds/LinUdsService.h"

constexpr int32_t DIAG_MODULE_COUNT = 32;

struct TUDS_ServiceModule {
  int32_t FIndex = 0;
  bool FIsValid = false;
  std::shared_ptr<TCANUDSService> FCANModuleObj;
  std::shared_ptr<TLINUDSService> FLINModuleObj;
  std::shared_ptr<TEthernetUDSService> FEthernetModuleObj;

  void Init(int32_t AIndex) {
    FIndex = AIndex;
    FIsValid = false;
    FCANModuleObj.reset();
    FLINModuleObj.reset();
    FEthernetModuleObj.reset();
  }
  bool IsFree() const { return !FIsValid; }
  // Frees the three clients and clears the slot: 0, or 150 when it was free.
  int32_t RemoveServiceObject();
};
using PUDS_ServiceModule = TUDS_ServiceModule*;

// Raw access for code inside the package; null on a lookup failure.
std::shared_ptr<TCANUDSService> lomraw_get_can_uds_object(int32_t ADiagModuleIndex);
std::shared_ptr<TLINUDSService> lomraw_get_lin_uds_object(int32_t ADiagModuleIndex);
std::shared_ptr<TEthernetUDSService> lomraw_get_ethernet_uds_object(int32_t ADiagModuleIndex);
// Raw_Commen_Single_Command of the module's CAN client without analysis pointer.
int32_t lomraw_commen_single_command(int32_t ADiagModuleIndex, TSingleCMD* ACmdData,
                                     uint8_t AIsFunctional, int32_t AReturnStartByte,
                                     uint8_t* AReturnArray, int32_t* AReturnArraySize,
                                     bool AFreeData);
