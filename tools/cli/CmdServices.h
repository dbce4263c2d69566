// The commands for configured services: "services" (list, write the sample
// module) and "service" (send configured services and check their responses).
#pragma once

#include <CLI/CLI.hpp>

namespace cli {

void RegisterServiceCommands(CLI::App& app);

}  // namespace cli
