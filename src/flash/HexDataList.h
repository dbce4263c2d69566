// Data files of a diagnostic module: a flash data file imported into the module
// directory is parsed into its block list, checksummed, and published as system
// variables of the module ("<B>:StartAddress", "<B>:DataLength", "<B>:CheckSum" and
// per block "<B>:CheckSum[Block]<i>", "<B>:StartAddress[Block]<i>",
// "<B>:DataLength[Block]<i>", where B is the stored file name without ".lombinary").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/HexCrc.h"
#include "host/HexData.h"

// Extension of the data files stored in a module directory.
inline constexpr const char* kStoredDataFileExtension = ".lombinary";

// AName without its ".lombinary" extension (any case), else AName unchanged: the
// base name of the file's system variables.
std::string FormatBinaryFileName(const std::string& AName);

// The module directory + AName when that file exists, else "". Only the last
// component of AName is used.
std::string GetHexFileObSolutePath(int32_t AModule, const std::string& AName);

// Parses ASource (a raw image at ABinStartAddr with ABinExtractType) and stores its
// blocks in the module directory as "[<prefix>_]<name>.lombinary"; ATarget gets the
// stored path. Failures are logged with ALocation in front and give false.
bool ImportHexDataFile(int32_t AModule, const std::string& APrefix, const std::string& ASource,
                       std::string& ATarget, uint32_t ABinStartAddr, int32_t ABinExtractType,
                       const std::string& ALocation = "");

// Everything LoadHexDataList needs besides the module and the names.
struct THexDataListLoad {
  const TCRC_Table_TypeDef* FBlockCrc = nullptr;  // required
  const TCRC_Table_TypeDef* FFileCrc = nullptr;   // used when FDifferentCrc; null = FBlockCrc
  bool FDifferentCrc = false;
  bool FRegisterVars = true;
  int32_t FBinExtractType = BIN_EXTRACT_DEFAULT;
  uint32_t FBinStartAddr = 0;
  int64_t FMaxBlock = -1;  // blocks longer than this are split; -1 = no limit
  const TBlockMapList* FMaps = nullptr;
};

// Called after a data file of a module was loaded under a new name with its
// variables published, with every variable name that changed (old, new); the
// service model registers it so that the module's services follow the names.
using TDataFileVarRenames = std::vector<std::pair<std::string, std::string>>;
using TDataFileVarRenamedHook = void (*)(int32_t AModule, const TDataFileVarRenames& ARenames);
// Installs the hook; returns true, so that a registration can be an initializer.
bool RegisterDataFileVarRenamedHook(TDataFileVarRenamedHook AHook);

// Loads the stored data file ANewName of the module into AList (which is replaced
// by a new list in every case). When AOldName is set and differs, the old file's
// variables are removed (with FRegisterVars) and the old stored file is deleted.
// Publishes the variables, computes the checksums and, when the name changed, makes
// the module's services refer to the new file's variables. False when the file does
// not resolve or does not parse (logged).
bool LoadHexDataList(int32_t AModule, const std::string& ANewName, const std::string& AOldName,
                     THexDataBlockList& AList, const THexDataListLoad& AOptions);

// Computes the checksums of a non-empty list in the module directory and, with
// ARegister, publishes the per-block variables (last block first), removes block
// variables of higher indices left from an earlier, longer file, and publishes
// "<B>:CheckSum".
void UpdateChecksumValueAndRegisterSystemVar(int32_t AModule, const std::string& AName,
                                             THexDataBlockList& AList, bool ARegister,
                                             bool ADifferent, const TCRC_Table_TypeDef& AFileCrc,
                                             const TCRC_Table_TypeDef& ABlockCrc);

// Removes the file variables and every block's variables of AList.
void UnloadHexDataListSystemVar(int32_t AModule, const std::string& AName,
                                const THexDataBlockList& AList);

// Drops all address maps of the list's blocks.
void ClearAllMappedAddress(THexDataBlockList& AList);
