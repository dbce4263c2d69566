// A bounded multi-producer ring that posters on any thread write into without
// waiting, and the window's main thread drains on its refresh.
//
// Each cell carries a sequence number (a well-known bounded queue design): a poster
// claims the next write position with one compare-and-swap and publishes the
// cell with a release store; a reader claims the oldest published cell the same
// way. No poster ever waits for another poster or for the reader: a claim that
// loses a race retries on the next position, a full ring is reported at once.
//
// The ring has a fixed number of cells (its largest capacity) and a smaller
// limit that can change at run time; the limit is what "full" means.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

template <typename T>
class TPostRing {
 public:
  explicit TPostRing(size_t ACells)
      : FCellCount(std::max<size_t>(ACells, 2)), FCells(new TCell[FCellCount]),
        FLimit(FCellCount) {
    for (size_t i = 0; i < FCellCount; ++i) FCells[i].FSeq.store(i, std::memory_order_relaxed);
  }
  TPostRing(const TPostRing&) = delete;
  TPostRing& operator=(const TPostRing&) = delete;

  size_t CellCount() const { return FCellCount; }
  // Most items the ring holds unread (1 .. cell count).
  size_t Limit() const { return FLimit.load(std::memory_order_relaxed); }
  void SetLimit(size_t ALimit) {
    FLimit.store(std::clamp<size_t>(ALimit, 1, FCellCount), std::memory_order_relaxed);
  }

  // Writes AItem into the next free cell; false (AItem untouched) when the ring
  // holds its limit of unread items.
  bool TryPush(T& AItem) {
    uint64_t pos = FWritePos.load(std::memory_order_relaxed);
    for (;;) {
      TCell& cell = FCells[pos % FCellCount];
      const uint64_t seq = cell.FSeq.load(std::memory_order_acquire);
      const int64_t dif = static_cast<int64_t>(seq) - static_cast<int64_t>(pos);
      if (dif == 0) {
        const uint64_t read = FReadPos.load(std::memory_order_acquire);
        if (read > pos) {  // our position is stale: others wrote and read past it
          pos = FWritePos.load(std::memory_order_relaxed);
          continue;
        }
        if (pos - read >= Limit()) return false;
        if (FWritePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.FItem = std::move(AItem);
          cell.FSeq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;  // the cell a lap behind is still unread: full
      } else {
        pos = FWritePos.load(std::memory_order_relaxed);
      }
    }
  }

  // Takes the oldest unread item into AItem; false when nothing is unread.
  bool TryPop(T& AItem) {
    uint64_t pos = FReadPos.load(std::memory_order_relaxed);
    for (;;) {
      TCell& cell = FCells[pos % FCellCount];
      const uint64_t seq = cell.FSeq.load(std::memory_order_acquire);
      const int64_t dif = static_cast<int64_t>(seq) - static_cast<int64_t>(pos + 1);
      if (dif == 0) {
        if (FReadPos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          AItem = std::move(cell.FItem);
          cell.FItem = T{};
          cell.FSeq.store(pos + FCellCount, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = FReadPos.load(std::memory_order_relaxed);
      }
    }
  }

  // Unread items (a snapshot; exact only while nobody posts).
  size_t Unread() const {
    const uint64_t w = FWritePos.load(std::memory_order_acquire);
    const uint64_t r = FReadPos.load(std::memory_order_acquire);
    return w > r ? static_cast<size_t>(w - r) : 0;
  }

 private:
  struct TCell {
    std::atomic<uint64_t> FSeq{0};
    T FItem{};
  };
  const size_t FCellCount;
  std::unique_ptr<TCell[]> FCells;
  std::atomic<size_t> FLimit;
  alignas(64) std::atomic<uint64_t> FWritePos{0};
  alignas(64) std::atomic<uint64_t> FReadPos{0};
};

// The display ring: rows in arrival order, touched on the main thread only. A full
// ring overwrites its oldest rows. Row i counts from the oldest row shown.
template <typename T>
class TDisplayRing {
 public:
  explicit TDisplayRing(size_t ACapacity) { Reset(ACapacity); }

  void Reset(size_t ACapacity) {
    FRows.clear();
    FRows.shrink_to_fit();
    FCapacity = std::max<size_t>(ACapacity, 1);
    FFirst = 0;
    FCount = 0;
  }
  void Clear() { Reset(FCapacity); }
  size_t Capacity() const { return FCapacity; }
  size_t Size() const { return FCount; }
  const T& At(size_t ARow) const { return FRows[(FFirst + ARow) % FCapacity]; }
  T& At(size_t ARow) { return FRows[(FFirst + ARow) % FCapacity]; }

  // Rows that appending AIncoming rows pushes out at the front, and how many of the
  // incoming rows stay (the newest ones).
  size_t DroppedBy(size_t AIncoming) const {
    const size_t kept = std::min(AIncoming, FCapacity);
    return FCount + kept > FCapacity ? FCount + kept - FCapacity : 0;
  }
  void DropFront(size_t AN) {
    AN = std::min(AN, FCount);
    for (size_t i = 0; i < AN; ++i) FRows[(FFirst + i) % FCapacity] = T{};
    FFirst = FCount == AN ? 0 : (FFirst + AN) % FCapacity;
    FCount -= AN;
  }
  // Appends one row; the caller has made room with DropFront.
  void PushBack(T ARow) {
    if (FCount == FCapacity) DropFront(1);
    const size_t pos = (FFirst + FCount) % FCapacity;
    if (FRows.size() < FCapacity && pos == FRows.size()) {
      FRows.push_back(std::move(ARow));
    } else {
      if (FRows.size() <= pos) FRows.resize(pos + 1);
      FRows[pos] = std::move(ARow);
    }
    ++FCount;
  }

 private:
  std::vector<T> FRows;
  size_t FCapacity = 1;
  size_t FFirst = 0;
  size_t FCount = 0;
};
