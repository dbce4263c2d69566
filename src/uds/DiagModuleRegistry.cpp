/*
 * Keeps the process-wide table of diagnostic modules and exposes the C entry points that scripts
 * call on them. Creation fills a free slot with one CAN, one LIN and one Ethernet client built
 * from the same channel index. Every other entry point resolves its handle through Lookup, which
 * copies the wanted client's shared pointer while the table visits the slot, then runs the call on
 * that copy outside the table lock. Delete paths first take the slot out of the table and only
 * then shut its clients down, so a call already running keeps its own reference. Lookup failures
 * return tp_invalid_handle for a handle without a live slot and tp_no_instance for a slot lacking
 * that client.
 */
#include "uds/DiagModuleRegistry.h"

#include <optional>
#include <vector>

#include "fennick/fennick_api.h"
#include "transport/IsoTpResultCodes.h"

namespace {

// Shuts the clients of an emptied slot down, outside the table lock. A request still
// running on another thread holds its own reference; it is woken and the engines
// leave the bus before the delete returns.
void ShutDown(TUDS_ServiceModule& AGone) {
  // Each pointer is checked, so this also runs on a slot whose clients were never set. Only the
  // CAN and Ethernet clients get a Shutdown call here. The LIN client is simply dropped with the
  // module's references.
  if (AGone.FCANModuleObj) AGone.FCANModuleObj->Shutdown();
  if (AGone.FEthernetModuleObj) AGone.FEthernetModuleObj->Shutdown();
}

// The table is reached only through Table(), so it is first built on first use, after the two
// transport registries that its constructor touches.
struct TModuleTable : TSlotTable<TUDS_ServiceModule, DIAG_MODULE_COUNT> {
  TModuleTable() {
    // The transport tables must outlive this one (the clients delete their transport
    // instances when the table goes): touching them here constructs them first, so
    // they are destroyed after it.
    iso_can_tp_registry_ensure();
    lomtp_eth_registry_ensure();
  }
  ~TModuleTable() {
    // At process exit every module still in the table is taken out and shut down. Its engines
    // therefore leave the bus before the transport registries, which were built earlier, are
    // destroyed.
    for (TUDS_ServiceModule& gone : ReleaseAll()) ShutDown(gone);
  }
};

// A function-local static is initialised once, on the first call, even when several threads call
// at the same time. This fixes the construction order the constructor relies on.
TModuleTable& Table() {
  static TModuleTable table;
  return table;
}

// Copies the pointer member AMember of the slot at AHandle into AOut. When Visit returns false,
// the result is tp_invalid_handle. A slot whose pointer is null gives tp_no_instance. Otherwise
// the result is 0, and AOut holds a reference that outlives the lock.
template <typename T>
int32_t Lookup(int32_t AHandle, std::shared_ptr<T> TUDS_ServiceModule::*AMember,
               std::shared_ptr<T>& AOut) {
  if (!Table().Visit(AHandle, [&](TUDS_ServiceModule& s) { AOut = s.*AMember; })) {
    return tp_invalid_handle;
  }
  return AOut ? 0 : tp_no_instance;
}

// Looks the client of one bus up and calls AFn on it outside the table lock.
template <typename T, typename F>
int32_t WithClient(int32_t AHandle, std::shared_ptr<T> TUDS_ServiceModule::*AMember, F AFn) {
  // This local reference keeps the client alive until AFn returns, even if another thread deletes
  // the module in the meantime.
  std::shared_ptr<T> client;
  const int32_t r = Lookup(AHandle, AMember, client);
  if (r != 0) return r;
  // AFn's return value becomes the entry point's result, so the client's own status codes reach
  // the caller unchanged.
  return AFn(*client);
}

// Can, Lin and Eth differ only in which client member of the slot they resolve; each call's result
// is the lookup error or AFn's value.
template <typename F>
int32_t Can(int32_t AHandle, F AFn) {
  return WithClient(AHandle, &TUDS_ServiceModule::FCANModuleObj, AFn);
}
template <typename F>
int32_t Lin(int32_t AHandle, F AFn) {
  return WithClient(AHandle, &TUDS_ServiceModule::FLINModuleObj, AFn);
}
template <typename F>
int32_t Eth(int32_t AHandle, F AFn) {
  return WithClient(AHandle, &TUDS_ServiceModule::FEthernetModuleObj, AFn);
}

// Builds the parameter block for download and upload requests: two fixed leading bytes, then the
// address and then the size, each as four big-endian bytes. For example, address 0x08004000 with
// size 0x200 gives 00 44 08 00 40 00 00 00 02 00.
std::vector<uint8_t> AddressAndSize(uint32_t AAddr, uint32_t ASize) {
  return {0x00,
          0x44,
          static_cast<uint8_t>(AAddr >> 24),
          static_cast<uint8_t>(AAddr >> 16),
          static_cast<uint8_t>(AAddr >> 8),
          static_cast<uint8_t>(AAddr),
          static_cast<uint8_t>(ASize >> 24),
          static_cast<uint8_t>(ASize >> 16),
          static_cast<uint8_t>(ASize >> 8),
          static_cast<uint8_t>(ASize)};
}

}  // namespace

// Moves the slot's contents into a local and reinitialises the slot as free under its own index.
// It then shuts the moved-out clients down. A slot that is already free returns tp_invalid_handle
// and is left untouched.
int32_t TUDS_ServiceModule::RemoveServiceObject() {
  if (!FIsValid) return tp_invalid_handle;
  TUDS_ServiceModule gone = std::move(*this);
  Init(gone.FIndex);
  ShutDown(gone);
  return 0;
}

// The lookup status is discarded here and in the two functions below; callers learn of a failure
// only through the null pointer.
std::shared_ptr<TCANUDSService> lomraw_get_can_uds_object(int32_t ADiagModuleIndex) {
  std::shared_ptr<TCANUDSService> c;
  Lookup(ADiagModuleIndex, &TUDS_ServiceModule::FCANModuleObj, c);
  return c;
}
std::shared_ptr<TLINUDSService> lomraw_get_lin_uds_object(int32_t ADiagModuleIndex) {
  std::shared_ptr<TLINUDSService> c;
  Lookup(ADiagModuleIndex, &TUDS_ServiceModule::FLINModuleObj, c);
  return c;
}
std::shared_ptr<TEthernetUDSService> lomraw_get_ethernet_uds_object(int32_t ADiagModuleIndex) {
  std::shared_ptr<TEthernetUDSService> c;
  Lookup(ADiagModuleIndex, &TUDS_ServiceModule::FEthernetModuleObj, c);
  return c;
}

int32_t lomraw_commen_single_command(int32_t ADiagModuleIndex, TSingleCMD* ACmdData,
                                     uint8_t AIsFunctional, int32_t AReturnStartByte,
                                     uint8_t* AReturnArray, int32_t* AReturnArraySize,
                                     bool AFreeData) {
  // Any nonzero AIsFunctional byte is passed on as true, and the analysis pointer is always null
  // here.
  const int32_t r = Can(ADiagModuleIndex, [&](TCANUDSService& c) {
    return c.Raw_Commen_Single_Command(AIsFunctional != 0, ACmdData, AReturnStartByte,
                                       AReturnArray, AReturnArraySize, nullptr, AFreeData);
  });
  // The client frees the record itself; on a lookup failure nobody else would.
  if (r == tp_invalid_handle || r == tp_no_instance) {
    if (AFreeData) delete ACmdData;
  }
  return r;
}

extern "C" {

// The lambda builds all three clients, marks the slot valid and reports its index through the
// optional out pointer. Create's result is returned as it is.
int32_t lomdiag_create(int32_t* pDiagModuleIndex, uint32_t AChnIndex, uint8_t ASupportFDCAN,
                       uint8_t AMaxDLC, uint32_t ARequestID, bool ARequestIDIsStd,
                       uint32_t AResponseID, bool AResponseIDIsStd, uint32_t AFunctionID,
                       bool AFunctionIDIsStd, uint8_t ANAD) {
  const int32_t r =
      Table().Create(static_cast<int32_t>(tp_no_free_slot), [&](TUDS_ServiceModule& slot) {
        slot.FCANModuleObj = std::make_shared<TCANUDSService>(
            AChnIndex, ASupportFDCAN, AMaxDLC, ARequestID, ARequestIDIsStd, AResponseID,
            AResponseIDIsStd, AFunctionID, AFunctionIDIsStd);
        slot.FLINModuleObj =
            std::make_shared<TLINUDSService>(static_cast<int32_t>(AChnIndex), ANAD);
        slot.FEthernetModuleObj = std::make_shared<TEthernetUDSService>(AChnIndex);
        slot.FIsValid = true;
        // A null out pointer is allowed; the handle is then known only to the table.
        if (pDiagModuleIndex != nullptr) *pDiagModuleIndex = slot.FIndex;
        return 0;
      });
  // When no slot was free, the out index is set to -1, so a caller never reads an uninitialised or
  // stale handle.
  if (r == tp_no_free_slot && pDiagModuleIndex != nullptr) *pDiagModuleIndex = -1;
  return r;
}

int32_t lomdiag_can_create(int32_t* pDiagModuleIndex, uint32_t AChnIndex, uint8_t ASupportFDCAN,
                           uint8_t AMaxDLC, uint32_t ARequestID, bool ARequestIDIsStd,
                           uint32_t AResponseID, bool AResponseIDIsStd, uint32_t AFunctionID,
                           bool AFunctionIDIsStd) {
  // The CAN-only creation still builds a LIN client, using the fixed NAD value passed here.
  return lomdiag_create(pDiagModuleIndex, AChnIndex, ASupportFDCAN, AMaxDLC, ARequestID,
                        ARequestIDIsStd, AResponseID, AResponseIDIsStd, AFunctionID,
                        AFunctionIDIsStd, 0x34);
}

int32_t lomdiag_delete(int32_t ADiagModuleIndex) {
  // Release takes the module out of the table and returns it. An empty optional means the handle
  // named no live module. Shutdown runs afterwards, outside the table lock.
  std::optional<TUDS_ServiceModule> gone = Table().Release(ADiagModuleIndex);
  if (!gone) return tp_invalid_handle;
  ShutDown(*gone);
  return 0;
}

int32_t lomdiag_can_delete(int32_t ADiagModuleIndex) { return lomdiag_delete(ADiagModuleIndex); }

int32_t lomdiag_delete_all(void) {
  // This returns 0 whether or not any module existed.
  for (TUDS_ServiceModule& gone : Table().ReleaseAll()) ShutDown(gone);
  return 0;
}

int32_t lomdiag_can_delete_all(void) { return lomdiag_delete_all(); }

// --- CAN transport settings ------------------------------------------------

int32_t lomdiag_set_channel(int32_t h, int32_t AChannel) {
  // Each CAN setter returns 0 as soon as the handle resolves to a CAN client; the value itself is
  // forwarded without checks.
  return Can(h, [&](TCANUDSService& c) { c.Set_Channel(AChannel); return 0; });
}
int32_t lomdiag_set_request_id(int32_t h, int32_t AId, bool AIsStd) {
  // The signed identifier is converted to uint32_t, so -1 would arrive as 0xFFFFFFFF.
  return Can(h, [&](TCANUDSService& c) { c.TP_Set_RequestID(static_cast<uint32_t>(AId), AIsStd); return 0; });
}
int32_t lomdiag_set_response_id(int32_t h, int32_t AId, bool AIsStd) {
  return Can(h, [&](TCANUDSService& c) { c.TP_Set_ResponsetID(static_cast<uint32_t>(AId), AIsStd); return 0; });
}
int32_t lomdiag_set_function_id(int32_t h, int32_t AId, bool AIsStd) {
  return Can(h, [&](TCANUDSService& c) { c.TP_Set_FunctionalID(static_cast<uint32_t>(AId), AIsStd); return 0; });
}
int32_t lomdiag_set_fdmode(int32_t h, bool AFDMode, bool ASupportBRS, int32_t AMaxDLC) {
  return Can(h, [&](TCANUDSService& c) { c.TP_Set_FDMode(AFDMode, ASupportBRS, AMaxDLC); return 0; });
}
int32_t lomdiag_set_maxlength(int32_t h, int32_t AMaxDLC) {
  return Can(h, [&](TCANUDSService& c) { c.Set_MaxLength(AMaxDLC); return 0; });
}
int32_t lomdiag_set_tx_stmin(int32_t h, bool AUserDefined, int32_t ASTMin) {
  return Can(h, [&](TCANUDSService& c) {
    // Only the low eight bits of ASTMin are kept: 300 becomes 44.
    c.TP_Set_UserDefine_TX_STMin(AUserDefined, static_cast<uint8_t>(ASTMin));
    return 0;
  });
}
int32_t lomdiag_set_stmin(int32_t h, int32_t ASTMin) {
  return Can(h, [&](TCANUDSService& c) { c.SetFC_STMin(static_cast<uint8_t>(ASTMin)); return 0; });
}
int32_t lomdiag_set_blocksize(int32_t h, int32_t ABlockSize) {
  return Can(h, [&](TCANUDSService& c) { c.SetFC_BS(static_cast<uint8_t>(ABlockSize)); return 0; });
}
int32_t lomdiag_set_n_wft_max(int32_t h, uint8_t AValue) {
  return Can(h, [&](TCANUDSService& c) { c.TP_Set_n_wft_max(AValue); return 0; });
}
int32_t lomdiag_set_filled_byte(int32_t h, uint8_t AValue) {
  return Can(h, [&](TCANUDSService& c) { c.TP_Set_FilledByte(AValue); return 0; });
}
int32_t lomdiag_set_is_valid(int32_t h, bool AIsValid) {
  // Unlike the other setters, this one returns the client's own result.
  return Can(h, [&](TCANUDSService& c) { return c.tp_set_is_valid(AIsValid); });
}
int32_t lomdiag_set_fcdelay(int32_t h, int32_t ADelay) {
  (void)ADelay;  // the flow-control delay is not configurable; only the handle is checked
  return Can(h, [](TCANUDSService&) { return 0; });
}
int32_t lomdiag_get_tp_handle(int32_t h, int32_t* ATpHandle) {
  return Can(h, [&](TCANUDSService& c) {
    // A null ATpHandle still returns 0, which only confirms that the handle is valid.
    if (ATpHandle != nullptr) *ATpHandle = c.FTpHandle;
    return 0;
  });
}
int32_t lomdiag_set_p2_timeout(int32_t h, int32_t ATimeMs) {
  return Can(h, [&](TCANUDSService& c) { c.tp_set_p2_timeout(ATimeMs); return 0; });
}
int32_t lomdiag_set_p2_extended(int32_t h, int32_t ATimeMs) {
  return Can(h, [&](TCANUDSService& c) { c.tp_set_p2_extended(ATimeMs); return 0; });
}
int32_t lomdiag_set_s3_servertime(int32_t h, int32_t ATimeMs) {
  return Can(h, [&](TCANUDSService& c) { c.tp_set_s3_servertime(ATimeMs); return 0; });
}
int32_t lomdiag_set_s3_clienttime(int32_t h, int32_t ATimeMs) {
  return Can(h, [&](TCANUDSService& c) { c.tp_set_s3_clienttime(ATimeMs); return 0; });
}

// --- CAN transport requests -------------------------------------------------

int32_t lomtp_can_send_functional(int32_t h, uint8_t* AReqDataArray, int32_t AReqDataSize) {
  return Can(h, [&](TCANUDSService& c) {
    // The transport entry points pass a null analysis pointer and return the client's status
    // unchanged.
    return c.TP_Send_Functional(AReqDataArray, AReqDataSize, nullptr);
  });
}
int32_t lomtp_can_send_request(int32_t h, uint8_t* AReqDataArray, int32_t AReqDataSize) {
  return Can(h, [&](TCANUDSService& c) {
    return c.TP_Send_Request(AReqDataArray, AReqDataSize, nullptr);
  });
}
int32_t lomtp_can_request_and_get_response(int32_t h, uint8_t* AReqDataArray,
                                           int32_t AReqDataSize, uint8_t* AResponseDataArray,
                                           int32_t* AResponseDataSize) {
  return Can(h, [&](TCANUDSService& c) {
    // The functional variant below differs from this call only in passing 1 instead of 0 as the
    // second argument.
    return c.TP_Request_And_Get_Response(AReqDataArray, 0, AReqDataSize, AResponseDataArray,
                                         AResponseDataSize, nullptr);
  });
}
int32_t lomtp_can_request_and_get_response_functional(int32_t h, uint8_t* AReqDataArray,
                                                      int32_t AReqDataSize,
                                                      uint8_t* AResponseDataArray,
                                                      int32_t* AResponseDataSize) {
  return Can(h, [&](TCANUDSService& c) {
    return c.TP_Request_And_Get_Response(AReqDataArray, 1, AReqDataSize, AResponseDataArray,
                                         AResponseDataSize, nullptr);
  });
}
int32_t lomtp_can_register_tx_completed_recall(int32_t h, fennick_tp_callback ACallback) {
  return Can(h, [&](TCANUDSService& c) { return c.TP_Register_Tx_Completed_Recall(ACallback); });
}
int32_t lomtp_can_register_rx_completed_recall(int32_t h, fennick_tp_callback ACallback) {
  return Can(h, [&](TCANUDSService& c) { return c.TP_Register_Rx_Completed_Recall(ACallback); });
}
int32_t lomtp_can_unregister_tx_completed_recall(int32_t h) {
  return Can(h, [&](TCANUDSService& c) { return c.TP_UnRegister_Tx_Completed_Recall(); });
}
int32_t lomtp_can_unregister_rx_completed_recall(int32_t h) {
  return Can(h, [&](TCANUDSService& c) { return c.TP_UnRegister_Rx_Completed_Recall(); });
}
int32_t lomtp_can_register_tx_completed_recall_internal(int32_t h, fennick_tp_listener AListener) {
  // The listener's code and object are copied into the engine's record before the lookup, so this
  // record is built even for an invalid handle.
  N_USData_TranslateCompleted_Recall_Obj l;
  l.Code = AListener.code;
  l.Data = AListener.object;
  return Can(h, [&](TCANUDSService& c) { return c.TP_Register_Tx_Completed_Recall_Internal(l); });
}
int32_t lomtp_can_register_rx_completed_recall_internal(int32_t h, fennick_tp_listener AListener) {
  N_USData_TranslateCompleted_Recall_Obj l;
  l.Code = AListener.code;
  l.Data = AListener.object;
  return Can(h, [&](TCANUDSService& c) { return c.TP_Register_Rx_Completed_Recall_Internal(l); });
}

// --- UDS requests on CAN ----------------------------------------------------

int32_t lomdiag_can_session_control(int32_t h, uint8_t ASubSession) {
  return Can(h, [&](TCANUDSService& c) {
    // The UDS wrappers all pass the same trailing true and a null analysis pointer, and they
    // return the client's status as it is.
    return c.UDS_SessionControl(0, ASubSession, nullptr, 0, nullptr, nullptr, true, nullptr);
  });
}
int32_t lomdiag_can_communication_control(int32_t h, uint8_t AControlType) {
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_CommunicationControl(0, AControlType, nullptr, 0, nullptr, nullptr, true, nullptr);
  });
}
int32_t lomdiag_can_routine_control(int32_t h, uint8_t ARoutineControlType, uint16_t ARoutintID) {
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_RoutineControl(0, ARoutineControlType, ARoutintID, nullptr, 0, nullptr, nullptr,
                                true, nullptr);
  });
}
int32_t lomdiag_can_security_access_request_seed(int32_t h, int32_t ALevel, uint8_t* ARecSeed,
                                                 int32_t* ARecSeedSize) {
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_SecurityAccess(0, static_cast<uint8_t>(ALevel), nullptr, 0, ARecSeed,
                                ARecSeedSize, true, nullptr);
  });
}
int32_t lomdiag_can_security_access_send_key(int32_t h, int32_t ALevel, uint8_t* AKeyValue,
                                             int32_t AKeySize) {
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_SecurityAccess(0, static_cast<uint8_t>(ALevel), AKeyValue, AKeySize, nullptr,
                                nullptr, true, nullptr);
  });
}
int32_t lomdiag_can_request_download(int32_t h, uint32_t AMemAddr, uint32_t AMemSize) {
  // The parameter block is built before the lookup and lives in this frame, so para.data() stays
  // valid for the whole client call.
  const auto para = AddressAndSize(AMemAddr, AMemSize);
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_RequestDownload(0, para.data(), static_cast<int32_t>(para.size()), nullptr,
                                 nullptr, true, false, 0, nullptr);
  });
}
int32_t lomdiag_can_request_upload(int32_t h, uint32_t AMemAddr, uint32_t AMemSize) {
  const auto para = AddressAndSize(AMemAddr, AMemSize);
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_RequestUpload(0, para.data(), static_cast<int32_t>(para.size()), nullptr,
                               nullptr, true, nullptr);
  });
}
int32_t lomdiag_can_transfer_data(int32_t h, uint8_t* ASourceData, int32_t ADataSize,
                                  int32_t AReqCase) {
  return Can(h, [&](TCANUDSService& c) {
    // The caller's buffer and request case go straight to the client, with no copy or size check
    // here.
    return c.Raw_TransferData(ASourceData, ADataSize, AReqCase, nullptr);
  });
}
int32_t lomdiag_can_request_transfer_exit(int32_t h) {
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_RequestTransferExit(0, nullptr, 0, nullptr, nullptr, true, nullptr);
  });
}
int32_t lomdiag_can_write_data_by_identifier(int32_t h, uint16_t ADataIdentifier,
                                             uint8_t* AWriteData, int32_t AWriteDataSize) {
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_WriteDataByIdentifier(0, ADataIdentifier, AWriteData, AWriteDataSize, nullptr,
                                       nullptr, true, nullptr);
  });
}
int32_t lomdiag_can_read_data_by_identifier(int32_t h, uint16_t ADataIdentifier,
                                            uint8_t* AReturnArray, int32_t* AReturnArraySize) {
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_ReadDataByIdentifier(0, ADataIdentifier, nullptr, 0, AReturnArray,
                                      AReturnArraySize, true, nullptr);
  });
}
int32_t lomdiag_can_testerpresent_start(int32_t h) {
  return Can(h, [&](TCANUDSService& c) { return c.UDS_TesterPresent_Start(); });
}
int32_t lomdiag_can_testerpresent_stop(int32_t h) {
  return Can(h, [&](TCANUDSService& c) { return c.UDS_TesterPresent_Stop(); });
}
int32_t lomdiag_can_testerpreset_checkState(int32_t h, bool* AIsOn) {
  // AIsOn is passed through without a null check at this level.
  return Can(h, [&](TCANUDSService& c) { return c.UDS_TesterPreset_CheckState(AIsOn); });
}
int32_t lomdiag_can_testerpresent_update_para(int32_t h, int32_t AIsFunctional, uint8_t* AReqData,
                                              int32_t ASize, int32_t AIntervalMs) {
  return Can(h, [&](TCANUDSService& c) {
    return c.UDS_TesterPresent_Update_Para(AIsFunctional, AReqData, ASize, AIntervalMs);
  });
}

// --- LIN settings -------------------------------------------------------------

int32_t lomdiag_lin_set_channel(int32_t h, int32_t AChannel) {
  // Each LIN setter returns 0 once the handle resolves to a LIN client.
  return Lin(h, [&](TLINUDSService& c) { c.Set_Channel(AChannel); return 0; });
}
int32_t lomdiag_lin_set_NAD(int32_t h, uint8_t ANAD) {
  return Lin(h, [&](TLINUDSService& c) { c.Set_NAD(ANAD); return 0; });
}
int32_t lomdiag_lin_set_request_interval_default_time(int32_t h, int32_t ATimeMs) {
  return Lin(h, [&](TLINUDSService& c) { c.SetReqIntervalDefaultTime(ATimeMs); return 0; });
}
int32_t lomdiag_lin_set_response_interval_default_time(int32_t h, int32_t ATimeMs) {
  return Lin(h, [&](TLINUDSService& c) { c.SetResIntervalDefaultTime(ATimeMs); return 0; });
}
int32_t lomdiag_lin_set_run_with_normal_schedule_table(int32_t h, bool AValue) {
  return Lin(h, [&](TLINUDSService& c) { c.SetRunWithNormalScheduleTable(AValue); return 0; });
}
int32_t lomdiag_lin_set_response_retry_times(int32_t h, int32_t ATimes) {
  return Lin(h, [&](TLINUDSService& c) { c.SetResRetryTimes(ATimes); return 0; });
}

// --- Ethernet settings --------------------------------------------------------

int32_t lomdiag_eth_set_tcp_client_bind_para(int32_t h, const char* AIP, int32_t APort) {
  return Eth(h, [&](TEthernetUDSService& c) {
    // A null IP string is replaced by an empty one, so the client never receives a null pointer.
    return c.SetTCPClientBindPara(AIP != nullptr ? AIP : "", APort);
  });
}
int32_t lomdiag_eth_set_udp_client_bind_para(int32_t h, const char* AIP, int32_t APort) {
  return Eth(h, [&](TEthernetUDSService& c) {
    return c.SetUDPClientBindPara(AIP != nullptr ? AIP : "", APort);
  });
}
int32_t lomdiag_eth_set_tcp_dut_para(int32_t h, const char* AIP, int32_t APort) {
  return Eth(h, [&](TEthernetUDSService& c) {
    return c.SetTCPDUTPara(AIP != nullptr ? AIP : "", APort);
  });
}
int32_t lomdiag_eth_set_id_para(int32_t h, int32_t ATesterAddress, int32_t ADUTAddress,
                                int32_t AFunctionalAddress) {
  return Eth(h, [&](TEthernetUDSService& c) {
    return c.SetIDPara(ATesterAddress, ADUTAddress, AFunctionalAddress);
  });
}
int32_t lomdiag_eth_connect(int32_t h) {
  // The connection entry points return the Ethernet client's result unchanged.
  return Eth(h, [&](TEthernetUDSService& c) { return c.Connect(); });
}
int32_t lomdiag_eth_disconnect(int32_t h) {
  return Eth(h, [&](TEthernetUDSService& c) { return c.DisConnect(); });
}
int32_t lomdiag_eth_routing_activation(int32_t h, uint8_t AActivationType) {
  return Eth(h, [&](TEthernetUDSService& c) { return c.Active_Routing(AActivationType); });
}

}  // extern "C"
