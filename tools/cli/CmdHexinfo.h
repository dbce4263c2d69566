// fennick hexinfo: blocks and checksums of flash data files, and conversion or
// merging of them into one file; plus the data-file loading `fennick flash` uses.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "host/HexData.h"

namespace cli {

// Adds the "hexinfo" subcommand; it runs from its parse callback and ends the
// parse with its exit code.
void RegisterHexinfo(CLI::App& app);

// The blocks to flash: with an address the file is a raw image loaded there
// (whatever its extension); without one an Intel HEX, S-record, VBF or container
// file. False with the message (file, line, cause) in `error`.
bool LoadFlashImage(const std::string& file, std::optional<uint32_t> address,
                    THexDataBlockList* blocks, std::string* error);

}  // namespace cli
