// Texts of UDS negative response codes, as shown in traces and the console.
#pragma once

#include <cstdint>
#include <string>

// The name of negative response code ACode, translated through the host's
// "Diagnostic" texts. Codes without a name up to 0x93 read "ISOSAEReserved";
// codes above 0x93 (and anything outside 0..255) read "UnDefine".
std::string GetErrorComment(int32_t ACode);
// The untranslated English name of a code from 0x00 to 0x93; null for any other code.
const char* NegativeResponseName(int32_t ACode);
