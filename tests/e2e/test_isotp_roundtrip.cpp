// Whole messages through the tester's ISO-TP engine and the simulated ECU's own
// ISO-TP implementation, both directions, on classic CAN and CAN FD with several
// block sizes and STmin values; and a recorded transfer read back by tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/ecusim/IsoTpServer.h"
#include "transport/IsoTpTestSupport.h"

using namespace isotp_test;

namespace {

// One parameterised run: name labels the test and its output, fd and dlc choose the frame format
// on both sides, bs and stmin go both to the ECU's flow-control settings and to the tester's init,
// and sizes are the payload lengths sent one after another over one tester handle.
struct RoundTripCase {
  const char* name;
  bool fd;
  uint8_t dlc;
  uint8_t bs;
  uint8_t stmin;
  std::vector<uint32_t> sizes;
};

// Makes gtest print a case by its name rather than as raw struct bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// HostFixture supplies host_, whose bus both the tester engine and the ECU server share.
class IsoTpRoundTrip : public HostFixture, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(IsoTpRoundTrip, MessagesArriveByteExactBothWays) {
  const RoundTripCase& c = GetParam();
  ecusim::IsoTpServerConfig cfg;
  cfg.canFd = c.fd;
  cfg.txDlc = c.dlc;
  cfg.blockSize = c.bs;
  cfg.stMin = c.stmin;
  // The ECU sends every request straight back: tester → ECU and ECU → tester.
  std::unique_ptr<ecusim::IsoTpServer> ecu;
  // The handler reaches the server through the captured unique_ptr, so the ECU echoes each request
  // it reassembles back as its own response.
  ecu = std::make_unique<ecusim::IsoTpServer>(host_.Bus(), cfg,
                                              [&ecu](std::vector<uint8_t> req, bool) {
                                                ecu->Send(std::move(req));
                                              });
  auto init = DefaultInit(c.fd, c.dlc);
  init.FC_BS = c.bs;
  init.STmin = c.stmin;
  Recorder rec;
  const int32_t h = Create(init, &rec);
  size_t n = 0;
  for (uint32_t size : c.sizes) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    const auto payload = Pattern(size, static_cast<uint8_t>(size));
    // n counts requests on this handle; the recorder keeps every result, so each wait is for the
    // running total and only the newest entry is checked.
    ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, payload.data(), static_cast<int32_t>(size)), 0);
    ++n;
    const auto tx = rec.WaitTx(n, 20000);
    ASSERT_EQ(tx.size(), n);
    EXPECT_EQ(tx.back().result, tp_ok);
    const auto rx = rec.WaitRx(n, 20000);
    ASSERT_EQ(rx.size(), n);
    EXPECT_EQ(rx.back().result, tp_ok);
    EXPECT_EQ(rx.back().data, payload);
  }
  // The handler is cleared before the server is destroyed, so no late request calls Send on a
  // server being torn down.
  ecu->SetRequestHandler({});
  ecu.reset();
  iso_can_tp_delete(h);
}

// Lengths on either side of ISO-TP limits: 7 and 62 bytes are the largest single frames on classic
// CAN and on FD with DLC 15, and 4095 is the largest length a 12-bit first frame can carry.
const std::vector<uint32_t> kAllSizes = {1, 6, 7, 8, 62, 63, 64, 100, 4095, 4096, 10240};

// 0xF5 lies in the sub-millisecond STmin range of ISO 15765-2, and the cases with a non-zero STmin
// send fewer sizes.
INSTANTIATE_TEST_SUITE_P(
    Modes, IsoTpRoundTrip,
    ::testing::Values(RoundTripCase{"classic_bs0_st0", false, 8, 0, 0, kAllSizes},
                      RoundTripCase{"classic_bs2_st0", false, 8, 2, 0, kAllSizes},
                      RoundTripCase{"classic_bs0_stF5", false, 8, 0, 0xF5, {1, 8, 500, 10240}},
                      RoundTripCase{"classic_bs2_st5", false, 8, 2, 5, {1, 8, 150}},
                      RoundTripCase{"fd15_bs0_st0", true, 15, 0, 0, kAllSizes},
                      RoundTripCase{"fd15_bs2_st0", true, 15, 2, 0, kAllSizes},
                      RoundTripCase{"fd15_bs0_stF5", true, 15, 0, 0xF5, {1, 63, 10240}},
                      RoundTripCase{"fd15_bs2_st5", true, 15, 2, 5, {1, 64, 1000}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& p) { return std::string(p.param.name); });

class IsoTpTrace : public HostFixture {};

TEST_F(IsoTpTrace, RecordedTransferIsReassembledByTshark) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark not installed";
  }
  // The directory name carries the process id, so concurrent runs do not share a trace file.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fennick-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "transfer.pcap";
  std::string err;
  // Recording starts before the ECU is attached and before any frame is sent, so the whole
  // transfer lands in the file.
  ASSERT_TRUE(host_.StartRecording(file.string(), lomhost::TraceFormat::Pcap, &err)) << err;
  std::unique_ptr<ecusim::IsoTpServer> ecu;
  ecu = std::make_unique<ecusim::IsoTpServer>(
      host_.Bus(), ecusim::IsoTpServerConfig{},
      [&ecu](std::vector<uint8_t> req, bool) { ecu->Send(std::move(req)); });
  Recorder rec;
  const int32_t h = Create(DefaultInit(), &rec);
  const auto payload = Pattern(300, 3);
  ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, payload.data(), 300), 0);
  ASSERT_EQ(rec.WaitRx(1).size(), 1u);
  // Frames still queued on the bus are delivered before recording stops, so the echo is in the
  // file too.
  ASSERT_TRUE(host_.Bus().Flush());
  host_.Bus().StopRecording();
  ecu->SetRequestHandler({});
  ecu.reset();

  // The option makes tshark decode 0x7E0/0x7E8 as ISO-TP, and the filter keeps only frames that
  // complete a reassembly, printing one length per line.
  const std::string cmd = "tshark -r '" + file.string() +
                          "' -o iso15765.can.ids:0x7e0,0x7e8 -Y iso15765.reassembled.length"
                          " -T fields -e iso15765.reassembled.length 2>/dev/null";
  std::string out;
  // If tshark cannot be started, out stays empty and the expectation below fails.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
  }
  // The request and its echo, each reassembled from 43 frames.
  EXPECT_EQ(out, "300\n300\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
