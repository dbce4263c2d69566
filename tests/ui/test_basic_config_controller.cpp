// The basic configuration page's logic without a window: default names and
// numbering of added services, renaming, deleting, system variables refused while
// connected, the formula and value-table checks, the combined download's data file
// and block switches, and each field of the service-parameter panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "fennick/fennick_api.h"
#include "flows/Udiagglobaldef.h"
#include "host/DiagnosticUtils.h"
#include "host/HexData.h"
#include "host/SystemVarProc.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"
#include "transport/IsoTpRegistry.h"
#include "ui/BasicConfigController.h"
#include "ui/ModuleController.h"

namespace {

// Each test gets a freshly loaded Basic_Normal module on the host's main loop and a configuration
// controller built over that module, so the controller must be made after the module and destroyed
// before it.
class BasicConfigTest : public testsupport::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    module = std::make_unique<TModuleController>(Basic_Normal, &host.Loop());
    // AllLines() attaches everything logged so far to the failure, which is where a bad ini shows
    // up.
    ASSERT_TRUE(module->LoadIni()) << AllLines();
    config = std::make_unique<TBasicConfigController>(*module);
  }
  // Tear-down runs in reverse order of set-up. RunPending lets work queued on the main loop finish
  // before the form data modules, diagnostic instances and CAN transports are deleted, so the next
  // test starts with none of them left.
  void TearDown() override {
    config.reset();
    module.reset();
    host.Loop().RunPending();
    FreeAllFormDataModules();
    lomdiag_delete_all();
    iso_can_tp_delete_all();
    HostFixture::TearDown();
  }
  // Linear search of the data manager's service types by exact name; the first match wins. It
  // throws instead of returning null, so a missing type fails the test at this call.
  T_UDS_Basic_Class& Type(const std::string& AName) {
    for (const auto& t : module->DataManager()->AllServices()) {
      if (t->ReadServiceName() == AName) return *t;
    }
    throw std::runtime_error("no type " + AName);
  }
  // Returns the first type, in list order, whose service code is at or above
  // UDS_FIRST_COMBINED_CODE.
  T_UDS_Basic_Class& CombinedType() {
    for (const auto& t : module->DataManager()->AllServices()) {
      if (static_cast<int32_t>(t->ReadServiceCode()) >= UDS_FIRST_COMBINED_CODE) return *t;
    }
    throw std::runtime_error("no combined type");
  }

  std::unique_ptr<TModuleController> module;
  std::unique_ptr<TBasicConfigController> config;
};

TEST_F(BasicConfigTest, AddedServicesTakeTheTypesNameNumberedAndItsDefaults) {
  T_UDS_Basic_Class& rdbi = Type("ReadDataByIdentifier");
  // Drops any services the loaded ini gave this type, so the numbering below starts from the bare
  // type name and the count at the end is exactly three.
  rdbi.FreeServiceDatas();
  // The first service added takes the type's name unchanged, and its request PDU text begins with
  // the service id 22.
  TServiceCom* first = config->AddService(rdbi);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetServiceName(), "ReadDataByIdentifier");
  EXPECT_EQ(first->GetUDSServicePDU(true, false).substr(0, 2), "22");
  // A second service gets the suffix 1 and its own GUID.
  TServiceCom* second = config->AddService(rdbi);
  EXPECT_EQ(second->GetServiceName(), "ReadDataByIdentifier1");
  EXPECT_NE(first->GetGUID(), second->GetGUID());
  // The numbered name is taken: a unique suffix instead.
  ASSERT_TRUE(config->RenameService(*first, "ReadDataByIdentifier2"));
  // The first service now holds the name ReadDataByIdentifier2, so the third cannot take it. The
  // test only requires that the new name still begins with the type name (rfind at position 0
  // returns 0).
  TServiceCom* third = config->AddService(rdbi);
  EXPECT_NE(third->GetServiceName(), "ReadDataByIdentifier2");
  EXPECT_EQ(third->GetServiceName().rfind("ReadDataByIdentifier", 0), 0u);
  EXPECT_EQ(rdbi.GetSubServiceList().size(), 3u);
  EXPECT_TRUE(host.IsProjectModified());

  // Renaming onto another service's name is refused; its own name is fine.
  ClearLines();
  // A collision returns a failing TEditResult whose message is also logged at level 2, and the
  // name stays unchanged.
  const TEditResult r = config->RenameService(*second, "ReadDataByIdentifier2");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.FMessage, "Service Name:ReadDataByIdentifier2 is existing");
  EXPECT_TRUE(Logged("Service Name:ReadDataByIdentifier2 is existing", 2));
  EXPECT_EQ(second->GetServiceName(), "ReadDataByIdentifier1");
  // Renaming a service to the name it already has does not count as a collision with itself.
  EXPECT_TRUE(config->RenameService(*second, "ReadDataByIdentifier1"));
  EXPECT_TRUE(config->RenameService(*second, "Read VIN"));
  // Lookup by the new name returns the very same service object.
  EXPECT_EQ(rdbi.FindSubService("Read VIN"), second);

  // After deletion the list shrinks by one and lookup by name yields nullptr.
  EXPECT_TRUE(config->DeleteService(*second));
  EXPECT_EQ(rdbi.GetSubServiceList().size(), 2u);
  EXPECT_EQ(rdbi.FindSubService("Read VIN"), nullptr);

  // With true, the field checked is the request-parameter byte order on the service's basic body.
  config->SetByteOrder(*first, true, T_Intel);
  EXPECT_EQ(first->FBasicService->FReqParaByteOrder, T_Intel);
  config->SetGenerateKeyAutomatically(*first, false);
  EXPECT_FALSE(first->FBasicService->FGenrateKeyAutomatically);
}

TEST_F(BasicConfigTest, SystemVariablesAreRefusedWhileConnected) {
  TServiceCom* s = config->AddService(Type("ReadDataByIdentifier"));
  // The host starts out connected to the application, which is the precondition for the refusal.
  ASSERT_TRUE(host.AppManager()->IsConnected());
  // The refused registration leaves FIsRegSystemVar unset.
  EXPECT_EQ(config->RegisterSystemVars(*s, true).FMessage, "Editing is prohibited when connected");
  EXPECT_FALSE(s->FIsRegSystemVar);
  // Once the application is disconnected, both registering and unregistering succeed and toggle
  // the flag.
  host.AppManager()->DisconnectApplication();
  EXPECT_TRUE(config->RegisterSystemVars(*s, true));
  EXPECT_TRUE(s->FIsRegSystemVar);
  EXPECT_TRUE(config->RegisterSystemVars(*s, false));
  EXPECT_FALSE(s->FIsRegSystemVar);
}

TEST_F(BasicConfigTest, FormulaAndValueTableChecks) {
  TParameters p;
  EXPECT_TRUE(config->SetDenominator(p, 2.5));
  EXPECT_EQ(p.FDenominator, 2.5);
  // Zero is not refused outright: the denominator is reset to 1, and the result carries a message
  // saying so.
  const TEditResult zero = config->SetDenominator(p, 0);
  EXPECT_EQ(zero.FMessage, "Denominator should not set to 0, reset to 1");
  EXPECT_EQ(p.FDenominator, 1);

  TValueTableRow row;
  struct Case {
    const char* text;
    const char* message;
  };
  // Signed integers pass with an empty message. For a decimal, letters or empty text, the message
  // is the text followed by " is not valid integer", so for empty text it starts with a space.
  const Case cases[] = {{"12", ""}, {"-3", ""}, {"1.5", "1.5 is not valid integer"},
                        {"abc", "abc is not valid integer"}, {"", " is not valid integer"}};
  for (const Case& c : cases) {
    // With true the lower bound is edited. It ends at -3, the last accepted text, which shows that
    // the refused texts 1.5, abc and empty left it alone.
    EXPECT_EQ(config->SetValueTableBound(row, true, c.text).FMessage, c.message) << c.text;
  }
  EXPECT_EQ(row.FLower, -3);
}

TEST_F(BasicConfigTest, CombinedDownloadTakesOnlyConvertedDataFiles) {
  TServiceCom* s = config->AddService(CombinedType());
  ASSERT_NE(s, nullptr);
  // Two blocks, 64 bytes of 0x11 at 0x1000 and 32 bytes of 0x22 at 0x8000, stored as a .LOMBINARY
  // file in the module's configuration directory.
  THexDataBlockList image;
  image.FBlocks.emplace_back(0x1000, std::vector<uint8_t>(64, 0x11));
  image.FBlocks.emplace_back(0x8000, std::vector<uint8_t>(32, 0x22));
  const std::string dir = GetDiagnosticConfigurationDirectory(module->ModuleIndex());
  std::string error;
  ASSERT_EQ(host.HexDataFileParser()->SaveBlockListToFile(dir + "image.LOMBINARY", image, &error),
            HEX_LOAD_OK)
      << error;

  struct Case {
    const char* file;
    const char* message;
  };
  // A .hex name is refused for its kind, and a missing .LOMBINARY fails to load. The loadable file
  // comes last, so the service holds the image afterwards.
  const Case cases[] = {
      {"image.hex", "Should load lombinary data file"},
      {"missing.LOMBINARY", "Load data file failed"},
      {"image.LOMBINARY", ""},
  };
  for (const Case& c : cases) {
    // Clearing the lines before each case means the check below sees only the last case's log, the
    // successful load at level 3.
    ClearLines();
    EXPECT_EQ(config->LoadDataFile(*s, c.file).FMessage, c.message) << c.file;
  }
  EXPECT_TRUE(Logged("Load data file success", 3));
  // One flag per block, in block order, becomes that block's FValid.
  ASSERT_TRUE(config->SetBlockEnables(*s, {true, false}));
  const auto& blocks = s->FBasicService->FHexDataBlockList->FBlocks;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(blocks[0].FValid);
  EXPECT_FALSE(blocks[1].FValid);
  // An empty file name deletes the loaded data file, which succeeds and logs at level 3.
  EXPECT_TRUE(config->LoadDataFile(*s, ""));
  EXPECT_TRUE(Logged("Delete data file success", 3));

  // The blocks' variables live as long as the module that published them (the
  // delete above removed the stored file).
  ASSERT_EQ(host.HexDataFileParser()->SaveBlockListToFile(dir + "image.LOMBINARY", image, &error),
            HEX_LOAD_OK);
  // Reloading the file publishes per-block system variables in the module's category,
  // image:StartAddress[Block]1 among them.
  ASSERT_TRUE(config->LoadDataFile(*s, "image.LOMBINARY")) << AllLines();
  const std::string category = FCategoryName(module->ModuleIndex());
  EXPECT_NE(InternalGetSystemVar("image:StartAddress[Block]1", category, false), nullptr);
  {
    // A copy of the service (a flow step's) going away leaves them alone.
    TServiceCom copy;
    // CopyFrom carries over the file name. Destroying the copy at the end of this block must leave
    // the published variables in place.
    copy.CopyFrom(*s);
    EXPECT_EQ(copy.FBasicService->FHexFileName, "image.LOMBINARY");
  }
  EXPECT_NE(InternalGetSystemVar("image:StartAddress[Block]1", category, false), nullptr);
  // The controller is released before the module. After the queued loop work runs, both the block
  // variable and image:CheckSum are gone.
  config.reset();
  module.reset();
  host.Loop().RunPending();
  EXPECT_EQ(InternalGetSystemVar("image:StartAddress[Block]1", category, false), nullptr);
  EXPECT_EQ(InternalGetSystemVar("image:CheckSum", category, false), nullptr);
}

TEST_F(BasicConfigTest, SignatureAndCrcFilesFeedTheirVariablesOrAreRefused) {
  TServiceCom* s = config->AddService(CombinedType());
  ASSERT_NE(s, nullptr);
  TBasicServiceCom& body = *s->FBasicService;
  const std::string sig = dir / "app.sig";
  // Byte values with and without a 0x prefix, separated by commas and newlines, with 255 given in
  // decimal. The variable below ends up holding 01 02 A0 FF.
  testsupport::WriteText(sig, "0x01, 0x02,\n0xA0,255\n");
  const std::string empty = dir / "empty.sig";
  testsupport::WriteText(empty, "no bytes here\n");
  // The signature bytes go into a system variable named SigArrayEx_ followed by the service name.
  const std::string var = "SigArrayEx_" + s->GetServiceName();
  const std::string category = FCategoryName(module->ModuleIndex());

  // With true the signature half is loaded. Only the file name, not the full path, is kept as the
  // signature file name.
  EXPECT_TRUE(config->LoadFigureFile(*s, true, sig));
  EXPECT_TRUE(Logged("Load signature file success", 3));
  EXPECT_EQ(body.GetSigFileName(), "app.sig");
  auto v = InternalGetSystemVar(var, category, false);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetUInt8Array(), (std::vector<uint8_t>{0x01, 0x02, 0xA0, 0xFF}));

  // Refusals keep the loaded file and its variable.
  struct Case {
    std::string file;
    const char* message;
  };
  const Case cases[] = {
      {dir / "missing.sig", "Load signature file failed"},
      {empty, "Load signature file failed"},
  };
  // A missing file and a file without bytes are both refused. The message begins with "Load
  // signature file failed" and contains the path, and the previously loaded name and its variable
  // stay as they were.
  for (const Case& c : cases) {
    const TEditResult r = config->LoadFigureFile(*s, true, c.file);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.FMessage.rfind(c.message, 0), 0u) << r.FMessage;
    EXPECT_NE(r.FMessage.find(c.file), std::string::npos) << r.FMessage;
    EXPECT_EQ(body.GetSigFileName(), "app.sig");
    ASSERT_NE(InternalGetSystemVar(var, category, false), nullptr);
  }
  // The CRC file is the other half; a plain service has neither.
  EXPECT_TRUE(config->LoadFigureFile(*s, false, sig));
  EXPECT_EQ(body.GetCRCFileName(), "app.sig");
  TServiceCom* plain = config->AddService(Type("ReadDataByIdentifier"));
  ASSERT_NE(plain, nullptr);
  // A service that is not a combined type refuses a signature file with the same message.
  EXPECT_EQ(config->LoadFigureFile(*plain, true, sig).FMessage, "Load signature file failed");

  // An empty path deletes the signature: the success is logged at level 3, the name is cleared and
  // the variable is removed.
  EXPECT_TRUE(config->LoadFigureFile(*s, true, ""));
  EXPECT_TRUE(Logged("Delete signature file success", 3));
  EXPECT_EQ(body.GetSigFileName(), "");
  EXPECT_EQ(InternalGetSystemVar(var, category, false), nullptr);
}

TEST_F(BasicConfigTest, ServiceParameterFieldsNameWhatTheyRefuse) {
  using F = TBasicConfigController;
  struct Case {
    int32_t bus;
    F::TParaField field;
    const char* text;
    const char* message;
  };
  // The message for a field depends on the bus. On LIN the two P2 fields are reported as the LIN
  // request and response interval fields. Non-numeric text, a decimal, empty text, an overly large
  // number and a non-hex tester-present byte are all refused.
  const Case cases[] = {
      {BUS_CAN, F::pfP2Timeout, "150", ""},
      {BUS_CAN, F::pfP2Timeout, "x", "P2 Timeout is invalid"},
      {BUS_CAN, F::pfP2Extended, "1.5", "P2 Extended is invalid"},
      {BUS_LIN, F::pfP2Timeout, "x", "LIN Request Interval Time is invalid"},
      {BUS_LIN, F::pfP2Extended, "", "LIN Response Interval is invalid"},
      {BUS_LIN, F::pfP2Timeout, "30", ""},
      {BUS_LIN, F::pfLinRetryTimes, "two", "Response retry times is invalid"},
      {BUS_CAN, F::pfS3ClientTime, "s", "S3 Client Time is invalid"},
      {BUS_CAN, F::pfS3ServerTime, "99999999999", "S3 Server Time is invalid"},
      {BUS_DOIP, F::pfActivationTime, "-", "Time of TCP Initial Inactivity is invalid"},
      {BUS_CAN, F::pfManualTesterPresent, "3E 0G", "Please enter a valid hexadecimal number"},
      {BUS_CAN, F::pfManualTesterPresent, "3E 00", ""},
  };
  for (const Case& c : cases) {
    // The bus type is set before each edit because it decides which parameter a field names.
    module->DataManager()->FTPPara->FBusType = c.bus;
    ClearLines();
    const TEditResult r = config->SetServicePara(c.field, c.text);
    EXPECT_EQ(r.FMessage, c.message) << c.field << " <- '" << c.text << "'";
    // Each refusal is also logged at level 1.
    if (*c.message != '\0') {
      EXPECT_TRUE(Logged(c.message, 1));
    }
  }
  // Accepted values persist. FP2Timeout keeps 150 from the CAN case, while the LIN pfP2Timeout
  // case wrote 30 into FLINReqIntervalMs and left FP2Timeout untouched. The tester-present text is
  // stored as typed.
  const T_Service_Para& sp = *module->DataManager()->FServicePara;
  EXPECT_EQ(sp.FP2Timeout, 150);
  EXPECT_EQ(sp.FLINReqIntervalMs, 30);
  EXPECT_EQ(sp.FTesterPresentFromManualConfig, "3E 00");
}

TEST_F(BasicConfigTest, IdentifierAndParameterValuesAreCheckedAndBuildTheRequest) {
  TServiceCom* rdbi = config->AddService(Type("ReadDataByIdentifier"));
  // ReadDataByIdentifier offers exactly one identifier row, a text editor named DataIdentifier.
  std::vector<TPropertyRow> ids = config->IdentifierRows(*rdbi);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].FName, "DataIdentifier");
  EXPECT_EQ(ids[0].FEditor, TPropertyRow::edText);
  struct Case {
    const char* text;
    const char* message;
  };
  // Both the bare form F190 and the 0x-prefixed form are accepted, while 10000 and zz are refused.
  // The last accepted value, 0xF18C, is the one that stays.
  const Case cases[] = {{"F190", ""}, {"10000", "DataIdentifier is invalid"},
                        {"zz", "DataIdentifier is invalid"}, {"0xF18C", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(config->SetIdentifierValue(*rdbi, "DataIdentifier", c.text).FMessage, c.message)
        << c.text;
  }
  // The stored value is shown in lower case with a 0x prefix.
  EXPECT_EQ(config->IdentifierRows(*rdbi)[0].FValue, "0xf18c");
  // The request is the service id 22 followed by the identifier's high byte then low byte: F1 8C.
  const std::vector<uint8_t> request = rdbi->GetReqByteArray();
  ASSERT_GE(request.size(), 3u);
  EXPECT_EQ(request[0], 0x22);
  EXPECT_EQ(request[1], 0xF1);
  EXPECT_EQ(request[2], 0x8C);

  // A sub-function part offers the type's sub-functions.
  TServiceCom* session = config->AddService(Type("DiagnosticSessionControl"));
  // For a sub-function part, the first row is a choice editor listing the type's sub-functions,
  // 0x03 among them.
  ids = config->IdentifierRows(*session);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids[0].FEditor, TPropertyRow::edChoice);
  EXPECT_NE(std::find(ids[0].FChoices.begin(), ids[0].FChoices.end(), "0x03"), ids[0].FChoices.end());
  EXPECT_TRUE(config->SetIdentifierValue(*session, ids[0].FName, "0x03"));
  EXPECT_EQ(config->IdentifierRows(*session)[0].FValue, "0x03");

  // Request parameters take values that fit their type.
  TServiceCom* wdbi = config->AddService(Type("WriteDataByIdentifier"));
  // With true, the rows are the request parameters.
  const std::vector<TPropertyRow> params = config->ParameterRows(*wdbi, true);
  ASSERT_FALSE(params.empty());
  const std::string name = params[0].FName;
  EXPECT_TRUE(config->SetParameterValue(*wdbi, true, name, "12"));
  EXPECT_EQ(config->ParameterRows(*wdbi, true)[0].FValue, "12");
  // A non-numeric value is refused and the earlier 12 stays.
  EXPECT_FALSE(config->SetParameterValue(*wdbi, true, name, "not a number"));
  EXPECT_EQ(config->ParameterRows(*wdbi, true)[0].FValue, "12");
  // An unknown parameter name gets a message naming it.
  EXPECT_EQ(config->SetParameterValue(*wdbi, true, "Nope", "1").FMessage, "No such parameter: Nope");
}

}  // namespace
