// The host's data-file parser: formats in and out, checked against srec_cat where
// it is installed, the error of each malformed record with its line, and the
// container's own checksum.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lomhost/services/HexFileParser.h"
#include "lomhost/services/LomHostServices.h"

namespace lomhost {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Expected image: block start address -> bytes.
using Image = std::map<uint32_t, Bytes>;

// Produces deterministic, non-trivial bytes. 7 is odd, so i*7 alone repeats only every 256 bytes,
// and adding i>>8 shifts each 256-byte page so pages differ. Example with seed 1: i=0 gives 1, and
// i=256 gives 1792+1+1, which truncates to 2.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

// Keys each block by its start address, so comparisons ignore block order and the FValid flags.
// Two blocks with the same start collapse to the last one's bytes, so this cannot show a duplicate
// start.
Image BlocksOf(const THexDataBlockList& AList) {
  Image out;
  for (const auto& b : AList.FBlocks) out[b.FStartAddr] = b.FData;
  return out;
}

// One Intel HEX record with a correct checksum.
std::string Ihex(uint8_t AType, uint16_t AOffset, const Bytes& AData) {
  // Builds one record: ':', then the byte count, the 16-bit offset high byte first, the type, the
  // data and a checksum, all as uppercase hex.
  std::string s = ":";
  char buf[16];
  // The sum starts with the count, both offset bytes (the cast keeps only the low byte of AOffset)
  // and the type. Data bytes are added in the loop below.
  uint8_t sum = static_cast<uint8_t>(AData.size() + (AOffset >> 8) + AOffset + AType);
  std::snprintf(buf, sizeof(buf), "%02X%04X%02X", unsigned(AData.size()), AOffset, AType);
  s += buf;
  for (uint8_t b : AData) {
    std::snprintf(buf, sizeof(buf), "%02X", b);
    s += buf;
    sum = static_cast<uint8_t>(sum + b);
  }
  // Emits the two's complement so that all record bytes, checksum included, add to 0 mod 256. For
  // the end record the count, offset and type bytes sum to 1, and -1 gives 0xFF, as in kEof.
  std::snprintf(buf, sizeof(buf), "%02X", uint8_t(-sum));
  return s + buf + "\n";
}

// One S-record with a correct checksum.
std::string Srec(int AType, uint32_t AAddr, int AAddrBytes, const Bytes& AData) {
  // The buffer only ever holds two hex digits and a terminator.
  char buf[8];
  std::string s = "S" + std::to_string(AType);
  // An S-record's count covers the address bytes, the data and the checksum byte, but not the type
  // or the count itself. Example: an S9 record with a 2-byte address and no data has count 3.
  const size_t count = AAddrBytes + AData.size() + 1;
  uint8_t sum = static_cast<uint8_t>(count);
  std::snprintf(buf, sizeof(buf), "%02X", unsigned(count));
  s += buf;
  // Writes AAddrBytes bytes of the address, most significant first; higher bytes of AAddr are
  // dropped.
  for (int i = AAddrBytes - 1; i >= 0; --i) {
    const uint8_t b = static_cast<uint8_t>(AAddr >> (8 * i));
    std::snprintf(buf, sizeof(buf), "%02X", b);
    s += buf;
    sum = static_cast<uint8_t>(sum + b);
  }
  for (uint8_t b : AData) {
    std::snprintf(buf, sizeof(buf), "%02X", b);
    s += buf;
    sum = static_cast<uint8_t>(sum + b);
  }
  // The S-record checksum is the ones' complement of the sum of the count, address and data bytes.
  // With count 3 and address 0000, ~3 gives 0xFC, as in the S9 terminator used below.
  std::snprintf(buf, sizeof(buf), "%02X", uint8_t(~sum));
  return s + buf + "\n";
}

// Intel HEX end-of-file record: no data, offset 0, type 1, checksum 0xFF.
const std::string kEof = ":00000001FF\n";

// Each test gets a fresh temporary directory, one parser and one error string. Load() routes every
// read through them.
class HexFileParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter keeps directories apart between tests in one process, and the pid keeps them
    // apart between processes running at the same time.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("fennick_hex_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(dir_);
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& AName) const { return (dir_ / AName).string(); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before its path is returned. Binary mode writes \n and \r unchanged.
  std::string Write(const std::string& AName, const std::string& AText) const {
    std::ofstream(Path(AName), std::ios::binary) << AText;
    return Path(AName);
  }
  std::string WriteBytes(const std::string& AName, const Bytes& AData) const {
    std::ofstream(Path(AName), std::ios::binary)
        .write(reinterpret_cast<const char*>(AData.data()),
               static_cast<std::streamsize>(AData.size()));
    return Path(AName);
  }
  // The extra parentheses around the first iterator stop the declaration from being parsed as a
  // function.
  static Bytes ReadBytes(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // error_ is cleared first, so tests that search it see only this load's message.
  int32_t Load(const std::string& APath, THexDataBlockList& AList,
               const THexLoadOptions& AOptions = {}) {
    error_.clear();
    return parser_.LoadHexDataBlockList(APath, AList, AOptions, &error_);
  }
  // std::system returns 0 only when the command ran and exited with status 0; its output is
  // discarded.
  static bool HaveSrecCat() { return std::system("srec_cat --version >/dev/null 2>&1") == 0; }
  // Discards stderr and returns the raw status from std::system, which callers compare with 0.
  static int Run(const std::string& ACommand) {
    return std::system((ACommand + " 2>/dev/null").c_str());
  }

  fs::path dir_;
  HexFileParser parser_;
  std::string error_;
};

// Fixtures made by srec_cat from known binaries at known addresses; we read every
// format back byte-exact, block by block.
TEST_F(HexFileParserTest, ReadsWhatSrecCatWrites) {
  if (!HaveSrecCat()) GTEST_SKIP() << "srec_cat not installed (package srecord)";
  // The three ranges cover a block at a low address, one crossing a 64 KiB boundary and one that
  // needs 32-bit addresses.
  const Image expected = {{0x00001000, Pattern(300, 1)},
                          {0x00012FF0, Pattern(100, 2)},    // crosses a 64 KiB boundary
                          {0x12340000, Pattern(4099, 3)}};  // needs 32-bit addresses
  std::string inputs;
  int i = 0;
  for (const auto& [addr, data] : expected) {
    const std::string bin = WriteBytes("in" + std::to_string(i++) + ".bin", data);
    // Places each binary at its address, given in decimal, so srec_cat combines them into one
    // image.
    inputs += " " + bin + " -binary -offset " + std::to_string(addr);
  }
  // Intel HEX, and Motorola with 4-byte addresses (S3 records).
  const std::pair<const char*, const char*> formats[] = {
      {"img.hex", "-intel"}, {"img.s37", "-motorola -address-length=4"}};
  for (const auto& [name, option] : formats) {
    ASSERT_EQ(Run("srec_cat" + inputs + " -o " + Path(name) + " " + option), 0) << name;
    THexDataBlockList list;
    ASSERT_EQ(Load(Path(name), list), HEX_LOAD_OK) << error_;
    // The parser must return exactly these three blocks, neither split nor merged, although
    // srec_cat writes them as many fixed-size records.
    EXPECT_EQ(BlocksOf(list), expected) << name;
  }
  // 16- and 24-bit S-records.
  const Image low = {{0x0100, Pattern(200, 4)}, {0x8000, Pattern(50, 5)}};
  // Address lengths 2 and 3 give S1 and S2 data records for the same two ranges.
  for (const auto& [name, option] :
       {std::pair{"low.s19", "-address-length=2"}, std::pair{"mid.s28", "-address-length=3"}}) {
    // a.bin and b.bin are rewritten on each pass; the offsets here are given in hex.
    ASSERT_EQ(Run("srec_cat " + WriteBytes("a.bin", low.at(0x0100)) + " -binary -offset 0x100 " +
                  WriteBytes("b.bin", low.at(0x8000)) + " -binary -offset 0x8000 -o " + Path(name) +
                  " -motorola " + option),
              0);
    THexDataBlockList list;
    ASSERT_EQ(Load(Path(name), list), HEX_LOAD_OK) << error_;
    EXPECT_EQ(BlocksOf(list), low) << name;
  }
}

// What we write, srec_cat reads without complaint and turns into the same bytes.
TEST_F(HexFileParserTest, SrecCatReadsWhatWeWrite) {
  if (!HaveSrecCat()) GTEST_SKIP() << "srec_cat not installed (package srecord)";
  THexDataBlockList list;
  list.FBlocks.emplace_back(0x0800FFF0, Pattern(0x30, 7));  // crosses 64 KiB
  list.FBlocks.emplace_back(0x08010100, Pattern(777, 8));
  list.FExecAddr = 0x08000101;
  // The expected file is flat from the first block's start to the second block's end, with unset
  // bytes at 0xFF. Its size is 0x110 + 777 = 1049 bytes, and the 224 bytes from 0x08010020 to
  // 0x080100FF stay 0xFF.
  Bytes expected(0x08010100 + 777 - 0x0800FFF0, 0xFF);
  for (const auto& b : list.FBlocks) {
    // Copies each block at its distance from the image base.
    std::copy(b.FData.begin(), b.FData.end(), expected.begin() + (b.FStartAddr - 0x0800FFF0));
  }
  // The .bin is read as raw bytes placed at the first block's address, so it matches only if it
  // starts there and puts the second block at its true distance.
  for (const auto& [name, option] :
       {std::pair{"ours.hex", "-intel"}, std::pair{"ours.s37", "-motorola"},
        std::pair{"ours.bin", "-binary -offset 0x0800FFF0"}}) {
    ASSERT_EQ(parser_.SaveBlockListToFile(Path(name), list, &error_), HEX_LOAD_OK) << error_;
    const std::string out = Path(std::string(name) + ".out");
    // srec_cat fills unset bytes in the range with 0xFF, where the end address given in decimal is
    // exclusive. It then shifts the image down to 0 and writes it as binary, so the output must
    // equal expected byte for byte.
    ASSERT_EQ(Run("srec_cat " + Path(name) + " " + option + " -fill 0xFF 0x0800FFF0 " +
                  std::to_string(0x08010100 + 777) + " -offset -0x0800FFF0 -o " + out + " -binary"),
              0)
        << name;
    EXPECT_EQ(ReadBytes(out), expected) << name;
  }
}

// The format is chosen by extension. The 70000-byte block runs from 0x00FF0000 to 0x01001170,
// across a change in the upper 16 address bits, so the Intel writer must emit a new upper address
// inside the block. The start address must survive every format.
TEST_F(HexFileParserTest, WrittenFilesReadBackWithTheirBlocks) {
  THexDataBlockList list;
  list.FBlocks.emplace_back(0x00000010, Pattern(40, 1));
  list.FBlocks.emplace_back(0x00FF0000, Pattern(70000, 2));
  list.FExecAddr = 0x10;
  for (const char* name : {"a.hex", "a.srec", "a.lombinary"}) {
    ASSERT_EQ(parser_.SaveBlockListToFile(Path(name), list, &error_), HEX_LOAD_OK) << error_;
    THexDataBlockList back;
    ASSERT_EQ(Load(Path(name), back), HEX_LOAD_OK) << error_;
    EXPECT_EQ(BlocksOf(back), BlocksOf(list)) << name;
    EXPECT_EQ(back.FExecAddr, list.FExecAddr) << name;
  }
  // An extension outside the known formats makes the save fail rather than guess a format.
  EXPECT_EQ(parser_.SaveBlockListToFile(Path("a.txt"), list, &error_), HEX_LOAD_UNKNOWN_FORMAT);
}

// Records merge while contiguous, a gap opens a block, blocks keep the file's
// order, an identical rewrite is accepted, the maximum size splits and the maps
// move blocks.
TEST_F(HexFileParserTest, BlocksFromRecords) {
  const std::string text = Ihex(0, 0x2000, {1, 2, 3, 4}) + Ihex(0, 0x2004, {5, 6}) +
                           Ihex(0, 0x1000, {9, 9}) +  // gap: second block, kept second
                           Ihex(0, 0x2002, {3, 4}) +  // same bytes again: fine
                           // touches block 0's front after block 1 began: joins block 0
                           Ihex(0, 0x1FFE, {7, 8}) + kEof;
  THexDataBlockList list;
  ASSERT_EQ(Load(Write("m.hex", text), list), HEX_LOAD_OK) << error_;
  // The trace runs as follows. 0x2000 and 0x2004 join, and 0x1000 opens block 1. 0x2002 repeats
  // bytes that are already held, and 0x1FFE ends just below 0x2000, so it is prepended to block 0.
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.FBlocks[0].FStartAddr, 0x1FFEu);
  EXPECT_EQ(list.FBlocks[0].FData, (Bytes{7, 8, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(list.FBlocks[1].FStartAddr, 0x1000u);
  THexDataBlockList far;
  // A type 4 record with value 0x0001 sets the upper 16 address bits, so offset 0 lands at
  // 0x00010000.
  ASSERT_EQ(Load(Write("f.hex", Ihex(4, 0, {0x00, 0x01}) + Ihex(0, 0, {0xAA}) + kEof), far),
            HEX_LOAD_OK);
  EXPECT_EQ(far.FBlocks[0].FStartAddr, 0x00010000u);

  THexDataBlockList split;
  THexLoadOptions o;
  // With a 4-byte limit, the 8-byte block at 0x1FFE splits into 0x1FFE..0x2001 and 0x2002..0x2005.
  // The 2-byte block at 0x1000 stays whole, giving 3 blocks.
  o.FMaxBlockSize = 4;
  TBlockMapList maps;
  AddBlockMapList(maps, 0x9000, 0x9003, 1);  // block 0 (4 bytes) moves
  AddBlockMapList(maps, 0x9100, 0x91FF, 0);  // block 1 stays
  o.FMaps = &maps;
  ASSERT_EQ(Load(Path("m.hex"), split, o), HEX_LOAD_OK) << error_;
  ASSERT_EQ(split.Count(), 3u);
  // Mapping changes only the mapped address: block 0 reports 0x9000 while FStartAddr stays 0x1FFE.
  // The second piece keeps its own address.
  EXPECT_EQ(split.FBlocks[0].GetMappedAddress(), 0x9000u);
  EXPECT_EQ(split.FBlocks[0].FStartAddr, 0x1FFEu);
  EXPECT_EQ(split.FBlocks[1].GetMappedAddress(), 0x2002u);
  EXPECT_EQ(split.FBlocks[1].FData, (Bytes{3, 4, 5, 6}));
  // A map smaller than its block fails the load.
  maps[0].FEndAddr = 0x9002;
  // An end of 0x9002 leaves three bytes for a four-byte block. The failure also clears the three
  // blocks left in split by the previous load.
  EXPECT_EQ(Load(Path("m.hex"), split, o), HEX_LOAD_MAP_TOO_SMALL);
  EXPECT_TRUE(split.Empty());
}

// Records in any order give one block per contiguous range, placed where the range
// first appears in the file; an overlap with other bytes is refused. Intel HEX and
// S-record alike; srec_cat, where installed, reads the shuffled file to the same image.
TEST_F(HexFileParserTest, RecordsInAnyOrderGiveWholeRanges) {
  struct Rec {
    uint32_t addr;
    Bytes data;
  };
  using Blocks = std::vector<std::pair<uint32_t, Bytes>>;
  // a is 16384 bytes, or 512 records of 32; b is 1024 bytes, or 32 records.
  const Bytes a = Pattern(16384, 3), b = Pattern(1024, 9);
  // Slices data into 32-byte records. Both sizes are multiples of 32, so the last slice never runs
  // past the end.
  const auto records = [](uint32_t ABase, const Bytes& AData) {
    std::vector<Rec> out;
    for (size_t off = 0; off < AData.size(); off += 32) {
      out.push_back({static_cast<uint32_t>(ABase + off),
                     Bytes(AData.begin() + static_cast<ptrdiff_t>(off),
                           AData.begin() + static_cast<ptrdiff_t>(off + 32))});
    }
    return out;
  };
  const std::vector<Rec> ra = records(0x4000, a), rb = records(0xA000, b);
  std::vector<Rec> shuffled = ra;
  // A fixed seed makes every shuffle, and so the test, reproducible.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const std::vector<Rec> reversed(ra.rbegin(), ra.rend());
  std::vector<Rec> interleaved;  // B's first record leads, then both shuffled together
  // B's first record leads the file, so B's block must come first even though most of A's records
  // sit before the rest of B's.
  interleaved.push_back(rb[0]);
  std::vector<Rec> rest(ra);
  rest.insert(rest.end(), rb.begin() + 1, rb.end());
  std::shuffle(rest.begin(), rest.end(), rng);
  interleaved.insert(interleaved.end(), rest.begin(), rest.end());
  std::vector<Rec> sameTwice = shuffled;
  // The record at 0x4010 holds a[16..48), half inside the 0x4000 record and half inside the 0x4020
  // record, with the same bytes. It must merge, not conflict.
  sameTwice.push_back({0x4010, Bytes(a.begin() + 16, a.begin() + 48)});  // straddles two
  std::vector<Rec> conflict = shuffled;
  Bytes other(a.begin() + 64, a.begin() + 80);
  // Only a[71] differs, so the overlap is at 0x4040 + 7 = 0x4047.
  other[7] ^= 0xFF;
  conflict.push_back({0x4040, other});

  const struct {
    const char* name;
    std::vector<Rec> recs;
    int32_t result;
    Blocks blocks;
  } cases[] = {
      {"shuffled", shuffled, HEX_LOAD_OK, {{0x4000, a}}},
      {"reversed", reversed, HEX_LOAD_OK, {{0x4000, a}}},
      {"interleaved", interleaved, HEX_LOAD_OK, {{0xA000, b}, {0x4000, a}}},
      {"same bytes twice", sameTwice, HEX_LOAD_OK, {{0x4000, a}}},
      {"overlap", conflict, HEX_LOAD_CONFLICT, {}},
  };
  for (const auto& c : cases) {
    std::string hex, srec;
    for (const Rec& r : c.recs) {
      // The highest address is 0xA000 + 1024 = 0xA400, so the 16-bit offsets need no extended
      // address records.
      hex += Ihex(0, static_cast<uint16_t>(r.addr), r.data);
      srec += Srec(1, r.addr, 2, r.data);
    }
    // The S-record file ends with an S9 record at address 0 (count 03, checksum 0xFC). The Intel
    // file ends with kEof.
    for (const auto& [name, text] :
         {std::pair{std::string(c.name) + ".hex", hex + kEof},
          std::pair{std::string(c.name) + ".s19", srec + "S9030000FC\n"}}) {
      THexDataBlockList list;
      // For the overlap case the expected blocks are empty, so a refused load must also leave the
      // list empty.
      ASSERT_EQ(Load(Write(name, text), list), c.result) << name << ": " << error_;
      Blocks got;
      for (const auto& blk : list.FBlocks) got.emplace_back(blk.FStartAddr, blk.FData);
      EXPECT_EQ(got, c.blocks) << name;
    }
    // Only the shuffled case is cross-checked with srec_cat: shifted down by 0x4000, it must give
    // a's bytes.
    if (c.result == HEX_LOAD_OK && std::string(c.name) == "shuffled" && HaveSrecCat()) {
      const std::string out = Path("shuffled.out");
      ASSERT_EQ(Run("srec_cat " + Path("shuffled.hex") + " -intel -offset -0x4000 -o " + out +
                    " -binary"),
                0);
      EXPECT_EQ(ReadBytes(out), a);
    }
  }
  // error_ still holds the last load's message, from the overlap case's .s19 file, and that
  // message must name the flipped byte's address.
  EXPECT_NE(error_.find("0x00004047"), std::string::npos) << error_;

  // Enough falling records that the pieces are joined on the way, not only at the end.
  const Bytes big = Pattern(8192 * 16, 5);
  // big is 131072 bytes, written as 8192 S2 records of 16 bytes each, from the highest address
  // down to 0x100000. Each record therefore lands just below the range read so far.
  std::string text;
  // off counts down in steps of 16 from a multiple of 16, so it stops at exactly 0 and never
  // wraps.
  for (size_t off = big.size(); off > 0; off -= 16) {
    text += Srec(2, static_cast<uint32_t>(0x100000 + off - 16), 3,
                 Bytes(big.begin() + static_cast<ptrdiff_t>(off - 16),
                       big.begin() + static_cast<ptrdiff_t>(off)));
  }
  THexDataBlockList list;
  // S8 terminator with a 3-byte address 0.
  ASSERT_EQ(Load(Write("falling.s28", text + "S804000000FB\n"), list), HEX_LOAD_OK) << error_;
  EXPECT_EQ(BlocksOf(list), (Image{{0x100000, big}}));
}

// Several files become one image: ranges that meet join, the same bytes twice are
// fine, other bytes at one address are refused.
TEST_F(HexFileParserTest, MergedFilesJoinRangesAndRefuseConflicts) {
  // Each pair becomes its own single-block list, as if each came from a separate file.
  const auto lists = [](std::vector<std::pair<uint32_t, Bytes>> ABlocks) {
    std::vector<THexDataBlockList> out;
    for (auto& [addr, data] : ABlocks) {
      out.emplace_back();
      out.back().FBlocks.emplace_back(addr, data);
    }
    return out;
  };
  const Bytes tail = Pattern(16, 1);
  // 0x1000..0x1FFF ends just below 0x2000, and the 0x2008 list repeats tail's last eight bytes.
  // All three therefore merge into one block of 4112 bytes at 0x1000.
  auto joined = lists({{0x2000, tail},
                       {0x1000, Pattern(0x1000, 2)},
                       {0x2008, Bytes(tail.begin() + 8, tail.end())}});
  // The only start address, set on the second list, must reach the merged result.
  joined[1].FExecAddr = 0x1000;
  THexDataBlockList out;
  ASSERT_EQ(HexFileParser::MergeLists(joined, out, &error_), HEX_LOAD_OK) << error_;
  Bytes all = Pattern(0x1000, 2);
  all.insert(all.end(), tail.begin(), tail.end());
  EXPECT_EQ(BlocksOf(out), (Image{{0x1000, all}}));
  EXPECT_EQ(out.FExecAddr, 0x1000u);

  Bytes other = Pattern(16, 1);
  other[3] ^= 1;
  // Both lists start at 0x2000 and differ only in byte 3, so the conflict must name 0x2003.
  auto clash = lists({{0x2000, Pattern(16, 1)}, {0x2000, other}});
  EXPECT_EQ(HexFileParser::MergeLists(clash, out, &error_), HEX_LOAD_CONFLICT);
  EXPECT_NE(error_.find("0x00002003"), std::string::npos) << error_;
}

TEST_F(HexFileParserTest, SegmentAddressesAndStartRecords) {
  // Segment 0x1000 -> base 0x10000; the record wraps at the segment's 64 KiB.
  const std::string text = Ihex(2, 0, {0x10, 0x00}) + Ihex(0, 0xFFFE, {1, 2, 3, 4}) +
                           Ihex(3, 0, {0x12, 0x34, 0x00, 0x10}) + kEof;
  THexDataBlockList list;
  // The segment gives base 0x1000 * 16 = 0x10000. Two bytes fill 0x1FFFE..0x1FFFF, then the offset
  // wraps to 0, putting 3 and 4 at 0x10000. The type 3 record (CS 0x1234, IP 0x0010) gives start
  // address 0x12340 + 0x10.
  ASSERT_EQ(Load(Write("seg.hex", text), list), HEX_LOAD_OK) << error_;
  EXPECT_EQ(BlocksOf(list), (Image{{0x1FFFE, {1, 2}}, {0x10000, {3, 4}}}));
  EXPECT_EQ(list.FExecAddr, 0x12340u + 0x10u);
  // A type 5 record gives the 32-bit start address directly.
  ASSERT_EQ(
      Load(Write("lin.hex", Ihex(0, 0, {1}) + Ihex(5, 0, {0x08, 0x00, 0x01, 0x00}) + kEof), list),
      HEX_LOAD_OK);
  EXPECT_EQ(list.FExecAddr, 0x08000100u);
  // S-record header, count and start address.
  const std::string s = Srec(0, 0, 2, {'h', 'i'}) + Srec(1, 0x10, 2, {1, 2}) +
                        Srec(1, 0x12, 2, {3}) + Srec(5, 2, 2, {}) + Srec(9, 0x10, 2, {});
  // S0 carries the header text, and the two S1 records meet at 0x12 to form one block. S5 states 2
  // data records, matching the two S1 records, and S9 gives the start address 0x10.
  ASSERT_EQ(Load(Write("a.s19", s), list), HEX_LOAD_OK) << error_;
  EXPECT_EQ(BlocksOf(list), (Image{{0x10, {1, 2, 3}}}));
  EXPECT_EQ(list.FHeader, "hi");
  EXPECT_EQ(list.FExecAddr, 0x10u);
}

struct BadFile {
  const char* what;
  const char* name;
  std::string text;
  int32_t code;
  const char* where;  // expected "file:line" part of the message
};

// Each malformed fixture fails with its own result, names file and line, and
// leaves the list empty even though it held blocks before.
TEST_F(HexFileParserTest, MalformedRecordsAreRefusedWithTheirLine) {
  const std::string good = Ihex(0, 0, {1, 2});
  std::string badSum = Ihex(0, 0x10, {0xAA});
  // Alters the last checksum character, just before the newline, so the record's sum no longer
  // checks.
  badSum[badSum.size() - 2] ^= 1;
  std::string badSSum = Srec(1, 0x10, 2, {0xAA});
  badSSum[badSSum.size() - 2] ^= 1;
  const BadFile cases[] = {
      {"checksum", "a.hex", good + badSum + kEof, HEX_LOAD_CHECKSUM, ":2:"},
      {"record type", "a.hex", good + good + Ihex(6, 0, {}) + kEof, HEX_LOAD_UNKNOWN_RECORD, ":3:"},
      {"odd digits", "a.hex", good + ":0100000000F\n" + kEof, HEX_LOAD_ODD_DIGITS, ":2:"},
      {"cut off", "a.hex", good + ":10000000AABB\n" + kEof, HEX_LOAD_CUT_OFF, ":2:"},
      {"past 4 GiB", "a.hex", Ihex(4, 0, {0xFF, 0xFF}) + Ihex(0, 0xFFFE, {1, 2, 3}) + kEof,
       HEX_LOAD_ADDRESS_RANGE, ":2:"},
      {"conflict", "a.hex", good + "\n" + Ihex(0, 1, {3}) + kEof, HEX_LOAD_CONFLICT, ":3:"},
      {"character", "a.hex", good + ":01000000G055\n", HEX_LOAD_BAD_CHARACTER, ":2:"},
      {"type length", "a.hex", good + Ihex(4, 0, {1}) + kEof, HEX_LOAD_BAD_RECORD_LENGTH, ":2:"},
      {"no end", "a.hex", good + good, HEX_LOAD_NO_END_RECORD, ":2:"},
      {"no data", "a.hex", kEof, HEX_LOAD_NO_DATA, ": "},
      {"S checksum", "a.s19", Srec(1, 0, 2, {1}) + badSSum, HEX_LOAD_CHECKSUM, ":2:"},
      {"S4", "a.s19", Srec(1, 0, 2, {1}) + Srec(4, 0, 2, {1}), HEX_LOAD_UNKNOWN_RECORD, ":2:"},
      {"S odd", "a.s19", "S1040000011\n", HEX_LOAD_ODD_DIGITS, ":1:"},
      {"S cut off", "a.s19", Srec(1, 0, 2, {1}) + "S1100000AA\n", HEX_LOAD_CUT_OFF, ":2:"},
      {"S count", "a.s19", Srec(1, 0, 2, {1}) + Srec(5, 2, 2, {}), HEX_LOAD_RECORD_COUNT, ":2:"},
      {"S past 4 GiB", "a.s37", Srec(3, 0xFFFFFFFF, 4, {1, 2}), HEX_LOAD_ADDRESS_RANGE, ":1:"},
      {"S conflict", "a.s19", Srec(1, 0, 2, {1, 2}) + Srec(1, 1, 2, {3}), HEX_LOAD_CONFLICT, ":2:"},
      {"unknown format", "a.dat", "hello\n", HEX_LOAD_UNKNOWN_FORMAT, ": "},
  };
  for (const BadFile& c : cases) {
    THexDataBlockList list;
    // The list starts with a block, so each case also shows that a failed load empties it.
    list.FBlocks.emplace_back(0x100, Bytes{1});
    const std::string path = Write(c.name, c.text);
    EXPECT_EQ(Load(path, list), c.code) << c.what << ": " << error_;
    EXPECT_NE(error_.find(std::string(c.name) + c.where), std::string::npos)
        << c.what << ": " << error_;
    EXPECT_TRUE(list.Empty()) << c.what;
    // Every result code must have a readable message, not an empty one.
    EXPECT_GE(HexLoadMessage(c.code).size(), 10u);
  }
}

TEST_F(HexFileParserTest, ContainerRefusesEveryOneByteCorruption) {
  THexDataBlockList list;
  list.FBlocks.emplace_back(0x1000, Pattern(5, 1));
  list.FBlocks.emplace_back(0x1005, Pattern(3, 2));  // adjacent: stays a block of its own
  // The invalid flag must come back from the container along with the blocks.
  list.FBlocks[1].FValid = false;
  ASSERT_EQ(parser_.SaveBlockListToFile(Path("c.lombinary"), list, &error_), HEX_LOAD_OK);
  THexDataBlockList back;
  ASSERT_EQ(Load(Path("c.lombinary"), back), HEX_LOAD_OK) << error_;
  ASSERT_EQ(back.Count(), 2u);
  EXPECT_TRUE(back.FBlocks[0].FValid);
  EXPECT_FALSE(back.FBlocks[1].FValid);

  const Bytes good = ReadBytes(Path("c.lombinary"));
  // Flipping bit 5 of any single byte, header or data, must make the load fail and leave nothing
  // behind.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x20;
    THexDataBlockList l;
    EXPECT_NE(Load(WriteBytes("bad.lombinary", bad), l), HEX_LOAD_OK) << "byte " << i;
    EXPECT_TRUE(l.Empty());
  }
  // Dropping only the final byte must be reported as container damage, not as some other error.
  Bytes cut(good.begin(), good.end() - 1);
  THexDataBlockList l;
  EXPECT_EQ(Load(WriteBytes("cut.lombinary", cut), l), HEX_LOAD_CONTAINER_DAMAGED);
}

// A VBF file: text header (with comments and braces in strings) and binary blocks,
// each with a CRC-16 and the whole binary part under file_checksum.
class VbfTest : public HexFileParserTest {
 protected:
  // Appends AValue as four bytes, most significant first.
  static void Be32(Bytes& AOut, uint32_t AValue) {
    for (int i = 3; i >= 0; --i) AOut.push_back(static_cast<uint8_t>(AValue >> (8 * i)));
  }
  // Block layout: 32-bit address, 32-bit length, the data, then a 16-bit CRC high byte first. The
  // CRC covers only the data, not the address or length.
  static Bytes Block(uint32_t AAddr, const Bytes& AData) {
    Bytes b;
    Be32(b, AAddr);
    Be32(b, static_cast<uint32_t>(AData.size()));
    b.insert(b.end(), AData.begin(), AData.end());
    const uint32_t crc =
        TCrcEngine::Get({16, 0x1021, 0xFFFF, false, false, 0})->Compute(AData.data(), AData.size());
    b.push_back(static_cast<uint8_t>(crc >> 8));
    b.push_back(static_cast<uint8_t>(crc));
    return b;
  }
  // Both kinds of comment and the quoted string contain braces, so the header's end can be found
  // only by skipping them. file_checksum is computed over the whole binary part and written as
  // 0x%08X. The binary part follows the closing brace directly.
  std::string File(const Bytes& ABinary, bool AWithChecksum = true) {
    char sum[16];
    std::snprintf(sum, sizeof(sum), "0x%08X",
                  TCrcEngine::Get(TCrcParams{})->Compute(ABinary.data(), ABinary.size()));
    std::string text =
        "vbf_version = 2.6;\nheader {\n  // comment with } brace\n"
        "  description = {\"a } in a string\"};\n  sw_part_type = EXE;\n"
        "  /* block comment { */\n  erase = {{0x1000, 0x100}};\n";
    if (AWithChecksum) text += std::string("  file_checksum = ") + sum + ";\n";
    text += "}";
    text.append(reinterpret_cast<const char*>(ABinary.data()), ABinary.size());
    return text;
  }
};

TEST_F(VbfTest, ReadsBlocksAndChecksThem) {
  Bytes bin = Block(0x1000, Pattern(100, 1));
  const Bytes second = Block(0x8000, Pattern(20, 2));
  bin.insert(bin.end(), second.begin(), second.end());
  THexDataBlockList list;
  ASSERT_EQ(Load(Write("a.vbf", File(bin)), list), HEX_LOAD_OK) << error_;
  EXPECT_EQ(BlocksOf(list), (Image{{0x1000, Pattern(100, 1)}, {0x8000, Pattern(20, 2)}}));
  EXPECT_NE(list.FHeader.find("sw_part_type"), std::string::npos);
  // Blocks that meet stay the file's own download units, in the file's order.
  Bytes adjacent = Block(0x2000, Pattern(16, 3));
  // 0x1000..0x1FFF ends just where the 0x2000 block begins, yet the file keeps two blocks, in file
  // order, unlike the hex formats.
  const Bytes below = Block(0x1000, Pattern(0x1000, 4));
  adjacent.insert(adjacent.end(), below.begin(), below.end());
  ASSERT_EQ(Load(Write("adj.vbf", File(adjacent)), list), HEX_LOAD_OK) << error_;
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.FBlocks[0].FStartAddr, 0x2000u);
  EXPECT_EQ(list.FBlocks[1].FData, Pattern(0x1000, 4));

  Bytes badBlock = bin;
  // Byte 20 is data byte 12 of block 0, after its 8-byte address and length. Without
  // file_checksum, the block CRC is the check that fails.
  badBlock[20] ^= 1;  // data of block 0
  EXPECT_EQ(Load(Write("b.vbf", File(badBlock, false)), list), HEX_LOAD_VBF_BLOCK_CHECKSUM);
  // The block checksum error must give its position in the file.
  EXPECT_NE(error_.find("offset"), std::string::npos) << error_;
  // The second block dropped: every block is sound, the file checksum is not.
  const std::string full = File(bin);
  // The header's checksum still covers both blocks, so dropping the second block fails only the
  // file checksum.
  EXPECT_EQ(Load(Write("c.vbf", full.substr(0, full.size() - second.size())), list),
            HEX_LOAD_VBF_FILE_CHECKSUM);
  Bytes cut(bin.begin(), bin.end() - 5);
  // Losing five bytes removes the last block's CRC and three data bytes.
  EXPECT_EQ(Load(Write("d.vbf", File(cut, false)), list), HEX_LOAD_CUT_OFF);
  // The header is never closed.
  EXPECT_EQ(Load(Write("e.vbf", "vbf_version = 2.6;\nheader { a = 1;\n"), list),
            HEX_LOAD_VBF_HEADER);
  EXPECT_EQ(Load(Write("f.vbf", "vbf_version = 2.6;\n// a comment\nheaders {}"), list),
            HEX_LOAD_VBF_HEADER);
  EXPECT_NE(error_.find("f.vbf:3:"), std::string::npos) << error_;
  // A file_checksum that is not a number is refused on its own line.
  EXPECT_EQ(Load(Write("g.vbf", "vbf_version = 2.6;\nheader {\n file_checksum = x;\n}"), list),
            HEX_LOAD_VBF_HEADER);
  EXPECT_NE(error_.find("g.vbf:3:"), std::string::npos) << error_;
  EXPECT_TRUE(list.Empty());
}

TEST_F(HexFileParserTest, RawImages) {
  const Bytes data = Pattern(1000, 9);
  // The uppercase .BIN extension is read as a raw image.
  const std::string path = WriteBytes("raw.BIN", data);
  THexDataBlockList list;
  THexLoadOptions o;
  o.FBinStartAddr = 0x08004000;
  ASSERT_EQ(Load(path, list, o), HEX_LOAD_OK) << error_;
  EXPECT_EQ(BlocksOf(list), (Image{{0x08004000, data}}));
  o.FBinStartAddr = 0xFFFFFF00;
  // 0xFFFFFF00 + 1000 passes 4 GiB.
  EXPECT_EQ(Load(path, list, o), HEX_LOAD_ADDRESS_RANGE);
  o.FBinStartAddr = 0;
  for (int32_t type : {BIN_EXTRACT_GAC_FLASH, BIN_EXTRACT_GAC_APP}) {
    o.FBinExtractType = type;
    EXPECT_EQ(Load(path, list, o), HEX_LOAD_EXTRACT_TYPE);
    EXPECT_NE(error_.find("no known layout"), std::string::npos) << error_;
  }
  EXPECT_EQ(Load(WriteBytes("empty.bin", {}), list, {}), HEX_LOAD_NO_DATA);
  EXPECT_EQ(Load(Path("missing.hex"), list), HEX_LOAD_CANNOT_OPEN);
  // A relative name resolves in the given directory.
  THexLoadOptions inDir;
  inDir.FDirectory = dir_.string();
  EXPECT_EQ(Load("raw.BIN", list, inDir), HEX_LOAD_OK) << error_;
}

// A file over the 512 MiB cap is refused by its size, before it is read: the
// sparse file below would take seconds and half a gigabyte to read.
TEST_F(HexFileParserTest, OverCapFileIsRefusedWithItsSize) {
  // The file holds one ':'; resize_file then extends it sparsely to 600 MiB.
  const std::string path = Write("huge.hex", ":");
  fs::resize_file(path, 600ull * 1024 * 1024);
  THexDataBlockList list;
  EXPECT_EQ(Load(path, list), HEX_LOAD_TOO_LARGE);
  // 600 MiB is 629145600 bytes and the cap of 512 MiB is 536870912; the message gives both exact
  // byte counts.
  EXPECT_NE(error_.find(path + ": the file has 629145600 bytes (600.0 MiB); data files are "
                               "limited to 536870912 bytes (512.0 MiB)"),
            std::string::npos)
      << error_;
  EXPECT_TRUE(list.Empty());
}

TEST_F(HexFileParserTest, AddressRangeIsFilledAndOverlaid) {
  THexDataBlockList list;
  list.FBlocks.emplace_back(0x0FFE, Bytes{1, 2, 3});  // starts before the range
  list.FBlocks.emplace_back(0x1004, Bytes{4});
  list.FBlocks.emplace_back(0x1006, Bytes{5, 6});  // ends after it
  // The range 0x1000..0x1006 takes only 3 from the first block, 4 at offset 4 and 5 at offset 6,
  // then cuts off the 6. Every uncovered byte becomes 0xFF.
  ASSERT_EQ(parser_.SaveHexBufferNodeToFile(Path("r.bin"), list, 0x1000, 7, &error_), HEX_LOAD_OK)
      << error_;
  EXPECT_EQ(ReadBytes(Path("r.bin")), (Bytes{3, 0xFF, 0xFF, 0xFF, 4, 0xFF, 5}));
  // A range that would pass 4 GiB is refused.
  EXPECT_EQ(parser_.SaveHexBufferNodeToFile(Path("r.bin"), list, 0xFFFFFFFF, 2, &error_),
            HEX_LOAD_ADDRESS_RANGE);
  // A zero-length range is refused as well.
  EXPECT_EQ(parser_.SaveHexBufferNodeToFile(Path("r.bin"), list, 0, 0, &error_),
            HEX_LOAD_ADDRESS_RANGE);
}

TEST_F(HexFileParserTest, HostOffersTheParser) {
  HostServices host(1);
  // A null error pointer is accepted by the parser the host hands out.
  ASSERT_NE(host.HexDataFileParser(), nullptr);
  THexDataBlockList list;
  EXPECT_EQ(host.HexDataFileParser()->LoadHexDataBlockList(Write("h.hex", Ihex(0, 0, {1}) + kEof),
                                                           list, {}, nullptr),
            HEX_LOAD_OK);
}

}  // namespace
}  // namespace lomhost
