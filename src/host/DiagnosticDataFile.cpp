// Importing flash data files into a module directory (part of the module
// directory helpers declared in DiagnosticUtils.h).
#include <filesystem>
#include <system_error>

#include "host/DiagnosticUtils.h"
#include "host/HexData.h"
#include "host/HostServices.h"

namespace fs = std::filesystem;

bool LoadDataFileToInternalDiagnosticDirectory(int32_t AIndex, const std::string& APrefix,
                                               const std::string& ASource, std::string& ATarget,
                                               uint32_t ABinStartAddr, int32_t ABinExtractType,
                                               const std::string& ALocation) {
  // Leading and trailing blanks, tabs and line breaks are cut; a source made only of these counts
  // as nothing to import and succeeds.
  const auto first = ASource.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return true;
  const std::string source = ASource.substr(first, ASource.find_last_not_of(" \t\r\n") + 1 - first);
  // Only the stem is kept and the extension is replaced, so "img/app.s19" becomes "app.lombinary",
  // or "<prefix>_app.lombinary" with a prefix.
  const std::string name = fs::path(source).stem().string() + ".lombinary";
  ATarget =
      GetDiagnosticConfigurationDirectory(AIndex) + (APrefix.empty() ? name : APrefix + "_" + name);
  std::error_code ec;
  // The error_code overloads give false instead of throwing on a missing or unreadable path, so
  // only a source that is the same file as the target stops here.
  if (fs::exists(ATarget, ec) && fs::equivalent(source, ATarget, ec)) {
    vLog(ALocation + vLang.GetLang("Error: file with same name exists") + ": " + name, LVL_ERROR);
    return true;
  }
  THostServices* host = LomHost();
  THexDataFileParser* parser = host != nullptr ? host->HexDataFileParser() : nullptr;
  THexDataBlockList blocks;
  std::string why = "the host has no data-file parser";
  THexLoadOptions options;
  options.FBinStartAddr = ABinStartAddr;
  options.FBinExtractType = ABinExtractType;
  // Starting from HEX_LOAD_CANNOT_OPEN sends a missing parser down the failure path with the
  // preset reason in why.
  int32_t r = HEX_LOAD_CANNOT_OPEN;
  if (parser != nullptr) r = parser->LoadHexDataBlockList(source, blocks, options, &why);
  if (r != HEX_LOAD_OK) {
    vLog(ALocation + vLang.GetLang("Load Data file failed: ") + source + " (" +
             vLang.GetLang(HexLoadMessage(r)) + ": " + why + ")",
         LVL_ERROR);
    return false;
  }
  // The parser writes beside the target and renames over it, so a failed save
  // keeps the earlier import (whatever its attributes).
  r = parser->SaveBlockListToFile(ATarget, blocks, &why);
  if (r != HEX_LOAD_OK) {
    vLog(ALocation + vLang.GetLang("Save Data file failed: ") + ATarget + " (" + why + ")",
         LVL_ERROR);
    return false;
  }
  return true;
}
