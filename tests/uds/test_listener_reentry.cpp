// Completion listeners of the CAN client and of its ISO-TP engine that
// unregister themselves from inside their own call, as a window that closes on
// an answer does: the request completes, the listener is not called again,
// and nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "transport/IsoTpRegistry.h"
#include "uds/CanUdsService.h"

namespace {

using namespace std::chrono_literals;

class ListenerReentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLomHost(&host_);
    ecu_ = std::make_unique<ecusim::CanEcu>(host_.Bus(), ecusim::IsoTpServerConfig{});
    client_ = std::make_unique<TCANUDSService>(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
    // The constructor reports failure through FErroCode, and the tests need it to be 0 before any
    // request is made.
    ASSERT_EQ(client_->FErroCode, 0);
  }
  void TearDown() override {
    client_.reset();
    ecu_.reset();
    // Deletes the CAN ISO-TP engines the client created, so the next test starts without them.
    iso_can_tp_delete_all();
    SetLomHost(nullptr);
  }
  // A tester present request with its answer, run on its own thread: false when
  // it does not return within 10 s.
  bool RequestReturns(int32_t* AResult) {
    auto f = std::async(std::launch::async, [this] {
      return client_->UDS_TesterPresent(0, 0x00, nullptr, 0, nullptr, nullptr, true, nullptr);
    });
    if (f.wait_for(10s) != std::future_status::ready) return false;
    *AResult = f.get();
    return true;
  }

  lomhost::HostServices host_{4};
  std::unique_ptr<ecusim::CanEcu> ecu_;
  std::unique_ptr<TCANUDSService> client_;
};

// Unregisters, from inside its own call, the very record it was registered with. calls counts how
// many times it was invoked.
struct SelfRemover {
  TUDSServiceBase* client = nullptr;
  std::atomic<int> calls{0};
  SERVICE_TranslateCompleted_Recall_Obj_Analysis self{};
  void OnRx() {
    ++calls;
    client->Service_UnRegister_Rx_Completed_Recall_Internal_WithAnalysis(self);
  }
};

TEST_F(ListenerReentryTest, ClientListenerUnregisteringItselfInItsCallDoesNotDeadlock) {
  SelfRemover remover;
  remover.client = client_.get();
  remover.self.Code = [](void* o, int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t,
                         const uint8_t*, uint32_t, ISO_TP_RESAULT, void*) {
    static_cast<SelfRemover*>(o)->OnRx();
  };
  remover.self.Data = &remover;
  client_->Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(remover.self);
  int32_t result = -1;
  ASSERT_TRUE(RequestReturns(&result)) << "the listener deadlocked its list";
  EXPECT_EQ(result, 0);
  // The second request must complete too, while calls stays at 1, which shows that the removal
  // took effect.
  ASSERT_TRUE(RequestReturns(&result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(remover.calls.load(), 1);
}

// The same self-removal, but on the ISO-TP engine's own list of listeners rather than the
// client's.
struct EngineSelfRemover {
  T_CAN_ISO_TP* engine = nullptr;
  std::atomic<int> calls{0};
  N_USData_TranslateCompleted_Recall_Obj self{};
};

TEST_F(ListenerReentryTest, EngineListenerUnregisteringItselfInItsCallDoesNotDeadlock) {
  const int32_t tpHandle = client_->FTpHandle;
  // The engine is fetched from the registry by the client's handle. The shared_ptr keeps it alive
  // while the test registers on it.
  std::shared_ptr<T_CAN_ISO_TP> engine = iso_can_tp_get_engine(tpHandle);
  ASSERT_NE(engine, nullptr);
  EngineSelfRemover remover;
  remover.engine = engine.get();
  remover.self.Code = [](void* o, int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t,
                         const uint8_t*, uint32_t, ISO_TP_RESAULT) {
    auto* r = static_cast<EngineSelfRemover*>(o);
    ++r->calls;
    r->engine->unregister_rx_completed_recall_internal(r->self);
  };
  remover.self.Data = &remover;
  engine->register_rx_completed_recall_internal(remover.self);
  int32_t result = -1;
  ASSERT_TRUE(RequestReturns(&result)) << "the listener deadlocked its list";
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(RequestReturns(&result));
  EXPECT_EQ(remover.calls.load(), 1);
}

}  // namespace
