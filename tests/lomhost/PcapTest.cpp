// Bus traces in pcap format: file layout, and an ISO-TP transfer that a packet
// analyser reassembles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "lomhost/services/VirtualCanBus.h"

namespace lomhost {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadFile(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  // Reads the whole file as bytes. A file that cannot be opened yields an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
uint32_t Le32(const std::vector<uint8_t>& AB, size_t AAt) {
  // The top byte is cast to uint32_t before the 24-bit shift, so a byte of 0x80 or more does not
  // overflow a signed int.
  return AB[AAt] | (AB[AAt + 1] << 8) | (AB[AAt + 2] << 16) |
         (static_cast<uint32_t>(AB[AAt + 3]) << 24);
}
uint32_t Be32(const std::vector<uint8_t>& AB, size_t AAt) {
  // Big-endian counterpart of Le32, used for the identifier field inside the frame records.
  return (static_cast<uint32_t>(AB[AAt]) << 24) | (AB[AAt + 1] << 16) | (AB[AAt + 2] << 8) |
         AB[AAt + 3];
}

struct Record {
  uint64_t timeUs;
  std::vector<uint8_t> body;
};

// Checks the global header and splits the records.
std::vector<Record> ParsePcap(const std::vector<uint8_t>& AFile) {
  std::vector<Record> out;
  EXPECT_GE(AFile.size(), 24u);
  if (AFile.size() < 24) return out;
  // The global header is 24 bytes: the magic number, then version 2.4 as two 16-bit fields, and
  // the link type at offset 20.
  EXPECT_EQ(Le32(AFile, 0), 0xa1b2c3d4u);
  EXPECT_EQ(AFile[4] | (AFile[5] << 8), 2);
  EXPECT_EQ(AFile[6] | (AFile[7] << 8), 4);
  EXPECT_EQ(Le32(AFile, 20), 227u);
  size_t at = 24;
  // Each record starts with a 16-byte header: seconds, microseconds, stored length and original
  // length. The stored bytes follow.
  while (at + 16 <= AFile.size()) {
    const uint32_t incl = Le32(AFile, at + 8);
    // Equal lengths mean no frame was cut short when it was written.
    EXPECT_EQ(incl, Le32(AFile, at + 12));
    if (at + 16 + incl > AFile.size()) {
      ADD_FAILURE() << "truncated record";
      break;
    }
    Record r;
    r.timeUs = Le32(AFile, at) * 1000000ull + Le32(AFile, at + 4);
    r.body.assign(AFile.begin() + static_cast<long>(at) + 16,
                  AFile.begin() + static_cast<long>(at + 16 + incl));
    out.push_back(std::move(r));
    at += 16 + incl;
  }
  // After the last record the offset must land exactly on the end of the file, so trailing bytes
  // also fail.
  EXPECT_EQ(at, AFile.size());
  return out;
}

class PcapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and the process id make the directory unique, so tests and parallel runs never
    // share files.
    dir_ = fs::temp_directory_path() /
           (std::string("lomhost_pcap_") + info->name() + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TLIBCANFD Frame(int32_t AId, uint8_t ADLC, bool AFD = false) {
  TLIBCANFD f{};
  f.FIdentifier = AId;
  f.FDLC = ADLC;
  f.SetIsFD(AFD);
  return f;
}

TEST_F(PcapTest, RecordsEachFrameOnceInSocketCanLayout) {
  VirtualCanBus bus(2);
  std::vector<uint64_t> stamps;
  std::mutex mu;
  // Keeps the bus time stamp of each frame the tester receives. It is guarded by mu, which the
  // check below also takes.
  auto tester = bus.Attach("tester", [&](const TLIBCANFD& AFrame) {
    std::lock_guard<std::mutex> lock(mu);
    stamps.push_back(AFrame.FTimeUs);
  });
  auto ecu = bus.Attach("ecu", [](const TLIBCANFD&) {});
  // A third node checks that each frame is recorded once rather than once per receiver.
  auto spy = bus.Attach("spy", [](const TLIBCANFD&) {});
  const fs::path file = dir_ / "trace.pcap";
  std::string error;
  const auto wallUs = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  const uint64_t wallBefore = wallUs();
  const uint64_t busBefore = bus.NowUs();
  ASSERT_TRUE(bus.StartRecording(file.string(), TraceFormat::Pcap, &error)) << error;

  TLIBCANFD classic = Frame(0x7E0, 3);
  classic.FData[0] = 0x22;
  classic.FData[1] = 0xF1;
  classic.FData[2] = 0x90;
  classic.FData[3] = 0x99;  // beyond the DLC: not recorded
  TLIBCANFD remote = Frame(0x18DA10F1, 4);
  remote.SetStd(false);
  remote.SetData(false);
  TLIBCANFD fd = Frame(0x123, 13, true);  // 32 bytes
  fd.FIdxChn = 1;
  fd.SetIsBRS(true);
  for (int i = 0; i < 64; ++i) fd.FData[i] = static_cast<uint8_t>(i + 1);
  TLIBCANFD longClassic = Frame(0x100, 12);  // classic DLC 12 means 8 bytes

  ASSERT_TRUE(tester->Transmit(classic));
  ASSERT_TRUE(ecu->Transmit(remote));
  ASSERT_TRUE(tester->Transmit(fd));
  ASSERT_TRUE(tester->Transmit(longClassic));
  // Flushing before StopRecording lets all four frames pass through the bus while the file is
  // still open.
  ASSERT_TRUE(bus.Flush());
  bus.StopRecording();
  ASSERT_TRUE(ecu->Transmit(classic));  // after StopRecording: not recorded
  ASSERT_TRUE(bus.Flush());

  const uint64_t wallAfter = wallUs();
  const std::vector<Record> records = ParsePcap(ReadFile(file));
  ASSERT_EQ(records.size(), 4u);
  {
    // Wall-clock time stamps: the bus time shifted by one offset fixed at the start.
    std::lock_guard<std::mutex> lock(mu);
    // The offset is taken from the first frame and must fit all four, so wall time is fixed once
    // rather than read per frame.
    const uint64_t offset = records[0].timeUs - stamps[0];
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i].timeUs, stamps[i] + offset) << i;
    // The first record's time must be no earlier than the wall time at start plus the bus time
    // elapsed since then, and no later than the wall time at the end. Each bound has 2 ms of
    // slack.
    EXPECT_GE(records[0].timeUs + 2000, wallBefore + (stamps[0] - busBefore));
    EXPECT_LE(records[0].timeUs, wallAfter + 2000);
  }

  const auto& c = records[0].body;
  // A classic frame record is an 8-byte header plus 8 data bytes. Byte 4 holds the length and byte
  // 5 the flags.
  ASSERT_EQ(c.size(), 16u);
  EXPECT_EQ(Be32(c, 0), 0x7E0u);
  EXPECT_EQ(c[4], 3);
  // Data beyond the DLC is written as zero, so the 0x99 placed in FData[3] does not appear.
  EXPECT_EQ(c[5], 0);
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 8, c.end()),
            (std::vector<uint8_t>{0x22, 0xF1, 0x90, 0, 0, 0, 0, 0}));

  const auto& r = records[1].body;
  ASSERT_EQ(r.size(), 16u);
  // The two flag bits above the identifier match the SetStd(false) and SetData(false) calls on
  // this frame.
  EXPECT_EQ(Be32(r, 0), 0x18DA10F1u | 0x80000000u | 0x40000000u);
  EXPECT_EQ(r[4], 4);

  const auto& f = records[2].body;
  // An FD record carries 64 data bytes after its header whatever the length; here the length is
  // 32.
  ASSERT_EQ(f.size(), 72u);
  EXPECT_EQ(Be32(f, 0), 0x123u);
  EXPECT_EQ(f[4], 32);
  // Two flag bits are set: one for the FD frame and one for the bit-rate switch.
  EXPECT_EQ(f[5], 0x04 | 0x01);
  EXPECT_EQ(f[8], 1);
  EXPECT_EQ(f[8 + 31], 32);
  EXPECT_EQ(f[8 + 32], 0) << "bytes beyond the length are zero";

  const auto& l = records[3].body;
  ASSERT_EQ(l.size(), 16u);
  // Classic DLC 12 is clipped to a length of 8, while byte 7 keeps the raw DLC.
  EXPECT_EQ(l[4], 8);
  EXPECT_EQ(l[7], 12) << "classic DLC above 8 kept in len8_dlc";
}

TEST_F(PcapTest, StartFailsWithMessageForUnwritablePath) {
  VirtualCanBus bus(1);
  std::string error;
  const std::string path = (dir_ / "missing" / "trace.pcap").string();
  EXPECT_FALSE(bus.StartRecording(path, TraceFormat::Pcap, &error));
  // The message names the path and the system's error text for the missing directory.
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// A segmented request on 0x7E0 with its flow control on 0x7E8, as a tester and
// an ECU node exchange it.
std::vector<uint8_t> RecordIsoTpTransfer(VirtualCanBus& ABus, const fs::path& AFile, bool AFD,
                                         size_t ALength) {
  auto tester = ABus.Attach("tester", nullptr);
  auto ecu = ABus.Attach("ecu", nullptr);
  std::vector<uint8_t> message(ALength);
  // A fixed byte pattern lets the analyser's output be compared byte for byte.
  for (size_t i = 0; i < ALength; ++i) message[i] = static_cast<uint8_t>(i * 7 + 3);
  std::string error;
  EXPECT_TRUE(ABus.StartRecording(AFile.string(), TraceFormat::Pcap, &error)) << error;

  const size_t frameLen = AFD ? 64 : 8;
  auto make = [&](int32_t AId) {
    // FD frames use DLC 15, which carries 64 bytes and matches frameLen. Unused bytes are padded
    // with 0xAA.
    TLIBCANFD f = Frame(AId, AFD ? 15 : 8, AFD);
    f.SetIsBRS(AFD);
    std::fill(std::begin(f.FData), std::end(f.FData), 0xAA);
    return f;
  };
  size_t pos = 0;
  TLIBCANFD first = make(0x7E0);
  // The first frame holds type 1 with the top bits of the 12-bit length, then the length's low
  // byte. For 300 (0x12C) that is 0x11, 0x2C, and for 700 it is 0x12, 0xBC. Lengths must stay
  // below 4096 to fit, and 6 (classic) or 62 (FD) payload bytes follow.
  first.FData[0] = static_cast<uint8_t>(0x10 | (ALength >> 8));
  first.FData[1] = static_cast<uint8_t>(ALength);
  for (size_t i = 2; i < frameLen; ++i) first.FData[i] = message[pos++];
  EXPECT_TRUE(tester->Transmit(first));

  TLIBCANFD flow = make(0x7E8);
  flow.FDLC = 8;
  // Flow control says continue, with block size 0 and separation time 0, so every consecutive
  // frame follows without waiting.
  flow.FData[0] = 0x30;
  flow.FData[1] = 0;
  flow.FData[2] = 0;
  EXPECT_TRUE(ecu->Transmit(flow));

  for (uint8_t sn = 1; pos < ALength; ++sn) {
    TLIBCANFD cf = make(0x7E0);
    // Each consecutive frame carries a 4-bit sequence number that wraps from 15 to 0. The classic
    // case needs (300 - 6) / 7 = 42 frames.
    cf.FData[0] = static_cast<uint8_t>(0x20 | (sn & 0x0F));
    for (size_t i = 1; i < frameLen && pos < ALength; ++i) cf.FData[i] = message[pos++];
    EXPECT_TRUE(tester->Transmit(cf));
  }
  EXPECT_TRUE(ABus.Flush());
  ABus.StopRecording();
  return message;
}

std::string RunCommand(const std::string& ACommand) {
  std::string out;
  // Collects the command's standard output. If popen fails the result is empty.
  if (std::FILE* p = ::popen(ACommand.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string Hex(const std::vector<uint8_t>& ABytes) {
  // Builds lowercase hex with no separators, the form the expected tshark line is compared
  // against.
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : ABytes) {
    s += digits[b >> 4];
    s += digits[b & 0x0F];
  }
  return s;
}

TEST_F(PcapTest, AnalyserReassemblesIsoTpTransfer) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark not installed";
  }
  struct Case {
    const char* name;
    bool fd;
    size_t length;
  };
  for (const Case& c : {Case{"classic", false, 300}, Case{"fd", true, 700}}) {
    VirtualCanBus bus(1);
    if (c.fd) bus.SetTiming(0, {500000, 2000000});
    const fs::path file = dir_ / (std::string(c.name) + ".pcap");
    const std::vector<uint8_t> message = RecordIsoTpTransfer(bus, file, c.fd, c.length);
    // Bind the ISO-TP dissector to both identifiers and print each reassembled message.
    const std::string out =
        RunCommand("tshark -r '" + file.string() +
                   "' -o iso15765.can.ids:0x7e0,0x7e8 -Y iso15765.reassembled.length"
                   " -T fields -e iso15765.reassembled.length -e data.data 2>/dev/null");
    // The expected output is a single line: the reassembled length, a tab, and the message bytes
    // in hex.
    EXPECT_EQ(out, std::to_string(c.length) + "\t" + Hex(message) + "\n") << c.name;
  }
}

}  // namespace
}  // namespace lomhost
