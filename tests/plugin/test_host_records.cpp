// The package's own side of the host records, linked in directly: what
// initialize_miniprogram copies from the configuration block is what the
// wrappers call, and a host without form manager gets no windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "host/PluginEntry.h"

namespace {

struct Call {
  std::string record;
  void* obj;
  std::string text;
  int32_t level;
};
std::vector<Call> g_calls;  // the wrappers call on the test's own thread

int32_t LOMPLUGIN_STDCALL AppLog(void* obj, const char* text, int32_t level) {
  g_calls.push_back({"app", obj, text, level});
  return 0;
}
int32_t LOMPLUGIN_STDCALL AppTime(void* obj, int64_t* timeUs) {
  g_calls.push_back({"time", obj, "", 0});
  *timeUs = 123456;
  return 0;
}
int32_t LOMPLUGIN_STDCALL ComFD(void* obj, const TLIBCANFD* msg) {
  g_calls.push_back({"canfd", obj, std::to_string(msg->FIdentifier), 0});
  return 7;
}
int32_t LOMPLUGIN_STDCALL TestLog(void* obj, const char* text, int32_t level) {
  g_calls.push_back({"test", obj, text, level});
  return 0;
}

class HostRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  void TearDown() override {
    // Leave the package without host records for whatever runs next.
    TLomhostConfiguration empty{};
    initialize_miniprogram(&empty);
    finalize_miniprogram();
  }
};

TEST_F(HostRecordsTest, WrappersCallTheRecordsCopiedFromTheirOffsets) {
  int appObj = 0, comObj = 0, testObj = 0;
  TLomhostConfiguration conf{};
  conf.FApp.FObj = &appObj;
  conf.FApp.FLog = &AppLog;
  conf.FApp.FGetTimeUs = &AppTime;
  conf.FCOM.FObj = &comObj;
  conf.FCOM.FTransmitCANFDAsync = &ComFD;
  conf.FTest.FObj = &testObj;
  conf.FTest.FLog = &TestLog;
  ASSERT_EQ(initialize_miniprogram(&conf), 0);
  // The package works on its copy: later changes of the host's block do not reach it.
  std::memset(&conf, 0, sizeof(conf));

  EXPECT_EQ(LogInfo("information"), 0);
  EXPECT_EQ(LogError("failure"), 0);
  int64_t us = 0;
  EXPECT_EQ(TLomAppAPI::GetTimeUs(&us), 0);
  EXPECT_EQ(us, 123456);
  TLIBCANFD frame{};
  frame.FIdentifier = 0x7E0;
  EXPECT_EQ(TLomCOMAPI::TransmitCANFDAsync(frame), 7);  // the host's result passes through
  EXPECT_EQ(TLomTestAPI::Log("step done", 3), 0);

  ASSERT_EQ(g_calls.size(), 5u);
  EXPECT_EQ(g_calls[0].record, "app");
  EXPECT_EQ(g_calls[0].obj, &appObj);
  EXPECT_EQ(g_calls[0].text, "information");
  EXPECT_EQ(g_calls[0].level, 5);
  EXPECT_EQ(g_calls[1].text, "failure");
  EXPECT_EQ(g_calls[1].level, 1);
  EXPECT_EQ(g_calls[2].record, "time");
  EXPECT_EQ(g_calls[2].obj, &appObj);
  EXPECT_EQ(g_calls[3].record, "canfd");
  EXPECT_EQ(g_calls[3].obj, &comObj);
  EXPECT_EQ(g_calls[3].text, std::to_string(0x7E0));
  EXPECT_EQ(g_calls[4].record, "test");
  EXPECT_EQ(g_calls[4].obj, &testObj);
  EXPECT_EQ(g_calls[4].level, 3);
}

TEST_F(HostRecordsTest, RecordsWithoutHostObjectOrFunctionGive82) {
  TLomhostConfiguration conf{};
  conf.FApp.FLog = &AppLog;  // function but no host object
  int comObj = 0;
  conf.FCOM.FObj = &comObj;  // host object but no function
  ASSERT_EQ(initialize_miniprogram(&conf), 0);
  TLIBCAN frame{};
  EXPECT_EQ(LogInfo("lost"), 82);
  EXPECT_EQ(TLomCOMAPI::TransmitCANAsync(frame), 82);
  EXPECT_EQ(TLomTestAPI::Log("lost", 5), 82);
  EXPECT_TRUE(g_calls.empty());
}

// A host with no window frame.
class HostWithoutForms : public THostServices {
 public:
  TAppManager* AppManager() override { return nullptr; }
  void Log(const std::string&, int32_t) override {}
  std::string GetLang(const std::string& AText, const std::string&) override { return AText; }
  uint64_t TickCountMs() override { return 0; }
};

TEST(PluginFormsTest, NoFormManagerMeansNoWindows) {
  HostWithoutForms host;
  SetLomHost(&host);
  const TLomPluginInfo* info = GetLomPluginInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->FRegisterForms());
  EXPECT_FALSE(info->FUnregisterForms());
  SetLomHost(nullptr);
}

TEST(PluginVersionTest, FileVersionNeedsAReadableFile) {
  EXPECT_EQ(GetVersionString(""), "");
  EXPECT_EQ(GetVersionString("/nonexistent/libFennick.so"), "");
  EXPECT_EQ(GetVersionString("/"), "");  // a directory is no package file
  EXPECT_EQ(GetVersionString(FENNICK_PLUGIN_FILE), FENNICK_EXPECTED_FILE_VERSION);
}

}  // namespace
