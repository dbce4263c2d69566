// A small hand-written database for the configured-service tests, in the
// converter's JSON form, and its ".ppdx" cache form.
//
// Base variant "Lamp ECU" (variant 0): DefaultSession 10 01 / 50 01,
// ReadDID 22 <DID> / 62 F1 90 <4 ASCII characters> with the negative response
// 7F 22 <code as a text table>, ReadTemp 22 01 02 / 62 01 02 <temperature,
// offset -40>, TesterPresent 3E 80 without responses, and Subscribe 86 00
// (a service identifier no service class has). Functional addressing is only
// given for TesterPresent. ECU variant "Lamp ECU v2" (variant 1) inherits all
// of it and adds HardReset 11 01 / 51 01; its request identifier is 0x7E4.
#pragma once

#include <cstdint>
#include <string>

extern const char* const kLampDbJson;

// The bytes of a ".ppdx" cache holding AJson for the source file ASource.
std::string LampPpdx(const std::string& AJson, const std::string& ASource = "Lamp.pdx");
