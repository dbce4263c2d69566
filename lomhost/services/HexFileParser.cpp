/*
 * Loads a memory image from Intel HEX, S-record, VBF, the little-endian ".lombinary" container or
 * a raw binary into a THexDataBlockList, and writes such lists back out in those formats. LoadFile
 * maps the file read-only and Parse picks a format, by extension and first bytes when asked to
 * detect it. Parse then runs one format parser, which passes every data piece through AddPiece
 * into an ImageBuilder. Take turns the builder into blocks, which may be cut to a maximum size,
 * checked against maps and prepared for download. Every failure returns an HEX_LOAD_ code with a
 * message built by Report. Writers emit text or bytes into a Sink, which fills a string or streams
 * chunks to a temporary file renamed onto the target on Close.
 */
#include "lomhost/services/HexFileParser.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace lomhost {
namespace {

// Addresses are 32-bit: AddPiece refuses any piece ending beyond this, and ImageBuilder uses it as
// the limit when no block starts above a new one.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
// Applied only by LoadFile, as the cap given to MappedFile::Open, from the size fstat reports
// before anything is mapped; ParseBuffer takes buffers of any size.
constexpr uint64_t kMaxFileSize = 512ull * 1024 * 1024;   // larger inputs are refused
// Compared by WriteBinary with the distance from the lowest to the highest address, so the filled
// gaps count towards it as well as the data.
constexpr uint64_t kMaxBinaryOut = 256ull * 1024 * 1024;  // span of a written raw image
// 1048576, the number in the error texts; it bounds the builder's blocks, the container's stored
// block count and the result of splitting at the maximum block size.
constexpr size_t kMaxBlocks = 1u << 20;
// ParseVbf looks for the text header only inside this many leading bytes; a header whose closing
// brace lies further on is reported as not closed.
constexpr size_t kMaxVbfHeader = 16u * 1024 * 1024;
// Not NUL-terminated, so it is always compared with memcmp and appended with an explicit length of
// 8.
constexpr char kContainerMagic[8] = {'L', 'O', 'M', 'B', 'I', 'N', 'R', 'Y'};
// ParseContainer refuses any other version number, after the checksum has matched.
constexpr uint16_t kContainerVersion = 1;

// Pads to at least eight uppercase digits; wider values keep all their digits, so 0x100000000
// prints as "0x100000000". The 24-byte buffer holds "0x", sixteen digits and the NUL.
std::string Hex32(uint64_t AValue) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%08llX", static_cast<unsigned long long>(AValue));
  return buf;
}

// Each char is cast to unsigned char first, because std::tolower is undefined for negative values
// other than EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps the dot and lowercases it, so "Image.HEX" gives ".hex"; a path with no extension gives an
// empty string, which matches no format.
std::string Extension(const std::string& APath) {
  return Lower(std::filesystem::path(APath).extension().string());
}

// Hex digit values; -1 for anything else.
struct HexTable {
  // Built at compile time: one entry per byte value, 0 to 15 for the hex digits of either case and
  // -1 for every other byte.
  int8_t v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      v['A' + i] = static_cast<int8_t>(10 + i);
      v['a' + i] = static_cast<int8_t>(10 + i);
    }
  }
};
// Lookup by unsigned byte, so a char above 127 indexes within the 256 entries rather than going
// negative.
constexpr HexTable kHex;

// Error reporting: "<file>:<line>: <cause>" (or "<file>: offset 0x..: <cause>").
struct Report {
  // Held by reference, so a Report must not outlive the name string it was made with.
  const std::string& name;
  // May be null; the Fail methods then only return the code and build no message.
  std::string* out;
  // The line number is printed as given, so callers pass the 1-based number from LineReader.
  int32_t Fail(int32_t ACode, size_t ALine, const std::string& AWhy) const {
    if (out) *out = name + ":" + std::to_string(ALine) + ": " + AWhy;
    return ACode;
  }
  // Used by the binary formats and by AddPiece when AByOffset is set; the value in the message is
  // a byte position, printed with Hex32.
  int32_t FailAt(int32_t ACode, uint64_t AOffset, const std::string& AWhy) const {
    if (out) *out = name + ": offset " + Hex32(AOffset) + ": " + AWhy;
    return ACode;
  }
  // For causes that belong to the whole file rather than a line or an offset.
  int32_t FailFile(int32_t ACode, const std::string& AWhy) const {
    if (out) *out = name + ": " + AWhy;
    return ACode;
  }
};

// Collects data pieces into blocks of contiguous addresses. Pieces may come in any
// address order: every range of contiguous addresses ends as one block, placed in
// the list where its first piece appeared in the file. Rewriting a byte with the
// same value is accepted, with a different one refused.
class ImageBuilder {
 public:
  // AMerge false keeps every piece a block of its own, in file order (for the
  // container, whose blocks are stored as they were split and flagged, and for VBF,
  // whose blocks are the file's own download units).
  explicit ImageBuilder(bool AMerge = true) : merge_(AMerge) {}

  // Capacity to set aside for the first block: a file usually holds one range, so
  // the bytes land once without the copies of a growing buffer. Pages set aside but
  // never written take no memory.
  void ReserveFirst(size_t ABytes) { reserve_ = ABytes; }

  // False at the first byte written twice with different values (its address in
  // AConflict), or when too many blocks would result.
  bool Add(uint64_t AAddr, const uint8_t* AData, size_t ALength, uint64_t* AConflict,
           bool* ATooMany) {
    // An empty piece creates no block, so an Intel HEX data record with a count of 0 leaves no
    // trace.
    if (ALength == 0) return true;
    // Fast path: the piece continues the block the last piece went to and stays below the start of
    // the next block (limit_). For example, 16 bytes at 0x1000 followed by 16 at 0x1010 are
    // appended with no map lookup. cur_ is SIZE_MAX after Compact or Take, which turns this path
    // off until a piece is placed by the loop below.
    if (merge_ && cur_ < blocks_.size() && AAddr == blocks_[cur_].EndAddr() &&
        AAddr + ALength <= limit_) {
      auto& d = blocks_[cur_].FData;
      d.insert(d.end(), AData, AData + ALength);
      return true;
    }
    // Each pass consumes a leading run of the piece. The run is either checked against the block
    // that already holds those addresses or written into a new or extended block that stops where
    // the next block starts.
    while (ALength > 0) {
      // Blocks never overlap, so only the block just before the first one starting above AAddr can
      // contain AAddr. The cast is exact because AddPiece has already refused addresses at or past
      // 4 GiB.
      auto next = byStart_.upper_bound(static_cast<uint32_t>(AAddr));
      if (next != byStart_.begin()) {
        const size_t j = std::prev(next)->second;
        THexDataBlock& b = blocks_[j];
        // Overlap with bytes already held: they must match. For a block 0x1000..0x1010 and 16
        // bytes at 0x1008, n is 8, those 8 are compared, and the other 8 at 0x1010 go through the
        // loop again.
        if (b.EndAddr() > AAddr) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(b.EndAddr() - AAddr, ALength));
          const uint8_t* old = b.FData.data() + (AAddr - b.FStartAddr);
          for (size_t k = 0; k < n; ++k) {
            if (old[k] != AData[k]) {
              *AConflict = AAddr + k;
              return false;
            }
          }
          AAddr += n, AData += n, ALength -= n;
          continue;
        }
      }
      // New bytes stop at the start of the next block, or at 4 GiB, so no block ever overlaps
      // another. Any remaining bytes meet that block in the next pass and are compared with it.
      const uint64_t limit = next == byStart_.end() ? kAddressSpace : next->first;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(limit - AAddr, ALength));
      size_t j;
      // A block that ends exactly at AAddr is extended instead of a new one being started. Without
      // merging, a new block is opened here even when one ends at AAddr, but overlaps are still
      // compared above.
      if (merge_ && next != byStart_.begin() &&
          blocks_[std::prev(next)->second].EndAddr() == AAddr) {
        j = std::prev(next)->second;
      } else {
        // Compact runs only when the block count reaches compactAt_, which keeps its full walk
        // over all blocks infrequent.
        if (merge_ && blocks_.size() >= compactAt_) {
          // Pieces that meet only at their far end (records in falling or shuffled
          // order) are joined now and then, so their number stays bounded.
          Compact();
          // Compact renumbers blocks_ and rebuilds byStart_, so the lookup made above is stale.
          // The loop repeats for the same AAddr, unless the count is still at the bound, in which
          // case the check below reports it.
          if (blocks_.size() < kMaxBlocks) continue;  // indices changed: look up again
        }
        if (blocks_.size() >= kMaxBlocks) {
          *ATooMany = true;
          return false;
        }
        j = blocks_.size();
        // The block starts empty at AAddr. Its index goes into order_ and byStart_ so that later
        // pieces find it and Take can place it.
        blocks_.emplace_back(static_cast<uint32_t>(AAddr), std::vector<uint8_t>{});
        order_.push_back(j);
        // Only the very first block gets the reserve set by ReserveFirst, since it usually holds
        // the whole image.
        if (j == 0 && reserve_ > 0) blocks_[0].FData.reserve(reserve_);
        byStart_.emplace(static_cast<uint32_t>(AAddr), j);
      }
      // cur_ and limit_ are set after every write, so a piece that goes on from here takes the
      // fast path next time.
      auto& d = blocks_[j].FData;
      d.insert(d.end(), AData, AData + n);
      cur_ = j;
      limit_ = limit;
      AAddr += n, AData += n, ALength -= n;
    }
    return true;
  }

  // The blocks: each range of contiguous addresses one block, in the order in which
  // the ranges first appeared.
  std::vector<THexDataBlock> Take() {
    // Joins ranges that have come to meet, so each contiguous range leaves as a single block.
    if (merge_) Compact();
    std::vector<size_t> idx(blocks_.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Sorts indices rather than the blocks themselves, so no block data is moved until each block
    // is handed out.
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return order_[a] < order_[b]; });
    std::vector<THexDataBlock> out;
    out.reserve(blocks_.size());
    for (size_t i : idx) {
      THexDataBlock& b = blocks_[i];
      // Give back what was set aside and not used, when copying it is cheap.
      if (b.FData.capacity() - b.FData.size() > (size_t{1} << 20) &&
          b.FData.size() < b.FData.capacity() / 4) {
        // Shrinks only when more than 1 MiB is unused and under a quarter is used. For example, 10
        // MiB set aside with 100 KiB filled is shrunk; 50 MiB set aside with 42 MiB filled is
        // kept, which avoids a large copy.
        b.FData.shrink_to_fit();
      }
      out.push_back(std::move(b));
    }
    // Clearing every member afterwards leaves the builder empty and usable again.
    blocks_.clear();
    order_.clear();
    byStart_.clear();
    cur_ = SIZE_MAX;
    return out;
  }

 private:
  // Joins blocks whose addresses meet into one; the joined block keeps the earliest
  // place in the file of its parts.
  void Compact() {
    // byStart_ is walked in address order, so two ranges meet exactly when the last joined block
    // ends at the next start.
    std::vector<THexDataBlock> joined;
    std::vector<size_t> order;
    joined.reserve(blocks_.size());
    order.reserve(blocks_.size());
    for (const auto& [start, j] : byStart_) {
      THexDataBlock& b = blocks_[j];
      if (!joined.empty() && joined.back().EndAddr() == start) {
        auto& d = joined.back().FData;
        d.insert(d.end(), b.FData.begin(), b.FData.end());
        // Swapping with an empty vector frees the absorbed block's memory at once, instead of when
        // blocks_ is replaced, which keeps peak memory lower.
        std::vector<uint8_t>().swap(b.FData);
        order.back() = std::min(order.back(), order_[j]);
      } else {
        joined.push_back(std::move(b));
        order.push_back(order_[j]);
      }
    }
    blocks_ = std::move(joined);
    order_ = std::move(order);
    byStart_.clear();
    // The map is rebuilt because every block has a new index in the joined list.
    for (size_t j = 0; j < blocks_.size(); ++j) byStart_.emplace(blocks_[j].FStartAddr, j);
    cur_ = SIZE_MAX;
    // The next compaction waits until the count doubles. It is clamped between 4096 and
    // kMaxBlocks, so 3000 blocks left gives a threshold of 6000, and 100 gives 4096.
    compactAt_ = std::clamp(2 * blocks_.size(), kCompactFirst, kMaxBlocks);
  }

  static constexpr size_t kCompactFirst = 4096;

  bool merge_;
  // Add keeps the blocks free of overlap by comparing every overlapping byte before it writes
  // anything past it.
  std::vector<THexDataBlock> blocks_;   // never overlapping
  std::vector<size_t> order_;           // per block: place of its first piece
  std::map<uint32_t, size_t> byStart_;  // start address -> index in blocks_
  size_t cur_ = SIZE_MAX;               // block the last piece went to
  // Bounds the fast path so that appending to cur_ cannot run into the following block.
  uint64_t limit_ = 0;                  // start of the block after cur_
  size_t compactAt_ = kCompactFirst;    // block count at which pieces are joined
  // Set by ReserveFirst; 0 means nothing is set aside.
  size_t reserve_ = 0;
};

// Adds a piece to the image with the standard errors for the line it came from.
int32_t AddPiece(ImageBuilder& AImage, const Report& AReport, size_t ALine, uint64_t AAddr,
                 const uint8_t* AData, size_t ALength, bool AByOffset = false) {
  // When AByOffset is set, ALine carries a byte offset (or an address, for MergeLists) and is
  // printed in hex by FailAt.
  const auto fail = [&](int32_t code, const std::string& why) {
    return AByOffset ? AReport.FailAt(code, ALine, why) : AReport.Fail(code, ALine, why);
  };
  // The sum is taken in 64 bits, so 32 bytes at 0xFFFFFFF0 give 0x100000010 and are refused, while
  // data ending exactly at 4 GiB is accepted.
  if (AAddr + ALength > kAddressSpace) {
    return fail(HEX_LOAD_ADDRESS_RANGE, "data at " + Hex32(AAddr) + " (" + std::to_string(ALength) +
                                            " bytes) ends past 4 GiB");
  }
  uint64_t conflict = 0;
  bool tooMany = false;
  if (!AImage.Add(AAddr, AData, ALength, &conflict, &tooMany)) {
    // Add sets the too-many flag only for the block bound; otherwise its failure is a byte
    // conflict, whose address Add stored.
    if (tooMany) return fail(HEX_LOAD_TOO_MANY_BLOCKS, "more than 1048576 blocks");
    return fail(HEX_LOAD_CONFLICT,
                "address " + Hex32(conflict) + " was already written with different data");
  }
  return HEX_LOAD_OK;
}

// One text line at a time, with its number; trailing CR and blanks removed.
// Called with the number of leading bytes of the input that will not be read again,
// so a mapped file can hand their pages back while a large file is parsed.
using ReleaseFn = std::function<void(size_t)>;
// 8 MiB: how far LineReader reads between release calls, and the step in which Parse copies a raw
// image.
constexpr size_t kReleaseStep = size_t{8} << 20;

class LineReader {
 public:
  // ARelease may be null, as it is for ParseBuffer; nothing is then released.
  LineReader(std::string_view AText, const ReleaseFn* ARelease)
      : text_(AText), release_(ARelease) {}
  // The release happens before a line is cut, with pos_ at that line's start, so every byte handed
  // back belongs to lines that have already been returned and decoded.
  bool Next(std::string_view* ALine) {
    if (pos_ >= text_.size()) return false;
    if (release_ != nullptr && pos_ - released_ >= kReleaseStep) {
      (*release_)(pos_);
      released_ = pos_;
    }
    const char* base = text_.data() + pos_;
    // A last line with no newline takes the rest of the text. pos_ may then pass the end by one,
    // which the size check above still treats as the end.
    const void* nl = std::memchr(base, '\n', text_.size() - pos_);
    const size_t len =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : text_.size() - pos_;
    pos_ += len + 1;
    // Counts from 1: after the first Next, Line() returns 1. Blank lines are counted too, so
    // reported numbers match an editor's.
    ++line_;
    // Only trailing CR, spaces and tabs are removed; leading blanks stay, so an indented record
    // fails the start-character check.
    size_t n = len;
    while (n > 0 && (base[n - 1] == '\r' || base[n - 1] == ' ' || base[n - 1] == '\t')) --n;
    *ALine = std::string_view(base, n);
    return true;
  }
  size_t Line() const { return line_; }

 private:
  std::string_view text_;
  const ReleaseFn* release_;
  size_t pos_ = 0;
  size_t released_ = 0;
  size_t line_ = 0;
};

// Decodes the hex digits of a record (after its start marker) into AOut.
int32_t DecodeRecord(std::string_view ADigits, size_t AColumn0, std::vector<uint8_t>& AOut,
                     const Report& AReport, size_t ALine) {
  // AColumn0 is the number of characters before ADigits on the line, which makes the reported
  // column 1-based on the whole line. For Intel HEX, the first digit is column 2.
  const size_t n = ADigits.size();
  AOut.resize(n / 2);
  const auto* s = reinterpret_cast<const unsigned char*>(ADigits.data());
  for (size_t i = 0; i + 1 < n; i += 2) {
    const int hi = kHex.v[s[i]];
    const int lo = kHex.v[s[i + 1]];
    // A -1 entry has its sign bit set, so one OR finds a bad character in either digit of the
    // pair.
    if ((hi | lo) < 0) {
      const size_t bad = hi < 0 ? i : i + 1;
      return AReport.Fail(HEX_LOAD_BAD_CHARACTER, ALine,
                          "invalid character '" + std::string(1, static_cast<char>(s[bad])) +
                              "' in column " + std::to_string(AColumn0 + bad + 1));
    }
    AOut[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  // The unpaired last digit is checked separately, so a bad character there is reported as such
  // rather than as an odd count. "10A" gives the odd-digits error with 3 digits.
  if (n % 2 != 0) {
    if (kHex.v[s[n - 1]] < 0) {
      return AReport.Fail(HEX_LOAD_BAD_CHARACTER, ALine,
                          "invalid character '" + std::string(1, static_cast<char>(s[n - 1])) +
                              "' in column " + std::to_string(AColumn0 + n));
    }
    return AReport.Fail(HEX_LOAD_ODD_DIGITS, ALine,
                        "odd number of hex digits (" + std::to_string(n) + ")");
  }
  return HEX_LOAD_OK;
}

// Record bytes after decoding are: count, 16-bit big-endian offset, type, data, checksum. base
// holds the upper address from the last type 02 or 04 record and starts at 0.
int32_t ParseIntelHex(std::string_view AText, ImageBuilder& AImage, THexDataBlockList& AList,
                      const Report& AReport, const ReleaseFn* ARelease) {
  LineReader lines(AText, ARelease);
  std::string_view line;
  std::vector<uint8_t> rec;
  uint64_t base = 0;
  bool segmented = false;  // base from an extended segment address: offsets wrap at 64 KiB
  bool ended = false;
  // Parsing stops at the end-of-file record; whatever follows it is never read.
  while (!ended && lines.Next(&line)) {
    const size_t ln = lines.Line();
    if (line.empty()) continue;
    if (line[0] != ':') {
      return AReport.Fail(HEX_LOAD_BAD_CHARACTER, ln, "record does not start with ':'");
    }
    if (int32_t r = DecodeRecord(line.substr(1), 1, rec, AReport, ln)) return r;
    // Five bytes is the least a record can hold: count, two offset bytes, type and checksum.
    if (rec.size() < 5) {
      return AReport.Fail(HEX_LOAD_CUT_OFF, ln,
                          "record is cut off (" + std::to_string(rec.size()) + " bytes)");
    }
    const size_t count = rec[0];
    if (rec.size() < count + 5) {
      return AReport.Fail(HEX_LOAD_CUT_OFF, ln,
                          "record is cut off: " + std::to_string(count) +
                              " data bytes announced, " + std::to_string(rec.size() - 5) +
                              " present");
    }
    if (rec.size() > count + 5) {
      return AReport.Fail(HEX_LOAD_BAD_RECORD_LENGTH, ln,
                          "record is longer than its length byte " + std::to_string(count));
    }
    uint8_t sum = 0;
    for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) {
      // All record bytes, checksum included, must add to 0 modulo 256. The expected value is
      // therefore checksum minus sum: a record summing to 0x03 with 0x10 read expects 0x0D.
      char buf[80];
      std::snprintf(buf, sizeof(buf), "record checksum does not match (read %02X, expected %02X)",
                    rec.back(), static_cast<uint8_t>(rec.back() - sum));
      return AReport.Fail(HEX_LOAD_CHECKSUM, ln, buf);
    }
    // The record's 16-bit offset is big-endian and is added to base below.
    const uint32_t offset = (uint32_t{rec[1]} << 8) | rec[2];
    const uint8_t type = rec[3];
    const uint8_t* d = rec.data() + 4;
    // Every record type except data demands an exact data length, checked before its bytes are
    // read.
    const auto needLength = [&](size_t n, const char* what) -> int32_t {
      if (count == n) return HEX_LOAD_OK;
      return AReport.Fail(HEX_LOAD_BAD_RECORD_LENGTH, ln,
                          std::string(what) + " record needs " + std::to_string(n) +
                              " data bytes, has " + std::to_string(count));
    };
    switch (type) {
      case 0x00: {
        // With a segment base, offsets wrap within 64 KiB. With base 0x10000, offset 0xFFF0 and 32
        // bytes, 16 bytes go to 0x1FFF0 and 16 to 0x10000. With a linear base there is no wrap,
        // and the data runs on past base + 0xFFFF.
        if (segmented && offset + count > 0x10000) {
          const size_t first = 0x10000 - offset;
          if (int32_t r = AddPiece(AImage, AReport, ln, base + offset, d, first)) return r;
          if (int32_t r = AddPiece(AImage, AReport, ln, base, d + first, count - first)) return r;
        } else if (int32_t r = AddPiece(AImage, AReport, ln, base + offset, d, count)) {
          return r;
        }
        break;
      }
      case 0x01:
        if (int32_t r = needLength(0, "end-of-file")) return r;
        ended = true;
        break;
      case 0x02:
        if (int32_t r = needLength(2, "extended segment address")) return r;
        // Segment times 16: 0x1234 gives 0x12340.
        base = ((uint32_t{d[0]} << 8) | d[1]) * 16u;
        segmented = true;
        break;
      case 0x04:
        if (int32_t r = needLength(2, "extended linear address")) return r;
        // The two bytes are the upper half of the address: 0x0800 gives 0x08000000.
        base = ((uint32_t{d[0]} << 8) | d[1]) << 16;
        segmented = false;
        break;
      case 0x03:
      case 0x05: {
        if (int32_t r =
                needLength(4, type == 3 ? "start segment address" : "start linear address")) {
          return r;
        }
        // For a type 03 record the value is CS:IP. For example, 0x12345678 gives 0x12340 + 0x5678
        // = 0x179B8. A later start record overrides an earlier one.
        const uint32_t v =
            (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
        // CS:IP for a segment start, a linear address otherwise.
        AList.FExecAddr = type == 3 ? ((v >> 16) << 4) + (v & 0xFFFF) : v;
        break;
      }
      default: {
        char buf[48];
        std::snprintf(buf, sizeof(buf), "unknown record type %02X", type);
        return AReport.Fail(HEX_LOAD_UNKNOWN_RECORD, ln, buf);
      }
    }
  }
  // The line given is the last one read, so the message points to the end of the text.
  if (!ended) {
    return AReport.Fail(HEX_LOAD_NO_END_RECORD, lines.Line(),
                        "end-of-file record (type 01) missing: the file may be cut off");
  }
  return HEX_LOAD_OK;
}

int32_t ParseSRecord(std::string_view AText, ImageBuilder& AImage, THexDataBlockList& AList,
                     const Report& AReport, const ReleaseFn* ARelease) {
  // Address bytes for S0 to S9. The S4 entry is never used, because S4 is refused before the table
  // is read.
  static constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
  LineReader lines(AText, ARelease);
  std::string_view line;
  std::vector<uint8_t> rec;
  // Counts S1, S2 and S3 records for comparison with an S5 or S6 count record.
  uint64_t dataRecords = 0;
  bool ended = false;
  while (!ended && lines.Next(&line)) {
    const size_t ln = lines.Line();
    if (line.empty()) continue;
    // Lowercase 's' is accepted, as it is by DetectFormat.
    if (line[0] != 'S' && line[0] != 's') {
      return AReport.Fail(HEX_LOAD_BAD_CHARACTER, ln, "record does not start with 'S'");
    }
    if (line.size() < 2 || line[1] < '0' || line[1] > '9' || line[1] == '4') {
      return AReport.Fail(HEX_LOAD_UNKNOWN_RECORD, ln,
                          "unknown record type 'S" + std::string(line.substr(1, 1)) + "'");
    }
    const int type = line[1] - '0';
    if (int32_t r = DecodeRecord(line.substr(2), 2, rec, AReport, ln)) return r;
    // A bare "S1" decodes to nothing and has not even its count byte.
    if (rec.empty()) return AReport.Fail(HEX_LOAD_CUT_OFF, ln, "record is cut off (no length)");
    const size_t count = rec[0];
    // The count byte covers address, data and checksum, so it must equal the bytes that follow it;
    // rec holds at least one byte here, so the subtraction cannot wrap.
    if (rec.size() - 1 < count) {
      return AReport.Fail(HEX_LOAD_CUT_OFF, ln,
                          "record is cut off: " + std::to_string(count) + " bytes announced, " +
                              std::to_string(rec.size() - 1) + " present");
    }
    if (rec.size() - 1 > count) {
      return AReport.Fail(HEX_LOAD_BAD_RECORD_LENGTH, ln,
                          "record is longer than its length byte " + std::to_string(count));
    }
    const size_t ab = static_cast<size_t>(kAddressBytes[type]);
    // The count must leave room at least for the address and the checksum; a data record may hold
    // no data bytes.
    if (count < ab + 1) {
      return AReport.Fail(HEX_LOAD_BAD_RECORD_LENGTH, ln,
                          "length " + std::to_string(count) + " leaves no room for the address");
    }
    uint8_t sum = 0;
    for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0xFF) {
      // The checksum is the one's complement of the sum of count, address and data, so all bytes,
      // checksum included, add to 0xFF. The expected value is ~(sum − checksum): with 0x03 before
      // the checksum, 0xFC is expected.
      char buf[80];
      std::snprintf(buf, sizeof(buf), "record checksum does not match (read %02X, expected %02X)",
                    rec.back(), static_cast<uint8_t>(~(sum - rec.back())));
      return AReport.Fail(HEX_LOAD_CHECKSUM, ln, buf);
    }
    uint32_t addr = 0;
    for (size_t i = 0; i < ab; ++i) addr = (addr << 8) | rec[1 + i];
    const uint8_t* d = rec.data() + 1 + ab;
    // The data length is the count minus the address bytes and the checksum byte.
    const size_t n = count - ab - 1;
    switch (type) {
      case 0:
        // Only the first S0 record fills the header; later ones are ignored.
        if (AList.FHeader.empty()) AList.FHeader.assign(reinterpret_cast<const char*>(d), n);
        break;
      case 1:
      case 2:
      case 3:
        ++dataRecords;
        if (int32_t r = AddPiece(AImage, AReport, ln, addr, d, n)) return r;
        break;
      case 5:
      case 6:
        // The address field of S5 and S6 holds the count. It is compared with the data records
        // read so far, so a count record in mid-file checks only those.
        if (addr != dataRecords) {
          return AReport.Fail(HEX_LOAD_RECORD_COUNT, ln,
                              "count record says " + std::to_string(addr) + " data records, " +
                                  std::to_string(dataRecords) + " read");
        }
        break;
      // A termination record ends parsing. Unlike Intel HEX, text that ends without one still
      // parses without error.
      default:  // 7, 8, 9: start address and end of the data
        AList.FExecAddr = addr;
        ended = true;
        break;
    }
  }
  return HEX_LOAD_OK;
}

// Skips blanks and comments of a VBF header; false at the end of the text.
bool SkipBlank(std::string_view t, size_t& i) {
  // On true, i is at the first character that is not a blank or a comment. An unclosed block
  // comment consumes the rest of the text, and false follows.
  while (i < t.size()) {
    if (std::isspace(static_cast<unsigned char>(t[i]))) {
      ++i;
    } else if (t.compare(i, 2, "//") == 0) {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if (t.compare(i, 2, "/*") == 0) {
      const size_t e = t.find("*/", i + 2);
      i = e == std::string_view::npos ? t.size() : e + 2;
    } else {
      return true;
    }
  }
  return false;
}

int32_t ParseVbf(std::string_view AData, ImageBuilder& AImage, THexDataBlockList& AList,
                 const Report& AReport) {
  // Text header: vbf_version = x.y; header { ... }; then the binary blocks.
  const std::string_view limited = AData.substr(0, std::min(AData.size(), kMaxVbfHeader));
  // Counts newlines from the start up to pos, so it costs a scan. It is called only when an error
  // is built.
  const auto lineAt = [&](size_t pos) {
    return 1 + static_cast<size_t>(std::count(limited.begin(), limited.begin() + pos, '\n'));
  };
  size_t i = 0;
  // Blanks and comments may come before vbf_version, but nothing else may.
  if (!SkipBlank(limited, i) || limited.compare(i, 11, "vbf_version") != 0) {
    return AReport.Fail(HEX_LOAD_VBF_HEADER, lineAt(i), "file does not start with vbf_version");
  }
  // The version value itself is not checked, only that a ';' ends it.
  i = limited.find(';', i);
  if (i == std::string_view::npos) {
    return AReport.FailFile(HEX_LOAD_VBF_HEADER, "vbf_version is not ended by ';'");
  }
  ++i;
  if (!SkipBlank(limited, i) || limited.compare(i, 6, "header") != 0) {
    return AReport.Fail(HEX_LOAD_VBF_HEADER, lineAt(i), "'header' expected after vbf_version");
  }
  i += 6;
  // SkipBlank returning true ensures i is inside the view, so limited[i] is valid.
  if (!SkipBlank(limited, i) || limited[i] != '{') {
    return AReport.Fail(HEX_LOAD_VBF_HEADER, lineAt(std::min(i, limited.size())),
                        "'header' is not followed by '{'");
  }
  const size_t open = i;
  // The brace count starts at 0 and the loop begins on the opening '{', so the header ends when
  // depth returns to 0.
  int depth = 0;
  std::optional<uint32_t> fileChecksum;
  for (; i < limited.size(); ++i) {
    if (!SkipBlank(limited, i)) break;
    const char c = limited[i];
    // Quoted strings are skipped whole, so braces in them are not counted. An unclosed quote stops
    // the scan, and the header is then reported as not closed.
    if (c == '"') {
      const size_t e = limited.find('"', i + 1);
      if (e == std::string_view::npos) break;
      i = e;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // i stays on the closing brace, which the code after the loop uses as the end of the header.
      if (--depth == 0) break;
    } else if (depth == 1 && limited.compare(i, 13, "file_checksum") == 0) {
      // Only a file_checksum directly inside header, at depth 1, is read; nested sections with the
      // same key are passed over.
      size_t k = i + 13;
      if (SkipBlank(limited, k) && limited[k] == '=') {
        ++k;
        SkipBlank(limited, k);
        char* end = nullptr;
        // Up to 20 characters are copied to get the NUL-terminated string strtoull needs. Base 0
        // accepts hex with 0x, octal with a leading 0, and decimal.
        const std::string num(limited.substr(k, std::min<size_t>(20, limited.size() - k)));
        const unsigned long long v = std::strtoull(num.c_str(), &end, 0);
        // No digits parsed, or a value above 32 bits, makes the header invalid.
        if (end == num.c_str() || v > 0xFFFFFFFFull) {
          return AReport.Fail(HEX_LOAD_VBF_HEADER, lineAt(k),
                              "file_checksum is not a 32-bit number");
        }
        fileChecksum = static_cast<uint32_t>(v);
      }
      // Together with the loop's ++i this steps past the whole keyword, so its letters are not
      // scanned again.
      i += 12;
    }
  }
  // Running off the view without the closing brace leaves i at or past its end.
  if (i >= limited.size() || depth != 0) {
    return AReport.FailFile(HEX_LOAD_VBF_HEADER, "header section is not closed");
  }
  // The header is kept from '{' to the matching '}' inclusive.
  AList.FHeader.assign(limited.substr(open, i + 1 - open));
  // Binary data starts right after '}', with no blanks skipped, so any byte there is read as part
  // of the first block header.
  const size_t binStart = i + 1;
  const auto* bin = reinterpret_cast<const uint8_t*>(AData.data()) + binStart;
  const size_t binSize = AData.size() - binStart;
  // CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection and no final XOR, applied
  // to each block's data.
  TCrcParams ccitt{16, 0x1021, 0xFFFF, false, false, 0x0000};
  const auto crc16 = TCrcEngine::Get(ccitt);
  size_t p = 0;
  // Each block is a 4-byte big-endian address, a 4-byte big-endian length, the data, and a 2-byte
  // big-endian CRC.
  while (p < binSize) {
    if (binSize - p < 8) {
      return AReport.FailAt(HEX_LOAD_CUT_OFF, binStart + p, "block header is cut off");
    }
    const auto be32 = [&](size_t o) {
      return (uint32_t{bin[o]} << 24) | (uint32_t{bin[o + 1]} << 16) | (uint32_t{bin[o + 2]} << 8) |
             bin[o + 3];
    };
    const uint32_t addr = be32(p);
    const uint32_t len = be32(p + 4);
    // The comparison is in 64 bits, so a length near 4 GiB cannot wrap. With 20 bytes left and a
    // length of 12, 12 is less than 14 and the block is reported as cut off.
    if (binSize - p - 8 < uint64_t{len} + 2) {
      return AReport.FailAt(HEX_LOAD_CUT_OFF, binStart + p,
                            "block at " + Hex32(addr) + " announces " + std::to_string(len) +
                                " bytes; the file ends before them");
    }
    const uint8_t* d = bin + p + 8;
    // The CRC follows the data and covers only the data, not the address or length.
    const uint16_t stored = static_cast<uint16_t>((d[len] << 8) | d[len + 1]);
    const uint32_t computed = crc16->Compute(d, len);
    if (stored != computed) {
      char buf[96];
      std::snprintf(buf, sizeof(buf), "block checksum does not match (read %04X, computed %04X)",
                    stored, computed);
      return AReport.FailAt(HEX_LOAD_VBF_BLOCK_CHECKSUM, binStart + p, buf);
    }
    // The error position is the file offset of the block's header.
    if (int32_t r = AddPiece(AImage, AReport, binStart + p, addr, d, len, true)) return r;
    p += 8 + uint64_t{len} + 2;
  }
  // The file checksum is checked only after every block has passed. It covers all bytes after the
  // header's '}', block headers and CRCs included, with the default CRC-32 parameters the
  // container also uses.
  if (fileChecksum) {
    const auto crc32 = TCrcEngine::Get(TCrcParams{});
    const uint32_t computed = crc32->Compute(bin, binSize);
    if (computed != *fileChecksum) {
      char buf[96];
      std::snprintf(buf, sizeof(buf), "file_checksum %08X does not match the data (%08X)",
                    *fileChecksum, computed);
      return AReport.FailFile(HEX_LOAD_VBF_FILE_CHECKSUM, buf);
    }
  }
  return HEX_LOAD_OK;
}

// The ".lombinary" container, all numbers little-endian:
//   "LOMBINRY", u16 version, u16 0, u32 block count, u8 has start address,
//   u32 start address, u32 header length, header bytes,
//   per block: u32 address, u8 valid, u32 length, data;
//   u32 CRC-32/ISO-HDLC of everything before it.
class ByteReader {
 public:
  ByteReader(const uint8_t* AData, size_t ASize) : d_(AData), n_(ASize) {}
  // Reads ABytes bytes little-endian (at most 8). The remaining-size form cannot overflow even
  // when a length read from the file is near 4 GiB.
  bool Get(uint64_t ABytes, uint64_t* AOut) {
    if (n_ - p_ < ABytes) return false;
    uint64_t v = 0;
    for (uint64_t i = 0; i < ABytes; ++i) v |= uint64_t{d_[p_ + i]} << (8 * i);
    p_ += ABytes;
    *AOut = v;
    return true;
  }
  // Returns a pointer into the buffer, not a copy, or null when too few bytes remain; on failure
  // the position does not move.
  const uint8_t* Take(uint64_t ABytes) {
    if (n_ - p_ < ABytes) return nullptr;
    const uint8_t* r = d_ + p_;
    p_ += ABytes;
    return r;
  }
  size_t Pos() const { return p_; }
  bool AtEnd() const { return p_ == n_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t p_ = 0;
};

// Writes the low ABytes bytes little-endian and drops the rest, so 0x12345 with two bytes gives 45
// 23.
void Put(std::string& AOut, uint64_t AValue, int ABytes) {
  for (int i = 0; i < ABytes; ++i) AOut.push_back(static_cast<char>(AValue >> (8 * i)));
}

int32_t ParseContainer(std::string_view AData, ImageBuilder& AImage, THexDataBlockList& AList,
                       std::vector<bool>& AValid, const Report& AReport) {
  const auto* d = reinterpret_cast<const uint8_t*>(AData.data());
  // 16 bytes is the least a container can hold: the magic, version and reserved fields, and the
  // trailing CRC.
  if (AData.size() < 8 + 4 + 4)
    return AReport.FailFile(HEX_LOAD_CONTAINER_DAMAGED, "file is cut off");
  const size_t body = AData.size() - 4;
  uint32_t stored = 0;
  // The last four bytes are the stored CRC, little-endian, over everything before them.
  for (int i = 0; i < 4; ++i) stored |= uint32_t{d[body + static_cast<size_t>(i)]} << (8 * i);
  const uint32_t computed = TCrcEngine::Get(TCrcParams{})->Compute(d, body);
  // The reader starts after the 8 magic bytes and stops before the CRC, so positions are 8 less
  // than file offsets.
  ByteReader r(d + 8, body - 8);
  uint64_t version = 0, reserved = 0;
  // Both reads succeed, because the body has at least four bytes after the magic; the version is
  // read before the CRC check so it can be reported afterwards.
  r.Get(2, &version);
  r.Get(2, &reserved);
  // The checksum is checked before the version, so a damaged file is reported as damaged and not
  // as a foreign version.
  if (stored != computed) {
    char buf[96];
    std::snprintf(buf, sizeof(buf), "container checksum does not match (read %08X, computed %08X)",
                  stored, computed);
    return AReport.FailFile(HEX_LOAD_CONTAINER_DAMAGED, buf);
  }
  if (version != kContainerVersion) {
    return AReport.FailFile(HEX_LOAD_CONTAINER_VERSION,
                            "container version " + std::to_string(version) + " (this host reads " +
                                std::to_string(kContainerVersion) + ")");
  }
  const auto damaged = [&](const char* why) {
    // Adds the 8 magic bytes back, so the offset printed is a position in the file.
    return AReport.FailAt(HEX_LOAD_CONTAINER_DAMAGED, 8 + r.Pos(), why);
  };
  uint64_t count = 0, hasExec = 0, exec = 0, headerLen = 0;
  // Fixed header fields: block count (4 bytes), start address flag (1), start address (4), header
  // length (4).
  if (!r.Get(4, &count) || !r.Get(1, &hasExec) || !r.Get(4, &exec) || !r.Get(4, &headerLen)) {
    return damaged("header is cut off");
  }
  const uint8_t* header = r.Take(headerLen);
  if (header == nullptr) return damaged("header text is cut off");
  AList.FHeader.assign(reinterpret_cast<const char*>(header), headerLen);
  // The start address is taken only when its flag byte is nonzero.
  if (hasExec) AList.FExecAddr = static_cast<uint32_t>(exec);
  // The count is bounded before the loop, so a damaged count cannot drive a long run of reads.
  if (count > kMaxBlocks) return damaged("block count out of range");
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t addr = 0, valid = 0, len = 0;
    if (!r.Get(4, &addr) || !r.Get(1, &valid) || !r.Get(4, &len))
      return damaged("block is cut off");
    // File offset of this block's data, used in any error AddPiece reports.
    const size_t at = 8 + r.Pos();
    const uint8_t* data = r.Take(len);
    if (data == nullptr) return damaged("block data is cut off");
    // The builder does not merge, so blocks stay as stored; overlapping blocks with different
    // bytes are still refused as a conflict.
    if (int32_t e = AddPiece(AImage, AReport, at, addr, data, len, true)) return e;
    // One flag per stored block, even an empty one that yields no block. Parse applies the flags
    // only when their count equals the block count.
    AValid.push_back(valid != 0);
  }
  // Every byte up to the CRC must belong to a block.
  if (!r.AtEnd()) return damaged("bytes after the last block");
  return HEX_LOAD_OK;
}

// Prints the exact count with a one-decimal MiB figure, for the size-cap messages.
std::string SizeText(uint64_t ABytes) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%llu bytes (%.1f MiB)", static_cast<unsigned long long>(ABytes),
                static_cast<double>(ABytes) / (1024.0 * 1024.0));
  return buf;
}

// A data file mapped read-only. Its size is checked against the cap before anything
// is read; pages already parsed can be handed back, so a large file never sits in
// memory whole beside the blocks made from it.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // An empty file is never mapped, so base_ stays null and nothing is unmapped.
  ~MappedFile() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }

  int32_t Open(const std::string& APath, uint64_t ACap, std::string* AError) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes started meanwhile.
    const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *AError = APath + ": " + std::strerror(errno);
      return HEX_LOAD_CANNOT_OPEN;
    }
    struct stat st {};
    // Directories, devices and pipes are refused, since mmap needs a regular file with a fixed
    // size.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *AError = APath + ": not a regular file";
      ::close(fd);
      return HEX_LOAD_CANNOT_OPEN;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // The size is checked before mapping, so an oversized file is refused without being read.
    if (size > ACap) {
      *AError = APath + ": the file has " + SizeText(size) + "; data files are limited to " +
                SizeText(ACap);
      ::close(fd);
      return HEX_LOAD_TOO_LARGE;
    }
    // A zero-length file is not mapped. View then gives an empty view, and the parsers report no
    // data or a missing end record.
    if (size > 0) {
      // The mapping stays valid after the descriptor is closed below. MADV_SEQUENTIAL asks for
      // read-ahead suited to one forward pass.
      void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        *AError = APath + ": cannot read the file: " + std::strerror(errno);
        ::close(fd);
        return HEX_LOAD_CANNOT_OPEN;
      }
      base_ = p;
      size_ = static_cast<size_t>(size);
      ::madvise(base_, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
    return HEX_LOAD_OK;
  }

  std::string_view View() const { return {static_cast<const char*>(base_), size_}; }

  // The first ABytes will not be read again: their whole pages leave memory.
  void Release(size_t ABytes) {
    // The page size is fetched once and shared by all instances.
    static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Only whole pages are released: with 4096-byte pages and ABytes of 10000, end is 8192,
    // because the rest of the partial page is still to be read.
    const size_t end = std::min(ABytes, size_) / page * page;
    // Releasing is monotonic: a call that does not pass the last released point does nothing.
    // Dropped pages of this private read-only mapping would be read from the file again if
    // touched.
    if (base_ == nullptr || end <= released_) return;
    ::madvise(static_cast<char*>(base_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
  }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
  size_t released_ = 0;
};

// Where written file contents go: a string (the whole text in memory), or a
// temporary file beside the target, filled a chunk at a time and renamed into place
// when complete, so a failed write never leaves a damaged file under the name and a
// large image is never held twice. Keeps a CRC-32 of everything written on request.
class Sink {
 public:
  // 1 MiB: the buffered amount that Spill writes out, and the largest piece Fill appends at a
  // time.
  static constexpr size_t kChunk = size_t{1} << 20;

  // Memory mode: file_ stays null, so all output builds up in the caller's string.
  explicit Sink(std::string* AMemory) : buf_(*AMemory) {}
  // File mode: writes go to APath with ".tmp~" appended. An open failure is only recorded here and
  // reported by Close.
  Sink(const std::string& APath, std::string* AScratch)
      : buf_(*AScratch), path_(APath), tmp_(APath + ".tmp~") {
    file_ = std::fopen(tmp_.c_str(), "wb");
    if (file_ == nullptr) openError_ = std::strerror(errno);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // A Sink destroyed without Close deletes its temporary file, so an abandoned write leaves
  // nothing behind.
  ~Sink() {
    if (file_ != nullptr) {
      std::fclose(file_);
      std::error_code ec;
      std::filesystem::remove(tmp_, ec);
    }
  }

  // Text is added to Buf(); Spill() after each record moves full chunks out.
  std::string& Buf() { return buf_; }
  // Does nothing in memory mode; in file mode, buffered text goes out once it reaches 1 MiB.
  void Spill() {
    if (file_ != nullptr && buf_.size() >= kChunk) Flush();
  }
  // Bytes written as they are, without a copy when going to a file.
  void Write(const uint8_t* AData, size_t ALength) {
    // Buffered text is flushed before the raw bytes, so the file keeps the order in which things
    // were written; the CRC is updated in the same order.
    if (file_ == nullptr) {
      buf_.append(reinterpret_cast<const char*>(AData), ALength);
      return;
    }
    Flush();
    Crc(AData, ALength);
    if (ok_ && std::fwrite(AData, 1, ALength, file_) != ALength) ok_ = false;
  }
  // Appends at most 1 MiB at a time, so a 200 MiB gap never needs a 200 MiB buffer in file mode;
  // in memory mode everything stays in the string.
  void Fill(uint8_t AByte, uint64_t ACount) {
    while (ACount > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(ACount, kChunk));
      buf_.append(n, static_cast<char>(AByte));
      Spill();
      ACount -= n;
    }
  }
  // Must be called before anything is written, because CrcSoFar and Flush cover only what reaches
  // the buffer from then on.
  void TrackCrc() {
    crcEngine_ = TCrcEngine::Get(TCrcParams{});
    crc_ = crcEngine_->Begin();
  }
  // CRC-32 of all written so far.
  uint32_t CrcSoFar() {
    // crcPos_ marks how much of buf_ is already counted, so this and Flush never count a byte
    // twice. Needs TrackCrc first, since the engine is used without a check.
    Crc(reinterpret_cast<const uint8_t*>(buf_.data()) + crcPos_, buf_.size() - crcPos_);
    crcPos_ = buf_.size();
    return crcEngine_->Finish(crc_);
  }

  // Completes the file; false with the cause in AError when any write failed.
  bool Close(std::string* AError) {
    // Memory mode has nothing to close and reports success; a file that never opened fails with
    // the recorded cause.
    if (file_ == nullptr) {
      if (!path_.empty()) *AError = path_ + ": cannot write the file: " + openError_;
      return path_.empty();
    }
    Flush();
    // fclose may itself fail when it writes the last buffered data, so its result is part of
    // success.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    std::error_code ec;
    if (!ok_ || !closed) {
      *AError = path_ + ": cannot write the file";
      std::filesystem::remove(tmp_, ec);
      return false;
    }
    // The target is replaced only by the complete temporary file; if the rename fails, the
    // temporary file is removed.
    std::filesystem::rename(tmp_, path_, ec);
    if (ec) {
      *AError = path_ + ": " + ec.message();
      std::filesystem::remove(tmp_, ec);
      return false;
    }
    return true;
  }

 private:
  // Does nothing until TrackCrc has been called.
  void Crc(const uint8_t* AData, size_t ALength) {
    if (crcEngine_) crc_ = crcEngine_->Update(crc_, AData, ALength);
  }
  void Flush() {
    Crc(reinterpret_cast<const uint8_t*>(buf_.data()) + crcPos_, buf_.size() - crcPos_);
    // Reset because buf_ is cleared below, and no byte in it remains uncounted.
    crcPos_ = 0;
    // After the first failed write no further data is written, though the buffer is still emptied;
    // the failure is reported by Close.
    if (ok_ && !buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) {
      ok_ = false;
    }
    buf_.clear();
  }

  // Refers to the caller's string, which must outlive the Sink.
  std::string& buf_;
  std::string path_, tmp_, openError_;
  std::FILE* file_ = nullptr;
  bool ok_ = true;
  std::shared_ptr<const TCrcEngine> crcEngine_;
  uint32_t crc_ = 0;
  size_t crcPos_ = 0;  // bytes of buf_ already in crc_
};

const char kDigits[] = "0123456789ABCDEF";

void PutHexByte(std::string& AOut, uint8_t AByte) {
  AOut.push_back(kDigits[AByte >> 4]);
  AOut.push_back(kDigits[AByte & 15]);
}

// The checksum is the two's complement of the byte sum. The end record ":00000001FF" has a sum of
// 1 and a checksum of 0xFF. ALength must fit in one byte; the writers pass at most 32.
void IntelRecord(std::string& AOut, uint8_t AType, uint16_t AOffset, const uint8_t* AData,
                 size_t ALength) {
  AOut.push_back(':');
  uint8_t sum = static_cast<uint8_t>(ALength + (AOffset >> 8) + (AOffset & 0xFF) + AType);
  PutHexByte(AOut, static_cast<uint8_t>(ALength));
  PutHexByte(AOut, static_cast<uint8_t>(AOffset >> 8));
  PutHexByte(AOut, static_cast<uint8_t>(AOffset));
  PutHexByte(AOut, AType);
  for (size_t i = 0; i < ALength; ++i) {
    PutHexByte(AOut, AData[i]);
    sum = static_cast<uint8_t>(sum + AData[i]);
  }
  PutHexByte(AOut, static_cast<uint8_t>(-sum));
  AOut.push_back('\n');
}

// The count covers the address, the data and the checksum, and the checksum is the one's
// complement of the sum. S9 with a 2-byte zero address has count 3 and checksum ~3 = 0xFC, giving
// "S9030000FC".
void SRecord(std::string& AOut, int AType, uint32_t AAddress, int AAddressBytes,
             const uint8_t* AData, size_t ALength) {
  AOut.push_back('S');
  AOut.push_back(static_cast<char>('0' + AType));
  const size_t count = static_cast<size_t>(AAddressBytes) + ALength + 1;
  uint8_t sum = static_cast<uint8_t>(count);
  PutHexByte(AOut, static_cast<uint8_t>(count));
  for (int i = AAddressBytes - 1; i >= 0; --i) {
    const auto b = static_cast<uint8_t>(AAddress >> (8 * i));
    PutHexByte(AOut, b);
    sum = static_cast<uint8_t>(sum + b);
  }
  for (size_t i = 0; i < ALength; ++i) {
    PutHexByte(AOut, AData[i]);
    sum = static_cast<uint8_t>(sum + AData[i]);
  }
  PutHexByte(AOut, static_cast<uint8_t>(~sum));
  AOut.push_back('\n');
}

}  // namespace

DataFormat DetectFormat(std::string_view AData, const std::string& APath) {
  // The .bin extension wins over any content, since raw bytes can look like any other format.
  if (Extension(APath) == ".bin") return DataFormat::Binary;
  if (AData.size() >= 8 && std::memcmp(AData.data(), kContainerMagic, 8) == 0) {
    return DataFormat::Container;
  }
  // Leading whitespace is skipped before the text formats are tested. The magic test above is not
  // skipped, so a container must start at byte 0.
  size_t i = 0;
  while (i < AData.size() && std::isspace(static_cast<unsigned char>(AData[i]))) ++i;
  const std::string_view rest = AData.substr(i);
  if (rest.substr(0, 11) == "vbf_version") return DataFormat::Vbf;
  if (!rest.empty() && rest[0] == ':') return DataFormat::IntelHex;
  // Any digit after 'S' is accepted here, including 4, which ParseSRecord then refuses.
  if (rest.size() >= 2 && (rest[0] == 'S' || rest[0] == 's') && rest[1] >= '0' && rest[1] <= '9') {
    return DataFormat::SRecord;
  }
  return DataFormat::Auto;
}

namespace {

int32_t Parse(std::string_view AData, DataFormat AFormat, const std::string& AName,
              THexDataBlockList& AList, const THexLoadOptions& AOptions, std::string* AError,
              const ReleaseFn* ARelease) {
  // AList is cleared at once and filled only on success, so after any failure the caller holds an
  // empty list.
  AList.Clear();
  AList.FFileName = AName;
  const Report report{AName, AError};
  if (AFormat == DataFormat::Auto) AFormat = DetectFormat(AData, AName);
  THexDataBlockList parsed;
  parsed.FFileName = AName;
  // A container keeps its blocks as they were stored; a VBF file's blocks are its
  // download units, each with its own checksum, so they stay as the file gives them.
  ImageBuilder image(AFormat != DataFormat::Container && AFormat != DataFormat::Vbf);
  // Hex text carries at most one byte per two characters.
  if (AFormat == DataFormat::IntelHex || AFormat == DataFormat::SRecord) {
    // Two text characters per data byte at most, so half the input size covers a file holding one
    // range.
    image.ReserveFirst(AData.size() / 2);
  }
  std::vector<bool> valid;
  int32_t r = HEX_LOAD_OK;
  switch (AFormat) {
    case DataFormat::IntelHex:
      r = ParseIntelHex(AData, image, parsed, report, ARelease);
      break;
    case DataFormat::SRecord:
      r = ParseSRecord(AData, image, parsed, report, ARelease);
      break;
    case DataFormat::Vbf:
      r = ParseVbf(AData, image, parsed, report);
      break;
    case DataFormat::Container:
      r = ParseContainer(AData, image, parsed, valid, report);
      break;
    case DataFormat::Binary:
      if (AOptions.FBinExtractType != BIN_EXTRACT_DEFAULT) {
        // Only the default raw layout can be loaded.
        return report.FailFile(HEX_LOAD_EXTRACT_TYPE,
                               "raw image extract type " +
                                   std::to_string(AOptions.FBinExtractType) +
                                   " (\"GAC Flash Binary\" / \"GAC App Binary\") has no known "
                                   "layout; load the image with the type \"Default\" and a start "
                                   "address");
      }
      // In steps, so the pages of a mapped image leave memory as they are copied.
      for (size_t off = 0; off < AData.size() && r == HEX_LOAD_OK; off += kReleaseStep) {
        // Consecutive chunks are contiguous, so they join into one block by the fast path. Each is
        // released once copied, so the mapped image and its copy never sit in memory whole
        // together.
        const size_t n = std::min(kReleaseStep, AData.size() - off);
        r = AddPiece(image, report, off, uint64_t{AOptions.FBinStartAddr} + off,
                     reinterpret_cast<const uint8_t*>(AData.data()) + off, n, true);
        if (ARelease != nullptr) (*ARelease)(off + n);
      }
      break;
    // Reached when the caller gave Auto and detection found nothing, or when Auto was passed to
    // ParseBuffer and DetectFormat returned Auto.
    case DataFormat::Auto:
      return report.FailFile(HEX_LOAD_UNKNOWN_FORMAT,
                             "not Intel HEX, S-record, VBF or a data container (raw images need "
                             "the extension .bin)");
  }
  if (r != HEX_LOAD_OK) return r;
  std::vector<THexDataBlock> blocks = image.Take();
  if (blocks.empty()) return report.FailFile(HEX_LOAD_NO_DATA, "the file holds no data");
  // A container keeps the valid flag of each block it was written with.
  if (AFormat == DataFormat::Container && valid.size() == blocks.size()) {
    // The flags map one to one only when every stored block produced exactly one block.
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i].FValid = valid[i];
  }
  if (AOptions.FMaxBlockSize > 0) {
    const auto max = static_cast<uint64_t>(AOptions.FMaxBlockSize);
    std::vector<THexDataBlock> split;
    for (THexDataBlock& b : blocks) {
      if (b.FData.size() <= max) {
        split.push_back(std::move(b));
        continue;
      }
      // A block over the maximum is cut into copies: a 10-byte block at 0x1000 with a maximum of 4
      // becomes pieces at 0x1000 (4 bytes), 0x1004 (4) and 0x1008 (2), each with the parent's
      // valid flag.
      for (uint64_t off = 0; off < b.FData.size(); off += max) {
        const uint64_t n = std::min<uint64_t>(max, b.FData.size() - off);
        THexDataBlock piece(
            static_cast<uint32_t>(b.FStartAddr + off),
            std::vector<uint8_t>(b.FData.begin() + static_cast<ptrdiff_t>(off),
                                 b.FData.begin() + static_cast<ptrdiff_t>(off + n)));
        piece.FValid = b.FValid;
        split.push_back(std::move(piece));
        // Checked after each piece, so splitting stops as soon as the bound is passed.
        if (split.size() > kMaxBlocks) {
          return report.FailFile(
              HEX_LOAD_TOO_MANY_BLOCKS,
              "splitting at the maximum block size gives more than 1048576 blocks");
        }
      }
    }
    blocks = std::move(split);
  }
  parsed.FBlocks = std::move(blocks);
  // A nonzero code from SyncMapInfo is returned with its message, and AList stays empty.
  if (AOptions.FMaps != nullptr) {
    std::string why;
    if (int32_t m = parsed.SyncMapInfo(*AOptions.FMaps, &why)) return report.FailFile(m, why);
  }
  AList = std::move(parsed);
  AList.PrepareForDownload();
  return HEX_LOAD_OK;
}

}  // namespace

int32_t HexFileParser::ParseBuffer(std::string_view AData, DataFormat AFormat,
                                   const std::string& AName, THexDataBlockList& AList,
                                   const THexLoadOptions& AOptions, std::string* AError) {
  // No size cap and no release callback: the whole buffer stays with the caller.
  return Parse(AData, AFormat, AName, AList, AOptions, AError, nullptr);
}

int32_t HexFileParser::LoadHexDataBlockList(const std::string& APath, THexDataBlockList& AList,
                                            const THexLoadOptions& AOptions, std::string* AError) {
  std::filesystem::path path(APath);
  // Only relative paths are resolved against FDirectory; absolute paths are used as given.
  if (path.is_relative() && !AOptions.FDirectory.empty()) path = AOptions.FDirectory / path;
  return LoadFile(path.string(), DataFormat::Auto, AList, AOptions, AError);
}

int32_t HexFileParser::LoadFile(const std::string& APath, DataFormat AFormat,
                                THexDataBlockList& AList, const THexLoadOptions& AOptions,
                                std::string* AError, DataFormat* AFound) {
  // Cleared first, so a file that cannot be opened also leaves the list empty.
  AList.Clear();
  MappedFile file;
  std::string why;
  if (int32_t r = file.Open(APath, kMaxFileSize, &why)) {
    // AError may be null; the message is then dropped.
    if (AError) *AError = why;
    return r;
  }
  const std::string_view data = file.View();
  if (AFormat == DataFormat::Auto) AFormat = DetectFormat(data, APath);
  // Reports the format chosen even when parsing later fails.
  if (AFound != nullptr) *AFound = AFormat;
  // Captures file by reference, which is valid only during the Parse call below.
  const ReleaseFn release = [&file](size_t ABytes) { file.Release(ABytes); };
  return Parse(data, AFormat, APath, AList, AOptions, AError, &release);
}

int32_t HexFileParser::MergeLists(std::vector<THexDataBlockList>& ALists, THexDataBlockList& AOut,
                                  std::string* AError) {
  // Blocks are merged across lists into contiguous ranges. A byte that appears in several lists
  // must have the same value in each, or the merge fails with a conflict.
  AOut.Clear();
  const std::string name = "the merged files";
  const Report report{name, AError};
  ImageBuilder image;
  THexDataBlockList merged;
  for (THexDataBlockList& list : ALists) {
    for (THexDataBlock& b : list.FBlocks) {
      // The block's start address stands in as the offset in any error message. Each block's data
      // is freed as soon as it has been added, and each list is cleared after use. A failure
      // therefore leaves the lists read so far emptied.
      if (int32_t r = AddPiece(image, report, b.FStartAddr, b.FStartAddr, b.FData.data(),
                               b.FData.size(), true)) {
        return r;
      }
      std::vector<uint8_t>().swap(b.FData);
    }
    // The first list that has a start address provides it; headers and file names are not carried
    // over.
    if (!merged.FExecAddr) merged.FExecAddr = list.FExecAddr;
    list.Clear();
  }
  merged.FBlocks = image.Take();
  AOut = std::move(merged);
  AOut.PrepareForDownload();
  return HEX_LOAD_OK;
}

namespace {

void WriteIntelHex(const THexDataBlockList& AList, Sink& AOut) {
  // Unset at first, so the first data record is always preceded by a type 04 record, even for
  // addresses below 64 KiB.
  std::optional<uint32_t> upper;
  for (const THexDataBlock& b : AList.FBlocks) {
    uint64_t addr = b.FStartAddr;
    size_t off = 0;
    while (off < b.FData.size()) {
      const auto hi = static_cast<uint32_t>(addr >> 16);
      if (upper != hi) {
        const uint8_t ext[2] = {static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi)};
        IntelRecord(AOut.Buf(), 0x04, 0, ext, 2);
        upper = hi;
      }
      // 32 bytes a record, never across a 64 KiB boundary.
      const size_t room = static_cast<size_t>(0x10000 - (addr & 0xFFFF));
      // Records hold up to 32 bytes and never cross a 64 KiB boundary: at 0x1FFF0 only 16 bytes
      // fit, and the next record at 0x20000 follows a new type 04 record.
      const size_t n = std::min({size_t{32}, b.FData.size() - off, room});
      IntelRecord(AOut.Buf(), 0x00, static_cast<uint16_t>(addr), b.FData.data() + off, n);
      AOut.Spill();
      off += n;
      addr += n;
    }
  }
  // The start address is written as a linear (type 05) record, before the end record.
  if (AList.FExecAddr) {
    const uint32_t e = *AList.FExecAddr;
    const uint8_t v[4] = {static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16),
                          static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)};
    IntelRecord(AOut.Buf(), 0x05, 0, v, 4);
  }
  IntelRecord(AOut.Buf(), 0x01, 0, nullptr, 0);
}

void WriteSRecord(const THexDataBlockList& AList, Sink& AOut) {
  uint64_t top = AList.FExecAddr.value_or(0);
  // The highest address used, the start address included, sets one address width for all records.
  for (const THexDataBlock& b : AList.FBlocks) top = std::max(top, b.EndAddr() - 1);
  // 2, 3 or 4 address bytes select S1, S2 or S3 (ab − 1) and the S9, S8 or S7 terminator (11 −
  // ab). A top of 0x12345 gives S2 and S8.
  const int ab = top <= 0xFFFF ? 2 : top <= 0xFFFFFF ? 3 : 4;
  const std::string head = AList.FHeader.empty()
                               ? std::filesystem::path(AList.FFileName).filename().string()
                               : AList.FHeader;
  // The S0 text is the stored header, or else the file's base name, cut to 64 bytes.
  SRecord(AOut.Buf(), 0, 0, 2, reinterpret_cast<const uint8_t*>(head.data()),
          std::min<size_t>(head.size(), 64));
  uint64_t records = 0;
  for (const THexDataBlock& b : AList.FBlocks) {
    for (size_t off = 0; off < b.FData.size(); off += 32) {
      const size_t n = std::min<size_t>(32, b.FData.size() - off);
      SRecord(AOut.Buf(), ab - 1, static_cast<uint32_t>(b.FStartAddr + off), ab,
              b.FData.data() + off, n);
      AOut.Spill();
      ++records;
    }
  }
  // The count record is S5 up to 65535 records and S6 up to 16777215; above that none is written.
  if (records <= 0xFFFF) {
    SRecord(AOut.Buf(), 5, static_cast<uint32_t>(records), 2, nullptr, 0);
  } else if (records <= 0xFFFFFF) {
    SRecord(AOut.Buf(), 6, static_cast<uint32_t>(records), 3, nullptr, 0);
  }
  SRecord(AOut.Buf(), 11 - ab, AList.FExecAddr.value_or(0), ab, nullptr, 0);
}

void WriteContainer(const THexDataBlockList& AList, Sink& AOut) {
  // CRC tracking starts before the magic, so the trailing CRC covers every byte ParseContainer
  // checks.
  AOut.TrackCrc();
  std::string& out = AOut.Buf();
  out.append(kContainerMagic, 8);
  Put(out, kContainerVersion, 2);
  Put(out, 0, 2);
  Put(out, AList.FBlocks.size(), 4);
  Put(out, AList.FExecAddr ? 1 : 0, 1);
  Put(out, AList.FExecAddr.value_or(0), 4);
  Put(out, AList.FHeader.size(), 4);
  out += AList.FHeader;
  for (const THexDataBlock& b : AList.FBlocks) {
    Put(AOut.Buf(), b.FStartAddr, 4);
    Put(AOut.Buf(), b.FValid ? 1 : 0, 1);
    Put(AOut.Buf(), b.FData.size(), 4);
    // Block data goes through Write, so in file mode it reaches the file without being copied into
    // the buffer.
    AOut.Write(b.FData.data(), b.FData.size());
  }
  // The CRC is read after the last block and appended, little-endian, as the container's last four
  // bytes.
  Put(AOut.Buf(), AOut.CrcSoFar(), 4);
}

// Lowest to highest address, gaps filled; blocks that overlap are laid over each
// other in list order (the later wins).
bool WriteBinary(const THexDataBlockList& AList, Sink& AOut, std::string* AError) {
  // An empty list has no lowest address to start from, so it is refused.
  if (AList.Empty()) {
    if (AError) *AError = "no data to write";
    return false;
  }
  std::vector<const THexDataBlock*> order;
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const THexDataBlock& b : AList.FBlocks) {
    lo = std::min<uint64_t>(lo, b.FStartAddr);
    hi = std::max(hi, b.EndAddr());
    order.push_back(&b);
  }
  // Blocks at 0 and 0x20000000 span 512 MiB and are refused, because the gap between them would be
  // written out as fill.
  if (hi - lo > kMaxBinaryOut) {
    if (AError) {
      *AError = "the blocks span " + std::to_string(hi - lo) +
                " bytes; a raw image is limited to 256 MiB";
    }
    return false;
  }
  // The sort is stable, so blocks with the same start keep their list order.
  std::stable_sort(order.begin(), order.end(), [](const THexDataBlock* a, const THexDataBlock* b) {
    return a->FStartAddr < b->FStartAddr;
  });
  // Overlap means a block starts below the highest end seen so far.
  bool overlap = false;
  uint64_t end = 0;
  for (const THexDataBlock* b : order) {
    overlap |= b->FStartAddr < end;
    end = std::max(end, b->EndAddr());
  }
  if (overlap) {
    // With overlap, the whole span is built in memory and the blocks are copied in list order, so
    // later blocks overwrite earlier ones.
    std::string image(static_cast<size_t>(hi - lo), static_cast<char>(kHexDefaultFill));
    for (const THexDataBlock& b : AList.FBlocks) {
      std::memcpy(image.data() + (b.FStartAddr - lo), b.FData.data(), b.FData.size());
    }
    AOut.Write(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    return true;
  }
  // Without overlap, the image is streamed: fill up to each block's start, then the block's own
  // bytes.
  uint64_t at = lo;
  for (const THexDataBlock* b : order) {
    AOut.Fill(kHexDefaultFill, b->FStartAddr - at);
    AOut.Write(b->FData.data(), b->FData.size());
    at = b->EndAddr();
  }
  return true;
}

}  // namespace

std::string HexFileParser::ToIntelHex(const THexDataBlockList& AList) {
  std::string out;
  // About two characters per data byte, plus half a byte's worth for record overhead, plus 64 for
  // the final records.
  out.reserve(static_cast<size_t>(AList.GetRealBytesNum() * 2 + AList.GetRealBytesNum() / 2 + 64));
  Sink sink(&out);
  WriteIntelHex(AList, sink);
  return out;
}

std::string HexFileParser::ToSRecord(const THexDataBlockList& AList) {
  std::string out;
  Sink sink(&out);
  WriteSRecord(AList, sink);
  return out;
}

std::string HexFileParser::ToContainer(const THexDataBlockList& AList) {
  std::string out;
  Sink sink(&out);
  WriteContainer(AList, sink);
  return out;
}

bool HexFileParser::ToBinary(const THexDataBlockList& AList, std::string* AOut,
                             std::string* AError) {
  // Cleared first, because the memory Sink appends to the caller's string.
  AOut->clear();
  Sink sink(AOut);
  return WriteBinary(AList, sink, AError);
}

int32_t HexFileParser::SaveBlockListToFile(const std::string& APath, const THexDataBlockList& AList,
                                           std::string* AError) {
  const std::string ext = Extension(APath);
  // The extension is compared lowercased, so ".HEX" and ".hex" both select Intel HEX.
  enum { kContainer, kIntel, kSrec, kBinary } kind;
  if (ext == ".lombinary") {
    kind = kContainer;
  } else if (ext == ".hex" || ext == ".ihx") {
    kind = kIntel;
  } else if (ext == ".s19" || ext == ".s28" || ext == ".s37" || ext == ".srec" || ext == ".mot") {
    kind = kSrec;
  } else if (ext == ".bin") {
    kind = kBinary;
  } else {
    if (AError) {
      *AError = APath + ": unknown output format '" + ext +
                "' (use .lombinary, .hex, .s19, .s28, .s37, .srec, .mot or .bin)";
    }
    return HEX_LOAD_UNKNOWN_FORMAT;
  }
  std::string why;
  // Checked before the Sink is made, so no temporary file is created for an empty list.
  if (kind == kBinary && AList.Empty()) {
    if (AError) *AError = APath + ": no data to write";
    return HEX_LOAD_CANNOT_WRITE;
  }
  std::string scratch;
  // Room for one full chunk plus a record, so the buffer rarely grows before a spill empties it.
  scratch.reserve(Sink::kChunk + 1024);
  // The temporary file is opened here. Any early return leaves the Sink to delete it, and only
  // Close moves it onto the target.
  Sink sink(APath, &scratch);
  switch (kind) {
    case kContainer:
      WriteContainer(AList, sink);
      break;
    case kIntel:
      WriteIntelHex(AList, sink);
      break;
    case kSrec:
      WriteSRecord(AList, sink);
      break;
    case kBinary:
      if (!WriteBinary(AList, sink, &why)) {
        if (AError) *AError = APath + ": " + why;
        return HEX_LOAD_CANNOT_WRITE;
      }
      break;
  }
  // Write failures, including a temporary file that could not be opened, are reported only here.
  if (!sink.Close(&why)) {
    if (AError) *AError = why;
    return HEX_LOAD_CANNOT_WRITE;
  }
  return HEX_LOAD_OK;
}

}  // namespace lomhost
