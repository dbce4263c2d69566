/*
 * Implements the hexinfo subcommand and the data-file loading shared with flashing. Every file
 * goes through LoadAny, which reads it with the host's parser and, given an address, treats it as
 * a raw image placed there. ReadDataFile adds the checksums of each block and of the whole file.
 * RunHexinfo prints a block table per file and, with --out, merges the loaded block lists into one
 * file and saves it. RegisterHexinfo binds the options to one shared HexinfoOptions that the parse
 * callback reads.
 */
#include "tools/cli/CmdHexinfo.h"

#include <cstdio>

#include "lomhost/services/HexFileParser.h"
#include "tools/cli/Output.h"

namespace cli {
namespace {

// Auto, the undetected format, and any value not listed here fall through to "unknown".
const char* FormatName(lomhost::DataFormat format) {
  switch (format) {
    case lomhost::DataFormat::IntelHex:
      return "Intel HEX";
    case lomhost::DataFormat::SRecord:
      return "S-record";
    case lomhost::DataFormat::Vbf:
      return "VBF";
    case lomhost::DataFormat::Binary:
      return "raw image";
    case lomhost::DataFormat::Container:
      return "data container";
    case lomhost::DataFormat::Auto:
      break;
  }
  return "unknown";
}

// Reads a data file through the host's parser (bounded in size, mapped rather than
// copied); with an address as a raw image loaded there.
bool LoadAny(const std::string& file, std::optional<uint32_t> address, THexLoadOptions options,
             THexDataBlockList* blocks, lomhost::DataFormat* format, std::string* error) {
  // Auto lets the parser detect the format. An address forces Binary whatever the extension and
  // sets FBinStartAddr on this by-value copy of the options, so the caller's options stay
  // untouched.
  lomhost::DataFormat want = lomhost::DataFormat::Auto;
  if (address) {
    want = lomhost::DataFormat::Binary;
    options.FBinStartAddr = *address;
  } else if (lomhost::DetectFormat({}, file) == lomhost::DataFormat::Binary) {
    *error = file + ": a raw image needs its load address (--addr)";
    return false;
  }
  const int32_t r = lomhost::HexFileParser::LoadFile(file, want, *blocks, options, error, format);
  // The parser's own detail in error is prefixed with the text for its result code, giving "<code
  // message>: <detail>".
  if (r != HEX_LOAD_OK) {
    *error = HexLoadMessage(r) + ": " + *error;
    return false;
  }
  return true;
}

// Pads to two hex digits per byte: Value(0x1F, 2) gives "0x001F", and a value wider than the
// padding prints in full.
std::string Value(uint32_t value, size_t bytes) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*X", static_cast<int>(bytes * 2), value);
  return buf;
}

// Treats the first byte as least significant, walking from the last index down: {0x34, 0x12} gives
// 0x1234. With more than four bytes only the first four survive the shifts.
uint32_t FromBytes(const std::vector<uint8_t>& sum) {
  uint32_t v = 0;
  for (size_t i = sum.size(); i-- > 0;) v = (v << 8) | sum[i];
  return v;
}

struct HexinfoOptions {
  std::vector<std::string> files;
  std::string crc = "CRC-32/ISO-HDLC";
  std::optional<uint32_t> address;
  // Stays -1 unless --max-block is given, and is passed on unchanged as the parser's
  // FMaxBlockSize.
  int64_t maxBlock = -1;
  std::string out;
};

int RunHexinfo(const HexinfoOptions& o) {
  TCRC_Table_TypeDef crc;
  // The name is checked before any file is read, so an unknown --crc exits with 2 and the
  // catalogue list. ReadDataFile checks it again for each file.
  if (!crc.SelectPredefined(o.crc)) {
    std::fprintf(stderr, "error: unknown checksum '%s'; known:", o.crc.c_str());
    for (const auto& e : CrcCatalogue()) std::fprintf(stderr, " %s", e.FName);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<THexDataBlockList> lists;
  for (const std::string& file : o.files) {
    DataFileInfo info;
    std::string error;
    // One failing file ends the run with exit code 1. Tables already printed stay printed, and
    // nothing is written.
    if (!ReadDataFile(file, o.address, o.crc, o.maxBlock, &info, &error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 1;
    }
    THexDataBlockList& list = info.blocks;
    std::printf("%s: %s, %zu block%s, %llu bytes", file.c_str(), info.format.c_str(), list.Count(),
                list.Count() == 1 ? "" : "s",
                static_cast<unsigned long long>(list.GetRealBytesNum()));
    if (list.FExecAddr) std::printf(", start address %s", Value(*list.FExecAddr, 4).c_str());
    std::printf("\n  %-5s  %-10s  %-10s  %-10s  %s\n", "block", "start", "end", "length",
                crc.FName.c_str());
    for (size_t i = 0; i < list.Count(); ++i) {
      const THexDataBlock& b = list.FBlocks[i];
      // The end column is the last byte inclusive: a block at 0x1000 with length 0x100 shows end
      // 0x000010FF.
      std::printf("  %-5zu  %s  %s  %s  %s\n", i, Value(b.FStartAddr, 4).c_str(),
                  Value(static_cast<uint32_t>(b.EndAddr() - 1), 4).c_str(),
                  Value(b.GetLength(), 4).c_str(),
                  Value(FromBytes(b.FCheckSum), b.FCheckSum.size()).c_str());
    }
    std::printf("  whole file %s: %s\n", crc.FName.c_str(),
                Value(info.fileChecksum, info.checksumBytes).c_str());
    // Blocks are kept only when they will be written. The list is moved out and not read
    // afterwards.
    if (!o.out.empty()) lists.push_back(std::move(list));
  }
  if (o.out.empty()) return 0;
  // Several files become one image; two files writing different bytes to one
  // address are refused.
  THexDataBlockList checked;
  std::string error;
  int32_t r = HEX_LOAD_OK;
  // A single file is saved as loaded, with no merge step. Several files go through MergeLists.
  if (lists.size() == 1) {
    checked = std::move(lists[0]);
  } else {
    r = lomhost::HexFileParser::MergeLists(lists, checked, &error);
  }
  if (r == HEX_LOAD_OK) {
    checked.FFileName = o.out;
    r = lomhost::HexFileParser().SaveBlockListToFile(o.out, checked, &error);
  }
  // Merge and save failures share this exit path, with code 1.
  if (r != HEX_LOAD_OK) {
    std::fprintf(stderr, "error: %s: %s\n", HexLoadMessage(r).c_str(), error.c_str());
    return 1;
  }
  std::printf("wrote %s (%s)\n", Escape(o.out).c_str(), Count(checked.Count(), "block").c_str());
  return 0;
}

}  // namespace

void RegisterHexinfo(CLI::App& app) {
  auto o = std::make_shared<HexinfoOptions>();
  auto* sub =
      app.add_subcommand("hexinfo",
                         "list the blocks and checksums of data files (Intel HEX, S-record, VBF, "
                         ".lombinary; raw images with --addr) and convert or merge them");
  sub->add_option("files", o->files, "data files")->required()->check(CLI::ExistingFile);
  sub->add_option("--crc", o->crc, "checksum algorithm (e.g. CRC-16/IBM-3740, CRC-8/SAE-J1850)")
      ->capture_default_str();
  sub->add_option("--addr", o->address, "read the files as raw images at this address");
  sub->add_option("--max-block", o->maxBlock, "split blocks longer than this many bytes");
  sub->add_option("--out", o->out,
                  "write all blocks to one file: .hex, .s19/.s28/.s37/.srec/.mot, .bin or "
                  ".lombinary");
  // The exit code, 0 included, leaves the parse as a CLI::RuntimeError, which ends the parse with
  // that code.
  sub->callback([o] { throw CLI::RuntimeError(RunHexinfo(*o)); });
}

uint32_t ChecksumValue(const std::vector<uint8_t>& ASum) {
  return FromBytes(ASum);
}

bool ReadDataFile(const std::string& file, std::optional<uint32_t> address, const std::string& ACrc,
                  int64_t AMaxBlock, DataFileInfo* AInfo, std::string* error) {
  TCRC_Table_TypeDef crc;
  if (!crc.SelectPredefined(ACrc)) {
    *error = "unknown checksum '" + ACrc + "'; known:";
    for (const auto& e : CrcCatalogue()) *error += std::string(" ") + e.FName;
    return false;
  }
  THexLoadOptions options;
  options.FMaxBlockSize = AMaxBlock;
  lomhost::DataFormat format = lomhost::DataFormat::Auto;
  // Resets the block list so a reused DataFileInfo does not keep blocks from an earlier file.
  AInfo->blocks = THexDataBlockList();
  if (!LoadAny(file, address, options, &AInfo->blocks, &format, error)) return false;
  // Fills the block and file checksums that the lines below read from FFileCheckSum.
  if (!UpdateHexDataBlockListCheckSum(AInfo->blocks, crc, crc, false, "", error)) return false;
  AInfo->format = FormatName(format);
  AInfo->crcName = crc.FName;
  AInfo->fileChecksum = FromBytes(AInfo->blocks.FFileCheckSum);
  AInfo->checksumBytes = AInfo->blocks.FFileCheckSum.size();
  return true;
}

bool LoadFlashImage(const std::string& file, std::optional<uint32_t> address,
                    THexDataBlockList* blocks, std::string* error) {
  lomhost::DataFormat format = lomhost::DataFormat::Auto;
  // Uses default load options, and the detected format is discarded.
  return LoadAny(file, address, {}, blocks, &format, error);
}

}  // namespace cli
