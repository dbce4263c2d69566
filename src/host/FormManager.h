// The host's form manager as the plug-in sees it: window classes are made known
// by class name together with the short name the host shows for them, so that
// the host can later create a window of the class by name.
#pragma once

#include <string>

class TFormManager {
 public:
  virtual ~TFormManager() = default;
  // Makes a window class known; false when the host refuses it (for example a
  // class or short name that is already registered).
  virtual bool RegisterFormClass(const std::string& AClassName, const std::string& AShortName) = 0;
  // Removes a window class; false when the host refuses (the class is unknown).
  virtual bool UnregisterFormClass(const std::string& AClassName) = 0;
};
