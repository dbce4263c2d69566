// Runs the C script demo (script_demo.c) in a process that plays the host: it
// offers the host services to the package, puts a simulated ECU on the virtual
// bus and lets the demo drive it through the package's script API.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "fennick/fennick_api.h"
#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"

extern "C" int script_demo_main(void);

namespace {
std::atomic<lomhost::HostServices*> g_services{nullptr};
}

// The package finds its host through this symbol.
extern "C" __attribute__((visibility("default"))) THostServices* lomhost_get_services() {
  return g_services.load();
}

int main() {
  // The demo must run against the package, not against a copy linked in here.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&lomdiag_can_create), &info) == 0 ||
      info.dli_fname == nullptr || std::strstr(info.dli_fname, "libFennick.so") == nullptr) {
    std::fprintf(stderr, "script_demo: the script API does not come from libFennick.so (%s)\n",
                 info.dli_fname != nullptr ? info.dli_fname : "unknown");
    return 2;
  }
  std::printf("script API from %s\n", info.dli_fname);

  lomhost::HostServices services;
  services.SetStderrLevel(LVL_WARNING);
  g_services.store(&services);
  int rc = 1;
  try {
    ecusim::CanEcu ecu(services.Bus(), ecusim::IsoTpServerConfig{}, {});
    rc = script_demo_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "script_demo: cannot start the simulated ECU: %s\n", e.what());
    rc = 2;
  }
  g_services.store(nullptr);
  return rc;
}
