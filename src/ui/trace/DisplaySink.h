// How a display ring tells its view what a refresh changed: rows leave at the
// front, rows arrive at the back, once per refresh (never once per row).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

class TDisplaySink {
 public:
  virtual ~TDisplaySink() = default;
  // Rows [0, ACount) are about to leave / have left.
  virtual void BeginRemoveFront(size_t ACount) = 0;
  virtual void EndRemoveFront() = 0;
  // Rows [AFirst, AFirst + ACount) are about to arrive / have arrived.
  virtual void BeginAppend(size_t AFirst, size_t ACount) = 0;
  virtual void EndAppend() = 0;
  // Every row changes (clear, capacity change, another view).
  virtual void BeginReset() = 0;
  virtual void EndReset() = 0;
  // Row ARow is about to show / now shows another message (its children may differ).
  virtual void BeginRowChange(size_t ARow) { (void)ARow; }
  virtual void EndRowChange(size_t ARow) { (void)ARow; }
};

// Applies a batch of new rows to a display ring and tells the sink (may be null).
template <typename TRing, typename TRows>
void AppendToDisplay(TRing& ARing, TRows&& ARows, TDisplaySink* ASink) {
  if (ARows.empty()) return;
  const size_t kept = std::min(ARows.size(), ARing.Capacity());
  const size_t dropped = ARing.DroppedBy(ARows.size());
  if (dropped) {
    if (ASink) ASink->BeginRemoveFront(dropped);
    ARing.DropFront(dropped);
    if (ASink) ASink->EndRemoveFront();
  }
  if (ASink) ASink->BeginAppend(ARing.Size(), kept);
  for (size_t i = ARows.size() - kept; i < ARows.size(); ++i) ARing.PushBack(std::move(ARows[i]));
  if (ASink) ASink->EndAppend();
}

// A level-1 item asks the window to the front; the request is served on the next
// refresh (the main thread). After the window came forward, requests are ignored
// for the next APauseRefreshes refreshes.
class TBringToFrontGate {
 public:
  explicit TBringToFrontGate(uint32_t APauseRefreshes = 30)
      : FPause(APauseRefreshes), FSinceFront(APauseRefreshes) {}
  // Any thread.
  void Request() { FRequested.store(true, std::memory_order_relaxed); }
  // Main thread, once per refresh. ABring is called when the window should come
  // forward and answers whether it did. True when the window came forward.
  bool OnRefresh(const std::function<bool()>& ABring) {
    if (FSinceFront < FPause) ++FSinceFront;
    const bool requested = FRequested.exchange(false, std::memory_order_relaxed);
    if (!requested || FSinceFront < FPause || !ABring || !ABring()) return false;
    FSinceFront = 0;
    return true;
  }

 private:
  const uint32_t FPause;
  uint32_t FSinceFront;
  std::atomic<bool> FRequested{false};
};
