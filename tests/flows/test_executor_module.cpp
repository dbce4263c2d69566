// The executor on a diagnostic module: creating and deleting modules through
// it, the client each bus type selects, the operations that pass to that
// client, and a run-time listener that unregisters itself.
#include <gtest/gtest.h>

#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "support/HostFixture.h"
#include "transport/IsoTpRegistry.h"
#include "transport/IsoTpResultCodes.h"
#include "uds/DiagModuleRegistry.h"

namespace {

class ExecutorModule : public testsupport::HostFixture {
 protected:
  // Every module slot is deleted first and then every transport channel, before the host fixture
  // itself, so each test starts with slot 0 free and no channel left open.
  void TearDown() override {
    TUDSAppLayer::UDSModule_Delete_All();
    iso_can_tp_delete_all();
    HostFixture::TearDown();
  }
  // Creates a module with one fixed set of CAN identifiers and returns its slot handle. If
  // creation fails the handle stays -1 and the failed expectation is recorded, but the test goes
  // on.
  int32_t Create() {
    int32_t h = -1;
    EXPECT_EQ(TUDSAppLayer::UDSModule_Create(&h, 0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true,
                                             0x34),
              0);
    return h;
  }
};

// Slots are handed out lowest first. After a and b take 0 and 1, deleting 0 makes the next Create
// reuse 0 instead of taking 2. A second delete of the same slot answers tp_invalid_handle.
TEST_F(ExecutorModule, CreateTakesTheLowestFreeSlotAndDeleteFreesIt) {
  const int32_t a = Create(), b = Create();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(TUDSAppLayer::UDSModule_Delete(a), 0);
  EXPECT_EQ(TUDSAppLayer::UDSModule_Delete(a), tp_invalid_handle);
  EXPECT_EQ(Create(), 0);
  EXPECT_EQ(TUDSAppLayer::UDSModule_Delete_All(), 0);
  // Delete_All also cleared slot b, so the registry no longer returns a CAN object for it.
  EXPECT_EQ(lomraw_get_can_uds_object(b), nullptr);
}

TEST_F(ExecutorModule, EachBusTypeSelectsItsClient) {
  const int32_t h = Create();
  TUDSAppLayer ex(0, h, BUS_CAN, &host.Loop());
  struct Row {
    int32_t bus;
    IUDS_Service* client;
  };
  // CAN and CANFD share the CAN client, while LIN and DOIP each get their own. The unknown bus
  // number 7 falls back to the CAN client and is still stored as the bus type.
  const Row rows[] = {
      {BUS_CAN, lomraw_get_can_uds_object(h).get()},
      {BUS_CANFD, lomraw_get_can_uds_object(h).get()},
      {BUS_LIN, lomraw_get_lin_uds_object(h).get()},
      {BUS_DOIP, lomraw_get_ethernet_uds_object(h).get()},
      {7, lomraw_get_can_uds_object(h).get()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bus);
    EXPECT_TRUE(ex.SetBusType(r.bus));
    EXPECT_EQ(ex.Client(), r.client);
    EXPECT_EQ(ex.GetBusType(), r.bus);
  }
  EXPECT_EQ(ex.GetUDSHandle(), h);
}

TEST_F(ExecutorModule, OperationsPassToTheSelectedClient) {
  const int32_t h = Create();
  TUDSAppLayer ex(0, h, BUS_CAN, &host.Loop());
  const uint8_t req[] = {0x3E, 0x80};
  // Sets up tester present with the two-byte 0x3E 0x80 request before starting it, so Start has
  // parameters to use.
  EXPECT_EQ(ex.Testerpresent_Update_Para(1, req, 2, 1000), 0);
  EXPECT_EQ(ex.TesterPresent_Start(), 0);
  bool on = false;
  EXPECT_EQ(ex.TesterPresent_CheckState(&on), 0);
  EXPECT_TRUE(on);
  // The same client answers the script API.
  ASSERT_EQ(lomdiag_can_testerpreset_checkState(h, &on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(ex.TesterPresent_Stop(), 0);
  ex.TesterPresent_CheckState(&on);
  EXPECT_FALSE(on);
  EXPECT_EQ(ex.UpdateEnableDiagModule(false), 0);
  EXPECT_EQ(ex.UpdateEnableDiagModule(true), 0);
  EXPECT_EQ(ex.GetServiceParameter(), nullptr);  // nothing executes
}

// The executor holds its own reference to the module's clients. Deleting the module therefore
// empties the slot without destroying the client the executor uses, and a later check still works
// and reports off.
TEST_F(ExecutorModule, TheModuleClientsLiveAsLongAsTheExecutor) {
  const int32_t h = Create();
  TUDSAppLayer ex(0, h, BUS_CAN, &host.Loop());
  IUDS_Service* client = ex.Client();
  ASSERT_EQ(TUDSAppLayer::UDSModule_Delete(h), 0);
  // The slot is free; the executor's client is still a valid object.
  EXPECT_EQ(lomraw_get_can_uds_object(h), nullptr);
  EXPECT_EQ(ex.Client(), client);
  bool on = true;
  ex.TesterPresent_CheckState(&on);
  EXPECT_FALSE(on);
}

TEST_F(ExecutorModule, WithoutAModuleEveryOperationSaysSo) {
  TUDSAppLayer ex(0, 31, BUS_CAN, &host.Loop());  // no module in slot 31
  EXPECT_EQ(ex.Client(), nullptr);
  bool on = true;
  EXPECT_EQ(ex.TesterPresent_Start(), tp_no_instance);
  EXPECT_EQ(ex.TesterPresent_Stop(), tp_no_instance);
  EXPECT_EQ(ex.TesterPresent_CheckState(&on), tp_no_instance);
  // Even without an instance, the state output is cleared to false instead of being left as the
  // caller set it.
  EXPECT_FALSE(on);
  EXPECT_EQ(ex.Testerpresent_Update_Para(1, nullptr, 0, 1000), tp_no_instance);
  EXPECT_EQ(ex.UpdateEnableDiagModule(true), tp_no_instance);
  SERVICE_TranslateCompleted_Recall_Obj_Analysis l{};
  EXPECT_EQ(ex.service_register_tx_completed_recall_internal_WithAnalysis(l), tp_no_instance);
  EXPECT_EQ(ex.service_register_rx_completed_recall_internal_WithAnalysis(l), tp_no_instance);
  // An executor built from a null client pointer has no module to look clients up in, so switching
  // its bus type fails.
  TUDSAppLayer plain(0, static_cast<IUDS_Service*>(nullptr), BUS_CAN, &host.Loop());
  EXPECT_FALSE(plain.SetBusType(BUS_LIN));
}

TEST_F(ExecutorModule, RunTimeListenerMayUnregisterItselfInItsCall) {
  TUDSAppLayer ex(0, static_cast<IUDS_Service*>(nullptr), BUS_CAN, &host.Loop());
  std::vector<int32_t> self, other;
  int32_t id = 0;
  // id is captured by reference, so the listener sees the value assigned once registration
  // returns. It removes itself during its first call. After the counts 1 and 2, it has seen only 1
  // while the second listener has seen both, so unregistering during dispatch does not disturb the
  // other listeners.
  id = ex.RegisterRunTimeEvent([&](int32_t n) {
    self.push_back(n);
    ex.UnRegisterRunTimeEvent(id);
  });
  ex.RegisterRunTimeEvent([&](int32_t n) { other.push_back(n); });
  ex.SetRealCyclicTimes(1);
  ex.SetRealCyclicTimes(2);
  EXPECT_EQ(self, std::vector<int32_t>{1});
  EXPECT_EQ(other, (std::vector<int32_t>{1, 2}));
}

}  // namespace
