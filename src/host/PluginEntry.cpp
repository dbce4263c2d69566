/*
 * Makes this shared object a package the host can load. GetLomPluginInfo describes the package and
 * its forms and gives the host the form register and unregister hooks. initialize_miniprogram
 * copies the host's application, COM and test records under g_recordLock; the TLom*API wrappers
 * then call host functions through those records. retrieve_mp_abilities announces interface
 * checks, the step hook and the script functions, and write_api_document documents those
 * functions. Both read the ScriptFunctions table. Until initialize_miniprogram has copied records
 * with a host object, every wrapper returns LOM_ERR_NO_HOST_OBJECT, because the records start
 * zeroed.
 */
#include "host/PluginEntry.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "fennick/fennick_api.h"
#include "host/FormManager.h"
#include "host/HostServices.h"
#include "ui/widgets/DiagnosticForms.h"

#ifndef FENNICK_FILE_VERSION
#error "FENNICK_FILE_VERSION (the package file version, e.g. \"0.1.0.0\") must be defined"
#endif

// These sizes are the ones reported to the host as struct_size_tcan and struct_size_tcanfd in
// retrieve_mp_abilities, so the build stops if the frame structs drift from what the host is told.
static_assert(sizeof(TLIBCAN) == LOM_STRUCT_SIZE_TCAN);
static_assert(sizeof(TLIBCANFD) == LOM_STRUCT_SIZE_TCANFD);

namespace {

// kPackageName is the package column of every documented function; kPackageFile is the file name
// placed in each form record of the description.
constexpr const char* kPackageName = "Fennick";
constexpr const char* kPackageFile = "Fennick.bpl";

// ---------------------------------------------------------------------------
// Windows

struct TFormClassInfo {
  // FClassName is the key for RegisterFormClass, UnregisterFormClass and DiagnosticFormFactory;
  // FCategory and FCaption go only into the package description.
  const char* FClassName;
  const char* FCategory;
  const char* FCaption;
  const char* FShortName;  // name in the host's form manager
};

// The array's size is LOM_PLUGIN_FORM_COUNT because TPluginDescription fills FInfo.FForms index by
// index from it, so adding a form means that count has to grow too.
constexpr std::array<TFormClassInfo, LOM_PLUGIN_FORM_COUNT> kForms{{
    {"TfrmDiagnostics", "Diagnostic Module", "UDS Diagnostic Module", "Diagnostic"},
    {"TfrmDiagnosticsDB", "Diagnostic Database Module", "UDS Diagnostic Database Module",
     "DiagnosticDB"},
    {"TfrmDiagnosticsDTCAnalysis", "Diagnostic Database Module",
     "UDS Diagnostic DTC Analysis Module", "DTC Analysis"},
    {"TfrmDiagnosticsActionPanel", "Diagnostic Database Module",
     "UDS Diagnostic Normal Action Panel", "Action Panel"},
}};

// Null when the host services are not installed yet, which RegisterForms and UnregisterForms
// report as false.
TFormManager* HostFormManager() {
  THostServices* host = LomHost();
  return host != nullptr ? host->FormManager() : nullptr;
}

// Stops at the first refusal and returns false, so classes registered before it stay registered;
// true only when every class in kForms was accepted.
bool LOMPLUGIN_STDCALL RegisterForms() {
  TFormManager* forms = HostFormManager();
  if (forms == nullptr) return false;
  for (const TFormClassInfo& f : kForms) {
    if (!forms->RegisterFormClass(f.FClassName, f.FShortName,
                                  DiagnosticFormFactory(f.FClassName))) {
      return false;
    }
  }
  return true;
}

// Every class is tried, so one refusal does not leave the others behind.
bool LOMPLUGIN_STDCALL UnregisterForms() {
  TFormManager* forms = HostFormManager();
  if (forms == nullptr) return false;
  // Starts true and is cleared by any refusal, but the loop goes on, so the result is true only if
  // every class was removed; each failing class name is logged.
  bool all = true;
  for (const TFormClassInfo& f : kForms) {
    if (!forms->UnregisterFormClass(f.FClassName)) {
      vLog(vLang.GetLang("Error: remove class failed: ") + f.FClassName, LVL_ERROR);
      all = false;
    }
  }
  return all;
}

// ---------------------------------------------------------------------------
// Host records copied at mini-program start

std::mutex g_recordLock;
// Zero-initialised, so FObj and every function pointer are null until initialize_miniprogram
// copies the host's bytes over them.
alignas(8) TLomApp g_lomApp{};
alignas(8) TLomCOM g_lomCOM{};
alignas(8) TLomTest g_lomTest{};

// Copies the host object and one function of a record under the lock, then
// calls the function outside it.
template <typename TRecord, typename TFn, typename... TArgs>
int32_t CallHost(const TRecord& ARecord, TFn TRecord::*AFn, TArgs... AArgs) {
  // Reading FObj and the function together under the lock means a concurrent
  // initialize_miniprogram memcpy can never hand back an object from one copy and a function from
  // another; the call itself runs unlocked, so a slow host function does not hold g_recordLock.
  void* obj;
  TFn fn;
  {
    std::lock_guard<std::mutex> lock(g_recordLock);
    obj = ARecord.FObj;
    fn = ARecord.*AFn;
  }
  // Either half missing yields LOM_ERR_NO_HOST_OBJECT without calling the host.
  if (obj == nullptr || fn == nullptr) return LOM_ERR_NO_HOST_OBJECT;
  return fn(obj, AArgs...);
}

// ---------------------------------------------------------------------------
// Mini-program hooks. Start, finalize and step have nothing to do in this
// package; the ability hook announces the script functions.

void LOMPLUGIN_STDCALL MiniProgramStart() {}
// Empty hooks; they still have to exist because the entry points call them and announce the step
// hook's address.
void LOMPLUGIN_STDCALL MiniProgramFinalize() {}
void LOMPLUGIN_STDCALL MiniProgramStep() {}
// Declared ahead so Hooks() can take its address; the definition reads ScriptFunctions(), which
// comes later.
int32_t RegisterScriptFunctions(void* AObj, TLomRegisterAbility ARegister);

struct TMiniProgramHooks {
  void(LOMPLUGIN_STDCALL* FStart)();
  void(LOMPLUGIN_STDCALL* FFinalize)();
  void(LOMPLUGIN_STDCALL* FStep)();
  int32_t (*FAbilities)(void*, TLomRegisterAbility);
};

// Built once on first use; all four entries are addresses of functions defined here, so the null
// checks in the entry points always pass.
const TMiniProgramHooks& Hooks() {
  static const TMiniProgramHooks hooks{&MiniProgramStart, &MiniProgramFinalize, &MiniProgramStep,
                                       &RegisterScriptFunctions};
  return hooks;
}

// Set only after the start hook returns normally; finalize_miniprogram clears it as it runs the
// finalize hook.
std::atomic<bool> g_started{false};

// "Class: message" of the exception being handled.
std::string DescribeCurrentException() {
  // Must be called from inside a catch handler: the bare rethrow below needs a current exception,
  // and without one std::terminate is called.
  std::string name = "unknown exception";
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    // On success the demangled name is malloc'ed and freed below; if demangling fails the raw type
    // name is used, and free of a null pointer does nothing.
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    name = (status == 0 && demangled != nullptr) ? demangled : type->name();
    std::free(demangled);
  }
  std::string message;
  // Rethrowing lets the handler pick out std::exception for its what() text; any other type leaves
  // the message empty, e.g. throw 42 gives "int: " and std::runtime_error("x") gives
  // "std::runtime_error: x".
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  return name + ": " + message;
}

void ReportException(const char* APrefix) {
  // Reporting goes to stderr rather than the host log, so it works even when the host records were
  // never copied.
  const std::string text = APrefix + DescribeCurrentException();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Script functions: what is announced and what is documented, in one table.

template <typename F>
intptr_t CodeAddress(F* AFn) {
  // The host's register callback takes addresses as intptr_t; converting a function pointer to an
  // integer is conditionally supported, and the POSIX platforms using dladdr support it.
  return reinterpret_cast<intptr_t>(AFn);
}

// One row drives two consumers: RegisterScriptFunctions announces FName, FSignature, FAddress and
// FDescription, and write_api_document documents FName, FDocDescription, FExample and the
// parameters parsed from FSignature paired with FParaDescriptions.
struct TScriptFunction {
  const char* FName;
  intptr_t FAddress;
  const char* FSignature;    // parameter list as the host's script dialect writes it
  const char* FDescription;  // announced with the function
  const char* FDocDescription;
  const char* FExample;
  std::vector<const char*> FParaDescriptions;  // one per parameter of FSignature
};

constexpr const char* kHandleDoc = "handle of the uds module";
constexpr const char* kTimeDoc = "time value(mini seconds)";
constexpr const char* kReqDataDoc = "data pointer to the request data source";
constexpr const char* kReqSizeDoc = "size of the data source array(bytes number)";
constexpr const char* kRespDataDoc = "data pointer to save the response data";
constexpr const char* kRespSizeDoc = "in: size of the response array; out: bytes received";
constexpr const char* kAddrDoc = "start address of the memory";
constexpr const char* kMemSizeDoc = "size of the memory(bytes number)";

// Shared signatures are reused by functions of the same shape, so editing one changes every row
// that points at it, and their parameter descriptions must still match its count.
constexpr const char* kTimingSig = "s32 ADiagModuleIndex, s32 ATimeMs";
constexpr const char* kSendSig = "s32 ADiagModuleIndex, pu8 AReqDataArray, s32 AReqDataSize";
constexpr const char* kRequestSig =
    "s32 ADiagModuleIndex, pu8 AReqDataArray, s32 AReqDataSize, pu8 AResponseDataArray, ps32 "
    "AResponseDataSize";
constexpr const char* kMemorySig = "s32 ADiagModuleIndex, u32 AMemAddr, u32 AMemSize";
constexpr const char* kRequestDesc = "tp layer: send data payload and receive the response";

const std::vector<TScriptFunction>& ScriptFunctions() {
  // Built once on first call, with thread-safe static initialisation; row order is the order of
  // announcement and of documentation.
  static const std::vector<TScriptFunction> table{
      {"lomdiag_can_create",
       CodeAddress(&lomdiag_can_create),
       "ps32 pDiagModuleIndex,u32 AChnIndex,u8 ASupportFDCAN,u8 AMaxDLC,u32 ARequestID, bool "
       "ARequestIDIsStd, u32 AResponseID, bool AResponseIDIsStd, u32 AFunctionID, bool "
       "AFunctionIDIsStd",
       "create uds diagnostic module",
       "Create CAN UDS Diagnostic Module",
       "int udsHandle = -1;\n"
       "if(Fennick.lomdiag_can_create(&udsHandle,CH1,1,8,0x001,1,0x002,1,1,1) == 0x00)\n"
       "{\n"
       "  printf(\"Create Diagnostic Success, module handle = %d\",udsHandle);\n"
       "}",
       {"int pointer to save the uds module, which is used by all diagnostic apis as handle",
        "CAN Tool Channel in Lomhost", "Whether support FDCAN mode",
        "maximal data length of the canfd frame", "physical request id",
        "true: standard request id; false: extended request id", "response id",
        "true: standard response id; false: extended response id", "functional request id",
        "true: standard functional id; false: extended functional id"}},
      {"lomdiag_can_delete",
       CodeAddress(&lomdiag_can_delete),
       "s32 ADiagModuleIndex",
       "delete uds diagnostic module",
       "Delete the appointted uds module",
       "if(Fennick.lomdiag_can_delete(udsHandle) == 0x00)\n"
       "{\n"
       "  printf(\"Delete Diagnostic Module Success\");\n"
       "}",
       {kHandleDoc}},
      {"lomdiag_can_delete_all",
       CodeAddress(&lomdiag_can_delete_all),
       "",
       "delete all uds diagnostic modules",
       "Delete all uds modules",
       "if(Fennick.lomdiag_can_delete_all() == 0x00)\n"
       "{\n"
       "  printf(\"Delete All Diagnostic Modules Success\");\n"
       "}",
       {}},
      {"lomdiag_set_p2_timeout",
       CodeAddress(&lomdiag_set_p2_timeout),
       kTimingSig,
       "set p2 timeout value",
       "Set P2 Timeout Value",
       "if(Fennick.lomdiag_set_p2_timeout(udsHandle,150) == 0x00)\n"
       "{\n"
       "  printf(\"Set P2 Timeout Success\");\n"
       "}",
       {kHandleDoc, kTimeDoc}},
      {"lomdiag_set_p2_extended",
       CodeAddress(&lomdiag_set_p2_extended),
       kTimingSig,
       "set p2 extended value",
       "Set P2 Extended Value",
       "if(Fennick.lomdiag_set_p2_extended(udsHandle,5000) == 0x00)\n"
       "{\n"
       "  printf(\"Set P2 Extended Success\");\n"
       "}",
       {kHandleDoc, kTimeDoc}},
      {"lomdiag_set_s3_servertime",
       CodeAddress(&lomdiag_set_s3_servertime),
       kTimingSig,
       "set s3 server time",
       "Set S3 Server Time Value",
       "if(Fennick.lomdiag_set_s3_servertime(udsHandle,5000) == 0x00)\n"
       "{\n"
       "  printf(\"Set S3 Server Time Success\");\n"
       "}",
       {kHandleDoc, kTimeDoc}},
      {"lomdiag_set_s3_clienttime",
       CodeAddress(&lomdiag_set_s3_clienttime),
       kTimingSig,
       "set s3 client time",
       "Set S3 Client Time Value",
       "if(Fennick.lomdiag_set_s3_clienttime(udsHandle,2000) == 0x00)\n"
       "{\n"
       "  printf(\"Set S3 Client Time Success\");\n"
       "}",
       {kHandleDoc, kTimeDoc}},
      {"lomtp_can_send_functional",
       CodeAddress(&lomtp_can_send_functional),
       kSendSig,
       "tp layer: send data payload with functional id",
       "tp layer: send data payload with functional id",
       "u8 req[2] = {0x3E,0x80};\n"
       "if(Fennick.lomtp_can_send_functional(udsHandle,req,2) == 0x00)\n"
       "{\n"
       "  printf(\"Send Functional Request Success\");\n"
       "}",
       {kHandleDoc, kReqDataDoc, kReqSizeDoc}},
      {"lomtp_can_send_request",
       CodeAddress(&lomtp_can_send_request),
       kSendSig,
       "tp layer: send data payload with request id",
       "tp layer: send data payload with reqiest id",
       "u8 req[2] = {0x10,0x03};\n"
       "if(Fennick.lomtp_can_send_request(udsHandle,req,2) == 0x00)\n"
       "{\n"
       "  printf(\"Send Request Success\");\n"
       "}",
       {kHandleDoc, kReqDataDoc, kReqSizeDoc}},
      {"lomtp_can_request_and_get_response",
       CodeAddress(&lomtp_can_request_and_get_response),
       kRequestSig,
       kRequestDesc,
       kRequestDesc,
       "u8 req[3] = {0x22,0xF1,0x90};\n"
       "u8 resp[4095];\n"
       "s32 respSize = 4095;\n"
       "if(Fennick.lomtp_can_request_and_get_response(udsHandle,req,3,resp,&respSize) == 0x00)\n"
       "{\n"
       "  printf(\"Response Received, %d bytes\",respSize);\n"
       "}",
       {kHandleDoc, kReqDataDoc, kReqSizeDoc, kRespDataDoc, kRespSizeDoc}},
      {"lomtp_can_request_and_get_response_functional",
       CodeAddress(&lomtp_can_request_and_get_response_functional),
       kRequestSig,
       kRequestDesc,
       kRequestDesc,
       "u8 req[2] = {0x10,0x01};\n"
       "u8 resp[4095];\n"
       "s32 respSize = 4095;\n"
       "if(Fennick.lomtp_can_request_and_get_response_functional(udsHandle,req,2,resp,&respSize) "
       "== 0x00)\n"
       "{\n"
       "  printf(\"Functional Response Received, %d bytes\",respSize);\n"
       "}",
       {kHandleDoc, kReqDataDoc, kReqSizeDoc, kRespDataDoc, kRespSizeDoc}},
      {"lomdiag_can_session_control",
       CodeAddress(&lomdiag_can_session_control),
       "s32 ADiagModuleIndex, u8 ASubSession",
       "set the session value",
       "set the session value",
       "if(Fennick.lomdiag_can_session_control(udsHandle,0x03) == 0x00)\n"
       "{\n"
       "  printf(\"Enter Extended Session Success\");\n"
       "}",
       {kHandleDoc, "session value, e.g. 1 default, 2 programming, 3 extended"}},
      {"lomdiag_can_communication_control",
       CodeAddress(&lomdiag_can_communication_control),
       "s32 ADiagModuleIndex, u8 AControlType",
       "set communication type",
       "set the communication control type",
       "if(Fennick.lomdiag_can_communication_control(udsHandle,0x03) == 0x00)\n"
       "{\n"
       "  printf(\"Communication Control Success\");\n"
       "}",
       {kHandleDoc, "communication control type"}},
      {"lomdiag_can_routine_control",
       CodeAddress(&lomdiag_can_routine_control),
       "s32 ADiagModuleIndex, u8 ARoutineControlType, u16 ARoutintID",
       "routine control",
       "set the routine type value",
       "if(Fennick.lomdiag_can_routine_control(udsHandle,0x01,0xFF00) == 0x00)\n"
       "{\n"
       "  printf(\"Routine Control Success\");\n"
       "}",
       {kHandleDoc, "routine control type: 1 start, 2 stop, 3 request results",
        "routine identifier"}},
      {"lomdiag_can_security_access_request_seed",
       CodeAddress(&lomdiag_can_security_access_request_seed),
       "s32 ADiagModuleIndex, s32 ALevel, pu8 ARecSeed, ps32 ARecSeedSize",
       "require seed value",
       "require the seed from the dut",
       "u8 seed[64];\n"
       "s32 seedSize = 64;\n"
       "if(Fennick.lomdiag_can_security_access_request_seed(udsHandle,0x01,seed,&seedSize) == "
       "0x00)\n"
       "{\n"
       "  printf(\"Request Seed Success, seed size = %d\",seedSize);\n"
       "}",
       {kHandleDoc, "security level of the seed request", "data pointer to save the seed",
        "in: size of the seed array; out: seed length"}},
      {"lomdiag_can_security_access_send_key",
       CodeAddress(&lomdiag_can_security_access_send_key),
       "s32 ADiagModuleIndex, s32 ALevel, pu8 AKeyValue, s32 AKeySize",
       "send key value to the dut",
       "send the key to the dut",
       "u8 key[4] = {0x11,0x22,0x33,0x44};\n"
       "if(Fennick.lomdiag_can_security_access_send_key(udsHandle,0x02,key,4) == 0x00)\n"
       "{\n"
       "  printf(\"Send Key Success\");\n"
       "}",
       {kHandleDoc, "security level of the key", "data pointer to the key",
        "size of the key(bytes number)"}},
      {"lomdiag_can_request_download",
       CodeAddress(&lomdiag_can_request_download),
       kMemorySig,
       "request download data package",
       "require to download data package",
       "if(Fennick.lomdiag_can_request_download(udsHandle,0x00010000,0x1000) == 0x00)\n"
       "{\n"
       "  printf(\"Request Download Success\");\n"
       "}",
       {kHandleDoc, kAddrDoc, kMemSizeDoc}},
      {"lomdiag_can_request_upload",
       CodeAddress(&lomdiag_can_request_upload),
       kMemorySig,
       "request upload data package",
       "require to upload data package",
       "if(Fennick.lomdiag_can_request_upload(udsHandle,0x00010000,0x1000) == 0x00)\n"
       "{\n"
       "  printf(\"Request Upload Success\");\n"
       "}",
       {kHandleDoc, kAddrDoc, kMemSizeDoc}},
      {"lomdiag_can_transfer_data",
       CodeAddress(&lomdiag_can_transfer_data),
       "s32 ADiagModuleIndex, pu8 ASourceData, s32 ADataSize, s32 AReqCase",
       "transfer data package",
       "start transfer data package",
       "u8 data[1024];\n"
       "if(Fennick.lomdiag_can_transfer_data(udsHandle,data,1024,0) == 0x00)\n"
       "{\n"
       "  printf(\"Transfer Data Success\");\n"
       "}",
       {kHandleDoc, "data pointer to the data to transfer", "size of the data(bytes number)",
        "req case"}},
      {"lomdiag_can_request_transfer_exit",
       CodeAddress(&lomdiag_can_request_transfer_exit),
       "s32 ADiagModuleIndex",
       "request stop and exit data transfer",
       "require to stop and exit the data transfer",
       "if(Fennick.lomdiag_can_request_transfer_exit(udsHandle) == 0x00)\n"
       "{\n"
       "  printf(\"Request Transfer Exit Success\");\n"
       "}",
       {kHandleDoc}},
      {"lomdiag_can_write_data_by_identifier",
       CodeAddress(&lomdiag_can_write_data_by_identifier),
       "s32 ADiagModuleIndex, u16 ADataIdentifier, pu8 AWriteData, s32 AWriteDataSize",
       "write data by identifier",
       "write data by identifier",
       "u8 data[4] = {0x01,0x02,0x03,0x04};\n"
       "if(Fennick.lomdiag_can_write_data_by_identifier(udsHandle,0x0100,data,4) == 0x00)\n"
       "{\n"
       "  printf(\"Write Data Success\");\n"
       "}",
       {kHandleDoc, "data identifier", "data pointer to the data to write",
        "size of the data(bytes number)"}},
      {"lomdiag_can_read_data_by_identifier",
       CodeAddress(&lomdiag_can_read_data_by_identifier),
       "s32 ADiagModuleIndex, u16 ADataIdentifier, pu8 AReturnArray, ps32 AReturnArraySize",
       "read data by identifier",
       "read data by identifier",
       "u8 vin[64];\n"
       "s32 vinSize = 64;\n"
       "if(Fennick.lomdiag_can_read_data_by_identifier(udsHandle,0xF190,vin,&vinSize) == 0x00)\n"
       "{\n"
       "  printf(\"Read VIN Success, %d bytes\",vinSize);\n"
       "}",
       {kHandleDoc, "data identifier", "data pointer to save the data read",
        "in: size of the array; out: bytes read"}},
      {"lomdiag_set_is_valid",
       CodeAddress(&lomdiag_set_is_valid),
       "s32 ADiagModuleIndex, bool AIsValid",
       "enable/disable diagnostic module",
       "enable/disable diagnostic module",
       "if(Fennick.lomdiag_set_is_valid(udsHandle,1) == 0x00)\n"
       "{\n"
       "  printf(\"Diagnostic Module Enabled\");\n"
       "}",
       {kHandleDoc, "true: enable the module; false: disable it"}},
      {"lomdiag_set_fdmode",
       CodeAddress(&lomdiag_set_fdmode),
       "s32 ADiagModuleIndex, bool AFDMode, bool ASupportBRS, s32 AMaxDLC",
       "set parameters of CANFD, include isFDMode, enableBrs, max data length etc",
       "enable/disable brs mode of canfd",
       "if(Fennick.lomdiag_set_fdmode(udsHandle,1,1,15) == 0x00)\n"
       "{\n"
       "  printf(\"Set CANFD Mode Success\");\n"
       "}",
       {kHandleDoc, "true: fd mode; false: classic can mode",
        "true: bit rate switch on; false: off", "dlc of fdcan, includes: 8,9,10,11,12,13,14,15"}},
  };
  return table;
}

// One parameter parsed from a signature: FType is everything before the last blank, FName is the
// word after it.
struct TParameter {
  std::string FType;
  std::string FName;
};

// Strips only blanks and tabs; all-blank text gives empty. For "  u32 A " first is 2 and the last
// non-blank is 6, so the length is 5 and the result is "u32 A".
std::string Trim(const std::string& AText) {
  const size_t first = AText.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return AText.substr(first, AText.find_last_not_of(" \t") - first + 1);
}

// "ps32 pIndex,u32 AChn" -> {ps32, pIndex}, {u32, AChn}; an empty text has none.
std::vector<TParameter> ParseSignature(const std::string& ASignature) {
  std::vector<TParameter> result;
  size_t start = 0;
  // Using <= lets the text after the last comma be handled. For "ps32 pIndex,u32 AChn" (20 chars)
  // the first comma is at 11; the second pass finds none, takes "u32 AChn", and start becomes 21,
  // which ends the loop. For empty text the single pass finds an empty item and adds nothing.
  while (start <= ASignature.size()) {
    size_t comma = ASignature.find(',', start);
    if (comma == std::string::npos) comma = ASignature.size();
    const std::string item = Trim(ASignature.substr(start, comma - start));
    // Empty items, such as those between two adjacent commas, are skipped rather than producing an
    // unnamed parameter.
    if (!item.empty()) {
      // Splitting at the last blank keeps multi-word types such as "unsigned int x" whole; an item
      // with no blank becomes a type with an empty name.
      const size_t blank = item.find_last_of(" \t");
      if (blank == std::string::npos) {
        result.push_back({item, ""});
      } else {
        result.push_back({Trim(item.substr(0, blank)), item.substr(blank + 1)});
      }
    }
    start = comma + 1;
  }
  return result;
}

// Each function goes in under the group "on_custom_callback" with its address; the first refusal
// returns -1, and 0 means every row was accepted.
int32_t RegisterScriptFunctions(void* AObj, TLomRegisterAbility ARegister) {
  for (const TScriptFunction& f : ScriptFunctions()) {
    if (!ARegister(AObj, "on_custom_callback", f.FName, f.FSignature, f.FAddress, f.FDescription)) {
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Package description

std::string OwnModulePath() {
  // dladdr on a function of this module gives the file of the shared object holding it, which is
  // the package file and not the host executable; empty if the lookup fails.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetLomPluginInfo), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
  return {};
}

// FFileVersion is kept as a member so the c_str pointer stored in FInfo.FFileVersion stays valid
// as long as the description, which is a static in GetLomPluginInfo.
struct TPluginDescription {
  std::string FFileVersion;
  TLomPluginInfo FInfo{};

  // The version is FENNICK_FILE_VERSION when this module's own path names an existing regular
  // file, and empty otherwise.
  TPluginDescription() : FFileVersion(GetVersionString(OwnModulePath())) {
    FInfo.FKind = LOM_PLUGIN_KIND_PACKAGE;
    FInfo.FName = "Diagnostics";
    FInfo.FDescription = "UDS Diagnostics Module";
    FInfo.FVersion = "2021.5.1";
    FInfo.FFileVersion = FFileVersion.c_str();
    // The last field of each form record is always 0; all four descriptive strings are string
    // literals, so the pointers never dangle.
    for (size_t i = 0; i < kForms.size(); ++i) {
      FInfo.FForms[i] = {kForms[i].FClassName, kForms[i].FCategory, kPackageFile,
                         kForms[i].FCaption, 0};
    }
    FInfo.FReserved = 0;
    FInfo.FReservedText = "";
    // The host reaches RegisterForms and UnregisterForms only through these pointers.
    FInfo.FRegisterForms = &RegisterForms;
    FInfo.FUnregisterForms = &UnregisterForms;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Host API wrappers

int32_t TLomAppAPI::Log(const std::string& AText, int32_t ALevel) {
  // The c_str pointer is valid only while this call runs, because AText belongs to the caller.
  return CallHost(g_lomApp, &TLomApp::FLog, AText.c_str(), ALevel);
}

int32_t TLomAppAPI::GetTimeUs(int64_t* ATimeUs) {
  return CallHost(g_lomApp, &TLomApp::FGetTimeUs, ATimeUs);
}

int32_t TLomCOMAPI::TransmitCANAsync(const TLIBCAN& AMsg) {
  // The host receives the address of the caller's frame.
  return CallHost(g_lomCOM, &TLomCOM::FTransmitCANAsync, &AMsg);
}

int32_t TLomCOMAPI::TransmitCANFDAsync(const TLIBCANFD& AMsg) {
  return CallHost(g_lomCOM, &TLomCOM::FTransmitCANFDAsync, &AMsg);
}

int32_t TLomTestAPI::Log(const std::string& AText, int32_t ALevel) {
  return CallHost(g_lomTest, &TLomTest::FLog, AText.c_str(), ALevel);
}

// Fixed levels for the application log: LVL_INFO here and LVL_ERROR in LogError.
int32_t LogInfo(const std::string& AText) {
  return TLomAppAPI::Log(AText, LVL_INFO);
}

int32_t LogError(const std::string& AText) {
  return TLomAppAPI::Log(AText, LVL_ERROR);
}

std::string GetVersionString(const std::string& AFileName) {
  struct stat st {};
  // Only existence and file type are checked, not contents: "" or a directory gives empty, and any
  // regular file gives FENNICK_FILE_VERSION.
  if (AFileName.empty() || stat(AFileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return FENNICK_FILE_VERSION;
}

// ---------------------------------------------------------------------------
// Entry points

extern "C" {

const TLomPluginInfo* GetLomPluginInfo(void) {
  // Constructed on the first call with thread-safe static initialisation; the returned pointer
  // stays valid for the life of the module.
  static const TPluginDescription description;
  return &description.FInfo;
}

// Only a null configuration returns -1; an exception from copying or from the start hook is
// written to stderr, and the result is still 0.
int32_t LOMPLUGIN_STDCALL initialize_miniprogram(const TLomhostConfiguration* AConf) {
  try {
    if (AConf == nullptr) {
      std::fprintf(stderr, "Error in mp initialization: no configuration block\n");
      return -1;
    }
    // The offsets are byte offsets into the host's block, so the block must hold at least offset
    // plus size bytes for each record; the lock keeps CallHost from reading a record halfway
    // through the copy.
    const auto* block = reinterpret_cast<const uint8_t*>(AConf);
    {
      std::lock_guard<std::mutex> lock(g_recordLock);
      std::memcpy(&g_lomApp, block + LOM_APP_RECORD_OFFSET, LOM_APP_RECORD_SIZE);
      std::memcpy(&g_lomCOM, block + LOM_COM_RECORD_OFFSET, LOM_COM_RECORD_SIZE);
      std::memcpy(&g_lomTest, block + LOM_TEST_RECORD_OFFSET, LOM_TEST_RECORD_SIZE);
    }
    if (Hooks().FStart != nullptr) {
      Hooks().FStart();
      // Because this follows FStart, a start hook that throws leaves the flag false, and
      // finalize_miniprogram then skips the finalize hook.
      g_started.store(true);
    }
  } catch (...) {
    ReportException("Error in mp initialization: ");
  }
  return 0;
}

int32_t finalize_miniprogram(void) {
  try {
    // exchange reads the flag and clears it in one step, so repeated or concurrent finalize calls
    // run the finalize hook at most once per successful start.
    if (Hooks().FFinalize != nullptr && g_started.exchange(false)) Hooks().FFinalize();
  } catch (...) {
    ReportException("Error in mp finalization: ");
  }
  return 0;
}

int32_t retrieve_mp_abilities(void* AObj, TLomRegisterAbility ARegister) {
  // Checked before the try block: with no callback nothing can be announced.
  if (ARegister == nullptr) return -1;
  try {
    struct TAbility {
      const char* FGroup;
      const char* FKind;
      const char* FName;
      intptr_t FValue;
    };
    // The struct_size rows report the sizes this package was built with. All six TMPVar kinds
    // report the same LOM_STRUCT_SIZE_MPVAR. The step row carries the step hook's address.
    const TAbility abilities[] = {
        {"check_mp_internal", "version", LOM_MP_INTERFACE_VERSION, 0},
        {"check_mp_internal", "struct_size", "struct_size_app", LOM_CONFIGURATION_SIZE},
        {"check_mp_internal", "struct_size", "struct_size_tcan", LOM_STRUCT_SIZE_TCAN},
        {"check_mp_internal", "struct_size", "struct_size_tcanfd", LOM_STRUCT_SIZE_TCANFD},
        {"check_mp_internal", "struct_size", "struct_size_tlin", LOM_STRUCT_SIZE_TLIN},
        {"check_mp_internal", "struct_size", "struct_size_TMPVarInt", LOM_STRUCT_SIZE_MPVAR},
        {"check_mp_internal", "struct_size", "struct_size_TMPVarDouble", LOM_STRUCT_SIZE_MPVAR},
        {"check_mp_internal", "struct_size", "struct_size_TMPVarString", LOM_STRUCT_SIZE_MPVAR},
        {"check_mp_internal", "struct_size", "struct_size_TMPVarCAN", LOM_STRUCT_SIZE_MPVAR},
        {"check_mp_internal", "struct_size", "struct_size_TMPVarCANFD", LOM_STRUCT_SIZE_MPVAR},
        {"check_mp_internal", "struct_size", "struct_size_TMPVarLIN", LOM_STRUCT_SIZE_MPVAR},
        {"check_mp_internal", "struct_size", "struct_size_TLIBLomMapping",
         LOM_STRUCT_SIZE_LOM_MAPPING},
        {"check_mp_internal", "struct_size", "struct_size_TLIBSystemVarDef",
         LOM_STRUCT_SIZE_SYSTEM_VAR_DEF},
        {"step_function", "step", "5", CodeAddress(Hooks().FStep)},
    };
    // The first refusal returns -1 before the script functions are announced; otherwise the result
    // is that of RegisterScriptFunctions.
    for (const TAbility& a : abilities) {
      if (!ARegister(AObj, a.FGroup, a.FKind, a.FName, a.FValue, "")) return -1;
    }
    return Hooks().FAbilities != nullptr ? Hooks().FAbilities(AObj, ARegister) : 0;
  } catch (...) {
    ReportException("Error in mp abilities retrieve: ");
    return -1;
  }
}

void write_api_document(void* AObj, TLomAddFunctionDoc AAddFunction,
                        TLomAddParameterDoc AAddParameter) {
  // Both callbacks are needed; if either is null, nothing is written.
  if (AAddFunction == nullptr || AAddParameter == nullptr) return;
  try {
    for (const TScriptFunction& f : ScriptFunctions()) {
      // The parameter count comes from parsing the signature, not from FParaDescriptions;
      // lomdiag_can_delete_all's empty signature gives 0, so its function entry is written with no
      // parameter entries.
      const std::vector<TParameter> params = ParseSignature(f.FSignature);
      AAddFunction(AObj, f.FName, kPackageName, f.FDocDescription, f.FExample,
                   static_cast<int32_t>(params.size()));
      for (size_t i = 0; i < params.size(); ++i) {
        // A row with fewer descriptions than parsed parameters gets empty text for the rest
        // instead of reading past the vector.
        const char* doc = i < f.FParaDescriptions.size() ? f.FParaDescriptions[i] : "";
        AAddParameter(AObj, static_cast<int32_t>(i), f.FName, params[i].FName.c_str(), 1,
                      params[i].FType.c_str(), doc);
      }
    }
  } catch (...) {
    ReportException("Error in mp api document: ");
  }
}

}  // extern "C"
