// The data manager of a module: categories, the configuration file in both
// directions, a hand-written file, renaming system variables, NRC names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/DiagnosticUtils.h"
#include "host/IniFile.h"
#include "host/SystemVar.h"
#include "services/UDSDataManage.h"
#include "services/UDSServiceClasses.h"
#include "support/HostFixture.h"

namespace {

using testsupport::ReadText;
using testsupport::WriteText;

// Fixture that builds services straight into a module's service classes without going through a
// configuration file. Each test gets its own `dir` for files and a log it can inspect through the
// base fixture.
class DataManage : public testsupport::HostFixture {
 protected:
  // Adds one configured service to the class at row ARow of AllServices and returns it. ARow must
  // index an existing class. The service gets Motorola byte order and a fresh GUID.
  // LoadDefaultPara fills it from the class's service code and its ID, request and response
  // parameter templates. The new service is appended after any the class already holds.
  static TServiceCom& AddDefault(TUDSDataManage& AModule, int32_t ARow, const std::string& AName) {
    T_UDS_Basic_Class* type = AModule.AllServices()[static_cast<size_t>(ARow)].get();
    auto s = std::make_unique<TServiceCom>();
    s->IniBasicServiceData(AModule.FFormIndex(), T_Motorola, type, NewGUIDString());
    s->FBasicService->LoadDefaultPara(static_cast<int32_t>(type->ReadServiceCode()), AName,
                                      type->ReadIDParameter(), type->ReadReqParameter(),
                                      type->ReadResParameter());
    type->GetSubServiceList().push_back(std::move(s));
    // The reference goes to the element now owned by the list, since `s` was moved out. It stays
    // valid when the vector grows because only the unique_ptr moves, not the service.
    return *type->GetSubServiceList().back();
  }
  // Appends a parameter whose position is the list's size before the push. The first one gets 0,
  // the next 1, and so on. The bit length and default text are set directly after iniData.
  static TParameters& AddPara(std::vector<std::unique_ptr<TParameters>>& AList, TVALUETYPE AType,
                              int32_t ABits, const std::string& AValue, TBYTEORDER AOrder) {
    auto p = std::make_unique<TParameters>();
    p->iniData(static_cast<int32_t>(AList.size()), AType, AOrder, 0);
    p->FBitLength = ABits;
    p->FDefaultValue = AValue;
    AList.push_back(std::move(p));
    return *AList.back();
  }
};

// An empty file still loads. Every field keeps its constructor default: module enabled, qualifier
// "UnNamed", plain module type, TP max length 0xFFF and P2 timeout 300.
TEST_F(DataManage, EmptyFileGivesAnEnabledPlainModule) {
  const std::string file = dir / "Diagnostic.LOMC";
  WriteText(file, "");
  TUDSDataManage m(0, Basic_Normal, file);
  ASSERT_TRUE(m.LoadIni());
  EXPECT_TRUE(m.FEnableModule);
  EXPECT_EQ(m.FECUQualifier, "UnNamed");
  EXPECT_EQ(m.FModuleType(), Basic_Normal);
  EXPECT_FALSE(m.FIsDiagDBProject());
  // With `true`, FServiceNum counts configured services. Nothing is configured yet, so each
  // category reports 0.
  for (int32_t c = 0; c < EL_ROOT_NODE_TYPE_NUM; ++c) EXPECT_EQ(m.FServiceNum(c, true), 0);
  EXPECT_EQ(m.FTPPara->FMaxLength, 0xFFF);
  EXPECT_EQ(m.FServicePara->FP2Timeout, 300);
}

TEST_F(DataManage, CategoriesCountTypesAndTheirServices) {
  TUDSDataManage m(0, Basic_Normal, "");
  // With `false`, FServiceNum counts the service classes in each category, independent of
  // configuration.
  const int32_t sizes[EL_ROOT_NODE_TYPE_NUM] = {7, 6, 2, 1, 1, 4, 1};
  int32_t total = 0;
  for (int32_t c = 0; c < EL_ROOT_NODE_TYPE_NUM; ++c) {
    EXPECT_EQ(m.FServiceNum(c, false), sizes[c]) << c;
    total += sizes[c];
  }
  EXPECT_EQ(total, 22);  // 0x2C, 0x83 and 0x84 belong to no category
  // Index 0 of category 0 is the class named DiagnosticSessionControl, and category 6 holds only
  // DownloadFile.
  EXPECT_EQ(m.FBasicUDSService(0, 0, false)->ReadServiceNameGUID(), "DiagnosticSessionControl");
  EXPECT_EQ(m.FBasicUDSService(6, 0, false)->ReadServiceNameGUID(), "DownloadFile");
  EXPECT_EQ(m.FSecurityAccess->ReadServiceCode(), 0x27u);

  EXPECT_EQ(m.FServiceNum(0, true), 0);
  // Row 19 is added once and row 7 twice, yet category 0 reports 2. The configured count is per
  // class that has at least one service, not per service. Index 0 is 0x27 although 0x3E was added
  // first, so order follows the category, not insertion.
  AddDefault(m, 19, "Tester present");
  AddDefault(m, 7, "Seed");
  AddDefault(m, 7, "Key");
  EXPECT_EQ(m.FServiceNum(0, true), 2);
  EXPECT_EQ(m.FBasicUDSService(0, 0, true)->ReadServiceCode(), 0x27u);
  EXPECT_EQ(m.FBasicUDSService(0, 1, true)->ReadServiceCode(), 0x3Eu);
  // Category 0 has only two configured classes, so index 2 is past the end and yields nullptr.
  EXPECT_EQ(m.FBasicUDSService(0, 2, true), nullptr);

  // Out-of-range category (7 or -1) or index (7 in a category of 7) yields nullptr or 0 rather
  // than failing.
  EXPECT_EQ(m.FBasicUDSService(7, 0, false), nullptr);
  EXPECT_EQ(m.FBasicUDSService(-1, 0, false), nullptr);
  EXPECT_EQ(m.FBasicUDSService(0, 7, false), nullptr);
  EXPECT_EQ(m.FServiceNum(9, false), 0);
  EXPECT_EQ(m.FServiceNum(-1, true), 0);
}

TEST_F(DataManage, SaveThenLoadReproducesEveryField) {
  const std::string file = dir / "Diagnostic.LOMC";
  // Form index 3 decides the system-variable category checked after loading, FCategoryName(3).
  TUDSDataManage m(3, Basic_Normal, file);
  m.FECUQualifier = "Body controller";
  m.FEnableModule = false;
  // One service per class, so the section writer and reader of every class run at least once.
  for (int32_t row = 0; row < UDS_SERVICE_TYPE_NUM; ++row) {
    AddDefault(m, row, "Service " + std::to_string(row));
  }
  // A combined service stores no parameter records.
  m.AllServices()[24]->GetSubServiceList()[0]->FBasicService->FReqParameters.clear();
  // Parameters of every value type in both byte orders.
  TServiceCom& rich = AddDefault(m, 4, "Every type");
  // Every flag is set away from the default LoadDefaultPara left, so a field the file drops would
  // show up after loading.
  TBasicServiceCom& b = *rich.FBasicService;
  b.FIsFunctionID = 1;
  b.FHasResponse = 0;
  b.FGenrateKeyAutomatically = false;
  b.FLengthOfMemoryAddress = 2;
  b.FReqParaByteOrder = T_Intel;
  b.FIDParameters[0]->FDefaultValue = 0xF18C;
  b.FIDParameters[0]->FName = "Serial";
  // Each value type with a bit length that fits its value. Both "A1B2C3" and "abc" take 24 bits,
  // three bytes. Two byte orders per type give 14 request parameters.
  const struct {
    TVALUETYPE type;
    int32_t bits;
    const char* value;
  } kinds[] = {{Lom_UINT, 16, "4660"},
               {Lom_INT, 16, "-2"},
               {Lom_SINGLE, 32, "1.5"},
               {Lom_DOUBLE, 64, "-2.25"},
               {Lom_HEX_ARRAY, 24, "A1B2C3"},
               {Lom_ASCII, 24, "abc"},
               {Lom_SYSTEMVAR, 8, "Diagnostic3.Other"}};
  for (const auto& k : kinds) {
    for (const TBYTEORDER order : {T_Intel, T_Motorola}) {
      TParameters& p = AddPara(b.FReqParameters, k.type, k.bits, k.value, order);
      p.FName = std::string(k.value) + (order == T_Intel ? " intel" : " motorola");
      // Check flag and sync flag alternate by order and type, so both true and false values cross
      // the file for each.
      p.FCheckValue = order == T_Intel;
      p.FSyncDataToSystemVar = k.type == Lom_SYSTEMVAR;
      p.FFactor = 0.5;
      p.FOffSet = -3;
      p.FDenominator = 2;
      p.FUpperLimit = 100;
    }
  }
  // 17 * 8 = 136 bits, a 17-character ASCII response.
  AddPara(b.FResParameters, Lom_ASCII, 17 * 8, "", T_Motorola).FName = "VIN";
  // A combined download with every download setting off its default.
  TServiceCom& dl = AddDefault(m, 24, "Download app");
  TBasicServiceCom& d = *dl.FBasicService;
  d.FReqParameters.clear();
  d.FCheckSumDllPath = "crc.so";
  d.FRequstDataFormatID = 0x11;
  d.FTransferBlockCheckType = 2;
  d.FBinExtractType = 1;
  d.FBinStartAddr = 0x80001000u;
  d.FUserDefinedTransferExit = "37 01";
  d.FEnableEraseBlock = 1;
  d.FEraseRoutineID = 0xFF01;
  d.FEnableParaLength = true;
  d.FRoutineControlExpectedResponse = "01";
  d.FEnableBlockChecksum = 1;
  d.FBlockCheckSumID = 0x0203;
  d.FEnableParaLength_Chk = true;
  d.FExpectedChecksumResponseString = "02";
  d.FUserDefMaxNumOfBlockLength = true;
  d.FUserDefMaxNumOfBlockLengthValue = 0x402;
  d.FDataValidList = "1,0,1";
  d.FSigPathAndData = "sig.bin:0x01,0x02";
  d.FCRCPathAndData = "crc.bin:0xaa";
  d.FMaxDataFileBlock = 2;
  d.FByteOrderOfChecksum = T_Intel;
  d.FBlockAndFileUseDiffrentChecksum = true;
  d.FMainTainOriginalFileStruct = true;
  d.FHideDeleteButton = true;
  d.FLengthOfMemorySize = 3;
  dl.DoRegSystemVar(true);
  m.FTPPara->FRequestID = 0x18DA10F1;
  m.FTPPara->FRequestIDType = "Extended";
  m.FServicePara->FP2Timeout = 250;
  ASSERT_TRUE(m.SaveIni());
  // Kept to compare against the second save, which proves the file is stable through a load.
  const std::string saved = ReadText(file);
  // Unregistered after the save because module l uses the same index 3 and category. The variables
  // checked below must come from loading l, not from m.
  dl.DoRegSystemVar(false);

  TUDSDataManage l(3, Basic_Normal, file);
  ASSERT_TRUE(l.LoadIni());
  EXPECT_EQ(l.FECUQualifier, "Body controller");
  EXPECT_FALSE(l.FEnableModule);
  EXPECT_EQ(l.FTPPara->FRequestID, 0x18DA10F1);
  EXPECT_EQ(l.FTPPara->FRequestIDType, "Extended");
  EXPECT_EQ(l.FServicePara->FP2Timeout, 250);
  for (int32_t row = 0; row < UDS_SERVICE_TYPE_NUM; ++row) {
    auto& list = l.AllServices()[static_cast<size_t>(row)]->GetSubServiceList();
    // Rows 4 and 24 hold the default service plus "Every type" or "Download app". Every other row
    // holds one service.
    ASSERT_EQ(list.size(), row == 4 || row == 24 ? 2u : 1u) << row;
    auto& orig = m.AllServices()[static_cast<size_t>(row)]->GetSubServiceList();
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->GetServiceName(), orig[i]->GetServiceName());
      EXPECT_EQ(list[i]->GetGUID(), orig[i]->GetGUID());
      // Both the request and the expected response text must match. These strings are built from
      // all parameters, so they catch any value, length or order lost on the way.
      EXPECT_EQ(list[i]->GetUDSServicePDU(true, false), orig[i]->GetUDSServicePDU(true, false));
      EXPECT_EQ(list[i]->GetUDSServicePDU(false, false), orig[i]->GetUDSServicePDU(false, false));
    }
  }
  // FindService searches every class by service name.
  TBasicServiceCom& lb = *l.FindService("Every type")->FBasicService;
  EXPECT_EQ(lb.FIsFunctionID, 1);
  EXPECT_EQ(lb.FHasResponse, 0);
  EXPECT_FALSE(lb.FGenrateKeyAutomatically);
  EXPECT_EQ(lb.FLengthOfMemoryAddress, 2);
  EXPECT_EQ(lb.FReqParaByteOrder, T_Intel);
  EXPECT_EQ(lb.FIDParameters[0]->FName, "Serial");
  ASSERT_EQ(lb.FReqParameters.size(), b.FReqParameters.size());
  for (size_t i = 0; i < lb.FReqParameters.size(); ++i) {
    const TParameters& x = *b.FReqParameters[i];
    const TParameters& y = *lb.FReqParameters[i];
    SCOPED_TRACE(x.FName);
    EXPECT_EQ(y.FName, x.FName);
    EXPECT_EQ(y.FDataType, x.FDataType);
    EXPECT_EQ(y.FBitLength, x.FBitLength);
    EXPECT_EQ(y.FDefaultValue, x.FDefaultValue);
    EXPECT_EQ(y.FByteOrder, x.FByteOrder);
    EXPECT_EQ(y.FCheckValue, x.FCheckValue);
    EXPECT_EQ(y.FSyncDataToSystemVar, x.FSyncDataToSystemVar);
    EXPECT_EQ(y.FFactor, x.FFactor);
    EXPECT_EQ(y.FOffSet, x.FOffSet);
    EXPECT_EQ(y.FDenominator, x.FDenominator);
    EXPECT_EQ(y.FUpperLimit, x.FUpperLimit);
    // Loading relinks FNext in list order. Each parameter points at the next one and the last
    // points at nullptr.
    EXPECT_EQ(y.FNext, i + 1 < lb.FReqParameters.size() ? lb.FReqParameters[i + 1].get() : nullptr);
  }
  TServiceCom* ldl = l.FindService("Download app");
  ASSERT_NE(ldl, nullptr);
  EXPECT_TRUE(ldl->FIsRegSystemVar);
  TBasicServiceCom& e = *ldl->FBasicService;
  EXPECT_EQ(e.FCheckSumDllPath, d.FCheckSumDllPath);
  EXPECT_EQ(e.FRequstDataFormatID, d.FRequstDataFormatID);
  EXPECT_EQ(e.FTransferBlockCheckType, d.FTransferBlockCheckType);
  EXPECT_EQ(e.FBinExtractType, d.FBinExtractType);
  EXPECT_EQ(e.FBinStartAddr, d.FBinStartAddr);
  EXPECT_EQ(e.FUserDefinedTransferExit, d.FUserDefinedTransferExit);
  EXPECT_EQ(e.FEnableEraseBlock, d.FEnableEraseBlock);
  EXPECT_EQ(e.FEraseRoutineID, d.FEraseRoutineID);
  EXPECT_EQ(e.FEnableParaLength, d.FEnableParaLength);
  EXPECT_EQ(e.FRoutineControlExpectedResponse, d.FRoutineControlExpectedResponse);
  EXPECT_EQ(e.FEnableBlockChecksum, d.FEnableBlockChecksum);
  EXPECT_EQ(e.FBlockCheckSumID, d.FBlockCheckSumID);
  EXPECT_EQ(e.FEnableParaLength_Chk, d.FEnableParaLength_Chk);
  EXPECT_EQ(e.FExpectedChecksumResponseString, d.FExpectedChecksumResponseString);
  EXPECT_EQ(e.FUserDefMaxNumOfBlockLength, d.FUserDefMaxNumOfBlockLength);
  EXPECT_EQ(e.FUserDefMaxNumOfBlockLengthValue, d.FUserDefMaxNumOfBlockLengthValue);
  EXPECT_EQ(e.FDataValidList, d.FDataValidList);
  EXPECT_EQ(e.FSigPathAndData, d.FSigPathAndData);
  EXPECT_EQ(e.FCRCPathAndData, d.FCRCPathAndData);
  EXPECT_EQ(e.FMaxDataFileBlock, d.FMaxDataFileBlock);
  EXPECT_EQ(e.FByteOrderOfChecksum, d.FByteOrderOfChecksum);
  EXPECT_EQ(e.FBlockAndFileUseDiffrentChecksum, d.FBlockAndFileUseDiffrentChecksum);
  EXPECT_EQ(e.FMainTainOriginalFileStruct, d.FMainTainOriginalFileStruct);
  EXPECT_EQ(e.FHideDeleteButton, d.FHideDeleteButton);
  EXPECT_EQ(e.FLengthOfMemorySize, d.FLengthOfMemorySize);
  // Loading registers what the file says: start/result, data file and figure variables.
  const std::string cat = FCategoryName(3);
  EXPECT_TRUE(InternalGetSystemVar("Download app_Start", cat, false));
  EXPECT_TRUE(InternalGetSystemVar("Download app_DataFile", cat, false));
  // The part of FSigPathAndData after the colon, "0x01,0x02", becomes the byte array {1, 2} in the
  // SigArrayEx variable.
  EXPECT_EQ(InternalGetSystemVar("SigArrayEx_Download app", cat, false)->GetUInt8Array(),
            (std::vector<uint8_t>{1, 2}));

  // Saving the loaded module writes the same file.
  ASSERT_TRUE(l.SaveIni());
  // A save of the loaded module must be byte-identical to the first save.
  EXPECT_EQ(ReadText(file), saved);
}

// A file written by hand with decimal numbers. Code 34 is 0x22, 25 is 0x19, 61840 is 0xF190 in two
// bytes, and 2016 is 0x7E0. FLength 136 is a 17-byte ASCII response. A "$" prefix marks a hex
// default, so "$09" gives 09.
TEST_F(DataManage, HandWrittenFileLoadsIntoTheModel) {
  const std::string file = dir / "Diagnostic.LOMC";
  WriteText(file,
            "[TfrmDiagnostics_FECUQualifier]\n"
            "FECUQualifier=Gateway\n"
            "[TfrmDiagnostics_ReadDataByIdentifier]\n"
            "SubServiceCount=1\n"
            "[TfrmDiagnostics_ReadDataByIdentifier_0]\n"
            "FServiceName=Read VIN\n"
            "FServiceCode=34\n"
            "FIDParametersCount=1\n"
            "FResParametersCount=1\n"
            "FResParaByteOrder=1\n"
            "[TfrmDiagnostics_ReadDataByIdentifier_0_IDPara0]\n"
            "FName=DataIdentifier\n"
            "FDefaultValue=61840\n"
            "FByteNum=2\n"
            "[TfrmDiagnostics_ReadDataByIdentifier_0_ResPara0]\n"
            "FName=VIN\n"
            "FDataType=Ascii\n"
            "FLength=136\n"
            "[TfrmDiagnostics_ReadDTCInformation]\n"
            "SubServiceCount=1\n"
            "[TfrmDiagnostics_ReadDTCInformation_0]\n"
            "FServiceName=DTCs\n"
            "FServiceCode=25\n"
            "FIDParametersCount=1\n"
            "FReqParametersCount=1\n"
            "FReqParaByteOrder=1\n"
            "[TfrmDiagnostics_ReadDTCInformation_0_IDPara0]\n"
            "FDefaultValue=2\n"
            "FByteNum=1\n"
            "FIsSubFunction=1\n"
            "[TfrmDiagnostics_ReadDTCInformation_0_ReqPara0]\n"
            "FName=Mask\n"
            "FDataType=UInt\n"
            "FDefaultValue=$09\n"
            "FLength=8\n"
            "FByteOrder=1\n"
            "[TfrmDiagnostics_TP_Parameter]\n"
            "FRequestID=2016\n"
            "FP2Timeout=100\n");
  TUDSDataManage m(0, Basic_Normal, file);
  ASSERT_TRUE(m.LoadIni());
  EXPECT_EQ(m.FECUQualifier, "Gateway");
  TServiceCom* vin = m.FindService("Read VIN");
  ASSERT_NE(vin, nullptr);
  EXPECT_FALSE(vin->GetGUID().empty());  // generated when the file has none
  // 4 is the row of the ReadDataByIdentifier class in AllServices, the same row AddDefault uses
  // for it elsewhere.
  EXPECT_EQ(vin->GetUDSTypeIndex(), 4);
  EXPECT_EQ(vin->GetUDSServicePDU(true, false), "22 f1 90 ");
  // The file does not set FHasResponse, yet the service expects a response.
  EXPECT_TRUE(vin->GetHasResponse());
  // Exactly 17 bytes, matching the 136-bit ASCII response parameter.
  const uint8_t data[] = {'W', 'V', 'W', 'Z', 'Z', 'Z', '1', 'J', 'Z',
                          '3', 'W', '3', '8', '6', '7', '5', '2'};
  std::vector<std::string> values, names;
  // One value and one name come back for each response parameter, in list order.
  ASSERT_TRUE(vin->FBasicService->ParserDataArray(false, data, 17, values, names));
  EXPECT_EQ(values[0], "WVWZZZ1JZ3W386752");
  EXPECT_EQ(names[0], "VIN");
  TServiceCom* dtc = m.FindService("DTCs");
  ASSERT_NE(dtc, nullptr);
  // Service 0x19, sub-function 02 from the ID parameter, then the mask 09 read as hex.
  EXPECT_EQ(dtc->GetUDSServicePDU(true, false), "19 02 09 ");
  EXPECT_EQ(m.FTPPara->FRequestID, 0x7E0);
  EXPECT_EQ(m.FServicePara->FP2Timeout, 100);
  // The two file sections configure one class in category 1 and one in category 2.
  EXPECT_EQ(m.FServiceNum(1, true), 1);
  EXPECT_EQ(m.FServiceNum(2, true), 1);
}

TEST_F(DataManage, DamagedCountsAndMissingDatabase) {
  const std::string file = dir / "Diagnostic.LOMC";
  WriteText(file,
            "[TfrmDiagnostics_EcuReset]\nSubServiceCount=99999999\n"
            "[TfrmDiagnostics_TesterPresent]\nSubServiceCount=-3\n");
  // Both counts are rejected: the huge one and the negative one. Loading still succeeds, with no
  // services in category 0.
  TUDSDataManage m(0, Basic_Normal, file);
  ASSERT_TRUE(m.LoadIni());
  EXPECT_EQ(m.FServiceNum(0, true), 0);
  int32_t level = 0;
  // The -3 section comes last in the file, so its out-of-range message is the last line logged, at
  // level 1.
  EXPECT_NE(LastLine(&level).find("SubServiceCount=-3 is out of range"), std::string::npos);
  EXPECT_EQ(level, 1);

  // A database module whose database file is gone keeps its transport
  // parameters but has no database and no variant.
  const std::string dbFile = dir / "DiagDB.LOMC";
  // The database path points at a file that does not exist in `dir`.
  WriteText(dbFile, "[TfrmDiagnostics_FDiagnosticDB]\nFDiagnosticDB=" + (dir / "gone.pdx") +
                        "\n[TfrmDiagnostics_FModuleType]\nFModuleType=1\n"
                        "[TfrmDiagnostics_FSelectedVariantName]\nFSelectedVariantName=Variant A\n"
                        "[TfrmDiagnostics_TP_Parameter]\nFRequestID=1234\n");
  // Index 100 is non-zero, so its form name gets the index appended. Index 0 gets no suffix, as
  // the last check shows.
  TUDSDataManage db(100, PDX_ODX_CDD, dbFile);
  ASSERT_TRUE(db.LoadIni());
  EXPECT_TRUE(db.FIsDiagDBProject());
  EXPECT_EQ(db.FModuleType(), PDX_ODX_CDD);
  EXPECT_EQ(db.FTPPara->FRequestID, 1234);
  // The saved variant name is dropped because there is no database to select it from. The
  // transport parameters from the file are still applied.
  EXPECT_EQ(db.FSelectedVariantName, "");
  EXPECT_TRUE(db.GetDiagVariantList().empty());
  EXPECT_EQ(db.GetFormNameWithFormIndex(), "TfrmDiagnostics100");
  EXPECT_EQ(m.GetFormNameWithFormIndex(), "TfrmDiagnostics");
}

TEST_F(DataManage, RenamingASystemVariableUpdatesOnlyExactMatches) {
  TUDSDataManage m(0, Basic_Normal, "");
  TServiceCom& s = AddDefault(m, 4, "Read");
  auto& b = *s.FBasicService;
  // System-variable parameters in both the request and response lists are visited.
  AddPara(b.FReqParameters, Lom_SYSTEMVAR, 8, "A", T_Motorola);
  AddPara(b.FResParameters, Lom_SYSTEMVAR, 8, "A", T_Motorola);
  AddPara(b.FResParameters, Lom_SYSTEMVAR, 8, "AB", T_Motorola);
  AddPara(b.FResParameters, Lom_ASCII, 8, "A", T_Motorola);
  // Only system-variable parameters whose value equals "A" exactly are renamed. "AB" is not
  // matched as a prefix, and an ASCII parameter holding "A" is left alone.
  m.UpdateHexSystemVar("A", "B");
  EXPECT_EQ(b.FReqParameters[0]->FDefaultValue, "B");
  EXPECT_EQ(b.FResParameters[1]->FDefaultValue, "B");
  EXPECT_EQ(b.FResParameters[2]->FDefaultValue, "AB");
  EXPECT_EQ(b.FResParameters[3]->FDefaultValue, "A");
}

TEST_F(DataManage, RegistryHoldsManagersAndFindsLinkedServices) {
  // Creates a module and registers it under a new form index. Its config file path comes from
  // GetDiagnosticConfigurationFile for that index.
  TUDSDataManage* m = ApplyNewFormDataModule(Basic_Normal);
  ASSERT_NE(m, nullptr);
  const int32_t index = m->FFormIndex();
  EXPECT_EQ(m->FConfigFile(), GetDiagnosticConfigurationFile(index));
  AddDefault(*m, 13, "Erase");
  // The lookup needs both the class row and the service name to match. Row 13 with "Other", or row
  // 4 with "Erase", finds nothing.
  EXPECT_EQ(GetLinkServicePara(index, 13, "Erase"), m->FindService("Erase"));
  EXPECT_EQ(GetLinkServicePara(index, 13, "Other"), nullptr);
  EXPECT_EQ(GetLinkServicePara(index, 4, "Erase"), nullptr);
  // Cleared so LastLine below reads the message of this one call.
  ClearLines();
  // 25 is past the last class row, so the lookup logs an out-of-range message at level 1 and
  // returns nullptr. -1 returns nullptr too.
  EXPECT_EQ(GetLinkServicePara(index, 25, "Erase"), nullptr);
  int32_t level = 0;
  EXPECT_EQ(LastLine(&level), "UDSTypeIndex is out of range");
  EXPECT_EQ(level, 1);
  EXPECT_EQ(GetLinkServicePara(index, -1, "Erase"), nullptr);
  // After deletion the registry no longer knows the index, so even a valid lookup fails.
  DeleteFormDataModule(index);
  EXPECT_EQ(GetLinkServicePara(index, 13, "Erase"), nullptr);
}

TEST_F(DataManage, DataFileVariableOfACombinedService) {
  TUDSDataManage m(0, Basic_Normal, "");
  TServiceCom& s = AddDefault(m, 24, "Flash");
  TBasicServiceCom& b = *s.FBasicService;
  // Registration of the data file variable reads the name set here, so it must be set first.
  b.SetHexFileName("app.hex");
  b.RegisterDataFileName(true);
  // The variable is named after the service, "<service>_DataFile", and lives in the category of
  // module index 0.
  auto var = InternalGetSystemVar("Flash_DataFile", FCategoryName(0), false);
  ASSERT_TRUE(var);
  EXPECT_EQ(var->Type(), svtString);
  EXPECT_EQ(var->GetString(), "app.hex");

  // A user's write asks for a new data file; without a data-file parser it is
  // refused and the variable shows the service's file again.
  int calls = 0;
  // Counts accepted data file changes. The refused write below must leave it at 0.
  b.RegisterDataFileChangedEvent([&calls](const std::string&) { ++calls; });
  ClearLines();
  var->SetString(dir / "new.hex");
  // The write is handled by work queued on the host loop, so pending tasks must run before the
  // variable is checked.
  host.Loop().RunPending();
  EXPECT_EQ(var->GetString(), "app.hex");
  EXPECT_EQ(b.FHexFileName, "app.hex");
  EXPECT_EQ(calls, 0);
  bool reported = false;
  // Every logged line is scanned because the failure line need not be the last one written.
  for (const auto& [line, level] : Lines()) {
    reported = reported || (line.find("Load Data file failed: ") == 0 && level == 1);
  }
  EXPECT_TRUE(reported);

  // Renaming moves the variable; freeing the service removes it.
  s.SetServiceName("Flash2");
  // Renaming drops the old variable and creates one under the new name.
  EXPECT_FALSE(InternalGetSystemVar("Flash_DataFile", FCategoryName(0), false));
  EXPECT_TRUE(InternalGetSystemVar("Flash2_DataFile", FCategoryName(0), false));
  // Freeing the class's services also removes the variables they registered.
  m.AllServices()[24]->FreeServiceDatas();
  EXPECT_FALSE(InternalGetSystemVar("Flash2_DataFile", FCategoryName(0), false));
}

TEST(NRCNames, EnglishNamesWithoutTranslation) {
  // 0x94 lies past the last named code 0x93, so it maps to "Undef", and so does -1. 0x23 falls in
  // a reserved range and gets that range's name.
  const std::pair<int32_t, const char*> cases[] = {
      {0x00, "positive Response"},
      {0x31, "requestOutOfRange"},
      {0x40, "reservedByExtendedDataLinkSecurityDocument"},
      {0x23, "ISOSAEReserved"},
      {0x78, "requestCorrectlyReceived-ResponsePending"},
      {0x93, "voltageTooLow"},
      {0x94, "Undef"},
      {-1, "Undef"},
  };
  // The code is streamed on failure so the failing case shows.
  for (const auto& [code, name] : cases) EXPECT_EQ(GetNRCName_EN(code), name) << code;
}

}  // namespace
