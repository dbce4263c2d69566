// fennick seedkey: key-generator libraries from a C function body, and keys
// computed with them; also the library-based unlock step of send and flash.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Adds "seedkey build|key|source"; AExitCode is set when one of them ran.
void AddSeedkeyCommand(CLI::App& AApp, int& AExitCode);

// Key for ASeed at ALevel from the key-generator library file ALibrary (loaded
// from its directory as the module directory). False with the reason in AError,
// the library's log lines included.
bool LibraryKey(const std::string& ALibrary, const std::vector<uint8_t>& ASeed, uint8_t ALevel,
                std::vector<uint8_t>* AKey, std::string* AError);

}  // namespace cli
