// A flow file written by an earlier build (every step kind, a download step
// with its fields off their defaults) loads and saves to the same bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "FlowTestSupport.h"

namespace flowtest {
namespace {

class StoredFlow : public FlowFixture {};

TEST_F(StoredFlow, FlowFileSavesToTheSameBytes) {
  const std::string fixtures = FENNICK_FLOWS_FIXTURES "/stored/";
  const std::string original = testsupport::ReadText(fixtures + "flows.xml");
  std::filesystem::copy_file(fixtures + "image.hex", GetDiagnosticConfigurationDirectory(0) + "image.hex",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string path = dir / "flows.xml";
  testsupport::WriteText(path, original);
  {
    TAutoUDSFlow flow(0, path);
    ASSERT_TRUE(flow.LoadFlow("Main")) << flow.FLastError;
    ASSERT_EQ(flow.FServiceCount(), 6);
    const TDownloadCMD& d = flow.FUDSSubSteps[4]->FDownloadDataPara;
    EXPECT_EQ(d.FUserDefMaxNumOfBlockLengthValue, 0x402);
    EXPECT_EQ(d.FExpectedResponseString, "01");
    EXPECT_TRUE(d.FReInitialChecksumValue);
    std::filesystem::remove(path);
    flow.FCurrentFlowNodeName = "Main";
    flow.SyncFlowData();
    ASSERT_TRUE(flow.SaveData()) << flow.FLastError;
  }
  EXPECT_EQ(testsupport::ReadText(path), original);
}

// A step taken from a configured service carries a copy of the service.
TEST_F(StoredFlow, StepWithAServiceCopySavesToTheSameBytes) {
  const std::string original =
      testsupport::ReadText(FENNICK_FLOWS_FIXTURES "/stored/config-step-flows.xml");
  const std::string path = dir / "flows.xml";
  testsupport::WriteText(path, original);
  {
    TAutoUDSFlow flow(0, path);
    ASSERT_TRUE(flow.LoadFlow("Config")) << flow.FLastError;
    ASSERT_TRUE(flow.FUDSSubSteps[0]->HasServiceParameter());
    EXPECT_EQ(flow.FUDSSubSteps[0]->serviceParameter->GetServiceName(), "Read VIN");
    std::filesystem::remove(path);
    flow.SyncFlowData();
    ASSERT_TRUE(flow.SaveData()) << flow.FLastError;
  }
  EXPECT_EQ(testsupport::ReadText(path), original);
}

}  // namespace
}  // namespace flowtest
