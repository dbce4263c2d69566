// The download command of a flow step: the data file to flash with its parsed
// blocks and checksum algorithms, and every parameter of the download sequence
// (erase, request download, transfer exit, block checksum routine).
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/FieldTable.h"
#include "host/HexData.h"
#include "services/Parameters.h"

// Transfer-exit kinds (FTransferBlockCheckType).
enum TTransferExitType : int32_t {
  EXIT_NO_CHECK = 0,          // "No Check($37)"
  EXIT_CHECK_IN_ECU = 1,      // "Block Check In ECU($37 + Block Checksum)"
  EXIT_USER_DEFINE = 2,       // "User Define"
  EXIT_CHECK_ON_PC = 3,       // "Block Check On PC($77 + Block Checksum)"
};

class TBasicServiceCom;  // services/ServiceCom.h

class TDownloadCMD {
 public:
  std::string FhexFilePath;
  std::unique_ptr<THexDataBlockList> FHexFileBlockList;
  std::string FdataValidList;
  int32_t FModuleIndex = 0;
  TCRC_Table_TypeDef FCRCPara;
  TCRC_Table_TypeDef FFileCrcPara;
  uint32_t FBinStartAddr = 0;
  int32_t FBinExtractType = 0;
  int32_t FTransferBlockCheckType = 0;
  std::string FUserDefinedTransferExit = "37";
  uint8_t FRequstDataFormatID = 0;
  int32_t FEnableEraseBlock = 0;
  uint16_t FEraseRoutineID = 0xFF00;
  bool FEnableParaLength = true;
  std::string FExpectedResponseString;
  int32_t FEnableBlockChecksum = 0;
  uint16_t FBlockCheckSumID = 0x0202;
  bool FEnableParaLength_Chk = false;
  TBYTEORDER FByteOrderOfChecksum = T_Motorola;
  std::string FExpectedChecksumResponseString;
  bool FReInitialChecksumValue = false;
  bool FFinalizeChecksumValue = false;
  std::vector<uint8_t> FBlockCheckSumValue;
  bool FUserDefMaxNumOfBlockLength = false;
  int32_t FUserDefMaxNumOfBlockLengthValue = kDefaultMaxNumOfBlockLength;
  bool FBlockAndFileUseDiffrentChecksum = false;
  int32_t FLengthOfMemoryAddress = 4;
  int32_t FLengthOfMemorySize = 4;
  // Largest block taken from the data file: a longer block is split; -1 or 0 = no limit.
  int32_t FMaxDataFileBlock = -1;
  TBlockMapList FBlockMapList;

  // Cause of the last failed data-file load ("" after a good one).
  std::string FLoadError;

  void iniData(int32_t AModuleIndex);
  void FreeData();

  // Loads the stored data file APath of the module directory (only its last
  // component counts) into a new block list with the current checksum, map, block
  // size and raw-image settings; the stored copy of the previous name is released
  // when the name changes and no configured service uses it. 0, or a data-file
  // result (HEX_LOAD_*) with the cause in FLoadError; the block list is then empty.
  int32_t SetHexFilePath(const std::string& APath);
  const std::string& GetHexFilePath() const { return FhexFilePath; }
  void ResetHistoryHexFileWithoutDeleteFile();
  // Per-block valid flags from "1,0,1"; applied only when the count matches.
  void SetDataValidList(const std::string& AText);
  // True when blocks are loaded.
  bool HasData() const { return FHexFileBlockList && !FHexFileBlockList->Empty(); }

  // Takes the download settings of a configured download service. With AReload,
  // or when the service names another data file, the file is loaded anew;
  // otherwise the service's address maps are applied to the loaded blocks.
  void SyncConfig(TBasicServiceCom& AService, bool AReload);

  // The stored fields of the step's download element, in the order of the
  // flow file (its checksum records come first, outside the table).
  static const TFieldTable<TDownloadCMD>& Fields();

  void SaveData(pugi::xml_document& ADoc, pugi::xml_node AStep) const;
  // Throws TFlowLoadError on a missing required attribute or a data file that
  // cannot be loaded.
  void LoadData(const pugi::xml_node& AElement);
};
