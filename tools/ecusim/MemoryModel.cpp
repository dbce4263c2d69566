/*
 * Keeps the ECU's address space as a list of named regions, each a byte vector with its start
 * address. AddRegion checks a new region against the size limits, the 32-bit address range and
 * every earlier region. Read, Write and Fill then find the one region holding the whole range
 * through RegionFor and work on its bytes at the offset from its start.
 */
#include "tools/ecusim/MemoryModel.h"

#include <algorithm>
#include <stdexcept>

namespace ecusim {

void MemoryModel::AddRegion(std::string name, uint32_t start, uint32_t size, Kind kind,
                            uint8_t erased) {
  if (size == 0) {
    throw std::invalid_argument("memory region '" + name + "' has size 0");
  }
  if (size > kMaxRegionSize) {
    throw std::invalid_argument("memory region '" + name + "' is larger than 64 MiB");
  }
  // The end is computed in 64 bits: e.g. start 0xFFFFFF00 with size 0x200 ends at 0x100000100,
  // past 2^32, and is refused.
  const uint64_t end = uint64_t{start} + size;
  if (end > (uint64_t{1} << 32)) {
    throw std::invalid_argument("memory region '" + name + "' runs past address 0xFFFFFFFF");
  }
  for (const Region& r : regions_) {
    // Half-open ranges overlap when each starts before the other ends; touching regions such as
    // [0, 0x100) and [0x100, 0x200) are accepted.
    if (start < r.End() && r.start < end) {
      throw std::invalid_argument("memory region '" + name + "' overlaps region '" + r.name + "'");
    }
  }
  Region region;
  region.name = std::move(name);
  region.start = start;
  region.kind = kind;
  // RAM always starts at 0x00; the erased argument is used for flash only.
  region.erased = kind == Kind::Flash ? erased : 0x00;
  region.bytes.assign(size, region.erased);
  regions_.push_back(std::move(region));
}

const MemoryModel::Region* MemoryModel::RegionFor(uint64_t address, uint64_t length) const {
  if (length == 0) return nullptr;
  for (const Region& r : regions_) {
    // 64-bit arguments keep address + length from wrapping for 32-bit inputs; the first region
    // holding the whole range is returned, so a range spanning two regions finds none.
    if (address >= r.start && address + length <= r.End()) return &r;
  }
  return nullptr;
}

MemoryModel::Region* MemoryModel::MutableRegionFor(uint64_t address, uint64_t length) {
  // Reuses the const lookup and makes its result writable, as the call comes from a non-const
  // MemoryModel.
  return const_cast<Region*>(static_cast<const MemoryModel*>(this)->RegionFor(address, length));
}

bool MemoryModel::Read(uint32_t address, uint32_t length, std::vector<uint8_t>& out) const {
  const Region* r = RegionFor(address, length);
  if (r == nullptr) return false;
  const auto first = r->bytes.begin() + (address - r->start);
  out.assign(first, first + length);
  return true;
}

bool MemoryModel::Write(uint32_t address, const uint8_t* data, size_t length) {
  Region* r = MutableRegionFor(address, length);
  if (r == nullptr) return false;
  std::copy(data, data + length, r->bytes.begin() + (address - r->start));
  return true;
}

bool MemoryModel::Fill(uint32_t address, uint32_t length, uint8_t value) {
  Region* r = MutableRegionFor(address, length);
  if (r == nullptr) return false;
  const auto first = r->bytes.begin() + (address - r->start);
  std::fill(first, first + length, value);
  return true;
}

}  // namespace ecusim
