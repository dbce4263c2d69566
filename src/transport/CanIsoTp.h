// T_CAN_ISO_TP: one ISO 15765-2 transport instance (tester side) on one CAN or
// CAN FD channel of the host. Segments outgoing messages into single, first and
// consecutive frames, obeys the ECU's flow control, reassembles incoming
// messages and sends flow control for them, supervises N_As/N_Ar/N_Bs/N_Cr and
// reports every finished or failed transfer to its callbacks.
//
// Frames leave through the host's asynchronous transmit services; every frame
// of the bus (received and echoed) comes in through the host's receive event.
// Three threads enter an engine: the host's bus thread (frames), the monitor
// thread (timers; it sleeps until the next deadline or a state change) and the
// caller of N_USData_request. All state transitions happen under one state
// lock; completion callbacks are dispatched after it is released, with the
// payload copied, so a callback may call back into the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/CanFrame.h"
#include "host/HostServices.h"
#include "host/ListenerList.h"
#include "host/SyncEvent.h"
#include "transport/IsoTpResultCodes.h"
#include "transport/TPMonitorThread.h"
#include "transport/TransportCallbacks.h"

constexpr uint32_t ISO_TP_MAX_MESSAGE = 10240;

// CAN identifier word: bits 0-28 identifier, bit 29 extended, bit 30 CAN FD, bit 31 remote.
struct TCAN_Msg_ID {
  uint32_t FValue = 0;

  TCAN_Msg_ID() = default;
  // CreateCANMsgID(id, isStd, isCANFD, isData)
  TCAN_Msg_ID(uint32_t AId, bool AIsStd, bool AIsCANFD = false, bool AIsData = true) {
    FValue = 0;
    setid(AId);
    setisSTD(AIsStd);
    setisCANFD(AIsCANFD);
    setisData(AIsData);
  }
  uint32_t getid() const { return FValue & 0x1FFFFFFFu; }
  void setid(uint32_t AId) { FValue = (FValue & 0xE0000000u) | (AId & 0x1FFFFFFFu); }
  bool getisSTD() const { return (FValue & (1u << 29)) == 0; }
  void setisSTD(bool AStd) { SetBit(29, !AStd); }
  bool getisCANFD() const { return (FValue & (1u << 30)) != 0; }
  void setisCANFD(bool AFD) { SetBit(30, AFD); }
  bool getisData() const { return (FValue & (1u << 31)) == 0; }
  void setisData(bool AData) { SetBit(31, !AData); }

 private:
  void SetBit(int ABit, bool AOn) {
    FValue = AOn ? (FValue | (1u << ABit)) : (FValue & ~(1u << ABit));
  }
};
static_assert(sizeof(TCAN_Msg_ID) == 4);

inline TCAN_Msg_ID CreateCANMsgID(uint32_t AId, bool AIsStd, bool AIsCANFD, bool AIsData) {
  return TCAN_Msg_ID(AId, AIsStd, AIsCANFD, AIsData);
}

// Transmit function a caller may register; stored only, frames go through the host.
using TTransmitCANFunction = bool(LOM_STDCALL*)(const TLIBCANFD* AFrame);

#pragma pack(push, 1)
struct TCAN_ISO_TP_Init_Para {
  TCAN_Msg_ID tx_id;
  TCAN_Msg_ID rx_id;
  TCAN_Msg_ID function_id;
  uint8_t FCANChannel;
  uint8_t FIsValid;
  uint8_t FSupportCANFD;
  uint8_t FSupportBRS;
  uint8_t TX_DLC;
  TTransmitCANFunction FTransmitFunction;
  N_USData_TranslateCompleted_Recall rxcompleted;
  N_USData_TranslateCompleted_Recall txcompleted;
  uint16_t N_As;
  uint16_t N_Ar;
  uint16_t N_Bs;
  uint16_t N_Cr;
  uint8_t N_WFTmax;
  uint8_t FC_BS;
  uint8_t STmin;
  uint8_t FTxSTMinUserDefined;
  uint8_t FTxSTMin;
  uint8_t frame_pad;
};
#pragma pack(pop)
using PCAN_ISO_TP_Init_Para = TCAN_ISO_TP_Init_Para*;

enum e_tx_status : uint8_t {
  tx_idle = 0,
  tx_sf_wait_tx = 1,
  tx_sf_wait_confirm = 2,
  tx_ff_wait_tx = 3,
  tx_ff_wait_confirm = 4,
  tx_wait_fc = 5,
  tx_cf_wait_tx = 6,
};

enum e_rx_status : uint8_t {
  rx_idle = 0,
  rx_tx_fc = 1,
  rx_tx_fc_wait_confirm = 2,
  rx_wait_cf = 3,
  rx_tx_fc_overrun = 4,
  rx_tx_fc_overrun_wait_confirm = 5,
};

struct Ttx_record {
  TLIBCANFD last_msg;
  uint64_t start_time_ms;
  uint8_t current_playload[ISO_TP_MAX_MESSAGE];
  uint32_t current_size;
  uint32_t current_tx_index;
  uint32_t current_tx_confirm_index;
  uint8_t current_tx_SN;
  uint8_t rx_Block_Size;
  uint8_t rx_BS_tx;
  uint8_t rx_BS_tx_confirm;
  uint8_t rx_Stmin;
  uint8_t N_WFT_cnt;
  e_tx_status status;
};

struct TRx_record {
  e_rx_status status;
  uint32_t rx_index;
  uint8_t current_playload[ISO_TP_MAX_MESSAGE];
  uint32_t rx_len;
  uint8_t rx_SN;
  uint8_t tx_BS_cnt;
  TLIBCANFD last_msg;
  uint64_t start_time_ms;
};

class T_CAN_ISO_TP {
 public:
  T_CAN_ISO_TP();
  ~T_CAN_ISO_TP();
  T_CAN_ISO_TP(const T_CAN_ISO_TP&) = delete;
  T_CAN_ISO_TP& operator=(const T_CAN_ISO_TP&) = delete;

  void Create(int32_t AHandle, PCAN_ISO_TP_Init_Para AInit);
  void Destroy();

  // Sends one message. 153 null payload, 155 size 0, 166 size > 10240, else 0; the
  // outcome comes through the callbacks. A multi-frame message returns only after its
  // last consecutive frame was sent and confirmed, or the transfer failed.
  uint8_t N_USData_request(bool AIsFunction, const uint8_t* APayload, int32_t ASize);

  void register_tx_completed_recall(N_USData_TranslateCompleted_Recall ACallback);
  void unregister_tx_completed_recall();
  void register_rx_completed(N_USData_TranslateCompleted_Recall ACallback);
  void unregister_rx_completed();
  void register_tx_completed_recall_internal(N_USData_TranslateCompleted_Recall_Obj AListener);
  void register_rx_completed_recall_internal(N_USData_TranslateCompleted_Recall_Obj AListener);
  void unregister_tx_completed_recall_internal(N_USData_TranslateCompleted_Recall_Obj AListener);
  void unregister_rx_completed_recall_internal(N_USData_TranslateCompleted_Recall_Obj AListener);
  void register_transmit_can_function(TTransmitCANFunction AFunction);

  void Set_RequestID(uint32_t AId, bool AIsStd);
  void Set_ResponseID(uint32_t AId, bool AIsStd);
  void Set_FunctionID(uint32_t AId, bool AIsStd);
  void Set_N_As(uint16_t AMs);
  uint16_t Get_N_As();
  void Set_N_Ar(uint16_t AMs);
  uint16_t Get_N_Ar();
  void Set_N_Bs(uint16_t AMs);
  uint16_t Get_N_Bs();
  void Set_N_Cr(uint16_t AMs);
  uint16_t Get_N_Cr();
  void Set_FC_BS(uint8_t ABS);
  uint8_t Get_FC_BS();
  void Set_FC_STMin(uint8_t ASTmin);
  uint8_t Get_FC_STMin();
  void Set_Filled_Byte(uint8_t APad);
  uint8_t Get_Filled_Byte();
  void Set_N_WFT_Max(uint8_t AMax);
  void Set_Is_Valid(uint8_t AValid);
  void Set_Channel(int32_t AChannel);
  int32_t Get_Channel();
  // TX_DLC; kept within 8..15 with CAN FD and 8 without (the DLC table wraps at 16).
  void Set_Max_Length(int32_t ADLC);
  int32_t Get_Max_Length();
  void Set_FDMode(uint8_t ASupportFD, uint8_t ASupportBRS, uint8_t AMaxDLC);
  uint8_t get_fd_mode();
  void set_user_defined_tx_stmin(uint8_t AEnable, uint8_t ASTmin);

  uint8_t L_Data_Rx_Indication(const TLIBCANFD& AFrame);
  uint8_t L_Data_Tx_Confirm(const TLIBCANFD& AFrame, uint8_t AError);
  // Runs the transport timers; returns the milliseconds until the next
  // deadline, or TTPMonitorThread::kNoDeadline when nothing is pending.
  uint32_t poll_event();
  // Host receive event: every frame of the bus, received or echoed.
  void CANFDQueueEvent(const TLIBCANFD* AFrame);

  int32_t FTpHandle = -1;
  bool FIsReady = true;

  // Statistics: flow controls that signalled / waits that consumed the event.
  uint32_t SetEventCount() const { return setEventCnt.load(); }
  uint32_t ResetEventCount() const { return resetEventCnt.load(); }
  e_tx_status TxStatus();
  e_rx_status RxStatus();

 private:
  // One completion report, prepared under the state lock and dispatched after it.
  // Its payload is a copy held in a buffer of the reporting thread.
  struct TReport {
    bool FIsTx = false;
    int32_t FChannel = 0;
    int32_t FIdentifier = 0;
    uint64_t FTimeUs = 0;
    const uint8_t* FPayload = nullptr;
    uint32_t FLength = 0;
    ISO_TP_RESAULT FResult = tp_ok;
  };
  // The reports of one entry into the engine (at most a handful). Buffers come
  // from a per-thread pool indexed by nesting depth, so a callback that calls
  // back into the engine does not overwrite the payload being dispatched.
  class TReports {
   public:
    TReports();
    ~TReports();
    TReports(const TReports&) = delete;
    TReports& operator=(const TReports&) = delete;
    void Add(bool AIsTx, int32_t AChannel, int32_t AIdentifier, uint64_t ATimeUs,
             const uint8_t* APayload, uint32_t ALength, ISO_TP_RESAULT AResult);
    int Count() const { return FCount; }
    const TReport& operator[](int i) const { return FItems[i]; }

   private:
    static constexpr int kMax = 4;
    TReport FItems[kMax];
    int FCount = 0;
    int FDepth = 0;
  };


  void Lock() { FStateLock.lock(); }
  void Unlock() { FStateLock.unlock(); }
  uint64_t NowMs() const { return GetTickCountMs(); }
  void TakeTimeStamp(const TLIBCANFD& AFrame);
  uint64_t TimeStamp();
  // Host tick at which the next N_Ar/N_Cr/N_As/N_Bs expiry or flow-control retry
  // is due, UINT64_MAX for none. Both need the state lock held.
  uint64_t NextDeadlineMs() const;
  // Makes sure the monitor runs by the next deadline (after a state change).
  void ScheduleMonitor();
  void UpdateCFPackageLen();
  void ApplyFDFlags();
  bool TransmitFrame(const TLIBCANFD& AFrame);
  void AddReport(TReports& AReports, bool AIsTx, int32_t AIdentifier, const uint8_t* APayload,
                 uint32_t ALength, ISO_TP_RESAULT AResult);
  // Transmit side ends: report the message being sent and wake the sending thread.
  void EndTransmission(TReports& AReports, int32_t AIdentifier, ISO_TP_RESAULT AResult);
  void Dispatch(const TReports& AReports);
  uint8_t RunConsecutiveFrames();
  void HandleFlowControl(const TLIBCANFD& AFrame, TReports& AReports);
  void HandleRxFrame(const TLIBCANFD& AFrame, TReports& AReports);
  void SendPendingFlowControl();
  void BuildFlowControl(bool AOverflow);
  void TxConfirm(const TLIBCANFD& AFrame, uint8_t AError, TReports& AReports);

  // Held while the plain callback is called; recursive, so the callback may
  // unregister or replace itself from inside its call.
  std::recursive_mutex FTxCompletedLock;
  std::recursive_mutex FRxCompletedLock;
  std::unique_ptr<TTPMonitorThread> FMonitorThreadObj;
  TCAN_ISO_TP_Init_Para init_info{};
  // Called outside their locks: a listener may unregister itself from inside its call.
  TListenerList<N_USData_TranslateCompleted_Recall_Obj> FTxCompleted;
  TListenerList<N_USData_TranslateCompleted_Recall_Obj> FRxCompleted;
  std::unique_ptr<Ttx_record> tx_record;
  std::unique_ptr<TRx_record> rx_record;
  std::mutex timeLock;
  uint64_t globaltimestamp = 0;
  uint64_t starttimecount = 0;
  uint64_t endtimecount = 0;
  uint8_t cf_package_max_len = 7;
  std::atomic<uint32_t> setEventCnt{0};
  std::atomic<uint32_t> resetEventCnt{0};
  TManualResetEvent g_hEvent;
  TManualResetEvent g_TXCompltedEvent;
  bool check_CF_Frame = false;
  std::function<bool(const TLIBCAN&)> FTransmitCANAsync;

  // Guards init_info, tx_record, rx_record, check_CF_Frame and cf_package_max_len.
  std::mutex FStateLock;
  std::atomic<bool> FCreated{false};
  std::atomic<bool> FDestroying{false};
  TCANFDRxEvent FRxEvent{};
};
