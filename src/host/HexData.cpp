/*
 * Implements the load-message lookup, editing of block address map lists and their text round
 * trip, the geometry and address-map queries of a block list, the checksum refresh, and saving an
 * address range. Map text is "start-end:flag" entries joined by ';', and strict hex parsing reads
 * it back. SyncMapInfo checks every map before touching any block, and the checksum refresh
 * computes every value before storing any. SaveHexBufferNodeToFile builds one block filled with
 * the fill byte, overlays the list's blocks on it, and passes it to the virtual
 * SaveBlockListToFile.
 */
#include "host/HexData.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/Ulomformatdef.h"

const char* const HEX_LOAD_MESG[HEX_LOAD_MESG_COUNT] = {
    "Data file loaded",
    "Cannot open data file",
    "Unknown data file format",
    "Record checksum does not match",
    "Unknown record type",
    "Odd number of hex digits",
    "Record is cut off",
    "Address past 4 GiB",
    "Two records write different data to the same address",
    "Invalid character in record",
    "Record length does not fit its type",
    "End-of-file record missing",
    "Record count does not match",
    "Data file holds no data",
    "Data file container is damaged",
    "Data file container version is not supported",
    "Raw image extract type is not supported",
    "Too many data blocks",
    "Block does not fit into its mapped address range",
    "Data file is too large",
    "VBF header is invalid",
    "VBF block checksum does not match",
    "VBF file checksum does not match",
    "Cannot write data file",
    "Checksum algorithm cannot run",
};

std::string HexLoadMessage(int32_t ACode) {
  // Rejects negative codes and codes past the table, HEX_LOAD_MESG_COUNT included.
  if (ACode < 0 || ACode >= HEX_LOAD_MESG_COUNT) return "Unknown data file result";
  return HEX_LOAD_MESG[ACode];
}

void AddBlockMapList(TBlockMapList& AList, uint32_t AStartAddr, uint32_t AEndAddr, uint8_t AFlag) {
  AList.push_back({AStartAddr, AEndAddr, AFlag});
}

bool DeleteBlockMapList(TBlockMapList& AList, int32_t AIndex) {
  // The signed check rejects -1, and the size check rejects size() and above.
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= AList.size()) return false;
  AList.erase(AList.begin() + AIndex);
  return true;
}

void ClearBlockMapList(TBlockMapList& AList) {
  AList.clear();
}

std::string ConvertBlockMapListToString(const TBlockMapList& AList) {
  std::string out;
  char buf[40];
  for (const TBlockAddrMap& m : AList) {
    // The ';' goes only before entries after the first, so {0x08001000, 0x08001FFF, 1} alone gives
    // "08001000-08001FFF:1".
    std::snprintf(buf, sizeof(buf), "%s%08X-%08X:%u", out.empty() ? "" : ";", m.FStartAddr,
                  m.FEndAddr, unsigned{m.FFlag});
    out += buf;
  }
  return out;
}

namespace {
// Hex text of 1 to 8 digits, nothing else.
bool ParseHex32(const std::string& AText, uint32_t* AOut) {
  // At most 8 digits, so the shift-and-or below cannot overflow 32 bits.
  if (AText.empty() || AText.size() > 8) return false;
  uint32_t v = 0;
  for (char c : AText) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *AOut = v;
  return true;
}
}  // namespace

bool GetBlockMapListFromString(const std::string& AText, TBlockMapList& AList) {
  // The list is emptied up front, so a malformed entry leaves it empty. Entries collect in out and
  // are moved in only when all parse.
  AList.clear();
  if (AText.empty()) return true;
  TBlockMapList out;
  for (const std::string& part : SplitString(AText, ";")) {
    const size_t dash = part.find('-');
    const size_t colon = part.find(':');
    uint32_t start = 0, end = 0, flag = 0;
    // colon < dash rejects text like "1:2-3". A flag above 0xFF would not fit the uint8_t field.
    // end == start is allowed because the range is inclusive, so it covers one byte.
    if (dash == std::string::npos || colon == std::string::npos || colon < dash ||
        !ParseHex32(part.substr(0, dash), &start) ||
        !ParseHex32(part.substr(dash + 1, colon - dash - 1), &end) ||
        !ParseHex32(part.substr(colon + 1), &flag) || flag > 0xFF || end < start) {
      return false;
    }
    out.push_back({start, end, static_cast<uint8_t>(flag)});
  }
  AList = std::move(out);
  return true;
}

uint32_t THexDataBlockList::StartAddress() const {
  if (FBlocks.empty()) return 0;
  // Uses download (mapped) addresses, not file addresses.
  uint32_t lo = FBlocks[0].GetMappedAddress();
  for (const THexDataBlock& b : FBlocks) lo = std::min(lo, b.GetMappedAddress());
  return lo;
}

uint64_t THexDataBlockList::dataLength() const {
  if (FBlocks.empty()) return 0;
  uint64_t hi = 0;
  for (const THexDataBlock& b : FBlocks) {
    // 64-bit, so a block ending at 4 GiB does not wrap. Take blocks at 0x1000 (0x10 bytes) and
    // 0x2000 (8 bytes): hi is 0x2008 and the result is 0x1008, gaps included.
    hi = std::max(hi, uint64_t{b.GetMappedAddress()} + b.FData.size());
  }
  return hi - StartAddress();
}

uint64_t THexDataBlockList::GetRealBytesNum() const {
  uint64_t n = 0;
  for (const THexDataBlock& b : FBlocks) n += b.FData.size();
  return n;
}

int32_t THexDataBlockList::SyncMapInfo(const TBlockMapList& AMaps, std::string* AError) {
  // Maps beyond the last block are ignored.
  const size_t n = std::min(AMaps.size(), FBlocks.size());
  for (size_t i = 0; i < n; ++i) {
    const TBlockAddrMap& m = AMaps[i];
    // Maps that are switched off and empty blocks are not size-checked.
    if (m.FFlag == 0 || FBlocks[i].FData.empty()) continue;
    if (m.FEndAddr < m.FStartAddr ||
        uint64_t{m.FEndAddr} - m.FStartAddr + 1 < FBlocks[i].FData.size()) {
      if (AError) {
        char buf[160];
        std::snprintf(buf, sizeof(buf),
                      "block %zu (0x%X bytes) does not fit into its mapped range %08X-%08X", i,
                      FBlocks[i].GetLength(), m.FStartAddr, m.FEndAddr);
        *AError = buf;
      }
      return HEX_LOAD_MAP_TOO_SMALL;
    }
  }
  // Reached only after every map passed the check. Resetting first means blocks with no map, or
  // with a map switched off, fall back to their file address.
  ClearAllMappedAddress();
  for (size_t i = 0; i < n; ++i) {
    if (AMaps[i].FFlag != 0) FBlocks[i].FMappedAddr = AMaps[i].FStartAddr;
  }
  return HEX_LOAD_OK;
}

void THexDataBlockList::ClearAllMappedAddress() {
  for (THexDataBlock& b : FBlocks) b.FMappedAddr.reset();
}

void THexDataBlockList::Clear() {
  FBlocks.clear();
  FHeader.clear();
  FExecAddr.reset();
  FFileCheckSum.clear();
  FProcIndex = 0;
}

bool UpdateHexDataBlockListCheckSum(THexDataBlockList& AList, const TCRC_Table_TypeDef& ABlockCrc,
                                    const TCRC_Table_TypeDef& AFileCrc, bool ADifferent,
                                    const std::string& ADirectory, std::string* AError) {
  // Checksums are collected here and stored only after the file checksum also succeeds, so an
  // early return changes no block.
  std::vector<std::vector<uint8_t>> sums;
  sums.reserve(AList.FBlocks.size());
  std::vector<std::pair<const uint8_t*, size_t>> all;
  for (const THexDataBlock& b : AList.FBlocks) {
    const auto v = ABlockCrc.Compute({{b.FData.data(), b.FData.size()}}, ADirectory, AError);
    if (!v) return false;
    sums.push_back(ABlockCrc.ToBytes(*v));
    // These pointers into block data stay valid because FBlocks is not modified until every
    // Compute has run.
    all.emplace_back(b.FData.data(), b.FData.size());
  }
  // When ADifferent is false, the block algorithm also runs over the concatenation of all blocks.
  const TCRC_Table_TypeDef& fileCrc = ADifferent ? AFileCrc : ABlockCrc;
  const auto file = fileCrc.Compute(all, ADirectory, AError);
  if (!file) return false;
  for (size_t i = 0; i < sums.size(); ++i) AList.FBlocks[i].FCheckSum = std::move(sums[i]);
  AList.FFileCheckSum = fileCrc.ToBytes(*file);
  return true;
}

int32_t THexDataFileParser::SaveHexBufferNodeToFile(const std::string& APath,
                                                    const THexDataBlockList& AList, uint32_t AStart,
                                                    uint32_t ALength, std::string* AError) {
  constexpr uint32_t kMaxRange = 256u * 1024 * 1024;
  const uint64_t end = uint64_t{AStart} + ALength;
  // end may equal exactly 2^32, so a range can end at the top of the address space.
  if (ALength == 0 || ALength > kMaxRange || end > (uint64_t{1} << 32)) {
    if (AError) *AError = APath + ": address range must hold 1 byte to 256 MiB below 4 GiB";
    return HEX_LOAD_ADDRESS_RANGE;
  }
  THexDataBlockList out;
  out.FFileName = APath;
  out.FBlocks.emplace_back(AStart, std::vector<uint8_t>(ALength, kHexDefaultFill));
  uint8_t* range = out.FBlocks[0].FData.data();
  for (const THexDataBlock& b : AList.FBlocks) {
    // Overlap is taken by file address (FStartAddr), not mapped address. A block at 0x0FF0 with
    // 0x20 bytes and a range at 0x1000 give lo 0x1000 and hi 0x1010, so 16 bytes are copied from
    // block offset 0x10 to range offset 0. Later blocks overwrite earlier ones where they overlap.
    const uint64_t lo = std::max<uint64_t>(b.FStartAddr, AStart);
    const uint64_t hi = std::min<uint64_t>(b.EndAddr(), end);
    if (lo >= hi) continue;
    std::copy(b.FData.begin() + static_cast<ptrdiff_t>(lo - b.FStartAddr),
              b.FData.begin() + static_cast<ptrdiff_t>(hi - b.FStartAddr), range + (lo - AStart));
  }
  return SaveBlockListToFile(APath, out, AError);
}
