// The command records a flow step owns (seed and key, tester present, routine
// control), the transport parameters kept beside the flows, and the flow-file
// elements of these records and of the request record TSingleCMD.
#pragma once

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "uds/SingleCMD.h"

// Security access: the seed request uses sub-function 2n+1, the key 2n+2.
class TSeedAndKeyCMD {
 public:
  int32_t FUISeedLevelIndex = 1;
  int32_t FSeedAndKeyType = 0;
  int32_t FSeedAndKeyFunctionIndex = 0;
  std::string FSeedAndKeyDllName;
  bool FIsConstReqSeed = false;
  bool FIsConstKeyValue = false;
  std::vector<uint8_t> FReqSeedArray;  // not stored in the file
  std::vector<uint8_t> FReqKeyArray;   // not stored in the file
  std::array<uint8_t, 200> FSeedValue{};
  int32_t FSeedLength = 0;

  void IniData();
  int32_t GetRealSeedLevel() const { return 2 * FUISeedLevelIndex + 1; }
  int32_t FRealKeyLevel() const { return 2 * FUISeedLevelIndex + 2; }
  void SetRealSeedLevel(int32_t ALevel);

  void SaveData(pugi::xml_node AStep) const;
  void LoadData(const pugi::xml_node& AElement);
};

// Switches the client's periodic tester present on or off.
class TTesterPresentCMD {
 public:
  std::string dataString = "3E 80";
  bool FIsStart = false;
  int32_t FPresentPeriodMs = 1000;
  std::vector<uint8_t> FDatas{0x3E, 0x80};

  void SetDataString(const std::string& AText);
  void SaveData(pugi::xml_node AStep) const;
  void LoadData(const pugi::xml_node& AElement);
};

// Routine control whose option bytes come from a system variable.
class TRoutineControlCMD {
 public:
  std::string resDataString = "71";
  std::string FCategoryName;
  std::string FVarName;
  int32_t FByteOrder = 0;
  uint8_t FRoutineType = 0x01;
  uint16_t FRoutineID = 0;
  std::vector<uint8_t> FResDatas{0x71};

  void setResDataString(const std::string& AText);
  void SaveData(pugi::xml_node AStep) const;
  void LoadData(const pugi::xml_node& AElement);
};

// Transport parameters kept in the flow file's TransportProtocol element.
class TUDSParametor {
 public:
  int32_t AIndex = 0;  // not stored
  int32_t AToolType = 0;
  int32_t ASubToolType = 0;
  int32_t AChnIndex = 0;
  int32_t ABaudrateKBps = 500;
  bool AReqIDIsStd = true;
  uint32_t AReqID = 0x7E0;
  bool AResIDIsStd = true;
  uint32_t AResID = 0x7E8;
  bool AFunctionIDIsStd = true;
  uint32_t AFunctionID = 0x7DF;

  void SaveData(pugi::xml_node ATransportProtocol) const;
  void LoadData(const pugi::xml_node& ATransportProtocol);
};

// The TSingleCMD0 element of a step.
void SaveSingleCMD(const TSingleCMD& ACmd, pugi::xml_node AStep);
void LoadSingleCMD(TSingleCMD& ACmd, const pugi::xml_node& AElement);

// Hex text into bytes the way the step records take it: empty for blank text.
std::vector<uint8_t> FlowHexBytes(const std::string& AText);
