/*
 * Keeps a module's automatic diagnostic flows in one XML file, "LomDiagnosticFlow.xml" in the
 * module directory. Its LomFlashProject root holds the transport block and, under Configuration,
 * one element per named flow. TAutoUDSFlow reads a flow element into a list of TUDSStepModule
 * steps and writes them back. Each step stores head fields, the command record of its execute
 * type, an optional service copy and tail fields. Steps that select a configured service refer to
 * it by type index and GUID, and SyncFromConfig copies its request, seed/key or download data
 * again.
 */
#include "flows/AutoUDSFlow.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>

#include "flows/FlowXml.h"
#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "host/SystemVar.h"
#include "security/SeedKeyLibrary.h"
#include "services/UDSDataManage.h"

using namespace flowxml;
namespace fs = std::filesystem;

namespace {

// Indexed by command type, with ENUM_CMD_NUMBER entries. The null slot is the type that has no
// command element of its own; LoadData then expects none.
const char* const kCmdElements[ENUM_CMD_NUMBER] = {
    "TSingleCMD0", nullptr, "TSeedAndKeyCMD0", "TTesterPresentCMD0", "TDownloadCMD0",
    "TRoutineControlCMD0"};

// Example: step 3 is stored in element "TUDSStepModule3".
std::string StepElementName(int32_t AIndex) { return "TUDSStepModule" + std::to_string(AIndex); }

// Writes a run state into a "_Result" variable: 0 idle, 1 running, 2 success, 3 failed.
void WriteResultVar(int32_t AModuleIndex, const std::string& AName, ENUM_RESULT AState) {
  const char* text = nullptr;
  switch (AState) {
    case ENUM_IDLE: text = "0"; break;
    case ENUM_PREPARE: text = "1"; break;
    case ENUM_SUCCESS: text = "2"; break;
    case ENUM_FAILED: text = "3"; break;
    // Any other state writes nothing.
    default: return;
  }
  // Without a host or a variable manager nothing is written. The variable is looked up, and an
  // absent one is left absent.
  if (LomHost() == nullptr || LomHost()->SystemVarManager() == nullptr) return;
  if (auto var = InternalGetSystemVar(AName, FCategoryName(AModuleIndex), false)) {
    var->SetValueText(text, nullptr);
  }
}

// Service code that steps never copy; see UpdateServiceParameter and LoadData.
constexpr int32_t kSecurityAccessSid = 0x27;

// Uppercase hex without padding, used in error texts.
std::string HexCode(int64_t ACode) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%llX", static_cast<unsigned long long>(ACode));
  return buf;
}

// Strips blanks, tabs, CR and LF at both ends; all-blank text gives "".
std::string Trim(const std::string& AText) {
  const auto b = AText.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return AText.substr(b, AText.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Public entry to the same result-variable write the steps use.
void WriteFlowResultVar(int32_t AModuleIndex, const std::string& AName, ENUM_RESULT AState) {
  WriteResultVar(AModuleIndex, AName, AState);
}

// ---- TUDSStepModule ----

void TUDSStepModule::IniData(int32_t AStepIndex, int32_t AModuleIndex, int32_t ACmdType) {
  // IniData replaces the lock, so it must not run while getExeState or setExeState may hold it.
  serviceLock = std::make_unique<std::mutex>();
  serviceExeState = ENUM_IDLE;
  udsTypeIndex = -1;
  serviceParaGUID.clear();
  serviceParameter.reset();
  FModuleIndex = AModuleIndex;
  FEnabled = true;
  FStepName = "Service" + std::to_string(AStepIndex);
  // An out-of-range type, for example -1 or ENUM_CMD_NUMBER, becomes a single command.
  FUICmdType = (ACmdType >= 0 && ACmdType < ENUM_CMD_NUMBER) ? static_cast<ECMDType>(ACmdType)
                                                             : ENUM_CMD_SINGLE;
  // The execute type starts equal to the UI type; the Sync functions change it later.
  FExecuteCMDType = FUICmdType;
  FSingleCommandPara = TSingleCMD();
  FSeedKeyPara.IniData();
  FDownloadDataPara.iniData(AModuleIndex);
  FTesterPresent = TTesterPresentCMD();
  FRoutineControl = TRoutineControlCMD();
  FIDAddressType = ADDR_PHYSIC;
  FDelayTimeMs = 50;
  FMaxRetryTimes = 0;
  FRealErrorTimes = 0;
  FComment = "Comment";
  FFailHandleId = 0;
  FLIN_UserPara = false;
  FLIN_RequestInterval = 30;
  FLIN_ResponseInterval = 30;
  FLIN_ResponseRetryTimes = 2;
  FSystemVarName.clear();
}

void TUDSStepModule::FreeData() {
  FDownloadDataPara.FreeData();
  // The copy's variables, if any, are those of the configured service: they stay.
  serviceParameter.reset();
}

void TUDSStepModule::UpdateServiceParameter(const TServiceCom* AService) {
  // Any earlier copy goes first, so a null service leaves the step without a copy or a reference.
  serviceParameter.reset();
  if (AService == nullptr) {
    udsTypeIndex = -1;
    serviceParaGUID.clear();
    return;
  }
  udsTypeIndex = AService->GetUDSTypeIndex();
  serviceParaGUID = AService->GetGUID();
  const int32_t code = AService->GetServiceCode();
  // A database-bodied service borrows its request and responses from the
  // loaded database, which a reload or another variant frees; the step keeps
  // only its type index and GUID and finds it again in the configuration.
  if (code != kSecurityAccessSid && code < 256 && AService->FBasicService) {
    serviceParameter = std::make_unique<TServiceCom>();
    serviceParameter->CopyFrom(*AService);
  }
}

TServiceCom* FindConfiguredService(int32_t AModuleIndex, int32_t AUDSTypeIndex,
                                   const std::string& AGUID) {
  TUDSDataManage* manager = GetUDSDataModule(AModuleIndex);
  // An empty GUID matches nothing.
  if (manager == nullptr || AGUID.empty()) return nullptr;
  const auto& types = manager->AllServices();
  // The type index must address one of the manager's service types.
  if (AUDSTypeIndex < 0 || AUDSTypeIndex >= static_cast<int32_t>(types.size())) return nullptr;
  for (const auto& service : types[static_cast<size_t>(AUDSTypeIndex)]->GetSubServiceList()) {
    if (service && service->GetGUID() == AGUID) return service.get();
  }
  return nullptr;
}

bool TUDSStepModule::SyncFromConfig() {
  // Only steps that select from configuration follow it; other steps report success unchanged.
  if (FUICmdType != ENUM_CMD_SELECT_FROM_CONFIG) return true;
  TServiceCom* service = FindConfiguredService(FModuleIndex, udsTypeIndex, serviceParaGUID);
  // A service that is no longer configured leaves the step's data as it was and still reports
  // success.
  if (service == nullptr) return true;
  TBasicServiceCom* basic = service->FBasicService.get();
  // False only when the service has no basic service.
  if (basic == nullptr) return false;
  switch (FExecuteCMDType) {
    case ENUM_CMD_SINGLE:
      SyncDataFromSingleCommand(service);
      break;
    case ENUM_CMD_SEED_AND_KEY: {
      TServiceCom* partner = basic->GetCoGetseedSubService();
      std::string dll;
      int32_t type = 0;
      int32_t function = 0;
      // Both a partner service and key-library information are needed; otherwise the seed/key
      // record keeps its values.
      if (partner != nullptr && GetGenKeyDllPath(FModuleIndex, dll, type, function)) {
        const bool isSeed = basic->FIsGetSeed();
        // The seed service always goes first and the key second, whichever of the pair this
        // service is.
        SyncDataFromSingleSeedKeyCommand(isSeed ? service : partner, isSeed ? partner : service,
                                         dll, function, type, false);
      }
      break;
    }
    case ENUM_CMD_DOWNLOAD_FILE:
      SyncDownloadDataFileCommand(service, basic->FDataFileIsChanged);
      // The changed flag is used once: it is cleared after this sync, so the next sync passes
      // false.
      basic->FDataFileIsChanged = false;
      break;
    default:
      break;
  }
  return true;
}

void TUDSStepModule::SyncDataFromSingleCommand(TServiceCom* AService) {
  FStepName = AService->GetServiceName();
  // The byte arrays hold the last built PDU: build them now.
  AService->GetUDSServicePDU(true, false);
  AService->GetUDSServicePDU(false, false);
  const std::vector<uint8_t> req = AService->GetReqByteArray();
  const std::vector<uint8_t> res = AService->GetResByteArray();
  const std::vector<uint8_t> mask = AService->GetResByteArrayMask();
  // The built request, response and mask are copied into the step's single-command record together
  // with whether a response is expected.
  FSingleCommandPara.UpdateData(req.data(), static_cast<int32_t>(req.size()), res.data(),
                                static_cast<int32_t>(res.size()), mask.data(),
                                static_cast<int32_t>(mask.size()), AService->GetHasResponse());
  FSingleCommandPara.FReqDataIsReady = true;
  FSingleCommandPara.FResDataIsReady = true;
  UpdateServiceParameter(AService);
  // The execute type becomes single whatever it was before, so SaveData then writes a TSingleCMD0
  // record.
  FExecuteCMDType = ENUM_CMD_SINGLE;
}

void TUDSStepModule::SyncDataFromSingleSeedKeyCommand(TServiceCom* ASeed, TServiceCom* AKey,
                                                      const std::string& ADllName,
                                                      int32_t AFunctionIndex, int32_t ADllType,
                                                      bool AKeep) {
  // With AKeep false the record is reset first; SyncFromConfig always passes false.
  if (!AKeep) FSeedKeyPara.IniData();
  TServiceCom* named = ASeed != nullptr ? ASeed : AKey;
  // Nothing happens when both services are null.
  if (named == nullptr) return;
  FStepName = named->GetServiceName();
  if (named->FBasicService) FSeedKeyPara.SetRealSeedLevel(named->FBasicService->FSeedKeyLevel());
  // The data after the service identifier and the level.
  auto dataOf = [](TServiceCom* AService) {
    AService->GetUDSServicePDU(true, false);
    const std::vector<uint8_t> req = AService->GetReqByteArray();
    // Example: request 27 01 AA BB gives {AA, BB}. A request shorter than 3 bytes gives no data.
    return req.size() < 3 ? std::vector<uint8_t>{}
                          : std::vector<uint8_t>(req.begin() + 2, req.end());
  };
  if (ASeed != nullptr) {
    FSeedKeyPara.FReqSeedArray = dataOf(ASeed);
    FSeedKeyPara.FIsConstReqSeed = true;
  }
  if (AKey != nullptr) {
    // A calculated key keeps the library, type and function and no fixed key bytes; otherwise the
    // key request bytes are fixed.
    if (AKey->FBasicService && AKey->FBasicService->FIsCalculateKey()) {
      FSeedKeyPara.FSeedAndKeyDllName = ADllName;
      FSeedKeyPara.FSeedAndKeyType = ADllType;
      FSeedKeyPara.FSeedAndKeyFunctionIndex = AFunctionIndex;
      FSeedKeyPara.FIsConstKeyValue = false;
    } else {
      FSeedKeyPara.FReqKeyArray = dataOf(AKey);
      FSeedKeyPara.FIsConstKeyValue = true;
    }
  }
  // Only the seed service is kept as the step's service; with a null seed the step drops its
  // reference.
  UpdateServiceParameter(ASeed);
  FExecuteCMDType = ENUM_CMD_SEED_AND_KEY;
}

void TUDSStepModule::SyncDownloadDataFileCommand(TServiceCom* AService, bool AChanged) {
  FStepName = AService->GetServiceName();
  FExecuteCMDType = ENUM_CMD_DOWNLOAD_FILE;
  // The download record is synced only when the service has a basic service; the execute type is
  // set either way.
  if (AService->FBasicService) FDownloadDataPara.SyncConfig(*AService->FBasicService, AChanged);
  UpdateServiceParameter(AService);
}

const TFieldTable<TUDSStepModule>& TUDSStepModule::HeadFields() {
  using R = TUDSStepModule;
  // Built once on first use. LoadData reads these fields with KeepValue, so missing attributes
  // leave IniData's values.
  static const TFieldTable<R> table({
      FieldBool("FEnabled", &R::FEnabled, true),
      FieldText("FStepName", &R::FStepName, ""),
      FieldInt("FUICmdType", &R::FUICmdType, ENUM_CMD_SINGLE, 0, ENUM_CMD_NUMBER - 1),
      FieldInt("FExecuteCMDType", &R::FExecuteCMDType, ENUM_CMD_SINGLE, 0, ENUM_CMD_NUMBER - 1),
      FieldInt("udsTypeIndex", &R::udsTypeIndex, -1),
      FieldText("serviceParaGUID", &R::serviceParaGUID, ""),
      FieldText("FSystemVarName", &R::FSystemVarName, ""),
  });
  return table;
}

const TFieldTable<TUDSStepModule>& TUDSStepModule::TailFields() {
  using R = TUDSStepModule;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Whether the element holds a service copy: written from the copy, read by LoadData.
  TField<R> hasCopy = FieldBool("HasServiceParameter", &R::FEnabled, false);
  hasCopy.FGetBool = [](const R& r) { return r.serviceParameter != nullptr; };
  hasCopy.FPutBool = [](R&, bool) {};
  // Static, so only the first call's hasCopy ends up in the table.
  static const TFieldTable<R> table({
      hasCopy,
      FieldInt("FIDAddressType", &R::FIDAddressType, ADDR_PHYSIC, ADDR_PHYSIC, ADDR_FUNCTIONAL),
      FieldInt("FDelayTimeMs", &R::FDelayTimeMs, 50, 0, kMax),
      FieldInt("FMaxRetryTimes", &R::FMaxRetryTimes, 0, 0, kMax),
      FieldInt("FRealErrorTimes", &R::FRealErrorTimes, 0),
      FieldText("FComment", &R::FComment, ""),
      FieldInt("FFailHandleId", &R::FFailHandleId, 0),
      FieldBool("FLIN_UserPara", &R::FLIN_UserPara, false),
      FieldInt("FLIN_RequestInterval", &R::FLIN_RequestInterval, 30),
      FieldInt("FLIN_ResponseInterval", &R::FLIN_ResponseInterval, 30),
      FieldInt("FLIN_ResponseRetryTimes", &R::FLIN_ResponseRetryTimes, 2),
  });
  return table;
}

void TUDSStepModule::SaveData(pugi::xml_document& ADoc, pugi::xml_node AParent,
                              int32_t AStepIndex) const {
  pugi::xml_node e = Child(AParent, StepElementName(AStepIndex).c_str());
  // Element layout: head attributes, command record, service copy, then tail attributes. LoadData
  // finds the same pieces by name.
  HeadFields().SaveXml(*this, e, kXmlFlagsCapital);
  switch (FExecuteCMDType) {
    case ENUM_CMD_SINGLE: SaveSingleCMD(FSingleCommandPara, e); break;
    case ENUM_CMD_SEED_AND_KEY: FSeedKeyPara.SaveData(e); break;
    case ENUM_CMD_TESETER_PRESENT: FTesterPresent.SaveData(e); break;
    case ENUM_CMD_DOWNLOAD_FILE: FDownloadDataPara.SaveData(ADoc, e); break;
    case ENUM_CMD_ROUTINECONTROL: FRoutineControl.SaveData(e); break;
    default: break;
  }
  // The service copy is written into the step's own element, where LoadData reads it back with the
  // same index.
  if (serviceParameter) serviceParameter->SaveData(e, AStepIndex);
  TailFields().SaveXml(*this, e, kXmlFlagsCapital);
}

void TUDSStepModule::LoadData(const pugi::xml_node& AParent, int32_t AStepIndex) {
  const pugi::xml_node e = AParent.child(StepElementName(AStepIndex).c_str());
  // A missing element, or one without attributes, leaves the step as IniData set it.
  if (!e || e.first_attribute().empty()) return;
  // Absent head attributes keep the step's values.
  LoadStepFields(HeadFields(), *this, e, TAbsentKey::KeepValue);
  // Only the command record of the step's own type may be there.
  const char* own = kCmdElements[FExecuteCMDType];
  // Example: a single-command step that holds a TDownloadCMD0 child is refused with
  // TFlowLoadError.
  for (const char* name : kCmdElements) {
    if (name != nullptr && name != own && e.child(name)) {
      throw TFlowLoadError(std::string("element ") + name + " does not belong to a step of type " +
                           std::to_string(FExecuteCMDType));
    }
  }
  if (own != nullptr) {
    const pugi::xml_node cmd = e.child(own);
    // A step whose type has a command element must have it.
    if (!cmd) throw TFlowLoadError(std::string("command element ") + own + " is missing");
    switch (FExecuteCMDType) {
      case ENUM_CMD_SINGLE: LoadSingleCMD(FSingleCommandPara, cmd); break;
      case ENUM_CMD_SEED_AND_KEY: FSeedKeyPara.LoadData(cmd); break;
      case ENUM_CMD_TESETER_PRESENT: FTesterPresent.LoadData(cmd); break;
      case ENUM_CMD_DOWNLOAD_FILE: FDownloadDataPara.LoadData(cmd); break;
      case ENUM_CMD_ROUTINECONTROL: FRoutineControl.LoadData(cmd); break;
      default: break;
    }
  }
  // Any earlier copy is dropped before the element decides whether there is one.
  serviceParameter.reset();
  if (GetBool(e, "HasServiceParameter", false)) {
    const std::string name = "TServiceParameter" + std::to_string(AStepIndex);
    const pugi::xml_node copy = e.child(name.c_str());
    if (!copy) throw TFlowLoadError("element " + name + " of the service copy is missing");
    const int64_t code = GetInt(copy, "FServiceCode", 0);
    // The same codes UpdateServiceParameter never copies are refused when read.
    if (code == kSecurityAccessSid || code >= 256) {
      // Such services are never copied into a step: the copy would own the data
      // file and variables of the configured service.
      throw TFlowLoadError("element " + name + ": a step keeps no copy of service 0x" +
                           HexCode(code));
    }
    auto service = std::make_unique<TServiceCom>();
    service->IniBasicServiceData(FModuleIndex, T_Motorola, nullptr, NewGUIDString());
    // The service reads its data from the step element itself, keyed by the step index.
    if (!service->LoadData(e, AStepIndex)) {
      throw TFlowLoadError("element " + name + " does not hold a valid service");
    }
    serviceParameter = std::move(service);
  }
  // Absent tail attributes take their defaults; the three named keys are passed to LoadStepFields
  // on their own.
  LoadStepFields(TailFields(), *this, e, TAbsentKey::UseDefault,
                 {"FDelayTimeMs", "FMaxRetryTimes", "FRealErrorTimes"});
}

ENUM_RESULT TUDSStepModule::getExeState() const {
  // The state is read under the step's lock.
  std::lock_guard<std::mutex> g(*serviceLock);
  return serviceExeState;
}

void TUDSStepModule::setExeState(ENUM_RESULT AState) {
  {
    std::lock_guard<std::mutex> g(*serviceLock);
    serviceExeState = AState;
  }
  // The result variable is written after the lock is released, and only when the step names a
  // system variable.
  if (!FSystemVarName.empty()) WriteResultVar(FModuleIndex, FResultNameString(), AState);
}

std::string TUDSStepModule::FGetStepName() const {
  // A tester-present step shows "Start" or "Stop" instead of its stored name.
  if (FUICmdType == ENUM_CMD_TESETER_PRESENT) {
    return vLang.GetLang(FTesterPresent.FIsStart ? "Start" : "Stop");
  }
  return FStepName;
}

std::string TUDSStepModule::FRequestString() const {
  switch (FUICmdType) {
    case ENUM_CMD_SINGLE: return FSingleCommandPara.GetReqDataString();
    case ENUM_CMD_SEED_AND_KEY:
      return vLang.GetLang("Seed Level") + ":" + std::to_string(FSeedKeyPara.GetRealSeedLevel()) +
             " " + vLang.GetLang("Key Level") + ":" + std::to_string(FSeedKeyPara.FRealKeyLevel());
    case ENUM_CMD_TESETER_PRESENT: return FTesterPresent.FIsStart ? FTesterPresent.dataString : "NC";
    case ENUM_CMD_DOWNLOAD_FILE: return FDownloadDataPara.GetHexFilePath();
    case ENUM_CMD_ROUTINECONTROL:
      return FRoutineControl.FCategoryName + "." + FRoutineControl.FVarName;
    // Other UI types are described by their execute type. Seed and key shows only the seed level
    // here.
    default:
      switch (FExecuteCMDType) {
        case ENUM_CMD_SINGLE: return FSingleCommandPara.GetReqDataString();
        case ENUM_CMD_SEED_AND_KEY:
          return vLang.GetLang("Seed Level") + ":" + std::to_string(FSeedKeyPara.GetRealSeedLevel());
        case ENUM_CMD_DOWNLOAD_FILE: return FDownloadDataPara.GetHexFilePath();
        default: return vLang.GetLang("Fixed");
      }
  }
}

std::string TUDSStepModule::FResponseString() const {
  switch (FUICmdType) {
    case ENUM_CMD_SINGLE:
      return FSingleCommandPara.FHasResponse
                 ? vLang.GetLang("Has Response") + ":" + FSingleCommandPara.GetResDataString()
                 : vLang.GetLang("No Response");
    // A selected single command shows its response bytes without the "Has Response" label, or
    // "NC".
    case ENUM_CMD_SELECT_FROM_CONFIG:
      if (FExecuteCMDType == ENUM_CMD_SINGLE) {
        return FSingleCommandPara.FHasResponse ? FSingleCommandPara.GetResDataString() : "NC";
      }
      return vLang.GetLang("Fixed");
    case ENUM_CMD_SEED_AND_KEY: return FSeedKeyPara.FSeedAndKeyDllName;
    case ENUM_CMD_TESETER_PRESENT: return "NC";
    default: return vLang.GetLang("Dynamic");
  }
}

std::string TUDSStepModule::FPropertyString(int32_t ABusType) const {
  // Example: 3 retries and FFailHandleId 0 give "[Retry:3][Stop]" in the current language. The LIN
  // part is added only for LIN with user parameters.
  std::string s = "[" + vLang.GetLang("Retry") + ":" + std::to_string(FMaxRetryTimes) + "][" +
                  vLang.GetLang(FFailHandleId == 0 ? "Stop" : "Continue") + "]";
  if (ABusType == BUS_LIN && FLIN_UserPara) {
    s += "[" + vLang.GetLang("LIN") + ":" + std::to_string(FLIN_RequestInterval) + "," +
         std::to_string(FLIN_ResponseInterval) + "," + std::to_string(FLIN_ResponseRetryTimes) +
         "]";
  }
  return s;
}

// ---- TAutoUDSFlow ----

std::string GetFlowFileName(int32_t AModuleIndex) {
  const std::string dir = GetDiagnosticConfigurationDirectory(AModuleIndex);
  // Without a module directory the name is empty, so the flow lives only in memory and SaveData
  // refuses.
  return dir.empty() ? std::string() : dir + "LomDiagnosticFlow.xml";
}

TAutoUDSFlow::TAutoUDSFlow(int32_t AModuleIndex)
    : TAutoUDSFlow(AModuleIndex, GetFlowFileName(AModuleIndex)) {}

TAutoUDSFlow::TAutoUDSFlow(int32_t AModuleIndex, const std::string& AFlowFile)
    : FFormIndex(AModuleIndex), FFileName(AFlowFile) {
  // The directory of the flow file with a trailing "/"; empty when the path has none.
  FBaseDirectory = fs::path(AFlowFile).parent_path().string();
  if (!FBaseDirectory.empty()) FBaseDirectory += "/";
  // Loading errors stay in FLastError; callers such as LoadTPConfiguration check it after
  // construction.
  ReLoadConfigFile();
}

TAutoUDSFlow::~TAutoUDSFlow() = default;

bool TAutoUDSFlow::ReLoadConfigFile() {
  FConfigFile.reset();
  FLastError.clear();
  std::error_code ec;
  // A missing file gets a fresh skeleton, which is saved at once when a name is known.
  if (!FFileName.empty() && fs::exists(FFileName, ec)) {
    const pugi::xml_parse_result r = FConfigFile.load_file(FFileName.c_str(), pugi::parse_default | pugi::parse_declaration);
    if (!r) {
      // Example: "…/LomDiagnosticFlow.xml: offset 120: <parser message>". The document is emptied,
      // so nothing half-read stays.
      FLastError = FFileName + ": offset " + std::to_string(r.offset) + ": " + r.description();
      FConfigFile.reset();
      return false;
    }
    // A well-formed file with another root element is refused as well.
    if (!FConfigFile.child("LomFlashProject")) {
      FLastError = FFileName + ": the root element is not LomFlashProject";
      FConfigFile.reset();
      return false;
    }
  } else {
    pugi::xml_node decl = FConfigFile.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    pugi::xml_node root = FConfigFile.append_child("LomFlashProject");
    root.append_child("CustomerInfo");
    root.append_child("TransportProtocol");
    root.append_child("Configuration");
    if (!FFileName.empty()) FConfigFile.save_file(FFileName.c_str(), "  ");
  }
  FCurrentFlowNodeName =
      GetStr(FConfigFile.child("LomFlashProject").child("Configuration"), "FCurrentFlowNodeName", "");
  // The current flow counts as not loaded until LoadFlow runs, so SyncFlowData leaves its element
  // alone while there are no steps.
  FUnloadedFlowNodeName = FCurrentFlowNodeName;
  return true;
}

pugi::xml_node TAutoUDSFlow::GetUDSFlowNode(const std::string& AName) {
  pugi::xml_node root = FConfigFile.child("LomFlashProject");
  pugi::xml_node conf = Child(root, "Configuration");
  for (pugi::xml_node n : conf.children()) {
    // The first element child with exactly this name is returned.
    if (n.type() == pugi::node_element && AName == n.name()) return n;
  }
  // An unknown name appends an empty element, so this lookup also creates flows. DeleteFlow and
  // FlowNames only look.
  return conf.append_child(AName.c_str());
}

bool TAutoUDSFlow::LoadFlow(const std::string& AName) {
  FCurrentFlowNodeName = AName;
  // From here an empty step list means an empty flow, which SyncFlowData will write.
  FUnloadedFlowNodeName.clear();
  FLastError.clear();
  DeleteAllSubSteps();
  const pugi::xml_node flow = GetUDSFlowNode(AName);
  int32_t stepNum = 0;
  try {
    const int64_t n = GetInt(flow, "stepNum", 0);
    // A negative count, or one above 100000, is refused before any step is built.
    if (n < 0 || n > 100000) throw TFlowLoadError("stepNum " + std::to_string(n) + " out of range");
    stepNum = static_cast<int32_t>(n);
    FEnableCyclicRun = GetBool(flow, "FEnableCyclicRun", false);
    // Errors of these reads are caught below like those of stepNum.
    FTargetCyclicCounter = static_cast<int32_t>(GetInt(flow, "FTargetCyclicCounter", 1));
  } catch (const TFlowLoadError& e) {
    FLastError = "flow " + AName + ": " + e.what();
    // The failure text goes to FLastError, and the flow stays marked as not loaded.
    FUnloadedFlowNodeName = AName;  // its element is not written back empty
    return false;
  }
  for (int32_t i = 0; i < stepNum; ++i) {
    auto step = std::make_unique<TUDSStepModule>();
    step->IniData(i, FFormIndex, ENUM_CMD_SINGLE);
    try {
      step->LoadData(flow, i);
      // The sync result is ignored; only an exception aborts the load.
      step->SyncFromConfig();
    } catch (const std::exception& e) {
      const pugi::xml_node el = flow.child(("TUDSStepModule" + std::to_string(i)).c_str());
      // The error names the step by the FStepName stored in its element, else by the default
      // "ServiceN".
      FLastError = "flow " + AName + ", step " + std::to_string(i) + " (" +
                   GetStr(el, "FStepName", step->FStepName) + "): " + e.what();
      // All or nothing: one failing step leaves the flow without steps.
      DeleteAllSubSteps();
      FUnloadedFlowNodeName = AName;  // its element is not written back empty
      return false;
    }
    FUDSSubSteps.push_back(std::move(step));
  }
  // A freshly loaded flow counts as unchanged.
  FIsChanged = false;
  return true;
}

void TAutoUDSFlow::SyncFlowData() {
  if (Trim(FCurrentFlowNodeName).empty()) return;
  // A flow that did not load, or was never loaded, has no steps and still carries its name here,
  // so its element is not overwritten with an empty flow.
  if (FUDSSubSteps.empty() && FCurrentFlowNodeName == FUnloadedFlowNodeName) return;
  pugi::xml_node flow = GetUDSFlowNode(FCurrentFlowNodeName);
  SetBool(flow, "FEnableCyclicRun", FEnableCyclicRun);
  SetInt(flow, "FTargetCyclicCounter", FTargetCyclicCounter);
  // stepNum matches the number of TUDSStepModuleN children rewritten below. All children are
  // removed first, so deleted steps leave no stale elements.
  SetInt(flow, "stepNum", FServiceCount());
  while (pugi::xml_node c = flow.first_child()) flow.remove_child(c);
  for (int32_t i = 0; i < FServiceCount(); ++i) FUDSSubSteps[i]->SaveData(FConfigFile, flow, i);
}

bool TAutoUDSFlow::SaveData() {
  pugi::xml_node conf = Child(FConfigFile.child("LomFlashProject"), "Configuration");
  // The current flow name is recorded even when there is no file; then the result is false.
  SetStr(conf, "FCurrentFlowNodeName", FCurrentFlowNodeName);
  if (FFileName.empty()) return false;
  // Written beside the file and renamed, so a failed write leaves the old file.
  const std::string tmp = FFileName + ".tmp";
  if (!FConfigFile.save_file(tmp.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) {
    FLastError = "cannot write " + tmp;
    return false;
  }
  std::error_code ec;
  // A rename error is reported in FLastError and the result is false.
  fs::rename(tmp, FFileName, ec);
  if (ec) {
    FLastError = "cannot replace " + FFileName + ": " + ec.message();
    return false;
  }
  return true;
}

void TAutoUDSFlow::SaveAndFree() {
  // The save result is ignored; steps and document are dropped either way. Step edits reach the
  // file only if SyncFlowData ran before.
  SaveData();
  DeleteAllSubSteps();
  FConfigFile.reset();
}

bool TAutoUDSFlow::DeleteFlow(const std::string& AName) {
  pugi::xml_node conf = FConfigFile.child("LomFlashProject").child("Configuration");
  for (pugi::xml_node n : conf.children()) {
    // Removes only the first element of that name and returns whether that worked. Loaded steps
    // and FCurrentFlowNodeName stay as they are.
    if (n.type() == pugi::node_element && AName == n.name()) return conf.remove_child(n);
  }
  return false;
}

void TAutoUDSFlow::RefreshFlow() {
  // Every step re-syncs, and the results are ignored.
  for (auto& step : FUDSSubSteps) step->SyncFromConfig();
}

bool TAutoUDSFlow::AddNewSubStep(std::unique_ptr<TUDSStepModule> AStep) {
  // The step is appended, so its index is the previous count.
  FUDSSubSteps.push_back(std::move(AStep));
  return true;
}

bool TAutoUDSFlow::DeleteSubStep(int32_t AIndex) {
  if (AIndex < 0 || AIndex >= FServiceCount()) return false;
  // Later steps move down one index, so their element names change at the next SyncFlowData.
  FUDSSubSteps[static_cast<size_t>(AIndex)]->FreeData();
  FUDSSubSteps.erase(FUDSSubSteps.begin() + AIndex);
  return true;
}

std::vector<std::string> TAutoUDSFlow::FlowNames() const {
  std::vector<std::string> out;
  // Every element child of Configuration, in document order; nothing is created.
  for (pugi::xml_node n : FConfigFile.child("LomFlashProject").child("Configuration").children()) {
    if (n.type() == pugi::node_element) out.emplace_back(n.name());
  }
  return out;
}

bool LoadTPConfiguration(int32_t AModuleIndex, TUDSParametor& ARecord) {
  // A new flow object reads the file as it is on disk; unsaved changes held by another
  // TAutoUDSFlow are not seen.
  TAutoUDSFlow flow(AModuleIndex);
  // A parse or root error of the file gives false.
  if (!flow.FLastError.empty()) return false;
  try {
    ARecord.LoadData(flow.FConfigFile.child("LomFlashProject").child("TransportProtocol"));
  } catch (const TFlowLoadError& e) {
    vLog(flow.FileName() + ": " + e.what(), LVL_ERROR);
    return false;
  }
  return true;
}

bool SaveTPConfiguration(int32_t AModuleIndex, const TUDSParametor& ARecord) {
  TAutoUDSFlow flow(AModuleIndex);
  if (!flow.FLastError.empty()) return false;
  // The whole document is saved with the flows as just read from disk, so only the transport block
  // changes.
  ARecord.SaveData(Child(flow.FConfigFile.child("LomFlashProject"), "TransportProtocol"));
  // The transport block is kept in the flow file itself, where it is read back.
  return flow.SaveData();
}
