// The LIN master transport on the virtual LIN bus: frame layouts, segmentation,
// polling of slow slaves, retries, NAD and PCI checks, time limits, intervals.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "lomhost/services/LinMaster.h"
#include "lomhost/services/VirtualLinBus.h"
#include "transport/TransportCallbacks.h"

namespace lomhost {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since t0. duration_cast truncates, so a check such as "at
// least 80" passes only once 80 full milliseconds have passed.
int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// An 8-byte frame: the given bytes, then 0xFF.
LinFrameData F(std::initializer_list<uint8_t> ABytes) {
  // Filling with 0xFF first makes every byte after the given ones 0xFF, which is how the unused
  // bytes of a frame appear in the monitor's records. Callers give at most eight bytes.
  LinFrameData f;
  f.fill(0xFF);
  std::copy(ABytes.begin(), ABytes.end(), f.begin());
  return f;
}

// A slave that answers headers with frames the test scripts.
class ScriptedSlave : public LinSlave {
 public:
  // Frames are handed out front first, one per slave-response header, in the order given.
  explicit ScriptedSlave(std::vector<LinFrameData> AFrames)
      : frames_(AFrames.begin(), AFrames.end()) {}
  // Requests from the master are ignored, so the scripted answers come out whatever was asked.
  void OnMasterRequest(const LinFrameData&, uint64_t) override {}
  // Once the script is used up, the header gets no answer (nullopt). The lock keeps the read of
  // the front and the pop together.
  std::optional<LinFrameData> OnSlaveResponseHeader(uint64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (frames_.empty()) return std::nullopt;
    LinFrameData f = frames_.front();
    frames_.pop_front();
    return f;
  }

 private:
  std::mutex mu_;
  std::deque<LinFrameData> frames_;
};

// Completion callbacks as the plug-in registers them.
struct Recall {
  // One recorded callback, with the payload copied out of the master's buffer.
  struct Call {
    uint8_t byte;
    int32_t addr1, addr2;
    Bytes data;
    uint8_t result;
  };
  // Matches the callback signature. The two leading ints and the 64-bit value are not recorded.
  void On(int32_t, int32_t, uint8_t AByte, int32_t AAddr1, int32_t AAddr2, uint64_t,
          const uint8_t* AData, uint32_t ALen, ISO_TP_RESAULT AResult) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({AByte, AAddr1, AAddr2, Bytes(AData, AData + ALen), AResult});
  }
  // The listener calls On on this object, so the Recall must outlive every exchange it is passed
  // to. The fixture holds tx_ and rx_ for the whole test.
  TLINTransceiveRecall Obj() { return MakeTranslateCompletedListener<Recall, &Recall::On>(this); }
  // A copy is returned under the lock, so a test can look at it while callbacks may still arrive.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

// Outcome of one exchange. code is the master's return value (0 on success), resp is the buffer
// cut to the length the master reported, and nad is where the master writes the answering slave's
// NAD.
struct Result {
  int32_t code = -1;
  Bytes resp;
  uint8_t nad = 0;
};

class LinBusTest : public ::testing::Test {
 protected:
  // Every frame seen on the bus is appended to frames_ under mu_. The monitor captures this, which
  // is why TearDown removes it.
  void SetUp() override {
    monitor_ = bus_.AddMonitor([this](const LinFrameRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back(r);
    });
    // The parameters are channel, request interval in ms, response interval in ms and retries, as
    // the interval test's lastUsed shows. Each test starts with channel 0 started, no gaps and one
    // retry.
    ASSERT_EQ(master_.lomtp_lin_tp_para_default(0, 0, 0, 1), 0);
    ASSERT_EQ(master_.lomlin_start_lin_channel(0), 0);
  }
  void TearDown() override { bus_.RemoveMonitor(monitor_); }

  // The buffer has ACapacity bytes, and len goes in holding the capacity. The master writes the
  // answer's length back into len, and resp is cut to it. Taking at least 1 byte keeps
  // buffer.data() pointing at storage even when a capacity of 0 is asked for.
  Result Transceive(uint8_t ANad, const Bytes& AReq, int32_t ACapacity = 4095,
                    int32_t ATimeoutMs = 3000) {
    Result r;
    Bytes buffer(static_cast<size_t>(std::max(ACapacity, 1)));
    int32_t len = ACapacity;
    r.code = master_.lomtp_lin_master_tranceive_sync_with_recall(
        0, ANad, AReq.data(), static_cast<int32_t>(AReq.size()), &r.nad, buffer.data(), &len,
        ATimeoutMs, tx_.Obj(), rx_.Obj());
    // Tests of failed exchanges expect resp to be empty, which holds when the master writes 0 into
    // len.
    r.resp.assign(buffer.begin(), buffer.begin() + len);
    return r;
  }
  // Records of one frame id: kLinMasterRequestId for the master's request frames,
  // kLinSlaveResponseId for response headers, whether answered or not.
  std::vector<LinFrameRecord> Frames(uint8_t AId) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LinFrameRecord> out;
    for (const auto& f : frames_) {
      if (f.id == AId) out.push_back(f);
    }
    return out;
  }
  std::vector<LinFrameRecord> AllFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  // Response headers that no slave answered, that is, polls that came back empty.
  size_t Unanswered() {
    size_t n = 0;
    for (const auto& f : Frames(kLinSlaveResponseId)) n += f.answered ? 0 : 1;
    return n;
  }
  // A diagnostic slave answering every request with AAnswer(request).
  std::shared_ptr<LinDiagSlave> AttachSlave(
      uint8_t ANad, std::function<std::vector<LinSlaveAnswer>(const Bytes&)> AAnswer) {
    auto slave = std::make_shared<LinDiagSlave>(
        ANad, [AAnswer](const Bytes& AReq, bool) { return AAnswer(AReq); });
    attachments_.push_back(bus_.Attach(0, slave));
    return slave;
  }
  // Raw frames, NAD and PCI included, for answers that a well-behaved diagnostic slave would not
  // send.
  void AttachScripted(std::vector<LinFrameData> AFrames) {
    attachments_.push_back(bus_.Attach(0, std::make_shared<ScriptedSlave>(std::move(AFrames))));
  }

  // Two channels, 0 and 1. The tests expect channels 2, 4, 7 and -1 to be refused as invalid.
  VirtualLinBus bus_{2};
  // Declared after bus_, so it is built after the bus and destroyed before it.
  LinMaster master_{bus_};
  Recall tx_, rx_;
  int monitor_ = 0;
  std::mutex mu_;
  std::vector<LinFrameRecord> frames_;
  std::vector<std::shared_ptr<VirtualLinBus::Attachment>> attachments_;
};

TEST_F(LinBusTest, SingleFramesAndCallbacks) {
  AttachSlave(0x34, [](const Bytes&) {
    return std::vector<LinSlaveAnswer>{{0, {0x50, 0x03, 0x00, 0x32}}};
  });
  const Result r = Transceive(0x34, {0x10, 0x03});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.resp, (Bytes{0x50, 0x03, 0x00, 0x32}));
  EXPECT_EQ(r.nad, 0x34);

  const auto req = Frames(kLinMasterRequestId);
  ASSERT_EQ(req.size(), 1u);
  // Byte 0 is the NAD and byte 1 the PCI. 0x02 is a single frame with 2 data bytes, and the rest
  // of the frame is 0xFF.
  EXPECT_EQ(req[0].data, F({0x34, 0x02, 0x10, 0x03}));
  const auto res = Frames(kLinSlaveResponseId);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_TRUE(res[0].answered);
  // The slave's answer has the same layout, with PCI 0x04 for four bytes, and its header is marked
  // answered.
  EXPECT_EQ(res[0].data, F({0x34, 0x04, 0x50, 0x03, 0x00, 0x32}));

  // The transmit callback has addr1 0 and addr2 the target NAD, and it carries the request. The
  // receive callback has the slave's NAD in addr1 and carries the answer.
  const auto tx = tx_.Calls();
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0].byte, 2);
  EXPECT_EQ(tx[0].addr1, 0);
  EXPECT_EQ(tx[0].addr2, 0x34);
  EXPECT_EQ(tx[0].data, (Bytes{0x10, 0x03}));
  EXPECT_EQ(tx[0].result, 0);
  const auto rx = rx_.Calls();
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].byte, 2);
  EXPECT_EQ(rx[0].addr1, 0x34);
  EXPECT_EQ(rx[0].data, r.resp);
}

TEST_F(LinBusTest, SegmentedFrameLayouts) {
  AttachSlave(0x34, [](const Bytes&) {
    return std::vector<LinSlaveAnswer>{{0, {0x62, 0xF1, 0x90, 0x41, 0x42, 0x43, 0x44, 0x45}}};
  });
  // Thirteen bytes, 0x00 to 0x0C, are too many for a single frame.
  Bytes req(13);
  std::iota(req.begin(), req.end(), 0);
  const Result r = Transceive(0x34, req);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.resp, (Bytes{0x62, 0xF1, 0x90, 0x41, 0x42, 0x43, 0x44, 0x45}));

  const auto sent = Frames(kLinMasterRequestId);
  ASSERT_EQ(sent.size(), 3u);
  // The first frame has PCI 0x10, the total length 13 in byte 2, then 5 data bytes. The
  // consecutive frames 0x21 and 0x22 carry up to 6 bytes each: 5 + 6 + 2 = 13.
  EXPECT_EQ(sent[0].data, F({0x34, 0x10, 0x0D, 0x00, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(sent[1].data, F({0x34, 0x21, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));
  EXPECT_EQ(sent[2].data, F({0x34, 0x22, 0x0B, 0x0C}));
  const auto got = Frames(kLinSlaveResponseId);
  ASSERT_EQ(got.size(), 2u);
  // The 8-byte answer is split the same way: 5 bytes in the first frame and 3 in the consecutive
  // frame.
  EXPECT_EQ(got[0].data, F({0x34, 0x10, 0x08, 0x62, 0xF1, 0x90, 0x41, 0x42}));
  EXPECT_EQ(got[1].data, F({0x34, 0x21, 0x43, 0x44, 0x45}));
}

TEST_F(LinBusTest, MessagesOfEveryLengthRoundTrip) {
  // The slave answers each request with its bytes reversed.
  auto slave = AttachSlave(0x34, [](const Bytes& AReq) {
    return std::vector<LinSlaveAnswer>{{0, Bytes(AReq.rbegin(), AReq.rend())}};
  });
  // The pairs 6 and 7, and 11 and 12, lie on each side of the one-frame and two-frame limits. 4095
  // is the largest length the master accepts.
  for (size_t n : {1, 6, 7, 11, 12, 100, 4095}) {
    SCOPED_TRACE(n);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only this length's frames are counted.
      frames_.clear();
    }
    Bytes req(n);
    // The byte pattern depends on both n and the position, so a reversed or shifted answer cannot
    // pass by chance.
    for (size_t i = 0; i < n; ++i) req[i] = static_cast<uint8_t>(i * 7 + n);
    const Result r = Transceive(0x34, req);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.resp, Bytes(req.rbegin(), req.rend()));
    const auto sent = Frames(kLinMasterRequestId);
    // Up to 6 bytes go in one single frame. Longer messages take a first frame with 5 bytes plus
    // ceil((n - 5) / 6) consecutive frames. For n = 12 that is 1 + (7 + 5) / 6 = 3 frames (5 + 6 +
    // 1); for n = 4095 it is 1 + 4095 / 6 = 683.
    const size_t expectedFrames = n <= 6 ? 1 : 1 + (n - 5 + 6 - 1) / 6;
    ASSERT_EQ(sent.size(), expectedFrames);
    // Consecutive frames count 1 .. 15, 0, 1 ..
    for (size_t i = 1; i < sent.size(); ++i) {
      // The counter wraps: frame 16 carries 0x20 and frame 17 carries 0x21.
      ASSERT_EQ(sent[i].data[1], 0x20 | (i & 0x0F)) << "frame " << i;
    }
  }
  // Exactly one request reaches the slave for each of the seven lengths.
  EXPECT_EQ(slave->RequestCount(), 7u);
}

TEST_F(LinBusTest, SlowSlaveIsPolledThroughResponsePending) {
  // Response interval of 5 ms and no retries.
  ASSERT_EQ(master_.lomtp_lin_tp_para_default(0, 0, 5, 0), 0);
  AttachSlave(0x34, [](const Bytes&) {
    // 0x7F 0x31 0x78 is the UDS negative response "response pending" to service 0x31. The final
    // answer follows with a delay of 80 ms.
    return std::vector<LinSlaveAnswer>{{0, {0x7F, 0x31, 0x78}},
                                       {80, {0x71, 0x01, 0xFF, 0x00, 0x00}}};
  });
  const auto t0 = Clock::now();
  const Result r = Transceive(0x34, {0x31, 0x01, 0xFF, 0x00});
  ASSERT_EQ(r.code, 0);
  EXPECT_GE(MsSince(t0), 80);
  EXPECT_EQ(r.resp, (Bytes{0x71, 0x01, 0xFF, 0x00, 0x00}));
  const auto rx = rx_.Calls();
  // The receive callback reports the pending answer as well as the final one.
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx[0].data, (Bytes{0x7F, 0x31, 0x78}));
  EXPECT_EQ(rx[1].data, r.resp);
  // Waiting for the final answer is not limited by the retry setting (0 here).
  EXPECT_GE(Unanswered(), 2u);
}

TEST_F(LinBusTest, RetriesWhenTheSlaveMissesHeadersMidResponse) {
  // Each case gives the retries set, the number of headers the slave misses during its segmented
  // answer, and the expected code. The cases succeed exactly when the misses do not exceed the
  // retries.
  struct Case {
    uint16_t retry;
    uint32_t misses;
    int32_t code;
  };
  for (const Case c : {Case{1, 1, 0}, Case{1, 2, lin_tp_no_response}, Case{3, 3, 0},
                       Case{0, 1, lin_tp_no_response}, Case{0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "retry " << c.retry << ", misses " << c.misses);
    // Each case gets a fresh slave and empty records.
    attachments_.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.clear();
    }
    // Response interval of 1 ms and the case's retry count.
    ASSERT_EQ(master_.lomtp_lin_tp_para_default(0, 0, 1, c.retry), 0);
    // Twenty bytes need a first frame and three consecutive frames, and the slave can miss the
    // headers of those consecutive frames.
    Bytes answer(20, 0x5A);
    answer[0] = 0x62;
    auto slave = AttachSlave(0x34, [answer](const Bytes&) {
      return std::vector<LinSlaveAnswer>{{0, answer}};
    });
    slave->MissConsecutiveFrameHeaders(c.misses);
    const Result r = Transceive(0x34, {0x22, 0xF1, 0x90});
    EXPECT_EQ(r.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(r.resp, answer);
      // Each missed header shows up as one unanswered poll.
      EXPECT_EQ(Unanswered(), c.misses);
    } else {
      EXPECT_TRUE(r.resp.empty());
      // On failure the master has polled retry + 1 times without an answer. For example, retry 1
      // with 2 misses gives two empty headers, then lin_tp_no_response.
      EXPECT_EQ(Unanswered(), c.retry + 1u);
    }
  }
}

TEST_F(LinBusTest, NadOfTheAnswerIsChecked) {
  // The scripted answer carries NAD 0x35, but the request went to 0x34.
  AttachScripted({F({0x35, 0x02, 0x50, 0x01})});
  EXPECT_EQ(Transceive(0x34, {0x10, 0x01}).code, lin_tp_nad_mismatch);

  // The wildcard NAD takes any slave's answer and reports the slave's NAD.
  attachments_.clear();
  AttachSlave(0x34, [](const Bytes&) { return std::vector<LinSlaveAnswer>{{0, {0x50, 0x01}}}; });
  const Result r = Transceive(lin_nad_wildcard, {0x10, 0x01});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.nad, 0x34);
  EXPECT_EQ(r.resp, (Bytes{0x50, 0x01}));

  // ... but a segmented answer may not change NAD half-way.
  attachments_.clear();
  // The first frame announces 8 bytes and carries 5 of them. The consecutive frame with the other
  // 3 comes from NAD 0x35.
  AttachScripted({F({0x34, 0x10, 0x08, 1, 2, 3, 4, 5}), F({0x35, 0x21, 6, 7, 8})});
  EXPECT_EQ(Transceive(lin_nad_wildcard, {0x10, 0x01}).code, lin_tp_nad_mismatch);
}

TEST_F(LinBusTest, InvalidPciFromTheSlave) {
  struct Case {
    const char* name;
    std::vector<LinFrameData> frames;
  };
  // A single frame holds 1 to 6 bytes, so lengths 0 and 7 are refused. A 6-byte message fits in a
  // single frame, so a first frame announcing 6 is refused. After a first frame announcing 20
  // (0x14), the next frame must be consecutive frame 1 (0x21). High nibble 3 is not a frame type
  // the master accepts.
  const std::vector<Case> cases = {
      {"consecutive frame first", {F({0x34, 0x21, 1, 2, 3, 4, 5, 6})}},
      {"single frame of length 0", {F({0x34, 0x00})}},
      {"single frame of length 7", {F({0x34, 0x07, 1, 2, 3, 4, 5, 6})}},
      {"first frame of length 6", {F({0x34, 0x10, 0x06, 1, 2, 3, 4, 5})}},
      {"wrong sequence number", {F({0x34, 0x10, 0x14, 1, 2, 3, 4, 5}), F({0x34, 0x22, 6})}},
      {"single frame inside a message",
       {F({0x34, 0x10, 0x14, 1, 2, 3, 4, 5}), F({0x34, 0x02, 1, 2})}},
      {"unknown frame type", {F({0x34, 0x30, 1})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attachments_.clear();
    AttachScripted(c.frames);
    const Result r = Transceive(0x34, {0x22, 0xF1, 0x90});
    EXPECT_EQ(r.code, lin_tp_bad_pci);
    // Nothing of a refused answer reaches the caller.
    EXPECT_TRUE(r.resp.empty());
  }
}

TEST_F(LinBusTest, AnswerLongerThanTheBufferAndTheNextExchange) {
  // Counts the requests the slave has seen. The first gets a 20-byte answer and later ones get 5
  // bytes.
  int calls = 0;
  AttachSlave(0x34, [&calls](const Bytes&) {
    ++calls;
    return std::vector<LinSlaveAnswer>{{0, Bytes(calls == 1 ? 20 : 5, 0x11)}};
  });
  // A capacity of 10 bytes against a 20-byte answer.
  EXPECT_EQ(Transceive(0x34, {0x22, 0x01, 0x00}, 10).code, lin_tp_response_too_long);
  // The slave drops the rest of the unread answer when the next request comes.
  const Result r = Transceive(0x34, {0x22, 0x01, 0x00}, 10);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.resp, Bytes(5, 0x11));
  // A single frame longer than the buffer, too.
  EXPECT_EQ(Transceive(0x34, {0x22, 0x01, 0x00}, 4).code, lin_tp_response_too_long);
}

TEST_F(LinBusTest, RefusedExchanges) {
  const Bytes req = {0x10, 0x01};
  uint8_t buf[8];
  int32_t len = sizeof(buf);
  // len is reset to the buffer size before each call, because the master may write into it.
  auto call = [&](int32_t ACh, const uint8_t* AReq, int32_t AReqLen, int32_t* ALen,
                  int32_t ATimeout) {
    len = sizeof(buf);
    return master_.lomtp_lin_master_tranceive_sync_with_recall(
        ACh, 0x34, AReq, AReqLen, nullptr, buf, ALen, ATimeout, tx_.Obj(), rx_.Obj());
  };
  // The bus has only channels 0 and 1.
  EXPECT_EQ(call(2, req.data(), 2, &len, 100), lin_tp_invalid_channel);
  EXPECT_EQ(call(-1, req.data(), 2, &len, 100), lin_tp_invalid_channel);
  // A null request, a zero length, more than 4095 bytes, a null length pointer and a zero time
  // limit are each refused. A null NAD pointer passes these checks, as the later calls show.
  EXPECT_EQ(call(0, nullptr, 2, &len, 100), lin_tp_invalid_argument);
  EXPECT_EQ(call(0, req.data(), 0, &len, 100), lin_tp_invalid_argument);
  EXPECT_EQ(call(0, req.data(), 4096, &len, 100), lin_tp_invalid_argument);
  EXPECT_EQ(call(0, req.data(), 2, nullptr, 100), lin_tp_invalid_argument);
  EXPECT_EQ(call(0, req.data(), 2, &len, 0), lin_tp_invalid_argument);
  // These refusals put nothing on the bus, and none of them reaches tx_: only the two later
  // refusals appear there.
  EXPECT_TRUE(AllFrames().empty());

  // A channel set to slave is refused as not master. The channel is set back to master before the
  // next check.
  ASSERT_EQ(master_.lomlin_set_node_functiontype(0, lin_node_slave), 0);
  EXPECT_EQ(call(0, req.data(), 2, &len, 100), lin_tp_not_master);
  ASSERT_EQ(master_.lomlin_set_node_functiontype(0, lin_node_master), 0);
  ASSERT_EQ(master_.lomlin_stop_lin_channel(0), 0);
  EXPECT_EQ(call(0, req.data(), 2, &len, 100), lin_tp_channel_not_started);
  // After a refusal the master has written 0 into len.
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(AllFrames().empty());
  // The transmit callback tells why the request did not go out.
  const auto tx = tx_.Calls();
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx[0].result, lin_tp_not_master);
  EXPECT_EQ(tx[1].result, lin_tp_channel_not_started);
}

TEST_F(LinBusTest, TimeLimitAndSendOnly) {
  // Nobody answers: the master polls until the time limit.
  const auto t0 = Clock::now();
  // No slave is attached. The buffer is 64 bytes and the limit is 150 ms.
  const Result r = Transceive(0x34, {0x10, 0x01}, 64, 150);
  const int64_t took = MsSince(t0);
  EXPECT_EQ(r.code, lin_tp_timeout);
  // 10 ms of slack below the limit.
  EXPECT_GE(took, 140);
  EXPECT_LT(took, 2000);
  // Although SetUp set one retry, a slave that is silent from the first header is polled until the
  // limit. With a response interval of 0 this means many polls.
  EXPECT_GE(Unanswered(), 10u);

  // Without a response buffer the exchange ends once the request is sent.
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
  }
  int32_t len = 0;
  const Bytes req = {0x3E, 0x80};
  // A null response buffer and empty callbacks: only the request frame goes out and no header
  // follows it.
  EXPECT_EQ(master_.lomtp_lin_master_tranceive_sync_with_recall(0, 0x34, req.data(), 2, nullptr,
                                                                nullptr, &len, 150, {}, {}),
            0);
  EXPECT_EQ(Frames(kLinMasterRequestId).size(), 1u);
  EXPECT_TRUE(Frames(kLinSlaveResponseId).empty());
}

TEST_F(LinBusTest, StoppingTheChannelEndsAnExchangePromptly) {
  // Response interval of 3000 ms. A master that slept through the whole interval could not finish
  // within 2000 ms.
  ASSERT_EQ(master_.lomtp_lin_tp_para_default(0, 0, 3000, 1), 0);
  // Stops channel 0 from another thread, 50 ms into the exchange.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    master_.lomlin_stop_lin_channel(0);
  });
  const auto t0 = Clock::now();
  const Result r = Transceive(0x34, {0x10, 0x01}, 64, 5000);
  const int64_t took = MsSince(t0);
  // Joined before the checks, so the thread has ended before the fixture goes away.
  stopper.join();
  EXPECT_EQ(r.code, lin_tp_channel_not_started);
  EXPECT_LT(took, 2000);
}

TEST_F(LinBusTest, IntervalsAndOneShotSpecialParameters) {
  AttachSlave(0x34, [](const Bytes&) { return std::vector<LinSlaveAnswer>{{0, {0x50, 0x01}}}; });
  // Default parameters: request interval 25, response interval 35, 2 retries. Special parameters:
  // 60, 5, 4.
  ASSERT_EQ(master_.lomtp_lin_tp_para_default(0, 25, 35, 2), 0);
  ASSERT_EQ(master_.lomtp_lin_tp_para_special(0, 60, 5, 4), 0);
  const Bytes req(13, 0x01);  // three request frames

  // Gaps between frames of one exchange: request interval before each 0x3C
  // frame, response interval before the 0x3D header.
  auto checkGaps = [&](uint64_t AReqMs, uint64_t AResMs) {
    const auto f = AllFrames();
    ASSERT_EQ(f.size(), 4u);
    for (size_t i = 1; i < 3; ++i) EXPECT_GE(f[i].timeUs - f[i - 1].timeUs + 1, AReqMs * 1000);
    EXPECT_EQ(f[3].id, kLinSlaveResponseId);
    EXPECT_GE(f[3].timeUs - f[2].timeUs + 1, AResMs * 1000);
  };

  // The special parameters apply to this exchange only: lastUsed shows them, and special is empty
  // afterwards.
  ASSERT_EQ(Transceive(0x34, req).code, 0);
  checkGaps(60, 5);
  EXPECT_EQ(master_.State(0).lastUsed, (LinTpParams{60, 5, 4}));
  EXPECT_FALSE(master_.State(0).special.has_value());

  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
  }
  // The next exchange is back on the default parameters.
  ASSERT_EQ(Transceive(0x34, req).code, 0);
  checkGaps(25, 35);
  EXPECT_EQ(master_.State(0).lastUsed, (LinTpParams{25, 35, 2}));
}

TEST_F(LinBusTest, ExchangesOnOneChannelTakeTurns) {
  // 1 ms intervals and one retry.
  ASSERT_EQ(master_.lomtp_lin_tp_para_default(0, 1, 1, 1), 0);
  AttachSlave(0x34, [](const Bytes& AReq) {
    return std::vector<LinSlaveAnswer>{{0, Bytes(AReq.rbegin(), AReq.rend())}};
  });
  // Each thread sends five 30-byte requests made of a single byte value. Reversing such a request
  // gives it back unchanged, so the answer must equal the request, and a mixed-up exchange shows
  // as a difference. Each thread counts its failures in its own int.
  auto run = [this](uint8_t AFill, int* AFailures) {
    for (int i = 0; i < 5; ++i) {
      const Bytes req(30, AFill);
      Bytes buf(64);
      int32_t len = 64;
      const int32_t code = master_.lomtp_lin_master_tranceive_sync_with_recall(
          0, 0x34, req.data(), 30, nullptr, buf.data(), &len, 5000, {}, {});
      if (code != 0 || Bytes(buf.begin(), buf.begin() + len) != req) ++*AFailures;
    }
  };
  int failuresA = 0, failuresB = 0;
  std::thread a(run, 0xAA, &failuresA);
  std::thread b(run, 0xBB, &failuresB);
  a.join();
  b.join();
  EXPECT_EQ(failuresA, 0);
  EXPECT_EQ(failuresB, 0);
}

TEST_F(LinBusTest, SetUpCallsAreRecorded) {
  // Stopping a channel that was never started returns 0 and still counts as a stop call.
  EXPECT_EQ(master_.lomlin_stop_lin_channel(1), 0);
  EXPECT_EQ(master_.lomlin_clear_schedule_tables(1), 0);
  EXPECT_EQ(master_.lomlin_set_node_functiontype(1, lin_node_master), 0);
  EXPECT_EQ(master_.lomlin_start_lin_channel(1), 0);
  // Function type 5 and channels 4 and 7 are refused. The refused function-type call is not
  // counted, so nodeFunctionTypeCalls stays 1.
  EXPECT_EQ(master_.lomlin_set_node_functiontype(1, 5), lin_tp_invalid_argument);
  EXPECT_EQ(master_.lomlin_start_lin_channel(4), lin_tp_invalid_channel);
  EXPECT_EQ(master_.lomtp_lin_tp_para_special(7, 1, 1, 1), lin_tp_invalid_channel);
  const LinChannelState s = master_.State(1);
  EXPECT_TRUE(s.started);
  EXPECT_TRUE(s.scheduleTablesCleared);
  EXPECT_EQ(s.nodeFunctionType, lin_node_master);
  EXPECT_EQ(s.startCalls, 1u);
  EXPECT_EQ(s.stopCalls, 1u);
  EXPECT_EQ(s.clearScheduleCalls, 1u);
  EXPECT_EQ(s.nodeFunctionTypeCalls, 1u);
  // Channel 0 keeps its own state.
  EXPECT_FALSE(master_.State(0).scheduleTablesCleared);
}

}  // namespace
}  // namespace lomhost
