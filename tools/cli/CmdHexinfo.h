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
// A data file's blocks and checksums as `fennick hexinfo` shows them.
struct DataFileInfo {
  std::string format;  // "Intel HEX", "S-record", "VBF", "raw image", "data container"
  std::string crcName;
  THexDataBlockList blocks;  // each with its checksum (FCheckSum, least significant byte first)
  uint32_t fileChecksum = 0;
  size_t checksumBytes = 0;  // width of the checksums
};
// Reads a data file (with an address: a raw image loaded there) and computes the
// checksum ACrc (a catalogue name) of every block and of the whole file; false
// with the reason.
bool ReadDataFile(const std::string& file, std::optional<uint32_t> address, const std::string& ACrc,
                  int64_t AMaxBlock, DataFileInfo* AInfo, std::string* error);
// A checksum's bytes (least significant first) as a number.
uint32_t ChecksumValue(const std::vector<uint8_t>& ASum);

bool LoadFlashImage(const std::string& file, std::optional<uint32_t> address,
                    THexDataBlockList* blocks, std::string* error);

}  // namespace cli
