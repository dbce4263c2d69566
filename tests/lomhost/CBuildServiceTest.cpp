// The host's C build service on the system's compiler.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lomhost/services/ChildProcessRunner.h"
#include "lomhost/services/CompilerBuildService.h"
#include "support/TempDir.h"

namespace lomhost {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadText;

// Written in the dialect the seed-key editor generates: CR LF, extern "C",
// _declspec(dllexport), __int types, __cdecl.
const char* kGood =
    "#define DLLEXPORT extern \"C\" _declspec(dllexport)\r\n"
    "typedef unsigned __int8 u8;\r\n"
    "typedef unsigned __int32 u32;\r\n"
    "typedef signed __int64 s64;\r\n"
    "static u32 Twice(u32 v) { return 2 * v; }\r\n"
    "DLLEXPORT  u32 __cdecl Compute(void* p) {\r\n"
    "  u8* b = p;  /* a C habit: void* to a typed pointer */\r\n"
    "  s64 wide = 1; memset(b, 0, 0);\r\n"
    "  return Twice(b[0]) + (u32)wide;\r\n"
    "} // block end\r\n";

// Blanks, quotes and a '$' sit in the temporary directory name. The project directory is passed as
// source, build directory and include path, and the library goes to the temporary root.
struct CBuildServiceTest : ::testing::Test {
  // Blanks, quotes and '$' in every path: nothing goes through a shell.
  testsupport::TempDir tmp{"cbuild \"it's\" $HOME "};
  ChildProcessRunner runner;
  CompilerBuildService service{runner};
  std::string project = (tmp.Path() / "Build dir" / "Proj").string();
  std::string output = (tmp.Path() / "Lib.mp").string();
  std::string messages;
  int32_t line = 0;

  void WriteSource(const std::string& AText) {
    fs::create_directories(project);
    // Binary mode keeps the CR LF line ends as written.
    std::ofstream(fs::path(project) / "Proj.c", std::ios::binary) << AText;
  }
  bool Build(bool ADebug = false) {
    // The result text goes to messages, and line gets the first error line of the source, or -1.
    return service.BuildCBuilderDLL(project, project, output, {project}, messages, line, ADebug);
  }
  size_t FilesInOutputDir() {
    // Counts the entries in the temporary root so that a leftover temporary file shows up as an
    // extra one.
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp.Path()), {}));
  }
};

// Both debug and release builds must load with dlopen and export Compute, with the output readable
// by others.
TEST_F(CBuildServiceTest, BuildsTheWindowsDialectIntoALoadableLibrary) {
  WriteSource(kGood);
  for (bool debug : {false, true}) {
    ASSERT_TRUE(Build(debug)) << messages;
    EXPECT_EQ(line, -1);
    EXPECT_NE(messages.find("Build succeeded"), std::string::npos) << messages;
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::others_read, fs::perms::others_read);
    void* lib = dlopen(output.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Fn = uint32_t (*)(void*);
    auto fn = reinterpret_cast<Fn>(dlsym(lib, "Compute"));
    ASSERT_NE(fn, nullptr);
    unsigned char byte = 20;
    // The first byte is 20, Twice gives 40 and wide adds 1, so 41.
    EXPECT_EQ(fn(&byte), 41u);
    // Only what the source exports is visible, as in a DLL.
    EXPECT_EQ(dlsym(lib, "_ZL5Twicej"), nullptr);
    dlclose(lib);
  }
  // The library and "Build dir" are the only entries, so no temporary file is left behind.
  EXPECT_EQ(FilesInOutputDir(), 2u);  // the library and "Build dir": no temporary left
}

TEST_F(CBuildServiceTest, FailedBuildKeepsThePreviousLibraryAndNamesTheLine) {
  WriteSource(kGood);
  ASSERT_TRUE(Build()) << messages;
  const std::string before = ReadText(output);
  WriteSource(std::string(kGood) + "\r\nint Broken() {\r\n  return undeclared_name;\r\n}\r\n");
  EXPECT_FALSE(Build());
  EXPECT_EQ(line, 13);
  EXPECT_NE(messages.find("undeclared_name"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Build failed"), std::string::npos) << messages;
  // The failed build must leave the earlier library byte for byte as it was.
  EXPECT_EQ(ReadText(output), before);
  EXPECT_EQ(FilesInOutputDir(), 2u);
}

// A name that compiles but is defined nowhere fails the build, not the first load.
TEST_F(CBuildServiceTest, UnresolvedNamesFailTheBuild) {
  // Missing is declared but defined nowhere, so only linking can catch it, and no library may
  // appear.
  WriteSource(
      "extern \"C\" int Missing(void);\nextern \"C\" _declspec(dllexport) int F() { return "
      "Missing(); }\n");
  EXPECT_FALSE(Build());
  EXPECT_NE(messages.find("Missing"), std::string::npos) << messages;
  EXPECT_FALSE(fs::exists(output));
}

// Three failures are checked in turn: no source file, no output directory, then no compiler. Each
// is reported in words, and a failure with no source line gives line -1.
TEST_F(CBuildServiceTest, MissingPiecesAreReportedInWords) {
  // no source at all
  fs::create_directories(project);
  EXPECT_FALSE(Build());
  EXPECT_NE(messages.find("No C source file found in"), std::string::npos) << messages;
  // no output directory
  WriteSource(kGood);
  output = (tmp.Path() / "missing" / "Lib.mp").string();
  EXPECT_FALSE(Build());
  EXPECT_NE(messages.find("Output directory not exists"), std::string::npos) << messages;
  // no compiler
  output = (tmp.Path() / "Lib.mp").string();
  service.SetCompiler("fennick-no-such-compiler");
  EXPECT_FALSE(Build());
  EXPECT_NE(messages.find("'fennick-no-such-compiler' not found"), std::string::npos) << messages;
  EXPECT_EQ(line, -1);
}

TEST_F(CBuildServiceTest, HangingCompilerIsStopped) {
  WriteSource(kGood);
  const std::string fake = tmp / "hang.sh";
  testsupport::WriteText(fake, "#!/bin/sh\nsleep 60\n");
  ::chmod(fake.c_str(), 0755);
  service.SetCompiler(fake);
  service.SetTimeoutMs(300);
  EXPECT_FALSE(Build());
  EXPECT_NE(messages.find("did not finish within 300 ms"), std::string::npos) << messages;
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(FilesInOutputDir(), 2u);  // hang.sh and "Build dir"
}

// Only an error or fatal error in a listed source counts, even when its path holds a blank or its
// column is missing. Warnings, headers, tool messages and linker errors give -1.
TEST(CompilerBuildService, FirstErrorLineOfTheProjectSource) {
  const std::vector<std::string> src = {"/p/a b/x.c"};
  struct Case {
    const char* messages;
    int32_t line;
  } cases[] = {
      {"/p/a b/x.c: In function 'int F()':\n/p/a b/x.c:7:3: error: boom\n/p/a b/x.c:9:1: error: "
       "x\n",
       7},
      {"/p/a b/x.c:4:2: warning: w\n/p/a b/x.c:12: fatal error: y\n", 12},
      {"/usr/include/z.h:3:1: error: in a header\n/p/a b/x.c:5:1: error: here\n", 5},
      {"cc1plus: error: unrecognized option\n", -1},
      {"/usr/bin/ld: x.o: undefined reference to `Missing'\ncollect2: error: ld returned 1\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompilerBuildService::FirstErrorLine(c.messages, src), c.line) << c.messages;
  }
}

}  // namespace
}  // namespace lomhost
