// The host's application directories and the allowed-path check.
//
// Defaults lie under the user's data directory ($XDG_DATA_HOME, else
// ~/.local/share): <data>/lomhost/Dynamic/ and <data>/lomhost/Static/. The
// environment variables LOMHOST_DYNAMIC_PATH and LOMHOST_STATIC_PATH override
// them, and a program option (SetDynamicPath / SetStaticPath) overrides both.
// Directories are created on first use, not before.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/AppPaths.h"

namespace lomhost {

class AppPaths final : public TAppPaths {
 public:
  AppPaths();

  std::string DynamicAppPath() override;
  std::string StaticAppPath() override;
  bool IsPathAllowed(const std::string& APath) override;
  // Runs "xdg-open DIR" (no shell) and waits at most 5 s for it.
  bool OpenDirectory(const std::string& APath, std::string* AError) override;

  void SetDynamicPath(const std::string& APath);
  void SetStaticPath(const std::string& APath);
  // A further directory the plug-in may write into (besides the two above).
  void AddAllowedPath(const std::string& APath);

 private:
  std::string Ensure(const std::string& APath);

  std::mutex mu_;
  std::string dynamic_, static_;
  std::vector<std::string> allowed_;
};

// The user's data directory: $XDG_DATA_HOME, else $HOME/.local/share, else the
// system's temporary directory.
std::string UserDataDirectory();

}  // namespace lomhost
