// fennick project export DIR FILE.LD7z / fennick project import FILE DIR
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace cli {

// Adds the "project" subcommand to the application. The returned function runs
// what the user chose after parsing and gives its exit code (0 only on
// success), or -1 when "project" was not chosen.
std::function<int()> AddProjectCommand(CLI::App& app);

}  // namespace cli
