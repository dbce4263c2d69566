#include "uds/ResultText.h"

std::string UdsResultText(int32_t code) {
  switch (code) {
    case 0: return "ok";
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
    case 156: return "no instance";
    case 158: return "transmission failed";
    case 159: return "not supported on this bus";
    case 161: return "no response within P2/P2*";
    case 162: return "transfer data answered negatively";
    case 163: return "DoIP negative acknowledgement";
    case 166: return "data block missing";
    case 167: return "unexpected transfer data answer";
    case 168: return "response does not match the expected bytes";
    case 169: return "unknown block length format";
    case 170: return "response shorter than expected";
    case 171: return "block length too large";
    case 174: return "block length too small";
    case 175: return "download response too short";
    case 233: return "DoIP connection failed";
    default: return "error";
  }
}
