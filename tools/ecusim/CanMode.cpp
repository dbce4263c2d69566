/*
 * Sets up the stand-alone CAN and CAN FD modes: it registers their command-line options, checks
 * and converts them into the ISO-TP and UDS server configurations, and then runs a simulated ECU.
 * The ECU sits on a one-channel virtual bus, and a CanLink bridges that bus to the chosen external
 * channel. RunCanModes first parses and checks everything that can fail (the channel, security
 * levels, profile, faults and the transport config) and only then opens the channel. It serves
 * until the stop flag is set or the time limit passes, then prints the counters and can dump the
 * flash. The "lin" subcommand exists only to explain why it cannot run.
 */
#include "tools/ecusim/CanMode.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/CanLink.h"
#include "tools/ecusim/EcuProfile.h"
#include "tools/ecusim/Faults.h"
#include "tools/ecusim/MemoryImage.h"

namespace ecusim {

namespace {

// Used for both "can" and "canfd", and both write into the same CanModeOptions, so whichever
// subcommand was parsed leaves its values in the same fields; capture_default_str makes the help
// show the field's current value.
void AddCanOptions(CLI::App* c, CanModeOptions& o) {
  c->add_option("--channel", o.channel, std::string("CAN channel: ") + kCanChannelKinds)
      ->capture_default_str();
  // These options have no capture_default_str, so the help shows only the default named in the
  // text, while the real starting value is whatever IsoTpServerConfig holds.
  c->add_option("--rx-id", o.tp.rxId, "physical request identifier (default 0x7E0)");
  c->add_option("--tx-id", o.tp.txId, "response and flow-control identifier (default 0x7E8)");
  c->add_option("--functional-id", o.tp.funcId, "functional request identifier (default 0x7DF)");
  c->add_flag("--extended-ids", o.tp.extendedIds, "the three identifiers are 29-bit");
  c->add_option("--block-size", o.tp.blockSize,
                "BS of the ECU's flow control (0 = one flow control per message)")
      ->capture_default_str();
  c->add_option("--stmin", o.tp.stMin,
                "STmin byte of the ECU's flow control: 0x00-0x7F ms, 0xF1-0xF9 100-900 us")
      ->capture_default_str();
  c->add_option("--pad", o.tp.padByte, "padding byte of the ECU's frames (default 0xCC)");
  c->add_option("--vin", o.vin, "VIN (17 characters), returned by DID 0xF190")
      ->capture_default_str();
  c->add_option("--block-length", o.blockLength,
                "maxNumberOfBlockLength announced for downloads (default 0x402, CAN FD 0xFFF)");
  c->add_option("--s3", o.uds.s3Ms, "S3 server time in ms")->capture_default_str();
  c->add_option("--security-levels", o.securityLevels,
                "seed levels offered, each in the extended and programming sessions "
                "(default 01,03 and 11 in programming only)");
  c->add_option("--profile", o.profile, "ECU profile (INI file; see the README)");
  // With extra args disallowed, each --fault takes exactly one value, so several faults need the
  // option repeated.
  c->add_option("--fault", o.faultTexts,
                "inject a fault (repeatable), e.g. nrc:0x27:0x35 or drop-cf:2; see README")
      ->allow_extra_args(false);
  c->add_option("--faults", o.faultFile, "file of faults, one per line ('#' comments)");
  c->add_option("--memory-dump", o.memoryDump,
                "write the whole flash to this binary file on exit (also on SIGINT/SIGTERM)");
  c->add_option("--memory-load", o.memoryLoad, "start with the flash holding this binary image");
  c->add_option("--flash-base", o.uds.flashStart, "first address of the flash")
      ->capture_default_str();
  // Checked at parse time, so a size of 0 or one above MemoryModel::kMaxRegionSize never reaches
  // the UDS server.
  c->add_option("--flash-size", o.uds.flashSize, "flash size in bytes")
      ->check(CLI::Range(1u, MemoryModel::kMaxRegionSize))
      ->capture_default_str();
  c->add_option("--erased-value", o.uds.flashErasedValue, "value of erased flash bytes")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  c->add_option("--seconds", o.seconds, "stop after this many seconds (0 = until interrupted)");
}

}  // namespace

// Splits on commas and spaces and checks each word as it ends, so "01,03 11" gives the levels
// 0x01, 0x03 and 0x11. On any error it returns false and *out is left as it was, because levels
// are only moved into it at the end.
bool ParseSecurityLevels(const std::string& text, std::vector<SecurityLevelConfig>* out,
                         std::string* error) {
  std::vector<SecurityLevelConfig> levels;
  std::string word;
  auto take = [&]() {
    // An empty word comes from two separators in a row or a trailing separator ("01,,03", "01 ");
    // it is skipped, not refused.
    if (word.empty()) return true;
    char* end = nullptr;
    // Base 16, with the end pointer required to reach the end of the word: "11" is 0x11, "0x11" is
    // accepted because strtoul allows the prefix and it is still 4 characters, and "1G", "02",
    // "7F" and "00011" (5 characters) are refused.
    const unsigned long v = std::strtoul(word.c_str(), &end, 16);
    if (*end != '\0' || word.size() > 4 || v == 0 || v > 0x7D || (v & 1) == 0) {
      *error = "security level '" + word + "' is not an odd hex level 01..7D";
      return false;
    }
    // The odd levels 01..7D number 63, so this cap of 32 is reached before the range runs out.
    if (levels.size() >= 32) {
      *error = "more than 32 security levels";
      return false;
    }
    // Duplicates are not merged: "01,01" gives two entries.
    levels.push_back({static_cast<uint8_t>(v), true, true});
    word.clear();
    return true;
  };
  for (char ch : text) {
    if (ch == ',' || ch == ' ') {
      if (!take()) return false;
    } else {
      word += ch;
    }
  }
  if (!take()) return false;
  // Reached for input made only of separators, such as "," or "  ".
  if (levels.empty()) {
    *error = "no security level given";
    return false;
  }
  *out = std::move(levels);
  return true;
}

// The lin subcommand is registered only so that "ecusim lin ..." parses; allow_extras lets any
// further arguments through, so RunCanModes can print its explanation instead of the parser
// failing.
void AddCanModes(CLI::App& app, CanModeOptions& o) {
  o.can = app.add_subcommand("can",
                             "serve UDS over ISO-TP on a CAN channel (SocketCAN or UDP multicast)");
  AddCanOptions(o.can, o);
  o.can->add_flag("--fd", o.fd, "CAN FD frames (as the canfd mode)");
  o.canfd = app.add_subcommand(
      "canfd", "serve UDS over ISO-TP on a CAN FD channel (SocketCAN or UDP multicast)");
  AddCanOptions(o.canfd, o);
  o.lin = app.add_subcommand("lin", "LIN slave node (not available stand-alone; says why)");
  o.lin->add_option("--channel", o.channel, "LIN channel");
  o.lin->allow_extras();
}

// Checks lin first, then which CAN subcommand ran; --fd on "can" has the same effect as "canfd".
int RunCanModes(CanModeOptions& o, const std::atomic<bool>& stop) {
  if (o.lin != nullptr && o.lin->parsed()) {
    std::fprintf(stderr,
                 "error: ecusim lin cannot run stand-alone: the LIN bus (master request 0x3C, "
                 "slave response 0x3D) exists only inside one process, and no channel kind "
                 "carries LIN frames between processes (%s carries CAN frames only). Use the "
                 "in-process LIN ECU: fennick send --bus lin ...\n",
                 kCanChannelKinds);
    return 2;
  }
  const bool can = o.can != nullptr && o.can->parsed();
  const bool canfd = o.canfd != nullptr && o.canfd->parsed();
  if (!can && !canfd) return -1;
  const bool fd = canfd || o.fd;

  std::string error;
  ChannelSpec spec;
  if (!ParseCanChannel(o.channel, &spec, &error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  // Channel 0 is the only channel of the one-channel bus built below, and the only one CanLink
  // forwards (it ignores frames with FIdxChn other than 0).
  o.tp.channel = 0;
  o.tp.canFd = fd;
  // DLC code 15 is the 64-byte frame of CAN FD; classic CAN uses 8.
  o.tp.txDlc = fd ? 15 : 8;
  o.uds.vin = o.vin;
  // A non-zero --block-length wins; otherwise CAN FD gets 0xFFF, and classic CAN keeps the value
  // already in o.uds.
  o.uds.maxBlockLength = o.blockLength != 0 ? o.blockLength : (fd ? 0xFFF : o.uds.maxBlockLength);
  if (!o.securityLevels.empty() &&
      !ParseSecurityLevels(o.securityLevels, &o.uds.securityLevels, &error)) {
    std::fprintf(stderr, "error: --security-levels: %s\n", error.c_str());
    return 2;
  }
  // The profile is read into the same o.uds after the option values above were copied in.
  if (!o.profile.empty() && !LoadEcuProfile(o.profile, &o.uds, &error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  // Faults are read before the channel is opened, so a bad one is refused at once.
  std::vector<Fault> faults;
  for (const std::string& text : o.faultTexts) {
    Fault f;
    if (!ParseFault(text, &f, &error)) {
      std::fprintf(stderr, "error: fault '%s': %s\nfault forms:\n%s", text.c_str(), error.c_str(),
                   FaultForms());
      return 2;
    }
    faults.push_back(f);
  }
  if (!o.faultFile.empty() && !LoadFaultFile(o.faultFile, &faults, &error)) {
    std::fprintf(stderr, "error: %s\nfault forms:\n%s", error.c_str(), FaultForms());
    return 2;
  }
  // An empty string means the transport configuration is usable.
  const std::string why = IsoTpServer::ValidateConfig(o.tp, 1);
  if (!why.empty()) {
    std::fprintf(stderr, "error: %s\n", why.c_str());
    return 2;
  }
  // The whole request (SID and counter included) must fit the ISO-TP receive buffer.
  if (o.uds.maxBlockLength > o.tp.maxMessage) {
    std::fprintf(stderr, "error: --block-length %u is above the largest request (%u bytes)\n",
                 o.uds.maxBlockLength, o.tp.maxMessage);
    return 2;
  }

  try {
    // Declared first, so it is destroyed last: the ECU goes first, then the link, and the bus
    // outlives both while they detach.
    lomhost::VirtualCanBus bus(1);
    std::unique_ptr<CanLink> link = CanLink::Open(bus, spec, &error);
    if (!link) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      // A channel that cannot be opened is exit code 1; every option or file problem before this
      // is 2.
      return 1;
    }
    CanEcu ecu(bus, o.tp, o.uds);
    if (!o.memoryLoad.empty() && !LoadMemoryImage(o.memoryLoad, ecu.Uds(), &error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 2;
    }
    // Faults are applied after the memory image is loaded, and they get both the UDS core and the
    // transport, so faults at either level can be set.
    for (const Fault& f : faults) ApplyFault(f, ecu.Uds(), &ecu.Tp());
    std::printf("ecusim: %s ECU on %s: requests 0x%X (functional 0x%X), answers 0x%X\n",
                fd ? "CAN FD" : "CAN", o.channel.c_str(), o.tp.rxId, o.tp.funcId, o.tp.txId);
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    // The stop flag and the time limit are checked every 50 ms, so stopping lags by up to that
    // much; seconds may be fractional, for example 2.5.
    while (!stop.load()) {
      if (o.seconds > 0 &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >=
              o.seconds) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read while the ECU and the link still exist, at the end of the try block.
    const IsoTpServerStats st = ecu.Tp().Stats();
    const CanLinkStats ls = link->Stats();
    std::printf(
        "ecusim: %llu requests, %llu responses, %llu frames in (%llu dropped: bus queue full), "
        "%llu out, %llu lost\n",
        static_cast<unsigned long long>(st.requestsReceived),
        static_cast<unsigned long long>(st.responsesSent),
        static_cast<unsigned long long>(ls.framesIn),
        static_cast<unsigned long long>(ls.framesDropped),
        static_cast<unsigned long long>(ls.framesOut),
        static_cast<unsigned long long>(ls.writeFailures));
    const std::string counters = link->ChannelCounters();
    if (!counters.empty()) std::printf("ecusim: %s\n", counters.c_str());
    if (!o.memoryDump.empty()) {
      if (!DumpMemoryImage(o.memoryDump, ecu.Uds(), &error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
      }
      // The last address is start + size - 1: a start of 0x08000000 and a size of 0x100000 print
      // 0x08000000..0x080FFFFF.
      std::printf("ecusim: flash 0x%08X..0x%08X written to %s\n", ecu.Uds().FlashStart(),
                  ecu.Uds().FlashStart() + ecu.Uds().FlashSize() - 1, o.memoryDump.c_str());
    }
  } catch (const std::exception& e) {
    // Exceptions thrown while building the bus, the link or the ECU end the mode with code 2.
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  return 0;
}

}  // namespace ecusim
