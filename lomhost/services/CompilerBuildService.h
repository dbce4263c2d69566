// The host's C build service: the system's C/C++ compiler, run through the host's
// process runner, turns the sources of a project directory into a shared object.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/CBuildService.h"
#include "host/ProcessRunner.h"

namespace lomhost {

class CompilerBuildService final : public TCBuildService {
 public:
  explicit CompilerBuildService(TProcessRunner& ARunner) : runner_(ARunner) {}

  bool BuildCBuilderDLL(const std::string& ASourceDirs, const std::string& AIncludeDirs,
                        const std::string& AOutputFile,
                        const std::vector<std::string>& ALibraryDirs, std::string& AMessages,
                        int32_t& AErrorLine, bool ADebug) override;

  // Compiler driver (a C++ compiler compatible with the GNU command line); default "c++".
  void SetCompiler(const std::string& AProgram);
  std::string Compiler() const;
  // A build that takes longer is stopped and reported as failed; default 60 s.
  void SetTimeoutMs(uint32_t AMs);

  // The arguments after the compiler's name that make source written for the
  // Windows dialect ("_declspec(dllexport)", "__int8", "__cdecl") build here.
  static std::vector<std::string> DialectArguments();
  // Line of the first error that the compiler's messages place in one of ASources, or -1.
  static int32_t FirstErrorLine(const std::string& AMessages,
                                const std::vector<std::string>& ASources);

 private:
  TProcessRunner& runner_;
  mutable std::mutex mu_;
  std::string compiler_ = "c++";
  uint32_t timeoutMs_ = 60000;
};

}  // namespace lomhost
