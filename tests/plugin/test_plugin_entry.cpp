// The package's entry points as the host sees them: description and windows,
// window registration with the host's form manager, the announced abilities and
// the script API document, all through symbols resolved with dlsym.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "fennick/lomplugin.h"

namespace {

// Expected data for one script function, shared by the announcement and documentation tests.
// Signature and description must match what retrieve_mp_abilities announces, while docDescription
// and paramCount must match what write_api_document reports; list order is the order both must
// follow.
struct ExpectedFunction {
  const char* name;
  const char* signature;
  const char* description;
  const char* docDescription;
  int paramCount;
};

// Signatures that several functions share; kRequestDesc is both the announced and the documented
// text of the two request functions.
constexpr const char* kTimingSig = "s32 ADiagModuleIndex, s32 ATimeMs";
constexpr const char* kSendSig = "s32 ADiagModuleIndex, pu8 AReqDataArray, s32 AReqDataSize";
constexpr const char* kRequestSig =
    "s32 ADiagModuleIndex, pu8 AReqDataArray, s32 AReqDataSize, pu8 AResponseDataArray, ps32 "
    "AResponseDataSize";
constexpr const char* kMemorySig = "s32 ADiagModuleIndex, u32 AMemAddr, u32 AMemSize";
constexpr const char* kRequestDesc = "tp layer: send data payload and receive the response";

// The 24 script functions in announcement order; they are expected right after the 14 check and
// step records, so the last one is announcement number 38.
const std::vector<ExpectedFunction> kFunctions = {
    {"lomdiag_can_create",
     "ps32 pDiagModuleIndex,u32 AChnIndex,u8 ASupportFDCAN,u8 AMaxDLC,u32 ARequestID, bool "
     "ARequestIDIsStd, u32 AResponseID, bool AResponseIDIsStd, u32 AFunctionID, bool "
     "AFunctionIDIsStd",
     "create uds diagnostic module", "Create CAN UDS Diagnostic Module", 10},
    {"lomdiag_can_delete", "s32 ADiagModuleIndex", "delete uds diagnostic module",
     "Delete the appointted uds module", 1},
    {"lomdiag_can_delete_all", "", "delete all uds diagnostic modules", "Delete all uds modules",
     0},
    {"lomdiag_set_p2_timeout", kTimingSig, "set p2 timeout value", "Set P2 Timeout Value", 2},
    {"lomdiag_set_p2_extended", kTimingSig, "set p2 extended value", "Set P2 Extended Value", 2},
    {"lomdiag_set_s3_servertime", kTimingSig, "set s3 server time", "Set S3 Server Time Value", 2},
    {"lomdiag_set_s3_clienttime", kTimingSig, "set s3 client time", "Set S3 Client Time Value", 2},
    {"lomtp_can_send_functional", kSendSig, "tp layer: send data payload with functional id",
     "tp layer: send data payload with functional id", 3},
    {"lomtp_can_send_request", kSendSig, "tp layer: send data payload with request id",
     "tp layer: send data payload with reqiest id", 3},
    {"lomtp_can_request_and_get_response", kRequestSig, kRequestDesc, kRequestDesc, 5},
    {"lomtp_can_request_and_get_response_functional", kRequestSig, kRequestDesc, kRequestDesc, 5},
    {"lomdiag_can_session_control", "s32 ADiagModuleIndex, u8 ASubSession", "set the session value",
     "set the session value", 2},
    {"lomdiag_can_communication_control", "s32 ADiagModuleIndex, u8 AControlType",
     "set communication type", "set the communication control type", 2},
    {"lomdiag_can_routine_control", "s32 ADiagModuleIndex, u8 ARoutineControlType, u16 ARoutintID",
     "routine control", "set the routine type value", 3},
    {"lomdiag_can_security_access_request_seed",
     "s32 ADiagModuleIndex, s32 ALevel, pu8 ARecSeed, ps32 ARecSeedSize", "require seed value",
     "require the seed from the dut", 4},
    {"lomdiag_can_security_access_send_key",
     "s32 ADiagModuleIndex, s32 ALevel, pu8 AKeyValue, s32 AKeySize", "send key value to the dut",
     "send the key to the dut", 4},
    {"lomdiag_can_request_download", kMemorySig, "request download data package",
     "require to download data package", 3},
    {"lomdiag_can_request_upload", kMemorySig, "request upload data package",
     "require to upload data package", 3},
    {"lomdiag_can_transfer_data",
     "s32 ADiagModuleIndex, pu8 ASourceData, s32 ADataSize, s32 AReqCase", "transfer data package",
     "start transfer data package", 4},
    {"lomdiag_can_request_transfer_exit", "s32 ADiagModuleIndex",
     "request stop and exit data transfer", "require to stop and exit the data transfer", 1},
    {"lomdiag_can_write_data_by_identifier",
     "s32 ADiagModuleIndex, u16 ADataIdentifier, pu8 AWriteData, s32 AWriteDataSize",
     "write data by identifier", "write data by identifier", 4},
    {"lomdiag_can_read_data_by_identifier",
     "s32 ADiagModuleIndex, u16 ADataIdentifier, pu8 AReturnArray, ps32 AReturnArraySize",
     "read data by identifier", "read data by identifier", 4},
    {"lomdiag_set_is_valid", "s32 ADiagModuleIndex, bool AIsValid",
     "enable/disable diagnostic module", "enable/disable diagnostic module", 2},
    {"lomdiag_set_fdmode", "s32 ADiagModuleIndex, bool AFDMode, bool ASupportBRS, s32 AMaxDLC",
     "set parameters of CANFD, include isFDMode, enableBrs, max data length etc",
     "enable/disable brs mode of canfd", 4},
};

// One call of the host's register callback, with the C strings copied so they outlive the call.
struct Ability {
  std::string group, kind, name;
  intptr_t value;
  std::string text;
};

// Records every announcement; refuses the one with number refuseAt (1-based).
struct AbilityRecorder {
  // Every announcement in arrival order, including the refused one.
  std::vector<Ability> seen;
  // Zero never equals a size taken after push_back, so the default refuses nothing.
  size_t refuseAt = 0;
  // Makes the refused announcement throw std::runtime_error instead of returning false.
  bool throwInstead = false;

  // Has the register callback shape that retrieve_mp_abilities takes; obj is the recorder the test
  // passed as first argument.
  static bool LOMPLUGIN_STDCALL Register(void* obj, const char* group, const char* kind,
                                         const char* name, intptr_t value, const char* text) {
    auto* self = static_cast<AbilityRecorder*>(obj);
    self->seen.push_back({group, kind, name, value, text});
    // The count is taken after recording, so with refuseAt 3 the third announcement is both stored
    // and refused, and seen.size() ends at 3.
    if (self->seen.size() != self->refuseAt) return true;
    // The exception leaves through the package's call into this callback; the exception test
    // expects the package to catch it, report it on stderr and return -1.
    if (self->throwInstead) throw std::runtime_error("registry closed");
    return false;
  }
};

// One AddParameter call as received, kept under the function it belongs to.
struct ParamDoc {
  int32_t index;
  std::string function, name;
  int32_t isConst;
  std::string type, description;
};
// One AddFunction call, with the parameters that followed it.
struct FunctionDoc {
  std::string name, package, description, example;
  int32_t paramCount;
  std::vector<ParamDoc> params;
};

// Rebuilds the document from the two callbacks of write_api_document, which must send each
// function before its parameters.
struct DocRecorder {
  std::vector<FunctionDoc> functions;
  std::vector<std::string> stray;  // parameters that came outside their function

  static void LOMPLUGIN_STDCALL AddFunction(void* obj, const char* name, const char* package,
                                            const char* description, const char* example,
                                            int32_t paramCount) {
    static_cast<DocRecorder*>(obj)->functions.push_back(
        {name, package, description, example, paramCount, {}});
  }
  static void LOMPLUGIN_STDCALL AddParameter(void* obj, int32_t index, const char* function,
                                             const char* name, int32_t isConst, const char* type,
                                             const char* description) {
    auto* self = static_cast<DocRecorder*>(obj);
    // A parameter belongs only to the most recent function, and only when its function name
    // matches, so one sent before any function or after another function lands in stray.
    if (self->functions.empty() || self->functions.back().name != function) {
      self->stray.push_back(std::string(function) + "." + name);
      return;
    }
    self->functions.back().params.push_back({index, function, name, isConst, type, description});
  }
};

// Removes spaces only, so signatures that differ just in spacing around commas compare equal;
// every other character still counts.
std::string WithoutBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Fixture over the loaded package. Info resolves GetLomPluginInfo on each call and yields null,
// with a failure already raised by Sym, when the symbol is missing.
class PluginEntryTest : public PluginTest {
 protected:
  const TLomPluginInfo* Info() {
    auto get = Sym<TGetLomPluginInfoFn>("GetLomPluginInfo");
    return get != nullptr ? get() : nullptr;
  }
};

TEST_F(PluginEntryTest, DescribesThePackageAndItsFourWindows) {
  const TLomPluginInfo* info = Info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->FKind, 1);
  EXPECT_STREQ(info->FName, "Diagnostics");
  EXPECT_STREQ(info->FDescription, "UDS Diagnostics Module");
  EXPECT_STREQ(info->FVersion, "2021.5.1");
  EXPECT_STREQ(info->FFileVersion, FENNICK_EXPECTED_FILE_VERSION);
  EXPECT_EQ(info->FReserved, 0);
  EXPECT_STREQ(info->FReservedText, "");
  EXPECT_NE(info->FRegisterForms, nullptr);
  EXPECT_NE(info->FUnregisterForms, nullptr);

  // Expected windows in FForms slot order. LOM_PLUGIN_FORM_COUNT sizes the array, so a larger
  // count without new rows leaves null rows whose STREQ checks fail.
  const struct {
    const char* className;
    const char* category;
    const char* caption;
  } expected[LOM_PLUGIN_FORM_COUNT] = {
      {"TfrmDiagnostics", "Diagnostic Module", "UDS Diagnostic Module"},
      {"TfrmDiagnosticsDB", "Diagnostic Database Module", "UDS Diagnostic Database Module"},
      {"TfrmDiagnosticsDTCAnalysis", "Diagnostic Database Module",
       "UDS Diagnostic DTC Analysis Module"},
      {"TfrmDiagnosticsActionPanel", "Diagnostic Database Module",
       "UDS Diagnostic Normal Action Panel"},
  };
  for (int i = 0; i < LOM_PLUGIN_FORM_COUNT; ++i) {
    SCOPED_TRACE(expected[i].className);
    const TPluginFormInfo& f = info->FForms[i];
    EXPECT_STREQ(f.FClassName, expected[i].className);
    EXPECT_STREQ(f.FCategory, expected[i].category);
    EXPECT_STREQ(f.FPackageFile, "Fennick.bpl");
    EXPECT_STREQ(f.FCaption, expected[i].caption);
    EXPECT_EQ(f.FReserved, 0);
  }
}

// Runs against the shared TestHost and must leave its form registry empty for later tests;
// FUnregisterForms achieves this by removing every class.
TEST_F(PluginEntryTest, RegistersWindowsUnderShortNamesAndUnregistersThemAll) {
  const TLomPluginInfo* info = Info();
  ASSERT_NE(info, nullptr);
  lomhost::FormRegistry& forms = TestHost().Forms();
  ASSERT_TRUE(info->FRegisterForms());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"TfrmDiagnostics", "Diagnostic"},
      {"TfrmDiagnosticsDB", "DiagnosticDB"},
      {"TfrmDiagnosticsDTCAnalysis", "DTC Analysis"},
      {"TfrmDiagnosticsActionPanel", "Action Panel"}};
  std::vector<std::pair<std::string, std::string>> registered;
  // Pairs of class name and short name are compared as a whole, so an extra, missing or reordered
  // entry fails.
  for (const auto& e : forms.Classes()) registered.emplace_back(e.className, e.shortName);
  EXPECT_EQ(registered, expected);

  // The host dropped one class already: its removal is refused, logged, and
  // the others are still removed.
  std::mutex mu;
  std::vector<std::pair<std::string, int32_t>> lines;
  // The sink is removed right after FUnregisterForms, so only lines written during that call are
  // compared.
  const int sink = TestHost().AddLogSink([&](const std::string& text, int32_t level) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(text, level);
  });
  // Removing TfrmDiagnosticsDB directly first makes the package's own removal of it fail.
  ASSERT_TRUE(forms.UnregisterFormClass("TfrmDiagnosticsDB"));
  // One failed removal makes the whole call return false, yet the empty registry and expectedLines
  // show it went on past the failure.
  EXPECT_FALSE(info->FUnregisterForms());
  TestHost().RemoveLogSink(sink);
  EXPECT_TRUE(forms.Classes().empty());
  const std::vector<std::pair<std::string, int32_t>> expectedLines = {
      {"Error: remove class failed: TfrmDiagnosticsDB", 1}};
  EXPECT_EQ(lines, expectedLines);
}

TEST_F(PluginEntryTest, RegistrationStopsAtTheFirstRefusal) {
  const TLomPluginInfo* info = Info();
  ASSERT_NE(info, nullptr);
  lomhost::FormRegistry& forms = TestHost().Forms();
  // Holding TfrmDiagnosticsDB under another short name makes the second window's registration
  // fail. The checks below show the first stays registered, the existing entry is untouched and
  // the last two are never tried.
  ASSERT_TRUE(forms.RegisterFormClass("TfrmDiagnosticsDB", "SomeoneElse"));
  EXPECT_FALSE(info->FRegisterForms());
  EXPECT_EQ(forms.ShortName("TfrmDiagnostics"), "Diagnostic");
  EXPECT_EQ(forms.ShortName("TfrmDiagnosticsDB"), "SomeoneElse");
  EXPECT_FALSE(forms.ShortName("TfrmDiagnosticsDTCAnalysis").has_value());
  EXPECT_FALSE(forms.ShortName("TfrmDiagnosticsActionPanel").has_value());
  // The first registration is not undone on failure, so the test removes both classes to leave the
  // shared registry empty for later tests.
  forms.UnregisterFormClass("TfrmDiagnostics");
  forms.UnregisterFormClass("TfrmDiagnosticsDB");
}

// With a recorder that accepts everything, retrieve returns 0 after exactly 38 announcements: 1
// version, 12 record sizes, 1 step and 24 functions.
TEST_F(PluginEntryTest, AnnouncesChecksStepAndTheScriptFunctionsInOrder) {
  auto retrieve = Sym<TRetrieveMpAbilitiesFn>("retrieve_mp_abilities");
  ASSERT_NE(retrieve, nullptr);
  AbilityRecorder rec;
  ASSERT_EQ(retrieve(&rec, &AbilityRecorder::Register), 0);
  ASSERT_EQ(rec.seen.size(), 14 + kFunctions.size());

  // Record sizes in announcement order; the ability table test shows the host accepting 24372, 80,
  // 23 and 149 for its own records.
  const std::vector<std::tuple<const char*, intptr_t>> sizes = {
      {"struct_size_app", 24372},         {"struct_size_tcan", 24},
      {"struct_size_tcanfd", 80},         {"struct_size_tlin", 23},
      {"struct_size_TMPVarInt", 12},      {"struct_size_TMPVarDouble", 12},
      {"struct_size_TMPVarString", 12},   {"struct_size_TMPVarCAN", 12},
      {"struct_size_TMPVarCANFD", 12},    {"struct_size_TMPVarLIN", 12},
      {"struct_size_TLIBLomMapping", 89}, {"struct_size_TLIBSystemVarDef", 149},
  };
  const Ability& version = rec.seen[0];
  EXPECT_EQ(version.group, "check_mp_internal");
  EXPECT_EQ(version.kind, "version");
  EXPECT_EQ(version.name, "2020.10.7.272");
  EXPECT_EQ(version.value, 0);
  // Slots 1 to 12 follow the version at slot 0, so slot 13 is the step.
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Ability& a = rec.seen[1 + i];
    SCOPED_TRACE(std::get<0>(sizes[i]));
    EXPECT_EQ(a.group, "check_mp_internal");
    EXPECT_EQ(a.kind, "struct_size");
    EXPECT_EQ(a.name, std::get<0>(sizes[i]));
    EXPECT_EQ(a.value, std::get<1>(sizes[i]));
  }
  const Ability& step = rec.seen[13];
  EXPECT_EQ(step.group, "step_function");
  EXPECT_EQ(step.kind, "step");
  EXPECT_EQ(step.name, "5");
  // The step value is only checked for being non-zero, unlike the functions' addresses.
  EXPECT_NE(step.value, 0);

  // Functions start at slot 14 in kFunctions order; kind carries the function name and name
  // carries its signature.
  for (size_t i = 0; i < kFunctions.size(); ++i) {
    const Ability& a = rec.seen[14 + i];
    SCOPED_TRACE(kFunctions[i].name);
    EXPECT_EQ(a.group, "on_custom_callback");
    EXPECT_EQ(a.kind, kFunctions[i].name);
    EXPECT_EQ(a.name, kFunctions[i].signature);
    EXPECT_EQ(a.text, kFunctions[i].description);
    // The announced address is the exported function itself.
    EXPECT_EQ(a.value, reinterpret_cast<intptr_t>(dlsym(Handle(), kFunctions[i].name)));
  }
}

TEST_F(PluginEntryTest, FirstRefusalEndsTheAnnouncementWithMinusOne) {
  auto retrieve = Sym<TRetrieveMpAbilitiesFn>("retrieve_mp_abilities");
  ASSERT_NE(retrieve, nullptr);
  // The interface version, the last check, the step, the first and the last script function.
  for (size_t refuseAt : {size_t{1}, size_t{13}, size_t{14}, size_t{15}, size_t{38}}) {
    SCOPED_TRACE(refuseAt);
    // Each refuseAt gets a fresh recorder. A final size equal to refuseAt shows the announcement
    // stops at the refused call and makes no further calls.
    AbilityRecorder rec;
    rec.refuseAt = refuseAt;
    EXPECT_EQ(retrieve(&rec, &AbilityRecorder::Register), -1);
    EXPECT_EQ(rec.seen.size(), refuseAt);
  }
}

// A throwing callback counts as a refusal: the third announcement throws, retrieve returns -1, no
// fourth call is made, and stderr carries the exception type and message.
TEST_F(PluginEntryTest, ExceptionFromTheHostIsReportedAndStopsTheAnnouncement) {
  auto retrieve = Sym<TRetrieveMpAbilitiesFn>("retrieve_mp_abilities");
  ASSERT_NE(retrieve, nullptr);
  AbilityRecorder rec;
  rec.refuseAt = 3;
  rec.throwInstead = true;
  // The capture must start before the call so the package's report is caught; GetCapturedStderr
  // ends it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(retrieve(&rec, &AbilityRecorder::Register), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error in mp abilities retrieve: std::runtime_error: registry closed"),
            std::string::npos)
      << err;
  EXPECT_EQ(rec.seen.size(), 3u);
}

// Runs write_api_document once and checks each documented function against kFunctions. It compares
// order and count, package name, documented description and parameter count, and requires an
// example calling the function and parameters that rebuild the signature.
TEST_F(PluginEntryTest, DocumentsTheScriptFunctionsWithTheirParameters) {
  auto write = Sym<TWriteApiDocumentFn>("write_api_document");
  ASSERT_NE(write, nullptr);
  DocRecorder rec;
  // Only what reached the recorder is checked.
  write(&rec, &DocRecorder::AddFunction, &DocRecorder::AddParameter);
  EXPECT_TRUE(rec.stray.empty());
  ASSERT_EQ(rec.functions.size(), kFunctions.size());

  for (size_t i = 0; i < kFunctions.size(); ++i) {
    const FunctionDoc& d = rec.functions[i];
    const ExpectedFunction& e = kFunctions[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(d.name, e.name);
    EXPECT_EQ(d.package, "Fennick");
    EXPECT_EQ(d.description, e.docDescription);
    EXPECT_EQ(d.paramCount, e.paramCount);
    // ASSERT ends the whole test on a count mismatch, not only this function's iteration.
    ASSERT_EQ(d.params.size(), static_cast<size_t>(e.paramCount));
    // An example calls the function through the package and checks for 0x00.
    EXPECT_NE(d.example.find(std::string("Fennick.") + e.name + "("), std::string::npos);
    EXPECT_NE(d.example.find("== 0x00"), std::string::npos);
    // Type and name of each parameter, in order, spell the signature text again.
    std::string spelled;
    for (size_t p = 0; p < d.params.size(); ++p) {
      EXPECT_EQ(d.params[p].index, static_cast<int32_t>(p));
      EXPECT_EQ(d.params[p].isConst, 1);
      EXPECT_FALSE(d.params[p].description.empty()) << d.params[p].name;
      // Joins "type name" pairs with commas, e.g. s32 ADiagModuleIndex,s32 ATimeMs for kTimingSig,
      // whose blank after the comma WithoutBlanks then ignores.
      spelled += (p > 0 ? "," : "") + d.params[p].type + " " + d.params[p].name;
    }
    EXPECT_EQ(WithoutBlanks(spelled), WithoutBlanks(e.signature));
  }

  // The first function's example is compared in full, line breaks and indentation included; the
  // others only need the call and the 0x00 test.
  EXPECT_EQ(rec.functions[0].example,
            "int udsHandle = -1;\n"
            "if(Fennick.lomdiag_can_create(&udsHandle,CH1,1,8,0x001,1,0x002,1,1,1) == 0x00)\n"
            "{\n"
            "  printf(\"Create Diagnostic Success, module handle = %d\",udsHandle);\n"
            "}");

  // Looks up a parameter's description by function and parameter name. The "<missing>" value makes
  // an absent pair fail with a readable value instead of a crash.
  auto paramDoc = [&](const std::string& function, const std::string& param) -> std::string {
    for (const FunctionDoc& d : rec.functions) {
      if (d.name != function) continue;
      for (const ParamDoc& p : d.params) {
        if (p.name == param) return p.description;
      }
    }
    return "<missing>";
  };
  // Selected parameter texts, compared exactly. AMaxDLC appears under two functions with different
  // texts, which the lookup keeps apart by function name.
  const std::vector<std::tuple<const char*, const char*, const char*>> phrases = {
      {"lomdiag_can_create", "pDiagModuleIndex",
       "int pointer to save the uds module, which is used by all diagnostic apis as handle"},
      {"lomdiag_can_create", "AChnIndex", "CAN Tool Channel in Lomhost"},
      {"lomdiag_can_create", "ASupportFDCAN", "Whether support FDCAN mode"},
      {"lomdiag_can_create", "AMaxDLC", "maximal data length of the canfd frame"},
      {"lomdiag_can_delete", "ADiagModuleIndex", "handle of the uds module"},
      {"lomdiag_set_p2_timeout", "ATimeMs", "time value(mini seconds)"},
      {"lomtp_can_send_request", "AReqDataArray", "data pointer to the request data source"},
      {"lomtp_can_send_request", "AReqDataSize", "size of the data source array(bytes number)"},
      {"lomdiag_can_transfer_data", "AReqCase", "req case"},
      {"lomdiag_set_fdmode", "AFDMode", "true: fd mode; false: classic can mode"},
      {"lomdiag_set_fdmode", "AMaxDLC", "dlc of fdcan, includes: 8,9,10,11,12,13,14,15"},
  };
  for (const auto& [function, param, text] : phrases) {
    EXPECT_EQ(paramDoc(function, param), text) << function << "." << param;
  }
}

}  // namespace
