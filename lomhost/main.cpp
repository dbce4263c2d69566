// lomhost: the host application, headless for now. Loads the diagnostic
// package, starts it as a mini program and prints what it offers.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "lomhost/PluginHost.h"
#include "lomhost/services/LomHostServices.h"

namespace {

std::atomic<lomhost::HostServices*> g_services{nullptr};

constexpr const char* kUsage =
    "usage: lomhost [--plugin PATH] [--dynamic-path DIR] [--static-path DIR]\n"
    "               [--list | --api-doc | --sysvars]\n"
    "  --plugin PATH  plug-in package to load (default: libFennick.so next to lomhost,\n"
    "                 else the one of the build tree)\n"
    "  --list         print the plug-in description and its windows\n"
    "  --api-doc      print the plug-in's script API documentation as Markdown\n"
    "  --sysvars      print the system variables published once the plug-in has started\n"
    "  --dynamic-path DIR  the host's dynamic application path (module configurations;\n"
    "                 default $LOMHOST_DYNAMIC_PATH, else ~/.local/share/lomhost/Dynamic)\n"
    "  --static-path DIR   the host's static application path (default $LOMHOST_STATIC_PATH,\n"
    "                 else ~/.local/share/lomhost/Static)\n"
    "  -h, --help     print this help\n"
    "Without --list or --api-doc the plug-in is loaded, started, summarised and unloaded.\n";

enum class Mode { Summary, List, ApiDoc, SysVars };

std::string DefaultPluginPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / "libFennick.so";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return LOMHOST_BUILD_TREE_PLUGIN;
}

void PrintList(const lomhost::PluginHost& host, lomhost::HostServices& services) {
  const lomhost::PluginDescription& d = host.Description();
  std::printf("Plug-in:      %s\n", host.Path().c_str());
  std::printf("Name:         %s\n", d.name.c_str());
  std::printf("Description:  %s\n", d.description.c_str());
  std::printf("Version:      %s\n", d.version.c_str());
  std::printf("File version: %s\n", d.fileVersion.c_str());
  std::printf("Windows:\n");
  for (const lomhost::PluginForm& f : d.forms) {
    const auto shortName = services.Forms().ShortName(f.className);
    std::printf("  %-28s %-28s %-36s %s (registered as \"%s\")\n", f.className.c_str(),
                f.category.c_str(), f.caption.c_str(), f.packageFile.c_str(),
                shortName ? shortName->c_str() : "-");
  }
  std::printf("Script functions: %zu\n", host.Abilities().Functions().size());
}

// One line per system variable: complete name, type, value, access, limits,
// owner and comment.
void PrintSysVars(lomhost::HostServices& services) {
  const auto vars = services.SystemVarManager()->Vars();
  if (vars.empty()) {
    std::printf("no system variables (modules publish theirs when their windows open)\n");
    return;
  }
  std::printf("%-40s %-12s %-24s %-3s %-22s %-12s %s\n", "Name", "Type", "Value", "RW", "Limits",
              "Owner", "Comment");
  for (const auto& v : vars) {
    std::string value = v->ValueText();
    if (value.size() > 24) value = value.substr(0, 21) + "...";
    char limits[64] = "-";
    if (v->MinValue() < v->MaxValue()) {
      std::snprintf(limits, sizeof(limits), "[%g, %g]", v->MinValue(), v->MaxValue());
    }
    std::printf("%-40s %-12s %-24s %-3s %-22s %-12s %s\n", v->CompleteName().c_str(),
                SystemVarTypeName(v->Type()).c_str(), value.c_str(), v->IsReadOnly() ? "R" : "RW",
                limits, v->Owner().c_str(), v->Comment().c_str());
  }
}

}  // namespace

// The plug-in finds its host through this symbol.
extern "C" __attribute__((visibility("default"))) THostServices* lomhost_get_services() {
  return g_services.load();
}

int main(int argc, char** argv) {
  Mode mode = Mode::Summary;
  std::string pluginPath, dynamicPath, staticPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dynamic-path" || arg == "--static-path") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lomhost: %s needs a directory\n%s", arg.c_str(), kUsage);
        return 1;
      }
      (arg == "--dynamic-path" ? dynamicPath : staticPath) = argv[++i];
    } else if (arg == "--plugin") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lomhost: --plugin needs a path\n%s", kUsage);
        return 1;
      }
      pluginPath = argv[++i];
    } else if (arg == "--list" || arg == "--api-doc" || arg == "--sysvars") {
      const Mode wanted = arg == "--list"      ? Mode::List
                          : arg == "--api-doc" ? Mode::ApiDoc
                                               : Mode::SysVars;
      if (mode != Mode::Summary && mode != wanted) {
        std::fprintf(stderr, "lomhost: --list, --api-doc and --sysvars exclude each other\n%s",
                     kUsage);
        return 1;
      }
      mode = wanted;
    } else if (arg == "-h" || arg == "--help") {
      std::printf("%s", kUsage);
      return 0;
    } else {
      std::fprintf(stderr, "lomhost: unknown argument '%s'\n%s", arg.c_str(), kUsage);
      return 1;
    }
  }
  if (pluginPath.empty()) pluginPath = DefaultPluginPath();

  lomhost::HostServices services;
  services.SetStderrLevel(LVL_WARNING);
  if (!dynamicPath.empty()) services.Paths().SetDynamicPath(dynamicPath);
  if (!staticPath.empty()) services.Paths().SetStaticPath(staticPath);
  services.Loop().Start();
  g_services.store(&services);

  int rc = 0;
  {
    lomhost::PluginHost host(services);
    std::string error;
    if (!host.Load(pluginPath, &error)) {
      std::fprintf(stderr, "lomhost: %s\n", error.c_str());
      rc = 2;
    } else if (!host.StartMiniProgram(&error)) {
      std::fprintf(stderr, "lomhost: %s\n", error.c_str());
      rc = 3;
    } else if (mode == Mode::List) {
      PrintList(host, services);
    } else if (mode == Mode::SysVars) {
      PrintSysVars(services);
    } else if (mode == Mode::ApiDoc) {
      std::printf("%s", lomhost::RenderApiMarkdown(host.ApiDocs(), host.Abilities()).c_str());
    } else {
      std::printf("lomhost: loaded %s %s from %s: %zu windows, %zu script functions\n",
                  host.Description().name.c_str(), host.Description().version.c_str(),
                  host.Path().c_str(), host.Description().forms.size(),
                  host.Abilities().Functions().size());
    }
    host.Unload();
  }
  g_services.store(nullptr);
  std::fflush(stdout);
  return rc;
}
