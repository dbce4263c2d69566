// The flow list's logic without a window: the test-case tree and its file, the
// commands with their refusals, the step cells' checks, the cases' variables,
// and a flow built by commands, saved, reopened and run against the simulated
// ECU until the image is in its memory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "fennick/fennick_api.h"
#include "flows/AutoUDSFlow.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/HexData.h"
#include "host/SystemVar.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleFixture.h"
#include "support/TempDir.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/DoipEntity.h"
#include "transport/IsoTpRegistry.h"
#include "ui/FlowEditorController.h"
#include "ui/ModuleController.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using TC = TFlowEditorController;

class FlowEditorTest : public testsupport::ModuleFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    OpenModule(Basic_Normal);
    dir = GetDiagnosticConfigurationDirectory(module->ModuleIndex());
    fs::copy_file(std::string(FENNICK_EXAMPLES_DIR) + "/Diagnostic.LOMC",
                  GetDiagnosticConfigurationFile(module->ModuleIndex()),
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(module->LoadDiagnosticConfiguration(false)) << AllLines();
    UseSimulatedEcuOnCan();
    // Steps are edited with the buses stopped.
    host.AppManager()->DisconnectApplication();
    module->OnApplicationConnected(false);
    editor = std::make_unique<TC>(*module);
  }
  void TearDown() override {
    editor.reset();
    ModuleFixture::TearDown();
  }
  bool RunToEnd() {
    return RunUntilIdle([] { return true; });
  }
  std::string TreeText() { return testsupport::ReadText(editor->TreeFile()); }
  std::shared_ptr<TSystemVar> Var(const std::string& AName) {
    return InternalGetSystemVar(AName, FCategoryName(module->ModuleIndex()), false);
  }
  // The steps' names in their order.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < editor->StepCount(); ++i) out.push_back(editor->StepCellText(i, TC::scName));
    return out;
  }

  std::unique_ptr<TC> editor;
  std::string dir;
};

TEST_F(FlowEditorTest, NewNodesRenameDeleteAndTheTreeFileRoundTrip) {
  // A missing tree file is created empty.
  EXPECT_EQ(fs::path(editor->TreeFile()).filename(), "DiagnosticStruct.json");
  EXPECT_TRUE(fs::exists(editor->TreeFile()));
  EXPECT_TRUE(editor->Root().FChildren.empty());

  TLomTestCase* group = editor->AddTestGroup();
  editor->SetCurrentNode(group);
  TLomTestCase* first = editor->AddTestCase();
  TLomTestCase* second = editor->AddTestCase();
  TLomTestCase* group2 = editor->AddTestGroup();
  struct Expect {
    TLomTestCase* node;
    const char* name;
    const char* type;
  };
  for (const Expect& e : {Expect{group, "Test Group 1", "Test Group"},
                          Expect{first, "Uds Flow 1", "Uds Flow"},
                          Expect{second, "Uds Flow 2", "Uds Flow"},
                          Expect{group2, "Test Group 2", "Test Group"}}) {
    EXPECT_EQ(editor->TreeCellText(*e.node, TC::tcName), e.name);
    EXPECT_EQ(editor->TreeCellText(*e.node, TC::tcType), e.type);
    EXPECT_EQ(editor->TreeCellText(*e.node, TC::tcSel), "Checked");
    EXPECT_EQ(editor->TreeCellText(*e.node, TC::tcReg), "False");
    // "s" and hex digits: a valid element name of the flow file.
    EXPECT_TRUE(std::regex_match(e.node->FIdentifier, std::regex("s[0-9A-F]{32}")))
        << e.node->FIdentifier;
  }
  EXPECT_EQ(first->FParent, group);
  EXPECT_EQ(group2->FParent, group);  // the current node's group takes new nodes
  EXPECT_EQ(editor->CurrentCase(), second);  // a new case becomes the current one

  // Rename: a used name is refused, the GUID stays.
  const std::string guid = second->FIdentifier;
  const TEditResult dup = editor->RenameNode(*second, "Uds Flow 1");
  EXPECT_FALSE(dup);
  EXPECT_EQ(dup.FMessage, "Uds Flow 1 is existing!");
  ASSERT_TRUE(editor->RenameNode(*second, "Flash"));
  EXPECT_EQ(second->FIdentifier, guid);

  // Registered variables follow the case and go with it.
  ASSERT_TRUE(editor->RegisterCaseVars(*second, true));
  EXPECT_TRUE(Var("Flash_Start"));
  EXPECT_TRUE(Var("Flash_Result"));
  ASSERT_TRUE(editor->AddStep(ENUM_CMD_SINGLE));
  ASSERT_TRUE(editor->Save());
  const std::string saved = TreeText();
  EXPECT_NE(saved.find("\"REG\": \"True\""), std::string::npos) << saved;

  // Reopened, the tree is the same and is written back byte for byte; the case
  // marked REG has its variables again.
  editor.reset();
  InternalUnregSystemVar(FCategoryName(module->ModuleIndex()), "Flash_Start");
  editor = std::make_unique<TC>(*module);
  EXPECT_TRUE(Var("Flash_Start"));
  ASSERT_NE(editor->FindByName("Flash"), nullptr);
  EXPECT_EQ(editor->FindByName("Flash")->FIdentifier, guid);
  EXPECT_EQ(editor->CurrentCase(), editor->FindByName("Flash"));  // the flow file's current flow
  EXPECT_EQ(editor->StepCount(), 1);
  ASSERT_TRUE(editor->Save());
  EXPECT_EQ(TreeText(), saved);

  // Deleting the case removes its variables and its flow element; a neighbour
  // is selected.
  TLomTestCase* flash = editor->FindByName("Flash");
  TLomTestCase* next = editor->DeleteNodes({flash});
  EXPECT_EQ(next, editor->FindByName("Test Group 2"));
  EXPECT_FALSE(Var("Flash_Start"));
  EXPECT_FALSE(Var("Flash_Result"));
  const auto names = module->Flow().FlowNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), guid), names.end());
  EXPECT_EQ(editor->CurrentCase(), nullptr);

  ClearLines();
  EXPECT_TRUE(editor->DeleteAll());
  EXPECT_TRUE(editor->Root().FChildren.empty());
  EXPECT_TRUE(Logged("Test cases cleared"));
  // The counters start again.
  EXPECT_EQ(editor->AddTestCase()->FTestCaseName, "Uds Flow 1");
}

TEST_F(FlowEditorTest, TreeFilesOfOtherFormsAndDamagedOnes) {
  const std::string json = dir + "DiagnosticStruct.json";
  const std::string jason = dir + "DiagnosticStruct.jason";
  auto write = [](const std::string& APath, const std::string& AText) {
    std::ofstream(APath, std::ios::binary | std::ios::trunc) << AText;
  };
  // The older name wins when it exists; a flow of the flow file that no case
  // names joins the root.
  TAutoUDSFlow& flow = module->Flow();
  ASSERT_TRUE(flow.LoadFlow("Loose"));
  flow.SyncFlowData();
  ASSERT_TRUE(flow.SaveData());
  write(jason,
        R"({"Items":[{"Name":"G","Type":0,"GUID":"sA","SEL":"Checked","REG":"False","Items":[)"
        R"({"Name":"C","Type":1,"GUID":"sB","SEL":"Unchecked","REG":"False"}]}]})");
  ASSERT_TRUE(editor->LoadTree());
  EXPECT_EQ(editor->TreeFile(), jason);
  ASSERT_EQ(editor->Root().FChildren.size(), 2u);
  EXPECT_EQ(editor->Root().FChildren[0]->FChildren[0]->FTestCaseName, "C");
  EXPECT_FALSE(editor->Root().FChildren[0]->FChildren[0]->FSelected);
  EXPECT_EQ(editor->Root().FChildren[1]->FTestCaseName, "Loose");
  EXPECT_EQ(editor->Root().FChildren[1]->FIdentifier, "Loose");
  fs::remove(jason);

  std::string deep = R"({"Items":[)";
  for (int i = 0; i < 100; ++i) deep += R"({"Name":"n","Type":0,"GUID":"sX","Items":[)";
  for (int i = 0; i < 100; ++i) deep += "]}";
  deep += "]}";
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"not JSON", "{\"Items\": [", "parse error"},
      {"unknown type", R"({"Items":[{"Name":"x","Type":5}]})", "\"Type\" is not 0 or 1"},
      {"items not an array", R"({"Items":{}})", "\"Items\" is not an array"},
      {"name not a text", R"({"Items":[{"Name":3,"Type":1}]})", "\"Name\" is not a text"},
      {"nested too deep", deep, "nested deeper than 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(json, c.text);
    ClearLines();
    EXPECT_FALSE(editor->LoadTree());
    EXPECT_TRUE(Logged(c.why, LVL_ERROR)) << AllLines();
    // The file is kept aside before anything is written over it; the flows of
    // the flow file still show as cases.
    EXPECT_EQ(testsupport::ReadText(json + ".bak"), c.text);
    ASSERT_EQ(editor->Root().FChildren.size(), 1u);
    EXPECT_EQ(editor->Root().FChildren[0]->FTestCaseName, "Loose");
  }
  // A GUID that cannot name an element, or a repeated one, gets a fresh one.
  write(json, R"({"Items":[{"Name":"a","Type":1,"GUID":"1 bad"},{"Name":"b","Type":1,"GUID":"sQ"},)"
              R"({"Name":"c","Type":1,"GUID":"sQ"}]})");
  ASSERT_TRUE(editor->LoadTree());
  const auto& items = editor->Root().FChildren;
  EXPECT_NE(items[0]->FIdentifier, "1 bad");
  EXPECT_EQ(items[1]->FIdentifier, "sQ");
  EXPECT_NE(items[2]->FIdentifier, "sQ");
  EXPECT_TRUE(editor->Modified());
}

TEST_F(FlowEditorTest, StepCommandsAndTheirRefusals) {
  ClearLines();
  EXPECT_EQ(editor->AddStep(ENUM_CMD_SINGLE).FMessage, TC::kNoCase);
  editor->AddTestCase();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(editor->AddStep(ENUM_CMD_SINGLE));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Service0", "Service1", "Service2", "Service3",
                                               "Service4"}));
  // Only adjacent rows move.
  EXPECT_EQ(editor->MoveSteps({0, 2}, 4).FMessage, TC::kNotAdjacent);
  ASSERT_TRUE(editor->MoveSteps({1, 2}, 5));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Service0", "Service3", "Service4", "Service1",
                                               "Service2"}));
  ASSERT_TRUE(editor->MoveSteps({3}, 0));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Service1", "Service0", "Service3", "Service4",
                                               "Service2"}));
  ASSERT_TRUE(editor->DeleteStep(4));
  EXPECT_EQ(editor->StepCount(), 4);

  // Each cell checks its text.
  struct Cell {
    int32_t column;
    const char* text;
    const char* refusal;  // nullptr: accepted
    const char* shown;    // the cell afterwards (accepted)
  };
  const Cell cells[] = {
      {TC::scRequest, "10 0G", TC::kRequestHint, nullptr},
      {TC::scRequest, "1003", nullptr, "10 03 "},
      {TC::scResponse, "5003", nullptr, "Has Response:50 03 "},
      {TC::scResponse, "50 xx", nullptr, "Has Response:50 xx "},
      {TC::scResponse, "No Response", nullptr, "No Response"},
      {TC::scResponse, "zz", TC::kRequestHint, nullptr},
      {TC::scDelay, "-1", TC::kDelayHint, nullptr},
      {TC::scDelay, "ten", TC::kDelayHint, nullptr},
      {TC::scDelay, "250", nullptr, "250"},
      {TC::scAddressing, "Functional", nullptr, "Functional"},
      {TC::scEnabled, "False", nullptr, "False"},
      {TC::scName, "  ", "Please input a valid name", nullptr},
      {TC::scName, "Session", nullptr, "Session"},
      {TC::scCommand, "Bogus", "Unknown command type: Bogus", nullptr},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(std::string(c.text));
    const TEditResult r = editor->SetStepCell(0, c.column, c.text);
    if (c.refusal != nullptr) {
      EXPECT_FALSE(r);
      EXPECT_EQ(r.FMessage, c.refusal);
    } else {
      ASSERT_TRUE(r) << r.FMessage;
      EXPECT_EQ(editor->StepCellText(0, c.column), c.shown);
    }
  }
  // Seed-and-key and tester-present steps take their own texts.
  ASSERT_TRUE(editor->SetStepCell(1, TC::scCommand, "SeedAndKey"));
  EXPECT_EQ(editor->CellChoices(1, TC::scRequest).size(), 127u);
  ASSERT_TRUE(editor->SetStepCell(1, TC::scRequest, "Seed Level:3 Key Level:4"));
  EXPECT_EQ(editor->Step(1)->FSeedKeyPara.GetRealSeedLevel(), 3);
  EXPECT_EQ(editor->SetStepCell(1, TC::scRequest, "2").FMessage, TC::kSeedServiceHint);
  ASSERT_TRUE(editor->SetStepCell(2, TC::scCommand, "TesterPresent"));
  EXPECT_EQ(editor->SetStepCell(2, TC::scRequest, "3E 8Z").FMessage, TC::kTesterPresentHint);
  ASSERT_TRUE(editor->SetStepCell(2, TC::scRequest, "3E80"));
  EXPECT_EQ(editor->StepCellText(2, TC::scRequest), "3E 80");
  EXPECT_EQ(editor->SetTesterPresentPeriod(2, "0").FMessage, TC::kPeriodHint);
  // A configured seed request is taken with its key service; a key service alone is not.
  ASSERT_TRUE(editor->SetStepCell(3, TC::scCommand, "SelectConfig"));
  EXPECT_EQ(editor->SetStepCell(3, TC::scRequest, "Send key level 2").FMessage,
            TC::kSeedServiceHint);
  ASSERT_TRUE(editor->SetStepCell(3, TC::scRequest, "Request seed level 1"));
  EXPECT_EQ(editor->Step(3)->FExecuteCMDType, ENUM_CMD_SEED_AND_KEY);
  ASSERT_TRUE(editor->SetStepCell(3, TC::scRequest, "Read VIN"));
  EXPECT_EQ(editor->StepCellText(3, TC::scRequest), "22 f1 90 ");

  // Retries, failure handling and LIN timing of a step.
  EXPECT_EQ(editor->SetRetry(0, "many", false).FMessage, "Please input valid integer retry times");
  ASSERT_TRUE(editor->SetRetry(0, "2", true));
  EXPECT_EQ(editor->StepCellText(0, TC::scProperty), "[Retry:2][Continue]");
  EXPECT_EQ(editor->SetLinValues(0, true, "x", "50", "3").FMessage,
            "Please input valid integer interval(ms)");
  EXPECT_EQ(editor->SetLinValues(0, true, "40", "50", "-1").FMessage,
            "Please input valid integer retry times");
  ASSERT_TRUE(editor->SetLinValues(0, true, "40", "50", "3"));
  EXPECT_TRUE(editor->Step(0)->FLIN_UserPara);
  EXPECT_EQ(editor->Step(0)->FLIN_ResponseInterval, 50);

  editor->SetAllEnabled(false);
  for (int32_t i = 0; i < editor->StepCount(); ++i) EXPECT_EQ(editor->StepCellText(i, TC::scEnabled), "False");

  // Locked, or with the buses running, nothing changes.
  ASSERT_TRUE(editor->SetLocked(true));
  EXPECT_EQ(editor->MoveSteps({0}, 2).FMessage, TC::kDragLocked);
  EXPECT_FALSE(editor->SetStepCell(0, TC::scDelay, "5"));
  ASSERT_TRUE(editor->SetLocked(false));
  host.AppManager()->ConnectApplication();
  EXPECT_EQ(editor->AddStep(ENUM_CMD_SINGLE).FMessage, TC::kEditConnected);
  EXPECT_EQ(editor->SetLocked(false).FMessage, TC::kEditConnected);
  EXPECT_EQ(editor->StepCount(), 4);
}

TEST_F(FlowEditorTest, SwitchingWhileRunningIsRefusedAndAStartVariableStartsTheFlow) {
  TLomTestCase* a = editor->AddTestCase();
  ASSERT_TRUE(editor->AddStep(ENUM_CMD_SINGLE));
  ASSERT_TRUE(editor->SetStepCell(0, TC::scRequest, "10 03"));
  ASSERT_TRUE(editor->SetStepCell(0, TC::scResponse, "50 03"));
  TLomTestCase* b = editor->AddTestCase();
  ASSERT_TRUE(editor->SwitchToCase(*a));
  ASSERT_TRUE(editor->RegisterCaseVars(*a, true));

  // Writing 0 does nothing; a value above 0 starts the case's flow.
  Var("Uds Flow 1_Start")->SetInt(0);
  host.Loop().RunPending();
  EXPECT_FALSE(module->Executor()->FIsBusy());
  ASSERT_TRUE(editor->SwitchToCase(*b));
  Var("Uds Flow 1_Start")->SetInt(1);
  host.Loop().RunPending();
  EXPECT_EQ(editor->CurrentCase(), a);
  ASSERT_TRUE(module->Executor()->FIsBusy()) << AllLines();
  ClearLines();
  const TEditResult refused = editor->SwitchToCase(*b);
  EXPECT_EQ(refused.FMessage, TC::kSwitchRefused);
  EXPECT_EQ(editor->CurrentCase(), a);
  EXPECT_FALSE(editor->DeleteNodes({a}));
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_EQ(editor->StepCellText(0, TC::scResult), "Passed");
  EXPECT_EQ(editor->StepCellText(0, TC::scAnswer), "50 03 00 32 01 F4");
  EXPECT_EQ(Var("Uds Flow 1_Result")->GetInt(), 2);
  EXPECT_EQ(a->FExcutionCount, 1);
  // The run's report lies beside the flow file.
  EXPECT_TRUE(fs::exists(editor->ReportFile(*a, true)));
  EXPECT_NE(testsupport::ReadText(editor->ReportFile(*a, false)).find("Passed"), std::string::npos);
}

// A flash flow built by the editor's commands, saved, reopened and run: the
// image ends up in the ECU's memory byte for byte. On CAN against the
// simulated ECU on the bus, on DoIP against a simulated entity on loopback.
class FlowEditorE2E : public FlowEditorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FlowEditorE2E, AFlowBuiltByCommandsIsSavedReopenedAndFlashesTheEcu) {
  const bool doip = GetParam();
  testsupport::TempDir outside;
  THexDataBlockList image;
  image.FBlocks.emplace_back(0x4000, Bytes(700, 0x5A));
  image.FBlocks.emplace_back(0x9000, Bytes(300, 0xA5));
  std::string error;
  const std::string hex = outside / "image.hex";
  ASSERT_EQ(host.HexDataFileParser()->SaveBlockListToFile(hex, image, &error), HEX_LOAD_OK) << error;

  TLomTestCase* flash = editor->AddTestCase();
  ASSERT_TRUE(editor->RenameNode(*flash, "Flash ECU"));
  const auto add = [&](int32_t AKind) {
    EXPECT_TRUE(editor->AddStep(AKind));
    return editor->StepCount() - 1;
  };
  int32_t row = add(ENUM_CMD_SINGLE);
  ASSERT_TRUE(editor->SetStepCell(row, TC::scRequest, "10 02"));
  ASSERT_TRUE(editor->SetStepCell(row, TC::scResponse, "50 02"));
  row = add(ENUM_CMD_SEED_AND_KEY);
  ASSERT_TRUE(editor->SetStepCell(row, TC::scRequest, "Seed Level:1 Key Level:2"));
  ClearLines();
  ASSERT_TRUE(editor->SetSeedKeyLibrary(row, FENNICK_KEY_LIBRARY));
  EXPECT_TRUE(Logged("SeedKey dll file loaded", LVL_OK));
  row = add(ENUM_CMD_DOWNLOAD_FILE);
  EXPECT_FALSE(editor->SetDataFile(row, outside / "missing.hex"));
  ASSERT_TRUE(editor->SetDataFile(row, hex));
  EXPECT_TRUE(Logged("Load Hex file success", LVL_OK));
  editor->Step(row)->FDownloadDataPara.FEnableEraseBlock = 2;
  editor->Step(row)->FDownloadDataPara.FExpectedResponseString = "00";
  row = add(ENUM_CMD_SINGLE);
  ASSERT_TRUE(editor->SetStepCell(row, TC::scRequest, "11 01"));
  ASSERT_TRUE(editor->SetStepCell(row, TC::scResponse, "51 01"));
  for (int32_t i = 0; i < editor->StepCount(); ++i) {
    ASSERT_TRUE(editor->SetStepCell(i, TC::scDelay, "1"));
  }
  ASSERT_TRUE(editor->Save());

  // Reopened from the files.
  editor.reset();
  ASSERT_TRUE(module->ReloadFlow());
  editor = std::make_unique<TC>(*module);
  TLomTestCase* again = editor->FindByName("Flash ECU");
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(editor->SwitchToCase(*again));
  ASSERT_EQ(editor->StepCount(), 4);
  EXPECT_EQ(editor->StepCellText(2, TC::scRequest), "image.hex");

  ClearLines();
  if (doip) {
    // The buses run, then the DUT connection activates routing.
    UseSimulatedEntityOnDoip();
    ASSERT_TRUE(editor->Start()) << AllLines();
  } else {
    // Start connects the application first.
    ASSERT_TRUE(editor->Start()) << AllLines();
    EXPECT_TRUE(Logged("Connect application first", LVL_WARNING));
    EXPECT_TRUE(Logged("Connect application successfully", LVL_OK));
  }
  EXPECT_EQ(editor->SetStepCell(0, TC::scDelay, "2").FMessage, TC::kBusy);
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_EQ(module->Executor()->Outcome(), TFlowOutcome::Completed) << AllLines();
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(editor->StepCellText(i, TC::scResult), "Passed") << i;
  EXPECT_NE(editor->StepCellText(2, TC::scTime), "");
  EXPECT_EQ(Ecu().ReadMemory(0x4000, 700), std::optional<Bytes>(Bytes(700, 0x5A)));
  EXPECT_EQ(Ecu().ReadMemory(0x9000, 300), std::optional<Bytes>(Bytes(300, 0xA5)));
}

INSTANTIATE_TEST_SUITE_P(Buses, FlowEditorE2E, ::testing::Values(false, true),
                         [](const auto& AInfo) { return AInfo.param ? "doip" : "can"; });

// A cyclic flow runs its count of times, and "Real Run Time" counts the runs.
TEST_F(FlowEditorTest, ACyclicFlowCountsItsRuns) {
  editor->AddTestCase();
  ASSERT_TRUE(editor->AddStep(ENUM_CMD_SINGLE));
  ASSERT_TRUE(editor->SetStepCell(0, TC::scRequest, "3E 00"));
  ASSERT_TRUE(editor->SetStepCell(0, TC::scResponse, "7E 00"));
  ASSERT_TRUE(editor->SetStepCell(0, TC::scDelay, "1"));
  EXPECT_EQ(editor->SetCyclic(true, "0").FMessage, "Please input valid integer cyclic times");
  ASSERT_TRUE(editor->SetCyclic(true, "3"));
  ASSERT_TRUE(editor->Start()) << AllLines();
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_EQ(module->Executor()->Outcome(), TFlowOutcome::Completed) << AllLines();
  EXPECT_EQ(editor->RunTimeText(), "Real Run Time: 3");
  TFlowStepRecord r;
  ASSERT_TRUE(module->LastReport().Step(0, r));
  EXPECT_EQ(r.FCommands.at(0).FAttempts, 3);
}

}  // namespace
