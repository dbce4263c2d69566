// The simulated ECU's flash as a binary file: loaded at start, written out at the end.
#pragma once

#include <string>

#include "tools/ecusim/UdsServer.h"

namespace ecusim {

// Writes `path` into the flash from its first byte on. Refused (false with the reason,
// the flash unchanged) when the file cannot be read or is larger than the flash.
bool LoadMemoryImage(const std::string& path, UdsServer& uds, std::string* error);
// Writes the whole flash region to `path`: the erased value where nothing was written.
bool DumpMemoryImage(const std::string& path, const UdsServer& uds, std::string* error);

}  // namespace ecusim
