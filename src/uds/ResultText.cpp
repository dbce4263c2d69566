/*
 * Maps result codes from the LIN host services, the ISO-TP engine, the DoIP transport and the UDS
 * clients to short English text for messages. 0 means success, and any code without a case,
 * including gaps such as 151, 160 or 165, reads "unknown result code".
 */
#include "uds/ResultText.h"

std::string UdsResultText(int32_t code) {
  switch (code) {
    case 0: return "ok";
    // LIN host services.
    case 1: return "LIN channel not started";
    // Codes 1..9 are the LIN host's own results, kept apart from the 139 and higher range used by
    // the other layers.
    case 2: return "LIN slave stopped answering in the middle of a response";
    case 3: return "LIN response too long";
    case 4: return "LIN frame with an invalid PCI";
    case 5: return "LIN response from another NAD";
    case 6: return "LIN exchange time-out";
    case 7: return "no such LIN channel";
    case 8: return "invalid LIN argument";
    case 9: return "LIN node is not the master";
    // ISO-TP engine, DoIP transport and UDS clients.
    case 139: return "transmit time-out (N_As)";
    case 140: return "flow control not confirmed (N_Ar)";
    case 141: return "no flow control (N_Bs)";
    case 142: return "consecutive frame time-out (N_Cr)";
    case 143: return "wrong sequence number";
    case 144: return "invalid flow status";
    case 145: return "unexpected frame";
    case 146: return "too many flow-control WAIT frames";
    case 147: return "ECU buffer overflow";
    case 148: return "transport busy";
    case 149: return "transmit error";
    case 150: return "invalid handle";
    case 152: return "no free slot";
    case 153: return "no data (null buffer)";
    case 154: return "not a data frame";
    case 155: return "zero length";
    case 156: return "no instance";
    case 157: return "transport not ready";
    case 158: return "transmission failed";
    // 159 is what the LIN client returns for each of its tester-present operations.
    case 159: return "not supported on this bus";
    case 161: return "no response within P2/P2*";
    case 162: return "transfer data answered negatively";
    case 163: return "DoIP negative acknowledgement";
    case 164: return "response too long";
    case 166: return "length out of range or no data block";
    case 167: return "unexpected transfer data answer";
    // 168 is what Active_Routing returns when the activation code in the answer is not 0x10.
    case 168: return "response does not match the expected bytes";
    case 169: return "unknown block length format";
    case 170: return "response shorter than expected";
    case 171: return "block length too large";
    case 174: return "block length too small";
    case 175: return "download response too short";
    case 176: return "connection closed";
    case 177: return "DoIP generic header negative acknowledgement";
    case 178: return "too many response-pending answers";
    case 179: return "response pending for longer than the total limit";
    case 180: return "invalid DoIP header";
    // The codes from 233 up carry texts for DoIP connection and message types.
    case 233: return "DoIP connection failed";
    case 236: return "DoIP routing activation response";
    case 240: return "DoIP positive acknowledgement";
    case 241: return "DoIP negative acknowledgement";
    case 245: return "DoIP routing activation request";
    case 249: return "DoIP diagnostic message";
    default: return "unknown result code";
  }
}
