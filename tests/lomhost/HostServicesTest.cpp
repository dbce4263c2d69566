// The host services: CAN application manager, log, texts, clock, SocketCAN.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "host/SteadyClock.h"
#include "lomhost/services/LomHostServices.h"
#include "lomhost/services/SocketCanChannel.h"

namespace lomhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An 8-byte frame on channel 0 with every other field zeroed.
TLIBCANFD Frame(int32_t AId, uint8_t AFirstByte = 0) {
  TLIBCANFD f{};
  f.FIdentifier = AId;
  f.FDLC = 8;
  f.FData[0] = AFirstByte;
  return f;
}

// A receive listener as plug-in code registers it: a method of an object.
struct Listener {
  // Stores the frame under the lock, since frames may arrive on another thread. onFrame runs with
  // mu held, so a hook must not call Frames().
  void OnFrame(const TLIBCANFD* AMsg) {
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(*AMsg);
    if (onFrame) onFrame(*AMsg);
  }
  // Returns a copy, so callers can read it without holding the lock.
  std::vector<TLIBCANFD> Frames() {
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }
  // Each call builds a fresh event for the same object. Unregistering with a new Event() value
  // succeeds below, so events for one object and method match.
  TCANFDRxEvent Event() { return MakeCANFDRxEvent<Listener, &Listener::OnFrame>(this); }

  std::mutex mu;
  std::vector<TLIBCANFD> frames;
  std::function<void(const TLIBCANFD&)> onFrame;
};

TEST(HostAppManager, RxEventsSeeEchoesAndReceivedFrames) {
  HostServices host;
  TAppManager* app = host.AppManager();
  ASSERT_NE(app, nullptr);
  Listener l1, l2;
  ASSERT_TRUE(app->RegisterCANFDRxEvent("one", l1.Event(), 100));
  ASSERT_TRUE(app->RegisterCANFDRxEvent("two", l2.Event(), 100));
  // Registering the same listener again reports success but adds nothing: l1 still sees each frame
  // once.
  EXPECT_TRUE(app->RegisterCANFDRxEvent("one again", l1.Event(), 100)) << "no duplicate entry";
  // An empty event is refused.
  EXPECT_FALSE(app->RegisterCANFDRxEvent("null", TCANFDRxEvent{}, 0));

  // A second node on the virtual bus that has no receive callback.
  auto ecu = host.Bus().Attach("ecu", nullptr);
  ASSERT_TRUE(app->TransmitCANFDAsync(Frame(0x7E0, 1)));
  ASSERT_TRUE(ecu->Transmit(Frame(0x7E8, 2)));
  // Flush delivers queued frames before the checks. The application's own frame comes back as an
  // echo with the TX flag set, and the node's frame arrives as received.
  ASSERT_TRUE(host.Bus().Flush());

  for (Listener* l : {&l1, &l2}) {
    const auto frames = l->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].GetTX());
    EXPECT_EQ(frames[0].FIdentifier, 0x7E0);
    EXPECT_FALSE(frames[1].GetTX());
    EXPECT_EQ(frames[1].FIdentifier, 0x7E8);
  }

  // A second unregister fails because the first removed the entry.
  EXPECT_TRUE(app->UnregisterCANFDRxEvent(l1.Event()));
  EXPECT_FALSE(app->UnregisterCANFDRxEvent(l1.Event())) << "not registered any more";
  ASSERT_TRUE(ecu->Transmit(Frame(0x7E8, 3)));
  ASSERT_TRUE(host.Bus().Flush());
  // l1 misses the third frame, while l2 still gets it.
  EXPECT_EQ(l1.Frames().size(), 2u);
  EXPECT_EQ(l2.Frames().size(), 3u);
  EXPECT_TRUE(app->UnregisterCANFDRxEvent(l2.Event()));
}

TEST(HostAppManager, UnregisterFromInsideHandler) {
  HostServices host;
  TAppManager* app = host.AppManager();
  Listener l;
  // The hook unregisters its own listener while handling the first frame, so the second frame must
  // not be delivered.
  l.onFrame = [&](const TLIBCANFD&) { app->UnregisterCANFDRxEvent(l.Event()); };
  ASSERT_TRUE(app->RegisterCANFDRxEvent("self", l.Event(), 0));
  ASSERT_TRUE(app->TransmitCANFDAsync(Frame(0x100)));
  ASSERT_TRUE(app->TransmitCANFDAsync(Frame(0x101)));
  ASSERT_TRUE(host.Bus().Flush());
  EXPECT_EQ(l.Frames().size(), 1u);
}

// Unregister on another thread returns only after a running call ended.
TEST(HostAppManager, UnregisterWaitsForRunningHandler) {
  HostServices host;
  TAppManager* app = host.AppManager();
  std::atomic<bool> inside{false};
  std::atomic<bool> entered{false};
  Listener l;
  l.onFrame = [&](const TLIBCANFD&) {
    inside = true;
    entered = true;
    std::this_thread::sleep_for(50ms);
    inside = false;
  };
  ASSERT_TRUE(app->RegisterCANFDRxEvent("slow", l.Event(), 0));
  ASSERT_TRUE(app->TransmitCANFDAsync(Frame(0x100)));
  // Waits up to five seconds for delivery to reach the handler on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);
  // The call returns only after the 50 ms handler has finished, so inside must read false.
  ASSERT_TRUE(app->UnregisterCANFDRxEvent(l.Event()));
  EXPECT_FALSE(inside);
  ASSERT_TRUE(app->TransmitCANFDAsync(Frame(0x101)));
  ASSERT_TRUE(host.Bus().Flush());
  EXPECT_EQ(l.Frames().size(), 1u);
}

TEST(HostAppManager, DisconnectRefusesFramesAndClassicRecordsAreWidened) {
  HostServices host;
  TAppManager* app = host.AppManager();
  EXPECT_TRUE(app->IsConnected()) << "starts connected";
  Listener l;
  ASSERT_TRUE(app->RegisterCANFDRxEvent("l", l.Event(), 0));

  TLIBCAN classic{};
  classic.FIdentifier = 0x7DF;
  classic.FDLC = 8;
  // Whatever value sits in this byte, the widened frame must come out as classic.
  classic.FReserved = 0xFF;  // whatever sits there, the widened record is classic
  for (int i = 0; i < 8; ++i) classic.FData[i] = static_cast<uint8_t>(0x10 + i);

  // While disconnected, both transmit forms are refused and incoming frames are not delivered to
  // listeners.
  app->DisconnectApplication();
  EXPECT_FALSE(app->IsConnected());
  EXPECT_FALSE(app->TransmitCANFDAsync(Frame(0x100)));
  EXPECT_FALSE(app->TransmitCANAsync(classic));
  auto ecu = host.Bus().Attach("ecu", nullptr);
  ASSERT_TRUE(ecu->Transmit(Frame(0x7E8)));
  ASSERT_TRUE(host.Bus().Flush());
  EXPECT_TRUE(l.Frames().empty()) << "a stopped application receives nothing";

  // ConnectApplication returns 0 on success.
  EXPECT_EQ(app->ConnectApplication(), 0);
  EXPECT_TRUE(app->TransmitCANAsync(classic));
  ASSERT_TRUE(host.Bus().Flush());
  const auto frames = l.Frames();
  ASSERT_EQ(frames.size(), 1u);
  // Widening yields a non-FD, non-BRS frame with DLC 8 and all 8 bytes copied, so the last byte is
  // 0x10 + 7.
  EXPECT_FALSE(frames[0].GetIsFD());
  EXPECT_FALSE(frames[0].GetIsBRS());
  EXPECT_EQ(frames[0].FIdentifier, 0x7DF);
  EXPECT_EQ(frames[0].DataLength(), 8u);
  EXPECT_EQ(frames[0].FData[7], 0x17);

  // The bus refusing (no such channel) is passed through.
  TLIBCANFD bad = Frame(0x100);
  // Channel 9 does not exist, so the bus refuses the frame and the call returns false.
  bad.FIdxChn = 9;
  EXPECT_FALSE(app->TransmitCANFDAsync(bad));
}

TEST(HostServicesLog, SinksAndStderr) {
  HostServices host;
  std::vector<std::pair<std::string, int32_t>> a, b;
  const int ida = host.AddLogSink([&](const std::string& t, int32_t l) { a.emplace_back(t, l); });
  const int idb = host.AddLogSink([&](const std::string& t, int32_t l) { b.emplace_back(t, l); });
  EXPECT_NE(ida, idb);

  // At level 2, messages of level 1 and 2 go to stderr as "[level] text", and higher levels do
  // not. At level 0 even level 1 is silent.
  host.SetStderrLevel(2);
  ::testing::internal::CaptureStderr();
  host.Log("engine failed", 1);
  host.Log("slow answer", 2);
  host.Log("session started", 3);
  // Sink a saw three messages before removal; b receives all five, including the quiet error.
  host.RemoveLogSink(ida);
  host.Log("plain note", 5);
  host.SetStderrLevel(0);
  host.Log("quiet error", 1);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "[1] engine failed\n[2] slow answer\n");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2], (std::pair<std::string, int32_t>{"session started", 3}));
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[3], (std::pair<std::string, int32_t>{"plain note", 5}));
}

TEST(HostServicesLog, SinkMayLogAndRemoveItselfAndOthersLogConcurrently) {
  HostServices host;
  std::atomic<int> calls{0};
  int self = 0;
  // The sink logs from inside itself and removes itself on "bye". It counts 400 lines from the
  // threads, plus "bye" and the nested message, and misses "after".
  self = host.AddLogSink([&](const std::string& t, int32_t) {
    ++calls;
    if (t == "bye") {
      host.Log("nested", 5);
      host.RemoveLogSink(self);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 100; ++n) host.Log("line", 5);
    });
  }
  for (auto& t : threads) t.join();
  host.Log("bye", 5);
  host.Log("after", 5);
  EXPECT_EQ(calls, 400 + 2);
}

class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name uses only the pid, so tests in one process share it. TearDown removes it
    // after each test.
    dir_ = fs::temp_directory_path() / ("lomhost_lang_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& AName, const std::string& AText) {
    const fs::path p = dir_ / AName;
    std::ofstream(p, std::ios::binary) << AText;
    return p.string();
  }
  fs::path dir_;
  HostServices host_;
};

TEST_F(TranslationTest, LoadedTextsReplaceByTextAndSection) {
  EXPECT_EQ(host_.GetLang("ECU Response: OVER Flow", "Diagnostic"), "ECU Response: OVER Flow");
  std::string error;
  // The file starts with a UTF-8 byte order mark and uses CRLF lines and a ';' comment. The text
  // splits at the first '=', so "a=b=c" gives "b=c". Spaces inside "[ Flash ]" are trimmed from
  // the section name.
  ASSERT_TRUE(host_.LoadTranslations(Write("de.lang",
                                           "\xEF\xBB\xBF; comment\r\n"
                                           "[Diagnostic]\r\n"
                                           "ECU Response: OVER Flow=Steuergerät: Überlauf\r\n"
                                           "a=b=c\n"
                                           "\n"
                                           "[ Flash ]\n"
                                           "Erase=Löschen\n"),
                                     &error))
      << error;
  EXPECT_EQ(host_.GetLang("ECU Response: OVER Flow", "Diagnostic"), "Steuergerät: Überlauf");
  EXPECT_EQ(host_.GetLang("a", "Diagnostic"), "b=c");
  EXPECT_EQ(host_.GetLang("Erase", "Flash"), "Löschen");
  // Lookups need both the text and the section; an unknown pair returns the text unchanged.
  EXPECT_EQ(host_.GetLang("Erase", "Diagnostic"), "Erase") << "other section";
  EXPECT_EQ(host_.GetLang("Unknown", "Diagnostic"), "Unknown");
}

TEST_F(TranslationTest, BadFilesAreRejectedAndKeepTheTable) {
  std::string error;
  ASSERT_TRUE(host_.LoadTranslations(Write("ok.lang", "[Diagnostic]\nyes=ja\n"), &error));
  struct Case {
    const char* text;
    const char* expect;
  };
  // Each failure is reported as "file:line: reason", with lines counted from 1.
  const Case cases[] = {
      {"[Diagnostic]\nyes=si\njust text\n", ":3: expected '[Section]' or 'text=translation'"},
      {"yes=si\n", ":1: translation before the first '[Section]'"},
      {"[Diagnostic\nyes=si\n", ":1: section header without closing ']'"},
      {"[Diagnostic]\n=si\n", ":2: empty text before '='"},
  };
  for (const Case& c : cases) {
    error.clear();
    EXPECT_FALSE(host_.LoadTranslations(Write("bad.lang", c.text), &error)) << c.text;
    EXPECT_NE(error.find("bad.lang" + std::string(c.expect)), std::string::npos) << error;
  }
  const std::string missing = (dir_ / "none.lang").string();
  EXPECT_FALSE(host_.LoadTranslations(missing, &error));
  // An open failure adds the system's error text after the path.
  EXPECT_EQ(error, "cannot open translation file '" + missing + "': No such file or directory");
  // The table loaded from ok.lang survives every rejected file.
  EXPECT_EQ(host_.GetLang("yes", "Diagnostic"), "ja");
}

TEST(HostServicesClock, ManualClockMovesOnlyWhenAdvanced) {
  HostServices host;
  const auto steadyMs = [] { return SteadyNowMs(); };
  const uint64_t before = steadyMs();
  const uint64_t real = host.TickCountMs();
  // The real clock must fall between two steady-clock readings taken around it.
  EXPECT_GE(real, before);
  EXPECT_LE(real, steadyMs());

  // The manual clock starts at 1000 and stays there through real sleeps until it is advanced.
  host.UseManualClock(true, 1000);
  EXPECT_EQ(host.TickCountMs(), 1000u);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(host.TickCountMs(), 1000u);
  host.AdvanceClockMs(250);
  EXPECT_EQ(host.TickCountMs(), 1250u);

  host.UseManualClock(false);
  EXPECT_GE(host.TickCountMs(), before);
}

// This machine's kernel may lack CAN support entirely; either way a missing
// interface must fail with a message naming it and the reason.
TEST(SocketCan, OpenFailureNamesInterfaceAndReason) {
  SocketCanChannel channel;
  std::string error;
  std::atomic<int> frames{0};
  EXPECT_FALSE(channel.Open(
      "fnkcan9", 0, [&](const TLIBCANFD&, bool) { frames++; }, &error));
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_EQ(error.rfind("cannot open CAN interface 'fnkcan9': ", 0), 0u) << error;
  // Whether the kernel can open a raw CAN socket decides which reason the message must give.
  const int probe = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (probe < 0) {
    EXPECT_NE(error.find("kernel has no SocketCAN support"), std::string::npos) << error;
  } else {
    ::close(probe);
    EXPECT_NE(error.find("no such interface"), std::string::npos) << error;
  }
  // Writing on a channel that failed to open is refused.
  EXPECT_FALSE(channel.Write(Frame(0x100)));

  error.clear();
  // Linux interface names hold at most 15 characters plus the terminator.
  EXPECT_FALSE(channel.Open("an-interface-name-too-long", 0, nullptr, &error));
  EXPECT_NE(error.find("'an-interface-name-too-long': interface name longer than 15"),
            std::string::npos)
      << error;

  HostServices host;
  error.clear();
  EXPECT_FALSE(host.MapChannelToSocketCan(0, "can0", &error));
  EXPECT_EQ(error.rfind("cannot open CAN interface 'can0': ", 0), 0u) << error;
  // The channel index is checked as well: channel 7 does not exist.
  EXPECT_FALSE(host.MapChannelToSocketCan(7, "can0", &error));
  EXPECT_NE(error.find("channel 7 does not exist"), std::string::npos) << error;
  // The channel stays on the virtual bus.
  EXPECT_TRUE(host.AppManager()->TransmitCANFDAsync(Frame(0x100)));
}

TEST(SocketCan, KernelFrameConversionKeepsFlags) {
  struct Case {
    const char* name;
    int32_t id;
    bool ext, fd, brs, remote;
    uint8_t dlc;
    size_t mtu;
  };
  // In the kernel, DLC 12 on a classic frame still uses the classic MTU. On FD frames DLC 15 means
  // 64 bytes and DLC 9 means 12.
  const Case cases[] = {
      {"classic", 0x7E0, false, false, false, false, 8, CAN_MTU},
      {"classic dlc 12", 0x7E0, false, false, false, false, 12, CAN_MTU},
      {"extended remote", 0x18DA10F1, true, false, false, true, 3, CAN_MTU},
      {"fd brs 64", 0x18DAF110, true, true, true, false, 15, CANFD_MTU},
      {"fd 12 bytes", 0x123, false, true, false, false, 9, CANFD_MTU},
  };
  for (const Case& c : cases) {
    TLIBCANFD in{};
    in.FIdxChn = 3;
    in.FIdentifier = c.id;
    in.SetStd(!c.ext);
    in.SetIsFD(c.fd);
    in.SetIsBRS(c.brs);
    in.SetData(!c.remote);
    in.FDLC = c.dlc;
    for (int i = 0; i < 64; ++i) in.FData[i] = static_cast<uint8_t>(i + 1);
    canfd_frame k{};
    size_t mtu = 0;
    SocketCanChannel::ToKernel(in, &k, &mtu);
    EXPECT_EQ(mtu, c.mtu) << c.name;
    EXPECT_EQ((k.can_id & CAN_EFF_FLAG) != 0, c.ext) << c.name;
    EXPECT_EQ((k.can_id & CAN_RTR_FLAG) != 0, c.remote) << c.name;
    if (c.fd) {
      EXPECT_EQ(k.flags & (CANFD_FDF | CANFD_BRS), CANFD_FDF | (c.brs ? CANFD_BRS : 0)) << c.name;
    }

    // The channel comes from the argument (2), not from the input frame's 3.
    const TLIBCANFD out = SocketCanChannel::FromKernel(k, mtu, 2);
    EXPECT_EQ(out.FIdxChn, 2) << c.name;
    EXPECT_EQ(out.FIdentifier, c.id) << c.name;
    EXPECT_EQ(out.GetStd(), !c.ext) << c.name;
    EXPECT_EQ(out.GetIsFD(), c.fd) << c.name;
    EXPECT_EQ(out.GetIsBRS(), c.brs) << c.name;
    EXPECT_EQ(out.GetData(), !c.remote) << c.name;
    EXPECT_EQ(out.FDLC, c.dlc) << c.name;
    // A remote frame carries no payload, so nothing is compared.
    const uint32_t n = out.GetData() ? out.DataLength() : 0;
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_EQ(out.FData[i], in.FData[i]) << c.name << " byte " << i;
    // The byte just past the payload must be zero, so no input bytes leak beyond the frame's
    // length.
    if (n < 64) {
      EXPECT_EQ(out.FData[n], 0) << c.name << ": nothing beyond the length";
    }
  }
}

}  // namespace
}  // namespace lomhost
