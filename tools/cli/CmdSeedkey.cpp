// fennick seedkey build BODY.c --type N --module DIR [--debug]
//   builds DIR/SeedKey_UserDef.mp from a function body as the seed-key editor
//   does; prints the compiler's messages; exit 1 with the body's error line.
// fennick seedkey key --module DIR --seed "11 22 33 44" --level 1 [--dll NAME]
//   computes a key as the seed-key tester does, in a child process so that a
//   library that crashes or hangs cannot take this program with it.
// fennick seedkey source BODY.c --type N
//   prints the complete source generated around the body.
#include "tools/cli/CmdSeedkey.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "host/HostServices.h"
#include "lomhost/services/ChildProcessRunner.h"
#include "lomhost/services/LomHostServices.h"
#include "security/SeedKeyEditor.h"
#include "security/SeedKeyLibrary.h"
#include "security/SeedKeyTester.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Upper bound for a body file, 1 MiB (1024 * 1024 bytes); ReadBody refuses a larger file before
// reading any of it.
constexpr size_t kMaxBodyBytes = 1024 * 1024;

// Maps a host log level to the word printed before each captured line; any level outside 1 to 4, 0
// included, prints as "info".
const char* LevelName(int32_t ALevel) {
  switch (ALevel) {
    case 1:
      return "error";
    case 2:
      return "warning";
    case 3:
      return "success";
    case 4:
      return "notice";
    default:
      return "info";
  }
}

// Collects the host's log lines while it lives (the installed host, or one of
// its own when the command runs without a bus).
class LogCapture {
 public:
  // Uses the installed host when it is a lomhost::HostServices; otherwise creates one and installs
  // it, so the seed-key code has a host to log to in both cases.
  LogCapture() {
    host_ = dynamic_cast<lomhost::HostServices*>(LomHost());
    if (host_ == nullptr) {
      own_ = std::make_unique<lomhost::HostServices>(1);
      host_ = own_.get();
      SetLomHost(host_);
    }
    // The sink may be called from threads other than the one reading Text, so every append and
    // every read goes through mu_.
    sink_ = host_->AddLogSink([this](const std::string& AText, int32_t ALevel) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += std::string(LevelName(ALevel)) + ": " + AText + "\n";
    });
  }
  // The sink is removed before own_ is destroyed with the object; the global host is cleared only
  // when this object installed it, so a host installed elsewhere stays in place.
  ~LogCapture() {
    host_->RemoveLogSink(sink_);
    if (own_ != nullptr) SetLomHost(nullptr);
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::unique_ptr<lomhost::HostServices> own_;
  lomhost::HostServices* host_ = nullptr;
  int sink_ = 0;
  std::mutex mu_;
  std::string text_;
};

// Reads the whole file into ABody; false after printing the reason for a missing file, a file over
// kMaxBodyBytes or a read error. An empty file gives an empty body and true.
bool ReadBody(const std::string& APath, std::string* ABody) {
  std::error_code ec;
  const auto size = fs::file_size(APath, ec);
  if (ec) {
    std::fprintf(stderr, "error: cannot read '%s': %s\n", APath.c_str(), ec.message().c_str());
    return false;
  }
  if (size > kMaxBodyBytes) {
    std::fprintf(stderr, "error: '%s' is larger than %zu bytes\n", APath.c_str(), kMaxBodyBytes);
    return false;
  }
  // Binary mode keeps the bytes as they are, line endings included.
  std::ifstream in(APath, std::ios::binary);
  ABody->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "error: cannot read '%s'\n", APath.c_str());
    return false;
  }
  return true;
}

// One set of options shared by all three subcommands; each reads only its own fields, and the
// defaults stand for whatever the user leaves out.
struct Options {
  std::string body;
  int32_t type = 0;
  std::string module;
  bool debug = false;
  std::string seed;
  int32_t level = 1;
  std::string dll = SEED_KEY_USER_DLL_NAME;
  int32_t timeoutS = 10;
  bool inProcess = false;  // the child's side of "key"
};

// Builds from a body file: exit 2 when the body cannot be read, 1 when the build fails, 0 with the
// library path printed.
int RunBuild(const Options& AOptions) {
  std::string body;
  if (!ReadBody(AOptions.body, &body)) return 2;
  LogCapture log;
  int32_t type = AOptions.type;
  std::string storedBody, dllName;
  // storedBody and dllName start empty; the chosen type and the body read from the file reach the
  // editor through SetItemIndex and SetCode before the build.
  TSeedKeyEditor editor(0, AOptions.module, type, storedBody, dllName);
  editor.SetItemIndex(AOptions.type);
  editor.SetCode(body);
  std::string path;
  int32_t errorLine = -1;
  const bool ok = editor.BuildDll(path, errorLine, AOptions.debug);
  // Result lines go to stdout whatever the outcome, so the compiler's messages show for a
  // successful build too.
  for (const TSeedKeyResultLine& line : editor.Results()) std::printf("%s\n", line.Text.c_str());
  if (!ok) {
    std::fputs(log.Text().c_str(), stderr);
    // errorLine stays -1 unless BuildDll sets it, so a line is named only when one was reported.
    if (errorLine > 0) {
      std::printf("error in line %d of %s\n", errorLine, AOptions.body.c_str());
    }
    std::printf("build failed\n");
    return 1;
  }
  std::printf("built %s\n", path.c_str());
  return 0;
}

// The key computation itself, in the child process.
int RunKeyInProcess(const Options& AOptions) {
  // Runs in the child; its stdout and stderr are what RunKey relays, and the captured log lines
  // reach stderr only on failure.
  LogCapture log;
  TSeedKeyTester tester(0, AOptions.module, 0, 0, AOptions.dll);
  tester.SeedText = AOptions.seed;
  // The level list holds odd levels only: level 1 gives index 0, 3 gives 1, 17 gives 8; the option
  // checks keep the level odd and within 1..255, so the index stays within 0..127.
  tester.LevelIndex = (AOptions.level - 1) / 2;
  // Success shows as a green StatusColor; any other colour counts as failure below.
  tester.btnGenKeyClick();
  std::printf("%s\n", tester.StatusText.c_str());
  if (tester.StatusColor != TSeedKeyStatusColor::Green) {
    std::fputs(log.Text().c_str(), stderr);
    return 1;
  }
  std::printf("seed: %s\nlevel: %d\nkey: %s\n", tester.SeedText.c_str(), AOptions.level,
              tester.KeyText.c_str());
  return 0;
}

// Path of the running executable through /proc/self/exe, a Linux path; empty when the link cannot
// be read.
std::string OwnProgram() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// Runs the key computation in a child process of this program and reports how
// it ended: its output and exit code, or the crash or the time bound in words.
int RunKey(const Options& AOptions) {
  // The child is this same program, so its path must be known before anything is started.
  const std::string self = OwnProgram();
  if (self.empty()) {
    std::fprintf(stderr, "error: cannot find this program to run the key library in\n");
    return 2;
  }
  TProcessRequest req;
  // The child gets the same module, seed, level and library plus --in-process, which makes the key
  // callback run RunKeyInProcess and leave through _Exit.
  req.Argv = {self, "seedkey", "key", "--module", AOptions.module, "--seed", AOptions.seed};
  req.Argv.insert(req.Argv.end(), {"--level", std::to_string(AOptions.level), "--dll",
                                   AOptions.dll, "--in-process"});
  // Seconds to milliseconds: the default 10 gives 10000 ms.
  req.TimeoutMs = static_cast<uint32_t>(AOptions.timeoutS) * 1000u;
  // At most 64 KiB of the child's output is kept.
  req.OutputCap = 64 * 1024;
  const TProcessResult r = lomhost::ChildProcessRunner().Run(req);
  // The child's stdout is written and flushed before its stderr, so its result lines come out
  // ahead of its messages.
  std::fwrite(r.StdOut.data(), 1, r.StdOut.size(), stdout);
  std::fflush(stdout);
  std::fwrite(r.StdErr.data(), 1, r.StdErr.size(), stderr);
  switch (r.Status) {
    case TProcessStatus::Exited:
      // A child that exited normally passes its own code on: 0 for a key, 1 for a failed
      // generation.
      return r.ExitCode;
    case TProcessStatus::Signalled:
      std::printf("%s\n", vLang.GetLang("Generate key failed").c_str());
      // For a signal, ExitCode holds the signal number, printed together with its name from
      // strsignal.
      std::fprintf(stderr, "error: key library crashed: signal %d (%s)\n", r.ExitCode,
                   strsignal(r.ExitCode));
      return 1;
    case TProcessStatus::TimedOut:
      std::printf("%s\n", vLang.GetLang("Generate key failed").c_str());
      std::fprintf(stderr, "error: the key library did not return within %d s and was stopped\n",
                   AOptions.timeoutS);
      return 1;
    // Any other status, such as a child that could not be started, gives exit 2 with the runner's
    // error text.
    default:
      std::fprintf(stderr, "error: %s\n", r.Error.c_str());
      return 2;
  }
}

// Prints the generated source unchanged; exit 2 only when the body cannot be read.
int RunSource(const Options& AOptions) {
  std::string body;
  if (!ReadBody(AOptions.body, &body)) return 2;
  const std::string source = GenerateSeedKeySourceCodes(AOptions.type, body);
  std::fwrite(source.data(), 1, source.size(), stdout);
  return 0;
}

}  // namespace

// AExitCode is captured by reference in the callbacks, so it must outlive parsing; only the
// subcommand that ran sets it.
void AddSeedkeyCommand(CLI::App& AApp, int& AExitCode) {
  // Shared with every callback, so the parsed values stay alive after this function returns.
  auto options = std::make_shared<Options>();
  auto* seedkey = AApp.add_subcommand(
      "seedkey", "build key-generator libraries from a C function body and compute keys");
  seedkey->require_subcommand(1);
  const std::string types =
      "function type: 0 GenerateKeyEx, 1 SeedAndKey_Type2, 2 SeedAndKey_Type3, "
      "3 ASAP1A_CCP_ComputeKeyFromSeed, 4 SeedAndKey_CATL";

  auto* build = seedkey->add_subcommand(
      "build", "build MODULE/SeedKey_UserDef.mp from a function body, as the seed-key editor does");
  build->add_option("body", options->body, "file holding the function body")
      ->required()
      ->check(CLI::ExistingFile);
  // --type takes 0 to 4, the five function types named in the help text.
  build->add_option("--type", options->type, types)->required()->check(CLI::Range(0, 4));
  build->add_option("--module", options->module, "module directory (created when missing)")
      ->required();
  build->add_flag("--debug", options->debug, "debug information, no optimisation");
  build->callback([options, &AExitCode] { AExitCode = RunBuild(*options); });

  auto* key = seedkey->add_subcommand("key", "compute a key as the seed-key tester does");
  key->add_option("--module", options->module, "module directory holding the library")
      ->required()
      ->check(CLI::ExistingDirectory);
  key->add_option("--seed", options->seed, "seed bytes in hex, e.g. \"11 22 33 44\"")->required();
  key->add_option("--level", options->level, "security level: odd, 1 to 255")
      ->capture_default_str()
      ->check(CLI::Range(1, 255))
      ->check([](const std::string& AText) {
        // Refuses an even level, e.g. 2, with this message; an empty string lets the value pass.
        return std::stoi(AText) % 2 == 1 ? std::string() : std::string("the level must be odd");
      });
  key->add_option("--dll", options->dll, "library file name in the module directory")
      ->capture_default_str();
  // The upper bound is SEED_KEY_GENERATOR_TIMEOUT_MS in whole seconds.
  key->add_option("--timeout", options->timeoutS, "give up on the library after this many seconds")
      ->capture_default_str()
      ->check(CLI::Range(1, static_cast<int>(SEED_KEY_GENERATOR_TIMEOUT_MS / 1000)));
  // The child process that loads the library; not for users.
  key->add_flag("--in-process", options->inProcess)->group("");
  // Without --in-process this is the user's call, which starts a child; with it, this is the child
  // itself.
  key->callback([options, &AExitCode] {
    if (!options->inProcess) {
      AExitCode = RunKey(*options);
      return;
    }
    const int code = RunKeyInProcess(*options);
    // _Exit does not flush stdio buffers, so both streams are flushed first or the child's output
    // would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends without running destructors: an abandoned generator may still run
    // code of its library on another thread.
    std::_Exit(code);
  });

  auto* source = seedkey->add_subcommand("source", "print the source generated around a body");
  source->add_option("body", options->body, "file holding the function body")
      ->required()
      ->check(CLI::ExistingFile);
  source->add_option("--type", options->type, types)->required()->check(CLI::Range(0, 4));
  source->callback([options, &AExitCode] { AExitCode = RunSource(*options); });
}

// Loads the library from its own directory; a bare file name is looked up in ".".
bool LibraryKey(const std::string& ALibrary, const std::vector<uint8_t>& ASeed, uint8_t ALevel,
                std::vector<uint8_t>* AKey, std::string* AError) {
  const fs::path path(ALibrary);
  std::string dir = path.parent_path().string();
  if (dir.empty()) dir = ".";
  LogCapture log;
  // The key buffer holds up to 200 bytes and starts zeroed; size passes its capacity in and
  // receives the key length.
  uint8_t key[200] = {};
  uint32_t size = sizeof(key);
  if (!GenerateKeyExInDirectory(dir, path.filename().string(), ASeed.data(),
                                static_cast<uint32_t>(ASeed.size()), ALevel, nullptr, key,
                                sizeof(key), &size)) {
    *AError = "the key library gave no key\n" + log.Text();
    return false;
  }
  // A reported size larger than the buffer is cut to 200, so the copy stays within key.
  if (size > sizeof(key)) size = sizeof(key);
  AKey->assign(key, key + size);
  return true;
}

}  // namespace cli
