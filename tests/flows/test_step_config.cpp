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

}  // namespace
}  // namespace flowtest
