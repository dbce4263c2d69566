// ecusim: the simulated ECU as a stand-alone program.
//   ecusim doip [--port N] [--address A] [--logical-address 0x1001] ...
//   ecusim can|canfd [--channel socketcan:vcan0|udpmc[:GROUP[:PORT]]] [--rx-id 0x7E0] [--tx-id
//   0x7E8] ...
// Runs until interrupted (Ctrl+C or SIGTERM) or, with --seconds, for that long.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "tools/ecusim/CanMode.h"
#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/EcuProfile.h"
#include "tools/ecusim/Faults.h"
#include "tools/ecusim/MemoryImage.h"
#include "tools/ecusim/UdsServer.h"

namespace {
// Set from the signal handler and polled by the main loop every 50 ms; atomic because the handler
// may run at any point.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

// Addresses and codes are shown in hex, as they are written.
std::string HexText(unsigned AValue, int ADigits) {
  // Room for "0x", up to eight hex digits of a 32-bit value and the terminator; %0*X pads to
  // ADigits, so HexText(0x1001, 4) gives "0x1001" and HexText(0x10, 2) gives "0x10".
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*X", ADigits, AValue);
  return buf;
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ecusim: simulated ECU (UDS server) for the Fennick tester"};
  // Exactly one subcommand must be named; the DoIP one is defined here and the CAN ones are added
  // by AddCanModes.
  app.require_subcommand(1);

  ecusim::DoipEntityConfig doip;
  doip.logicalAddress = 0x1001;
  ecusim::UdsServerConfig uds;
  // Kept as int so CLI::Range can check 0..255 before it is narrowed to uint8_t further down.
  int routing_code = 0x10;
  // -1 means the option was not given, and the entity keeps its own NACK behaviour.
  int nack = -1;
  double seconds = 0;
  auto* d = app.add_subcommand("doip", "serve DoIP (ISO 13400) on TCP, vehicle identification on UDP");
  d->add_option("--port", doip.port, "TCP and UDP port (0 = any free port, printed at start)")
      ->capture_default_str();
  d->add_option("--address", doip.address, "local address to listen on")->capture_default_str();
  // default_str makes the help show the defaults in hex, the way addresses are written.
  d->add_option("--logical-address", doip.logicalAddress, "the entity's logical address")
      ->default_str(HexText(doip.logicalAddress, 4));
  d->add_option("--functional-tester", doip.functionalTesterAddress,
                "tester source address that marks functional requests")
      ->default_str(HexText(doip.functionalTesterAddress, 4));
  d->add_option("--functional-address", doip.functionalTargetAddress,
                "functional target address (requests from the registered tester to it are "
                "functional; 0 = none)")
      ->default_str(HexText(doip.functionalTargetAddress, 4));
  d->add_option("--tester-min", doip.testerAddressMin,
                "lowest tester source address routing is activated for")
      ->default_str(HexText(doip.testerAddressMin, 4));
  d->add_option("--tester-max", doip.testerAddressMax,
                "highest tester source address routing is activated for")
      ->default_str(HexText(doip.testerAddressMax, 4));
  d->add_option("--routing-code", routing_code,
                "routing activation response code (0x10 = activated; others deny)")
      ->check(CLI::Range(0, 255))
      ->default_str(HexText(static_cast<unsigned>(routing_code), 2));
  d->add_option("--nack", nack, "answer every diagnostic message with this negative "
                                "acknowledgement code (e.g. 0x03)")
      ->check(CLI::Range(0, 255));
  // The flag's callback only clears udpDiscovery; giving it does nothing else.
  d->add_flag("--no-udp", [&](int64_t) { doip.udpDiscovery = false; },
              "do not answer vehicle identification requests");
  d->add_option("--max-testers", doip.maxTesters, "testers with active routing at once")
      ->check(CLI::Range(1, 255))
      ->capture_default_str();
  d->add_option("--max-connections", doip.maxConnections, "TCP connections open at once")
      ->check(CLI::Range(2, 1024))
      ->capture_default_str();
  d->add_option("--max-request", doip.maxRequestLength, "largest UDS request in bytes")
      ->check(CLI::Range(8, 0x100000))
      ->capture_default_str();
  d->add_option("--initial-inactivity", doip.initialInactivityMs,
                "ms a socket may stay open without routing activation")
      ->capture_default_str();
  d->add_option("--general-inactivity", doip.generalInactivityMs,
                "ms a socket may stay silent before it is closed")
      ->capture_default_str();
  d->add_option("--vin", doip.vin, "VIN (17 characters), also returned by DID 0xF190")
      ->capture_default_str();
  d->add_option("--block-length", uds.maxBlockLength,
                "maxNumberOfBlockLength announced for downloads")
      ->capture_default_str();
  d->add_option("--s3", uds.s3Ms, "S3 server time in ms")->capture_default_str();
  d->add_option("--seconds", seconds, "stop after this many seconds (0 = until interrupted)");
  std::string profile;
  d->add_option("--profile", profile, "ECU profile (INI file; see the README)");
  ecusim::CanModeOptions canModes;
  ecusim::AddCanModes(app, canModes);
  // Faults and the flash image.
  std::vector<std::string> fault_texts;
  std::string fault_file, memory_dump, memory_load;
  d->add_option("--fault", fault_texts,
                "inject a fault (repeatable), e.g. nrc:0x27:0x35 or pending:3:100; see README")
      ->allow_extra_args(false);
  d->add_option("--faults", fault_file, "file of faults, one per line ('#' comments)");
  d->add_option("--memory-dump", memory_dump,
                "write the whole flash to this binary file on exit (also on SIGINT/SIGTERM)");
  d->add_option("--memory-load", memory_load, "start with the flash holding this binary image");
  d->add_option("--flash-base", uds.flashStart, "first address of the flash")
      ->capture_default_str();
  d->add_option("--flash-size", uds.flashSize, "flash size in bytes")
      ->check(CLI::Range(1u, ecusim::MemoryModel::kMaxRegionSize))
      ->capture_default_str();
  d->add_option("--erased-value", uds.flashErasedValue, "value of erased flash bytes")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();

  // Returns from main on a parse error or after printing help, so nothing below runs in those
  // cases.
  CLI11_PARSE(app, argc, argv);
  // The handlers only raise g_stop; the loops watch it and shut down in order, which lets the
  // flash dump run after Ctrl+C.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // A result of 0 or more ends the program with that code; a negative one lets the DoIP path
  // continue.
  if (const int rc = ecusim::RunCanModes(canModes, g_stop); rc >= 0) return rc;
  // Copied before the profile is loaded, so the profile is applied on top of the --vin value.
  uds.vin = doip.vin;
  if (!profile.empty()) {
    std::string error;
    if (!ecusim::LoadEcuProfile(profile, &uds, &error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 2;
    }
  }
  // Refused here rather than failing the first download that uses it.
  if (uds.maxBlockLength > doip.maxRequestLength) {
    std::fprintf(stderr, "error: --block-length %u is above the largest request (%u bytes)\n",
                 uds.maxBlockLength, doip.maxRequestLength);
    return 2;
  }
  // All faults are parsed and checked before anything starts, so a bad fault exits with code 2 and
  // no socket is opened.
  std::vector<ecusim::Fault> faults;
  {
    std::string why;
    for (const std::string& text : fault_texts) {
      ecusim::Fault f;
      if (!ecusim::ParseFault(text, &f, &why)) {
        std::fprintf(stderr, "error: fault '%s': %s\nfault forms:\n%s", text.c_str(), why.c_str(),
                     ecusim::FaultForms());
        return 2;
      }
      faults.push_back(f);
    }
    // Faults from the file are appended after those given with --fault.
    if (!fault_file.empty() && !ecusim::LoadFaultFile(fault_file, &faults, &why)) {
      std::fprintf(stderr, "error: %s\nfault forms:\n%s", why.c_str(), ecusim::FaultForms());
      return 2;
    }
    for (const ecusim::Fault& f : faults) {
      if (ecusim::IsTransportFault(f)) {
        std::fprintf(stderr,
                     "error: fault '%s' is an ISO-TP fault; DoIP carries no ISO-TP frames\n",
                     f.text.c_str());
        return 2;
      }
    }
  }
  // The range check keeps routing_code within 0..255, so the cast does not change its value.
  doip.routingActivationResponseCode = static_cast<uint8_t>(routing_code);
  if (nack >= 0) doip.diagnosticNackCode = static_cast<uint8_t>(nack);

  // UdsServer throws std::invalid_argument for an inconsistent configuration; this handler reports
  // it and exits with 1, while set-up errors above exit with 2.
  try {
    ecusim::UdsServer server(uds);
    std::string memory_error;
    // The image and the faults are put in place before the entity starts, so the first request
    // already sees them.
    if (!memory_load.empty() && !ecusim::LoadMemoryImage(memory_load, server, &memory_error)) {
      std::fprintf(stderr, "error: %s\n", memory_error.c_str());
      return 2;
    }
    for (const ecusim::Fault& f : faults) ecusim::ApplyFault(f, server, nullptr);
    // Port() gives the bound port, which differs from --port 0 ("any free port").
    ecusim::DoipEntity entity(server, doip);
    std::printf("ecusim: DoIP entity 0x%04X listening on %s:%u (UDP %u)\n", doip.logicalAddress,
                doip.address.c_str(), entity.Port(), entity.UdpPort());
    // Flushed so that a script reading stdout gets the port before the first request.
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    // With seconds at 0 only a signal ends the loop; otherwise the elapsed steady time is checked
    // every 50 ms.
    while (!g_stop.load()) {
      if (seconds > 0 &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >= seconds) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read while the entity still exists, because it goes out of scope at the end of the try
    // block.
    const auto st = entity.Stats();
    std::printf("ecusim: %llu connections, %llu diagnostic messages\n",
                static_cast<unsigned long long>(st.connectionsAccepted),
                static_cast<unsigned long long>(st.diagnosticMessages));
    // The dump also runs after SIGINT or SIGTERM, because the signal only ends the loop above; a
    // failed write exits with 1.
    if (!memory_dump.empty()) {
      if (!ecusim::DumpMemoryImage(memory_dump, server, &memory_error)) {
        std::fprintf(stderr, "error: %s\n", memory_error.c_str());
        return 1;
      }
      // The end address is inclusive: the defaults give 0x00000000..0x000FFFFF for a 1 MiB flash.
      std::printf("ecusim: flash 0x%08X..0x%08X written to %s\n", server.FlashStart(),
                  server.FlashStart() + server.FlashSize() - 1, memory_dump.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
