// Configuration files written by earlier builds load and save to the same
// bytes: the fixture was saved with every transport, service-timing and
// download field off its default.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"

namespace {

// The fixture installs the test host before each test and removes it after; its `dir` is the
// temporary directory that holds the working copy below.
class StoredFiles : public testsupport::HostFixture {};

TEST_F(StoredFiles, ConfigurationFileSavesToTheSameBytes) {
  const std::string original = testsupport::ReadText(FENNICK_SERVICES_FIXTURES "/stored/Diagnostic.LOMC");
  // This guards against a wrong fixture path: ReadText gives an empty string for a file it cannot
  // open, which would otherwise fail only at the final comparison.
  ASSERT_GT(original.size(), 10000u);
  // The test works on a copy in the temporary directory, so loading and saving never touch the
  // fixture itself.
  const std::string file = dir / "Diagnostic.LOMC";
  testsupport::WriteText(file, original);
  {
    TUDSDataManage m(3, Basic_Normal, file);
    ASSERT_TRUE(m.LoadIni());
    // The file's values arrived, not the defaults.
    EXPECT_EQ(m.FTPPara->FTesterPort, 50000);
    EXPECT_EQ(m.FServicePara->FUserSeedAndKeySource, "int a;\nint b;");
    TServiceCom* download = m.FindService("Download app");
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->FBasicService->FUserDefMaxNumOfBlockLengthValue, 0x402);
    // The copy is removed before saving, so the final comparison sees only what SaveIni wrote and
    // not bytes left over from the copy.
    std::filesystem::remove(file);
    ASSERT_TRUE(m.SaveIni());
  }
  // The file is read after `m` has left its scope, so it is compared in the state the manager
  // leaves it.
  EXPECT_EQ(testsupport::ReadText(file), original);
}

TEST_F(StoredFiles, ServiceFieldsSayWhyTheyRefuseAValue) {
  TBasicServiceCom download;
  // This code gives the service the download fields that a plain 0x22 service refuses with "is not
  // a field of this service".
  download.FServiceCode = UDS_FIRST_COMBINED_CODE;
  TBasicServiceCom plain;
  plain.FServiceCode = 0x22;
  struct Case {
    TBasicServiceCom* service;
    const char* key;
    const char* text;
    const char* cause;
  };
  // An empty cause means the value was accepted. A refused value leaves the field as it was: 3
  // after 2 keeps 2, and 0x10000 keeps the field's starting value.
  const Case cases[] = {
      {&download, "FEnableEraseBlock", "2", ""},
      {&download, "FEnableEraseBlock", "3", "is out of range [0, 2]"},
      {&download, "FEraseRoutineID", "0x10000", "is out of range [0, 65535]"},
      {&download, "FUserDefMaxNumOfBlockLengthValue", "2", "is out of range [3, 10240]"},
      {&download, "EnableParaLength_Chk", "True", ""},
      {&download, "FBlockMapList", "not a map", "is not a map list"},
      {&download, "FLengthOfMemorySize", "16", "is out of range [1, 15]"},
      {&plain, "FHasResponse", "0", ""},
      {&plain, "FEnableEraseBlock", "1", "is not a field of this service"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.service->SetField(c.key, c.text).FCause, c.cause) << c.key << " <- " << c.text;
  }
  // The value 2 survives the refused 3 that follows it.
  EXPECT_EQ(download.FEnableEraseBlock, 2);
  // 0xFF00 is the value the service already had, because the only set on this field was refused.
  EXPECT_EQ(download.FEraseRoutineID, 0xFF00);
  EXPECT_TRUE(download.FEnableParaLength_Chk);
  // The refused 16 leaves the length at 4.
  EXPECT_EQ(download.FLengthOfMemorySize, 4);
  EXPECT_EQ(plain.FHasResponse, 0);
  // The plain service refused the field, so it keeps 0.
  EXPECT_EQ(plain.FEnableEraseBlock, 0);
}

}  // namespace
