// The protocol page's logic without a window: the transport grid's rows by bus and
// the checks and messages of each edit, duplicate identifiers between modules, the
// service grid, and the page's system variables changing a running module (checked
// on the bus against the simulated ECU).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/SystemVar.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"
#include "tools/ecusim/CanEcu.h"
#include "transport/IsoTpRegistry.h"
#include "ui/ModuleController.h"
#include "ui/ProtocolController.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets one module with its transport page; a second module and page, and the simulated
// ECU, are added by the tests that need them.
class ProtocolControllerTest : public testsupport::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    module = Open();
    page = std::make_unique<TTPProtocolController>(*module);
  }
  // Pages are released before the modules they were built on, then one loop turn runs what was
  // queued, then the global registries are emptied so the next test starts again at index 0.
  void TearDown() override {
    page.reset();
    other.reset();
    module.reset();
    otherModule.reset();
    ecu.reset();
    host.Loop().RunPending();
    FreeAllFormDataModules();
    lomdiag_delete_all();
    iso_can_tp_delete_all();
    HostFixture::TearDown();
  }
  // EXPECT rather than ASSERT, since the helper returns a value; one loop turn lets the load's
  // queued work run.
  std::unique_ptr<TModuleController> Open() {
    auto m = std::make_unique<TModuleController>(Basic_Normal, &host.Loop());
    EXPECT_TRUE(m->LoadIni()) << AllLines();
    host.Loop().RunPending();
    return m;
  }
  T_TP_Para& Tp() { return *module->DataManager()->FTPPara; }
  // Returns the page's current text for the row, or "(no row)" when the current bus has no such
  // row, so a comparison fails visibly.
  std::string Value(const std::string& ARow) {
    for (const TPropertyRow& r : page->Rows()) {
      if (r.FName == ARow) return r.FValue;
    }
    return "(no row)";
  }
  std::shared_ptr<TSystemVar> Var(const std::string& AName) {
    return host.SystemVars().FindVar(module->Category() + "." + AName);
  }
  void Pump() {
    for (int i = 0; i < 3; ++i) host.Loop().RunPending();
  }

  std::unique_ptr<TModuleController> module, otherModule;
  std::unique_ptr<TTPProtocolController> page, other;
  std::unique_ptr<ecusim::CanEcu> ecu;
};

TEST_F(ProtocolControllerTest, RowsFollowTheBus) {
  struct Case {
    const char* bus;
    std::vector<std::string> names;
  };
  // CAN and CANFD show the same seventeen rows; LIN has four and Ethernet ten.
  const Case cases[] = {
      {"CAN",
       {"Bus Type", "Channel", "Request Id", "Request Id Type", "Response Id", "Response Id Type",
        "Functional Id", "Functional Id Type", "Filled Byte(T)", "ST Min(R)", "User Define ST Min(T)",
        "ST Min(T)", "Block Size(T)", "FC Delay(T)", "FD Max DLC", "FD BRS", "Max Length"}},
      {"LIN", {"Bus Type", "Channel", "NAD", "Run With Normal Table"}},
      {"Ethernet",
       {"Bus Type", "Channel", "IP Address Mask", "DUT IP", "DUT Port", "Tester IP", "Tester Port",
        "Request ID", "Response ID", "Functional ID"}},
      {"CANFD",
       {"Bus Type", "Channel", "Request Id", "Request Id Type", "Response Id", "Response Id Type",
        "Functional Id", "Functional Id Type", "Filled Byte(T)", "ST Min(R)", "User Define ST Min(T)",
        "ST Min(T)", "Block Size(T)", "FC Delay(T)", "FD Max DLC", "FD BRS", "Max Length"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(page->SetValue("Bus Type", c.bus)) << c.bus;
    std::vector<std::string> names;
    for (const TPropertyRow& r : page->Rows()) {
      names.push_back(r.FName);
      EXPECT_FALSE(r.FComment.empty()) << r.FName;
      // Every choice row's value must be one of its own choices.
      if (r.FEditor == TPropertyRow::edChoice) {
        EXPECT_NE(std::find(r.FChoices.begin(), r.FChoices.end(), r.FValue), r.FChoices.end())
            << r.FName << " = " << r.FValue;
      }
    }
    EXPECT_EQ(names, c.names) << c.bus;
    EXPECT_EQ(Value("Bus Type"), c.bus);
  }
  // The loop ended on CANFD, which is stored as bus type 1; an unknown bus name is refused.
  EXPECT_EQ(Tp().FBusType, 1);
  EXPECT_FALSE(page->SetValue("Bus Type", "FlexRay"));
}

TEST_F(ProtocolControllerTest, EditsAreCheckedAndRefusalsKeepTheOldValue) {
  // The cases run in order, and each refused edit must leave the value of the last accepted one.
  Tp().FRequestID = 0x700;
  struct Case {
    const char* row;
    const char* text;
    const char* message;  // empty: accepted
    const char* shown;    // the row's value afterwards
  };
  const Case cases[] = {
      // Identifiers are always hexadecimal.
      {"Request Id", "0", "", "0x0"},
      {"Request Id", "7E0", "", "0x7e0"},
      {"Request Id", "0x7E1", "", "0x7e1"},
      {"Request Id", "xyz", "Request ID is invalid", "0x7e1"},
      {"Request Id", "", "Can not support null value", "0x7e1"},
      {"Request Id", "123456789", "Request ID is invalid", "0x7e1"},
      {"Response Id", "7g8", "Response ID is invalid", "0x1"},
      {"Functional Id", "-1", "Function ID is invalid", "0x2"},
      {"Request Id Type", "Mixed", "Please select valid id type", "Standard"},
      {"Request Id Type", "Extended", "", "Extended"},
      {"Channel", "Channel 99", "Should select channel from channel list", "Channel 1"},
      {"Channel", "Channel 3", "", "Channel 3"},
      {"Filled Byte(T)", "CC", "", "0xcc"},
      {"Filled Byte(T)", "1FF", "Filled Byte is invalid", "0xcc"},
      {"ST Min(R)", "20", "", "20"},
      {"ST Min(R)", "256", "ST Min Value is invalid", "20"},
      {"ST Min(T)", "x", "ST Min Value invalid", "0"},
      {"Block Size(T)", "-2", "Block size is invalid", "0"},
      {"FC Delay(T)", "1.5", "FC Delay value is invalid", "10"},
      {"Max Length", "99999999999", "Max length is invalid", "4095"},
      {"Max Length", "10241", "Max length is invalid", "4095"},
      {"Max Length", "0", "Max length is invalid", "4095"},
      {"Max Length", "10240", "", "10240"},
      {"FD Max DLC", "[10]16 Bytes", "", "[10]16 Bytes"},
      {"FD Max DLC", "7", "Max length of FD Frame is invalid", "[10]16 Bytes"},
      {"FD BRS", "True", "", "True"},
      {"User Define ST Min(T)", "maybe", "Please select True or False", "False"},
  };
  for (const Case& c : cases) {
    ClearLines();
    const TEditResult r = page->SetValue(c.row, c.text);
    SCOPED_TRACE(std::string(c.row) + " <- '" + c.text + "'");
    // The message is empty exactly when the edit was accepted; every refusal is also logged at
    // level 1.
    EXPECT_EQ(r.FAccepted, *c.message == '\0');
    EXPECT_EQ(r.FMessage, c.message);
    if (*c.message != '\0') {
      EXPECT_TRUE(Logged(c.message, 1)) << AllLines();
    }
    EXPECT_EQ(Value(c.row), c.shown);
  }
  EXPECT_EQ(Tp().FRequestID, 0x7E1);
  EXPECT_EQ(Tp().FChn, 2);
  EXPECT_EQ(Tp().FFilledByte, 0xCC);
  EXPECT_EQ(Tp().FFDMaxDLC, 10);
  // Accepted edits mark the project as modified.
  EXPECT_TRUE(host.IsProjectModified());
}

TEST_F(ProtocolControllerTest, LinAndEthernetRows) {
  ASSERT_TRUE(page->SetValue("Bus Type", "LIN"));
  // "134" is read as hex 0x134, so it is stored as 0x34.
  EXPECT_TRUE(page->SetValue("NAD", "134"));  // modulo 256
  EXPECT_EQ(Value("NAD"), "0x34");
  EXPECT_EQ(page->SetValue("NAD", "zz").FMessage, "NAD is invalid");
  EXPECT_TRUE(page->SetValue("Run With Normal Table", "True"));
  EXPECT_TRUE(Tp().FDiagRunWithNormalScheduleTable);

  ASSERT_TRUE(page->SetValue("Bus Type", "Ethernet"));
  EXPECT_TRUE(page->SetValue("DUT IP", "10.0.0.5"));
  EXPECT_EQ(Tp().FDUTIP, "10.0.0.5");
  // 70000 does not fit a 16-bit port.
  EXPECT_EQ(page->SetValue("DUT Port", "70000").FMessage, "DUT Port is invalid");
  EXPECT_EQ(page->SetValue("Tester Port", "abc").FMessage, "Tester Port is invalid");
  EXPECT_TRUE(page->SetValue("Request ID", "E80"));
  // Ethernet identifiers are shown with four hex digits, so 0xE80 reads "0x0e80"; "10000" is hex
  // 0x10000, which does not fit in them.
  EXPECT_EQ(Value("Request ID"), "0x0e80");
  EXPECT_EQ(page->SetValue("Response ID", "10000").FMessage, "Response ID is invalid");
  EXPECT_EQ(page->SetValue("Functional ID", "q").FMessage, "Functional Request ID is invalid");
}

TEST_F(ProtocolControllerTest, AnotherModulesIdentifiersAreRefused) {
  const std::string duplicate =
      "Duplicate transport layer parameters are not allowed, please check the configuration";
  otherModule = Open();
  // The fixture's module holds index 0, so the new one gets 1.
  ASSERT_EQ(otherModule->ModuleIndex(), 1);
  other = std::make_unique<TTPProtocolController>(*otherModule);
  // Both modules start on the same default identifiers: each edit checks only the
  // identifier it changes, so either can move away.
  ASSERT_TRUE(page->SetValue("Request Id", "7E0"));
  ASSERT_TRUE(page->SetValue("Response Id", "7E8"));
  // Same bus, channel and type: refused; extended, or on another channel: a different bus.
  EXPECT_EQ(other->SetValue("Request Id", "0x7E0").FMessage, duplicate);
  EXPECT_EQ(other->SetValue("Response Id", "7E8").FMessage, duplicate);
  ASSERT_TRUE(other->SetValue("Request Id Type", "Extended"));
  EXPECT_TRUE(other->SetValue("Request Id", "7E0"));
  // Switching back to Standard would give the same identifier on the same channel as the first
  // module, so it is refused.
  EXPECT_EQ(other->SetValue("Request Id Type", "Standard").FMessage, duplicate);
  ASSERT_TRUE(other->SetValue("Channel", "Channel 2"));
  EXPECT_TRUE(other->SetValue("Request Id Type", "Standard"));
  // The request identifier is already standard 7E0, so moving back to channel 1 would collide.
  EXPECT_EQ(other->SetValue("Channel", "Channel 1").FMessage, duplicate);
  // Functional requests reach every ECU: modules share their functional identifier.
  EXPECT_TRUE(page->SetValue("Functional Id", "7DF"));
  EXPECT_TRUE(other->SetValue("Functional Id", "7DF"));
  // A closed module's identifiers are free again.
  page.reset();
  EXPECT_TRUE(other->SetValue("Channel", "Channel 1"));
}

TEST_F(ProtocolControllerTest, ServiceGridTakesSignedMilliseconds) {
  TServiceProtocolController service(*module);
  struct Case {
    const char* row;
    const char* text;
    const char* message;
  };
  // Values are signed decimal milliseconds, so -1 is accepted. Exponent notation, text, empty
  // input and numbers beyond the field's range are refused.
  const Case cases[] = {
      {"P2 Timeout", "150", ""},           {"P2 Timeout", "1e3", "P2 Timeout is invalid"},
      {"P2 Extended", "-1", ""},           {"P2 Extended", "", "Can not support null value"},
      {"S3 Client Time", "x", "S3 Client Time is invalid"},
      {"S3 Server Time", "99999999999", "S3 Server Time is invalid"},
  };
  for (const Case& c : cases) {
    const TEditResult r = service.SetValue(c.row, c.text);
    EXPECT_EQ(r.FMessage, c.message) << c.row << " <- " << c.text;
  }
  EXPECT_EQ(module->DataManager()->FServicePara->FP2Timeout, 150);
  EXPECT_EQ(module->DataManager()->FServicePara->FP2Extended, -1);
  // The service grid has four rows.
  EXPECT_EQ(service.Rows().size(), 4u);
}

TEST_F(ProtocolControllerTest, VariablesRefuseWhatTheyCannotTakeAndChangeTheRunningModule) {
  // The module starts on identifiers nothing answers.
  Tp().FRequestID = 0x700;
  Tp().FResponseID = 0x708;
  ASSERT_TRUE(module->UpdateServicePara());
  // The page is rebuilt after the parameters changed, so its variables start from 0x700 and 0x708.
  page.reset();
  page = std::make_unique<TTPProtocolController>(*module);
  ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
  auto req = Var("ReqID");
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->GetInt(), 0x700);
  EXPECT_EQ(Var("Chn")->GetInt(), 0);
  EXPECT_EQ(Var("FilledByte")->GetInt(), Tp().FFilledByte);

  // Refused values: the variable shows the configuration again.
  struct Case {
    const char* name;
    int64_t value;
    int64_t after;
  };
  // Each refused value must be set back by the loop to the configuration's value: BusType to 0,
  // ReqID to 0x700, ReqIDType to 0, Chn to 0.
  const Case refused[] = {{"BusType", 3, 0}, {"ReqID", -1, 0x700}, {"ReqIDType", 2, 0},
                          {"Chn", -1, 0}};
  for (const Case& c : refused) {
    Var(c.name)->SetInt(c.value);
    Pump();
    EXPECT_EQ(Var(c.name)->GetInt(), c.after) << c.name;
  }
  EXPECT_EQ(Tp().FBusType, 0);
  EXPECT_EQ(Tp().FRequestID, 0x700);

  // Accepted: the running module sends on the new identifiers and the ECU answers.
  const int32_t h = module->UDSHandle();
  uint8_t session[] = {0x10, 0x03};
  uint8_t answer[64];
  int32_t size = sizeof answer;
  // A 100 ms P2 keeps the unanswered request short. It fails because the ECU listens on 7E0, not
  // 0x700.
  lomdiag_set_p2_timeout(h, 100);
  EXPECT_NE(lomtp_can_request_and_get_response(h, session, 2, answer, &size), 0);
  req->SetInt(0x7E0);
  Var("ResID")->SetInt(0x7E8);
  // 0x155 keeps only its low byte, 0x55.
  Var("FilledByte")->SetInt(0x155);  // its low byte
  Pump();
  EXPECT_EQ(Tp().FRequestID, 0x7E0);
  EXPECT_EQ(Tp().FResponseID, 0x7E8);
  EXPECT_EQ(Tp().FFilledByte, 0x55);
  size = sizeof answer;
  ASSERT_EQ(lomtp_can_request_and_get_response(h, session, 2, answer, &size), 0) << AllLines();
  // 50 03 is the ECU's positive answer to the 10 03 session request sent on the new identifiers.
  EXPECT_EQ(Bytes(answer, answer + 2), (Bytes{0x50, 0x03}));
  // The page's row follows the variable too.
  EXPECT_EQ(Value("Request Id"), "0x7e0");
}

TEST_F(ProtocolControllerTest, VariablesWaitWhileAFlowRuns) {
  Tp().FRequestID = 0x700;
  host.Loop().RunPending();
  TUDSStepModule step;
  step.IniData(0, 0, ENUM_CMD_SINGLE);
  step.FStepName = "Wait";
  const Bytes req{0x22, 0xF1, 0x90}, expected{0x62, 0xF1, 0x90};
  step.FSingleCommandPara.UpdateData(req.data(), 3, expected.data(), 3, nullptr, 0, true);
  TUDSAppLayer& ex = *module->Executor();
  // A 2 s P2 with no ECU keeps the step waiting, so the flow is still running when the variable is
  // set.
  lomdiag_set_p2_timeout(module->UDSHandle(), 2000);
  ASSERT_TRUE(ex.RegisterUDSCommand("", &step, &TUDSAppLayer::ExecuteSingleCommand, {}, 0));
  ex.StartTest();
  // The wait is bounded at about 1 s (200 turns of 5 ms).
  for (int i = 0; i < 200 && ex.GetServiceState() != ENUM_EXCUTING; ++i) {
    host.Loop().RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ex.GetServiceState(), ENUM_EXCUTING);
  ClearLines();
  // The channel change is refused at level 2 while the flow runs, and FChn stays 0.
  Var("Chn")->SetInt(4);
  Pump();
  EXPECT_TRUE(Logged("There are already diagnostic services running", 2));
  EXPECT_EQ(Tp().FChn, 0);
  ex.StopTest();
  // The wait for the stopped flow to finish is bounded at about 3 s before teardown.
  for (int i = 0; i < 600 && ex.FIsBusy(); ++i) {
    host.Loop().RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(ProtocolControllerTest, DatabaseBarLoadsAFileOffTheMainThreadAndAppliesAVariant) {
  auto db = std::make_unique<TModuleController>(PDX_ODX_CDD, &host.Loop());
  ASSERT_TRUE(db->LoadIni()) << AllLines();
  TDatabaseController bar(*db);
  // Load returns at once, and the callback reports the result later through the loop; result stays
  // -1 until then. The wait is bounded at about 30 s.
  auto loadAndWait = [&](const std::string& APath) {
    int result = -1;
    EXPECT_TRUE(bar.Load(APath, [&](bool ALoaded) { result = ALoaded ? 1 : 0; }));
    // A second Load while the first is running is refused.
    EXPECT_FALSE(bar.Load(APath, {}));  // one load at a time
    for (int i = 0; i < 6000 && result < 0; ++i) {
      host.Loop().RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
  };
  const std::string missing = testsupport::TempDir("dbbar") / "missing.pdx";
  // A missing file calls back with false, shows a failure toast and leaves no variants.
  EXPECT_EQ(loadAndWait(missing), 0);
  ASSERT_FALSE(host.Toasts().empty());
  EXPECT_EQ(host.Toasts().back().text, "Pdx/Odx file load failed");
  EXPECT_TRUE(bar.Variants().empty());

  ASSERT_EQ(loadAndWait(std::string(FENNICK_EXAMPLES_DIR) + "/FennickSim.pdx"), 1) << AllLines();
  EXPECT_EQ(host.Toasts().back().text, "Pdx/Odx file loaded");
  const std::vector<std::string> variants = bar.Variants();
  ASSERT_FALSE(variants.empty());
  // After a load no variant is selected yet (-1).
  EXPECT_EQ(bar.SelectedVariant(), -1);
  const int32_t last = static_cast<int32_t>(variants.size()) - 1;
  ASSERT_TRUE(bar.SelectVariant(last)) << AllLines();
  EXPECT_EQ(bar.SelectedVariant(), last);
  // Selecting a variant stores its name in the data manager, and its services then appear in the
  // module.
  EXPECT_EQ(db->DataManager()->FSelectedVariantName, variants.back());
  // The variant's services are the module's now.
  size_t services = 0;
  for (const auto& type : db->DataManager()->AllServices()) services += type->GetSubServiceList().size();
  EXPECT_GT(services, 0u);
  // Indices past the end and -1 are refused.
  EXPECT_FALSE(bar.SelectVariant(last + 1));
  EXPECT_FALSE(bar.SelectVariant(-1));
}

}  // namespace
