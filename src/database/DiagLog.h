// Log helpers of the database units: the fixed text passes through the host's
// multilanguage lookup, the variable tail (names, numbers) is appended as is.
#pragma once

#include <string>
#include <vector>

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

// While a TDBLogCapture lives, this thread's database lines are kept in it instead
// of being logged: a caller that tells the user why a value was refused, in its
// own place.
struct TDBLogCapture;
inline thread_local TDBLogCapture* tDBLogCapture = nullptr;
struct TDBLogCapture {
  struct TLine {
    std::string FText;
    int32_t FLevel;
  };
  // Lines past this many are dropped (a walk over a large record may log per item).
  static constexpr size_t kMaxLines = 16;
  std::vector<TLine> FLines;
  TDBLogCapture() : FOuter(tDBLogCapture) { tDBLogCapture = this; }
  ~TDBLogCapture() { tDBLogCapture = FOuter; }
  TDBLogCapture(const TDBLogCapture&) = delete;
  TDBLogCapture& operator=(const TDBLogCapture&) = delete;

 private:
  TDBLogCapture* FOuter;
};

inline void DBLogLine(std::string AText, int32_t ALevel) {
  if (tDBLogQuiet != 0) return;
  if (TDBLogCapture* c = tDBLogCapture) {
    if (c->FLines.size() < TDBLogCapture::kMaxLines) c->FLines.push_back({std::move(AText), ALevel});
    return;
  }
  vLog(AText, ALevel);
}
inline void DBLog(const char* AFixed, int32_t ALevel = LVL_ERROR) {
  if (tDBLogQuiet == 0) DBLogLine(vLang.GetLang(AFixed), ALevel);
}
inline void DBLog(const char* AFixed, const std::string& ATail, int32_t ALevel = LVL_ERROR) {
  if (tDBLogQuiet == 0) DBLogLine(vLang.GetLang(AFixed) + ATail, ALevel);
}
