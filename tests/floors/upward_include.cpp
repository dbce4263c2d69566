// Probe: transport code that includes a header of the service floor above it. It
// must not compile: the transport floor's include root holds only host/ and transport/.
#include "transport/CanIsoTp.h"  // its own floor: found
#include "services/UDSDataManage.h"  // a floor above: not found

int FloorProbeUpwardInclude() {
  return 0;
}
