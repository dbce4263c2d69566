// Configured services with a database body: a variant of a small database
// applied to a module's service classes, the request built from the module's
// value store, responses decoded by their first byte, copying, storage and
// re-applying variants next to the user's own services.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "database/DBDiagService.h"
#include "database/OdxImpl.h"
#include "host/DiagnosticUtils.h"
#include "host/IniFile.h"
#include "host/SystemVar.h"
#include "services/LampDb.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"

namespace {

using testsupport::WriteText;

// Fixture that writes the lamp database package to `dir` before each test. Module loads it into a
// database module and applies a variant. The helpers below find classes and services and decode
// responses.
class DBServices : public testsupport::HostFixture {
 protected:
  void SetUp() override {
    // Base SetUp runs first so `dir` exists before the package is written into it.
    HostFixture::SetUp();
    ppdx = dir / "Lamp.ppdx";
    WriteText(ppdx, LampPpdx(kLampDbJson));
  }
  // A database module with the lamp database loaded and a variant applied.
  std::unique_ptr<TUDSDataManage> Module(int32_t AIndex, int32_t AVariant = 0) {
    // No config file, so nothing is read from disk besides the package. A negative AVariant loads
    // the database but applies no variant, so no database services exist. The default 0 selects
    // "Lamp ECU".
    auto m = std::make_unique<TUDSDataManage>(AIndex, PDX_ODX_CDD, "");
    EXPECT_TRUE(m->FPdxOdxDB->LoadPdxOdxDatabase(ppdx)) << AllLines();
    if (AVariant >= 0) {
      EXPECT_TRUE(m->LoadPdxPackageToLocalDB(AVariant)) << AllLines();
    }
    return m;
  }
  // Finds the class by service code. It throws rather than returning null, so a missing class ends
  // the test instead of dereferencing.
  static T_UDS_Basic_Class& Class(TUDSDataManage& AModule, uint32_t ACode) {
    for (const auto& c : AModule.AllServices())
      if (c->ReadServiceCode() == ACode) return *c;
    throw std::runtime_error("no class");
  }
  static TServiceCom& Service(TUDSDataManage& AModule, const std::string& AName) {
    TServiceCom* s = AModule.FindService(AName);
    if (s == nullptr) throw std::runtime_error("no service " + AName);
    return *s;
  }
  // Names of a class's sub-services, database ones marked with "db:".
  static std::vector<std::string> Names(T_UDS_Basic_Class& AClass) {
    // The "db:" mark lets one list comparison check both order and origin, user or database.
    std::vector<std::string> n;
    for (const auto& s : AClass.GetSubServiceList())
      n.push_back((s->FParceFromDBC ? "db:" : "") + s->GetServiceName());
    return n;
  }
  // Runs the database body's response parser and checks its result against AExpectOk. The nodes
  // come back even when parsing fails.
  static std::vector<TSignalNode> Decode(TServiceCom& AService, std::vector<uint8_t> AData,
                                         bool AExpectOk = true) {
    std::vector<TSignalNode> nodes;
    EXPECT_EQ(DBDiagServiceOf(AService)->ParserDataArray(false, AData.data(),
                                                   static_cast<uint32_t>(AData.size()), nodes),
              AExpectOk);
    return nodes;
  }
  static std::string Value(const std::vector<TSignalNode>& ANodes, const std::string& AName) {
    for (const TSignalNode& n : ANodes)
      if (n.FSignalName == AName) return n.FSignalValue;
    return "<none>";
  }
  // A match needs both the text part and the exact level.
  bool Logged(const std::string& APart, int32_t ALevel) {
    for (const auto& [text, level] : Lines())
      if (text.find(APart) != std::string::npos && level == ALevel) return true;
    return false;
  }
  std::string AllLines() {
    std::string s;
    for (const auto& [text, level] : Lines()) s += std::to_string(level) + " " + text + "\n";
    return s;
  }
  std::string ppdx;
};

TEST_F(DBServices, DatabaseBodyAnswersForTheService) {
  auto m = Module(100);
  T_UDS_Basic_Class& rdbi = Class(*m, 0x22);
  TServiceCom& s = Service(*m, "Read identifier");
  ASSERT_TRUE(s.FParceFromDBC);
  ASSERT_NE(s.FDBService, nullptr);
  EXPECT_EQ(s.FBasicService, nullptr);
  EXPECT_EQ(s.FParent, &rdbi);
  EXPECT_EQ(s.FModuleIndex, 100);
  // A database body takes its GUID from the database service's identifier, not a generated one.
  EXPECT_EQ(s.GetGUID(), "S_ReadDID");
  EXPECT_EQ(s.GetServiceCode(), 0x22);
  // The code string ends with a space, like the PDU strings.
  EXPECT_EQ(s.FServiceCodeString(), "22 ");
  EXPECT_EQ(s.GetUDSTypeIndex(), rdbi.FUDSTypeIndex);
  // Addressing comes from the database, 1 here. Tester present has 0 and Default session has 2.
  EXPECT_EQ(s.FAddressing, 1);
  EXPECT_TRUE(s.GetHasResponse());
  EXPECT_FALSE(s.GetIsFunctionID());
  EXPECT_FALSE(s.GetIsGetSeed());
  EXPECT_FALSE(s.GetIsSendKey());
  EXPECT_EQ(s.FImageIndex(), 81);
  EXPECT_EQ(s.FStartNameString(), "Read identifier_Start");
  EXPECT_TRUE(s.GetResByteArray().empty());
  EXPECT_TRUE(s.GetResByteArrayMask().empty());

  // A request from the value store: 22 and the identifier F190 (Motorola).
  std::vector<TDBParamItem> items;
  // Fills one item per request parameter. items[1] is the identifier, whose key joins the
  // parameter and the service id, and which is the key into the module's value store.
  DBDiagServiceOf(s)->PrepareRequestView(items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].FKey, "DID__S_ReadDID");
  // 61840 is 0xF190, written high byte first as "f1 90".
  OdxOf(*m)->Values().Set(items[1].FKey, "61840");
  EXPECT_EQ(s.GetUDSServicePDU(true, false), "22 f1 90 ");
  EXPECT_EQ(s.GetReqByteArray(), (std::vector<uint8_t>{0x22, 0xF1, 0x90}));
  // A database body has no expected response text.
  EXPECT_EQ(s.GetUDSServicePDU(false, false), "Error");

  // 0x62 takes the positive response, 0x7F the negative one.
  auto pos = Decode(s, {0x62, 0xF1, 0x90, 'L', 'A', 'M', 'P'});
  // 0x62 is 0x22 plus 0x40. The four ASCII bytes after the identifier decode to "LAMP".
  EXPECT_EQ(Value(pos, "Lamp name"), "LAMP");
  // Negative response 7F, service 22, code 31. The code's name matches GetNRCName_EN(0x31).
  auto neg = Decode(s, {0x7F, 0x22, 0x31});
  EXPECT_EQ(Value(neg, "Response code"), "requestOutOfRange");
  // A positive response too short for its record fails.
  Decode(s, {0x62, 0xF1}, false);

  // A service without responses expects none; a scaled value decodes physically.
  TServiceCom& tester = Service(*m, "Tester present");
  EXPECT_FALSE(tester.GetHasResponse());
  // The database's addressing is kept; the function-identifier flag is not a
  // database body's.
  EXPECT_EQ(tester.FAddressing, 0);
  EXPECT_FALSE(tester.GetIsFunctionID());
  EXPECT_EQ(Service(*m, "Default session").FAddressing, 2);
  TServiceCom& temp = Service(*m, "Read temperature");
  EXPECT_EQ(temp.GetUDSServicePDU(true, false), "22 01 02 ");
  // Raw byte 0x3C (60) decodes through the database's scaling to the physical value 20.
  EXPECT_EQ(Value(Decode(temp, {0x62, 0x01, 0x02, 0x3C}), "Lamp temperature"), "20");
}

TEST_F(DBServices, RequestThatCannotBeBuiltGivesError) {
  auto m = Module(100);
  TServiceCom& s = Service(*m, "Read identifier");
  std::vector<TDBParamItem> items;
  DBDiagServiceOf(s)->PrepareRequestView(items);
  ASSERT_EQ(items.size(), 2u);
  // A text where the identifier needs a number.
  OdxOf(*m)->Values().Set(items[1].FKey, "lamp");
  // Building the request fails on the text, and the whole PDU becomes "Error", not a partial
  // string.
  EXPECT_EQ(s.GetUDSServicePDU(true, false), "Error");
  // A database body without a linked request.
  TServiceCom empty;
  // Module 100, no linked database service, type index 4. Every query falls back to an empty or
  // negative answer.
  empty.IniDBServiceData(100, nullptr, 4);
  EXPECT_EQ(empty.GetUDSServicePDU(true, false), "Error");
  EXPECT_TRUE(empty.GetReqByteArray().empty());
  EXPECT_FALSE(empty.GetHasResponse());
  EXPECT_EQ(empty.GetUDSTypeIndex(), 4);
}

TEST_F(DBServices, EachModuleBuildsFromItsOwnValueStore) {
  // Both modules load the same package, but each gets its own value store under the same keys.
  auto a = Module(100);
  auto b = Module(101);
  TServiceCom& sa = Service(*a, "Read identifier");
  TServiceCom& sb = Service(*b, "Read identifier");
  OdxOf(*a)->Values().Set("DID__S_ReadDID", "61840");
  OdxOf(*b)->Values().Set("DID__S_ReadDID", "61841");
  EXPECT_EQ(sa.GetUDSServicePDU(true, false), "22 f1 90 ");
  EXPECT_EQ(sb.GetUDSServicePDU(true, false), "22 f1 91 ");
  // 258 is 0x0102. Only module a's request changes.
  OdxOf(*a)->Values().Set("DID__S_ReadDID", "258");
  EXPECT_EQ(sa.GetUDSServicePDU(true, false), "22 01 02 ");
  EXPECT_EQ(sb.GetUDSServicePDU(true, false), "22 f1 91 ");
}

TEST_F(DBServices, CopyAndRenameOfADatabaseService) {
  auto m = Module(100);
  TServiceCom& s = Service(*m, "Read identifier");
  OdxOf(*m)->Values().Set("DID__S_ReadDID", "61840");
  // The service is registered first so the copy's registration state can be checked.
  s.DoRegSystemVar(true);
  const std::string category = FCategoryName(100);
  ASSERT_NE(InternalGetSystemVar("Read identifier_Start", category, false), nullptr);

  TServiceCom copy;
  // CopyFrom gives the copy its own database body, a different pointer. Name, GUID, code, parent,
  // addressing and registration come from the source.
  copy.CopyFrom(s);
  ASSERT_TRUE(copy.FParceFromDBC);
  ASSERT_NE(copy.FDBService, nullptr);
  EXPECT_NE(copy.FDBService.get(), s.FDBService.get());
  EXPECT_EQ(copy.GetGUID(), "S_ReadDID");
  EXPECT_EQ(copy.GetServiceName(), "Read identifier");
  EXPECT_EQ(copy.GetServiceCode(), 0x22);
  EXPECT_EQ(copy.GetUDSTypeIndex(), s.GetUDSTypeIndex());
  EXPECT_EQ(copy.FAddressing, 1);
  EXPECT_EQ(copy.FParent, s.FParent);
  EXPECT_TRUE(copy.FIsRegSystemVar);
  EXPECT_TRUE(copy.GetHasResponse());
  EXPECT_EQ(copy.GetUDSServicePDU(true, false), "22 f1 90 ");
  // The copy decodes on its own body. NRC 0x11 maps to serviceNotSupported.
  EXPECT_EQ(Value(Decode(copy, {0x7F, 0x22, 0x11}), "Response code"), "serviceNotSupported");

  // Renaming moves the start/result variables and leaves the source alone.
  copy.SetServiceName("Read lamp");
  // Only the copy's name changes, and the Start and Result variables appear under the new name.
  EXPECT_EQ(copy.GetServiceName(), "Read lamp");
  EXPECT_EQ(s.GetServiceName(), "Read identifier");
  EXPECT_NE(InternalGetSystemVar("Read lamp_Start", category, false), nullptr);
  EXPECT_NE(InternalGetSystemVar("Read lamp_Result", category, false), nullptr);
  EXPECT_EQ(InternalGetSystemVar("Read identifier_Start", category, false), nullptr);
  // FreeData(true) removes the variables registered under the copy's current name.
  copy.FreeData(true);
  EXPECT_EQ(InternalGetSystemVar("Read lamp_Start", category, false), nullptr);
}

TEST_F(DBServices, StorageWritesOnlyTheServiceElement) {
  auto m = Module(100);
  TServiceCom& s = Service(*m, "Read identifier");
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Step");
  // 3 becomes the element's suffix, "TServiceParameter3".
  s.SaveData(root, 3);
  pugi::xml_node e = root.child("TServiceParameter3");
  ASSERT_TRUE(e);
  // A database body writes no child nodes and only the isRegSystemVar attribute. Its content stays
  // in the database.
  EXPECT_FALSE(e.first_child());
  EXPECT_TRUE(e.attribute("isRegSystemVar"));
  EXPECT_FALSE(e.attribute("isRegSystemVar").next_attribute());

  const std::string file = dir / "svc.ini";
  // The first DoIni writes the section and the second reads the file back. The ini form also holds
  // only isRegSystemVar, with no service name.
  ASSERT_TRUE(DoIni(file, [&](TCustomIniFile& AIni) { s.SaveIni(AIni, "S"); }));
  DoIni(file, [&](TCustomIniFile& AIni) {
    EXPECT_EQ(AIni.ReadSections(), std::vector<std::string>{"S"});
    EXPECT_TRUE(AIni.ValueExists("S", "isRegSystemVar"));
    EXPECT_FALSE(AIni.ValueExists("S", "FServiceName"));
  });
}

TEST_F(DBServices, VariantsReplaceDatabaseServicesAndKeepTheUsersOnes) {
  TUDSDataManage m(100, PDX_ODX_CDD, "");
  ASSERT_TRUE(m.FPdxOdxDB->LoadPdxOdxDatabase(ppdx)) << AllLines();
  // Loading the package lists its variants but adds no services until one is applied.
  EXPECT_EQ(m.GetDiagVariantList(), (std::vector<std::string>{"Lamp ECU", "Lamp ECU v2"}));
  T_UDS_Basic_Class& session = Class(m, 0x10);
  T_UDS_Basic_Class& rdbi = Class(m, 0x22);
  T_UDS_Basic_Class& reset = Class(m, 0x11);
  T_UDS_Basic_Class& tester = Class(m, 0x3E);
  // The user's own service of the session class.
  auto own = std::make_unique<TServiceCom>();
  // A user service is placed before any variant is applied, to show database services are appended
  // after it and it survives reloads.
  own->IniBasicServiceData(100, T_Motorola, &session, NewGUIDString());
  own->FBasicService->LoadDefaultPara(0x10, "My session", nullptr, nullptr, nullptr);
  session.GetSubServiceList().push_back(std::move(own));

  ClearLines();
  ASSERT_TRUE(m.LoadPdxPackageToLocalDB(0));
  // The user service stays first and the database service follows it. The reset class gets nothing
  // from variant 0.
  EXPECT_EQ(Names(session), (std::vector<std::string>{"My session", "db:Default session"}));
  EXPECT_EQ(Names(rdbi), (std::vector<std::string>{"db:Read identifier", "db:Read temperature"}));
  EXPECT_EQ(Names(tester), (std::vector<std::string>{"db:Tester present"}));
  EXPECT_TRUE(Names(reset).empty());
  // 0x86 has no class: logged with two hex digits; the services after it still load.
  EXPECT_TRUE(Logged("Service with code:86 can not find service list", LVL_WARNING)) << AllLines();
  // The variant's transport IDs replace the module's.
  EXPECT_EQ(m.FTPPara->FRequestID, 0x7E2);
  EXPECT_EQ(m.FTPPara->FResponseID, 0x7EA);
  EXPECT_EQ(m.FSelectedVariantName, "Lamp ECU");
  // A variant is found by its full name or by "Lamp2", which also gives 1. An unknown name gives
  // -1.
  EXPECT_EQ(m.FindDiagVariant("Lamp2"), 1);
  EXPECT_EQ(m.FindDiagVariant("Lamp ECU v2"), 1);
  EXPECT_EQ(m.FindDiagVariant("Lamp ECU v3"), -1);

  // Another variant replaces the database services instead of adding to them.
  ASSERT_TRUE(m.LoadPdxPackageToLocalDB(1));
  // The class lists look as they did before, not doubled, and the reset class gains "Hard reset"
  // from variant 1.
  EXPECT_EQ(Names(session), (std::vector<std::string>{"My session", "db:Default session"}));
  EXPECT_EQ(Names(rdbi), (std::vector<std::string>{"db:Read identifier", "db:Read temperature"}));
  EXPECT_EQ(Names(reset), (std::vector<std::string>{"db:Hard reset"}));
  EXPECT_EQ(m.FTPPara->FRequestID, 0x7E4);
  EXPECT_EQ(m.FSelectedVariantName, "Lamp ECU v2");
  // And the same variant again.
  ASSERT_TRUE(m.LoadPdxPackageToLocalDB(0));
  // Going back to variant 0 removes variant 1's "Hard reset" again.
  EXPECT_TRUE(Names(reset).empty());
  EXPECT_EQ(Names(rdbi).size(), 2u);

  // An unknown variant fails after the database services went.
  EXPECT_FALSE(m.LoadPdxPackageToLocalDB(2));
  // Index 2 does not exist among the two variants. The database services are removed before the
  // failure and the user service remains. The selected name stays at the last one applied.
  EXPECT_EQ(Names(session), std::vector<std::string>{"My session"});
  EXPECT_TRUE(Names(rdbi).empty());
  EXPECT_EQ(m.FSelectedVariantName, "Lamp ECU");
}

TEST_F(DBServices, LoadingAnotherDatabaseDropsTheServicesBuiltFromTheOldOne) {
  auto m = Module(100, 1);
  ASSERT_EQ(Names(Class(*m, 0x11)).size(), 1u);
  // The services borrow from the database: they go with it.
  const std::string other = dir / "Other.ppdx";
  WriteText(other, LampPpdx(kLampDbJson, "Other.pdx"));
  ASSERT_TRUE(m->FPdxOdxDB->LoadPdxOdxDatabase(other));
  // Loading the other database removes every service built from the first, even identical ones,
  // and applies no variant.
  EXPECT_TRUE(Names(Class(*m, 0x11)).empty());
  EXPECT_TRUE(Names(Class(*m, 0x22)).empty());
  EXPECT_EQ(m->FindService("Read identifier"), nullptr);
}

TEST_F(DBServices, ModuleFileReopensTheDatabaseAndItsVariant) {
  const std::string file = dir / "Diagnostic.LOMC";
  WriteText(file, "[TfrmDiagnostics_FDiagnosticDB]\nFDiagnosticDB=" + ppdx +
                      "\n[TfrmDiagnostics_FModuleType]\nFModuleType=1\n"
                      "[TfrmDiagnostics_FSelectedVariantName]\nFSelectedVariantName=Lamp ECU v2\n"
                      "[TfrmDiagnostics_TP_Parameter]\nFRequestID=1234\n");
  // FModuleType=1 in the file matches the PDX_ODX_CDD module type. The database path is the
  // package written in SetUp.
  TUDSDataManage m(100, PDX_ODX_CDD, file);
  ASSERT_TRUE(m.LoadIni());
  EXPECT_EQ(m.FSelectedVariantName, "Lamp ECU v2");
  // The saved variant is applied on load, so variant 1's "Hard reset" appears.
  EXPECT_EQ(Names(Class(m, 0x11)), (std::vector<std::string>{"db:Hard reset"}));
  // The saved transport parameters win over the variant's.
  EXPECT_EQ(m.FTPPara->FRequestID, 1234);

  // A variant name the database does not have: a warning and no services.
  WriteText(file, "[TfrmDiagnostics_FDiagnosticDB]\nFDiagnosticDB=" + ppdx +
                      "\n[TfrmDiagnostics_FModuleType]\nFModuleType=1\n"
                      "[TfrmDiagnostics_FSelectedVariantName]\nFSelectedVariantName=Gone\n");
  // Cleared so Logged sees only lines from this load.
  ClearLines();
  ASSERT_TRUE(m.LoadIni());
  EXPECT_TRUE(Logged("Diagnostic variant not found: Gone", LVL_WARNING)) << AllLines();
  // The unknown name leaves no database services, but the database itself is loaded, so both
  // variants are still listed.
  EXPECT_TRUE(Names(Class(m, 0x11)).empty());
  EXPECT_EQ(m.GetDiagVariantList().size(), 2u);
}

}  // namespace
