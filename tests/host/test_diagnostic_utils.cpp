// Module numbering, the module directory and its files, copying files in,
// the plug-in's system variables and the transport-identifier registry.
#include <sys/stat.h>

#include <filesystem>

#include "host/DiagnosticUtils.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::WriteText;

class DiagnosticUtils : public testsupport::HostFixture {
 protected:
  // Freeing every module and unregistering the transport records of modules 0 to 3 keeps registry
  // state from reaching the next test.
  void TearDown() override {
    FreeAllFormDataModules();
    for (int m = 0; m < 4; ++m) unregisterUDSTpPara(m);
    HostFixture::TearDown();
  }
  std::string Sep() const { return std::string(1, fs::path::preferred_separator); }
};

// Basic modules are numbered from 0 and database modules from 100; each new module takes the
// lowest free index of its own kind.
TEST_F(DiagnosticUtils, IndicesAreLowestFreeOfTheirKind) {
  auto index = [](TUDSDataManage* m) { return m != nullptr ? m->FFormIndex() : -1; };
  EXPECT_EQ(index(ApplyNewFormDataModule(Basic_Normal)), 0);
  EXPECT_EQ(index(ApplyNewFormDataModule(Basic_Normal)), 1);
  EXPECT_EQ(index(ApplyNewFormDataModule(Basic_Normal)), 2);
  EXPECT_EQ(index(ApplyNewFormDataModule(PDX_ODX_CDD)), 100);
  EXPECT_EQ(index(ApplyNewFormDataModule(PDX_ODX_CDD)), 101);

  DeleteFormDataModule(1);
  EXPECT_FALSE(IsUDSDataModuleIsExisting(1));
  EXPECT_EQ(GetUDSDataModule(1), nullptr);
  EXPECT_EQ(index(ApplyNewFormDataModule(Basic_Normal)), 1) << "the freed index is reused";
  // With index 1 taken again, the next free basic index is 3.
  EXPECT_EQ(index(ApplyNewFormDataModule(Basic_Normal)), 3);

  DeleteFormDataModule(100);
  TUDSDataManage* db = ApplyNewFormDataModule(PDX_ODX_CDD);
  EXPECT_EQ(index(db), 100);
  EXPECT_EQ(db->FModuleType(), PDX_ODX_CDD);
  EXPECT_EQ(GetUDSDataModule(100), db);
  EXPECT_EQ(GetFormDataModuleIndices(Basic_Normal), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(GetFormDataModuleIndices(PDX_ODX_CDD), (std::vector<int32_t>{100, 101}));
  // The manager works on the module's configuration file, which now exists.
  EXPECT_EQ(db->FConfigFile(), GetDiagnosticConfigurationDirectory(100) + "Diagnostic.LOMC");
  EXPECT_TRUE(fs::exists(db->FConfigFile()));
}

TEST_F(DiagnosticUtils, DirectoryAndFileNames) {
  const std::string base = host.Paths().DynamicAppPath() + "Diagnostic" + Sep() + "Diagnostic";
  EXPECT_EQ(FCategoryName(0), "Diagnostic0");
  EXPECT_EQ(FCategoryName(100), "Diagnostic100");
  EXPECT_EQ(GetDiagnosticConfigurationDirectory(0), base + Sep());
  const std::string dir3 = GetDiagnosticConfigurationDirectory(3);
  EXPECT_EQ(dir3, base + "3" + Sep());
  EXPECT_TRUE(fs::is_directory(dir3)) << "created on first use";

  // Asking for the configuration file creates it, empty, in the module directory.
  const std::string cfg = GetDiagnosticConfigurationFile(5);
  EXPECT_EQ(cfg, base + "5" + Sep() + "Diagnostic.LOMC");
  EXPECT_TRUE(fs::exists(cfg));
  EXPECT_EQ(fs::file_size(cfg), 0u);
  EXPECT_EQ(GetDiagnosticPdxDataFile(5), base + "5" + Sep() + "DiagDBTable.LOMC");

  // The older ".jason" name wins when both exist.
  EXPECT_EQ(GetDiagnosticFlowStructFile(5), base + "5" + Sep() + "DiagnosticStruct.json");
  WriteText(base + "5" + Sep() + "DiagnosticStruct.jason", "{}");
  EXPECT_EQ(GetDiagnosticFlowStructFile(5), base + "5" + Sep() + "DiagnosticStruct.jason");

  // Only the .ppdx extension counts, whatever its case.
  EXPECT_TRUE(IsParsedPdxDBFile("/x/Db.PPDX"));
  EXPECT_FALSE(IsParsedPdxDBFile("/x/Db.pdx"));
  // The stem keeps its inner dot, the extension becomes .ppdx, and the file lands in module 5's
  // directory whatever directory it came from.
  EXPECT_EQ(MakeParsedPdxOdxFileName(5, "/elsewhere/Vehicle.v1.pdx"),
            base + "5" + Sep() + "Vehicle.v1.ppdx");
  EXPECT_EQ(GetObsoluteFilePath(5, "SeedKey.so"), base + "5" + Sep() + "SeedKey.so");
  // A name from a configuration file cannot leave the module directory.
  EXPECT_EQ(GetObsoluteFilePath(5, "../../evil.so"), base + "5" + Sep() + "evil.so");
  // A bare ".." reduces to the module directory itself.
  EXPECT_EQ(GetObsoluteFilePath(5, ".."), base + "5" + Sep());
}

// Spaces around the source are trimmed, and the target is the module directory plus the prefix, an
// underscore and the file name.
TEST_F(DiagnosticUtils, LoadFileIntoTheModuleDirectory) {
  const std::string source = dir / "ECU Image.hex";
  WriteText(source, "new content");
  std::string target;
  ASSERT_TRUE(
      LoadFileToInternalDiagnosticDirectory(2, "Flash", "  " + source + " ", target, "Load: "));
  EXPECT_EQ(target, GetDiagnosticConfigurationDirectory(2) + "Flash_ECU Image.hex");
  EXPECT_EQ(ReadText(target), "new content");

  // A read-only older copy is replaced.
  WriteText(source, "newer content");
  ::chmod(target.c_str(), 0444);
  // A read-only older copy at the target is still overwritten.
  ASSERT_TRUE(LoadFileToInternalDiagnosticDirectory(2, "Flash", source, target, "Load: "));
  EXPECT_EQ(ReadText(target), "newer content");

  // Loading the file that already lies at the target leaves it alone and succeeds.
  ClearLines();
  std::string again;
  EXPECT_TRUE(LoadFileToInternalDiagnosticDirectory(2, "", target, again, "Load: "));
  EXPECT_EQ(again, target);
  int32_t level = 0;
  EXPECT_EQ(LastLine(&level), "Load: Error: file with same name exists: Flash_ECU Image.hex");
  EXPECT_EQ(level, LVL_ERROR);
  EXPECT_EQ(ReadText(target), "newer content");

  // A missing source fails and logs its full path.
  EXPECT_FALSE(LoadFileToInternalDiagnosticDirectory(2, "", dir / "missing.hex", again, "Load: "));
  EXPECT_EQ(LastLine(), "Load: Error: file not exists: " + dir / "missing.hex");

  std::string none = "unchanged";
  // A blank source returns true and leaves the target untouched.
  EXPECT_TRUE(LoadFileToInternalDiagnosticDirectory(2, "", "   ", none));
  EXPECT_EQ(none, "unchanged");
}

// The module's directory is packed into an archive and unpacked elsewhere; unpacking is allowed
// only into directories under the application paths.
TEST_F(DiagnosticUtils, ProjectExportAndImportThroughTheHost) {
  const std::string module = GetDiagnosticConfigurationFile(1);
  WriteText(module, "[ServicePara]\nFP2Timeout=150\n");
  const std::string project = dir / "exported.LD7z";
  ASSERT_TRUE(
      ExportProjectConfigurationAs_LDiag7z(GetDiagnosticConfigurationDirectory(1), project));

  // Into another module's directory (inside the dynamic path): allowed.
  ASSERT_TRUE(
      LoadProjectConfiguration_Dir_FromLDiag7z(GetDiagnosticConfigurationDirectory(4), project));
  EXPECT_EQ(ReadText(GetDiagnosticConfigurationDirectory(4) + "Diagnostic.LOMC"),
            "[ServicePara]\nFP2Timeout=150\n");
  // An empty directory means the static application path.
  ASSERT_TRUE(LoadProjectConfiguration_Dir_FromLDiag7z("", project));
  EXPECT_TRUE(fs::exists(host.Paths().StaticAppPath() + "Diagnostic.LOMC"));

  // Refusals: a directory outside the allowed paths, a missing directory or file.
  fs::create_directories(dir / "elsewhere");
  ClearLines();
  // A refused directory is logged and nothing is unpacked into it.
  EXPECT_FALSE(LoadProjectConfiguration_Dir_FromLDiag7z(dir / "elsewhere", project));
  EXPECT_EQ(LastLine(), "Directory is not allowed: " + dir / "elsewhere");
  EXPECT_FALSE(fs::exists(dir / "elsewhere/Diagnostic.LOMC"));
  EXPECT_FALSE(LoadProjectConfiguration_Dir_FromLDiag7z(dir / "missing", project));
  EXPECT_FALSE(LoadProjectConfiguration_Dir_FromLDiag7z(GetDiagnosticConfigurationDirectory(4),
                                                        dir / "none.LD7z"));
  EXPECT_FALSE(ExportProjectConfigurationAs_LDiag7z(dir / "missing", dir / "x.LD7z"));
  EXPECT_NE(LastLine().find("Pack project file failed: "), std::string::npos);
}

TEST_F(DiagnosticUtils, SystemVariableHelpers) {
  // The variable is registered as category.name; registering the same pair again returns the
  // existing variable and ignores the new arguments.
  auto v = InternalRegSystemVar("UpdateUIPara", "Diagnostic0",
                                "Trigger UI Update Event when parameter changed", "Diagnostic",
                                svtString, false, 0, 1, true);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Comment(), "Trigger UI Update Event when parameter changed");
  EXPECT_EQ(v->Owner(), "Diagnostic");
  EXPECT_EQ(InternalRegSystemVar("UpdateUIPara", "Diagnostic0", "other", "x", svtInt32, true, 0, 0),
            v)
      << "an existing variable is returned as it is";
  ClearLines();
  // A category containing a dot is refused, and the log shows the full dotted name.
  EXPECT_EQ(InternalRegSystemVar("Bad", "Bad.Category", "", "", svtInt32, false, 0, 0, true),
            nullptr);
  EXPECT_EQ(LastLine(), "Register internal system var failed: Bad.Category.Bad");

  EXPECT_EQ(InternalGetSystemVar("UpdateUIPara", "Diagnostic0"), v);
  // With the third argument set, a missing variable is logged as a warning.
  EXPECT_EQ(InternalGetSystemVar("Missing", "Diagnostic0", true), nullptr);
  int32_t level = 0;
  EXPECT_EQ(LastLine(&level), "Diagnostic0.Missing is get failed");
  EXPECT_EQ(level, LVL_WARNING);

  // The event is written to UpdateUIPara of Diagnostic0; module 1 has no such variable, so its
  // dispatch fails.
  EXPECT_TRUE(DispatchUIParaEvent(0, "changed"));
  EXPECT_EQ(v->GetString(), "changed");
  EXPECT_FALSE(DispatchUIParaEvent(1, "changed"));

  InternalRegSystemVar("TesterIsPresent", "Diagnostic0", "", "Diagnostic", svtInt32, false, 0, 1);
  InternalRegSystemVar("TesterIsPresent", "Diagnostic1", "", "Diagnostic", svtInt32, false, 0, 1);
  // Only Diagnostic0's two variables are counted; the one in Diagnostic1 is not.
  EXPECT_EQ(FindInternalVarListByCatory("Diagnostic0").size(), 2u);
  EXPECT_EQ(InternalGetSystemVarName(v.get()), "String");
  EXPECT_TRUE(InternalUnregSystemVar("Diagnostic0", "UpdateUIPara"));
  // A second unregister fails because the variable is already gone.
  EXPECT_FALSE(InternalUnregSystemVar("Diagnostic0", "UpdateUIPara"));
  EXPECT_EQ(FindInternalVarListByCatory("Diagnostic0").size(), 1u);
}

// Each check returns -1 unless another module's record with the same bus kind and channel holds
// the identifier, in which case it returns a non-negative value; the asking module's own record is
// ignored.
TEST_F(DiagnosticUtils, TransportIdentifierRegistryFindsOtherModulesOnly) {
  registerUDSTpPara(0, 0, 0, "0x7E0", 0x7E0, "0x7E8", 0x7E8, "0x7DF", 0x7DF);
  registerUDSTpPara(1, 0, 0, "0x7E1", 0x7E1, "0x7E9", 0x7E9, "0x7DF", 0x7DF);
  registerUDSTpPara(1, 1, 0, "0x7E0", 0x7E0, "0x7E8", 0x7E8, "0x7DF", 0x7DF);  // CAN FD
  EXPECT_EQ(checkUDSTpReqIDExists(0, 0, 0, "0x7E0"), -1) << "its own record does not count";
  EXPECT_EQ(checkUDSTpReqIDExists(1, 0, 0, "0x7E0"), 0);
  EXPECT_EQ(checkUDSTpReqIDExists(1, 0, 1, "0x7E0"), -1) << "another channel";
  // Bus kind 1 matches only module 1's CAN FD record, even though module 2 registered nothing.
  EXPECT_EQ(checkUDSTpResIDExists(2, 1, 0, "0x7E8"), 2);
  EXPECT_EQ(checkUDSTpFunctionIDExists(0, 0, 0, "0x7DF"), 1);
  EXPECT_EQ(checkUDSTpParaExists(2, 0, 0, "0x100", "0x7E9", "0x101"), 1);
  EXPECT_EQ(checkUDSTpParaExists(2, 0, 0, "0x100", "0x101", "0x102"), -1);

  // Updating a record keeps one per (module, bus kind).
  registerUDSTpPara(1, 0, 0, "0x7E0", 0x7E0, "0x7E8", 0x7E8, "0x7DF", 0x7DF);
  TUDSTpIdRecord r;
  ASSERT_TRUE(GetUDSTpPara(1, r));
  EXPECT_EQ(r.FRequestID, 0x7E0);
  EXPECT_FALSE(GetUDSTpPara(3, r));
  EXPECT_EQ(checkUDSTpReqIDExists(0, 0, 0, "0x7E0"), 1);
  // Once the record is removed, neither the clash nor GetUDSTpPara finds it any more.
  unregisterUDSTpPara(1);
  EXPECT_EQ(checkUDSTpReqIDExists(0, 0, 0, "0x7E0"), -1);
  EXPECT_FALSE(GetUDSTpPara(1, r));
}

}  // namespace
