// LIN services of the host: master set-up of a LIN channel and one synchronous
// diagnostic exchange with a slave node (master request frame 0x3C, slave
// response frame 0x3D, addressed by the slave's NAD).
//
// Reached through THostServices::LinServices(); null when the host has no LIN.
#pragma once

#include <cstdint>

#include "host/LomTypes.h"

// Result codes of the LIN services (0 = success). They are the host's own and
// reach the UDS client's caller unchanged.
// The channel is stopped (never started, or stopped during the exchange).
constexpr ISO_TP_RESAULT lin_tp_channel_not_started = 1;
// The slave stopped answering in the middle of a segmented response: more
// slave-response headers in a row went unanswered than the retry setting allows.
constexpr ISO_TP_RESAULT lin_tp_no_response = 2;
// The response is longer than the caller's buffer.
constexpr ISO_TP_RESAULT lin_tp_response_too_long = 3;
// The slave sent a frame with an invalid PCI: a consecutive frame where a first
// or single frame belongs, a wrong sequence number, a length out of range.
constexpr ISO_TP_RESAULT lin_tp_bad_pci = 4;
// A response frame carried another NAD than the one addressed.
constexpr ISO_TP_RESAULT lin_tp_nad_mismatch = 5;
// The exchange did not complete within its time limit (also: no slave ever
// answered, or another exchange held the channel for the whole limit).
constexpr ISO_TP_RESAULT lin_tp_timeout = 6;
// No such LIN channel.
constexpr ISO_TP_RESAULT lin_tp_invalid_channel = 7;
// A null pointer, a request of 0 or more than 4095 bytes, a time limit <= 0 or
// an unknown node function type.
constexpr ISO_TP_RESAULT lin_tp_invalid_argument = 8;
// The channel's node is configured as a slave and cannot run a master exchange.
constexpr ISO_TP_RESAULT lin_tp_not_master = 9;

// Bus kind reported in the byte argument of the completion callbacks.
constexpr uint8_t lin_bus_kind = 2;
// Node function types of lomlin_set_node_functiontype.
constexpr int32_t lin_node_master = 0;
constexpr int32_t lin_node_slave = 1;
// NADs with a meaning of their own: functional request, and wildcard (any
// slave answers; the answering NAD is reported back).
constexpr uint8_t lin_nad_functional = 0x7E;
constexpr uint8_t lin_nad_wildcard = 0x7F;
// Longest diagnostic message a LIN first frame can announce.
constexpr int32_t lin_tp_max_message = 4095;

// Completion callback of a LIN exchange, a method of an object:
// (handle = channel, channel, bus kind 2, source address, target address,
// time stamp µs, payload, length, result). On transmission the source is 0 (the
// master) and the target the NAD; on reception the source is the answering NAD
// and the target 0. The payload pointer is valid only during the call. The type
// is the transports' completion listener type.
using TLINTransceiveRecallFn = void(LOM_STDCALL*)(void* AObj, int32_t AHandle, int32_t AChannel,
                                                  uint8_t AByte, int32_t AAddr1, int32_t AAddr2,
                                                  uint64_t ATimeUs, const uint8_t* APayload,
                                                  uint32_t ALength, ISO_TP_RESAULT AResult);
using TLINTransceiveRecall = TLomMethod<TLINTransceiveRecallFn>;

class TLINServices {
 public:
  virtual ~TLINServices() = default;

  // Channel set-up. Each returns 0, or lin_tp_invalid_channel.
  virtual int32_t lomlin_start_lin_channel(int32_t AChannel) = 0;
  virtual int32_t lomlin_stop_lin_channel(int32_t AChannel) = 0;
  // AType: lin_node_master or lin_node_slave (else lin_tp_invalid_argument).
  virtual int32_t lomlin_set_node_functiontype(int32_t AChannel, int32_t AType) = 0;
  virtual int32_t lomlin_clear_schedule_tables(int32_t AChannel) = 0;

  // Diagnostic transport timing of a channel: the gap before each master
  // request frame, the gap before each slave-response header, and how many
  // unanswered headers in a row a segmented response may have.
  // The default parameters hold until changed.
  virtual int32_t lomtp_lin_tp_para_default(int32_t AChannel, uint16_t AReqIntervalMs,
                                            uint16_t AResIntervalMs, uint16_t ARetry) = 0;
  // The special parameters apply to the next exchange on the channel only;
  // afterwards the channel runs on its default parameters again.
  virtual int32_t lomtp_lin_tp_para_special(int32_t AChannel, uint16_t AReqIntervalMs,
                                            uint16_t AResIntervalMs, uint16_t ARetry) = 0;

  // Bounds on the response-pending answers of the channel's exchanges from now on
  // (the rules of transport/ResponsePending.h): more than AMaxPending of them, or
  // their holding one exchange longer than ATotalMs (0 or less: no limit), ends it
  // with response_pending_limit or response_pending_timeout. Until set, the
  // defaults of TResponsePendingPolicy apply. 0, or lin_tp_invalid_channel.
  virtual int32_t lomtp_lin_tp_pending_policy(int32_t AChannel, int32_t AMaxPending,
                                              int32_t ATotalMs) = 0;

  // One diagnostic exchange as the channel's master: sends AReq to ANad and,
  // when *ARespLen (the capacity on entry) is positive, polls the slave for the
  // answer. Response-pending answers to the request's service (7F SID 78) are
  // reported through ARxRecall and the exchange keeps polling for the final
  // answer, within the channel's pending policy; negative responses to another
  // service are reported and skipped. The final answer is returned: its bytes in
  // AResp, its length in *ARespLen and the answering NAD in *ANadOut (may be
  // null). With a capacity of 0 the exchange ends once the request is sent.
  // ATimeoutMs bounds the exchange up to the first answer, and again the wait
  // after each response-pending answer.
  // ATxRecall reports the sent request (or the code that stopped it), ARxRecall
  // each answer received; both run on the calling thread. Returns 0 or one of
  // the lin_tp_* codes; after a failure *ARespLen is 0.
  virtual int32_t lomtp_lin_master_tranceive_sync_with_recall(int32_t AChannel, uint8_t ANad,
                                                              const uint8_t* AReq, int32_t AReqLen,
                                                              uint8_t* ANadOut, uint8_t* AResp,
                                                              int32_t* ARespLen, int32_t ATimeoutMs,
                                                              TLINTransceiveRecall ATxRecall,
                                                              TLINTransceiveRecall ARxRecall) = 0;
};
