// Steps and the module they belong to: data files of download steps in the module
// directory, copies of configured services inside steps, steps refreshed from the
// module's configuration, and running them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "FlowTestSupport.h"
#include "services/UDSDataManage.h"

namespace flowtest {
namespace {

namespace fs = std::filesystem;

// Module 0 of the registry is removed again whatever a test leaves behind.
class ModuleFixture : public FlowFixture {
 protected:
  void TearDown() override {
    DeleteFormDataModule(0);
    FlowFixture::TearDown();
  }
};

class StepDataFile : public ModuleFixture {};

TEST_F(StepDataFile, MaxDataFileBlockSplitsLongBlocksAndNeverLimitsTheirCount) {
  const std::string hex = WriteHex(MakeBlocks(3, 40));
  struct Case {
    int32_t max;
    std::vector<uint32_t> lengths;
  };
  const Case cases[] = {
      {-1, {40, 40, 40}}, {0, {40, 40, 40}}, {16, {16, 16, 8, 16, 16, 8, 16, 16, 8}}};
  for (const Case& c : cases) {
    TDownloadCMD d;
    d.iniData(0);
    d.FMaxDataFileBlock = c.max;
    ASSERT_EQ(d.SetHexFilePath(hex), HEX_LOAD_OK) << d.FLoadError;
    std::vector<uint32_t> lengths;
    for (const THexDataBlock& b : d.FHexFileBlockList->FBlocks) lengths.push_back(b.GetLength());
    EXPECT_EQ(lengths, c.lengths) << "max " << c.max;
  }
}

TEST_F(StepDataFile, NewNameReleasesTheOldStoredFileUnlessAServiceUsesIt) {
  const std::string dirName = GetDiagnosticConfigurationDirectory(0);
  const std::string a = WriteHex(MakeBlocks(1, 16), "a.hex");
  const std::string b = WriteHex(MakeBlocks(2, 16), "b.hex");
  TDownloadCMD d;
  d.iniData(0);
  ASSERT_EQ(d.SetHexFilePath(a), HEX_LOAD_OK) << d.FLoadError;
  ASSERT_EQ(d.SetHexFilePath(a), HEX_LOAD_OK);  // the same name keeps its file
  EXPECT_TRUE(fs::exists(dirName + a));
  ASSERT_EQ(d.SetHexFilePath(b), HEX_LOAD_OK);
  EXPECT_EQ(d.FHexFileBlockList->Count(), 2u);
  EXPECT_FALSE(fs::exists(dirName + a));

  // A configured download service of the module still uses b: it stays.
  TUDSDataManage* m = ApplyNewFormDataModule(Basic_Normal);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->FFormIndex(), 0);
  T_UDS_Basic_Class* combined = m->FBasicUDSService(EL_COMBINE_ROOT_NODE, 0, false);
  ASSERT_NE(combined, nullptr);
  auto service = std::make_unique<TServiceCom>();
  service->IniBasicServiceData(0, T_Motorola, combined, NewGUIDString());
  service->FBasicService->FHexFileName = b;
  combined->GetSubServiceList().push_back(std::move(service));
  const std::string c = WriteHex(MakeBlocks(1, 8), "c.hex");
  ASSERT_EQ(d.SetHexFilePath(c), HEX_LOAD_OK);
  EXPECT_TRUE(fs::exists(dirName + b));

  // A name that is not in the module directory leaves no blocks and says where it looked.
  EXPECT_EQ(d.SetHexFilePath("missing.hex"), HEX_LOAD_CANNOT_OPEN);
  EXPECT_FALSE(d.HasData());
  EXPECT_THAT(d.FLoadError, ::testing::HasSubstr("missing.hex"));
  EXPECT_THAT(d.FLoadError, ::testing::HasSubstr(dirName));
}

// Module 0 loaded from the example configuration (the services that match the
// simulated ECU, and a download service of "application.hex").
class StepFromConfig : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    moduleDir = GetDiagnosticConfigurationDirectory(0);
    WriteHex(MakeBlocks(3, 48), "application.hex");
    fs::copy_file(std::string(FENNICK_EXAMPLES_DIR) + "/Diagnostic.LOMC",
                  moduleDir + "Diagnostic.LOMC", fs::copy_options::overwrite_existing);
    module = ApplyNewFormDataModule(Basic_Normal);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(module->FFormIndex(), 0);
    ASSERT_TRUE(module->LoadIni());
    MakeExecutor(client);
  }

  TServiceCom& Service(const std::string& AName) {
    TServiceCom* s = module->FindService(AName);
    if (s == nullptr) throw std::runtime_error("no service " + AName);
    return *s;
  }

  // A step taken from the configuration that names AService.
  std::unique_ptr<TUDSStepModule> ConfigStep(TServiceCom& AService, ECMDType AExecute) {
    auto step = std::make_unique<TUDSStepModule>();
    step->IniData(0, 0, ENUM_CMD_SELECT_FROM_CONFIG);
    step->FExecuteCMDType = AExecute;
    step->udsTypeIndex = AService.GetUDSTypeIndex();
    step->serviceParaGUID = AService.GetGUID();
    step->FDelayTimeMs = 1;
    return step;
  }

  std::string moduleDir;
  TUDSDataManage* module = nullptr;
  ecusim::UdsServer server;
  ServerClient client{server};
};

TEST_F(StepFromConfig, SingleStepKeepsACopyThatFollowsTheServiceAndRoundTrips) {
  TServiceCom& vin = Service("Read VIN");
  TAutoUDSFlow flow(0, dir / "flows.xml");
  flow.AddNewSubStep(ConfigStep(vin, ENUM_CMD_SINGLE));
  flow.RefreshFlow();
  TUDSStepModule& step = *flow.FUDSSubSteps[0];
  EXPECT_EQ(step.FStepName, "Read VIN");
  EXPECT_EQ(step.FSingleCommandPara.FSendDatas, (Bytes{0x22, 0xF1, 0x90}));
  ASSERT_TRUE(step.HasServiceParameter());
  EXPECT_EQ(step.serviceParameter->GetServiceName(), "Read VIN");

  // The configured service changes: the step follows it on the next refresh.
  vin.FBasicService->FIDParameters[0]->FDefaultValue = 0xF18C;
  flow.RefreshFlow();
  EXPECT_EQ(step.FSingleCommandPara.FSendDatas, (Bytes{0x22, 0xF1, 0x8C}));

  flow.FCurrentFlowNodeName = "Config";
  flow.SyncFlowData();
  ASSERT_TRUE(flow.SaveData()) << flow.FLastError;
  const std::string first = testsupport::ReadText(dir / "flows.xml");
  EXPECT_THAT(first, ::testing::HasSubstr("<TServiceParameter0"));

  // Without the module the copy saved in the file is what runs.
  DeleteFormDataModule(0);
  TAutoUDSFlow again(0, dir / "flows.xml");
  ASSERT_TRUE(again.LoadFlow("Config")) << again.FLastError;
  ASSERT_TRUE(again.FUDSSubSteps[0]->HasServiceParameter());
  again.SyncFlowData();
  ASSERT_TRUE(again.SaveData());
  EXPECT_EQ(testsupport::ReadText(dir / "flows.xml"), first);

  ASSERT_TRUE(RegisterFlowCommands(*executor, again, {}));
  EXPECT_EQ(Run(), TFlowOutcome::Completed);
  EXPECT_EQ(client.Requests(0x22), (std::vector<Bytes>{{0x22, 0xF1, 0x8C}}));
}

TEST_F(StepFromConfig, SecurityAccessCombinedAndDatabaseServicesAreNotCopied) {
  TUDSStepModule step;
  step.IniData(0, 0, ENUM_CMD_SELECT_FROM_CONFIG);
  for (const char* name : {"Request seed level 1", "Download application"}) {
    TServiceCom& s = Service(name);
    step.UpdateServiceParameter(&s);
    EXPECT_FALSE(step.HasServiceParameter()) << name;
    EXPECT_EQ(step.serviceParaGUID, s.GetGUID());
    EXPECT_EQ(step.udsTypeIndex, s.GetUDSTypeIndex());
  }
  // Nor is a service whose body comes from the database: its definitions
  // belong to the loaded database, which may be replaced under the flow.
  TServiceCom fromDb;
  fromDb.IniDBServiceData(0, nullptr, 4);
  fromDb.SetServiceCode(0x22);
  fromDb.SetGUID("DB_READ_VIN");
  step.UpdateServiceParameter(&fromDb);
  EXPECT_FALSE(step.HasServiceParameter());
  EXPECT_EQ(step.serviceParaGUID, "DB_READ_VIN");
  EXPECT_EQ(step.udsTypeIndex, 4);
  step.UpdateServiceParameter(nullptr);
  EXPECT_EQ(step.udsTypeIndex, -1);
  EXPECT_TRUE(step.serviceParaGUID.empty());
}

TEST_F(StepFromConfig, SeedAndKeyStepUnlocksWithTheModuleKeyLibrary) {
  fs::copy_file(FENNICK_KEY_LIBRARY, moduleDir + "TP_SeedKey.mp");
  module->LoadSeedKeyDllName("TP_SeedKey.mp");
  TAutoUDSFlow flow(0, dir / "flows.xml");
  flow.AddNewSubStep(ConfigStep(Service("Programming session"), ENUM_CMD_SINGLE));
  flow.AddNewSubStep(ConfigStep(Service("Request seed level 1"), ENUM_CMD_SEED_AND_KEY));
  flow.RefreshFlow();
  TUDSStepModule& sk = *flow.FUDSSubSteps[1];
  EXPECT_EQ(sk.FStepName, "Request seed level 1");
  EXPECT_EQ(sk.FSeedKeyPara.GetRealSeedLevel(), 1);
  EXPECT_EQ(sk.FSeedKeyPara.FSeedAndKeyDllName, "TP_SeedKey.mp");
  EXPECT_FALSE(sk.FSeedKeyPara.FIsConstKeyValue);

  // A hand-made step keeps its own library, one from the configuration takes the
  // module's when the flow is registered.
  auto own = std::make_unique<TUDSStepModule>();
  own->IniData(2, 0, ENUM_CMD_SEED_AND_KEY);
  own->FSeedKeyPara.FSeedAndKeyDllName = "Own.mp";
  own->FEnabled = false;
  flow.AddNewSubStep(std::move(own));
  sk.FSeedKeyPara.FSeedAndKeyDllName = "stale.mp";
  ASSERT_TRUE(RegisterFlowCommands(*executor, flow, {}));
  EXPECT_EQ(sk.FSeedKeyPara.FSeedAndKeyDllName, "TP_SeedKey.mp");
  EXPECT_EQ(flow.FUDSSubSteps[2]->FSeedKeyPara.FSeedAndKeyDllName, "Own.mp");
  EXPECT_EQ(Run(), TFlowOutcome::Completed);
  EXPECT_EQ(client.Requests(0x27).size(), 2u);
}

TEST_F(StepFromConfig, DownloadStepTakesTheServiceSettingsAndReloadsAChangedFile) {
  TServiceCom& download = Service("Download application");
  TBasicServiceCom& b = *download.FBasicService;
  b.FMaxDataFileBlock = 32;
  b.FByteOrderOfChecksum = T_Intel;
  b.FTransferBlockCheckType = 3;
  b.FDataFileIsChanged = false;
  TAutoUDSFlow flow(0, dir / "flows.xml");
  flow.AddNewSubStep(ConfigStep(download, ENUM_CMD_DOWNLOAD_FILE));
  flow.RefreshFlow();
  const TDownloadCMD& d = flow.FUDSSubSteps[0]->FDownloadDataPara;
  EXPECT_EQ(flow.FUDSSubSteps[0]->FStepName, "Download application");
  EXPECT_FALSE(flow.FUDSSubSteps[0]->HasServiceParameter());
  EXPECT_EQ(d.FEnableEraseBlock, 1);
  EXPECT_EQ(d.FEnableBlockChecksum, 1);
  EXPECT_EQ(d.FByteOrderOfChecksum, T_Intel);
  EXPECT_EQ(d.FTransferBlockCheckType, 3);
  EXPECT_EQ(d.FExpectedResponseString, b.FRoutineControlExpectedResponse);
  EXPECT_EQ(d.GetHexFilePath(), "application.hex");
  EXPECT_EQ(d.FHexFileBlockList->Count(), 6u);  // 3 blocks of 48 bytes, at most 32 each

  // The service gets a new data file: the step loads it on the next refresh.
  WriteHex(MakeBlocks(1, 16), "update.hex");
  b.FMaxDataFileBlock = -1;
  b.SetHexFileName("update.hex");
  ASSERT_TRUE(b.FDataFileIsChanged);
  flow.RefreshFlow();
  EXPECT_FALSE(b.FDataFileIsChanged);
  EXPECT_EQ(d.GetHexFilePath(), "update.hex");
  EXPECT_EQ(d.FHexFileBlockList->Count(), 1u);
}

TEST_F(StepFromConfig, BasicConfigCommandParsesAMatchingAnswerAndFailsOtherwise) {
  TUDSStepModule step;
  step.IniData(0, 0, ENUM_CMD_SELECT_FROM_CONFIG);
  step.FStepName = "Console";
  step.FDelayTimeMs = 1;
  struct Case {
    const char* service;
    TFlowOutcome outcome;
    const char* logged;
  };
  // The ECU answers the scratch read with other bytes than the service expects.
  const Case cases[] = {{"Read VIN", TFlowOutcome::Completed, "Console: VIN = "},
                        {"Read scratch", TFlowOutcome::Failed, "Console Failed"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(executor->ClearUDSList());
    executor->RegisterUDSCommand("", &step, &TUDSAppLayer::ExecuteBasicConfigCommand, {}, 0);
    // The console hands the configured service itself to the command.
    const_cast<TUDSCMDExeNode*>(executor->Commands()[0].get())->FServiceParametor =
        &Service(c.service);
    EXPECT_EQ(Run(), c.outcome) << c.service;
    EXPECT_TRUE(Logged(c.logged)) << c.service;
  }
}

}  // namespace
}  // namespace flowtest
