// The ODX database of a database module: importing a PDX/ODX file through the
// external converter program (pdbparser), the ".ppdx" cache in the module
// directory, the value store of the database parameters, the diagnostic
// variants, and turning a variant into the module's configured services and
// transport parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/DiagDatabase.h"
#include "services/DiagDatabaseHooks.h"

class TParameters;
class TUDSDataManage;
class TOdxImpl;

// A database-changed listener: a function with its object. A handler whose
// code is null counts as the null handler.
struct TDBChangedEvent {
  void* FData = nullptr;
  void (*FCode)(void* AData, TOdxImpl* ASender) = nullptr;
  bool operator==(const TDBChangedEvent& AOther) const {
    return FData == AOther.FData && FCode == AOther.FCode;
  }
};

class TOdxImpl : public TDiagDatabaseBody {
 public:
  // Creates the listener list and the value store and reads the value store
  // from the module's "DiagDBTable.LOMC".
  explicit TOdxImpl(int32_t ADiagID);
  // Clears the listeners, frees the database and writes the value store back.
  ~TOdxImpl() override;
  TOdxImpl(const TOdxImpl&) = delete;
  TOdxImpl& operator=(const TOdxImpl&) = delete;

  // False when the file does not exist. A ".ppdx" is reopened from the cache,
  // any other file goes through the converter program.
  bool LoadPdxOdxDatabase(const std::string& APath) override;
  // Frees the database; the database sub-services of the classes a variant
  // was last applied to go first, since they borrow from it.
  void RemoveDatabase();
  void ClearDiagnosticDB() override { RemoveDatabase(); }

  // Applies variant AVariantIndex: every class drops its database services,
  // the transport record takes the variant's communication parameters, and
  // each service of the variant becomes a database sub-service of the class
  // of its identifier. The user's configured sub-services stay.
  bool LoadPdxPackageToLocalDB(int32_t AVariantIndex,
                               const std::vector<std::unique_ptr<T_UDS_Basic_Class>>& ABasicClasses,
                               T_TP_Para& ATpPara, T_Service_Para& ASrvPara) override;
  // The transport record from a variant's effective communication parameters
  // (plain ones, and the row of the table of unique response identifiers
  // that names the variant, else its first row).
  void UpdateTpAndSrvParameter(TDiagServicePackage& AVariant, T_TP_Para& ATpPara);
  // Which CAN identifiers the last variant applied gave.
  struct TVariantCanIds {
    bool FRequest = false, FResponse = false, FFunctional = false;
  };
  const TVariantCanIds& VariantCanIds() const { return FVariantCanIds; }

  void RegisterDBChangedEvent(const TDBChangedEvent& AHandler);
  void UnRegisterDBChangedEvent(const TDBChangedEvent& AHandler);
  void DispatchDBChangedEvent();

  // Fills a configured parameter from a database data object.
  static bool ParserDOP(TParameters& APara, const TDataObjectProp& ADop);

  // Base variants followed by ECU variants (none without a database).
  TDiagServicePackage* GetDiagVariant(int32_t AIndex);
  std::vector<std::string> GetDiagVariantList() const override;
  std::string GetDiagVariantShortName(int32_t AIndex) override;

  TOdx* Database() { return FOdxPdxObject.get(); }
  TPdxDataValue& Values() { return *FPdxDataValue; }
  int32_t DiagID() const { return FDiagID; }

  // Writes the value store to the module's "DiagDBTable.LOMC".
  bool SaveValueStore();

  // The converter program: "pdbparser" beside the running executable, else
  // the one of the build tree. A test or the command line may name another.
  static std::string ParserPath();
  static void SetParserPath(const std::string& APath);
  // Pass "1" to the converter and log its progress lines (level 4).
  bool FShowProgress = false;
  // Time bound of one converter run.
  uint32_t FParserTimeoutMs = 10 * 60 * 1000;

  // Largest ".ppdx" file read.
  static constexpr uint64_t kMaxCacheFileSize = TOdx::kMaxJsonFileSize + 65536;

 private:
  bool InternalLoadPdxOdx(const std::string& APath);
  bool InternalLoadpPdx(const std::string& APath);
  // The JSON text lies at AJsonPos in AText; the text is handed back as it
  // is parsed.
  bool InternalCreateDiagDBByParsedResults(TDBText&& AText, size_t AJsonPos, size_t AJsonSize,
                                           bool AFromCache, const std::string& ASourcePath,
                                           const std::string& AJsonName);
  bool WriteCacheFile(const std::string& APath, const std::string& ASourcePath,
                      std::string_view AJsonText);
  void LoadValueStore();

  int32_t FDiagID;
  std::mutex FEventLock;
  std::vector<TDBChangedEvent> FOnDBChangedEvents;
  std::unique_ptr<TPdxDataValue> FPdxDataValue;
  std::unique_ptr<TOdx> FOdxPdxObject;
  // The classes the current database's services were applied to (they must
  // outlive this object or the next load); null when none.
  const std::vector<std::unique_ptr<T_UDS_Basic_Class>>* FAppliedClasses = nullptr;
  TVariantCanIds FVariantCanIds;
};

// "Extended" when the addressing format value is one of the 29-bit formats,
// else "Standard".
std::string OdxAddressingFormatIdType(int64_t AFormat);
// Integer text of a communication parameter: decimal, or hexadecimal with a
// leading "$" or "0x". False when it is none.
bool OdxComparamInteger(const std::string& AText, int64_t& AValue);

// The database of a database module, or null for a plain module.
TOdxImpl* OdxOf(const TUDSDataManage& AModule);
