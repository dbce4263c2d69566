/*
 * Implements the response-pending bounds. ClassifyUdsAnswer sorts each received message. A tracker
 * made at the start of a request's wait counts pending answers, caps each new deadline at the
 * total time and turns an expired wait into a code. Describe and Log give every bus the same words
 * for those codes.
 */
#include "transport/ResponsePending.h"

#include <algorithm>

#include "host/HostServices.h"

TUdsAnswerKind ClassifyUdsAnswer(uint8_t ARequestSid, const uint8_t* AData, uint32_t ALength) {
  // Anything shorter than two bytes, or not starting with 0x7F, is final. For request 0x22: 7F 22
  // 78 is Pending, 7F 31 78 is Foreign and 7F 22 31 is Final.
  if (AData == nullptr || ALength < 2 || AData[0] != 0x7F) return TUdsAnswerKind::Final;
  if (AData[1] != ARequestSid) return TUdsAnswerKind::Foreign;
  if (ALength >= 3 && AData[2] == 0x78) return TUdsAnswerKind::Pending;
  return TUdsAnswerKind::Final;
}

uint8_t TResponsePendingTracker::OnPending(uint64_t ANowMs) {
  ++FCount;
  // The count is compared after the increment. With FMaxCount 2, the third pending answer returns
  // the limit code; a negative FMaxCount acts as 0.
  if (FCount > std::max(FPolicy.FMaxCount, 0)) return response_pending_limit;
  if (TotalCapped() && ANowMs >= FStartMs + static_cast<uint64_t>(FPolicy.FTotalMs)) {
    return response_pending_timeout;
  }
  return 0;
}

uint64_t TResponsePendingTracker::NextDeadline(uint64_t ANowMs, int32_t AWaitMs) const {
  const uint64_t wait = ANowMs + static_cast<uint64_t>(std::max(AWaitMs, 0));
  if (!TotalCapped()) return wait;
  // Example: start 1000, total 120000, now 119000, wait 5000; min(124000, 121000) gives 121000.
  return std::min(wait, FStartMs + static_cast<uint64_t>(FPolicy.FTotalMs));
}

uint8_t TResponsePendingTracker::OnExpired(uint64_t ADeadline) const {
  // Without any pending answer, a missed deadline is an ordinary no-response.
  if (FCount == 0 || !TotalCapped()) return 0;
  return ADeadline >= FStartMs + static_cast<uint64_t>(FPolicy.FTotalMs) ? response_pending_timeout
                                                                         : 0;
}

std::string TResponsePendingTracker::Describe(uint8_t ACode) const {
  if (ACode == response_pending_limit) {
    return vLang.GetLang("Too many response-pending answers") + ": " + vLang.GetLang("more than") +
           " " + std::to_string(std::max(FPolicy.FMaxCount, 0));
  }
  if (ACode == response_pending_timeout) {
    return vLang.GetLang("Response pending for longer than the total limit") + ": " +
           std::to_string(FPolicy.FTotalMs) + " ms";
  }
  return {};
}

void TResponsePendingTracker::Log(uint8_t ACode) const {
  const std::string text = Describe(ACode);
  if (!text.empty()) vLog(text, LVL_ERROR);
}
