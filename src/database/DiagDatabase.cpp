#include "database/DiagDatabase.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "database/DiagJson.h"
#include "database/DiagLog.h"

namespace {
std::atomic<uint32_t> g_dbCounter{0};
}

TOdx::TOdx() : FDBIdUnique(++g_dbCounter) {}

bool TOdx::ParseJsonText(const std::string& AText, TPdxDataValue* AValues, std::string& AError,
                         bool* ASynced) {
  AError.clear();
  try {
    const auto doc = TDBJson::Parse(AText);
    const TDBJson root = TDBJson::Root(*doc);
    if (!root.IsObject()) root.Fail("the database root is not an object");
    root.Str("FID", FID);
    root.Str("FShortName", FShortName);
    root.Str("FLongName", FLongName);
    root.Str("FModelVersion", FModelVersion);
    const TDBJson container = root.Obj("FDiagLayerContainer");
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
  bool synced = FDiagLayerContainer.SyncData();
  for (TComparamSpec& s : FComparamSpecs) s.SyncData();
  if (ASynced != nullptr) *ASynced = synced;
  return true;
}

bool TOdx::ParseJsonFile(const std::string& APath, TPdxDataValue* AValues, std::string& AError,
                         bool* ASynced) {
  std::ifstream in(APath, std::ios::binary | std::ios::ate);
  if (!in) {
    AError = APath + ": cannot open the file";
    return false;
  }
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > kMaxJsonFileSize) {
    AError = APath + ": the file is larger than " + std::to_string(kMaxJsonFileSize >> 20) + " MiB";
    return false;
  }
  std::string text(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size)) {
    AError = APath + ": read error";
    return false;
  }
  FDBFileName = APath;
  if (!ParseJsonText(text, AValues, AError, ASynced)) {
    AError = APath + ": " + AError;
    return false;
  }
  return true;
}

TDiagServicePackage* TOdx::GetDiagVariant(int32_t AIndex) {
  auto& bv = FDiagLayerContainer.FBaseVariants;
  auto& ev = FDiagLayerContainer.FECUVariants;
  if (AIndex < 0) return nullptr;
  const size_t i = static_cast<size_t>(AIndex);
  if (i < bv.size()) return &bv[i];
  if (i - bv.size() < ev.size()) return &ev[i - bv.size()];
  return nullptr;
}

std::vector<std::string> TOdx::GetDiagVariantList() const {
  std::vector<std::string> out;
  for (const auto& v : FDiagLayerContainer.FBaseVariants) out.push_back(v.FLongName);
  for (const auto& v : FDiagLayerContainer.FECUVariants) out.push_back(v.FLongName);
  return out;
}
