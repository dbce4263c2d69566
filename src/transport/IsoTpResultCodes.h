// Result codes of the CAN ISO-TP engine and its handle registry (one byte,
// the same space as the UDS client codes).
#pragma once

#include <cstdint>

#include "host/LomTypes.h"

constexpr ISO_TP_RESAULT tp_ok = 0;
constexpr ISO_TP_RESAULT tp_timeout_as = 139;
constexpr ISO_TP_RESAULT tp_timeout_ar = 140;
constexpr ISO_TP_RESAULT tp_timeout_bs = 141;
constexpr ISO_TP_RESAULT tp_timeout_cr = 142;
constexpr ISO_TP_RESAULT tp_wrong_sn = 143;
constexpr ISO_TP_RESAULT tp_invalid_fs = 144;
constexpr ISO_TP_RESAULT tp_unexp_pdu = 145;
// The flow-control WAIT limit (N_WFTmax) ended a transmission.
constexpr ISO_TP_RESAULT tp_wft_ovrn = 146;
constexpr ISO_TP_RESAULT tp_buffer_ovflw = 147;
constexpr ISO_TP_RESAULT tp_busy = 148;
constexpr ISO_TP_RESAULT tp_tx_error = 149;
constexpr ISO_TP_RESAULT tp_invalid_handle = 150;
constexpr ISO_TP_RESAULT tp_no_free_slot = 152;
constexpr ISO_TP_RESAULT tp_nil_data = 153;
constexpr ISO_TP_RESAULT tp_not_data_frame = 154;
constexpr ISO_TP_RESAULT tp_zero_length = 155;
constexpr ISO_TP_RESAULT tp_no_instance = 156;
constexpr ISO_TP_RESAULT tp_not_ready = 157;
constexpr ISO_TP_RESAULT tp_length_out_of_range = 166;
