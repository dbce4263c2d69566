#include "tools/cli/Options.h"

#include <cstdio>

namespace cli {

void AddCommon(CLI::App* app, Common& c) {
  app->add_option("--bus", c.bus, "bus: can, canfd, doip or lin")
      ->check(CLI::IsMember({"can", "canfd", "doip", "lin"}))
      ->capture_default_str();
  app->add_option("--channel", c.channel,
                  "virtual (default), socketcan:IFACE (e.g. socketcan:can0) or doip:HOST:PORT");
  app->add_option("--pcap", c.pcap, "record the CAN bus to this pcap file (link type 227)");
  app->add_flag("--frames", c.frames, "print every CAN frame");
  app->add_flag("--no-ecu", c.noEcu, "do not start the in-process simulated ECU");
  app->add_option(
      "--ecu-block-length", c.ecuBlockLength,
      "maxNumberOfBlockLength the simulated ECU announces (default 0x402, 0xFFF on CAN FD)");
  app->add_option("--p2", c.p2, "P2 time-out in ms (default 150)");
  app->add_option("--p2-star", c.p2Star, "P2* time-out in ms (default 5000)");
  app->add_option("--tx-id", c.tx, "CAN request identifier")->capture_default_str();
  app->add_option("--rx-id", c.rx, "CAN response identifier")->capture_default_str();
  app->add_option("--func-id", c.func, "CAN functional identifier")->capture_default_str();
  app->add_option("--tester-address", c.tester, "DoIP tester logical address")
      ->capture_default_str();
  app->add_option("--ecu-address", c.ecu, "DoIP ECU logical address")->capture_default_str();
  app->add_option("--functional-address", c.functional,
                  "DoIP tester address of functional requests")
      ->capture_default_str();
  app->add_option("--nad", c.nad, "LIN node address")->capture_default_str();
  app->add_option("--lin-interval", c.linInterval, "LIN request and response interval in ms")
      ->capture_default_str();
}

bool OpenTarget(const Common& c, Target& t, bool quiet) {
  cli::TargetOptions o;
  if (!cli::ParseBus(c.bus, &o.bus)) {
    std::fprintf(stderr, "error: unknown bus '%s'\n", c.bus.c_str());
    return false;
  }
  o.channel = c.channel;
  o.pcapPath = c.pcap;
  o.printFrames = c.frames;
  o.simulatedEcu = !c.noEcu;
  o.ecuBlockLength = c.ecuBlockLength;
  o.p2Ms = c.p2;
  o.p2StarMs = c.p2Star;
  o.requestId = c.tx;
  o.responseId = c.rx;
  o.functionalId = c.func;
  o.testerAddress = c.tester;
  o.ecuAddress = c.ecu;
  o.functionalAddress = c.functional;
  o.nad = c.nad;
  o.linIntervalMs = c.linInterval;
  o.quiet = quiet;
  std::string err;
  if (!t.Open(o, &err)) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    return false;
  }
  return true;
}

}  // namespace cli
