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

bool TOdx::LoadJson(std::string_view AText, bool APadded, TPdxDataValue* AValues,
                    std::string& AError) {
  AError.clear();
  // The layers are parsed one at a time: the parsed form of the whole text
  // would take about three times its size.
  static const std::vector<std::vector<const char*>> kLayerLists = {
      {"FDiagLayerContainer", "FECUSharedDatas", "FECUSharedDataList"},
      {"FDiagLayerContainer", "FProtocols", "FProtocolList"},
      {"FDiagLayerContainer", "FFunctionalGroups", "FFunctionalGroupList"},
      {"FDiagLayerContainer", "FBaseVariants", "FBaseVariantList"},
      {"FDiagLayerContainer", "FECUVariants", "FECUVariantList"}};
  try {
    std::string copy;
    if (!APadded) {
      copy.reserve(AText.size() + TDBJson::kPadding);
      copy.append(AText).append(TDBJson::kPadding, '\0');
      AText = std::string_view(copy.data(), AText.size());
    }
    // The parsed document lives only while the records are read.
    const auto doc = TDBJson::ParsePadded(AText, kLayerLists);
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
  return true;
}

bool TOdx::SyncData() {
  const bool synced = FDiagLayerContainer.SyncData();
  for (TComparamSpec& s : FComparamSpecs) s.SyncData();
  return synced;
}

bool TOdx::ParseJsonText(const std::string& AText, TPdxDataValue* AValues, std::string& AError,
                         bool* ASynced) {
  if (!LoadJson(AText, false, AValues, AError)) return false;
  const bool synced = SyncData();
  if (ASynced != nullptr) *ASynced = synced;
  return true;
}

bool TOdx::ReadPadded(const std::string& APath, uint64_t AMax, std::string& ABuffer,
                      size_t& ASize, std::string& AError) {
  std::ifstream in(APath, std::ios::binary | std::ios::ate);
  if (!in) {
    AError = APath + ": cannot open the file";
    return false;
  }
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > AMax) {
    AError = APath + ": the file is larger than " + std::to_string(AMax >> 20) + " MiB";
    return false;
  }
  ASize = static_cast<size_t>(size);
  ABuffer.assign(ASize + TDBJson::kPadding, '\0');
  in.seekg(0);
  if (size > 0 && !in.read(ABuffer.data(), size)) {
    AError = APath + ": read error";
    return false;
  }
  return true;
}

bool TOdx::ParseJsonFile(const std::string& APath, TPdxDataValue* AValues, std::string& AError,
                         bool* ASynced) {
  std::string text;
  size_t size = 0;
  if (!ReadPadded(APath, kMaxJsonFileSize, text, size, AError)) return false;
  FDBFileName = APath;
  if (!LoadJson(std::string_view(text.data(), size), true, AValues, AError)) {
    AError = APath + ": " + AError;
    return false;
  }
  std::string().swap(text);
  const bool synced = SyncData();
  if (ASynced != nullptr) *ASynced = synced;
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
