// TCANUDSService: the UDS client for one ECU on one CAN / CAN FD channel. It
// owns one ISO-TP engine (through its registry handle), sends one request at a
// time, waits for the transmit completion and then for the response within P2,
// renewed for P2* on every response-pending answer, and keeps tester present
// going on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "transport/IsoTpRegistry.h"
#include "uds/UdsService.h"

// Transmit side of a request in progress.
struct TTxSyncOperation {
  bool FIsTransmitting = false;
  bool FIsWaitDone = false;
  bool FIsTxSuccess = false;
  bool FResetTimeout = false;
  int32_t FIdxChn = 0;
  ISO_TP_RESAULT FResult = 0;
  void* FAnalysisData = nullptr;
  void PrepareTransmitData(void* AAnalysisData) {
    FIsTransmitting = true;
    FIsWaitDone = FIsTxSuccess = FResetTimeout = false;
    FResult = 0;
    FAnalysisData = AAnalysisData;
  }
  void StopTransmitData() { FIsTransmitting = false; }
};

// Receive side of a request in progress.
struct TRxSyncOperation {
  bool FIsReceiving = false;
  bool FIsWaitDone = false;
  bool FIsRxSuccess = false;
  bool FResetTimeout = false;
  int32_t FIdxChn = 0;
  ISO_TP_RESAULT FResult = 0;
  std::vector<uint8_t> FDatas;
  void* FAnalysisData = nullptr;
  void PrepareRevData(void* AAnalysisData) {
    FIsReceiving = true;
    FIsWaitDone = FIsRxSuccess = FResetTimeout = false;
    FResult = 0;
    FDatas.clear();
    FAnalysisData = AAnalysisData;
  }
  void StopRevData() { FIsReceiving = false; }
};

class TCANUDSService : public TUDSServiceBase {
 public:
  TCANUDSService(uint32_t AChnIndex, uint8_t ASupportFDCAN, uint8_t AMaxDLC, uint32_t ARequestID,
                 bool ARequestIDIsStd, uint32_t AResponseID, bool AResponseIDIsStd,
                 uint32_t AFunctionID, bool AFunctionIDIsStd);
  ~TCANUDSService() override;

  void PrepareDiagnostic() override {}
  void Shutdown() override;
  int32_t tp_set_is_valid(bool AIsValid) override;
  void SetLINSpecParameter(int32_t, int32_t, int32_t) override {}
  void tp_set_p2_timeout(int32_t ATimeMs) override { P2Timeout.store(ATimeMs); }
  void tp_set_p2_extended(int32_t ATimeMs) override { P2Extended.store(ATimeMs); }
  void tp_set_s3_servertime(int32_t ATimeMs) override { S3ServerTime.store(ATimeMs); }
  void tp_set_s3_clienttime(int32_t ATimeMs) override { S3ClientTime.store(ATimeMs); }

  // CAN-only configuration, forwarded to the engine.
  void TP_Set_RequestID(uint32_t AId, bool AIsStd);
  void TP_Set_ResponsetID(uint32_t AId, bool AIsStd);
  void TP_Set_FunctionalID(uint32_t AId, bool AIsStd);
  void TP_UpdateRequestID(uint32_t AId) { TP_Set_RequestID(AId, FRequestIDIsStd); }
  void TP_UpdateResponseID(uint32_t AId) { TP_Set_ResponsetID(AId, FResponseIDIsStd); }
  void TP_UpdateFunctionID(uint32_t AId) { TP_Set_FunctionalID(AId, FFunctionIDIsStd); }
  void TP_Set_FDMode(bool AValue, bool ASupportBRS, int32_t AMaxLength);
  void TP_Set_FilledByte(uint8_t AValue);
  void TP_Set_n_wft_max(uint8_t AValue);
  void TP_Set_UserDefine_TX_STMin(bool AUserDefined, uint8_t ATxSTMin);
  void SetN_As(uint16_t AMs) { iso_can_tp_Set_N_As(FTpHandle, AMs); }
  uint16_t GetN_As() { return iso_can_tp_Get_N_As(FTpHandle); }
  void SetN_Ar(uint16_t AMs) { iso_can_tp_Set_N_Ar(FTpHandle, AMs); }
  uint16_t GetN_Ar() { return iso_can_tp_Get_N_Ar(FTpHandle); }
  void SetN_Bs(uint16_t AMs) { iso_can_tp_Set_N_Bs(FTpHandle, AMs); }
  uint16_t GetN_Bs() { return iso_can_tp_Get_N_Bs(FTpHandle); }
  void SetN_Cr(uint16_t AMs) { iso_can_tp_Set_N_Cr(FTpHandle, AMs); }
  uint16_t GetN_Cr() { return iso_can_tp_Get_N_Cr(FTpHandle); }
  void SetFC_BS(uint8_t AValue) { iso_can_tp_Set_FC_BS(FTpHandle, AValue); }
  uint8_t GetFC_BS() { return iso_can_tp_Get_FC_BS(FTpHandle); }
  void SetFC_STMin(uint8_t AValue) { iso_can_tp_Set_FC_STMin(FTpHandle, AValue); }
  uint8_t GetFC_STMin() { return iso_can_tp_Get_FC_STMin(FTpHandle); }
  void Set_Channel(int32_t AChannel);
  int32_t Get_Channel() { return iso_can_tp_get_channel(FTpHandle); }
  void Set_MaxLength(int32_t ADLC) { iso_can_tp_set_max_length(FTpHandle, ADLC); }
  int32_t Get_MaxLength() { return iso_can_tp_get_max_length(FTpHandle); }
  int32_t Get_FDMode() { return iso_can_tp_get_fd_mode(FTpHandle); }
  int32_t TP_Register_Tx_Completed_Recall(N_USData_TranslateCompleted_Recall ACallback) {
    return iso_can_tp_register_tx_completed_recall(FTpHandle, ACallback);
  }
  int32_t TP_Register_Rx_Completed_Recall(N_USData_TranslateCompleted_Recall ACallback) {
    return iso_can_tp_register_rx_completed_recall(FTpHandle, ACallback);
  }
  int32_t TP_RegisterTxCompletedFunction(N_USData_TranslateCompleted_Recall ACallback) {
    return TP_Register_Tx_Completed_Recall(ACallback);
  }
  int32_t TP_RegisterRxCompletedFunction(N_USData_TranslateCompleted_Recall ACallback) {
    return TP_Register_Rx_Completed_Recall(ACallback);
  }
  int32_t TP_UnRegister_Tx_Completed_Recall() {
    return iso_can_tp_unregister_tx_completed_recall(FTpHandle);
  }
  int32_t TP_UnRegister_Rx_Completed_Recall() {
    return iso_can_tp_unregister_rx_completed_recall(FTpHandle);
  }
  int32_t TP_Register_Tx_Completed_Recall_Internal(N_USData_TranslateCompleted_Recall_Obj AL) {
    return iso_can_tp_register_tx_completed_recall_internal(FTpHandle, AL);
  }
  int32_t TP_Register_Rx_Completed_Recall_Internal(N_USData_TranslateCompleted_Recall_Obj AL) {
    return iso_can_tp_register_rx_completed_recall_internal(FTpHandle, AL);
  }

  int32_t FTpHandle = -1;
  int32_t FErroCode = 0;
  // Copy of the last response (empty when none).
  std::vector<uint8_t> FRealBytes();
  int32_t FRealBytesNum();

 protected:
  int32_t Exchange(bool AIsFunctional, const uint8_t* AReq, int32_t ALen, bool AHasResponse,
                   std::vector<uint8_t>& AResp, void* AAnalysisData) override;

 private:
  void Upper_N_USData_TxCompleted_Indication(int32_t AHandle, int32_t AChannel, uint8_t AByte,
                                             int32_t AAddr1, int32_t AId, uint64_t ATimeUs,
                                             const uint8_t* APayload, uint32_t ALen,
                                             ISO_TP_RESAULT AResult);
  void Upper_N_USData_RxCompleted_Indication(int32_t AHandle, int32_t AChannel, uint8_t AByte,
                                             int32_t AAddr1, int32_t AId, uint64_t ATimeUs,
                                             const uint8_t* APayload, uint32_t ALen,
                                             ISO_TP_RESAULT AResult);

  // Sync records, written by the engine's callback threads and read by the waiting
  // request; guarded by FSyncLock, changes announced on FSyncCond.
  std::mutex FSyncLock;
  std::condition_variable FSyncCond;
  TTxSyncOperation FTxWaitSync;
  TRxSyncOperation FRxWaitSync;
  std::atomic<bool> FDestroying{false};  // set under FSyncLock by Shutdown
  // First byte of the request in progress: only its response-pending answers count.
  uint8_t FRequestSid = 0;  // guarded by FSyncLock
  // Only messages received on this identifier are answers (the engine also receives
  // on the functional identifier).
  std::atomic<uint32_t> FResponseID{0};
  // Bumped by every new request, so a late completion cannot finish the next one.
  uint64_t FRequestSeq = 0;  // guarded by FSyncLock

  std::atomic<int32_t> P2Timeout{150};
  std::atomic<int32_t> P2Extended{5000};
  std::atomic<int32_t> S3ServerTime{3000};
  std::atomic<int32_t> S3ClientTime{3000};
  std::atomic<bool> FRequestIDIsStd{true};
  std::atomic<bool> FResponseIDIsStd{true};
  std::atomic<bool> FFunctionIDIsStd{true};
};
