/*
 * Saves and loads the step command records and transport parameters as attributes of fixed child
 * elements, through the flowxml helpers, and turns hex text into bytes. Byte arrays are stored as
 * one attribute per byte (Data0, Data1, …) beside a length attribute. Loading reads the length
 * first and then requires every indexed byte. The records that keep hex text store only the text
 * and rebuild their bytes from it on load, so text and bytes stay consistent.
 */
#include "flows/StepCommands.h"

#include "flows/FlowXml.h"
#include "host/Ulomformatdef.h"

using namespace flowxml;

namespace {

// All-whitespace text gives an empty string, which lets FlowHexBytes skip parsing blank input.
std::string Trim(const std::string& AText) {
  const auto b = AText.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return AText.substr(b, AText.find_last_not_of(" \t\r\n") - b + 1);
}

void SaveBytes(pugi::xml_node AParent, const char* AName, const char* APrefix,
               const std::vector<uint8_t>& ABytes) {
  pugi::xml_node n = Child(AParent, AName);
  // Old attributes are removed first, so a shorter array saved over a longer one leaves no stale
  // Data attributes past the new length.
  n.remove_attributes();
  for (size_t i = 0; i < ABytes.size(); ++i) {
    SetInt(n, (APrefix + std::to_string(i)).c_str(), ABytes[i]);
  }
}

// Sized by a length attribute; every byte must then be present.
std::vector<uint8_t> LoadBytes(const pugi::xml_node& AElement, const char* ALength,
                               const char* AName, const char* APrefix) {
  // An absent length means no bytes, and then the data element need not exist at all.
  const int64_t n = GetInt(AElement, ALength, 0);
  // Bounds the allocation, so a corrupt length cannot size a huge vector before any byte is read.
  if (n < 0 || n > 1 << 20) {
    throw TFlowLoadError(std::string("element ") + AElement.name() + ", attribute " + ALength +
                         ": length " + std::to_string(n) + " out of range");
  }
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (n == 0) return out;
  const pugi::xml_node data = ReqChild(AElement, AName);
  for (int64_t i = 0; i < n; ++i) {
    // Byte i must be the attribute APrefix + i; for example, length 3 needs Data0, Data1 and
    // Data2. Attributes past the length are ignored.
    const int64_t v = ReqInt(data, (APrefix + std::to_string(i)).c_str());
    if (v < 0 || v > 255) {
      throw TFlowLoadError(std::string("element ") + AName + ": byte " + std::to_string(i) +
                           " is not 0..255");
    }
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  }
  return out;
}

}  // namespace

// Blank or whitespace-only text gives an empty vector without calling HexStringToDataArray; other
// text is trimmed before it is parsed.
std::vector<uint8_t> FlowHexBytes(const std::string& AText) {
  std::vector<uint8_t> out;
  std::string text = Trim(AText);
  if (!text.empty()) HexStringToDataArray(text, out, false);
  return out;
}

// ---- TSeedAndKeyCMD ----

void TSeedAndKeyCMD::IniData() { *this = TSeedAndKeyCMD(); }

// Inverse of GetRealSeedLevel: seed level 2n+1 maps back to index n, so 5 gives 2. Even levels
// round down (6 gives 2), and anything below 1 gives 0.
void TSeedAndKeyCMD::SetRealSeedLevel(int32_t ALevel) {
  FUISeedLevelIndex = ALevel < 1 ? 0 : (ALevel - 1) / 2;
}

void TSeedAndKeyCMD::SaveData(pugi::xml_node AStep) const {
  pugi::xml_node e = Child(AStep, "TSeedAndKeyCMD0");
  SetInt(e, "FUISeedLevelIndex", FUISeedLevelIndex);
  SetStr(e, "FSeedAndKeyDllName", FSeedAndKeyDllName);
  SetBool(e, "FIsConstReqSeed", FIsConstReqSeed);
  SetBool(e, "FIsConstKeyValue", FIsConstKeyValue);
  SetInt(e, "FSeedAndKeyType", FSeedAndKeyType);
  SetInt(e, "FSeedAndKeyFunctionIndex", FSeedAndKeyFunctionIndex);
}

void TSeedAndKeyCMD::LoadData(const pugi::xml_node& AElement) {
  // Resets every field first, including the seed and key arrays that are not stored, so nothing of
  // a previous step survives. An absent FUISeedLevelIndex loads as 0, whereas a new record starts
  // at 1.
  IniData();
  FUISeedLevelIndex = static_cast<int32_t>(GetInt(AElement, "FUISeedLevelIndex", 0));
  FSeedAndKeyDllName = GetStr(AElement, "FSeedAndKeyDllName", "");
  FIsConstReqSeed = GetBool(AElement, "FIsConstReqSeed", false);
  FIsConstKeyValue = GetBool(AElement, "FIsConstKeyValue", false);
  FSeedAndKeyType = static_cast<int32_t>(GetInt(AElement, "FSeedAndKeyType", 0));
  FSeedAndKeyFunctionIndex = static_cast<int32_t>(GetInt(AElement, "FSeedAndKeyFunctionIndex", 0));
}

// ---- TTesterPresentCMD ----

void TTesterPresentCMD::SetDataString(const std::string& AText) {
  dataString = AText;
  FDatas = FlowHexBytes(AText);
}

void TTesterPresentCMD::SaveData(pugi::xml_node AStep) const {
  pugi::xml_node e = Child(AStep, "TTesterPresentCMD0");
  SetBool(e, "FIsStart", FIsStart);
  SetInt(e, "FPresentPeriodMs", FPresentPeriodMs);
  SetStr(e, "FTesterDataString", dataString);
}

// Does not reset the record first. Every stored field is overwritten, and absent ones take the
// same defaults a new record has.
void TTesterPresentCMD::LoadData(const pugi::xml_node& AElement) {
  FIsStart = GetBool(AElement, "FIsStart", false);
  FPresentPeriodMs = static_cast<int32_t>(GetInt(AElement, "FPresentPeriodMs", 1000));
  SetDataString(GetStr(AElement, "FTesterDataString", "3E 80"));
}

// ---- TRoutineControlCMD ----

void TRoutineControlCMD::setResDataString(const std::string& AText) {
  resDataString = AText;
  FResDatas = FlowHexBytes(AText);
}

void TRoutineControlCMD::SaveData(pugi::xml_node AStep) const {
  pugi::xml_node e = Child(AStep, "TRoutineControlCMD0");
  SetStr(e, "FCategoryName", FCategoryName);
  SetInt(e, "FByteOrder", FByteOrder);
  SetStr(e, "FVarName", FVarName);
  SetStr(e, "FResDataString", resDataString);
  SetInt(e, "FRoutineType", FRoutineType);
  SetInt(e, "FRoutineID", FRoutineID);
}

// FRoutineType and FRoutineID are required; the other fields fall back to defaults. The answer
// text default "71" matches a new record's, and setResDataString rebuilds FResDatas from it.
void TRoutineControlCMD::LoadData(const pugi::xml_node& AElement) {
  FCategoryName = GetStr(AElement, "FCategoryName", "");
  FByteOrder = static_cast<int32_t>(GetInt(AElement, "FByteOrder", 0));
  FVarName = GetStr(AElement, "FVarName", "");
  setResDataString(GetStr(AElement, "FResDataString", "71"));
  FRoutineType = static_cast<uint8_t>(ReqInt(AElement, "FRoutineType"));
  FRoutineID = static_cast<uint16_t>(ReqInt(AElement, "FRoutineID"));
}

// ---- TUDSParametor ----

void TUDSParametor::SaveData(pugi::xml_node ATransportProtocol) const {
  pugi::xml_node e = Child(ATransportProtocol, "TUDSParametor");
  SetInt(e, "AChnIndex", AChnIndex);
  SetInt(e, "AToolType", AToolType);
  SetInt(e, "ASubToolType", ASubToolType);
  SetInt(e, "ABaudrateKBps", ABaudrateKBps);
  SetBool(e, "AReqIDIsStd", AReqIDIsStd);
  SetUInt(e, "AReqID", AReqID);
  SetBool(e, "AResIDIsStd", AResIDIsStd);
  SetUInt(e, "AResID", AResID);
  SetBool(e, "AFunctionIDIsStd", AFunctionIDIsStd);
  SetUInt(e, "AFunctionID", AFunctionID);
}

void TUDSParametor::LoadData(const pugi::xml_node& ATransportProtocol) {
  // The TUDSParametor child, the channel, tool, sub-tool, baud rate and all three IDs are
  // required. Only the three IsStd flags default, to true, and AIndex is neither saved nor loaded.
  const pugi::xml_node e = ReqChild(ATransportProtocol, "TUDSParametor");
  AChnIndex = static_cast<int32_t>(ReqInt(e, "AChnIndex"));
  AToolType = static_cast<int32_t>(ReqInt(e, "AToolType"));
  ASubToolType = static_cast<int32_t>(ReqInt(e, "ASubToolType"));
  ABaudrateKBps = static_cast<int32_t>(ReqInt(e, "ABaudrateKBps"));
  AReqIDIsStd = GetBool(e, "AReqIDIsStd", true);
  AReqID = static_cast<uint32_t>(ReqInt(e, "AReqID"));
  AResIDIsStd = GetBool(e, "AResIDIsStd", true);
  AResID = static_cast<uint32_t>(ReqInt(e, "AResID"));
  AFunctionIDIsStd = GetBool(e, "AFunctionIDIsStd", true);
  AFunctionID = static_cast<uint32_t>(ReqInt(e, "AFunctionID"));
}

// ---- TSingleCMD0 ----

void SaveSingleCMD(const TSingleCMD& ACmd, pugi::xml_node AStep) {
  pugi::xml_node e = Child(AStep, "TSingleCMD0");
  // Each length attribute is written from its vector's size, so LoadBytes reads back exactly the
  // bytes SaveBytes wrote.
  SetInt(e, "FSendCommandDLC", static_cast<int64_t>(ACmd.FSendDatas.size()));
  SaveBytes(e, "FSendDatas", "Data", ACmd.FSendDatas);
  SetBool(e, "FReqDataIsReady", ACmd.FReqDataIsReady);
  SetInt(e, "FExpectedDataDLC", static_cast<int64_t>(ACmd.FExpectedDatas.size()));
  SaveBytes(e, "FExpectedDatas", "Data", ACmd.FExpectedDatas);
  SetInt(e, "FExpectedDataMaskDLC", static_cast<int64_t>(ACmd.FExpectedDatasMask.size()));
  // The mask bytes are named DataMask0, DataMask1, …, unlike the Data prefix of the other two
  // arrays.
  SaveBytes(e, "FExpectedDatasMask", "DataMask", ACmd.FExpectedDatasMask);
  SetBool(e, "FResDataIsReady", ACmd.FResDataIsReady);
  SetBool(e, "FHasResponse", ACmd.FHasResponse);
}

// Both ready flags are required, while FHasResponse defaults to true when absent. A length of 0
// leaves its vector empty without needing its byte element.
void LoadSingleCMD(TSingleCMD& ACmd, const pugi::xml_node& AElement) {
  ACmd.FSendDatas = LoadBytes(AElement, "FSendCommandDLC", "FSendDatas", "Data");
  ACmd.FReqDataIsReady = ReqBool(AElement, "FReqDataIsReady");
  ACmd.FExpectedDatas = LoadBytes(AElement, "FExpectedDataDLC", "FExpectedDatas", "Data");
  ACmd.FExpectedDatasMask =
      LoadBytes(AElement, "FExpectedDataMaskDLC", "FExpectedDatasMask", "DataMask");
  ACmd.FResDataIsReady = ReqBool(AElement, "FResDataIsReady");
  ACmd.FHasResponse = GetBool(AElement, "FHasResponse", true);
}
