/*
 * Runs UDS over DoIP by handing each request to one synchronous call of the DoIP transport
 * instance created in the constructor. The answer is copied into the caller's vector, and the
 * transport's send and receive events are passed to NotifyTx and NotifyRx with the analysis
 * pointer of the exchange in flight. Timing and addressing setters pass straight through to that
 * instance. Shutdown disconnects first so that a blocked exchange returns, then waits for running
 * services before and after stopping the tester-present thread. The destructor calls Shutdown
 * before it deletes the instance.
 */
#include "uds/EthernetUdsService.h"

#include <exception>

#include "host/HostServices.h"

namespace {
// The most bytes one exchange's answer may fill, and also the room offered to the transport for a
// response.
constexpr int32_t kResponseCapacity = 10240;
constexpr int32_t kActivationCapacity = 1024;
}  // namespace

TEthernetUDSService::TEthernetUDSService(uint32_t AChannel)
    : FChannel(AChannel), FResponseBuffer(kResponseCapacity) {
  FCreateResult = lomtp_eth_tp_create(&FTransportHandle);
  // A failed create leaves the handle at -1, which Shutdown and the destructor check before they
  // touch the transport.
  if (FCreateResult != 0) FTransportHandle = -1;
  // Every module has an Ethernet client; its thread starts only once it is used.
  StartTesterPresentThreadOnDemand();
}

TEthernetUDSService::~TEthernetUDSService() {
  Shutdown();
  if (FTransportHandle >= 0) lomtp_eth_tp_delete(FTransportHandle);
}

void TEthernetUDSService::Shutdown() {
  // The atomic exchange makes the body run only once, even when the destructor calls Shutdown
  // again after an explicit call.
  if (FShutDown.exchange(true)) return;
  // Closing the connection ends a waiting exchange at once.
  if (FTransportHandle >= 0) lomtp_eth_tp_disconnect(FTransportHandle);
  WaitWhileServiceRunning();
  StopTesterPresentThread();
  WaitWhileServiceRunning();
}

void TEthernetUDSService::SetMaxResponsePending(int32_t ACount) {
  TUDSServiceBase::SetMaxResponsePending(ACount);
  // Passes the value the base stored rather than ACount, so any adjustment the base makes also
  // reaches the transport.
  lomtp_eth_tp_set_max_pending(FTransportHandle, MaxResponsePending());
}

void TEthernetUDSService::SetResponsePendingTimeout(int32_t AMs) {
  TUDSServiceBase::SetResponsePendingTimeout(AMs);
  lomtp_eth_tp_set_pending_timeout(FTransportHandle, AMs);
}

int32_t TEthernetUDSService::SetFunctionalTargetAddress(int32_t AAddress) {
  // Only the low 16 bits reach the transport; for example 70000 becomes 4464. The same cast
  // applies to the ports and addresses below.
  return lomtp_eth_set_functional_target(FTransportHandle, static_cast<uint16_t>(AAddress));
}

void TEthernetUDSService::tp_set_p2_timeout(int32_t ATimeMs) {
  lomtp_eth_tp_set_p2timeout(FTransportHandle, ATimeMs);
}
void TEthernetUDSService::tp_set_p2_extended(int32_t ATimeMs) {
  lomtp_eth_tp_set_p2extended(FTransportHandle, ATimeMs);
}
void TEthernetUDSService::tp_set_s3_servertime(int32_t ATimeMs) {
  lomtp_eth_tp_set_s3servertime(FTransportHandle, ATimeMs);
}
void TEthernetUDSService::tp_set_s3_clienttime(int32_t ATimeMs) {
  lomtp_eth_tp_set_s3clienttime(FTransportHandle, ATimeMs);
}

int32_t TEthernetUDSService::SetTCPDUTPara(const std::string& AIP, int32_t APort) {
  return lomtp_eth_set_dut_para(FTransportHandle, AIP.c_str(), static_cast<uint16_t>(APort));
}
int32_t TEthernetUDSService::SetTCPClientBindPara(const std::string& AIP, int32_t APort) {
  return lomtp_eth_set_tcp_client_bind_Para(FTransportHandle, AIP.c_str(),
                                            static_cast<uint16_t>(APort));
}
int32_t TEthernetUDSService::SetUDPClientBindPara(const std::string& AIP, int32_t APort) {
  return lomtp_eth_set_udp_client_bind_Para(FTransportHandle, AIP.c_str(),
                                            static_cast<uint16_t>(APort));
}
int32_t TEthernetUDSService::SetIDPara(int32_t ATesterAddress, int32_t ADUTAddress,
                                       int32_t AFunctionalAddress) {
  return lomtp_eth_set_id_para(FTransportHandle, static_cast<uint16_t>(ATesterAddress),
                               static_cast<uint16_t>(ADUTAddress),
                               static_cast<uint16_t>(AFunctionalAddress));
}
int32_t TEthernetUDSService::Connect() {
  EnsureTesterPresentThread();
  return lomtp_eth_tp_connect(FTransportHandle);
}
int32_t TEthernetUDSService::DisConnect() { return lomtp_eth_tp_disconnect(FTransportHandle); }

void TEthernetUDSService::OnTx(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1,
                               int32_t AAddr2, uint64_t ATimeUs, const uint8_t* AData,
                               uint32_t ALen, ISO_TP_RESAULT AResult) {
  NotifyTx(AHandle, AChannel, AByte, AAddr1, AAddr2, ATimeUs, AData, ALen, AResult,
           FCurrentAnalysis.load());
}
void TEthernetUDSService::OnRx(int32_t AHandle, int32_t AChannel, uint8_t AByte, int32_t AAddr1,
                               int32_t AAddr2, uint64_t ATimeUs, const uint8_t* AData,
                               uint32_t ALen, ISO_TP_RESAULT AResult) {
  NotifyRx(AHandle, AChannel, AByte, AAddr1, AAddr2, ATimeUs, AData, ALen, AResult,
           FCurrentAnalysis.load());
}

int32_t TEthernetUDSService::Exchange(bool AIsFunctional, const uint8_t* AReq, int32_t ALen,
                                      bool AHasResponse, std::vector<uint8_t>& AResp,
                                      void* AAnalysisData) {
  AResp.clear();
  // After Shutdown no new exchange starts. AResp was cleared first, so the caller sees an empty
  // answer on this and every other failure.
  if (FShutDown.load()) return uds_tx_failed;
  EnsureTesterPresentThread();
  FCurrentAnalysis.store(AAnalysisData);
  // Zero room tells the transport that no answer is wanted. Otherwise it may write up to
  // kResponseCapacity bytes and reports the real count back through size.
  int32_t size = AHasResponse ? kResponseCapacity : 0;
  const int32_t r = lomtp_eth_tranceive_sync_with_recall(
      FTransportHandle, AIsFunctional ? 1 : 0, AReq, ALen, FResponseBuffer.data(), &size,
      MakeTranslateCompletedListener<TEthernetUDSService, &TEthernetUDSService::OnTx>(this),
      MakeTranslateCompletedListener<TEthernetUDSService, &TEthernetUDSService::OnRx>(this));
  if (r != 0) return r;
  // Only the reported count is copied out, because the shared buffer can still hold bytes from an
  // earlier, longer answer past that point.
  if (AHasResponse && size > 0) AResp.assign(FResponseBuffer.begin(), FResponseBuffer.begin() + size);
  return 0;
}

int32_t TEthernetUDSService::Active_Routing(uint8_t AActivationType) {
  TSingleCMD cmd;
  const uint8_t oem[4] = {0, 0, 0, 0};
  const uint8_t expected[1] = {0x10};
  const uint8_t mask[1] = {1};
  // The expected byte 0x10 with mask 1 makes MatchResponse check only the first answer byte, the
  // activation code. The four zero bytes go out as the OEM field.
  cmd.UpdateData(oem, 4, expected, 1, mask, 1, true);
  std::vector<uint8_t> buf(kActivationCapacity);
  int32_t result;
  EnsureTesterPresentThread();
  {
    // Takes FServiceLock itself and raises FServiceIsRunning, so Shutdown's waits also cover a
    // routing activation in progress.
    std::lock_guard<std::mutex> g(FServiceLock);
    FServiceIsRunning.store(true);
    // Activation traffic carries no analysis data, and a pointer left over from the last exchange
    // must not be reported with it.
    FCurrentAnalysis.store(nullptr);
    int32_t size = kActivationCapacity;
    result = lomtp_eth_active_sync_with_recall(
        FTransportHandle, 0, AActivationType, cmd.FSendDatas.data(), 4, buf.data(), &size,
        MakeTranslateCompletedListener<TEthernetUDSService, &TEthernetUDSService::OnTx>(this),
        MakeTranslateCompletedListener<TEthernetUDSService, &TEthernetUDSService::OnRx>(this));
    // For example, an entity answering 0x11 stores 17 here, and MatchResponse then returns the
    // mismatch code; a failed call or an empty answer stores -1.
    FLastActivationCode.store(result == 0 && size >= 1 ? buf[0] : -1);
    if (result == 0) result = MatchResponse(cmd, buf.data(), static_cast<uint32_t>(size));
    FServiceIsRunning.store(false);
  }
  return result;
}
