// Log helpers of the database units: the fixed text passes through the host's
// multilanguage lookup, the variable tail (names, numbers) is appended as is.
#pragma once

#include <string>

#include "host/HostServices.h"

// While a TDBLogQuiet lives, this thread's database lines are dropped: a
// trial conversion whose failure the caller reports once in its own words.
inline thread_local int tDBLogQuiet = 0;
struct TDBLogQuiet {
  TDBLogQuiet() { ++tDBLogQuiet; }
  ~TDBLogQuiet() { --tDBLogQuiet; }
  TDBLogQuiet(const TDBLogQuiet&) = delete;
  TDBLogQuiet& operator=(const TDBLogQuiet&) = delete;
};

inline void DBLog(const char* AFixed, int32_t ALevel = LVL_ERROR) {
  if (tDBLogQuiet == 0) vLogLang(AFixed, ALevel);
}
inline void DBLog(const char* AFixed, const std::string& ATail, int32_t ALevel = LVL_ERROR) {
  if (tDBLogQuiet == 0) vLog(vLang.GetLang(AFixed) + ATail, ALevel);
}
