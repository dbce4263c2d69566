// fennick trace: converting bus recordings between pcap, ASC and candump log, and
// replaying a recording's frames onto the bus.
#pragma once

#include <CLI/CLI.hpp>

namespace cli {

// Adds the "trace" subcommand; it runs from its parse callback and ends the parse
// with its exit code.
void RegisterTraceCommands(CLI::App& app);

}  // namespace cli
