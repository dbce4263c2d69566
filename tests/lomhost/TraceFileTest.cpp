// Bus recordings as ASC, candump log and pcap: what is written reads back as the
// same frames, damaged lines are counted and named, files of other writers read,
// conversion keeps every frame and time stamp, and the bus marks the tester's
// frames Tx.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "lomhost/services/PcapWriter.h"
#include "lomhost/services/TextTraceWriter.h"
#include "lomhost/services/TraceReader.h"
#include "lomhost/services/TraceWriter.h"

namespace lomhost {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory under the system temp path, named after the test and the
// process id, and removes it afterwards.
class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    // Names of parameterised tests contain '/', such as "WrittenFramesReadBackTheSame/asc", which
    // would otherwise add a directory level.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    // The process id keeps the directories of concurrent test runs apart.
    dir_ = fs::temp_directory_path() / ("lomhost_trace_" + name + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& AName) const { return (dir_ / AName).string(); }
  std::string WriteText(const std::string& AName, const std::string& AText) const {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(Path(AName), std::ios::binary) << AText;
    return Path(AName);
  }
  fs::path dir_;
};

TLIBCANFD Frame(int32_t AId, uint8_t ADLC, bool ATx) {
  TLIBCANFD f{};
  f.FIdentifier = AId;
  f.FDLC = ADLC;
  f.SetTX(ATx);
  // All 64 bytes get 0xA0 + 3*i, wrapping at 8 bits (i = 32 gives 0x00), so neighbouring bytes
  // differ and a shifted or cut copy is noticed.
  for (int i = 0; i < 64; ++i) f.FData[i] = static_cast<uint8_t>(0xA0 + i * 3);
  return f;
}

// Classic and CAN FD, both directions, standard and extended identifiers, empty
// data, a remote frame, a classic DLC above 8 and a second channel.
std::vector<TLIBCANFD> SampleFrames() {
  std::vector<TLIBCANFD> v;
  // Frame 0 is a classic Tx frame with a standard identifier and eight bytes.
  v.push_back(Frame(0x7E0, 8, true));
  TLIBCANFD ext = Frame(0x18DA00F1, 3, false);
  ext.SetStd(false);
  v.push_back(ext);
  v.push_back(Frame(0x123, 0, true));
  TLIBCANFD remote = Frame(0x321, 4, false);
  remote.SetData(false);
  v.push_back(remote);
  // A classic DLC of 9 still carries eight bytes, but the DLC itself must survive the round trip.
  v.push_back(Frame(0x100, 9, true));
  TLIBCANFD fd = Frame(0x7E8, 15, false);
  fd.SetIsFD(true);
  fd.SetIsBRS(true);
  v.push_back(fd);
  TLIBCANFD fdExt = Frame(0x1FFFFFFF, 9, true);
  fdExt.SetStd(false);
  fdExt.SetIsFD(true);
  // ESI has no setter here and is set through FFDProperties directly.
  fdExt.FFDProperties |= TLIBCANFD::kESIFlag;
  v.push_back(fdExt);
  TLIBCANFD fdEmpty = Frame(0x7FF, 0, false);
  fdEmpty.SetIsFD(true);
  // Channel 2 checks that the text formats keep the channel; pcap reads it back as 0.
  fdEmpty.FIdxChn = 2;
  v.push_back(fdEmpty);
  return v;
}

// Field by field, data up to the frame's length (none for a remote frame). A pcap
// file has one channel and no direction: read back, every frame is Rx on channel 0.
void ExpectSameFrame(const TLIBCANFD& AWant, const TLIBCANFD& AGot, bool AChannelAndDirection,
                     size_t AIndex) {
  SCOPED_TRACE("frame " + std::to_string(AIndex) + ": " + AWant.ToString());
  // AChannelAndDirection is false for pcap, where channel 0 is expected whatever was written.
  EXPECT_EQ(AGot.FIdxChn, AChannelAndDirection ? AWant.FIdxChn : 0);
  EXPECT_EQ(AGot.FIdentifier, AWant.FIdentifier);
  EXPECT_EQ(AGot.GetStd(), AWant.GetStd());
  EXPECT_EQ(AGot.GetData(), AWant.GetData());
  EXPECT_EQ(AGot.FDLC, AWant.FDLC);
  EXPECT_EQ(AGot.FFDProperties, AWant.FFDProperties);
  EXPECT_EQ(AGot.FTimeUs, AWant.FTimeUs);
  // Tx is expected only where the format keeps the direction and the written frame was Tx.
  EXPECT_EQ(AGot.GetTX(), AChannelAndDirection && AWant.GetTX());
  if (AWant.GetData()) {
    // Classic frames compare at most eight bytes, since a classic DLC above 8 carries no more.
    const uint32_t length = AWant.GetIsFD() ? AWant.DataLength() : std::min(8u, AWant.DataLength());
    EXPECT_EQ(std::vector<uint8_t>(AGot.FData, AGot.FData + length),
              std::vector<uint8_t>(AWant.FData, AWant.FData + length));
  }
}

// Writes the frames at bus times 5000, 6234, ... from a start at bus time 5000.
void WriteFrames(const std::string& APath, TraceFormat AFormat, std::vector<TLIBCANFD>& AFrames,
                 int64_t AWallUs) {
  // The trace starts at bus time 5000 µs, which maps to wall time AWallUs.
  TraceStart start;
  start.busUs = 5000;
  start.wallUs = AWallUs;
  auto writer = MakeTraceWriter(AFormat);
  std::string error;
  ASSERT_TRUE(writer->Open(APath, start, &error)) << error;
  for (size_t i = 0; i < AFrames.size(); ++i) {
    // Frame i is written at bus time 5000 + 1234*i, so frame 2 is at 7468.
    const uint64_t busUs = 5000 + i * 1234;
    ASSERT_TRUE(writer->Write(AFrames[i], busUs));
    // Rewrites the expected frame in place with the wall time it should read back as; frame 2
    // gives AWallUs + 2468.
    AFrames[i].FTimeUs = static_cast<uint64_t>(AWallUs) + busUs - 5000;  // as read back
  }
  writer->Close();
}

const char* Extension(TraceFormat AFormat) {
  // Every format other than Asc and Pcap maps to "log", the candump extension.
  return AFormat == TraceFormat::Asc ? "asc" : AFormat == TraceFormat::Pcap ? "pcap" : "log";
}

class TraceRoundTrip : public TraceFileTest, public ::testing::WithParamInterface<TraceFormat> {};

TEST_P(TraceRoundTrip, WrittenFramesReadBackTheSame) {
  const TraceFormat format = GetParam();
  std::vector<TLIBCANFD> frames = SampleFrames();
  const std::string path = Path(std::string("trace.") + Extension(format));
  // A start that is not on a whole millisecond: the ASC date holds milliseconds only.
  WriteFrames(path, format, frames, 1700000000123456);
  TraceFormat detected;
  // The format detected from the file's extension must match the one written.
  ASSERT_TRUE(TraceFormatFromPath(path, &detected));
  EXPECT_EQ(detected, format);
  TraceRead read;
  std::string error;
  ASSERT_TRUE(ReadTrace(path, format, &read, &error)) << error;
  // On failure the first reader message is printed, naming the damaged line.
  EXPECT_EQ(read.skipped, 0u) << (read.messages.empty() ? "" : read.messages[0]);
  ASSERT_EQ(read.frames.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    // Pcap drops channel and direction, so only the text formats compare them.
    ExpectSameFrame(frames[i], read.frames[i], format != TraceFormat::Pcap, i);
  }
}

// Names the instances asc, log and pcap; these also end up in the directory name that SetUp
// builds.
INSTANTIATE_TEST_SUITE_P(Formats, TraceRoundTrip,
                         ::testing::Values(TraceFormat::Asc, TraceFormat::Candump,
                                           TraceFormat::Pcap),
                         [](const auto& AInfo) { return std::string(Extension(AInfo.param)); });

// Lines that are not frames (start of measurement, statistics, ErrorFrame, the comment) must be
// passed over without being counted as skipped.
TEST_F(TraceFileTest, AscOfOtherWritersReads) {
  // Events, statistics, error frames, a symbolic name, trailing fields and a
  // 12-hour clock in the date, as other writers produce them.
  const std::string path =
      WriteText("other.asc",
                "date Mon Jan 06 01:02:03.250 pm 2025\n"
                "base hex  timestamps absolute\n"
                "internal events logged\n"
                "// recorded on the test bench\n"
                "Begin Triggerblock Mon Jan 06 01:02:03.250 pm 2025\n"
                "   0.000000 Start of measurement\n"
                "   0.001000 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%\n"
                "   0.002000 1  ErrorFrame\n"
                "   0.003500 2  1FFx            Rx   d 2 0A 0B  Length = 1 BitCount = 2\n"
                "   0.004000 CANFD   1 Tx 7E0  DiagRequest   1 0 9 12 "
                "00 01 02 03 04 05 06 07 08 09 0A 0B   0 0 3000 0 0 0 0 0\n"
                "   0.005000 1  7E8             Rx   r\n"
                "End TriggerBlock\n");
  TraceRead read;
  std::string error;
  ASSERT_TRUE(ReadTrace(path, TraceFormat::Asc, &read, &error)) << error;
  EXPECT_EQ(read.skipped, 0u) << (read.messages.empty() ? "" : read.messages[0]);
  ASSERT_EQ(read.frames.size(), 3u);
  int64_t startUs = 0;
  // "01:02:03.250 pm" must mean 13:02:03.250, so the expected start is parsed from the 24-hour
  // form, and the first frame at 0.0035 s is start + 3500 µs.
  ASSERT_TRUE(ParseAscDate("Mon Jan 06 13:02:03.250 2025", &startUs));
  const TLIBCANFD& classic = read.frames[0];
  EXPECT_EQ(classic.FTimeUs, static_cast<uint64_t>(startUs) + 3500);
  EXPECT_EQ(classic.FIdxChn, 1);
  // The trailing "x" in "1FFx" marks an extended identifier, so GetStd is false and the identifier
  // is 0x1FF.
  EXPECT_FALSE(classic.GetStd());
  EXPECT_EQ(classic.FIdentifier, 0x1FF);
  EXPECT_FALSE(classic.GetTX());
  EXPECT_EQ(classic.FDLC, 2);
  // The fields after the data, "Length = 1 BitCount = 2", are ignored; the two bytes 0A 0B are
  // kept.
  EXPECT_EQ(classic.FData[1], 0x0B);
  // After the symbolic name "DiagRequest", the fields "1 0 9 12" are BRS, ESI, DLC and data
  // length, so twelve bytes 00..0B follow and FData[11] is 0x0B.
  const TLIBCANFD& fd = read.frames[1];
  EXPECT_TRUE(fd.GetIsFD());
  EXPECT_TRUE(fd.GetIsBRS());
  EXPECT_TRUE(fd.GetTX());
  EXPECT_EQ(fd.FDLC, 9);
  EXPECT_EQ(fd.FData[11], 0x0B);
  // "r" marks a remote frame, which reads back with GetData false.
  EXPECT_FALSE(read.frames[2].GetData());
}

// With "base dec", identifiers and bytes are decimal: 2016 is 0x7E0 and 255 is 0xFF. With
// "timestamps relative", each time adds to the one before: 0.5 s, then 0.5 + 0.25 = 0.75 s.
TEST_F(TraceFileTest, AscInDecimalWithRelativeTimesReads) {
  const std::string path = WriteText("dec.asc",
                                     "base dec  timestamps relative\n"
                                     "0.5 1  2016 Tx d 2 16 255\n"
                                     "0.25 1  2024 Rx d 1 10\n");
  TraceRead read;
  std::string error;
  ASSERT_TRUE(ReadTrace(path, TraceFormat::Asc, &read, &error)) << error;
  ASSERT_EQ(read.frames.size(), 2u);
  EXPECT_EQ(read.frames[0].FIdentifier, 0x7E0);
  EXPECT_EQ(read.frames[0].FData[1], 0xFF);
  EXPECT_EQ(read.frames[0].FTimeUs, 500000u);  // no date: time since the start
  EXPECT_EQ(read.frames[1].FTimeUs, 750000u);
}

struct DamagedLine {
  TraceFormat format;
  const char* line;
  const char* message;
};

// Each damaged line sits between two good lines, so the reader must skip exactly it and keep both
// frames. Its message must start with "path:2: " and contain the expected reason.
TEST_F(TraceFileTest, DamagedLinesAreCountedSkippedAndNamed) {
  const DamagedLine cases[] = {
      {TraceFormat::Asc, "garbage here", "expected a time stamp"},
      {TraceFormat::Asc, "1.0 1 7E0 Xx d 1 01", "neither Rx nor Tx"},
      {TraceFormat::Asc, "1.0 1 800 Rx d 1 01", "is not an 11-bit number"},
      {TraceFormat::Asc, "1.0 1 7E0 Rx d 8 01 02", "8 data bytes expected, 2 found"},
      {TraceFormat::Asc, "1.0 1 7E0 Rx d 1 GG", "'GG' is not a byte"},
      {TraceFormat::Asc, "1.0 1 7E0 Rx q 1", "expected d or r"},
      {TraceFormat::Asc, "1.0 0 7E0 Rx d 1 01", "channel '0' is not 1..255"},
      {TraceFormat::Asc, "1.0 CANFD 1 Rx 7E0 0 0 9 8 00 01 02 03 04 05 06 07",
       "does not match DLC 9"},
      {TraceFormat::Asc, "1.0 CANFD 1 Rx 7E0 2 0 1 1 00", "BRS and ESI must be 0 or 1"},
      {TraceFormat::Candump, "1.0 can0 7E0#01", "is not (seconds.fraction)"},
      {TraceFormat::Candump, "(1.0) can0 7E0", "has no '#'"},
      {TraceFormat::Candump, "(1.0) can0 7E00#01", "not 3 or 8 hex digits"},
      {TraceFormat::Candump, "(1.0) can0 800#01", "out of range"},
      {TraceFormat::Candump, "(1.0) can0 7E0#012", "pairs of hex digits"},
      {TraceFormat::Candump, "(1.0) can0 7E0#010203040506070809", "more than 8 data bytes"},
      {TraceFormat::Candump, "(1.0) can0 7E0##1010203040506070809", "9 is not a valid length"},
      {TraceFormat::Candump, "(1.0) can0 20000080#0000000000000000", "error frame"},
      {TraceFormat::Candump, "(1.0) can0 7E0#01 X", "neither R nor T"},
      {TraceFormat::Candump, "(1.0) can0 7E0#01 T extra", "expected '(time) interface frame"},
  };
  for (const DamagedLine& c : cases) {
    SCOPED_TRACE(c.line);
    const bool asc = c.format == TraceFormat::Asc;
    // A good line in the file's own format: ASC for .asc, candump with the T direction for .log.
    const std::string good = asc ? "0.5 1 7E0 Tx d 1 01\n" : "(0.5) can0 7E0#01 T\n";
    const std::string path =
        WriteText(asc ? "damaged.asc" : "damaged.log", good + c.line + "\n" + good);
    TraceRead read;
    std::string error;
    ASSERT_TRUE(ReadTrace(path, c.format, &read, &error)) << error;
    EXPECT_EQ(read.frames.size(), 2u);
    EXPECT_EQ(read.skipped, 1u);
    ASSERT_EQ(read.messages.size(), 1u);
    // rfind with start 0 is a prefix test: the message must begin with the path and line number 2.
    EXPECT_EQ(read.messages[0].rfind(path + ":2: ", 0), 0u) << read.messages[0];
    EXPECT_NE(read.messages[0].find(c.message), std::string::npos) << read.messages[0];
  }
}

TEST_F(TraceFileTest, ReadingStaysWithinItsBounds) {
  // An over-long line is skipped; beyond the kept messages problems are only counted.
  std::string text = "(1.0) can0 7E0#" + std::string(TraceRead::kMaxLineChars, '0') + "\n";
  for (int i = 0; i < 30; ++i) text += "nonsense\n";
  const std::string path = WriteText("many.log", text + "(2.0) can0 7E0#01\n");
  TraceRead read;
  std::string error;
  ASSERT_TRUE(ReadTrace(path, TraceFormat::Candump, &read, &error)) << error;
  EXPECT_EQ(read.frames.size(), 1u);
  // The over-long line plus 30 nonsense lines make 31 skipped lines, and only the last line gives
  // a frame.
  EXPECT_EQ(read.skipped, 31u);
  ASSERT_EQ(read.messages.size(), TraceRead::kMaxMessages);
  EXPECT_NE(read.messages[0].find(":1: line longer than"), std::string::npos) << read.messages[0];

  // A file above the size bound is refused before it is read.
  const std::string huge = Path("huge.asc");
  std::ofstream(huge).put('x');
  // The file is grown to one byte above kMaxFileBytes, and the reader must refuse it by its size
  // with "larger than".
  fs::resize_file(huge, TraceRead::kMaxFileBytes + 1);
  EXPECT_FALSE(ReadTrace(huge, TraceFormat::Asc, &read, &error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
  // A missing file fails with "cannot open" rather than giving an empty read.
  EXPECT_FALSE(ReadTrace(Path("missing.log"), TraceFormat::Candump, &read, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST_F(TraceFileTest, DamagedPcapRecordsAreSkippedOrRefused) {
  std::vector<TLIBCANFD> frames = {Frame(0x7E0, 2, false), Frame(0x7E8, 3, false)};
  const std::string good = Path("good.pcap");
  WriteFrames(good, TraceFormat::Pcap, frames, 1700000000000000);
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A 24-byte file header is followed by two records, each a 16-byte record header and a classic
  // payload. The slices below take 32 bytes per record.
  ASSERT_EQ(bytes.size(), 24u + 2 * (16 + PcapWriter::kClassicRecordSize));
  const std::string header = bytes.substr(0, 24);
  const std::string first = bytes.substr(24, 32);
  const std::string second = bytes.substr(56, 32);
  // A record of 100 bytes is no CAN frame; one whose length passes the end of
  // the file ends the read.
  std::string oversized =
      first.substr(0, 8) + std::string("\x64\0\0\0\x64\0\0\0", 8) + std::string(100, '\0');
  struct Case {
    const char* name;
    std::string file;
    size_t frames;
    const char* message;  // "" = none
  } cases[] = {
      {"oversized", header + oversized + second, 1,
       ": record 1: record of 100 bytes is not a CAN frame"},
      {"cut", header + first + second.substr(0, 20), 1,
       ": record 2: record of 16 bytes is cut short"},
      {"headercut", header + first + second.substr(0, 10), 1,
       ": record 2: record header is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteText(std::string(c.name) + ".pcap", c.file);
    TraceRead read;
    std::string error;
    ASSERT_TRUE(ReadTrace(path, TraceFormat::Pcap, &read, &error)) << error;
    EXPECT_EQ(read.frames.size(), c.frames);
    EXPECT_EQ(read.skipped, 1u);
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0], path + c.message);
  }
  // Files that are not SocketCAN captures are refused as a whole.
  std::string otherLink = header;
  // Byte 20 of the file header is the low byte of the link-type field; the reader must report link
  // type 1 and refuse the whole file.
  otherLink[20] = 1;  // Ethernet
  const std::pair<std::string, const char*> refused[] = {
      {otherLink + first, "link type 1 is not SocketCAN"},
      {"not a capture at all, only text", "unknown magic number"},
      {header.substr(0, 10), "shorter than its header"},
  };
  for (const auto& [file, message] : refused) {
    const std::string path = WriteText("refused.pcap", file);
    TraceRead read;
    std::string error;
    EXPECT_FALSE(ReadTrace(path, TraceFormat::Pcap, &read, &error));
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

// Converts pcap to ASC, ASC to candump and candump back to pcap. The last file must equal the
// first byte for byte, so no frame, byte or microsecond is lost in the text formats.
TEST_F(TraceFileTest, ConvertPcapToAscToCandumpToPcapKeepsEveryFrame) {
  std::vector<TLIBCANFD> frames = SampleFrames();
  const std::string pcap = Path("in.pcap");
  WriteFrames(pcap, TraceFormat::Pcap, frames, 1700000000654321);
  const std::string asc = Path("a.asc"), log = Path("b.log"), back = Path("c.pcap");
  // Each step reads the previous step's output, and ConvertTrace reports the frames it read in
  // read.
  for (const auto& [in, inFormat, out, outFormat] :
       {std::tuple{pcap, TraceFormat::Pcap, asc, TraceFormat::Asc},
        std::tuple{asc, TraceFormat::Asc, log, TraceFormat::Candump},
        std::tuple{log, TraceFormat::Candump, back, TraceFormat::Pcap}}) {
    TraceRead read;
    std::string error;
    ASSERT_TRUE(ConvertTrace(in, inFormat, out, outFormat, &read, &error)) << error;
    EXPECT_EQ(read.frames.size(), frames.size());
    EXPECT_EQ(read.skipped, 0u);
  }
  TraceRead read;
  std::string error;
  ASSERT_TRUE(ReadTrace(back, TraceFormat::Pcap, &read, &error)) << error;
  ASSERT_EQ(read.frames.size(), frames.size());
  // The final file is pcap, so channel and direction are not compared.
  for (size_t i = 0; i < frames.size(); ++i) ExpectSameFrame(frames[i], read.frames[i], false, i);
  std::ifstream a(pcap, std::ios::binary), b(back, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(a)), {}),
            std::string((std::istreambuf_iterator<char>(b)), {}));
}

TEST_F(TraceFileTest, ConvertBetweenTextFormatsKeepsDirections) {
  std::vector<TLIBCANFD> frames = SampleFrames();
  const std::string asc = Path("in.asc"), log = Path("out.log");
  // A start of ...000999 µs checks that sub-millisecond times survive ASC to candump.
  WriteFrames(asc, TraceFormat::Asc, frames, 1700000000000999);
  TraceRead read;
  std::string error;
  ASSERT_TRUE(ConvertTrace(asc, TraceFormat::Asc, log, TraceFormat::Candump, &read, &error))
      << error;
  TraceRead back;
  ASSERT_TRUE(ReadTrace(log, TraceFormat::Candump, &back, &error)) << error;
  ASSERT_EQ(back.frames.size(), frames.size());
  // Both formats keep channel and direction, so they are compared too.
  for (size_t i = 0; i < frames.size(); ++i) ExpectSameFrame(frames[i], back.frames[i], true, i);
}

// Two recordings run at once. The frame the host sends through AppManager must be Tx in both, and
// the attached ECU's answer must be Rx.
TEST_F(TraceFileTest, BusRecordsTheHostsFramesAsTxInEveryRecording) {
  HostServices host(2);
  auto ecu = host.Bus().Attach("ecu", nullptr);
  std::string error;
  const std::string asc = Path("bus.asc"), log = Path("bus.log");
  ASSERT_TRUE(host.StartRecording(asc, TraceFormat::Asc, &error)) << error;
  ASSERT_TRUE(host.StartRecording(log, TraceFormat::Candump, &error)) << error;
  // A path in a directory that does not exist fails with "cannot create trace file", while the two
  // recordings already started go on.
  EXPECT_FALSE(host.StartRecording(Path("missing/bus.log"), TraceFormat::Candump, &error));
  EXPECT_NE(error.find("cannot create trace file"), std::string::npos) << error;
  ASSERT_TRUE(host.AppManager()->TransmitCANFDAsync(Frame(0x7E0, 8, false)));
  // Each transmit is flushed before the next, so both files hold the host's frame first and the
  // ECU's second, as the index checks expect.
  ASSERT_TRUE(host.Bus().Flush());
  TLIBCANFD answer = Frame(0x7E8, 15, false);
  answer.SetIsFD(true);
  ASSERT_TRUE(ecu->Transmit(answer));
  ASSERT_TRUE(host.Bus().Flush());
  // Recording is stopped before the files are read back.
  host.Bus().StopRecording();

  TraceRead fromAsc, fromLog;
  ASSERT_TRUE(ReadTrace(asc, TraceFormat::Asc, &fromAsc, &error)) << error;
  ASSERT_TRUE(ReadTrace(log, TraceFormat::Candump, &fromLog, &error)) << error;
  ASSERT_EQ(fromAsc.frames.size(), 2u);
  ASSERT_EQ(fromLog.frames.size(), 2u);
  EXPECT_TRUE(fromAsc.frames[0].GetTX());
  EXPECT_FALSE(fromAsc.frames[1].GetTX());
  EXPECT_TRUE(fromAsc.frames[1].GetIsFD());
  // The ASC read serves as the expected frame, so both files must agree on time, channel,
  // direction and data.
  for (size_t i = 0; i < 2; ++i) {
    // Both files tell the same wall-clock time for each frame.
    ExpectSameFrame(fromAsc.frames[i], fromLog.frames[i], true, i);
  }
}

}  // namespace
}  // namespace lomhost
