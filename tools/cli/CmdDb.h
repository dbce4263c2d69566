// fennick db: import a PDX/ODX database, list its variants and services, and
// send a database service with the response decoded into named physical values.
#pragma once

#include <CLI/CLI.hpp>

namespace cli {

// Adds "db import|variants|services|send"; AExitCode is set when one of them ran.
void AddDbCommand(CLI::App& AApp, int& AExitCode);

}  // namespace cli
