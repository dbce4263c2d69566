// Channel options shared by the commands that talk to an ECU (bus, channel,
// identifiers and addresses, timing, trace), and opening a target from them.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli/Target.h"
#include "tools/ecusim/Faults.h"

namespace cli {

struct Common {
  std::string bus = "can";
  std::string channel;
  std::string pcap, asc, candump;
  bool frames = false;
  bool noEcu = false;
  uint32_t ecuBlockLength = 0;
  std::string ecuProfile;
  int32_t p2 = 0, p2Star = 0;
  int32_t maxPending = TResponsePendingPolicy::kDefaultMaxCount;
  int32_t pendingTimeout = TResponsePendingPolicy::kDefaultTotalMs;
  uint32_t tx = 0x7E0, rx = 0x7E8, func = 0x7DF;
  uint16_t tester = 0x0E80, ecu = 0x1001, functional = 0x0E81, functionalTarget = 0;
  int nad = 0x34;
  int32_t linInterval = 30;
  // Faults of the in-process ECU: as given, and parsed once the command line is read.
  std::vector<std::string> ecuFaultTexts;
  std::string ecuFaultsFile;
  std::vector<ecusim::Fault> ecuFaults;
  std::string ecuDump;  // write the in-process ECU's flash here after the run
};

// Adds the channel options to a subcommand.
void AddCommon(CLI::App* app, Common& c);
// Adds --ecu-dump (commands that flash).
void AddEcuDump(CLI::App* app, Common& c);
// Writes the in-process ECU's flash to --ecu-dump when one was given; false after
// printing why it could not be written.
bool WriteEcuDump(const Common& c, Target& t);
// Where the target's UDS client comes from.
enum class ClientFrom {
  Own,     // a client the target makes (no diagnostic module)
  Module,  // module 0 made by a module controller in a temporary data directory
  Later,   // a diagnostic module the caller makes and attaches (AttachModule)
  None,    // no client: the caller sends frames itself (trace replay)
};
// The target options the channel options describe (the ECU profile is read once
// here, so a bad one is refused before anything opens); false with the reason.
bool MakeTargetOptions(const Common& c, bool quiet, ClientFrom from, TargetOptions* o,
                       std::string* error);
// Opens the target the options describe; false after printing the reason.
bool OpenTarget(const Common& c, Target& t, bool quiet = false, ClientFrom from = ClientFrom::Own);

}  // namespace cli
