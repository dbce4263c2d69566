// The host's registry of window classes: the plug-in registers its windows by
// class name and short name when it is loaded and removes them when unloaded.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/FormManager.h"

namespace lomhost {

class FormRegistry final : public TFormManager {
 public:
  struct Entry {
    std::string className;
    std::string shortName;
  };

  // Refuses an empty class name and a class or short name already registered.
  bool RegisterFormClass(const std::string& AClassName, const std::string& AShortName) override;
  // Refuses a class that is not registered.
  bool UnregisterFormClass(const std::string& AClassName) override;

  // Registered classes in registration order.
  std::vector<Entry> Classes() const;
  std::optional<std::string> ShortName(const std::string& className) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace lomhost
