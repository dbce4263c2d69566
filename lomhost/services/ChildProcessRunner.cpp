/*
 * Runs an external program from an argument vector and collects its output, exit state and elapsed
 * time. Run checks the request, creates close-on-exec pipes (a single one when stderr is merged
 * into stdout), and spawns the child as leader of a new process group with stdin from /dev/null.
 * It then polls the read ends until each reports end of file or the deadline passes, at which
 * point the whole group is killed. A waitpid loop then reaps the child within the same deadline.
 * Every return in Run goes through the finish lambda, so Status, Error and ElapsedMs are always
 * filled in.
 */
#include "lomhost/services/ChildProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace lomhost {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptors it holds when it goes out of scope.
struct Pipe {
  int fd[2] = {-1, -1};
  // O_CLOEXEC keeps these descriptors out of the child; it only gets them through the dup2 file
  // actions, which give the new descriptors 1 and 2 without the flag.
  bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  // An end is set to -1 after closing, so the destructor does not close it twice. Run also relies
  // on a pipe that was never opened keeping fd[0] at -1.
  void Close(int AEnd) {
    if (fd[AEnd] >= 0) ::close(fd[AEnd]);
    fd[AEnd] = -1;
  }
  ~Pipe() {
    Close(0);
    Close(1);
  }
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string Quoted(const std::string& AText) {
  return "'" + AText + "'";
}

// Rounds up, so a deadline 1.2 ms away counts as 2 ms, and a deadline not yet reached never reads
// as 0 too early.
int64_t MsLeft(Clock::time_point ADeadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
}

// One read of what is available on AFd (the descriptor is blocking, and poll
// said it is readable); false at end of file or on a read error.
bool Drain(int AFd, std::string& AOut, size_t ACap, bool& ATruncated) {
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(AFd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  // Zero is end of file and negative is a read error; either one makes the caller stop polling
  // this descriptor.
  if (n <= 0) return false;
  // Past the cap the read still happens and the bytes are dropped, so the pipe keeps draining and
  // the child never blocks on a full pipe. Example: cap 100, 90 held, 30 read gives room 10 and
  // keep 10, and the result is marked truncated.
  const size_t room = AOut.size() < ACap ? ACap - AOut.size() : 0;
  const size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
  AOut.append(buf, keep);
  if (keep < static_cast<size_t>(n)) ATruncated = true;
  return true;
}

}  // namespace

TProcessResult ChildProcessRunner::Run(const TProcessRequest& ARequest) {
  TProcessResult res;
  const auto start = Clock::now();
  auto finish = [&](TProcessStatus AStatus, const std::string& AError) {
    res.Status = AStatus;
    res.Error = AError;
    res.ElapsedMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return res;
  };
  // Both an empty vector and an empty program name fail here, before any pipe or spawn.
  if (ARequest.Argv.empty() || ARequest.Argv[0].empty()) {
    return finish(TProcessStatus::StartFailed, "no program given");
  }
  const std::string& program = ARequest.Argv[0];
  // Checked before spawning, so a missing directory gets its own message instead of a failure
  // inside posix_spawn.
  if (!ARequest.WorkDir.empty()) {
    struct stat st {};
    if (::stat(ARequest.WorkDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return finish(TProcessStatus::StartFailed,
                    "working directory " + Quoted(ARequest.WorkDir) + " does not exist");
    }
  }

  Pipe out, err;
  // With MergeStdErr the err pipe is never opened and keeps fd {-1,-1}. err.Close(1) later does
  // nothing, and only one pollfd is used.
  if (!out.Open() || (!ARequest.MergeStdErr && !err.Open())) {
    return finish(TProcessStatus::StartFailed,
                  "cannot create pipes for " + Quoted(program) + ": " + std::strerror(errno));
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.fd[1], 1);
  // When merged, descriptors 1 and 2 both point at the single stdout pipe.
  posix_spawn_file_actions_adddup2(&setup.actions, ARequest.MergeStdErr ? out.fd[1] : err.fd[1], 2);
  if (!ARequest.WorkDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, ARequest.WorkDir.c_str());
  }
  // A group of its own, so that a time-out also stops the programs it started
  // (a compiler driver's cc1, as and ld); default signal handling and no blocked signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETPGROUP with group 0 makes the child's group id equal its pid, which is what lets kill(-pid)
  // reach it and its descendants.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> argv;
  argv.reserve(ARequest.Argv.size() + 1);
  // posix_spawn takes non-const char pointers. The strings belong to ARequest and outlive the
  // spawn call.
  for (const std::string& a : ARequest.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A name containing '/' is used as a path as it stands; otherwise posix_spawnp searches PATH.
  const bool withPath = program.find('/') != std::string::npos;
  const int rc =
      withPath
          ? posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
          : posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    if (rc == ENOENT)
      return finish(TProcessStatus::NotFound, "program " + Quoted(program) + " not found");
    if (rc == EACCES) {
      return finish(TProcessStatus::NotFound, "program " + Quoted(program) + " is not executable");
    }
    return finish(TProcessStatus::StartFailed,
                  "cannot start " + Quoted(program) + ": " + std::strerror(rc));
  }
  // The parent's write ends must be closed, or reads would never see end of file and the loop
  // would run until the time-out.
  out.Close(1);
  err.Close(1);

  // The deadline counts from the start of Run, so the checks and the spawn use part of TimeoutMs.
  const auto deadline = start + std::chrono::milliseconds(ARequest.TimeoutMs);
  bool timedOut = false;
  // A negative pid sends the signal to the whole process group created at spawn.
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    timedOut = true;
  };

  // Both streams are read as data arrives, so a child that fills one pipe
  // while we wait on the other never stalls.
  pollfd fds[2];
  int open = 0;
  fds[open++] = {out.fd[0], POLLIN, 0};
  if (err.fd[0] >= 0) fds[open++] = {err.fd[0], POLLIN, 0};
  std::string* sinks[2] = {&res.StdOut, &res.StdErr};
  // Keeps looping while any stream is still open. fds[1] is only looked at when a second
  // descriptor was added.
  while (fds[0].fd >= 0 || (open > 1 && fds[1].fd >= 0)) {
    const int64_t left = MsLeft(deadline);
    if (left <= 0) {
      killGroup();
      break;
    }
    const int n =
        ::poll(fds, static_cast<nfds_t>(open), static_cast<int>(left > 1000 ? 1000 : left));
    // On EINTR n is negative, the loop below is skipped, and the deadline is checked again. Any
    // other poll error leaves the loop and goes on to wait for the child.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < open && n > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // sinks lines up with fds: index 1 only exists when stderr has its own pipe, so its bytes go
      // to StdErr.
      if (!Drain(fds[i].fd, *sinks[i], ARequest.OutputCap, res.OutputTruncated)) {
        fds[i].fd = -1;  // poll ignores negative descriptors
      }
    }
  }

  // The streams are closed; the program may still be running (or have left a
  // child holding them): wait for it within the same bound.
  int status = 0;
  for (;;) {
    // Before a time-out, WNOHANG plus 2 ms sleeps lets the deadline still be enforced. After
    // SIGKILL a blocking wait is used, since the child must end.
    const pid_t w = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      return finish(TProcessStatus::StartFailed,
                    "cannot wait for " + Quoted(program) + ": " + std::strerror(errno));
    }
    // killGroup sets timedOut, so the continue goes straight into the blocking waitpid.
    if (MsLeft(deadline) <= 0) {
      killGroup();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Checked before the wait status, so a child ended by this runner's SIGKILL is reported as a
  // time-out, not as Signalled.
  if (timedOut) {
    return finish(TProcessStatus::TimedOut,
                  "program " + Quoted(program) + " did not finish within " +
                      std::to_string(ARequest.TimeoutMs) + " ms and was stopped");
  }
  if (WIFSIGNALED(status)) {
    // In this case ExitCode holds the signal number, not an exit status.
    res.ExitCode = WTERMSIG(status);
    return finish(TProcessStatus::Signalled,
                  "program " + Quoted(program) + " was ended by signal " +
                      std::to_string(res.ExitCode) + " (" + strsignal(res.ExitCode) + ")");
  }
  res.ExitCode = WEXITSTATUS(status);
  return finish(TProcessStatus::Exited, res.ExitCode == 0 ? std::string()
                                                          : "program " + Quoted(program) +
                                                                " ended with exit code " +
                                                                std::to_string(res.ExitCode));
}

}  // namespace lomhost
