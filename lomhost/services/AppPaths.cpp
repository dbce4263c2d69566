/*
 * Works out the host's two application directories and checks whether a path lies inside them or
 * inside extra allowed roots. The constructor takes each directory from its environment variable,
 * else from under the user data directory, and always stores it with a trailing separator. Setters
 * replace them later, and the getters create the directory only when it is asked for. The
 * directories and the allowed list share one mutex, so any thread may query or change them.
 * OpenDirectory hands a directory to xdg-open as a child process and waits a bounded time for it
 * to end.
 */
#include "lomhost/services/AppPaths.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace lomhost {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give an empty string, so callers treat the two the same
// and use their fallback.
std::string Env(const char* AName) {
  const char* v = std::getenv(AName);
  return v != nullptr ? std::string(v) : std::string();
}

// Stored directories end in a separator, e.g. "/data/Dyn" becomes "/data/Dyn/", so callers can
// append a file name directly.
std::string WithSeparator(std::string APath) {
  if (APath.empty() || APath.back() != fs::path::preferred_separator) {
    APath += fs::path::preferred_separator;
  }
  return APath;
}

// Absolute form with links and "." / ".." resolved as far as the path exists.
fs::path Resolved(const std::string& APath) {
  std::error_code ec;
  fs::path p = fs::absolute(APath, ec);
  // If the absolute form cannot be made, the result is an empty path, and IsInside rejects an
  // empty path.
  if (ec) return {};
  fs::path r = fs::weakly_canonical(p, ec);
  // If canonicalising fails, the lexically normalised absolute path is used instead, so ".." is
  // still folded and cannot step out of a root.
  return ec ? p.lexically_normal() : r;
}

// Compares whole path components rather than string prefixes. For root "/a/b/" (components "/",
// "a", "b", "") and path "/a/bc", "bc" differs from "b", so the result is false. "/a/b" itself
// counts as inside.
bool IsInside(const fs::path& APath, const fs::path& ARoot) {
  if (APath.empty() || ARoot.empty()) return false;
  auto p = APath.begin();
  for (auto r = ARoot.begin(); r != ARoot.end(); ++r) {
    if (r->empty()) continue;  // trailing separator
    if (p == APath.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

}  // namespace

std::string UserDataDirectory() {
  std::string d = Env("XDG_DATA_HOME");
  if (!d.empty()) return d;
  const std::string home = Env("HOME");
  if (!home.empty()) return (fs::path(home) / ".local" / "share").string();
  std::error_code ec;
  // With the error code set, this returns an empty string, and the directories then fall under a
  // relative "lomhost" directory.
  return fs::temp_directory_path(ec).string();
}

AppPaths::AppPaths() {
  const fs::path base = fs::path(UserDataDirectory()) / "lomhost";
  dynamic_ = Env("LOMHOST_DYNAMIC_PATH");
  if (dynamic_.empty()) dynamic_ = (base / "Dynamic").string();
  static_ = Env("LOMHOST_STATIC_PATH");
  if (static_.empty()) static_ = (base / "Static").string();
  dynamic_ = WithSeparator(dynamic_);
  static_ = WithSeparator(static_);
}

// Errors from create_directories are ignored; the path is returned even if the directory could not
// be made.
std::string AppPaths::Ensure(const std::string& APath) {
  std::error_code ec;
  fs::create_directories(APath, ec);
  return APath;
}

std::string AppPaths::DynamicAppPath() {
  std::lock_guard<std::mutex> lock(mu_);
  return Ensure(dynamic_);
}

std::string AppPaths::StaticAppPath() {
  std::lock_guard<std::mutex> lock(mu_);
  return Ensure(static_);
}

void AppPaths::SetDynamicPath(const std::string& APath) {
  std::lock_guard<std::mutex> lock(mu_);
  dynamic_ = WithSeparator(APath);
}

void AppPaths::SetStaticPath(const std::string& APath) {
  std::lock_guard<std::mutex> lock(mu_);
  static_ = WithSeparator(APath);
}

void AppPaths::AddAllowedPath(const std::string& APath) {
  std::lock_guard<std::mutex> lock(mu_);
  allowed_.push_back(APath);
}

// The candidate is resolved before the lock is taken. Each root is resolved on every call, so
// roots changed by setters or created later are compared in their current form.
bool AppPaths::IsPathAllowed(const std::string& APath) {
  if (APath.empty()) return false;
  const fs::path p = Resolved(APath);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> roots = allowed_;
  roots.push_back(dynamic_);
  roots.push_back(static_);
  for (const std::string& root : roots) {
    if (IsInside(p, Resolved(root))) return true;
  }
  return false;
}

// Starts xdg-open through posix_spawnp, which searches PATH, with the process environment and no
// shell. It then polls waitpid every 10 ms for up to 5 s. On timeout the child is killed and
// reaped before the failure is reported.
bool AppPaths::OpenDirectory(const std::string& APath, std::string* AError) {
  auto fail = [&](const std::string& AWhy) {
    if (AError != nullptr) *AError = "cannot open '" + APath + "' in the file browser: " + AWhy;
    return false;
  };
  std::error_code ec;
  if (!fs::is_directory(APath, ec)) return fail("not a directory");
  std::string program = "xdg-open";
  std::string path = APath;
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail("xdg-open: " + std::string(std::strerror(rc)));
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // An EINTR from waitpid only repeats the poll; any other error ends the wait.
    if (done < 0 && errno != EINTR) return fail("waitpid: " + std::string(std::strerror(errno)));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail("xdg-open did not finish within 5 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal is reported with status -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("xdg-open ended with status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return true;
}

}  // namespace lomhost
