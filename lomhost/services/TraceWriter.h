// Bus recordings: the three file formats the host writes and reads (pcap with the
// SocketCAN link type, ASC text log, candump log), and the writer interface the
// virtual bus records through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/CanFrame.h"

namespace lomhost {

enum class TraceFormat { Pcap, Asc, Candump };

// Format by file extension, case-insensitive: .pcap, .asc, .log. False for any other.
bool TraceFormatFromPath(const std::string& APath, TraceFormat* AFormat);
const char* TraceFormatName(TraceFormat AFormat);

// The moment a recording starts: its bus time and its wall-clock time (microseconds
// since the epoch). Frames are written with bus times; a file that carries
// wall-clock time gets wallUs + (frame time - busUs).
struct TraceStart {
  uint64_t busUs = 0;
  int64_t wallUs = 0;
  // The system clock's present time at bus time ABusNowUs.
  static TraceStart Now(uint64_t ABusNowUs);
};

class TraceWriter {
 public:
  virtual ~TraceWriter() = default;
  // Creates (truncates) the file and writes its header. False with the reason.
  virtual bool Open(const std::string& APath, const TraceStart& AStart, std::string* AError) = 0;
  // One frame at bus time ATimeUs; its Tx flag gives the direction where the format
  // has one. False once a write has failed; the file is then closed.
  virtual bool Write(const TLIBCANFD& AFrame, uint64_t ATimeUs) = 0;
  // Writes any trailer and closes the file.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

std::unique_ptr<TraceWriter> MakeTraceWriter(TraceFormat AFormat);

}  // namespace lomhost
