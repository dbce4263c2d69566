// How a UDS client counts the messages that arrive while one request waits, and the
// bounds on response-pending answers. Shared by the CAN and LIN clients, the DoIP
// transport and the host's LIN master, so that every bus ends a request the same way
// and reports it with the same code and words.
#pragma once

#include <cstdint>
#include <string>

// Result codes (the one-byte space of ISO_TP_RESAULT).
// More response-pending answers than the policy allows.
constexpr uint8_t response_pending_limit = 178;
// Response-pending answers kept the request waiting longer than the policy allows.
constexpr uint8_t response_pending_timeout = 179;

// What a complete message received during a request is to that request.
enum class TUdsAnswerKind : uint8_t {
  Final,    // its answer (positive or negative; the expected bytes judge it)
  Pending,  // 7F SID 78: the server needs more time
  Foreign,  // a negative response to another service: not this request's answer
};

// ISO 14229-1: a negative response belongs to a request only when its second byte is
// the request's service identifier. Anything else (a positive answer with another
// identifier included) is the request's answer and left to the expected bytes.
TUdsAnswerKind ClassifyUdsAnswer(uint8_t ARequestSid, const uint8_t* AData, uint32_t ALength);

// Bounds on the response-pending answers of one request. Each pending answer restarts
// the P2* wait; the count and the total time bound how long a server may hold a request.
struct TResponsePendingPolicy {
  static constexpr int32_t kDefaultMaxCount = 100;
  // ISO 14229 puts no limit on the number of pending answers, only on the gap between
  // them (P2*). Two minutes keeps long erase and check routines, and stops a server
  // that never finishes.
  static constexpr int32_t kDefaultTotalMs = 120000;
  // Pending answers one request may receive; one more ends it (0: none allowed).
  int32_t FMaxCount = kDefaultMaxCount;
  // Longest time from the start of the wait for an answer until the final answer,
  // once a pending answer has come; 0 or less: no total limit.
  int32_t FTotalMs = kDefaultTotalMs;
};

// The pending answers of one request, from the start of its wait (tick ms).
class TResponsePendingTracker {
 public:
  TResponsePendingTracker(const TResponsePendingPolicy& APolicy, uint64_t AStartMs)
      : FPolicy(APolicy), FStartMs(AStartMs) {}

  // A pending answer at ANowMs: 0 while within the policy, else the code that ends the
  // request (response_pending_limit or response_pending_timeout).
  uint8_t OnPending(uint64_t ANowMs);
  // Deadline (tick ms) for the next answer after a pending one: ANowMs + AWaitMs (P2*),
  // no later than the end of the total time.
  uint64_t NextDeadline(uint64_t ANowMs, int32_t AWaitMs) const;
  // The wait for an answer with deadline ADeadline (from NextDeadline, or P2 for the
  // first answer) ended without one: response_pending_timeout when the total time was
  // what set the deadline, else 0 (an ordinary "no response").
  uint8_t OnExpired(uint64_t ADeadline) const;
  int32_t Count() const { return FCount; }

  // The words for a code of this policy, as logged by every bus.
  std::string Describe(uint8_t ACode) const;
  // Logs Describe(ACode) as an error.
  void Log(uint8_t ACode) const;

 private:
  bool TotalCapped() const { return FPolicy.FTotalMs > 0; }
  TResponsePendingPolicy FPolicy;
  uint64_t FStartMs;
  int32_t FCount = 0;
};
