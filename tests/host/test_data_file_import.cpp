// Importing a flash data file into a module directory as a ".lombinary" file.
#include <filesystem>

#include "host/DiagnosticUtils.h"
#include "host/HexData.h"
#include "support/HostFixture.h"

namespace {

using testsupport::ReadText;
using testsupport::WriteText;

class DataFileImport : public testsupport::HostFixture {};

// Surrounding spaces of the source name are trimmed, and the stored name is the prefix, an
// underscore, the file's stem and .lombinary, as in Svc_App 1.lombinary.
TEST_F(DataFileImport, ParsedBlocksAreStoredInTheModule) {
  const std::string source = dir / "App 1.hex";
  // One data record holding four bytes at address 0x10, followed by the end-of-file record.
  WriteText(source, ":0400100001020304E2\n:00000001FF\n");
  std::string target;
  ASSERT_TRUE(LoadDataFileToInternalDiagnosticDirectory(1, "Svc", " " + source, target));
  EXPECT_EQ(target, GetDiagnosticConfigurationDirectory(1) + "Svc_App 1.lombinary");
  THexDataBlockList blocks;
  ASSERT_EQ(host.HexDataFileParser()->LoadHexDataBlockList(target, blocks, {}, nullptr),
            HEX_LOAD_OK);
  ASSERT_EQ(blocks.Count(), 1u);
  EXPECT_EQ(blocks.FBlocks[0].FStartAddr, 0x10u);
  EXPECT_EQ(blocks.FBlocks[0].FData, (std::vector<uint8_t>{1, 2, 3, 4}));

  // A raw image goes in at the given address.
  WriteText(dir / "boot.bin", "AB");
  // An empty prefix leaves only the stem, so this import becomes boot.lombinary with its data
  // starting at 0x8000.
  ASSERT_TRUE(LoadDataFileToInternalDiagnosticDirectory(1, "", dir / "boot.bin", target, 0x8000));
  ASSERT_EQ(host.HexDataFileParser()->LoadHexDataBlockList(target, blocks, {}, nullptr),
            HEX_LOAD_OK);
  EXPECT_EQ(blocks.FBlocks[0].FStartAddr, 0x8000u);

  // Importing the stored file itself changes nothing.
  ClearLines();
  const std::string stored = target;
  // The call reports success but logs an error under the given prefix, and the stored file stays
  // as it was.
  EXPECT_TRUE(LoadDataFileToInternalDiagnosticDirectory(1, "", stored, target, 0, 0, "Import: "));
  EXPECT_EQ(LastLine(), "Import: Error: file with same name exists: boot.lombinary");
}

TEST_F(DataFileImport, AFileThatDoesNotParseKeepsTheEarlierImport) {
  const std::string source = dir / "App.hex";
  WriteText(source, ":0400100001020304E2\n:00000001FF\n");
  std::string target;
  ASSERT_TRUE(LoadDataFileToInternalDiagnosticDirectory(0, "", source, target));
  const std::string before = ReadText(target);
  // A file that fails to parse leaves the earlier .lombinary byte for byte, and the error logged
  // names the source and the record line.
  WriteText(source, ":0400100001020304E3\n:00000001FF\n");  // checksum off by one
  ClearLines();
  EXPECT_FALSE(LoadDataFileToInternalDiagnosticDirectory(0, "", source, target));
  int32_t level = 0;
  const std::string line = LastLine(&level);
  EXPECT_EQ(line.rfind("Load Data file failed: " + source, 0), 0u) << line;
  EXPECT_NE(line.find("App.hex:1: record checksum"), std::string::npos) << line;
  EXPECT_EQ(level, LVL_ERROR);
  EXPECT_EQ(ReadText(target), before);

  std::string none = "unchanged";
  // A blank source name counts as nothing to import: true is returned and the target is left as it
  // was.
  EXPECT_TRUE(LoadDataFileToInternalDiagnosticDirectory(0, "", "  ", none));
  EXPECT_EQ(none, "unchanged");
}

}  // namespace
