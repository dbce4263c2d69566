// Data blocks of a flash data file as the host's data-file parser hands them to the
// plug-in: a list of blocks (address, bytes, checksum bytes, valid flag) in download
// order with a cursor on the block in progress, the block address maps, the
// load-message table, and the parser interface itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/FieldTable.h"
#include "host/HexCrc.h"

// Re-addressing of one block. The map at position i applies to block i of a list:
// while its flag is set the block is downloaded at FStartAddr instead of its file
// address, and it must fit into [FStartAddr, FEndAddr] (inclusive).
struct TBlockAddrMap {
  uint32_t FStartAddr = 0;
  uint32_t FEndAddr = 0;
  uint8_t FFlag = 1;  // 0 = map off, block keeps its file address

  bool operator==(const TBlockAddrMap&) const = default;
};
using TBlockMapList = std::vector<TBlockAddrMap>;

void AddBlockMapList(TBlockMapList& AList, uint32_t AStartAddr, uint32_t AEndAddr, uint8_t AFlag);
// False when AIndex is not an entry of the list.
bool DeleteBlockMapList(TBlockMapList& AList, int32_t AIndex);
void ClearBlockMapList(TBlockMapList& AList);
// "08001000-08001FFF:1;08004000-0800FFFF:0" (hex, inclusive end, flag).
std::string ConvertBlockMapListToString(const TBlockMapList& AList);
// Reads what ConvertBlockMapListToString wrote; on malformed text the list is
// emptied and false is returned.
bool GetBlockMapListFromString(const std::string& AText, TBlockMapList& AList);

// The stored "FBlockMapList" field of a record: the list in its text form; text
// that is not a map list is refused and leaves the list as it was.
template <typename R>
TField<R> BlockMapListField(TBlockMapList R::*AMember) {
  return FieldTextFn<R>(
      "FBlockMapList", "",
      [AMember](const R& r) { return ConvertBlockMapListToString(r.*AMember); },
      [AMember](R& r, const std::string& v) {
        TBlockMapList maps;
        if (!GetBlockMapListFromString(v, maps)) return std::string("is not a map list");
        r.*AMember = std::move(maps);
        return std::string();
      });
}

// Results of the parser, each an index into HEX_LOAD_MESG.
enum THexLoadResult : int32_t {
  HEX_LOAD_OK = 0,
  HEX_LOAD_CANNOT_OPEN,
  HEX_LOAD_UNKNOWN_FORMAT,
  HEX_LOAD_CHECKSUM,
  HEX_LOAD_UNKNOWN_RECORD,
  HEX_LOAD_ODD_DIGITS,
  HEX_LOAD_CUT_OFF,
  HEX_LOAD_ADDRESS_RANGE,
  HEX_LOAD_CONFLICT,
  HEX_LOAD_BAD_CHARACTER,
  HEX_LOAD_BAD_RECORD_LENGTH,
  HEX_LOAD_NO_END_RECORD,
  HEX_LOAD_RECORD_COUNT,
  HEX_LOAD_NO_DATA,
  HEX_LOAD_CONTAINER_DAMAGED,
  HEX_LOAD_CONTAINER_VERSION,
  HEX_LOAD_EXTRACT_TYPE,
  HEX_LOAD_TOO_MANY_BLOCKS,
  HEX_LOAD_MAP_TOO_SMALL,
  HEX_LOAD_TOO_LARGE,
  HEX_LOAD_VBF_HEADER,
  HEX_LOAD_VBF_BLOCK_CHECKSUM,
  HEX_LOAD_VBF_FILE_CHECKSUM,
  HEX_LOAD_CANNOT_WRITE,
  HEX_LOAD_CHECKSUM_ALGORITHM,
  HEX_LOAD_MESG_COUNT
};
// The load-message table: the text of each result above.
extern const char* const HEX_LOAD_MESG[HEX_LOAD_MESG_COUNT];
// HEX_LOAD_MESG[ACode], or "Unknown data file result" outside the table.
std::string HexLoadMessage(int32_t ACode);

class THexDataBlock {
 public:
  THexDataBlock() = default;
  THexDataBlock(uint32_t AStartAddr, std::vector<uint8_t> AData)
      : FStartAddr(AStartAddr), FData(std::move(AData)) {}

  uint32_t FStartAddr = 0;              // address in the data file
  std::vector<uint8_t> FData;           // the block's bytes
  std::vector<uint8_t> FCheckSum;       // block checksum, least significant byte first
  bool FValid = true;                   // false: the download skips this block
  std::optional<uint32_t> FMappedAddr;  // set by an address map

  // Where the block is downloaded: the mapped address, else the file address.
  uint32_t GetMappedAddress() const { return FMappedAddr.value_or(FStartAddr); }
  uint32_t GetLength() const { return static_cast<uint32_t>(FData.size()); }
  const uint8_t* GetHexPointer() const { return FData.data(); }
  // One past the last file address (64-bit: a block may end exactly at 4 GiB).
  uint64_t EndAddr() const { return uint64_t{FStartAddr} + FData.size(); }
};

class THexDataBlockList {
 public:
  std::vector<THexDataBlock> FBlocks;  // in download order
  std::string FFileName;               // the file the blocks came from
  std::string FHeader;                 // S0 text or VBF header, when the file has one
  std::optional<uint32_t> FExecAddr;   // start address record of the file
  std::vector<uint8_t> FFileCheckSum;  // whole-file checksum, least significant byte first

  size_t Count() const { return FBlocks.size(); }
  bool Empty() const { return FBlocks.empty(); }
  // Lowest download address of the blocks (0 when empty).
  uint32_t StartAddress() const;
  // Download address range the blocks span, lowest to highest byte (0 when empty).
  uint64_t dataLength() const;
  // Sum of the block lengths.
  uint64_t GetRealBytesNum() const;

  // Cursor for the download sequence.
  void PrepareForDownload() { FProcIndex = 0; }
  THexDataBlock* CurrentProcDataBuffer() {
    return FProcIndex < FBlocks.size() ? &FBlocks[FProcIndex] : nullptr;
  }
  void AddProcIndex() {
    if (FProcIndex < FBlocks.size()) ++FProcIndex;
  }
  size_t ProcIndex() const { return FProcIndex; }

  // Applies the maps to the blocks (map i to block i; blocks beyond the maps or with
  // a map whose flag is off keep their file address). HEX_LOAD_MAP_TOO_SMALL (and no
  // change) when a block does not fit into its mapped range.
  int32_t SyncMapInfo(const TBlockMapList& AMaps, std::string* AError = nullptr);
  // Drops every address map.
  void ClearAllMappedAddress();
  void Clear();

 private:
  size_t FProcIndex = 0;
};

// Computes each block's checksum with ABlockCrc and the whole file's (over the
// blocks' bytes in order) with AFileCrc when ADifferent is set, else with
// ABlockCrc. User checksum libraries are loaded from ADirectory. False (checksums
// left empty, cause in AError) when an algorithm cannot run.
bool UpdateHexDataBlockListCheckSum(THexDataBlockList& AList, const TCRC_Table_TypeDef& ABlockCrc,
                                    const TCRC_Table_TypeDef& AFileCrc, bool ADifferent,
                                    const std::string& ADirectory, std::string* AError = nullptr);

// How a raw image is turned into blocks (FBinExtractType).
enum TBinExtractType : int32_t {
  BIN_EXTRACT_DEFAULT = 0,
  BIN_EXTRACT_GAC_FLASH = 1,
  BIN_EXTRACT_GAC_APP = 2
};

struct THexLoadOptions {
  const TBlockMapList* FMaps = nullptr;  // address maps to apply, or none
  int64_t FMaxBlockSize = -1;            // blocks longer than this are split; -1 = no limit
  std::string FDirectory;                // where a relative path is resolved
  uint32_t FBinStartAddr = 0;            // load address of a raw image
  int32_t FBinExtractType = BIN_EXTRACT_DEFAULT;
};

// The host's data-file parser.
class THexDataFileParser {
 public:
  virtual ~THexDataFileParser() = default;
  // Parses Intel HEX, S-record, VBF, raw images (".bin") and the ".lombinary"
  // container into AList. HEX_LOAD_OK, or a HEX_LOAD_MESG index with "file:line:
  // cause" in AError; on failure AList is left empty, never partly filled.
  virtual int32_t LoadHexDataBlockList(const std::string& APath, THexDataBlockList& AList,
                                       const THexLoadOptions& AOptions, std::string* AError) = 0;
  // Writes the blocks by the extension of APath: ".lombinary" (the host's container,
  // keeping block validity and checksums), ".hex"/".ihx" Intel HEX, ".s19"/".s28"/
  // ".s37"/".srec"/".mot" S-record, ".bin" raw image from the lowest to the highest
  // address with gaps filled with 0xFF. HEX_LOAD_OK or a HEX_LOAD_MESG index.
  virtual int32_t SaveBlockListToFile(const std::string& APath, const THexDataBlockList& AList,
                                      std::string* AError) = 0;
  // Writes the address range [AStart, AStart + ALength) as one block (formats as
  // above): the fill byte 0xFF overlaid with the bytes of AList's blocks inside it.
  // At most 256 MiB.
  int32_t SaveHexBufferNodeToFile(const std::string& APath, const THexDataBlockList& AList,
                                  uint32_t AStart, uint32_t ALength, std::string* AError);
};

// The fill byte of address ranges that no block covers.
constexpr uint8_t kHexDefaultFill = 0xFF;
