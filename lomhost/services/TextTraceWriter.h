// Text recordings of the bus: the ASC log (header, then one line per frame with
// the time since the start, channel, identifier, direction, DLC and bytes) and the
// candump log ("(seconds.micros) can0 7E0#0210030000000000 T").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "lomhost/services/TraceWriter.h"

namespace lomhost {

// ASC start date in local time, "Sun Dec 13 18:33:38.123 2026".
std::string FormatAscDate(int64_t AWallUs);
// Reads that form back (the weekday optional, a 12-hour clock with am/pm too);
// false for any other text.
bool ParseAscDate(const std::string& AText, int64_t* AWallUs);

// Base of the two text writers: the file, the start and the line output.
class TextTraceWriter : public TraceWriter {
 public:
  ~TextTraceWriter() override;
  bool Open(const std::string& APath, const TraceStart& AStart, std::string* AError) override;
  bool Write(const TLIBCANFD& AFrame, uint64_t ATimeUs) override;
  void Close() override;
  bool IsOpen() const override { return file_ != nullptr; }

 protected:
  virtual std::string Header() const = 0;
  virtual std::string Trailer() const = 0;
  virtual std::string Line(const TLIBCANFD& AFrame, uint64_t ATimeUs) const = 0;
  // Microseconds of the frame since the start (0 for a frame stamped before it).
  uint64_t SinceStartUs(uint64_t ATimeUs) const;
  TraceStart start_;

 private:
  bool Put(const std::string& AText);
  std::FILE* file_ = nullptr;
};

// Channels are numbered from 1 in the file (FIdxChn + 1). Times are seconds since
// the millisecond the "Begin Triggerblock" line dates (local time).
class AscWriter final : public TextTraceWriter {
 public:
  ~AscWriter() override { Close(); }

 protected:
  std::string Header() const override;
  std::string Trailer() const override;
  std::string Line(const TLIBCANFD& AFrame, uint64_t ATimeUs) const override;
};

// Interfaces are named can<FIdxChn>; times are wall-clock seconds since the epoch;
// each line ends with its direction, R or T.
class CandumpWriter final : public TextTraceWriter {
 public:
  ~CandumpWriter() override { Close(); }

 protected:
  std::string Header() const override { return {}; }
  std::string Trailer() const override { return {}; }
  std::string Line(const TLIBCANFD& AFrame, uint64_t ATimeUs) const override;
};

}  // namespace lomhost
