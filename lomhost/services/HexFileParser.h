// The host's data-file parser: Intel HEX, S-record, VBF, raw images and the
// ".lombinary" container in; the container, Intel HEX, S-record and raw images out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/HexData.h"

namespace lomhost {

enum class DataFormat { Auto, IntelHex, SRecord, Vbf, Binary, Container };

// The format a file is read as: ".bin" by its extension, the others by content.
DataFormat DetectFormat(std::string_view AData, const std::string& APath);

class HexFileParser : public THexDataFileParser {
 public:
  int32_t LoadHexDataBlockList(const std::string& APath, THexDataBlockList& AList,
                               const THexLoadOptions& AOptions, std::string* AError) override;
  int32_t SaveBlockListToFile(const std::string& APath, const THexDataBlockList& AList,
                              std::string* AError) override;

  // Reads a data file as AFormat (Auto: by DetectFormat; the format read is put in
  // AFound). Files over 512 MiB are refused with HEX_LOAD_TOO_LARGE before any of
  // them is read; the file is mapped, never copied whole.
  static int32_t LoadFile(const std::string& APath, DataFormat AFormat, THexDataBlockList& AList,
                          const THexLoadOptions& AOptions, std::string* AError,
                          DataFormat* AFound = nullptr);
  // Parses file contents already in memory; AName is the file named in messages.
  static int32_t ParseBuffer(std::string_view AData, DataFormat AFormat, const std::string& AName,
                             THexDataBlockList& AList, const THexLoadOptions& AOptions,
                             std::string* AError);

  // Joins the blocks of several lists into one image, contiguous ranges into one
  // block; the start address is the first list's that has one. HEX_LOAD_CONFLICT
  // (with the address in AError) when two lists write different bytes to one
  // address. The lists are emptied as their blocks are taken.
  static int32_t MergeLists(std::vector<THexDataBlockList>& ALists, THexDataBlockList& AOut,
                            std::string* AError);

  // File contents in each output format.
  static std::string ToIntelHex(const THexDataBlockList& AList);
  static std::string ToSRecord(const THexDataBlockList& AList);
  static std::string ToContainer(const THexDataBlockList& AList);
  // Lowest to highest file address, gaps 0xFF; false when the span exceeds 256 MiB.
  static bool ToBinary(const THexDataBlockList& AList, std::string* AOut, std::string* AError);
};

}  // namespace lomhost
