// The threads of the UDS clients: which exist for a module, and that the
// tester-present sender, asleep while off, starts at once when switched on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "fennick/fennick_api.h"
#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "uds/CanUdsService.h"
#include "uds/DiagModuleRegistry.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class ClientThreads : public ::testing::Test {
 protected:
  void SetUp() override { SetLomHost(&host_); }
  void TearDown() override {
    lomdiag_delete_all();
    SetLomHost(nullptr);
  }
  lomhost::HostServices host_{4};
};

TEST_F(ClientThreads, ACanModuleHasNoEthernetTesterPresentThreadUntilEthernetIsUsed) {
  const size_t before = ThreadCount();
  std::vector<int32_t> modules;
  for (uint32_t i = 0; i < 3; ++i) {
    int32_t index = -1;
    ASSERT_EQ(
        lomdiag_can_create(&index, 0, 0, 8, 0x700 + 2 * i, true, 0x701 + 2 * i, true, 0x7DF, true),
        0);
    modules.push_back(index);
  }
  // Per module: the engine's monitor and the CAN client's tester present.
  EXPECT_EQ(ThreadCount(), before + 2 * modules.size());
  for (int32_t m : modules) {
    EXPECT_TRUE(lomraw_get_can_uds_object(m)->HasTesterPresentThread());
    EXPECT_FALSE(lomraw_get_ethernet_uds_object(m)->HasTesterPresentThread());
  }

  // Using the Ethernet client of one module starts its thread, only there.
  auto eth = lomraw_get_ethernet_uds_object(modules[1]);
  const uint8_t tp[2] = {0x3E, 0x80};
  eth->UDS_TesterPresent_Update_Para(0, tp, 2, 2000);
  EXPECT_TRUE(eth->HasTesterPresentThread());
  EXPECT_FALSE(lomraw_get_ethernet_uds_object(modules[0])->HasTesterPresentThread());
  EXPECT_EQ(ThreadCount(), before + 2 * modules.size() + 1);
  eth.reset();

  // Deleting the modules ends every thread they had.
  for (int32_t m : modules) EXPECT_EQ(lomdiag_delete(m), 0);
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(ClientThreads, SwitchingTesterPresentOnWakesTheSleepingSender) {
  ecusim::CanEcu ecu(host_.Bus(), ecusim::IsoTpServerConfig{});
  TCANUDSService client(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
  ASSERT_EQ(client.FErroCode, 0);
  // Off, the sender sleeps for seconds; a period of 100 ms is already due when it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint8_t tp[2] = {0x3E, 0x00};
  ASSERT_EQ(client.UDS_TesterPresent_Update_Para(0, tp, 2, 100), 0);
  const auto t0 = Clock::now();
  ASSERT_EQ(client.UDS_TesterPresent_Start(), 0);
  while (ecu.Uds().RequestCount(0x3E) == 0 && Clock::now() - t0 < std::chrono::seconds(6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(ecu.Uds().RequestCount(0x3E), 1u);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
  ASSERT_EQ(client.UDS_TesterPresent_Stop(), 0);
  client.Shutdown();
}

}  // namespace
