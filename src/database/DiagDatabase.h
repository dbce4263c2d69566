// One loaded diagnostic database: the JSON root written by the database
// converter (identification, the diag layer container, comparam specs, the
// vehicle-information spec and the flash spec), read and synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/DiagDocuments.h"
#include "database/DiagJson.h"
#include "database/DiagLayerContainer.h"

class TOdx {
 public:
  TOdx();
  TOdx(const TOdx&) = delete;
  TOdx& operator=(const TOdx&) = delete;

  uint32_t FDBIdUnique = 0;  // process-wide counter, from 1
  std::string FDBFileName, FDBComment, FOriginalFileName;
  std::string FID, FShortName, FLongName, FModelVersion, FChoiceSelectedElement;
  TDiagLayerContainer FDiagLayerContainer;
  std::vector<TComparamSpec> FComparamSpecs;
  TVehileInfoSpec FVehicleInfoSpec;
  TFlash FFlash;

  // Reads the database from JSON text (parameters share AValues) and resolves
  // its references. False with AError naming the place and cause when the
  // text is no database (syntax, a key of the wrong type). Unresolved
  // references are logged by the synchronisation and leave ASynced false
  // (the database is still usable).
  bool ParseJsonText(const std::string& AText, TPdxDataValue* AValues, std::string& AError,
                     bool* ASynced = nullptr);
  // The two steps of ParseJsonText, so that a caller can free the text in
  // between: reading the records (AText followed by TDBJson::kPadding
  // readable bytes when APadded, else it is copied), then resolving the
  // references (true when all resolved).
  // With ASource (holding AText), the text is dropped as it is parsed.
  bool LoadJson(std::string_view AText, bool APadded, TPdxDataValue* AValues, std::string& AError,
                const TDBText* ASource = nullptr);
  bool SyncData();
  // As ParseJsonText from a file; AError starts with the file name.
  bool ParseJsonFile(const std::string& APath, TPdxDataValue* AValues, std::string& AError,
                     bool* ASynced = nullptr);

  // Base variants followed by ECU variants.
  TDiagServicePackage* GetDiagVariant(int32_t AIndex);
  std::vector<std::string> GetDiagVariantList() const;

  // Largest database JSON file read (bytes).
  static constexpr uint64_t kMaxJsonFileSize = 2ull << 30;
};
