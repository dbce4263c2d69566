// What the three recording formats share: choosing one by extension, the writer
// for each, the start of a recording, and bounded reading.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "lomhost/services/PcapWriter.h"
#include "lomhost/services/TextTraceWriter.h"
#include "lomhost/services/TraceReader.h"

namespace lomhost {

bool TraceFormatFromPath(const std::string& APath, TraceFormat* AFormat) {
  const size_t dot = APath.find_last_of('.');
  // Only the text after the last dot counts, and only when no '/' follows it, so "logs.d/trace"
  // has no extension. The match ignores case, so "Trace.ASC" is Asc. AFormat is left unchanged on
  // false.
  if (dot == std::string::npos || APath.find('/', dot) != std::string::npos) return false;
  std::string ext = APath.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "pcap") {
    *AFormat = TraceFormat::Pcap;
  } else if (ext == "asc") {
    *AFormat = TraceFormat::Asc;
  } else if (ext == "log") {
    *AFormat = TraceFormat::Candump;
  } else {
    return false;
  }
  return true;
}

const char* TraceFormatName(TraceFormat AFormat) {
  switch (AFormat) {
    case TraceFormat::Pcap:
      return "pcap";
    case TraceFormat::Asc:
      return "ASC";
    case TraceFormat::Candump:
      return "candump log";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

// Takes the wall clock at the moment the bus time ABusNowUs is known, so a writer can map later
// bus times to wall time.
TraceStart TraceStart::Now(uint64_t ABusNowUs) {
  TraceStart s;
  s.busUs = ABusNowUs;
  s.wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return s;
}

std::unique_ptr<TraceWriter> MakeTraceWriter(TraceFormat AFormat) {
  switch (AFormat) {
    case TraceFormat::Pcap:
      return std::make_unique<PcapWriter>();
    case TraceFormat::Asc:
      return std::make_unique<AscWriter>();
    case TraceFormat::Candump:
      return std::make_unique<CandumpWriter>();
  }
  return nullptr;
}

void TraceRead::Skip(const std::string& AWhere, const std::string& AWhy) {
  ++skipped;
  // Every skip is counted, but only the first kMaxMessages reasons are kept.
  if (messages.size() < kMaxMessages) messages.push_back(AWhere + ": " + AWhy);
}

bool ReadBoundedFile(const std::string& APath, std::string* AOut, std::string* AError) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) {
    *AError = "cannot open '" + APath + "': " + std::strerror(errno);
    return false;
  }
  // The size comes from seeking to the end, so a file over the limit is refused before any of it
  // is read. Binary mode keeps carriage returns for ForEachLine to strip.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) {
    *AError = "cannot read '" + APath + "'";
    return false;
  }
  if (static_cast<uint64_t>(size) > TraceRead::kMaxFileBytes) {
    *AError =
        "'" + APath + "' is larger than " + std::to_string(TraceRead::kMaxFileBytes >> 20) + " MiB";
    return false;
  }
  in.seekg(0, std::ios::beg);
  AOut->resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(AOut->data(), size)) {
    *AError = "cannot read '" + APath + "'";
    return false;
  }
  return true;
}

bool ReadTrace(const std::string& APath, TraceFormat AFormat, TraceRead* AOut,
               std::string* AError) {
  switch (AFormat) {
    case TraceFormat::Pcap:
      return ReadPcap(APath, AOut, AError);
    case TraceFormat::Asc:
      return ReadAsc(APath, AOut, AError);
    case TraceFormat::Candump:
      return ReadCandump(APath, AOut, AError);
  }
  return false;
}

bool ConvertTrace(const std::string& AIn, TraceFormat AInFormat, const std::string& AOut,
                  TraceFormat AOutFormat, TraceRead* ARead, std::string* AError) {
  if (!ReadTrace(AIn, AInFormat, ARead, AError)) return false;
  // With no frames, the start is simply now, with bus time 0.
  TraceStart start = TraceStart::Now(0);
  if (!ARead->frames.empty()) {
    // Bus and wall start are both set to the first frame's time. SinceStartUs then counts from
    // that frame, the candump writer prints each FTimeUs unchanged, and the ASC date is that time
    // read as wall-clock microseconds.
    start.busUs = ARead->frames.front().FTimeUs;
    start.wallUs = static_cast<int64_t>(start.busUs);
  }
  auto writer = MakeTraceWriter(AOutFormat);
  if (!writer->Open(AOut, start, AError)) return false;
  for (const TLIBCANFD& f : ARead->frames) {
    if (!writer->Write(f, f.FTimeUs)) {
      *AError = "cannot write '" + AOut + "'";
      return false;
    }
  }
  // Close writes the trailer; a failure there is not reported.
  writer->Close();
  return true;
}

}  // namespace lomhost
