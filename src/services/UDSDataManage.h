// The data of one diagnostic module: enable flag, database binding, ECU name,
// the configured services of all 25 service types, the transport and service
// parameters, and their storage in the module's configuration file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/DiagnosticUtils.h"
#include "services/DiagDatabaseHooks.h"
#include "services/Parameters.h"
#include "services/ServiceCom.h"

class TUDSDataManage {
 public:
  TUDSDataManage(int32_t AIndex, TDiagModuleType AType, std::string AConfigFile);
  virtual ~TUDSDataManage();
  TUDSDataManage(const TUDSDataManage&) = delete;
  TUDSDataManage& operator=(const TUDSDataManage&) = delete;

  // Read / write the configuration file; false when the file cannot be used.
  bool LoadIni();
  bool SaveIni();
  // The same on an ini-file object of the caller.
  void LoadIni(TCustomIniFile& AIni);
  void SaveIni(TCustomIniFile& AIni);

  // The n-th service type (0-based) of a category, counting only types with
  // sub-services when AOnlyWithSubServices; null outside.
  T_UDS_Basic_Class* FBasicUDSService(int32_t ACategory, int32_t AN, bool AOnlyWithSubServices);
  int32_t FServiceNum(int32_t ACategory, bool AOnlyWithSubServices);
  // Every "SystemVar" request and response parameter naming AOldName gets ANewName.
  void UpdateHexSystemVar(const std::string& AOldName, const std::string& ANewName);
  void LoadSeedKeyDllName(const std::string& AName);
  void LoadEmbeddedSeedKeyBin(const std::string& AName);
  // Applies a variant of the loaded database (index into GetDiagVariantList):
  // its services become the database sub-services of their service classes
  // (replacing those of a variant applied before) and the transport
  // parameters take its communication parameters. False without a database
  // or for an unknown variant.
  bool LoadPdxPackageToLocalDB(int32_t AVariantIndex);
  // Index of the variant with that long name (or short name), -1 when none.
  int32_t FindDiagVariant(const std::string& AName);
  std::vector<std::string> GetDiagVariantList();
  std::string GetFormNameWithFormIndex() const;
  bool FIsDiagDBProject() const { return !FDiagnosticDB.empty(); }
  // The configured service of that name in any service type, or null.
  TServiceCom* FindService(const std::string& AName);
  // The configured service with the GUID, null when none has it.
  TServiceCom* FindServiceByGUID(const std::string& AGUID);

  int32_t FFormIndex() const { return FModuleIndex; }
  // Plain or database module; read from the configuration file by LoadIni.
  TDiagModuleType FModuleType() const { return FType; }
  // The module's configuration file ("Diagnostic.LOMC" in its directory).
  const std::string& FConfigFile() const { return FFile; }
  const std::vector<std::unique_ptr<T_UDS_Basic_Class>>& AllServices() const {
    return FAllServices;
  }

  std::string FECUQualifier = "UnNamed";
  std::unique_ptr<T_TP_Para> FTPPara;
  std::unique_ptr<T_Service_Para> FServicePara;
  T_UDS_Basic_Class* FSecurityAccess = nullptr;
  bool FEnableModule = true;
  std::string FDiagnosticDB;
  std::string FSelectedVariantName;
  // The database object of a database module (created with the module index;
  // a plain module has none). Made by the database floor (database/OdxImpl.h, OdxOf).
  std::unique_ptr<TDiagDatabaseBody> FPdxOdxDB;

 private:
  // The module's database through the database floor's hook; null (and logged)
  // when the program links no database.
  std::unique_ptr<TDiagDatabaseBody> NewDatabase() const;

  int32_t FModuleIndex;
  TDiagModuleType FType;
  std::string FFile;
  std::vector<std::unique_ptr<T_UDS_Basic_Class>> FAllServices;
  std::vector<T_UDS_Basic_Class*> FCategories[EL_ROOT_NODE_TYPE_NUM];
};

// English name of a negative response code ("Undef" beyond 0x93).
std::string GetNRCName_EN(int32_t ACode);

// Make and free a data manager; the module registry (host/DiagnosticUtils.h) calls
// them through the factory this floor registers.
TUDSDataManage* NewUDSDataManage(int32_t AIndex, TDiagModuleType AType,
                                 const std::string& AConfigFile);
void FreeUDSDataManage(TUDSDataManage* AManager);
// The configured service named AName within the service type at AServiceIndex
// of module AIndex, or null (an index outside the module's types is logged).
TServiceCom* GetLinkServicePara(int32_t AIndex, int32_t AServiceIndex, const std::string& AName);
