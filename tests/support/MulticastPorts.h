// Ports and groups for tests on the shared UDP multicast bus: each test takes a
// port the kernel chose and a group of its own, so tests that run at the same time
// never hear each other, and none uses python-can's default port (which programs
// outside the test may use).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "lomhost/services/UdpMulticastChannel.h"

namespace testsupport {

// 0 when no port can be had.
inline uint16_t FreeUdpPort() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(a);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!ok) return 0;
    if (ntohs(a.sin_port) != lomhost::UdpMulticastChannel::kDefaultPort) return ntohs(a.sin_port);
  }
  return 0;
}

// An administratively scoped IPv4 group that differs between processes and calls.
inline std::string UniqueGroupV4() {
  static std::atomic<int> counter{0};
  const int pid = static_cast<int>(::getpid());
  return "239.193." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string((pid + 16 * counter.fetch_add(1)) & 0xFF);
}

}  // namespace testsupport
