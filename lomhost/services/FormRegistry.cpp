#include "lomhost/services/FormRegistry.h"

#include <algorithm>

namespace lomhost {

bool FormRegistry::RegisterFormClass(const std::string& AClassName, const std::string& AShortName) {
  if (AClassName.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.className == AClassName || (!AShortName.empty() && e.shortName == AShortName);
  });
  if (taken) return false;
  entries_.push_back({AClassName, AShortName});
  return true;
}

bool FormRegistry::UnregisterFormClass(const std::string& AClassName) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.className == AClassName; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<FormRegistry::Entry> FormRegistry::Classes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::optional<std::string> FormRegistry::ShortName(const std::string& className) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.className == className) return e.shortName;
  }
  return std::nullopt;
}

}  // namespace lomhost
