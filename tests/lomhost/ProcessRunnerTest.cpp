// Running external programs: argument vector, both streams, exit codes, time bound.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lomhost/services/ChildProcessRunner.h"
#include "lomhost/services/LomHostServices.h"

namespace lomhost {
namespace {

namespace fs = std::filesystem;

// Runs one request with a fresh runner. The defaults are a 20 s bound, separate streams, a 1 MiB
// cap and no working directory.
TProcessResult Spawn(std::vector<std::string> AArgv, uint32_t ATimeoutMs = 20000,
                     bool AMerge = false, size_t ACap = 1 << 20, std::string AWorkDir = {}) {
  ChildProcessRunner runner;
  TProcessRequest req;
  req.Argv = std::move(AArgv);
  req.TimeoutMs = ATimeoutMs;
  req.MergeStdErr = AMerge;
  req.OutputCap = ACap;
  req.WorkDir = std::move(AWorkDir);
  return runner.Run(req);
}

TEST(ProcessRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // printf reuses its format for each argument, so each one shows in brackets exactly as passed. A
  // shell would have expanded $HOME, split on ';' and globbed '*'.
  const auto r = Spawn({"printf", "[%s]", "a b", "'q\"", "$HOME;ls", "*"});
  ASSERT_TRUE(r.Succeeded()) << r.Error;
  EXPECT_EQ(r.StdOut, "[a b]['q\"][$HOME;ls][*]");
}

TEST(ProcessRunner, ExitCodeAndStreams) {
  const auto sep = Spawn({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(sep.Status, TProcessStatus::Exited);
  EXPECT_EQ(sep.ExitCode, 3);
  EXPECT_EQ(sep.StdOut, "out\n");
  EXPECT_EQ(sep.StdErr, "err\n");
  // A non-zero exit is not success, and the error text names the code.
  EXPECT_NE(sep.Error.find("exit code 3"), std::string::npos) << sep.Error;

  const auto merged = Spawn({"sh", "-c", "echo one; echo two >&2; echo three"}, 20000, true);
  EXPECT_TRUE(merged.Succeeded());
  // With MergeStdErr, stderr output lands in StdOut in the order written, and StdErr stays empty.
  EXPECT_EQ(merged.StdOut, "one\ntwo\nthree\n");
  EXPECT_EQ(merged.StdErr, "");

  const auto killed = Spawn({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.Status, TProcessStatus::Signalled);
  // For a child killed by a signal, ExitCode holds the signal number.
  EXPECT_EQ(killed.ExitCode, 9);
}

TEST(ProcessRunner, MissingProgramIsAClearError) {
  for (const char* program : {"fennick-no-such-program", "/nonexistent/dir/cc"}) {
    const auto r = Spawn({program});
    EXPECT_EQ(r.Status, TProcessStatus::NotFound) << program;
    EXPECT_NE(r.Error.find(program), std::string::npos) << r.Error;
    EXPECT_NE(r.Error.find("not found"), std::string::npos) << r.Error;
  }
  // An empty argument vector and a missing working directory both fail before any program runs.
  // They report StartFailed, not NotFound.
  EXPECT_EQ(Spawn({}).Status, TProcessStatus::StartFailed);
  EXPECT_EQ(Spawn({"true"}, 20000, false, 1 << 20, "/nonexistent/dir").Status,
            TProcessStatus::StartFailed);
}

// Megabytes on both streams: neither pipe may stall the child while the other
// is waited on, and what is kept stays within the cap.
TEST(ProcessRunner, BothStreamsDrainedAndCapped) {
  // Each stream gets 3,000,000 bytes against a cap of 100,000. The run still succeeds, both
  // streams are kept to exactly the cap, and OutputTruncated is set.
  const auto r =
      Spawn({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo done >&2"},
            60000, false, 100000);
  ASSERT_TRUE(r.Succeeded()) << r.Error;
  EXPECT_TRUE(r.OutputTruncated);
  EXPECT_EQ(r.StdOut.size(), 100000u);
  EXPECT_EQ(r.StdErr.size(), 100000u);
}

// A program that hangs, with a child of its own holding the pipes open, is
// stopped at the bound together with that child.
TEST(ProcessRunner, TimeOutKillsTheWholeGroup) {
  // The background sleep inherits the pipes, so only killing the whole process group lets the
  // runner see them close.
  const auto r = Spawn({"sh", "-c", "sleep 60 & sleep 60"}, 300);
  EXPECT_EQ(r.Status, TProcessStatus::TimedOut);
  // The lower bound allows 10 ms of timer slack. The upper bound shows that neither 60 s sleep was
  // waited out.
  EXPECT_GE(r.ElapsedMs, 290u);
  EXPECT_LT(r.ElapsedMs, 20000u);
  EXPECT_NE(r.Error.find("300 ms"), std::string::npos) << r.Error;
}

TEST(ProcessRunner, WorkingDirectoryWithBlanks) {
  // mkdtemp replaces the trailing XXXXXX, giving a fresh directory whose name holds blanks and
  // quotes.
  std::string tmpl = (fs::temp_directory_path() / "runner dir 'x' XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const auto r = Spawn({"pwd", "-P"}, 20000, false, 1 << 20, tmpl);
  EXPECT_TRUE(r.Succeeded()) << r.Error;
  // pwd -P prints the resolved path, so it is compared with the canonical form in case the
  // temporary directory lies behind a link.
  EXPECT_EQ(r.StdOut, fs::canonical(tmpl).string() + "\n");
  fs::remove_all(tmpl);
}

// Plug-in code reaches the runner through the installed host only.
TEST(ProcessRunner, ThroughTheInstalledHost) {
  TProcessRequest req;
  req.Argv = {"printf", "ok"};
  SetLomHost(nullptr);
  // With no host installed the call fails as StartFailed instead of running the program.
  const auto none = RunExternalProgram(req);
  EXPECT_EQ(none.Status, TProcessStatus::StartFailed);
  EXPECT_NE(none.Error.find("cannot start external programs"), std::string::npos);
  HostServices host(1);
  SetLomHost(&host);
  const auto r = RunExternalProgram(req);
  EXPECT_TRUE(r.Succeeded()) << r.Error;
  EXPECT_EQ(r.StdOut, "ok");
  SetLomHost(nullptr);
}

}  // namespace
}  // namespace lomhost
