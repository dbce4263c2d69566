#include "uds/LinUdsService.h"

#include <algorithm>
#include <type_traits>

#include "host/HostServices.h"
#include "host/LinServices.h"
#include "transport/TransportCallbacks.h"

// The host's LIN callbacks are the transports' completion listeners.
static_assert(std::is_same_v<TLINTransceiveRecall, N_USData_TranslateCompleted_Recall_Obj>);

namespace {

// The host takes timing and retry settings as unsigned 16-bit numbers.
uint16_t ToU16(int32_t AValue) {
  return static_cast<uint16_t>(std::clamp(AValue, 0, 0xFFFF));
}

TLINServices* HostLin() {
  THostServices* host = LomHost();
  return host != nullptr ? host->LinServices() : nullptr;
}

}  // namespace

TLINUDSService::TLINUDSService(int32_t AChannel, uint8_t ANAD) : FChannel(AChannel), FNAD(ANAD) {}

TLINUDSService::~TLINUDSService() {
  WaitWhileServiceRunning();
}

void TLINUDSService::PrepareDiagnostic() {
  if (TLINServices* lin = HostLin()) {
    const int32_t ch = FChannel.load();
    lin->lomtp_lin_tp_para_default(ch, ToU16(FReqIntervalDefaultTime.load()),
                                   ToU16(FResIntervalDefaultTime.load()),
                                   ToU16(FResRetryTimes.load()));
    lin->lomlin_stop_lin_channel(ch);
    if (!FRunWithNormalScheduleTable.load()) lin->lomlin_clear_schedule_tables(ch);
    lin->lomlin_set_node_functiontype(ch, lin_node_master);
    lin->lomlin_start_lin_channel(ch);
  }
  std::lock_guard<std::mutex> g(FSpecLock);
  FSpecParaActive = false;
  FSpecReqInterval = FReqIntervalDefaultTime.load();
  FSpecResInterval = FResIntervalDefaultTime.load();
  FSpecResRetryTimes = FResRetryTimes.load();
}

void TLINUDSService::SetLINSpecParameter(int32_t AReqInterval, int32_t AResInterval,
                                         int32_t AResRetry) {
  std::lock_guard<std::mutex> g(FSpecLock);
  FSpecReqInterval = AReqInterval;
  FSpecResInterval = AResInterval;
  FSpecResRetryTimes = AResRetry;
  FSpecParaActive = true;
}

void TLINUDSService::DisableTPSpecPara() {
  std::lock_guard<std::mutex> g(FSpecLock);
  FSpecParaActive = false;
}

bool TLINUDSService::GetSpecParaActive() const {
  std::lock_guard<std::mutex> g(FSpecLock);
  return FSpecParaActive;
}

void TLINUDSService::UpdateTPSpecPara() {
  int32_t req, res, retry;
  {
    std::lock_guard<std::mutex> g(FSpecLock);
    if (!FSpecParaActive) return;
    req = FSpecReqInterval;
    res = FSpecResInterval;
    retry = FSpecResRetryTimes;
  }
  if (TLINServices* lin = HostLin()) {
    lin->lomtp_lin_tp_para_special(FChannel.load(), ToU16(req), ToU16(res), ToU16(retry));
  }
}

int32_t TLINUDSService::UDS_TesterPreset_CheckState(bool* AIsOn) {
  if (AIsOn != nullptr) *AIsOn = false;
  return uds_not_supported;
}

// Every exchange, single requests and each TransferData block alike, passes
// here with FServiceLock held. LIN requests are always addressed by the NAD,
// so the functional flag is not passed on. When no answer is awaited the
// host is given no response buffer and returns once the request is sent;
// otherwise it polls the slave until the final answer (response-pending
// answers are followed inside the host call, within the client's
// response-pending policy, which the host ends with the shared codes).
int32_t TLINUDSService::Exchange(bool AIsFunctional, const uint8_t* AReq, int32_t ALen,
                                 bool AHasResponse, std::vector<uint8_t>& AResp,
                                 void* AAnalysisData) {
  (void)AIsFunctional;
  AResp.clear();
  UpdateTPSpecPara();
  TLINServices* lin = HostLin();
  if (lin == nullptr) return uds_tx_failed;

  FAnalysisData.store(AAnalysisData);
  // The host follows response-pending answers within the client's policy.
  const TResponsePendingPolicy policy = ResponsePendingPolicy();
  lin->lomtp_lin_tp_pending_policy(FChannel.load(), policy.FMaxCount, policy.FTotalMs);
  std::vector<uint8_t> buffer(AHasResponse ? kResponseCapacity : 0);
  int32_t length = static_cast<int32_t>(buffer.size());
  uint8_t nad = FNAD.load();
  const int32_t result = lin->lomtp_lin_master_tranceive_sync_with_recall(
      FChannel.load(), nad, AReq, ALen, &nad, buffer.data(), &length, kTransceiveTimeoutMs,
      MakeTranslateCompletedListener<TLINUDSService, &TLINUDSService::TxCompleted>(this),
      MakeTranslateCompletedListener<TLINUDSService, &TLINUDSService::RxCompleted>(this));
  if (result != 0) return result;
  if (AHasResponse) {
    FNAD.store(nad);
    AResp.assign(buffer.begin(), buffer.begin() + std::clamp(length, 0, kResponseCapacity));
  }
  return 0;
}

void TLINUDSService::TxCompleted(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1,
                                 int32_t AAddr2, uint64_t ATimeUs, const uint8_t* APayload,
                                 uint32_t ALen, ISO_TP_RESAULT AResult) {
  NotifyTx(AHandle, AChannel, AByte, AAddr1, AAddr2, ATimeUs, APayload, ALen, AResult,
           FAnalysisData.load());
}

void TLINUDSService::RxCompleted(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1,
                                 int32_t AAddr2, uint64_t ATimeUs, const uint8_t* APayload,
                                 uint32_t ALen, ISO_TP_RESAULT AResult) {
  NotifyRx(AHandle, AChannel, AByte, AAddr1, AAddr2, ATimeUs, APayload, ALen, AResult,
           FAnalysisData.load());
}
