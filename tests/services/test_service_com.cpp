// One configured service: request and expected response building, decoding,
// security-access roles, system variables, copying and XML storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "host/DiagnosticUtils.h"
#include "host/SystemVar.h"
#include "services/ServiceCom.h"
#include "services/UDSServiceClasses.h"
#include "support/HostFixture.h"

namespace {

using testsupport::WriteText;

// The fixture owns two type objects, index 4 for ReadDataByIdentifier and index 7 for
// SecurityAccess. Services added under them live in the type's sub-service list, which holds the
// owning pointers, so a returned reference survives later additions.
class ServiceCom : public testsupport::HostFixture {
 protected:
  // A ReadDataByIdentifier service F190 under a type object of its own.
  TServiceCom& Rdbi(const std::string& AName = "Read VIN") {
    auto s = std::make_unique<TServiceCom>();
    s->IniBasicServiceData(0, T_Motorola, rdbi.get(), NewGUIDString());
    // No default chains are passed, so the identifier is added by hand. DID F190 in two bytes is
    // what puts "f1 90" after 0x22 in the request.
    s->FBasicService->LoadDefaultPara(0x22, AName, nullptr, nullptr, nullptr);
    auto id = std::make_unique<TIDParameter>();
    id->FName = "DataIdentifier";
    id->FDefaultValue = 0xF190;
    id->FByteNum = 2;
    s->FBasicService->FIDParameters.push_back(std::move(id));
    // Every service built here joins rdbi's list, so services from repeated calls share one type.
    rdbi->GetSubServiceList().push_back(std::move(s));
    return *rdbi->GetSubServiceList().back();
  }
  // The list size becomes the record's index, so each record gets its own number. Bit length,
  // value and check flag are set after iniData because iniData gives the type's own length.
  static TParameters& AddPara(std::vector<std::unique_ptr<TParameters>>& AList, TVALUETYPE AType,
                              int32_t ABits, const std::string& AValue, bool ACheck,
                              TBYTEORDER AOrder = T_Motorola) {
    auto p = std::make_unique<TParameters>();
    p->iniData(static_cast<int32_t>(AList.size()), AType, AOrder, 0);
    p->FBitLength = ABits;
    p->FDefaultValue = AValue;
    p->FCheckValue = ACheck;
    AList.push_back(std::move(p));
    return *AList.back();
  }
  // Looks the variable up in the category that FCategoryName(0) names; a null pointer means it is
  // not registered there.
  std::shared_ptr<TSystemVar> Var(const std::string& AName) {
    return InternalGetSystemVar(AName, FCategoryName(0), false);
  }

  std::unique_ptr<T_UDS_Basic_Class> rdbi = CreateUDSServiceClass(4);
  std::unique_ptr<T_UDS_Basic_Class> security = CreateUDSServiceClass(7);
};

TEST_F(ServiceCom, RequestAndExpectedResponseWithMask) {
  TServiceCom& s = Rdbi();
  TBasicServiceCom& b = *s.FBasicService;
  EXPECT_EQ(s.GetUDSServicePDU(true, false), "22 f1 90 ");
  EXPECT_EQ(s.GetReqByteArray(), (std::vector<uint8_t>{0x22, 0xF1, 0x90}));
  EXPECT_EQ(b.FReqBasicDataLength, 3);
  EXPECT_EQ(s.FServiceCodeString(), "22 f1 90 ");

  // An unchecked 17-byte parameter is cut off the expected response.
  AddPara(b.FResParameters, Lom_ASCII, 17 * 8, "", false);
  // The expected response echoes the service code plus 0x40 (0x22 becomes 0x62) and the
  // identifier. An unchecked parameter at the end is dropped entirely, so the mask stays all ones.
  EXPECT_EQ(s.GetUDSServicePDU(false, false), "62 f1 90 ");
  EXPECT_EQ(s.GetResByteArray(), (std::vector<uint8_t>{0x62, 0xF1, 0x90}));
  EXPECT_EQ(s.GetResByteArrayMask(), (std::vector<uint8_t>{1, 1, 1}));

  // An unchecked byte stays when a checked parameter follows it.
  b.FResParameters.clear();
  AddPara(b.FResParameters, Lom_UINT, 8, "0", false);
  AddPara(b.FResParameters, Lom_UINT, 16, "0x1234", true);
  // The unchecked byte is kept as "xx" with mask 0, so any received value passes it, while the
  // checked 0x1234 is compared as 12 34.
  EXPECT_EQ(s.GetUDSServicePDU(false, false), "62 f1 90 xx 12 34 ");
  EXPECT_EQ(s.GetResByteArrayMask(), (std::vector<uint8_t>{1, 1, 1, 0, 1, 1}));
  EXPECT_EQ(b.FResBasicDataLength, 3);

  // Byte order of a request parameter.
  AddPara(b.FReqParameters, Lom_UINT, 16, "0x1234", false, T_Motorola);
  AddPara(b.FReqParameters, Lom_UINT, 16, "0x1234", false, T_Intel);
  // Motorola puts 12 first and Intel puts 34 first.
  EXPECT_EQ(s.GetUDSServicePDU(true, false), "22 f1 90 12 34 34 12 ");

  // Template mode shows the layout and leaves the byte arrays alone.
  const auto before = s.GetReqByteArray();
  // Template mode shows one "xx" per parameter byte: two 16-bit parameters give four.
  EXPECT_EQ(s.GetUDSServicePDU(true, true), "22 f1 90 xx xx xx xx ");
  EXPECT_EQ(s.GetReqByteArray(), before);

  // A parameter that does not convert gives zero bytes shown as "xx" with mask 0.
  b.FReqParameters.clear();
  // 256 does not fit in 8 bits.
  AddPara(b.FReqParameters, Lom_UINT, 8, "256", false);
  EXPECT_EQ(s.GetUDSServicePDU(true, false), "22 f1 90 xx ");
  EXPECT_EQ(s.GetReqByteArray(), (std::vector<uint8_t>{0x22, 0xF1, 0x90, 0x00}));
}

TEST_F(ServiceCom, DecodingNamesEveryParameterAndRefusesShortData) {
  TServiceCom& s = Rdbi();
  TBasicServiceCom& b = *s.FBasicService;
  AddPara(b.FResParameters, Lom_UINT, 32, "0", false).FName = "Counter";
  AddPara(b.FResParameters, Lom_ASCII, 3 * 8, "", false, T_Intel).FName = "Text";
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 'A', 'B', 'C'};
  std::vector<std::string> values, names;
  // Counter reads 12 34 56 78 in Motorola order as 305419896, and Text takes the next three bytes.
  ASSERT_TRUE(b.ParserDataArray(false, data, 7, values, names));
  EXPECT_EQ(values, (std::vector<std::string>{"305419896", "ABC"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Counter", "Text"}));
  // Six bytes leave Text one byte short, so decoding fails and clears both lists the call before
  // filled.
  EXPECT_FALSE(b.ParserDataArray(false, data, 6, values, names));
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(names.empty());
}

TEST_F(ServiceCom, DecodingWritesASystemVariableWhenTheParameterSaysSo) {
  auto var = InternalRegSystemVar("Voltage", "Sample", "", "test", svtUInt8Array, false, 0, 0);
  ASSERT_TRUE(var);
  TServiceCom& s = Rdbi();
  TParameters& p =
      AddPara(s.FBasicService->FResParameters, Lom_SYSTEMVAR, 16, "Sample.Voltage", false);
  p.FSyncDataToSystemVar = true;
  const uint8_t data[] = {0x0C, 0x80};
  std::vector<std::string> values, names;
  ASSERT_TRUE(s.FBasicService->ParserDataArray(false, data, 2, values, names));
  // With sync set, decoding writes both received bytes into the variable.
  EXPECT_EQ(var->GetUInt8Array().size(), 2u);
}

TEST_F(ServiceCom, SecurityAccessRolesAndSeedCapture) {
  // Each service uses SecurityAccess's default identifier chain with its first part set to ALevel,
  // and joins the security type's list.
  auto add = [this](int32_t ALevel, const std::string& AName) -> TServiceCom& {
    auto s = std::make_unique<TServiceCom>();
    s->IniBasicServiceData(0, T_Motorola, security.get(), NewGUIDString());
    s->FBasicService->LoadDefaultPara(0x27, AName, security->ReadIDParameter(), nullptr, nullptr);
    s->FBasicService->FIDParameters[0]->FDefaultValue = ALevel;
    security->GetSubServiceList().push_back(std::move(s));
    return *security->GetSubServiceList().back();
  };
  TServiceCom& seed = add(1, "Seed 1");
  TServiceCom& key = add(2, "Key 2");
  TServiceCom& seed3 = add(3, "Seed 3");
  // Level 1 is a get-seed and level 2 a send-key. Each finds the other through
  // GetCoGetseedSubService, while level 3 finds no partner among the three.
  EXPECT_TRUE(seed.GetIsGetSeed());
  EXPECT_FALSE(seed.GetIsSendKey());
  EXPECT_TRUE(key.GetIsSendKey());
  EXPECT_EQ(seed.FBasicService->GetCoGetseedSubService(), &key);
  EXPECT_EQ(key.FBasicService->GetCoGetseedSubService(), &seed);
  EXPECT_EQ(seed3.FBasicService->GetCoGetseedSubService(), nullptr);

  AddPara(key.FBasicService->FReqParameters, Lom_HEX_ARRAY, 32, "11223344", true);
  // With automatic key generation the key bytes are replaced by a marker, and the byte array stops
  // after the level.
  EXPECT_EQ(key.GetUDSServicePDU(true, false), "27 02 [generate by dll]");
  EXPECT_EQ(key.GetReqByteArray(), (std::vector<uint8_t>{0x27, 0x02}));
  key.FBasicService->FGenrateKeyAutomatically = false;
  // With it turned off, the parameter's own value is sent.
  EXPECT_EQ(key.GetUDSServicePDU(true, false), "27 02 11 22 33 44 ");

  const uint8_t response[] = {0x67, 0x01, 0xAA, 0xBB};
  // The seed response 67 01 AA BB leaves AA BB as the seed, the bytes after the code and level.
  seed.ProcRevDatas(response, 4);
  EXPECT_EQ(seed.FBasicService->FSeedValue, (std::vector<uint8_t>{0xAA, 0xBB}));
  // Two bytes carry no seed, and the earlier seed is cleared.
  seed.ProcRevDatas(response, 2);
  EXPECT_TRUE(seed.FBasicService->FSeedValue.empty());
  key.ProcRevDatas(response, 4);  // a send-key ignores received data
  EXPECT_TRUE(key.FBasicService->FSeedValue.empty());
}

TEST_F(ServiceCom, NamesAreUniqueWithinTheirType) {
  TServiceCom& a = Rdbi("A");
  TServiceCom& b = Rdbi("B");
  EXPECT_TRUE(b.FBasicService->FIsNameUnique("A"));
  EXPECT_FALSE(a.FBasicService->FIsNameUnique("A"));
  EXPECT_FALSE(a.FBasicService->FIsNameUnique("C"));
}

TEST_F(ServiceCom, SystemVariablesFollowRegistrationAndRenaming) {
  TServiceCom& s = Rdbi("Flow");
  // Registering creates "<name>_Start" and "<name>_Result" as Int32 variables in the fixture's
  // category.
  s.DoRegSystemVar(true);
  ASSERT_TRUE(Var("Flow_Start"));
  ASSERT_TRUE(Var("Flow_Result"));
  EXPECT_EQ(Var("Flow_Start")->Type(), svtInt32);
  EXPECT_EQ(Var("Flow_Result")->MaxValue(), 2147483647.0);
  EXPECT_EQ(s.FImageIndex(), 430);

  // Renaming while registered removes both variables under the old name and creates them under the
  // new one.
  s.SetServiceName("Renamed");
  EXPECT_FALSE(Var("Flow_Start"));
  EXPECT_FALSE(Var("Flow_Result"));
  EXPECT_TRUE(Var("Renamed_Start"));
  EXPECT_TRUE(Var("Renamed_Result"));

  s.DoRegSystemVar(false);
  EXPECT_FALSE(Var("Renamed_Start"));
  EXPECT_EQ(s.FImageIndex(), 81);
  s.SetServiceName("Quiet");  // unregistered: only the name changes
  EXPECT_FALSE(Var("Quiet_Start"));
}

TEST_F(ServiceCom, CopyCarriesParametersGUIDAndRegistration) {
  TServiceCom& s = Rdbi("Original");
  AddPara(s.FBasicService->FReqParameters, Lom_UINT, 16, "0x1234", true).FName = "Value";
  s.DoRegSystemVar(true);
  TServiceCom copy;
  copy.CopyFrom(s);
  EXPECT_EQ(copy.GetServiceName(), "Original");
  EXPECT_EQ(copy.GetGUID(), s.GetGUID());
  EXPECT_EQ(copy.GetUDSTypeIndex(), 4);
  EXPECT_TRUE(copy.FIsRegSystemVar);
  // The copy builds the same request from its own parameter records.
  EXPECT_EQ(copy.GetUDSServicePDU(true, false), "22 f1 90 12 34 ");
  // The copy owns its records.
  copy.FBasicService->FReqParameters[0]->FDefaultValue = "1";
  EXPECT_EQ(s.GetUDSServicePDU(true, false), "22 f1 90 12 34 ");
}

TEST_F(ServiceCom, FigureFilesAreCutAtTheLimitAndPublished) {
  const std::string small = dir / "crc.txt";
  // Values may be written with 0x, with $ or in decimal: 86 becomes 0x56. The text "zz" does not
  // appear in the result.
  WriteText(small, "0x12, $34,\n 86 ,zz, 1\n");
  // The result is the file name, a colon, and the bytes as comma-separated 0x values.
  EXPECT_EQ(LoadFigureFile(small), "crc.txt:0x12,0x34,0x56");
  EXPECT_EQ(LoadFigureFile(dir / "missing.txt"), "");

  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "0x01,0x02,\n";  // 10 characters a line
  const std::string big = dir / "sig.txt";
  WriteText(big, lines);
  ClearLines();
  // Past 500 characters, reading stops at the end of the line that crosses the limit and logs one
  // level-2 warning.
  const std::string text = LoadFigureFile(big);
  // 51 lines pass the 500 characters: 102 bytes.
  size_t bytes = 0;
  // Each byte appears as one "0x" value, so counting them counts the bytes.
  for (size_t p = text.find("0x"); p != std::string::npos; p = text.find("0x", p + 2)) ++bytes;
  EXPECT_EQ(bytes, 102u);
  int warnings = 0;
  for (const auto& [line, level] : Lines()) {
    if (line.find("Length of Sig/CRC File is out of range: 500") != std::string::npos) {
      EXPECT_EQ(level, 2);
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);

  auto type = CreateUDSServiceClass(24);
  TServiceCom s;
  s.IniBasicServiceData(0, T_Motorola, type.get(), NewGUIDString());
  s.FBasicService->LoadDefaultPara(UDS_COMBINED_DOWNLOAD_CODE, "Dl", nullptr, nullptr, nullptr);
  // LoadCRCFilePath keeps the file name and publishes the bytes as the variable "CRCArrayEx_" plus
  // the service name, here Dl.
  s.FBasicService->LoadCRCFilePath(small);
  EXPECT_EQ(s.FBasicService->GetCRCFileName(), "crc.txt");
  ASSERT_TRUE(Var("CRCArrayEx_Dl"));
  EXPECT_EQ(Var("CRCArrayEx_Dl")->GetUInt8Array(), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
  // A file that does not exist removes the variable and clears the name.
  s.FBasicService->LoadCRCFilePath(dir / "missing.txt");
  EXPECT_FALSE(Var("CRCArrayEx_Dl"));
  EXPECT_EQ(s.FBasicService->GetCRCFileName(), "");
}

TEST_F(ServiceCom, XmlRoundTripKeepsEveryParameterInOrder) {
  TServiceCom& s = Rdbi("Read it");
  TBasicServiceCom& b = *s.FBasicService;
  AddPara(b.FReqParameters, Lom_UINT, 8, "1", true).FName = "First";
  AddPara(b.FReqParameters, Lom_INT, 16, "-2", true, T_Intel).FName = "Second";
  AddPara(b.FReqParameters, Lom_HEX_ARRAY, 24, "ABCDEF", true).FName = "Third";
  AddPara(b.FResParameters, Lom_DOUBLE, 64, "1.5", true).FName = "Value";
  b.FIsFunctionID = 1;
  b.FHideDeleteButton = true;
  s.FIsRegSystemVar = true;
  // The request text is kept so that it can be compared with the loaded service's.
  const std::string request = s.GetUDSServicePDU(true, false);

  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Step");
  s.SaveData(root, 3);
  ASSERT_TRUE(root.child("TServiceParameter3"));

  TServiceCom loaded;
  // The loaded service has no type object, so every checked value must come from the XML.
  loaded.IniBasicServiceData(0, T_Motorola, nullptr, NewGUIDString());
  ASSERT_TRUE(loaded.LoadData(root, 3));
  EXPECT_TRUE(loaded.FIsRegSystemVar);
  EXPECT_FALSE(Var("Read it_Start"));  // loading does not register
  TBasicServiceCom& l = *loaded.FBasicService;
  EXPECT_EQ(l.FServiceName, "Read it");
  EXPECT_EQ(l.FGUID, b.FGUID);
  EXPECT_EQ(l.FIsFunctionID, 1);
  EXPECT_TRUE(l.FHideDeleteButton);
  ASSERT_EQ(l.FReqParameters.size(), 3u);
  EXPECT_EQ(l.FReqParameters[0]->FName, "First");
  EXPECT_EQ(l.FReqParameters[1]->FName, "Second");
  EXPECT_EQ(l.FReqParameters[2]->FName, "Third");
  // Loading relinks FNext in element order.
  EXPECT_EQ(l.FReqParameters[0]->FNext, l.FReqParameters[1].get());
  EXPECT_EQ(loaded.GetUDSServicePDU(true, false), request);
  ASSERT_EQ(l.FResParameters.size(), 1u);
  EXPECT_EQ(l.FResParameters[0]->FDataType, "Double");
}

TEST_F(ServiceCom, XmlRoundTripOfACombinedDownload) {
  auto type = CreateUDSServiceClass(24);
  TServiceCom s;
  s.IniBasicServiceData(0, T_Motorola, type.get(), NewGUIDString());
  s.FBasicService->LoadDefaultPara(UDS_COMBINED_DOWNLOAD_CODE, "Flash", nullptr, nullptr, nullptr);
  TBasicServiceCom& b = *s.FBasicService;
  b.FEraseRoutineID = 0xFF01;
  b.FEnableParaLength = false;
  b.FBinStartAddr = 0x80000000u;
  b.FUserDefinedTransferExit = "37 AA";
  b.FDataValidList = "1,0";
  b.FMaxDataFileBlock = 3;
  b.FRequstDataFormatID = 0x11;
  b.FByteOrderOfChecksum = T_Intel;
  b.FCRCPathAndData = "crc.txt:0x01";
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Step");
  s.SaveData(root, 0);
  // A combined download saves no FReqParameters element.
  EXPECT_FALSE(root.child("TServiceParameter0").child("FReqParameters"));

  TServiceCom l;
  l.IniBasicServiceData(0, T_Motorola, nullptr, NewGUIDString());
  ASSERT_TRUE(l.LoadData(root, 0));
  const TBasicServiceCom& c = *l.FBasicService;
  EXPECT_EQ(c.FServiceCode, UDS_COMBINED_DOWNLOAD_CODE);
  EXPECT_EQ(c.FEraseRoutineID, 0xFF01);
  EXPECT_FALSE(c.FEnableParaLength);
  EXPECT_EQ(c.FBinStartAddr, 0x80000000u);
  EXPECT_EQ(c.FUserDefinedTransferExit, "37 AA");
  EXPECT_EQ(c.FDataValidList, "1,0");
  EXPECT_EQ(c.FMaxDataFileBlock, 3);
  EXPECT_EQ(c.FRequstDataFormatID, 0x11);
  EXPECT_EQ(c.FByteOrderOfChecksum, T_Intel);
  EXPECT_EQ(c.FCRCPathAndData, "crc.txt:0x01");
}

TEST_F(ServiceCom, MalformedXmlIsReportedAndKeepsDefaults) {
  struct Case {
    const char* what;
    const char* xml;
    const char* message;
  };
  const Case cases[] = {
      {"unknown element",
       R"(<S><TServiceParameter0 FServiceName="x" FServiceCode="34"><Extra/></TServiceParameter0></S>)",
       "unknown element \"Extra\""},
      {"missing parameter element",
       R"(<S><TServiceParameter0 FServiceCode="34" FReqParametersCount="2"><FReqParameters><Data0 FName="a"/></FReqParameters></TServiceParameter0></S>)",
       "element \"Data1\" is missing"},
      {"wrong number text",
       R"(<S><TServiceParameter0 FServiceCode="3x4" FLengthOfMemorySize="4"/></S>)",
       "attribute FServiceCode \"3x4\""},
      {"wrong flag text", R"(<S><TServiceParameter0 isRegSystemVar="maybe"/></S>)",
       "attribute isRegSystemVar \"maybe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(c.xml));
    TServiceCom s;
    s.IniBasicServiceData(0, T_Motorola, nullptr, "{G}");
    ClearLines();
    // Each case must fail LoadData and log a level-1 line that contains its message.
    EXPECT_FALSE(s.LoadData(doc.child("S"), 0));
    int32_t level = 0;
    bool found = false;
    for (const auto& [line, lvl] : Lines()) {
      if (line.find(c.message) != std::string::npos) {
        found = true;
        level = lvl;
      }
    }
    EXPECT_TRUE(found) << LastLine();
    EXPECT_EQ(level, 1);
    // The check expects 4 in every case; only the third case also gives 4 in its own XML.
    EXPECT_EQ(s.FBasicService->FLengthOfMemorySize, 4);
  }
  // The bad number keeps the default code; the absent service element is an error too.
  pugi::xml_document doc;
  doc.load_string(R"(<S><TServiceParameter0 FServiceCode="3x4"/></S>)");
  TServiceCom s;
  s.IniBasicServiceData(0, T_Motorola, nullptr, "{G}");
  s.LoadData(doc.child("S"), 0);
  // "3x4" is not read as a number, so the code stays 0.
  EXPECT_EQ(s.GetServiceCode(), 0);
  // S has no TServiceParameter1 element, so loading index 1 fails.
  EXPECT_FALSE(s.LoadData(doc.child("S"), 1));
}

}  // namespace
