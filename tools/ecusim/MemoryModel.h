// Address space of the simulated ECU: a few non-overlapping regions of flash and RAM,
// each backed by a plain byte array. Not synchronised on its own; UdsServer owns one
// and guards it with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ecusim {

class MemoryModel {
 public:
  enum class Kind {
    Flash,  // erased state 0xFF; written only by downloads, erased by the erase routine
    Ram,    // initial state 0x00; written by WriteMemoryByAddress
  };

  struct Region {
    std::string name;
    uint32_t start = 0;
    Kind kind = Kind::Ram;
    uint8_t erased = 0x00;  // value of a byte nobody wrote
    std::vector<uint8_t> bytes;

    uint64_t End() const { return uint64_t{start} + bytes.size(); }  // one past the last byte
  };

  // Largest region we are willing to back with memory.
  static constexpr uint32_t kMaxRegionSize = 64u * 1024u * 1024u;

  // Throws std::invalid_argument for an empty, oversized, wrapping or overlapping region.
  // A flash region starts filled with `erased`.
  void AddRegion(std::string name, uint32_t start, uint32_t size, Kind kind, uint8_t erased = 0xFF);

  // The region that holds all of [address, address + length), or nullptr. A zero length
  // never matches.
  const Region* RegionFor(uint64_t address, uint64_t length) const;

  // All three return false (and change nothing) unless one region holds the whole range.
  bool Read(uint32_t address, uint32_t length, std::vector<uint8_t>& out) const;
  bool Write(uint32_t address, const uint8_t* data, size_t length);
  bool Fill(uint32_t address, uint32_t length, uint8_t value);

  const std::vector<Region>& Regions() const { return regions_; }

 private:
  Region* MutableRegionFor(uint64_t address, uint64_t length);

  std::vector<Region> regions_;
};

}  // namespace ecusim
