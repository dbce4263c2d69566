// The desktop host's bus controller with a channel on the CAN bus shared over UDP
// multicast: the setting is taken as the tester's channel text, the application's
// frames on that channel reach another member of the group, and one on the simulated
// ECU's channel is refused before anything starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lomhost/app/BusController.h"
#include "lomhost/services/LomHostServices.h"
#include "lomhost/services/UdpMulticastChannel.h"
#include "support/MulticastPorts.h"

namespace {

TEST(BusControllerUdpmc, MapsAChannelToTheSharedBus) {
  const uint16_t port = testsupport::FreeUdpPort();
  ASSERT_NE(port, 0);
  const std::string group = testsupport::UniqueGroupV4();
  lomhost::HostServices services;
  lomhost::BusController bus(services, services.Forms());

  lomhost::BusSettings refused;
  refused.socketCan[static_cast<size_t>(refused.canChannel)] = "udpmc:" + group;
  bus.SetSettings(refused);
  std::string error;
  EXPECT_FALSE(bus.Connect(&error));
  EXPECT_NE(error.find("simulated ECU runs on the virtual bus"), std::string::npos) << error;
  EXPECT_FALSE(bus.IsConnected());

  lomhost::BusSettings settings;
  settings.simulatedEcu = false;
  settings.socketCan[2] = "udpmc:" + group + ":" + std::to_string(port);
  bus.SetSettings(settings);
  std::vector<std::string> lines;
  const int sink =
      services.AddLogSink([&](const std::string& AText, int32_t) { lines.push_back(AText); });
  ASSERT_TRUE(bus.Connect(&error)) << error;
  services.RemoveLogSink(sink);
  const std::string mapped = "Channel 3 on udpmc:" + group + ":" + std::to_string(port);
  EXPECT_NE(std::find(lines.begin(), lines.end(), mapped), lines.end()) << mapped;

  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  lomhost::UdpMulticastChannel peer;
  ASSERT_TRUE(peer.Open(
      group, port, 0,
      [&](const TLIBCANFD& AFrame, bool AOwn) {
        if (AOwn || AFrame.FIdentifier != 0x7E0) return;
        std::lock_guard<std::mutex> g(mu);
        ++seen;
        cv.notify_all();
      },
      &error))
      << error;
  TLIBCANFD frame{};
  frame.FIdxChn = 2;
  frame.FIdentifier = 0x7E0;
  frame.FDLC = 8;
  ASSERT_TRUE(services.AppManager()->TransmitCANFDAsync(frame));
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen == 1; }));
  lock.unlock();
  bus.Disconnect();
}

}  // namespace
