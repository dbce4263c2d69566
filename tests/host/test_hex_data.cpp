// Checksum algorithms, their stored records, address maps and block lists of the
// host's data-file parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/HexData.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The nine ASCII digits are the usual CRC check input, and every catalogue FCheck is the CRC of
// this buffer.
const Bytes kCheck = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Bit-at-a-time CRC straight from the definition, as the reference.
uint32_t BitwiseCrc(const TCrcParams& p, const Bytes& data) {
  // top is the register's highest bit, and mask keeps FWidth bits. For width 8 these are 0x80 and
  // 0xFF. Using uint64_t lets width 32 shift to 1<<32 without overflow.
  const uint64_t top = uint64_t{1} << (p.FWidth - 1);
  const uint64_t mask = (top << 1) - 1;
  uint64_t reg = p.FInit;
  for (uint8_t byte : data) {
    for (int i = 0; i < 8; ++i) {
      // With FRefIn set, each byte feeds in least significant bit first; otherwise it feeds most
      // significant bit first.
      const int bit = p.FRefIn ? (byte >> i) & 1 : (byte >> (7 - i)) & 1;
      // The feedback is the XOR of the register's top bit and the input bit. The register shifts
      // left, and the polynomial is XORed in only when the feedback is set.
      const bool fb = ((reg & top) != 0) != (bit != 0);
      reg = ((reg << 1) & mask) ^ (fb ? p.FPoly : 0);
    }
  }
  // FRefOut mirrors the FWidth bits of the register before the final XOR.
  if (p.FRefOut) {
    uint64_t r = 0;
    for (int i = 0; i < p.FWidth; ++i) r |= ((reg >> i) & 1) << (p.FWidth - 1 - i);
    reg = r;
  }
  return static_cast<uint32_t>((reg ^ p.FXorOut) & mask);
}

// Algorithms outside the catalogue, set at run time, with their published checks.
const TCrcCatalogueEntry kRunTime[] = {
    {"CRC-5/USB", "", {5, 0x05, 0x1F, true, true, 0x1F}, 0x19},
    {"CRC-7/MMC", "", {7, 0x09, 0x00, false, false, 0x00}, 0x75},
    {"CRC-12/UMTS", "", {12, 0x80F, 0x000, false, true, 0x000}, 0xDAF},
    {"CRC-24/OPENPGP", "", {24, 0x864CFB, 0xB704CE, false, false, 0}, 0x21CF02},
};

// Each algorithm, from the catalogue and the run-time list, must get an engine and produce its
// published check value. The bitwise reference must produce it too. At least one catalogue entry
// must fall in each of the CRC8, CRC16 and CRC32 groups.
TEST(HexCrc, EveryAlgorithmGivesItsPublishedCheckValue) {
  std::vector<TCrcCatalogueEntry> all = CrcCatalogue();
  all.insert(all.end(), std::begin(kRunTime), std::end(kRunTime));
  int groups[3] = {0, 0, 0};
  for (const TCrcCatalogueEntry& e : all) {
    const auto engine = TCrcEngine::Get(e.FParams);
    ASSERT_NE(engine, nullptr) << e.FName;
    EXPECT_EQ(engine->Compute(kCheck.data(), kCheck.size()), e.FCheck) << e.FName;
    EXPECT_EQ(BitwiseCrc(e.FParams, kCheck), e.FCheck) << e.FName << " (reference)";
    const std::string g = e.FGroup;
    groups[0] += g == "CRC8";
    groups[1] += g == "CRC16";
    groups[2] += g == "CRC32";
  }
  EXPECT_GT(groups[0], 0);
  EXPECT_GT(groups[1], 0);
  EXPECT_GT(groups[2], 0);
}

// Long buffers go through the sixteen-byte path; any split into pieces gives the
// same result as one pass and as the bit-at-a-time reference.
TEST(HexCrc, TableEngineMatchesTheReferenceOnAnyLengthAndSplit) {
  // The fixed seed makes the 203 random bytes the same on every run.
  std::mt19937 rng(7);
  Bytes data(203);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<TCrcCatalogueEntry> all = CrcCatalogue();
  all.insert(all.end(), std::begin(kRunTime), std::end(kRunTime));
  for (const TCrcCatalogueEntry& e : all) {
    const auto engine = TCrcEngine::Get(e.FParams);
    // The lengths cover empty input, inputs below, at and just above sixteen bytes, and a long one
    // with a remainder. The cut at n/3 splits 203 into 67 and 136, and Begin, two Updates and
    // Finish must equal one Compute.
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{33}, data.size()}) {
      const Bytes part(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      const uint32_t whole = engine->Compute(part.data(), n);
      EXPECT_EQ(whole, BitwiseCrc(e.FParams, part)) << e.FName << " n=" << n;
      const size_t cut = n / 3;
      uint32_t r = engine->Update(engine->Begin(), part.data(), cut);
      r = engine->Update(r, part.data() + cut, n - cut);
      EXPECT_EQ(engine->Finish(r), whole) << e.FName << " split n=" << n;
    }
  }
}

// Engines are built on first use from any thread and shared.
TEST(HexCrc, ThreadsShareEngines) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const TCrcCatalogueEntry& e : CrcCatalogue()) {
        TCrcParams p = e.FParams;
        if (TCrcEngine::Get(p)->Compute(kCheck.data(), kCheck.size()) != e.FCheck) ++wrong;
        p.FInit ^= 1;  // a fresh parameter set, built concurrently
        if (TCrcEngine::Get(p)->Compute(kCheck.data(), kCheck.size()) != BitwiseCrc(p, kCheck)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HexCrc, InvalidParametersAreRefused) {
  // Refused sets, in order: width 0, width 33 (over 32), a polynomial wider than 8 bits, an even
  // polynomial (0x06), and an initial value wider than 16 bits.
  const TCrcParams bad[] = {{0, 1, 0, false, false, 0},
                            {33, 1, 0, false, false, 0},
                            {8, 0x106, 0, false, false, 0},
                            {8, 0x06, 0, false, false, 0},
                            {16, 0x1021, 0x10000, false, false, 0}};
  for (const TCrcParams& p : bad) EXPECT_EQ(TCrcEngine::Get(p), nullptr) << int(p.FWidth);
  // A default-built record with an even polynomial makes Compute return false, with a reason that
  // contains "invalid".
  TCRC_Table_TypeDef crc;
  crc.FParams.FPoly = 0x04C11DB6;  // even polynomial
  std::string why;
  EXPECT_FALSE(crc.Compute({{kCheck.data(), kCheck.size()}}, "", &why));
  EXPECT_NE(why.find("invalid"), std::string::npos);
}

// Two records on one element stay apart by their suffix and come back as saved;
// an element without the attributes gives the default algorithm and false.
TEST(HexCrc, RecordsSaveAndLoadWithSuffix) {
  // One predefined and one user-defined selection are made. An unknown catalogue name is refused.
  TCRC_Table_TypeDef block, file;
  ASSERT_TRUE(block.SelectPredefined("CRC-16/IBM-3740"));
  ASSERT_TRUE(file.SelectUserDefined("libcrc.so", "CRC8_UserDefined_Mine"));
  EXPECT_FALSE(file.SelectPredefined("CRC-99/NONE"));
  pugi::xml_document doc;
  pugi::xml_node el = doc.append_child("TDownloadCMD0");
  // An empty suffix and "FileCRC" give two separate attribute sets on the same element.
  block.SaveData(doc, el, "");
  file.SaveData(doc, el, "FileCRC");
  std::ostringstream xml;
  doc.save(xml);
  pugi::xml_document back;
  ASSERT_TRUE(back.load_string(xml.str().c_str()));
  pugi::xml_node node = back.child("TDownloadCMD0");
  TCRC_Table_TypeDef b2, f2;
  ASSERT_TRUE(b2.LoadData(node, "/dir", ""));
  ASSERT_TRUE(f2.LoadData(node, "/dir", "FileCRC"));
  EXPECT_EQ(b2.FName, "CRC-16/IBM-3740");
  EXPECT_EQ(b2.FParams, block.FParams);
  // The test expects two bytes for the 16-bit algorithm and one byte for the CRC8 user function.
  EXPECT_EQ(b2.ByteCount(), 2u);
  EXPECT_TRUE(f2.FIsUserDef);
  EXPECT_EQ(f2.FUserFunction, "CRC8_UserDefined_Mine");
  EXPECT_EQ(f2.ByteCount(), 1u);
  EXPECT_EQ(f2.Describe(), "function name: CRC8_UserDefined_Mine from DLL: libcrc.so");

  TCRC_Table_TypeDef none;
  none.SelectPredefined("CRC-8/AUTOSAR");
  // No attributes carry the "Other" suffix, so LoadData returns false and replaces the earlier
  // CRC-8/AUTOSAR selection with the default record's name.
  EXPECT_FALSE(none.LoadData(node, "", "Other"));
  EXPECT_EQ(none.FName, TCRC_Table_TypeDef{}.FName);
  // A stored width of 40 is refused, and the parameters fall back to a default TCrcParams.
  node.attribute("CRCWidth").set_value("40");
  EXPECT_FALSE(b2.LoadData(node, "", ""));
  EXPECT_EQ(b2.FParams, TCrcParams{});
}

// Each entry is written as eight upper-case hex digits for the start and for the end, then a colon
// and the third field. Entries are joined by ';' in insertion order without sorting. Several
// inputs are refused: a missing colon part, a start above its end, a non-hex digit, a third field
// of 100, a trailing ';' and a nine-digit address. Each refusal also empties the output list.
// DeleteBlockMapList refuses index 2 on a two-entry list and refuses -1.
TEST(HexCrc, MapListTextForm) {
  TBlockMapList maps;
  AddBlockMapList(maps, 0x08001000, 0x08001FFF, 1);
  AddBlockMapList(maps, 0x0, 0xFF, 0);
  const std::string text = ConvertBlockMapListToString(maps);
  EXPECT_EQ(text, "08001000-08001FFF:1;00000000-000000FF:0");
  TBlockMapList back;
  ASSERT_TRUE(GetBlockMapListFromString(text, back));
  EXPECT_EQ(back, maps);
  EXPECT_TRUE(GetBlockMapListFromString("", back));
  EXPECT_TRUE(back.empty());
  for (const char* bad : {"1000-2000", "2000-1000:1", "1000-20G0:1", "1000-2000:100",
                          "1000-2000:1;", "123456789-2000:1"}) {
    back = maps;
    EXPECT_FALSE(GetBlockMapListFromString(bad, back)) << bad;
    EXPECT_TRUE(back.empty()) << bad;
  }
  EXPECT_FALSE(DeleteBlockMapList(maps, 2));
  EXPECT_FALSE(DeleteBlockMapList(maps, -1));
  EXPECT_TRUE(DeleteBlockMapList(maps, 0));
  EXPECT_EQ(maps.size(), 1u);
  ClearBlockMapList(maps);
  EXPECT_TRUE(maps.empty());
}

// Blocks stay in insertion order. StartAddress is the lowest address, 0x1000, and dataLength spans
// from there to the end of the 0x2000 block: 0x2010 - 0x1000 = 0x1010. The real byte count is 0x10
// + 0x20.
TEST(HexCrc, BlockListAddressesCursorAndMaps) {
  THexDataBlockList list;
  list.FBlocks.emplace_back(0x2000, Bytes(0x10, 1));
  list.FBlocks.emplace_back(0x1000, Bytes(0x20, 2));
  EXPECT_EQ(list.StartAddress(), 0x1000u);
  EXPECT_EQ(list.dataLength(), 0x1010u);
  EXPECT_EQ(list.GetRealBytesNum(), 0x30u);
  TBlockMapList maps = {{0x9000, 0x900F, 1}};
  // The 16-byte map range moves block 0 to 0x9000, while block 1 keeps its own address. The span
  // becomes 0x9010 - 0x1000 = 0x8010.
  ASSERT_EQ(list.SyncMapInfo(maps), HEX_LOAD_OK);
  EXPECT_EQ(list.FBlocks[0].GetMappedAddress(), 0x9000u);
  EXPECT_EQ(list.FBlocks[1].GetMappedAddress(), 0x1000u);
  EXPECT_EQ(list.dataLength(), 0x8010u);
  maps[0].FEndAddr = 0x900E;  // one byte short: refused, previous maps kept
  std::string why;
  EXPECT_EQ(list.SyncMapInfo(maps, &why), HEX_LOAD_MAP_TOO_SMALL);
  EXPECT_NE(why.find("block 0"), std::string::npos);
  EXPECT_EQ(list.FBlocks[0].GetMappedAddress(), 0x9000u);
  list.ClearAllMappedAddress();
  EXPECT_EQ(list.FBlocks[0].GetMappedAddress(), 0x2000u);

  // PrepareForDownload puts the cursor on the first block. Three advances pass both blocks and
  // leave a null cursor, and preparing again restarts at the first block.
  list.PrepareForDownload();
  EXPECT_EQ(list.CurrentProcDataBuffer(), &list.FBlocks[0]);
  list.AddProcIndex();
  list.AddProcIndex();
  list.AddProcIndex();
  EXPECT_EQ(list.CurrentProcDataBuffer(), nullptr);
  list.PrepareForDownload();
  EXPECT_EQ(list.CurrentProcDataBuffer(), &list.FBlocks[0]);
}

// Each process gets its own temporary directory, holding a copy of the library at USER_CRC_LIB.
// TearDown removes the directory and ignores any error.
class UserCrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fennick_ucrc_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file(USER_CRC_LIB, dir_ / "libUdefCRC.so", fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(UserCrcTest, LibraryFunctionsAreListedAndRun) {
  std::string why;
  // The order of the listed functions is not fixed, so they are sorted before the comparison.
  auto names = ExtractCRCFunctionList((dir_ / "libUdefCRC.so").string(), &why);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CRC16_UserDefined_Xor", "CRC32_UserDefined_ByteSum"}))
      << why;
  std::ofstream(dir_ / "not_a_library.so") << "text";
  EXPECT_TRUE(ExtractCRCFunctionList((dir_ / "not_a_library.so").string(), &why).empty());
  EXPECT_NE(why.find("ELF"), std::string::npos) << why;

  THexDataBlockList list;
  list.FBlocks.emplace_back(0x0, Bytes{1, 2, 3});
  list.FBlocks.emplace_back(0x100, Bytes{10, 20});
  TCRC_Table_TypeDef sum, xor16;
  ASSERT_TRUE(sum.SelectUserDefined("libUdefCRC.so", "CRC32_UserDefined_ByteSum"));
  ASSERT_TRUE(xor16.SelectUserDefined("libUdefCRC.so", "CRC16_UserDefined_Xor"));
  // Block checksums come from the byte sum, 1+2+3 = 6 and 10+20 = 30, stored as four bytes least
  // significant first. With the flag true, the file checksum comes from the second algorithm.
  ASSERT_TRUE(UpdateHexDataBlockListCheckSum(list, sum, xor16, true, dir_.string(), &why)) << why;
  EXPECT_EQ(list.FBlocks[0].FCheckSum, (Bytes{6, 0, 0, 0}));
  EXPECT_EQ(list.FBlocks[1].FCheckSum, (Bytes{30, 0, 0, 0}));
  // File checksum over 1 2 3 10 20 with the 16-bit function, high bits dropped.
  const uint32_t x = 0xFFFF ^ 1 ^ (2 << 8) ^ 3 ^ (10 << 8) ^ 20;
  EXPECT_EQ(list.FFileCheckSum, (Bytes{uint8_t(x), uint8_t(x >> 8)}));

  // A library outside the configuration directory is never loaded.
  TCRC_Table_TypeDef outside;
  ASSERT_TRUE(outside.SelectUserDefined("../libUdefCRC.so", "CRC32_UserDefined_ByteSum"));
  EXPECT_FALSE(UpdateHexDataBlockListCheckSum(list, outside, outside, false, dir_.string(), &why));
  EXPECT_NE(why.find("not a file name"), std::string::npos) << why;
  TCRC_Table_TypeDef missing;
  ASSERT_TRUE(missing.SelectUserDefined("libUdefCRC.so", "CRC32_UserDefined_Nothing"));
  EXPECT_FALSE(UpdateHexDataBlockListCheckSum(list, missing, missing, false, dir_.string(), &why));
  // The failed runs left the earlier checksums alone.
  EXPECT_EQ(list.FBlocks[0].FCheckSum, (Bytes{6, 0, 0, 0}));
}

// A default-built TCRC_Table_TypeDef is used here as CRC-32. With the flag false, the file
// checksum covers all nine bytes of both blocks with that algorithm, giving the well-known
// CBF43926 stored in reverse. With the flag true, CRC-8/SMBUS gives its check value F4.
TEST(HexCrc, BlockAndFileChecksumsWithOneAlgorithm) {
  THexDataBlockList list;
  list.FBlocks.emplace_back(0x0, Bytes(kCheck.begin(), kCheck.begin() + 4));
  list.FBlocks.emplace_back(0x100, Bytes(kCheck.begin() + 4, kCheck.end()));
  TCRC_Table_TypeDef crc32, other;
  ASSERT_TRUE(other.SelectPredefined("CRC-8/SMBUS"));
  ASSERT_TRUE(UpdateHexDataBlockListCheckSum(list, crc32, other, false, ""));
  // Stored least significant byte first; the file checksum covers the blocks in order.
  EXPECT_EQ(list.FFileCheckSum, (Bytes{0x26, 0x39, 0xF4, 0xCB}));
  EXPECT_EQ(list.FBlocks[0].FCheckSum.size(), 4u);
  ASSERT_TRUE(UpdateHexDataBlockListCheckSum(list, crc32, other, true, ""));
  EXPECT_EQ(list.FFileCheckSum, (Bytes{0xF4}));
}

}  // namespace
