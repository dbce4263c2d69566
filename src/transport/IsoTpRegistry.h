// Process-wide table of 32 CAN ISO-TP engines addressed by handle (the slot
// index), and the flat iso_can_tp_* functions that create, configure, drive and
// delete engines by handle. Slots hold shared references, so an engine stays
// alive while a call that looked it up is still inside it.
#pragma once

#include <cstdint>
#include <memory>

#include "host/SlotTable.h"
#include "transport/CanIsoTp.h"

constexpr int32_t ISO_TP_MODULE_COUNT = 32;

struct TCAN_ISO_TP_Module {
  int32_t FIndex = 0;
  std::shared_ptr<T_CAN_ISO_TP> FModuleObj;
  void Init(int32_t AIndex) {
    FIndex = AIndex;
    FModuleObj.reset();
  }
  bool IsFree() const { return !FModuleObj; }
};
using PCAN_ISO_TP_Module = TCAN_ISO_TP_Module*;

extern "C" {
int32_t LOM_STDCALL iso_can_tp_create(int32_t* AHandle, PCAN_ISO_TP_Init_Para AInit);
int32_t LOM_STDCALL iso_can_tp_delete(int32_t AHandle);
void LOM_STDCALL iso_can_tp_delete_all();

int32_t LOM_STDCALL iso_can_tp_set_channel(int32_t AHandle, int32_t AChannel);
int32_t LOM_STDCALL iso_can_tp_set_max_length(int32_t AHandle, int32_t ADLC);
int32_t LOM_STDCALL iso_can_tp_set_filled_byte(int32_t AHandle, uint8_t APad);
int32_t LOM_STDCALL iso_can_tp_set_user_defined_tx_stmin(int32_t AHandle, uint8_t AEnable,
                                                         uint8_t ASTmin);
int32_t LOM_STDCALL iso_can_tp_set_fd_mode(int32_t AHandle, int32_t ASupportFD,
                                           int32_t ASupportBRS, int32_t AMaxDLC);
int32_t LOM_STDCALL iso_can_tp_set_n_wft_max(int32_t AHandle, uint8_t AMax);

int32_t LOM_STDCALL iso_can_tp_N_USData_request(int32_t AHandle, uint8_t AIsFunction,
                                                const uint8_t* APayload, int32_t ASize);
int32_t LOM_STDCALL iso_can_tp_L_Data_Rx_Indication(int32_t AHandle, const TLIBCANFD* AFrame);
int32_t LOM_STDCALL iso_can_tp_L_Data_Tx_Confirm(int32_t AHandle, const TLIBCANFD* AFrame,
                                                 uint8_t AError);
int32_t LOM_STDCALL iso_can_tp_register_tx_completed_recall(
    int32_t AHandle, N_USData_TranslateCompleted_Recall ACallback);
int32_t LOM_STDCALL iso_can_tp_unregister_tx_completed_recall(int32_t AHandle);
int32_t LOM_STDCALL iso_can_tp_register_rx_completed_recall(
    int32_t AHandle, N_USData_TranslateCompleted_Recall ACallback);
int32_t LOM_STDCALL iso_can_tp_unregister_rx_completed_recall(int32_t AHandle);
int32_t LOM_STDCALL iso_can_tp_register_tx_completed_recall_internal(
    int32_t AHandle, N_USData_TranslateCompleted_Recall_Obj AListener);
int32_t LOM_STDCALL iso_can_tp_register_rx_completed_recall_internal(
    int32_t AHandle, N_USData_TranslateCompleted_Recall_Obj AListener);
int32_t LOM_STDCALL iso_can_tp_unregister_tx_completed_recall_internal(
    int32_t AHandle, N_USData_TranslateCompleted_Recall_Obj AListener);
int32_t LOM_STDCALL iso_can_tp_unregister_rx_completed_recall_internal(
    int32_t AHandle, N_USData_TranslateCompleted_Recall_Obj AListener);
int32_t LOM_STDCALL iso_can_tp_register_transmit_can_function(int32_t AHandle,
                                                              TTransmitCANFunction AFunction);

void LOM_STDCALL iso_can_tp_Set_RequestID(int32_t AHandle, uint32_t AId, uint8_t AIsStd);
void LOM_STDCALL iso_can_tp_Set_ResponseID(int32_t AHandle, uint32_t AId, uint8_t AIsStd);
void LOM_STDCALL iso_can_tp_Set_FunctionID(int32_t AHandle, uint32_t AId, uint8_t AIsStd);
void LOM_STDCALL iso_can_tp_Set_N_As(int32_t AHandle, uint16_t AMs);
void LOM_STDCALL iso_can_tp_Set_N_Ar(int32_t AHandle, uint16_t AMs);
void LOM_STDCALL iso_can_tp_Set_N_Bs(int32_t AHandle, uint16_t AMs);
void LOM_STDCALL iso_can_tp_Set_N_Cr(int32_t AHandle, uint16_t AMs);
void LOM_STDCALL iso_can_tp_Set_FC_BS(int32_t AHandle, uint8_t ABS);
void LOM_STDCALL iso_can_tp_Set_FC_STMin(int32_t AHandle, uint8_t ASTmin);
void LOM_STDCALL iso_can_tp_set_valid(int32_t AHandle, uint8_t AValid);
uint16_t LOM_STDCALL iso_can_tp_Get_N_As(int32_t AHandle);
uint16_t LOM_STDCALL iso_can_tp_Get_N_Ar(int32_t AHandle);
uint16_t LOM_STDCALL iso_can_tp_Get_N_Bs(int32_t AHandle);
uint16_t LOM_STDCALL iso_can_tp_Get_N_Cr(int32_t AHandle);
uint8_t LOM_STDCALL iso_can_tp_Get_FC_BS(int32_t AHandle);
uint8_t LOM_STDCALL iso_can_tp_Get_FC_STMin(int32_t AHandle);
uint16_t LOM_STDCALL iso_can_tp_get_fd_mode(int32_t AHandle);
uint16_t LOM_STDCALL iso_can_tp_get_max_dlc(int32_t AHandle);
uint16_t LOM_STDCALL iso_can_tp_get_max_length(int32_t AHandle);
int32_t LOM_STDCALL iso_can_tp_get_channel(int32_t AHandle);
}

// Creates the table if it does not exist yet (a user whose own table must be torn
// down first calls this before constructing it).
void iso_can_tp_registry_ensure();

// Engine in a slot (for tests and diagnostics); null when the handle is bad or the slot empty.
std::shared_ptr<T_CAN_ISO_TP> iso_can_tp_get_engine(int32_t AHandle);
