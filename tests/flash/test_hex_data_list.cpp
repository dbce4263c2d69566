// Data files of a module: the variables a load publishes and an unload removes,
// reloading under the same and under a new name, parse failures, and the
// download service storing its data file, checksum records and address maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "flash/HexDataList.h"
#include "host/DiagnosticUtils.h"
#include "host/SystemVar.h"
#include "lomhost/services/IniFile.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "services/UDSServiceClasses.h"
#include "support/HostFixture.h"

namespace {

using testsupport::WriteText;
using Block = std::pair<uint32_t, std::vector<uint8_t>>;

// Intel HEX text of the blocks (extended linear address records, 16 bytes a line).
std::string IntelHex(const std::vector<Block>& ABlocks) {
  std::string text;
  // Appends one record: byte count, 16-bit address high byte first, type, data, then a checksum
  // byte.
  auto record = [&text](uint8_t AType, uint16_t AAddr, const std::vector<uint8_t>& AData) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(AData.size()), static_cast<uint8_t>(AAddr >> 8),
                              static_cast<uint8_t>(AAddr), AType};
    r.insert(r.end(), AData.begin(), AData.end());
    uint8_t sum = 0;
    for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    // The checksum makes all bytes of the record sum to 0 modulo 256. A sum of 0x37 gives 0xC9,
    // and a sum of 0 gives 0x100, which the cast turns into 0.
    r.push_back(static_cast<uint8_t>(0x100 - sum));
    text += ":";
    // Two hex digits and the terminating zero.
    char buf[4];
    for (uint8_t b : r) {
      std::snprintf(buf, sizeof(buf), "%02X", b);
      text += buf;
    }
    text += "\n";
  };
  for (const auto& [addr, data] : ABlocks) {
    // Each 16-byte line gets its own type-4 record holding the upper 16 bits of its address. The
    // data record carries only the lower 16 bits.
    for (size_t off = 0; off < data.size(); off += 16) {
      const uint32_t a = addr + static_cast<uint32_t>(off);
      record(4, 0, {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16)});
      // The last line of a block may be shorter: 0x20 bytes give lines of 16 and 16, and 0x25
      // would give 16, 16 and 5.
      const size_t n = std::min<size_t>(16, data.size() - off);
      record(0, static_cast<uint16_t>(a),
             std::vector<uint8_t>(data.begin() + static_cast<long>(off),
                                  data.begin() + static_cast<long>(off + n)));
    }
  }
  // The type-1 end-of-file record has no data and comes out as ":00000001FF".
  record(1, 0, {});
  return text;
}

// N blocks of 0x20 bytes, 0x1000 apart from 0x08000000, block i filled with i + 1.
std::vector<Block> Blocks(size_t ACount) {
  std::vector<Block> blocks;
  for (size_t i = 0; i < ACount; ++i) {
    // Blocks(3) gives blocks at 0x08000000, 0x08001000 and 0x08002000, each of 0x20 bytes, filled
    // with 1, 2 and 3.
    blocks.emplace_back(0x08000000u + 0x1000u * static_cast<uint32_t>(i),
                        std::vector<uint8_t>(0x20, static_cast<uint8_t>(i + 1)));
  }
  return blocks;
}

class HexDataList : public testsupport::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // Creates one Basic_Normal data module. Its form index is the module number that every call
    // below passes.
    manager = ApplyNewFormDataModule(Basic_Normal);
    ASSERT_NE(manager, nullptr);
    module = manager->FFormIndex();
  }
  void TearDown() override {
    // All data modules are freed before the host fixture tears down.
    FreeAllFormDataModules();
    HostFixture::TearDown();
  }

  // Imports "<AName>.hex" with the blocks; the stored file's name.
  std::string Import(const std::string& AName, const std::vector<Block>& ABlocks) {
    const std::string source = dir / (AName + ".hex");
    WriteText(source, IntelHex(ABlocks));
    std::string target;
    // The stored copy's full path comes back in target. Only its file name is returned, because
    // later calls take stored names, not paths.
    EXPECT_TRUE(ImportHexDataFile(module, "", source, target, 0, 0));
    return std::filesystem::path(target).filename().string();
  }
  bool Load(const std::string& ANew, const std::string& AOld, THexDataBlockList& AList) {
    THexDataListLoad options;
    // Each load computes checksums with the fixture's default-constructed table.
    options.FBlockCrc = &crc;
    return LoadHexDataList(module, ANew, AOld, AList, options);
  }
  std::shared_ptr<TSystemVar> Var(const std::string& AName) {
    return InternalGetSystemVar(AName, FCategoryName(module), false);
  }

  TUDSDataManage* manager = nullptr;
  int32_t module = 0;
  TCRC_Table_TypeDef crc;
};

TEST_F(HexDataList, LoadPublishesTheFileAndBlockVariablesAndUnloadRemovesThem) {
  const std::string name = Import("app", Blocks(2));
  // app.hex is stored as app.lombinary. The variables are prefixed with the stem "app".
  EXPECT_EQ(name, "app.lombinary");
  THexDataBlockList list;
  ASSERT_TRUE(Load(name, "", list));
  ASSERT_EQ(list.Count(), 2u);

  // File-wide variables have no suffix. Block variables end in "[Block]<index>", counted from 0.
  // The file length is 2 × 0x20 = 0x40.
  ASSERT_TRUE(Var("app:StartAddress"));
  EXPECT_EQ(Var("app:StartAddress")->GetUInt(), 0x08000000u);
  EXPECT_EQ(Var("app:StartAddress")->DisplayFormat(), "0x%.2x");
  EXPECT_EQ(Var("app:DataLength")->GetUInt(), 0x40u);
  EXPECT_EQ(Var("app:StartAddress[Block]1")->GetUInt(), 0x08001000u);
  EXPECT_EQ(Var("app:DataLength[Block]1")->GetUInt(), 0x20u);
  // Block and file checksums are the CRC-32 of the bytes, least significant byte first.
  const auto& data = list.FBlocks[1].FData;
  // The block checksum is recomputed from block 1's bytes. The file checksum is recomputed from
  // both blocks joined in list order.
  EXPECT_EQ(Var("app:CheckSum[Block]1")->GetUInt8Array(),
            crc.ToBytes(*crc.Compute({{data.data(), data.size()}}, "", nullptr)));
  std::vector<uint8_t> all = list.FBlocks[0].FData;
  all.insert(all.end(), data.begin(), data.end());
  EXPECT_EQ(Var("app:CheckSum")->GetUInt8Array(),
            crc.ToBytes(*crc.Compute({{all.data(), all.size()}}, "", nullptr)));

  // Unloading removes both the file-wide and the per-block variables.
  UnloadHexDataListSystemVar(module, name, list);
  for (const char* v :
       {"app:StartAddress", "app:DataLength", "app:CheckSum", "app:CheckSum[Block]0",
        "app:StartAddress[Block]1", "app:DataLength[Block]1"}) {
    EXPECT_FALSE(Var(v)) << v;
  }
}

TEST_F(HexDataList, ReloadingTheSameNameKeepsTheFileAndDropsVariablesOfMissingBlocks) {
  const std::string name = Import("app", Blocks(5));
  THexDataBlockList list;
  ASSERT_TRUE(Load(name, "", list));
  ASSERT_TRUE(Var("app:CheckSum[Block]4"));

  // Importing app.hex again yields the same stored name, so the next load passes the same name as
  // new and old.
  EXPECT_EQ(Import("app", Blocks(3)), name);
  // A same-name reload keeps the stored file and replaces the list. Variables of blocks 3 and 4,
  // which no longer exist, are removed. The file length becomes 3 × 0x20 = 0x60.
  ASSERT_TRUE(Load(name, name, list));
  EXPECT_FALSE(GetHexFileObSolutePath(module, name).empty()) << "the stored file was deleted";
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_TRUE(Var("app:DataLength[Block]2"));
  for (const char* v :
       {"app:CheckSum[Block]3", "app:StartAddress[Block]3", "app:DataLength[Block]3",
        "app:CheckSum[Block]4", "app:StartAddress[Block]4", "app:DataLength[Block]4"}) {
    EXPECT_FALSE(Var(v)) << v;
  }
  EXPECT_EQ(Var("app:DataLength")->GetUInt(), 0x60u);
}

TEST_F(HexDataList, ANewNameDeletesTheOldFileAndRenamesReferencesInTheServices) {
  // A service whose request reads the old file's variables.
  T_UDS_Basic_Class* type = manager->AllServices()[4].get();
  // A service of the manager's fifth service type, given request parameters that name system
  // variables.
  auto s = std::make_unique<TServiceCom>();
  s->IniBasicServiceData(module, T_Motorola, type, NewGUIDString());
  s->FBasicService->LoadDefaultPara(0x22, "Read", nullptr, nullptr, nullptr);
  const std::string category = FCategoryName(module);
  // Two names refer to the old file. The third refers to a file whose name only begins with "old",
  // to check that matching is exact.
  for (const std::string v : {".old:CheckSum", ".old:StartAddress[Block]1", ".older:CheckSum"}) {
    auto p = std::make_unique<TParameters>();
    // Each parameter's index is the current list size, so they are numbered 0, 1 and 2.
    p->iniData(static_cast<int32_t>(s->FBasicService->FReqParameters.size()), Lom_SYSTEMVAR,
               T_Motorola, 0);
    p->FDefaultValue = category + v;
    s->FBasicService->FReqParameters.push_back(std::move(p));
  }
  // The service moves into its type's subservice list, where the rename is expected to find it.
  // params is taken from the list because s is empty after the move.
  type->GetSubServiceList().push_back(std::move(s));
  const auto& params = type->GetSubServiceList().back()->FBasicService->FReqParameters;

  const std::string oldName = Import("old", Blocks(2));
  const std::string newName = Import("new", Blocks(2));
  THexDataBlockList list;
  ASSERT_TRUE(Load(oldName, "", list));
  // A load under a new name with the old one given is expected to delete the old stored file, drop
  // its variables and rewrite ".old:" references to ".new:".
  ASSERT_TRUE(Load(newName, oldName, list));

  EXPECT_TRUE(GetHexFileObSolutePath(module, oldName).empty());
  EXPECT_FALSE(Var("old:CheckSum"));
  EXPECT_FALSE(Var("old:DataLength[Block]0"));
  EXPECT_TRUE(Var("new:CheckSum"));
  EXPECT_EQ(params[0]->FDefaultValue, category + ".new:CheckSum");
  EXPECT_EQ(params[1]->FDefaultValue, category + ".new:StartAddress[Block]1");
  EXPECT_EQ(params[2]->FDefaultValue, category + ".older:CheckSum") << "only exact names change";
}

TEST_F(HexDataList, AFileThatDoesNotLoadLeavesAnEmptyList) {
  const std::string name = Import("app", Blocks(2));
  THexDataBlockList list;
  ASSERT_TRUE(Load(name, "", list));

  // A damaged stored file: the parser's message at level 1, nothing left in the list.
  std::string stored = testsupport::ReadText(GetHexFileObSolutePath(module, name));
  // XOR with 0x5A changes the middle character of the stored text, so the reload must report a
  // damaged container at error level and leave the list empty.
  stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x5A);
  WriteText(GetHexFileObSolutePath(module, name), stored);
  ClearLines();
  EXPECT_FALSE(Load(name, name, list));
  EXPECT_TRUE(list.Empty());
  int32_t level = 0;
  EXPECT_NE(LastLine(&level).find(HexLoadMessage(HEX_LOAD_CONTAINER_DAMAGED)), std::string::npos)
      << LastLine();
  EXPECT_EQ(level, LVL_ERROR);

  // A name that is not in the module directory does not load either.
  EXPECT_FALSE(Load("missing.lombinary", "", list));
  EXPECT_FALSE(Load("", "", list));
  EXPECT_TRUE(list.Empty());
}

TEST_F(HexDataList, FileNamesAndPaths) {
  // Only a trailing ".lombinary", in any letter case, is cut off. Other names stay whole, and
  // ".lombinary" alone becomes empty.
  const std::pair<const char*, const char*> cases[] = {
      {"app.lombinary", "app"}, {"App.LOMBINARY", "App"},   {"app.hex", "app.hex"},
      {".lombinary", ""},       {"lombinary", "lombinary"}, {"a.lombinary.x", "a.lombinary.x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(FormatBinaryFileName(in), out) << in;

  const std::string name = Import("app", Blocks(1));
  // The path is the configuration directory string with the name appended directly, so that string
  // ends in a separator.
  EXPECT_EQ(GetHexFileObSolutePath(module, name),
            GetDiagnosticConfigurationDirectory(module) + name);
  // A name with no stored file gives an empty path.
  EXPECT_EQ(GetHexFileObSolutePath(module, "missing.lombinary"), "");
  // Only the last component of a stored name counts.
  EXPECT_EQ(GetHexFileObSolutePath(module, "../../" + name),
            GetDiagnosticConfigurationDirectory(module) + name);
}

// The download service of a module with an imported data file.
class DownloadService : public HexDataList {
 protected:
  TBasicServiceCom& NewService(TServiceCom& AService) {
    // Initialises the service on this module with the fixture's shared type, then loads the
    // combined-download defaults under the name "Flash". The basic service inside is returned for
    // configuration.
    AService.IniBasicServiceData(module, T_Motorola, type.get(), NewGUIDString());
    AService.FBasicService->LoadDefaultPara(UDS_COMBINED_DOWNLOAD_CODE, "Flash", nullptr, nullptr,
                                            nullptr);
    return *AService.FBasicService;
  }
  // A configured service: 3 blocks, the second disabled and mapped, CRC-16 blocks
  // and a CRC-32C file checksum.
  void Configure(TBasicServiceCom& AService) {
    const std::string name = Import("image", Blocks(3));
    // Blocks and file use different algorithms: CRC-16/ARC gives 2-byte block checksums and
    // CRC-32/ISCSI a 4-byte file checksum, as ExpectConfigured checks.
    ASSERT_TRUE(AService.FCrcPara.SelectPredefined("CRC-16/ARC"));
    ASSERT_TRUE(AService.FFileCrcPara.SelectPredefined("CRC-32/ISCSI"));
    AService.FBlockAndFileUseDiffrentChecksum = true;
    // The last argument selects a block. Block 1, which starts at 0x08001000, is expected to
    // report 0x20000000 as its mapped address, while block 0 keeps its own start.
    AddBlockMapList(AService.FBlockMapList, 0x08000000u, 0x08000FFFu, 0);
    AddBlockMapList(AService.FBlockMapList, 0x20000000u, 0x2000FFFFu, 1);
    // Setting the name loads the stored file, which is why readiness is checked right after.
    AService.SetHexFileName(name);
    ASSERT_TRUE(AService.FHexFileIsReady);
    // One flag per block: "1,0,1" disables block 1.
    ASSERT_TRUE(AService.SetDataValidList("1,0,1"));
  }
  // Compares a service rebuilt from saved settings with the configured original: names and
  // parameters of both checksums, the map, block flags and mapped addresses, every checksum byte,
  // and the mapped start shown in block 1's StartAddress variable.
  void ExpectConfigured(const TBasicServiceCom& AService, const TBasicServiceCom& AOriginal) {
    EXPECT_EQ(AService.FHexFileName, "image.lombinary");
    EXPECT_EQ(AService.FCrcPara.FName, "CRC-16/ARC");
    EXPECT_EQ(AService.FCrcPara.FParams, AOriginal.FCrcPara.FParams);
    EXPECT_EQ(AService.FFileCrcPara.FName, "CRC-32/ISCSI");
    EXPECT_TRUE(AService.FBlockAndFileUseDiffrentChecksum);
    EXPECT_EQ(AService.FBlockMapList, AOriginal.FBlockMapList);
    ASSERT_TRUE(AService.FHexFileIsReady);
    ASSERT_EQ(AService.FHexDataBlockList->Count(), 3u);
    const auto& blocks = AService.FHexDataBlockList->FBlocks;
    EXPECT_TRUE(blocks[0].FValid);
    EXPECT_FALSE(blocks[1].FValid);
    EXPECT_EQ(blocks[1].GetMappedAddress(), 0x20000000u);
    EXPECT_EQ(blocks[0].GetMappedAddress(), 0x08000000u);
    EXPECT_EQ(blocks[0].FCheckSum.size(), 2u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(blocks[i].FCheckSum, AOriginal.FHexDataBlockList->FBlocks[i].FCheckSum) << i;
    }
    EXPECT_EQ(AService.FHexDataBlockList->FFileCheckSum,
              AOriginal.FHexDataBlockList->FFileCheckSum);
    EXPECT_EQ(AService.FHexDataBlockList->FFileCheckSum.size(), 4u);
    EXPECT_EQ(Var("image:StartAddress[Block]1")->GetUInt(), 0x20000000u);
  }

  // One service type shared by every service a test creates.
  std::unique_ptr<T_UDS_Basic_Class> type = CreateUDSServiceClass(24);
};

TEST_F(DownloadService, DataFileChecksumsAndMapsSurviveXmlAndIni) {
  TServiceCom original;
  TBasicServiceCom& b = NewService(original);
  Configure(b);
  ASSERT_FALSE(HasFailure());

  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Step");
  // Saving appends one child element to the "Step" node. The checks below read its attributes.
  original.SaveData(root, 0);
  pugi::xml_node element = root.first_child();
  EXPECT_STREQ(element.attribute("CRCNameFileCRC").value(), "CRC-32/ISCSI");
  EXPECT_STREQ(element.attribute("FBlockMapList").value(),
               ConvertBlockMapListToString(b.FBlockMapList).c_str());
  TServiceCom fromXml;
  NewService(fromXml);
  // A fresh service built with the same defaults must come back equal to the original after
  // loading.
  ASSERT_TRUE(fromXml.LoadData(root, 0));
  ExpectConfigured(*fromXml.FBasicService, b);

  lomhost::IniFile ini;
  // The same round trip through an INI section named "Flash".
  b.SaveIni(ini, "Flash");
  EXPECT_EQ(ini.ReadString("Flash", "CRCNameFileCRC", ""), "CRC-32/ISCSI");
  TServiceCom fromIni;
  NewService(fromIni).LoadIni(ini, "Flash");
  ExpectConfigured(*fromIni.FBasicService, b);
}

TEST_F(DownloadService, WritingAPathToTheDataFileVariableImportsAndLoadsIt) {
  TServiceCom s;
  TBasicServiceCom& b = NewService(s);
  std::vector<std::string> told;
  // Each time the data file changes, the listener is called with the service's GUID.
  b.RegisterDataFileChangedEvent([&told](const std::string& AGuid) { told.push_back(AGuid); });
  // Publishes the Flash_DataFile variable. The call with false at the end of the test undoes this.
  b.RegisterDataFileName(true);
  auto var = Var("Flash_DataFile");
  ASSERT_TRUE(var);

  // A raw image with its load address as the first option.
  const std::string source = dir / "raw.bin";
  WriteText(source, std::string(0x10, '\x5A'));
  // The text after the path is options. For a raw image the first option is the load address, so
  // one 0x10-byte block is stored at 0x8000 as raw.lombinary.
  var->SetString(source + ",0x8000,0");
  // The variable's write is handled on the host loop, so pending tasks must run before anything is
  // checked.
  host.Loop().RunPending();
  EXPECT_EQ(b.FHexFileName, "raw.lombinary");
  ASSERT_TRUE(b.FHexFileIsReady);
  EXPECT_EQ(b.FHexDataBlockList->FBlocks.at(0).FStartAddr, 0x8000u);
  EXPECT_EQ(Var("raw:DataLength")->GetUInt(), 0x10u);
  EXPECT_EQ(told, std::vector<std::string>{b.FGUID});

  // A file that does not parse keeps the configuration and sets the variable back.
  WriteText(dir / "bad.hex", ":0400100001020304E3\n:00000001FF\n");
  // When this file is refused, the service keeps its name and readiness, the variable is set back
  // to the stored name, and no second change is announced.
  var->SetString(dir / "bad.hex");
  host.Loop().RunPending();
  EXPECT_EQ(b.FHexFileName, "raw.lombinary");
  EXPECT_TRUE(b.FHexFileIsReady);
  EXPECT_EQ(var->GetString(), "raw.lombinary");
  EXPECT_EQ(told.size(), 1u);
  b.RegisterDataFileName(false);
}

TEST_F(DownloadService, ValidListAndDamagedRecords) {
  TServiceCom s;
  TBasicServiceCom& b = NewService(s);
  // Nothing loaded: the list is kept, but nothing is ready.
  EXPECT_FALSE(b.OnlyUpdateValidList("1,0"));
  EXPECT_EQ(b.FDataValidList, "1,0");
  Configure(b);
  ASSERT_FALSE(HasFailure());
  // A list of another length leaves the flags alone.
  EXPECT_TRUE(b.OnlyUpdateValidList("0,0"));
  EXPECT_FALSE(b.FHexDataBlockList->FBlocks[1].FValid);
  EXPECT_TRUE(b.FHexDataBlockList->FBlocks[0].FValid);

  // A map text or checksum record that does not read is reported and falls back.
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Step");
  s.SaveData(root, 0);
  // Both attributes are made unreadable. The load must return false, leave the map empty, fall
  // back to the default checksum name and log both problems.
  root.first_child().attribute("FBlockMapList").set_value("08000000-zz:1");
  root.first_child().attribute("CRCWidth").set_value("99");
  TServiceCom l;
  NewService(l);
  ClearLines();
  EXPECT_FALSE(l.LoadData(root, 0));
  EXPECT_TRUE(l.FBasicService->FBlockMapList.empty());
  EXPECT_EQ(l.FBasicService->FCrcPara.FName, TCRC_Table_TypeDef{}.FName);
  bool mapLogged = false;
  bool crcLogged = false;
  for (const auto& [text, level] : Lines()) {
    mapLogged |=
        text.find("FBlockMapList \"08000000-zz:1\" is not a map list") != std::string::npos;
    crcLogged |= text.find("checksum record \"\" is invalid") != std::string::npos;
  }
  EXPECT_TRUE(mapLogged);
  EXPECT_TRUE(crcLogged);
}

}  // namespace
