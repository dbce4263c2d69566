// TLINUDSService: the UDS client of a diagnostic module on LIN. The transport
// lives in the host: every exchange is one call of the host's synchronous LIN
// master transceive (host/LinServices.h), addressed by the slave's NAD. That
// call follows response-pending answers itself (reporting them through the
// receive callback) and returns only the final answer, so the client has no
// P2/P2* handling of its own.
//
// Tester present does not exist on LIN: the four tester-present operations
// return 159 and nothing runs periodically.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host/LinServices.h"
#include "uds/UdsService.h"

class TLINUDSService : public TUDSServiceBase {
 public:
  // Time limit of one host transceive, and the response buffer it fills.
  static constexpr int32_t kTransceiveTimeoutMs = 10000;
  static constexpr int32_t kResponseCapacity = 10240;
  // NAD of a module created without one.
  static constexpr uint8_t kDefaultNAD = 0x34;

  TLINUDSService(int32_t AChannel, uint8_t ANAD);
  ~TLINUDSService() override;
  TLINUDSService(const TLINUDSService&) = delete;
  TLINUDSService& operator=(const TLINUDSService&) = delete;

  // Readies the host's LIN channel: default transport parameters, stop, clear
  // the schedule tables (unless running with the normal schedule table), node
  // type master, start; then switches the special parameters off. The host's
  // results are not examined.
  void PrepareDiagnostic() override;
  // Special transport parameters for every following exchange, until
  // DisableTPSpecPara or PrepareDiagnostic.
  void SetLINSpecParameter(int32_t AReqInterval, int32_t AResInterval, int32_t AResRetry) override;
  void DisableTPSpecPara();
  // Passes the special parameters to the host when they are active.
  void UpdateTPSpecPara();

  // Without effect on LIN.
  int32_t tp_set_is_valid(bool) override { return 0; }
  void tp_set_p2_timeout(int32_t) override {}
  void tp_set_p2_extended(int32_t) override {}
  void tp_set_s3_servertime(int32_t) override {}
  void tp_set_s3_clienttime(int32_t) override {}
  // The LIN client keeps no raw response bytes.
  std::vector<uint8_t> FRealBytes() { return {}; }
  int32_t FRealBytesNum() { return 0; }

  // Not supported on LIN: nothing happens, the result is uds_not_supported.
  // CheckState reports "off".
  int32_t UDS_TesterPresent_Start() override { return uds_not_supported; }
  int32_t UDS_TesterPresent_Stop() override { return uds_not_supported; }
  int32_t UDS_TesterPreset_CheckState(bool* AIsOn) override;
  int32_t UDS_TesterPresent_Update_Para(int32_t, const uint8_t*, int32_t, int32_t) override {
    return uds_not_supported;
  }

  // Module settings (script API setters).
  int32_t Get_Channel() const { return FChannel.load(); }
  void Set_Channel(int32_t AChannel) { FChannel.store(AChannel); }
  // After an exchange addressed to the wildcard NAD this is the NAD that answered.
  uint8_t Get_NAD() const { return FNAD.load(); }
  void Set_NAD(uint8_t ANAD) { FNAD.store(ANAD); }
  bool GetRunWithNormalScheduleTable() const { return FRunWithNormalScheduleTable.load(); }
  void SetRunWithNormalScheduleTable(bool AValue) { FRunWithNormalScheduleTable.store(AValue); }
  int32_t GetReqIntervalDefaultTime() const { return FReqIntervalDefaultTime.load(); }
  void SetReqIntervalDefaultTime(int32_t AMs) { FReqIntervalDefaultTime.store(AMs); }
  int32_t GetResIntervalDefaultTime() const { return FResIntervalDefaultTime.load(); }
  void SetResIntervalDefaultTime(int32_t AMs) { FResIntervalDefaultTime.store(AMs); }
  int32_t GetResRetryTimes() const { return FResRetryTimes.load(); }
  void SetResRetryTimes(int32_t ATimes) { FResRetryTimes.store(ATimes); }
  bool GetSpecParaActive() const;

 protected:
  int32_t Exchange(bool AIsFunctional, const uint8_t* AReq, int32_t ALen, bool AHasResponse,
                   std::vector<uint8_t>& AResp, void* AAnalysisData) override;
  int32_t TesterPresentResult() const override { return uds_not_supported; }
  bool TesterPresentEnabled() const override { return false; }
  int32_t MaxRequestLength() const override { return lin_tp_max_message; }

 private:
  void TxCompleted(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1, int32_t AAddr2,
                   uint64_t ATimeUs, const uint8_t* APayload, uint32_t ALen,
                   ISO_TP_RESAULT AResult);
  void RxCompleted(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1, int32_t AAddr2,
                   uint64_t ATimeUs, const uint8_t* APayload, uint32_t ALen,
                   ISO_TP_RESAULT AResult);

  std::atomic<int32_t> FChannel;
  std::atomic<uint8_t> FNAD;
  std::atomic<bool> FRunWithNormalScheduleTable{false};
  std::atomic<int32_t> FReqIntervalDefaultTime{30};
  std::atomic<int32_t> FResIntervalDefaultTime{30};
  std::atomic<int32_t> FResRetryTimes{1};
  // Special parameters, set together and read together.
  mutable std::mutex FSpecLock;
  bool FSpecParaActive = false;
  int32_t FSpecReqInterval = 30;
  int32_t FSpecResInterval = 30;
  int32_t FSpecResRetryTimes = 1;
  // Analysis pointer of the exchange running (set under FServiceLock).
  std::atomic<void*> FAnalysisData{nullptr};
};
