// The diagnostic console's logic without a window: the request box, the
// precondition of every execution, configured services and the combined
// download run against the simulated ECU, and the response check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/HexData.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleFixture.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/DoipEntity.h"
#include "transport/IsoTpRegistry.h"
#include "ui/ConsoleController.h"
#include "ui/ModuleController.h"
#include "ui/trace/FrameTrace.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Each test loads the example configuration into a Basic_Normal module, places a two-block image
// beside it, connects the module to the simulated ECU on CAN, and opens a console whose finish
// callback records whether the last run ended and how.
class ConsoleTest : public testsupport::ModuleFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    OpenModule(Basic_Normal);
    // The sample configuration with a two-block image for its download service.
    THexDataBlockList image;
    // 300 bytes of 0x11 at 0x4000 and 200 bytes of 0x22 at 0x8000, saved as application.hex before
    // the configuration is copied in and loaded.
    image.FBlocks.emplace_back(0x4000, Bytes(300, 0x11));
    image.FBlocks.emplace_back(0x8000, Bytes(200, 0x22));
    std::string error;
    ASSERT_EQ(host.HexDataFileParser()->SaveBlockListToFile(
                  GetDiagnosticConfigurationDirectory(module->ModuleIndex()) + "application.hex",
                  image, &error),
              HEX_LOAD_OK)
        << error;
    // Overwriting replaces a configuration file left over by an earlier test.
    fs::copy_file(std::string(FENNICK_EXAMPLES_DIR) + "/Diagnostic.LOMC",
                  GetDiagnosticConfigurationFile(module->ModuleIndex()),
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(module->LoadDiagnosticConfiguration(false)) << AllLines();
    // The CAN IDs and the ECU are set up only after the configuration has loaded.
    UseSimulatedEcuOnCan();
    console = std::make_unique<TConsoleController>(*module);
    // RunToEnd waits on finished, so every test that runs more than once resets it to false before
    // starting again.
    console->SetFinished([this](bool AOk) {
      finished = true;
      succeeded = AOk;
    });
  }
  void TearDown() override {
    console.reset();
    ModuleFixture::TearDown();
  }
  // Done means the finish callback has fired and the executor is idle; otherwise it gives up after
  // AMax.
  bool RunToEnd(std::chrono::milliseconds AMax = 20s) {
    return RunUntilIdle([this] { return finished; }, AMax);
  }
  // Throws so that a service missing from the configuration fails at the lookup.
  TServiceCom& Service(const std::string& AName) {
    TServiceCom* s = module->DataManager()->FindService(AName);
    if (s == nullptr) throw std::runtime_error("no service " + AName);
    return *s;
  }
  // The notify names of the executor's queued commands, in queue order.
  std::vector<std::string> StepNames() {
    std::vector<std::string> names;
    for (const auto& c : module->Executor()->Commands()) names.push_back(c->FNotifyName);
    return names;
  }

  std::unique_ptr<TConsoleController> console;
  bool finished = false;
  bool succeeded = false;
};

TEST_F(ConsoleTest, RequestBoxNormalisesHexAndClearsTheRest) {
  struct Case {
    const char* text;
    const char* normalised;  // nullptr: refused
  };
  // Compact hex is split into byte pairs, spacing collapses to single spaces, 0x prefixes are
  // dropped and lower case is raised. Non-hex text, empty text and a G digit are refused.
  const Case cases[] = {{"1002", "10 02"},        {" 10  02 ", "10 02"}, {"0x22 0xF1 0x90", "22 F1 90"},
                        {"22f190", "22 F1 90"},   {"xyz", nullptr},      {"", nullptr},
                        {"10 0G", nullptr}};
  for (const Case& c : cases) {
    ClearLines();
    const auto r = console->NormaliseRequest(c.text);
    if (c.normalised == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(Logged(TConsoleController::kHexHint, LVL_ERROR)) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.normalised);
    }
  }
  // A raw request that is not hex is refused before anything runs.
  EXPECT_FALSE(console->ExecuteRaw("nope", false));
  EXPECT_FALSE(module->Executor()->FIsBusy());
}

TEST_F(ConsoleTest, NothingRunsWithoutTheApplicationOrWhileAServiceRuns) {
  // Without the application the service is refused with a warning, but the host is also asked to
  // connect, so it is connected afterwards.
  host.AppManager()->DisconnectApplication();
  ClearLines();
  EXPECT_FALSE(console->ExecuteService(Service("Read VIN")));
  EXPECT_TRUE(Logged("Connect application first", LVL_WARNING));
  // The host was asked to connect.
  EXPECT_TRUE(host.AppManager()->IsConnected());

  // A database service runs only from the database view.
  TServiceCom& vin = Service("Read VIN");
  // A service marked as parsed from the database is refused with a warning naming it. The flag is
  // cleared again so the rest of the test can run it.
  vin.FParceFromDBC = true;
  ClearLines();
  EXPECT_FALSE(console->ExecuteService(vin));
  EXPECT_TRUE(Logged("Read VIN: a database service runs from the database view", LVL_WARNING));
  vin.FParceFromDBC = false;

  // While the raw 10 03 runs, a second service is refused and switching services is forbidden,
  // with a warning each time.
  ASSERT_TRUE(console->ExecuteRaw("10 03", false));
  ClearLines();
  EXPECT_FALSE(console->ExecuteService(Service("Read VIN")));
  EXPECT_TRUE(Logged("There are already diagnostic services running", LVL_WARNING));
  EXPECT_FALSE(console->CanSwitchService());
  EXPECT_TRUE(Logged(TConsoleController::kSwitchForbidden, LVL_WARNING));
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_TRUE(succeeded);
  // The simulated ECU's answer to 10 03 becomes the last response, and switching services is
  // allowed again.
  EXPECT_EQ(console->LastResponse(), (Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
  EXPECT_TRUE(console->CanSwitchService());
}

TEST_F(ConsoleTest, ReadVinIsSentAndItsAnswerCheckedParameterByParameter) {
  TServiceCom& vin = Service("Read VIN");
  ASSERT_TRUE(console->ExecuteService(vin)) << AllLines();
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_TRUE(succeeded) << AllLines();
  const Bytes answer = console->LastResponse();
  // Twenty bytes: the three-byte header 62 F1 90 plus the 17 VIN characters that the check below
  // reads from bytes 3 to 19.
  ASSERT_GE(answer.size(), 20u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), (Bytes{0x62, 0xF1, 0x90}));
  // The rows open with a Request PDU heading. The row right after the Response PDU heading holds
  // the received VIN in FReal.
  const auto rows = console->Rows(vin);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_TRUE(rows.front().FHeading);
  EXPECT_EQ(rows.front().FName, "Request PDU");
  const auto response = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
    return r.FHeading && r.FName == "Response PDU";
  });
  ASSERT_NE(response, rows.end());
  ASSERT_NE(response + 1, rows.end());
  // The VIN as the ECU sent it, and whether it was checked.
  EXPECT_EQ((response + 1)->FReal, std::string(answer.begin() + 3, answer.begin() + 20));
}

TEST_F(ConsoleTest, ACheckedParameterWithAShortExpectationShowsLengthError) {
  TServiceCom& vin = Service("Read VIN");
  TBasicServiceCom& b = *vin.FBasicService;
  ASSERT_FALSE(b.FResParameters.empty());
  TParameters& p = *b.FResParameters[0];
  // Expected text one byte shorter than the parameter.
  p.FCheckValue = true;
  p.FDataType = TVALUETYPES_TRING[Lom_ASCII];
  p.FBitLength = 2 * 8;
  p.FDefaultValue = "ab";
  b.FResParameters.resize(1);
  vin.GetUDSServicePDU(false, false);
  p.FBitLength = 3 * 8;
  const Bytes answer{0x62, 0xF1, 0x90, 'a', 'b', 'c'};
  ClearLines();
  // The answer 62 F1 90 'a' 'b' 'c' leaves the last row showing Length Error as failed, and the
  // error is logged.
  console->CheckResponse(vin, answer);
  const auto rows = console->Rows(vin);
  ASSERT_EQ(rows.back().FName, p.FName);
  EXPECT_EQ(rows.back().FReal, "Length Error");
  EXPECT_EQ(rows.back().FResult, TConsoleController::crFailed);
  EXPECT_TRUE(Logged("Receive Data Length Error", LVL_ERROR));

  // With the full expectation the same answer passes, a different one fails.
  p.FDefaultValue = "abc";
  // With a three-byte expectation the rebuild no longer yields "Error"; the same answer passes,
  // and 'abx' fails with the received text in FReal.
  ASSERT_NE(vin.GetUDSServicePDU(false, false), "Error");
  console->CheckResponse(vin, answer);
  EXPECT_EQ(console->Rows(vin).back().FResult, TConsoleController::crPassed);
  console->CheckResponse(vin, Bytes{0x62, 0xF1, 0x90, 'a', 'b', 'x'});
  EXPECT_EQ(console->Rows(vin).back().FResult, TConsoleController::crFailed);
  EXPECT_EQ(console->Rows(vin).back().FReal, "abx");
}

// On CAN and over DoIP.
class ConsoleFlash : public ConsoleTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks the bus: false stays on CAN, true moves the module to the simulated DoIP
// entity first.
TEST_P(ConsoleFlash, UnlockWithTheModulesKeyLibraryThenFlashTheImage) {
  if (GetParam()) UseSimulatedEntityOnDoip();
  // The key library is copied beside the configuration and set by file name for the seed-and-key
  // step.
  fs::copy_file(FENNICK_KEY_LIBRARY,
                GetDiagnosticConfigurationDirectory(module->ModuleIndex()) + "SeedKey_UserDef.mp",
                fs::copy_options::overwrite_existing);
  module->DataManager()->FServicePara->SetSeedAndKeyDll("SeedKey_UserDef.mp");
  // The session, seed and key services run one after another, each waited to its end.
  for (const char* name : {"Programming session", "Request seed level 1", "Send key level 2"}) {
    finished = false;
    ASSERT_TRUE(console->ExecuteService(Service(name))) << name << AllLines();
    ASSERT_TRUE(RunToEnd()) << name << AllLines();
    EXPECT_TRUE(succeeded) << name << AllLines();
  }
  // The ECU erases only when unlocked: the download below proves the key.

  TServiceCom& download = Service("Download application");
  TBasicServiceCom& d = *download.FBasicService;
  // The image was loaded with the configuration, so the download has data.
  ASSERT_TRUE(d.FHexFileIsReady) << AllLines();
  // Erase mode 2 and per-block checksums queue eleven steps: Prepare, then for each block an
  // erase, download request, transfer, transfer exit and checksum.
  d.FEnableEraseBlock = 2;
  d.FEnableBlockChecksum = 1;
  ASSERT_TRUE(console->ExecuteService(download)) << AllLines();
  const std::string s = "Download application";
  const std::vector<std::string> expected = {
      s + ": Prepare",
      s + ":[Block0]ReqEraseBlock", s + ":[Block0]ReqDownload", s + ":[Block0]TransferData",
      s + ":[Block0]TransferExit",  s + ":[Block0]CheckSum",
      s + ":[Block1]ReqEraseBlock", s + ":[Block1]ReqDownload", s + ":[Block1]TransferData",
      s + ":[Block1]TransferExit",  s + ":[Block1]CheckSum"};
  // The step list is checked as soon as the service is queued, before it runs.
  EXPECT_EQ(StepNames(), expected);
  ASSERT_TRUE(RunToEnd()) << AllLines();

  // As configured (one erase for all blocks) the image reaches the ECU.
  d.FEnableEraseBlock = 1;
  finished = false;
  ASSERT_TRUE(console->ExecuteService(download)) << AllLines();
  EXPECT_EQ(StepNames()[1], s + ":ReqEraseBlocks");
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_TRUE(succeeded) << AllLines();
  // The ECU's memory holds both blocks exactly as in the image.
  EXPECT_EQ(Ecu().ReadMemory(0x4000, 300), std::optional<Bytes>(Bytes(300, 0x11)));
  EXPECT_EQ(Ecu().ReadMemory(0x8000, 200), std::optional<Bytes>(Bytes(200, 0x22)));
  // Each block's run state: both passed, shown under "Data Blocks".
  EXPECT_EQ(console->BlockStates(),
            (std::vector<TConsoleController::TBlockRun>{TConsoleController::brPassed,
                                                        TConsoleController::brPassed}));
  // A Data Blocks heading, then one row per block whose FValueType is its start address as eight
  // hex digits.
  const auto blockRows = console->Rows(download);
  ASSERT_EQ(blockRows.size(), 3u);
  EXPECT_EQ(blockRows[0].FName, "Data Blocks");
  EXPECT_EQ(blockRows[1].FName, "Block0");
  EXPECT_EQ(blockRows[1].FValueType, "0x00004000");
  EXPECT_EQ(blockRows[1].FReal, "Passed");
  EXPECT_EQ(blockRows[2].FResult, TConsoleController::crPassed);

  // A block the ECU refuses fails there; the next one never runs.
  Ecu().SetBlockFault(0x8000, ecusim::UdsServer::BlockFault::NegativeResponse, 1);
  finished = false;
  ASSERT_TRUE(console->ExecuteService(download)) << AllLines();
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(console->BlockStates(),
            (std::vector<TConsoleController::TBlockRun>{TConsoleController::brPassed,
                                                        TConsoleController::brFailed}));
  // Faults are cleared so the rest of the test runs against a well-behaved ECU.
  Ecu().ClearFaults();

  // Without blocks nothing starts.
  finished = false;
  // With the file name emptied there are no blocks, so the download is refused with a warning and
  // nothing is queued.
  d.SetHexFileName("");
  ClearLines();
  EXPECT_FALSE(console->ExecuteService(download));
  EXPECT_TRUE(Logged(TConsoleController::kNoDownloadData, LVL_WARNING));
  EXPECT_FALSE(module->Executor()->FIsBusy());
}

// The parameter names the instances can and doip.
INSTANTIATE_TEST_SUITE_P(Buses, ConsoleFlash, ::testing::Values(false, true),
                         [](const auto& AInfo) { return AInfo.param ? "doip" : "can"; });

// The same console over DoIP: the module connects to a simulated entity on
// loopback and reads the VIN through it; the trace decodes every message of the
// exchange, none of them as a failure.
TEST_F(ConsoleTest, ReadsTheVinOverDoip) {
  std::vector<TUDSTraceLine> trace;
  // Only frame trace events are kept, and each is decoded as DoIP. The listener is added before
  // connecting so the routing activation frames are captured.
  const int32_t listener = module->AddListener([&trace](const TModuleEvent& AEvent) {
    if (AEvent.FKind != TModuleEventKind::Trace || !AEvent.FIsFrame) return;
    TFrameTraceInput f;
    f.FIsTx = AEvent.FIsTx;
    f.FBusType = BUS_DOIP;
    f.FData = AEvent.FData;
    f.FResult = AEvent.FResult;
    trace.push_back(FrameTraceLine(f));
  });
  UseSimulatedEntityOnDoip();
  ASSERT_TRUE(console->ExecuteService(Service("Read VIN"))) << AllLines();
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_TRUE(succeeded) << AllLines();
  const Bytes answer = console->LastResponse();
  ASSERT_GE(answer.size(), 3u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), (Bytes{0x62, 0xF1, 0x90}));
  // Disconnecting and removing the listener before the checks stops further lines from being added
  // to the trace.
  module->DisconnectDUT();
  module->RemoveListener(listener);

  std::vector<std::string> comments;
  for (const TUDSTraceLine& e : trace) {
    comments.push_back(e.FComment);
    // No decoded frame may carry the error level.
    EXPECT_NE(e.FLevel, LVL_ERROR) << e.FComment << " " << e.FType;
  }
  // The exchange in order: routing activation request and response, then the request, the entity's
  // positive acknowledgement and the ECU's positive response.
  const std::vector<std::string> expected = {"Routing Activation Request",
                                             "Routing Activation Response", "ReadDataByIdentifier",
                                             "Diagnostic Positive ACK", "Positive Response"};
  EXPECT_EQ(comments, expected);
}

}  // namespace
