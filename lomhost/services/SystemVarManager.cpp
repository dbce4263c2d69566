/*
 * Keeps system variables in a table keyed by complete name and delivers their changes to handlers
 * on the main loop. Each added variable gets the manager's Sink attached. A change calls
 * Sink::VarChanged on whichever thread made it, and that posts a task holding only a weak pointer
 * to the shared state. On the main loop Dispatch then calls the handlers registered for that name
 * at that moment. Handler lists are replaced, never edited in place, and an unregistered handler
 * is marked inactive so a snapshot already taken skips it.
 */
#include "lomhost/services/SystemVarManager.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

namespace lomhost {

struct SystemVarManager::Shared {
  struct Handler {
    TSystemVarChangeEvent event;
    // Cleared by UnregisterChangeEvent; Dispatch checks it before each call.
    std::atomic<bool> active{true};
  };
  using HandlerList = std::vector<std::shared_ptr<Handler>>;

  std::mutex mu;  // vars and handlers
  std::map<std::string, std::shared_ptr<TSystemVar>> vars;
  std::map<std::string, HandlerList> handlers;
  std::mutex dispatchMu;  // held on the main thread while handlers of one change run
  std::atomic<uint64_t> dropped{0};

  // Main thread: calls the handlers of the variable's name that are registered
  // now, provided the variable is still the one of that name.
  void Dispatch(const std::shared_ptr<TSystemVar>& AVar) {
    // The lock is held for the whole run so that UnregisterChangeEvent on another thread can wait
    // for it to end.
    std::lock_guard<std::mutex> dispatch(dispatchMu);
    HandlerList list;
    const std::string name = AVar->CompleteName();
    {
      std::lock_guard<std::mutex> lock(mu);
      auto v = vars.find(name);
      // A change queued before its variable was deleted, or replaced under the same name, is
      // dropped here.
      if (v == vars.end() || v->second != AVar) return;
      auto h = handlers.find(name);
      if (h == handlers.end()) return;
      // Handlers run on this copy without mu held, so they may call back into the manager without
      // deadlocking on the non-recursive mutex.
      list = h->second;
    }
    for (const auto& h : list) {
      if (!h->active.load()) continue;
      // Catching here keeps one failing handler from skipping the rest or escaping into the main
      // loop.
      try {
        h->event.Code(h->event.Data, AVar.get());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[lomhost] change handler of %s threw: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "[lomhost] change handler of %s threw\n", name.c_str());
      }
    }
  }
};

// Receives the changes of every variable in the table and queues them.
class SystemVarManager::Sink final : public TSystemVarChangeSink {
 public:
  Sink(std::shared_ptr<Shared> AShared, TMainLoop& ALoop)
      : shared_(std::move(AShared)), loop_(ALoop) {}
  void VarChanged(const std::shared_ptr<TSystemVar>& AVar) override {
    // The weak pointer lets a task that runs after the manager is gone do nothing.
    std::weak_ptr<Shared> weak = shared_;
    if (!loop_.Post([weak, AVar] {
          if (auto s = weak.lock()) s->Dispatch(AVar);
        })) {
      shared_->dropped.fetch_add(1);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  TMainLoop& loop_;
};

// shared_ is declared before sink_, so it is built before the Sink copies it.
SystemVarManager::SystemVarManager(TMainLoop& ALoop)
    : shared_(std::make_shared<Shared>()),
      sink_(std::make_unique<Sink>(shared_, ALoop)),
      loop_(ALoop) {}

// Clearing the table and handlers first makes any task still queued return early in Dispatch; the
// sinks are detached after mu is released.
SystemVarManager::~SystemVarManager() {
  std::map<std::string, std::shared_ptr<TSystemVar>> vars;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    vars.swap(shared_->vars);
    shared_->handlers.clear();
  }
  for (auto& [name, v] : vars) v->DetachSink(sink_.get());
}

bool SystemVarManager::AddInternalVar(const std::shared_ptr<TSystemVar>& AVar) {
  if (!AVar || !IsValidSystemVarName(AVar->Category(), AVar->Name())) return false;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    // A duplicate complete name is refused, and the sink is attached only after the insert
    // succeeded.
    if (!shared_->vars.emplace(AVar->CompleteName(), AVar).second) return false;
  }
  AVar->AttachSink(sink_.get());
  return true;
}

std::shared_ptr<TSystemVar> SystemVarManager::FindVar(const std::string& ACompleteName) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  auto it = shared_->vars.find(ACompleteName);
  return it == shared_->vars.end() ? nullptr : it->second;
}

bool SystemVarManager::DeleteVar(const std::string& ACompleteName) {
  std::shared_ptr<TSystemVar> var;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->vars.find(ACompleteName);
    if (it == shared_->vars.end()) return false;
    var = std::move(it->second);
    shared_->vars.erase(it);
  }
  // Handlers registered for this name stay, and a later variable of the same name gets them.
  var->DetachSink(sink_.get());
  return true;
}

std::vector<std::shared_ptr<TSystemVar>> SystemVarManager::Vars(const std::string& ACategory) {
  std::vector<std::shared_ptr<TSystemVar>> out;
  std::lock_guard<std::mutex> lock(shared_->mu);
  for (const auto& [name, v] : shared_->vars) {
    // An empty category returns every variable, ordered by complete name.
    if (ACategory.empty() || v->Category() == ACategory) out.push_back(v);
  }
  return out;
}

bool SystemVarManager::RegisterChangeEvent(const std::string& ACompleteName,
                                           TSystemVarChangeEvent AHandler) {
  if (!AHandler || ACompleteName.empty()) return false;
  std::lock_guard<std::mutex> lock(shared_->mu);
  // Registration works for a name with no variable yet, because the handler table is separate. An
  // equal handler is not added twice.
  Shared::HandlerList& list = shared_->handlers[ACompleteName];
  for (const auto& h : list) {
    if (h->event == AHandler) return true;  // registered already
  }
  auto h = std::make_shared<Shared::Handler>();
  h->event = AHandler;
  // Copy on write: a dispatch in progress keeps iterating its own snapshot.
  Shared::HandlerList copy = list;
  copy.push_back(std::move(h));
  list = std::move(copy);
  return true;
}

bool SystemVarManager::UnregisterChangeEvent(const std::string& ACompleteName,
                                             TSystemVarChangeEvent AHandler) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->handlers.find(ACompleteName);
    if (it == shared_->handlers.end()) return false;
    Shared::HandlerList kept;
    for (const auto& h : it->second) {
      if (h->event == AHandler) {
        h->active.store(false);
        found = true;
      } else {
        kept.push_back(h);
      }
    }
    // A name left without handlers is erased, so Dispatch finds no list for it.
    if (kept.empty()) {
      shared_->handlers.erase(it);
    } else {
      it->second = std::move(kept);
    }
  }
  // Handlers run only on the main thread: from any other thread, wait for a
  // dispatch that may be calling this handler right now.
  if (found && !loop_.IsMainThread()) std::lock_guard<std::mutex> wait(shared_->dispatchMu);
  return found;
}

bool SystemVarManager::WriteText(const std::string& ACompleteName, const std::string& AText,
                                 std::string* AError) {
  // The shared_ptr keeps the variable alive through SetValueText even if DeleteVar runs at the
  // same time.
  std::shared_ptr<TSystemVar> var = FindVar(ACompleteName);
  if (!var) {
    if (AError != nullptr) *AError = "system variable '" + ACompleteName + "' does not exist";
    return false;
  }
  if (var->IsReadOnly()) {
    if (AError != nullptr) *AError = "system variable '" + ACompleteName + "' is read-only";
    return false;
  }
  return var->SetValueText(AText, AError);
}

uint64_t SystemVarManager::DroppedEvents() const {
  return shared_->dropped.load();
}

}  // namespace lomhost
