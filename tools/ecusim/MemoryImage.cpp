/*
 * Moves a UdsServer's flash contents to and from a binary file: loading reads the whole file and
 * writes it at FlashStart through WriteMemory, and dumping writes FlashImage out byte for byte.
 */
#include "tools/ecusim/MemoryImage.h"

#include <cstdio>
#include <fstream>
#include <vector>

namespace ecusim {

bool LoadMemoryImage(const std::string& path, UdsServer& uds, std::string* error) {
  // Opening at the end lets tellg report the file size before anything is read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "memory image " + path + " cannot be read";
    return false;
  }
  const std::streamoff size = in.tellg();
  if (size < 0) {
    *error = "memory image " + path + " cannot be read";
    return false;
  }
  // The size is checked before reading, so a file that is too large leaves the flash unchanged.
  if (static_cast<uint64_t>(size) > uds.FlashSize()) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "has %lld bytes, more than the flash holds (%u bytes)",
                  static_cast<long long>(size), uds.FlashSize());
    *error = "memory image " + path + " " + buf;
    return false;
  }
  std::vector<uint8_t> data(static_cast<size_t>(size));
  in.seekg(0);
  if (!data.empty() && !in.read(reinterpret_cast<char*>(data.data()), size)) {
    *error = "memory image " + path + " cannot be read";
    return false;
  }
  // WriteMemory throws for a zero-length range, so an empty file writes nothing and still
  // succeeds.
  if (!data.empty()) uds.WriteMemory(uds.FlashStart(), data);
  return true;
}

bool DumpMemoryImage(const std::string& path, const UdsServer& uds, std::string* error) {
  const std::vector<uint8_t> image = uds.FlashImage();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out)
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  // close flushes; checking the stream afterwards catches a failure to open, write or flush alike.
  out.close();
  if (!out) {
    *error = "cannot write the memory image to " + path;
    return false;
  }
  return true;
}

}  // namespace ecusim
