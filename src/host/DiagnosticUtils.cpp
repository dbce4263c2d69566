/*
 * Keeps the plug-in's process-wide module state behind two mutex-guarded tables, one for module
 * indices with their data managers and one for transport identifiers. Managers are made and freed
 * only through function pointers that the factory installs, so the factory must be registered
 * before ApplyNewFormDataModule can succeed. Module file paths are built from the host's dynamic
 * application path and created on demand. File copies and data imports write a side file first and
 * rename it over the target. System-variable helpers forward to the host's variable manager under
 * "category.name" keys and quietly do nothing when there is no host.
 */
#include "host/DiagnosticUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "host/AppPaths.h"
#include "host/HostServices.h"
#include "host/TextNumbers.h"

namespace fs = std::filesystem;

namespace {

// Set once, while the program's static objects are initialised, before any module exists.
TDataManagerFactory& ManagerFactory() {
  // Holds null pointers until RegisterDataManagerFactory fills it; ApplyNewFormDataModule refuses
  // to create modules while either pointer is null.
  static TDataManagerFactory factory;
  return factory;
}

struct TManagerDeleter {
  // Managers are released through the factory's FFree, never by delete, so the code that made a
  // manager also frees it.
  void operator()(TUDSDataManage* AManager) const {
    if (AManager != nullptr) ManagerFactory().FFree(AManager);
  }
};

// Module lists and data-module registry, under one lock.
struct TModuleTables {
  std::mutex FLock;
  // The index lists stay sorted, which lets the lowest free index be found by a single scan for
  // the first gap.
  std::vector<TDiagModuleInfo> FNormal;  // indices from 0, ascending
  std::vector<TDiagModuleInfo> FDB;      // indices from 100, ascending
  // Keyed by module index. Removing or resetting an entry frees the manager through
  // TManagerDeleter.
  std::map<int32_t, std::unique_ptr<TUDSDataManage, TManagerDeleter>> FManagers;
};

TModuleTables& Modules() {
  // The tables are allocated with new and never deleted, so they are not destroyed while other
  // static objects may still use them.
  static TModuleTables* tables = new TModuleTables();  // outlives every static user
  return *tables;
}

struct TTpTables {
  std::mutex FLock;
  std::vector<TUDSTpIdRecord> FRecords;
};

TTpTables& TpIds() {
  static TTpTables* tables = new TTpTables();
  return *tables;
}

// Database modules take indices from here upward. DeleteFormDataModule picks the list by comparing
// the index with this value.
constexpr int32_t kDBIndexBase = 100;

std::string Sep() {
  return std::string(1, fs::path::preferred_separator);
}

// Creates an empty file when none exists.
void EnsureFile(const std::string& APath) {
  std::error_code ec;
  // fs::exists with an error_code returns false on error, so an unreadable path is also treated as
  // missing. Opening an ofstream creates the file with zero length.
  if (APath.empty() || fs::exists(APath, ec)) return;
  std::ofstream create(APath, std::ios::binary);
  if (!create) vLog("Create file failed: " + APath, LVL_ERROR);
}

TSystemVarManager* VarManager() {
  // Null when there is no host or the host has no variable manager. Every system-variable helper
  // below checks for this.
  THostServices* h = LomHost();
  return h != nullptr ? h->SystemVarManager() : nullptr;
}

}  // namespace

// ---- Module numbering and registry ----

bool RegisterDataManagerFactory(const TDataManagerFactory& AFactory) {
  ManagerFactory() = AFactory;
  return true;
}

TUDSDataManage* ApplyNewFormDataModule(TDiagModuleType AType) {
  const TDataManagerFactory& factory = ManagerFactory();
  // Both pointers are needed, because the registry entry frees what FNew returns through FFree.
  if (factory.FNew == nullptr || factory.FFree == nullptr) {
    vLog("This program has no diagnostic data manager; no module can be created", LVL_ERROR);
    return nullptr;
  }
  TModuleTables& t = Modules();
  std::lock_guard<std::mutex> lock(t.FLock);
  std::vector<TDiagModuleInfo>& list = AType == PDX_ODX_CDD ? t.FDB : t.FNormal;
  const int32_t base = AType == PDX_ODX_CDD ? kDBIndexBase : 0;
  TDiagModuleInfo info;
  info.FModuleType = AType;
  size_t pos = 0;
  while (pos < list.size() && list[pos].FIndex == base + static_cast<int32_t>(pos)) ++pos;
  info.FIndex = base + static_cast<int32_t>(pos);
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), info);
  // FNew runs while the lock is held. Getting the configuration file also creates the module
  // directory and an empty file when they are missing.
  TUDSDataManage* manager =
      factory.FNew(info.FIndex, AType, GetDiagnosticConfigurationFile(info.FIndex));
  t.FManagers[info.FIndex].reset(manager);
  return manager;
}

void DeleteFormDataModule(int32_t AIndex) {
  std::unique_ptr<TUDSDataManage, TManagerDeleter> manager;
  {
    TModuleTables& t = Modules();
    std::lock_guard<std::mutex> lock(t.FLock);
    // An index below 100 is looked for only in the normal list; an unknown index changes nothing.
    std::vector<TDiagModuleInfo>& list = AIndex < kDBIndexBase ? t.FNormal : t.FDB;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const TDiagModuleInfo& i) { return i.FIndex == AIndex; }),
               list.end());
    auto it = t.FManagers.find(AIndex);
    if (it != t.FManagers.end()) {
      // Moving the manager out empties the map entry before it is erased, so the deleter runs only
      // when the local unique_ptr goes out of scope.
      manager = std::move(it->second);
      t.FManagers.erase(it);
    }
  }
  // Freed outside the lock: a manager's destructor may use the registry itself.
}

bool IsUDSDataModuleIsExisting(int32_t AIndex) {
  TModuleTables& t = Modules();
  std::lock_guard<std::mutex> lock(t.FLock);
  // The answer reflects the registry only at the moment of the call; another thread may add or
  // delete the module right after the lock is released.
  return t.FManagers.count(AIndex) != 0;
}

TUDSDataManage* GetUDSDataModule(int32_t AIndex) {
  TModuleTables& t = Modules();
  std::lock_guard<std::mutex> lock(t.FLock);
  auto it = t.FManagers.find(AIndex);
  // The lock covers only the lookup. The returned pointer is not protected from a concurrent
  // DeleteFormDataModule, which WithUDSDataModule avoids.
  return it == t.FManagers.end() ? nullptr : it->second.get();
}

bool WithUDSDataModule(int32_t AIndex, const std::function<void(TUDSDataManage&)>& AFn) {
  TModuleTables& t = Modules();
  std::lock_guard<std::mutex> lock(t.FLock);
  auto it = t.FManagers.find(AIndex);
  if (it == t.FManagers.end() || !it->second) return false;
  // std::mutex is not recursive, so if AFn calls a function here that takes the same lock, the
  // thread deadlocks.
  AFn(*it->second);
  return true;
}

std::vector<int32_t> GetFormDataModuleIndices(TDiagModuleType AType) {
  TModuleTables& t = Modules();
  std::lock_guard<std::mutex> lock(t.FLock);
  std::vector<int32_t> out;
  // The indices are copied while the lock is held, so the returned vector does not change when
  // modules are added or deleted later.
  for (const TDiagModuleInfo& i : AType == PDX_ODX_CDD ? t.FDB : t.FNormal) {
    out.push_back(i.FIndex);
  }
  return out;
}

void FreeAllFormDataModules() {
  std::map<int32_t, std::unique_ptr<TUDSDataManage, TManagerDeleter>> managers;
  {
    TModuleTables& t = Modules();
    std::lock_guard<std::mutex> lock(t.FLock);
    t.FNormal.clear();
    t.FDB.clear();
    // Swapping leaves the registry empty under the lock. Every manager is freed when the local map
    // is destroyed after the lock is released.
    managers.swap(t.FManagers);
  }
}

// ---- Names and files ----

std::string FCategoryName(int32_t AIndex) {
  return "Diagnostic" + std::to_string(AIndex);
}

std::string GetDiagnosticConfigurationDirectory(int32_t AIndex) {
  THostServices* h = LomHost();
  TAppPaths* paths = h != nullptr ? h->AppPaths() : nullptr;
  if (paths == nullptr) {
    vLog("The host offers no application path", LVL_ERROR);
    return {};
  }
  // Index 0 gives "<dynamic>Diagnostic/Diagnostic/", index 3 gives ".../Diagnostic3/", and
  // database index 100 gives ".../Diagnostic100/". Negative indices also get no number.
  std::string dir = paths->DynamicAppPath() + "Diagnostic" + Sep() + "Diagnostic";
  if (AIndex >= 1) dir += std::to_string(AIndex);
  dir += Sep();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A failure to create the directory is only logged; the path is still returned, so callers
  // cannot tell it apart by an empty result.
  if (ec) vLog("Create directory failed: " + dir + ": " + ec.message(), LVL_ERROR);
  return dir;
}

std::string GetDiagnosticConfigurationFile(int32_t AIndex) {
  const std::string dir = GetDiagnosticConfigurationDirectory(AIndex);
  // An empty directory means there is no host path. Returning empty here prevents a bare
  // "Diagnostic.LOMC" from being created relative to the working directory.
  if (dir.empty()) return {};
  const std::string file = dir + "Diagnostic.LOMC";
  EnsureFile(file);
  return file;
}

std::string GetDiagnosticPdxDataFile(int32_t AIndex) {
  const std::string dir = GetDiagnosticConfigurationDirectory(AIndex);
  if (dir.empty()) return {};
  const std::string file = dir + "DiagDBTable.LOMC";
  EnsureFile(file);
  return file;
}

std::string GetDiagnosticFlowStructFile(int32_t AIndex) {
  const std::string dir = GetDiagnosticConfigurationDirectory(AIndex);
  if (dir.empty()) return {};
  std::error_code ec;
  const std::string older = dir + "DiagnosticStruct.jason";
  // The ".jason" file is used only when it already exists and is never created; otherwise the
  // ".json" file is created when missing.
  if (fs::exists(older, ec)) return older;
  const std::string file = dir + "DiagnosticStruct.json";
  EnsureFile(file);
  return file;
}

std::string GetObsoluteFilePath(int32_t AIndex, const std::string& AName) {
  std::string name = fs::path(AName).filename().string();
  // filename() keeps the last component: "../x/flow.bin" becomes "flow.bin" and "sub/" becomes
  // empty. "." and ".." are cleared, so in those cases the result is the bare module directory.
  if (name == "." || name == "..") name.clear();
  if (name != AName) {
    vLog("File name reduced to its last component: " + AName + " -> " + name, LVL_WARNING);
  }
  const std::string dir = GetDiagnosticConfigurationDirectory(AIndex);
  return dir.empty() ? std::string() : dir + name;
}

bool IsParsedPdxDBFile(const std::string& APath) {
  std::string ext = fs::path(APath).extension().string();
  // Lower-casing makes ".PPDX" and ".Ppdx" match as well.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".ppdx";
}

std::string MakeParsedPdxOdxFileName(int32_t AIndex, const std::string& ASource) {
  fs::path name = fs::path(ASource).filename();
  // "data/ECU.pdx" becomes "ECU.ppdx", and a name without an extension gets ".ppdx" appended.
  name.replace_extension(".ppdx");
  return GetDiagnosticConfigurationDirectory(AIndex) + name.string();
}

bool LoadFileToInternalDiagnosticDirectory(int32_t AIndex, const std::string& APrefix,
                                           const std::string& ASource, std::string& ATarget,
                                           const std::string& ALocation) {
  const std::string source = TrimText(ASource);
  // A source that is empty after TrimText counts as no file chosen, and the call succeeds without
  // touching ATarget.
  if (source.empty()) return true;
  const std::string name = fs::path(source).filename().string();
  const std::string dir = GetDiagnosticConfigurationDirectory(AIndex);
  if (dir.empty()) return false;  // no module directory (logged)
  // ATarget is set before the source is checked, so callers receive the intended target path even
  // when the copy fails.
  ATarget = dir + (APrefix.empty() ? name : APrefix + "_" + name);
  std::error_code ec;
  // Directories, missing paths and paths whose status cannot be read all fail here.
  if (!fs::is_regular_file(source, ec)) {
    vLog(ALocation + vLang.GetLang("Error: file not exists") + ": " + source, LVL_ERROR);
    return false;
  }
  // equivalent compares file identity rather than text, so a source given by another path or
  // through a link to the target is also caught.
  if (fs::exists(ATarget, ec) && fs::equivalent(source, ATarget, ec)) {
    vLog(ALocation + vLang.GetLang("Error: file with same name exists") + ": " + name, LVL_ERROR);
    return true;
  }
  // Copy beside the target, then rename over it (whatever the old file's
  // attributes): a failed copy keeps the old file.
  const std::string temp = ATarget + ".part";
  // A leftover ".part" from an earlier failed copy is removed first. The error_code form ignores a
  // missing file.
  fs::remove(temp, ec);
  const bool copied = fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  // POSIX rename replaces an existing target in one step, so readers see either the old file or
  // the complete copy. On failure the side file is removed, and the separate error_code keeps that
  // clean-up from masking nothing.
  if (!copied || ::rename(temp.c_str(), ATarget.c_str()) != 0) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    vLog(ALocation + vLang.GetLang("Error: copy failed from") + " \"" + source + "\" " +
             vLang.GetLang("to") + " \"" + ATarget + "\"",
         LVL_ERROR);
    return false;
  }
  return true;
}

bool LoadProjectConfiguration_Dir_FromLDiag7z(const std::string& ADirectory,
                                              const std::string& AFile) {
  THostServices* h = LomHost();
  TAppPaths* paths = h != nullptr ? h->AppPaths() : nullptr;
  TProjectArchive* archive = h != nullptr ? h->ProjectArchive() : nullptr;
  std::error_code ec;
  // The project file is checked before the host services, so a missing file is reported even when
  // the host cannot unpack.
  if (!fs::is_regular_file(AFile, ec)) {
    vLog(vLang.GetLang("Project file not exists") + ": " + AFile, LVL_ERROR);
    return false;
  }
  if (paths == nullptr || archive == nullptr) {
    vLog(vLang.GetLang("The host cannot unpack project files"), LVL_ERROR);
    return false;
  }
  // An empty directory argument falls back to the static application path, the default project
  // location.
  const std::string dir = ADirectory.empty() ? paths->StaticAppPath() : ADirectory;
  if (!fs::is_directory(dir, ec)) {
    vLog(vLang.GetLang("Directory not exists") + ": " + dir, LVL_ERROR);
    return false;
  }
  // The check is made on the directory after it is found to exist. The host resolves links and
  // ".." before comparing, so a link that leads outside is rejected.
  if (!paths->IsPathAllowed(dir)) {
    vLog(vLang.GetLang("Directory is not allowed") + ": " + dir, LVL_ERROR);
    return false;
  }
  std::string error;
  if (!archive->Unpack(AFile, dir, &error)) {
    vLog(vLang.GetLang("Unpack project file failed") + ": " + error, LVL_ERROR);
    return false;
  }
  return true;
}

bool ExportProjectConfigurationAs_LDiag7z(const std::string& ADirectory, const std::string& AFile) {
  THostServices* h = LomHost();
  TProjectArchive* archive = h != nullptr ? h->ProjectArchive() : nullptr;
  if (archive == nullptr) {
    vLog(vLang.GetLang("The host cannot pack project files"), LVL_ERROR);
    return false;
  }
  std::string error;
  bool ok = false;
  // A Pack implementation may throw as well as return false. Both cases end in the same log line,
  // with the exception text as the cause.
  try {
    ok = archive->Pack(ADirectory, AFile, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) vLog(vLang.GetLang("Pack project file failed") + ": " + error, LVL_ERROR);
  return ok;
}

bool OpenAppointedDirectory(const std::string& APath) {
  THostServices* h = LomHost();
  TAppPaths* paths = h != nullptr ? h->AppPaths() : nullptr;
  // The preset message is logged only when no path service exists; otherwise OpenDirectory writes
  // its own cause into error.
  std::string error = "the host has no file browser";
  if (paths != nullptr && paths->OpenDirectory(APath, &error)) return true;
  vLog(error, LVL_ERROR);
  return false;
}

bool OpenDiagnosticDirectory(int32_t AIndex) {
  // The directory is created first if it is missing. When the host has no paths, an empty path is
  // passed and the browser call decides the outcome.
  return OpenAppointedDirectory(GetDiagnosticConfigurationDirectory(AIndex));
}

// ---- System variables ----

std::shared_ptr<TSystemVar> InternalRegSystemVar(const std::string& AName,
                                                 const std::string& ACategory,
                                                 const std::string& AComment,
                                                 const std::string& AOwner, TLIBSystemVarType AType,
                                                 bool AReadOnly, double AMin, double AMax,
                                                 bool AReportFailure) {
  TSystemVarManager* m = VarManager();
  if (m == nullptr) {
    if (AReportFailure) {
      vLog(vLang.GetLang("Register internal system var failed: ") + ACategory + "." + AName,
           LVL_ERROR);
    }
    return nullptr;
  }
  const std::string complete = ACategory + "." + AName;
  // An existing variable is returned as it stands; the comment, owner, read-only flag and limits
  // given here are not applied to it.
  if (auto existing = m->FindVar(complete)) return existing;
  auto var = TSystemVar::Create(AName, ACategory, AType);
  var->SetComment(AComment);
  var->SetOwner(AOwner);
  var->SetReadOnly(AReadOnly);
  var->SetLimits(AMin, AMax);
  if (m->AddInternalVar(var)) return var;
  if (AReportFailure) {
    vLog(vLang.GetLang("Register internal system var failed: ") + complete, LVL_ERROR);
  }
  // Looking the name up again returns whatever now exists under it, which may be null after a
  // failed add.
  return m->FindVar(complete);
}

std::shared_ptr<TSystemVar> InternalGetSystemVar(const std::string& AName,
                                                 const std::string& ACategory,
                                                 bool AReportFailure) {
  TSystemVarManager* m = VarManager();
  // A missing manager and a missing variable give the same null result and the same warning.
  std::shared_ptr<TSystemVar> var = m != nullptr ? m->FindVar(ACategory + "." + AName) : nullptr;
  if (!var && AReportFailure) {
    vLog(ACategory + "." + AName + " " + vLang.GetLang("is get failed"), LVL_WARNING);
  }
  return var;
}

bool InternalRegSystemVarEvent(const std::string& ACategory, const std::string& AName,
                               TSystemVarChangeEvent AHandler) {
  TSystemVarManager* m = VarManager();
  // The && short-circuit returns false without calling anything when there is no manager; the same
  // holds for the next two helpers.
  return m != nullptr && m->RegisterChangeEvent(ACategory + "." + AName, AHandler);
}

bool InternalUnregSystemVarEvent(const std::string& ACategory, const std::string& AName,
                                 TSystemVarChangeEvent AHandler) {
  TSystemVarManager* m = VarManager();
  return m != nullptr && m->UnregisterChangeEvent(ACategory + "." + AName, AHandler);
}

bool InternalUnregSystemVar(const std::string& ACategory, const std::string& AName) {
  TSystemVarManager* m = VarManager();
  return m != nullptr && m->DeleteVar(ACategory + "." + AName);
}

std::vector<std::shared_ptr<TSystemVar>> FindInternalVarListByCatory(const std::string& ACategory) {
  TSystemVarManager* m = VarManager();
  // An empty category returns an empty list without asking the manager.
  if (m == nullptr || ACategory.empty()) return {};
  return m->Vars(ACategory);
}

std::string InternalGetSystemVarName(const TSystemVar* AVar) {
  // A null variable gives the type name of svtUnknown instead of failing.
  return AVar != nullptr ? SystemVarTypeName(AVar->Type()) : SystemVarTypeName(svtUnknown);
}

bool DispatchUIParaEvent(int32_t AIndex, const std::string& AText) {
  // The lookup does not report, so a module without this variable makes the call return false
  // without a warning.
  auto var = InternalGetSystemVar("UpdateUIPara", FCategoryName(AIndex), false);
  return var && var->SetString(AText);
}

// ---- Transport-identifier registry ----

void registerUDSTpPara(int32_t AModule, int32_t ABusType, int32_t AChn,
                       const std::string& ARequestIDText, int32_t ARequestID,
                       const std::string& AResponseIDText, int32_t AResponseID,
                       const std::string& AFunctionIDText, int32_t AFunctionID) {
  TTpTables& t = TpIds();
  std::lock_guard<std::mutex> lock(t.FLock);
  // Records are keyed by module and bus kind only; registering again with another channel
  // overwrites the channel of that record.
  auto it = std::find_if(t.FRecords.begin(), t.FRecords.end(), [&](const TUDSTpIdRecord& r) {
    return r.FFormIndex == AModule && r.FBusType == ABusType;
  });
  // insert returns an iterator to the new default record, which the assignments below then fill.
  if (it == t.FRecords.end()) it = t.FRecords.insert(t.FRecords.end(), TUDSTpIdRecord{});
  it->FFormIndex = AModule;
  it->FBusType = ABusType;
  it->FChn = AChn;
  it->FRequestIDText = ARequestIDText;
  it->FRequestID = ARequestID;
  it->FResponseIDText = AResponseIDText;
  it->FResponseID = AResponseID;
  it->FFunctionIDText = AFunctionIDText;
  it->FFunctionID = AFunctionID;
}

namespace {

// Returns a position in FRecords, which GetUDSTpPara accepts until the registry changes. Records
// of AModule itself are skipped, so a module never conflicts with its own entry.
template <typename Match>
int32_t FindOtherModule(int32_t AModule, int32_t ABusType, int32_t AChn, Match&& AMatch) {
  TTpTables& t = TpIds();
  std::lock_guard<std::mutex> lock(t.FLock);
  for (size_t i = 0; i < t.FRecords.size(); ++i) {
    const TUDSTpIdRecord& r = t.FRecords[i];
    if (r.FFormIndex != AModule && r.FBusType == ABusType && r.FChn == AChn && AMatch(r)) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

}  // namespace

int32_t checkUDSTpReqIDExists(int32_t AModule, int32_t ABusType, int32_t AChn,
                              const std::string& ARequestIDText) {
  return FindOtherModule(AModule, ABusType, AChn, [&](const TUDSTpIdRecord& r) {
    // Identifiers are compared as text, so "0x7E0" and "7E0" count as different even when their
    // numbers are equal.
    return r.FRequestIDText == ARequestIDText;
  });
}

int32_t checkUDSTpResIDExists(int32_t AModule, int32_t ABusType, int32_t AChn,
                              const std::string& AResponseIDText) {
  return FindOtherModule(AModule, ABusType, AChn, [&](const TUDSTpIdRecord& r) {
    return r.FResponseIDText == AResponseIDText;
  });
}

int32_t checkUDSTpFunctionIDExists(int32_t AModule, int32_t ABusType, int32_t AChn,
                                   const std::string& AFunctionIDText) {
  return FindOtherModule(AModule, ABusType, AChn, [&](const TUDSTpIdRecord& r) {
    return r.FFunctionIDText == AFunctionIDText;
  });
}

int32_t checkUDSTpParaExists(int32_t AModule, int32_t ABusType, int32_t AChn,
                             const std::string& ARequestIDText, const std::string& AResponseIDText,
                             const std::string& AFunctionIDText) {
  return FindOtherModule(AModule, ABusType, AChn, [&](const TUDSTpIdRecord& r) {
    // The first record matching any one of the three texts is returned, without saying which
    // identifier matched.
    return r.FRequestIDText == ARequestIDText || r.FResponseIDText == AResponseIDText ||
           r.FFunctionIDText == AFunctionIDText;
  });
}

void unregisterUDSTpPara(int32_t AModule) {
  TTpTables& t = TpIds();
  std::lock_guard<std::mutex> lock(t.FLock);
  // Removes the module's records for every bus kind, which shifts the positions of the records
  // after them.
  t.FRecords.erase(std::remove_if(t.FRecords.begin(), t.FRecords.end(),
                                  [&](const TUDSTpIdRecord& r) { return r.FFormIndex == AModule; }),
                   t.FRecords.end());
}

bool GetUDSTpPara(int32_t APosition, TUDSTpIdRecord& ARecord) {
  TTpTables& t = TpIds();
  std::lock_guard<std::mutex> lock(t.FLock);
  // Negative and too large positions are rejected before indexing, and ARecord is left unchanged.
  if (APosition < 0 || static_cast<size_t>(APosition) >= t.FRecords.size()) return false;
  ARecord = t.FRecords[static_cast<size_t>(APosition)];
  return true;
}
