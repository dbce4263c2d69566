/*
 * Keeps the table of CAN ISO-TP engines addressed by handle and exposes them through C functions.
 * Create and delete fill and empty slots of the table. The engine's own settings go through
 * Configure, which runs its lambda inside Visit and acts on any filled slot. Every other call goes
 * through Lookup: it copies the engine's shared_ptr out of the slot, checks FIsReady, then calls
 * the engine without the table lock, so a slot emptied meanwhile does not free an engine still in
 * use. Getters return a fixed value (65535, 255 or 0) instead of an error code.
 */
#include "transport/IsoTpRegistry.h"

#include <optional>
#include <vector>

namespace {

// Engines are stopped (Destroy) outside the table lock, after their slots were
// emptied.
void DestroyAll(std::vector<TCAN_ISO_TP_Module> AGone) {
  // AGone is taken by value, so the released slots belong to this call; each engine is stopped
  // here, and its memory goes when the vector and any other holders drop their references.
  for (auto& s : AGone) s.FModuleObj->Destroy();
}

struct TIsoTpTable : TSlotTable<TCAN_ISO_TP_Module, ISO_TP_MODULE_COUNT> {
  // Runs when static storage is torn down at program exit and stops every engine still in the
  // table.
  ~TIsoTpTable() { DestroyAll(ReleaseAll()); }
};

TIsoTpTable& Table() {
  // Function-local static: built on the first call, with thread-safe initialisation by C++11
  // rules.
  static TIsoTpTable table;
  return table;
}

// Lookup for the functions that call into the engine: the table lock is held only
// while the slot is read.
int32_t Lookup(int32_t AHandle, std::shared_ptr<T_CAN_ISO_TP>& AEngine) {
  // The lambda only copies the shared_ptr, so the engine call that follows runs without the table
  // lock. A false return from Visit means the handle was rejected.
  if (!Table().Visit(AHandle, [&](TCAN_ISO_TP_Module& s) { AEngine = s.FModuleObj; })) {
    return tp_invalid_handle;
  }
  if (!AEngine) return tp_no_instance;
  // Three failure codes in order: a rejected handle gives tp_invalid_handle, an empty slot
  // tp_no_instance, and an engine whose FIsReady is false tp_not_ready.
  if (!AEngine->FIsReady) return tp_not_ready;
  return tp_ok;
}

// Configuration functions run entirely under the table lock.
template <typename F>
int32_t Configure(int32_t AHandle, F AFn) {
  // r keeps its initial value for an empty slot, so here an empty slot reports tp_invalid_handle
  // rather than tp_no_instance, and FIsReady is not checked.
  int32_t r = tp_invalid_handle;
  Table().Visit(AHandle, [&](TCAN_ISO_TP_Module& s) {
    if (!s.FModuleObj) return;
    AFn(*s.FModuleObj);
    r = tp_ok;
  });
  return r;
}

// Any Lookup failure returns AFailValue, so a result equal to it may come either from a failure or
// from the engine.
template <typename R, typename F>
R Get(int32_t AHandle, R AFailValue, F AFn) {
  std::shared_ptr<T_CAN_ISO_TP> e;
  if (Lookup(AHandle, e) != tp_ok) return AFailValue;
  return static_cast<R>(AFn(*e));
}

// Returns the Lookup code when it is not tp_ok, otherwise whatever the lambda returns.
template <typename F>
int32_t Call(int32_t AHandle, F AFn) {
  std::shared_ptr<T_CAN_ISO_TP> e;
  const int32_t r = Lookup(AHandle, e);
  if (r != tp_ok) return r;
  return AFn(*e);
}

}  // namespace

// Calling Table() is enough to construct the static table.
void iso_can_tp_registry_ensure() { Table(); }

// Null for every Lookup failure, including an engine that exists but is not ready. The returned
// shared_ptr keeps the engine alive even if its handle is deleted later.
std::shared_ptr<T_CAN_ISO_TP> iso_can_tp_get_engine(int32_t AHandle) {
  std::shared_ptr<T_CAN_ISO_TP> e;
  Lookup(AHandle, e);
  return e;
}

extern "C" {

int32_t LOM_STDCALL iso_can_tp_create(int32_t* AHandle, PCAN_ISO_TP_Init_Para AInit) {
  // A null AInit is refused with tp_nil_data before the handle is written or an engine is made. A
  // null AHandle is allowed, and then the index is not reported. The engine is placed in the slot
  // only after its Create has run with the slot's index.
  return Table().Create(static_cast<int32_t>(tp_no_free_slot), [&](TCAN_ISO_TP_Module& slot) {
    if (AInit == nullptr) return static_cast<int32_t>(tp_nil_data);
    if (AHandle != nullptr) *AHandle = slot.FIndex;
    auto engine = std::make_shared<T_CAN_ISO_TP>();
    engine->Create(slot.FIndex, AInit);
    slot.FModuleObj = std::move(engine);
    return static_cast<int32_t>(tp_ok);
  });
}

int32_t LOM_STDCALL iso_can_tp_delete(int32_t AHandle) {
  // Release empties the slot and hands back its contents; an empty optional means there was
  // nothing to release under this handle.
  std::optional<TCAN_ISO_TP_Module> gone = Table().Release(AHandle);
  if (!gone) return tp_invalid_handle;
  // Stops the monitor thread and detaches from the bus; the memory goes with
  // the last reference, possibly held by a call still inside the engine.
  gone->FModuleObj->Destroy();
  return tp_ok;
}

void LOM_STDCALL iso_can_tp_delete_all() {
  DestroyAll(Table().ReleaseAll());
}

// These setters go through Configure: tp_ok when the slot holds an engine, tp_invalid_handle
// otherwise, whether or not the engine is ready.
int32_t LOM_STDCALL iso_can_tp_set_channel(int32_t AHandle, int32_t AChannel) {
  return Configure(AHandle, [&](T_CAN_ISO_TP& e) { e.Set_Channel(AChannel); });
}
int32_t LOM_STDCALL iso_can_tp_set_max_length(int32_t AHandle, int32_t ADLC) {
  return Configure(AHandle, [&](T_CAN_ISO_TP& e) { e.Set_Max_Length(ADLC); });
}
int32_t LOM_STDCALL iso_can_tp_set_filled_byte(int32_t AHandle, uint8_t APad) {
  return Configure(AHandle, [&](T_CAN_ISO_TP& e) { e.Set_Filled_Byte(APad); });
}
int32_t LOM_STDCALL iso_can_tp_set_user_defined_tx_stmin(int32_t AHandle, uint8_t AEnable,
                                                         uint8_t ASTmin) {
  return Configure(AHandle, [&](T_CAN_ISO_TP& e) { e.set_user_defined_tx_stmin(AEnable, ASTmin); });
}
int32_t LOM_STDCALL iso_can_tp_set_fd_mode(int32_t AHandle, int32_t ASupportFD,
                                           int32_t ASupportBRS, int32_t AMaxDLC) {
  return Configure(AHandle, [&](T_CAN_ISO_TP& e) {
    // Non-zero flags become true. AMaxDLC is narrowed to uint8_t, so, for example, 300 becomes 44.
    e.Set_FDMode(ASupportFD != 0, ASupportBRS != 0, static_cast<uint8_t>(AMaxDLC));
  });
}
int32_t LOM_STDCALL iso_can_tp_set_n_wft_max(int32_t AHandle, uint8_t AMax) {
  return Configure(AHandle, [&](T_CAN_ISO_TP& e) { e.Set_N_WFT_Max(AMax); });
}

int32_t LOM_STDCALL iso_can_tp_N_USData_request(int32_t AHandle, uint8_t AIsFunction,
                                                const uint8_t* APayload, int32_t ASize) {
  // The lookup codes take precedence; otherwise the engine's own result is returned as int32_t.
  return Call(AHandle, [&](T_CAN_ISO_TP& e) {
    return static_cast<int32_t>(e.N_USData_request(AIsFunction != 0, APayload, ASize));
  });
}
int32_t LOM_STDCALL iso_can_tp_L_Data_Rx_Indication(int32_t AHandle, const TLIBCANFD* AFrame) {
  return Call(AHandle, [&](T_CAN_ISO_TP& e) {
    // The null-frame check runs only after a successful lookup, so a bad handle reports its lookup
    // code even when AFrame is null.
    return AFrame != nullptr ? static_cast<int32_t>(e.L_Data_Rx_Indication(*AFrame))
                             : static_cast<int32_t>(tp_nil_data);
  });
}
int32_t LOM_STDCALL iso_can_tp_L_Data_Tx_Confirm(int32_t AHandle, const TLIBCANFD* AFrame,
                                                 uint8_t AError) {
  return Call(AHandle, [&](T_CAN_ISO_TP& e) {
    return AFrame != nullptr ? static_cast<int32_t>(e.L_Data_Tx_Confirm(*AFrame, AError))
                             : static_cast<int32_t>(tp_nil_data);
  });
}

// Wraps a body in Call and reports tp_ok once the body has run. Any value the engine call returns
// is dropped, while lookup failures still come back as their codes.
#define ISO_TP_CALL(Body)                       \
  return Call(AHandle, [&](T_CAN_ISO_TP& e) { \
    Body;                                       \
    return static_cast<int32_t>(tp_ok);         \
  })

int32_t LOM_STDCALL iso_can_tp_register_tx_completed_recall(
    int32_t AHandle, N_USData_TranslateCompleted_Recall ACallback) {
  ISO_TP_CALL(e.register_tx_completed_recall(ACallback));
}
int32_t LOM_STDCALL iso_can_tp_unregister_tx_completed_recall(int32_t AHandle) {
  ISO_TP_CALL(e.unregister_tx_completed_recall());
}
int32_t LOM_STDCALL iso_can_tp_register_rx_completed_recall(
    int32_t AHandle, N_USData_TranslateCompleted_Recall ACallback) {
  ISO_TP_CALL(e.register_rx_completed(ACallback));
}
int32_t LOM_STDCALL iso_can_tp_unregister_rx_completed_recall(int32_t AHandle) {
  ISO_TP_CALL(e.unregister_rx_completed());
}
int32_t LOM_STDCALL iso_can_tp_register_tx_completed_recall_internal(
    int32_t AHandle, N_USData_TranslateCompleted_Recall_Obj AListener) {
  ISO_TP_CALL(e.register_tx_completed_recall_internal(AListener));
}
int32_t LOM_STDCALL iso_can_tp_register_rx_completed_recall_internal(
    int32_t AHandle, N_USData_TranslateCompleted_Recall_Obj AListener) {
  ISO_TP_CALL(e.register_rx_completed_recall_internal(AListener));
}
int32_t LOM_STDCALL iso_can_tp_unregister_tx_completed_recall_internal(
    int32_t AHandle, N_USData_TranslateCompleted_Recall_Obj AListener) {
  ISO_TP_CALL(e.unregister_tx_completed_recall_internal(AListener));
}
int32_t LOM_STDCALL iso_can_tp_unregister_rx_completed_recall_internal(
    int32_t AHandle, N_USData_TranslateCompleted_Recall_Obj AListener) {
  ISO_TP_CALL(e.unregister_rx_completed_recall_internal(AListener));
}
int32_t LOM_STDCALL iso_can_tp_register_transmit_can_function(int32_t AHandle,
                                                              TTransmitCANFunction AFunction) {
  ISO_TP_CALL(e.register_transmit_can_function(AFunction));
}
#undef ISO_TP_CALL

// The value of Call is not returned, so the void functions below give the caller no sign that a
// handle was rejected, empty or not ready.
#define ISO_TP_SET(Body) Call(AHandle, [&](T_CAN_ISO_TP& e) { Body; return 0; })

void LOM_STDCALL iso_can_tp_Set_RequestID(int32_t AHandle, uint32_t AId, uint8_t AIsStd) {
  ISO_TP_SET(e.Set_RequestID(AId, AIsStd != 0));
}
void LOM_STDCALL iso_can_tp_Set_ResponseID(int32_t AHandle, uint32_t AId, uint8_t AIsStd) {
  ISO_TP_SET(e.Set_ResponseID(AId, AIsStd != 0));
}
void LOM_STDCALL iso_can_tp_Set_FunctionID(int32_t AHandle, uint32_t AId, uint8_t AIsStd) {
  ISO_TP_SET(e.Set_FunctionID(AId, AIsStd != 0));
}
void LOM_STDCALL iso_can_tp_Set_N_As(int32_t AHandle, uint16_t AMs) { ISO_TP_SET(e.Set_N_As(AMs)); }
void LOM_STDCALL iso_can_tp_Set_N_Ar(int32_t AHandle, uint16_t AMs) { ISO_TP_SET(e.Set_N_Ar(AMs)); }
void LOM_STDCALL iso_can_tp_Set_N_Bs(int32_t AHandle, uint16_t AMs) { ISO_TP_SET(e.Set_N_Bs(AMs)); }
void LOM_STDCALL iso_can_tp_Set_N_Cr(int32_t AHandle, uint16_t AMs) { ISO_TP_SET(e.Set_N_Cr(AMs)); }
void LOM_STDCALL iso_can_tp_Set_FC_BS(int32_t AHandle, uint8_t ABS) { ISO_TP_SET(e.Set_FC_BS(ABS)); }
void LOM_STDCALL iso_can_tp_Set_FC_STMin(int32_t AHandle, uint8_t ASTmin) {
  ISO_TP_SET(e.Set_FC_STMin(ASTmin));
}
// Goes through Call like the other setters here, so it reaches only an engine whose FIsReady is
// already set.
void LOM_STDCALL iso_can_tp_set_valid(int32_t AHandle, uint8_t AValid) {
  ISO_TP_SET(e.Set_Is_Valid(AValid));
}
#undef ISO_TP_SET

// 65535 is returned for every lookup failure.
uint16_t LOM_STDCALL iso_can_tp_Get_N_As(int32_t AHandle) {
  return Get<uint16_t>(AHandle, 65535, [](T_CAN_ISO_TP& e) { return e.Get_N_As(); });
}
uint16_t LOM_STDCALL iso_can_tp_Get_N_Ar(int32_t AHandle) {
  return Get<uint16_t>(AHandle, 65535, [](T_CAN_ISO_TP& e) { return e.Get_N_Ar(); });
}
uint16_t LOM_STDCALL iso_can_tp_Get_N_Bs(int32_t AHandle) {
  return Get<uint16_t>(AHandle, 65535, [](T_CAN_ISO_TP& e) { return e.Get_N_Bs(); });
}
uint16_t LOM_STDCALL iso_can_tp_Get_N_Cr(int32_t AHandle) {
  return Get<uint16_t>(AHandle, 65535, [](T_CAN_ISO_TP& e) { return e.Get_N_Cr(); });
}
// The 8-bit getters use 255 as their failure value.
uint8_t LOM_STDCALL iso_can_tp_Get_FC_BS(int32_t AHandle) {
  return Get<uint8_t>(AHandle, 255, [](T_CAN_ISO_TP& e) { return e.Get_FC_BS(); });
}
uint8_t LOM_STDCALL iso_can_tp_Get_FC_STMin(int32_t AHandle) {
  return Get<uint8_t>(AHandle, 255, [](T_CAN_ISO_TP& e) { return e.Get_FC_STMin(); });
}
uint16_t LOM_STDCALL iso_can_tp_get_fd_mode(int32_t AHandle) {
  return Get<uint16_t>(AHandle, 65535, [](T_CAN_ISO_TP& e) { return e.get_fd_mode(); });
}
uint16_t LOM_STDCALL iso_can_tp_get_max_dlc(int32_t AHandle) {
  return Get<uint16_t>(AHandle, 65535, [](T_CAN_ISO_TP& e) { return e.Get_Max_Length(); });
}
uint16_t LOM_STDCALL iso_can_tp_get_max_length(int32_t AHandle) {
  return Get<uint16_t>(AHandle, 65535, [](T_CAN_ISO_TP& e) { return e.Get_Max_Length(); });
}
// The failure value 0 is also a possible channel number.
int32_t LOM_STDCALL iso_can_tp_get_channel(int32_t AHandle) {
  return Get<int32_t>(AHandle, 0, [](T_CAN_ISO_TP& e) { return e.Get_Channel(); });
}

}  // extern "C"
