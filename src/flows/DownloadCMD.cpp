#include "flows/DownloadCMD.h"

#include <filesystem>
#include <limits>

#include "flash/HexDataList.h"
#include "flows/FlowXml.h"
#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "host/TextNumbers.h"
#include "host/Ulomformatdef.h"
#include "services/UDSDataManage.h"

using namespace flowxml;
namespace fs = std::filesystem;

void TDownloadCMD::iniData(int32_t AModuleIndex) {
  *this = TDownloadCMD();
  FModuleIndex = AModuleIndex;
  FHexFileBlockList = std::make_unique<THexDataBlockList>();
}

void TDownloadCMD::FreeData() {
  FHexFileBlockList.reset();
  FBlockMapList.clear();
}

namespace {

// True when a configured service of the module names the stored data file AName:
// the file is then still in use and must not be released with a step's old name.
bool DataFileUsedByService(int32_t AModuleIndex, const std::string& AName) {
  bool used = false;
  WithUDSDataModule(AModuleIndex, [&](TUDSDataManage& AManager) {
    for (const auto& type : AManager.AllServices()) {
      for (const auto& service : type->GetSubServiceList()) {
        const TBasicServiceCom* b = service ? service->FBasicService.get() : nullptr;
        if (b != nullptr && !b->FHexFileName.empty() &&
            fs::path(b->FHexFileName).filename() == fs::path(AName).filename()) {
          used = true;
        }
      }
    }
  });
  return used;
}

// A length of the step record: absent gives ADefault; outside [AMin, AMax] the
// step is refused.
int32_t GetLength(const pugi::xml_node& AElement, const char* AName, int32_t ADefault, int32_t AMin,
                  int32_t AMax) {
  const int64_t v = GetInt(AElement, AName, ADefault);
  if (v < AMin || v > AMax) {
    throw TFlowLoadError(std::string("element ") + AElement.name() + ", attribute " + AName + ": " +
                         std::to_string(v) + " is out of range [" + std::to_string(AMin) + ", " +
                         std::to_string(AMax) + "]");
  }
  return static_cast<int32_t>(v);
}

}  // namespace

int32_t TDownloadCMD::SetHexFilePath(const std::string& APath) {
  FLoadError.clear();
  THexDataListLoad options;
  options.FBlockCrc = &FCRCPara;
  options.FFileCrc = &FFileCrcPara;
  options.FDifferentCrc = FBlockAndFileUseDiffrentChecksum;
  options.FRegisterVars = false;
  options.FBinExtractType = FBinExtractType;
  options.FBinStartAddr = FBinStartAddr;
  options.FMaxBlock = FMaxDataFileBlock;
  options.FMaps = FBlockMapList.empty() ? nullptr : &FBlockMapList;
  // The stored copy of the previous file is released when the name changes,
  // unless a configured service of the module still uses it.
  const std::string old = FhexFilePath.empty() || DataFileUsedByService(FModuleIndex, FhexFilePath)
                              ? std::string()
                              : FhexFilePath;
  auto list = std::make_unique<THexDataBlockList>();
  int32_t result = HEX_LOAD_OK;
  if (TrimText(APath).empty()) {
    LoadHexDataList(FModuleIndex, APath, old, *list, options);
    list = std::make_unique<THexDataBlockList>();
  } else if (!LoadHexDataList(FModuleIndex, APath, old, *list, options)) {
    const std::string path = GetHexFileObSolutePath(FModuleIndex, APath);
    THexDataFileParser* parser = LomHost() != nullptr ? LomHost()->HexDataFileParser() : nullptr;
    if (path.empty()) {
      result = HEX_LOAD_CANNOT_OPEN;
      FLoadError = APath + ": " + vLang.GetLang("no such data file in the module directory") + " " +
                   GetDiagnosticConfigurationDirectory(FModuleIndex);
    } else if (parser == nullptr) {
      result = HEX_LOAD_CANNOT_OPEN;
      FLoadError = vLang.GetLang("the host has no data-file parser");
    } else {
      // The loader logged the cause; parse once more to name it in the result.
      THexDataBlockList probe;
      THexLoadOptions o;
      o.FMaps = options.FMaps;
      o.FMaxBlockSize = options.FMaxBlock;
      o.FDirectory = GetDiagnosticConfigurationDirectory(FModuleIndex);
      o.FBinStartAddr = FBinStartAddr;
      o.FBinExtractType = FBinExtractType;
      std::string why;
      result = parser->LoadHexDataBlockList(path, probe, o, &why);
      if (result == HEX_LOAD_OK) result = HEX_LOAD_CHECKSUM_ALGORITHM;
      FLoadError = path + ": " + vLang.GetLang(HexLoadMessage(result)) +
                   (why.empty() ? std::string() : " (" + why + ")");
    }
    list = std::make_unique<THexDataBlockList>();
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

void TDownloadCMD::SyncConfig(TBasicServiceCom& AService, bool AReload) {
  // The service's data-file fields change under this lock when its file is replaced.
  std::lock_guard<std::recursive_mutex> lock(AService.FDataFileLock);
  FMaxDataFileBlock = AService.FMaxDataFileBlock;
  FBlockMapList = AService.FBlockMapList;
  FCRCPara = AService.FCrcPara;
  FFileCrcPara = AService.FFileCrcPara;
  FBinStartAddr = AService.FBinStartAddr;
  FBinExtractType = AService.FBinExtractType;
  FBlockAndFileUseDiffrentChecksum = AService.FBlockAndFileUseDiffrentChecksum;
  if (AReload || !FHexFileBlockList || FhexFilePath != AService.FHexFileName) {
    SetHexFilePath(AService.FHexFileName);
  } else {
    FHexFileBlockList->SyncMapInfo(FBlockMapList);
  }
  FHexFileBlockList->PrepareForDownload();
  SetDataValidList(AService.FDataValidList);
  FRequstDataFormatID = AService.FRequstDataFormatID;
  FTransferBlockCheckType = AService.FTransferBlockCheckType;
  FUserDefinedTransferExit = AService.FUserDefinedTransferExit;
  FEnableEraseBlock = AService.FEnableEraseBlock;
  FEraseRoutineID = AService.FEraseRoutineID;
  FEnableParaLength = AService.FEnableParaLength;
  FExpectedResponseString = AService.FRoutineControlExpectedResponse;
  FEnableBlockChecksum = AService.FEnableBlockChecksum;
  FByteOrderOfChecksum = AService.FByteOrderOfChecksum;
  FExpectedChecksumResponseString = AService.FExpectedChecksumResponseString;
  FBlockCheckSumID = AService.FBlockCheckSumID;
  FEnableParaLength_Chk = AService.FEnableParaLength_Chk;
  FUserDefMaxNumOfBlockLength = AService.FUserDefMaxNumOfBlockLength;
  FUserDefMaxNumOfBlockLengthValue = AService.FUserDefMaxNumOfBlockLengthValue;
  FLengthOfMemoryAddress = AService.FLengthOfMemoryAddress;
  FLengthOfMemorySize = AService.FLengthOfMemorySize;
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
  FMaxDataFileBlock =
      GetLength(AElement, "FMaxDataFileBlock", -1, -1, std::numeric_limits<int32_t>::max());
  if (const pugi::xml_attribute maps = AElement.attribute("FBlockMapList")) {
    if (!GetBlockMapListFromString(maps.value(), FBlockMapList) && maps.value()[0] != '\0') {
      throw TFlowLoadError(std::string("element TDownloadCMD0, attribute FBlockMapList: '") +
                           maps.value() + "' is not a block map list");
    }
  } else {
    FBlockMapList.clear();
  }
  const std::string directory = GetDiagnosticConfigurationDirectory(FModuleIndex);
  FCRCPara.LoadData(AElement, directory, "");
  FFileCrcPara.LoadData(AElement, directory, "FileCRC");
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
  // Half-bytes of the addressAndLengthFormatIdentifier; a block is one message.
  FLengthOfMemoryAddress = GetLength(AElement, "FLengthOfMemoryAddress", 4, 1, 15);
  FLengthOfMemorySize = GetLength(AElement, "FLengthOfMemorySize", 4, 1, 15);
  FUserDefMaxNumOfBlockLengthValue = GetLength(AElement, "FUserDefMaxNumOfBlockLengthValue",
                                               kDefaultMaxNumOfBlockLength, 3, kMaxMessageBytes);
}
