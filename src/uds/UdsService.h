// The UDS client interface (IUDS_Service) and the part every client shares:
// the service requests (request bytes, expected prefix, return start byte), the
// RequestDownload block-length parsing, the TransferData block loop, the
// response check, the tester-present timer and the listener lists.
//
// A concrete client (CAN, DoIP, LIN) supplies one exchange: send a request on
// its transport and wait for the final response.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/ListenerList.h"
#include "host/LomTypes.h"
#include "transport/ResponsePending.h"
#include "transport/TPMonitorThread.h"
#include "uds/SingleCMD.h"
#include "uds/UdsResultCodes.h"

// Completion listener with the requester's analysis pointer appended.
using SERVICE_TranslateCompleted_Recall_Obj_AnalysisFn =
    void(LOM_STDCALL*)(void* AObj, int32_t AHandle, int32_t AChannel, uint8_t AByte,
                       int32_t AAddr1, int32_t AAddr2, uint64_t ATimeUs, const uint8_t* APayload,
                       uint32_t ALength, ISO_TP_RESAULT AResult, void* AAnalysisData);
using SERVICE_TranslateCompleted_Recall_Obj_Analysis =
    TLomMethod<SERVICE_TranslateCompleted_Recall_Obj_AnalysisFn>;

// Seed-to-key function a client can hold (RegisterGenKey01).
using TGenKeyFromSeed01 = int32_t(LOM_STDCALL*)(uint32_t ASeed, uint32_t* AKey);

class IUDS_Service {
 public:
  virtual ~IUDS_Service() = default;

  virtual void PrepareDiagnostic() = 0;
  virtual void SetTransferDataState(bool AValue) = 0;
  virtual bool GetTransferDataState() = 0;
  virtual int32_t GetRealBlockSeqIndex() = 0;
  virtual int32_t GetBlockSeqAllNum() = 0;
  virtual void TerminateTransmitData() = 0;
  virtual int32_t Raw_Commen_Single_Command(bool AIsFunctional, TSingleCMD* ACmdData,
                                            int32_t AReturnStartByte, uint8_t* AReturnArray,
                                            int32_t* AReturnArraySize, void* AAnalysisData,
                                            bool AFreeData) = 0;
  virtual int32_t Raw_TransferData(const uint8_t* ASourceDatas, int32_t ASize, int32_t AReqCase,
                                   void* AAnalysisData) = 0;
  virtual int32_t TP_Send_Functional(const uint8_t* AReqArray, int32_t AReqArraySize,
                                     void* AAnalysisData) = 0;
  virtual int32_t TP_Send_Request(const uint8_t* AReqArray, int32_t AReqArraySize,
                                  void* AAnalysisData) = 0;
  virtual int32_t TP_Request_And_Get_Response(const uint8_t* AReqArray, int32_t AIsFunctionalID,
                                              int32_t AReqArraySize, uint8_t* AReturnArray,
                                              int32_t* AReturnArraySize, void* AAnalysisData) = 0;

#define UDS_COMMON_TAIL                                                                   \
  const uint8_t *AReqPara, int32_t AReqParaSize, uint8_t *AReturnArray,                  \
      int32_t *AReturnArraySize, bool AHasResponse
  virtual int32_t UDS_SecurityAccess(int32_t AAdressType, uint8_t ALevel, UDS_COMMON_TAIL,
                                     void* AAnalysisData) = 0;
  virtual int32_t UDS_SessionControl(int32_t AAdressType, uint8_t ASubSession, UDS_COMMON_TAIL,
                                     void* AAnalysisData) = 0;
  virtual int32_t UDS_AccessTimingParameter(int32_t AAdressType,
                                            uint8_t ATimingParameterAccessType, UDS_COMMON_TAIL,
                                            void* AAnalysisData) = 0;
  virtual int32_t UDS_DTCSetting(int32_t AAdressType, uint8_t ADTCSettingType, UDS_COMMON_TAIL,
                                 void* AAnalysisData) = 0;
  virtual int32_t UDS_LinkControl(int32_t AAdressType, uint8_t ALinkControlType,
                                  UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_ECUReset(int32_t AAdressType, uint8_t ASubFunction, UDS_COMMON_TAIL,
                               void* AAnalysisData) = 0;
  virtual int32_t UDS_ClearDiagnosticInformation(int32_t AAdressType, UDS_COMMON_TAIL,
                                                 void* AAnalysisData) = 0;
  virtual int32_t UDS_SecureDataTransmission(int32_t AAdressType, UDS_COMMON_TAIL,
                                             void* AAnalysisData) = 0;
  virtual int32_t UDS_CommunicationControl(int32_t AAdressType, uint8_t AControlType,
                                           UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_ReadDTCInformation(int32_t AAdressType, uint8_t AReportType,
                                         UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_WriteDataByIdentifier(int32_t AAdressType, uint16_t ADataIdentifier,
                                            UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_ReadDataByIdentifier(int32_t AAdressType, uint16_t ADataIdentifier,
                                           UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_ReadScalingDataByIdentifier(int32_t AAdressType, uint16_t ADataIdentifier,
                                                  UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_ReadDataByPeriodicIdentifier(int32_t AAdressType,
                                                   uint8_t ATransmissionMode,
                                                   uint8_t APeriodicDataIdentifier,
                                                   UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_TesterPresent(int32_t AAdressType, uint8_t AZeroSubFunction,
                                    UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_RoutineControl(int32_t AAdressType, uint8_t ARoutineControlType,
                                     uint16_t ARoutintID, UDS_COMMON_TAIL,
                                     void* AAnalysisData) = 0;
  virtual int32_t UDS_DynamicallyDefineDataIdentifier(
      int32_t AAdressType, uint8_t ADefinitionType, uint16_t ADynamicallyDefinedDataIdentifier,
      UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_InputOutputControlByIdentifier(int32_t AAdressType,
                                                     uint16_t ADataIdentifier,
                                                     uint8_t AInputOutputControlParameter,
                                                     UDS_COMMON_TAIL, void* AAnalysisData) = 0;
  virtual int32_t UDS_RequestTransferExit(int32_t AAdressType, UDS_COMMON_TAIL,
                                          void* AAnalysisData) = 0;
  virtual int32_t UDS_RequestTransferExit_Verbose(int32_t AAdressType, UDS_COMMON_TAIL,
                                                  void* AAnalysisData) = 0;
  virtual int32_t UDS_RequestDownload(int32_t AAdressType, UDS_COMMON_TAIL,
                                      bool AUserDefMaxNumOfBlockLen,
                                      int32_t AUserdefineMaxNumOfBlockLenValue,
                                      void* AAnalysisData) = 0;
  virtual int32_t UDS_RequestUpload(int32_t AAdressType, UDS_COMMON_TAIL,
                                    void* AAnalysisData) = 0;
  virtual int32_t UDS_ReadMemoryByAddress(int32_t AAdressType, UDS_COMMON_TAIL,
                                          void* AAnalysisData) = 0;

  virtual int32_t UDS_TesterPresent_Start() = 0;
  virtual int32_t UDS_TesterPresent_Stop() = 0;
  virtual int32_t UDS_TesterPreset_CheckState(bool* AIsOn) = 0;
  virtual int32_t UDS_TesterPresent_Update_Para(int32_t AIsFunctional, const uint8_t* AReqData,
                                                int32_t ASize, int32_t AIntervalMs) = 0;
  virtual int32_t Service_Register_Tx_Completed_Recall_Internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) = 0;
  virtual int32_t Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) = 0;
  virtual int32_t tp_set_is_valid(bool AIsValid) = 0;
  virtual void SetLINSpecParameter(int32_t AReqInterval, int32_t AResInterval,
                                   int32_t AResRetry) = 0;
  virtual void tp_set_p2_timeout(int32_t ATimeMs) = 0;
  virtual void tp_set_p2_extended(int32_t ATimeMs) = 0;
  virtual void tp_set_s3_servertime(int32_t ATimeMs) = 0;
  virtual void tp_set_s3_clienttime(int32_t ATimeMs) = 0;
};

// Shared implementation of the client interface.
class TUDSServiceBase : public IUDS_Service {
 public:
  TUDSServiceBase();
  ~TUDSServiceBase() override;

  void SetTransferDataState(bool AValue) override { isInTransferDataState.store(AValue); }
  bool GetTransferDataState() override { return isInTransferDataState.load(); }
  int32_t GetRealBlockSeqIndex() override { return realBlockSeqIndex.load(); }
  int32_t GetBlockSeqAllNum() override { return blockSeqAllNum.load(); }
  void TerminateTransmitData() override { setRequireExitState(true); }
  int32_t Raw_Commen_Single_Command(bool AIsFunctional, TSingleCMD* ACmdData,
                                    int32_t AReturnStartByte, uint8_t* AReturnArray,
                                    int32_t* AReturnArraySize, void* AAnalysisData,
                                    bool AFreeData) override;
  int32_t Raw_TransferData(const uint8_t* ASourceDatas, int32_t ASize, int32_t AReqCase,
                           void* AAnalysisData) override;
  int32_t TP_Send_Functional(const uint8_t* AReqArray, int32_t AReqArraySize,
                             void* AAnalysisData) override;
  int32_t TP_Send_Request(const uint8_t* AReqArray, int32_t AReqArraySize,
                          void* AAnalysisData) override;
  int32_t TP_Request_And_Get_Response(const uint8_t* AReqArray, int32_t AIsFunctionalID,
                                      int32_t AReqArraySize, uint8_t* AReturnArray,
                                      int32_t* AReturnArraySize, void* AAnalysisData) override;

  int32_t UDS_SecurityAccess(int32_t AAdressType, uint8_t ALevel, UDS_COMMON_TAIL,
                             void* AAnalysisData) override;
  int32_t UDS_SessionControl(int32_t AAdressType, uint8_t ASubSession, UDS_COMMON_TAIL,
                             void* AAnalysisData) override;
  int32_t UDS_AccessTimingParameter(int32_t AAdressType, uint8_t ATimingParameterAccessType,
                                    UDS_COMMON_TAIL, void* AAnalysisData) override;
  int32_t UDS_DTCSetting(int32_t AAdressType, uint8_t ADTCSettingType, UDS_COMMON_TAIL,
                         void* AAnalysisData) override;
  int32_t UDS_LinkControl(int32_t AAdressType, uint8_t ALinkControlType, UDS_COMMON_TAIL,
                          void* AAnalysisData) override;
  int32_t UDS_ECUReset(int32_t AAdressType, uint8_t ASubFunction, UDS_COMMON_TAIL,
                       void* AAnalysisData) override;
  int32_t UDS_ClearDiagnosticInformation(int32_t AAdressType, UDS_COMMON_TAIL,
                                         void* AAnalysisData) override;
  int32_t UDS_SecureDataTransmission(int32_t AAdressType, UDS_COMMON_TAIL,
                                     void* AAnalysisData) override;
  int32_t UDS_CommunicationControl(int32_t AAdressType, uint8_t AControlType, UDS_COMMON_TAIL,
                                   void* AAnalysisData) override;
  int32_t UDS_ReadDTCInformation(int32_t AAdressType, uint8_t AReportType, UDS_COMMON_TAIL,
                                 void* AAnalysisData) override;
  int32_t UDS_WriteDataByIdentifier(int32_t AAdressType, uint16_t ADataIdentifier,
                                    UDS_COMMON_TAIL, void* AAnalysisData) override;
  int32_t UDS_ReadDataByIdentifier(int32_t AAdressType, uint16_t ADataIdentifier,
                                   UDS_COMMON_TAIL, void* AAnalysisData) override;
  int32_t UDS_ReadScalingDataByIdentifier(int32_t AAdressType, uint16_t ADataIdentifier,
                                          UDS_COMMON_TAIL, void* AAnalysisData) override;
  int32_t UDS_ReadDataByPeriodicIdentifier(int32_t AAdressType, uint8_t ATransmissionMode,
                                           uint8_t APeriodicDataIdentifier, UDS_COMMON_TAIL,
                                           void* AAnalysisData) override;
  int32_t UDS_TesterPresent(int32_t AAdressType, uint8_t AZeroSubFunction, UDS_COMMON_TAIL,
                            void* AAnalysisData) override;
  int32_t UDS_RoutineControl(int32_t AAdressType, uint8_t ARoutineControlType,
                             uint16_t ARoutintID, UDS_COMMON_TAIL, void* AAnalysisData) override;
  int32_t UDS_DynamicallyDefineDataIdentifier(int32_t AAdressType, uint8_t ADefinitionType,
                                              uint16_t ADynamicallyDefinedDataIdentifier,
                                              UDS_COMMON_TAIL, void* AAnalysisData) override;
  int32_t UDS_InputOutputControlByIdentifier(int32_t AAdressType, uint16_t ADataIdentifier,
                                             uint8_t AInputOutputControlParameter,
                                             UDS_COMMON_TAIL, void* AAnalysisData) override;
  int32_t UDS_RequestTransferExit(int32_t AAdressType, UDS_COMMON_TAIL,
                                  void* AAnalysisData) override;
  int32_t UDS_RequestTransferExit_Verbose(int32_t AAdressType, UDS_COMMON_TAIL,
                                          void* AAnalysisData) override;
  int32_t UDS_RequestDownload(int32_t AAdressType, UDS_COMMON_TAIL, bool AUserDefMaxNumOfBlockLen,
                              int32_t AUserdefineMaxNumOfBlockLenValue,
                              void* AAnalysisData) override;
  int32_t UDS_RequestUpload(int32_t AAdressType, UDS_COMMON_TAIL, void* AAnalysisData) override;
  int32_t UDS_ReadMemoryByAddress(int32_t AAdressType, UDS_COMMON_TAIL,
                                  void* AAnalysisData) override;

  int32_t UDS_TesterPresent_Start() override;
  int32_t UDS_TesterPresent_Stop() override;
  int32_t UDS_TesterPreset_CheckState(bool* AIsOn) override;
  int32_t UDS_TesterPresent_Update_Para(int32_t AIsFunctional, const uint8_t* AReqData,
                                        int32_t ASize, int32_t AIntervalMs) override;
  int32_t Service_Register_Tx_Completed_Recall_Internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) override;
  int32_t Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) override;
  int32_t Service_UnRegister_Tx_Completed_Recall_Internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener);
  int32_t Service_UnRegister_Rx_Completed_Recall_Internal_WithAnalysis(
      SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener);

  bool getRequireExitState();
  void setRequireExitState(bool AValue);
  void RegisterGenKey01(TGenKeyFromSeed01 AFunc) { FGenKeyFromSeed01.store(AFunc); }
  TGenKeyFromSeed01 GetGenKey01() const { return FGenKeyFromSeed01.load(); }
  // maxNumberOfBlockLength of the last RequestDownload (or the user's value).
  int32_t MaxNumOfBlockLen() const { return FMaxNumOfBlockLen.load(); }
  void SetMaxNumOfBlockLen(int32_t AValue) { FMaxNumOfBlockLen.store(AValue); }
  // Response-pending answers one request may receive (each restarts P2*); one more
  // ends the request with uds_pending_limit.
  static constexpr int32_t kDefaultMaxResponsePending = TResponsePendingPolicy::kDefaultMaxCount;
  virtual void SetMaxResponsePending(int32_t ACount) {
    FMaxResponsePending.store(ACount < 0 ? 0 : ACount);
  }
  int32_t MaxResponsePending() const { return FMaxResponsePending.load(); }
  // Longest time response-pending answers may hold one request (ms from the start of
  // the wait for its answer); past it the request ends with uds_pending_timeout.
  // 0 or less: no total limit.
  virtual void SetResponsePendingTimeout(int32_t AMs) { FResponsePendingTimeoutMs.store(AMs); }
  int32_t ResponsePendingTimeout() const { return FResponsePendingTimeoutMs.load(); }
  TResponsePendingPolicy ResponsePendingPolicy() const {
    return {FMaxResponsePending.load(), FResponsePendingTimeoutMs.load()};
  }
  // Ends the client's work before it is freed: wakes a waiting request at once, stops
  // the tester-present thread and releases the transport (a CAN client's engine
  // leaves the bus). Later requests fail at once. Called by lomdiag_delete.
  virtual void Shutdown() {}
  // Whether the client's tester-present thread exists and runs.
  bool HasTesterPresentThread();

 protected:
  // One request on the transport, called with FServiceLock held: sends the
  // request, and when AHasResponse waits for the final response (response-
  // pending answers handled by the transport side), which it stores in AResp.
  // Returns 0 or a transport / timing code.
  virtual int32_t Exchange(bool AIsFunctional, const uint8_t* AReq, int32_t ALen,
                           bool AHasResponse, std::vector<uint8_t>& AResp,
                           void* AAnalysisData) = 0;
  // Longest request the transport carries in one message (bounds TransferData blocks).
  virtual int32_t MaxRequestLength() const { return 10240; }
  // Result of the four tester-present operations (0, or 159 where the bus has
  // no periodic tester present or reports it as unsupported).
  virtual int32_t TesterPresentResult() const { return 0; }
  // Whether the periodic sender may run at all (false on LIN).
  virtual bool TesterPresentEnabled() const { return true; }
  // The tester-present thread; started by a client whose transport is ready.
  void StartTesterPresentThread();
  // For a client that may never be used (Ethernet on a CAN module): the thread
  // starts with the first use, EnsureTesterPresentThread or a tester-present setting.
  void StartTesterPresentThreadOnDemand();
  void EnsureTesterPresentThread();
  void StopTesterPresentThread();
  // Runs the tester-present thread now, after its settings changed.
  void WakeTesterPresent();
  // Sends the tester present when it is due; returns the milliseconds until the
  // next one, or TTPMonitorThread::kNoDeadline while it is off.
  uint32_t Tester_Present_Event();
  // Waits (1 ms steps) until no request runs; used by destructors.
  void WaitWhileServiceRunning();

  void NotifyTx(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1, int32_t AAddr2,
                uint64_t ATimeUs, const uint8_t* AData, uint32_t ALen, ISO_TP_RESAULT AResult,
                void* AAnalysisData);
  void NotifyRx(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1, int32_t AAddr2,
                uint64_t ATimeUs, const uint8_t* AData, uint32_t ALen, ISO_TP_RESAULT AResult,
                void* AAnalysisData);

  // Builds the request of a UDS service and runs it.
  int32_t ServiceRequest(int32_t AAdressType, const std::vector<uint8_t>& AFixed,
                         const std::vector<uint8_t>& AExpected, int32_t AReturnStartByte,
                         UDS_COMMON_TAIL, void* AAnalysisData);

  std::atomic<int32_t> realBlockSeqIndex{0};
  std::atomic<int32_t> blockSeqAllNum{0};
  std::mutex FServiceLock;
  std::mutex FRequireExitLock;
  std::atomic<int32_t> FMaxNumOfBlockLen{0};
  std::atomic<int32_t> FMaxResponsePending{kDefaultMaxResponsePending};
  std::atomic<int32_t> FResponsePendingTimeoutMs{TResponsePendingPolicy::kDefaultTotalMs};
  std::atomic<TGenKeyFromSeed01> FGenKeyFromSeed01{nullptr};
  std::atomic<bool> FServiceIsRunning{false};
  bool requireExit = false;  // guarded by FRequireExitLock
  std::atomic<bool> isInTransferDataState{false};
  std::atomic<uint64_t> testerPresentLastTick{0};
  std::atomic<uint64_t> testerPresentCurrentTick{0};
  TTesterPresentModule FTesterPresentModule;
  // Guards the thread object and the two flags below.
  std::mutex FTesterPresentThreadLock;
  std::unique_ptr<TTPMonitorThread> FTesterPresentThreadObj;
  bool FTesterPresentOnDemand = false;
  bool FTesterPresentStopped = false;
  // Set once the thread was created: the thread itself reaches EnsureTesterPresentThread
  // through its requests and must not take the lock a stopping caller holds.
  std::atomic<bool> FTesterPresentThreadCreated{false};

 private:
  // Called outside their locks: a listener may unregister itself from inside its call.
  TListenerList<SERVICE_TranslateCompleted_Recall_Obj_Analysis> FTxCompleted;
  TListenerList<SERVICE_TranslateCompleted_Recall_Obj_Analysis> FRxCompleted;
};
