// Diagnostic modules driven only through the script functions the loaded
// package exports, against a simulated ECU or a scripted ISO-TP responder on
// the host's virtual bus.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "tools/ecusim/CanEcu.h"

namespace {

using Bytes = std::vector<uint8_t>;

using CreateFn = int32_t (*)(int32_t*, uint32_t, uint8_t, uint8_t, uint32_t, bool, uint32_t, bool,
                             uint32_t, bool);
using HandleFn = int32_t (*)(int32_t);
using VoidFn = int32_t (*)();
using SetTimeFn = int32_t (*)(int32_t, int32_t);
using SessionFn = int32_t (*)(int32_t, uint8_t);
using ReadDidFn = int32_t (*)(int32_t, uint16_t, uint8_t*, int32_t*);
using MemoryFn = int32_t (*)(int32_t, uint32_t, uint32_t);

// Return codes the tests compare against; the separate code 156 seen after a delete is the one
// given when a slot holds no client.
constexpr int32_t kInvalidHandle = 150;
constexpr int32_t kNoFreeSlot = 152;

class PluginModuleTest : public PluginTest {
 protected:
  // Each exported function is resolved by name once per test, and the closing assert stops the
  // test if any lookup recorded a failure, so no test calls through a null pointer.
  void SetUp() override {
    PluginTest::SetUp();
    // Skips the lookups when the base fixture has already failed fatally.
    if (HasFatalFailure()) return;
    create_ = Sym<CreateFn>("lomdiag_can_create");
    delete_ = Sym<HandleFn>("lomdiag_can_delete");
    deleteAll_ = Sym<VoidFn>("lomdiag_can_delete_all");
    setP2_ = Sym<SetTimeFn>("lomdiag_set_p2_timeout");
    session_ = Sym<SessionFn>("lomdiag_can_session_control");
    readDid_ = Sym<ReadDidFn>("lomdiag_can_read_data_by_identifier");
    download_ = Sym<MemoryFn>("lomdiag_can_request_download");
    ASSERT_FALSE(HasFailure());
  }
  void TearDown() override {
    if (deleteAll_ != nullptr) deleteAll_();  // stops the modules before the ECU goes
    if (responder_) responder_->SetRequestHandler({});  // nothing reads responder_ while reset
    responder_.reset();
    ecu_.reset();
  }

  // A module on channel 0 with the usual OBD identifiers and a P2 that a busy
  // machine keeps.
  int32_t CreateModule() {
    int32_t h = -1;
    // Create returns 0 on success and writes the slot index to h; h starts at -1 so that a create
    // which writes nothing is visible to the caller.
    EXPECT_EQ(create_(&h, 0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true), 0);
    EXPECT_EQ(setP2_(h, 2000), 0);
    return h;
  }

  // An ISO-TP responder that records each request and answers with `answer`.
  void StartResponder(Bytes answer) {
    // The handler captures this and a copy of answer, and calls responder_ itself, which is why
    // TearDown clears the handler before resetting responder_. Each request is recorded under mu_
    // because the test thread reads the list through Requests().
    responder_ = std::make_unique<ecusim::IsoTpServer>(
        TestHost().Bus(), ecusim::IsoTpServerConfig{}, [this, answer](Bytes req, bool) {
          {
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(std::move(req));
          }
          responder_->Send(answer);
        });
  }
  // Returns a copy taken under the lock, so the comparison works on a stable snapshot.
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  CreateFn create_ = nullptr;
  HandleFn delete_ = nullptr;
  VoidFn deleteAll_ = nullptr;
  SetTimeFn setP2_ = nullptr;
  SessionFn session_ = nullptr;
  ReadDidFn readDid_ = nullptr;
  MemoryFn download_ = nullptr;

  std::unique_ptr<ecusim::CanEcu> ecu_;
  std::unique_ptr<ecusim::IsoTpServer> responder_;
  std::mutex mu_;
  std::vector<Bytes> requests_;
};

TEST_F(PluginModuleTest, ModuleTalksToTheSimulatedEcu) {
  ecu_ = std::make_unique<ecusim::CanEcu>(TestHost().Bus(), ecusim::IsoTpServerConfig{});
  const int32_t h = CreateModule();
  ASSERT_EQ(h, 0);
  // Session 0x03 must leave the simulated ECU in its Extended session, as the next check shows.
  EXPECT_EQ(session_(h, 0x03), 0);
  EXPECT_EQ(ecu_->Uds().ActiveSession(), ecusim::Session::Extended);

  uint8_t vin[64] = {};
  // size goes in as the buffer capacity, 64, and comes back as the byte count, 17 for the VIN
  // compared below.
  int32_t size = sizeof(vin);
  ASSERT_EQ(readDid_(h, 0xF190, vin, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vin), static_cast<size_t>(size)),
            "FENNICKSIM0000001");

  EXPECT_EQ(delete_(h), 0);
  EXPECT_EQ(session_(h, 0x01), 156);  // the slot holds no client any more
}

TEST_F(PluginModuleTest, ThirtyTwoSlotsThenNoFreeSlot) {
  // Handles are handed out in order, 0 through 31, so the thirty-third create finds no free slot.
  for (int32_t i = 0; i < 32; ++i) {
    int32_t h = -1;
    ASSERT_EQ(create_(&h, 0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true), 0) << i;
    EXPECT_EQ(h, i);
  }
  // h is preset to 7 to show that a failed create writes -1 into it.
  int32_t h = 7;
  EXPECT_EQ(create_(&h, 0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true), kNoFreeSlot);
  EXPECT_EQ(h, -1);

  // The lowest free slot is reused.
  ASSERT_EQ(delete_(5), 0);
  // Slots 0 to 4 and 6 to 31 are still taken, so the freed slot 5 is the lowest one and is reused.
  ASSERT_EQ(create_(&h, 0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true), 0);
  EXPECT_EQ(h, 5);
}

TEST_F(PluginModuleTest, DeletingAFreeSlotOrAHandleOutOfRangeIsInvalid) {
  const int32_t h = CreateModule();
  ASSERT_EQ(delete_(h), 0);
  EXPECT_EQ(delete_(h), kInvalidHandle);
  // Slots run from 0 to 31, so both 32 and -1 lie out of range.
  EXPECT_EQ(delete_(32), kInvalidHandle);
  EXPECT_EQ(delete_(-1), kInvalidHandle);
}

TEST_F(PluginModuleTest, RequestDownloadSendsFormatAddressAndSize) {
  StartResponder({0x74, 0x20, 0x04, 0x02});
  const int32_t h = CreateModule();
  // The expected request reads: 0x34, data format 0x00, then 0x44 for a 4-byte address and a
  // 4-byte size, the address 00 01 00 00 = 0x10000, and the size 00 00 01 00 = 0x100. The
  // responder's reply starts with the positive response byte 0x74.
  ASSERT_EQ(download_(h, 0x10000, 0x100), 0);
  const std::vector<Bytes> expected = {
      {0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}};
  EXPECT_EQ(Requests(), expected);
}

TEST_F(PluginModuleTest, ReadDataByIdentifierReturnsTheDataAfterTheIdentifier) {
  // The reply 0x62 echoes the identifier F1 90, so only 0x41 0x42 are returned as data and size
  // becomes 2.
  StartResponder({0x62, 0xF1, 0x90, 0x41, 0x42});
  const int32_t h = CreateModule();
  uint8_t data[16] = {};
  int32_t size = sizeof(data);
  ASSERT_EQ(readDid_(h, 0xF190, data, &size), 0);
  ASSERT_EQ(size, 2);
  EXPECT_EQ(data[0], 0x41);
  EXPECT_EQ(data[1], 0x42);
  const std::vector<Bytes> expected = {{0x22, 0xF1, 0x90}};
  EXPECT_EQ(Requests(), expected);
}

}  // namespace
