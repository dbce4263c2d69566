// The flash download sequence: its request bytes, its registration, and whole
// flash flows against the simulated ECU's server with injected failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "FlowTestSupport.h"
#include "flows/FlowRunReport.h"

namespace flowtest {
namespace {

using ecusim::UdsServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---- Parameter bytes ----

TEST(FlashRequestBytes, RequestDownloadEraseAndChecksumRecords) {
  // The defaults set by iniData(0) show in the first expectations: format ID 0, address and size
  // lengths 4, parameter length enabled.
  TDownloadCMD d;
  d.iniData(0);
  // A block at 0x8000 of 0x100 bytes, address and size lengths 4, format ID 0.
  EXPECT_THAT(BuildRequestDownloadPara(d, 0x8000, 0x100),
              ElementsAre(0x00, 0x44, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00));
  // The erase record is the same record without the format byte. Clearing FEnableParaLength also
  // drops the 0x44 length byte.
  EXPECT_THAT(BuildEraseOptionRecord(d, 0x8000, 0x100),
              ElementsAre(0x44, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00));
  d.FEnableParaLength = false;
  EXPECT_THAT(BuildEraseOptionRecord(d, 0x8000, 0x100),
              ElementsAre(0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00));
  // Only the low 4 bits of the lengths count; 3-byte address, 2-byte size.
  d.FLengthOfMemoryAddress = 0x13;
  d.FLengthOfMemorySize = 2;
  d.FRequstDataFormatID = 0x11;
  // 0x13 keeps only its low nibble 3 and size length is 2, giving 0x23. Then follow the address as
  // 12 34 56 and the size as 78 9A.
  EXPECT_THAT(BuildRequestDownloadPara(d, 0x123456, 0x789A),
              ElementsAre(0x11, 0x23, 0x12, 0x34, 0x56, 0x78, 0x9A));

  struct Case {
    TBYTEORDER order;
    int32_t mode;
    bool para;
    Bytes sent;
  };
  // The stored checksum is 78 56 34 12. Motorola order sends it reversed, while Intel sends it as
  // stored. Enabling the parameter length prefixes 0x44, and mode 2 sends the value three times
  // after that byte.
  const Bytes stored{0x78, 0x56, 0x34, 0x12};
  const Case cases[] = {
      {T_Motorola, 1, false, {0x12, 0x34, 0x56, 0x78}},
      {T_Intel, 1, false, {0x78, 0x56, 0x34, 0x12}},
      {T_Motorola, 1, true, {0x44, 0x12, 0x34, 0x56, 0x78}},
      {T_Motorola, 2, true, {0x44, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56,
                             0x78}},
  };
  for (const Case& c : cases) {
    d.FBlockCheckSumValue = stored;
    d.FByteOrderOfChecksum = c.order;
    d.FEnableBlockChecksum = c.mode;
    d.FEnableParaLength_Chk = c.para;
    EXPECT_EQ(BuildChecksumOptionRecord(d), c.sent) << "order " << c.order << " mode " << c.mode;
  }
}

// ---- Registration ----

class FlashRegistration : public FlowFixture {};

TEST_F(FlashRegistration, CommandsNamesAndDelaysByEraseAndChecksumMode) {
  const std::string hex = WriteHex(MakeBlocks(3, 64));
  struct Case {
    int32_t erase, checksum;
    std::vector<std::pair<std::string, int32_t>> expected;  // notify name, delay
  };
  const int32_t own = 77;  // the step's own delay
  // Every command is named after the step with a prefix. Sub-commands take delay 1, while Prepare,
  // the erase commands, the checksums and the very last TransferExit take the step's own delay.
  // Erase mode 1 adds one ReqEraseBlocks after Prepare, and mode 2 adds a ReqEraseBlock ahead of
  // each block. Checksum mode 1 adds a CheckSum after each block's exit.
  const Case cases[] = {
      {0, 0, {{"F:Prepare", own},
              {"F:[Block0]ReqDownload", 1}, {"F:[Block0]TransferData", 1}, {"F:[Block0]TransferExit", 1},
              {"F:[Block1]ReqDownload", 1}, {"F:[Block1]TransferData", 1}, {"F:[Block1]TransferExit", 1},
              {"F:[Block2]ReqDownload", 1}, {"F:[Block2]TransferData", 1}, {"F:[Block2]TransferExit", own}}},
      {1, 1, {{"F:Prepare", own}, {"F:ReqEraseBlocks", own},
              {"F:[Block0]ReqDownload", 1}, {"F:[Block0]TransferData", 1}, {"F:[Block0]TransferExit", 1},
              {"F:[Block0]CheckSum", own},
              {"F:[Block1]ReqDownload", 1}, {"F:[Block1]TransferData", 1}, {"F:[Block1]TransferExit", 1},
              {"F:[Block1]CheckSum", own},
              {"F:[Block2]ReqDownload", 1}, {"F:[Block2]TransferData", 1}, {"F:[Block2]TransferExit", own},
              {"F:[Block2]CheckSum", own}}},
      {2, 0, {{"F:Prepare", own},
              {"F:[Block0]ReqEraseBlock", own}, {"F:[Block0]ReqDownload", 1}, {"F:[Block0]TransferData", 1},
              {"F:[Block0]TransferExit", 1},
              {"F:[Block1]ReqEraseBlock", own}, {"F:[Block1]ReqDownload", 1}, {"F:[Block1]TransferData", 1},
              {"F:[Block1]TransferExit", 1},
              {"F:[Block2]ReqEraseBlock", own}, {"F:[Block2]ReqDownload", 1}, {"F:[Block2]TransferData", 1},
              {"F:[Block2]TransferExit", own}}},
  };
  UdsServer server;
  ServerClient client(server);
  MakeExecutor(client);
  for (const Case& c : cases) {
    TUDSStepModule step;
    step.IniData(0, 0, ENUM_CMD_DOWNLOAD_FILE);
    step.FStepName = "F";
    step.FDelayTimeMs = own;
    ASSERT_EQ(step.FDownloadDataPara.SetHexFilePath(hex), HEX_LOAD_OK);
    step.FDownloadDataPara.FEnableEraseBlock = c.erase;
    step.FDownloadDataPara.FEnableBlockChecksum = c.checksum;
    // The list is cleared before and after each case, so each comparison sees only that case's
    // commands.
    ASSERT_TRUE(executor->ClearUDSList());
    RegisterDownloadCommands(*executor, &step, {});
    std::vector<std::pair<std::string, int32_t>> got;
    for (const auto& n : executor->Commands()) got.emplace_back(n->FNotifyName, n->FDelayTimeMs);
    EXPECT_EQ(got, c.expected) << "erase " << c.erase << " checksum " << c.checksum;
    ASSERT_TRUE(executor->ClearUDSList());
  }
}

// A download step whose hex file was never loaded makes the whole flow registration fail. Nothing
// is registered, and a warning naming the step is logged.
TEST_F(FlashRegistration, DownloadStepWithoutDataIsNotRegistered) {
  UdsServer server;
  ServerClient client(server);
  MakeExecutor(client);
  TAutoUDSFlow flow(0, dir / "flows.xml");
  auto step = std::make_unique<TUDSStepModule>();
  step->IniData(0, 0, ENUM_CMD_DOWNLOAD_FILE);
  step->FStepName = "Flash";
  flow.AddNewSubStep(std::move(step));
  EXPECT_FALSE(RegisterFlowCommands(*executor, flow, {}));
  EXPECT_EQ(executor->CommandCount(), 0);
  int32_t level = 0;
  EXPECT_EQ(LastLine(&level), "Flash:Please Load Hex Data file first");
  EXPECT_EQ(level, LVL_WARNING);
}

// ---- Whole flash flows ----

struct FlashSetup {
  // The defaults are erase mode 2, checksum mode 1, exit type 0, no retries and the example key
  // library. Tests override only the field they vary.
  int32_t erase = 2;
  int32_t checksum = 1;
  int32_t exitType = 0;
  int32_t retries = 0;
  std::string key = FENNICK_KEY_LIBRARY;
};

class FlashFlow : public FlowFixture {
 protected:
  // server is declared before client, so it is constructed first and client is handed a finished
  // server.
  FlashFlow() : client(server) {}
  void SetUp() override {
    FlowFixture::SetUp();
    blocks = MakeBlocks(4, 300);
    hex = WriteHex(blocks);
    MakeExecutor(client);
  }

  // Programming session, security access, the download, reset.
  void BuildFlow(const FlashSetup& ASetup) {
    // Each call builds a new flow, replacing the previous one, which lets one fixture run many
    // cases in a loop.
    flow = std::make_unique<TAutoUDSFlow>(0, dir / "flows.xml");
    // The helper adds one single-request step, indexed by the current step count, with its request
    // and expected response both marked ready.
    auto single = [&](const std::string& AName, Bytes AReq, Bytes AResp) {
      auto s = std::make_unique<TUDSStepModule>();
      s->IniData(flow->FServiceCount(), 0, ENUM_CMD_SINGLE);
      s->FStepName = AName;
      s->FDelayTimeMs = 1;
      s->FSingleCommandPara.UpdateData(AReq.data(), static_cast<int32_t>(AReq.size()), AResp.data(),
                                       static_cast<int32_t>(AResp.size()), nullptr, 0, true);
      s->FSingleCommandPara.FReqDataIsReady = s->FSingleCommandPara.FResDataIsReady = true;
      flow->AddNewSubStep(std::move(s));
    };
    single("Programming", {0x10, 0x02}, {0x50, 0x02});
    auto sk = std::make_unique<TUDSStepModule>();
    sk->IniData(1, 0, ENUM_CMD_SEED_AND_KEY);
    sk->FStepName = "Unlock";
    sk->FDelayTimeMs = 1;
    sk->FSeedKeyPara.SetRealSeedLevel(1);
    // Key libraries come from the module directory: the example library is copied there.
    std::string key = ASetup.key;
    // Only absolute paths are copied. A relative name such as no_such_library.so is passed through
    // unchanged, which the wrong-key case relies on.
    if (std::filesystem::path(key).is_absolute()) {
      const auto file = std::filesystem::path(key).filename();
      std::filesystem::copy_file(
          key, std::filesystem::path(GetDiagnosticConfigurationDirectory(0)) / file,
          std::filesystem::copy_options::overwrite_existing);
      key = file.string();
    }
    sk->FSeedKeyPara.FSeedAndKeyDllName = key;
    flow->AddNewSubStep(std::move(sk));
    auto dl = std::make_unique<TUDSStepModule>();
    dl->IniData(2, 0, ENUM_CMD_DOWNLOAD_FILE);
    dl->FStepName = "Flash";
    dl->FDelayTimeMs = 1;
    dl->FMaxRetryTimes = ASetup.retries;
    TDownloadCMD& d = dl->FDownloadDataPara;
    EXPECT_EQ(d.SetHexFilePath(hex), HEX_LOAD_OK) << d.FLoadError;
    d.FEnableEraseBlock = ASetup.erase;
    d.FExpectedResponseString = "00";
    d.FEnableBlockChecksum = ASetup.checksum;
    d.FExpectedChecksumResponseString = "00";
    d.FTransferBlockCheckType = ASetup.exitType;
    flow->AddNewSubStep(std::move(dl));
    single("Reset", {0x11, 0x01}, {0x51, 0x01});
    flow->FCurrentFlowNodeName = "Flash";
    // ASSERT here returns from BuildFlow only. The calling test goes on to Run on whatever was
    // registered.
    ASSERT_TRUE(RegisterFlowCommands(*executor, *flow, {}));
  }

  // The step is found by name, and the search throws when the name is missing, so a misspelt name
  // fails the test instead of returning a bad reference.
  TUDSStepModule& StepNamed(const std::string& AName) {
    for (auto& s : flow->FUDSSubSteps) {
      if (s->FStepName == AName) return *s;
    }
    throw std::runtime_error("no step " + AName);
  }

  // Reads each block's range back from the simulated memory and compares it byte for byte with the
  // image.
  bool EcuHoldsImage() {
    for (const auto& b : blocks.FBlocks) {
      if (server.ReadMemory(b.FStartAddr, b.GetLength()) != b.FData) return false;
    }
    return true;
  }

  UdsServer server{[] {
    ecusim::UdsServerConfig c;
    // A maximum block length of 0x82 (130) leaves 128 data bytes per TransferData once the service
    // byte and sequence counter are counted. For example, a 16000-byte block takes 125 requests.
    c.maxBlockLength = 0x82;
    return c;
  }()};
  ServerClient client;
  THexDataBlockList blocks;
  std::string hex;
  std::unique_ptr<TAutoUDSFlow> flow;
};

TEST_F(FlashFlow, WritesTheImageByteForByteInEveryMode) {
  struct Case {
    int32_t erase, checksum, exitType;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 3}, {2, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("erase " + std::to_string(c.erase) + " checksum " + std::to_string(c.checksum) +
                 " exit " + std::to_string(c.exitType));
    server.ClearFaults();
    // Exit type 3 needs the server to put a CRC in its transfer-exit answer, and the other exit
    // types need it not to.
    server.SetTransferExitReturnsCrc(c.exitType == 3);
    // The target range is refilled with 0xAA before each case, so an image left by an earlier case
    // cannot make EcuHoldsImage pass.
    server.WriteMemory(0x10000, Bytes(0x5000, 0xAA));
    client.ClearRequests();
    FlashSetup s;
    s.erase = c.erase;
    s.checksum = c.checksum;
    s.exitType = c.exitType;
    BuildFlow(s);
    EXPECT_EQ(Run(), TFlowOutcome::Completed);
    EXPECT_TRUE(EcuHoldsImage());
    EXPECT_EQ(executor->GetMainRunState(), ENUM_SUCCESS);
    // The checksum commands also use service 0x31, one per block, so with checksums on, four of
    // the 0x31 requests are checksums. The rest are erases: none for mode 0, one full erase for
    // mode 1, one per block (four) for mode 2.
    const auto erases = client.Requests(0x31).size() - (c.checksum > 0 ? 4u : 0u);
    EXPECT_EQ(erases, c.erase == 0 ? 0u : c.erase == 1 ? 1u : 4u);
    // Transfer exits: the chosen form on the bus.
    for (const Bytes& exit : client.Requests(0x37)) {
      // Exit type 1 sends 0x37 followed by four bytes. Every other type sends the bare service
      // byte.
      if (c.exitType == 1) {
        EXPECT_EQ(exit.size(), 5u);
      } else {
        EXPECT_EQ(exit, Bytes{0x37});
      }
    }
    // The full erase covers the image's address range, before the first download.
    const auto all = client.Requests();
    if (c.erase == 1) {
      size_t erase = 0, download = 0;
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i][0] == 0x31 && all[i][3] == 0x00 && erase == 0) erase = i;
        if (all[i][0] == 0x34 && download == 0) download = i;
      }
      EXPECT_LT(erase, download);
    }
    executor->ClearUDSList();
  }
}

TEST_F(FlashFlow, InjectedFailuresFailTheRightStepWithTheRightCode) {
  // The second block, index 1, is the one named [Block1] in command names.
  const uint32_t block2 = blocks.FBlocks[1].FStartAddr;
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string key;
    std::string failedCommand;
    int32_t code;
    int32_t exitType = 0;
  };
  // A wrong checksum verdict fails the CheckSum command with code 0. With exit type 1 the refusal
  // arrives at the exit as a response mismatch. With exit type 3 a wrong CRC in the exit answer
  // fails the exit with code 0. The unknown key library makes Unlock fail with
  // flow_key_not_generated.
  const Case cases[] = {
      {"negative response at block 2",
       [&] { server.SetBlockFault(block2, UdsServer::BlockFault::NegativeResponse, 1); },
       FENNICK_KEY_LIBRARY, "Flash:[Block1]TransferData", uds_transfer_negative},
      {"silence during a transfer",
       [&] { server.SetBlockFault(block2, UdsServer::BlockFault::Silence, 1); },
       FENNICK_KEY_LIBRARY, "Flash:[Block1]TransferData", uds_no_response},
      {"wrong checksum verdict",
       [&] { server.SetBlockFault(block2, UdsServer::BlockFault::WrongChecksum, 1); },
       FENNICK_KEY_LIBRARY, "Flash:[Block1]CheckSum", 0},
      {"wrong key", [] {}, "no_such_library.so", "Unlock", flow_key_not_generated},
      {"checksum refused at the transfer exit",
       [&] { server.SetBlockFault(block2, UdsServer::BlockFault::WrongChecksum, 1); },
       FENNICK_KEY_LIBRARY, "Flash:[Block1]TransferExit", uds_response_mismatch, 1},
      {"wrong checksum returned by the transfer exit",
       [&] { server.SetBlockFault(block2, UdsServer::BlockFault::WrongChecksum, 1); },
       FENNICK_KEY_LIBRARY, "Flash:[Block1]TransferExit", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearFaults();
    server.SetTransferExitReturnsCrc(c.exitType == 3);
    c.inject();
    FlashSetup s;
    s.key = c.key;
    s.exitType = c.exitType;
    BuildFlow(s);
    std::string failed;
    int32_t code = -1;
    // Which command failed, seen from the completion listeners.
    for (const auto& n : executor->Commands()) {
      const std::string name = n->FDisplayName();
      // Only the first failing command is kept. name is captured by value because n changes on
      // each loop turn.
      n->FExtractFunction = [&failed, &code, name](bool AOk, const uint8_t*, int32_t, int32_t AR) {
        if (!AOk && failed.empty()) {
          failed = name;
          code = AR;
        }
      };
    }
    EXPECT_EQ(Run(), TFlowOutcome::Failed);
    EXPECT_EQ(failed, c.failedCommand);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(executor->GetMainRunState(), ENUM_FAILED);
    // The step name is the part of the command name before the colon. For "Unlock" find returns
    // npos, and substr keeps the whole name.
    EXPECT_EQ(StepNamed(c.failedCommand.substr(0, c.failedCommand.find(':'))).getExeState(),
              ENUM_FAILED);
    EXPECT_FALSE(Logged("Test Flow Completed"));
    EXPECT_TRUE(Logged("Test Flow Failed, Time"));
    executor->ClearUDSList();
    // The captured log is cleared under runMu, so the next case's Logged checks see only its own
    // lines.
    std::lock_guard<std::mutex> g(runMu);
    messages.clear();
  }
}

TEST_F(FlashFlow, RetriesRunTheSameBlockAgainAndThenTheImageIsComplete) {
  const uint32_t block2 = blocks.FBlocks[1].FStartAddr;
  // Each fault is injected once with one retry allowed, so the retry succeeds and the flow must
  // complete with the full image.
  for (auto fault : {UdsServer::BlockFault::NegativeResponse, UdsServer::BlockFault::Silence,
                     UdsServer::BlockFault::WrongChecksum}) {
    server.ClearFaults();
    server.WriteMemory(0x10000, Bytes(0x5000, 0xAA));
    server.SetBlockFault(block2, fault, 1);
    client.ClearRequests();
    FlashSetup s;
    s.retries = 1;
    BuildFlow(s);
    EXPECT_EQ(Run(), TFlowOutcome::Completed) << static_cast<int>(fault);
    EXPECT_TRUE(EcuHoldsImage());
    // The retried command acted on block 2 again: no block was requested twice
    // except through the retry, and every block's address was requested.
    std::vector<uint32_t> addresses;
    for (const Bytes& r : client.Requests(0x34)) {
      // A RequestDownload is 0x34, the format byte and the 0x44 length byte, followed by a 4-byte
      // big-endian address at bytes 3 to 6.
      addresses.push_back((uint32_t{r[3]} << 24) | (r[4] << 16) | (r[5] << 8) | r[6]);
    }
    std::vector<uint32_t> expected;
    for (const auto& b : blocks.FBlocks) expected.push_back(b.FStartAddr);
    // Each block's address appears exactly once and in order. So the retry repeated the block's
    // work without sending a second RequestDownload and without going back to an earlier block.
    EXPECT_EQ(addresses, expected);
    executor->ClearUDSList();
  }
}

TEST_F(FlashFlow, MissingBlockListGives166) {
  FlashSetup s;
  BuildFlow(s);
  // Removing the block list after registration makes the download fail at run time instead of at
  // registration.
  StepNamed("Flash").FDownloadDataPara.FHexFileBlockList.reset();
  int32_t code = -1;
  for (const auto& n : executor->Commands()) {
    // Every failing command overwrites code, so the check sees the last failure reported.
    n->FExtractFunction = [&code](bool AOk, const uint8_t*, int32_t, int32_t AR) {
      if (!AOk) code = AR;
    };
  }
  EXPECT_EQ(Run(), TFlowOutcome::Failed);
  EXPECT_EQ(code, 166);
}

TEST_F(FlashFlow, SkippedBlocksAreNotSentInAnyPhase) {
  FlashSetup s;
  s.checksum = 0;
  BuildFlow(s);
  // The list marks the second block as invalid, so that block is skipped.
  StepNamed("Flash").FDownloadDataPara.SetDataValidList("1,0,1,1");
  client.ClearRequests();
  EXPECT_EQ(Run(), TFlowOutcome::Completed);
  const uint32_t skipped = blocks.FBlocks[1].FStartAddr;
  for (const Bytes& r : client.Requests()) {
    // A download carries its address at byte 3. An erase request with 0xFF at byte 2 carries it at
    // byte 5, after the routine identifier and the 0x44 length byte.
    if (r[0] == 0x34 || (r[0] == 0x31 && r[2] == 0xFF)) {
      const size_t at = r[0] == 0x34 ? 3 : 5;
      const uint32_t a = (uint32_t{r[at]} << 24) | (r[at + 1] << 16) | (r[at + 2] << 8) | r[at + 3];
      EXPECT_NE(a, skipped);
    }
  }
  // Three of the four blocks were downloaded and exited.
  EXPECT_EQ(client.Requests(0x34).size(), 3u);
  EXPECT_EQ(client.Requests(0x37).size(), 3u);
}

TEST_F(FlashFlow, AbortDuringATransferStopsWithinOneBlock) {
  blocks = MakeBlocks(2, 16000);  // 125 TransferData requests of 128 bytes per block
  hex = WriteHex(blocks);
  FlashSetup s;
  BuildFlow(s);
  // A 3 ms delay per transfer keeps the first block running long enough for the stop to land
  // inside it.
  client.transferDelayMs = 3;
  std::atomic<size_t> atStop{0};
  std::thread stopper([&] {
    // The stopper waits up to about four seconds for the fifth TransferData before asking for the
    // stop.
    for (int i = 0; i < 4000 && client.Requests(0x36).size() < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    atStop = client.Requests(0x36).size();
    // StopTest is posted to the host loop, so it runs on the loop's thread rather than on the
    // stopper thread.
    host.Loop().Post([&] { executor->StopTest(); });
  });
  const TFlowOutcome outcome = Run();
  stopper.join();
  EXPECT_NE(outcome, TFlowOutcome::Completed);
  EXPECT_FALSE(executor->FIsBusy());
  // The stop cut the first block short: it was not completed, and no other block
  // was started.
  const size_t total = client.Requests(0x36).size();
  // Fewer than 125 transfers means block 0 never finished. Together with one download and no exit,
  // this shows that block 1 was never started.
  EXPECT_LT(total, 125u) << atStop.load() << " requests at the stop";
  EXPECT_EQ(client.Requests(0x34).size(), 1u);
  EXPECT_TRUE(client.Requests(0x37).empty());
}

// The run report: every step's result, time and answer, on a passing and on a
// failing flash, as JSON and as text; the commands' own listeners still run.
TEST_F(FlashFlow, RunReportHoldsEachStepsResultTimeAndAnswer) {
  const uint32_t block2 = blocks.FBlocks[1].FStartAddr;
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "passing");
    server.ClearFaults();
    if (fail) server.SetBlockFault(block2, UdsServer::BlockFault::NegativeResponse, 1);
    BuildFlow(FlashSetup{});
    // The listeners are replaced and counted, which shows they still run while the report is
    // attached.
    int listened = 0;
    for (const auto& n : executor->Commands()) {
      n->FExtractFunction = [&listened](bool, const uint8_t*, int32_t, int32_t) { ++listened; };
    }
    TFlowRunReport report;
    // The report is attached before Run, so it sees every command complete.
    report.Attach(*executor, *flow, "Flash", "CAN");
    const TFlowOutcome outcome = Run();
    report.Finish(outcome, 0);
    EXPECT_GT(listened, 0);

    const std::vector<TFlowStepRecord> steps = report.Steps();
    // The four steps are Programming, Unlock, Flash and Reset, in that order.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].State(), TFlowRecordState::Passed);
    ASSERT_NE(steps[0].LastFinished(), nullptr);
    // The record keeps the whole answer, including the four bytes after 50 02, not just the
    // expected response.
    EXPECT_EQ(steps[0].LastFinished()->FAnswer, (Bytes{0x50, 0x02, 0x00, 0x32, 0x01, 0xF4}));
    EXPECT_EQ(steps[1].State(), TFlowRecordState::Passed);
    // The download step has one record per command of its sequence.
    size_t flashCommands = 0;
    // Each command whose FObjectData points at the Flash step adds 1, because the bool converts to
    // 0 or 1.
    for (const auto& n : executor->Commands()) flashCommands += n->FObjectData == &StepNamed("Flash");
    ASSERT_EQ(steps[2].FCommands.size(), flashCommands);
    EXPECT_EQ(steps[2].FCommands.front().FName, "Flash:Prepare");

    const nlohmann::json j = nlohmann::json::parse(report.ToJson());
    EXPECT_EQ(j["flow"], "Flash");
    EXPECT_EQ(j["bus"], "CAN");
    EXPECT_EQ(j["steps"].size(), 4u);
    EXPECT_EQ(j["steps"][0]["answer"], "50 02 00 32 01 F4");
    const std::string text = report.ToText();
    if (!fail) {
      EXPECT_EQ(outcome, TFlowOutcome::Completed);
      EXPECT_EQ(j["outcome"], "Completed");
      for (const TFlowStepRecord& s : steps) EXPECT_EQ(s.State(), TFlowRecordState::Passed) << s.FName;
      EXPECT_EQ(j["steps"][3]["answer"], "51 01");
      EXPECT_THAT(text, ::testing::HasSubstr("Reset"));
    } else {
      EXPECT_EQ(j["outcome"], "Failed");
      EXPECT_EQ(steps[2].State(), TFlowRecordState::Failed);
      EXPECT_EQ(steps[3].State(), TFlowRecordState::NotRun);
      EXPECT_EQ(j["steps"][3]["result"], "Not run");
      const nlohmann::json* failed = nullptr;
      // If more than one command failed, the last one in the list is taken.
      for (const nlohmann::json& c : j["steps"][2]["commands"]) {
        if (c["result"] == "Failed") failed = &c;
      }
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ((*failed)["name"], "Flash:[Block1]TransferData");
      EXPECT_EQ((*failed)["code"], uds_transfer_negative);
      EXPECT_EQ((*failed)["text"], FlowResultText(uds_transfer_negative));
      // The text names the failed command and why.
      EXPECT_THAT(text, ::testing::HasSubstr("Flash:[Block1]TransferData"));
      EXPECT_THAT(text, ::testing::HasSubstr(FlowResultText(uds_transfer_negative)));
    }
    // Saved by extension: JSON or text.
    std::string why;
    // The file format is chosen by extension. Saving into a directory that does not exist fails
    // with a reason containing "cannot write".
    ASSERT_TRUE(report.Save(dir / "r.json", &why)) << why;
    ASSERT_TRUE(report.Save(dir / "r.txt", &why)) << why;
    EXPECT_EQ(testsupport::ReadText(dir / "r.json"), report.ToJson());
    EXPECT_EQ(testsupport::ReadText(dir / "r.txt"), text);
    EXPECT_FALSE(report.Save(dir / "no such dir/r.txt", &why));
    EXPECT_THAT(why, ::testing::HasSubstr("cannot write"));
    executor->ClearUDSList();
  }
}

}  // namespace
}  // namespace flowtest
