// Package side of the host contract (include/fennick/lomplugin.h): the entry
// points are defined in PluginEntry.cpp; this header offers the package's own
// code the host's script services, reached through the records that
// initialize_miniprogram copied.
#pragma once

#include <cstdint>
#include <string>

#include "fennick/lomplugin.h"
#include "host/CanFrame.h"

// Each wrapper calls the host function of its record with the record's host
// object and returns the host's result, or LOM_ERR_NO_HOST_OBJECT (82) when the
// record has no host object (or no such function).
struct TLomAppAPI {
  static int32_t Log(const std::string& AText, int32_t ALevel);
  static int32_t GetTimeUs(int64_t* ATimeUs);
};

struct TLomCOMAPI {
  static int32_t TransmitCANAsync(const TLIBCAN& AMsg);
  static int32_t TransmitCANFDAsync(const TLIBCANFD& AMsg);
};

struct TLomTestAPI {
  static int32_t Log(const std::string& AText, int32_t ALevel);
};

// Host log through the application record: information (level 5) and error (level 1).
int32_t LogInfo(const std::string& AText);
int32_t LogError(const std::string& AText);

// Version text of a package file; empty when the file cannot be read. Package
// files carry no version resource here, so a readable file reports the version
// this package was built as.
std::string GetVersionString(const std::string& AFileName);
