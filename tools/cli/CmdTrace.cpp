/*
 * Implements the trace subcommands: convert rewrites a bus recording in another file format, and
 * replay sends a recording's frames onto the bus with their recorded spacing. Both commands take
 * the format from the file extension through FormatOf. Both also report the reader's skipped lines
 * through ReportSkipped before they decide whether they succeeded. Each command runs inside a
 * CLI11 callback that throws CLI::RuntimeError carrying the exit code: 0 on success, 1 when a file
 * or the bus fails, and 2 for bad arguments. Replay opens a Target without a UDS client, because
 * it pushes the raw frames itself.
 */
#include "tools/cli/CmdTrace.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "lomhost/services/TraceReader.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"

namespace cli {
namespace {

using lomhost::TraceFormat;

// Fills *format from the path's extension. On failure it prints the accepted extensions, and each
// caller picks the exit code: 2 in RunConvert, 1 through Load in RunReplay.
bool FormatOf(const std::string& path, TraceFormat* format) {
  if (lomhost::TraceFormatFromPath(path, format)) return true;
  std::fprintf(stderr,
               "error: %s: unknown trace format (the name must end in .pcap, .asc or .log)\n",
               Escape(path).c_str());
  return false;
}

// Prints the lines a read skipped.
void ReportSkipped(const std::string& path, TraceFormat format, const lomhost::TraceRead& read) {
  for (const std::string& m : read.messages)
    std::fprintf(stderr, "warning: %s\n", Escape(m).c_str());
  // When more lines were skipped than messages are kept, the note says that only the first ones
  // were listed. For example, 12 skipped lines with 5 messages prints "12 lines skipped (the first
  // ones shown)"; for pcap the unit is "record".
  if (read.skipped > 0) {
    std::fprintf(stderr, "warning: %s: %s skipped%s\n", Escape(path).c_str(),
                 Count(read.skipped, format == TraceFormat::Pcap ? "record" : "line").c_str(),
                 read.skipped > read.messages.size() ? " (the first ones shown)" : "");
  }
}

// Reads a recording and reports the lines it skipped; false after printing why
// the file could not be read.
bool Load(const std::string& path, lomhost::TraceRead* read) {
  TraceFormat format;
  if (!FormatOf(path, &format)) return false;
  std::string error;
  if (!lomhost::ReadTrace(path, format, read, &error)) {
    std::fprintf(stderr, "error: %s\n", Escape(error).c_str());
    return false;
  }
  ReportSkipped(path, format, *read);
  return true;
}

int RunConvert(const std::string& in, const std::string& out) {
  TraceFormat inFormat, outFormat;
  // Both formats are checked before any file is opened, so a bad output name fails with 2 without
  // reading the input.
  if (!FormatOf(in, &inFormat) || !FormatOf(out, &outFormat)) return 2;
  lomhost::TraceRead read;
  std::string error;
  const bool ok = lomhost::ConvertTrace(in, inFormat, out, outFormat, &read, &error);
  // Skipped lines are reported before the result is checked, so they are shown even when the
  // conversion fails.
  ReportSkipped(in, inFormat, read);
  if (!ok) {
    std::fprintf(stderr, "error: %s\n", Escape(error).c_str());
    return 1;
  }
  // The count is the number of frames the conversion read into read.frames.
  std::printf("%s written to %s (%s)\n", Count(read.frames.size(), "frame").c_str(),
              Escape(out).c_str(), lomhost::TraceFormatName(outFormat));
  return 0;
}

// Holds the replay settings. speed divides every time offset, all keeps frames whatever their
// direction, and tailMs is the wait after the last frame.
struct ReplayOptions {
  Common common;
  std::string file;
  double speed = 1.0;
  bool all = false;
  int tailMs = 200;
};

int RunReplay(const ReplayOptions& o) {
  // Frames go out through t.Can(), so only the CAN buses can replay. The check runs before the
  // file is read.
  if (o.common.bus != "can" && o.common.bus != "canfd") {
    std::fprintf(stderr, "error: trace replay needs --bus can or canfd\n");
    return 2;
  }
  lomhost::TraceRead read;
  if (!Load(o.file, &read)) return 1;
  std::vector<TLIBCANFD> frames;
  for (const TLIBCANFD& f : read.frames) {
    // Without --all, only frames marked as transmitted are kept. As the message below says, pcap
    // frames carry no direction, so a pcap recording needs --all.
    if (o.all || f.GetTX()) frames.push_back(f);
  }
  if (frames.empty()) {
    std::fprintf(stderr,
                 "error: %s has no %s to replay (pcap records carry no direction: --all "
                 "replays every frame)\n",
                 Escape(o.file).c_str(), o.all ? "frames" : "Tx frames");
    return 1;
  }
  Target t;
  // ClientFrom::None opens the bus, the recordings and any simulated ECU but builds no UDS client,
  // because this command sends raw frames.
  if (!OpenTarget(o.common, t, false, ClientFrom::None)) return 1;
  char speed[32] = "";
  // The suffix appears only when the speed is not 1; %g prints 2.5 as " at speed 2.5".
  if (o.speed != 1.0) std::snprintf(speed, sizeof(speed), " at speed %g", o.speed);
  t.Print("replaying " + Count(frames.size(), "frame") + " of " + Escape(o.file) + speed);
  const auto begin = std::chrono::steady_clock::now();
  // Timing is relative to the first kept frame: each frame waits until begin + (its time - first
  // time) / speed. For example, frames at 1000000 and 1500000 us replayed at speed 2 go out at 0
  // and 250 ms. A timestamp earlier than the first gives offset 0, so that frame goes out at once.
  const uint64_t firstUs = frames.front().FTimeUs;
  size_t refused = 0;
  // Each frame is taken by copy, so clearing its Tx mark and timestamp leaves read unchanged.
  for (TLIBCANFD f : frames) {
    const uint64_t offsetUs = f.FTimeUs > firstUs ? f.FTimeUs - firstUs : 0;
    std::this_thread::sleep_until(begin + std::chrono::microseconds(static_cast<int64_t>(
                                              static_cast<double>(offsetUs) / o.speed)));
    f.SetTX(false);
    f.FTimeUs = 0;
    // A full transmit queue empties once the bus has delivered what waits in it.
    if (!t.Can().TransmitCANFDAsync(f) && !(t.FlushBus() && t.Can().TransmitCANFDAsync(f))) {
      // Every refusal is counted and makes the exit code 1, but only the first kMaxMessages
      // refusals are printed.
      ++refused;
      if (refused <= lomhost::TraceRead::kMaxMessages) {
        t.Print("frame refused by the bus: " + f.ToString());
      }
    }
  }
  // Time for the answers to the last frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.tailMs));
  // Flushes whatever is still queued, so it reaches the bus before the summary is printed.
  t.FlushBus();
  t.Print("replayed " + Count(frames.size() - refused, "frame") +
          (refused > 0 ? ", " + std::to_string(refused) + " refused" : std::string()));
  return refused == 0 ? 0 : 1;
}

}  // namespace

// The file pair and the replay options live in shared_ptrs captured by the callbacks, so the
// variables CLI11 writes into outlive this function.
void RegisterTraceCommands(CLI::App& app) {
  auto* trace = app.add_subcommand(
      "trace", "bus recordings: convert between pcap, ASC and candump log, replay onto the bus");
  // Exactly one of convert or replay must follow "trace".
  trace->require_subcommand(1);

  auto files = std::make_shared<std::pair<std::string, std::string>>();
  auto* convert = trace->add_subcommand(
      "convert", "convert a recording; the format follows the extension (.pcap, .asc, .log)");
  convert->add_option("in", files->first, "recording to read")
      ->required()
      ->check(CLI::ExistingFile);
  convert->add_option("out", files->second, "file to write")->required();
  // The command runs inside the parse callback and throws its exit code, so parsing ends there
  // with that code.
  convert->callback([files] { throw CLI::RuntimeError(RunConvert(files->first, files->second)); });

  auto o = std::make_shared<ReplayOptions>();
  auto* replay = trace->add_subcommand(
      "replay", "send a recording's Tx frames onto the bus with their relative timing");
  AddCommon(replay, o->common);
  replay->add_option("file", o->file, "recording (.pcap, .asc or .log)")
      ->required()
      ->check(CLI::ExistingFile);
  // Speeds outside 0.01 to 1000 are refused at parse time, so the division in RunReplay never
  // divides by zero.
  replay->add_option("--speed", o->speed, "time scale: 2 replays twice as fast")
      ->check(CLI::Range(0.01, 1000.0))
      ->capture_default_str();
  replay->add_flag("--all", o->all, "replay every frame, not only the Tx frames");
  replay->add_option("--tail", o->tailMs, "ms to wait for answers after the last frame")
      ->check(CLI::Range(0, 60000))
      ->capture_default_str();
  replay->callback([o] { throw CLI::RuntimeError(RunReplay(*o)); });
}

}  // namespace cli
