// Fixed table of slot records addressed from outside by their index (the handle),
// guarded by one lock. A create takes the lowest free slot, so a deleted handle is
// handed out again. The table only reads and writes slot records under its lock;
// what a slot holds is freed by the caller outside the lock, after Release or
// ReleaseAll moved it out, so that freeing (stopping threads, closing connections)
// never runs under the lock. Slots keep shared references where another thread may
// still call into the object: a caller copies the reference under the lock (Visit)
// and uses it after the lock is dropped.
//
// A slot record provides:
//   void Init(int32_t AIndex);   // sets its index and clears everything else
//   bool IsFree() const;         // true when nothing lives in the slot
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

template <typename TSlot, int32_t N = 32>
class TSlotTable {
 public:
  static constexpr int32_t kCount = N;

  TSlotTable() {
    for (int32_t i = 0; i < N; ++i) FSlots[static_cast<size_t>(i)].Init(i);
  }
  TSlotTable(const TSlotTable&) = delete;
  TSlotTable& operator=(const TSlotTable&) = delete;

  static bool ValidIndex(int32_t AIndex) { return AIndex >= 0 && AIndex < N; }

  // Runs AFill on the lowest free slot under the lock and returns its result; AFull
  // when every slot is taken. AFill must leave the slot taken when it succeeds.
  template <typename R, typename F>
  R Create(R AFull, F&& AFill) {
    std::lock_guard<std::mutex> g(FLock);
    for (TSlot& slot : FSlots) {
      if (slot.IsFree()) return AFill(slot);
    }
    return AFull;
  }

  // Runs AFn on slot AIndex under the lock; false (and AFn not run) when AIndex is
  // outside the table. AFn runs under the lock: it must stay short and must not call
  // back into the table.
  template <typename F>
  bool Visit(int32_t AIndex, F&& AFn) {
    if (!ValidIndex(AIndex)) return false;
    std::lock_guard<std::mutex> g(FLock);
    AFn(FSlots[static_cast<size_t>(AIndex)]);
    return true;
  }

  // Moves the record of a taken slot out and clears the slot; nothing for an index
  // outside the table or a free slot.
  std::optional<TSlot> Release(int32_t AIndex) {
    if (!ValidIndex(AIndex)) return std::nullopt;
    std::lock_guard<std::mutex> g(FLock);
    TSlot& slot = FSlots[static_cast<size_t>(AIndex)];
    if (slot.IsFree()) return std::nullopt;
    return Take(slot, AIndex);
  }

  // Moves the records of every taken slot out (lowest index first) and clears them.
  std::vector<TSlot> ReleaseAll() {
    std::vector<TSlot> taken;
    std::lock_guard<std::mutex> g(FLock);
    for (int32_t i = 0; i < N; ++i) {
      TSlot& slot = FSlots[static_cast<size_t>(i)];
      if (!slot.IsFree()) taken.push_back(Take(slot, i));
    }
    return taken;
  }

 private:
  static TSlot Take(TSlot& ASlot, int32_t AIndex) {
    TSlot out = std::move(ASlot);
    ASlot.Init(AIndex);
    return out;
  }

  std::mutex FLock;
  std::array<TSlot, N> FSlots;
};
