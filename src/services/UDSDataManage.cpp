/*
 * Holds one diagnostic module's configuration and keeps it in step with the module's ini file. The
 * constructor builds one service-type object per catalogue row, sorts non-owning pointers to them
 * into category lists by service code, and makes a database object for a database module. LoadIni
 * follows one of two paths: a plain module rebuilds each type's sub-services from numbered
 * sections, while a database module opens its database (preferring its parsed cache) and reapplies
 * the saved variant. Transport and service parameters are read last on both paths, and SaveIni
 * writes the same keys back. The free functions at the end register the factory and the
 * variable-rename hook, and look services up by module index.
 */
#include "services/UDSDataManage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "flash/HexDataList.h"
#include "host/HostServices.h"
#include "host/IniFile.h"
#include "services/UDSServiceClasses.h"
#include "uds/ErrorComment.h"

namespace {

// Every section this class reads or writes starts with this prefix. LoadIni also compares section
// names with it, ignoring case, to tell a module file from some other file.
const char* const kPrefix = "TfrmDiagnostics_";
// The transport parameters and the service parameters share this one section, both when loading
// and when saving.
const char* const kTPSection = "TfrmDiagnostics_TP_Parameter";

// Service codes of the categories 0..5; codes of 256 and above form category 6.
const std::initializer_list<uint32_t> kCategoryCodes[EL_COMBINE_ROOT_NODE] = {
    {0x10, 0x11, 0x27, 0x28, 0x3E, 0x85, 0x87},
    {0x22, 0x23, 0x24, 0x2A, 0x2E, 0x3D, 0x01},
    {0x14, 0x19, 0x04},
    {0x2F},
    {0x31},
    {0x34, 0x35, 0x36, 0x37},
};

// Maps a service code to its category list. Codes of 256 and above give EL_COMBINE_ROOT_NODE.
// Other codes give the first table row that holds them, or -1 when no row does. For example, 0x31
// gives 4, while 0x2C gives -1, so the 0x2C type joins no category.
int32_t CategoryOf(uint32_t ACode) {
  if (ACode >= 256) return EL_COMBINE_ROOT_NODE;
  for (int32_t c = 0; c < EL_COMBINE_ROOT_NODE; ++c) {
    const auto& codes = kCategoryCodes[c];
    if (std::find(codes.begin(), codes.end(), ACode) != codes.end()) return c;
  }
  return -1;
}

// Bound of sub-services read per service type from a file.
constexpr int32_t kMaxSubServices = 4096;

}  // namespace

TUDSDataManage::TUDSDataManage(int32_t AIndex, TDiagModuleType AType, std::string AConfigFile)
    : FModuleIndex(AIndex), FType(AType), FFile(std::move(AConfigFile)) {
  const int32_t AModuleIndex = AIndex;
  FTPPara = std::make_unique<T_TP_Para>();
  FServicePara = std::make_unique<T_Service_Para>();
  FServicePara->iniData(AModuleIndex);
  // Creates one type object per row, in catalogue order. FAllServices owns them, while FCategories
  // and FSecurityAccess only hold raw pointers to them. Those pointers stay valid as the vector
  // grows, because each object lives on the heap behind its unique_ptr.
  for (int32_t row = 0; row < UDS_SERVICE_TYPE_NUM; ++row) {
    FAllServices.push_back(CreateUDSServiceClass(row));
    T_UDS_Basic_Class* s = FAllServices.back().get();
    const int32_t category = CategoryOf(s->ReadServiceCode());
    if (category >= 0) FCategories[category].push_back(s);
    // The type with code 0x27 is also remembered separately. If no row had that code, the pointer
    // would stay null.
    if (s->ReadServiceCode() == 0x27) FSecurityAccess = s;
  }
  // Only a module constructed as a database module gets its database here. LoadIni creates one
  // later if the file switches the module to the database type.
  if (FType == PDX_ODX_CDD) FPdxOdxDB = NewDatabase();
}

// Fetches the creation hook on every call. The result may be null, which is why every use of
// FPdxOdxDB in this class checks it first.
std::unique_ptr<TDiagDatabaseBody> TUDSDataManage::NewDatabase() const {
  const TDiagDatabaseHooks& hooks = DiagDatabaseHooks();
  if (hooks.FNewDatabase == nullptr) {
    vLog("This program has no diagnostic database; the module opens none", LVL_ERROR);
    return nullptr;
  }
  return hooks.FNewDatabase(FModuleIndex);
}

TUDSDataManage::~TUDSDataManage() {
  // The database sub-services borrow from the database: they go first.
  FAllServices.clear();
  FPdxOdxDB.reset();
  if (FServicePara) FServicePara->freeData();
}

// Returns false only when there is no file name; otherwise it returns DoIni's result. The lambda
// calls the overload that takes an ini object.
bool TUDSDataManage::LoadIni() {
  if (FFile.empty()) return false;
  return DoIni(FFile, [this](TCustomIniFile& ini) { LoadIni(ini); });
}

bool TUDSDataManage::SaveIni() {
  if (FFile.empty()) return false;
  return DoIni(FFile, [this](TCustomIniFile& ini) { SaveIni(ini); });
}

void TUDSDataManage::LoadIni(TCustomIniFile& AIni) {
  // A file with sections of which none is a module's is some other file.
  const std::vector<std::string> sections = AIni.ReadSections();
  const bool moduleSection =
      std::any_of(sections.begin(), sections.end(), [](const std::string& ASection) {
        return ASection.size() >= std::strlen(kPrefix) &&
               std::equal(kPrefix, kPrefix + std::strlen(kPrefix), ASection.begin(),
                          [](char a, char b) {
                            return std::tolower(static_cast<unsigned char>(a)) ==
                                   std::tolower(static_cast<unsigned char>(b));
                          });
      });
  // An empty file (one with no sections at all) gives no warning. In either case reading goes on,
  // and every key falls back to its default.
  if (!sections.empty() && !moduleSection) {
    vLog(AIni.FileName() + ": " + GetLang_Service("no section of a module configuration") + " ([" +
             kPrefix + "...]); " + GetLang_Service("read as an empty module"),
         LVL_WARNING);
  }
  FEnableModule = AIni.ReadBool("TfrmDiagnostics_Enable", "FEnableModule", true);
  FDiagnosticDB = AIni.ReadString("TfrmDiagnostics_FDiagnosticDB", "FDiagnosticDB", "");
  FECUQualifier = AIni.ReadString("TfrmDiagnostics_FECUQualifier", "FECUQualifier", "UnNamed");
  // Any stored value other than PDX_ODX_CDD reads as a plain module, so the type given to the
  // constructor can change here.
  FType = AIni.ReadInteger("TfrmDiagnostics_FModuleType", "FModuleType", 0) == PDX_ODX_CDD
              ? PDX_ODX_CDD
              : Basic_Normal;
  // The earlier variant name and database contents are dropped first, so a reload never mixes old
  // and new data.
  FSelectedVariantName.clear();
  if (FPdxOdxDB) FPdxOdxDB->ClearDiagnosticDB();

  if (FType == Basic_Normal) {
    for (auto& type : FAllServices) {
      type->FreeServiceDatas();
      const std::string section = kPrefix + type->ReadServiceNameGUID();
      // Sub-service i of a type lives in the section <prefix><type name>_i, for example
      // TfrmDiagnostics_DiagnosticSessionControl_0, matching what SaveIni writes.
      int32_t count = AIni.ReadInteger(section, "SubServiceCount", 0);
      // A negative count, or one above kMaxSubServices, is logged and treated as zero, so that
      // type loads no sub-services.
      if (count < 0 || count > kMaxSubServices) {
        vLog(AIni.FileName() + ": [" + section + "] SubServiceCount=" + std::to_string(count) +
                 " is out of range",
             LVL_ERROR);
        count = 0;
      }
      for (int32_t i = 0; i < count; ++i) {
        auto service = std::make_unique<TServiceCom>();
        // Each sub-service is set up with a new GUID and Motorola byte order before its own
        // section is read. It is appended to the type's list only after reading.
        service->IniBasicServiceData(FModuleIndex, T_Motorola, type.get(), NewGUIDString());
        service->LoadIni(AIni, section + "_" + std::to_string(i));
        type->GetSubServiceList().push_back(std::move(service));
      }
    }
  } else {
    // A database module keeps no sub-services from the file; its services come only from the
    // applied variant.
    for (auto& type : FAllServices) type->FreeServiceDatas();
    if (!FPdxOdxDB) FPdxOdxDB = NewDatabase();
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable path from throwing. Without a database
    // object, a path, or an existing file, nothing is loaded and FSelectedVariantName stays
    // cleared.
    if (FPdxOdxDB && !FDiagnosticDB.empty() && std::filesystem::exists(FDiagnosticDB, ec)) {
      // The module's cache of the database opens without the converter.
      const std::string cache = IsParsedPdxDBFile(FDiagnosticDB)
                                    ? FDiagnosticDB
                                    : MakeParsedPdxOdxFileName(FModuleIndex, FDiagnosticDB);
      // The cache is tried first when it names a regular file. If that load fails, or the cache is
      // absent, the database path itself is loaded. So loaded is false only when both attempts
      // fail.
      const bool loaded = (!cache.empty() && std::filesystem::is_regular_file(cache, ec) &&
                           FPdxOdxDB->LoadPdxOdxDatabase(cache)) ||
                          FPdxOdxDB->LoadPdxOdxDatabase(FDiagnosticDB);
      FSelectedVariantName =
          AIni.ReadString("TfrmDiagnostics_FSelectedVariantName", "FSelectedVariantName", "");
      // The services of the selected variant; the transport parameters read
      // below keep what the user saved.
      if (loaded && !FSelectedVariantName.empty()) {
        // An unknown variant name and a failed apply both log the same warning. In both cases the
        // saved name stays in FSelectedVariantName.
        const int32_t variant = FindDiagVariant(FSelectedVariantName);
        if (variant < 0 || !LoadPdxPackageToLocalDB(variant))
          vLog(GetLang_Service("Diagnostic variant not found: ") + FSelectedVariantName,
               LVL_WARNING);
      }
    }
  }

  FTPPara->LoadIni(AIni, kTPSection, FModuleIndex);
  // The service parameters are initialized again, as in the constructor, before their section is
  // read.
  FServicePara->iniData(FModuleIndex);
  FServicePara->LoadIni(AIni, kTPSection, FModuleIndex);
}

void TUDSDataManage::SaveIni(TCustomIniFile& AIni) {
  AIni.WriteBool("TfrmDiagnostics_Enable", "FEnableModule", FEnableModule);
  AIni.WriteString("TfrmDiagnostics_FDiagnosticDB", "FDiagnosticDB", FDiagnosticDB);
  AIni.WriteString("TfrmDiagnostics_FECUQualifier", "FECUQualifier", FECUQualifier);
  // FType is stored as its integer value, which LoadIni compares against PDX_ODX_CDD.
  AIni.WriteInteger("TfrmDiagnostics_FModuleType", "FModuleType", FType);
  // A database module stores only its variant name; LoadIni rebuilds its sub-services from the
  // database.
  if (FType == Basic_Normal) {
    for (auto& type : FAllServices) {
      const std::string section = kPrefix + type->ReadServiceNameGUID();
      auto& list = type->GetSubServiceList();
      AIni.WriteInteger(section, "SubServiceCount", static_cast<int32_t>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) {
        list[i]->SaveIni(AIni, section + "_" + std::to_string(i));
      }
    }
  } else {
    AIni.WriteString("TfrmDiagnostics_FSelectedVariantName", "FSelectedVariantName",
                     FSelectedVariantName);
  }
  FTPPara->SaveIni(AIni, kTPSection);
  FServicePara->SaveIni(AIni, kTPSection);
}

// Categories are bounded by EL_ROOT_NODE_TYPE_NUM. A category outside that range, or a negative
// AN, gives null.
T_UDS_Basic_Class* TUDSDataManage::FBasicUDSService(int32_t ACategory, int32_t AN,
                                                    bool AOnlyWithSubServices) {
  if (ACategory < 0 || ACategory >= EL_ROOT_NODE_TYPE_NUM || AN < 0) return nullptr;
  int32_t n = 0;
  for (T_UDS_Basic_Class* s : FCategories[ACategory]) {
    if (AOnlyWithSubServices && s->GetSubServiceList().empty()) continue;
    // Skipped types are not counted. For example, with AOnlyWithSubServices set and types A
    // (empty), B and C, AN 1 returns C.
    if (n++ == AN) return s;
  }
  return nullptr;
}

// Counts with the same filter as FBasicUDSService, so every AN below the result gives a non-null
// type.
int32_t TUDSDataManage::FServiceNum(int32_t ACategory, bool AOnlyWithSubServices) {
  if (ACategory < 0 || ACategory >= EL_ROOT_NODE_TYPE_NUM) return 0;
  int32_t n = 0;
  for (T_UDS_Basic_Class* s : FCategories[ACategory]) {
    if (!AOnlyWithSubServices || !s->GetSubServiceList().empty()) ++n;
  }
  return n;
}

void TUDSDataManage::UpdateHexSystemVar(const std::string& AOldName, const std::string& ANewName) {
  for (auto& type : FAllServices) {
    // Types with codes of 256 and above are not searched.
    if (type->ReadServiceCode() >= 256) continue;
    for (auto& service : type->GetSubServiceList()) {
      TBasicServiceCom* b = service->FBasicService.get();
      if (b == nullptr) continue;
      for (auto* list : {&b->FReqParameters, &b->FResParameters}) {
        for (auto& p : *list) {
          // A parameter is renamed only if its data type equals the system-variable type string
          // and its default exactly equals the old name. This applies to both the request and the
          // response lists.
          if (p->FDataType == TVALUETYPES_TRING[Lom_SYSTEMVAR] && p->FDefaultValue == AOldName) {
            p->FDefaultValue = ANewName;
          }
        }
      }
    }
  }
}

void TUDSDataManage::LoadSeedKeyDllName(const std::string& AName) {
  FServicePara->SetSeedAndKeyDll(AName);
}

void TUDSDataManage::LoadEmbeddedSeedKeyBin(const std::string& AName) {
  FServicePara->SetEmbeddedSeedAndKeyBin(AName);
}

// On success, the selected name becomes the variant's entry in GetDiagVariantList. So a variant
// found by its short name is afterwards stored under the list's name.
bool TUDSDataManage::LoadPdxPackageToLocalDB(int32_t AVariantIndex) {
  if (!FPdxOdxDB) return false;
  if (!FPdxOdxDB->LoadPdxPackageToLocalDB(AVariantIndex, FAllServices, *FTPPara, *FServicePara))
    return false;
  const std::vector<std::string> names = FPdxOdxDB->GetDiagVariantList();
  if (AVariantIndex >= 0 && static_cast<size_t>(AVariantIndex) < names.size())
    FSelectedVariantName = names[static_cast<size_t>(AVariantIndex)];
  return true;
}

// All long names are checked before any short name, so a long-name match wins even at a higher
// index. Returns -1 when there is no database or no match.
int32_t TUDSDataManage::FindDiagVariant(const std::string& AName) {
  if (!FPdxOdxDB) return -1;
  const std::vector<std::string> names = FPdxOdxDB->GetDiagVariantList();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == AName) return static_cast<int32_t>(i);
  for (size_t i = 0; i < names.size(); ++i)
    if (FPdxOdxDB->GetDiagVariantShortName(static_cast<int32_t>(i)) == AName)
      return static_cast<int32_t>(i);
  return -1;
}

std::vector<std::string> TUDSDataManage::GetDiagVariantList() {
  return FPdxOdxDB ? FPdxOdxDB->GetDiagVariantList() : std::vector<std::string>{};
}

// Module 0 gives TfrmDiagnostics; module 3 gives TfrmDiagnostics3.
std::string TUDSDataManage::GetFormNameWithFormIndex() const {
  return FModuleIndex == 0 ? "TfrmDiagnostics" : "TfrmDiagnostics" + std::to_string(FModuleIndex);
}

// Types are searched in catalogue order, and the first hit is returned.
TServiceCom* TUDSDataManage::FindService(const std::string& AName) {
  for (auto& type : FAllServices) {
    if (TServiceCom* s = type->FindSubService(AName)) return s;
  }
  return nullptr;
}

TServiceCom* TUDSDataManage::FindServiceByGUID(const std::string& AGUID) {
  // An empty GUID never matches, not even a sub-service whose own GUID is empty.
  if (AGUID.empty()) return nullptr;
  for (auto& type : FAllServices) {
    for (auto& s : type->GetSubServiceList()) {
      if (s && s->GetGUID() == AGUID) return s.get();
    }
  }
  return nullptr;
}

// A null from NegativeResponseName becomes Undef.
std::string GetNRCName_EN(int32_t ACode) {
  const char* name = NegativeResponseName(ACode);
  return name != nullptr ? name : "Undef";
}

TUDSDataManage* NewUDSDataManage(int32_t AIndex, TDiagModuleType AType,
                                 const std::string& AConfigFile) {
  return new TUDSDataManage(AIndex, AType, AConfigFile);
}

// Pairs with NewUDSDataManage: objects made there are released here.
void FreeUDSDataManage(TUDSDataManage* AManager) {
  delete AManager;
}

namespace {
// A data file renamed under a module: its services refer to the new variables.
void RenameDataFileVariables(int32_t AModule, const TDataFileVarRenames& ARenames) {
  // Modules without a data manager are ignored. Each rename pair is applied to every service of
  // the module.
  TUDSDataManage* manager = GetUDSDataModule(AModule);
  if (manager == nullptr) return;
  for (const auto& [oldName, newName] : ARenames) manager->UpdateHexSystemVar(oldName, newName);
}
}  // namespace

// The module registry makes its data managers through this factory, and the data-file
// loader reports renamed variables through this hook. The build names this symbol as
// undefined for every program that links this floor, so that the unit and its
// registrations are always linked with it.
extern "C" {
// Evaluated during static initialization. Because of the &&, the rename hook is registered only if
// the factory registration returns true.
bool fennick_services_registration =
    RegisterDataManagerFactory({&NewUDSDataManage, &FreeUDSDataManage}) &&
    RegisterDataFileVarRenamedHook(&RenameDataFileVariables);
}

TServiceCom* GetLinkServicePara(int32_t AIndex, int32_t AServiceIndex, const std::string& AName) {
  TUDSDataManage* module = GetUDSDataModule(AIndex);
  if (module == nullptr) return nullptr;
  const auto& types = module->AllServices();
  // A missing module gives null without a log entry, while a type index outside the module's types
  // is logged.
  if (AServiceIndex < 0 || AServiceIndex >= static_cast<int32_t>(types.size())) {
    vLogLang("UDSTypeIndex is out of range", LVL_ERROR);
    return nullptr;
  }
  return types[static_cast<size_t>(AServiceIndex)]->FindSubService(AName);
}
