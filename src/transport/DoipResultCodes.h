// Result codes of the DoIP transport and its handle registry (one byte, the same
// space as the ISO-TP and UDS codes). The registry codes tp_ok, tp_invalid_handle,
// tp_no_free_slot and tp_no_instance are shared with the ISO-TP registry; 158 and 161
// have the same values as the UDS client's send-failure and no-response codes.
#pragma once

#include "host/LomTypes.h"
#include "transport/IsoTpResultCodes.h"

// The IP client refused to send the message.
constexpr ISO_TP_RESAULT doip_uds_tx_failed = 158;
// No complete answer in time.
constexpr ISO_TP_RESAULT doip_uds_no_response = 161;
// The entity answered with a negative acknowledgement.
constexpr ISO_TP_RESAULT tp_doip_nack_result = 163;
// The diagnostic response did not fit the caller's buffer; the buffer holds its
// first bytes up to the capacity.
constexpr ISO_TP_RESAULT tp_doip_response_too_long = 164;
// The entity closed (or reset) the connection while an answer was awaited.
constexpr ISO_TP_RESAULT tp_doip_connection_closed = 176;
// The entity answered with a generic header negative acknowledgement.
constexpr ISO_TP_RESAULT tp_doip_generic_nack = 177;
// More response-pending answers than allowed (see SetMaxResponsePending).
constexpr ISO_TP_RESAULT tp_doip_pending_limit = 178;
// Response-pending answers held the request longer than allowed
// (SetResponsePendingTimeout).
constexpr ISO_TP_RESAULT tp_doip_pending_timeout = 179;
// The entity sent bytes that are no DoIP header (wrong inverse version byte, or an
// unsupported version announcing more than can be skipped); the connection is closed.
constexpr ISO_TP_RESAULT tp_doip_invalid_header = 180;
// Connecting or disconnecting failed.
constexpr ISO_TP_RESAULT tp_doip_connect_failed = 233;

// Results passed only to the transmit / receive callbacks.
constexpr ISO_TP_RESAULT tp_doip_ra_response = 236;   // routing activation response received
constexpr ISO_TP_RESAULT tp_doip_ack = 240;           // positive acknowledgement received
constexpr ISO_TP_RESAULT tp_doip_nack = 241;          // negative acknowledgement received
constexpr ISO_TP_RESAULT tp_doip_ra_request = 245;    // routing activation request sent
constexpr ISO_TP_RESAULT tp_doip_diag_message = 249;  // diagnostic message sent or received
