/*
 * Adds the channel options shared by the ECU commands, checks the in-process ECU faults once
 * parsing is complete, and turns the parsed Common into TargetOptions that open a Target.
 * AddCommon binds every option, and its completion callback, to the caller's Common by reference,
 * so that object must outlive parsing. MakeTargetOptions copies the fields and test-loads the ECU
 * profile. OpenTarget calls MakeTargetOptions, then Target::Open, and with ClientFrom::Module also
 * OpenModule. Bad faults and a bad profile end the program with exit code 2; other open failures
 * return false.
 */
#include "tools/cli/Options.h"

#include <cstdio>
#include <cstdlib>

#include "tools/ecusim/EcuProfile.h"

namespace cli {

namespace {
// Identifiers, addresses and the NAD are shown in hex, as they are written.
std::string HexText(uint32_t value, int digits) {
  // HexText(0x7E0, 3) gives "0x7E0" and HexText(0x34, 2) gives "0x34". The 16-byte buffer fits
  // "0x", 8 hex digits and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*X", digits, value);
  return buf;
}
}  // namespace

void AddCommon(CLI::App* app, Common& c) {
  app->add_option("--bus", c.bus, "bus: can, canfd, doip or lin")
      ->check(CLI::IsMember({"can", "canfd", "doip", "lin"}))
      ->capture_default_str();
  app->add_option("--channel", c.channel,
                  "virtual (default), socketcan:IFACE (e.g. socketcan:can0), "
                  "udpmc[:GROUP[:PORT]] (CAN and CAN FD shared with python-can programs over UDP "
                  "multicast; no in-process ECU there) or doip:HOST:PORT");
  app->add_option("--pcap", c.pcap, "record the CAN bus to this pcap file (link type 227)");
  app->add_option("--asc", c.asc,
                  "record the CAN bus to this ASC text log (the tester's frames are Tx)");
  app->add_option("--candump", c.candump,
                  "record the CAN bus to this candump log (the tester's frames are T)");
  app->add_flag("--frames", c.frames, "print every CAN frame");
  app->add_flag("--no-ecu", c.noEcu, "do not start the in-process simulated ECU");
  // Stays 0 unless given; Target::Open then keeps the ECU's own default, or uses 0xFFF on CAN FD.
  app->add_option("--ecu-block-length", c.ecuBlockLength,
                  "maxNumberOfBlockLength the simulated ECU announces (default 0x402, 0xFFF on CAN FD)")
      ->check(CLI::Range(3u, 0xFFFFu));
  app->add_option("--ecu-profile", c.ecuProfile,
                  "ECU profile (INI file) of the in-process simulated ECU: access rules, DIDs, "
                  "DTCs, key library");
  // p2 and p2Star stay 0 when not given, and 0 makes Target fall back to the client's defaults.
  app->add_option("--p2", c.p2, "P2 time-out in ms (default 150)")->check(CLI::Range(1, 600000));
  app->add_option("--p2-star", c.p2Star, "P2* time-out in ms (default 5000)")
      ->check(CLI::Range(1, 600000));
  app->add_option("--max-pending", c.maxPending,
                  "response-pending answers one request may receive (each restarts P2*)")
      ->check(CLI::Range(0, 100000))
      ->capture_default_str();
  app->add_option("--pending-timeout", c.pendingTimeout,
                  "longest time in ms response-pending answers may hold one request "
                  "(0 = no limit)")
      ->check(CLI::Range(0, 86400000))
      ->capture_default_str();
  // The identifiers show their defaults in hex, where capture_default_str would print decimal
  // (2016 instead of 0x7E0).
  app->add_option("--tx-id", c.tx, "CAN request identifier (11 bits)")
      ->check(CLI::Range(0u, 0x7FFu))
      ->default_str(HexText(c.tx, 3));
  app->add_option("--rx-id", c.rx, "CAN response identifier (11 bits)")
      ->check(CLI::Range(0u, 0x7FFu))
      ->default_str(HexText(c.rx, 3));
  app->add_option("--func-id", c.func, "CAN functional identifier (11 bits)")
      ->check(CLI::Range(0u, 0x7FFu))
      ->default_str(HexText(c.func, 3));
  app->add_option("--tester-address", c.tester, "DoIP tester logical address")
      ->default_str(HexText(c.tester, 4));
  app->add_option("--ecu-address", c.ecu, "DoIP ECU logical address")
      ->default_str(HexText(c.ecu, 4));
  app->add_option("--functional-address", c.functional,
                  "DoIP tester address of functional requests")
      ->default_str(HexText(c.functional, 4));
  // 0 means not set; the simulated DoIP entity is given a functional target address only when this
  // is non-zero.
  app->add_option("--functional-target", c.functionalTarget,
                  "DoIP functional target address (e.g. 0xE400): functional requests go from "
                  "the tester address to it instead of from --functional-address");
  app->add_option("--nad", c.nad, "LIN node address")
      ->check(CLI::Range(1, 0x7F))
      ->default_str(HexText(static_cast<uint32_t>(c.nad), 2));
  app->add_option("--lin-interval", c.linInterval,
                  "LIN request and response interval in ms")
      ->check(CLI::Range(0, 10000))
      ->capture_default_str();
  app->add_option("--ecu-fault", c.ecuFaultTexts,
                  "inject a fault into the in-process ECU (repeatable), e.g. nrc:0x27:0x35; "
                  "the forms are listed when one does not parse")
      ->allow_extra_args(false);
  app->add_option("--ecu-faults", c.ecuFaultsFile,
                  "file of in-process ECU faults, one per line ('#' comments)");
  // A fault that does not parse, or cannot happen on the chosen bus, ends the program
  // with exit code 2 before anything is opened.
  app->parse_complete_callback([&c] {
    // Runs after the whole command line is parsed, so --bus and --no-ecu are known wherever they
    // appear relative to the faults.
    std::string why;
    // Cleared first, so the list holds only the faults of this parse. The typed faults come first
    // and the file's faults follow them.
    c.ecuFaults.clear();
    for (const std::string& text : c.ecuFaultTexts) {
      ecusim::Fault f;
      if (!ecusim::ParseFault(text, &f, &why)) {
        std::fprintf(stderr, "error: --ecu-fault '%s': %s\nfault forms:\n%s", text.c_str(),
                     why.c_str(), ecusim::FaultForms());
        throw CLI::RuntimeError(2);
      }
      c.ecuFaults.push_back(f);
    }
    // The fault file is read only when --ecu-faults was given.
    if (!c.ecuFaultsFile.empty() && !ecusim::LoadFaultFile(c.ecuFaultsFile, &c.ecuFaults, &why)) {
      std::fprintf(stderr, "error: --ecu-faults %s\nfault forms:\n%s", why.c_str(),
                   ecusim::FaultForms());
      throw CLI::RuntimeError(2);
    }
    if (!c.ecuFaults.empty() && c.noEcu) {
      std::fprintf(stderr, "error: --ecu-fault needs the in-process ECU (not with --no-ecu)\n");
      throw CLI::RuntimeError(2);
    }
    // Transport faults act on ISO-TP frames, which only the CAN buses carry; other faults pass
    // this check on every bus.
    for (const ecusim::Fault& f : c.ecuFaults) {
      if (!ecusim::IsTransportFault(f)) continue;
      if (c.bus == "doip" || c.bus == "lin") {
        std::fprintf(stderr,
                     "error: --ecu-fault '%s' is an ISO-TP fault: it needs --bus can or canfd "
                     "(%s carries no ISO-TP frames)\n",
                     f.text.c_str(), c.bus == "doip" ? "DoIP" : "LIN");
        throw CLI::RuntimeError(2);
      }
    }
  });
}

void AddEcuDump(CLI::App* app, Common& c) {
  app->add_option("--ecu-dump", c.ecuDump,
                  "write the in-process ECU's whole flash to this binary file after the run");
}

bool WriteEcuDump(const Common& c, Target& t) {
  // Succeeds without doing anything when --ecu-dump was not given.
  if (c.ecuDump.empty()) return true;
  std::string error;
  if (!t.DumpEcuFlash(c.ecuDump, &error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return false;
  }
  t.Print("the ECU's flash is written to " + c.ecuDump);
  return true;
}

bool MakeTargetOptions(const Common& c, bool quiet, ClientFrom from, TargetOptions* out,
                       std::string* error) {
  // Filled locally and moved into *out only on success, so *out is untouched when false is
  // returned.
  TargetOptions o;
  if (!cli::ParseBus(c.bus, &o.bus)) {
    *error = "unknown bus '" + c.bus + "'";
    return false;
  }
  o.channel = c.channel;
  o.pcapPath = c.pcap;
  o.ascPath = c.asc;
  o.candumpPath = c.candump;
  o.printFrames = c.frames;
  o.simulatedEcu = !c.noEcu;
  o.ecuBlockLength = c.ecuBlockLength;
  if (!c.ecuProfile.empty()) {
    // The profile is parsed into a throwaway config only to check it. The target reloads it from
    // the path when it builds the simulated ECU.
    ecusim::UdsServerConfig probe;
    if (!ecusim::LoadEcuProfile(c.ecuProfile, &probe, error)) return false;
    o.ecuProfile = c.ecuProfile;
  }
  o.p2Ms = c.p2;
  o.p2StarMs = c.p2Star;
  o.maxPending = c.maxPending;
  o.pendingTimeoutMs = c.pendingTimeout;
  o.requestId = c.tx;
  o.responseId = c.rx;
  o.functionalId = c.func;
  o.testerAddress = c.tester;
  o.ecuAddress = c.ecu;
  o.functionalAddress = c.functional;
  o.functionalTarget = c.functionalTarget;
  o.nad = static_cast<uint8_t>(c.nad);
  o.linIntervalMs = c.linInterval;
  o.quiet = quiet;
  o.ecuFaults = c.ecuFaults;
  // On CAN, None skips the client but still finishes opening. Module and Later make Open return
  // before FinishOpen, and AttachModule finishes the open once a module client exists.
  o.moduleClient = from == ClientFrom::Module || from == ClientFrom::Later;
  o.noClient = from == ClientFrom::None;
  *out = std::move(o);
  return true;
}

bool OpenTarget(const Common& c, Target& t, bool quiet, ClientFrom from) {
  cli::TargetOptions o;
  std::string err;
  if (!MakeTargetOptions(c, quiet, from, &o, &err)) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    // A bad profile is refused like a bad option, before anything is opened.
    if (!c.ecuProfile.empty() && cli::ParseBus(c.bus, &o.bus)) std::exit(2);
    return false;
  }
  // With ClientFrom::Module, the module is created only after the bus opened, and OpenModule
  // attaches it as the client.
  if (!t.Open(o, &err) || (from == ClientFrom::Module && !t.OpenModule(&err))) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    return false;
  }
  return true;
}

}  // namespace cli
