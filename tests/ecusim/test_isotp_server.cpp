// The simulated ECU's transport, driven frame by frame from a raw tester node.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lomhost/services/VirtualCanBus.h"
#include "tools/ecusim/IsoTpServer.h"

namespace ecusim {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Every wait for something that should happen uses this bound, so a missing frame fails after 3 s
// instead of hanging.
constexpr uint32_t kWaitMs = 3000;  // bound for anything that is expected to happen
constexpr uint32_t kPhys = 0x7E0;
constexpr uint32_t kFunc = 0x7DF;
constexpr uint32_t kResp = 0x7E8;
// The server pads with a different byte than the tester does, so a padding check tells whose bytes
// filled a frame.
constexpr uint8_t kPad = 0xCC;  // server's pad byte
constexpr uint8_t kTesterPad = 0xAA;

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  // The i / 251 term shifts the bytes every 251 positions. Bytes 256 apart differ even though i *
  // 7 repeats mod 256, so a chunk placed at the wrong offset shows.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// A frame as a tester builds it: data padded with 0xAA up to the DLC.
TLIBCANFD Frame(uint32_t id, const Bytes& data, bool fd = false, int dlc = -1, int channel = 0) {
  TLIBCANFD f{};
  f.FIdxChn = static_cast<uint8_t>(channel);
  f.FIdentifier = static_cast<int32_t>(id);
  f.SetIsFD(fd);
  f.FDLC = static_cast<uint8_t>(
      dlc >= 0 ? dlc : (fd ? std::max<uint8_t>(8, LengthToDLC(data.size())) : 8));
  std::memset(f.FData, kTesterPad, sizeof(f.FData));
  // Data longer than the frame buffer is cut off; bytes past the data keep kTesterPad.
  std::memcpy(f.FData, data.data(), std::min<size_t>(data.size(), sizeof(f.FData)));
  return f;
}

TLIBCANFD FlowControl(uint8_t pci, uint8_t bs = 0, uint8_t stmin = 0, bool fd = false) {
  // The tester sends flow control on the physical request ID; the first byte holds the flow
  // status, such as 0x30 continue, 0x31 wait or 0x32 overflow.
  return Frame(kPhys, {pci, bs, stmin}, fd);
}

Bytes DataOf(const TLIBCANFD& f) {
  // DataLength follows the frame's DLC, so padding bytes are included.
  return Bytes(f.FData, f.FData + f.DataLength());
}

// Every byte from `used` to the end of the frame must be the server's pad byte.
void ExpectPadded(const TLIBCANFD& f, size_t used) {
  for (size_t i = used; i < f.DataLength(); ++i) {
    ASSERT_EQ(f.FData[i], kPad) << "byte " << i << " of " << f.ToString();
  }
}

// Second node on the bus: transmits hand-built frames and queues every frame the
// server sends.
class RawNode {
 public:
  explicit RawNode(lomhost::VirtualCanBus& bus)
      : node_(bus.Attach("tester", [this](const TLIBCANFD& f) { OnFrame(f); })) {}
  // Detaching stops further callbacks into a RawNode that is being destroyed.
  ~RawNode() { node_->Detach(); }

  void Send(const TLIBCANFD& f) { EXPECT_TRUE(node_->Transmit(f)) << f.ToString(); }

  // Returns nullopt when nothing arrives within ms; Next(0) only takes what is already queued.
  std::optional<TLIBCANFD> Next(uint32_t ms = kWaitMs) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !frames_.empty(); })) {
      return std::nullopt;
    }
    TLIBCANFD f = frames_.front();
    frames_.pop_front();
    return f;
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return frames_.size();
  }

 private:
  void OnFrame(const TLIBCANFD& f) {
    // Frames with the TX flag are skipped, leaving only frames received from other nodes.
    if (f.GetTX()) return;
    {
      std::lock_guard lk(mu_);
      frames_.push_back(f);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TLIBCANFD> frames_;
  std::shared_ptr<lomhost::VirtualCanBus::Node> node_;
};

struct Request {
  Bytes data;
  bool functional;
};

struct Response {
  Bytes payload;
  std::vector<TLIBCANFD> frames;
};

class IsoTpServerTest : public ::testing::Test {
 protected:
  // FD with DLC 15, that is 64-byte frames, unless a test asks for a shorter transmit DLC.
  static IsoTpServerConfig Fd(uint8_t txDlc = 15) {
    IsoTpServerConfig c;
    c.canFd = true;
    c.txDlc = txDlc;
    return c;
  }

  void Start(const IsoTpServerConfig& cfg = {}) {
    // The callback runs for each delivered request and hands it to NextRequest through requests_,
    // under mu_.
    server_ = std::make_unique<IsoTpServer>(bus_, cfg, [this](Bytes req, bool functional) {
      {
        std::lock_guard lk(mu_);
        requests_.push_back({std::move(req), functional});
      }
      cv_.notify_all();
    });
  }

  // Requests come out in delivery order; nullopt means nothing was delivered in time.
  std::optional<Request> NextRequest(uint32_t ms = kWaitMs) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !requests_.empty(); })) {
      return std::nullopt;
    }
    Request r = std::move(requests_.front());
    requests_.pop_front();
    return r;
  }

  // Polls every 2 ms until pred holds or the time runs out, then checks once more at the deadline.
  bool WaitStats(const std::function<bool(const IsoTpServerStats&)>& pred, uint32_t ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred(server_->Stats())) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred(server_->Stats());
  }

  // Sends a marker request and checks that it is the next thing delivered and that
  // the server put nothing on the bus before it: proves the frames sent before the
  // marker were dropped without an answer.
  void ExpectIgnoredUpToMarker() {
    const Bytes marker = {0x3E, 0x00};
    tester_.Send(Frame(kPhys, {0x02, 0x3E, 0x00}));
    auto r = NextRequest();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data, marker);
    // After the flush, any frame the server had sent before answering the marker would be queued
    // by now.
    ASSERT_TRUE(bus_.Flush());
    EXPECT_EQ(tester_.Pending(), 0u);
  }

  // Sends a request the way a tester does; returns the flow control frames received.
  std::vector<TLIBCANFD> SendRequest(const Bytes& p, bool fd = false, uint8_t dlc = 8) {
    // dl is the frame's byte count for dlc. A single frame holds up to 7 bytes on classic CAN, and
    // dl - 2 with the FD escape header when dl is above 8.
    const uint32_t dl = DLCToLength(dlc);
    std::vector<TLIBCANFD> fcs;
    if (p.size() <= (dl > 8 ? dl - 2 : 7)) {
      // Up to 7 bytes use the one-byte length PCI; longer FD single frames use 00 and a length
      // byte.
      Bytes sf = p.size() <= 7 ? Bytes{static_cast<uint8_t>(p.size())}
                               : Bytes{0x00, static_cast<uint8_t>(p.size())};
      sf.insert(sf.end(), p.begin(), p.end());
      // The dlc argument applies only to segmented sends; a single frame gets 8 on classic CAN and
      // the smallest fitting DLC on FD.
      tester_.Send(Frame(kPhys, sf, fd, fd ? -1 : 8));
      return fcs;
    }
    const size_t n = p.size();
    // Lengths up to 0xFFF use the 12-bit first frame; longer ones use the escape form with a
    // 32-bit length, so 5000 gives 10 00 00 00 13 88.
    Bytes ff = n <= 0xFFF ? Bytes{static_cast<uint8_t>(0x10 | (n >> 8)), static_cast<uint8_t>(n)}
                          : Bytes{0x10,
                                  0x00,
                                  static_cast<uint8_t>(n >> 24),
                                  static_cast<uint8_t>(n >> 16),
                                  static_cast<uint8_t>(n >> 8),
                                  static_cast<uint8_t>(n)};
    // The first frame is filled to dl: 6 payload bytes on classic CAN, or dl - 6 with the escape
    // header.
    size_t off = dl - ff.size();
    ff.insert(ff.end(), p.begin(), p.begin() + off);
    tester_.Send(Frame(kPhys, ff, fd, dlc));
    uint8_t bs = 0;
    uint32_t inBlock = 0;
    auto awaitFc = [&] {
      auto fc = tester_.Next();
      // Only continue-to-send is accepted here; a wait, an overflow or silence fails the send.
      if (!fc || fc->FData[0] != 0x30) {
        ADD_FAILURE() << "expected CTS, got " << (fc ? fc->ToString() : "nothing");
        return false;
      }
      fcs.push_back(*fc);
      // Each flow control's block size governs the consecutive frames that follow it.
      bs = fc->FData[1];
      return true;
    };
    if (!awaitFc()) return fcs;
    // Sequence numbers start at 1 and wrap from 15 to 0.
    for (uint8_t sn = 1; off < n; sn = (sn + 1) & 0x0F) {
      const size_t chunk = std::min<size_t>(dl - 1, n - off);
      Bytes cf = {static_cast<uint8_t>(0x20 | sn)};
      cf.insert(cf.end(), p.begin() + off, p.begin() + off + chunk);
      off += chunk;
      // Full frames use the requested DLC; the last one falls back to the smallest fitting DLC,
      // which is 8 on classic CAN.
      tester_.Send(Frame(kPhys, cf, fd, off < n ? dlc : -1));
      // After bs frames, the next block waits for a new flow control, but not after the final
      // frame.
      if (bs != 0 && ++inBlock == bs && off < n) {
        inBlock = 0;
        if (!awaitFc()) return fcs;
      }
    }
    return fcs;
  }

  // Reads one response, answering its first frame and each block with CTS (bs, stmin),
  // and checks sequence numbers and padding on the way.
  std::optional<Response> ReadResponse(uint8_t bs = 0, uint8_t stmin = 0, bool fd = false) {
    Response r;
    auto f = tester_.Next();
    if (!f) return std::nullopt;
    r.frames.push_back(*f);
    const uint8_t b0 = f->FData[0];
    if ((b0 >> 4) == 0) {
      // In a frame of 8 bytes or fewer the length is the low nibble (b0 itself, as the high nibble
      // is 0); above 8 bytes it is the escape byte 1.
      const size_t off = f->FDLC <= 8 ? 1 : 2;
      const size_t n = f->FDLC <= 8 ? b0 : f->FData[1];
      r.payload.assign(f->FData + off, f->FData + off + n);
      ExpectPadded(*f, off + n);
      return r;
    }
    if ((b0 >> 4) != 1) {
      ADD_FAILURE() << "expected SF or FF, got " << f->ToString();
      return std::nullopt;
    }
    // A 12-bit length of 0 marks the escape form, whose 32-bit length sits in bytes 2 to 5.
    size_t total = ((b0 & 0x0F) << 8) | f->FData[1];
    size_t header = 2;
    if (total == 0) {
      total = (size_t{f->FData[2]} << 24) | (size_t{f->FData[3]} << 16) |
              (size_t{f->FData[4]} << 8) | f->FData[5];
      header = 6;
    }
    r.payload.assign(f->FData + header, f->FData + f->DataLength());
    tester_.Send(FlowControl(0x30, bs, stmin, fd));
    uint32_t inBlock = 0;
    for (uint8_t sn = 1; r.payload.size() < total; sn = (sn + 1) & 0x0F) {
      auto cf = tester_.Next();
      if (!cf) return std::nullopt;
      r.frames.push_back(*cf);
      EXPECT_EQ(cf->FData[0], 0x20 | sn) << cf->ToString();
      // The chunk is cut to the bytes still owed, so the last frame's tail is checked as padding,
      // not read as payload.
      const size_t chunk = std::min<size_t>(total - r.payload.size(), cf->DataLength() - 1);
      r.payload.insert(r.payload.end(), cf->FData + 1, cf->FData + 1 + chunk);
      ExpectPadded(*cf, 1 + chunk);
      // After bs frames the tester grants the next block, unless the payload is already complete.
      if (bs != 0 && ++inBlock == bs && r.payload.size() < total) {
        inBlock = 0;
        tester_.Send(FlowControl(0x30, bs, stmin, fd));
      }
    }
    return r;
  }

  lomhost::VirtualCanBus bus_{2};
  RawNode tester_{bus_};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> requests_;
  std::unique_ptr<IsoTpServer> server_;  // declared last: destroyed first
};

// ---------------------------------------------------------------- receiving

struct SfCase {
  const char* name;
  bool fd;
  int dlc;
  Bytes bytes;
  Bytes expect;  // empty: the frame must be ignored
};

TEST_F(IsoTpServerTest, SingleFrameLengthRules) {
  const Bytes b20 = Pattern(20), b62 = Pattern(62);
  auto esc = [](const Bytes& p) {
    Bytes b = {0x00, static_cast<uint8_t>(p.size())};
    b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // The cases cover the following. A classic length must be 1 to 7 and fit the DLC. The FD escape
  // needs a DLC above 8 and a length above 7 that fits. A short-form length in a frame above DLC 8
  // is refused. Refused frames are counted and never delivered.
  const std::vector<SfCase> cases = {
      {"classic 3 bytes", false, 8, {0x03, 0x22, 0xF1, 0x90}, {0x22, 0xF1, 0x90}},
      {"classic 7 bytes", false, 8, {0x07, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
      {"unpadded short frame", false, 3, {0x02, 0x10, 0x03}, {0x10, 0x03}},
      {"length beyond DLC", false, 3, {0x03, 0x22, 0xF1}, {}},
      {"length 0", false, 8, {0x00, 0x10}, {}},
      {"length 8 in 8 bytes", false, 8, {0x08, 1, 2, 3, 4, 5, 6, 7}, {}},
      {"FD escape 20 bytes", true, LengthToDLC(22), esc(b20), b20},
      {"FD escape 62 bytes in DLC 15", true, 15, esc(b62), b62},
      {"FD escape in 8 bytes", true, 8, {0x00, 0x05, 1, 2, 3, 4, 5}, {}},
      {"FD escape for 7 bytes", true, 9, esc(Pattern(7)), {}},
      {"FD escape beyond DLC", true, 9, esc(Pattern(11)), {}},
      {"FD short form above DLC 8", true, 9, {0x05, 1, 2, 3, 4, 5}, {}},
  };
  Start(Fd());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refused frame must raise invalidFrames by exactly one.
    const uint64_t invalid = server_->Stats().invalidFrames;
    tester_.Send(Frame(kPhys, c.bytes, c.fd, c.dlc));
    if (c.expect.empty()) {
      ExpectIgnoredUpToMarker();
      EXPECT_EQ(server_->Stats().invalidFrames, invalid + 1);
    } else {
      auto r = NextRequest();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->data, c.expect);
      EXPECT_FALSE(r->functional);
    }
  }
}

struct SegCase {
  const char* name;
  bool fd;
  uint8_t dlc;
  size_t length;
  uint8_t bs;
  uint8_t stMin;
};

TEST_F(IsoTpServerTest, SegmentedRequestsAreReassembledWithFlowControl) {
  const std::vector<SegCase> cases = {
      {"classic smallest", false, 8, 8, 0, 0},
      {"classic 4095, SN wraps", false, 8, 4095, 0, 0},
      {"classic BS 2 STmin 5", false, 8, 100, 2, 0x05},
      {"FD smallest", true, 15, 63, 0, 0},
      {"FD escape length", true, 15, 5000, 0, 0xF5},
      {"FD 10240 BS 3, short frames", true, 12, 10240, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server with the case's block size and STmin, and the reset at the end
    // of the loop lets Start build the next one.
    IsoTpServerConfig cfg = c.fd ? Fd() : IsoTpServerConfig{};
    cfg.blockSize = c.bs;
    cfg.stMin = c.stMin;
    Start(cfg);
    const Bytes payload = Pattern(c.length, static_cast<uint8_t>(c.length));
    const auto fcs = SendRequest(payload, c.fd, c.dlc);
    auto r = NextRequest();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data, payload);
    EXPECT_FALSE(r->functional);

    const uint32_t dl = DLCToLength(c.dlc);
    // The number of consecutive frames is the payload left after the first frame, divided by dl -
    // 1 and rounded up. For classic 100 bytes that is (100 - 6) / 7, rounded up to 14, so BS 2
    // needs 7 flow controls; for FD 10240 at DLC 12 it is 10222 / 23, rounded up to 445, so BS 3
    // needs 149.
    const size_t cfs = (c.length - (dl - (c.length > 0xFFF ? 6 : 2)) + dl - 2) / (dl - 1);
    EXPECT_EQ(fcs.size(), c.bs == 0 ? 1u : (cfs + c.bs - 1) / c.bs);
    for (const auto& fc : fcs) {
      EXPECT_EQ(fc.FIdentifier, static_cast<int32_t>(kResp));
      // Flow control frames are always DLC 8, even on FD, padded after the three PCI bytes.
      EXPECT_EQ(fc.FDLC, 8);
      EXPECT_EQ(fc.GetIsFD(), c.fd);
      EXPECT_EQ(DataOf(fc), (Bytes{0x30, c.bs, c.stMin, kPad, kPad, kPad, kPad, kPad}));
    }
    EXPECT_EQ(server_->Stats().flowControlsSent, fcs.size());
    server_.reset();
  }
}

struct FfCase {
  const char* name;
  bool fd;
  uint8_t dlc;
  Bytes head;
  int fcPci;  // -1: the first frame must be ignored
};

TEST_F(IsoTpServerTest, FirstFrameLengthChecksAndOverflow) {
  // The cases work as follows. The receive buffer takes 10240 bytes and answers one more with
  // overflow 0x32. A first frame is ignored when its length would fit a single frame (7 on classic
  // CAN, 62 in 64 FD bytes), when it uses the escape form for a length of 0xFFF or less, or when a
  // classic first frame is shorter than 8 bytes.
  const std::vector<FfCase> cases = {
      {"escape 10240 fits the buffer", false, 8, {0x10, 0x00, 0x00, 0x00, 0x28, 0x00}, 0x30},
      {"escape 10241 overflows", false, 8, {0x10, 0x00, 0x00, 0x00, 0x28, 0x01}, 0x32},
      {"12-bit 4095", false, 8, {0x1F, 0xFF}, 0x30},
      {"announces 7 bytes", false, 8, {0x10, 0x07}, -1},
      {"escape announcing 4095", false, 8, {0x10, 0x00, 0x00, 0x00, 0x0F, 0xFF}, -1},
      {"only 6 data bytes", false, 6, {0x10, 0x14}, -1},
      {"FD announces 62 in 64 bytes", true, 15, {0x10, 0x3E}, -1},
      {"FD announces 63 in 64 bytes", true, 15, {0x10, 0x3F}, 0x30},
  };
  Start(Fd());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ff = c.head;
    // The rest of the frame is filled up to the full DLC with 0x55 payload bytes.
    ff.resize(DLCToLength(c.dlc), 0x55);
    const auto before = server_->Stats();
    tester_.Send(Frame(kPhys, ff, c.fd, c.dlc));
    if (c.fcPci < 0) {
      ExpectIgnoredUpToMarker();
      EXPECT_EQ(server_->Stats().invalidFrames, before.invalidFrames + 1);
      continue;
    }
    auto fc = tester_.Next();
    ASSERT_TRUE(fc.has_value());
    const Bytes expect = c.fcPci == 0x32 ? Bytes{0x32, 0x00, 0x00} : Bytes{0x30, 0x00, 0x00};
    EXPECT_EQ(Bytes(fc->FData, fc->FData + 3), expect);
    ExpectPadded(*fc, 3);
    // overflowsSent grows only in the case answered with 0x32.
    EXPECT_EQ(server_->Stats().overflowsSent, before.overflowsSent + (c.fcPci == 0x32 ? 1 : 0));
  }
  // None of the first frames led to a delivery.
  EXPECT_FALSE(NextRequest(50).has_value());
}

TEST_F(IsoTpServerTest, WrongSequenceNumberDropsTheReception) {
  Start();
  // This first frame announces 20 bytes and carries 6, leaving two consecutive frames, numbered 1
  // and 2.
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(tester_.Next().has_value());
  tester_.Send(Frame(kPhys, {0x21, 7, 8, 9, 10, 11, 12, 13}));
  // Sequence number 3 arrives where 2 is due; the reception is dropped and counted in wrongSn.
  tester_.Send(Frame(kPhys, {0x23, 14, 15, 16, 17, 18, 19, 20}));
  // The correct frame now comes too late: the reception is gone.
  tester_.Send(Frame(kPhys, {0x22, 14, 15, 16, 17, 18, 19, 20}));
  ExpectIgnoredUpToMarker();
  const auto s = server_->Stats();
  EXPECT_EQ(s.wrongSn, 1u);
  // The late frame with number 2 finds no reception and is counted as unexpected.
  EXPECT_EQ(s.unexpectedPdu, 1u);
  EXPECT_EQ(s.requestsReceived, 1u);  // the marker only
}

TEST_F(IsoTpServerTest, ConsecutiveFrameTimeoutDropsTheReception) {
  IsoTpServerConfig cfg;
  // N_Cr is 150 ms: after consecutive frame 1 the server waits that long for frame 2.
  cfg.nCrMs = 150;
  Start(cfg);
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(tester_.Next().has_value());
  tester_.Send(Frame(kPhys, {0x21, 7, 8, 9, 10, 11, 12, 13}));
  std::this_thread::sleep_for(50ms);
  // 50 ms into the 150 ms wait, no timeout may have fired yet.
  EXPECT_EQ(server_->Stats().timeoutsCr, 0u);
  ASSERT_TRUE(WaitStats([](const auto& s) { return s.timeoutsCr == 1; }));
  tester_.Send(Frame(kPhys, {0x22, 14, 15, 16, 17, 18, 19, 20}));
  ExpectIgnoredUpToMarker();
  // The frame sent after the timeout is counted as unexpected, not delivered.
  EXPECT_EQ(server_->Stats().unexpectedPdu, 1u);
  // A new transfer works again.
  const Bytes p = Pattern(30);
  SendRequest(p);
  auto r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, p);
}

TEST_F(IsoTpServerTest, SingleFramesDuringASegmentedReception) {
  Start();
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(tester_.Next().has_value());
  tester_.Send(Frame(kPhys, {0x21, 7, 8, 9, 10, 11, 12, 13}));
  // A functional request is a connection of its own: delivered, reception goes on.
  tester_.Send(Frame(kFunc, {0x02, 0x3E, 0x80}));
  auto r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, (Bytes{0x3E, 0x80}));
  EXPECT_TRUE(r->functional);
  // Frame 2 completes the 20 bytes that began before the functional request.
  tester_.Send(Frame(kPhys, {0x22, 14, 15, 16, 17, 18, 19, 20}));
  r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data,
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));

  // A physical single frame replaces the running reception.
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(tester_.Next().has_value());
  tester_.Send(Frame(kPhys, {0x02, 0x10, 0x01}));
  r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, (Bytes{0x10, 0x01}));
  tester_.Send(Frame(kPhys, {0x21, 7, 8, 9, 10, 11, 12, 13}));
  ExpectIgnoredUpToMarker();
  EXPECT_EQ(server_->Stats().unexpectedPdu, 2u);  // the abort and the orphaned frame
}

TEST_F(IsoTpServerTest, FunctionalIdTakesSingleFramesOnly) {
  Start();
  tester_.Send(Frame(kFunc, {0x02, 0x10, 0x03}));
  auto r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, (Bytes{0x10, 0x03}));
  EXPECT_TRUE(r->functional);
  // A first frame on the functional ID is refused, since functional requests must fit one frame.
  tester_.Send(Frame(kFunc, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  ExpectIgnoredUpToMarker();
  // Only the single frame counts as a functional request.
  EXPECT_EQ(server_->Stats().functionalRequests, 1u);
  server_.reset();

  IsoTpServerConfig cfg;
  // With functional answering off, a functional request is not even delivered.
  cfg.respondOnFunctional = false;
  Start(cfg);
  tester_.Send(Frame(kFunc, {0x02, 0x10, 0x03}));
  ExpectIgnoredUpToMarker();
}

TEST_F(IsoTpServerTest, IgnoresForeignFrames) {
  IsoTpServerConfig cfg;
  cfg.channel = 1;
  Start(cfg);
  const Bytes sf = {0x02, 0x10, 0x03};
  TLIBCANFD remote = Frame(kPhys, sf, false, 8, 1);
  remote.SetData(false);
  TLIBCANFD extended = Frame(kPhys, sf, false, 8, 1);
  extended.SetStd(false);
  // Each frame misses one condition: the ID, the channel, the data-frame flag or the standard-ID
  // flag. A frame on the server's own response ID must be ignored too. None of these count as
  // invalid.
  const std::vector<std::pair<const char*, TLIBCANFD>> cases = {
      {"other id", Frame(0x7E1, sf, false, 8, 1)},
      {"other channel", Frame(kPhys, sf, false, 8, 0)},
      {"remote frame", remote},
      {"extended id", extended},
      {"response id", Frame(kResp, sf, false, 8, 1)},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    tester_.Send(frame);
  }
  // The marker uses the right ID and channel 1, so it must be the first delivery.
  tester_.Send(Frame(kPhys, {0x02, 0x3E, 0x00}, false, 8, 1));
  auto r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, (Bytes{0x3E, 0x00}));
  ASSERT_TRUE(bus_.Flush());
  EXPECT_EQ(tester_.Pending(), 0u);
  const auto s = server_->Stats();
  EXPECT_EQ(s.requestsReceived, 1u);
  EXPECT_EQ(s.invalidFrames, 0u);
}

// ---------------------------------------------------------------- sending

struct LayoutCase {
  const char* name;
  bool fd;
  size_t length;
  Bytes head;        // expected first bytes of the first frame
  uint8_t firstDlc;  // DLC of the first frame
  uint8_t lastDlc;   // DLC of the last frame
  size_t frames;
};

TEST_F(IsoTpServerTest, ResponseFrameLayout) {
  // The expected frame counts follow from the capacities. On classic CAN, 4095 bytes leave 4089
  // after a 6-byte first frame, which makes 585 frames of 7 bytes plus the first frame, 586 in
  // all. On FD, 200 bytes leave 138 after 62, which makes 63 + 63 + 12, so the last frame is 13
  // bytes at DLC 10. For 10240 bytes, the escape first frame holds 58, and 162 frames follow, the
  // last with 39 bytes at DLC 14.
  const std::vector<LayoutCase> cases = {
      {"classic 6: padded SF", false, 6, {0x06}, 8, 8, 1},
      {"classic 7: full SF", false, 7, {0x07}, 8, 8, 1},
      {"classic 8: FF + 1 CF", false, 8, {0x10, 0x08}, 8, 8, 2},
      {"classic 4095: 12-bit FF", false, 4095, {0x1F, 0xFF}, 8, 8, 586},
      {"classic 4096: escape FF", false, 4096, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, 8, 8, 586},
      {"FD 5: short SF in 8 bytes", true, 5, {0x05}, 8, 8, 1},
      {"FD 8: escape SF", true, 8, {0x00, 0x08}, 9, 9, 1},
      {"FD 62: escape SF in 64", true, 62, {0x00, 0x3E}, 15, 15, 1},
      {"FD 63: FF + 1-byte CF", true, 63, {0x10, 0x3F}, 15, 8, 2},
      {"FD 200: last CF 13 bytes", true, 200, {0x10, 0xC8}, 15, 10, 4},
      {"FD 4096: escape FF", true, 4096, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, 15, 8, 66},
      {"FD 10240: last CF 40 bytes",
       true,
       10240,
       {0x10, 0x00, 0x00, 0x00, 0x28, 0x00},
       15,
       14,
       163},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.fd ? Fd() : IsoTpServerConfig{});
    const Bytes payload = Pattern(c.length, static_cast<uint8_t>(c.length));
    // Send returns true once the response is accepted for sending; frames follow as flow control
    // allows.
    ASSERT_TRUE(server_->Send(payload));
    auto r = ReadResponse(0, 0, c.fd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->payload, payload);
    ASSERT_EQ(r->frames.size(), c.frames);
    const TLIBCANFD& first = r->frames.front();
    EXPECT_EQ(Bytes(first.FData, first.FData + c.head.size()), c.head);
    EXPECT_EQ(first.FDLC, c.firstDlc);
    EXPECT_EQ(r->frames.back().FDLC, c.lastDlc);
    for (const auto& f : r->frames) {
      EXPECT_EQ(f.FIdentifier, static_cast<int32_t>(kResp));
      EXPECT_EQ(f.GetIsFD(), c.fd);
      // Bit-rate switch stays off unless the config enables it.
      EXPECT_FALSE(f.GetIsBRS());
    }
    // framesSent is compared only after the response counts as sent, so no frame is still in
    // flight.
    ASSERT_TRUE(WaitStats([](const auto& s) { return s.responsesSent == 1; }));
    EXPECT_EQ(server_->Stats().framesSent, c.frames);
    server_.reset();
  }
}

TEST_F(IsoTpServerTest, ExtendedIdsAndBitRateSwitch) {
  IsoTpServerConfig cfg = Fd();
  cfg.extendedIds = true;
  cfg.brs = true;
  cfg.rxId = 0x18DA10F1;
  cfg.txId = 0x18DAF110;
  cfg.funcId = 0x18DB33F1;
  Start(cfg);
  TLIBCANFD req = Frame(cfg.rxId, {0x02, 0x10, 0x03});
  // The request must itself use an extended ID to match the 29-bit rxId.
  req.SetStd(false);
  tester_.Send(req);
  auto r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, (Bytes{0x10, 0x03}));
  ASSERT_TRUE(server_->Send({0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
  auto f = tester_.Next();
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->GetStd());
  EXPECT_EQ(f->FIdentifier, 0x18DAF110);
  EXPECT_TRUE(f->GetIsFD());
  EXPECT_TRUE(f->GetIsBRS());
}

struct StMinCase {
  uint8_t stMin;
  uint64_t minGapUs;
};

TEST_F(IsoTpServerTest, ObeysBlockSizeAndStMin) {
  // STmin 0x14 means 20 ms; 0xF5 is in the F1 to F9 range, which means 500 µs.
  for (const StMinCase c : {StMinCase{0x14, 20000}, StMinCase{0xF5, 500}}) {
    SCOPED_TRACE(testing::Message() << "STmin 0x" << std::hex << int{c.stMin});
    Start();
    // 146 bytes: 6 bytes in the first frame, then 140 / 7 = 20 consecutive frames, sent as 10
    // blocks of 2.
    const Bytes payload = Pattern(146);  // FF with 6 bytes, then 20 CFs
    ASSERT_TRUE(server_->Send(payload));
    auto ff = tester_.Next();
    ASSERT_TRUE(ff.has_value());
    Bytes got(ff->FData + 2, ff->FData + 8);
    std::vector<uint64_t> stamps;
    for (int block = 0; block < 10; ++block) {
      // Each flow control grants a block of 2 frames with the case's STmin.
      tester_.Send(FlowControl(0x30, 2, c.stMin));
      for (int i = 0; i < 2; ++i) {
        auto cf = tester_.Next();
        ASSERT_TRUE(cf.has_value());
        // The expected number counts frames across blocks and wraps after 15.
        EXPECT_EQ(cf->FData[0], 0x20 | ((block * 2 + i + 1) & 0x0F));
        got.insert(got.end(), cf->FData + 1, cf->FData + 8);
        stamps.push_back(cf->FTimeUs);
      }
      if (block == 0) {
        // The block is over: nothing more until the next flow control.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(tester_.Pending(), 0u);
      }
    }
    got.resize(payload.size());
    EXPECT_EQ(got, payload);
    std::vector<uint64_t> gaps;
    // Only the gap between the two frames of a block is measured; the gaps between blocks include
    // the tester's flow control round trip.
    for (size_t i = 1; i < stamps.size(); i += 2) gaps.push_back(stamps[i] - stamps[i - 1]);
    for (uint64_t g : gaps) EXPECT_GE(g, c.minGapUs);
    std::sort(gaps.begin(), gaps.end());
    // Sub-millisecond values stay far from the 127 ms used for reserved ones.
    EXPECT_LT(gaps[gaps.size() / 2], c.minGapUs + 50000);
    server_.reset();
  }
}

TEST_F(IsoTpServerTest, WaitFrameRestartsTheFlowControlTimer) {
  IsoTpServerConfig cfg;
  // N_Bs is 1000 ms; the two 600 ms sleeps add up to more than that, but the wait frame in between
  // restarts the timer.
  cfg.nBsMs = 1000;
  Start(cfg);
  const Bytes payload = Pattern(20);
  ASSERT_TRUE(server_->Send(payload));
  auto ff = tester_.Next();
  ASSERT_TRUE(ff.has_value());
  std::this_thread::sleep_for(600ms);
  tester_.Send(FlowControl(0x31));
  std::this_thread::sleep_for(600ms);  // past the first N_Bs, inside the restarted one
  tester_.Send(FlowControl(0x30));
  // 20 bytes leave 14 after the first frame, which makes 2 consecutive frames.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tester_.Next().has_value());
  ASSERT_TRUE(WaitStats([](const auto& s) { return s.responsesSent == 1; }));
  const auto s = server_->Stats();
  EXPECT_EQ(s.waitsReceived, 1u);
  EXPECT_EQ(s.timeoutsBs, 0u);
}

TEST_F(IsoTpServerTest, MissingFlowControlTimesOut) {
  IsoTpServerConfig cfg;
  cfg.nBsMs = 150;
  Start(cfg);
  ASSERT_TRUE(server_->Send(Pattern(20)));
  ASSERT_TRUE(tester_.Next().has_value());
  // 50 ms into the 150 ms N_Bs, no timeout may have fired yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->Stats().timeoutsBs, 0u);
  ASSERT_TRUE(WaitStats([](const auto& s) { return s.timeoutsBs == 1; }));
  EXPECT_EQ(server_->Stats().responsesAborted, 1u);
  // A late flow control finds nothing to continue, and the next response goes out.
  tester_.Send(FlowControl(0x30));
  // A 3-byte negative response goes out as a single frame; it must not be held up by the aborted
  // one.
  ASSERT_TRUE(server_->Send({0x7F, 0x22, 0x31}));
  auto r = ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload, (Bytes{0x7F, 0x22, 0x31}));
}

TEST_F(IsoTpServerTest, OverflowOrReservedFlowStatusAbortsTheResponse) {
  // 0x32 is an overflow, and 0x35 is a flow status outside the defined values; both must stop the
  // response.
  for (const uint8_t pci : {uint8_t{0x32}, uint8_t{0x35}}) {
    SCOPED_TRACE(int{pci});
    Start();
    ASSERT_TRUE(server_->Send(Pattern(20)));
    ASSERT_TRUE(tester_.Next().has_value());
    tester_.Send(FlowControl(pci));
    ASSERT_TRUE(WaitStats([](const auto& s) { return s.responsesAborted == 1; }));
    ASSERT_TRUE(bus_.Flush());
    EXPECT_EQ(tester_.Pending(), 0u);  // no consecutive frame follows
    const auto s = server_->Stats();
    EXPECT_EQ(s.overflowsReceived, pci == 0x32 ? 1u : 0u);
    EXPECT_EQ(s.invalidFlowStatus, pci == 0x35 ? 1u : 0u);
    server_.reset();
  }
}

TEST_F(IsoTpServerTest, ResponsesGoOutOneAtATimeInDueOrder) {
  Start();
  // An empty response and one over kMaxResponseLength are both refused and recorded in Errors.
  EXPECT_FALSE(server_->Send({}));
  EXPECT_FALSE(server_->Send(Bytes(IsoTpServer::kMaxResponseLength + 1)));
  EXPECT_EQ(server_->Errors().size(), 2u);

  // A response queued during a segmented one waits for its last frame.
  const Bytes longer = Pattern(30);
  ASSERT_TRUE(server_->Send(longer));
  ASSERT_TRUE(server_->Send({0x50, 0x01}));
  auto ff = tester_.Next();
  ASSERT_TRUE(ff.has_value());
  EXPECT_EQ(ff->FData[0], 0x10);
  // For 100 ms the queued single frame and the first consecutive frame both stay off the bus while
  // the tester gives no flow control.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tester_.Pending(), 0u);
  tester_.Send(FlowControl(0x30));
  for (int sn = 1; sn <= 4; ++sn) {
    auto cf = tester_.Next();
    ASSERT_TRUE(cf.has_value());
    EXPECT_EQ(cf->FData[0], 0x20 | sn);
  }
  auto r = ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload, (Bytes{0x50, 0x01}));

  // Delayed responses leave in order of their due time.
  const uint64_t t0 = bus_.NowUs();
  ASSERT_TRUE(server_->SendAfter(200, {0x02}));
  // This one is queued second but due first, so it must leave first.
  ASSERT_TRUE(server_->SendAfter(80, {0x01}));
  auto a = tester_.Next();
  auto b = tester_.Next();
  ASSERT_TRUE(a && b);
  // FData[1] is the single byte of payload after the single-frame PCI.
  EXPECT_EQ(a->FData[1], 0x01);
  EXPECT_EQ(b->FData[1], 0x02);
  EXPECT_GE(a->FTimeUs - t0, 80000u);
  EXPECT_GE(b->FTimeUs - t0, 200000u);
}

// ---------------------------------------------------------------- fault injection

TEST_F(IsoTpServerTest, DroppedOrCorruptedConsecutiveFrame) {
  struct Case {
    const char* name;
    std::function<void(IsoTpServer&)> arm;
    std::vector<uint8_t> sns;  // sequence numbers on the wire
    uint64_t dropped;
  };
  // Dropping frame 2 leaves numbers 1, 3, 4 and counts one dropped frame. Corrupting it sends the
  // frame with number 3, so 3 appears twice and nothing counts as dropped.
  const std::vector<Case> cases = {
      {"drop CF 2", [](IsoTpServer& s) { s.DropConsecutiveFrame(2); }, {1, 3, 4}, 1},
      {"wrong SN at CF 2", [](IsoTpServer& s) { s.CorruptSequenceNumber(2); }, {1, 3, 3, 4}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    c.arm(*server_);
    // 6 bytes in the first frame and 24 left make 4 consecutive frames, numbered 1 to 4.
    const Bytes payload = Pattern(30);  // FF + 4 CFs
    ASSERT_TRUE(server_->Send(payload));
    ASSERT_TRUE(tester_.Next().has_value());
    tester_.Send(FlowControl(0x30));
    std::vector<uint8_t> sns;
    for (size_t i = 0; i < c.sns.size(); ++i) {
      auto cf = tester_.Next();
      ASSERT_TRUE(cf.has_value());
      sns.push_back(cf->FData[0] & 0x0F);
    }
    EXPECT_EQ(sns, c.sns);
    ASSERT_TRUE(WaitStats([](const auto& s) { return s.responsesSent == 1; }));
    EXPECT_EQ(server_->Stats().framesDropped, c.dropped);
    // One-shot: the next response is intact.
    ASSERT_TRUE(server_->Send(payload));
    auto r = ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->payload, payload);
    server_.reset();
  }
}

TEST_F(IsoTpServerTest, FlowControlWaitFault) {
  Start();
  // Two wait flow controls 80 ms apart must come before the continue-to-send.
  server_->SetFlowControlWait(2, 80);
  const Bytes payload = Pattern(20);
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  std::vector<TLIBCANFD> fcs;
  for (int i = 0; i < 3; ++i) {
    auto fc = tester_.Next();
    ASSERT_TRUE(fc.has_value());
    fcs.push_back(*fc);
  }
  EXPECT_EQ(Bytes(fcs[0].FData, fcs[0].FData + 3), (Bytes{0x31, 0x00, 0x00}));
  EXPECT_EQ(Bytes(fcs[1].FData, fcs[1].FData + 3), (Bytes{0x31, 0x00, 0x00}));
  EXPECT_EQ(Bytes(fcs[2].FData, fcs[2].FData + 3), (Bytes{0x30, 0x00, 0x00}));
  // The gap runs from queuing one frame to queuing the next; bus latency may eat a little.
  EXPECT_GE(fcs[1].FTimeUs - fcs[0].FTimeUs, 70000u);
  EXPECT_GE(fcs[2].FTimeUs - fcs[1].FTimeUs, 70000u);
  tester_.Send(Frame(kPhys, {0x21, 7, 8, 9, 10, 11, 12, 13}));
  tester_.Send(Frame(kPhys, {0x22, 14, 15, 16, 17, 18, 19, 20}));
  auto r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data.size(), 20u);
  const auto s = server_->Stats();
  EXPECT_EQ(s.flowControlsSent, 3u);
  // lastFlowControl records the continue-to-send that ended the waits.
  EXPECT_EQ(s.lastFlowControl, (std::array<uint8_t, 3>{0x30, 0x00, 0x00}));
}

TEST_F(IsoTpServerTest, FlowControlOverflowFault) {
  Start();
  // The next first frame is answered with overflow instead of continue-to-send.
  server_->SetFlowControlOverflow(true);
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  auto fc = tester_.Next();
  ASSERT_TRUE(fc.has_value());
  EXPECT_EQ(Bytes(fc->FData, fc->FData + 3), (Bytes{0x32, 0x00, 0x00}));
  // After the overflow the reception is gone, so this consecutive frame is dropped without an
  // answer.
  tester_.Send(Frame(kPhys, {0x21, 7, 8, 9, 10, 11, 12, 13}));
  ExpectIgnoredUpToMarker();
  // ClearFaults lifts the overflow fault, and an ordinary segmented request is reassembled again.
  server_->ClearFaults();
  const Bytes p = Pattern(20);
  SendRequest(p);
  auto r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, p);
}

TEST_F(IsoTpServerTest, SilenceReceivesButNeverAnswers) {
  Start();
  server_->SetSilent(true);
  tester_.Send(Frame(kPhys, {0x02, 0x10, 0x03}));
  auto r = NextRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, (Bytes{0x10, 0x03}));
  ASSERT_TRUE(server_->Send({0x50, 0x03}));
  // A response sent while silent counts as suppressed, and nothing reaches the bus.
  ASSERT_TRUE(WaitStats([](const auto& s) { return s.responsesSuppressed == 1; }));
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));  // no flow control either
  ExpectIgnoredUpToMarker();
  // Neither the response nor a flow control was put on the bus.
  EXPECT_EQ(server_->Stats().framesSent, 0u);
  server_->SetSilent(false);
  ASSERT_TRUE(server_->Send({0x50, 0x03}));
  auto f = tester_.Next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(Bytes(f->FData, f->FData + 3), (Bytes{0x02, 0x50, 0x03}));
}

TEST_F(IsoTpServerTest, FrameDelayFault) {
  Start();
  // The delay applies to every frame the server sends, both responses and flow controls.
  server_->SetFrameDelay(120);
  uint64_t t0 = bus_.NowUs();
  ASSERT_TRUE(server_->Send({0x50, 0x01}));
  auto sf = tester_.Next();
  ASSERT_TRUE(sf.has_value());
  EXPECT_GE(sf->FTimeUs - t0, 120000u);

  t0 = bus_.NowUs();
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  auto fc = tester_.Next();
  ASSERT_TRUE(fc.has_value());
  EXPECT_EQ(fc->FData[0], 0x30);
  EXPECT_GE(fc->FTimeUs - t0, 120000u);
}

// ---------------------------------------------------------------- lifecycle

TEST_F(IsoTpServerTest, RejectsUnusableConfigurations) {
  struct Case {
    const char* what;
    std::function<void(IsoTpServerConfig&)> change;
  };
  // Each change breaks exactly one rule, and the exception text must name it. For example, rxId
  // 0x800 does not fit 11 bits, txDlc 15 needs FD, FD needs a DLC of at least 8, bit-rate switch
  // needs FD, and STmin 0x80 is reserved.
  const std::vector<Case> cases = {
      {"channel", [](auto& c) { c.channel = 2; }},
      {"rxId", [](auto& c) { c.rxId = 0x800; }},
      {"txId", [](auto& c) { c.txId = c.rxId; }},
      {"txDlc", [](auto& c) { c.txDlc = 15; }},
      {"txDlc", [](auto& c) { c.canFd = true, c.txDlc = 7; }},
      {"bit-rate switch", [](auto& c) { c.brs = true; }},
      {"stMin", [](auto& c) { c.stMin = 0x80; }},
      {"timeouts", [](auto& c) { c.nCrMs = 0; }},
      {"maxMessage", [](auto& c) { c.maxMessage = 0; }},
  };
  for (const auto& c : cases) {
    IsoTpServerConfig cfg;
    c.change(cfg);
    try {
      // A constructor that returns means the bad value was accepted, so the case fails.
      IsoTpServer s(bus_, cfg);
      ADD_FAILURE() << "accepted a bad " << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
}

TEST_F(IsoTpServerTest, DestructionStopsEverything) {
  IsoTpServerConfig cfg;
  cfg.stMin = 0x05;
  Start(cfg);
  // Leave a reception and a response half done.
  tester_.Send(Frame(kPhys, {0x10, 20, 1, 2, 3, 4, 5, 6}));
  // The server is left with an open reception from the tester's first frame and a 200-byte
  // response, both at once.
  ASSERT_TRUE(server_->Send(Pattern(200)));
  ASSERT_TRUE(tester_.Next().has_value());
  // Two frames must arrive, one flow control for the tester's first frame and the response's own
  // first frame, in either order.
  ASSERT_TRUE(tester_.Next().has_value());
  // STmin 5 ms keeps consecutive frames still due when the server is destroyed.
  tester_.Send(FlowControl(0x30, 0, 0x05));
  server_.reset();
  ASSERT_TRUE(bus_.Flush());
  // Drains whatever frames were sent before the server was gone.
  while (tester_.Next(0)) {
  }
  tester_.Send(Frame(kPhys, {0x02, 0x10, 0x03}));
  tester_.Send(Frame(kPhys, {0x21, 7, 8, 9, 10, 11, 12, 13}));
  ASSERT_TRUE(bus_.Flush());
  // After destruction, no request is delivered and no frame is sent, even for the single frame or
  // the orphaned consecutive frame.
  EXPECT_FALSE(NextRequest(50).has_value());
  EXPECT_EQ(tester_.Pending(), 0u);
}

}  // namespace
}  // namespace ecusim
