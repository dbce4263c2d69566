// Frames per second through the CAN bus shared over UDP multicast, between two
// processes: this one sends classic 8-byte frames and a forked child answers each one;
// at most kWindow frames are unanswered at any time, so no receive buffer overruns and
// the figure is what a request/answer traffic gets through. Each frame is counted once
// (the answers are not), and only when its answer came back.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "lomhost/services/UdpMulticastChannel.h"

namespace {

using lomhost::UdpMulticastChannel;
using Clock = std::chrono::steady_clock;

constexpr int kWindow = 32;
constexpr int kFrames = 40000;
constexpr uint32_t kRequestId = 0x100, kAnswerId = 0x200, kStopId = 0x7FF;
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr auto kStall = std::chrono::milliseconds(200);  // a lost frame frees its place

TLIBCANFD Frame(uint32_t AId, uint32_t ASeq) {
  TLIBCANFD f{};
  f.FIdentifier = static_cast<int32_t>(AId);
  f.FDLC = 8;
  std::memcpy(f.FData, &ASeq, sizeof(ASeq));
  return f;
}

// The child: answers every request until the stop frame or the time limit.
int RunAnswerer(const std::string& AGroup, uint16_t APort) {
  UdpMulticastChannel channel;
  std::atomic<bool> stop{false};
  UdpMulticastChannel* self = &channel;
  std::string error;
  const bool ok = channel.Open(
      AGroup, APort, 0,
      [&stop, self](const TLIBCANFD& AFrame, bool AOwn) {
        if (AOwn) return;
        if (AFrame.FIdentifier == static_cast<int32_t>(kStopId)) stop.store(true);
        if (AFrame.FIdentifier != static_cast<int32_t>(kRequestId)) return;
        TLIBCANFD answer = AFrame;
        answer.FIdentifier = static_cast<int32_t>(kAnswerId);
        self->Write(answer);
      },
      &error);
  if (!ok) {
    std::fprintf(stderr, "answerer: %s\n", error.c_str());
    return 1;
  }
  const auto end = Clock::now() + kRunLimit;
  while (!stop.load() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  channel.Close();
  return 0;
}

}  // namespace

int main() {
  const std::string group = "239.195." + std::to_string((::getpid() >> 8) & 0xFF) + "." +
                            std::to_string(::getpid() & 0xFF);
  const uint16_t port = static_cast<uint16_t>(44000 + ::getpid() % 5000);

  // The answerer opens its channel only after the fork: no thread crosses it.
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) _exit(RunAnswerer(group, port));

  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  long answered = 0;
  UdpMulticastChannel channel;
  std::string error;
  const bool ok = channel.Open(
      group, port, 0,
      [&](const TLIBCANFD& AFrame, bool AOwn) {
        if (AOwn || AFrame.FIdentifier != static_cast<int32_t>(kAnswerId)) return;
        std::lock_guard<std::mutex> g(mu);
        if (inFlight > 0) --inFlight;
        ++answered;
        cv.notify_all();
      },
      &error);
  if (!ok) {
    std::fprintf(stderr, "%s\n", error.c_str());
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return 1;
  }

  // Wait until the answerer answers (it joins the group after the fork).
  bool ready = false;
  for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
    channel.Write(Frame(kRequestId, 0));
    std::unique_lock<std::mutex> lock(mu);
    ready = cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return answered > 0; });
  }
  if (!ready) {
    std::fprintf(stderr, "the answering process did not answer\n");
    channel.Write(Frame(kStopId, 0));
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> g(mu);
    answered = 0;
    inFlight = 0;
  }

  long lost = 0;
  const auto t0 = Clock::now();
  const auto end = t0 + kRunLimit;
  for (uint32_t seq = 1; seq <= static_cast<uint32_t>(kFrames) && Clock::now() < end; ++seq) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, kStall, [&] { return inFlight < kWindow; })) {
      ++lost;
      --inFlight;
    }
    ++inFlight;
    lock.unlock();
    channel.Write(Frame(kRequestId, seq));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return inFlight == 0; });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  long done = 0;
  {
    std::lock_guard<std::mutex> g(mu);
    done = answered;
  }
  channel.Write(Frame(kStopId, 0));
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto stats = channel.GetStats();
  channel.Close();

  std::printf(
      "udpmc: %ld frames answered by another process in %.2f s (window %d), %ld lost, "
      "%llu datagrams sent\n",
      done, seconds, kWindow, lost, static_cast<unsigned long long>(stats.sent));
  std::printf("udpmc_frames_per_s %.0f\n", seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  return 0;
}
