// The tester-side ISO-TP engine against a raw peer node on the virtual bus:
// frame layouts, flow control, receive path, timers and result codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "IsoTpTestSupport.h"

using namespace isotp_test;

namespace {

// Peer reaction: answer every first frame (and every block) on 0x7E0/0x7DF with a CTS.
Peer::Reaction AnswerFlowControl(uint8_t bs, uint8_t stmin, uint8_t status = 0x30) {
  // The counter sits behind a shared_ptr because Peer::OnFrame copies the reaction for each frame.
  // All copies share it, so the count of consecutive frames survives from one frame to the next.
  auto count = std::make_shared<int>(0);
  return [=](const TLIBCANFD& f, Peer& p) {
    // Only the tester's physical 0x7E0 and functional 0x7DF frames are answered. Each answer is a
    // flow control carrying status, block size bs and STmin.
    if (f.FIdentifier != 0x7E0 && f.FIdentifier != 0x7DF) return;
    const uint8_t pci = f.FData[0] >> 4;
    // A first frame starts a new transfer, so the count restarts before the first flow control
    // goes out.
    if (pci == 1) {
      *count = 0;
      p.Send(0x7E8, {status, bs, stmin, 0, 0, 0, 0, 0});
    } else if (pci == 2 && bs != 0 && ++*count % bs == 0) {
      p.Send(0x7E8, {status, bs, stmin, 0, 0, 0, 0, 0});
    }
  };
}

// Rebuilds a message from the frames the tester sent.
std::vector<uint8_t> Reassemble(const std::vector<TLIBCANFD>& frames, std::vector<uint8_t>* sns) {
  // The frame type comes from the high nibble of byte 0. A single frame returns at once: with DLC
  // up to 8 its length is byte 0, and in the escape form it is byte 1 with data from byte 2.
  std::vector<uint8_t> msg;
  uint32_t len = 0;
  for (const auto& f : frames) {
    const uint8_t pci = f.FData[0] >> 4;
    const uint32_t n = f.DataLength();
    if (pci == 0) {
      if (f.FDLC <= 8) return std::vector<uint8_t>(f.FData + 1, f.FData + 1 + f.FData[0]);
      return std::vector<uint8_t>(f.FData + 2, f.FData + 2 + f.FData[1]);
    }
    if (pci == 1) {
      // The length is 12 bits from the low nibble of byte 0 and byte 1. Zero selects the escape
      // form, with a 32-bit length in bytes 2..5 and data from byte 6.
      len = ((f.FData[0] & 0x0F) << 8) | f.FData[1];
      uint32_t h = 2;
      if (len == 0) {
        len = (uint32_t(f.FData[2]) << 24) | (f.FData[3] << 16) | (f.FData[4] << 8) | f.FData[5];
        h = 6;
      }
      msg.assign(f.FData + h, f.FData + n);
    } else if (pci == 2) {
      if (sns) sns->push_back(f.FData[0] & 0x0F);
      // CF data starts after the single PCI byte. Padding is appended as well and trimmed at the
      // end: 8 classic bytes give 6 from the FF plus 7 from the CF, 13 in all, cut back to 8.
      msg.insert(msg.end(), f.FData + 1, f.FData + n);
    }
  }
  msg.resize(std::min<size_t>(msg.size(), len));
  return msg;
}

}  // namespace

class IsoTpEngine : public HostFixture {};

// One segmentation expectation: frames is the total count on the bus and firstDlc is the DLC of
// the first frame.
struct LayoutCase {
  const char* name;
  bool fd;
  uint8_t dlc;
  uint32_t size;
  std::vector<uint8_t> head;  // expected first bytes of the first frame
  uint8_t firstDlc;
  size_t frames;
};

TEST_F(IsoTpEngine, SegmentsMessagesWithTheRightFrames) {
  // The counts follow from the data each frame carries. A classic 4095-byte message is an FF with
  // 6 bytes plus 585 CFs of 7, so 586 frames. The escape FF for 4096 carries 2, leaving 4094 for
  // 585 CFs. FD DLC 15 is 64 bytes, so 4096 gives 58 bytes in the escape FF plus 65 CFs of 63, 66
  // frames. 62 bytes fill an escape SF exactly (2+62); 63 do not.
  const std::vector<LayoutCase> cases = {
      {"classic 6 bytes, one pad byte", false, 8, 6, {0x06, 0, 7, 14, 21, 28, 35, 0xAA}, 8, 1},
      {"classic 7 bytes, no pad", false, 8, 7, {0x07, 0, 7, 14, 21, 28, 35, 42}, 8, 1},
      {"classic 8 bytes, FF + one CF", false, 8, 8, {0x10, 0x08, 0, 7, 14, 21, 28, 35}, 8, 2},
      {"FD 62 bytes, escape SF", true, 15, 62, {0x00, 0x3E, 0, 7}, 15, 1},
      {"FD 63 bytes, FF", true, 15, 63, {0x10, 0x3F, 0, 7}, 15, 2},
      {"FD 10 bytes, escape SF DLC 9", true, 15, 10, {0x00, 0x0A, 0, 7}, 9, 1},
      {"classic 4095 bytes, 12-bit FF", false, 8, 4095, {0x1F, 0xFF}, 8, 586},
      {"classic 4096 bytes, escape FF", false, 8, 4096, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, 8, 586},
      {"FD 4096 bytes, escape FF", true, 15, 4096, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, 15, 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh peer, recorder and engine. The peer answers the FF with one flow
    // control of block size 0, so all CFs follow without further flow control.
    Peer peer(host_.Bus());
    peer.SetReaction(AnswerFlowControl(0, 0));
    Recorder rec;
    const int32_t h = Create(DefaultInit(c.fd, c.dlc), &rec);
    const auto payload = Pattern(c.size);
    ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, payload.data(), static_cast<int32_t>(c.size)), 0);
    auto tx = rec.WaitTx(1);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].result, tp_ok);
    EXPECT_EQ(tx[0].data, payload);
    // The report can arrive before the peer has seen the last frames, so the bus is flushed before
    // they are counted.
    ASSERT_TRUE(host_.Bus().Flush());
    const auto frames = peer.Frames();
    ASSERT_EQ(frames.size(), c.frames);
    EXPECT_EQ(frames[0].FDLC, c.firstDlc);
    EXPECT_EQ(frames[0].GetIsFD(), c.fd);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), frames[0].FData));
    std::vector<uint8_t> sns;
    EXPECT_EQ(Reassemble(frames, &sns), payload);
    // The k-th CF carries (k+1) mod 16, so the long cases check the wrap from 15 to 0.
    for (size_t i = 0; i < sns.size(); ++i) EXPECT_EQ(sns[i], (i + 1) % 16) << "CF " << i;
    for (const auto& f : frames) {
      // Classic frames are always padded to DLC 8.
      if (!c.fd) {
        EXPECT_EQ(f.FDLC, 8);
      }
      // Only CFs longer than 8 bytes are checked, so a short last CF may use a smaller DLC.
      if ((f.FData[0] >> 4) == 2 && f.FDLC > 8) {
        EXPECT_EQ(f.FDLC, c.dlc);  // full CFs use TX_DLC
      }
    }
    iso_can_tp_delete(h);
  }
}

// 8 bytes do not fit a classic SF. The FF carries 6 and the only CF carries the last 2, followed
// by five 0xAA pad bytes.
TEST_F(IsoTpEngine, EightByteRequestPadsItsOnlyConsecutiveFrame) {
  Peer peer(host_.Bus());
  peer.SetReaction(AnswerFlowControl(0, 0));
  Recorder rec;
  const int32_t h = Create(DefaultInit(), &rec);
  const std::vector<uint8_t> p = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 8), 0);
  rec.WaitTx(1);
  ASSERT_TRUE(host_.Bus().Flush());
  const auto frames = peer.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Bytes(frames[0]), (std::vector<uint8_t>{0x10, 0x08, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Bytes(frames[1]), (std::vector<uint8_t>{0x21, 7, 8, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

// Each refusal comes back as the call's return code, with nothing on the bus and no report. The
// oversized length is also logged.
TEST_F(IsoTpEngine, RefusesBadRequestsWithoutSendingOrReporting) {
  Peer peer(host_.Bus());
  Recorder rec;
  const int32_t h = Create(DefaultInit(), &rec);
  const auto big = Pattern(10241);
  EXPECT_EQ(iso_can_tp_N_USData_request(h, 0, nullptr, 5), tp_nil_data);
  EXPECT_EQ(iso_can_tp_N_USData_request(h, 0, big.data(), 0), tp_zero_length);
  EXPECT_EQ(iso_can_tp_N_USData_request(h, 0, big.data(), 10241), tp_length_out_of_range);
  EXPECT_TRUE(Logged("Data Length is out of range:10241"));
  ASSERT_TRUE(host_.Bus().Flush());
  EXPECT_TRUE(peer.Frames().empty());
  EXPECT_TRUE(rec.Tx().empty());
}

// The second argument 1 selects functional addressing: only the FF goes to 0x7DF, and the CFs
// after the flow control go to 0x7E0. 20 bytes make an FF with 6 and two CFs with 7.
TEST_F(IsoTpEngine, FunctionalFirstFrameThenConsecutiveFramesOnRequestId) {
  Peer peer(host_.Bus());
  peer.SetReaction(AnswerFlowControl(0, 0));
  Recorder rec;
  const int32_t h = Create(DefaultInit(), &rec);
  const auto p = Pattern(20);
  ASSERT_EQ(iso_can_tp_N_USData_request(h, 1, p.data(), 20), 0);
  ASSERT_EQ(rec.WaitTx(1).at(0).result, tp_ok);
  ASSERT_TRUE(host_.Bus().Flush());
  const auto frames = peer.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].FIdentifier, 0x7DF);
  EXPECT_EQ(frames[1].FIdentifier, 0x7E0);
  EXPECT_EQ(frames[2].FIdentifier, 0x7E0);
}

TEST_F(IsoTpEngine, HonoursStMinFromFlowControlOrTheUserSetting) {
  struct Case {
    uint8_t ecuStmin;
    bool user;
    uint8_t userStmin;
    double minGapMs, maxGapMs;
  };
  // ECU STmin 0x05 means 5 ms, and 0xF5 means 500 µs in ISO 15765-2. In the third case the user
  // value replaces the ECU's 0x14 (20 ms), so the 15 ms upper bound shows the ECU value was not
  // used.
  const Case cases[] = {{0x05, false, 0, 4.5, 40}, {0xF5, false, 0, 0.9, 30},
                        {0x14, true, 2, 1.8, 15}};
  // On the timing model a frame's time stamp follows from when it was queued, not from
  // when the bus thread got round to it, so the gaps show the sender's pacing.
  host_.Bus().SetTiming(0, {1000000, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "STmin " << int(c.ecuStmin) << " user " << c.user);
    Peer peer(host_.Bus());
    peer.SetReaction(AnswerFlowControl(0, c.ecuStmin));
    Recorder rec;
    const int32_t h = Create(DefaultInit(), &rec);
    iso_can_tp_set_user_defined_tx_stmin(h, c.user ? 1 : 0, c.userStmin);
    const auto p = Pattern(60);  // FF + 8 CFs
    ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 60), 0);
    ASSERT_EQ(rec.WaitTx(1).at(0).result, tp_ok);
    ASSERT_TRUE(host_.Bus().Flush());
    const auto frames = peer.Frames();
    ASSERT_EQ(frames.size(), 9u);
    double min_gap = 1e9, sum = 0;
    // Gaps are measured from frames[1], the first CF, because the FF-to-CF1 gap includes the flow
    // control round trip. The 7 gaps between the 8 CFs are averaged.
    for (size_t i = 2; i < frames.size(); ++i) {
      const double gap = (frames[i].FTimeUs - frames[i - 1].FTimeUs) / 1000.0;
      min_gap = std::min(min_gap, gap);
      sum += gap;
    }
    EXPECT_GE(min_gap, c.minGapMs);
    EXPECT_LE(sum / 7, c.maxGapMs);
    iso_can_tp_delete(h);
  }
}

TEST_F(IsoTpEngine, WaitsForAFlowControlAfterEveryBlock) {
  Peer peer(host_.Bus());
  peer.SetReaction(AnswerFlowControl(3, 0));
  Recorder rec;
  const int32_t h = Create(DefaultInit(), &rec);
  const auto p = Pattern(6 + 7 * 9);  // FF + 9 CFs = 3 blocks of 3
  ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), static_cast<int32_t>(p.size())), 0);
  ASSERT_EQ(rec.WaitTx(1).at(0).result, tp_ok);
  ASSERT_TRUE(host_.Bus().Flush());
  EXPECT_EQ(Reassemble(peer.Frames(), nullptr), p);
  // One continue-to-send per block was awaited and consumed: after the FF and two blocks.
  EXPECT_EQ(iso_can_tp_get_engine(h)->SetEventCount(), 3u);
}

// The receive side: the peer sends a segmented message to the tester.
TEST_F(IsoTpEngine, ReceivesSegmentedMessagesAndSendsFlowControlPerBlock) {
  // With bs 0 everything follows one flow control; with bs 2 the tester must ask for blocks of
  // two. Its own flow control must carry FC_BS and STmin from init.
  for (uint8_t bs : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "BS " << int(bs));
    Peer peer(host_.Bus());
    Recorder rec;
    auto init = DefaultInit();
    init.FC_BS = bs;
    init.STmin = 0x03;
    const int32_t h = Create(init, &rec);
    const auto msg = Pattern(6 + 7 * 5);  // FF + 5 CFs
    // Shared for the same reason as in AnswerFlowControl: the reaction is copied for each frame.
    auto sent_cf = std::make_shared<size_t>(0);
    peer.SetReaction([=](const TLIBCANFD& f, Peer& p) {
      // The peer sends CFs only when the tester's flow control (0x30 on 0x7E0) arrives. Their SNs
      // run from 0x21 to 0x25 because there are five CFs.
      if (f.FIdentifier != 0x7E0 || f.FData[0] != 0x30) return;
      // Send one block (or everything for BS 0).
      const size_t n = bs == 0 ? 5 : bs;
      for (size_t k = 0; k < n && *sent_cf < 5; ++k, ++*sent_cf) {
        std::vector<uint8_t> cf = {static_cast<uint8_t>(0x21 + *sent_cf)};
        const size_t off = 6 + 7 * *sent_cf;
        cf.insert(cf.end(), msg.begin() + off, msg.begin() + off + 7);
        p.Send(0x7E8, cf);
      }
    });
    // 41 bytes fit in the low byte of the 12-bit FF length.
    std::vector<uint8_t> ff = {0x10, static_cast<uint8_t>(msg.size())};
    ff.insert(ff.end(), msg.begin(), msg.begin() + 6);
    ASSERT_TRUE(peer.Send(0x7E8, ff));
    auto rx = rec.WaitRx(1);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].result, tp_ok);
    EXPECT_EQ(rx[0].data, msg);
    ASSERT_TRUE(host_.Bus().Flush());
    const auto frames = peer.Frames();
    const size_t expected_fcs = bs == 0 ? 1 : 3;  // after FF, after CF 2, after CF 4
    ASSERT_EQ(frames.size(), expected_fcs);
    for (const auto& f : frames) {
      // The pad bytes come from frame_pad in DefaultInit.
      EXPECT_EQ(Bytes(f), (std::vector<uint8_t>{0x30, bs, 0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
    }
    iso_can_tp_delete(h);
  }
}

TEST_F(IsoTpEngine, SingleFramesOfBothFormsAreDelivered) {
  Peer peer(host_.Bus());
  Recorder rec;
  // FD engine with TX_DLC 15. The first frame is a classic-form SF of length 3 in DLC 8. The
  // second is an escape SF of 10 bytes in DLC 9, whose 12 bytes hold exactly 2 + 10.
  Create(DefaultInit(true, 15), &rec);
  ASSERT_TRUE(peer.Send(0x7E8, {0x03, 0x62, 0xF1, 0x90, 0xCC, 0xCC, 0xCC, 0xCC}, true, 8));
  std::vector<uint8_t> esc = {0x00, 10};
  const auto body = Pattern(10);
  esc.insert(esc.end(), body.begin(), body.end());
  ASSERT_TRUE(peer.Send(0x7E8, esc, true, 9));
  // Not valid: escape form whose DLC is larger than needed, zero length, long SF on DLC 8.
  esc.resize(16, 0xCC);
  ASSERT_TRUE(peer.Send(0x7E8, esc, true, 10));
  ASSERT_TRUE(peer.Send(0x7E8, {0x00, 0, 0, 0, 0, 0, 0, 0}, true, 8));
  ASSERT_TRUE(peer.Send(0x7E8, {0x08, 1, 2, 3, 4, 5, 6, 7}, true, 8));
  ASSERT_TRUE(host_.Bus().Flush());
  // Five single frames were sent, and only the two valid ones may be reported.
  const auto rx = rec.WaitRx(2);
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx[0].data, (std::vector<uint8_t>{0x62, 0xF1, 0x90}));
  EXPECT_EQ(rx[1].data, body);
}

TEST_F(IsoTpEngine, OverlongFirstFrameGetsOverflowAndNothingIsDelivered) {
  Peer peer(host_.Bus());
  Recorder rec;
  const int32_t h = Create(DefaultInit(), &rec);
  ASSERT_TRUE(peer.Send(0x7E8, {0x10, 0x00, 0x00, 0x00, 0x28, 0x01, 1, 2}));  // 10241
  const auto frames = peer.WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  // The tester answers with flow status overflow (0x32), padded, and stays idle. The 50 ms pause
  // gives any late report time to appear.
  EXPECT_EQ(Bytes(frames[0]), (std::vector<uint8_t>{0x32, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rec.Rx().empty());
  EXPECT_EQ(iso_can_tp_get_engine(h)->RxStatus(), rx_idle);
}

TEST_F(IsoTpEngine, TesterPresentDuringReceptionIsDeliveredOtherSingleFramesAbortIt) {
  Peer peer(host_.Bus());
  Recorder rec;
  auto init = DefaultInit();
  // N_Cr is raised from 1000 so the reception survives the waits between its frames.
  init.N_Cr = 3000;
  const int32_t h = Create(init, &rec);
  (void)h;
  const auto msg = Pattern(20);
  std::vector<uint8_t> ff = {0x10, 20};
  ff.insert(ff.end(), msg.begin(), msg.begin() + 6);
  ASSERT_TRUE(peer.Send(0x7E8, ff));
  ASSERT_EQ(peer.WaitFrames(1).size(), 1u);  // flow control
  // A tester present SF (0x3E 0x00) arrives between the FF and the first CF. It is delivered on
  // its own and the reception continues.
  ASSERT_TRUE(peer.Send(0x7E8, {0x02, 0x3E, 0x00, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> cf1 = {0x21};
  cf1.insert(cf1.end(), msg.begin() + 6, msg.begin() + 13);
  ASSERT_TRUE(peer.Send(0x7E8, cf1));
  std::vector<uint8_t> cf2 = {0x22};
  cf2.insert(cf2.end(), msg.begin() + 13, msg.begin() + 20);
  ASSERT_TRUE(peer.Send(0x7E8, cf2));
  auto rx = rec.WaitRx(2);
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx[0].data, (std::vector<uint8_t>{0x3E, 0x00}));
  EXPECT_EQ(rx[1].data, msg);

  // Any other single frame aborts a running reception with 145 and is lost.
  ASSERT_TRUE(peer.Send(0x7E8, ff));
  // The peer's frame list accumulates, so the second flow control brings it to two.
  ASSERT_EQ(peer.WaitFrames(2).size(), 2u);
  ASSERT_TRUE(peer.Send(0x7E8, {0x03, 0x62, 0xF1, 0x90, 0, 0, 0, 0}));
  rx = rec.WaitRx(3);
  ASSERT_EQ(rx.size(), 3u);
  EXPECT_EQ(rx[2].result, tp_unexp_pdu);
  // The pause checks that no further report follows for the aborted message or the single frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rec.Rx().size(), 3u);
}

TEST_F(IsoTpEngine, FirstFrameAnnouncingLessThanItCarriesCompletesAtFirstCF) {
  Peer peer(host_.Bus());
  Recorder rec;
  Create(DefaultInit(), &rec);
  // The FF announces 4 bytes but carries 6. The first CF completes the message, and only the 4
  // announced bytes are delivered.
  ASSERT_TRUE(peer.Send(0x7E8, {0x10, 0x04, 1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(peer.WaitFrames(1).size(), 1u);
  ASSERT_TRUE(peer.Send(0x7E8, {0x21, 9, 9, 9, 9, 9, 9, 9}));
  auto rx = rec.WaitRx(1);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(IsoTpEngine, SequenceNumbersWrapAndABreakGives143) {
  Peer peer(host_.Bus());
  Recorder rec;
  Create(DefaultInit(), &rec);
  // 6 + 7*17 bytes: CFs carry 1..15, 0, 1 on the wire.
  const auto msg = Pattern(6 + 7 * 17);
  std::vector<uint8_t> ff = {0x10, static_cast<uint8_t>(msg.size())};
  ff.insert(ff.end(), msg.begin(), msg.begin() + 6);
  ASSERT_TRUE(peer.Send(0x7E8, ff));
  ASSERT_EQ(peer.WaitFrames(1).size(), 1u);
  for (size_t i = 0; i < 17; ++i) {
    // (i + 1) masked to four bits gives the wrapped SNs.
    std::vector<uint8_t> cf = {static_cast<uint8_t>(0x20 | ((i + 1) & 0x0F))};
    cf.insert(cf.end(), msg.begin() + 6 + 7 * i, msg.begin() + 13 + 7 * i);
    ASSERT_TRUE(peer.Send(0x7E8, cf));
  }
  auto rx = rec.WaitRx(1);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].result, tp_ok);
  EXPECT_EQ(rx[0].data, msg);

  // A new FF is followed by SN 1 and then SN 3; the missing 2 ends the reception.
  ASSERT_TRUE(peer.Send(0x7E8, ff));
  ASSERT_EQ(peer.WaitFrames(2).size(), 2u);
  ASSERT_TRUE(peer.Send(0x7E8, {0x21, 1, 1, 1, 1, 1, 1, 1}));
  ASSERT_TRUE(peer.Send(0x7E8, {0x23, 1, 1, 1, 1, 1, 1, 1}));
  rx = rec.WaitRx(2);
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx[1].result, tp_wrong_sn);
}

TEST_F(IsoTpEngine, RemoteFramesAndForeignIdsOrChannelsChangeNothing) {
  Peer peer(host_.Bus());
  Recorder rec;
  const int32_t h = Create(DefaultInit(), &rec);
  // Each frame would be a valid FF but for one attribute: remote, id 0x7E9, channel 1 or an
  // extended id.
  ASSERT_TRUE(peer.Send(0x7E8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}, false, 8, 0, true));   // remote
  ASSERT_TRUE(peer.Send(0x7E9, {0x10, 0x20, 1, 2, 3, 4, 5, 6}));                    // other id
  ASSERT_TRUE(peer.Send(0x7E8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}, false, 8, 1));       // other channel
  ASSERT_TRUE(peer.Send(0x7E8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}, false, 8, 0, false, true));  // ext
  ASSERT_TRUE(host_.Bus().Flush());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No flow control on the bus and an idle engine show that none of them started a reception.
  EXPECT_EQ(iso_can_tp_get_engine(h)->RxStatus(), rx_idle);
  EXPECT_TRUE(peer.Frames().empty());
  EXPECT_TRUE(rec.Rx().empty());
  // Fed directly, a remote frame is refused with tp_not_data_frame.
  TLIBCANFD remote{};
  remote.FIdentifier = 0x7E8;
  remote.SetData(false);
  EXPECT_EQ(iso_can_tp_L_Data_Rx_Indication(h, &remote), tp_not_data_frame);
}

// Transfers that end in an error code, one per code.
TEST_F(IsoTpEngine, FlowControlErrorsEndTheTransmission) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> fcs;  // frames the peer answers the FF with
    uint8_t wftMax;
    ISO_TP_RESAULT expected;
    int maxMs;
  };
  // The peer answers the FF with the listed frames, zero-padded to 8. With N_WFTmax 0 a WAIT
  // (0x31) is not limited, and the 300 ms N_Bs ends the wait.
  const std::vector<Case> cases = {
      {"overflow", {{0x32, 0, 0}}, 0, tp_buffer_ovflw, 1000},
      {"invalid flow status", {{0x35, 0, 0}}, 0, tp_invalid_fs, 1000},
      {"WAIT limit 2", {{0x31, 0, 0}, {0x31, 0, 0}}, 2, tp_wft_ovrn, 1000},
      {"WAIT ignored without limit, then N_Bs", {{0x31, 0, 0}}, 0, tp_timeout_bs, 1500},
      {"no flow control, N_Bs", {}, 0, tp_timeout_bs, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(host_.Bus());
    // Capturing c by reference holds because the peer is destroyed at the end of each iteration,
    // before c moves on.
    peer.SetReaction([&c](const TLIBCANFD& f, Peer& p) {
      if ((f.FData[0] >> 4) != 1) return;
      for (auto fc : c.fcs) {
        fc.resize(8, 0);
        p.Send(0x7E8, fc);
      }
    });
    Recorder rec;
    auto init = DefaultInit();
    init.N_Bs = 300;
    init.N_WFTmax = c.wftMax;
    const int32_t h = Create(init, &rec);
    const auto p = Pattern(30);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 30), 0);
    auto tx = rec.WaitTx(1, 3000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].result, c.expected);
    // Flow control errors must end the transfer well within the bound. Timeouts must take at least
    // 280 ms, just under the 300 ms N_Bs.
    EXPECT_LE(ms, c.maxMs);
    if (c.expected == tp_timeout_bs) {
      EXPECT_GE(ms, 280);
    }
    EXPECT_EQ(iso_can_tp_get_engine(h)->TxStatus(), tx_idle);
    iso_can_tp_delete(h);
  }
  // The overflow case is expected to have logged this text.
  EXPECT_TRUE(Logged("ECU Response: OVER Flow"));
}

TEST_F(IsoTpEngine, ReceiveTimersGive142And140) {
  // N_Cr: first frame, flow control, then silence.
  {
    Peer peer(host_.Bus());
    Recorder rec;
    auto init = DefaultInit();
    // With N_Cr 200 the tester answers the FF and then gets no CF. t0 is taken after the send, and
    // 180 ms leaves room for timing tolerance.
    init.N_Cr = 200;
    Create(init, &rec);
    ASSERT_TRUE(peer.Send(0x7E8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}));
    const auto t0 = std::chrono::steady_clock::now();
    auto rx = rec.WaitRx(1, 3000);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].result, tp_timeout_cr);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(180));
    // Deleting here leaves the next block's engine as the only one.
    iso_can_tp_delete_all();
  }
  // N_Ar: the confirmation of the own flow control never comes (the engine ignores the
  // bus and gets its first frame fed directly).
  {
    Recorder rec;
    auto init = DefaultInit();
    init.N_Ar = 200;
    const int32_t h = Create(init, &rec);
    iso_can_tp_set_valid(h, 0);
    TLIBCANFD ff{};
    ff.FIdentifier = 0x7E8;
    ff.FDLC = 8;
    const uint8_t bytes[8] = {0x10, 0x20, 1, 2, 3, 4, 5, 6};
    std::copy(bytes, bytes + 8, ff.FData);
    // The FF goes straight into the engine, which sends its flow control and waits for the
    // confirmation that never comes until N_Ar of 200 ms expires.
    ASSERT_EQ(iso_can_tp_L_Data_Rx_Indication(h, &ff), 0);
    EXPECT_EQ(iso_can_tp_get_engine(h)->RxStatus(), rx_tx_fc_wait_confirm);
    auto rx = rec.WaitRx(1, 3000);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].result, tp_timeout_ar);
    EXPECT_EQ(rx[0].id, 0x7E0);  // identifier of the flow control frame
  }
}

TEST_F(IsoTpEngine, TransmitSideCodes139_148_149) {
  // 139: the host refuses the single frame; N_As runs out.
  {
    Recorder rec;
    auto init = DefaultInit();
    init.N_As = 200;
    const int32_t h = Create(init, &rec);
    // DisconnectApplication makes the host refuse the frame. The connection is restored before any
    // ASSERT, so a failed check cannot leave it disconnected.
    host_.AppManager()->DisconnectApplication();
    const std::vector<uint8_t> p = {0x10, 0x03};
    ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 2), 0);
    auto tx = rec.WaitTx(1, 3000);
    host_.AppManager()->ConnectApplication();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].result, tp_timeout_as);
    iso_can_tp_delete(h);
  }
  // 148: a second request while a segmented one waits for flow control.
  {
    Peer peer(host_.Bus());
    Recorder rec;
    auto init = DefaultInit();
    init.N_Bs = 400;
    const int32_t h = Create(init, &rec);
    const auto big = Pattern(100);
    // The segmented request is issued from another thread so this one can send a second request
    // while the first waits. The peer has no reaction, so no flow control comes and N_Bs (400 ms)
    // ends the first transfer.
    std::thread sender([&] { iso_can_tp_N_USData_request(h, 0, big.data(), 100); });
    ASSERT_EQ(peer.WaitFrames(1).size(), 1u);
    const std::vector<uint8_t> p = {0x3E, 0x00};
    EXPECT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 2), 0);
    sender.join();
    auto tx = rec.WaitTx(2, 3000);
    ASSERT_EQ(tx.size(), 2u);
    // The refused second request is reported first, with its own data, before the first transfer
    // times out.
    EXPECT_EQ(tx[0].result, tp_busy);
    EXPECT_EQ(tx[0].data, p);
    EXPECT_EQ(tx[1].result, tp_timeout_bs);
    iso_can_tp_delete(h);
  }
  // 149: a confirmation that carries an error (fed directly; the engine ignores the bus).
  {
    Recorder rec;
    const int32_t h = Create(DefaultInit(), &rec);
    iso_can_tp_set_valid(h, 0);
    const std::vector<uint8_t> p = {0x10, 0x03};
    ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 2), 0);
    ASSERT_TRUE(host_.Bus().Flush());
    TLIBCANFD echo{};
    echo.FIdentifier = 0x7E0;
    echo.FDLC = 8;
    echo.FData[0] = 0x02;
    echo.SetTX(true);
    // An echo of the own SF with the TX flag, passed with 1 as the last argument, is reported as
    // tp_tx_error.
    ASSERT_EQ(iso_can_tp_L_Data_Tx_Confirm(h, &echo, 1), 0);
    auto tx = rec.WaitTx(1);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].result, tp_tx_error);
  }
}

TEST_F(IsoTpEngine, SingleCallbacksRunBeforeListeners) {
  // Static atomics can be used from the captureless lambda. calls is reset because statics outlive
  // a single run of the test.
  static std::atomic<int> calls{0};
  static std::atomic<int> last_result{-1};
  calls = 0;
  Peer peer(host_.Bus());
  Recorder rec;
  const int32_t h = Create(DefaultInit(), &rec);
  ASSERT_EQ(iso_can_tp_register_tx_completed_recall(
                h, [](int32_t, int32_t, uint64_t, const uint8_t*, uint32_t, ISO_TP_RESAULT r) {
                  ++calls;
                  last_result = r;
                }),
            0);
  const std::vector<uint8_t> p = {0x10, 0x03};
  ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 2), 0);
  ASSERT_EQ(rec.WaitTx(1).size(), 1u);
  // By the time the listener's report is visible, the single callback has already run once.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(last_result.load(), 0);
  ASSERT_EQ(iso_can_tp_unregister_tx_completed_recall(h), 0);
  // After unregistering, the listener still gets the second report but the callback is not called
  // again.
  ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 2), 0);
  ASSERT_EQ(rec.WaitTx(2).size(), 2u);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(IsoTpEngine, TimersStartedWhileTheMonitorSleepsExpireOnTime) {
  // The monitor of an idle engine sleeps for seconds; the frame or request that
  // starts a 200 ms timer must bring its wake-up forward.
  enum class Start { PeerFirstFrame, OwnFirstFrame, RefusedSingleFrame };
  struct Case {
    const char* name;
    Start start;
    bool rx;
    ISO_TP_RESAULT expected;
  };
  const std::vector<Case> cases = {
      {"N_Cr after the peer's first frame", Start::PeerFirstFrame, true, tp_timeout_cr},
      {"N_Bs after the own first frame", Start::OwnFirstFrame, false, tp_timeout_bs},
      {"N_As after a refused single frame", Start::RefusedSingleFrame, false, tp_timeout_as},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(host_.Bus());
    Recorder rec;
    auto init = DefaultInit();
    init.N_As = init.N_Bs = init.N_Cr = 200;
    const int32_t h = Create(init, &rec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the monitor fall asleep
    const auto t0 = std::chrono::steady_clock::now();
    const auto p = Pattern(30);
    switch (c.start) {
      case Start::PeerFirstFrame:
        ASSERT_TRUE(peer.Send(0x7E8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}));
        break;
      case Start::OwnFirstFrame:
        ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 30), 0);
        break;
      case Start::RefusedSingleFrame:
        host_.AppManager()->DisconnectApplication();
        // Two bytes of the pattern fit a single frame, which the disconnected host refuses.
        ASSERT_EQ(iso_can_tp_N_USData_request(h, 0, p.data(), 2), 0);
        break;
    }
    // Receive cases report on the rx list and transmit cases on the tx list.
    const auto reports = c.rx ? rec.WaitRx(1, 6000) : rec.WaitTx(1, 6000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // Reconnecting before the assertions keeps a failed check from leaving the host disconnected
    // for later cases.
    host_.AppManager()->ConnectApplication();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, c.expected);
    // 180 ms, just under the 200 ms timer, leaves room for timing tolerance.
    EXPECT_GE(ms, 180);
    EXPECT_LT(ms, 2000);  // the idle sleep is 5 s
    iso_can_tp_delete(h);
  }
}
