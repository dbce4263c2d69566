/*
 * Implements an ISO-TP (ISO 15765-2) transport over CAN and CAN FD for one channel:
 * N_USData_request splits a payload into a single frame or a first frame plus consecutive frames,
 * and the receive path rebuilds incoming messages and answers them with flow control. Frames
 * arrive through CANFDQueueEvent, which is registered with the host app manager; echoes of the
 * object's own frames go to L_Data_Tx_Confirm and all others to L_Data_Rx_Indication. Sender and
 * receiver state sit in tx_record and rx_record and are changed under FStateLock, while a monitor
 * thread runs poll_event to enforce the N_As, N_Ar, N_Bs and N_Cr time-outs at the deadline
 * NextDeadlineMs computes. Results are gathered as TReports while the lock is held and are handed
 * to callbacks by Dispatch only after it is released. Create must run before frames are handled,
 * and Destroy wakes a blocked sender before it unregisters the frame handler.
 */
#include "transport/CanIsoTp.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Payload copies of reports, per thread and per nesting depth (see TReports).
thread_local std::vector<std::vector<uint8_t>> tl_report_buffers;
// Counts live TReports objects on this thread, so a TReports created inside a callback of an outer
// Dispatch gets its own range of buffers instead of overwriting the payloads the outer reports
// still point at.
thread_local int tl_report_depth = 0;

constexpr uint32_t kFirstFrameRetryMs = 2000;
constexpr uint64_t kConsecutiveFrameRetryMs = 5000000;
constexpr uint32_t kFlowControlWaitMs = 500;
constexpr uint32_t kCompletionWaitMs = 3000;

// Number of data bytes the frame's DLC stands for, which is what the receive path treats as the
// usable frame length.
uint32_t FrameLength(const TLIBCANFD& AFrame) { return AFrame.DataLength(); }

}  // namespace

// ---------------------------------------------------------------------------
// Reports

T_CAN_ISO_TP::TReports::TReports() : FDepth(tl_report_depth++) {}

// Gives the depth back, so the next TReports at this level reuses the same buffer slots.
T_CAN_ISO_TP::TReports::~TReports() { --tl_report_depth; }

void T_CAN_ISO_TP::TReports::Add(bool AIsTx, int32_t AChannel, int32_t AIdentifier,
                                 uint64_t ATimeUs, const uint8_t* APayload, uint32_t ALength,
                                 ISO_TP_RESAULT AResult) {
  // Reports beyond kMax in one batch are dropped without notice.
  if (FCount >= kMax) return;
  // Each nesting depth owns kMax consecutive slots: depth 1, entry 2 uses slot kMax + 2.
  const size_t slot = static_cast<size_t>(FDepth) * kMax + static_cast<size_t>(FCount);
  // Growing the outer vector moves the inner vectors, whose heap storage moves with them, so
  // payload pointers handed out earlier stay valid.
  if (tl_report_buffers.size() <= slot) tl_report_buffers.resize(slot + 1);
  std::vector<uint8_t>& buf = tl_report_buffers[slot];
  // Every slot is sized to the largest message once and then reused, so a report copy is cut at
  // ISO_TP_MAX_MESSAGE.
  if (buf.size() < ISO_TP_MAX_MESSAGE) buf.resize(ISO_TP_MAX_MESSAGE);
  const uint32_t n = std::min<uint32_t>(ALength, ISO_TP_MAX_MESSAGE);
  if (APayload != nullptr && n > 0) std::memcpy(buf.data(), APayload, n);
  TReport& r = FItems[FCount++];
  r.FIsTx = AIsTx;
  r.FChannel = AChannel;
  r.FIdentifier = AIdentifier;
  r.FTimeUs = ATimeUs;
  // A report made without a payload keeps a null pointer rather than pointing at a stale copy.
  r.FPayload = APayload != nullptr ? buf.data() : nullptr;
  r.FLength = n;
  r.FResult = AResult;
}

// ---------------------------------------------------------------------------
// Life cycle

T_CAN_ISO_TP::T_CAN_ISO_TP()
    : tx_record(std::make_unique<Ttx_record>()), rx_record(std::make_unique<TRx_record>()) {
  // Both records start all-zero; Create sets the idle statuses explicitly.
  std::memset(tx_record.get(), 0, sizeof(Ttx_record));
  std::memset(rx_record.get(), 0, sizeof(TRx_record));
}

// Destroy returns at once if Create never ran or Destroy already ran.
T_CAN_ISO_TP::~T_CAN_ISO_TP() { Destroy(); }

// Stores the configuration, starts the monitor thread and subscribes to CAN FD frames; FCreated is
// set last, and Destroy undoes these steps only once it is true.
void T_CAN_ISO_TP::Create(int32_t AHandle, PCAN_ISO_TP_Init_Para AInit) {
  // Default route for classic frames: TransmitFrame converts them and sends them through the host
  // app manager; false when no host or app manager is present.
  FTransmitCANAsync = [](const TLIBCAN& AMsg) {
    THostServices* host = LomHost();
    TAppManager* app = host != nullptr ? host->AppManager() : nullptr;
    return app != nullptr && app->TransmitCANAsync(AMsg);
  };
  {
    std::lock_guard<std::mutex> g(FStateLock);
    if (AInit != nullptr) init_info = *AInit;
    FTpHandle = AHandle;
    // The object is marked valid whatever AInit held, because CANFDQueueEvent drops every frame
    // while FIsValid is zero.
    init_info.FIsValid = 1;
    init_info.tx_id.setisData(true);
    init_info.rx_id.setisData(true);
    init_info.function_id.setisData(true);
    tx_record->status = tx_idle;
    rx_record->status = rx_idle;
  }
  // Called outside the block above because Set_FDMode takes FStateLock itself and the mutex is not
  // recursive.
  Set_FDMode(init_info.FSupportCANFD, init_info.FSupportBRS, init_info.TX_DLC);
  {
    std::lock_guard<std::mutex> g(timeLock);
    globaltimestamp = 0;
    starttimecount = endtimecount = NowMs();
  }
  // The monitor calls poll_event and uses its return value as the delay until the next call.
  FMonitorThreadObj = std::make_unique<TTPMonitorThread>(
      TTPMonitorThread::TTimedEvent([this] { return poll_event(); }));
  g_hEvent.ResetEvent();
  g_TXCompltedEvent.ResetEvent();
  // Binds CANFDQueueEvent to this object as the handler for frames the app manager delivers.
  FRxEvent = MakeCANFDRxEvent<T_CAN_ISO_TP, &T_CAN_ISO_TP::CANFDQueueEvent>(this);
  if (THostServices* host = LomHost()) {
    if (TAppManager* app = host->AppManager()) app->RegisterCANFDRxEvent("TPEvent", FRxEvent, 100);
  }
  {
    std::lock_guard<std::mutex> g(FStateLock);
    check_CF_Frame = false;
  }
  FCreated.store(true);
}

void T_CAN_ISO_TP::Destroy() {
  // The exchange lets only the first of an explicit Destroy and the destructor do the teardown.
  if (!FCreated.exchange(false)) return;
  // Checked by the send loops after each wake-up or retry, so a sender stops instead of starting a
  // new wait.
  FDestroying.store(true);
  // Wake a sender waiting for flow control or its last confirmation.
  g_hEvent.SetEvent();
  g_TXCompltedEvent.SetEvent();
  if (FMonitorThreadObj) FMonitorThreadObj->StopExecute();
  if (THostServices* host = LomHost()) {
    if (TAppManager* app = host->AppManager()) app->UnregisterCANFDRxEvent(FRxEvent);
  }
  // Internal listeners are dropped last, after the frame handler is unregistered.
  FTxCompleted.Clear();
  FRxCompleted.Clear();
}

// ---------------------------------------------------------------------------
// Helpers

void T_CAN_ISO_TP::TakeTimeStamp(const TLIBCANFD& AFrame) {
  // Anchors the module's clock to the bus time of the last frame seen, in microseconds.
  std::lock_guard<std::mutex> g(timeLock);
  globaltimestamp = AFrame.FTimeUs;
  starttimecount = NowMs();
}

uint64_t T_CAN_ISO_TP::TimeStamp() {
  // The last frame's bus time plus the ticks since, so the stamp does not
  // depend on how recently the monitor ran.
  std::lock_guard<std::mutex> g(timeLock);
  // Example: last frame at 5,000,000 µs and 3 ms elapsed since gives 5,003,000 µs.
  return globaltimestamp + (NowMs() - starttimecount) * 1000;
}

// Earliest millisecond at which poll_event can find a time-out, or UINT64_MAX when nothing is
// pending; the +1 matches poll_event's strict greater-than tests, for example start 1000 and N_Cr
// 150 give 1151, the first tick where 151 > 150.
uint64_t T_CAN_ISO_TP::NextDeadlineMs() const {
  uint64_t due = UINT64_MAX;
  const TRx_record& rx = *rx_record;
  switch (rx.status) {
    case rx_tx_fc:
    case rx_tx_fc_overrun:
      // Keeps the monitor polling every millisecond so SendPendingFlowControl is tried again.
      due = NowMs() + 1;  // a refused flow control is offered again
      break;
    case rx_tx_fc_wait_confirm:
    case rx_tx_fc_overrun_wait_confirm:
      due = rx.start_time_ms + init_info.N_Ar + 1;
      break;
    case rx_wait_cf:
      due = rx.start_time_ms + init_info.N_Cr + 1;
      break;
    default:
      break;
  }
  const Ttx_record& tx = *tx_record;
  // While waiting for flow control the sender is timed by N_Bs; in every other non-idle state by
  // N_As.
  if (tx.status == tx_wait_fc) {
    due = std::min<uint64_t>(due, tx.start_time_ms + init_info.N_Bs + 1);
  } else if (tx.status != tx_idle) {
    due = std::min<uint64_t>(due, tx.start_time_ms + init_info.N_As + 1);
  }
  return due;
}

void T_CAN_ISO_TP::ScheduleMonitor() {
  const uint64_t due = NextDeadlineMs();
  // Only shortens the monitor's sleep when a deadline exists; otherwise the monitor keeps the
  // delay poll_event last returned.
  if (due != UINT64_MAX && FMonitorThreadObj) FMonitorThreadObj->WakeBy(due);
}

void T_CAN_ISO_TP::UpdateCFPackageLen() {
  // Payload bytes per consecutive frame after the one-byte PCI: 7 on classic CAN, and for TX_DLC
  // 15 (64 bytes) it is 63.
  cf_package_max_len =
      init_info.TX_DLC > 8 ? static_cast<uint8_t>(DLCToLength(init_info.TX_DLC) - 1) : 7;
}

void T_CAN_ISO_TP::ApplyFDFlags() {
  const bool fd = init_info.FSupportCANFD != 0;
  // Bit rate switching is only ever set on an FD frame.
  const bool brs = fd && init_info.FSupportBRS != 0;
  tx_record->last_msg.SetIsFD(fd);
  tx_record->last_msg.SetIsBRS(brs);
  rx_record->last_msg.SetIsFD(fd);
  rx_record->last_msg.SetIsBRS(brs);
}

// FD frames go straight to the app manager; classic frames go through FTransmitCANAsync after
// conversion. Returns false when the host refuses the frame or no route exists.
bool T_CAN_ISO_TP::TransmitFrame(const TLIBCANFD& AFrame) {
  if (AFrame.GetIsFD()) {
    THostServices* host = LomHost();
    TAppManager* app = host != nullptr ? host->AppManager() : nullptr;
    return app != nullptr && app->TransmitCANFDAsync(AFrame);
  }
  return FTransmitCANAsync && FTransmitCANAsync(ToClassicRecord(AFrame));
}

void T_CAN_ISO_TP::AddReport(TReports& AReports, bool AIsTx, int32_t AIdentifier,
                             const uint8_t* APayload, uint32_t ALength, ISO_TP_RESAULT AResult) {
  // Every report carries the configured channel and the extrapolated TimeStamp rather than a bus
  // time.
  AReports.Add(AIsTx, init_info.FCANChannel, AIdentifier, TimeStamp(), APayload, ALength, AResult);
}

// Callers hold FStateLock; the report carries the whole payload of the ended transfer with the
// given result.
void T_CAN_ISO_TP::EndTransmission(TReports& AReports, int32_t AIdentifier,
                                   ISO_TP_RESAULT AResult) {
  tx_record->status = tx_idle;
  AddReport(AReports, true, AIdentifier, tx_record->current_playload, tx_record->current_size,
            AResult);
  // The sending thread may wait for flow control or for its last confirmation.
  g_hEvent.SetEvent();
  // Both events are set because the sender may block on either one; RunConsecutiveFrames then sees
  // a non-sending status and stops.
  g_TXCompltedEvent.SetEvent();
}

// Runs with FStateLock released so callbacks may call back into this object; per report, the plain
// callback from init_info is called under the direction's recursive mutex, then each listener in
// the internal list.
void T_CAN_ISO_TP::Dispatch(const TReports& AReports) {
  for (int i = 0; i < AReports.Count(); ++i) {
    const TReport& r = AReports[i];
    std::recursive_mutex& single_lock = r.FIsTx ? FTxCompletedLock : FRxCompletedLock;
    {
      std::lock_guard<std::recursive_mutex> g(single_lock);
      // The callback is read under the same mutex the register and unregister methods take, so it
      // cannot change during the call.
      N_USData_TranslateCompleted_Recall cb = r.FIsTx ? init_info.txcompleted : init_info.rxcompleted;
      if (cb != nullptr) cb(FTpHandle, r.FChannel, r.FTimeUs, r.FPayload, r.FLength, r.FResult);
    }
    auto& list = r.FIsTx ? FTxCompleted : FRxCompleted;
    list.Call([&](const N_USData_TranslateCompleted_Recall_Obj& l) {
      l.Code(l.Data, FTpHandle, r.FChannel, 0, 0, r.FIdentifier, r.FTimeUs, r.FPayload, r.FLength,
             r.FResult);
    });
  }
}

// ---------------------------------------------------------------------------
// Sending

uint8_t T_CAN_ISO_TP::N_USData_request(bool AIsFunction, const uint8_t* APayload, int32_t ASize) {
  // Checks run in this order: null payload, zero length, then out of range (negative or above
  // ISO_TP_MAX_MESSAGE).
  if (APayload == nullptr) return tp_nil_data;
  if (ASize == 0) return tp_zero_length;
  if (ASize < 0 || static_cast<uint32_t>(ASize) > ISO_TP_MAX_MESSAGE) {
    vLog(vLang.GetLang("Data Length is out of range:") + std::to_string(ASize), LVL_ERROR);
    return tp_length_out_of_range;
  }
  const uint32_t size = static_cast<uint32_t>(ASize);

  std::unique_lock<std::mutex> lock(FStateLock);
  // A request while a transfer is running is refused only through the tx callback with tp_busy;
  // the return value is still tp_ok.
  if (tx_record->status != tx_idle) {
    const int32_t id = static_cast<int32_t>(init_info.tx_id.getid());
    const int32_t channel = init_info.FCANChannel;
    // Released before Dispatch, so a callback may issue its own request.
    lock.unlock();
    TReports reports;
    reports.Add(true, channel, id, TimeStamp(), APayload, size, tp_busy);
    Dispatch(reports);
    return tp_ok;
  }

  const uint8_t tx_dlc = init_info.TX_DLC;
  const uint32_t dlc_len = DLCToLength(tx_dlc);
  // Largest single-frame payload: 7 on classic CAN; on FD one byte less than the frame, because
  // the long single-frame form uses two PCI bytes (TX_DLC 15 gives 64 - 2 = 62).
  const uint32_t sf_max = tx_dlc > 8 ? dlc_len - 2 : 7;
  UpdateCFPackageLen();

  Ttx_record& tx = *tx_record;
  const TCAN_Msg_ID id = AIsFunction ? init_info.function_id : init_info.tx_id;
  TLIBCANFD& msg = tx.last_msg;
  std::memset(msg.FData, 0, sizeof(msg.FData));
  msg.FIdxChn = init_info.FCANChannel;
  msg.FIdentifier = static_cast<int32_t>(id.getid());
  msg.FProperties = 0;
  msg.SetStd(id.getisSTD());
  msg.SetData(true);
  ApplyFDFlags();

  if (size <= sf_max) {
    // Up to 7 bytes use the short form with the length in the low nibble of byte 0 and a DLC of 8.
    if (size < 8) {
      msg.FData[0] = static_cast<uint8_t>(size);
      std::memcpy(&msg.FData[1], APayload, size);
      std::memset(&msg.FData[size + 1], init_info.frame_pad, sf_max - size);
      msg.FDLC = 8;
    } else {
      // Long single-frame form: byte 0 is zero, byte 1 holds the length, and the DLC is sized for
      // length plus two, for example 20 bytes as LengthToDLC(22).
      msg.FData[0] = 0;
      msg.FData[1] = static_cast<uint8_t>(size);
      std::memcpy(&msg.FData[2], APayload, size);
      std::memset(&msg.FData[size + 2], init_info.frame_pad, sf_max - size);
      msg.FDLC = LengthToDLC(size + 2);
    }
    // Timing starts before the send, so a frame the host refuses stays in tx_sf_wait_tx until
    // poll_event ends it with tp_timeout_as.
    tx.start_time_ms = NowMs();
    tx.status = tx_sf_wait_tx;
    std::memcpy(tx.current_playload, APayload, size);
    tx.current_size = size;
    if (THostServices* host = LomHost()) {
      TAppManager* app = host->AppManager();
      // No retry for single frames; once accepted, TxConfirm ends the transfer when the echo
      // arrives.
      if (app != nullptr && app->TransmitCANFDAsync(msg)) tx.status = tx_sf_wait_confirm;
    }
    // Arms the N_As deadline; the request returns without waiting for the confirmation.
    ScheduleMonitor();
    return tp_ok;
  }

  // First frame.
  tx.N_WFT_cnt = 0;
  uint32_t ff_payload;
  // Lengths below 4096 fit the 12-bit form, for example 100 bytes give 0x10 0x64 with 6 payload
  // bytes on classic CAN.
  if (size < 4096) {
    msg.FData[0] = static_cast<uint8_t>(0x10 | ((size >> 8) & 0x0F));
    msg.FData[1] = static_cast<uint8_t>(size & 0xFF);
    ff_payload = dlc_len - 2;
    std::memcpy(&msg.FData[2], APayload, ff_payload);
  } else {
    // Escape form: a zero 12-bit length followed by a 32-bit big-endian length, leaving dlc_len -
    // 6 payload bytes in the first frame.
    msg.FData[0] = 0x10;
    msg.FData[1] = 0x00;
    msg.FData[2] = static_cast<uint8_t>(size >> 24);
    msg.FData[3] = static_cast<uint8_t>(size >> 16);
    msg.FData[4] = static_cast<uint8_t>(size >> 8);
    msg.FData[5] = static_cast<uint8_t>(size);
    ff_payload = dlc_len - 6;
    std::memcpy(&msg.FData[6], APayload, ff_payload);
  }
  // A first frame always uses the full configured DLC.
  msg.FDLC = tx_dlc;
  tx.start_time_ms = NowMs();
  tx.status = tx_ff_wait_tx;
  // The whole payload is kept so the consecutive frames can be cut from it later.
  std::memcpy(tx.current_playload, APayload, size);
  tx.current_size = size;
  ScheduleMonitor();

  const uint64_t first_attempt = NowMs();
  // Retries every millisecond with the lock released during the log and sleep, so confirmations
  // and the monitor keep running; gives up silently after kFirstFrameRetryMs or when the transfer
  // was ended meanwhile.
  while (!TransmitFrame(msg)) {
    const std::string text = msg.ToString();
    lock.unlock();
    vLog(vLang.GetLang("TransmitCANFDAsyncL Failed") + ":" + text, LVL_ERROR);
    SleepMs(1);
    lock.lock();
    // The monitor may have ended the transfer meanwhile; leave it to the time-out otherwise.
    if (tx.status != tx_ff_wait_tx || FDestroying.load()) return tp_ok;
    if (NowMs() - first_attempt > kFirstFrameRetryMs) return tp_ok;
  }
  tx.status = tx_ff_wait_confirm;
  // The bytes carried by the first frame count as sent and as confirmed, so the first consecutive
  // frame starts after them with sequence number 1.
  tx.current_tx_index = tx.current_tx_confirm_index = ff_payload;
  tx.current_tx_SN = 1;
  // Start of the consecutive-frame loop, done under the same lock as the first
  // frame's transmission so that a fast flow control cannot arrive before the
  // engine waits for it.
  check_CF_Frame = false;
  g_TXCompltedEvent.ResetEvent();
  g_hEvent.ResetEvent();
  tx.status = tx_wait_fc;
  ScheduleMonitor();
  lock.unlock();
  // Runs on the caller's thread, so the request blocks until the transfer ends or a wait times
  // out; its result code is discarded.
  RunConsecutiveFrames();
  return tp_ok;
}

// Returns 0 when the completion event was signaled (EndTransmission also signals it after a failed
// transfer), 1 when a wait timed out, 2 when a send gave up or the transfer ended during a retry,
// and 3 during Destroy.
uint8_t T_CAN_ISO_TP::RunConsecutiveFrames() {
  Ttx_record& tx = *tx_record;
  for (;;) {
    // Wait for flow control (status tx_wait_fc was set together with the reset of g_hEvent).
    const auto w = g_hEvent.WaitFor(kFlowControlWaitMs);
    g_hEvent.ResetEvent();
    resetEventCnt.fetch_add(1);
    if (w == TManualResetEvent::wrTimeout) return 1;
    if (FDestroying.load()) return 3;

    std::unique_lock<std::mutex> lock(FStateLock);
    bool need_flow_control = false;
    // After a clear-to-send flow control, frames are sent one by one until the block or the
    // message is complete or the status changes.
    while (tx.status == tx_cf_wait_tx) {
      // STmin is waited before every frame with the lock released; a status change during the
      // sleep, such as a time-out, stops the loop.
      if (tx.rx_Stmin != 0) {
        const uint8_t stmin = tx.rx_Stmin;
        lock.unlock();
        SleepMs(stmin);
        lock.lock();
        if (tx.status != tx_cf_wait_tx) break;
      }
      if (tx.current_tx_index >= tx.current_size) break;
      const uint32_t dlc_len = DLCToLength(init_info.TX_DLC);
      const uint32_t area = dlc_len - 1;
      // Example with 20 bytes on classic CAN: the first frame sent 6, so two frames carry 7 bytes
      // each (6 to 13, 13 to 20).
      const uint32_t chunk = std::min(tx.current_size - tx.current_tx_index, area);
      TLIBCANFD& msg = tx.last_msg;
      msg.FIdxChn = init_info.FCANChannel;
      msg.FIdentifier = static_cast<int32_t>(init_info.tx_id.getid());
      msg.SetStd(init_info.tx_id.getisSTD());
      // Only the low nibble of the sequence number is sent, so it runs 1..15, 0, 1 and so on.
      msg.FData[0] = static_cast<uint8_t>(0x20 | (tx.current_tx_SN & 0x0F));
      std::memcpy(&msg.FData[1], &tx.current_playload[tx.current_tx_index], chunk);
      // A short last frame is padded with frame_pad and uses the smallest DLC that fits, never
      // below 8.
      if (chunk < area) {
        std::memset(&msg.FData[1 + chunk], init_info.frame_pad, area - chunk);
        msg.FDLC = std::max<uint8_t>(8, LengthToDLC(chunk + 1));
      } else {
        msg.FDLC = init_info.TX_DLC;
      }
      tx.current_tx_index += chunk;

      const uint64_t first_attempt = NowMs();
      for (;;) {
        // Each attempt restarts the N_As timer, so poll_event measures from the latest try.
        tx.start_time_ms = NowMs();
        if (TransmitFrame(msg)) break;
        lock.unlock();
        SleepMs(1);
        vLog(vLang.GetLang("Async Transmit FDCAN Failed, Retry Transmit"), LVL_WARNING);
        lock.lock();
        if (FDestroying.load() || tx.status != tx_cf_wait_tx) return 2;
        if (NowMs() - first_attempt > kConsecutiveFrameRetryMs) {
          lock.unlock();
          vLog(vLang.GetLang("Async Transmit FDCAN Failed, Retry Timeout, Exit"), LVL_ERROR);
          return 2;
        }
      }
      ++tx.rx_BS_tx;
      ++tx.current_tx_SN;
      if (tx.current_tx_index >= tx.current_size) break;
      // A block size of zero means the receiver wants no further flow control.
      if (tx.rx_Block_Size != 0 && tx.rx_Block_Size == tx.rx_BS_tx) {
        // Block complete: the next block needs a new flow control.
        check_CF_Frame = true;
        // Reset before the status change under the lock, so the next flow control, handled under
        // the same lock, sets the event afresh.
        g_hEvent.ResetEvent();
        tx.status = tx_wait_fc;
        ScheduleMonitor();
        need_flow_control = true;
        break;
      }
    }
    if (need_flow_control) continue;
    lock.unlock();
    // Wait for the confirmation of the last consecutive frame (or the end of the transfer).
    const auto done = g_TXCompltedEvent.WaitFor(kCompletionWaitMs);
    g_TXCompltedEvent.ResetEvent();
    return done == TManualResetEvent::wrSignaled ? 0 : 1;
  }
}

// ---------------------------------------------------------------------------
// Receiving

uint8_t T_CAN_ISO_TP::L_Data_Rx_Indication(const TLIBCANFD& AFrame) {
  // Time is taken from every frame passed in, including frames the filter below drops.
  TakeTimeStamp(AFrame);
  if (!AFrame.GetData()) return tp_not_data_frame;
  TReports reports;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    const uint32_t id = static_cast<uint32_t>(AFrame.FIdentifier);
    const bool std_id = AFrame.GetStd();
    const bool on_rx = std_id == init_info.rx_id.getisSTD() && id == init_info.rx_id.getid();
    const bool on_func =
        std_id == init_info.function_id.getisSTD() && id == init_info.function_id.getid();
    // Frames on neither the response nor the functional identifier are ignored, with tp_ok.
    if (!on_rx && !on_func) return tp_ok;
    // PCI type 3 is a flow control for this module's own sending; all other types feed the
    // receiver.
    if ((AFrame.FData[0] >> 4) == 3) {
      HandleFlowControl(AFrame, reports);
    } else {
      HandleRxFrame(AFrame, reports);
    }
    ScheduleMonitor();
  }
  Dispatch(reports);
  return tp_ok;
}

// Flow control is ignored unless the sender is waiting for it; FS 0 continues, 1 waits, 2 aborts
// with overflow, and any other value aborts as invalid.
void T_CAN_ISO_TP::HandleFlowControl(const TLIBCANFD& AFrame, TReports& AReports) {
  Ttx_record& tx = *tx_record;
  if (tx.status != tx_wait_fc) return;
  const uint8_t fs = AFrame.FData[0] & 0x0F;
  // Only consecutive wait frames count towards N_WFTmax.
  if (fs != 1) tx.N_WFT_cnt = 0;
  switch (fs) {
    case 0: {
      tx.status = tx_cf_wait_tx;
      tx.rx_Block_Size = AFrame.FData[1];
      tx.rx_BS_tx = tx.rx_BS_tx_confirm = 0;
      if (init_info.FTxSTMinUserDefined != 0) {
        // A user-defined STmin overrides the value the receiver asked for.
        tx.rx_Stmin = init_info.FTxSTMin;
      } else {
        // 0xF1..0xF9 (100..900 µs) and reserved values round up to 1 ms.
        tx.rx_Stmin = AFrame.FData[2] > 0x7F ? 1 : AFrame.FData[2];
      }
      // Backdates the N_As start by STmin + 1 ms, for example 979 when now is 1000 and STmin is
      // 20.
      tx.start_time_ms = NowMs() - tx.rx_Stmin - 1;
      g_hEvent.SetEvent();
      setEventCnt.fetch_add(1);
      break;
    }
    case 1:
      // With N_WFTmax zero, wait frames are not counted; since start_time_ms is untouched, no wait
      // frame restarts the N_Bs timer.
      if (init_info.N_WFTmax == 0) break;
      ++tx.N_WFT_cnt;
      // Example: with N_WFTmax 3, the third wait frame in a row ends the transfer with
      // tp_wft_ovrn.
      if (tx.N_WFT_cnt >= init_info.N_WFTmax) {
        tx.N_WFT_cnt = 0;
        // Reported so that a waiting client is released at once.
        EndTransmission(AReports, AFrame.FIdentifier, tp_wft_ovrn);
      }
      break;
    case 2:
      EndTransmission(AReports, AFrame.FIdentifier, tp_buffer_ovflw);
      vLog(vLang.GetLang("ECU Response: OVER Flow"), LVL_ERROR);
      break;
    default:
      EndTransmission(AReports, AFrame.FIdentifier, tp_invalid_fs);
      break;
  }
}

// Handles single, first and consecutive frames by PCI type and ignores other types; afterwards any
// flow control due is sent.
void T_CAN_ISO_TP::HandleRxFrame(const TLIBCANFD& AFrame, TReports& AReports) {
  TRx_record& rx = *rx_record;
  const uint8_t pci = AFrame.FData[0] >> 4;
  const uint32_t len = FrameLength(AFrame);
  const int32_t id = AFrame.FIdentifier;
  switch (pci) {
    case 0: {  // single frame
      // A single frame during a reception aborts it with tp_unexp_pdu, reporting the partial
      // buffer, and is itself dropped, except for a tester-present request.
      if (rx.status != rx_idle) {
        if (AFrame.FData[0] >= 2 && AFrame.FData[1] == 0x3E) {
          // Tester present between the frames of a reception: deliver, keep receiving.
          const uint32_t n = std::min<uint32_t>(AFrame.FData[0], 63);
          AddReport(AReports, false, id, &AFrame.FData[1], n, tp_ok);
          break;
        }
        AddReport(AReports, false, id, rx.current_playload, rx.rx_len, tp_unexp_pdu);
        rx.status = rx_idle;
        break;
      }
      // Classic length: PCI type 0 leaves the length in byte 0, valid from 1 to 7 and only when
      // the frame holds that many bytes after the PCI.
      if (AFrame.FDLC <= 8) {
        const uint32_t n = AFrame.FData[0];
        // A zero length is not a valid single frame and is ignored.
        if (n >= 1 && n <= 7 && len >= n + 1) AddReport(AReports, false, id, &AFrame.FData[1], n, tp_ok);
      } else {
        const uint32_t n = AFrame.FData[1];
        // FD form: byte 0 zero, length in byte 1, and the DLC must be exactly the one that fits
        // length plus two, so a longer frame is rejected.
        if (AFrame.FData[0] == 0 && n > 0 && n + 2 <= len && LengthToDLC(n + 2) == AFrame.FDLC) {
          AddReport(AReports, false, id, &AFrame.FData[2], n, tp_ok);
        }
      }
      break;
    }
    case 1: {  // first frame
      // A new first frame aborts an unfinished reception with tp_unexp_pdu and then starts over.
      if (rx.status != rx_idle) {
        AddReport(AReports, false, id, rx.current_playload, rx.rx_len, tp_unexp_pdu);
        rx.status = rx_idle;
      }
      uint32_t header = 2;
      // 12-bit length from the low nibble of byte 0 and byte 1; zero selects the 32-bit length in
      // bytes 2 to 5 with the payload from byte 6.
      rx.rx_len = (static_cast<uint32_t>(AFrame.FData[0] & 0x0F) << 8) | AFrame.FData[1];
      if (rx.rx_len == 0) {
        header = 6;
        rx.rx_len = (static_cast<uint32_t>(AFrame.FData[2]) << 24) |
                    (static_cast<uint32_t>(AFrame.FData[3]) << 16) |
                    (static_cast<uint32_t>(AFrame.FData[4]) << 8) | AFrame.FData[5];
      }
      rx.start_time_ms = NowMs();
      // A message too large for the buffer stores nothing and is answered by an overflow flow
      // control.
      if (rx.rx_len <= ISO_TP_MAX_MESSAGE) {
        const uint32_t n = len > header ? len - header : 0;
        std::memcpy(rx.current_playload, &AFrame.FData[header], n);
        rx.rx_index = n;
        // The first consecutive frame is expected with sequence number 1 after the increment
        // below.
        rx.rx_SN = 0;
        rx.tx_BS_cnt = 0;
        rx.status = rx_tx_fc;
      } else {
        rx.status = rx_tx_fc_overrun;
      }
      break;
    }
    case 2: {  // consecutive frame
      // Consecutive frames are dropped unless the receiver waits for them, including while its
      // flow control is still unconfirmed.
      if (rx.status != rx_wait_cf) break;
      // Only the bytes still missing are copied, so padding in the last frame is left out.
      const uint32_t left = rx.rx_len > rx.rx_index ? rx.rx_len - rx.rx_index : 0;
      const uint32_t chunk = std::min(left, len > 0 ? len - 1 : 0);
      ++rx.rx_SN;
      rx.start_time_ms = NowMs();
      // Compared on the low nibble, so numbers wrap from 15 to 0 like the sender's.
      if ((rx.rx_SN & 0x0F) != (AFrame.FData[0] & 0x0F)) {
        AddReport(AReports, false, id, rx.current_playload, rx.rx_len, tp_wrong_sn);
        rx.status = rx_idle;
        break;
      }
      std::memcpy(&rx.current_playload[rx.rx_index], &AFrame.FData[1], chunk);
      rx.rx_index += chunk;
      if (rx.rx_index >= rx.rx_len) {
        rx.status = rx_idle;
        AddReport(AReports, false, id, rx.current_playload, rx.rx_len, tp_ok);
      } else {
        ++rx.tx_BS_cnt;
        // Example: with FC_BS 8, after the 8th, 16th and later frames a new flow control is due;
        // the counter is reset each time.
        if (init_info.FC_BS != 0 && rx.tx_BS_cnt % init_info.FC_BS == 0) {
          rx.status = rx_tx_fc;
          rx.tx_BS_cnt = 0;
        }
      }
      break;
    }
    default:
      break;
  }
  SendPendingFlowControl();
}

// Flow control is sent on the request identifier and kept in rx_record->last_msg so TxConfirm can
// match its echo by identifier, format and DLC.
void T_CAN_ISO_TP::BuildFlowControl(bool AOverflow) {
  TLIBCANFD& fc = rx_record->last_msg;
  std::memset(fc.FData, init_info.frame_pad, sizeof(fc.FData));
  fc.FIdxChn = init_info.FCANChannel;
  fc.FIdentifier = static_cast<int32_t>(init_info.tx_id.getid());
  fc.FProperties = 0;
  fc.SetStd(init_info.tx_id.getisSTD());
  fc.SetData(true);
  // Overflow answer with FS 2 and a full-size frame.
  if (AOverflow) {
    fc.FData[0] = 0x32;
    fc.FData[1] = 0x00;
    fc.FData[2] = 0x00;
    fc.FDLC = init_info.TX_DLC;
  } else {
    // Clear to send with the configured block size and STmin in an 8-byte frame.
    fc.FData[0] = 0x30;
    fc.FData[1] = init_info.FC_BS;
    fc.FData[2] = init_info.STmin;
    fc.FDLC = 8;
  }
  ApplyFDFlags();
}

// If the host refuses the frame the status stays pending, and poll_event offers it again until
// N_Ar expires.
void T_CAN_ISO_TP::SendPendingFlowControl() {
  TRx_record& rx = *rx_record;
  if (rx.status == rx_tx_fc) {
    BuildFlowControl(false);
    rx.start_time_ms = NowMs();
    if (TransmitFrame(rx.last_msg)) rx.status = rx_tx_fc_wait_confirm;
  } else if (rx.status == rx_tx_fc_overrun) {
    BuildFlowControl(true);
    rx.start_time_ms = NowMs();
    if (TransmitFrame(rx.last_msg)) rx.status = rx_tx_fc_overrun_wait_confirm;
  }
}

// ---------------------------------------------------------------------------
// Confirmations

uint8_t T_CAN_ISO_TP::L_Data_Tx_Confirm(const TLIBCANFD& AFrame, uint8_t AError) {
  // Called for echoes of frames this module sent; AError is nonzero when the echo carried an
  // error.
  TakeTimeStamp(AFrame);
  TReports reports;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    TxConfirm(AFrame, AError, reports);
    ScheduleMonitor();
  }
  Dispatch(reports);
  return tp_ok;
}

void T_CAN_ISO_TP::TxConfirm(const TLIBCANFD& AFrame, uint8_t AError, TReports& AReports) {
  // Flow-control echoes only move the receiver on: confirmed clear-to-send starts waiting for
  // frames, and a confirmed overflow returns to idle with no report.
  if ((AFrame.FData[0] >> 4) == 3) {
    const TLIBCANFD& fc = rx_record->last_msg;
    if (AFrame.GetStd() == fc.GetStd() && AFrame.FIdentifier == fc.FIdentifier &&
        AFrame.FDLC == fc.FDLC) {
      if (rx_record->status == rx_tx_fc_wait_confirm) {
        rx_record->status = rx_wait_cf;
      } else if (rx_record->status == rx_tx_fc_overrun_wait_confirm) {
        rx_record->status = rx_idle;
      }
    }
    return;
  }
  Ttx_record& tx = *tx_record;
  if (AFrame.GetStd() != tx.last_msg.GetStd() || AFrame.FIdentifier != tx.last_msg.FIdentifier) {
    return;
  }
  // A single frame's echo ends the transfer, with tp_tx_error when the echo carried an error.
  if (tx.status == tx_sf_wait_confirm) {
    EndTransmission(AReports, AFrame.FIdentifier, AError != 0 ? tp_tx_error : tp_ok);
    return;
  }
  // The first frame's echo arrives in tx_wait_fc with check_CF_Frame false and is not counted.
  if (tx.status == tx_cf_wait_tx || (tx.status == tx_wait_fc && check_CF_Frame)) {
    if ((AFrame.FData[0] >> 4) != 2) return;  // only consecutive frames advance the count
    if (AError != 0) {
      EndTransmission(AReports, AFrame.FIdentifier, tp_tx_error);
      return;
    }
    if (tx.rx_Block_Size != 0) ++tx.rx_BS_tx_confirm;
    // Every echo counts a full cf_package_max_len, so the index can overshoot on a short last
    // frame; with 20 bytes on classic CAN it goes 6, 13, 20 and ends the transfer.
    tx.current_tx_confirm_index += cf_package_max_len;
    if (tx.current_tx_confirm_index >= tx.current_size) {
      EndTransmission(AReports, AFrame.FIdentifier, tp_ok);
    }
  }
}

// ---------------------------------------------------------------------------
// Timers

uint32_t T_CAN_ISO_TP::poll_event() {
  {
    std::lock_guard<std::mutex> g(timeLock);
    endtimecount = NowMs();
    // Advances the extrapolated bus time by the ticks since the last update, in microseconds.
    globaltimestamp += (endtimecount - starttimecount) * 1000;
    starttimecount = endtimecount;
  }
  TReports reports;
  uint32_t delay = TTPMonitorThread::kNoDeadline;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    // Read under the lock: start times are only ever set under it, so never after "now".
    const uint64_t now = NowMs();
    TRx_record& rx = *rx_record;
    // A flow control the host refused is offered again.
    if (rx.status == rx_tx_fc || rx.status == rx_tx_fc_overrun) {
      // The retry keeps the original start time, so retries do not extend the N_Ar limit.
      const uint64_t since = rx.start_time_ms;
      SendPendingFlowControl();
      rx.start_time_ms = since;
    }
    const uint64_t rx_elapsed = now - rx.start_time_ms;
    ISO_TP_RESAULT rx_result = tp_ok;
    // A flow control that is pending or unconfirmed is timed by N_Ar; waiting for consecutive
    // frames by N_Cr; a time-out reports the partial buffer.
    if ((rx.status == rx_tx_fc_wait_confirm || rx.status == rx_tx_fc ||
         rx.status == rx_tx_fc_overrun || rx.status == rx_tx_fc_overrun_wait_confirm) &&
        rx_elapsed > init_info.N_Ar) {
      rx_result = tp_timeout_ar;
    } else if (rx.status == rx_wait_cf && rx_elapsed > init_info.N_Cr) {
      rx_result = tp_timeout_cr;
    }
    if (rx_result != tp_ok) {
      rx.status = rx_idle;
      AddReport(reports, false, rx.last_msg.FIdentifier, rx.current_playload, rx.rx_len,
                rx_result);
    }

    Ttx_record& tx = *tx_record;
    if (tx.status != tx_idle) {
      const uint64_t tx_elapsed = now - tx.start_time_ms;
      // N_Bs limits the wait for flow control; every other active sender state is limited by N_As.
      if (tx.status == tx_wait_fc) {
        if (tx_elapsed > init_info.N_Bs) {
          EndTransmission(reports, tx.last_msg.FIdentifier, tp_timeout_bs);
        }
      } else if (tx_elapsed > init_info.N_As) {
        EndTransmission(reports, tx.last_msg.FIdentifier, tp_timeout_as);
      }
    }
    const uint64_t due = NextDeadlineMs();
    if (due != UINT64_MAX)
      delay =
          static_cast<uint32_t>(std::clamp<uint64_t>(due - std::min(due, now), 1, UINT32_MAX - 1));
  }
  // Reports go out after FStateLock is released, as on the frame paths.
  Dispatch(reports);
  return delay;
}

void T_CAN_ISO_TP::CANFDQueueEvent(const TLIBCANFD* AFrame) {
  if (AFrame == nullptr || FDestroying.load()) return;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    // Frames are dropped while the object is not valid or when they come from another channel.
    if (init_info.FIsValid == 0 || AFrame->FIdxChn != init_info.FCANChannel) return;
  }
  // Frames flagged as transmitted are echoes of this module's own frames.
  if (AFrame->GetTX()) {
    L_Data_Tx_Confirm(*AFrame, AFrame->GetError() ? 1 : 0);
  } else {
    L_Data_Rx_Indication(*AFrame);
  }
}

// ---------------------------------------------------------------------------
// Callbacks and configuration

void T_CAN_ISO_TP::register_tx_completed_recall(N_USData_TranslateCompleted_Recall ACallback) {
  std::lock_guard<std::recursive_mutex> g(FTxCompletedLock);
  init_info.txcompleted = ACallback;
}
void T_CAN_ISO_TP::unregister_tx_completed_recall() {
  std::lock_guard<std::recursive_mutex> g(FTxCompletedLock);
  init_info.txcompleted = nullptr;
}
void T_CAN_ISO_TP::register_rx_completed(N_USData_TranslateCompleted_Recall ACallback) {
  std::lock_guard<std::recursive_mutex> g(FRxCompletedLock);
  init_info.rxcompleted = ACallback;
}
void T_CAN_ISO_TP::unregister_rx_completed() {
  std::lock_guard<std::recursive_mutex> g(FRxCompletedLock);
  init_info.rxcompleted = nullptr;
}


void T_CAN_ISO_TP::register_tx_completed_recall_internal(
    N_USData_TranslateCompleted_Recall_Obj AListener) {
  // Null listeners are ignored and a listener already present is not added twice.
  if (AListener) FTxCompleted.AddUnique(AListener);
}
void T_CAN_ISO_TP::register_rx_completed_recall_internal(
    N_USData_TranslateCompleted_Recall_Obj AListener) {
  if (AListener) FRxCompleted.AddUnique(AListener);
}
void T_CAN_ISO_TP::unregister_tx_completed_recall_internal(
    N_USData_TranslateCompleted_Recall_Obj AListener) {
  FTxCompleted.RemoveItem(AListener);
}
void T_CAN_ISO_TP::unregister_rx_completed_recall_internal(
    N_USData_TranslateCompleted_Recall_Obj AListener) {
  FRxCompleted.RemoveItem(AListener);
}

void T_CAN_ISO_TP::register_transmit_can_function(TTransmitCANFunction AFunction) {
  std::lock_guard<std::mutex> g(FStateLock);
  // Stored in init_info only; TransmitFrame sends classic frames through FTransmitCANAsync.
  init_info.FTransmitFunction = AFunction;
}

// Each setter reschedules the monitor because the timing values change the next deadline.
#define ISO_TP_FIELD_ACCESS(SetName, GetName, Type, Field) \
  void T_CAN_ISO_TP::SetName(Type AValue) {                \
    std::lock_guard<std::mutex> g(FStateLock);             \
    init_info.Field = AValue;                              \
    ScheduleMonitor();                                     \
  }                                                        \
  Type T_CAN_ISO_TP::GetName() {                           \
    std::lock_guard<std::mutex> g(FStateLock);             \
    return init_info.Field;                                \
  }

ISO_TP_FIELD_ACCESS(Set_N_As, Get_N_As, uint16_t, N_As)
ISO_TP_FIELD_ACCESS(Set_N_Ar, Get_N_Ar, uint16_t, N_Ar)
ISO_TP_FIELD_ACCESS(Set_N_Bs, Get_N_Bs, uint16_t, N_Bs)
ISO_TP_FIELD_ACCESS(Set_N_Cr, Get_N_Cr, uint16_t, N_Cr)
ISO_TP_FIELD_ACCESS(Set_FC_BS, Get_FC_BS, uint8_t, FC_BS)
ISO_TP_FIELD_ACCESS(Set_FC_STMin, Get_FC_STMin, uint8_t, STmin)
ISO_TP_FIELD_ACCESS(Set_Filled_Byte, Get_Filled_Byte, uint8_t, frame_pad)
#undef ISO_TP_FIELD_ACCESS

void T_CAN_ISO_TP::Set_RequestID(uint32_t AId, bool AIsStd) {
  std::lock_guard<std::mutex> g(FStateLock);
  init_info.tx_id.setid(AId);
  init_info.tx_id.setisSTD(AIsStd);
}
void T_CAN_ISO_TP::Set_ResponseID(uint32_t AId, bool AIsStd) {
  std::lock_guard<std::mutex> g(FStateLock);
  init_info.rx_id.setid(AId);
  init_info.rx_id.setisSTD(AIsStd);
}
void T_CAN_ISO_TP::Set_FunctionID(uint32_t AId, bool AIsStd) {
  std::lock_guard<std::mutex> g(FStateLock);
  init_info.function_id.setid(AId);
  init_info.function_id.setisSTD(AIsStd);
}
void T_CAN_ISO_TP::Set_N_WFT_Max(uint8_t AMax) {
  std::lock_guard<std::mutex> g(FStateLock);
  init_info.N_WFTmax = AMax;
}
void T_CAN_ISO_TP::Set_Is_Valid(uint8_t AValid) {
  std::lock_guard<std::mutex> g(FStateLock);
  init_info.FIsValid = AValid;
}
void T_CAN_ISO_TP::Set_Channel(int32_t AChannel) {
  std::lock_guard<std::mutex> g(FStateLock);
  init_info.FCANChannel = static_cast<uint8_t>(AChannel);
}
int32_t T_CAN_ISO_TP::Get_Channel() {
  std::lock_guard<std::mutex> g(FStateLock);
  return init_info.FCANChannel;
}
void T_CAN_ISO_TP::Set_Max_Length(int32_t ADLC) {
  std::lock_guard<std::mutex> g(FStateLock);
  if (init_info.FSupportCANFD != 0) {
    // Without FD the length is forced to 8; with FD the DLC is held to 8..15, and the
    // consecutive-frame size follows.
    init_info.TX_DLC = static_cast<uint8_t>(std::clamp<int32_t>(ADLC, 8, 15));
  } else {
    init_info.TX_DLC = 8;
  }
  UpdateCFPackageLen();
}
int32_t T_CAN_ISO_TP::Get_Max_Length() {
  std::lock_guard<std::mutex> g(FStateLock);
  return init_info.TX_DLC;
}
// Example: (1, 1, 20) gives TX_DLC 15, a 63-byte consecutive-frame payload and FD with bit rate
// switching on both records.
void T_CAN_ISO_TP::Set_FDMode(uint8_t ASupportFD, uint8_t ASupportBRS, uint8_t AMaxDLC) {
  std::lock_guard<std::mutex> g(FStateLock);
  init_info.FSupportCANFD = ASupportFD;
  init_info.FSupportBRS = ASupportBRS;
  init_info.TX_DLC = ASupportFD != 0 ? std::clamp<uint8_t>(AMaxDLC, 8, 15) : 8;
  UpdateCFPackageLen();
  ApplyFDFlags();
}
uint8_t T_CAN_ISO_TP::get_fd_mode() {
  std::lock_guard<std::mutex> g(FStateLock);
  return init_info.FSupportCANFD;
}
// Takes effect at the next clear-to-send flow control, which copies FTxSTMin into the sender's
// STmin.
void T_CAN_ISO_TP::set_user_defined_tx_stmin(uint8_t AEnable, uint8_t ASTmin) {
  std::lock_guard<std::mutex> g(FStateLock);
  init_info.FTxSTMinUserDefined = AEnable;
  init_info.FTxSTMin = ASTmin;
}
// Snapshot under the lock; it can change as soon as the call returns.
e_tx_status T_CAN_ISO_TP::TxStatus() {
  std::lock_guard<std::mutex> g(FStateLock);
  return tx_record->status;
}
e_rx_status T_CAN_ISO_TP::RxStatus() {
  std::lock_guard<std::mutex> g(FStateLock);
  return rx_record->status;
}
