// The host's C build service: compiles C source into a dynamic library that the
// plug-in later loads by path (seed-and-key libraries written in the editor).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TCBuildService {
 public:
  virtual ~TCBuildService() = default;
  // Builds every C/C++ source file found directly in ASourceDirs into the shared
  // library AOutputFile. ASourceDirs and AIncludeDirs hold one or more directories
  // separated by ';'; ALibraryDirs are searched for libraries at link time.
  // ADebug builds with debug information and without optimisation.
  // AMessages receives the compiler's messages (cleared first); AErrorLine the line
  // of the first error in a source file of ASourceDirs, or -1 when there is none.
  // True only when the library was built; on failure a library already at
  // AOutputFile is left as it was.
  virtual bool BuildCBuilderDLL(const std::string& ASourceDirs, const std::string& AIncludeDirs,
                                const std::string& AOutputFile,
                                const std::vector<std::string>& ALibraryDirs,
                                std::string& AMessages, int32_t& AErrorLine, bool ADebug) = 0;
};

// The installed host's build service; false with a message when the host has none.
bool BuildCBuilderDLL(const std::string& ASourceDirs, const std::string& AIncludeDirs,
                      const std::string& AOutputFile, const std::vector<std::string>& ALibraryDirs,
                      std::string& AMessages, int32_t& AErrorLine, bool ADebug);
