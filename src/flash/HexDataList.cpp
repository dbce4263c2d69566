// Loading the data file of a download service and publishing its system variables.
#include "flash/HexDataList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "host/TextNumbers.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwner = "Diagnostic";
// Upper bound given as the value range of each registered file variable.
constexpr double kFileVarMax = 4294967296.0;  // 2^32
constexpr const char* kDisplayHex = "0x%.2x";

// Suffixes of the variables of one file and of block i.
constexpr const char* kStartAddress = ":StartAddress";
constexpr const char* kDataLength = ":DataLength";
constexpr const char* kCheckSum = ":CheckSum";
constexpr const char* kBlockCheckSum = ":CheckSum[Block]";
constexpr const char* kBlockStartAddress = ":StartAddress[Block]";
constexpr const char* kBlockDataLength = ":DataLength[Block]";

void PublishNumber(const std::string& ACategory, const std::string& AName,
                   const std::string& AComment, uint64_t AValue) {
  auto var =
      InternalRegSystemVar(AName, ACategory, AComment, kOwner, svtUInt32, false, 0, kFileVarMax);
  // When registration yields no variable, nothing is written and no error is reported.
  if (!var) return;
  var->SetDisplayFormat(kDisplayHex);
  var->SetUInt(AValue);
}

void PublishBytes(const std::string& ACategory, const std::string& AName,
                  const std::string& AComment, const std::vector<uint8_t>& ABytes) {
  auto var = InternalRegSystemVar(AName, ACategory, AComment, kOwner, svtUInt8Array, false, 0,
                                  kFileVarMax);
  if (!var) return;
  var->SetDisplayFormat(kDisplayHex);
  var->SetUInt8Array(ABytes);
}

// Removes a stored file, clearing a read-only attribute first. False when it stays.
bool DeleteStoredFile(const std::string& APath) {
  std::error_code ec;
  // A file that does not exist counts as deleted.
  if (!fs::exists(APath, ec)) return true;
  // Owner read and write are added so that a read-only file can be removed. Any error of this step
  // is overwritten by the remove below, which alone decides the result.
  fs::permissions(APath, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
  return fs::remove(APath, ec) && !ec;
}

// Set once, while the program's static objects are initialised.
TDataFileVarRenamedHook& VarRenamedHook() {
  // One hook shared by every caller; null means nobody listens for renames.
  static TDataFileVarRenamedHook hook = nullptr;
  return hook;
}

}  // namespace

bool RegisterDataFileVarRenamedHook(TDataFileVarRenamedHook AHook) {
  // Replaces any earlier hook; only the last one registered is kept.
  VarRenamedHook() = AHook;
  return true;
}

std::string FormatBinaryFileName(const std::string& AName) {
  const std::string ext = kStoredDataFileExtension;
  // A name shorter than the extension cannot end with it.
  if (AName.size() < ext.size()) return AName;
  const std::string tail = AName.substr(AName.size() - ext.size());
  // Case-insensitive match on the tail: "App.LOMBINARY" gives "App", and "App.bin" stays
  // unchanged.
  const bool same = std::equal(tail.begin(), tail.end(), ext.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return same ? AName.substr(0, AName.size() - ext.size()) : AName;
}

std::string GetHexFileObSolutePath(int32_t AModule, const std::string& AName) {
  // A blank name resolves to "" without touching the file system.
  if (TrimText(AName).empty()) return {};
  const std::string path = GetObsoluteFilePath(AModule, AName);
  std::error_code ec;
  // Only an existing regular file counts; a directory or a file-system error gives "".
  return fs::is_regular_file(path, ec) ? path : std::string{};
}

bool ImportHexDataFile(int32_t AModule, const std::string& APrefix, const std::string& ASource,
                       std::string& ATarget, uint32_t ABinStartAddr, int32_t ABinExtractType,
                       const std::string& ALocation) {
  // The import parses without maps or block limit and writes the block list beside
  // the target before renaming it over, so a failed import keeps the earlier file.
  return LoadDataFileToInternalDiagnosticDirectory(AModule, APrefix, ASource, ATarget,
                                                   ABinStartAddr, ABinExtractType, ALocation);
}

void ClearAllMappedAddress(THexDataBlockList& AList) {
  AList.ClearAllMappedAddress();
}

void UnloadHexDataListSystemVar(int32_t AModule, const std::string& AName,
                                const THexDataBlockList& AList) {
  const std::string category = FCategoryName(AModule);
  const std::string base = FormatBinaryFileName(AName);
  // The three file-level variables go first. Then three per block index 0..Count-1 go, so block
  // variables past the list's count stay.
  for (const char* suffix : {kStartAddress, kDataLength, kCheckSum}) {
    InternalUnregSystemVar(category, base + suffix);
  }
  for (size_t i = 0; i < AList.Count(); ++i) {
    const std::string index = std::to_string(i);
    for (const char* suffix : {kBlockCheckSum, kBlockStartAddress, kBlockDataLength}) {
      InternalUnregSystemVar(category, base + suffix + index);
    }
  }
}

void UpdateChecksumValueAndRegisterSystemVar(int32_t AModule, const std::string& AName,
                                             THexDataBlockList& AList, bool ARegister,
                                             bool ADifferent, const TCRC_Table_TypeDef& AFileCrc,
                                             const TCRC_Table_TypeDef& ABlockCrc) {
  // Checksums are computed only for a list with blocks. A failure is logged, and publishing still
  // goes on with the values the list holds.
  if (!AList.Empty()) {
    std::string why;
    if (!UpdateHexDataBlockListCheckSum(AList, ABlockCrc, AFileCrc, ADifferent,
                                        GetDiagnosticConfigurationDirectory(AModule), &why)) {
      vLog(vLang.GetLang("Checksum of data file failed: ") + AName + " (" + why + ")", LVL_ERROR);
    }
  }
  if (!ARegister) return;
  const std::string category = FCategoryName(AModule);
  const std::string base = FormatBinaryFileName(AName);
  // Publishes from the last block down to block 0.
  for (size_t n = AList.Count(); n > 0; --n) {
    const THexDataBlock& block = AList.FBlocks[n - 1];
    const std::string index = std::to_string(n - 1);
    PublishBytes(category, base + kBlockCheckSum + index, "Checksum of data block",
                 block.FCheckSum);
    PublishNumber(category, base + kBlockStartAddress + index, "Start address of data block",
                  block.GetMappedAddress());
    PublishNumber(category, base + kBlockDataLength + index, "Length of data block",
                  block.GetLength());
  }
  // Block variables of an earlier, longer file under the same name. The block count
  // bounds nothing here, so the loop stops at the first index that has no variable.
  for (size_t i = AList.Count();; ++i) {
    const std::string index = std::to_string(i);
    if (!InternalUnregSystemVar(category, base + kBlockCheckSum + index)) break;
    InternalUnregSystemVar(category, base + kBlockStartAddress + index);
    InternalUnregSystemVar(category, base + kBlockDataLength + index);
  }
  // The file checksum is published after all block variables.
  PublishBytes(category, base + kCheckSum, "Checksum of data file", AList.FFileCheckSum);
}

bool LoadHexDataList(int32_t AModule, const std::string& ANewName, const std::string& AOldName,
                     THexDataBlockList& AList, const THexDataListLoad& AOptions) {
  // An empty default table is used when no block CRC is given, and the file CRC falls back to the
  // block CRC.
  TCRC_Table_TypeDef defaultCrc;
  const TCRC_Table_TypeDef& blockCrc = AOptions.FBlockCrc ? *AOptions.FBlockCrc : defaultCrc;
  const TCRC_Table_TypeDef& fileCrc = AOptions.FFileCrc ? *AOptions.FFileCrc : blockCrc;
  // A rename needs an old name that differs. Reloading under the same name deletes nothing.
  const bool renamed = !AOldName.empty() && AOldName != ANewName;
  if (renamed) {
    // Runs before AList is replaced, so the old list's block count decides which old block
    // variables are removed.
    if (AOptions.FRegisterVars) UnloadHexDataListSystemVar(AModule, AOldName, AList);
    const std::string oldPath = GetHexFileObSolutePath(AModule, AOldName);
    // A failed delete is only logged; the new file is still loaded.
    if (!oldPath.empty() && !DeleteStoredFile(oldPath)) {
      vLog(vLang.GetLang("Delete history data file failed") + ": " + oldPath, LVL_ERROR);
    }
  }

  // Cleared before the new name resolves, so an unresolvable name returns false with an empty
  // list.
  AList = THexDataBlockList{};
  const std::string path = GetHexFileObSolutePath(AModule, ANewName);
  if (path.empty()) return false;
  THostServices* host = LomHost();
  THexDataFileParser* parser = host != nullptr ? host->HexDataFileParser() : nullptr;
  THexLoadOptions options;
  options.FMaps = AOptions.FMaps;
  options.FMaxBlockSize = AOptions.FMaxBlock;
  options.FDirectory = GetDiagnosticConfigurationDirectory(AModule);
  options.FBinStartAddr = AOptions.FBinStartAddr;
  options.FBinExtractType = AOptions.FBinExtractType;
  // Reason reported when there is no parser; a parser may write its own reason over it.
  std::string why = "the host has no data-file parser";
  const int32_t r = parser != nullptr ? parser->LoadHexDataBlockList(path, AList, options, &why)
                                      : static_cast<int32_t>(HEX_LOAD_CANNOT_OPEN);
  if (r != HEX_LOAD_OK) {
    // Partial parse results are discarded, so a failed load always leaves an empty list.
    AList = THexDataBlockList{};
    vLog(vLang.GetLang(HexLoadMessage(r)) + ": " + why, LVL_ERROR);
    return false;
  }

  const std::string category = FCategoryName(AModule);
  const std::string base = FormatBinaryFileName(ANewName);
  if (AOptions.FRegisterVars) {
    PublishNumber(category, base + kStartAddress, "Start address of data file",
                  AList.StartAddress());
    PublishNumber(category, base + kDataLength, "Number of data bytes of data file",
                  AList.GetRealBytesNum());
  }
  // Checksums are computed even without FRegisterVars; only publishing depends on that flag.
  UpdateChecksumValueAndRegisterSystemVar(AModule, ANewName, AList, AOptions.FRegisterVars,
                                          AOptions.FDifferentCrc, fileCrc, blockCrc);

  const TDataFileVarRenamedHook hook = VarRenamedHook();
  // The hook runs only after the variables were published under the new name.
  if (AOptions.FRegisterVars && renamed && hook != nullptr) {
    const std::string oldBase = category + "." + FormatBinaryFileName(AOldName);
    const std::string newBase = category + "." + base;
    // Pairs follow the file start and length, then one triple per block of the new list, then the
    // file checksum. Example: one block, category "C", old "B", new "A": "C.B:StartAddress"
    // becomes "C.A:StartAddress", up to "C.B:CheckSum" becoming "C.A:CheckSum".
    std::vector<std::string> suffixes = {kStartAddress, kDataLength};
    for (size_t i = 0; i < AList.Count(); ++i) {
      const std::string index = std::to_string(i);
      for (const char* s : {kBlockCheckSum, kBlockStartAddress, kBlockDataLength}) {
        suffixes.push_back(s + index);
      }
    }
    suffixes.emplace_back(kCheckSum);
    TDataFileVarRenames renames;
    renames.reserve(suffixes.size());
    for (const std::string& s : suffixes) renames.emplace_back(oldBase + s, newBase + s);
    hook(AModule, renames);
  }
  return true;
}
