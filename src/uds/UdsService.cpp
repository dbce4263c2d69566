/*
 * Implements the shared part of every UDS client; a concrete client supplies only Exchange. Each
 * request builds a TSingleCMD, runs it through Raw_Commen_Single_Command under FServiceLock,
 * copies the response for the caller and checks it with MatchResponse. UDS_RequestDownload parses
 * maxNumberOfBlockLength into FMaxNumOfBlockLen, which Raw_TransferData then uses to cut the data
 * into 0x36 blocks under the same lock. The tester-present thread calls Tester_Present_Event,
 * which reads a snapshot of FTesterPresentModule and sends through the same single-command path.
 * Because every path takes FServiceLock, periodic and user requests never overlap on the
 * transport.
 */
#include "uds/UdsService.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/HostServices.h"
#include "transport/IsoTpResultCodes.h"

// Transport and UDS codes for the pending limits must be equal, so a pending result from the
// transport reaches the caller as the matching uds_ code without being translated.
static_assert(uds_pending_limit == response_pending_limit &&
              uds_pending_timeout == response_pending_timeout);

namespace {

// Size of the TransferData block buffer. A block never exceeds it, whatever the ECU's
// maxNumberOfBlockLength allows.
constexpr int32_t kMaxBlockBuffer = 10240;

// Appends the caller's parameter bytes to the fixed prefix. A null pointer or a size of 0 or less
// leaves the prefix alone, so {0x14} with no parameters stays one byte.
std::vector<uint8_t> WithPara(std::vector<uint8_t> AFixed, const uint8_t* APara, int32_t ASize) {
  if (APara != nullptr && ASize > 0) AFixed.insert(AFixed.end(), APara, APara + ASize);
  return AFixed;
}

// Skips a null listener. Returns 0 whether or not the listener was stored.
template <typename List, typename L>
int32_t AddUnique(List& AList, L AListener) {
  if (!AListener) return 0;
  AList.AddUnique(AListener);
  return 0;
}

// Returns 0 whatever RemoveItem finds.
template <typename List, typename L>
int32_t RemoveItem(List& AList, L AListener) {
  AList.RemoveItem(AListener);
  return 0;
}

}  // namespace

// Starts with an empty tester-present request that is switched off.
TUDSServiceBase::TUDSServiceBase() { FTesterPresentModule.IniData(); }

// Marks the tester-present thread as stopped before the members go, so the thread's callback,
// which captures this, is asked to stop and no later call creates a new thread.
TUDSServiceBase::~TUDSServiceBase() { StopTesterPresentThread(); }

bool TUDSServiceBase::getRequireExitState() {
  std::lock_guard<std::mutex> g(FRequireExitLock);
  return requireExit;
}

void TUDSServiceBase::setRequireExitState(bool AValue) {
  std::lock_guard<std::mutex> g(FRequireExitLock);
  requireExit = AValue;
}

// Polls the running flag in 1 ms steps rather than blocking on the lock, then takes the lock once.
void TUDSServiceBase::WaitWhileServiceRunning() {
  while (FServiceIsRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The request clears the flag just before it releases the service lock: taking the
  // lock once makes sure it has let go of it before the object goes.
  std::lock_guard<std::mutex> g(FServiceLock);
}

// ---------------------------------------------------------------------------
// One request

int32_t TUDSServiceBase::Raw_Commen_Single_Command(bool AIsFunctional, TSingleCMD* ACmdData,
                                                   int32_t AReturnStartByte, uint8_t* AReturnArray,
                                                   int32_t* AReturnArraySize, void* AAnalysisData,
                                                   bool AFreeData) {
  // A null record returns tp_nil_data with a returned size of 0. There is nothing to free in that
  // case.
  if (ACmdData == nullptr) {
    if (AReturnArraySize != nullptr) *AReturnArraySize = 0;
    return tp_nil_data;
  }
  int32_t result;
  {
    // FServiceLock serialises every exchange of this client: user requests, the TransferData loop
    // and the periodic tester present.
    std::lock_guard<std::mutex> g(FServiceLock);
    FServiceIsRunning.store(true);
    std::vector<uint8_t> resp;
    result = Exchange(AIsFunctional, ACmdData->FSendDatas.data(),
                      static_cast<int32_t>(ACmdData->FSendDatas.size()), ACmdData->FHasResponse,
                      resp, AAnalysisData);
    // On a transport failure, or when no response is awaited, the caller gets 0 bytes and the
    // result stays Exchange's code.
    if (result != 0 || !ACmdData->FHasResponse) {
      if (AReturnArraySize != nullptr) *AReturnArraySize = 0;
    } else {
      // The caller gets the response even when it fails the check below.
      CopyResponseFromStartByte(resp.data(), static_cast<uint32_t>(resp.size()), AReturnStartByte,
                                AReturnArray, AReturnArraySize);
      // The match result replaces Exchange's 0: a successful exchange still fails when the
      // expected prefix differs.
      result = MatchResponse(*ACmdData, resp.data(), static_cast<uint32_t>(resp.size()));
    }
    FServiceIsRunning.store(false);
  }
  // Only records created here with new are freed. The tester-present path passes false because its
  // record lives in a stack snapshot.
  if (AFreeData) delete ACmdData;
  return result;
}

// Functional and fire-and-forget. With no response awaited, the result is the transport's alone.
int32_t TUDSServiceBase::TP_Send_Functional(const uint8_t* AReqArray, int32_t AReqArraySize,
                                            void* AAnalysisData) {
  auto* cmd = new TSingleCMD();
  cmd->UpdateRequestData(AReqArray, AReqArraySize);
  cmd->FHasResponse = false;
  return Raw_Commen_Single_Command(true, cmd, 0, nullptr, nullptr, AAnalysisData, true);
}

// Same as TP_Send_Functional, but with physical addressing.
int32_t TUDSServiceBase::TP_Send_Request(const uint8_t* AReqArray, int32_t AReqArraySize,
                                         void* AAnalysisData) {
  auto* cmd = new TSingleCMD();
  cmd->UpdateRequestData(AReqArray, AReqArraySize);
  cmd->FHasResponse = false;
  return Raw_Commen_Single_Command(false, cmd, 0, nullptr, nullptr, AAnalysisData, true);
}

// The record has no expected bytes, so any response that arrives passes MatchResponse. The whole
// response, from byte 0, is copied to the caller.
int32_t TUDSServiceBase::TP_Request_And_Get_Response(const uint8_t* AReqArray,
                                                     int32_t AIsFunctionalID,
                                                     int32_t AReqArraySize, uint8_t* AReturnArray,
                                                     int32_t* AReturnArraySize,
                                                     void* AAnalysisData) {
  auto* cmd = new TSingleCMD();
  cmd->UpdateRequestData(AReqArray, AReqArraySize);
  cmd->FHasResponse = true;
  return Raw_Commen_Single_Command(AIsFunctionalID != 0, cmd, 0, AReturnArray, AReturnArraySize,
                                   AAnalysisData, true);
}

// ---------------------------------------------------------------------------
// Service requests

int32_t TUDSServiceBase::ServiceRequest(int32_t AAdressType, const std::vector<uint8_t>& AFixed,
                                        const std::vector<uint8_t>& AExpected,
                                        int32_t AReturnStartByte, const uint8_t* AReqPara,
                                        int32_t AReqParaSize, uint8_t* AReturnArray,
                                        int32_t* AReturnArraySize, bool AHasResponse,
                                        void* AAnalysisData) {
  // Request = fixed bytes + parameters; the expected prefix has no mask. Example:
  // ReadDataByIdentifier 0xF190 sends 22 F1 90, expects 62 F1 90 and returns the response from
  // byte 3, which is the data after the echo.
  auto* cmd = new TSingleCMD();
  const std::vector<uint8_t> req = WithPara(AFixed, AReqPara, AReqParaSize);
  cmd->UpdateData(req.data(), static_cast<int32_t>(req.size()), AExpected.data(),
                  static_cast<int32_t>(AExpected.size()), nullptr, 0, AHasResponse);
  return Raw_Commen_Single_Command(AAdressType != 0, cmd, AReturnStartByte, AReturnArray,
                                   AReturnArraySize, AAnalysisData, true);
}

// Forwards the common tail parameters in the order ServiceRequest takes them.
#define UDS_TAIL_ARGS AReqPara, AReqParaSize, AReturnArray, AReturnArraySize, AHasResponse
// Services with a one-byte sub-parameter. Example: SessionControl 0x03 sends 10 03 (plus
// parameters), expects 50 03 and returns the bytes after those two.
#define UDS_SUB_SERVICE(Name, Sid, Arg)                                                        \
  int32_t TUDSServiceBase::Name(int32_t AAdressType, uint8_t Arg, UDS_COMMON_TAIL,             \
                                void* AAnalysisData) {                                         \
    return ServiceRequest(AAdressType, {Sid, Arg}, {static_cast<uint8_t>(Sid + 0x40), Arg}, 2, \
                          UDS_TAIL_ARGS, AAnalysisData);                                       \
  }
// Services with a 16-bit identifier, sent high byte first. Example: 0x2E with 0x1234 sends 2E 12
// 34 and expects 6E 12 34.
#define UDS_DID_SERVICE(Name, Sid)                                                            \
  int32_t TUDSServiceBase::Name(int32_t AAdressType, uint16_t ADataIdentifier,                \
                                UDS_COMMON_TAIL, void* AAnalysisData) {                       \
    const uint8_t hi = static_cast<uint8_t>(ADataIdentifier >> 8);                            \
    const uint8_t lo = static_cast<uint8_t>(ADataIdentifier);                                 \
    return ServiceRequest(AAdressType, {Sid, hi, lo}, {static_cast<uint8_t>(Sid + 0x40), hi, lo}, \
                          3, UDS_TAIL_ARGS, AAnalysisData);                                   \
  }
// Services whose parameters all come from AReqPara. Only the positive SID is expected, and the
// caller gets the data from byte 1.
#define UDS_PLAIN_SERVICE(Name, Sid)                                                          \
  int32_t TUDSServiceBase::Name(int32_t AAdressType, UDS_COMMON_TAIL, void* AAnalysisData) { \
    return ServiceRequest(AAdressType, {Sid}, {static_cast<uint8_t>(Sid + 0x40)}, 1,          \
                          UDS_TAIL_ARGS, AAnalysisData);                                      \
  }

UDS_SUB_SERVICE(UDS_SessionControl, 0x10, ASubSession)
UDS_SUB_SERVICE(UDS_ECUReset, 0x11, ASubFunction)
UDS_SUB_SERVICE(UDS_SecurityAccess, 0x27, ALevel)
UDS_SUB_SERVICE(UDS_CommunicationControl, 0x28, AControlType)
UDS_SUB_SERVICE(UDS_TesterPresent, 0x3E, AZeroSubFunction)
UDS_SUB_SERVICE(UDS_AccessTimingParameter, 0x83, ATimingParameterAccessType)
UDS_SUB_SERVICE(UDS_DTCSetting, 0x85, ADTCSettingType)
UDS_SUB_SERVICE(UDS_LinkControl, 0x87, ALinkControlType)
UDS_SUB_SERVICE(UDS_ReadDTCInformation, 0x19, AReportType)
UDS_DID_SERVICE(UDS_ReadDataByIdentifier, 0x22)
UDS_DID_SERVICE(UDS_ReadScalingDataByIdentifier, 0x24)
UDS_DID_SERVICE(UDS_WriteDataByIdentifier, 0x2E)
UDS_PLAIN_SERVICE(UDS_ClearDiagnosticInformation, 0x14)
UDS_PLAIN_SERVICE(UDS_SecureDataTransmission, 0x84)
UDS_PLAIN_SERVICE(UDS_ReadMemoryByAddress, 0x23)
UDS_PLAIN_SERVICE(UDS_RequestUpload, 0x35)
UDS_PLAIN_SERVICE(UDS_RequestTransferExit, 0x37)
#undef UDS_SUB_SERVICE
#undef UDS_DID_SERVICE
#undef UDS_PLAIN_SERVICE

int32_t TUDSServiceBase::UDS_ReadDataByPeriodicIdentifier(int32_t AAdressType,
                                                          uint8_t ATransmissionMode,
                                                          uint8_t APeriodicDataIdentifier,
                                                          UDS_COMMON_TAIL, void* AAnalysisData) {
  // The transmission mode is sent but not expected back. The check compares 0x6A, then the
  // periodic identifier at response byte 1.
  return ServiceRequest(AAdressType, {0x2A, ATransmissionMode, APeriodicDataIdentifier},
                        {0x6A, APeriodicDataIdentifier}, 2, UDS_TAIL_ARGS, AAnalysisData);
}

int32_t TUDSServiceBase::UDS_InputOutputControlByIdentifier(int32_t AAdressType,
                                                            uint16_t ADataIdentifier,
                                                            uint8_t AInputOutputControlParameter,
                                                            UDS_COMMON_TAIL,
                                                            void* AAnalysisData) {
  const uint8_t hi = static_cast<uint8_t>(ADataIdentifier >> 8);
  const uint8_t lo = static_cast<uint8_t>(ADataIdentifier);
  // The response must echo the identifier and the control parameter. The caller's data starts at
  // byte 4.
  return ServiceRequest(AAdressType, {0x2F, hi, lo, AInputOutputControlParameter},
                        {0x6F, hi, lo, AInputOutputControlParameter}, 4, UDS_TAIL_ARGS,
                        AAnalysisData);
}

int32_t TUDSServiceBase::UDS_RoutineControl(int32_t AAdressType, uint8_t ARoutineControlType,
                                            uint16_t ARoutintID, UDS_COMMON_TAIL,
                                            void* AAnalysisData) {
  const uint8_t hi = static_cast<uint8_t>(ARoutintID >> 8);
  const uint8_t lo = static_cast<uint8_t>(ARoutintID);
  // Example: type 0x01, routine 0xFF00 sends 31 01 FF 00 and expects 71 01 FF 00; the routine's
  // own bytes start at byte 4.
  return ServiceRequest(AAdressType, {0x31, ARoutineControlType, hi, lo},
                        {0x71, ARoutineControlType, hi, lo}, 4, UDS_TAIL_ARGS, AAnalysisData);
}

int32_t TUDSServiceBase::UDS_DynamicallyDefineDataIdentifier(
    int32_t AAdressType, uint8_t ADefinitionType, uint16_t ADynamicallyDefinedDataIdentifier,
    UDS_COMMON_TAIL, void* AAnalysisData) {
  const uint8_t hi = static_cast<uint8_t>(ADynamicallyDefinedDataIdentifier >> 8);
  const uint8_t lo = static_cast<uint8_t>(ADynamicallyDefinedDataIdentifier);
  // Built the same way as RoutineControl: the definition type and identifier are echoed, and data
  // starts at byte 4.
  return ServiceRequest(AAdressType, {0x2C, ADefinitionType, hi, lo},
                        {0x6C, ADefinitionType, hi, lo}, 4, UDS_TAIL_ARGS, AAnalysisData);
}

int32_t TUDSServiceBase::UDS_RequestTransferExit_Verbose(int32_t AAdressType, UDS_COMMON_TAIL,
                                                         void* AAnalysisData) {
  // No fixed bytes: the whole request, SID included, comes from AReqPara. The expected byte is its
  // first byte + 0x40, which wraps in uint8_t.
  std::vector<uint8_t> expected;
  if (AReqPara != nullptr && AReqParaSize > 0) {
    expected.push_back(static_cast<uint8_t>(AReqPara[0] + 0x40));
  }
  // Without parameters the expected prefix is empty, so any response is accepted.
  return ServiceRequest(AAdressType, {}, expected, 1, UDS_TAIL_ARGS, AAnalysisData);
}

int32_t TUDSServiceBase::UDS_RequestDownload(int32_t AAdressType, UDS_COMMON_TAIL,
                                             bool AUserDefMaxNumOfBlockLen,
                                             int32_t AUserdefineMaxNumOfBlockLenValue,
                                             void* AAnalysisData) {
  (void)AReturnArray;
  (void)AReturnArraySize;
  // Cleared first, so a failed or unanswered request leaves 0. Raw_TransferData then stops with
  // uds_block_length_too_small unless SetMaxNumOfBlockLen sets a value.
  FMaxNumOfBlockLen.store(0);
  // The response from byte 1 on goes to an internal buffer, not to the caller.
  uint8_t resp[8] = {};
  // Capacity in, bytes copied out. Room for the format byte and up to 7 more response bytes.
  int32_t resp_len = sizeof(resp);
  const int32_t result = ServiceRequest(AAdressType, {0x34}, {0x74}, 1, AReqPara, AReqParaSize,
                                        resp, &resp_len, AHasResponse, AAnalysisData);
  if (result != 0) return result;
  // The user's value is stored unchecked, but only after the request itself succeeded.
  if (AUserDefMaxNumOfBlockLen) {
    FMaxNumOfBlockLen.store(AUserdefineMaxNumOfBlockLenValue);
    return 0;
  }
  if (!AHasResponse) return 0;
  // resp[0] is the length format identifier (response byte 1).
  if (resp_len < 1) return uds_download_response_short;
  // The high nibble of the format byte gives how many length bytes follow. Example: response 74 20
  // 0F 02 leaves resp = 20 0F 02, so n = 2.
  const int n = resp[0] >> 4;
  if (n < 1 || n > 4) return uds_block_length_format;
  if (resp_len < 1 + n) return uds_download_response_short;
  int32_t len = 0;
  // Big-endian accumulation: 0F 02 gives 3842. Four bytes with the top bit set come out negative,
  // and Raw_TransferData then reports the length as too small.
  for (int i = 0; i < n; ++i) len = static_cast<int32_t>((static_cast<uint32_t>(len) << 8) | resp[1 + i]);
  FMaxNumOfBlockLen.store(len);
  return 0;
}

// ---------------------------------------------------------------------------
// TransferData block loop

int32_t TUDSServiceBase::Raw_TransferData(const uint8_t* ASourceDatas, int32_t ASize,
                                          int32_t AReqCase, void* AAnalysisData) {
  // Null data is accepted only with a size of 0 or less, which sends no block.
  if (ASourceDatas == nullptr && ASize > 0) return tp_nil_data;
  std::vector<uint8_t> block(kMaxBlockBuffer);
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> g(FServiceLock);
    // Counters and the exit flag are reset under the lock. A TerminateTransmitData that arrives
    // before this point is therefore lost.
    realBlockSeqIndex.store(0);
    setRequireExitState(false);
    FServiceIsRunning.store(true);
    // The ECU's maxNumberOfBlockLength is an upper bound: blocks are never longer
    // than the block buffer or than what the transport carries in one message.
    const int32_t max_len =
        std::min({FMaxNumOfBlockLen.load(), kMaxBlockBuffer, MaxRequestLength()});
    if (max_len <= 2) {
      result = uds_block_length_too_small;
    } else {
      // Each block carries 2 header bytes (0x36, counter). Example: ASize 1000 with max_len 258
      // gives p 256 and total 4 blocks: 256, 256, 256 and 232.
      const int32_t p = max_len - 2;
      const int32_t total = ASize <= 0 ? 0 : (ASize + p - 1) / p;
      blockSeqAllNum.store(total);
      isInTransferDataState.store(true);
      int32_t offset = 0;
      std::vector<uint8_t> resp;
      // The loop ends on the exit flag (TerminateTransmitData or the short last block), on any
      // error, or after block total. When stopped from outside, the result is the last block's.
      while (!getRequireExitState() && total > 0) {
        // Block numbers start at 1.
        const int32_t index = realBlockSeqIndex.fetch_add(1) + 1;
        block[0] = 0x36;
        // Counter mode 0: 1, 2, ... 255, 0, 1 ...; mode 1: always 1; other modes
        // follow mode 0 so every block carries a defined counter.
        block[1] = AReqCase == 1 ? 1 : static_cast<uint8_t>(index % 256);
        const int32_t remaining = ASize - offset;
        int32_t chunk;
        // A tail under 5 bytes that fits goes out as the last block and raises the exit flag.
        // Example: ASize 771, p 256 sends 256, 256, 256 and then 3. Otherwise full blocks go out
        // while more follow, and the final one takes what is left.
        if (remaining < 5 && remaining <= p) {
          chunk = remaining;
          setRequireExitState(true);  // last block
        } else if (total > index) {
          chunk = p;
        } else {
          chunk = std::min(remaining, p);
        }
        if (chunk > 0) std::memcpy(&block[2], ASourceDatas + offset, static_cast<size_t>(chunk));
        offset += chunk;
        // Blocks are always sent with physical addressing, and each waits for its response.
        result = Exchange(false, block.data(), chunk + 2, true, resp, AAnalysisData);
        if (result != 0) break;
        // A positive 0x76 is accepted without comparing the echoed counter.
        if (!resp.empty() && resp[0] == 0x76) {
          result = 0;
        } else if (resp.size() >= 2 && resp[0] == 0x7F && resp[1] == 0x36) {
          result = uds_transfer_negative;
          break;
        } else {
          result = uds_transfer_unexpected;
          break;
        }
        if (index >= total) break;
      }
    }
    // The running flag is cleared inside the lock; WaitWhileServiceRunning depends on this order.
    FServiceIsRunning.store(false);
  }
  // Cleared on every path, even when the block length was rejected before the flag was set.
  isInTransferDataState.store(false);
  return result;
}

// ---------------------------------------------------------------------------
// Tester present

void TUDSServiceBase::StartTesterPresentThread() {
  const uint64_t now = GetTickCountMs();
  // Resetting the last tick makes the first send wait one full period after the start.
  testerPresentLastTick.store(now);
  testerPresentCurrentTick.store(now);
  std::lock_guard<std::mutex> g(FTesterPresentThreadLock);
  // A stop is permanent: once StopTesterPresentThread has run, no thread is created again.
  if (FTesterPresentThreadObj || FTesterPresentStopped) return;
  FTesterPresentThreadObj = std::make_unique<TTPMonitorThread>(
      TTPMonitorThread::TTimedEvent([this] { return Tester_Present_Event(); }));
  FTesterPresentThreadCreated.store(true);
}

void TUDSServiceBase::StartTesterPresentThreadOnDemand() {
  const uint64_t now = GetTickCountMs();
  testerPresentLastTick.store(now);
  testerPresentCurrentTick.store(now);
  std::lock_guard<std::mutex> g(FTesterPresentThreadLock);
  // Only marks the client. The thread is created later by EnsureTesterPresentThread.
  FTesterPresentOnDemand = true;
}

void TUDSServiceBase::EnsureTesterPresentThread() {
  // This lock-free check lets the thread's own requests return here without taking the lock.
  if (FTesterPresentThreadCreated.load()) return;
  std::lock_guard<std::mutex> g(FTesterPresentThreadLock);
  if (FTesterPresentThreadObj || FTesterPresentStopped || !FTesterPresentOnDemand) return;
  FTesterPresentThreadObj = std::make_unique<TTPMonitorThread>(
      TTPMonitorThread::TTimedEvent([this] { return Tester_Present_Event(); }));
  FTesterPresentThreadCreated.store(true);
}

void TUDSServiceBase::StopTesterPresentThread() {
  std::lock_guard<std::mutex> g(FTesterPresentThreadLock);
  FTesterPresentStopped = true;
  // The object is kept, and HasTesterPresentThread reports false from now on.
  if (FTesterPresentThreadObj) FTesterPresentThreadObj->StopExecute();
}

bool TUDSServiceBase::HasTesterPresentThread() {
  std::lock_guard<std::mutex> g(FTesterPresentThreadLock);
  return FTesterPresentThreadObj != nullptr && !FTesterPresentStopped;
}

void TUDSServiceBase::WakeTesterPresent() {
  // A setting change on an on-demand client creates the thread first, so the wake has a target.
  EnsureTesterPresentThread();
  std::lock_guard<std::mutex> g(FTesterPresentThreadLock);
  if (FTesterPresentThreadObj) FTesterPresentThreadObj->Wake();
}

uint32_t TUDSServiceBase::Tester_Present_Event() {
  const uint64_t now = GetTickCountMs();
  testerPresentCurrentTick.store(now);
  // Returning kNoDeadline leaves the thread idle until the next wake.
  if (!TesterPresentEnabled()) return TTPMonitorThread::kNoDeadline;
  TTesterPresentSnapshot snap = FTesterPresentModule.Snapshot();
  // Nothing is sent for an invalid snapshot or a request shorter than 2 bytes, since the expected
  // response needs two bytes.
  if (!snap.FIsValid || snap.FReqData.size() < 2) return TTPMonitorThread::kNoDeadline;
  const uint64_t last = testerPresentLastTick.load();
  // Not due yet: the remaining time is returned. Example: interval 2000, last 1000, now 2500 gives
  // 1500 ms.
  if (snap.FIntervalMs > 0 && now - last < static_cast<uint64_t>(snap.FIntervalMs)) {
    return static_cast<uint32_t>(static_cast<uint64_t>(snap.FIntervalMs) - (now - last));
  }
  // Takes FServiceLock, so a due tester present waits behind a running request or TransferData.
  // Its result is ignored.
  Raw_Commen_Single_Command(snap.FIsFunctional != 0, &snap.FSingleStep, 2, nullptr, nullptr,
                            nullptr, false);
  // Taken after the send, so the period counts from the end of the exchange, response wait
  // included.
  testerPresentLastTick.store(GetTickCountMs());
  // A period of 0 or less sends on every run of the thread, as often as a 1 ms timer.
  return snap.FIntervalMs > 0 ? static_cast<uint32_t>(snap.FIntervalMs) : 1;
}

int32_t TUDSServiceBase::UDS_TesterPresent_Start() {
  // Each setting call wakes the thread, so the change applies at once rather than at the old
  // deadline. The result comes from TesterPresentResult whatever happened.
  FTesterPresentModule.SetStart(true);
  WakeTesterPresent();
  return TesterPresentResult();
}

int32_t TUDSServiceBase::UDS_TesterPresent_Stop() {
  FTesterPresentModule.SetStart(false);
  WakeTesterPresent();
  return TesterPresentResult();
}

int32_t TUDSServiceBase::UDS_TesterPreset_CheckState(bool* AIsOn) {
  if (AIsOn != nullptr) *AIsOn = FTesterPresentModule.ReadStart();
  return TesterPresentResult();
}

int32_t TUDSServiceBase::UDS_TesterPresent_Update_Para(int32_t AIsFunctional,
                                                       const uint8_t* AReqData, int32_t ASize,
                                                       int32_t AIntervalMs) {
  // A false result from UpdateData (null data with a positive size) is not reported.
  FTesterPresentModule.UpdateData(AIsFunctional, AReqData, ASize, AIntervalMs);
  WakeTesterPresent();
  return TesterPresentResult();
}

// ---------------------------------------------------------------------------
// Listeners

int32_t TUDSServiceBase::Service_Register_Tx_Completed_Recall_Internal_WithAnalysis(
    SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) {
  return AddUnique(FTxCompleted, AListener);
}
int32_t TUDSServiceBase::Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(
    SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) {
  return AddUnique(FRxCompleted, AListener);
}
int32_t TUDSServiceBase::Service_UnRegister_Tx_Completed_Recall_Internal_WithAnalysis(
    SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) {
  return RemoveItem(FTxCompleted, AListener);
}
int32_t TUDSServiceBase::Service_UnRegister_Rx_Completed_Recall_Internal_WithAnalysis(
    SERVICE_TranslateCompleted_Recall_Obj_Analysis AListener) {
  return RemoveItem(FRxCompleted, AListener);
}

void TUDSServiceBase::NotifyTx(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1,
                               int32_t AAddr2, uint64_t ATimeUs, const uint8_t* AData,
                               uint32_t ALen, ISO_TP_RESAULT AResult, void* AAnalysisData) {
  // Each listener receives its own Data pointer first, then the event fields and the requester's
  // analysis pointer.
  FTxCompleted.Call([&](const SERVICE_TranslateCompleted_Recall_Obj_Analysis& l) {
    l.Code(l.Data, AHandle, AChannel, AByte, AAddr1, AAddr2, ATimeUs, AData, ALen, AResult,
           AAnalysisData);
  });
}

void TUDSServiceBase::NotifyRx(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1,
                               int32_t AAddr2, uint64_t ATimeUs, const uint8_t* AData,
                               uint32_t ALen, ISO_TP_RESAULT AResult, void* AAnalysisData) {
  // Same dispatch as NotifyTx, for the receive list.
  FRxCompleted.Call([&](const SERVICE_TranslateCompleted_Recall_Obj_Analysis& l) {
    l.Code(l.Data, AHandle, AChannel, AByte, AAddr1, AAddr2, ATimeUs, AData, ALen, AResult,
           AAnalysisData);
  });
}
