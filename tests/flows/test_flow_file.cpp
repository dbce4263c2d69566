// The flow file: creation, round trip, step numbering and load errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "FlowTestSupport.h"

namespace flowtest {
namespace {

using ::testing::HasSubstr;

// Every test in this fixture works on the single flow file flows.xml in the fixture's directory; a
// constructor on that path reads the file, or writes a new skeleton project when the directory
// holds none.
class FlowFile : public FlowFixture {
 protected:
  std::string path() { return dir / "flows.xml"; }

  // One step of every kind that the file stores.
  void FillAllKinds(TAutoUDSFlow& AFlow) {
    const std::string hex = WriteHex(MakeBlocks(2, 40));
    // Each step is initialised with the flow's current step count as its number, so the six steps
    // get 0 to 5 in the order they are added, which is the numbering the load-error cases and the
    // renumbering test rely on.
    auto add = [&](ECMDType AType, const std::string& AName) {
      auto s = std::make_unique<TUDSStepModule>();
      s->IniData(AFlow.FServiceCount(), 0, AType);
      s->FStepName = AName;
      AFlow.AddNewSubStep(std::move(s));
      // The step has been moved into the flow, so the pointer handed back is the one the flow
      // owns, taken from the back of its list.
      return AFlow.FUDSSubSteps.back().get();
    };
    TUDSStepModule* s = add(ENUM_CMD_SINGLE, "Session");
    const Bytes req{0x10, 0x03}, resp{0x50, 0x03}, mask{0xFF, 0x00};
    // The request is 10 03 and the expected answer 50 03 under the mask FF 00; the round trip
    // reads the mask back as two bytes.
    s->FSingleCommandPara.UpdateData(req.data(), 2, resp.data(), 2, mask.data(), 2, true);
    s->FSingleCommandPara.FReqDataIsReady = true;
    s->FMaxRetryTimes = 2;
    s->FFailHandleId = 1;
    s->FSystemVarName = "Sess";
    s->FLIN_UserPara = true;
    s->FLIN_RequestInterval = 40;
    s = add(ENUM_CMD_SEED_AND_KEY, "Unlock");
    // Level 3 is stored through the real-to-UI mapping that the defaults test tabulates, where 3
    // gives index 1, and it must come back as 3.
    s->FSeedKeyPara.SetRealSeedLevel(3);
    s->FSeedKeyPara.FSeedAndKeyDllName = "SeedKey_UserDef.mp";
    s->FSeedKeyPara.FSeedAndKeyType = 2;
    s = add(ENUM_CMD_TESETER_PRESENT, "TP");
    s->FTesterPresent.FIsStart = true;
    // The text is parsed into FDatas as the bytes 3E 00, which the round trip compares, together
    // with the functional addressing set next.
    s->FTesterPresent.SetDataString("3E 00");
    s->FIDAddressType = ADDR_FUNCTIONAL;
    s = add(ENUM_CMD_ROUTINECONTROL, "Routine");
    s->FRoutineControl.FCategoryName = "Cat";
    s->FRoutineControl.FVarName = "Var";
    s->FRoutineControl.FRoutineID = 0xF00D;
    // A disabled step is still written and must load with FEnabled false rather than being
    // dropped.
    s->FEnabled = false;
    s = add(ENUM_CMD_DOWNLOAD_FILE, "Flash");
    ASSERT_EQ(s->FDownloadDataPara.SetHexFilePath(hex), HEX_LOAD_OK);
    // With this list, block 0 stays valid and block 1 is marked invalid, which is what the round
    // trip checks on the reloaded blocks.
    s->FDownloadDataPara.SetDataValidList("1,0");
    s->FDownloadDataPara.FEnableEraseBlock = 2;
    s->FDownloadDataPara.FTransferBlockCheckType = 3;
    s->FDownloadDataPara.FByteOrderOfChecksum = T_Intel;
    // A 16-bit CRC is why each reloaded block carries a two-byte checksum.
    s->FDownloadDataPara.FCRCPara.SelectPredefined("CRC-16/IBM-3740");
    s->FDownloadDataPara.FLengthOfMemoryAddress = 3;
    s = add(ENUM_CMD_SELECT_FROM_CONFIG, "Config");
    // No service is attached to this step, so after a reload its single command has no send data.
    s->FExecuteCMDType = ENUM_CMD_SELECT_FROM_CONFIG;
  }

  // Sets the name of the flow to write, copies the steps into the document and writes the file, in
  // the order every test here uses; a failed save stops the helper and reports FLastError.
  void Save(TAutoUDSFlow& AFlow, const std::string& AName) {
    AFlow.FCurrentFlowNodeName = AName;
    AFlow.SyncFlowData();
    ASSERT_TRUE(AFlow.SaveData()) << AFlow.FLastError;
  }
};

// A flow built on a fresh path writes an XML declaration and a LomFlashProject root with three
// empty sections; any flow name then loads as an empty flow with cyclic run off and a target count
// of 1.
TEST_F(FlowFile, FreshFileHasThreeSectionsAndEmptyFlows) {
  TAutoUDSFlow flow(0, path());
  const std::string text = testsupport::ReadText(path());
  EXPECT_THAT(text, HasSubstr("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
  EXPECT_TRUE(std::regex_search(
      text, std::regex("<LomFlashProject>\\s*<CustomerInfo />\\s*<TransportProtocol />\\s*"
                       "<Configuration />\\s*</LomFlashProject>")))
      << text;
  ASSERT_TRUE(flow.LoadFlow("Anything"));
  EXPECT_EQ(flow.FServiceCount(), 0);
  EXPECT_FALSE(flow.FEnableCyclicRun);
  EXPECT_EQ(flow.FTargetCyclicCounter, 1);
}

// A full save, reload and second save must give byte-identical text, so every field that is
// written has to be read back unchanged, the flow's cyclic settings included.
TEST_F(FlowFile, RoundTripKeepsEveryValue) {
  {
    TAutoUDSFlow flow(0, path());
    FillAllKinds(flow);
    flow.FEnableCyclicRun = true;
    flow.FTargetCyclicCounter = 4;
    Save(flow, "Main");
  }
  const std::string first = testsupport::ReadText(path());
  // The constructor alone already knows the stored current flow name; the steps arrive only
  // through LoadFlow.
  TAutoUDSFlow again(0, path());
  EXPECT_EQ(again.FCurrentFlowNodeName, "Main");
  ASSERT_TRUE(again.LoadFlow("Main")) << again.FLastError;
  ASSERT_EQ(again.FServiceCount(), 6);
  EXPECT_TRUE(again.FEnableCyclicRun);
  EXPECT_EQ(again.FTargetCyclicCounter, 4);
  const auto& st = again.FUDSSubSteps;
  EXPECT_EQ(st[0]->FSingleCommandPara.FExpectedDatasMask, (Bytes{0xFF, 0x00}));
  EXPECT_EQ(st[0]->FLIN_RequestInterval, 40);
  EXPECT_EQ(st[1]->FSeedKeyPara.GetRealSeedLevel(), 3);
  EXPECT_EQ(st[2]->FTesterPresent.FDatas, (Bytes{0x3E, 0x00}));
  EXPECT_EQ(st[2]->FIDAddressType, ADDR_FUNCTIONAL);
  EXPECT_FALSE(st[3]->FEnabled);
  EXPECT_EQ(st[3]->FRoutineControl.FRoutineID, 0xF00D);
  const TDownloadCMD& d = st[4]->FDownloadDataPara;
  ASSERT_TRUE(d.HasData());
  EXPECT_FALSE(d.FHexFileBlockList->FBlocks[1].FValid);
  EXPECT_EQ(d.FCRCPara.FName, "CRC-16/IBM-3740");
  EXPECT_EQ(d.FHexFileBlockList->FBlocks[0].FCheckSum.size(), 2u);
  EXPECT_EQ(d.FLengthOfMemoryAddress, 3);
  // A step saved with type 1 has no command element and an empty single command.
  EXPECT_TRUE(st[5]->FSingleCommandPara.FSendDatas.empty());
  Save(again, "Main");
  // Comparing the whole text, not single fields, also catches reordered or newly defaulted
  // attributes.
  EXPECT_EQ(testsupport::ReadText(path()), first);
}

// The file's current flow is only named until it is loaded: keeping "its"
// steps then must not empty its element.
TEST_F(FlowFile, KeepingStepsBeforeTheCurrentFlowIsLoadedWritesNothing) {
  {
    TAutoUDSFlow flow(0, path());
    FillAllKinds(flow);
    Save(flow, "Main");
  }
  TAutoUDSFlow again(0, path());
  ASSERT_EQ(again.FCurrentFlowNodeName, "Main");
  // Main is named but not loaded here, so this sync must leave its six stored steps as they are.
  again.SyncFlowData();
  ASSERT_TRUE(again.SaveData());
  TAutoUDSFlow reread(0, path());
  ASSERT_TRUE(reread.LoadFlow("Main")) << reread.FLastError;
  EXPECT_EQ(reread.FServiceCount(), 6);
  // A flow that fails to load is not emptied by keeping "its" steps either.
  {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str()));
    // A negative step count makes Main fail to load while its step elements stay in the file.
    doc.select_node("//Main").node().attribute("stepNum").set_value("-1");
    ASSERT_TRUE(doc.save_file(path().c_str()));
    TAutoUDSFlow broken(0, path());
    EXPECT_FALSE(broken.LoadFlow("Main"));
    broken.SyncFlowData();
    ASSERT_TRUE(broken.SaveData());
    ASSERT_TRUE(doc.load_file(path().c_str()));
    // Both the bad count and the last step element survive the sync and save done after the failed
    // load.
    EXPECT_STREQ(doc.select_node("//Main").node().attribute("stepNum").value(), "-1");
    EXPECT_TRUE(doc.select_node("//Main/TUDSStepModule5"));
    // Restoring the count of 6 and reloading the config file lets reread load Main again from the
    // repaired file.
    doc.select_node("//Main").node().attribute("stepNum").set_value("6");
    ASSERT_TRUE(doc.save_file(path().c_str()));
    ASSERT_TRUE(reread.ReLoadConfigFile());
  }
  // Once loaded, emptying the flow is what the user asked for.
  ASSERT_TRUE(reread.LoadFlow("Main"));
  reread.DeleteAllSubSteps();
  reread.SyncFlowData();
  // No SaveData comes between the sync and this load, yet it finds 0 steps, so the sync has
  // already changed what LoadFlow reads.
  ASSERT_TRUE(reread.LoadFlow("Main"));
  EXPECT_EQ(reread.FServiceCount(), 0);
}

// After step 1 of six is deleted, the saved steps are numbered 0 to 4, so the element
// TUDSStepModule5 no longer appears.
TEST_F(FlowFile, StepsAreRenumberedAndFlowsFoundByFirstName) {
  TAutoUDSFlow flow(0, path());
  FillAllKinds(flow);
  Save(flow, "A");
  ASSERT_TRUE(flow.DeleteSubStep(1));
  // An index past the end is refused with false.
  EXPECT_FALSE(flow.DeleteSubStep(9));
  Save(flow, "A");
  const std::string text = testsupport::ReadText(path());
  EXPECT_THAT(text, HasSubstr("<TUDSStepModule4 "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("<TUDSStepModule5 ")));
  // A name not in the file gives a new empty flow, and saving it adds B after A in the list of
  // flow names.
  ASSERT_TRUE(flow.LoadFlow("B"));  // created empty, written at the next save
  Save(flow, "B");
  EXPECT_EQ(flow.FlowNames(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(flow.DeleteFlow("A"));
  // The second delete of the same flow fails because A is already gone.
  EXPECT_FALSE(flow.DeleteFlow("A"));
}

// Each case edits one substring of a good file; the load must fail, leave no steps, and report the
// flow, the step index and name, and the element or file at fault.
TEST_F(FlowFile, BadStepsNameTheStepAndLoadNothing) {
  {
    TAutoUDSFlow flow(0, path());
    FillAllKinds(flow);
    Save(flow, "Main");
  }
  const std::string good = testsupport::ReadText(path());
  struct Case {
    const char* name;
    std::string from, to;
    std::string message;
  };
  const Case cases[] = {
      {"required attribute missing", "FDelayTimeMs=\"50\" FMaxRetryTimes=\"2\"",
       "FMaxRetryTimes=\"2\"", "step 0 (Session): element TUDSStepModule0, attribute FDelayTimeMs"},
      {"wrong command element", "<TSeedAndKeyCMD0", "<TDownloadCMD0",
       "step 1 (Unlock): element TDownloadCMD0 does not belong"},
      {"missing data file", "image.hex", "gone.hex", "step 4 (Flash): data file:"},
      {"not a number", "FRoutineID=\"61453\"", "FRoutineID=\"F00D\"",
       "step 3 (Routine): element TRoutineControlCMD0, attribute FRoutineID: 'F00D' is not"},
      {"single command byte missing", "Data1=\"3\"", "", "step 0 (Session): element FSendDatas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    const auto at = text.find(c.from);
    // A case whose text is not found would test nothing, so the edit must find its place first.
    ASSERT_NE(at, std::string::npos);
    // An empty replacement deletes the text outright, as in the case that drops a byte of the
    // single command.
    text.replace(at, c.from.size(), c.to);
    testsupport::WriteText(path(), text);
    TAutoUDSFlow flow(0, path());
    EXPECT_FALSE(flow.LoadFlow("Main"));
    EXPECT_THAT(flow.FLastError, HasSubstr("flow Main, " + c.message));
    EXPECT_EQ(flow.FServiceCount(), 0);
  }
  // A root element other than LomFlashProject is already reported in FLastError by the
  // constructor.
  testsupport::WriteText(path(), "<notaflow/>");
  TAutoUDSFlow broken(0, path());
  EXPECT_THAT(broken.FLastError, HasSubstr("not LomFlashProject"));
}

TEST_F(FlowFile, RecordDefaultsAndLevels) {
  // Levels below 1 give index 0; from 1 upwards the table fits (level - 1) / 2, for example 4
  // gives 1 and 253 gives 126.
  const std::pair<int32_t, int32_t> levels[] = {{-3, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {253, 126}};
  for (const auto& [level, index] : levels) {
    TSeedAndKeyCMD sk;
    sk.SetRealSeedLevel(level);
    EXPECT_EQ(sk.FUISeedLevelIndex, index) << level;
  }
  pugi::xml_document doc;
  pugi::xml_node step = doc.append_child("TUDSStepModule0");
  TTesterPresentCMD tp;
  // An empty tester present element loads the defaults 3E 80 with a 1000 ms period.
  tp.LoadData(step.append_child("TTesterPresentCMD0"));
  EXPECT_EQ(tp.FDatas, (Bytes{0x3E, 0x80}));
  EXPECT_EQ(tp.FPresentPeriodMs, 1000);
  // A download element without lengths gives 4 and 4; a fresh one ends blocks with 37.
  TDownloadCMD d;
  d.iniData(0);
  EXPECT_EQ(d.FUserDefinedTransferExit, "37");
  EXPECT_EQ(d.FEnableEraseBlock, 0);
  EXPECT_EQ(d.FEnableBlockChecksum, 0);
  pugi::xml_node e = step.append_child("TDownloadCMD0");
  e.append_attribute("FReInitialChecksumValue") = "False";
  e.append_attribute("FFinalizeChecksumValue") = "False";
  // Besides the lengths, the byte order of the checksum falls back to Motorola when the element
  // lacks it.
  d.LoadData(e);
  EXPECT_EQ(d.FLengthOfMemoryAddress, 4);
  EXPECT_EQ(d.FLengthOfMemorySize, 4);
  EXPECT_EQ(d.FByteOrderOfChecksum, T_Motorola);
}

// The transport parameters of module 0 are saved and read back: an extended identifier and the
// baud rate must survive.
TEST_F(FlowFile, TransportBlockRoundTrip) {
  TUDSParametor p;
  p.AReqID = 0x18DA10F1;
  p.AReqIDIsStd = false;
  p.ABaudrateKBps = 250;
  ASSERT_TRUE(SaveTPConfiguration(0, p));
  TUDSParametor q;
  ASSERT_TRUE(LoadTPConfiguration(0, q));
  EXPECT_EQ(q.AReqID, 0x18DA10F1u);
  EXPECT_FALSE(q.AReqIDIsStd);
  EXPECT_EQ(q.ABaudrateKBps, 250);
}

}  // namespace
}  // namespace flowtest
