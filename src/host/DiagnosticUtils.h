// Project storage of the diagnostic modules: module numbering and the registry
// of their data managers, the files of a module's configuration directory,
// copying files into it, project archives, the plug-in's system variables, and
// the registry of transport identifiers used by all modules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/SystemVar.h"

// Kind of a data module.
enum TDiagModuleType : int32_t {
  Basic_Normal = 0,  // plain diagnostic module, indices from 0
  PDX_ODX_CDD = 1,   // database module, indices from 100
};

struct TDiagModuleInfo {
  TDiagModuleType FModuleType = Basic_Normal;
  int32_t FIndex = 0;
  std::string FName;
};

// The data manager of a module (services/UDSDataManage.h) belongs to a floor above
// this one, which registers how to make and free one when it is linked into the
// program. The registry below owns the managers.
class TUDSDataManage;
struct TDataManagerFactory {
  TUDSDataManage* (*FNew)(int32_t AIndex, TDiagModuleType AType,
                          const std::string& AConfigFile) = nullptr;
  void (*FFree)(TUDSDataManage* AManager) = nullptr;
};
// Installs the factory; returns true, so that a registration can be an initializer.
bool RegisterDataManagerFactory(const TDataManagerFactory& AFactory);

// ---- Module numbering and the data-module registry (one lock) ----

// Allocates the lowest free index of the kind, creates its data manager on the
// module's configuration file and enters it in the registry. Null (and logged)
// when the program links no data manager.
TUDSDataManage* ApplyNewFormDataModule(TDiagModuleType AType);
// Frees the index and the module's data manager.
void DeleteFormDataModule(int32_t AIndex);
bool IsUDSDataModuleIsExisting(int32_t AIndex);
TUDSDataManage* GetUDSDataModule(int32_t AIndex);
// Calls AFn with the module's data manager while holding the registry lock, so
// the manager cannot be deleted meanwhile; false when the module does not exist.
// AFn must not call the registry functions above.
bool WithUDSDataModule(int32_t AIndex, const std::function<void(TUDSDataManage&)>& AFn);
// Allocated indices of one kind, ascending.
std::vector<int32_t> GetFormDataModuleIndices(TDiagModuleType AType);
// Frees every module and manager (unit finalisation; also used by tests).
void FreeAllFormDataModules();

// ---- Names and files of a module ----

// "Diagnostic" followed by the decimal index: the module's system-variable category.
std::string FCategoryName(int32_t AIndex);
// <dynamic application path>Diagnostic/Diagnostic[N]/ (N for indices from 1),
// created when missing. Empty when the host offers no application path.
std::string GetDiagnosticConfigurationDirectory(int32_t AIndex);
// Directory + "Diagnostic.LOMC" / "DiagDBTable.LOMC", created empty when missing.
std::string GetDiagnosticConfigurationFile(int32_t AIndex);
std::string GetDiagnosticPdxDataFile(int32_t AIndex);
// Directory + "DiagnosticStruct.jason" when that exists, else
// "DiagnosticStruct.json" (created empty when missing).
std::string GetDiagnosticFlowStructFile(int32_t AIndex);
// Directory + AName. Only the last component of AName is used, so a name taken
// from a configuration file cannot point outside the module directory; a name
// that loses components is logged at level 2.
std::string GetObsoluteFilePath(int32_t AIndex, const std::string& AName);
// True when the lower-cased extension is ".ppdx".
bool IsParsedPdxDBFile(const std::string& APath);
// Directory + the source's file name with the extension ".ppdx".
std::string MakeParsedPdxOdxFileName(int32_t AIndex, const std::string& ASource);

// Copies a file the user chose into the module directory, as
// "<prefix>_<name>" (or "<name>" without prefix); ATarget receives the target
// path. An empty source does nothing and succeeds; a source that already lies at
// the target is left alone (logged) and succeeds. ALocation starts every message.
bool LoadFileToInternalDiagnosticDirectory(int32_t AIndex, const std::string& APrefix,
                                           const std::string& ASource, std::string& ATarget,
                                           const std::string& ALocation = "");

// Imports a flash data file into the module directory: the source is parsed by the
// host's data-file parser (a raw image at ABinStartAddr with ABinExtractType) and
// its blocks are saved as "<prefix>_<name>.lombinary" (or "<name>.lombinary");
// ATarget receives the target path. An empty source does nothing and succeeds; a
// source that already is the target is left alone (logged) and succeeds. A file
// that does not parse or cannot be saved is logged and gives false; an earlier
// target then stays as it was.
bool LoadDataFileToInternalDiagnosticDirectory(int32_t AIndex, const std::string& APrefix,
                                               const std::string& ASource, std::string& ATarget,
                                               uint32_t ABinStartAddr = 0,
                                               int32_t ABinExtractType = 0,
                                               const std::string& ALocation = "");

// Unpacks a project file into ADirectory (empty = the static application path),
// which must exist and be allowed by the host. True only when the unpack succeeded.
bool LoadProjectConfiguration_Dir_FromLDiag7z(const std::string& ADirectory,
                                              const std::string& AFile);
// Packs ADirectory into the project file AFile.
bool ExportProjectConfigurationAs_LDiag7z(const std::string& ADirectory, const std::string& AFile);
// Extension of project files.
inline constexpr const char* kProjectFileExtension = ".LD7z";

bool OpenDiagnosticDirectory(int32_t AIndex);
bool OpenAppointedDirectory(const std::string& APath);

// ---- System variables of the plug-in ----

// The variable category.name: the existing one, else a new one added as an
// internal variable. When adding fails, AReportFailure logs it at level 1 and
// whatever variable then exists under the name (or null) is returned.
std::shared_ptr<TSystemVar> InternalRegSystemVar(const std::string& AName,
                                                 const std::string& ACategory,
                                                 const std::string& AComment,
                                                 const std::string& AOwner, TLIBSystemVarType AType,
                                                 bool AReadOnly, double AMin, double AMax,
                                                 bool AReportFailure = true);
std::shared_ptr<TSystemVar> InternalGetSystemVar(const std::string& AName,
                                                 const std::string& ACategory,
                                                 bool AReportFailure = true);
bool InternalRegSystemVarEvent(const std::string& ACategory, const std::string& AName,
                               TSystemVarChangeEvent AHandler);
bool InternalUnregSystemVarEvent(const std::string& ACategory, const std::string& AName,
                                 TSystemVarChangeEvent AHandler);
// Removes the variable category.name; false when it does not exist.
bool InternalUnregSystemVar(const std::string& ACategory, const std::string& AName);
std::vector<std::shared_ptr<TSystemVar>> FindInternalVarListByCatory(const std::string& ACategory);
// The variable's type name ("Int32" .. "String").
std::string InternalGetSystemVarName(const TSystemVar* AVar);
// Writes AText into the module's "UpdateUIPara" variable; false when it does not exist.
bool DispatchUIParaEvent(int32_t AIndex, const std::string& AText);

// ---- Transport-identifier registry (its own lock) ----

// What the registry keeps of a module's transport parameters for one bus kind.
struct TUDSTpIdRecord {
  int32_t FFormIndex = 0;
  int32_t FBusType = 0;
  int32_t FChn = 0;
  std::string FRequestIDText;
  int32_t FRequestID = 0;
  std::string FResponseIDText;
  int32_t FResponseID = 0;
  std::string FFunctionIDText;
  int32_t FFunctionID = 0;
};

// Updates the record of (module, bus kind), or adds one.
void registerUDSTpPara(int32_t AModule, int32_t ABusType, int32_t AChn,
                       const std::string& ARequestIDText, int32_t ARequestID,
                       const std::string& AResponseIDText, int32_t AResponseID,
                       const std::string& AFunctionIDText, int32_t AFunctionID);
// Position of a record of another module on the same bus kind and channel with
// the same identifier text, or -1.
int32_t checkUDSTpReqIDExists(int32_t AModule, int32_t ABusType, int32_t AChn,
                              const std::string& ARequestIDText);
int32_t checkUDSTpResIDExists(int32_t AModule, int32_t ABusType, int32_t AChn,
                              const std::string& AResponseIDText);
int32_t checkUDSTpFunctionIDExists(int32_t AModule, int32_t ABusType, int32_t AChn,
                                   const std::string& AFunctionIDText);
// The first record of another module that shares any of the three identifiers, or -1.
int32_t checkUDSTpParaExists(int32_t AModule, int32_t ABusType, int32_t AChn,
                             const std::string& ARequestIDText, const std::string& AResponseIDText,
                             const std::string& AFunctionIDText);
// Removes every record of the module.
void unregisterUDSTpPara(int32_t AModule);
// A copy of the record at a position (false when out of range).
bool GetUDSTpPara(int32_t APosition, TUDSTpIdRecord& ARecord);
