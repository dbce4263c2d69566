/*
 * Fennick script API: diagnostic modules addressed by handle, usable from C and C++.
 *
 * A diagnostic module bundles one UDS client per bus (CAN / CAN FD, LIN, Ethernet/DoIP).
 * Every function returns 0 on success or a result code:
 *   150 invalid handle, 152 no free module slot, 156 no client of that bus,
 *   158 transmission failed, 159 not supported on this bus, 161 no response within P2/P2*,
 *   162 transfer data answered negatively, 163 DoIP negative acknowledgement,
 *   167 unexpected transfer data answer, 168 response does not match,
 *   169 unknown block length format, 170 response too short, 171/174 block length
 *   too large/small, 175 download response too short, 233 DoIP connection failed,
 *   139..149 ISO-TP transport errors.
 */
#ifndef FENNICK_FENNICK_API_H
#define FENNICK_FENNICK_API_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__i386__)
/* On 32-bit x86 the callback types below use stdcall, where the callee pops its own arguments, so
   the function the caller registers must be declared with this same macro. The exported functions
   keep the default convention. Other targets have a single convention, so the macro is empty
   there. */
#define FENNICK_STDCALL __attribute__((stdcall))
#else
#define FENNICK_STDCALL
#endif

#if defined(__GNUC__)
/* Default visibility keeps these functions exported from the shared library even when it is built
   with hidden visibility by default. Other compilers get an empty macro. */
#define FENNICK_API __attribute__((visibility("default")))
#else
#define FENNICK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Single completion callback of a module's ISO-TP engine:
 * (engine handle, channel, time stamp in us, payload, length, result). */
typedef void(FENNICK_STDCALL* fennick_tp_callback)(int32_t handle, int32_t channel,
                                                    uint64_t time_us, const uint8_t* payload,
                                                    uint32_t length, uint8_t result);

/* Completion listener, a function with its object: (object, engine handle, channel, 0, 0,
 * CAN identifier, time stamp in us, payload, length, result). The payload is valid only
 * during the call. */
typedef struct fennick_tp_listener {
  /* The object comes first, so a single function can serve many objects and dispatch on the
     pointer it gets back. */
  void(FENNICK_STDCALL* code)(void* object, int32_t handle, int32_t channel, uint8_t flags,
                              int32_t reserved, int32_t can_id, uint64_t time_us,
                              const uint8_t* payload, uint32_t length, uint8_t result);
  /* Handed back unchanged as the first argument of code. */
  void* object;
} fennick_tp_listener;

/* Creation and deletion */
FENNICK_API int32_t lomdiag_create(int32_t* pDiagModuleIndex, uint32_t AChnIndex,
                                   uint8_t ASupportFDCAN, uint8_t AMaxDLC, uint32_t ARequestID,
                                   bool ARequestIDIsStd, uint32_t AResponseID,
                                   bool AResponseIDIsStd, uint32_t AFunctionID,
                                   bool AFunctionIDIsStd, uint8_t ANAD);
/* Takes the same arguments as lomdiag_create except ANAD, which only lomdiag_create accepts. */
FENNICK_API int32_t lomdiag_can_create(int32_t* pDiagModuleIndex, uint32_t AChnIndex,
                                       uint8_t ASupportFDCAN, uint8_t AMaxDLC,
                                       uint32_t ARequestID, bool ARequestIDIsStd,
                                       uint32_t AResponseID, bool AResponseIDIsStd,
                                       uint32_t AFunctionID, bool AFunctionIDIsStd);
/* Takes the index that a create function wrote through pDiagModuleIndex. */
FENNICK_API int32_t lomdiag_delete(int32_t ADiagModuleIndex);
FENNICK_API int32_t lomdiag_can_delete(int32_t ADiagModuleIndex);
/* Takes no index; the two _all variants are the only calls here that do not name a module. */
FENNICK_API int32_t lomdiag_delete_all(void);
FENNICK_API int32_t lomdiag_can_delete_all(void);

/* CAN transport settings */
FENNICK_API int32_t lomdiag_set_channel(int32_t ADiagModuleIndex, int32_t AChannel);
/* Identifiers are int32_t here but uint32_t in the create functions; a 29-bit extended CAN
   identifier fits either way. AIsStd plays the role of ARequestIDIsStd in lomdiag_create, telling
   11-bit standard identifiers from 29-bit extended ones. */
FENNICK_API int32_t lomdiag_set_request_id(int32_t ADiagModuleIndex, int32_t AId, bool AIsStd);
FENNICK_API int32_t lomdiag_set_response_id(int32_t ADiagModuleIndex, int32_t AId, bool AIsStd);
FENNICK_API int32_t lomdiag_set_function_id(int32_t ADiagModuleIndex, int32_t AId, bool AIsStd);
/* AMaxDLC is an int32_t here but a uint8_t in the create functions. CAN FD DLC codes run from 0 to
   15, and code 15 stands for 64 data bytes. */
FENNICK_API int32_t lomdiag_set_fdmode(int32_t ADiagModuleIndex, bool AFDMode, bool ASupportBRS,
                                       int32_t AMaxDLC);
FENNICK_API int32_t lomdiag_set_maxlength(int32_t ADiagModuleIndex, int32_t AMaxDLC);
/* lomdiag_set_tx_stmin takes a flag ahead of the value, while lomdiag_set_stmin takes only the
   value. ISO-TP STmin codes 0x00 to 0x7F are milliseconds, and 0xF1 to 0xF9 are 100 to 900
   microseconds. */
FENNICK_API int32_t lomdiag_set_tx_stmin(int32_t ADiagModuleIndex, bool AUserDefined,
                                         int32_t ASTMin);
FENNICK_API int32_t lomdiag_set_stmin(int32_t ADiagModuleIndex, int32_t ASTMin);
/* In ISO-TP the block size is the number of consecutive frames sent between flow-control frames; 0
   means no further flow control after the first one. */
FENNICK_API int32_t lomdiag_set_blocksize(int32_t ADiagModuleIndex, int32_t ABlockSize);
/* In ISO-TP, N_WFTmax caps how many wait flow-control frames in a row are accepted before a
   transfer is abandoned. */
FENNICK_API int32_t lomdiag_set_n_wft_max(int32_t ADiagModuleIndex, uint8_t AValue);
FENNICK_API int32_t lomdiag_set_filled_byte(int32_t ADiagModuleIndex, uint8_t AValue);
FENNICK_API int32_t lomdiag_set_is_valid(int32_t ADiagModuleIndex, bool AIsValid);
FENNICK_API int32_t lomdiag_set_fcdelay(int32_t ADiagModuleIndex, int32_t ADelay);
/* Writes the handle of the module's ISO-TP engine, which is the kind of handle that
   fennick_tp_callback and the listener receive as their handle argument. */
FENNICK_API int32_t lomdiag_get_tp_handle(int32_t ADiagModuleIndex, int32_t* ATpHandle);
/* In UDS, P2 bounds the wait for a first response, and P2* bounds the wait after the server
   answers with response pending. Exceeding either gives result 161. */
FENNICK_API int32_t lomdiag_set_p2_timeout(int32_t ADiagModuleIndex, int32_t ATimeMs);
FENNICK_API int32_t lomdiag_set_p2_extended(int32_t ADiagModuleIndex, int32_t ATimeMs);
/* In UDS, S3 server is how long a non-default session lasts without requests, and S3 client is the
   tester's period for keeping it alive. */
FENNICK_API int32_t lomdiag_set_s3_servertime(int32_t ADiagModuleIndex, int32_t ATimeMs);
FENNICK_API int32_t lomdiag_set_s3_clienttime(int32_t ADiagModuleIndex, int32_t ATimeMs);

/* Transport requests on CAN */
FENNICK_API int32_t lomtp_can_send_functional(int32_t ADiagModuleIndex, uint8_t* AReqDataArray,
                                              int32_t AReqDataSize);
/* Takes only the request bytes; unlike the request_and_get_response calls it has no response
   buffer. */
FENNICK_API int32_t lomtp_can_send_request(int32_t ADiagModuleIndex, uint8_t* AReqDataArray,
                                           int32_t AReqDataSize);
/* The response length comes back through the AResponseDataSize pointer. */
FENNICK_API int32_t lomtp_can_request_and_get_response(int32_t ADiagModuleIndex,
                                                       uint8_t* AReqDataArray,
                                                       int32_t AReqDataSize,
                                                       uint8_t* AResponseDataArray,
                                                       int32_t* AResponseDataSize);
/* Takes the same parameters as lomtp_can_request_and_get_response. */
FENNICK_API int32_t lomtp_can_request_and_get_response_functional(
    int32_t ADiagModuleIndex, uint8_t* AReqDataArray, int32_t AReqDataSize,
    uint8_t* AResponseDataArray, int32_t* AResponseDataSize);
/* A fennick_tp_callback has no object argument, so a C caller keeps any state it needs outside the
   call. */
FENNICK_API int32_t lomtp_can_register_tx_completed_recall(int32_t ADiagModuleIndex,
                                                           fennick_tp_callback ACallback);
FENNICK_API int32_t lomtp_can_register_rx_completed_recall(int32_t ADiagModuleIndex,
                                                           fennick_tp_callback ACallback);
/* Takes only the module index, with no callback to match against. */
FENNICK_API int32_t lomtp_can_unregister_tx_completed_recall(int32_t ADiagModuleIndex);
FENNICK_API int32_t lomtp_can_unregister_rx_completed_recall(int32_t ADiagModuleIndex);
/* The listener struct is passed by value, so its two pointers are copied into the call, but the
   object they point to is not. */
FENNICK_API int32_t lomtp_can_register_tx_completed_recall_internal(
    int32_t ADiagModuleIndex, fennick_tp_listener AListener);
FENNICK_API int32_t lomtp_can_register_rx_completed_recall_internal(
    int32_t ADiagModuleIndex, fennick_tp_listener AListener);

/* UDS requests on CAN (physical, response awaited) */
FENNICK_API int32_t lomdiag_can_session_control(int32_t ADiagModuleIndex, uint8_t ASubSession);
FENNICK_API int32_t lomdiag_can_communication_control(int32_t ADiagModuleIndex,
                                                      uint8_t AControlType);
/* The routine identifier is 16 bits wide, as in UDS routine control. */
FENNICK_API int32_t lomdiag_can_routine_control(int32_t ADiagModuleIndex,
                                                uint8_t ARoutineControlType, uint16_t ARoutintID);
/* The seed comes back in ARecSeed with its length through ARecSeedSize. In UDS a seed is requested
   with an odd level and the key is sent with the next even one; the seedkey examples map an even
   level back to its odd partner, so both levels of a pair give the same key. */
FENNICK_API int32_t lomdiag_can_security_access_request_seed(int32_t ADiagModuleIndex,
                                                             int32_t ALevel, uint8_t* ARecSeed,
                                                             int32_t* ARecSeedSize);
/* The example key functions always produce 4 key bytes. */
FENNICK_API int32_t lomdiag_can_security_access_send_key(int32_t ADiagModuleIndex,
                                                         int32_t ALevel, uint8_t* AKeyValue,
                                                         int32_t AKeySize);
/* In UDS a download runs as request download, then transfer data for each block, then request
   transfer exit. Results 169, 171, 174 and 175 concern the answer to this request. */
FENNICK_API int32_t lomdiag_can_request_download(int32_t ADiagModuleIndex, uint32_t AMemAddr,
                                                 uint32_t AMemSize);
FENNICK_API int32_t lomdiag_can_request_upload(int32_t ADiagModuleIndex, uint32_t AMemAddr,
                                               uint32_t AMemSize);
/* ADataSize is the byte count taken from ASourceData, as a signed 32-bit value. */
FENNICK_API int32_t lomdiag_can_transfer_data(int32_t ADiagModuleIndex, uint8_t* ASourceData,
                                              int32_t ADataSize, int32_t AReqCase);
FENNICK_API int32_t lomdiag_can_request_transfer_exit(int32_t ADiagModuleIndex);
/* The data identifier is 16 bits wide, as in UDS. */
FENNICK_API int32_t lomdiag_can_write_data_by_identifier(int32_t ADiagModuleIndex,
                                                         uint16_t ADataIdentifier,
                                                         uint8_t* AWriteData,
                                                         int32_t AWriteDataSize);
FENNICK_API int32_t lomdiag_can_read_data_by_identifier(int32_t ADiagModuleIndex,
                                                        uint16_t ADataIdentifier,
                                                        uint8_t* AReturnArray,
                                                        int32_t* AReturnArraySize);
FENNICK_API int32_t lomdiag_can_testerpresent_start(int32_t ADiagModuleIndex);
FENNICK_API int32_t lomdiag_can_testerpresent_stop(int32_t ADiagModuleIndex);
FENNICK_API int32_t lomdiag_can_testerpreset_checkState(int32_t ADiagModuleIndex, bool* AIsOn);
/* The functional flag is an int32_t here, while the other flags in this header are bool. */
FENNICK_API int32_t lomdiag_can_testerpresent_update_para(int32_t ADiagModuleIndex,
                                                          int32_t AIsFunctional,
                                                          uint8_t* AReqData, int32_t ASize,
                                                          int32_t AIntervalMs);

/* LIN settings */
FENNICK_API int32_t lomdiag_lin_set_channel(int32_t ADiagModuleIndex, int32_t AChannel);
/* ANAD has the same uint8_t type as the ANAD argument of lomdiag_create. */
FENNICK_API int32_t lomdiag_lin_set_NAD(int32_t ADiagModuleIndex, uint8_t ANAD);
/* Times in this group are in milliseconds, as the ATimeMs names of the CAN timing setters are. */
FENNICK_API int32_t lomdiag_lin_set_request_interval_default_time(int32_t ADiagModuleIndex,
                                                                  int32_t ATimeMs);
FENNICK_API int32_t lomdiag_lin_set_response_interval_default_time(int32_t ADiagModuleIndex,
                                                                   int32_t ATimeMs);
FENNICK_API int32_t lomdiag_lin_set_run_with_normal_schedule_table(int32_t ADiagModuleIndex,
                                                                   bool AValue);
FENNICK_API int32_t lomdiag_lin_set_response_retry_times(int32_t ADiagModuleIndex,
                                                         int32_t ATimes);

/* Ethernet (DoIP) settings */
FENNICK_API int32_t lomdiag_eth_set_tcp_client_bind_para(int32_t ADiagModuleIndex,
                                                         const char* AIP, int32_t APort);
/* Addresses are C strings and ports are int32_t, for both the TCP and the UDP bindings. */
FENNICK_API int32_t lomdiag_eth_set_udp_client_bind_para(int32_t ADiagModuleIndex,
                                                         const char* AIP, int32_t APort);
FENNICK_API int32_t lomdiag_eth_set_tcp_dut_para(int32_t ADiagModuleIndex, const char* AIP,
                                                 int32_t APort);
/* DoIP logical addresses are 16 bits wide and are passed here as int32_t. */
FENNICK_API int32_t lomdiag_eth_set_id_para(int32_t ADiagModuleIndex, int32_t ATesterAddress,
                                            int32_t ADUTAddress, int32_t AFunctionalAddress);
/* A failed connection gives result 233. */
FENNICK_API int32_t lomdiag_eth_connect(int32_t ADiagModuleIndex);
FENNICK_API int32_t lomdiag_eth_disconnect(int32_t ADiagModuleIndex);
/* In DoIP, routing activation follows the TCP connection and must succeed before diagnostic
   messages are routed; activation type 0x00 is the default. */
FENNICK_API int32_t lomdiag_eth_routing_activation(int32_t ADiagModuleIndex,
                                                   uint8_t AActivationType);

#ifdef __cplusplus
}
#endif

#endif /* FENNICK_FENNICK_API_H */
