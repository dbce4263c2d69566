// What the service model needs of the diagnostic database, which is built on top
// of it: the body of a database service inside a configured service, and the
// database object of a database module. The database floor implements both
// (TDBDiagService, TOdxImpl) and registers how to make them when it is linked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class T_TP_Para;
class T_Service_Para;
class T_UDS_Basic_Class;

class TDBServiceBody {
 public:
  virtual ~TDBServiceBody() = default;

  int32_t FServiceCode = 0;
  std::string FServiceGUID;
  std::string FServiceName;
  int32_t FUDSTypeIndex = 0;
  // The request bytes built last.
  std::vector<uint8_t> FDBReqByteArray;

  virtual bool hasResponse() const = 0;
  // Request bytes from the current values (also kept in FDBReqByteArray).
  virtual bool GetRequestDataArray(std::vector<uint8_t>& AData) = 0;
  // ATarget is a body made by the same factory.
  virtual void CopyDataTo(TDBServiceBody& ATarget) const = 0;
  virtual void FreeData() = 0;
};

class TDiagDatabaseBody {
 public:
  virtual ~TDiagDatabaseBody() = default;

  // False when the file does not exist or cannot be read.
  virtual bool LoadPdxOdxDatabase(const std::string& APath) = 0;
  virtual void ClearDiagnosticDB() = 0;
  // Applies variant AVariantIndex to the module's service classes and transport
  // record; false for an unknown variant.
  virtual bool LoadPdxPackageToLocalDB(
      int32_t AVariantIndex, const std::vector<std::unique_ptr<T_UDS_Basic_Class>>& ABasicClasses,
      T_TP_Para& ATpPara, T_Service_Para& ASrvPara) = 0;
  // Long names of the variants, base variants first.
  virtual std::vector<std::string> GetDiagVariantList() const = 0;
  // Short name of variant AIndex, empty outside.
  virtual std::string GetDiagVariantShortName(int32_t AIndex) = 0;
};

struct TDiagDatabaseHooks {
  std::unique_ptr<TDBServiceBody> (*FNewService)() = nullptr;
  std::unique_ptr<TDiagDatabaseBody> (*FNewDatabase)(int32_t AModuleIndex) = nullptr;
};

// Installs the hooks; returns true, so that a registration can be an initializer.
bool RegisterDiagDatabaseHooks(const TDiagDatabaseHooks& AHooks);
const TDiagDatabaseHooks& DiagDatabaseHooks();
