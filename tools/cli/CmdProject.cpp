// Project files on the command line: a module directory packed into a 7z
// project file and unpacked again, through the same host services and checks
// as the plug-in's own export and import.
#include "tools/cli/CmdProject.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "host/DiagnosticUtils.h"
#include "lomhost/services/LomHostServices.h"
#include "tools/cli/Output.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

struct ProjectArgs {
  std::string directory;
  std::string file;
};

// A host for the plug-in functions, logging warnings and errors to stderr.
class ProjectHost {
 public:
  ProjectHost() { SetLomHost(&host_); }
  ~ProjectHost() { SetLomHost(nullptr); }
  lomhost::HostServices& Host() { return host_; }

 private:
  lomhost::HostServices host_;
  HostLog log_{host_};
};

// The project extension, as the main panel forces it: appended to a name
// without extension, replacing any other.
std::string WithProjectExtension(const std::string& file) {
  fs::path p(file);
  if (p.extension() != kProjectFileExtension) p.replace_extension(kProjectFileExtension);
  return p.string();
}

int RunExport(const ProjectArgs& a) {
  std::error_code ec;
  if (!fs::is_directory(a.directory, ec)) {
    std::fprintf(stderr, "error: '%s' is not a directory\n", a.directory.c_str());
    return 2;
  }
  const std::string file = WithProjectExtension(a.file);
  ProjectHost host;
  if (!ExportProjectConfigurationAs_LDiag7z(a.directory, file)) return 1;
  std::printf("exported %s to %s\n", a.directory.c_str(), file.c_str());
  return 0;
}

int RunImport(const ProjectArgs& a) {
  std::error_code ec;
  if (!fs::is_regular_file(a.file, ec)) {
    std::fprintf(stderr, "error: '%s' is not a file\n", a.file.c_str());
    return 2;
  }
  fs::create_directories(a.directory, ec);
  if (!fs::is_directory(a.directory, ec)) {
    std::fprintf(stderr, "error: cannot create directory '%s'\n", a.directory.c_str());
    return 2;
  }
  ProjectHost host;
  // The directory named on the command line is the user's explicit choice.
  host.Host().Paths().AddAllowedPath(a.directory);
  if (!LoadProjectConfiguration_Dir_FromLDiag7z(a.directory, a.file)) return 1;
  std::printf("imported %s into %s\n", a.file.c_str(), a.directory.c_str());
  return 0;
}

}  // namespace

std::function<int()> AddProjectCommand(CLI::App& app) {
  auto* project = app.add_subcommand("project", "export or import a project file (.LD7z)");
  project->require_subcommand(1);
  auto args = std::make_shared<ProjectArgs>();
  auto* exp = project->add_subcommand("export", "pack a module directory into a project file");
  exp->add_option("dir", args->directory, "module directory")->required();
  exp->add_option("file", args->file, "project file (the extension .LD7z is enforced)")->required();
  auto* imp = project->add_subcommand("import", "unpack a project file into a directory");
  imp->add_option("file", args->file, "project file")->required();
  imp->add_option("dir", args->directory, "target directory (created when missing)")->required();
  return [project, exp, imp, args]() {
    if (!project->parsed()) return -1;
    if (exp->parsed()) return RunExport(*args);
    if (imp->parsed()) return RunImport(*args);
    return 2;
  };
}

}  // namespace cli
