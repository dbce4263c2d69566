/*
 * Tests the request record and the helpers around it, with no bus involved. TSingleCMD holds a
 * request, the expected response bytes and a mask, and gets filled, printed, freed and reset.
 * MatchResponse checks a response against such a record, and CopyResponseFromStartByte copies the
 * tail of a response into a caller's buffer. TTesterPresentModule stores tester present settings
 * and turns them into a record with SyncData. A sending thread reads that record through Snapshot
 * and GetSingleStep while another thread keeps changing the settings, and the last test checks
 * that the sender never sees half of an update.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "uds/SingleCMD.h"
#include "uds/UdsResultCodes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Vector sizes as the int32_t lengths the record APIs take.
int32_t Len(const Bytes& ABytes) {
  return static_cast<int32_t>(ABytes.size());
}

// A record filled the way a client or a flow step fills it.
TSingleCMD MakeCmd(const Bytes& ARequest, const Bytes& AExpected, const Bytes& AMask,
                   bool AHasResponse = true) {
  TSingleCMD cmd;
  // A failed fill shows up as a failure in whichever test calls MakeCmd.
  EXPECT_TRUE(cmd.UpdateData(ARequest.data(), Len(ARequest), AExpected.data(), Len(AExpected),
                             AMask.data(), Len(AMask), AHasResponse));
  return cmd;
}

TEST(SingleCMD, TextsShowRequestAndExpectedResponse) {
  TSingleCMD cmd = MakeCmd({0x10, 0x03}, {0x50, 0x03}, {0x01, 0x00});
  EXPECT_EQ(cmd.GetReqDataString(), "10 03 ");
  // Bytes are printed in lowercase hex, each followed by a space. A mask byte of 0x00 prints its
  // position as "xx", so mask 01 00 gives "50 xx ".
  EXPECT_EQ(cmd.GetResDataString(), "50 xx ");

  // An empty mask prints and compares every expected byte.
  cmd = MakeCmd({0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x90}, {});
  EXPECT_EQ(cmd.GetReqDataString(), "22 f1 90 ");
  EXPECT_EQ(cmd.GetResDataString(), "62 f1 90 ");

  EXPECT_EQ(TSingleCMD{}.GetReqDataString(), "");
  EXPECT_EQ(TSingleCMD{}.GetResDataString(), "");
}

TEST(SingleCMD, UpdateReplacesEverythingAndRejectsBadInput) {
  TSingleCMD cmd = MakeCmd({0x10, 0x03}, {0x50, 0x03}, {0x01, 0x00}, true);
  EXPECT_TRUE(cmd.FHasResponse);

  // Refilling without a mask must not keep the old one.
  const Bytes req = {0x3E, 0x80};
  EXPECT_TRUE(cmd.UpdateData(req.data(), Len(req), nullptr, 0, nullptr, 0, false));
  EXPECT_EQ(cmd.FSendDatas, req);
  EXPECT_TRUE(cmd.FExpectedDatas.empty());
  EXPECT_TRUE(cmd.FExpectedDatasMask.empty());
  EXPECT_FALSE(cmd.FHasResponse);

  // A mask that does not cover the expected bytes is refused; every byte is compared.
  const Bytes expected = {0x62, 0xF1, 0x90};
  const Bytes shortMask = {0x01, 0x00};
  // The fill is refused, yet the expected bytes are still stored and the mask is left empty, so
  // every byte will be compared.
  EXPECT_FALSE(cmd.UpdateResponseData(expected.data(), Len(expected), shortMask.data(),
                                      Len(shortMask), true));
  EXPECT_EQ(cmd.FExpectedDatas, expected);
  EXPECT_TRUE(cmd.FExpectedDatasMask.empty());

  // A null pointer with a non-zero length is refused and leaves the request empty. A negative
  // length is accepted and also gives an empty request.
  EXPECT_FALSE(cmd.UpdateRequestData(nullptr, 4));
  EXPECT_TRUE(cmd.FSendDatas.empty());
  EXPECT_TRUE(cmd.UpdateRequestData(req.data(), -3));
  EXPECT_TRUE(cmd.FSendDatas.empty());
}

TEST(SingleCMD, IniDataClearsFlagsFreeDataOnlyArrays) {
  TSingleCMD cmd = MakeCmd({0x10, 0x03}, {0x50, 0x03}, {0x01, 0x01});
  cmd.FReqDataIsReady = cmd.FResDataIsReady = true;

  // FreeData frees only the three arrays and leaves the ready flags and FHasResponse as they were.
  // IniData, below, clears those as well.
  cmd.FreeData();
  EXPECT_TRUE(cmd.FSendDatas.empty() && cmd.FExpectedDatas.empty() &&
              cmd.FExpectedDatasMask.empty());
  EXPECT_TRUE(cmd.FReqDataIsReady && cmd.FResDataIsReady && cmd.FHasResponse);

  cmd = MakeCmd({0x10, 0x03}, {0x50, 0x03}, {0x01, 0x01});
  cmd.FReqDataIsReady = cmd.FResDataIsReady = true;
  cmd.IniData();
  EXPECT_TRUE(cmd.FSendDatas.empty() && cmd.FExpectedDatas.empty() &&
              cmd.FExpectedDatasMask.empty());
  EXPECT_FALSE(cmd.FReqDataIsReady || cmd.FResDataIsReady || cmd.FHasResponse);
}

struct MatchCase {
  const char* name;
  Bytes expected;
  Bytes mask;
  Bytes response;
  int32_t result;
};

// The rules are checked in this order. With no expected bytes, any response is accepted. A
// response shorter than the expected bytes gives too short, whatever its contents. Beyond that,
// each position with a non-zero mask byte, or with no mask at all, must match exactly. For
// example, expected 50 03 with mask 00 80 against 00 04 skips position 0 and fails at position 1,
// because 04 != 03.
TEST(MatchResponse, ComparesExpectedBytesUnderMask) {
  constexpr int32_t kMismatch = uds_response_mismatch;
  constexpr int32_t kShort = uds_response_too_short;
  const MatchCase cases[] = {
      {"no expected bytes accept a negative response", {}, {}, {0x7F, 0x22, 0x31}, 0},
      {"no expected bytes accept an empty response", {}, {}, {}, 0},
      {"exact match", {0x62, 0xF1, 0x90}, {}, {0x62, 0xF1, 0x90}, 0},
      {"extra bytes are not compared", {0x62, 0xF1, 0x90}, {}, {0x62, 0xF1, 0x90, 0x41}, 0},
      {"negative response of the same length",
       {0x62, 0xF1, 0x90},
       {},
       {0x7F, 0x22, 0x31},
       kMismatch},
      {"last byte differs", {0x62, 0xF1, 0x90}, {}, {0x62, 0xF1, 0x91}, kMismatch},
      {"shorter even when the bytes agree", {0x62, 0xF1, 0x90}, {}, {0x62, 0xF1}, kShort},
      {"empty response", {0x50, 0x03}, {}, {}, kShort},
      {"masked position accepts any value", {0x50, 0x03}, {0x01, 0x00}, {0x50, 0xFF}, 0},
      {"compared position still checked", {0x50, 0x03}, {0x01, 0x00}, {0x51, 0x03}, kMismatch},
      {"any non-zero mask byte compares", {0x50, 0x03}, {0x00, 0x80}, {0x00, 0x04}, kMismatch},
      {"all-zero mask accepts anything long enough", {0x50, 0x03}, {0x00, 0x00}, {0x7F, 0x10}, 0},
      {"all-zero mask still needs the length", {0x50, 0x03}, {0x00, 0x00}, {0x7F}, kShort},
      {"echoed suppress bit must be echoed", {0x50, 0x83}, {}, {0x50, 0x03}, kMismatch},
  };
  for (const MatchCase& c : cases) {
    // The request byte plays no part in matching; only the expected bytes and the mask matter.
    TSingleCMD cmd = MakeCmd({0x00}, c.expected, c.mask);
    EXPECT_EQ(MatchResponse(cmd, c.response.data(), static_cast<uint32_t>(c.response.size())),
              c.result)
        << c.name;
  }
}

TEST(MatchResponse, MalformedRecordsFailSafe) {
  TSingleCMD cmd = MakeCmd({0x22}, {0x62, 0xF1, 0x90}, {});
  EXPECT_EQ(MatchResponse(cmd, nullptr, 3), uds_response_too_short);

  // A mask set directly and shorter than the expected bytes: uncovered positions compare.
  cmd.FExpectedDatasMask = {0x00};
  const Bytes resp = {0x00, 0xF1, 0x91};
  EXPECT_EQ(MatchResponse(cmd, resp.data(), 3), uds_response_mismatch);
}

struct CopyCase {
  const char* name;
  Bytes response;
  int32_t startByte;
  int32_t capacity;
  Bytes copied;
};

// Copies min(length - start, capacity) bytes, and nothing when the start is negative or beyond the
// response, or the capacity is negative. The count is both returned and written to *size. For
// example, rdbi with start 3 and capacity 16 copies 41 42, and size becomes 2.
TEST(CopyResponseFromStartByte, CopiesAtMostCapacityFromStartByte) {
  const Bytes rdbi = {0x62, 0xF1, 0x90, 0x41, 0x42};
  const CopyCase cases[] = {
      {"data behind the echoed identifier", rdbi, 3, 16, {0x41, 0x42}},
      {"capacity limits the copy", rdbi, 3, 1, {0x41}},
      {"zero capacity", rdbi, 3, 0, {}},
      {"whole response from byte 0", rdbi, 0, 16, rdbi},
      {"negative response with start byte 3", {0x7F, 0x22, 0x31}, 3, 16, {}},
      {"start beyond the response", {0x7F, 0x22, 0x31}, 5, 16, {}},
      {"negative capacity", rdbi, 0, -4, {}},
      {"negative start byte", rdbi, -1, 16, {}},
  };
  for (const CopyCase& c : cases) {
    Bytes buffer(16, 0xCC);
    int32_t size = c.capacity;
    const int32_t n =
        CopyResponseFromStartByte(c.response.data(), static_cast<uint32_t>(c.response.size()),
                                  c.startByte, buffer.data(), &size);
    EXPECT_EQ(n, Len(c.copied)) << c.name;
    EXPECT_EQ(size, Len(c.copied)) << c.name;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + Len(c.copied)), c.copied) << c.name;
    // The buffer is filled with 0xCC beforehand, so any byte written past the copied count is
    // caught here.
    EXPECT_EQ(buffer[c.copied.size()], 0xCC) << c.name << ": wrote past the copied bytes";
  }

  Bytes buffer(4, 0xCC);
  // A null size pointer copies nothing and returns 0. A null buffer also copies nothing and sets
  // *size to 0.
  EXPECT_EQ(CopyResponseFromStartByte(rdbi.data(), 5, 0, buffer.data(), nullptr), 0);
  EXPECT_EQ(buffer, Bytes(4, 0xCC));
  int32_t size = 4;
  EXPECT_EQ(CopyResponseFromStartByte(rdbi.data(), 5, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0);
}

struct SyncCase {
  Bytes request;
  Bytes expected;
  bool hasResponse;
};

// SyncData takes the first byte plus 0x40 and the second byte, if there is one, as the expected
// response, ignoring anything after that. A response is awaited unless bit 0x80 of the second byte
// is set. For example, C0 01 expects 00 01, because 0xC0 + 0x40 = 0x100 is truncated to a byte.
TEST(TesterPresentModule, SyncDataBuildsRequestRecord) {
  const SyncCase cases[] = {
      {{0x3E, 0x00}, {0x7E, 0x00}, true},
      {{0x3E, 0x80}, {0x7E, 0x80}, false},
      {{0x3E, 0x7F, 0x55}, {0x7E, 0x7F}, true},
      {{0xC0, 0x01}, {0x00, 0x01}, true},  // SID + 0x40 wraps within one byte
      {{0x3E}, {0x7E}, true},
      {{}, {}, false},
  };
  for (const SyncCase& c : cases) {
    TTesterPresentModule module;
    // The arguments are the functional flag, the request, its length and the interval in ms. An
    // empty request is accepted as well.
    ASSERT_TRUE(module.UpdateData(0, c.request.data(), Len(c.request), 2000));
    module.SyncData();
    const TSingleCMD cmd = module.GetSingleStep();
    EXPECT_EQ(cmd.FSendDatas, c.request);
    EXPECT_EQ(cmd.FExpectedDatas, c.expected);
    EXPECT_TRUE(cmd.FExpectedDatasMask.empty());
    EXPECT_EQ(cmd.FHasResponse, c.hasResponse);
    EXPECT_EQ(module.Snapshot().FSingleStep.FExpectedDatas, c.expected);
  }
}

TEST(TesterPresentModule, SettingsLifecycle) {
  TTesterPresentModule module;
  // Before any UpdateData the snapshot is invalid and holds no request.
  TTesterPresentSnapshot snap = module.Snapshot();
  EXPECT_FALSE(snap.FIsValid);
  EXPECT_TRUE(snap.FReqData.empty());
  EXPECT_FALSE(module.ReadStart());

  const Bytes req = {0x3E, 0x80};
  ASSERT_TRUE(module.UpdateData(1, req.data(), Len(req), 2500));
  module.SetStart(true);
  snap = module.Snapshot();
  EXPECT_TRUE(snap.FIsValid);
  EXPECT_TRUE(module.ReadStart());
  EXPECT_EQ(snap.FIsFunctional, 1);
  EXPECT_EQ(snap.FReqData, req);
  EXPECT_EQ(snap.FIntervalMs, 2500);
  EXPECT_FALSE(snap.FSingleStep.FHasResponse);

  // Bad input changes nothing.
  EXPECT_FALSE(module.UpdateData(0, nullptr, 2, 100));
  EXPECT_EQ(module.Snapshot().FReqData, req);
  EXPECT_EQ(module.Snapshot().FIntervalMs, 2500);

  module.SyncData();
  module.FreeData();
  EXPECT_TRUE(module.Snapshot().FReqData.empty());
  EXPECT_TRUE(module.GetSingleStep().FSendDatas.empty());
  module.SyncData();  // safe after FreeData
  EXPECT_TRUE(module.GetSingleStep().FSendDatas.empty());

  // IniData clears the start flag that was set just before it.
  module.SetStart(true);
  module.IniData();
  EXPECT_FALSE(module.ReadStart());
}

TEST(TesterPresentModule, SenderSeesConsistentSettingsWhileUiUpdates) {
  TTesterPresentModule module;
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0};

  // Each update writes a request whose second byte and addressing follow from
  // the interval, so a torn read shows up as a mismatch.
  std::thread sender([&] {
    while (!stop.load()) {
      module.SyncData();
      const TTesterPresentSnapshot s = module.Snapshot();
      if (s.FReqData.empty()) continue;
      // Each value of i fixes the rest: the second byte is the low byte of the interval,
      // addressing is functional when bit 0 is set, and a response is awaited only when bit 7 is
      // clear. For example, interval 130 (0x82) gives byte 0x82, physical addressing and no
      // awaited response.
      const bool ok = s.FReqData.size() == 2 && s.FReqData[1] == (s.FIntervalMs & 0xFF) &&
                      s.FIsFunctional == (s.FIntervalMs & 1) &&
                      s.FSingleStep.FSendDatas == s.FReqData &&
                      s.FSingleStep.FHasResponse == ((s.FIntervalMs & 0x80) == 0);
      if (!ok) inconsistent.fetch_add(1);
      (void)module.GetSingleStep();
    }
  });
  for (int i = 1; i <= 3000; ++i) {
    const Bytes req = {0x3E, static_cast<uint8_t>(i & 0xFF)};
    // Addressing comes from i & 1 and the interval is i itself, matching what the sender thread
    // checks.
    module.UpdateData(i & 1, req.data(), 2, i);
    module.SetStart((i & 2) != 0);
    (void)module.ReadStart();
  }
  stop.store(true);
  sender.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
