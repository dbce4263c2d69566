// UDS over DoIP on loopback against the simulated DoIP entity:
//  (a) ReadDataByIdentifier round trips per second, entity in the same process;
//  (b) the same against the stand-alone `ecusim doip` started as a child process
//      (tester and entity on their own processes, as a user runs them);
//  (c) a 1 MiB TransferData download in MiB/s (block length 0xFFF).
// Marker lines: "doip_round_trips_per_s <figure>", "doip_rdbi_per_s_two_processes
// <figure>", last "doip_flash_mib_per_s <figure>".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/TesterUnlock.h"
#include "uds/EthernetUdsService.h"

extern char** environ;

namespace {

// Round trips of ReadDataByIdentifier 0xF186 for about ASeconds (at least AMin);
// requests per second, or a negative value when one failed.
double RdbiRate(TEthernetUDSService& AClient, int AMin, double ASeconds) {
  uint8_t out[64];
  const auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  double s = 0;
  while (n < AMin || s < ASeconds) {
    for (int i = 0; i < 500; ++i, ++n) {
      int32_t len = sizeof(out);
      if (AClient.UDS_ReadDataByIdentifier(0, 0xF186, nullptr, 0, out, &len, true, nullptr) != 0) {
        return -1;
      }
    }
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return n / s;
}

// `ecusim doip` as a child process on a free port; its port from its first line.
struct EcusimChild {
  pid_t pid = -1;
  uint16_t port = 0;
  bool Start(std::string* AError) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      *AError = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const char* argv[] = {FENNICK_ECUSIM_PATH, "doip", "--port", "0", "--no-udp",
                          "--logical-address", "4097", nullptr};
    const int rc = posix_spawn(&pid, FENNICK_ECUSIM_PATH, &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
      ::close(pipeFds[0]);
      *AError = std::string("cannot start ") + FENNICK_ECUSIM_PATH + ": " + std::strerror(rc);
      pid = -1;
      return false;
    }
    // "ecusim: DoIP entity 0x1001 listening on 127.0.0.1:PORT (UDP 0)"
    std::string line;
    char c;
    while (line.size() < 256 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipeFds[0]);
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos || line.find("listening") == std::string::npos) {
      *AError = "unexpected first line from ecusim: '" + line + "'";
      return false;
    }
    port = static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
    return port != 0;
  }
  ~EcusimChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

}  // namespace

int main() {
  lomhost::HostServices host(1);
  SetLomHost(&host);
  ecusim::UdsServerConfig uds;
  uds.maxBlockLength = 0xFFF;
  uds.rngSeed = 7;
  ecusim::UdsServer server(uds);
  ecusim::DoipEntityConfig cfg;
  cfg.port = 0;
  cfg.udpDiscovery = false;
  cfg.logicalAddress = 0x1001;
  double mib_s = 0;
  {
    ecusim::DoipEntity entity(server, cfg);
    TEthernetUDSService client(0);
    client.SetTCPDUTPara("127.0.0.1", entity.Port());
    client.SetIDPara(0x0E80, 0x1001, 0x0E81);
    if (client.Connect() != 0 || client.Active_Routing(0) != 0) {
      std::printf("cannot reach the entity\n");
      return 1;
    }
    // (a)
    const double rate = RdbiRate(client, 5000, 1.0);
    if (rate < 0) {
      std::printf("request failed\n");
      return 1;
    }
    std::printf("ReadDataByIdentifier over DoIP: %.0f round trips/s (%.1f us each)\n", rate,
                1e6 / rate);
    std::printf("doip_round_trips_per_s %.0f\n", rate);
    // (b)
    {
      EcusimChild child;
      std::string error;
      if (!child.Start(&error)) {
        std::printf("%s\n", error.c_str());
        return 1;
      }
      TEthernetUDSService remote(1);
      remote.SetTCPDUTPara("127.0.0.1", child.port);
      remote.SetIDPara(0x0E80, 0x1001, 0x0E81);
      if (remote.Connect() != 0 || remote.Active_Routing(0) != 0) {
        std::printf("cannot reach the stand-alone entity on port %u\n", child.port);
        return 1;
      }
      RdbiRate(remote, 1000, 0.2);  // warm-up
      const double twoProcesses = RdbiRate(remote, 20000, 3.0);
      remote.DisConnect();
      if (twoProcesses < 0) {
        std::printf("request to the stand-alone entity failed\n");
        return 1;
      }
      std::printf(
          "ReadDataByIdentifier over DoIP, ecusim as its own process: %.0f round trips/s "
          "(%.1f us each)\n",
          twoProcesses, 1e6 / twoProcesses);
      std::printf("doip_rdbi_per_s_two_processes %.0f\n", twoProcesses);
    }
    // (c)
    ecusim::UnlockWithSimulatorKey(client, 0x02);
    std::vector<uint8_t> image(1024 * 1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 29);
    const uint8_t dl[10] = {0x00, 0x44, 0, 0, 0, 0, 0, 0x10, 0, 0};
    if (client.UDS_RequestDownload(0, dl, 10, nullptr, nullptr, true, false, 0, nullptr) != 0) {
      std::printf("request download failed\n");
      return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = client.Raw_TransferData(image.data(), static_cast<int32_t>(image.size()), 0,
                                              nullptr);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool same = server.ReadMemory(0, static_cast<uint32_t>(image.size())) == image;
    mib_s = 1.0 / s;
    std::printf("1 MiB TransferData over DoIP (block length 0x%X): result %d, %s, %.3f s, %.2f MiB/s\n",
                client.MaxNumOfBlockLen(), r, same ? "image identical" : "IMAGE DIFFERS", s,
                mib_s);
    client.DisConnect();
  }
  lomtp_eth_tp_delete_all();
  SetLomHost(nullptr);
  std::printf("doip_flash_mib_per_s %.2f\n", mib_s);
  return 0;
}
