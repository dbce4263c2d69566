// DoIP transport: carries UDS requests and responses to one DoIP entity over a TCP
// connection of the host's IP client. Every exchange is synchronous: the caller's
// thread sends, then polls the IP client until the expected message is complete or
// the time limit passes. Instances live in a registry of 32 slots addressed by
// handle (the lomtp_eth_* functions).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/DynIPIO.h"
#include "host/LomTypes.h"
#include "transport/DoipResultCodes.h"
#include "transport/ResponsePending.h"
#include "transport/TransportCallbacks.h"

// Receive buffer of one exchange. Received bytes are appended at the read pointer;
// whole messages are consumed from the process pointer. The buffer is never
// compacted within an exchange.
class TRevDataNode {
 public:
  uint8_t* FDataPointer = nullptr;
  int32_t FDataBufferSize = 0;
  uint8_t* FReadPointer = nullptr;
  int32_t FRestBufferSize = 0;
  int32_t FUnProcDataSize = 0;
  int32_t FProcedDataSize = 0;
  uint8_t* FProcPointer = nullptr;

  TRevDataNode() = default;
  TRevDataNode(const TRevDataNode&) = delete;
  TRevDataNode& operator=(const TRevDataNode&) = delete;
  ~TRevDataNode() { FreeData(); }

  // Allocates ASize bytes (a negative size counts as 0) and rewinds both pointers.
  void initData(int32_t ASize);
  // AN bytes were written at the read pointer.
  void UpdateReadDataSize(int32_t AN);
  // AN bytes were consumed at the process pointer.
  void UpdateProcedDataSize(int32_t AN);
  // Moves the unconsumed bytes to the start of the buffer, so a long exchange (many
  // response-pending answers) never runs out of room.
  void Compact();
  void FreeData();

 private:
  std::vector<uint8_t> FStorage;
};

// Transport to one DoIP entity. Settings may be changed from any thread; an exchange
// takes a snapshot of them when it starts. Two exchanges must not run on the same
// instance at once (the UDS client serialises its requests).
class TDoip_TP {
 public:
  // Time allowed for the TCP connect, independent of P2.
  static constexpr uint32_t kConnectTimeoutMs = 2000;
  // Longest single wait of a receive poll.
  static constexpr uint32_t kPollWaitMs = 10000;
  // Extra bytes of the receive buffer beyond the caller's response capacity.
  static constexpr int32_t kReceiveReserve = 50;
  // A message longer than the receive buffer is read and dropped (its start kept when
  // it is the answer) up to this many bytes beyond the buffer; one that announces more
  // ends the exchange at once and closes the connection.
  static constexpr uint64_t kMaxDiscardBytes = 1u << 20;
  static constexpr int32_t kDefaultMaxResponsePending = TResponsePendingPolicy::kDefaultMaxCount;

  // Creates the host's IP client (null when the host offers none; every operation that
  // needs it then returns tp_invalid_handle).
  explicit TDoip_TP(int32_t AIndex);
  ~TDoip_TP();
  TDoip_TP(const TDoip_TP&) = delete;
  TDoip_TP& operator=(const TDoip_TP&) = delete;

  ISO_TP_RESAULT SetDUTPara(const std::string& AIP, uint16_t APort);
  // Binds the TCP client to the local address and port. tp_doip_connect_failed (and a
  // log line) when the IP client rejects the address.
  ISO_TP_RESAULT SetTCPClientBindPara(const std::string& AIP, uint16_t APort);
  // Sets the local address and port of the IP client's UDP side.
  ISO_TP_RESAULT SetUDPClientBindPara(const std::string& AIP, uint16_t APort);
  ISO_TP_RESAULT SetIDPara(uint16_t ATesterAddress, uint16_t ADUTAddress,
                           uint16_t AFunctionalTesterAddress);
  // Functional target address (ISO form of functional addressing: the tester's own
  // address to this target); 0 = functional requests use the functional tester address.
  void SetFunctionalTargetAddress(uint16_t AAddress);
  // Response-pending answers one request may receive before it ends with
  // tp_doip_pending_limit; each of them restarts P2 extended.
  void SetMaxResponsePending(int32_t ACount);
  // Longest time response-pending answers may hold one request before it ends with
  // tp_doip_pending_timeout (ms from the start of the wait; 0 or less: no limit).
  void SetResponsePendingTimeout(int32_t AMs);
  void SetP2Timeout(int32_t AMs);
  void SetP2Extended(int32_t AMs);
  void SetS3ServerTime(int32_t AMs);
  void SetS3ClientTime(int32_t AMs);

  // Connects to the entity (bounded by kConnectTimeoutMs); 0 or tp_doip_connect_failed,
  // the reason is logged.
  ISO_TP_RESAULT ConnectDUT();
  ISO_TP_RESAULT DisConnectDUT();

  // One diagnostic exchange: sends the request, waits for the acknowledgement and, when
  // AResponseSize (the capacity on entry) is positive, for the response, following
  // response-pending answers with P2 extended. Messages are taken one by one from the
  // stream: alive check requests are answered, acknowledgements and answers that are
  // not this request's (other addresses, another service's negative or pending answer)
  // and other payload types are logged and skipped; a generic header NACK ends the
  // exchange (tp_doip_generic_nack), so does a closed connection
  // (tp_doip_connection_closed). Response-pending answers are bounded by the count and
  // total time of SetMaxResponsePending / SetResponsePendingTimeout
  // (tp_doip_pending_limit, tp_doip_pending_timeout). Bytes that are no DoIP header
  // (tp_doip_invalid_header) or a header announcing more than can be skipped
  // (tp_doip_response_too_long) end the exchange at once and close the connection.
  // On success AResponseSize is the length
  // of the response (0 when none was awaited); after a failure it is 0, except for
  // tp_doip_response_too_long where it is the number of bytes copied (the capacity).
  // Bad arguments are refused before anything is sent: tp_nil_data for a null request
  // or response buffer that should hold bytes, tp_length_out_of_range for a negative
  // or oversized request size.
  ISO_TP_RESAULT TranceiveSyncWithRecall(int32_t AFunctional, const uint8_t* ARequest,
                                         int32_t ARequestSize, uint8_t* AResponse,
                                         int32_t& AResponseSize,
                                         N_USData_TranslateCompleted_Recall_Obj ATxRecall,
                                         N_USData_TranslateCompleted_Recall_Obj ARxRecall);
  // Routing activation: sends the request (with the 4-byte OEM field when AOEMData is
  // given with AOEMSize == 4) and waits for the response, taken from the stream like a
  // diagnostic answer (it may be split over reads or share one). On success AResponse holds the response payload from its response-code byte
  // on and AResponseSize its length. The response code is not judged here. A null
  // buffer gives tp_nil_data, a capacity below 1 tp_length_out_of_range.
  ISO_TP_RESAULT ActiveSyncWithRecall(int32_t AFunctional, uint8_t AActivationType,
                                      const uint8_t* AOEMData, int32_t AOEMSize, uint8_t* AResponse,
                                      int32_t& AResponseSize,
                                      N_USData_TranslateCompleted_Recall_Obj ATxRecall,
                                      N_USData_TranslateCompleted_Recall_Obj ARxRecall);

  // Settings, read back for the windows and tests.
  struct TSettings {
    std::string FDUTIP;
    uint16_t FDUTPort = 0;
    std::string FBoundIP;
    uint16_t FBoundPort = 0;
    uint32_t FTesterAddress = 0;
    uint16_t FDUTAddress = 0;
    uint16_t FFunctionalTesterAddress = 0;
    uint16_t FFunctionalTargetAddress = 0;
    int32_t FMaxResponsePending = kDefaultMaxResponsePending;
    int32_t FResponsePendingTimeout = TResponsePendingPolicy::kDefaultTotalMs;
    int32_t FP2Timeout = 1000;
    int32_t FP2Extended = 3000;
    int32_t FS3ServerTime = 3000;
    int32_t FS3ClientTime = 3000;
  };
  TSettings Settings() const;
  int32_t Index() const { return FIndex; }
  int32_t Channel() const { return FChannel; }
  bool Connected() const;
  bool HasIPClient() const { return FIPClient != nullptr; }
  // Last error text of the IP client ("" without one).
  std::string LastIPError() const;

 private:
  // After bytes that are no DoIP message, or one too long to skip: logs it and closes
  // the connection (what follows on it cannot be read as messages).
  void CloseUnfollowable();
  // Sends an alive check response with the tester's address; false when sending failed.
  bool AnswerAliveCheck(uint16_t ATesterAddress);
  void Notify(const N_USData_TranslateCompleted_Recall_Obj& ARecall, uint16_t ASource,
              uint16_t ATarget, const uint8_t* AData, uint32_t ALength,
              ISO_TP_RESAULT AResult) const;

  const int32_t FIndex;
  const int32_t FChannel = 0;
  mutable std::mutex FSettingsLock;
  TSettings FSettings;      // guarded by FSettingsLock
  bool FConnected = false;  // guarded by FSettingsLock
  // Created with the instance and never replaced; the client is safe to call from
  // several threads.
  const std::unique_ptr<TMPDynIPIO> FIPClient;
};

// One registry slot.
struct TETH_TP_Module {
  int32_t FIndex = 0;
  // Shared so that an exchange running on another thread keeps its instance alive
  // until it returns, even when the slot is emptied meanwhile.
  std::shared_ptr<TDoip_TP> FModuleObj;

  void Init(int32_t AIndex) {
    FIndex = AIndex;
    FModuleObj.reset();
  }
  bool IsFree() const { return !FModuleObj; }
};

// Number of registry slots.
constexpr int32_t DOIP_TP_MAX_INSTANCES = 32;

// Looks up the instance of a handle: tp_invalid_handle outside 0..31, tp_no_instance
// for an empty slot. Holds the registry lock only while reading the slot.
// Creates the registry if it does not exist yet (see iso_can_tp_registry_ensure).
void lomtp_eth_registry_ensure();
ISO_TP_RESAULT getEthTpModuleObj(int32_t AHandle, std::shared_ptr<TDoip_TP>& AObj);

extern "C" {
// 0 and the lowest free slot's handle; tp_no_free_slot when all are taken.
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_create(int32_t* AHandle);
// 0, or tp_invalid_handle for a handle outside 0..31 or an empty slot.
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_delete(int32_t AHandle);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_delete_all();
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_dut_para(int32_t AHandle, const char* AIP, uint16_t APort);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_id_para(int32_t AHandle, uint16_t ATesterAddress,
                                                 uint16_t ADUTAddress,
                                                 uint16_t AFunctionalTesterAddress);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_tcp_client_bind_Para(int32_t AHandle, const char* AIP,
                                                              uint16_t APort);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_udp_client_bind_Para(int32_t AHandle, const char* AIP,
                                                              uint16_t APort);
// On a failed connect the instance is disconnected and the connect code returned.
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_connect(int32_t AHandle);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_disconnect(int32_t AHandle);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_p2timeout(int32_t AHandle, int32_t AMs);
// Look-up code, else the setting is stored (see SetFunctionalTargetAddress and
// SetMaxResponsePending).
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_functional_target(int32_t AHandle, uint16_t AAddress);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_max_pending(int32_t AHandle, int32_t ACount);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_pending_timeout(int32_t AHandle, int32_t AMs);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_p2extended(int32_t AHandle, int32_t AMs);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_s3servertime(int32_t AHandle, int32_t AMs);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_s3clienttime(int32_t AHandle, int32_t AMs);
// AResponseSize: capacity on entry, response length on return. tp_nil_data for a null
// size pointer.
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tranceive_sync_with_recall(
    int32_t AHandle, int32_t AFunctional, const uint8_t* ARequest, int32_t ARequestSize,
    uint8_t* AResponse, int32_t* AResponseSize, N_USData_TranslateCompleted_Recall_Obj ATxRecall,
    N_USData_TranslateCompleted_Recall_Obj ARxRecall);
ISO_TP_RESAULT LOM_STDCALL lomtp_eth_active_sync_with_recall(
    int32_t AHandle, int32_t AFunctional, uint8_t AActivationType, const uint8_t* AOEMData,
    int32_t AOEMSize, uint8_t* AResponse, int32_t* AResponseSize,
    N_USData_TranslateCompleted_Recall_Obj ATxRecall,
    N_USData_TranslateCompleted_Recall_Obj ARxRecall);
}
