// Seed-and-key settings of a module: the library taken from the module's own
// directory, the "SeedAndKeyDll" system variable and its change handler, and
// the copies that clearing a name deletes.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/DiagnosticUtils.h"
#include "security/SecurityTestSupport.h"
#include "security/SeedKeyEditor.h"
#include "security/SeedKeyLibrary.h"
#include "security/SeedKeyTester.h"
#include "services/Parameters.h"
#include "support/HostFixture.h"

namespace {

namespace fs = std::filesystem;

// A key library: each seed byte XOR the level, size = seed size.
const char* kLibrary =
    "extern \"C\" int GenerateKeyEx(const unsigned char* s, unsigned n, unsigned level,\n"
    "    const unsigned char*, unsigned char* k, unsigned, unsigned* size) {\n"
    "  for (unsigned i = 0; i < n; ++i) k[i] = s[i] ^ level;\n"
    "  *size = n; return 0; }\n";

// Every test here works on module 3. SetUp binds para to it and registers the string variable
// UpdateUIPara in category Diagnostic3, and the tests check the SeedAndKeyDll change handler's
// text against that variable. TearDown frees para's data before the form data modules, and only
// then the host.
class ModuleSeedKey : public testsupport::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    para.iniData(3);
    ui = InternalRegSystemVar("UpdateUIPara", "Diagnostic3", "", "Diagnostic", svtString, false, 0,
                              0);
  }
  void TearDown() override {
    para.freeData();
    FreeAllFormDataModules();
    HostFixture::TearDown();
  }
  // Runs the host's main thread until nothing is queued (bounded).
  void Settle() {
    // Each pass runs what is queued, and a handler that queues more work keeps the loop going. The
    // cap of 20 passes stops handlers that keep triggering each other, so the check below reports
    // them instead of hanging.
    for (int i = 0; i < 20 && host.Loop().RunPending() > 0; ++i) {
    }
    EXPECT_EQ(host.Loop().PendingCount(), 0u) << "change handlers keep triggering each other";
  }
  std::shared_ptr<TSystemVar> Var() {
    return InternalGetSystemVar("SeedAndKeyDll", "Diagnostic3", false);
  }
  std::string ModuleDir() { return GetDiagnosticConfigurationDirectory(3); }
  // True when any logged line has level 1; the tests use it to tell whether a rejected path was
  // reported.
  bool Errors() {
    for (const auto& [text, level] : Lines()) {
      if (level == 1) return true;
    }
    return false;
  }

  T_Service_Para para;
  std::shared_ptr<TSystemVar> ui;
};

TEST_F(ModuleSeedKey, KeysFromTheModuleDirectory) {
  testsupport::TempDir src("seedkey_src");
  sktest::CompileLibrary(src, "key.so", kLibrary);
  fs::copy_file(src / "key.so", ModuleDir() + "key.so");
  const uint8_t seed[3] = {0x10, 0x20, 0x30};
  uint8_t key[200] = {};
  uint32_t size = 200;
  // Module 3 looks key.so up in its own directory. The library XORs each seed byte with level 1,
  // so seed 10 20 30 gives 11 21 31 and size 3.
  ASSERT_TRUE(GenerateKeyEx(3, "key.so", seed, 3, 1, nullptr, key, 200, &size)) << LastLine();
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(key[2], 0x31);

  // An empty name fails at once, without creating a module directory.
  EXPECT_FALSE(GenerateKeyEx(7, "", seed, 3, 1, nullptr, key, 200, &size));
  EXPECT_EQ(LastLine(), "GenerateKeyEx: Error: generate key dll not exists");
  EXPECT_FALSE(fs::exists(host.Paths().DynamicAppPath() + "Diagnostic/Diagnostic7"));

  // The editor and the tester of module 3 work in its directory.
  int32_t type = 0;
  std::string body, dll;
  TSeedKeyEditor editor(3, type, body, dll);
  editor.SetItemIndex(SKF_SeedAndKey_CATL);
  // OK() is expected to turn this body into SeedKey_UserDef.mp inside module 3's directory; the
  // tester below is built with dll after the editor ran.
  editor.SetCode(
      "  ((u8*)AKey)[0] = ((u8*)ASeed)[0] + ALevel;\n  *AKeyArraySize = 1;\n  return 0;");
  ASSERT_TRUE(editor.OK()) << LastLine();
  EXPECT_TRUE(fs::exists(ModuleDir() + "SeedKey_UserDef.mp"));
  TSeedKeyTester tester(3, 0, 0, dll);
  tester.SeedText = "40";
  tester.LevelIndex = 2;  // level 5
  tester.btnGenKeyClick();
  // The body adds the level to the first seed byte: 0x40 + 5 = 0x45, which the tester shows as hex
  // followed by a space.
  EXPECT_EQ(tester.KeyText, "45 ") << tester.StatusText;
}

TEST_F(ModuleSeedKey, PathWrittenIntoTheVariableInstallsTheLibrary) {
  // Setting an empty name first gives the variable a known start, with no earlier copy in the
  // module directory.
  para.SetSeedAndKeyDll("");
  auto var = Var();
  ASSERT_TRUE(var);
  EXPECT_EQ(var->CompleteName(), "Diagnostic3.SeedAndKeyDll");
  EXPECT_EQ(var->Comment(), "Set the absolute path of seed&key dll");
  EXPECT_EQ(var->Owner(), "Diagnostic");

  testsupport::TempDir src("seedkey src dir");
  sktest::CompileLibrary(src, "vendor key.so", kLibrary);
  // Writing an absolute path makes the change handler copy the file into the module directory
  // under a "TP_" prefix. It then writes the short name back into the variable and
  // "SeedAndKey:<name>" into UpdateUIPara. This work runs on the host's main thread, hence Settle
  // before checking.
  var->SetString(src / "vendor key.so");
  Settle();
  EXPECT_EQ(para.FSeedAndKeyDll, "TP_vendor key.so");
  EXPECT_EQ(var->GetString(), "TP_vendor key.so");
  EXPECT_EQ(ui->GetString(), "SeedAndKey:TP_vendor key.so");
  EXPECT_TRUE(fs::is_regular_file(ModuleDir() + "TP_vendor key.so"));
  EXPECT_EQ(para.FValidDLLName(), "TP_vendor key.so");
  EXPECT_EQ(para.FRealExternalSeedAndKeyPath(), ModuleDir() + "TP_vendor key.so");
  EXPECT_FALSE(Errors());

  const uint8_t seed[1] = {0x0F};
  uint8_t key[200] = {};
  uint32_t size = 200;
  EXPECT_TRUE(GenerateKeyEx(3, para.FValidDLLName(), seed, 1, 3, nullptr, key, 200, &size));
  // Level 3 against seed 0x0F: 0x0F XOR 3 = 0x0C.
  EXPECT_EQ(key[0], 0x0C);

  // A path to a missing file puts the previous name back.
  var->SetString("/nonexistent/other.so");
  // The copy fails, an error is logged, and the handler sets the variable back to the name it held
  // before.
  Settle();
  EXPECT_EQ(var->GetString(), "TP_vendor key.so");
  EXPECT_EQ(para.FSeedAndKeyDll, "TP_vendor key.so");
  EXPECT_TRUE(Errors());

  // Clearing the name deletes the copy.
  para.SetSeedAndKeyDll("");
  Settle();
  EXPECT_EQ(var->GetString(), "");
  EXPECT_FALSE(fs::exists(ModuleDir() + "TP_vendor key.so"));
}

TEST_F(ModuleSeedKey, ValidNameAndEmbeddedLibrary) {
  para.FSeedAndKeyDll = "vendor.so";
  para.FUserSeedAndKeyDllPath = "SeedKey_UserDef.mp";
  para.FSeedAndKeyType = 0;
  // Type 0 takes the library name FSeedAndKeyDll; type 2 takes the user-defined
  // FUserSeedAndKeyDllPath instead.
  EXPECT_EQ(para.FValidDLLName(), "vendor.so");
  para.FSeedAndKeyType = 2;
  EXPECT_EQ(para.FValidDLLName(), "SeedKey_UserDef.mp");

  testsupport::WriteText(ModuleDir() + "TP_Embedded__flash.bin", "embedded");
  para.SetEmbeddedSeedAndKeyBin("TP_Embedded__flash.bin");
  EXPECT_EQ(para.FRealExternalEmbeddedSeedAndKey(), ModuleDir() + "TP_Embedded__flash.bin");
  // With only owner_read left on the copy, the copy is still expected to be deleted when the name
  // is cleared below.
  fs::permissions(ModuleDir() + "TP_Embedded__flash.bin", fs::perms::owner_read);
  para.SetEmbeddedSeedAndKeyBin("");
  EXPECT_EQ(para.FEmbededSeedAndKeyLib, "");
  EXPECT_FALSE(fs::exists(ModuleDir() + "TP_Embedded__flash.bin"));
  EXPECT_TRUE(fs::is_directory(ModuleDir())) << "an empty previous name deletes nothing";
}

}  // namespace
