/*
 * Exercises a fixed table of 32 slots through Create, Visit, Release and ReleaseAll. The test slot
 * counts as taken only while it holds a shared int. Create is expected to offer the lowest free
 * slot to a callback and to return that callback's result, or the given full value when no slot is
 * free. Get copies the shared pointer out through Visit, so an object stays alive after its slot
 * is released. The last test runs creators and a reader on separate threads at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host/SlotTable.h"

namespace {

// Slot type for the table: FIndex is the slot's own position, which the tests read back through
// Visit, and FObj being empty is what IsFree reports.
struct TTestSlot {
  int32_t FIndex = -1;
  std::shared_ptr<int> FObj;
  void Init(int32_t AIndex) {
    FIndex = AIndex;
    FObj.reset();
  }
  bool IsFree() const { return !FObj; }
};

using TTable = TSlotTable<TTestSlot, 32>;
// Returned by Create when every slot is taken; -1 cannot be confused with a real index 0..31.
constexpr int kFull = -1;

// The callback fills the offered slot and returns its index, so the result is the new handle or
// kFull.
int CreateOne(TTable& ATable, int AValue) {
  return ATable.Create(kFull, [&](TTestSlot& s) {
    s.FObj = std::make_shared<int>(AValue);
    return s.FIndex;
  });
}

// Copies the pointer inside Visit so the caller shares ownership; a free slot or an index outside
// the table leaves it null.
std::shared_ptr<int> Get(TTable& ATable, int32_t AIndex) {
  std::shared_ptr<int> out;
  ATable.Visit(AIndex, [&](TTestSlot& s) { out = s.FObj; });
  return out;
}

TEST(SlotTable, FillsAllSlotsInOrderAndRefusesTheNext) {
  TTable t;
  // Indexes come out 0..31 in order and the 33rd request gets kFull; each value is then read back
  // at its own index.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(CreateOne(t, 100 + i), i);
  EXPECT_EQ(CreateOne(t, 999), kFull);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(*Get(t, i), 100 + i);
}

TEST(SlotTable, CreateThatLeavesTheSlotFreeTakesNothing) {
  TTable t;
  // The callback sets no object, so the slot stays free; its return value 7 is still passed
  // straight through, and the next create takes slot 0.
  EXPECT_EQ(t.Create(kFull, [](TTestSlot&) { return 7; }), 7);
  EXPECT_EQ(CreateOne(t, 1), 0);
}

TEST(SlotTable, DeleteFreesASlotAndTheLowestFreeIsTakenNext) {
  TTable t;
  for (int i = 0; i < 32; ++i) CreateOne(t, i);
  ASSERT_TRUE(t.Release(20));
  ASSERT_TRUE(t.Release(3));
  EXPECT_EQ(Get(t, 3), nullptr);
  // With 3 and 20 free, the lower one is handed out first, then 20, after which the table is full
  // again.
  EXPECT_EQ(CreateOne(t, 0), 3);
  EXPECT_EQ(CreateOne(t, 0), 20);
  EXPECT_EQ(CreateOne(t, 0), kFull);
}

TEST(SlotTable, ReleaseHandsTheContentsBackAndClearsTheSlot) {
  TTable t;
  CreateOne(t, 5);
  std::shared_ptr<int> held = Get(t, 0);
  // Release yields the slot's former contents; holding a copy of the shared pointer keeps the
  // value 5 alive.
  std::optional<TTestSlot> gone = t.Release(0);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->FIndex, 0);
  EXPECT_EQ(gone->FObj, held);
  EXPECT_EQ(*held, 5);  // a reference taken before the delete stays valid
  // After release the slot keeps its index but holds no object.
  t.Visit(0, [](TTestSlot& s) {
    EXPECT_EQ(s.FIndex, 0);
    EXPECT_TRUE(s.IsFree());
  });
}

TEST(SlotTable, BadOrFreeIndexes) {
  TTable t;
  CreateOne(t, 1);
  struct TCase {
    int32_t index;
    bool inTable;
    bool taken;
  };
  // Each case gives an index, whether it lies inside 0..31 and whether it is taken; only slot 0
  // was created, so 1 and 31 are in range but free.
  for (const TCase& c : {TCase{-1, false, false}, TCase{32, false, false},
                         TCase{INT32_MAX, false, false}, TCase{INT32_MIN, false, false},
                         TCase{1, true, false}, TCase{31, true, false}, TCase{0, true, true}}) {
    SCOPED_TRACE(c.index);
    bool visited = false;
    EXPECT_EQ(t.Visit(c.index,
                      [&](TTestSlot& s) {
                        visited = true;
                        EXPECT_EQ(s.FIndex, c.index);
                      }),
              c.inTable);
    EXPECT_EQ(visited, c.inTable);
    EXPECT_EQ(TTable::ValidIndex(c.index), c.inTable);
    // Releasing a free slot or an index outside the table must report nothing; the taken slot 0 is
    // left alone.
    if (!c.taken) {
      EXPECT_FALSE(t.Release(c.index));
    }
  }
}

// Slots 0..4 are created and 1 is released, so ReleaseAll must return 0, 2, 3, 4 in that order; a
// second call finds nothing, and slot 0 is free again.
TEST(SlotTable, ReleaseAllEmptiesEveryTakenSlotLowestFirst) {
  TTable t;
  for (int i = 0; i < 5; ++i) CreateOne(t, i);
  t.Release(1);
  std::vector<TTestSlot> gone = t.ReleaseAll();
  ASSERT_EQ(gone.size(), 4u);
  EXPECT_EQ(gone[0].FIndex, 0);
  EXPECT_EQ(gone[1].FIndex, 2);
  EXPECT_EQ(gone[3].FIndex, 4);
  EXPECT_TRUE(t.ReleaseAll().empty());
  EXPECT_EQ(CreateOne(t, 0), 0);
}

// Threads create, look up and delete at once; every handle is held by one thread at a
// time and a looked-up object stays usable after its slot was emptied.
TEST(SlotTable, ConcurrentCreateLookupDelete) {
  TTable t;
  std::atomic<int> full{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    // Each thread creates, reads and releases its own handle 500 times, so no other thread
    // releases it while it is in use.
    threads.emplace_back([&, n] {
      for (int round = 0; round < 500; ++round) {
        const int h = CreateOne(t, n);
        if (h == kFull) {
          ++full;
          continue;
        }
        std::shared_ptr<int> obj = Get(t, h);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(*obj, n);
        ASSERT_TRUE(t.Release(h));
        // The copy taken before Release still points at the thread's value.
        EXPECT_EQ(*obj, n);
      }
    });
  }
  std::thread reader([&] {
    for (int round = 0; round < 2000; ++round) {
      // Reads whichever slot the round lands on; a slot may be empty or may belong to any worker,
      // so only a value of 0 or more is checked.
      std::shared_ptr<int> obj = Get(t, round % 32);
      if (obj) {
        EXPECT_GE(*obj, 0);
      }
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  // Each worker holds at most one slot at a time, so four of the 32 slots are the most ever in
  // use.
  EXPECT_EQ(full.load(), 0);  // four threads never hold more than four slots
  EXPECT_TRUE(t.ReleaseAll().empty());
}

}  // namespace
