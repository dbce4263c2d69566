// Shared fixture pieces for the ISO-TP engine tests: a host on a virtual bus, a
// raw peer node that records and injects frames, and a completion recorder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "transport/IsoTpRegistry.h"

namespace isotp_test {

// One completion report as a listener saw it. The payload is copied into data, so the report stays
// readable after the callback returns.
struct Report {
  int32_t handle;
  int32_t channel;
  int32_t id;
  uint64_t timeUs;
  std::vector<uint8_t> data;
  ISO_TP_RESAULT result;
};

// Listener of an engine: records every transmit and receive report.
class Recorder {
 public:
  // Both entry points drop their third and fourth arguments. They store the rest through Add:
  // transmit reports go to tx_ and receive reports to rx_.
  void OnTx(int32_t h, int32_t c, uint8_t, int32_t, int32_t id, uint64_t t, const uint8_t* p,
            uint32_t n, ISO_TP_RESAULT r) {
    Add(tx_, h, c, id, t, p, n, r);
  }
  void OnRx(int32_t h, int32_t c, uint8_t, int32_t, int32_t id, uint64_t t, const uint8_t* p,
            uint32_t n, ISO_TP_RESAULT r) {
    Add(rx_, h, c, id, t, p, n, r);
  }
  // Registers both listeners on engine AHandle. Storing the handle is what lets the destructor
  // unregister; a recorder that was never attached keeps -1 and skips that step.
  void Attach(int32_t AHandle) {
    handle_ = AHandle;
    iso_can_tp_register_tx_completed_recall_internal(
        AHandle, MakeTranslateCompletedListener<Recorder, &Recorder::OnTx>(this));
    iso_can_tp_register_rx_completed_recall_internal(
        AHandle, MakeTranslateCompletedListener<Recorder, &Recorder::OnRx>(this));
  }
  // Unregistering waits for a report being dispatched, so none reaches a dead recorder.
  ~Recorder() {
    if (handle_ < 0) return;
    iso_can_tp_unregister_tx_completed_recall_internal(
        handle_, MakeTranslateCompletedListener<Recorder, &Recorder::OnTx>(this));
    iso_can_tp_unregister_rx_completed_recall_internal(
        handle_, MakeTranslateCompletedListener<Recorder, &Recorder::OnRx>(this));
  }
  // Waits until at least n reports of the kind exist; returns a copy.
  std::vector<Report> WaitTx(size_t n, int ms = 5000) { return Wait(tx_, n, ms); }
  std::vector<Report> WaitRx(size_t n, int ms = 5000) { return Wait(rx_, n, ms); }
  // Snapshots taken without waiting. They are copied under the lock, so the caller can read them
  // while callbacks keep appending.
  std::vector<Report> Tx() {
    std::lock_guard<std::mutex> g(mu_);
    return tx_;
  }
  std::vector<Report> Rx() {
    std::lock_guard<std::mutex> g(mu_);
    return rx_;
  }

 private:
  // Runs on whichever thread dispatches the report. It copies n bytes from p, then wakes every
  // waiter so that both WaitTx and WaitRx re-check their counts.
  void Add(std::vector<Report>& v, int32_t h, int32_t c, int32_t id, uint64_t t,
           const uint8_t* p, uint32_t n, ISO_TP_RESAULT r) {
    std::lock_guard<std::mutex> g(mu_);
    v.push_back({h, c, id, t, std::vector<uint8_t>(p, p + n), r});
    cv_.notify_all();
  }
  // wait_for with a predicate also returns on timeout, so the result may hold fewer than n
  // reports; callers check the size themselves.
  std::vector<Report> Wait(std::vector<Report>& v, size_t n, int ms) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return v.size() >= n; });
    return v;
  }
  // -1 means not attached to any engine.
  int32_t handle_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> tx_, rx_;
};

// A raw node on the bus standing for the ECU: records what the tester sends and
// runs an optional reaction on the bus thread for each frame.
class Peer {
 public:
  using Reaction = std::function<void(const TLIBCANFD&, Peer&)>;
  // The bus calls OnFrame for the frames it carries, including this node's own transmissions, and
  // the callback captures this.
  explicit Peer(lomhost::VirtualCanBus& ABus) {
    node_ = ABus.Attach("peer", [this](const TLIBCANFD& f) { OnFrame(f); });
  }
  // The node is detached here because the bus callback refers to this object.
  ~Peer() { node_->Detach(); }
  void SetReaction(Reaction r) {
    std::lock_guard<std::mutex> g(mu_);
    reaction_ = std::move(r);
  }
  // By default this sends a classic, standard-id data frame on channel 0 with DLC 8. For FD with
  // dlc 0, the DLC comes from LengthToDLC of the payload size. Bytes past data stay zero because f
  // is value-initialised, so Send(0x7E8, {0x30, 0, 0}) gives DLC 8 with bytes 3..7 zero.
  bool Send(uint32_t id, std::vector<uint8_t> data, bool fd = false, uint8_t dlc = 0,
            int channel = 0, bool remote = false, bool extended = false) {
    TLIBCANFD f{};
    f.FIdxChn = static_cast<uint8_t>(channel);
    f.FIdentifier = static_cast<int32_t>(id);
    f.SetStd(!extended);
    f.SetData(!remote);
    f.SetIsFD(fd);
    if (dlc == 0) dlc = fd ? LengthToDLC(static_cast<uint32_t>(data.size())) : 8;
    f.FDLC = dlc;
    std::copy(data.begin(), data.end(), f.FData);
    return node_->Transmit(f);
  }
  // Frames from other nodes (the tester), in bus order.
  std::vector<TLIBCANFD> Frames() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }
  std::vector<TLIBCANFD> WaitFrames(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames_.size() >= n; });
    return frames_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    frames_.clear();
  }

 private:
  // Frames with the TX flag are this node's echo of its own Send and are neither recorded nor
  // reacted to. The reaction is copied under the lock but run after the lock is released, so it
  // may call Send, Frames or SetReaction on this peer without blocking on mu_.
  void OnFrame(const TLIBCANFD& f) {
    if (f.GetTX()) return;  // own echo
    Reaction r;
    {
      std::lock_guard<std::mutex> g(mu_);
      frames_.push_back(f);
      r = reaction_;
      cv_.notify_all();
    }
    if (r) r(f, *this);
  }
  std::shared_ptr<lomhost::VirtualCanBus::Node> node_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TLIBCANFD> frames_;
  Reaction reaction_;
};

// Byte i is i*7 + seed + i/256, truncated to 8 bits. The i>>8 term shifts each 256-byte block so
// the blocks differ: i=0 gives 0 and i=256 gives 1792+1, which truncates to 1. Without a seed the
// first bytes are 0, 7, 14, 21.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return v;
}

// Returns the payload up to DataLength() of the frame, padding included.
inline std::vector<uint8_t> Bytes(const TLIBCANFD& f) {
  return std::vector<uint8_t>(f.FData, f.FData + f.DataLength());
}

// Host installed for the test, with captured log lines.
class HostFixture : public ::testing::Test {
 protected:
  // Installs host_ as the process host and captures each log line as "level:text".
  void SetUp() override {
    SetLomHost(&host_);
    sink_ = host_.AddLogSink([this](const std::string& t, int32_t l) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_.push_back(std::to_string(l) + ":" + t);
    });
  }
  // All engines are deleted while the host is still installed and the sink still attached; only
  // then is the host cleared.
  void TearDown() override {
    iso_can_tp_delete_all();
    host_.RemoveLogSink(sink_);
    SetLomHost(nullptr);
  }
  // Matches a substring against every captured line, so the "level:" prefix does not get in the
  // way.
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> g(log_mu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Tester defaults: requests on 0x7E0, responses on 0x7E8 and functional requests on 0x7DF, all
  // on channel 0. N_As, N_Ar and N_Bs are 3000, N_Cr is 1000 and padding is 0xAA; tests override
  // single fields.
  static TCAN_ISO_TP_Init_Para DefaultInit(bool fd = false, uint8_t dlc = 8) {
    TCAN_ISO_TP_Init_Para p{};
    p.tx_id = CreateCANMsgID(0x7E0, true, fd, true);
    p.rx_id = CreateCANMsgID(0x7E8, true, fd, true);
    p.function_id = CreateCANMsgID(0x7DF, true, fd, true);
    p.FCANChannel = 0;
    p.FIsValid = 1;
    p.FSupportCANFD = fd ? 1 : 0;
    p.TX_DLC = dlc;
    p.N_As = p.N_Ar = p.N_Bs = 3000;
    p.N_Cr = 1000;
    p.frame_pad = 0xAA;
    return p;
  }
  // Uses EXPECT, so a failed create records a failure and still returns h as iso_can_tp_create
  // left it, starting from -1. When rec is given, it is attached to the new handle.
  int32_t Create(TCAN_ISO_TP_Init_Para p, Recorder* rec) {
    int32_t h = -1;
    EXPECT_EQ(iso_can_tp_create(&h, &p), 0);
    if (rec != nullptr) rec->Attach(h);
    return h;
  }

  lomhost::HostServices host_{4};
  int sink_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace isotp_test
