// fennick: the command line of the diagnostic tester.
//   fennick demo  [--bus can|canfd|doip|lin]      a short UDS session against the simulated ECU
//   fennick send  [--bus ...] BYTES                one raw request, its response and its decoding
//   fennick flash FILE [--addr A] [--bus ...]      RequestDownload / TransferData / TransferExit
//                                                 for each block of a HEX, S-record or VBF
//                                                 file, or of a raw image at address A
//   fennick hexinfo FILE... [--crc NAME]           blocks and checksums of data files
//   fennick project export DIR FILE.LD7z / import FILE DIR   project files
//   fennick services FILE / service FILE NAME... [--bus ...]   configured services of a module
//   fennick seedkey build|key|source               key-generator libraries (CmdSeedkey.cpp)
//   fennick db import|variants|services|send       the ODX database of a module (CmdDb.cpp)
//   fennick flow list|run FILE                     diagnostic flows (CmdFlow.cpp)
//   fennick trace convert IN OUT / replay FILE     bus recordings (CmdTrace.cpp)
// The exit code is 0 only on success.
#include <CLI/CLI.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "tools/cli/CmdDb.h"
#include "tools/cli/CmdFlow.h"
#include "tools/cli/CmdHexinfo.h"
#include "tools/cli/CmdProject.h"
#include "tools/cli/CmdSeedkey.h"
#include "tools/cli/CmdServices.h"
#include "tools/cli/CmdTrace.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"
#include "tools/cli/Target.h"

namespace {

using cli::AddCommon;
using cli::Common;
using cli::OpenTarget;
using cli::Target;
using Bytes = std::vector<uint8_t>;

// Runs one step of a session and reports it; false ends the session. A negative
// response is named as such, with its code.
bool Step(Target& t, const std::string& what, int32_t result) {
  if (result == 0) {
    t.Print("   " + what + ": ok");
    return true;
  }
  // 162 (transfer data), 168 (expected bytes) and 170 (too short): the answer itself failed.
  const Bytes last = t.LastResponse();
  if ((result == 162 || result == 168 || result == 170) && last.size() >= 3 && last[0] == 0x7F) {
    t.Print("   " + what + ": FAILED, " + cli::DescribeResponse(last));
    return false;
  }
  t.Print("   " + what + ": FAILED, " + std::to_string(result) + " " + cli::ResultText(result));
  return false;
}

// A requestSeed level of ISO 14229: an odd sub-function from 0x01 to 0x7D
// (0 too where it means "no unlock").
CLI::Validator SeedLevel(bool AAllowZero) {
  return CLI::Validator(
      [AAllowZero](std::string& AText) -> std::string {
        char* end = nullptr;
        const unsigned long v = std::strtoul(AText.c_str(), &end, 0);
        if (AText.empty() || end == nullptr || *end != '\0') {
          return "'" + cli::Escape(AText) + "' is not a number";
        }
        if (AAllowZero && v == 0) return {};
        if (v > 0x7D || v % 2 == 0) {
          return "security level " + cli::Escape(AText) +
                 " is not an odd requestSeed level from 0x01 to 0x7D";
        }
        return {};
      },
      AAllowZero ? "0 or ODD 0x01..0x7D" : "ODD 0x01..0x7D");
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
  // The reporter wakes every 100 ms for its line, and at once when the transfer ends.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by doneMu
  std::thread reporter;
  if (progress) {
    reporter = std::thread([&] {
      int lastPercent = -1;
      const auto line = [&] {
        const int all = c.GetBlockSeqAllNum();
        const int now = c.GetRealBlockSeqIndex();
        return std::make_pair(all > 0 ? now * 100 / all : 0,
                              "   transfer: block " + std::to_string(now) + " of " +
                                  std::to_string(all));
      };
      for (;;) {
        const auto [percent, text] = line();
        // Whole lines every 10 % (a log file keeps them readable).
        if (c.GetBlockSeqAllNum() > 0 && percent / 10 != lastPercent / 10) {
          t.Progress(text + " (" + std::to_string(percent) + "%)", false);
          lastPercent = percent;
        }
        std::unique_lock<std::mutex> lock(doneMu);
        if (doneCv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) break;
      }
      const auto [percent, text] = line();
      t.Progress(text + " (" + std::to_string(percent) + "%)", true);
    });
  }
  const int32_t r = c.Raw_TransferData(image.data(), static_cast<int32_t>(size), 0, nullptr);
  {
    std::lock_guard<std::mutex> lock(doneMu);
    done = true;
  }
  doneCv.notify_one();
  if (reporter.joinable()) reporter.join();
  if (!Step(t,
            "transfer data (" + cli::Count(static_cast<size_t>(c.GetRealBlockSeqIndex()), "block") +
                ")",
            r)) {
    return false;
  }
  if (!Step(t, "request transfer exit",
            c.UDS_RequestTransferExit(0, nullptr, 0, nullptr, nullptr, true, nullptr))) {
    return false;
  }
  // An ECU that returns a CRC-32 of the block in its answer (77 followed by 4 bytes)
  // must have received what we sent.
  const Bytes exitAnswer = t.LastResponse();
  if (exitAnswer.size() == 5 && exitAnswer[0] == 0x77) {
    const uint32_t theirs = (uint32_t(exitAnswer[1]) << 24) | (uint32_t(exitAnswer[2]) << 16) |
                            (uint32_t(exitAnswer[3]) << 8) | exitAnswer[4];
    const uint32_t ours = ecusim::UdsServer::Crc32(image.data(), image.size());
    if (theirs != ours) {
      char buf[128];
      std::snprintf(buf, sizeof(buf),
                    "   transfer exit: FAILED, the ECU reports CRC-32 0x%08X, the block has 0x%08X",
                    theirs, ours);
      t.Print(buf);
      return false;
    }
  }
  return true;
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
    std::fprintf(stderr, "error: '%s' is not a list of hex bytes\n", cli::Escape(text).c_str());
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
  // With the suppress bit only a negative answer may come: none is success.
  const bool suppressed = cli::SuppressesPositiveResponse(req);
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
  if (suppressed && !noResponse && r == 161) {
    std::printf("no response (positive response suppressed)\n");
    return 0;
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

// Flashes the blocks of a loaded file over an open target.
int FlashBlocks(Target& t, const Common& common, const THexDataBlockList& blocks,
                const std::string& file, bool unlock, uint8_t level,
                const std::string& keyLibrary) {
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
  const int rc = FlashBlocks(t, common, blocks, file, unlock, level, keyLibrary);
  // The flash is written out whatever the outcome: a failed download is what one
  // wants to look at.
  return cli::WriteEcuDump(common, t) ? rc : (rc != 0 ? rc : 1);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"fennick: UDS diagnostic tester on CAN, CAN FD, DoIP and LIN"};
  app.require_subcommand(1);
  // Options of the program itself may also follow a subcommand's own.
  app.fallthrough();
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose,
               "print every log line of the host on stderr (default: errors and warnings)")
      ->each([](const std::string&) { cli::SetVerbose(true); });
  // Errors of the command line itself, with the outside text it echoes escaped.
  app.failure_message([](const CLI::App*, const CLI::Error& AError) {
    return "error: " + cli::Escape(AError.what()) + "\nRun with --help for more information.\n";
  });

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
      ->check(SeedLevel(true))
      ->default_str("0");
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
  cli::AddEcuDump(flash, flash_opts);
  flash->add_option("file", flash_file,
                    "Intel HEX, S-record, VBF or .lombinary file; raw image with --addr")
      ->required()
      ->check(CLI::ExistingFile);
  flash->add_option("--addr", flash_addr,
                    "load the file as a raw image at this address (e.g. 0x10000)");
  flash->add_option("--unlock", flash_unlock, "security access before the download")
      ->capture_default_str();
  uint8_t flash_level = 0x01;
  std::string flash_key_library;
  flash->add_option("--level", flash_level, "security level of the unlock (odd)")
      ->check(SeedLevel(false))
      ->default_str("0x01");
  flash->add_option("--key-library", flash_key_library,
                    "key-generator library for the unlock (default: the simulated ECU's algorithm)")
      ->check(CLI::ExistingFile);

  int seedkey_exit = -1;
  cli::AddSeedkeyCommand(app, seedkey_exit);
  cli::AddDbCommand(app, seedkey_exit);
  cli::RegisterFlowCommands(app);

  cli::RegisterServiceCommands(app);
  const auto runProject = cli::AddProjectCommand(app);
  cli::RegisterHexinfo(app);
  cli::RegisterTraceCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Commands end the parse with their own exit code; help is 0; a wrong or
    // missing argument or option is a usage error: 2.
    const int rc = app.exit(e);
    if (dynamic_cast<const CLI::RuntimeError*>(&e) != nullptr || rc == 0) return rc;
    return 2;
  }
  if (const int rc = runProject(); rc >= 0) return rc;
  if (seedkey_exit >= 0) return seedkey_exit;
  if (demo->parsed()) return RunDemo(demo_opts);
  if (send->parsed()) {
    return RunSend(send_opts, send_bytes, functional, no_response, send_unlock, send_key_library);
  }
  if (flash->parsed()) {
    return RunFlash(flash_opts, flash_file, flash_addr, flash_unlock, flash_level,
                    flash_key_library);
  }
  return 2;
}
