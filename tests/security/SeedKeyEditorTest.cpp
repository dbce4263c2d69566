// The seed-key editor and tester: generated source, building through the host's
// C build service, the OK rules, the tester's texts, and unlocking the simulated
// ECU through a library built from the example bodies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "security/SecurityTestSupport.h"
#include "security/SeedKeyEditor.h"
#include "security/SeedKeyLibrary.h"
#include "security/SeedKeyTester.h"
#include "tools/ecusim/CanEcu.h"
#include "uds/CanUdsService.h"

namespace {

namespace fs = std::filesystem;

using testsupport::ReadText;

// The example body of a function type, as the editor receives it.
std::string ExampleBody(int32_t AType) {
  // The array is indexed by function type, so AType must be 0 to 4. The order must match the
  // editor's type list: items[0] is GenerateKeyEx, items[2] Type3, items[3] the CCP form and
  // items[4] CATL.
  static const char* const kFiles[] = {"GenerateKeyEx.c", "SeedAndKey_Type2.c",
                                       "SeedAndKey_Type3.c", "ASAP1A_CCP_ComputeKeyFromSeed.c",
                                       "SeedAndKey_CATL.c"};
  return ReadText((fs::path(FENNICK_EXAMPLES_DIR) / "seedkey" / kFiles[AType]).string());
}

TEST(SeedKeySource, GeneratedTextLineByLine) {
  // Header lines and the closing line end in CRLF, while the body is inserted verbatim and keeps
  // its single "\n". Type 1 produces the SeedAndKey_Type2 signature.
  const std::string expected =
      "#define DLLEXPORT extern \"C\" _declspec(dllexport)\r\n"
      "typedef unsigned __int8 u8;\r\ntypedef signed __int8 s8;\r\n"
      "typedef unsigned __int16 u16;\r\ntypedef signed __int16 s16;\r\n"
      "typedef unsigned __int32 u32;\r\ntypedef signed __int32 s32;\r\n"
      "typedef unsigned __int64 u64;\r\ntypedef signed __int64 s64;\r\n"
      "typedef unsigned __int8* pu8;\r\ntypedef signed __int8* ps8;\r\n"
      "typedef unsigned __int16* pu16;\r\ntypedef signed __int16* ps16;\r\n"
      "typedef unsigned __int32* pu32;\r\ntypedef signed __int32* ps32;\r\n"
      "typedef signed __int32** pps32;\r\ntypedef unsigned __int64* pu64;\r\n"
      "typedef signed __int64* ps64;\r\ntypedef float* pfloat;\r\n"
      "typedef double* pdouble;\r\ntypedef char* pchar;\r\n"
      "DLLEXPORT  s32 __cdecl SeedAndKey_Type2(u32 ASeed, u32* AKey) { \r\n"
      "  *AKey = ASeed;\n  return 0;\r\n"
      "} // block end\r\n";
  EXPECT_EQ(GenerateSeedKeySourceCodes(1, "  *AKey = ASeed;\n  return 0;"), expected);
  // Type 5 lies past the five known types, so no source is generated.
  EXPECT_EQ(GenerateSeedKeySourceCodes(5, "return 0;"), "");

  const auto items = TSeedKeyEditor::FunctionTypeItems();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0],
            "s32 GenerateKeyEx(u8* ipSeedArray, u32 iSeedArraySize, u32 iSecurityLevel,u8* "
            "ipVariant, u8* iopKeyArray, u32 iMaxKeyArraySize, u32* oActualKeyArraySize){");
  EXPECT_EQ(items[2], "s32 SeedAndKey_Type3(void* ASeed, void* AKey) {");
  EXPECT_EQ(items[3],
            "s32 ASAP1A_CCP_ComputeKeyFromSeed(u8* ipSeed, u16 sizeSeed, u8* opKey, u16 "
            "maxSizeKey, u16* opSizeKey){");
  EXPECT_EQ(items[4],
            "s32 SeedAndKey_CATL(void* ASeed, void* AKey, u32 ALevel, u32* AKeyArraySize){");
}

// moduleDir_ is built from tmp_, so tmp_ must stay declared above it. type_, body_ and dll_ hold
// the stored settings that the editor writes back through; their preset values show whether an OK
// changed them.
class SeedKeyEditorTest : public ::testing::Test {
 protected:
  sktest::LoggingHost log_;
  testsupport::TempDir tmp_{"seedkey module "};
  std::string moduleDir_ = sktest::DirOf(tmp_) + "Diagnostic3/";
  int32_t type_ = 9;
  std::string body_ = "stored body";
  std::string dll_ = "old.dll";
};

TEST_F(SeedKeyEditorTest, StoredTypeSelection) {
  // Stored types 0 to 4 are selected as they are; out-of-range values such as 5 and 9 fall back to
  // index 0. The stored body is shown in every case.
  for (const auto& [stored, selected] :
       std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {3, 3}, {4, 4}, {5, 0}, {9, 0}}) {
    int32_t t = stored;
    TSeedKeyEditor editor(3, moduleDir_, t, body_, dll_);
    EXPECT_EQ(editor.ItemIndex(), selected) << stored;
    EXPECT_EQ(editor.Code(), "stored body");
  }
}

TEST_F(SeedKeyEditorTest, OkWithoutTypeBuildsNothing) {
  TSeedKeyEditor editor(3, moduleDir_, type_, body_, dll_);
  // Index -1 means no type is chosen. OK then logs a level-1 line, creates no module directory and
  // writes no setting back.
  editor.SetItemIndex(-1);
  editor.SetCode(ExampleBody(0));
  EXPECT_FALSE(editor.OK());
  EXPECT_EQ(log_.LevelOf("Select seed and key function type first!"), 1) << log_.All();
  EXPECT_FALSE(fs::exists(moduleDir_));
  EXPECT_EQ(type_, 9);
  EXPECT_EQ(body_, "stored body");
  EXPECT_EQ(dll_, "old.dll");
}

// Every example body builds through the editor; the tester then shows the
// simulated ECU's key for seed 11 22 33 44 (level 01: EA12C169, level 03: E01CC62A).
TEST_F(SeedKeyEditorTest, ExampleBodiesBuildAndTheTesterShowsTheirKeys) {
  for (int32_t type = 0; type < SEED_KEY_FUNCTION_TYPE_COUNT; ++type) {
    // Each pass builds in the same module directory, so every type overwrites SeedKey_UserDef.mp.
    // The Build directory stays, while the intermediate output is removed.
    TSeedKeyEditor editor(3, moduleDir_, type_, body_, dll_);
    editor.SetItemIndex(type);
    editor.SetCode(ExampleBody(type));
    ASSERT_TRUE(editor.OK()) << type << "\n" << log_.All();
    EXPECT_EQ(type_, type);
    EXPECT_EQ(body_, ExampleBody(type));
    EXPECT_EQ(dll_, "SeedKey_UserDef.mp");
    EXPECT_TRUE(fs::exists(moduleDir_ + "SeedKey_UserDef.mp"));
    EXPECT_TRUE(fs::is_directory(moduleDir_ + "Build"));
    EXPECT_FALSE(fs::exists(moduleDir_ + "Build/SeedKey_UserDef"));  // removed after the build
    ASSERT_FALSE(editor.Results().empty());
    EXPECT_EQ(editor.Results().back().Level, 3);

    TSeedKeyTester tester(3, moduleDir_, 0, 0, dll_);
    // Mixed input such as "0x11 22 3344" is normalised to "11 22 33 44". The key is printed in
    // lower case, each byte followed by a space.
    tester.SeedText = "0x11 22 3344";
    tester.btnGenKeyClick();
    EXPECT_EQ(tester.StatusText, "Generate key success") << type << "\n" << log_.All();
    EXPECT_EQ(tester.StatusColor, TSeedKeyStatusColor::Green);
    EXPECT_EQ(tester.SeedText, "11 22 33 44");
    EXPECT_EQ(tester.LevelIndex, 0);
    EXPECT_EQ(tester.KeyText, "ea 12 c1 69 ") << type;
    // Only these two shapes take a level. LevelIndex 1 is "Seed Level:3", so they yield a second
    // key, e0 1c c6 2a.
    if (type == SKF_GenerateKeyEx || type == SKF_SeedAndKey_CATL) {
      tester.LevelIndex = 1;  // level 3
      tester.btnGenKeyClick();
      EXPECT_EQ(tester.KeyText, "e0 1c c6 2a ") << type;
    }
  }
}

// A body that does not compile leaves the previous library and settings alone
// and puts the caret on the body line the compiler named.
TEST_F(SeedKeyEditorTest, FailedBuildKeepsLibraryAndSettings) {
  {
    TSeedKeyEditor editor(3, moduleDir_, type_, body_, dll_);
    editor.SetItemIndex(SKF_SeedAndKey_Type3);
    editor.SetCode(ExampleBody(SKF_SeedAndKey_Type3));
    ASSERT_TRUE(editor.OK()) << log_.All();
  }
  // The bytes of the good library are kept so the test can show that the failed build leaves the
  // file unchanged.
  const std::string library = ReadText(moduleDir_ + "SeedKey_UserDef.mp");
  const int32_t goodType = type_;
  const std::string goodBody = body_;

  TSeedKeyEditor editor(3, moduleDir_, type_, body_, dll_);
  editor.SetItemIndex(SKF_GenerateKeyEx);
  editor.SetCode("  u32 fine = 1;\r\n  u32 wrong = notDeclared + fine;\r\n  return 0;\r\n");
  EXPECT_FALSE(editor.OK());
  EXPECT_EQ(editor.CaretLine(), 2);
  EXPECT_TRUE(editor.ActiveLineIsError());
  EXPECT_EQ(type_, goodType);
  EXPECT_EQ(body_, goodBody);
  EXPECT_EQ(ReadText(moduleDir_ + "SeedKey_UserDef.mp"), library);
  bool namesTheError = false;
  for (const auto& r : editor.Results()) {
    EXPECT_EQ(r.Level, 1) << r.Text;
    namesTheError |= r.Text.find("notDeclared") != std::string::npos;
  }
  EXPECT_TRUE(namesTheError);
  EXPECT_FALSE(fs::exists(moduleDir_ + "Build/SeedKey_UserDef"));

  // the library in place still computes keys
  TSeedKeyTester tester(3, moduleDir_, 0, 0, dll_);
  tester.SeedText = "11 22 33 44";
  tester.btnGenKeyClick();
  EXPECT_EQ(tester.KeyText, "ea 12 c1 69 ");
}

TEST_F(SeedKeyEditorTest, TesterTexts) {
  const auto levels = TSeedKeyTester::LevelItems();
  // The list holds the odd levels 1 to 255: (255 - 1) / 2 + 1 = 128 entries.
  ASSERT_EQ(levels.size(), 128u);
  EXPECT_EQ(levels.front(), "Seed Level:1");
  EXPECT_EQ(levels[1], "Seed Level:3");
  EXPECT_EQ(levels.back(), "Seed Level:255");

  TSeedKeyTester tester(3, moduleDir_, 1, 2, "missing.mp");
  EXPECT_EQ(tester.SeedText, "6C 38 82 99");
  EXPECT_EQ(tester.KeyText, "Generated by dll");
  // "3G" is not hex, so parsing fails and both texts stay as they were.
  tester.SeedText = "6C 3G";
  tester.btnGenKeyClick();
  EXPECT_EQ(tester.StatusText, "get seed array from 6C 3G failed");
  EXPECT_EQ(tester.StatusColor, TSeedKeyStatusColor::Red);
  EXPECT_EQ(tester.SeedText, "6C 3G");
  EXPECT_EQ(tester.KeyText, "Generated by dll");

  // The seed is valid, but missing.mp does not exist, so key generation fails and a log line names
  // the missing library.
  tester.SeedText = "6C 38 82 99";
  tester.btnGenKeyClick();
  EXPECT_EQ(tester.StatusText, "Generate key failed");
  EXPECT_EQ(tester.StatusColor, TSeedKeyStatusColor::Red);
  EXPECT_NE(log_.LevelOf("Error: generate key dll not found"), 0) << log_.All();
}

// The simulated ECU on the virtual CAN bus is unlocked with keys from a library
// that the editor built from the example body.
TEST_F(SeedKeyEditorTest, UnlocksTheSimulatedEcuThroughABuiltLibrary) {
  TSeedKeyEditor editor(3, moduleDir_, type_, body_, dll_);
  editor.SetItemIndex(SKF_GenerateKeyEx);
  editor.SetCode(ExampleBody(SKF_GenerateKeyEx));
  ASSERT_TRUE(editor.OK()) << log_.All();

  // The ECU and the client share the bus of the logging host, which is installed as the process's
  // host.
  ecusim::CanEcu ecu(log_.Host().Bus(), ecusim::IsoTpServerConfig{});
  auto client = std::make_unique<TCANUDSService>(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
  // Session 0x02 is entered before security access is requested.
  ASSERT_EQ(client->UDS_SessionControl(0, 0x02, nullptr, 0, nullptr, nullptr, true, nullptr), 0);
  // Each odd level requests a seed, and the key is sent at level + 1 (0x02, 0x12). The ECU then
  // reports the seed level as unlocked.
  for (uint8_t level : {0x01, 0x11}) {
    uint8_t seed[8];
    int32_t n = sizeof(seed);
    ASSERT_EQ(client->UDS_SecurityAccess(0, level, nullptr, 0, seed, &n, true, nullptr), 0);
    ASSERT_EQ(n, 4);
    uint8_t key[200];
    // The key is computed the way the tester does it: a 200-byte buffer with its size preset to
    // 200. The built GenerateKeyEx returns 4 bytes.
    uint32_t size = 200;
    ASSERT_TRUE(
        GenerateKeyExInDirectory(moduleDir_, dll_, seed, 4, level, nullptr, key, 200, &size))
        << log_.All();
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(client->UDS_SecurityAccess(0, static_cast<uint8_t>(level + 1), key, 4, nullptr,
                                         nullptr, true, nullptr),
              0);
    EXPECT_EQ(ecu.Uds().UnlockedLevel(), level);
  }
  client.reset();
  // The client and its ISO-TP channels are cleared before the local ECU goes out of scope at the
  // end of the test.
  iso_can_tp_delete_all();
}

}  // namespace
