#include "flows/DownloadCMD.h"

#include <filesystem>

#include "flows/FlowXml.h"
#include "host/HostServices.h"
#include "host/Ulomformatdef.h"

using namespace flowxml;
namespace fs = std::filesystem;

void TDownloadCMD::iniData(int32_t AModuleIndex) {
  const std::string base = FBaseDirectory;
  *this = TDownloadCMD();
  FModuleIndex = AModuleIndex;
  FBaseDirectory = base;
  FHexFileBlockList = std::make_unique<THexDataBlockList>();
}

void TDownloadCMD::FreeData() {
  FHexFileBlockList.reset();
  FBlockMapList.clear();
}

int32_t TDownloadCMD::SetHexFilePath(const std::string& APath) {
  FLoadError.clear();
  auto list = std::make_unique<THexDataBlockList>();
  int32_t result = HEX_LOAD_OK;
  if (!APath.empty()) {
    THexDataFileParser* parser = LomHost() != nullptr ? LomHost()->HexDataFileParser() : nullptr;
    if (parser == nullptr) {
      FLoadError = "the host has no data-file parser";
      result = HEX_LOAD_CANNOT_OPEN;
    } else {
      THexLoadOptions options;
      options.FMaps = FBlockMapList.empty() ? nullptr : &FBlockMapList;
      options.FDirectory = FBaseDirectory;
      options.FBinStartAddr = FBinStartAddr;
      options.FBinExtractType = FBinExtractType;
      result = parser->LoadHexDataBlockList(APath, *list, options, &FLoadError);
      if (result == HEX_LOAD_OK && FMaxDataFileBlock >= 0 &&
          list->Count() > static_cast<size_t>(FMaxDataFileBlock)) {
        result = HEX_LOAD_TOO_MANY_BLOCKS;
        FLoadError = APath + ": " + std::to_string(list->Count()) + " blocks, at most " +
                     std::to_string(FMaxDataFileBlock) + " allowed";
      }
      if (result == HEX_LOAD_OK && !UpdateHexDataBlockListCheckSum(*list, FCRCPara, FFileCrcPara,
                                                                   FBlockAndFileUseDiffrentChecksum,
                                                                   FBaseDirectory, &FLoadError)) {
        result = HEX_LOAD_CHECKSUM_ALGORITHM;
      }
      if (result != HEX_LOAD_OK) {
        if (FLoadError.empty()) FLoadError = APath + ": " + HexLoadMessage(result);
        list->Clear();
      }
    }
  }
  FHexFileBlockList = std::move(list);
  FhexFilePath = APath;
  return result;
}

void TDownloadCMD::ResetHistoryHexFileWithoutDeleteFile() {
  FhexFilePath.clear();
  FHexFileBlockList = std::make_unique<THexDataBlockList>();
}

void TDownloadCMD::SetDataValidList(const std::string& AText) {
  FdataValidList = AText;
  if (!FHexFileBlockList || AText.empty()) return;
  const std::vector<std::string> parts = SplitString(AText, ",");
  if (parts.size() != FHexFileBlockList->Count()) return;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    p.erase(0, p.find_first_not_of(' '));
    p.erase(p.find_last_not_of(' ') + 1);
    FHexFileBlockList->FBlocks[i].FValid = p != "0";
  }
}

void TDownloadCMD::SyncConfig(const TDownloadConfig& AConfig, bool AReload) {
  FMaxDataFileBlock = AConfig.FMaxDataFileBlock;
  FBlockMapList = AConfig.FBlockMapList;
  FCRCPara = AConfig.FCRCPara;
  FFileCrcPara = AConfig.FFileCrcPara;
  FBinStartAddr = AConfig.FBinStartAddr;
  FBinExtractType = AConfig.FBinExtractType;
  if (AReload || !FHexFileBlockList) {
    SetHexFilePath(AConfig.FHexFilePath);
  } else {
    FHexFileBlockList->SyncMapInfo(FBlockMapList);
  }
  FHexFileBlockList->PrepareForDownload();
  SetDataValidList(AConfig.FDataValidList);
  FRequstDataFormatID = AConfig.FRequstDataFormatID;
  FTransferBlockCheckType = AConfig.FTransferBlockCheckType;
  FUserDefinedTransferExit = AConfig.FUserDefinedTransferExit;
  FEnableEraseBlock = AConfig.FEnableEraseBlock;
  FEraseRoutineID = AConfig.FEraseRoutineID;
  FEnableParaLength = AConfig.FEnableParaLength;
  FExpectedResponseString = AConfig.FEraseExpectedResponse;
  FEnableBlockChecksum = AConfig.FEnableBlockChecksum;
  FByteOrderOfChecksum = AConfig.FByteOrderOfChecksum;
  FExpectedChecksumResponseString = AConfig.FExpectedChecksumResponseString;
  FBlockCheckSumID = AConfig.FBlockCheckSumID;
  FEnableParaLength_Chk = AConfig.FEnableParaLength_Chk;
  FUserDefMaxNumOfBlockLength = AConfig.FUserDefMaxNumOfBlockLength;
  FBlockAndFileUseDiffrentChecksum = AConfig.FBlockAndFileUseDiffrentChecksum;
  FUserDefMaxNumOfBlockLengthValue = AConfig.FUserDefMaxNumOfBlockLengthValue;
  FLengthOfMemoryAddress = AConfig.FLengthOfMemoryAddress;
  FLengthOfMemorySize = AConfig.FLengthOfMemorySize;
  FReInitialChecksumValue = false;
  FFinalizeChecksumValue = false;
}

void TDownloadCMD::SaveData(pugi::xml_document& ADoc, pugi::xml_node AStep) const {
  pugi::xml_node e = Child(AStep, "TDownloadCMD0");
  FCRCPara.SaveData(ADoc, e, "");
  FFileCrcPara.SaveData(ADoc, e, "FileCRC");
  SetStr(e, "hexFilepath", FhexFilePath);
  SetInt(e, "FRequstDataFormatID", FRequstDataFormatID);
  SetInt(e, "FTransferBlockCheckType", FTransferBlockCheckType);
  SetBool(e, "FReInitialChecksumValue", FReInitialChecksumValue);
  SetBool(e, "FFinalizeChecksumValue", FFinalizeChecksumValue);
  SetUInt(e, "FBinStartAddr", FBinStartAddr);
  SetInt(e, "FBinExtractType", FBinExtractType);
  SetStr(e, "FUserDefinedTransferExit", FUserDefinedTransferExit);
  SetInt(e, "FEnableEraseBlock", FEnableEraseBlock);
  SetInt(e, "FEraseRoutineID", FEraseRoutineID);
  SetBool(e, "FEnableParaLength", FEnableParaLength);
  SetStr(e, "FExpectedResponseString", FExpectedResponseString);
  SetInt(e, "FEnableBlockChecksum", FEnableBlockChecksum);
  SetInt(e, "FBlockChecksumByteOrder", FByteOrderOfChecksum);
  SetInt(e, "FBlockCheckSumID", FBlockCheckSumID);
  SetBool(e, "FEnableParaLength_Chk", FEnableParaLength_Chk);
  SetStr(e, "FExpectedChecksumResponseString", FExpectedChecksumResponseString);
  SetBool(e, "FUserDefMaxNumOfBlockLength", FUserDefMaxNumOfBlockLength);
  SetBool(e, "FBlockAndFileUseDiffrentChecksum", FBlockAndFileUseDiffrentChecksum);
  SetInt(e, "FUserDefMaxNumOfBlockLengthValue", FUserDefMaxNumOfBlockLengthValue);
  SetInt(e, "FLengthOfMemoryAddress", FLengthOfMemoryAddress);
  SetInt(e, "FLengthOfMemorySize", FLengthOfMemorySize);
  SetStr(e, "FDataValidList", FdataValidList);
  SetInt(e, "FMaxDataFileBlock", FMaxDataFileBlock);
  SetStr(e, "FBlockMapList", ConvertBlockMapListToString(FBlockMapList));
}

void TDownloadCMD::LoadData(const pugi::xml_node& AElement) {
  FMaxDataFileBlock = static_cast<int32_t>(GetInt(AElement, "FMaxDataFileBlock", -1));
  if (const pugi::xml_attribute maps = AElement.attribute("FBlockMapList")) {
    if (!GetBlockMapListFromString(maps.value(), FBlockMapList) && maps.value()[0] != '\0') {
      throw TFlowLoadError(std::string("element TDownloadCMD0, attribute FBlockMapList: '") +
                           maps.value() + "' is not a block map list");
    }
  } else {
    FBlockMapList.clear();
  }
  FCRCPara.LoadData(AElement, FBaseDirectory, "");
  FFileCrcPara.LoadData(AElement, FBaseDirectory, "FileCRC");
  FBinStartAddr = static_cast<uint32_t>(GetInt(AElement, "FBinStartAddr", 0));
  FBinExtractType = static_cast<int32_t>(GetInt(AElement, "FBinExtractType", 0));
  if (AElement.first_attribute().empty()) return;
  FBlockAndFileUseDiffrentChecksum = GetBool(AElement, "FBlockAndFileUseDiffrentChecksum", false);
  if (SetHexFilePath(GetStr(AElement, "hexFilepath", "")) != HEX_LOAD_OK) {
    throw TFlowLoadError("data file: " + FLoadError);
  }
  SetDataValidList(GetStr(AElement, "FDataValidList", ""));
  FTransferBlockCheckType = static_cast<int32_t>(GetInt(AElement, "FTransferBlockCheckType", 0));
  FRequstDataFormatID = static_cast<uint8_t>(GetInt(AElement, "FRequstDataFormatID", 0));
  FUserDefinedTransferExit = GetStr(AElement, "FUserDefinedTransferExit", "37");
  FEnableEraseBlock = static_cast<int32_t>(GetInt(AElement, "FEnableEraseBlock", 0));
  FEraseRoutineID = static_cast<uint16_t>(GetInt(AElement, "FEraseRoutineID", 0xFF00));
  FEnableParaLength = GetBool(AElement, "FEnableParaLength", true);
  FExpectedResponseString = GetStr(AElement, "FExpectedResponseString", "");
  FEnableBlockChecksum = static_cast<int32_t>(GetInt(AElement, "FEnableBlockChecksum", 0));
  FBlockCheckSumID = static_cast<uint16_t>(GetInt(AElement, "FBlockCheckSumID", 0x0202));
  FEnableParaLength_Chk = GetBool(AElement, "FEnableParaLength_Chk", false);
  FByteOrderOfChecksum =
      GetInt(AElement, "FBlockChecksumByteOrder", 1) == 0 ? T_Intel : T_Motorola;
  FExpectedChecksumResponseString = GetStr(AElement, "FExpectedChecksumResponseString", "");
  FReInitialChecksumValue = ReqBool(AElement, "FReInitialChecksumValue");
  FFinalizeChecksumValue = ReqBool(AElement, "FFinalizeChecksumValue");
  FUserDefMaxNumOfBlockLength = GetBool(AElement, "FUserDefMaxNumOfBlockLength", false);
  FLengthOfMemoryAddress = static_cast<int32_t>(GetInt(AElement, "FLengthOfMemoryAddress", 4));
  FLengthOfMemorySize = static_cast<int32_t>(GetInt(AElement, "FLengthOfMemorySize", 4));
  FUserDefMaxNumOfBlockLengthValue =
      static_cast<int32_t>(GetInt(AElement, "FUserDefMaxNumOfBlockLengthValue", 514));
}
