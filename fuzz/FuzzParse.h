// Shared body of the parser fuzz targets: parse the input as one format; whatever
// parses must survive a round trip through our Intel HEX and container writers
// with the same blocks, and a failure must leave no blocks behind.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lomhost/services/HexFileParser.h"

inline int FuzzParse(const uint8_t* AData, size_t ASize, lomhost::DataFormat AFormat) {
  using lomhost::HexFileParser;
  const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  THexLoadOptions options;
  options.FMaxBlockSize = ASize % 2 ? 16 : -1;
  THexDataBlockList list;
  std::string error;
  const int32_t r = HexFileParser::ParseBuffer(text, AFormat, "fuzz", list, options, &error);
  if (r != HEX_LOAD_OK) {
    if (!list.Empty() || error.empty()) std::abort();
    return 0;
  }
  if (list.Empty()) std::abort();
  for (const std::string& out : {HexFileParser::ToIntelHex(list), HexFileParser::ToContainer(list)}) {
    THexDataBlockList back;
    if (HexFileParser::ParseBuffer(out, lomhost::DataFormat::Auto, "fuzz-out", back, options,
                                   &error) != HEX_LOAD_OK) {
      std::abort();
    }
    if (back.GetRealBytesNum() != list.GetRealBytesNum() || back.FExecAddr != list.FExecAddr) {
      std::abort();
    }
  }
  return 0;
}
