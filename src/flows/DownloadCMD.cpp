/*
 * Holds the download settings of a flow step and the parsed blocks of its data file. SyncConfig
 * copies a configured service's download settings into the step, loads the service's data file
 * through SetHexFilePath and then applies the per-block valid flags. LoadData and SaveData move
 * the same settings between the step's TDownloadCMD0 element and the object through the Fields
 * table. SetHexFilePath reads the parse options (block maps, bin start address, extract type, CRC
 * records) from the members, so both SyncConfig and LoadData set them before the file is opened.
 */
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

// Every member goes back to its default before the module is set, and the block list is created
// empty so that later calls can dereference it; FreeData leaves it null.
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
  // Only the file-name parts are compared, so a service naming "dir/a.hex" matches a step naming
  // "a.hex"; the walk covers every service type and sub-service.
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

// The service's download settings and the step fields that take them.
const std::vector<std::pair<std::string, std::string>> kFromService = {
    {"FMaxDataFileBlock", "FMaxDataFileBlock"},
    {"FBinStartAddr", "FBinStartAddr"},
    {"FBinExtractType", "FBinExtractType"},
    {"FRequstDataFormatID", "FRequstDataFormatID"},
    {"FTransferBlockCheckType", "FTransferBlockCheckType"},
    {"FUserDefinedTransferExit", "FUserDefinedTransferExit"},
    {"FEnableEraseBlock", "FEnableEraseBlock"},
    {"FEraseRoutineID", "FEraseRoutineID"},
    {"FEnableParaLength", "FEnableParaLength"},
    {"FRoutineControlExpectedResponse", "FExpectedResponseString"},
    {"FEnableBlockChecksum", "FEnableBlockChecksum"},
    {"FExpectedChecksumResponseString", "FExpectedChecksumResponseString"},
    {"FBlockCheckSumID", "FBlockCheckSumID"},
    {"EnableParaLength_Chk", "FEnableParaLength_Chk"},
    {"FUserDefMaxNumOfBlockLength", "FUserDefMaxNumOfBlockLength"},
    {"FUserDefMaxNumOfBlockLengthValue", "FUserDefMaxNumOfBlockLengthValue"},
};
// These are header settings of the service, so they are read through TBasicServiceCom::Fields
// rather than DownloadFields; the step stores FByteOrderOfChecksum under FBlockChecksumByteOrder.
const std::vector<std::pair<std::string, std::string>> kFromServiceHeader = {
    {"FBlockAndFileUseDiffrentChecksum", "FBlockAndFileUseDiffrentChecksum"},
    {"FByteOrderOfChecksum", "FBlockChecksumByteOrder"},
    {"FLengthOfMemoryAddress", "FLengthOfMemoryAddress"},
    {"FLengthOfMemorySize", "FLengthOfMemorySize"},
};

}  // namespace

// Returns HEX_LOAD_OK or a HEX_LOAD_ error code, with the message in FLoadError. On any failure
// the step keeps an empty block list, but FhexFilePath still becomes APath.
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
  // A blank path still goes through LoadHexDataList with the old name, but whatever it loads is
  // discarded, and the result stays HEX_LOAD_OK.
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
      // The probe is parsed without the CRC options. If it succeeds, the earlier load still
      // failed, so HEX_LOAD_CHECKSUM_ALGORITHM is reported instead of OK.
      if (result == HEX_LOAD_OK) result = HEX_LOAD_CHECKSUM_ALGORITHM;
      FLoadError = path + ": " + vLang.GetLang(HexLoadMessage(result)) +
                   (why.empty() ? std::string() : " (" + why + ")");
    }
    // A failed load leaves no partial blocks behind.
    list = std::make_unique<THexDataBlockList>();
  }
  FHexFileBlockList = std::move(list);
  // The name is kept even after a failure, so a later SyncConfig with the same name and no AReload
  // does not load the file again.
  FhexFilePath = APath;
  return result;
}

// LoadHexDataList is not called here, so no old name is handed to the loader as SetHexFilePath("")
// would do.
void TDownloadCMD::ResetHistoryHexFileWithoutDeleteFile() {
  FhexFilePath.clear();
  FHexFileBlockList = std::make_unique<THexDataBlockList>();
}

// The text is always stored, but flags change only when the count of comma-separated parts equals
// the block count. For example, "1, 0,1" with three blocks gives valid, invalid, valid. Any
// trimmed entry other than "0" counts as valid, and two parts against three blocks change nothing.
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
  // The options that shape the parsed blocks are taken before the file is loaded.
  CopyFieldsAcross(TBasicServiceCom::DownloadFields(), AService, Fields(), *this, kFromService);
  CopyFieldsAcross(TBasicServiceCom::Fields(), AService, Fields(), *this, kFromServiceHeader);
  FBlockMapList = AService.FBlockMapList;
  FCRCPara = AService.FCrcPara;
  FFileCrcPara = AService.FFileCrcPara;
  // The file is parsed again when forced, when there is no block list, or when the service names
  // another file. Otherwise the newly copied block maps are only applied to the existing blocks.
  if (AReload || !FHexFileBlockList || FhexFilePath != AService.FHexFileName) {
    SetHexFilePath(AService.FHexFileName);
  } else {
    FHexFileBlockList->SyncMapInfo(FBlockMapList);
  }
  // This runs on both paths, after the blocks are final and before the valid flags are set.
  FHexFileBlockList->PrepareForDownload();
  SetDataValidList(AService.FDataValidList);
  // These two flags are not taken from the service; every sync turns them off.
  FReInitialChecksumValue = false;
  FFinalizeChecksumValue = false;
}

const TFieldTable<TDownloadCMD>& TDownloadCMD::Fields() {
  using R = TDownloadCMD;
  // A single table, built once, serves saving, loading and copying. Its names are the XML
  // attribute names, and the ranges limit loaded values; for example, FEnableEraseBlock is kept
  // within 0 to 2.
  static const TFieldTable<R> table({
      FieldText("hexFilepath", &R::FhexFilePath, ""),
      FieldInt("FRequstDataFormatID", &R::FRequstDataFormatID, 0),
      FieldInt("FTransferBlockCheckType", &R::FTransferBlockCheckType, 0),
      FieldBool("FReInitialChecksumValue", &R::FReInitialChecksumValue, false),
      FieldBool("FFinalizeChecksumValue", &R::FFinalizeChecksumValue, false),
      FieldInt("FBinStartAddr", &R::FBinStartAddr, 0),
      FieldInt("FBinExtractType", &R::FBinExtractType, 0),
      FieldText("FUserDefinedTransferExit", &R::FUserDefinedTransferExit, "37"),
      // Erase before download: 0 no, 1 once for all blocks, 2 per block.
      FieldInt("FEnableEraseBlock", &R::FEnableEraseBlock, 0, 0, 2),
      FieldInt("FEraseRoutineID", &R::FEraseRoutineID, 0xFF00),
      FieldBool("FEnableParaLength", &R::FEnableParaLength, true),
      FieldText("FExpectedResponseString", &R::FExpectedResponseString, ""),
      FieldInt("FEnableBlockChecksum", &R::FEnableBlockChecksum, 0),
      FieldInt("FBlockChecksumByteOrder", &R::FByteOrderOfChecksum, T_Motorola, T_Intel,
               T_Motorola),
      FieldInt("FBlockCheckSumID", &R::FBlockCheckSumID, 0x0202),
      FieldBool("FEnableParaLength_Chk", &R::FEnableParaLength_Chk, false),
      FieldText("FExpectedChecksumResponseString", &R::FExpectedChecksumResponseString, ""),
      FieldBool("FUserDefMaxNumOfBlockLength", &R::FUserDefMaxNumOfBlockLength, false),
      FieldBool("FBlockAndFileUseDiffrentChecksum", &R::FBlockAndFileUseDiffrentChecksum, false),
      // A block carries the service identifier, the sequence counter and at
      // least one byte, and is one message.
      FieldInt("FUserDefMaxNumOfBlockLengthValue", &R::FUserDefMaxNumOfBlockLengthValue,
               kDefaultMaxNumOfBlockLength, 3, kMaxMessageBytes),
      // Half-bytes of the addressAndLengthFormatIdentifier.
      FieldInt("FLengthOfMemoryAddress", &R::FLengthOfMemoryAddress, 4, 1, 15),
      FieldInt("FLengthOfMemorySize", &R::FLengthOfMemorySize, 4, 1, 15),
      FieldText("FDataValidList", &R::FdataValidList, ""),
      FieldInt("FMaxDataFileBlock", &R::FMaxDataFileBlock, -1, -1,
               std::numeric_limits<int32_t>::max()),
      BlockMapListField(&R::FBlockMapList),
  });
  return table;
}

void TDownloadCMD::SaveData(pugi::xml_document& ADoc, pugi::xml_node AStep) const {
  // Both CRC records go into the same TDownloadCMD0 element, the file CRC under the prefix
  // FileCRC, ahead of the step's own attributes.
  pugi::xml_node e = Child(AStep, "TDownloadCMD0");
  FCRCPara.SaveData(ADoc, e, "");
  FFileCrcPara.SaveData(ADoc, e, "FileCRC");
  Fields().SaveXml(*this, e, kXmlFlagsCapital);
}

void TDownloadCMD::LoadData(const pugi::xml_node& AElement) {
  // A step whose download was never configured has an element without
  // attributes: it keeps its settings.
  const std::string directory = GetDiagnosticConfigurationDirectory(FModuleIndex);
  // Only the block limit, block maps, bin start address and extract type go back to their defaults
  // here, and the CRC records are still read. No data file is opened, so the block list stays as
  // it was.
  if (AElement.first_attribute().empty()) {
    FMaxDataFileBlock = -1;
    FBlockMapList.clear();
    FBinStartAddr = 0;
    FBinExtractType = 0;
    FCRCPara.LoadData(AElement, directory, "");
    FFileCrcPara.LoadData(AElement, directory, "FileCRC");
    return;
  }
  // Absent attributes read as the defaults; the data file is opened once its
  // options are read.
  const std::string previousFile = FhexFilePath;
  LoadStepFields(Fields(), *this, AElement, TAbsentKey::UseDefault,
                 {"FReInitialChecksumValue", "FFinalizeChecksumValue"});
  FCRCPara.LoadData(AElement, directory, "");
  FFileCrcPara.LoadData(AElement, directory, "FileCRC");
  const std::string hexFile = FhexFilePath;
  FhexFilePath = previousFile;
  // A data file that cannot be loaded aborts the step's load; the caller adds the step to the
  // message.
  if (SetHexFilePath(hexFile) != HEX_LOAD_OK) {
    throw TFlowLoadError("data file: " + FLoadError);
  }
  // The valid flags can only be applied once the blocks of the new file exist.
  SetDataValidList(FdataValidList);
}
