// fennick flow: list the flows of a flow file, and run one against an ECU with
// the flow executor (progress, each command's result, exit code 0 only when the
// run completed).
#pragma once

#include <CLI/CLI.hpp>

namespace cli {

// Adds "flow list FILE" and "flow run FILE"; they run from their parse callbacks
// and end the parse with their exit code.
void RegisterFlowCommands(CLI::App& app);

}  // namespace cli
