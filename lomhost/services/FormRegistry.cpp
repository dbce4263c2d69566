/*
 * Keeps the registered window classes and the open windows behind one mutex, and runs each
 * window's life. CreateForm makes a window through the class's factory or the fallback, records
 * it, passes it to the frame and then calls OnInitializationUI. CloseForm unrecords a window,
 * calls OnFinalizationUI, has the frame remove it and destroys it. Methods copy what they need
 * under the lock and call factories, frames and forms only after releasing it. Loops that close
 * several windows look up the next one again after each close.
 */
#include "lomhost/services/FormRegistry.h"

#include <algorithm>

namespace lomhost {

FormRegistry::~FormRegistry() {
  // Each window closes through CloseForm, so each still gets OnFinalizationUI and the frame's
  // RemoveForm.
  CloseAll();
}

bool FormRegistry::RegisterFormClass(const std::string& AClassName, const std::string& AShortName,
                                     TLomFormFactory AFactory) {
  if (AClassName.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    // An empty short name never counts as taken, so any number of classes may have none.
    return e.className == AClassName || (!AShortName.empty() && e.shortName == AShortName);
  });
  if (taken) return false;
  entries_.push_back({AClassName, AShortName, std::string(), std::move(AFactory)});
  return true;
}

bool FormRegistry::UnregisterFormClass(const std::string& AClassName) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.className == AClassName; });
    if (it == entries_.end()) return false;
    // The entry is removed before its windows close, so CreateForm for this class already fails
    // while they are being closed.
    entries_.erase(it);
  }
  // A class's code may go away with its package: its windows go first.
  for (;;) {
    TLomForm* victim = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (it->info.className == AClassName) {
          victim = it->form.get();
          break;
        }
      }
    }
    // A failed CloseForm means the window is no longer recorded; breaking here keeps the loop from
    // finding the same pointer again and again.
    if (victim == nullptr || !CloseForm(victim)) break;
  }
  return true;
}

TLomForm* FormRegistry::CreateForm(const std::string& AClassName, int AInstance) {
  Entry entry;
  FallbackFactory fallback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.className == AClassName; });
    if (it == entries_.end()) return nullptr;
    // The entry and the fallback are copied so that the factory can run after the lock is
    // released.
    entry = *it;
    fallback = fallback_;
    // A negative instance picks the lowest free one: with instances 0 and 2 open, it gets 1.
    if (AInstance < 0) {
      AInstance = 0;
      while (std::any_of(open_.begin(), open_.end(), [&](const Open& o) {
        return o.info.className == AClassName && o.info.instance == AInstance;
      })) {
        ++AInstance;
      }
    }
    for (const Open& o : open_) {
      // A window that is already open for this class and instance is returned instead of a second
      // one being made.
      if (o.info.className == AClassName && o.info.instance == AInstance) return o.form.get();
    }
  }
  std::unique_ptr<TLomForm> form;
  if (entry.factory) {
    form = entry.factory(AInstance);
  } else if (fallback) {
    form = fallback(entry, AInstance);
  }
  // A missing or failing factory leaves nothing recorded.
  if (!form) return nullptr;
  OpenForm info{entry.className, entry.shortName, AInstance, form.get()};
  Frame* frame = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The window is recorded before ShowForm and OnInitializationUI, so it can find or close
    // itself from inside them.
    open_.push_back({info, std::move(form)});
    frame = frame_;
  }
  if (frame != nullptr) frame->ShowForm(info);
  info.form->OnInitializationUI();
  return info.form;
}

TLomForm* FormRegistry::FindForm(const std::string& AClassName, int AInstance) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Open& o : open_) {
    if (o.info.className == AClassName && o.info.instance == AInstance) return o.form.get();
  }
  return nullptr;
}

bool FormRegistry::CloseForm(TLomForm* AForm) {
  if (AForm == nullptr) return false;
  Open taken;
  Frame* frame = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(open_.begin(), open_.end(),
                           [&](const Open& o) { return o.form.get() == AForm; });
    if (it == open_.end()) return false;  // not open, or being closed already
    // Taking the window out under the lock makes a second CloseForm for it, for example from
    // inside its own callbacks, return false.
    taken = std::move(*it);
    open_.erase(it);
    frame = frame_;
  }
  // Finalisation runs first, then the frame removes the widget, and the form is destroyed only
  // after that.
  taken.form->OnFinalizationUI();
  if (frame != nullptr) frame->RemoveForm(taken.info);
  taken.form.reset();
  return true;
}

bool FormRegistry::BringToFront(TLomForm* AForm) {
  // Describe takes the lock itself, so the frame is read under a separate lock.
  std::optional<OpenForm> info = Describe(AForm);
  Frame* frame = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    frame = frame_;
  }
  if (!info || frame == nullptr) return false;
  return frame->RaiseForm(*info);
}

std::vector<FormRegistry::Entry> FormRegistry::Classes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::optional<std::string> FormRegistry::ShortName(const std::string& className) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    // A registered class without a short name gives an empty string, not nullopt.
    if (e.className == className) return e.shortName;
  }
  return std::nullopt;
}

bool FormRegistry::SetCaption(const std::string& AClassName, const std::string& ACaption) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry& e : entries_) {
    if (e.className == AClassName) {
      e.caption = ACaption;
      return true;
    }
  }
  return false;
}

void FormRegistry::SetFrame(Frame* AFrame) {
  std::lock_guard<std::mutex> lock(mu_);
  frame_ = AFrame;
}

void FormRegistry::SetFallbackFactory(FallbackFactory AFactory) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(AFactory);
}

std::vector<FormRegistry::OpenForm> FormRegistry::OpenForms() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<OpenForm> out;
  out.reserve(open_.size());
  // A copy is returned so that callers can call windows without the lock.
  for (const Open& o : open_) out.push_back(o.info);
  return out;
}

std::optional<FormRegistry::OpenForm> FormRegistry::Describe(const TLomForm* AForm) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Open& o : open_) {
    if (o.form.get() == AForm) return o.info;
  }
  return std::nullopt;
}

void FormRegistry::CloseAll() {
  for (;;) {
    TLomForm* last = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (open_.empty()) return;
      // The last window is read again on each pass, so windows that callbacks close or open are
      // handled too.
      last = open_.back().form.get();
    }
    CloseForm(last);
  }
}

void FormRegistry::BroadcastConnected(bool AConnected) {
  // A window may close windows from inside the call: each is looked up again.
  for (const OpenForm& f : OpenForms()) {
    if (Describe(f.form)) f.form->OnApplicationConnected(AConnected);
  }
}

}  // namespace lomhost
