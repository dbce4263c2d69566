// Log helpers of the database units: the fixed text passes through the host's
// multilanguage lookup, the variable tail (names, numbers) is appended as is.
#pragma once

#include <string>

#include "host/HostServices.h"

inline void DBLog(const char* AFixed, int32_t ALevel = LVL_ERROR) {
  vLogLang(AFixed, ALevel);
}
inline void DBLog(const char* AFixed, const std::string& ATail, int32_t ALevel = LVL_ERROR) {
  vLog(vLang.GetLang(AFixed) + ATail, ALevel);
}
