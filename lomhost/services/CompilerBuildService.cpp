#include "lomhost/services/CompilerBuildService.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "host/HostServices.h"

namespace lomhost {

namespace fs = std::filesystem;

namespace {

// A project directory holds one source in practice; more than this is not a project.
constexpr size_t kMaxSources = 256;

// The directories of a ';'-separated list, made absolute: the compiler runs in
// the first source directory, not in the host's working directory.
std::vector<std::string> SplitDirs(const std::string& AList) {
  std::vector<std::string> dirs;
  std::stringstream in(AList);
  std::string item;
  while (std::getline(in, item, ';')) {
    const size_t a = item.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    const size_t b = item.find_last_not_of(" \t");
    std::error_code ec;
    const fs::path dir = fs::absolute(item.substr(a, b - a + 1), ec);
    dirs.push_back(dir.string());
  }
  return dirs;
}

bool IsSourceFile(const fs::path& APath) {
  std::string ext = APath.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".c" || ext == ".cpp" || ext == ".cc" || ext == ".cxx";
}

std::string Normal(const std::string& APath) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::path(APath), ec);
  return ec ? fs::path(APath).lexically_normal().string() : p.string();
}

void AddLine(std::string& AMessages, const std::string& ALine) {
  if (!AMessages.empty() && AMessages.back() != '\n') AMessages += '\n';
  AMessages += ALine;
  AMessages += '\n';
}

}  // namespace

void CompilerBuildService::SetCompiler(const std::string& AProgram) {
  std::lock_guard<std::mutex> lock(mu_);
  compiler_ = AProgram;
}

std::string CompilerBuildService::Compiler() const {
  std::lock_guard<std::mutex> lock(mu_);
  return compiler_;
}

void CompilerBuildService::SetTimeoutMs(uint32_t AMs) {
  std::lock_guard<std::mutex> lock(mu_);
  timeoutMs_ = AMs;
}

std::vector<std::string> CompilerBuildService::DialectArguments() {
  return {// The generated source declares its exports with extern "C": it is C++.
          "-x", "c++",
          // Plain C habits (void* to typed pointers) stay warnings as with a C compiler.
          "-fpermissive",
          // Only what is marked for export is visible, as in a DLL.
          "-fvisibility=hidden", "-D_declspec(x)=__attribute__((visibility(\"default\")))",
          "-D__declspec(x)=__attribute__((visibility(\"default\")))",
          // One calling convention on this platform.
          "-D__cdecl=", "-D__int8=char", "-D__int16=short", "-D__int32=int", "-D__int64=long long",
          // memcpy, memset and the fixed-width integers without an include in the body.
          "-include", "string.h", "-include", "stdint.h"};
}

int32_t CompilerBuildService::FirstErrorLine(const std::string& AMessages,
                                             const std::vector<std::string>& ASources) {
  std::vector<std::string> sources;
  for (const std::string& s : ASources) sources.push_back(Normal(s));
  std::istringstream in(AMessages);
  std::string line;
  while (std::getline(in, line)) {
    // "<file>:<line>:<column>: error: ..." or "<file>:<line>: fatal error: ..."
    const size_t err = line.find(" error:");
    if (err == std::string::npos) continue;
    const std::string head = line.substr(0, err);
    // The file name may itself contain ':'; the numbers are the last fields.
    size_t end = head.find_last_of(':');
    if (end == std::string::npos) continue;
    std::vector<std::string> fields;
    std::string rest = head.substr(0, end);
    while (fields.size() < 2) {
      const size_t colon = rest.find_last_of(':');
      if (colon == std::string::npos) break;
      const std::string field = rest.substr(colon + 1);
      if (field.empty() || !std::all_of(field.begin(), field.end(), ::isdigit)) break;
      fields.push_back(field);
      rest = rest.substr(0, colon);
    }
    if (fields.empty() || fields.back().size() > 9) continue;
    if (std::find(sources.begin(), sources.end(), Normal(rest)) == sources.end()) continue;
    // fields holds column then line, or only the line.
    return static_cast<int32_t>(std::stol(fields.back()));
  }
  return -1;
}

bool CompilerBuildService::BuildCBuilderDLL(const std::string& ASourceDirs,
                                            const std::string& AIncludeDirs,
                                            const std::string& AOutputFile,
                                            const std::vector<std::string>& ALibraryDirs,
                                            std::string& AMessages, int32_t& AErrorLine,
                                            bool ADebug) {
  AMessages.clear();
  AErrorLine = -1;
  std::string compiler;
  uint32_t timeoutMs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    compiler = compiler_;
    timeoutMs = timeoutMs_;
  }

  std::vector<std::string> sources;
  const std::vector<std::string> sourceDirs = SplitDirs(ASourceDirs);
  for (const std::string& dir : sourceDirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      AddLine(AMessages, vLang.GetLang("Source directory not exists") + ": " + dir);
      return false;
    }
    std::vector<std::string> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && IsSourceFile(it->path())) found.push_back(it->path().string());
      if (found.size() > kMaxSources) break;
    }
    std::sort(found.begin(), found.end());
    sources.insert(sources.end(), found.begin(), found.end());
  }
  if (sources.empty()) {
    AddLine(AMessages, vLang.GetLang("No C source file found in") + ": " + ASourceDirs);
    return false;
  }
  if (sources.size() > kMaxSources) {
    AddLine(AMessages, vLang.GetLang("Too many source files in") + ": " + ASourceDirs);
    return false;
  }

  std::error_code ec;
  const fs::path output = fs::absolute(AOutputFile, ec);
  const fs::path outDir = output.parent_path();
  if (output.filename().empty() || !fs::is_directory(outDir, ec)) {
    AddLine(AMessages, vLang.GetLang("Output directory not exists") + ": " + outDir.string());
    return false;
  }
  // Build beside the target and rename over it only on success, so a failed
  // build never costs the library that is already there (the linker removes
  // its output on failure) and a loader sees either the old or the new file.
  std::string temp = (outDir / ("." + output.filename().string() + ".build-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    AddLine(AMessages, vLang.GetLang("Cannot create the output file in") + ": " + outDir.string());
    return false;
  }
  ::close(fd);

  TProcessRequest req;
  req.Argv = {compiler};
  for (std::string& a : DialectArguments()) req.Argv.push_back(std::move(a));
  req.Argv.push_back("-fdiagnostics-color=never");
  req.Argv.push_back("-fPIC");
  req.Argv.push_back("-shared");
  if (ADebug) {
    req.Argv.insert(req.Argv.end(), {"-g", "-O0"});
  } else {
    req.Argv.push_back("-O2");
  }
  for (const std::string& dir : SplitDirs(AIncludeDirs)) req.Argv.push_back("-I" + dir);
  for (const std::string& dir : ALibraryDirs) {
    if (!dir.empty()) req.Argv.push_back("-L" + fs::absolute(dir, ec).string());
  }
  // Libraries the built one depends on are found beside it; unresolved names
  // fail the build instead of the first load.
  req.Argv.push_back("-Wl,-rpath,$ORIGIN");
  req.Argv.push_back("-Wl,--no-undefined");
  req.Argv.insert(req.Argv.end(), sources.begin(), sources.end());
  req.Argv.insert(req.Argv.end(), {"-o", temp});
  req.WorkDir = sourceDirs.front();
  req.TimeoutMs = timeoutMs;
  req.MergeStdErr = true;
  req.OutputCap = 256 * 1024;

  const TProcessResult run = runner_.Run(req);
  AMessages = run.StdOut;
  if (run.OutputTruncated)
    AddLine(AMessages, vLang.GetLang("(further compiler messages left out)"));
  bool ok = run.Succeeded();
  if (!ok) {
    AErrorLine = FirstErrorLine(run.StdOut, sources);
    AddLine(AMessages, vLang.GetLang("Build failed") + ": " + run.Error);
  } else {
    // The reserved temporary file was private (0600); a library is readable by all.
    fs::permissions(temp,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    fs::rename(temp, output, ec);
    if (ec) {
      ok = false;
      AddLine(AMessages, vLang.GetLang("Cannot write the library") + " " + output.string() + ": " +
                             ec.message());
    } else {
      AddLine(AMessages, vLang.GetLang("Build succeeded") + ": " + output.string());
    }
  }
  if (!ok) fs::remove(temp, ec);
  return ok;
}

}  // namespace lomhost
