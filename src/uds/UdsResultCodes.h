// Result codes added by the UDS clients. They share the one-byte space of the
// transport codes (transport/IsoTpResultCodes.h), which pass through unchanged.
#pragma once

#include <cstdint>

// The transport reported a non-zero result for the request.
constexpr uint8_t uds_tx_failed = 158;
// Periodic tester present is not supported on this bus.
constexpr uint8_t uds_not_supported = 159;
// No response within P2 / P2*.
constexpr uint8_t uds_no_response = 161;
// TransferData answered with a negative response (0x7F 0x36 ...).
constexpr uint8_t uds_transfer_negative = 162;
// TransferData answered with neither 0x76 nor a negative response.
constexpr uint8_t uds_transfer_unexpected = 167;
// A compared response byte differs from the expected byte.
constexpr uint8_t uds_response_mismatch = 168;
// RequestDownload: unknown length format of maxNumberOfBlockLength.
constexpr uint8_t uds_block_length_format = 169;
// The response is shorter than the expected bytes.
constexpr uint8_t uds_response_too_short = 170;
// maxNumberOfBlockLength above the 10240-byte block buffer (no longer returned:
// such blocks are sent at the buffer's size).
constexpr uint8_t uds_block_length_too_large = 171;
// maxNumberOfBlockLength leaves no room for data (2 or less).
constexpr uint8_t uds_block_length_too_small = 174;
// RequestDownload response too short for its maxNumberOfBlockLength.
constexpr uint8_t uds_download_response_short = 175;
// More response-pending answers than the client allows (SetMaxResponsePending); the
// same value on every bus (transport/ResponsePending.h).
constexpr uint8_t uds_pending_limit = 178;
// Response-pending answers held the request longer than the client allows
// (SetResponsePendingTimeout); the same value on every bus.
constexpr uint8_t uds_pending_timeout = 179;
