// The stand-alone ECU's link between its in-process bus and an outside CAN channel:
// two buses joined by a crossed pair of channels, the ECU on one side, frames of a
// tester on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/CanLink.h"

namespace {

using ecusim::CanLink;
using ecusim::ExternalCanChannel;

// One end of a wire: what one end writes, the other end reads; the writer also sees
// its own frame as an echo, as a SocketCAN socket does.
class WireEnd final : public ExternalCanChannel {
 public:
  WireEnd* peer = nullptr;
  bool Open(FrameFn onFrame, std::string*) override {
    std::lock_guard<std::mutex> g(mu_);
    onFrame_ = std::move(onFrame);
    return true;
  }
  bool Write(const TLIBCANFD& frame) override {
    if (!IsOpen()) return false;
    Deliver(frame, true);
    peer->Deliver(frame, false);
    return true;
  }
  bool IsOpen() const override {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<bool>(onFrame_);
  }
  void Close() override {
    std::lock_guard<std::mutex> g(mu_);
    onFrame_ = nullptr;
  }
  std::string Name() const override { return "wire"; }
  void Deliver(const TLIBCANFD& frame, bool own) {
    std::lock_guard<std::mutex> g(mu_);
    if (onFrame_) onFrame_(frame, own);
  }

 private:
  mutable std::mutex mu_;
  FrameFn onFrame_;
};

TLIBCANFD Frame(uint32_t id, std::vector<uint8_t> data) {
  TLIBCANFD f;
  std::memset(&f, 0, sizeof(f));
  f.FIdentifier = static_cast<int32_t>(id);
  f.FDLC = 8;
  data.resize(8, 0xCC);
  std::memcpy(f.FData, data.data(), 8);
  return f;
}

TEST(CanLink, JoinsTheEcuBusToAnOutsideChannelBothWays) {
  lomhost::VirtualCanBus ecuBus(1);
  lomhost::VirtualCanBus testerBus(1);
  auto ecuEnd = std::make_unique<WireEnd>();
  auto testerEnd = std::make_unique<WireEnd>();
  ecuEnd->peer = testerEnd.get();
  testerEnd->peer = ecuEnd.get();
  std::string error;
  auto ecuLink = CanLink::Open(ecuBus, std::move(ecuEnd), &error);
  auto testerLink = CanLink::Open(testerBus, std::move(testerEnd), &error);
  ASSERT_TRUE(ecuLink && testerLink) << error;
  ecusim::CanEcu ecu(ecuBus, ecusim::IsoTpServerConfig{});

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> answers;  // data of 0x7E8 frames seen by the tester
  auto tester = testerBus.Attach("tester", [&](const TLIBCANFD& f) {
    if (f.GetTX() || f.FIdentifier != 0x7E8) return;
    std::lock_guard<std::mutex> g(mu);
    answers.emplace_back(f.FData, f.FData + 8);
    cv.notify_all();
  });
  auto waitFor = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return answers.size() >= n; });
  };

  // ReadDataByIdentifier F190: a single-frame request, a 20-byte answer in three frames.
  ASSERT_TRUE(tester->Transmit(Frame(0x7E0, {0x03, 0x22, 0xF1, 0x90})));
  ASSERT_TRUE(waitFor(1));
  ASSERT_TRUE(tester->Transmit(Frame(0x7E0, {0x30, 0x00, 0x00})));
  ASSERT_TRUE(waitFor(3));
  // Nothing more comes: no frame is sent back where it came from.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(ecuBus.Flush());
  ASSERT_TRUE(testerBus.Flush());
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], (std::vector<uint8_t>{0x10, 0x14, 0x62, 0xF1, 0x90, 'F', 'E', 'N'}));
  EXPECT_EQ(answers[1][0], 0x21);
  EXPECT_EQ(answers[2][0], 0x22);
  EXPECT_EQ(ecuLink->Stats().framesIn, 2u);
  EXPECT_EQ(ecuLink->Stats().framesOut, 3u);
  EXPECT_EQ(testerLink->Stats().framesOut, 2u);
  EXPECT_EQ(ecuLink->Stats().writeFailures, 0u);
}

TEST(CanLink, ChannelsAreSpeltAsTheTesterSpellsThem) {
  ecusim::ChannelSpec spec;
  std::string error;
  ASSERT_TRUE(ecusim::ParseCanChannel("socketcan:vcan0", &spec, &error));
  EXPECT_EQ(spec.name, "vcan0");
  ASSERT_TRUE(ecusim::ParseCanChannel("udpmc:239.0.0.1", &spec, &error)) << error;
  EXPECT_EQ(spec.kind, ecusim::ChannelSpec::Kind::UdpMulticast);
  EXPECT_EQ(spec.Text(), "udpmc:239.0.0.1:43113");
  for (const char* bad : {"vcan0", "socketcan:", "socketcan:a/b", "socketcan:abcdefghijklmnop",
                          "udpmc:239.0.0.1:0", "udpmc:10.0.0.1"}) {
    EXPECT_FALSE(ecusim::ParseCanChannel(bad, &spec, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(ecusim::ParseCanChannel("udp:1", &spec, &error));
  EXPECT_NE(error.find("a CAN ECU serves socketcan:IFACE"), std::string::npos) << error;
}

}  // namespace
