// The table of 32 ISO-TP engines addressed by handle.
#include <gtest/gtest.h>

#include "IsoTpTestSupport.h"

using namespace isotp_test;

class IsoTpRegistry : public HostFixture {};

// Fills the whole table and checks that each create returns the lowest free index, 0 through 31 in
// order. A 33rd create fails with tp_no_free_slot and leaves the caller's handle at 77. After
// slots 3 and 5 are deleted, the next two creates return 3 and then 5, so freed slots are reused
// lowest first.
TEST_F(IsoTpRegistry, ThirtyTwoSlotsLowestFreeFirstAndReuse) {
  auto init = DefaultInit();
  std::vector<int32_t> handles;
  for (int i = 0; i < 32; ++i) {
    int32_t h = -1;
    ASSERT_EQ(iso_can_tp_create(&h, &init), 0);
    EXPECT_EQ(h, i);
    handles.push_back(h);
  }
  int32_t untouched = 77;
  EXPECT_EQ(iso_can_tp_create(&untouched, &init), tp_no_free_slot);
  EXPECT_EQ(untouched, 77);
  ASSERT_EQ(iso_can_tp_delete(3), 0);
  ASSERT_EQ(iso_can_tp_delete(5), 0);
  int32_t h = -1;
  ASSERT_EQ(iso_can_tp_create(&h, &init), 0);
  EXPECT_EQ(h, 3);
  ASSERT_EQ(iso_can_tp_create(&h, &init), 0);
  EXPECT_EQ(h, 5);
  // delete_all empties every slot, so looking up the engine in slot 0 then gives nullptr.
  iso_can_tp_delete_all();
  EXPECT_EQ(iso_can_tp_get_engine(0), nullptr);
  // No initialisation record.
  EXPECT_EQ(iso_can_tp_create(&h, nullptr), tp_nil_data);
}

// Each index outside 0..31 (negative, exactly 32, far beyond) is rejected by every call. A getter
// that returns a value gives 65535 rather than an error code.
TEST_F(IsoTpRegistry, BadHandlesAndEmptySlots) {
  const uint8_t data[2] = {0x3E, 0x00};
  TLIBCANFD frame{};
  for (int32_t bad : {-1, 32, 1000}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(iso_can_tp_delete(bad), tp_invalid_handle);
    EXPECT_EQ(iso_can_tp_set_channel(bad, 1), tp_invalid_handle);
    EXPECT_EQ(iso_can_tp_set_fd_mode(bad, 1, 0, 15), tp_invalid_handle);
    EXPECT_EQ(iso_can_tp_N_USData_request(bad, 0, data, 2), tp_invalid_handle);
    EXPECT_EQ(iso_can_tp_L_Data_Rx_Indication(bad, &frame), tp_invalid_handle);
    EXPECT_EQ(iso_can_tp_Get_N_As(bad), 65535);
  }
  // An empty slot: configuration and delete say 150, lookups 156, getters their error value.
  EXPECT_EQ(iso_can_tp_delete(7), tp_invalid_handle);
  EXPECT_EQ(iso_can_tp_set_max_length(7, 15), tp_invalid_handle);
  EXPECT_EQ(iso_can_tp_N_USData_request(7, 0, data, 2), tp_no_instance);
  EXPECT_EQ(iso_can_tp_register_tx_completed_recall(7, nullptr), tp_no_instance);
  // The getter error values depend on width: 16-bit timing, mode and DLC getters give 65535, 8-bit
  // flow-control getters give 255, and the channel getter gives 0.
  EXPECT_EQ(iso_can_tp_Get_N_Cr(7), 65535);
  EXPECT_EQ(iso_can_tp_Get_FC_BS(7), 255);
  EXPECT_EQ(iso_can_tp_Get_FC_STMin(7), 255);
  EXPECT_EQ(iso_can_tp_get_fd_mode(7), 65535);
  EXPECT_EQ(iso_can_tp_get_max_dlc(7), 65535);
  EXPECT_EQ(iso_can_tp_get_channel(7), 0);
  // Setters return nothing, so on an empty slot the only thing to check is that the call returns.
  iso_can_tp_Set_N_As(7, 10);  // nothing happens, nothing breaks
}

// Values written through the handle read back unchanged, so the setters and getters reach the same
// engine.
TEST_F(IsoTpRegistry, ConfigurationReachesTheEngine) {
  auto init = DefaultInit();
  int32_t h = -1;
  ASSERT_EQ(iso_can_tp_create(&h, &init), 0);
  iso_can_tp_Set_N_As(h, 111);
  iso_can_tp_Set_N_Bs(h, 222);
  iso_can_tp_Set_FC_BS(h, 4);
  iso_can_tp_Set_FC_STMin(h, 0xF3);
  EXPECT_EQ(iso_can_tp_set_channel(h, 2), 0);
  EXPECT_EQ(iso_can_tp_Get_N_As(h), 111);
  EXPECT_EQ(iso_can_tp_Get_N_Bs(h), 222);
  EXPECT_EQ(iso_can_tp_Get_FC_BS(h), 4);
  EXPECT_EQ(iso_can_tp_Get_FC_STMin(h), 0xF3);
  EXPECT_EQ(iso_can_tp_get_channel(h), 2);
  // TX_DLC: clamped to 8..15 with CAN FD and 8 without.
  EXPECT_EQ(iso_can_tp_set_fd_mode(h, 1, 1, 20), 0);
  // A requested DLC of 20 with CAN FD on reads back as 15. The later call that turns FD off reads
  // back 8 even though it passes 15.
  EXPECT_EQ(iso_can_tp_get_max_dlc(h), 15);
  EXPECT_EQ(iso_can_tp_get_fd_mode(h), 1);
  EXPECT_EQ(iso_can_tp_set_max_length(h, 11), 0);
  EXPECT_EQ(iso_can_tp_get_max_length(h), 11);
  EXPECT_EQ(iso_can_tp_set_fd_mode(h, 0, 0, 15), 0);
  EXPECT_EQ(iso_can_tp_get_max_dlc(h), 8);
}
