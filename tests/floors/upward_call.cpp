// Probe: transport code that calls a function of the service floor above it without
// including its header. It compiles, and must not link: the floor's objects are
// linked against the floors below only, with every symbol resolved.
#include <cstdint>

#include "transport/IsoTpRegistry.h"

class TUDSDataManage;
void FreeUDSDataManage(TUDSDataManage* AManager);  // defined by the service floor

void FloorProbeUpwardCall(TUDSDataManage* AManager) {
  iso_can_tp_delete_all();     // a floor below: resolved
  FreeUDSDataManage(AManager);  // a floor above: undefined
}
