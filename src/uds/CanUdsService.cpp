/*
 * A UDS client over one CAN ISO-TP engine. The constructor creates the engine by handle and
 * registers two member listeners. Exchange sends a request, then waits on FSyncCond for the
 * transmit confirmation and then for the answer. The listeners take FSyncLock, check that the
 * request sequence still matches and set the wait-sync flags that Exchange waits on.
 * Response-pending answers restart the wait through a TResponsePendingTracker. Shutdown marks the
 * client as destroying, wakes any waiter and deletes the engine, so later Exchange calls fail at
 * once.
 */
#include "uds/CanUdsService.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "host/HostServices.h"

namespace {
// Identifier bits of a CAN frame (29 for extended identifiers).
constexpr uint32_t kCanIdMask = 0x1FFFFFFF;

// Formats a byte as 0x and two uppercase hex digits: 0xAB gives "0xAB", 0x07 gives "0x07".
std::string HexByte(uint8_t AValue) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[AValue >> 4] + kDigits[AValue & 0x0F];
}
}  // namespace

TCANUDSService::TCANUDSService(uint32_t AChnIndex, uint8_t ASupportFDCAN, uint8_t AMaxDLC,
                               uint32_t ARequestID, bool ARequestIDIsStd, uint32_t AResponseID,
                               bool AResponseIDIsStd, uint32_t AFunctionID,
                               bool AFunctionIDIsStd) {
  FTxWaitSync.FIdxChn = static_cast<int32_t>(AChnIndex);
  FRxWaitSync.FIdxChn = static_cast<int32_t>(AChnIndex);
  FRequestIDIsStd = ARequestIDIsStd;
  FResponseIDIsStd = AResponseIDIsStd;
  FFunctionIDIsStd = AFunctionIDIsStd;
  // Masked to 29 bits so the rx listener can compare it with the masked identifier of a received
  // message.
  FResponseID = AResponseID & kCanIdMask;

  TCAN_ISO_TP_Init_Para init{};
  init.FCANChannel = static_cast<uint8_t>(AChnIndex);
  init.tx_id = CreateCANMsgID(ARequestID, ARequestIDIsStd, ASupportFDCAN != 0, true);
  init.rx_id = CreateCANMsgID(AResponseID, AResponseIDIsStd, ASupportFDCAN != 0, true);
  init.function_id = CreateCANMsgID(AFunctionID, AFunctionIDIsStd, ASupportFDCAN != 0, true);
  init.FIsValid = 1;
  init.FSupportCANFD = ASupportFDCAN;
  init.FSupportBRS = 0;
  init.TX_DLC = AMaxDLC;
  // Transport timers in ms. Exchange derives its transmit bound from N_As and N_Bs.
  init.N_As = init.N_Ar = init.N_Bs = 3000;
  init.N_Cr = 1000;
  init.N_WFTmax = 0;
  init.FC_BS = 0;
  init.STmin = 0;
  init.FTxSTMinUserDefined = 0;
  init.frame_pad = 0xAA;
  init.rxcompleted = nullptr;
  init.txcompleted = nullptr;

  FErroCode = iso_can_tp_create(&FTpHandle, &init);
  // On failure the code stays in FErroCode and the handle becomes -1. No listeners are registered
  // and no tester-present thread starts.
  if (FErroCode != 0) {
    FTpHandle = -1;
    return;
  }
  // The listeners are bound to this object; Shutdown deletes the engine before the object goes.
  iso_can_tp_register_tx_completed_recall_internal(
      FTpHandle, MakeTranslateCompletedListener<
                     TCANUDSService, &TCANUDSService::Upper_N_USData_TxCompleted_Indication>(this));
  iso_can_tp_register_rx_completed_recall_internal(
      FTpHandle, MakeTranslateCompletedListener<
                     TCANUDSService, &TCANUDSService::Upper_N_USData_RxCompleted_Indication>(this));
  StartTesterPresentThread();
}

TCANUDSService::~TCANUDSService() { Shutdown(); }

void TCANUDSService::Shutdown() {
  {
    // A waiting request wakes up and finishes; later ones fail at once.
    std::lock_guard<std::mutex> g(FSyncLock);
    // Runs once only; the destructor calls Shutdown again after any explicit call.
    if (FDestroying.load()) return;
    FDestroying.store(true);
    // Setting both done flags and notifying ends any Exchange wait; Exchange checks FDestroying
    // after each wait and fails.
    FRxWaitSync.FIsWaitDone = true;
    FTxWaitSync.FIsWaitDone = true;
  }
  FSyncCond.notify_all();
  WaitWhileServiceRunning();
  StopTesterPresentThread();
  WaitWhileServiceRunning();
  // The engine leaves the bus now, not when the last reference to the client goes.
  if (FTpHandle >= 0) iso_can_tp_delete(FTpHandle);
  FTpHandle = -1;
}

int32_t TCANUDSService::tp_set_is_valid(bool AIsValid) {
  iso_can_tp_set_valid(FTpHandle, AIsValid ? 1 : 0);
  return 0;
}

void TCANUDSService::TP_Set_RequestID(uint32_t AId, bool AIsStd) {
  FRequestIDIsStd = AIsStd;
  iso_can_tp_Set_RequestID(FTpHandle, AId, AIsStd ? 1 : 0);
}
void TCANUDSService::TP_Set_ResponsetID(uint32_t AId, bool AIsStd) {
  FResponseIDIsStd = AIsStd;
  FResponseID = AId & kCanIdMask;
  iso_can_tp_Set_ResponseID(FTpHandle, AId, AIsStd ? 1 : 0);
}
void TCANUDSService::TP_Set_FunctionalID(uint32_t AId, bool AIsStd) {
  FFunctionIDIsStd = AIsStd;
  iso_can_tp_Set_FunctionID(FTpHandle, AId, AIsStd ? 1 : 0);
}
void TCANUDSService::TP_Set_FDMode(bool AValue, bool ASupportBRS, int32_t AMaxLength) {
  iso_can_tp_set_fd_mode(FTpHandle, AValue ? 1 : 0, ASupportBRS ? 1 : 0, AMaxLength);
}
void TCANUDSService::TP_Set_FilledByte(uint8_t AValue) {
  iso_can_tp_set_filled_byte(FTpHandle, AValue);
}
void TCANUDSService::TP_Set_n_wft_max(uint8_t AValue) { iso_can_tp_set_n_wft_max(FTpHandle, AValue); }
void TCANUDSService::TP_Set_UserDefine_TX_STMin(bool AUserDefined, uint8_t ATxSTMin) {
  iso_can_tp_set_user_defined_tx_stmin(FTpHandle, AUserDefined ? 1 : 0, ATxSTMin);
}
void TCANUDSService::Set_Channel(int32_t AChannel) { iso_can_tp_set_channel(FTpHandle, AChannel); }

std::vector<uint8_t> TCANUDSService::FRealBytes() {
  std::lock_guard<std::mutex> g(FSyncLock);
  return FRxWaitSync.FDatas;
}

int32_t TCANUDSService::FRealBytesNum() {
  std::lock_guard<std::mutex> g(FSyncLock);
  return static_cast<int32_t>(FRxWaitSync.FDatas.size());
}

int32_t TCANUDSService::Exchange(bool AIsFunctional, const uint8_t* AReq, int32_t ALen,
                                 bool AHasResponse, std::vector<uint8_t>& AResp,
                                 void* AAnalysisData) {
  using std::chrono::milliseconds;
  AResp.clear();
  // Checked again under the lock, so a Shutdown between the two checks is still seen.
  if (FDestroying.load()) return uds_tx_failed;
  {
    std::lock_guard<std::mutex> g(FSyncLock);
    if (FDestroying.load()) return uds_tx_failed;
    FTxWaitSync.PrepareTransmitData(AAnalysisData);
    FRxWaitSync.PrepareRevData(AAnalysisData);
    // The first request byte is the SID used to classify answers; an empty or null request gives
    // 0.
    FRequestSid = ALen > 0 && AReq != nullptr ? AReq[0] : 0;
    // The sequence lets listeners drop completions that belong to an earlier request once they
    // have released the lock.
    ++FRequestSeq;
  }
  // Sent without FSyncLock held, so a listener called during the send can take it.
  const int32_t r = iso_can_tp_N_USData_request(FTpHandle, AIsFunctional ? 1 : 0, AReq, ALen);
  std::unique_lock<std::mutex> lock(FSyncLock);
  if (r != 0) {
    FTxWaitSync.StopTransmitData();
    FRxWaitSync.StopRevData();
    return r;
  }

  // The engine reports every transfer within its own timers (N_As, N_Bs); the
  // bound only guards against a transport that never reports.
  const uint32_t tx_bound =
      static_cast<uint32_t>(std::max(iso_can_tp_Get_N_As(FTpHandle), iso_can_tp_Get_N_Bs(FTpHandle))) +
      1000;
  // With the default timers the bound is 3000 + 1000 = 4000 ms.
  const bool tx_done = FSyncCond.wait_for(lock, milliseconds(tx_bound), [this] {
    return FTxWaitSync.FIsWaitDone || FDestroying.load();
  });
  FTxWaitSync.StopTransmitData();
  // A timeout, a failed confirmation and a shutdown all give uds_tx_failed. Only the timeout is
  // logged, after the lock is released.
  if (!tx_done || !FTxWaitSync.FIsTxSuccess || FDestroying.load()) {
    FRxWaitSync.StopRevData();
    if (!tx_done) {
      lock.unlock();
      vLog(vLang.GetLang("Transmit confirmation timeout"), LVL_ERROR);
    }
    return uds_tx_failed;
  }
  // With no response expected, a confirmed transmission is success.
  if (!AHasResponse) {
    FRxWaitSync.StopRevData();
    return 0;
  }

  // P2 for the first answer; every response-pending answer restarts a full P2*, within
  // the client's response-pending policy (a count and a total time).
  TResponsePendingTracker pending(ResponsePendingPolicy(), GetTickCountMs());
  // A negative P2Timeout counts as 0.
  uint64_t deadline = GetTickCountMs() + static_cast<uint64_t>(std::max(P2Timeout.load(), 0));
  for (;;) {
    const uint64_t now = GetTickCountMs();
    // The remaining time is recomputed on each pass. An overdue deadline gives a zero wait, which
    // still tests the predicate once.
    FSyncCond.wait_for(lock, milliseconds(deadline > now ? deadline - now : 0),
                       [this] { return FRxWaitSync.FIsWaitDone || FDestroying.load(); });
    // A pending answer sets both flags, which are cleared here. The deadline moves on, for example
    // P2* 5000 at tick 2000 gives 7000, unless the tracker caps it or returns a limit code.
    if (FRxWaitSync.FIsWaitDone && FRxWaitSync.FResetTimeout && !FDestroying.load()) {
      FRxWaitSync.FResetTimeout = false;
      FRxWaitSync.FIsWaitDone = false;
      const uint64_t at = GetTickCountMs();
      if (const uint8_t code = pending.OnPending(at); code != 0) {
        FRxWaitSync.StopRevData();
        lock.unlock();
        pending.Log(code);
        return code;
      }
      deadline = pending.NextDeadline(at, P2Extended.load());
      continue;
    }
    break;
  }
  if (!FRxWaitSync.FIsWaitDone && !FDestroying.load()) {
    // A deadline set by the total time reports response_pending_timeout instead of no response.
    if (const uint8_t code = pending.OnExpired(deadline); code != 0) {
      FRxWaitSync.StopRevData();
      lock.unlock();
      pending.Log(code);
      return code;
    }
  }
  FRxWaitSync.StopRevData();
  // A shutdown during the wait is reported as no response even if an answer arrived.
  if (!FRxWaitSync.FIsWaitDone || FDestroying.load()) return uds_no_response;
  if (!FRxWaitSync.FIsRxSuccess) {
    // A reception that failed in the transport (wrong sequence number, N_Cr, ...)
    // is reported with the transport's code rather than as an empty response.
    return FRxWaitSync.FResult != 0 ? FRxWaitSync.FResult : uds_no_response;
  }
  AResp = FRxWaitSync.FDatas;
  return 0;
}

// Listeners (traces) see a completion before the waiting request goes on, so a
// trace shows a response before whatever the requester does next.
void TCANUDSService::Upper_N_USData_TxCompleted_Indication(int32_t AHandle, int32_t AChannel,
                                                           uint8_t AByte, int32_t AAddr1,
                                                           int32_t AId, uint64_t ATimeUs,
                                                           const uint8_t* APayload, uint32_t ALen,
                                                           ISO_TP_RESAULT AResult) {
  void* analysis;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(FSyncLock);
    // A confirmation while no request is transmitting reaches no listener.
    if (!FTxWaitSync.FIsTransmitting) return;
    analysis = FTxWaitSync.FAnalysisData;
    seq = FRequestSeq;
  }
  // Listeners are called outside FSyncLock.
  NotifyTx(AHandle, AChannel, AByte, AAddr1, AId, ATimeUs, APayload, ALen, AResult, analysis);
  {
    std::lock_guard<std::mutex> g(FSyncLock);
    // Drops a confirmation whose request ended and was followed by a new one while the listeners
    // ran.
    if (seq != FRequestSeq || !FTxWaitSync.FIsTransmitting) return;
    FTxWaitSync.FIdxChn = AChannel;
    FTxWaitSync.FIsTxSuccess = AResult == 0;
    FTxWaitSync.FResult = AResult;
    FTxWaitSync.FIsWaitDone = true;
  }
  FSyncCond.notify_all();
}

void TCANUDSService::Upper_N_USData_RxCompleted_Indication(int32_t AHandle, int32_t AChannel,
                                                           uint8_t AByte, int32_t AAddr1,
                                                           int32_t AId, uint64_t ATimeUs,
                                                           const uint8_t* APayload, uint32_t ALen,
                                                           ISO_TP_RESAULT AResult) {
  // Another tester's functional request on a shared bus is not this request's answer.
  if ((static_cast<uint32_t>(AId) & kCanIdMask) != FResponseID.load()) return;
  void* analysis;
  uint64_t seq;
  TUdsAnswerKind kind;
  {
    std::lock_guard<std::mutex> g(FSyncLock);
    if (!FRxWaitSync.FIsReceiving) return;
    // A negative response to another service is shown to the listeners but neither
    // ends nor extends the wait.
    kind = AResult == 0 ? ClassifyUdsAnswer(FRequestSid, APayload, ALen) : TUdsAnswerKind::Final;
    analysis = FRxWaitSync.FAnalysisData;
    seq = FRequestSeq;
    // Exchange returns this stored transport code, e.g. tp_wrong_sn.
    if (AResult != 0) {
      // A failed reception wakes the request without calling the listeners.
      FRxWaitSync.FIdxChn = AChannel;
      FRxWaitSync.FIsRxSuccess = false;
      FRxWaitSync.FResult = AResult;
      FRxWaitSync.FIsWaitDone = true;
      FSyncCond.notify_all();
      return;
    }
  }
  NotifyRx(AHandle, AChannel, AByte, AAddr1, AId, ATimeUs, APayload, ALen, AResult, analysis);
  // Foreign implies at least two bytes, so APayload[1], the SID answered, can be read.
  if (kind == TUdsAnswerKind::Foreign) {
    vLog(
        vLang.GetLang("Negative response to another service ignored") + ": " + HexByte(APayload[1]),
        LVL_WARNING);
    return;
  }
  {
    std::lock_guard<std::mutex> g(FSyncLock);
    if (seq != FRequestSeq || !FRxWaitSync.FIsReceiving) return;
    FRxWaitSync.FIdxChn = AChannel;
    // A pending answer only restarts the wait; its bytes are not stored in FDatas.
    if (kind == TUdsAnswerKind::Pending) {
      FRxWaitSync.FResetTimeout = true;
      FRxWaitSync.FIsWaitDone = true;
    } else {
      // The payload is copied, since the pointer is valid only during the call.
      FRxWaitSync.FDatas.assign(APayload, APayload + ALen);
      FRxWaitSync.FIsRxSuccess = true;
      FRxWaitSync.FResetTimeout = false;
      FRxWaitSync.FIsWaitDone = true;
    }
  }
  FSyncCond.notify_all();
}
