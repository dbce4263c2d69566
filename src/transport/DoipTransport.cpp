#include "transport/DoipTransport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "host/HostServices.h"
#include "transport/DoipMessages.h"

namespace {

// Bus kind passed to every callback.
constexpr uint8_t kBusKindDoIP = 3;
// Port numbers the IP client is created with; reception is by polling, so they only
// identify the client to the host.
constexpr uint16_t kIPClientPort1 = 1234;
constexpr uint16_t kIPClientPort2 = 5678;

void LogTransmitFailed() {
  vLogLang("Transmit PDU Failed", LVL_ERROR);
}
void LogReceiveTimeout() {
  vLogLang("Receive PDU Timeout", LVL_ERROR);
}

// Milliseconds left of a timer, 0 when expired.
uint32_t Remaining(uint64_t AStartMs, int32_t ALimitMs) {
  const uint64_t now = GetTickCountMs();
  const int64_t elapsed = static_cast<int64_t>(now - AStartMs);
  const int64_t left = static_cast<int64_t>(ALimitMs) - elapsed;
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Length of the first whole DoIP message at AData (header and payload), 0 while
// it is still incomplete.
uint32_t FirstMessageLength(const uint8_t* AData, int32_t ASize) {
  if (ASize < 8) return 0;
  const uint32_t payload = (static_cast<uint32_t>(AData[4]) << 24) |
                           (static_cast<uint32_t>(AData[5]) << 16) |
                           (static_cast<uint32_t>(AData[6]) << 8) | AData[7];
  if (payload > static_cast<uint32_t>(ASize) - 8) return 0;
  return payload + 8;
}

// Before the next pass: an incomplete message means the next poll waits for its rest,
// so no pause is needed; a complete message of the wrong kind blocks the buffer, and
// the pass repeats every millisecond until the timer ends the exchange.
void PauseUnlessWaiting(const TRevDataNode& ANode) {
  if (FirstMessageLength(ANode.FProcPointer, ANode.FUnProcDataSize) != 0) SleepMs(1);
}

uint16_t MessageType(const uint8_t* AData) {
  return static_cast<uint16_t>((AData[2] << 8) | AData[3]);
}

}  // namespace

// ---------------------------------------------------------------------------
// TRevDataNode

void TRevDataNode::initData(int32_t ASize) {
  const int32_t size = std::max(ASize, 0);
  FStorage.assign(static_cast<size_t>(size), 0);
  FDataPointer = FStorage.data();
  FDataBufferSize = size;
  FReadPointer = FDataPointer;
  FProcPointer = FDataPointer;
  FRestBufferSize = size;
  FUnProcDataSize = 0;
  FProcedDataSize = 0;
}

void TRevDataNode::UpdateReadDataSize(int32_t AN) {
  FUnProcDataSize += AN;
  FRestBufferSize = FDataBufferSize - FUnProcDataSize - FProcedDataSize;
  FReadPointer += AN;
}

void TRevDataNode::UpdateProcedDataSize(int32_t AN) {
  FUnProcDataSize -= AN;
  FProcedDataSize += AN;
  FProcPointer += AN;
}

void TRevDataNode::Compact() {
  if (FProcedDataSize == 0 || FDataPointer == nullptr) return;
  std::memmove(FDataPointer, FProcPointer, static_cast<size_t>(FUnProcDataSize));
  FProcPointer = FDataPointer;
  FReadPointer = FDataPointer + FUnProcDataSize;
  FProcedDataSize = 0;
  FRestBufferSize = FDataBufferSize - FUnProcDataSize;
}

void TRevDataNode::FreeData() {
  std::vector<uint8_t>().swap(FStorage);
  FDataPointer = FReadPointer = FProcPointer = nullptr;
  FDataBufferSize = FRestBufferSize = FUnProcDataSize = FProcedDataSize = 0;
}

// ---------------------------------------------------------------------------
// TDoip_TP

TDoip_TP::TDoip_TP(int32_t AIndex)
    : FIndex(AIndex), FIPClient([] {
        THostServices* host = LomHost();
        if (host == nullptr) return std::unique_ptr<TMPDynIPIO>();
        // Reception is done by polling: the data handlers do nothing.
        return host->CreateDynIPIO(kIPClientPort1, kIPClientPort2, TMPDynIPIODataHandler(),
                                   TMPDynIPIODataHandler());
      }()) {}

TDoip_TP::~TDoip_TP() {
  if (FIPClient) FIPClient->DisconnectTCPServer();
}

TDoip_TP::TSettings TDoip_TP::Settings() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FSettings;
}

bool TDoip_TP::Connected() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FConnected;
}

std::string TDoip_TP::LastIPError() const {
  return FIPClient ? FIPClient->LastError() : "";
}

ISO_TP_RESAULT TDoip_TP::SetDUTPara(const std::string& AIP, uint16_t APort) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FDUTIP = AIP;
  FSettings.FDUTPort = APort;
  return tp_ok;
}

ISO_TP_RESAULT TDoip_TP::SetTCPClientBindPara(const std::string& AIP, uint16_t APort) {
  if (!FIPClient) return tp_invalid_handle;
  if (!FIPClient->SetTCPClientBind(AIP, APort)) {
    vLog(FIPClient->LastError(), LVL_ERROR);
    return tp_doip_connect_failed;
  }
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FBoundIP = AIP;
  FSettings.FBoundPort = APort;
  return tp_ok;
}

ISO_TP_RESAULT TDoip_TP::SetUDPClientBindPara(const std::string& AIP, uint16_t APort) {
  if (!FIPClient) return tp_invalid_handle;
  if (!FIPClient->SetUDPClientBind(AIP, APort)) {
    vLog(FIPClient->LastError(), LVL_ERROR);
    return tp_doip_connect_failed;
  }
  return tp_ok;
}

ISO_TP_RESAULT TDoip_TP::SetIDPara(uint16_t ATesterAddress, uint16_t ADUTAddress,
                                   uint16_t AFunctionalTesterAddress) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FTesterAddress = ATesterAddress;
  FSettings.FDUTAddress = ADUTAddress;
  FSettings.FFunctionalTesterAddress = AFunctionalTesterAddress;
  return tp_ok;
}

void TDoip_TP::SetP2Timeout(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FP2Timeout = AMs;
}

void TDoip_TP::SetP2Extended(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FP2Extended = AMs;
}

void TDoip_TP::SetS3ServerTime(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FS3ServerTime = AMs;
}

void TDoip_TP::SetS3ClientTime(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FS3ClientTime = AMs;
}

ISO_TP_RESAULT TDoip_TP::ConnectDUT() {
  if (!FIPClient) return tp_invalid_handle;
  const TSettings s = Settings();
  bool ok = false;
  try {
    ok = FIPClient->SetTCPClientBind(s.FBoundIP, s.FBoundPort) &&
         FIPClient->ConnectTCPServer(s.FDUTIP, s.FDUTPort, kConnectTimeoutMs);
    if (!ok) vLog(FIPClient->LastError(), LVL_ERROR);
  } catch (const std::exception& e) {
    vLog(e.what(), LVL_ERROR);
    ok = false;
  } catch (...) {
    ok = false;
  }
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    FConnected = ok;
  }
  return ok ? tp_ok : tp_doip_connect_failed;
}

ISO_TP_RESAULT TDoip_TP::DisConnectDUT() {
  if (!FIPClient) return tp_invalid_handle;
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    FConnected = false;
  }
  try {
    return FIPClient->DisconnectTCPServer() ? tp_ok : tp_doip_connect_failed;
  } catch (const std::exception& e) {
    vLog(e.what(), LVL_ERROR);
  } catch (...) {
  }
  return tp_doip_connect_failed;
}

void TDoip_TP::Notify(const N_USData_TranslateCompleted_Recall_Obj& ARecall, uint16_t ASource,
                      uint16_t ATarget, const uint8_t* AData, uint32_t ALength,
                      ISO_TP_RESAULT AResult) const {
  if (!ARecall) return;
  ARecall.Code(ARecall.Data, FIndex, FChannel, kBusKindDoIP, ASource, ATarget,
               GetTickCountMs() * 1000, AData, ALength, AResult);
}

ISO_TP_RESAULT TDoip_TP::TranceiveSyncWithRecall(int32_t AFunctional, const uint8_t* ARequest,
                                                 int32_t ARequestSize, uint8_t* AResponse,
                                                 int32_t& AResponseSize,
                                                 N_USData_TranslateCompleted_Recall_Obj ATxRecall,
                                                 N_USData_TranslateCompleted_Recall_Obj ARxRecall) {
  const int32_t capacity = AResponseSize;
  AResponseSize = 0;
  if (!FIPClient) return tp_invalid_handle;
  if (capacity > 0 && AResponse == nullptr) return tp_nil_data;
  // The encoded message (request + 12 bytes) must fit the IP client's signed size.
  if (ARequestSize < 0 || ARequestSize > INT32_MAX - 12) return tp_length_out_of_range;
  if (ARequestSize > 0 && ARequest == nullptr) return tp_nil_data;

  const TSettings s = Settings();
  const uint16_t source =
      static_cast<uint16_t>(AFunctional > 0 ? s.FFunctionalTesterAddress : s.FTesterAddress);
  const uint16_t target = s.FDUTAddress;
  TDOIPPDU pdu;
  pdu.CreateDiagnosticObj(DOIP_DIAGNOSTIC_MESSAGE, source, target, ARequest, ARequestSize);
  if (!FIPClient->SendBufferTCP(pdu.FUDSDatas.data(), static_cast<int32_t>(pdu.PDUDataLength()))) {
    LogTransmitFailed();
    return doip_uds_tx_failed;
  }
  Notify(ATxRecall, source, target, ARequest, static_cast<uint32_t>(ARequestSize),
         tp_doip_diag_message);

  uint64_t start = GetTickCountMs();
  int32_t limit = s.FP2Timeout;
  TRevDataNode node;
  node.initData(std::clamp(capacity, 0, INT32_MAX - kReceiveReserve) + kReceiveReserve);
  bool ackSeen = false;
  ISO_TP_RESAULT result = doip_uds_no_response;
  for (;;) {
    const uint32_t left = Remaining(start, limit);
    if (left == 0) {
      LogReceiveTimeout();
      result = doip_uds_no_response;
      break;
    }
    // Messages already received (an acknowledgement and a response, or a response-pending
    // answer and the final one, in one read) are handled before waiting for more.
    if (FirstMessageLength(node.FProcPointer, node.FUnProcDataSize) == 0) {
      // The poll never waits past the timer, so a silent entity ends the exchange on time.
      node.Compact();
      int32_t received = node.FRestBufferSize;
      if (received <= 0 || !FIPClient->CheckTCPClientRecvResponse(std::min(left, kPollWaitMs),
                                                                  node.FReadPointer, received)) {
        LogReceiveTimeout();
        result = doip_uds_no_response;
        break;
      }
      node.UpdateReadDataSize(received);
    }

    if (!ackSeen) {
      bool positive = false;
      if (!TDiagnosticResponseACK::IsValid(
              node.FProcPointer, static_cast<uint32_t>(node.FUnProcDataSize), &positive)) {
        PauseUnlessWaiting(node);
        continue;
      }
      const TDiagnosticResponseACK ack = TDiagnosticResponseACK::From(
          node.FProcPointer, static_cast<uint32_t>(node.FUnProcDataSize));
      node.UpdateProcedDataSize(static_cast<int32_t>(ack.FHeader.FRealLength() + 8));
      ackSeen = true;
      Notify(ARxRecall, ack.FRealSA(), ack.FRealTA(), &ack.FACKCode, 1,
             positive ? tp_doip_ack : tp_doip_nack);
      if (!positive) {
        result = tp_doip_nack_result;
        break;
      }
      if (capacity <= 0) {
        result = tp_ok;
        break;
      }
    }

    // The first whole message must be the diagnostic response; anything else (an alive
    // check request, another payload type) stays unconsumed until the timer ends the exchange.
    const uint32_t first = FirstMessageLength(node.FProcPointer, node.FUnProcDataSize);
    if (first == 0 || MessageType(node.FProcPointer) != DOIP_DIAGNOSTIC_MESSAGE ||
        !TDiagnosticResponse::IsValid(node.FProcPointer, first)) {
      PauseUnlessWaiting(node);
      continue;
    }
    const TDiagnosticResponse msg = TDiagnosticResponse::From(node.FProcPointer, first);
    const uint8_t* uds = node.FProcPointer + TDiagnosticResponse::kUDSDataOffset;
    const uint32_t udsLength = msg.UDSDataLength();
    node.UpdateProcedDataSize(
        static_cast<int32_t>(udsLength + TDiagnosticResponse::kUDSDataOffset));

    if (udsLength > static_cast<uint32_t>(capacity)) {
      // Keep the copy inside the caller's buffer and say so.
      std::memcpy(AResponse, uds, static_cast<size_t>(capacity));
      AResponseSize = capacity;
      vLog(vLang.GetLang("Diagnostic response longer than the response buffer") + ": " +
               std::to_string(udsLength) + " > " + std::to_string(capacity),
           LVL_ERROR);
      Notify(ARxRecall, msg.FRealSA(), msg.FRealTA(), AResponse, static_cast<uint32_t>(capacity),
             tp_doip_response_too_long);
      return tp_doip_response_too_long;
    }
    std::memcpy(AResponse, uds, udsLength);
    AResponseSize = static_cast<int32_t>(udsLength);
    Notify(ARxRecall, msg.FRealSA(), msg.FRealTA(), AResponse, udsLength, tp_doip_diag_message);

    if (udsLength >= 3 && AResponse[0] == 0x7F && AResponse[2] == 0x78) {
      // Response pending: the final answer replaces it, within P2 extended.
      SleepMs(10);
      start = GetTickCountMs();
      limit = s.FP2Extended;
      continue;
    }
    result = tp_ok;
    break;
  }
  if (result != tp_ok) AResponseSize = 0;
  return result;
}

ISO_TP_RESAULT TDoip_TP::ActiveSyncWithRecall(int32_t AFunctional, uint8_t AActivationType,
                                              const uint8_t* AOEMData, int32_t AOEMSize,
                                              uint8_t* AResponse, int32_t& AResponseSize,
                                              N_USData_TranslateCompleted_Recall_Obj ATxRecall,
                                              N_USData_TranslateCompleted_Recall_Obj ARxRecall) {
  const int32_t capacity = AResponseSize;
  AResponseSize = 0;
  if (!FIPClient) return tp_invalid_handle;
  if (AResponse == nullptr) return tp_nil_data;
  if (capacity <= 0) return tp_length_out_of_range;

  const TSettings s = Settings();
  const uint16_t source =
      static_cast<uint16_t>(AFunctional > 0 ? s.FFunctionalTesterAddress : s.FTesterAddress);
  TDOIPPDU pdu;
  pdu.CreateActiveObject(DOIP_ROUTING_ACTIVATION_REQUEST, source, AActivationType, AOEMData,
                         AOEMSize);
  const int32_t length = static_cast<int32_t>(pdu.PDUDataLength());
  if (!FIPClient->SendBufferTCP(pdu.FUDSDatas.data(), length)) {
    LogTransmitFailed();
    return doip_uds_tx_failed;
  }
  // The request has no target field; the entity it goes to is reported instead.
  Notify(ATxRecall, source, s.FDUTAddress, pdu.FUDSDatas.data() + 10,
         static_cast<uint32_t>(length - 10), tp_doip_ra_request);

  const uint64_t start = GetTickCountMs();
  for (;;) {
    const uint32_t left = Remaining(start, s.FP2Timeout);
    if (left == 0) break;
    // Every poll writes to the start of the buffer: the response must come in one read.
    int32_t received = capacity;
    if (!FIPClient->CheckTCPClientRecvResponse(std::min(left, kPollWaitMs), AResponse, received)) {
      break;
    }
    if (!TActiveResponse::IsValid(AResponse, static_cast<uint32_t>(received))) continue;
    const TActiveResponse rsp = TActiveResponse::From(AResponse, static_cast<uint32_t>(received));
    const uint32_t size = rsp.FHeader.FRealLength() - 4;
    std::memmove(AResponse, AResponse + 12, size);
    AResponseSize = static_cast<int32_t>(size);
    Notify(ARxRecall, rsp.FRealSA(), rsp.FRealTA(), AResponse, size, tp_doip_ra_response);
    return tp_ok;
  }
  LogReceiveTimeout();
  return doip_uds_no_response;
}

// ---------------------------------------------------------------------------
// Registry

namespace {

struct TEthTpRegistry {
  std::mutex FLock;
  std::array<TETH_TP_Module, DOIP_TP_MAX_INSTANCES> FModules;

  TEthTpRegistry() {
    for (int32_t i = 0; i < DOIP_TP_MAX_INSTANCES; ++i) FModules[static_cast<size_t>(i)].FIndex = i;
  }
};

TEthTpRegistry& Registry() {
  static TEthTpRegistry registry;
  return registry;
}

bool ValidHandle(int32_t AHandle) {
  return AHandle >= 0 && AHandle < DOIP_TP_MAX_INSTANCES;
}

}  // namespace

void lomtp_eth_registry_ensure() {
  Registry();
}

namespace {
// Looks the instance up (150 / 156 on failure) and runs AFn on it; the shared
// reference keeps it alive even if the handle is deleted meanwhile.
template <typename F>
ISO_TP_RESAULT WithInstance(int32_t AHandle, F AFn) {
  std::shared_ptr<TDoip_TP> obj;
  if (ISO_TP_RESAULT r = getEthTpModuleObj(AHandle, obj); r != tp_ok) return r;
  return AFn(*obj);
}
}  // namespace

ISO_TP_RESAULT getEthTpModuleObj(int32_t AHandle, std::shared_ptr<TDoip_TP>& AObj) {
  AObj.reset();
  if (!ValidHandle(AHandle)) return tp_invalid_handle;
  TEthTpRegistry& reg = Registry();
  std::lock_guard<std::mutex> lock(reg.FLock);
  AObj = reg.FModules[static_cast<size_t>(AHandle)].FModuleObj;
  return AObj ? tp_ok : tp_no_instance;
}

extern "C" {

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_create(int32_t* AHandle) {
  if (AHandle == nullptr) return tp_nil_data;
  TEthTpRegistry& reg = Registry();
  std::lock_guard<std::mutex> lock(reg.FLock);
  for (TETH_TP_Module& m : reg.FModules) {
    if (m.FModuleObj) continue;
    m.FModuleObj = std::make_shared<TDoip_TP>(m.FIndex);
    *AHandle = m.FIndex;
    return tp_ok;
  }
  return tp_no_free_slot;
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_delete(int32_t AHandle) {
  if (!ValidHandle(AHandle)) return tp_invalid_handle;
  std::shared_ptr<TDoip_TP> obj;
  {
    TEthTpRegistry& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.FLock);
    obj.swap(reg.FModules[static_cast<size_t>(AHandle)].FModuleObj);
  }
  // Freed outside the lock (disconnecting may take a moment); an exchange still running
  // on another thread holds its own reference.
  return obj ? tp_ok : tp_invalid_handle;
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_delete_all() {
  std::array<std::shared_ptr<TDoip_TP>, DOIP_TP_MAX_INSTANCES> objs;
  {
    TEthTpRegistry& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.FLock);
    for (size_t i = 0; i < objs.size(); ++i) objs[i].swap(reg.FModules[i].FModuleObj);
  }
  return tp_ok;
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_dut_para(int32_t AHandle, const char* AIP,
                                                  uint16_t APort) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    if (AIP == nullptr) return tp_nil_data;
    return obj.SetDUTPara(AIP, APort);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_id_para(int32_t AHandle, uint16_t ATesterAddress,
                                                 uint16_t ADUTAddress,
                                                 uint16_t AFunctionalTesterAddress) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    return obj.SetIDPara(ATesterAddress, ADUTAddress, AFunctionalTesterAddress);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_tcp_client_bind_Para(int32_t AHandle, const char* AIP,
                                                              uint16_t APort) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    if (AIP == nullptr) return tp_nil_data;
    return obj.SetTCPClientBindPara(AIP, APort);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_udp_client_bind_Para(int32_t AHandle, const char* AIP,
                                                              uint16_t APort) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    if (AIP == nullptr) return tp_nil_data;
    return obj.SetUDPClientBindPara(AIP, APort);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_connect(int32_t AHandle) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    const ISO_TP_RESAULT r = obj.ConnectDUT();
    if (r != tp_ok) obj.DisConnectDUT();
    return r;
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_disconnect(int32_t AHandle) {
  return WithInstance(AHandle,
                      [&](TDoip_TP& obj) -> ISO_TP_RESAULT { return obj.DisConnectDUT(); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_p2timeout(int32_t AHandle, int32_t AMs) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    obj.SetP2Timeout(AMs);
    return tp_ok;
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_p2extended(int32_t AHandle, int32_t AMs) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    obj.SetP2Extended(AMs);
    return tp_ok;
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_s3servertime(int32_t AHandle, int32_t AMs) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    obj.SetS3ServerTime(AMs);
    return tp_ok;
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_s3clienttime(int32_t AHandle, int32_t AMs) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    obj.SetS3ClientTime(AMs);
    return tp_ok;
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tranceive_sync_with_recall(
    int32_t AHandle, int32_t AFunctional, const uint8_t* ARequest, int32_t ARequestSize,
    uint8_t* AResponse, int32_t* AResponseSize, N_USData_TranslateCompleted_Recall_Obj ATxRecall,
    N_USData_TranslateCompleted_Recall_Obj ARxRecall) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    if (AResponseSize == nullptr) return tp_nil_data;
    return obj.TranceiveSyncWithRecall(AFunctional, ARequest, ARequestSize, AResponse,
                                       *AResponseSize, ATxRecall, ARxRecall);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_active_sync_with_recall(
    int32_t AHandle, int32_t AFunctional, uint8_t AActivationType, const uint8_t* AOEMData,
    int32_t AOEMSize, uint8_t* AResponse, int32_t* AResponseSize,
    N_USData_TranslateCompleted_Recall_Obj ATxRecall,
    N_USData_TranslateCompleted_Recall_Obj ARxRecall) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    if (AResponseSize == nullptr) return tp_nil_data;
    return obj.ActiveSyncWithRecall(AFunctional, AActivationType, AOEMData, AOEMSize, AResponse,
                                    *AResponseSize, ATxRecall, ARxRecall);
  });
}

}  // extern "C"
