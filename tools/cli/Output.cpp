/*
 * Escapes outside text for the terminal, builds counted nouns, and holds a process-wide verbose
 * switch that HostLog's sink reads on every host log line. HostLog adds its sink to the host when
 * built and removes it when destroyed.
 */
#include "tools/cli/Output.h"

#include <atomic>
#include <cstdio>

#include "host/HostServices.h"
#include "lomhost/services/LomHostServices.h"

namespace cli {

namespace {
std::atomic<bool> g_verbose{false};
}  // namespace

std::string Escape(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (const char ch : AText) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes 0x80 and above pass through unchanged, so UTF-8 text stays readable. A tab becomes
    // "\x09".
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Count(size_t ANumber, const std::string& AThing) {
  return std::to_string(ANumber) + " " + AThing + (ANumber == 1 ? "" : "s");
}

void SetVerbose(bool AVerbose) {
  g_verbose.store(AVerbose);
}

bool Verbose() {
  return g_verbose.load();
}

HostLog::HostLog(lomhost::HostServices& AHost) : host_(AHost) {
  sink_ = host_.AddLogSink([](const std::string& AText, int32_t ALevel) {
    // Levels past LVL_WARNING are printed only with verbose on; errors and warnings always are.
    if (ALevel > LVL_WARNING && !Verbose()) return;
    const char* prefix = ALevel == LVL_ERROR ? "error: " : ALevel == LVL_WARNING ? "warning: " : "";
    std::fprintf(stderr, "%s%s\n", prefix, Escape(AText).c_str());
  });
}

HostLog::~HostLog() {
  host_.RemoveLogSink(sink_);
}

}  // namespace cli
