// The host's LIN master: the LIN services of the plug-in on the virtual LIN bus.
//
// Per channel it keeps the set-up state (started, node function type, schedule
// tables cleared, transport parameters) and runs one diagnostic exchange at a
// time: the request goes out as master request frames (0x3C), each after the
// request interval; then the master sends slave-response headers (0x3D), each
// after the response interval, until the final answer is complete.
//
// Polling: before the first frame of an answer the slave may still be working,
// so unanswered headers are repeated (at least 1 ms apart) until the exchange's
// time limit. Once a segmented answer has begun, at most "retry" unanswered
// headers in a row are tolerated; one more ends the exchange with
// lin_tp_no_response. Response-pending answers to the request's service (7F SID
// 78) go to the receive callback and the master keeps polling for the final
// answer, each time for the exchange's time limit again, within the channel's
// response-pending policy. Negative responses to another service go to the
// receive callback and are not taken as the answer.
//
// Real time: intervals are slept, so tests configure small ones.
//
// Stopping a channel, or destroying the master, ends a running exchange within
// a few milliseconds (lin_tp_channel_not_started); the destructor waits for the
// exchanges that run, and no new one may start once it has begun.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/LinServices.h"
#include "lomhost/services/VirtualLinBus.h"
#include "transport/ResponsePending.h"

namespace lomhost {

struct LinTpParams {
  uint16_t reqIntervalMs = 30;
  uint16_t resIntervalMs = 30;
  uint16_t retry = 1;
  bool operator==(const LinTpParams&) const = default;
};

// Set-up state of one channel, as the set-up calls left it.
struct LinChannelState {
  bool started = false;
  int32_t nodeFunctionType = lin_node_master;
  bool scheduleTablesCleared = false;
  uint32_t startCalls = 0;
  uint32_t stopCalls = 0;
  uint32_t clearScheduleCalls = 0;
  uint32_t nodeFunctionTypeCalls = 0;
  uint32_t defaultParaCalls = 0;
  uint32_t specialParaCalls = 0;
  LinTpParams defaults;
  std::optional<LinTpParams> special;  // armed for the next exchange
  LinTpParams lastUsed;                // parameters of the last exchange
  TResponsePendingPolicy pendingPolicy;
  uint32_t exchanges = 0;              // exchanges that got the channel
};

class LinMaster final : public TLINServices {
 public:
  explicit LinMaster(VirtualLinBus& ABus);
  ~LinMaster() override;
  LinMaster(const LinMaster&) = delete;
  LinMaster& operator=(const LinMaster&) = delete;

  int32_t lomlin_start_lin_channel(int32_t AChannel) override;
  int32_t lomlin_stop_lin_channel(int32_t AChannel) override;
  int32_t lomlin_set_node_functiontype(int32_t AChannel, int32_t AType) override;
  int32_t lomlin_clear_schedule_tables(int32_t AChannel) override;
  int32_t lomtp_lin_tp_para_default(int32_t AChannel, uint16_t AReqIntervalMs,
                                    uint16_t AResIntervalMs, uint16_t ARetry) override;
  int32_t lomtp_lin_tp_para_special(int32_t AChannel, uint16_t AReqIntervalMs,
                                    uint16_t AResIntervalMs, uint16_t ARetry) override;
  int32_t lomtp_lin_tp_pending_policy(int32_t AChannel, int32_t AMaxPending,
                                      int32_t ATotalMs) override;
  int32_t lomtp_lin_master_tranceive_sync_with_recall(int32_t AChannel, uint8_t ANad,
                                                      const uint8_t* AReq, int32_t AReqLen,
                                                      uint8_t* ANadOut, uint8_t* AResp,
                                                      int32_t* ARespLen, int32_t ATimeoutMs,
                                                      TLINTransceiveRecall ATxRecall,
                                                      TLINTransceiveRecall ARxRecall) override;

  // Copy of a channel's state (a default state for a channel that does not exist).
  LinChannelState State(int32_t AChannel) const;
  VirtualLinBus& Bus() { return bus_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Channel {
    mutable std::mutex stateMu;
    LinChannelState state;  // guarded by stateMu
    // One exchange at a time: busy is set by the exchange that owns the channel.
    std::mutex busyMu;
    std::condition_variable busyCv;
    bool busy = false;              // guarded by busyMu
    Clock::time_point lastFrame{};  // used only by the exchange that owns the channel
  };
  struct Exchange;

  Channel* Find(int32_t AChannel) const;
  int32_t SendRequest(Exchange& AEx);
  int32_t ReceiveResponse(Exchange& AEx);
  // Sleeps until AGap after the channel's last frame: 0, lin_tp_timeout when
  // that is past the deadline (nothing slept), lin_tp_channel_not_started when
  // the channel is stopped or the master closes meanwhile.
  int32_t Pace(Exchange& AEx, std::chrono::milliseconds AGap);
  bool Started(Channel& AChannel) const;

  VirtualLinBus& bus_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::atomic<bool> closing_{false};
};

}  // namespace lomhost
