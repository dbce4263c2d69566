// Reading bus recordings (pcap, ASC, candump log) back into frames. Every read is
// bounded: the file size, the length of a text line, the number of problems kept
// as messages. A line or record that does not parse is counted and skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/CanFrame.h"
#include "lomhost/services/TraceWriter.h"

namespace lomhost {

struct TraceRead {
  static constexpr uint64_t kMaxFileBytes = 64ull << 20;
  static constexpr size_t kMaxLineChars = 4096;
  static constexpr size_t kMaxMessages = 20;

  // In file order. FTimeUs is microseconds: wall-clock time since the epoch where
  // the file carries it (pcap, candump; ASC when its start date reads), else time
  // since the start of the recording. The Tx flag is the file's direction (pcap: Rx).
  std::vector<TLIBCANFD> frames;
  uint64_t skipped = 0;               // lines or records that did not parse
  std::vector<std::string> messages;  // the first kMaxMessages, "FILE:LINE: why"

  // Counts a line or record that is skipped and keeps its message; AWhere names
  // the file and line ("trace.asc:12") or record ("trace.pcap: record 3").
  void Skip(const std::string& AWhere, const std::string& AWhy);
};

// False with the reason when the file cannot be read at all (missing, too large,
// not of the format); lines that do not parse only count in AOut.
bool ReadTrace(const std::string& APath, TraceFormat AFormat, TraceRead* AOut, std::string* AError);

// Reads AIn and writes its frames to AOut in AOutFormat, time stamps unchanged
// (the output starts at the first frame). False with the reason when either
// file fails; skipped lines only count in ARead.
bool ConvertTrace(const std::string& AIn, TraceFormat AInFormat, const std::string& AOut,
                  TraceFormat AOutFormat, TraceRead* ARead, std::string* AError);

// The format readers ReadTrace calls.
bool ReadPcap(const std::string& APath, TraceRead* AOut, std::string* AError);
bool ReadAsc(const std::string& APath, TraceRead* AOut, std::string* AError);
bool ReadCandump(const std::string& APath, TraceRead* AOut, std::string* AError);

// The whole file, refused when larger than TraceRead::kMaxFileBytes.
bool ReadBoundedFile(const std::string& APath, std::string* AOut, std::string* AError);

}  // namespace lomhost
