/*
 * Runs the ECU side of ISO-TP on a virtual CAN bus: a bus callback filters frames into a shared
 * inbox, and one worker thread drains it, runs the receive and transmit state machines and their
 * N_Cr, N_Bs, N_As and STmin timers, and hands queued frames to the bus. Complete requests go to
 * the request handler on the worker thread, and responses queued by SendAfter are segmented there
 * one at a time. The inbox mutex guards everything the API shares with the worker (send queue,
 * fault settings, statistics, error log), while the tx, rx and output queues belong to the worker
 * alone. The constructor validates the configuration and starts the worker; the destructor
 * detaches from the bus and joins it.
 */
#include "tools/ecusim/IsoTpServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ecusim {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Means "no deadline": taking std::min with it leaves any real deadline in place.
constexpr TimePoint kNever = TimePoint::max();
// The error log keeps the newest 256 lines and drops the oldest.
constexpr size_t kMaxErrorLines = 256;
// 64u << 20 is 67,108,864 bytes, the upper bound ValidateConfig accepts for maxMessage.
constexpr uint32_t kLargestBuffer = 64u << 20;  // sanity bound for maxMessage
// Gap between retries of a frame the bus refused to take.
constexpr auto kRetryDelay = milliseconds(1);
constexpr auto kIdleWake = milliseconds(500);  // the worker re-checks at least this often

// Accepts the STmin bytes with a defined meaning: 0x00..0x7F as milliseconds and 0xF1..0xF9 as
// 100..900 microseconds; ValidateConfig rejects any other value for our own STmin.
bool ValidStMin(uint8_t v) {
  return v <= 0x7F || (v >= 0xF1 && v <= 0xF9);
}

// Separation time a received STmin byte asks for. Reserved values mean the longest
// defined time, 127 ms.
Clock::duration DecodeStMin(uint8_t v) {
  if (v <= 0x7F) return milliseconds(v);
  // Example: 0xF3 gives 100 * (0xF3 - 0xF0) = 300 microseconds.
  if (v >= 0xF1 && v <= 0xF9) return microseconds(100 * (v - 0xF0));
  return milliseconds(0x7F);
}

// Uppercase hex with a 0x prefix, e.g. 53 becomes "0x35".
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%X", static_cast<unsigned>(v));
  return buf;
}

// Frames copied from the bus thread; the handler holds its own reference so a late
// call from the bus never touches a destroyed server.
struct Inbox {
  // Also guards the Impl members listed under "Guarded by inbox->mu".
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TLIBCANFD> frames;
  bool kick = false;  // something besides frames changed (send queue, faults, stop)
  // Set once by Stop; from then on OnBusFrame discards frames and Run exits.
  bool stop = false;
};

}  // namespace

// Holds the whole server; every method without a lock runs on the worker thread.
struct IsoTpServer::Impl {
  enum class OutKind : uint8_t { kData, kFlowControl };
  struct Outgoing {
    TLIBCANFD frame;
    OutKind kind;
    // Lets AbortTx remove only the queued frames of the aborted response; flow control frames
    // carry 0.
    uint64_t gen;  // transmission the data frame belongs to
    TimePoint due;
    // Stays kNever until Pump first tries the frame; the N_As retry window is measured from that
    // try.
    TimePoint firstTry = kNever;
  };
  // A frame already handed to the bus that still awaits its echo, kept in transmit order.
  struct InFlight {
    TLIBCANFD frame;
    OutKind kind;
    uint64_t gen;
  };

  // What the transmit side does once the frame it waits for has been echoed.
  enum class Next : uint8_t { kDone, kWaitFc, kNextCf };
  // kAwaitEcho waits for the echo of our own data frame, kWaitFc for the tester's flow control,
  // kWaitCfTime for STmin before the next consecutive frame.
  enum class TxPhase : uint8_t { kIdle, kAwaitEcho, kWaitFc, kWaitCfTime };
  struct Tx {
    TxPhase phase = TxPhase::kIdle;
    std::vector<uint8_t> msg;
    size_t offset = 0;     // bytes handed out so far
    uint32_t cfCount = 0;  // consecutive frames handed out so far
    // Consecutive frames since the last flow control, compared with bs; a bs of 0 means the tester
    // wants no further flow control.
    uint32_t blockCount = 0;
    uint8_t bs = 0;
    Clock::duration stMin{};
    Next next = Next::kDone;
    // Meaning depends on phase: N_As while awaiting the echo, N_Bs while waiting for flow control,
    // STmin while waiting to send.
    TimePoint deadline = kNever;
    uint64_t gen = 0;
  };
  // kSendingWaits means injected flow-control WAIT frames are still being sent before the
  // clear-to-send.
  enum class RxPhase : uint8_t { kIdle, kSendingWaits, kWaitCf };
  struct Rx {
    RxPhase phase = RxPhase::kIdle;
    std::vector<uint8_t> buf;
    size_t expected = 0;
    // Every consecutive frame of the reception is expected to carry rxDl - 1 payload bytes, except
    // the last.
    uint32_t rxDl = 8;  // frame length set by the first frame
    // Starts at 1 after the first frame and wraps from 15 to 0.
    uint8_t nextSn = 1;
    uint32_t blockCount = 0;
    uint32_t waitsSent = 0;
    TimePoint deadline = kNever;
  };
  struct Faults {
    // Number k (counted from 1 within a transmission) of the consecutive frame to drop or to send
    // with a wrong SN; 0 means disarmed.
    uint32_t dropCf = 0;
    uint32_t wrongSnCf = 0;
    uint32_t fcWaitCount = 0;
    uint32_t fcWaitGapMs = 0;
    bool fcOverflow = false;
    bool silent = false;
    uint32_t delayMs = 0;
  };
  struct Delivery {
    std::vector<uint8_t> data;
    bool functional;
  };

  // Our own frame length and single-frame limit: a 64-byte frame gives sfMax 62 (two PCI bytes),
  // classic CAN keeps 8 and 7.
  Impl(lomhost::VirtualCanBus& b, const IsoTpServerConfig& c, RequestHandler h)
      : bus(b), cfg(c), handler(std::move(h)) {
    txDl = cfg.canFd ? DLCToLength(cfg.txDlc) : 8;
    sfMax = txDl > 8 ? txDl - 2 : 7;
  }

  // The bus callback captures the shared inbox and a copy of the config, not this, so it never
  // reaches into Impl. Attach comes before the worker starts, so frames arriving meanwhile wait in
  // the inbox.
  void Start() {
    auto box = inbox;
    const IsoTpServerConfig c = cfg;
    node = bus.Attach("ecusim-isotp", [box, c](const TLIBCANFD& f) { OnBusFrame(*box, c, f); });
    worker = std::thread([this] { Run(); });
  }

  // Detaching first stops new frames; setting stop and notifying wakes the worker, and join waits
  // until it has left Run.
  void Stop() {
    if (node) node->Detach();
    {
      std::lock_guard lk(inbox->mu);
      inbox->stop = true;
    }
    inbox->cv.notify_all();
    if (worker.joinable()) worker.join();
  }

  // Bus thread: keep only what concerns us and never block beyond the inbox lock.
  static void OnBusFrame(Inbox& box, const IsoTpServerConfig& c, const TLIBCANFD& f) {
    // Drops frames of other channels, without data, or whose id format differs from the configured
    // one (GetStd() equal to extendedIds means a mismatch).
    if (f.FIdxChn != c.channel || !f.GetData() || f.GetStd() == c.extendedIds) return;
    const auto id = static_cast<uint32_t>(f.FIdentifier);
    // Our own transmissions come back as TX echoes and are kept only for txId; received frames are
    // kept for rxId, and for funcId when functional requests are enabled.
    if (f.GetTX()) {
      if (id != c.txId) return;
    } else if (id != c.rxId && !(c.respondOnFunctional && id == c.funcId)) {
      return;
    }
    {
      std::lock_guard lk(box.mu);
      if (box.stop) return;
      box.frames.push_back(f);
    }
    box.cv.notify_one();
  }

  // Wakes the worker so it re-reads faults and recomputes its wake time after a setting changed.
  void Kick() {
    {
      std::lock_guard lk(inbox->mu);
      inbox->kick = true;
    }
    inbox->cv.notify_one();
  }

  // ---- shared state helpers (inbox->mu) ----

  void Count(uint64_t IsoTpServerStats::*field, const std::string& error = {}) {
    std::lock_guard lk(inbox->mu);
    ++(stats.*field);
    if (!error.empty()) AddErrorLocked(error);
  }
  // Caller must hold inbox->mu.
  void AddErrorLocked(const std::string& text) {
    errors.push_back(text);
    while (errors.size() > kMaxErrorLines) errors.pop_front();
  }
  // Returns a copy so the worker can use the settings without keeping the lock.
  Faults LoadFaults() {
    std::lock_guard lk(inbox->mu);
    return faults;
  }
  // Fires a one-shot consecutive-frame fault armed for frame number k.
  bool TakeCfFault(uint32_t Faults::*field, uint32_t k) {
    std::lock_guard lk(inbox->mu);
    if (faults.*field == 0 || faults.*field != k) return false;
    faults.*field = 0;
    return true;
  }

  // ---- worker ----

  void Run() {
    // Frames are swapped out under the lock and processed unlocked, so the bus thread and the API
    // are not held up while Step runs.
    std::vector<TLIBCANFD> frames;
    std::unique_lock lk(inbox->mu);
    while (!inbox->stop) {
      // Sleeps only when nothing is pending, until the earliest deadline or at most 500 ms.
      if (inbox->frames.empty() && !inbox->kick) {
        const TimePoint now = Clock::now();
        const TimePoint wake = std::min(NextWakeLocked(), now + kIdleWake);
        // A wake time already passed skips the wait and steps at once.
        if (wake > now) {
          inbox->cv.wait_until(
              lk, wake, [&] { return inbox->stop || inbox->kick || !inbox->frames.empty(); });
        }
        if (inbox->stop) break;
      }
      // Cleared before stepping; Step reads the current state anyway.
      inbox->kick = false;
      frames.swap(inbox->frames);
      lk.unlock();
      Step(frames);
      frames.clear();
      lk.lock();
    }
  }

  // Earliest of the rx and tx deadlines, the head of the output queue and, while the transmitter
  // is idle, the first queued response; sendQueue needs the lock the caller holds.
  TimePoint NextWakeLocked() const {
    TimePoint t = std::min(tx.deadline, rx.deadline);
    if (!out.empty()) t = std::min(t, out.front().due);
    if (tx.phase == TxPhase::kIdle && !sendQueue.empty()) t = std::min(t, sendQueue.begin()->first);
    return t;
  }

  // Incoming frames go first so echoes and flow controls update state before timers fire; Pump
  // then sends what this step queued, and the handlers run last, on the worker thread without the
  // inbox lock.
  void Step(const std::vector<TLIBCANFD>& frames) {
    const TimePoint now = Clock::now();
    std::vector<Delivery> deliveries;
    for (const auto& f : frames) OnFrame(f, now, deliveries);
    RunTimers(now);
    StartDueResponse(now);
    Pump(now);
    if (receptionStarted) {
      receptionStarted = false;
      std::lock_guard hl(handlerMu);
      if (receptionHandler) receptionHandler();
    }
    if (!deliveries.empty()) Deliver(deliveries);
  }

  // handlerMu is held for the whole batch, so SetRequestHandler cannot swap the handler mid-batch;
  // requests are counted even when no handler is set.
  void Deliver(std::vector<Delivery>& deliveries) {
    std::lock_guard hl(handlerMu);
    for (auto& d : deliveries) {
      {
        std::lock_guard lk(inbox->mu);
        ++stats.requestsReceived;
        if (d.functional) ++stats.functionalRequests;
      }
      if (handler) handler(std::move(d.data), d.functional);
    }
  }

  void OnFrame(const TLIBCANFD& f, TimePoint now, std::vector<Delivery>& deliveries) {
    if (f.GetTX()) {
      OnEcho(f, now);
      return;
    }
    // A frame on funcId is a functional request; others here are physical.
    const bool functional = static_cast<uint32_t>(f.FIdentifier) == cfg.funcId;
    const uint32_t len = f.DataLength();
    if (len == 0) {
      Count(&IsoTpServerStats::invalidFrames, "frame without data bytes");
      return;
    }
    // The upper nibble of the first byte is the PCI type: 0 single, 1 first, 2 consecutive, 3 flow
    // control.
    const uint8_t type = f.FData[0] >> 4;
    if (functional && type != 0) {
      Count(&IsoTpServerStats::invalidFrames,
            "only single frames are accepted on the functional id, got PCI " + Hex(f.FData[0]));
      return;
    }
    switch (type) {
      case 0:
        OnSingleFrame(f, len, functional, deliveries);
        break;
      case 1:
        OnFirstFrame(f, len, now);
        break;
      case 2:
        OnConsecutiveFrame(f, len, now, deliveries);
        break;
      case 3:
        OnFlowControl(f, len, now);
        break;
      default:
        Count(&IsoTpServerStats::invalidFrames, "unknown PCI " + Hex(f.FData[0]));
        break;
    }
  }

  // ---- receive side ----

  void OnSingleFrame(const TLIBCANFD& f, uint32_t len, bool functional,
                     std::vector<Delivery>& deliveries) {
    uint32_t n = 0;
    uint32_t offset = 0;
    // Classic layout: the low nibble holds 1..7, e.g. PCI 0x03 gives three payload bytes from
    // FData[1].
    if (f.FDLC <= 8) {
      n = f.FData[0] & 0x0F;
      offset = 1;
      if (n == 0 || n > 7 || n + 1 > len) {
        Count(&IsoTpServerStats::invalidFrames, "single frame length " + std::to_string(n) +
                                                    " invalid for " + std::to_string(len) +
                                                    " data bytes");
        return;
      }
    } else {
      // Frames longer than 8 bytes carry the length in the escape byte, and only for
      // payloads that do not fit the short form.
      n = f.FData[1];
      offset = 2;
      // Example: 0x00 0x14 announces 20 bytes from FData[2], so the frame needs at least 22 data
      // bytes.
      if (f.FData[0] != 0x00 || n < 8 || n + 2 > len) {
        Count(&IsoTpServerStats::invalidFrames, "escape single frame " + Hex(f.FData[0]) + " " +
                                                    Hex(f.FData[1]) + " invalid for " +
                                                    std::to_string(len) + " data bytes");
        return;
      }
    }
    // A physical single frame ends a physical reception; functional requests form a
    // connection of their own and leave it alone.
    if (!functional && rx.phase != RxPhase::kIdle) {
      Count(&IsoTpServerStats::unexpectedPdu, "single frame aborted a segmented reception");
      ResetRx();
    }
    // Copies exactly the announced bytes; padding after them is ignored.
    deliveries.push_back(
        {std::vector<uint8_t>(f.FData + offset, f.FData + offset + n), functional});
  }

  void OnFirstFrame(const TLIBCANFD& f, uint32_t len, TimePoint now) {
    // A first frame must fill a whole classic frame, at least 8 data bytes.
    if (len < 8) {
      Count(&IsoTpServerStats::invalidFrames,
            "first frame with only " + std::to_string(len) + " data bytes");
      return;
    }
    // 12-bit length, e.g. 0x10 0x14 announces 20 bytes; 0 switches to the 32-bit length in bytes
    // 2..5, which must exceed 0xFFF.
    uint32_t total = (static_cast<uint32_t>(f.FData[0] & 0x0F) << 8) | f.FData[1];
    uint32_t header = 2;
    if (total == 0) {
      total = (static_cast<uint32_t>(f.FData[2]) << 24) |
              (static_cast<uint32_t>(f.FData[3]) << 16) | (static_cast<uint32_t>(f.FData[4]) << 8) |
              f.FData[5];
      header = 6;
      if (total <= 0xFFF) {
        Count(&IsoTpServerStats::invalidFrames,
              "escape first frame announces only " + std::to_string(total) + " bytes");
        return;
      }
    }
    // Capacity of a single frame as long as this one: with 8 bytes, totals up to 7 are rejected.
    const uint32_t sfCapacity = len > 8 ? len - 2 : 7;
    if (total <= sfCapacity) {
      Count(&IsoTpServerStats::invalidFrames,
            "first frame announces " + std::to_string(total) + " bytes, which fit a single frame");
      return;
    }
    if (rx.phase != RxPhase::kIdle) {
      Count(&IsoTpServerStats::unexpectedPdu, "first frame aborted a segmented reception");
      ResetRx();
    }
    const Faults fl = LoadFaults();
    // When silent, no flow control is sent and the reception is not started.
    if (fl.silent) return;
    // Answers with overflow (0x32) when the message exceeds maxMessage or the overflow fault is
    // on; the receiver stays idle.
    if (total > cfg.maxMessage || fl.fcOverflow) {
      if (total > cfg.maxMessage) {
        std::lock_guard lk(inbox->mu);
        AddErrorLocked("first frame announces " + std::to_string(total) + " bytes, buffer holds " +
                       std::to_string(cfg.maxMessage));
      }
      Count(&IsoTpServerStats::overflowsSent);
      EmitFlowControl(0x32, now);
      return;
    }
    // The payload bytes that follow the header in the first frame; reserve is bounded by the
    // maxMessage check above.
    rx.buf.assign(f.FData + header, f.FData + len);
    rx.buf.reserve(total);
    rx.expected = total;
    rx.rxDl = len;
    rx.nextSn = 1;
    rx.blockCount = 0;
    receptionStarted = true;
    // Example with count 3 and gap 100 ms: WAIT at 0, 100 and 200 ms from RunTimers, then
    // clear-to-send at 300 ms.
    if (fl.fcWaitCount > 0) {
      EmitFlowControl(0x31, now);
      rx.waitsSent = 1;
      rx.phase = RxPhase::kSendingWaits;
      rx.deadline = now + milliseconds(fl.fcWaitGapMs);
    } else {
      SendClearToSend(now);
    }
  }

  // N_Cr starts after the fault delay given to the flow control, so a delayed clear-to-send does
  // not time out the reception early.
  void SendClearToSend(TimePoint now) {
    const uint32_t delay = EmitFlowControl(0x30, now);
    rx.phase = RxPhase::kWaitCf;
    rx.deadline = now + milliseconds(delay) + milliseconds(cfg.nCrMs);
  }

  void OnConsecutiveFrame(const TLIBCANFD& f, uint32_t len, TimePoint now,
                          std::vector<Delivery>& deliveries) {
    if (rx.phase != RxPhase::kWaitCf) {
      Count(&IsoTpServerStats::unexpectedPdu, "consecutive frame without a reception waiting");
      return;
    }
    // Example: 20 bytes over classic CAN, 6 in the first frame, leaves 14, so two consecutive
    // frames of 7.
    const size_t remaining = rx.expected - rx.buf.size();
    const size_t chunk = std::min<size_t>(remaining, rx.rxDl - 1);
    if (len < chunk + 1) {
      Count(&IsoTpServerStats::invalidFrames, "consecutive frame with " + std::to_string(len) +
                                                  " data bytes, " + std::to_string(chunk + 1) +
                                                  " needed");
      return;
    }
    const uint8_t sn = f.FData[0] & 0x0F;
    // A wrong SN abandons the whole reception without any answer.
    if (sn != rx.nextSn) {
      Count(&IsoTpServerStats::wrongSn, "wrong sequence number " + std::to_string(sn) +
                                            ", expected " + std::to_string(rx.nextSn));
      ResetRx();
      return;
    }
    rx.nextSn = (rx.nextSn + 1) & 0x0F;
    rx.buf.insert(rx.buf.end(), f.FData + 1, f.FData + 1 + chunk);
    // A complete message is always delivered as physical.
    if (rx.buf.size() >= rx.expected) {
      deliveries.push_back({std::move(rx.buf), false});
      ResetRx();
      return;
    }
    ++rx.blockCount;
    // After blockSize consecutive frames the tester must get a new clear-to-send before sending
    // on.
    if (cfg.blockSize != 0 && rx.blockCount >= cfg.blockSize) {
      rx.blockCount = 0;
      SendClearToSend(now);
      return;
    }
    // N_Cr restarts with every consecutive frame.
    rx.deadline = now + milliseconds(cfg.nCrMs);
  }

  // waitsSent, blockCount and nextSn are set again by the next first frame.
  void ResetRx() {
    rx.phase = RxPhase::kIdle;
    rx.buf.clear();
    rx.expected = 0;
    rx.deadline = kNever;
  }

  // Queues a flow control frame; returns the fault delay it was given.
  uint32_t EmitFlowControl(uint8_t pci, TimePoint now) {
    // Silent sends no flow control at all and reports no delay.
    if (LoadFaults().silent) return 0;
    const bool cts = pci == 0x30;
    // Only clear-to-send carries our block size and STmin; WAIT and overflow send zeros.
    const uint8_t bytes[3] = {pci, cts ? cfg.blockSize : uint8_t{0}, cts ? cfg.stMin : uint8_t{0}};
    return Emit(MakeFrame(bytes, 3), OutKind::kFlowControl, 0, now);
  }

  // ---- transmit side ----

  void StartDueResponse(TimePoint now) {
    // One response at a time; the multimap yields the earliest due entry, and equal due times keep
    // the order they were queued in.
    if (tx.phase != TxPhase::kIdle) return;
    std::vector<uint8_t> msg;
    bool silent = false;
    {
      std::lock_guard lk(inbox->mu);
      if (sendQueue.empty() || sendQueue.begin()->first > now) return;
      msg = std::move(sendQueue.begin()->second);
      sendQueue.erase(sendQueue.begin());
      // A silent server still consumes the queued response and counts it as suppressed.
      silent = faults.silent;
      if (silent) ++stats.responsesSuppressed;
    }
    if (silent) return;
    tx = Tx{};
    // A fresh generation makes echoes and queued frames of earlier responses no longer match.
    tx.gen = ++txGen;
    tx.msg = std::move(msg);
    const size_t n = tx.msg.size();
    uint8_t bytes[64];
    size_t used = 0;
    // Short form up to 7 bytes; the escape form with the length in byte 1 applies only when sfMax
    // exceeds 7, i.e. with frames longer than 8 bytes.
    if (n <= sfMax) {
      if (n <= 7) {
        bytes[0] = static_cast<uint8_t>(n);
        used = 1;
      } else {
        bytes[0] = 0x00;
        bytes[1] = static_cast<uint8_t>(n);
        used = 2;
      }
      std::memcpy(bytes + used, tx.msg.data(), n);
      used += n;
      tx.offset = n;
      tx.next = Next::kDone;
    } else {
      // Example: 300 bytes gives 0x11 0x2C; above 0xFFF the length goes big-endian into bytes
      // 2..5.
      if (n <= 0xFFF) {
        bytes[0] = static_cast<uint8_t>(0x10 | (n >> 8));
        bytes[1] = static_cast<uint8_t>(n);
        used = 2;
      } else {
        bytes[0] = 0x10;
        bytes[1] = 0x00;
        for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
        used = 6;
      }
      // The first frame is filled completely, e.g. 8 - 2 = 6 payload bytes on classic CAN; n
      // exceeds sfMax, which is at least chunk.
      const size_t chunk = txDl - used;
      std::memcpy(bytes + used, tx.msg.data(), chunk);
      used += chunk;
      tx.offset = chunk;
      tx.next = Next::kWaitFc;
    }
    SendData(bytes, used, now);
  }

  // Every data frame waits for its echo; N_As runs from now plus the fault delay.
  void SendData(const uint8_t* bytes, size_t n, TimePoint now) {
    const uint32_t delay = Emit(MakeFrame(bytes, n), OutKind::kData, tx.gen, now);
    tx.phase = TxPhase::kAwaitEcho;
    tx.deadline = now + milliseconds(delay) + milliseconds(cfg.nAsMs);
  }

  void SendNextConsecutiveFrame(TimePoint now) {
    // k counts consecutive frames from 1 in this transmission, so the SN is k mod 16 and the first
    // one carries 1; the wrong-SN fault adds one.
    const uint32_t k = ++tx.cfCount;
    uint8_t sn = k & 0x0F;
    if (TakeCfFault(&Faults::wrongSnCf, k)) sn = (sn + 1) & 0x0F;
    const size_t chunk = std::min<size_t>(txDl - 1, tx.msg.size() - tx.offset);
    uint8_t bytes[64];
    bytes[0] = static_cast<uint8_t>(0x20 | sn);
    std::memcpy(bytes + 1, tx.msg.data() + tx.offset, chunk);
    tx.offset += chunk;
    ++tx.blockCount;
    // The next step is decided now and carried out by AfterConfirm once the echo arrives.
    if (tx.offset >= tx.msg.size()) {
      tx.next = Next::kDone;
    } else if (tx.bs != 0 && tx.blockCount >= tx.bs) {
      tx.next = Next::kWaitFc;
    } else {
      tx.next = Next::kNextCf;
    }
    // The frame is built but never sent; AfterConfirm proceeds as if it had been echoed, so the
    // tester sees a gap in the sequence.
    if (TakeCfFault(&Faults::dropCf, k)) {
      Count(&IsoTpServerStats::framesDropped);
      AfterConfirm(now);
      return;
    }
    SendData(bytes, chunk + 1, now);
  }

  // The frame the transmit side waited for is out (or was swallowed on purpose).
  void AfterConfirm(TimePoint now) {
    switch (tx.next) {
      case Next::kDone: {
        std::lock_guard lk(inbox->mu);
        ++stats.responsesSent;
        // Back to idle, which lets StartDueResponse begin the next queued response.
        tx = Tx{};
        break;
      }
      case Next::kWaitFc:
        tx.phase = TxPhase::kWaitFc;
        tx.blockCount = 0;
        tx.deadline = now + milliseconds(cfg.nBsMs);
        break;
      case Next::kNextCf:
        tx.phase = TxPhase::kWaitCfTime;
        // RunTimers sends the next consecutive frame when this deadline passes.
        tx.deadline = now + tx.stMin;
        break;
    }
  }

  // Drops this response's data frames still queued but keeps flow controls of the receive side;
  // echoes of frames already on the bus are then ignored by OnEcho.
  void AbortTx(uint64_t IsoTpServerStats::*cause, const std::string& why) {
    {
      std::lock_guard lk(inbox->mu);
      ++(stats.*cause);
      ++stats.responsesAborted;
      AddErrorLocked(why);
    }
    const uint64_t gen = tx.gen;
    std::erase_if(out,
                  [gen](const Outgoing& o) { return o.kind == OutKind::kData && o.gen == gen; });
    tx = Tx{};
  }

  void OnFlowControl(const TLIBCANFD& f, uint32_t len, TimePoint now) {
    if (len < 3) {
      Count(&IsoTpServerStats::invalidFrames, "flow control shorter than 3 bytes");
      return;
    }
    if (tx.phase != TxPhase::kWaitFc) {
      Count(&IsoTpServerStats::unexpectedPdu, "flow control while not waiting for one");
      return;
    }
    // The low nibble is the flow status: 0 continue, 1 wait, 2 overflow.
    switch (f.FData[0] & 0x0F) {
      case 0:
        // Block size 0 from the tester means all remaining frames go without further flow control.
        tx.bs = f.FData[1];
        tx.stMin = DecodeStMin(f.FData[2]);
        tx.blockCount = 0;
        // The first frame after a flow control may go at once.
        tx.phase = TxPhase::kWaitCfTime;
        tx.deadline = now;
        break;
      case 1:
        Count(&IsoTpServerStats::waitsReceived);
        // Each WAIT restarts N_Bs; the number of WAITs is not limited here.
        tx.deadline = now + milliseconds(cfg.nBsMs);
        break;
      case 2:
        AbortTx(&IsoTpServerStats::overflowsReceived, "tester answered with flow control overflow");
        break;
      default:
        AbortTx(&IsoTpServerStats::invalidFlowStatus,
                "flow control with reserved flow status " + Hex(f.FData[0]));
        break;
    }
  }

  // Channel is not compared; OnBusFrame already filtered by channel.
  static bool SameFrame(const TLIBCANFD& a, const TLIBCANFD& b) {
    return a.FDLC == b.FDLC && a.FIdentifier == b.FIdentifier &&
           std::memcmp(a.FData, b.FData, a.DataLength()) == 0;
  }

  // Echoes come back in the order we handed frames to the bus; one that matches no
  // frame in flight is reported and ignored.
  void OnEcho(const TLIBCANFD& f, TimePoint now) {
    const auto it = std::find_if(inflight.begin(), inflight.end(),
                                 [&f](const InFlight& i) { return SameFrame(i.frame, f); });
    if (it == inflight.end()) {
      Count(&IsoTpServerStats::invalidFrames, "echo of a frame not sent: " + f.ToString());
      return;
    }
    const InFlight done = *it;
    // Entries queued before the match are discarded too, as their echoes are taken as lost.
    inflight.erase(inflight.begin(), it + 1);
    // Echoes of flow controls or of an aborted response only clear the in-flight list.
    if (done.kind != OutKind::kData || done.gen != tx.gen || tx.phase != TxPhase::kAwaitEcho)
      return;
    if (f.GetError()) {
      AbortTx(&IsoTpServerStats::timeoutsAs, "bus reported a failed transmission: " + f.ToString());
      return;
    }
    AfterConfirm(now);
  }

  // ---- timers and output ----

  void RunTimers(TimePoint now) {
    if (rx.deadline <= now) {
      if (rx.phase == RxPhase::kWaitCf) {
        Count(&IsoTpServerStats::timeoutsCr,
              "no consecutive frame within N_Cr (" + std::to_string(cfg.nCrMs) + " ms)");
        ResetRx();
      } else if (rx.phase == RxPhase::kSendingWaits) {
        const Faults fl = LoadFaults();
        if (rx.waitsSent < fl.fcWaitCount) {
          EmitFlowControl(0x31, now);
          ++rx.waitsSent;
          rx.deadline = now + milliseconds(fl.fcWaitGapMs);
        } else {
          SendClearToSend(now);
        }
      }
    }
    // An idle transmitter has deadline kNever, so only active phases reach this switch.
    if (tx.deadline <= now) {
      switch (tx.phase) {
        case TxPhase::kAwaitEcho:
          AbortTx(&IsoTpServerStats::timeoutsAs,
                  "own frame not confirmed within N_As (" + std::to_string(cfg.nAsMs) + " ms)");
          break;
        case TxPhase::kWaitFc:
          AbortTx(&IsoTpServerStats::timeoutsBs,
                  "no flow control within N_Bs (" + std::to_string(cfg.nBsMs) + " ms)");
          break;
        case TxPhase::kWaitCfTime:
          SendNextConsecutiveFrame(now);
          break;
        case TxPhase::kIdle:
          break;
      }
    }
  }

  // Classic frames, and FD frames of at most 8 bytes, always use DLC 8; the rest is filled with
  // padByte, e.g. a 3-byte flow control becomes PCI, BS, STmin and five pad bytes.
  TLIBCANFD MakeFrame(const uint8_t* bytes, size_t n) const {
    TLIBCANFD f{};
    f.FIdxChn = static_cast<uint8_t>(cfg.channel);
    f.SetStd(!cfg.extendedIds);
    f.FIdentifier = static_cast<int32_t>(cfg.txId);
    f.SetIsFD(cfg.canFd);
    f.SetIsBRS(cfg.canFd && cfg.brs);
    f.FDLC = cfg.canFd && n > 8 ? LengthToDLC(static_cast<uint32_t>(n)) : 8;
    std::memset(f.FData, cfg.padByte, DLCToLength(f.FDLC));
    std::memcpy(f.FData, bytes, n);
    return f;
  }

  // Queues a frame behind the configured fault delay; returns that delay.
  uint32_t Emit(const TLIBCANFD& frame, OutKind kind, uint64_t gen, TimePoint now) {
    const uint32_t delay = LoadFaults().delayMs;
    out.push_back({frame, kind, gen, now + milliseconds(delay)});
    return delay;
  }

  // Hands due frames to the bus in order. A refused frame is retried every 1 ms
  // for N_As, then dropped.
  void Pump(TimePoint now) {
    // Frames leave strictly in order: a refused head blocks everything behind it until sent or
    // dropped.
    while (!out.empty() && out.front().due <= now) {
      Outgoing& o = out.front();
      if (o.firstTry == kNever) o.firstTry = now;
      if (node->Transmit(o.frame)) {
        std::lock_guard lk(inbox->mu);
        ++stats.framesSent;
        if (o.kind == OutKind::kFlowControl) {
          ++stats.flowControlsSent;
          stats.lastFlowControl = {o.frame.FData[0], o.frame.FData[1], o.frame.FData[2]};
        }
        // Kept so OnEcho can match the echo against it.
        inflight.push_back({o.frame, o.kind, o.gen});
        out.pop_front();
        continue;
      }
      // Example with nAsMs 70: the frame is retried about every millisecond and dropped once 70 ms
      // have passed since the first try.
      if (now - o.firstTry >= milliseconds(cfg.nAsMs)) {
        const Outgoing lost = o;
        out.pop_front();
        // Losing a data frame of the active response aborts it; any other loss is only counted and
        // logged.
        if (lost.kind == OutKind::kData && lost.gen == tx.gen && tx.phase != TxPhase::kIdle) {
          AbortTx(&IsoTpServerStats::timeoutsAs, "bus refused frame: " + lost.frame.ToString());
        } else {
          Count(&IsoTpServerStats::timeoutsAs, "bus refused frame: " + lost.frame.ToString());
        }
        continue;
      }
      o.due = now + kRetryDelay;
      break;
    }
  }

  lomhost::VirtualCanBus& bus;
  const IsoTpServerConfig cfg;
  uint32_t txDl = 8;   // bytes in a full frame of ours
  uint32_t sfMax = 7;  // largest single-frame payload we send

  // Shared with the bus callback, which may outlive Impl.
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<lomhost::VirtualCanBus::Node> node;
  std::thread worker;

  std::mutex handlerMu;
  RequestHandler handler;  // guarded by handlerMu
  ReceptionHandler receptionHandler;  // guarded by handlerMu
  bool receptionStarted = false;  // worker thread only: a first frame came in this step

  // Guarded by inbox->mu.
  std::multimap<TimePoint, std::vector<uint8_t>> sendQueue;
  Faults faults;
  IsoTpServerStats stats;
  std::deque<std::string> errors;

  // Worker thread only (read by NextWakeLocked, which the worker itself calls).
  Tx tx;
  Rx rx;
  // Starts at 0 so the first response gets generation 1; an idle Tx{} has generation 0.
  uint64_t txGen = 0;
  std::deque<Outgoing> out;
  std::deque<InFlight> inflight;
};

// Throws std::invalid_argument before anything starts when the configuration is rejected; after
// Start the handler may be called from the worker thread.
IsoTpServer::IsoTpServer(lomhost::VirtualCanBus& bus, const IsoTpServerConfig& config,
                         RequestHandler handler) {
  const std::string error = ValidateConfig(config, bus.ChannelCount());
  if (!error.empty()) throw std::invalid_argument("ISO-TP server configuration: " + error);
  impl_ = std::make_unique<Impl>(bus, config, std::move(handler));
  impl_->Start();
}

// After Stop returns the worker has exited, so no handler runs during destruction.
IsoTpServer::~IsoTpServer() {
  impl_->Stop();
}

// Returns an empty string when valid, otherwise the first problem found, checked in the order
// below.
std::string IsoTpServer::ValidateConfig(const IsoTpServerConfig& c, int channelCount) {
  if (c.channel < 0 || c.channel >= channelCount) {
    return "channel " + std::to_string(c.channel) + " does not exist (bus has " +
           std::to_string(channelCount) + ")";
  }
  // 0x7FF for 11-bit and 0x1FFFFFFF for 29-bit identifiers.
  const uint32_t maxId = c.extendedIds ? 0x1FFFFFFF : 0x7FF;
  for (const auto& [name, id] :
       {std::pair{"rxId", c.rxId}, std::pair{"funcId", c.funcId}, std::pair{"txId", c.txId}}) {
    if (id > maxId) {
      return std::string(name) + " " + Hex(id) + " exceeds the " + (c.extendedIds ? "29" : "11") +
             "-bit range";
    }
  }
  if (c.txId == c.rxId || c.txId == c.funcId) return "txId must differ from rxId and funcId";
  if (c.rxId == c.funcId) return "rxId and funcId must differ";
  // Classic CAN allows only DLC 8; CAN FD allows 8..15.
  if (c.canFd ? (c.txDlc < 8 || c.txDlc > 15) : c.txDlc != 8) {
    return "txDlc " + std::to_string(c.txDlc) + " invalid (8 on classic CAN, 8..15 on CAN FD)";
  }
  if (c.brs && !c.canFd) return "bit-rate switch needs CAN FD";
  if (!ValidStMin(c.stMin)) return "stMin " + Hex(c.stMin) + " is a reserved value";
  if (c.nCrMs == 0 || c.nBsMs == 0 || c.nAsMs == 0) return "timeouts must be at least 1 ms";
  if (c.maxMessage == 0 || c.maxMessage > kLargestBuffer) {
    return "maxMessage " + std::to_string(c.maxMessage) + " outside 1.." +
           std::to_string(kLargestBuffer);
  }
  return {};
}

const IsoTpServerConfig& IsoTpServer::Config() const {
  return impl_->cfg;
}

void IsoTpServer::SetRequestHandler(RequestHandler handler) {
  std::lock_guard hl(impl_->handlerMu);
  impl_->handler = std::move(handler);
}

void IsoTpServer::SetReceptionHandler(ReceptionHandler handler) {
  std::lock_guard hl(impl_->handlerMu);
  impl_->receptionHandler = std::move(handler);
}

bool IsoTpServer::Send(std::vector<uint8_t> data) {
  return SendAfter(0, std::move(data));
}

// Rejects empty data and data over kMaxResponseLength and logs why; otherwise queues it due
// delayMs from now and wakes the worker.
bool IsoTpServer::SendAfter(uint32_t delayMs, std::vector<uint8_t> data) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.inbox->mu);
    if (data.empty() || data.size() > kMaxResponseLength) {
      m.AddErrorLocked("response of " + std::to_string(data.size()) + " bytes rejected (1.." +
                       std::to_string(kMaxResponseLength) + ")");
      return false;
    }
    m.sendQueue.emplace(Clock::now() + milliseconds(delayMs), std::move(data));
    m.inbox->kick = true;
  }
  m.inbox->cv.notify_one();
  return true;
}

// Fires once, in whichever transmission next reaches consecutive frame k; 0 disarms.
void IsoTpServer::DropConsecutiveFrame(uint32_t k) {
  {
    std::lock_guard lk(impl_->inbox->mu);
    impl_->faults.dropCf = k;
  }
  impl_->Kick();
}

// Like DropConsecutiveFrame, but the frame is sent with its SN one higher.
void IsoTpServer::CorruptSequenceNumber(uint32_t k) {
  {
    std::lock_guard lk(impl_->inbox->mu);
    impl_->faults.wrongSnCf = k;
  }
  impl_->Kick();
}

// Count 0 turns the WAIT frames off; the settings apply to first frames arriving afterwards.
void IsoTpServer::SetFlowControlWait(uint32_t count, uint32_t gapMs) {
  {
    std::lock_guard lk(impl_->inbox->mu);
    impl_->faults.fcWaitCount = count;
    impl_->faults.fcWaitGapMs = gapMs;
  }
  impl_->Kick();
}

// While on, every first frame gets an overflow answer.
void IsoTpServer::SetFlowControlOverflow(bool on) {
  {
    std::lock_guard lk(impl_->inbox->mu);
    impl_->faults.fcOverflow = on;
  }
  impl_->Kick();
}

// While on, no flow control is sent and due responses are discarded and counted as suppressed.
void IsoTpServer::SetSilent(bool on) {
  {
    std::lock_guard lk(impl_->inbox->mu);
    impl_->faults.silent = on;
  }
  impl_->Kick();
}

// Applies to every frame queued from now on, data and flow control alike.
void IsoTpServer::SetFrameDelay(uint32_t ms) {
  {
    std::lock_guard lk(impl_->inbox->mu);
    impl_->faults.delayMs = ms;
  }
  impl_->Kick();
}

// Also disarms pending one-shot frame faults.
void IsoTpServer::ClearFaults() {
  {
    std::lock_guard lk(impl_->inbox->mu);
    impl_->faults = Impl::Faults{};
  }
  impl_->Kick();
}

// A copy taken under the lock, consistent at one instant.
IsoTpServerStats IsoTpServer::Stats() const {
  std::lock_guard lk(impl_->inbox->mu);
  return impl_->stats;
}

void IsoTpServer::ResetStats() {
  std::lock_guard lk(impl_->inbox->mu);
  impl_->stats = IsoTpServerStats{};
}

// Oldest first, at most 256 lines.
std::vector<std::string> IsoTpServer::Errors() const {
  std::lock_guard lk(impl_->inbox->mu);
  return {impl_->errors.begin(), impl_->errors.end()};
}

}  // namespace ecusim
