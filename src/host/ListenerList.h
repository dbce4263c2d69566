// A list of listeners that is called without holding its lock, so a listener
// may register, unregister (itself or another) or call into the list's owner
// from inside its own call.
//
// Call takes a snapshot of the entries under the lock and calls each one
// outside it, skipping entries removed meanwhile. Remove takes the entry out
// and then waits until no other thread is still inside a call of it, so that
// after Remove returns the listener's object may be freed; a call in progress
// on the removing thread itself (a listener removing itself) is not waited
// for. Listeners must not block (the rule of every listener list here), which
// bounds that wait.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <typename TItem>
class TListenerList {
 public:
  TListenerList() = default;
  TListenerList(const TListenerList&) = delete;
  TListenerList& operator=(const TListenerList&) = delete;

  // Appends AItem; returns its id (never 0).
  int32_t Add(TItem AItem) {
    std::lock_guard<std::mutex> g(FLock);
    auto e = std::make_shared<TEntry>();
    e->FId = FNextId++;
    if (FNextId <= 0) FNextId = 1;
    e->FItem = std::move(AItem);
    FItems.push_back(e);
    return e->FId;
  }

  // Appends AItem unless an equal item is registered; false then.
  bool AddUnique(const TItem& AItem) {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& e : FItems) {
      if (e->FItem == AItem) return false;
    }
    auto e = std::make_shared<TEntry>();
    e->FId = FNextId++;
    if (FNextId <= 0) FNextId = 1;
    e->FItem = AItem;
    FItems.push_back(std::move(e));
    return true;
  }

  bool Remove(int32_t AId) {
    return RemoveWhere([AId](const TEntry& e) { return e.FId == AId; });
  }
  // Removes every item equal to AItem; false when there was none.
  bool RemoveItem(const TItem& AItem) {
    return RemoveWhere([&AItem](const TEntry& e) { return e.FItem == AItem; });
  }
  void Clear() {
    RemoveWhere([](const TEntry&) { return true; });
  }

  size_t Count() const {
    std::lock_guard<std::mutex> g(FLock);
    return FItems.size();
  }

  // Calls AInvoke(item) for every item registered when the call began and not
  // removed before its turn, outside the list's lock.
  template <typename F>
  void Call(F&& AInvoke) {
    std::vector<std::shared_ptr<TEntry>> snapshot;
    {
      std::lock_guard<std::mutex> g(FLock);
      snapshot = FItems;
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& e : snapshot) {
      {
        std::lock_guard<std::mutex> g(FLock);
        if (e->FRemoved) continue;
        e->FInCall.push_back(self);
      }
      struct TLeave {
        TListenerList* FList;
        TEntry* FEntry;
        std::thread::id FSelf;
        ~TLeave() {
          std::lock_guard<std::mutex> g(FList->FLock);
          auto& v = FEntry->FInCall;
          auto it = std::find(v.begin(), v.end(), FSelf);
          if (it != v.end()) v.erase(it);
          FList->FCallEnded.notify_all();
        }
      } leave{this, e.get(), self};
      AInvoke(static_cast<const TItem&>(e->FItem));
    }
  }

 private:
  struct TEntry {
    int32_t FId = 0;
    TItem FItem{};
    bool FRemoved = false;                 // guarded by FLock
    std::vector<std::thread::id> FInCall;  // threads inside a call of it; guarded by FLock
  };

  template <typename P>
  bool RemoveWhere(P APred) {
    std::unique_lock<std::mutex> lock(FLock);
    std::vector<std::shared_ptr<TEntry>> gone;
    for (auto it = FItems.begin(); it != FItems.end();) {
      if (APred(**it)) {
        (*it)->FRemoved = true;
        gone.push_back(*it);
        it = FItems.erase(it);
      } else {
        ++it;
      }
    }
    const std::thread::id self = std::this_thread::get_id();
    FCallEnded.wait(lock, [&] {
      for (const auto& e : gone) {
        for (const std::thread::id& t : e->FInCall) {
          if (t != self) return false;
        }
      }
      return true;
    });
    return !gone.empty();
  }

  mutable std::mutex FLock;
  std::condition_variable FCallEnded;
  std::vector<std::shared_ptr<TEntry>> FItems;
  int32_t FNextId = 1;
};
