// Checksum algorithms of the host's data-file parser: a table-driven CRC whose
// width (1 to 32 bits), polynomial, initial value, input and output reflection and
// final XOR are set at run time, the catalogue of predefined algorithms in the
// groups "CRC8", "CRC16" and "CRC32", and user checksum functions exported by a
// shared library in the module's configuration directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
class xml_document;
}  // namespace pugi

// Parameters of one CRC in the usual catalogue notation (polynomial without its top
// bit, initial value and final XOR as the register holds them, unreflected).
struct TCrcParams {
  uint8_t FWidth = 32;
  uint32_t FPoly = 0x04C11DB7;
  uint32_t FInit = 0xFFFFFFFF;
  bool FRefIn = true;
  bool FRefOut = true;
  uint32_t FXorOut = 0xFFFFFFFF;

  bool Valid() const;
  bool operator==(const TCrcParams&) const = default;
};

// Incremental CRC over one parameter set: Begin, Update over any number of pieces,
// Finish. The tables are built once per parameter set and shared (slicing by 16, so
// long buffers run at several bytes per cycle).
class TCrcEngine {
 public:
  // Null for invalid parameters.
  static std::shared_ptr<const TCrcEngine> Get(const TCrcParams& AParams);

  uint32_t Begin() const { return FStart; }
  uint32_t Update(uint32_t AReg, const uint8_t* AData, size_t ALength) const;
  uint32_t Finish(uint32_t AReg) const;
  uint32_t Compute(const uint8_t* AData, size_t ALength) const {
    return Finish(Update(Begin(), AData, ALength));
  }
  const TCrcParams& Params() const { return FParams; }

  explicit TCrcEngine(const TCrcParams& AParams);

 private:
  TCrcParams FParams;
  uint32_t FStart = 0;
  uint32_t FTable[16][256];
};

// One entry of the predefined catalogue.
struct TCrcCatalogueEntry {
  const char* FName;   // e.g. "CRC-32/ISO-HDLC"
  const char* FGroup;  // "CRC8", "CRC16" or "CRC32"
  TCrcParams FParams;
  uint32_t FCheck;  // published CRC of the nine ASCII bytes "123456789"
};
const std::vector<TCrcCatalogueEntry>& CrcCatalogue();
const TCrcCatalogueEntry* FindCrcAlgorithm(const std::string& AName);

// Markers of the user checksum functions a library exports, by group.
extern const char* const kUserCrcMarkers[3];  // "CRC8_UserDefined_", ...
// The group ("CRC8", "CRC16", "CRC32") a user function name belongs to, or "".
std::string UserCrcGroupOf(const std::string& AFunctionName);

// Exported function names of a shared library that contain one of the user
// checksum markers, in the order of the library's dynamic symbol table. Empty
// (with the cause in AError) when the file is not a readable ELF shared object.
std::vector<std::string> ExtractCRCFunctionList(const std::string& ALibraryPath,
                                                std::string* AError = nullptr);

// A user checksum function: the CRC of ALength bytes, low group-width bits used.
using TUserCrcFunction = uint32_t (*)(const uint8_t* AData, uint32_t ALength);

// The checksum algorithm record of a block or of a whole file.
struct TCRC_Table_TypeDef {
  std::string FName = "CRC-32/ISO-HDLC";
  std::string FGroup = "CRC32";
  TCrcParams FParams;
  bool FIsUserDef = false;
  std::string FUserLibrary;   // file name inside the module's configuration directory
  std::string FUserFunction;  // exported function name

  // Back to the default algorithm, CRC-32/ISO-HDLC.
  void Reset();
  // Selects a catalogue algorithm by name; false (and unchanged) when unknown.
  bool SelectPredefined(const std::string& AName);
  // Selects a user function of a library; the group follows from the name.
  bool SelectUserDefined(const std::string& ALibrary, const std::string& AFunction);

  uint8_t Width() const;
  // Bytes of a checksum value: 1, 2 or 4 (width rounded up to whole bytes).
  size_t ByteCount() const { return (Width() + 7u) / 8u; }

  // The checksum of the concatenation of the pieces. User functions are loaded
  // from ADirectory. Nullopt with the cause in AError when the algorithm cannot run.
  std::optional<uint32_t> Compute(const std::vector<std::pair<const uint8_t*, size_t>>& APieces,
                                  const std::string& ADirectory, std::string* AError) const;
  // The value as stored checksum bytes: least significant byte first.
  std::vector<uint8_t> ToBytes(uint32_t AValue) const;

  // Attributes on AElement, every name followed by ASuffix ("" or "FileCRC").
  void SaveData(pugi::xml_document& ADoc, pugi::xml_node AElement,
                const std::string& ASuffix) const;
  // Reads what SaveData wrote. Missing or invalid attributes leave the default
  // algorithm and give false. ADirectory is where a user library must lie.
  bool LoadData(const pugi::xml_node& AElement, const std::string& ADirectory,
                const std::string& ASuffix);
  // The same keys through an ini section writer / reader.
  void SaveIni(const std::function<void(const std::string&, const std::string&)>& AWrite,
               const std::string& ASuffix) const;
  bool LoadIni(const std::function<std::optional<std::string>(const std::string&)>& ARead,
               const std::string& ASuffix);

  // "CRC-32/ISO-HDLC" or "function name: F from DLL: L".
  std::string Describe() const;

 private:
  bool FromValues(const std::function<std::optional<std::string>(const std::string&)>& ARead,
                  const std::string& ASuffix);
};
