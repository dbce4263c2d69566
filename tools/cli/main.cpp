// fennick: the command line of the diagnostic tester.
//   fennick demo  [--bus can|canfd|doip|lin]      a short UDS session against the simulated ECU
//   fennick send  [--bus ...] BYTES                one raw request, its response and its decoding
//   fennick flash FILE [--addr A] [--bus ...]      RequestDownload / TransferData / TransferExit
//                                                 for each block of a HEX, S-record or VBF
//                                                 file, or of a raw image at address A
//   fennick hexinfo FILE... [--crc NAME]           blocks and checksums of data files
//   fennick seedkey build|key|source               key-generator libraries (CmdSeedkey.cpp)
// The exit code is 0 only on success.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "tools/cli/CmdHexinfo.h"
#include "tools/cli/CmdSeedkey.h"
#include "tools/cli/Target.h"

namespace {

using cli::Target;
using Bytes = std::vector<uint8_t>;

struct Common {
  std::string bus = "can";
  std::string channel;
  std::string pcap;
  bool frames = false;
  bool noEcu = false;
  uint32_t ecuBlockLength = 0;
  int32_t p2 = 0, p2Star = 0;
  uint32_t tx = 0x7E0, rx = 0x7E8, func = 0x7DF;
  uint16_t tester = 0x0E80, ecu = 0x1001, functional = 0x0E81;
  uint8_t nad = 0x34;
  int32_t linInterval = 30;
};

void AddCommon(CLI::App* app, Common& c) {
  app->add_option("--bus", c.bus, "bus: can, canfd, doip or lin")
      ->check(CLI::IsMember({"can", "canfd", "doip", "lin"}))
      ->capture_default_str();
  app->add_option("--channel", c.channel,
                  "virtual (default), socketcan:IFACE (e.g. socketcan:can0) or doip:HOST:PORT");
  app->add_option("--pcap", c.pcap, "record the CAN bus to this pcap file (link type 227)");
  app->add_flag("--frames", c.frames, "print every CAN frame");
  app->add_flag("--no-ecu", c.noEcu, "do not start the in-process simulated ECU");
  app->add_option("--ecu-block-length", c.ecuBlockLength,
                  "maxNumberOfBlockLength the simulated ECU announces (default 0x402, 0xFFF on CAN FD)");
  app->add_option("--p2", c.p2, "P2 time-out in ms (default 150)");
  app->add_option("--p2-star", c.p2Star, "P2* time-out in ms (default 5000)");
  app->add_option("--tx-id", c.tx, "CAN request identifier")->capture_default_str();
  app->add_option("--rx-id", c.rx, "CAN response identifier")->capture_default_str();
  app->add_option("--func-id", c.func, "CAN functional identifier")->capture_default_str();
  app->add_option("--tester-address", c.tester, "DoIP tester logical address")->capture_default_str();
  app->add_option("--ecu-address", c.ecu, "DoIP ECU logical address")->capture_default_str();
  app->add_option("--functional-address", c.functional,
                  "DoIP tester address of functional requests")
      ->capture_default_str();
  app->add_option("--nad", c.nad, "LIN node address")->capture_default_str();
  app->add_option("--lin-interval", c.linInterval,
                  "LIN request and response interval in ms")
      ->capture_default_str();
}

bool OpenTarget(const Common& c, Target& t, bool quiet = false) {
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

// Runs one step of a session and reports it; false ends the session.
bool Step(Target& t, const std::string& what, int32_t result) {
  if (result == 0) {
    t.Print("   " + what + ": ok");
    return true;
  }
  t.Print("   " + what + ": FAILED, " + std::to_string(result) + " " + cli::ResultText(result));
  return false;
}

// Seed and key of one level; the key comes from the key-generator library when
// one is given, else from the simulated ECU's documented algorithm.
bool SecurityAccess(Target& t, uint8_t level, const std::string& keyLibrary = {}) {
  IUDS_Service& c = t.Client();
  uint8_t seed[16];
  int32_t n = sizeof(seed);
  if (!Step(t, "request seed", c.UDS_SecurityAccess(0, level, nullptr, 0, seed, &n, true, nullptr))) {
    return false;
  }
  Bytes key;
  if (!keyLibrary.empty()) {
    std::string error;
    if (!cli::LibraryKey(keyLibrary, Bytes(seed, seed + n), level, &key, &error)) {
      t.Print("   compute key: FAILED, " + error);
      return false;
    }
    t.Print("   key from " + keyLibrary + ": " + cli::Hex(key.data(), key.size()));
  } else {
    if (n != 4) {
      t.Print("   unexpected seed length " + std::to_string(n));
      return false;
    }
    const uint32_t s = (uint32_t(seed[0]) << 24) | (seed[1] << 16) | (seed[2] << 8) | seed[3];
    const uint32_t k = Target::ComputeKey(s, level);
    key = {uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
  }
  return Step(t, "send key",
              c.UDS_SecurityAccess(0, static_cast<uint8_t>(level + 1), key.data(),
                                   static_cast<int32_t>(key.size()), nullptr, nullptr, true,
                                   nullptr));
}

bool Download(Target& t, uint32_t address, const Bytes& image, bool progress) {
  IUDS_Service& c = t.Client();
  const uint32_t size = static_cast<uint32_t>(image.size());
  const Bytes req = {0x00,
                     0x44,
                     uint8_t(address >> 24),
                     uint8_t(address >> 16),
                     uint8_t(address >> 8),
                     uint8_t(address),
                     uint8_t(size >> 24),
                     uint8_t(size >> 16),
                     uint8_t(size >> 8),
                     uint8_t(size)};
  if (!Step(t, "request download",
            c.UDS_RequestDownload(0, req.data(), 10, nullptr, nullptr, true, false, 0, nullptr))) {
    return false;
  }
  std::atomic<bool> done{false};
  std::thread reporter;
  if (progress) {
    reporter = std::thread([&] {
      int last = -1;
      while (!done.load()) {
        const int all = c.GetBlockSeqAllNum();
        const int now = c.GetRealBlockSeqIndex();
        if (all > 0 && now != last) {
          std::fprintf(stderr, "\r   transfer: block %d of %d (%d%%)", now, all, now * 100 / all);
          last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::fprintf(stderr, "\n");
    });
  }
  const int32_t r = c.Raw_TransferData(image.data(), static_cast<int32_t>(size), 0, nullptr);
  done = true;
  if (reporter.joinable()) reporter.join();
  if (!Step(t, "transfer data (" + std::to_string(c.GetRealBlockSeqIndex()) + " blocks)", r)) {
    return false;
  }
  return Step(t, "request transfer exit",
              c.UDS_RequestTransferExit(0, nullptr, 0, nullptr, nullptr, true, nullptr));
}

int RunDemo(const Common& common) {
  Target t;
  if (!OpenTarget(common, t)) return 1;
  IUDS_Service& c = t.Client();
  t.Print(std::string("UDS session on ") + cli::BusName([&] {
            cli::Bus b = cli::Bus::Can;
            cli::ParseBus(common.bus, &b);
            return b;
          }()));
  uint8_t out[256];
  int32_t n = sizeof(out);
  if (!Step(t, "extended session",
            c.UDS_SessionControl(0, 0x03, nullptr, 0, nullptr, nullptr, true, nullptr))) {
    return 1;
  }
  if (!Step(t, "read VIN",
            c.UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out, &n, true, nullptr))) {
    return 1;
  }
  t.Print("   VIN: " + std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)));
  if (!Step(t, "programming session",
            c.UDS_SessionControl(0, 0x02, nullptr, 0, nullptr, nullptr, true, nullptr))) {
    return 1;
  }
  if (!SecurityAccess(t, 0x01)) return 1;
  // LIN carries 6 bytes a frame: its demo image is smaller so the session stays short.
  const bool lin = common.bus == "lin";
  Bytes image(lin ? 16 * 1024 : 64 * 1024);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8));
  const uint32_t address = 0x00010000;
  if (!Download(t, address, image, false)) return 1;
  if (!common.noEcu) {
    const bool same = t.EcuMemory(address, static_cast<uint32_t>(image.size())) == image;
    if (!t.EcuMemory(0, 1).empty()) {
      const std::string kib = std::to_string(image.size() / 1024) + " KiB";
      t.Print(same ? "   the ECU holds the " + kib + " image byte for byte"
                   : "   the ECU's memory differs from the image");
      if (!same) return 1;
    }
  }
  if (!Step(t, "ECU reset", c.UDS_ECUReset(0, 0x01, nullptr, 0, nullptr, nullptr, true, nullptr))) {
    return 1;
  }
  t.Print("demo finished");
  return 0;
}

int RunSend(const Common& common, const std::vector<std::string>& words, bool functional,
            bool noResponse, uint8_t unlockLevel, const std::string& keyLibrary) {
  std::string text;
  for (const auto& w : words) text += w + " ";
  Bytes req;
  if (!cli::ParseHexBytes(text, &req)) {
    std::fprintf(stderr, "error: '%s' is not a list of hex bytes\n", text.c_str());
    return 2;
  }
  Target t;
  if (!OpenTarget(common, t)) return 1;
  if (unlockLevel != 0) {
    if (!Step(t, "extended session", t.Client().UDS_SessionControl(0, 0x03, nullptr, 0, nullptr,
                                                                   nullptr, true, nullptr)) ||
        !SecurityAccess(t, unlockLevel, keyLibrary)) {
      return 1;
    }
  }
  Bytes out(10240);
  int32_t n = static_cast<int32_t>(out.size());
  int32_t r;
  if (noResponse) {
    r = functional ? t.Client().TP_Send_Functional(req.data(), static_cast<int32_t>(req.size()), nullptr)
                   : t.Client().TP_Send_Request(req.data(), static_cast<int32_t>(req.size()), nullptr);
    n = 0;
  } else {
    r = t.Client().TP_Request_And_Get_Response(req.data(), functional ? 1 : 0,
                                               static_cast<int32_t>(req.size()), out.data(), &n,
                                               nullptr);
  }
  if (r != 0) {
    std::printf("result %d: %s\n", r, cli::ResultText(r).c_str());
    return 1;
  }
  if (noResponse) {
    std::printf("sent\n");
    return 0;
  }
  out.resize(static_cast<size_t>(n));
  std::printf("response: %s\n", cli::Hex(out.data(), out.size(), 10240).c_str());
  std::printf("%s\n", cli::DescribeResponse(out).c_str());
  return (!out.empty() && out[0] == 0x7F) ? 1 : 0;
}

int RunFlash(const Common& common, const std::string& file, std::optional<uint32_t> address,
             bool unlock, uint8_t level, const std::string& keyLibrary) {
  THexDataBlockList blocks;
  std::string error;
  if (!cli::LoadFlashImage(file, address, &blocks, &error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  Target t;
  if (!OpenTarget(common, t)) return 1;
  IUDS_Service& c = t.Client();
  if (!Step(t, "programming session",
            c.UDS_SessionControl(0, 0x02, nullptr, 0, nullptr, nullptr, true, nullptr))) {
    return 1;
  }
  if (unlock && !SecurityAccess(t, level, keyLibrary)) return 1;
  const auto hex = [](uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08X", v);
    return std::string(buf);
  };
  // One RequestDownload per block, at the block's own address.
  for (size_t i = 0; i < blocks.Count(); ++i) {
    const THexDataBlock& b = blocks.FBlocks[i];
    t.Print("   block " + std::to_string(i) + ": " + std::to_string(b.GetLength()) + " bytes at " +
            hex(b.GetMappedAddress()));
    if (!Download(t, b.GetMappedAddress(), b.FData, true)) return 1;
  }
  // With the in-process ECU, read its memory back block by block.
  if (!common.noEcu && !t.EcuMemory(0, 1).empty()) {
    for (const THexDataBlock& b : blocks.FBlocks) {
      if (t.EcuMemory(b.GetMappedAddress(), b.GetLength()) != b.FData) {
        t.Print("   the ECU's memory differs from the block at " + hex(b.GetMappedAddress()));
        return 1;
      }
    }
    t.Print("   the ECU holds " +
            (blocks.Count() == 1 ? std::string("the block")
                                 : "all " + std::to_string(blocks.Count()) + " blocks") +
            " byte for byte");
  }
  t.Print("flashed " + std::to_string(blocks.GetRealBytesNum()) + " bytes in " +
          std::to_string(blocks.Count()) + " block" + (blocks.Count() == 1 ? "" : "s") +
          " from " + file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"fennick: UDS diagnostic tester on CAN, CAN FD, DoIP and LIN"};
  app.require_subcommand(1);

  Common demo_opts;
  demo_opts.linInterval = 1;  // the simulated LIN bus, not a real one: keep the demo short
  auto* demo = app.add_subcommand("demo", "run a short UDS session against the simulated ECU");
  AddCommon(demo, demo_opts);

  Common send_opts;
  std::vector<std::string> send_bytes;
  bool functional = false, no_response = false;
  auto* send = app.add_subcommand("send", "send one raw request and print the response");
  AddCommon(send, send_opts);
  send->add_option("bytes", send_bytes, "request bytes in hex, e.g. 22 F1 90")->required();
  send->add_flag("--functional", functional, "send on the functional identifier / address");
  send->add_flag("--no-response", no_response, "do not wait for a response");
  uint8_t send_unlock = 0;
  std::string send_key_library;
  send->add_option("--unlock-level", send_unlock,
                   "enter the extended session and unlock this odd level first (0 = no)")
      ->capture_default_str();
  send->add_option("--key-library", send_key_library,
                   "key-generator library for the unlock (default: the simulated ECU's algorithm)")
      ->check(CLI::ExistingFile);

  Common flash_opts;
  std::string flash_file;
  std::optional<uint32_t> flash_addr;
  bool flash_unlock = true;
  auto* flash =
      app.add_subcommand("flash", "download a data file (HEX, S-record, VBF) or a raw image");
  AddCommon(flash, flash_opts);
  flash->add_option("file", flash_file,
                    "Intel HEX, S-record, VBF or .lombinary file; raw image with --addr")
      ->required()
      ->check(CLI::ExistingFile);
  flash->add_option("--addr", flash_addr,
                    "load the file as a raw image at this address (e.g. 0x10000)");
  flash->add_option("--unlock", flash_unlock, "security access level 01 before the download")
      ->capture_default_str();
  uint8_t flash_level = 0x01;
  std::string flash_key_library;
  flash->add_option("--level", flash_level, "security level of the unlock (odd)")
      ->capture_default_str();
  flash->add_option("--key-library", flash_key_library,
                    "key-generator library for the unlock (default: the simulated ECU's algorithm)")
      ->check(CLI::ExistingFile);

  int seedkey_exit = -1;
  cli::AddSeedkeyCommand(app, seedkey_exit);

  cli::RegisterHexinfo(app);

  CLI11_PARSE(app, argc, argv);
  if (seedkey_exit >= 0) return seedkey_exit;
  if (demo->parsed()) return RunDemo(demo_opts);
  if (send->parsed()) return RunSend(send_opts, send_bytes, functional, no_response, send_unlock,
                                         send_key_library);
  if (flash->parsed()) return RunFlash(flash_opts, flash_file, flash_addr, flash_unlock, flash_level,
                                           flash_key_library);
  return 2;
}
