// The stand-alone CAN, CAN FD and LIN modes of the ecusim program: their options
// and the loop that serves until the program is told to stop.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/ecusim/IsoTpServer.h"
#include "tools/ecusim/UdsServer.h"

namespace ecusim {

struct CanModeOptions {
  CLI::App* can = nullptr;
  CLI::App* canfd = nullptr;
  CLI::App* lin = nullptr;
  std::string channel = "socketcan:vcan0";
  bool fd = false;
  IsoTpServerConfig tp;
  UdsServerConfig uds;
  std::string vin = UdsServerConfig{}.vin;
  uint32_t blockLength = 0;  // 0 = the ECU's default for the bus
  std::string securityLevels;
  std::string profile;
  std::vector<std::string> faultTexts;
  std::string faultFile;
  std::string memoryDump;
  std::string memoryLoad;
  double seconds = 0;
};

// Adds the subcommands "can", "canfd" and "lin" to the program.
void AddCanModes(CLI::App& app, CanModeOptions& o);
// Runs the mode that was chosen on the command line; -1 when none of them was.
// Otherwise the exit code: 0 after a stop, 1 when the channel cannot be used, 2 for
// options or a profile it cannot honour.
int RunCanModes(CanModeOptions& o, const std::atomic<bool>& stop);

// Parses "01,03,11" or "01 03 11" into levels usable in the extended and programming
// sessions. False with the reason in *error.
bool ParseSecurityLevels(const std::string& text, std::vector<SecurityLevelConfig>* out,
                         std::string* error);

}  // namespace ecusim
