// The host's runner of external programs: posix_spawn with an argument vector,
// both output pipes drained by poll, output capped, the whole process group
// killed when the time bound passes.
#pragma once

#include "host/ProcessRunner.h"

namespace lomhost {

class ChildProcessRunner final : public TProcessRunner {
 public:
  TProcessResult Run(const TProcessRequest& ARequest) override;
};

}  // namespace lomhost
