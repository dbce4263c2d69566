/*
 * Implements the LIN master's set-up calls and its synchronous diagnostic exchange. The set-up
 * calls only change a channel's LinChannelState under stateMu and count the calls. An exchange
 * checks its arguments, waits for the channel's busy flag until its deadline, and copies the
 * parameters. SendRequest then sends the request frames, and ReceiveResponse polls for the answer
 * and rebuilds it. Pace spaces each frame from the channel's lastFrame. It is also where a stopped
 * channel, a closing master or a passed deadline ends the exchange. Exchange carries the buffers,
 * deadline and parameters between these steps.
 */
#include "lomhost/services/LinMaster.h"

#include <algorithm>
#include <thread>

#include "host/SteadyClock.h"

namespace lomhost {

namespace {

// Repeated polls of a slave that is not ready are never closer than this,
// even with a response interval of 0.
constexpr std::chrono::milliseconds kMinPollGap{1};
// Longest sleep between two looks at the channel state while pacing frames, so
// that stopping the channel or closing the master ends an exchange promptly.
constexpr std::chrono::milliseconds kPaceSlice{5};

}  // namespace

// Per-call state shared by SendRequest, ReceiveResponse and Pace. ReceiveResponse moves deadline
// forward after each response-pending answer. lastTimeUs receives the bus time stamp of the latest
// frame, which the callbacks report.
struct LinMaster::Exchange {
  Channel& channel;
  int32_t index;
  uint8_t nad;
  const uint8_t* req;
  int32_t reqLen;
  uint8_t* resp;
  int32_t capacity;
  Clock::time_point deadline;
  LinTpParams params;
  TResponsePendingPolicy pendingPolicy;
  int32_t timeoutMs = 0;
  uint64_t lastTimeUs = 0;
  // Filled by ReceiveResponse on success.
  uint8_t answerNad = 0;
  int32_t respLen = 0;
  TLINTransceiveRecall rx;
};

LinMaster::LinMaster(VirtualLinBus& ABus) : bus_(ABus) {
  // One Channel for each bus channel, so the channel number a caller passes indexes both the bus
  // and channels_.
  for (int i = 0; i < bus_.ChannelCount(); ++i) channels_.push_back(std::make_unique<Channel>());
}

// An exchange running on another thread sees closing_ within one pacing slice
// and ends; the channels are kept until it has.
LinMaster::~LinMaster() {
  // Set first, so that Pace in a running exchange returns lin_tp_channel_not_started and the wait
  // below ends.
  closing_.store(true);
  for (auto& c : channels_) {
    std::unique_lock<std::mutex> lock(c->busyMu);
    c->busyCv.wait(lock, [&c] { return !c->busy; });
  }
}

LinMaster::Channel* LinMaster::Find(int32_t AChannel) const {
  // Negative or too large numbers give nullptr, which the services turn into
  // lin_tp_invalid_channel.
  if (AChannel < 0 || AChannel >= static_cast<int32_t>(channels_.size())) return nullptr;
  return channels_[static_cast<size_t>(AChannel)].get();
}

LinChannelState LinMaster::State(int32_t AChannel) const {
  Channel* c = Find(AChannel);
  if (c == nullptr) return {};
  std::lock_guard<std::mutex> lock(c->stateMu);
  return c->state;
}

bool LinMaster::Started(Channel& AChannel) const {
  std::lock_guard<std::mutex> lock(AChannel.stateMu);
  return AChannel.state.started;
}

int32_t LinMaster::lomlin_start_lin_channel(int32_t AChannel) {
  Channel* c = Find(AChannel);
  if (c == nullptr) return lin_tp_invalid_channel;
  std::lock_guard<std::mutex> lock(c->stateMu);
  c->state.started = true;
  ++c->state.startCalls;
  return 0;
}

int32_t LinMaster::lomlin_stop_lin_channel(int32_t AChannel) {
  Channel* c = Find(AChannel);
  if (c == nullptr) return lin_tp_invalid_channel;
  std::lock_guard<std::mutex> lock(c->stateMu);
  c->state.started = false;
  ++c->state.stopCalls;
  return 0;
}

int32_t LinMaster::lomlin_set_node_functiontype(int32_t AChannel, int32_t AType) {
  Channel* c = Find(AChannel);
  if (c == nullptr) return lin_tp_invalid_channel;
  // Any other value is refused and leaves the state unchanged. A channel set to slave later
  // refuses exchanges with lin_tp_not_master.
  if (AType != lin_node_master && AType != lin_node_slave) return lin_tp_invalid_argument;
  std::lock_guard<std::mutex> lock(c->stateMu);
  c->state.nodeFunctionType = AType;
  ++c->state.nodeFunctionTypeCalls;
  return 0;
}

int32_t LinMaster::lomlin_clear_schedule_tables(int32_t AChannel) {
  Channel* c = Find(AChannel);
  if (c == nullptr) return lin_tp_invalid_channel;
  std::lock_guard<std::mutex> lock(c->stateMu);
  c->state.scheduleTablesCleared = true;
  ++c->state.clearScheduleCalls;
  return 0;
}

int32_t LinMaster::lomtp_lin_tp_para_default(int32_t AChannel, uint16_t AReqIntervalMs,
                                             uint16_t AResIntervalMs, uint16_t ARetry) {
  Channel* c = Find(AChannel);
  if (c == nullptr) return lin_tp_invalid_channel;
  std::lock_guard<std::mutex> lock(c->stateMu);
  // Defaults stay until replaced. The special set below is used once, by the next exchange that
  // gets past the checks.
  c->state.defaults = {AReqIntervalMs, AResIntervalMs, ARetry};
  ++c->state.defaultParaCalls;
  return 0;
}

int32_t LinMaster::lomtp_lin_tp_para_special(int32_t AChannel, uint16_t AReqIntervalMs,
                                             uint16_t AResIntervalMs, uint16_t ARetry) {
  Channel* c = Find(AChannel);
  if (c == nullptr) return lin_tp_invalid_channel;
  std::lock_guard<std::mutex> lock(c->stateMu);
  c->state.special = LinTpParams{AReqIntervalMs, AResIntervalMs, ARetry};
  ++c->state.specialParaCalls;
  return 0;
}

int32_t LinMaster::lomtp_lin_tp_pending_policy(int32_t AChannel, int32_t AMaxPending,
                                               int32_t ATotalMs) {
  Channel* c = Find(AChannel);
  if (c == nullptr) return lin_tp_invalid_channel;
  std::lock_guard<std::mutex> lock(c->stateMu);
  c->state.pendingPolicy = {AMaxPending, ATotalMs};
  return 0;
}

int32_t LinMaster::Pace(Exchange& AEx, std::chrono::milliseconds AGap) {
  // due lies AGap after the channel's previous frame, which may belong to an earlier exchange.
  // lastFrame starts at the clock's epoch value.
  const Clock::time_point due = AEx.channel.lastFrame + AGap;
  // The whole gap must fit before the deadline. For example, a 30 ms gap with 20 ms left returns
  // lin_tp_timeout at once.
  if (due > AEx.deadline) return lin_tp_timeout;
  for (;;) {
    if (closing_.load() || !Started(AEx.channel)) return lin_tp_channel_not_started;
    const Clock::time_point now = Clock::now();
    if (now >= due) return 0;
    // Sleeps at most kPaceSlice per round, so a 30 ms gap is six 5 ms sleeps, each followed by a
    // fresh check.
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kPaceSlice));
  }
}

int32_t LinMaster::lomtp_lin_master_tranceive_sync_with_recall(
    int32_t AChannel, uint8_t ANad, const uint8_t* AReq, int32_t AReqLen, uint8_t* ANadOut,
    uint8_t* AResp, int32_t* ARespLen, int32_t ATimeoutMs, TLINTransceiveRecall ATxRecall,
    TLINTransceiveRecall ARxRecall) {
  // Taken before any wait, so time spent waiting for a busy channel counts against ATimeoutMs.
  const Clock::time_point start = Clock::now();
  // *ARespLen is read as the capacity of AResp and set to 0 at once, so each failure below leaves
  // 0. A capacity of 0 means send only and read no answer.
  const int32_t capacity = ARespLen != nullptr ? *ARespLen : 0;
  if (ARespLen != nullptr) *ARespLen = 0;
  Channel* c = Find(AChannel);
  if (c == nullptr) return lin_tp_invalid_channel;
  if (ARespLen == nullptr || AReq == nullptr || AReqLen < 1 || AReqLen > lin_tp_max_message ||
      ATimeoutMs <= 0 || (capacity > 0 && AResp == nullptr)) {
    return lin_tp_invalid_argument;
  }

  Exchange ex{*c,      AChannel, ANad,     AReq,
              AReqLen, AResp,    capacity, start + std::chrono::milliseconds(ATimeoutMs)};
  ex.rx = ARxRecall;
  ex.timeoutMs = ATimeoutMs;
  // The transmit callback gets the time of the last frame sent, or the bus time if none was sent.
  // The lambda returns the code so that callers can return it directly.
  auto reportTx = [&](int32_t ACode) {
    if (ATxRecall) {
      ATxRecall.Code(ATxRecall.Data, AChannel, AChannel, lin_bus_kind, 0, ANad,
                     ex.lastTimeUs != 0 ? ex.lastTimeUs : bus_.NowUs(), AReq,
                     static_cast<uint32_t>(AReqLen), static_cast<ISO_TP_RESAULT>(ACode));
    }
    return ACode;
  };

  {
    std::unique_lock<std::mutex> lock(c->busyMu);
    // Waits for another exchange on this channel to release it, but never past this exchange's
    // deadline.
    if (!c->busyCv.wait_until(lock, ex.deadline, [c] { return !c->busy; })) {
      return reportTx(lin_tp_timeout);
    }
    c->busy = true;
  }
  // From here on, every return clears busy. notify_all wakes waiting exchanges and the destructor.
  struct Release {
    Channel* c;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(c->busyMu);
        c->busy = false;
      }
      c->busyCv.notify_all();
    }
  } release{c};
  int32_t refused = 0;
  {
    std::lock_guard<std::mutex> lock(c->stateMu);
    if (!c->state.started) {
      refused = lin_tp_channel_not_started;
    } else if (c->state.nodeFunctionType != lin_node_master) {
      refused = lin_tp_not_master;
    } else {
      // A special set wins over the defaults and is used up here. Refused exchanges leave it set,
      // and only exchanges that get this far are counted.
      ex.params = c->state.special.value_or(c->state.defaults);
      ex.pendingPolicy = c->state.pendingPolicy;
      c->state.special.reset();
      c->state.lastUsed = ex.params;
      ++c->state.exchanges;
    }
  }
  if (refused != 0) return reportTx(refused);

  const int32_t sent = SendRequest(ex);
  // The transmit callback hears the send result even when sending failed.
  reportTx(sent);
  if (sent != 0 || capacity <= 0) return sent;
  const int32_t received = ReceiveResponse(ex);
  if (received != 0) return received;
  *ARespLen = ex.respLen;
  if (ANadOut != nullptr) *ANadOut = ex.answerNad;
  return 0;
}

int32_t LinMaster::SendRequest(Exchange& AEx) {
  // The whole request is split into frames before the first one goes out.
  const std::vector<LinFrameData> frames =
      SegmentLinMessage(AEx.nad, AEx.req, static_cast<size_t>(AEx.reqLen));
  const std::chrono::milliseconds gap(AEx.params.reqIntervalMs);
  for (const LinFrameData& f : frames) {
    // Each frame, the first included, waits the request interval after the channel's previous
    // frame.
    if (const int32_t code = Pace(AEx, gap); code != 0) return code;
    bus_.SendMasterRequest(AEx.index, f, &AEx.lastTimeUs);
    AEx.channel.lastFrame = Clock::now();
  }
  return 0;
}

int32_t LinMaster::ReceiveResponse(Exchange& AEx) {
  const std::chrono::milliseconds gap(AEx.params.resIntervalMs);
  bool segmented = false;  // a first frame came; consecutive frames are due
  size_t expected = 0;
  uint8_t nextSn = 0;
  uint8_t answerNad = 0;
  // Unanswered headers in a row. This only limits a segmented answer.
  uint32_t misses = 0;
  bool lastMissed = false;
  std::vector<uint8_t> msg;
  // Tick time of the host, as the UDS clients on the other buses count it.
  const auto tick = [] { return SteadyNowMs(); };
  TResponsePendingTracker pending(AEx.pendingPolicy, tick());
  uint64_t deadline = 0;  // of the wait after the last pending answer; 0 before one
  for (;;) {
    // After an unanswered header the gap is at least kMinPollGap, even with a response interval of
    // 0.
    if (const int32_t code = Pace(AEx, lastMissed ? std::max(gap, kMinPollGap) : gap); code != 0) {
      // When the time after a pending answer runs out, the tracker may give its own nonzero code.
      // That code is logged and returned in place of lin_tp_timeout.
      if (code == lin_tp_timeout && deadline != 0) {
        if (const uint8_t capped = pending.OnExpired(deadline); capped != 0) {
          pending.Log(capped);
          return capped;
        }
      }
      return code;
    }
    const std::optional<LinFrameData> frame =
        bus_.SendSlaveResponseHeader(AEx.index, &AEx.lastTimeUs);
    AEx.channel.lastFrame = Clock::now();
    if (!frame) {
      lastMissed = true;
      // Before a first frame, unanswered headers are repeated until the deadline. During a
      // segmented answer with retry 1, the first miss is tolerated and the second returns
      // lin_tp_no_response.
      if (segmented && ++misses > AEx.params.retry) return lin_tp_no_response;
      continue;
    }
    lastMissed = false;
    // Any answered header resets the count of misses.
    misses = 0;
    const LinFrameData& d = *frame;
    // The wildcard NAD lets any slave answer, but a segmented answer keeps its NAD.
    if (segmented ? d[0] != answerNad : (AEx.nad != lin_nad_wildcard && d[0] != AEx.nad)) {
      return lin_tp_nad_mismatch;
    }
    // The high nibble of the PCI byte is the frame type, and the low nibble is a length or a
    // sequence number.
    const uint8_t type = d[1] >> 4;
    const uint8_t low = d[1] & 0x0F;
    if (!segmented) {
      answerNad = d[0];
      if (type == 0) {
        // A single frame carries 1 to 6 bytes from d[2]. For example, d[1] = 0x03 takes d[2], d[3]
        // and d[4].
        if (low < 1 || low > 6) return lin_tp_bad_pci;
        msg.assign(d.begin() + 2, d.begin() + 2 + low);
      } else if (type == 1) {
        // The length has 12 bits. For example, d[1] = 0x10 and d[2] = 0x0A give 10 bytes. Below 7
        // bytes a single frame would have done, so such a length is refused.
        expected = (static_cast<size_t>(low) << 8) | d[2];
        if (expected < 7) return lin_tp_bad_pci;
        // Checked before any consecutive frame is polled, so an answer that is too long ends
        // early.
        if (expected > static_cast<size_t>(AEx.capacity)) return lin_tp_response_too_long;
        msg.assign(d.begin() + 3, d.end());
        nextSn = 1;
        segmented = true;
        continue;
      } else {
        return lin_tp_bad_pci;
      }
    } else {
      if (type != 2 || low != nextSn) return lin_tp_bad_pci;
      // Takes only the bytes still missing. With 4 left, 4 are copied and the rest of the frame is
      // ignored.
      const size_t n = std::min<size_t>(6, expected - msg.size());
      msg.insert(msg.end(), d.begin() + 2, d.begin() + 2 + static_cast<std::ptrdiff_t>(n));
      // Sequence numbers run 1 to 15 and then wrap to 0.
      nextSn = static_cast<uint8_t>((nextSn + 1) & 0x0F);
      if (msg.size() < expected) continue;
      // Cleared so that a later answer, after a pending or foreign one, starts with a new first
      // frame.
      segmented = false;
    }

    // A complete answer.
    const TUdsAnswerKind kind =
        ClassifyUdsAnswer(AEx.req[0], msg.data(), static_cast<uint32_t>(msg.size()));
    // Only the final answer must fit AResp. Pending and foreign answers are handed to the callback
    // and then dropped.
    if (kind == TUdsAnswerKind::Final && msg.size() > static_cast<size_t>(AEx.capacity)) {
      return lin_tp_response_too_long;
    }
    // The receive callback gets every complete answer, pending and foreign ones included, in the
    // order they arrive.
    if (AEx.rx) {
      AEx.rx.Code(AEx.rx.Data, AEx.index, AEx.index, lin_bus_kind, answerNad, 0, AEx.lastTimeUs,
                  msg.data(), static_cast<uint32_t>(msg.size()), 0);
    }
    if (kind == TUdsAnswerKind::Pending) {
      const uint64_t now = tick();
      if (const uint8_t code = pending.OnPending(now); code != 0) {
        pending.Log(code);
        return code;
      }
      // Each pending answer gives a new time limit, counted in host ticks. It replaces the
      // exchange's deadline, so Pace and the busy wait measure against it.
      deadline = pending.NextDeadline(now, AEx.timeoutMs);
      AEx.deadline = Clock::time_point(std::chrono::milliseconds(deadline));
      msg.clear();
      continue;
    }
    if (kind == TUdsAnswerKind::Foreign) {
      msg.clear();
      continue;
    }
    // Fits, because the final answer's length was checked against capacity above.
    std::copy(msg.begin(), msg.end(), AEx.resp);
    AEx.respLen = static_cast<int32_t>(msg.size());
    AEx.answerNad = answerNad;
    return 0;
  }
}

}  // namespace lomhost
