// Faults written as text: what the parser accepts and refuses, and what each fault
// does to a tester talking to the simulated ECU on the virtual CAN bus.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/Faults.h"
#include "tools/ecusim/MemoryImage.h"
#include "tools/ecusim/TesterUnlock.h"
#include "transport/IsoTpRegistry.h"
#include "uds/CanUdsService.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ecusim::Fault;

// Each row checks every Fault field. Values may be hex or decimal ("nrc:34:49:2" gives SID 0x22,
// NRC 0x31 and count 2), and the forms that leave a value out get a default, such as a count of 1
// for block-nrc, block-silent and bad-sn.
TEST(FaultText, ParsesEveryFormWithItsValues) {
  struct Row {
    const char* text;
    Fault::Kind kind;
    uint32_t address, count, ms;
    uint8_t nrc;
    // -1 stands for a fault that applies to any service, so f.sid must be empty.
    int sid;  // -1 = none
  };
  const Row rows[] = {
      {"nrc:0x27:0x35", Fault::Kind::Nrc, 0, 0, 0, 0x35, 0x27},
      {"nrc:34:49:2", Fault::Kind::Nrc, 0, 2, 0, 0x31, 0x22},
      {"pending:3:100", Fault::Kind::Pending, 0, 3, 100, 0, -1},
      {"pending:1:0:0x31", Fault::Kind::Pending, 0, 1, 0, 0, 0x31},
      {"silent:0x3E", Fault::Kind::Silent, 0, 0, 0, 0, 0x3E},
      {"delay:400", Fault::Kind::Delay, 0, 0, 400, 0, -1},
      {"delay:0x10:0x22", Fault::Kind::Delay, 0, 0, 16, 0, 0x22},
      {"block-nrc:0xFFFFFFFF:0x72", Fault::Kind::BlockNrc, 0xFFFFFFFF, 1, 0, 0x72, -1},
      {"block-nrc:4096:0x31:3", Fault::Kind::BlockNrc, 0x1000, 3, 0, 0x31, -1},
      {"block-silent:0x1000", Fault::Kind::BlockSilent, 0x1000, 1, 0, 0, -1},
      {"block-checksum:0x1000:2", Fault::Kind::BlockChecksum, 0x1000, 2, 0, 0, -1},
      {"drop-cf:2", Fault::Kind::DropCf, 0, 2, 0, 0, -1},
      {"bad-sn:0x1", Fault::Kind::BadSn, 0, 1, 0, 0, -1},
      {"fc-wait:2:50", Fault::Kind::FcWait, 0, 2, 50, 0, -1},
      {"fc-overflow", Fault::Kind::FcOverflow, 0, 0, 0, 0, -1},
      {"transfer-exit-crc", Fault::Kind::TransferExitCrc, 0, 0, 0, 0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Fault f;
    std::string why;
    ASSERT_TRUE(ecusim::ParseFault(r.text, &f, &why)) << why;
    EXPECT_EQ(f.kind, r.kind);
    EXPECT_EQ(f.address, r.address);
    EXPECT_EQ(f.count, r.count);
    EXPECT_EQ(f.ms, r.ms);
    EXPECT_EQ(f.nrc, r.nrc);
    EXPECT_EQ(f.sid.has_value(), r.sid >= 0);
    // value_or(0) lets rows with no SID compare against 0 once has_value has been checked.
    EXPECT_EQ(f.sid.value_or(0), r.sid >= 0 ? r.sid : 0);
    // The fault keeps its source text exactly as it was written.
    EXPECT_EQ(f.text, r.text);
  }
}

TEST(FaultText, RefusesWithTheReason) {
  // The reason is matched as a substring, so each row gives only the part of the message that
  // names the cause; for example, 0x7F is refused as a SID and 0x78 as an NRC.
  const std::pair<const char*, const char*> rows[] = {
      {"", "unknown fault ''"},
      {"nack:0x22", "unknown fault 'nack'"},
      {"nrc:0x22", "'nrc' takes 2 or 3 values, not 1"},
      {"nrc:0x22:0x31:1:2", "'nrc' takes 2 or 3 values, not 4"},
      {"fc-overflow:1", "'fc-overflow' takes 0 values, not 1"},
      {"nrc:0x7F:0x31", "negative response identifier"},
      {"nrc:0x100:0x31", "SID '0x100' is out of range (1 to 255)"},
      {"nrc:0x22:0", "NRC '0' is out of range (1 to 255)"},
      {"nrc:0x22:0x78", "NRC 0x78 is response pending"},
      {"nrc:0x22:0x31:0", "COUNT '0' is out of range"},
      {"nrc:0x2G:0x31", "SID '0x2G' is not a number"},
      {"nrc:-1:0x31", "SID '-1' is not a number"},
      {"pending:3", "'pending' takes 2 or 3 values"},
      {"pending:3:600001", "GAP_MS '600001' is out of range (0 to 600000)"},
      {"delay:0", "MS '0' is out of range"},
      {"block-nrc:0x100000000:0x72", "ADDRESS '0x100000000' is out of range"},
      {"block-silent:0x1000:0", "TIMES '0' is out of range"},
      {"drop-cf:0", "N '0' is out of range"},
      {"fc-wait:1001:10", "COUNT '1001' is out of range (1 to 1000)"},
      {"silent:99999999999", "SID '99999999999' is not a number"},
  };
  for (const auto& [text, reason] : rows) {
    SCOPED_TRACE(text);
    Fault f;
    std::string why;
    EXPECT_FALSE(ecusim::ParseFault(text, &f, &why));
    EXPECT_NE(why.find(reason), std::string::npos) << why;
  }
  Fault f;
  std::string why;
  // 306 characters of input exceed the length limit before any value is checked.
  EXPECT_FALSE(ecusim::ParseFault("delay:" + std::string(300, '1'), &f, &why));
  EXPECT_NE(why.find("longer than"), std::string::npos) << why;
}

class FaultFileTest : public ::testing::Test {
 protected:
  // The file is removed after each test, so no test sees another test's faults.
  void TearDown() override { std::remove(path_.c_str()); }
  // Each call truncates the file; binary mode keeps the "\r\n" exactly as written.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string path_ = ::testing::TempDir() + "faults.txt";
};

TEST_F(FaultFileTest, CommentsAndBlankLinesAreSkipped) {
  // Covers a full-line comment, a blank line, a trailing comment after spaces, a CRLF ending and
  // leading blanks; only the fault text itself may survive.
  Write("# faults of the download test\n\nnrc:0x27:0x35   # wrong key\r\n  drop-cf:2\n");
  std::vector<Fault> faults;
  std::string error;
  ASSERT_TRUE(ecusim::LoadFaultFile(path_, &faults, &error)) << error;
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].text, "nrc:0x27:0x35");
  EXPECT_EQ(faults[1].text, "drop-cf:2");
}

TEST_F(FaultFileTest, BadFilesAreRefusedAndAddNothing) {
  std::vector<Fault> faults;
  std::string error;
  Write("silent:0x3E\nnrc:0x27\n");
  EXPECT_FALSE(ecusim::LoadFaultFile(path_, &faults, &error));
  EXPECT_EQ(error, path_ + ":2: 'nrc:0x27': 'nrc' takes 2 or 3 values, not 1");
  // Even a comment line counts against the length limit.
  Write(std::string(ecusim::kMaxFaultLineLength + 1, '#'));
  EXPECT_FALSE(ecusim::LoadFaultFile(path_, &faults, &error));
  EXPECT_NE(error.find(":1: line longer than"), std::string::npos) << error;
  std::string many;
  // kMaxFaultLines + 1 blank lines are refused, so blank lines count toward the line limit.
  for (size_t i = 0; i <= ecusim::kMaxFaultLines; ++i) many += "\n";
  Write(many);
  EXPECT_FALSE(ecusim::LoadFaultFile(path_, &faults, &error));
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
  EXPECT_FALSE(ecusim::LoadFaultFile(path_ + ".missing", &faults, &error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
  // None of the four failed loads appended anything, not even the valid silent:0x3E that came
  // first.
  EXPECT_TRUE(faults.empty());
}

// 256 bytes where byte i is i * 7 mod 256, so a misplaced block does not read back equal.
const Bytes kImage = [] {
  Bytes b(0x100);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}();
// The TransferExit record of the transfer-exit-crc fault: the image's CRC-32 inverted.
const Bytes kWrongCrc = [] {
  // This is the record that the transfer-exit-crc row expects in the ECU's TransferExit answer.
  const uint32_t crc = ~ecusim::UdsServer::Crc32(kImage.data(), kImage.size());
  return Bytes{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
}();

// One fault row: a tester runs a request, or a download of one block at 0x1000, against
// the faulty ECU on classic CAN; the row names the step that ends it, the client's result
// code and the ECU's last answer to that step (empty = none reached the tester).
struct ApplyRow {
  const char* text;
  Bytes request;  // empty: the download
  const char* step;
  int32_t result;
  Bytes answer;
};

// Lets gtest name a failing parameter by its fault text instead of printing raw struct bytes.
void PrintTo(const ApplyRow& r, std::ostream* os) {
  *os << r.text;
}

class FaultApplyTest : public ::testing::TestWithParam<ApplyRow> {
 protected:
  void SetUp() override {
    // host_ is registered before the ECU and client are built, and TearDown clears it only after
    // both are gone.
    SetLomHost(&host_);
    ecusim::UdsServerConfig uds;
    uds.rngSeed = 99;
    uds.maxBlockLength = 0x82;  // blocks of 128 data bytes: a download of several blocks
    // The ECU is built on host_'s bus, so the client's frames reach it there.
    ecu_ = std::make_unique<ecusim::CanEcu>(host_.Bus(), ecusim::IsoTpServerConfig{}, uds);
    client_ = std::make_unique<TCANUDSService>(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
    // A nonzero error code after construction stops the row before any fault is armed.
    ASSERT_EQ(client_->FErroCode, 0);
    // With a limit of 2, pending:3 ends in 178 while pending:2 still gets the VIN. In the same
    // way, delay:400 gets no answer in time (161) while delay:20 does.
    client_->SetMaxResponsePending(2);
  }
  void TearDown() override {
    // Torn down in the reverse order of SetUp: client, ECU, the transport registry, then the host.
    client_.reset();
    ecu_.reset();
    iso_can_tp_delete_all();
    SetLomHost(nullptr);
  }
  // Runs one step; on failure records it and returns false.
  bool Step(const char* name, int32_t result) {
    step_ = name;
    result_ = result;
    // result_ and step_ keep the last step run, so after an early return they name the step that
    // failed.
    return result == 0;
  }
  void Request(const Bytes& req) {
    Bytes out(4096);
    int32_t n = static_cast<int32_t>(out.size());
    Step("request", client_->TP_Request_And_Get_Response(
                        req.data(), 0, static_cast<int32_t>(req.size()), out.data(), &n, nullptr));
    // Bytes are kept when the call succeeded or when something came back; a negative n is clamped
    // to 0.
    answer_ = result_ == 0 || n > 0 ? Bytes(out.begin(), out.begin() + std::max(n, 0)) : Bytes{};
  }
  void Download() {
    if (!Step("unlock", ecusim::UnlockWithSimulatorKey(*client_, 0x02))) return;
    // A 0x34 request: data format 00, address-and-length format 44 (four bytes each), address
    // 00001000 and size 00000100, which is the 256-byte kImage.
    const Bytes req = {0x00, 0x44, 0, 0, 0x10, 0x00, 0, 0, 0x01, 0x00};
    if (!Step("request download", client_->UDS_RequestDownload(0, req.data(), 10, nullptr, nullptr,
                                                               true, false, 0, nullptr))) {
      return;
    }
    if (!Step("transfer data", client_->Raw_TransferData(image_.data(), 0x100, 0, nullptr))) return;
    Bytes out(16);
    int32_t n = static_cast<int32_t>(out.size());
    // With the block's CRC-32, so a wrong checksum verdict shows.
    const uint32_t crc = ecusim::UdsServer::Crc32(image_.data(), image_.size());
    const Bytes record = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    if (!Step("transfer exit", client_->UDS_RequestTransferExit(0, record.data(), 4, out.data(), &n,
                                                                true, nullptr))) {
      return;
    }
    // For a plain exit this stays empty; under transfer-exit-crc it holds the record the ECU sent
    // back, kWrongCrc.
    answer_.assign(out.begin(), out.begin() + n);
    step_ = "done";
    // The ECU holds the block unless a fault stopped it.
    EXPECT_EQ(ecu_->Uds().ReadMemory(0x1000, 0x100), image_);
  }

  lomhost::HostServices host_{4};
  std::unique_ptr<ecusim::CanEcu> ecu_;
  std::unique_ptr<TCANUDSService> client_;
  const Bytes& image_ = kImage;
  std::string step_;
  // Starts nonzero, so a row that ran no step cannot pass as result 0.
  int32_t result_ = -1;
  Bytes answer_;
};

TEST_P(FaultApplyTest, TheFaultEndsTheExchangeAsExpected) {
  const ApplyRow& row = GetParam();
  Fault f;
  std::string why;
  ASSERT_TRUE(ecusim::ParseFault(row.text, &f, &why)) << why;
  // The parsed fault is armed on both the UDS server and the transport before the tester sends
  // anything.
  ASSERT_TRUE(ecusim::ApplyFault(f, ecu_->Uds(), &ecu_->Tp()));
  if (row.request.empty()) {
    Download();
  } else {
    Request(row.request);
  }
  EXPECT_EQ(step_, row.step);
  EXPECT_EQ(result_, row.result);
  EXPECT_EQ(answer_, row.answer);
}

// The positive answer to 22 F1 90 from a config that sets no vin: 62 F1 90, then the VIN's ASCII
// bytes.
const Bytes kVinAnswer = [] {
  Bytes b = {0x62, 0xF1, 0x90};
  for (char c : std::string("FENNICKSIM0000001")) b.push_back(static_cast<uint8_t>(c));
  return b;
}();
// 13 bytes do not fit a classic single frame, so the request goes segmented and the ECU must send
// a flow control, which fc-wait and fc-overflow alter.
const Bytes kWriteScratch = {0x2E, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Result codes: 143 wrong sequence number, 158 transmission failed, 161 no response
// within P2/P2*, 162 transfer data answered negatively, 168 response does not match,
// 178 too many response-pending answers (the client allows 2).
INSTANTIATE_TEST_SUITE_P(
    Forms, FaultApplyTest,
    ::testing::Values(
        ApplyRow{"nrc:0x22:0x31", {0x22, 0xF1, 0x90}, "request", 0, {0x7F, 0x22, 0x31}},
        ApplyRow{"pending:3:10:0x22", {0x22, 0xF1, 0x90}, "request", 178, {}},
        ApplyRow{"pending:2:10:0x22", {0x22, 0xF1, 0x90}, "request", 0, kVinAnswer},
        ApplyRow{"silent:0x22", {0x22, 0xF1, 0x90}, "request", 161, {}},
        ApplyRow{"delay:400:0x22", {0x22, 0xF1, 0x90}, "request", 161, {}},
        ApplyRow{"delay:20", {0x22, 0xF1, 0x90}, "request", 0, kVinAnswer},
        ApplyRow{"block-nrc:0x1000:0x71", {}, "transfer data", 162, {}},
        ApplyRow{"block-nrc:0x2000:0x71", {}, "done", 0, {}},  // another block's fault
        ApplyRow{"block-silent:0x1000", {}, "transfer data", 161, {}},
        ApplyRow{"block-checksum:0x1000", {}, "transfer exit", 168, {}},
        ApplyRow{"transfer-exit-crc", {}, "done", 0, kWrongCrc},
        ApplyRow{"drop-cf:1", {0x22, 0xF1, 0x90}, "request", 143, {}},
        ApplyRow{"bad-sn:2", {0x22, 0xF1, 0x90}, "request", 143, {}},
        ApplyRow{"fc-wait:2:10", kWriteScratch, "request", 0, {0x6E, 0x01, 0x00}},
        ApplyRow{"fc-overflow", kWriteScratch, "request", 158, {}}),
    [](const ::testing::TestParamInfo<ApplyRow>& p) {
      std::string name;
      // Characters that are not alphanumeric become '_', so "nrc:0x22:0x31" names its test
      // nrc_0x22_0x31.
      for (const char* c = p.param.text; *c != '\0'; ++c) name += std::isalnum(*c) ? *c : '_';
      return name;
    });

}  // namespace

namespace {

TEST(MemoryImage, LoadsDumpsAndRefusesAnImageLargerThanTheFlash) {
  ecusim::UdsServerConfig config;
  // A 16-byte flash at 0x8000 whose erased bytes read 0x5A.
  config.flashStart = 0x8000;
  config.flashSize = 16;
  config.flashErasedValue = 0x5A;
  ecusim::UdsServer uds(config);
  const std::string path = ::testing::TempDir() + "flash.bin";
  std::string error;
  std::ofstream(path, std::ios::binary) << "ABCD";
  ASSERT_TRUE(ecusim::LoadMemoryImage(path, uds, &error)) << error;
  ASSERT_TRUE(ecusim::DumpMemoryImage(path, uds, &error)) << error;
  std::ifstream in(path, std::ios::binary);
  const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the 4 loaded bytes changed; the other 12 stay at the erased value.
  EXPECT_EQ(dumped, "ABCD" + std::string(12, '\x5A'));

  // 17 bytes is one more than the flash holds.
  std::ofstream(path, std::ios::binary) << std::string(17, 'x');
  EXPECT_FALSE(ecusim::LoadMemoryImage(path, uds, &error));
  EXPECT_NE(error.find("has 17 bytes, more than the flash holds (16 bytes)"), std::string::npos)
      << error;
  // The refused load wrote nothing; the flash still holds the earlier "ABCD".
  EXPECT_EQ(uds.ReadMemory(0x8000, 4), (Bytes{'A', 'B', 'C', 'D'}));  // unchanged
  // The dump fails because its directory does not exist.
  EXPECT_FALSE(ecusim::DumpMemoryImage("/nonexistent/dir/flash.bin", uds, &error));
  std::remove(path.c_str());
}

}  // namespace
