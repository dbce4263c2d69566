// The database console's logic without a window: a database module with the sample
// database's application variant, its services' parameters as Name / Value / Unit
// rows, request values edited through their parameters' checks, and a database
// service run against the simulated ECU with its answer decoded into the rows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleFixture.h"
#include "tools/ecusim/CanEcu.h"
#include "transport/IsoTpRegistry.h"
#include "ui/DBConsoleController.h"
#include "ui/ModuleController.h"
#include "ui/ProtocolController.h"

namespace {

using namespace std::chrono_literals;
using TNode = TDBServiceConsoleController::TNode;

class DBConsoleTest : public testsupport::ModuleFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    OpenModule(PDX_ODX_CDD);
    TDatabaseController bar(*module);
    int loaded = -1;
    ASSERT_TRUE(bar.Load(std::string(FENNICK_EXAMPLES_DIR) + "/FennickSim.pdx",
                         [&](bool AOk) { loaded = AOk ? 1 : 0; }));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (loaded < 0 && std::chrono::steady_clock::now() < end) {
      host.Loop().RunPending();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(loaded, 1) << AllLines();
    ASSERT_TRUE(bar.SelectVariant(1)) << AllLines();  // FennickSim_App
    UseSimulatedEcuOnCan();
    console = std::make_unique<TDBServiceConsoleController>(*module);
    console->SetFinished([this](bool AOk) {
      finished = true;
      succeeded = AOk;
    });
  }
  void TearDown() override {
    console.reset();
    ModuleFixture::TearDown();
  }
  bool RunToEnd() {
    return RunUntilIdle([this] { return finished; }, 20s);
  }
  void Select(const std::string& AService) {
    TServiceCom* s = module->DataManager()->FindService(AService);
    ASSERT_NE(s, nullptr) << AService;
    ASSERT_TRUE(s->FParceFromDBC);
    console->Select(s);
  }
  // The heading "Request" (0) or "Response" (1) of the shown service.
  const TNode& Heading(size_t AIndex) {
    const TNode& root = console->Root();
    if (root.FChildren.size() != 2) throw std::runtime_error("no service shown");
    return *root.FChildren[AIndex];
  }
  // The row named AName anywhere below AParent; null when there is none.
  static const TNode* Find(const TNode& AParent, const std::string& AName) {
    for (const auto& c : AParent.FChildren) {
      if (c->FName == AName) return c.get();
      if (const TNode* n = Find(*c, AName)) return n;
    }
    return nullptr;
  }

  std::unique_ptr<TDBServiceConsoleController> console;
  bool finished = false;
  bool succeeded = false;
};

TEST_F(DBConsoleTest, RequestValuesPassTheirParametersChecks) {
  struct Case {
    const char* service;
    const char* row;
    std::string value;
    bool taken;
    const char* why;  // part of the logged refusal
  };
  const std::string vin = "WDB00000000000001";
  const Case cases[] = {
      {"Set the output value", "Output value", "40", true, ""},
      // Beyond the eight bits of its coded value, and no number at all.
      {"Set the output value", "Output value", "300", false, "'300' is no valid value of Output value"},
      {"Set the output value", "Output value", "abc", false, "'abc' is no valid value of Output value"},
      // A constant of the request is the database's.
      {"Set the output value", "SID_RQ", "30", false, TDBServiceConsoleController::kFixedValue},
      {"Write vehicle identification number", "Vehicle identification number", vin, true, ""},
      // One character more than the seventeen of the coded string.
      {"Write vehicle identification number", "Vehicle identification number", vin + "2", false,
       "is no valid value of Vehicle identification number: Length of the ascii string is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " = " + c.value);
    Select(c.service);
    const TNode* row = Find(Heading(0), c.row);
    ASSERT_NE(row, nullptr);
    const std::string before = row->FValue;
    const std::string request = Heading(0).FValue;
    ClearLines();
    EXPECT_EQ(console->SetValue(*row, c.value), c.taken);
    row = Find(Heading(0), c.row);  // the rows were built again
    ASSERT_NE(row, nullptr);
    if (c.taken) {
      EXPECT_EQ(row->FValue, c.value);
      EXPECT_TRUE(Lines().empty()) << AllLines();
    } else {
      EXPECT_EQ(row->FValue, before);
      EXPECT_EQ(Heading(0).FValue, request);
      EXPECT_TRUE(Logged(c.why)) << AllLines();
    }
  }
  // The request carries the value taken; the unit comes from its data object.
  Select("Set the output value");
  EXPECT_EQ(Heading(0).FValue, "2F 02 00 03 28");
  const TNode* output = Find(Heading(0), "Output value");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->FUnit, "%");
  EXPECT_TRUE(output->FEditable);
  EXPECT_FALSE(Find(Heading(0), "SID_RQ")->FEditable);
}

// On CAN and over DoIP.
class DBConsoleBuses : public DBConsoleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DBConsoleBuses, ReadsTheVinIntoTheResponseRows) {
  if (GetParam()) UseSimulatedEntityOnDoip();
  ClearLines();
  EXPECT_FALSE(console->Execute());
  EXPECT_TRUE(Logged(TDBServiceConsoleController::kNoService, LVL_WARNING));

  Select("Read vehicle identification number");
  EXPECT_EQ(Heading(0).FValue, "22 F1 90");
  EXPECT_TRUE(Heading(1).FChildren.empty());
  ASSERT_TRUE(console->Execute()) << AllLines();
  ASSERT_TRUE(RunToEnd()) << AllLines();
  EXPECT_TRUE(succeeded) << AllLines();
  EXPECT_EQ(Heading(1).FValue.substr(0, 8), "62 F1 90");
  const TNode* vin = Find(Heading(1), "Vehicle identification number");
  ASSERT_NE(vin, nullptr);
  EXPECT_EQ(vin->FValue, "FENNICKSIM0000001");
  EXPECT_FALSE(vin->FEditable);

  // Another service shows no answer until it ran; the answer comes back with its own.
  Select("Write vehicle identification number");
  EXPECT_TRUE(Heading(1).FChildren.empty());
  Select("Read vehicle identification number");
  EXPECT_NE(Find(Heading(1), "Vehicle identification number"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Buses, DBConsoleBuses, ::testing::Values(false, true),
                         [](const auto& AInfo) { return AInfo.param ? "doip" : "can"; });

}  // namespace
