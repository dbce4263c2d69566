/*
 * Reads one diagnostic database from JSON in two steps: LoadJson fills the records, then SyncData
 * resolves the references between them. ParseJsonText copies its text so that the parser gets
 * padding bytes after it. ParseJsonFile loads a file that already carries the padding and passes
 * the buffer along, so the parser can release it as it goes. Parse errors and exceptions become
 * false with AError set, while SyncData's outcome reaches the caller only through ASynced.
 * GetDiagVariant and GetDiagVariantList treat base variants followed by ECU variants as one list.
 */
#include "database/DiagDatabase.h"

#include <atomic>

#include "database/DiagJson.h"
#include "database/DiagLog.h"

namespace {
std::atomic<uint32_t> g_dbCounter{0};
}

// Pre-increment on the atomic counter gives each database a distinct id starting at 1, even when
// databases are constructed concurrently.
TOdx::TOdx() : FDBIdUnique(++g_dbCounter) {}

bool TOdx::LoadJson(std::string_view AText, bool APadded, TPdxDataValue* AValues,
                    std::string& AError, const TDBText* ASource) {
  AError.clear();
  // The layers are parsed one at a time: the parsed form of the whole text
  // would take about three times its size.
  static const std::vector<std::vector<const char*>> kLayerLists = {
      {"FDiagLayerContainer", "FECUSharedDatas", "FECUSharedDataList"},
      {"FDiagLayerContainer", "FProtocols", "FProtocolList"},
      {"FDiagLayerContainer", "FFunctionalGroups", "FFunctionalGroupList"},
      {"FDiagLayerContainer", "FBaseVariants", "FBaseVariantList"},
      {"FDiagLayerContainer", "FECUVariants", "FECUVariantList"}};
  // Inside a layer, the large lists are parsed one element at a time as well.
  static const std::vector<std::vector<const char*>> kInLayerLists = {
      {"FDiagDataDictionarySpec", "FDataObjectProps", "FDataObjectPropList"},
      {"FDiagDataDictionarySpec", "FDataStructs", "FDataStructureList"},
      {"FDiagComms"},
      {"FRequests"},
      {"FPosResponses"},
      {"FNegResponses"},
      {"FGlobalNegResponses"}};
  try {
    // Declared before doc, so the copy outlives the parsed document that points into it.
    std::string copy;
    if (!APadded) {
      copy.reserve(AText.size() + TDBJson::kPadding);
      copy.append(AText).append(TDBJson::kPadding, '\0');
      // The view keeps the original size, so the zero bytes are readable past the end without
      // becoming part of the text.
      AText = std::string_view(copy.data(), AText.size());
    }
    // The parsed document lives only while the records are read.
    const auto doc =
        TDBJson::ParsePadded(AText, kLayerLists, APadded ? ASource : nullptr, kInLayerLists);
    const TDBJson root = TDBJson::Root(*doc);
    if (!root.IsObject()) root.Fail("the database root is not an object");
    root.Str("FID", FID);
    root.Str("FShortName", FShortName);
    root.Str("FLongName", FLongName);
    root.Str("FModelVersion", FModelVersion);
    const TDBJson container = root.Obj("FDiagLayerContainer");
    // AValues is handed only to the layer container; with no container key, FDiagLayerContainer
    // keeps its prior state.
    if (!container.IsNull()) FDiagLayerContainer.LoadData(container, AValues);
    root.ForEach("FComparamSpecs",
                 [&](const TDBJson& e) { FComparamSpecs.emplace_back().LoadData(e); });
    const TDBJson vis = root.Obj("FVehicleInfoSpec");
    if (!vis.IsNull()) FVehicleInfoSpec.LoadData(vis);
    const TDBJson flash = root.Obj("FFlash");
    if (!flash.IsNull()) FFlash.LoadData(flash);
  } catch (const TDBJsonError& e) {
    AError = e.what();
    return false;
  } catch (const std::exception& e) {  // allocation failure on a huge document
    AError = e.what();
    return false;
  }
  return true;
}

bool TOdx::SyncData() {
  // Only the container's result counts; comparam spec synchronisation returns nothing.
  const bool synced = FDiagLayerContainer.SyncData();
  for (TComparamSpec& s : FComparamSpecs) s.SyncData();
  return synced;
}

bool TOdx::ParseJsonText(const std::string& AText, TPdxDataValue* AValues, std::string& AError,
                         bool* ASynced) {
  // Unpadded, so LoadJson makes its own padded copy of AText.
  if (!LoadJson(AText, false, AValues, AError)) return false;
  const bool synced = SyncData();
  if (ASynced != nullptr) *ASynced = synced;
  return true;
}

bool TOdx::ParseJsonFile(const std::string& APath, TPdxDataValue* AValues, std::string& AError,
                         bool* ASynced) {
  TDBText text;
  if (!text.Load(APath, kMaxJsonFileSize, AError)) return false;
  // Set before parsing, so the file name is kept even when LoadJson fails.
  FDBFileName = APath;
  if (!LoadJson(text.View(), true, AValues, AError, &text)) {
    AError = APath + ": " + AError;
    return false;
  }
  // The file text is freed before synchronisation, which works only on the loaded records.
  text.Clear();
  const bool synced = SyncData();
  if (ASynced != nullptr) *ASynced = synced;
  return true;
}

TDiagServicePackage* TOdx::GetDiagVariant(int32_t AIndex) {
  auto& bv = FDiagLayerContainer.FBaseVariants;
  auto& ev = FDiagLayerContainer.FECUVariants;
  // Rejecting negatives before the cast stops a negative index from becoming a huge size_t.
  if (AIndex < 0) return nullptr;
  const size_t i = static_cast<size_t>(AIndex);
  if (i < bv.size()) return &bv[i];
  // Here i is at least bv.size(), so the subtraction cannot wrap; e.g. with 3 base and 2 ECU
  // variants, index 3 gives ev[0], 4 gives ev[1] and 5 gives nullptr.
  if (i - bv.size() < ev.size()) return &ev[i - bv.size()];
  return nullptr;
}

// Same order as GetDiagVariant, so a name's position in this list is its index there.
std::vector<std::string> TOdx::GetDiagVariantList() const {
  std::vector<std::string> out;
  for (const auto& v : FDiagLayerContainer.FBaseVariants) out.push_back(v.FLongName);
  for (const auto& v : FDiagLayerContainer.FECUVariants) out.push_back(v.FLongName);
  return out;
}
