/*
 * Loads the diag layer container from the database JSON, then links it. LoadData reads the shared
 * data and the four layer kinds on worker threads into records sized beforehand. SyncData then
 * synchronises each layer after its parent through SyncInheritedInfo, which builds the layer's
 * dictionary chain, its request/response indexes, the effective request and response lists, the
 * service links, and the effective services and communication parameters. These results hold raw
 * pointers and string_views into the layer vectors and their records, so resizing those vectors
 * afterwards leaves them dangling.
 */
#include "database/DiagLayerContainer.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <thread>

#include "database/DiagJson.h"
#include "database/DiagLoad.h"
#include "database/DiagLog.h"

namespace {
// The layers are read on this many threads (each layer's records are its
// own until the synchronisation links them).
unsigned LayerThreads() {
  // hardware_concurrency() may return 0 when unknown; the clamp turns that into 1 and caps larger
  // counts at 2 (8 cores give 2).
  return std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
}
}  // namespace

// ---------------------------------------------------------------------------
// Loading

void TGeneralReqAndRes::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::Names(J, FID, FShortName, FLongName);
  dbload::List(J, "FParams", FParams, AValues);
  J.I32("FServiceID", FServiceID);
  J.Str("FInherited", FInherited);
}

// Each key lookup starts where the previous lookup of this object ended (see TDBJson), so
// reordering these reads can slow loading but does not change the result.
void TDiagService::LoadData(const TDBJson& J) {
  J.Str("FID", FID);
  J.Str("FSemantic", FSemantic);
  // A missing key reads as ordinal 0, which gives E_FUNCTIONAL.
  J.Enum("FAddressing", FAddressing);
  J.Str("FShortName", FShortName);
  J.Str("FLongName", FLongName);
  dbload::List(J, "FSDGList", FSDGList);
  FFunctClassRefs = dbload::Strings(J, "FFunctClassRefs");
  J.Bool("AudienceIsSupplier", AudienceIsSupplier);
  J.Bool("AudienceIsAfterMarket", AudienceIsAfterMarket);
  dbload::Ref(J, "FRequestRef", FRequestRef);
  J.I32("FServiceID", FServiceID);
  dbload::List(J, "FPosResponseRefs", FPosResponseRefs);
  dbload::List(J, "FNegResponseRefs", FNegResponseRefs);
  J.Str("FInherited", FInherited);
}

// Shared data carries no services or requests, only names, admin and company data and a dictionary
// that layers import.
void TECUSharedData::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::Names(J, FID, FShortName, FLongName);
  FAdminDatas.LoadData(J.Obj("FAdminDatas"));
  FCompanyDatas.LoadData(J.Obj("FCompanyDatas"));
  FDiagDataDictionarySpec.LoadData(J.Obj("FDiagDataDictionarySpec"), AValues);
}

void TDiagServicePackage::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  J.Str("FID", FID);
  J.Str("FType", FType);
  J.Str("FShortName", FShortName);
  J.Str("FLongName", FLongName);
  J.Str("FDesc", FDesc);
  FAdminDatas.LoadData(J.Obj("FAdminDatas"));
  FCompanyDatas.LoadData(J.Obj("FCompanyDatas"));
  // Each element must be an object or TDBJsonError is thrown. emplace_back appends, so loading
  // twice adds to the function classes already present.
  J.ForEach("FFunctClasses", [&](const TDBJson& e) {
    TFunctClass& f = FFunctClasses.emplace_back();
    dbload::Names(e, f.FID, f.FShortName, f.FLongName);
    e.Str("FDesc", f.FDesc);
    e.Str("FInherited", f.FInherited);
  });
  FDiagDataDictionarySpec.LoadData(J.Obj("FDiagDataDictionarySpec"), AValues);
  dbload::List(J, "FDiagComms", FDiagComms);
  dbload::List(J, "FRequests", FRequests, AValues);
  dbload::List(J, "FPosResponses", FPosResponses, AValues);
  dbload::List(J, "FNegResponses", FNegResponses, AValues);
  dbload::List(J, "FGlobalNegResponses", FGlobalNegResponses, AValues);
  dbload::List(J, "FCOMParamRefs", FCOMParamRefs);
  dbload::List(J, "FImportRefs", FImportRefs);
  // FNotInheritedDiagComms of the entry naming the actual parent is what SyncInheritedInfo uses to
  // drop parent services.
  J.ForEach("FParentRefs", [&](const TDBJson& e) {
    TParentRef& p = FParentRefs.emplace_back();
    e.Str("FIDRef", p.FIDRef);
    e.Str("FDocRef", p.FDocRef);
    e.I32("FDocType", p.FDocType);
    e.Str("FXSIType", p.FXSIType);
    p.FNotInheritedDiagComms = dbload::Strings(e, "FNotInheritedDiagComms");
    p.FNotInheritedDops = dbload::Strings(e, "FNotInheritedDops");
    p.FNotInheritedTables = dbload::Strings(e, "FNotInheritedTables");
  });
  dbload::Ref(J, "FCOMParamSpecRef", FCOMParamSpecRef);
}

void TDiagLayerContainer::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::Names(J, FID, FShortName, FLongName);
  FAdminDatas.LoadData(J.Obj("FAdminDatas"));
  FCompanyDatas.LoadData(J.Obj("FCompanyDatas"));
  // The "FKey": {"FListKey": [...]} lists of shared data and layers, read
  // together on several threads into records made beforehand. A list whose
  // wrapper is broken ends the reading after the lists before it, as reading
  // them one by one would.
  static const char* const kLists[][2] = {{"FECUSharedDatas", "FECUSharedDataList"},
                                          {"FProtocols", "FProtocolList"},
                                          {"FFunctionalGroups", "FFunctionalGroupList"},
                                          {"FBaseVariants", "FBaseVariantList"},
                                          {"FECUVariants", "FECUVariantList"}};
  std::vector<TDBJson> wrappers, arrays;
  // The capacity of five covers every push_back in the loop, so no reallocation moves a wrapper
  // that an earlier array already refers to.
  wrappers.reserve(std::size(kLists));  // the arrays point to their wrappers
  // Holds the first TDBJsonError raised while locating a list; it is rethrown only after the lists
  // before it have been read.
  std::exception_ptr broken;
  for (const auto& l : kLists) {
    try {
      wrappers.push_back(J.Obj(l[0]));
      // A missing wrapper adds a null entry, so index k of arrays stays aligned with kLists and
      // layers. If Obj succeeds and Arr throws, wrappers holds one more entry than arrays, and
      // only arrays is used.
      arrays.push_back(wrappers.back().IsNull() ? TDBJson{} : wrappers.back().Arr(l[1]));
    } catch (const TDBJsonError&) {
      broken = std::current_exception();
      break;
    }
  }
  // Entry 0 is null because shared data is a different record type, handled apart in the loop and
  // the callback.
  std::vector<TDiagServicePackage>* layers[] = {nullptr, &FProtocols, &FFunctionalGroups,
                                                &FBaseVariants, &FECUVariants};
  // Records appended after the ones already there.
  size_t base[std::size(kLists)] = {};
  // Only the lists located before any failure are sized. Example: FBaseVariants already holds 3
  // layers and its array has 5, so base is 3, the vector grows to 8, and element 2 goes to index
  // 5. Nothing grows during the parallel read, so each thread writes only its own preallocated
  // record.
  for (size_t k = 0; k < arrays.size(); ++k) {
    const size_t n = arrays[k].Size();
    if (k == 0) {
      base[k] = FECUSharedDatas.size();
      FECUSharedDatas.resize(base[k] + n);
    } else {
      base[k] = layers[k]->size();
      layers[k]->resize(base[k] + n);
    }
  }
  TDBJson::ForEachParallel(arrays, LayerThreads(),
                           [&](size_t AList, size_t AIndex, const TDBJson& AElement) {
                             if (AList == 0) {
                               FECUSharedDatas[base[0] + AIndex].LoadData(AElement, AValues);
                             } else {
                               (*layers[AList])[base[AList] + AIndex].LoadData(AElement, AValues);
                             }
                           });
  // The records of the lists read before the broken one stay loaded.
  if (broken) std::rethrow_exception(broken);
}

// ---------------------------------------------------------------------------
// Requests and responses

bool TGeneralReqAndRes::SyncData(const std::string& ALayerId, const TDataDictionaryRefs& ADicts) {
  return SyncParams("[Req/Res] " + FShortName, FParams, ALayerId, ADicts);
}

void TGeneralReqAndRes::CollectPrams(
    std::unordered_map<std::string, const TDiagPara*>& AParams) const {
  // emplace leaves an existing entry untouched, so across all responses collected in order the
  // first parameter of a short name is kept.
  for (const TDiagPara& p : FParams) AParams.emplace(p.FShortName, &p);  // first wins
}

// Stops at the first parameter whose non-empty short-name reference ADict defines, logging once.
bool TGeneralReqAndRes::CheckLocalParametor(TDiag_Data_Dictionary_Spec& ADict) const {
  for (const TDiagPara& p : FParams)
    if (!p.FDopSNRef.empty() && ADict.CheckDopSNRefExists(p.FDopSNRef)) {
      DBLog("", p.FShortName + " need to resync from local Data Dictionary", LVL_INFO);
      return true;
    }
  return false;
}

void TGeneralReqAndRes::SyncFromLocalParameter(const std::string& ALayerId,
                                               const TDataDictionaryRefs& ADicts) {
  // Logs only when SyncParams reports success; a failure is silent here.
  if (SyncParams("[Req/Res] " + FShortName, FParams, ALayerId, ADicts, true))
    DBLog("", FShortName + " resync from local Data Dictionary success", LVL_INFO);
}

// ---------------------------------------------------------------------------
// Linking a service

bool TDiagService::GetReqAndResArray(const TDocRefDef& ARef, const TRequestAndResponseRefs& AList,
                                     const TRequestAndResponseRef*& AOut) {
  // Cleared first, so a false return always leaves AOut null.
  AOut = nullptr;
  if (ARef.FDocRef.empty()) {
    DBLog("FDOPRef.FDocRef is null, should syncdata first", LVL_WARNING);
    return false;
  }
  for (const TRequestAndResponseRef& r : AList)
    if (r.FDocName == ARef.FDocRef) AOut = &r;  // the nearest layer of that name
  return AOut != nullptr;
}

namespace {
TGeneralReqAndRes* FindIn(const TRequestAndResponseRef* AArray, const std::string& AId) {
  // Both a missing array and a missing index give null, so callers only test the result.
  if (AArray == nullptr || AArray->FIndex == nullptr) return nullptr;
  auto it = AArray->FIndex->find(AId);
  return it == AArray->FIndex->end() ? nullptr : it->second;
}
}  // namespace

void TDiagService::SyncRequest(const std::string& ALayerId, const TRequestAndResponseRefs& AReqs,
                               TDiag_Data_Dictionary_Spec& AOwnDict,
                               const TDataDictionaryRefs& ADicts) {
  // Earlier links are dropped first, so a repeated synchronisation starts fresh. FRequest is
  // cleared before the copy it may point to is released.
  FRequest = nullptr;
  FRequestBak.reset();
  TDocRefDef& ref = FRequestRef;
  // A reference with an id but no document means this layer and is rewritten to it.
  if (!ref.FIdRef.empty() && ref.FDocRef.empty()) ref.FDocRef = ALayerId;
  const bool inherited = ref.FDocRef != ALayerId;
  const TRequestAndResponseRef* array = nullptr;
  // The result is ignored: on failure array stays null and FindIn returns null.
  GetReqAndResArray(ref, AReqs, array);
  TGeneralReqAndRes* req = FindIn(array, ref.FIdRef);
  // An unresolved request leaves FRequest null and FServiceID at its loaded value.
  if (req == nullptr) {
    DBLog("Can not find request with DocRef: ", ref.FDocRef + " IdRef:" + ref.FIdRef, LVL_WARNING);
    return;
  }
  FRequest = req;
  FServiceID = req->FServiceID;
  // An inherited request whose parameters name a data object of this layer's own dictionary is
  // copied, and only the copy is resolved again. The parent's shared record stays as the parent
  // resolved it.
  if (inherited && req->CheckLocalParametor(AOwnDict)) {
    FRequestBak = std::make_unique<TGeneralReqAndRes>(*req);
    FRequest = FRequestBak.get();
    FRequestBak->SyncFromLocalParameter(ALayerId, ADicts);
  }
}

void TDiagService::SyncResponses(bool APositive, const std::string& ALayerId,
                                 const TRequestAndResponseRefs& AList,
                                 TDiag_Data_Dictionary_Spec& AOwnDict,
                                 const TDataDictionaryRefs& ADicts,
                                 const TRequestAndResponseRefs* AGlobal) {
  std::vector<TDocRefDef>& refs = APositive ? FPosResponseRefs : FNegResponseRefs;
  std::vector<TGeneralReqAndRes*>& out = APositive ? FPosResponses : FNegResponses;
  auto& bak = APositive ? FPosResponsesBak : FNegResponsesBak;
  out.clear();
  bak.clear();
  bool anyInherited = false;
  for (TDocRefDef& ref : refs) {
    if (!ref.FIdRef.empty() && ref.FDocRef.empty()) ref.FDocRef = ALayerId;
    anyInherited = anyInherited || ref.FDocRef != ALayerId;
    const TRequestAndResponseRef* array = nullptr;
    TGeneralReqAndRes* res = nullptr;
    // Global negative responses are searched only when AList has no layer of that document name.
    // If the layer is found but lacks the id, the global lists are not tried.
    if (GetReqAndResArray(ref, AList, array)) {
      res = FindIn(array, ref.FIdRef);
    } else if (AGlobal != nullptr) {
      const TRequestAndResponseRef* g = nullptr;
      if (GetReqAndResArray(ref, *AGlobal, g)) res = FindIn(g, ref.FIdRef);
    }
    if (res == nullptr) {
      DBLog(APositive ? "Can not find positive response with DocRef:"
                      : "Can not find negative response with DocRef:",
            ref.FDocRef + " IdRef:" + ref.FIdRef, LVL_WARNING);
      out.clear();
      return;
    }
    out.push_back(res);
  }
  // Copies are made only when some reference is inherited and some response uses the own
  // dictionary. In that case every response is copied, own-layer ones included, and each copy is
  // resolved again.
  if (!anyInherited) return;
  bool local = false;
  for (TGeneralReqAndRes* r : out) local = local || r->CheckLocalParametor(AOwnDict);
  if (!local) return;
  for (TGeneralReqAndRes*& r : out) {
    bak.push_back(std::make_unique<TGeneralReqAndRes>(*r));
    r = bak.back().get();
    r->SyncFromLocalParameter(ALayerId, ADicts);
  }
}

void TDiagService::SyncPosResponse(const std::string& ALayerId, const TRequestAndResponseRefs& APos,
                                   TDiag_Data_Dictionary_Spec& AOwnDict,
                                   const TDataDictionaryRefs& ADicts) {
  SyncResponses(true, ALayerId, APos, AOwnDict, ADicts, nullptr);
}

void TDiagService::SyncNegResponse(const std::string& ALayerId, const TRequestAndResponseRefs& ANeg,
                                   TDiag_Data_Dictionary_Spec& AOwnDict,
                                   const TDataDictionaryRefs& ADicts,
                                   const TRequestAndResponseRefs& AGlobalNeg) {
  SyncResponses(false, ALayerId, ANeg, AOwnDict, ADicts, &AGlobalNeg);
}

// ---------------------------------------------------------------------------
// One layer

bool TDiagServicePackage::SyncInheritedInfo(std::vector<TECUSharedData>& ASharedDatas,
                                            TDiagServicePackage* AParent) {
  DBLog("Start Sync Diag Service Package: ", FID, LVL_INFO);
  bool ok = true;
  // Chain example: shared data S1 and S2, protocol P, base variant B. P gets S1,S2,P and B gets
  // S1,S2,P,B. The layer's own dictionary is always last.
  FDynamicDataDictionaryRefs.clear();
  if (AParent != nullptr) {
    FDynamicDataDictionaryRefs = AParent->FDynamicDataDictionaryRefs;
  } else {
    for (TECUSharedData& s : ASharedDatas)
      FDynamicDataDictionaryRefs.push_back({s.FID, &s.FDiagDataDictionarySpec});
  }
  FDynamicDataDictionaryRefs.push_back({FID, &FDiagDataDictionarySpec});
  const TDataDictionaryRefs& dicts = FDynamicDataDictionaryRefs;
  // The call comes before && ok, so it runs even after an earlier failure.
  ok = FDiagDataDictionarySpec.SyncData(FID, dicts) && ok;

  // Filled only from positive and negative responses (k 1 and 2), not from requests or global
  // negatives.
  std::unordered_map<std::string, const TDiagPara*> responseParams;
  std::vector<TGeneralReqAndRes>* arrays[4] = {&FRequests, &FPosResponses, &FNegResponses,
                                               &FGlobalNegResponses};
  for (int k = 0; k < 4; ++k) {
    // The index keys are string_views of r.FID, valid only while these records stay in place. A
    // duplicate FID keeps the first record.
    FIndex[k].clear();
    for (TGeneralReqAndRes& r : *arrays[k]) {
      ok = r.SyncData(FID, dicts) && ok;
      FIndex[k].emplace(r.FID, &r);
      if (k == 1 || k == 2) r.CollectPrams(responseParams);
    }
  }
  if (!FDiagDataDictionarySpec.FEnvDataDescs.FEnvDataDescList.empty())
    FDiagDataDictionarySpec.SyncEnvDataRefs(responseParams, FID);

  // Each effective list is the parent's list, ordered root first, plus this layer's own entry at
  // the end. Without a parent it holds only this layer.
  FParent = AParent;
  TRequestAndResponseRefs* lists[4] = {&FRealRequests, &FRealPosResponses, &FRealNegResponses,
                                       &FRealGlobalNegResponses};
  for (int k = 0; k < 4; ++k) {
    if (AParent != nullptr) {
      TRequestAndResponseRefs* parentLists[4] = {
          &AParent->FRealRequests, &AParent->FRealPosResponses, &AParent->FRealNegResponses,
          &AParent->FRealGlobalNegResponses};
      *lists[k] = *parentLists[k];
    } else {
      lists[k]->clear();
    }
    lists[k]->push_back({FID, arrays[k], &FIndex[k]});
  }

  for (TDiagService& s : FDiagComms) {
    s.SyncRequest(FID, FRealRequests, FDiagDataDictionarySpec, dicts);
    s.SyncPosResponse(FID, FRealPosResponses, FDiagDataDictionarySpec, dicts);
    s.SyncNegResponse(FID, FRealNegResponses, FDiagDataDictionarySpec, dicts,
                      FRealGlobalNegResponses);
    const bool linked = (!s.FRequestRef.FIdRef.empty() ? s.FRequest != nullptr : true) &&
                        s.FPosResponses.size() == s.FPosResponseRefs.size() &&
                        s.FNegResponses.size() == s.FNegResponseRefs.size();
    ok = ok && linked;
  }

  // Effective services: the parent's, each replaced by an own service of the
  // same FID (or, as ODX overrides by name, the same short name); then the
  // own services that replaced nothing.
  FRealDiagComms.clear();
  // Keys view the FID and short name of FDiagComms elements. A duplicate key keeps the first
  // service.
  std::unordered_map<std::string_view, TDiagService*> ownById, ownByName;
  for (TDiagService& s : FDiagComms) {
    // Reset so that synchronising again does not see overrides from an earlier run.
    s.FIsOverridden = false;
    ownById.emplace(s.FID, &s);
    if (!s.FShortName.empty()) ownByName.emplace(s.FShortName, &s);
  }
  // Services the parent reference excludes by short name are not taken.
  std::unordered_map<std::string_view, bool> notInherited;
  // Only the parent reference naming the actual parent contributes exclusions. The flag records
  // whether the name matched a parent service.
  if (AParent != nullptr)
    for (const TParentRef& r : FParentRefs)
      if (r.FIDRef == AParent->FID)
        for (const std::string& n : r.FNotInheritedDiagComms) notInherited.emplace(n, false);
  if (AParent != nullptr) {
    // The parent's effective order is kept, and an own override takes its parent's place in it.
    for (const TDiagServiceRef& p : AParent->FRealDiagComms) {
      if (!notInherited.empty()) {
        auto ex = notInherited.find(p.FDiagService->FShortName);
        if (ex != notInherited.end()) {
          ex->second = true;
          DBLog("Service [", p.FDiagService->FShortName + "] not inherited by [" + FID + "]",
                LVL_INFO);
          continue;
        }
      }
      TDiagService* own = nullptr;
      auto it = ownById.find(p.FDiagService->FID);
      if (it != ownById.end()) {
        own = it->second;
      } else if (!p.FDiagService->FShortName.empty()) {
        auto itn = ownByName.find(p.FDiagService->FShortName);
        if (itn != ownByName.end()) own = itn->second;
      }
      // Each own service replaces at most one parent service. If a second parent service matches
      // the same own service by FID or short name, that parent service stays inherited.
      if (own != nullptr && !own->FIsOverridden) {
        own->FIsOverridden = true;
        FRealDiagComms.push_back({E_Overwritten, own});
      } else {
        FRealDiagComms.push_back({E_Inherited, p.FDiagService});
      }
    }
  }
  for (TDiagService& s : FDiagComms)
    if (!s.FIsOverridden) FRealDiagComms.push_back({E_Local, &s});
  // The exclusion map already holds every name, so operator[] only reads the flag here.
  if (AParent != nullptr)
    for (const TParentRef& r : FParentRefs)
      if (r.FIDRef == AParent->FID)
        for (const std::string& n : r.FNotInheritedDiagComms)
          if (!notInherited[n])
            DBLog("Not inherited service [",
                  n + "] of layer [" + FID + "] is no service of its parent", LVL_WARNING);

  // Effective communication parameters, merged on FIDRef.
  FRealComParamRefs.clear();
  // Communication parameters merge the same way: the parent's order is kept, the first own
  // parameter with an equal FIDRef replaces a parent entry once, and the rest are appended.
  for (TCOMParamRef& c : FCOMParamRefs) c.FIsOverridden = false;
  if (AParent != nullptr) {
    for (TCOMParamRef* p : AParent->FRealComParamRefs) {
      auto it = std::find_if(FCOMParamRefs.begin(), FCOMParamRefs.end(),
                             [&](const TCOMParamRef& c) { return c.FIDRef == p->FIDRef; });
      if (it != FCOMParamRefs.end() && !it->FIsOverridden) {
        it->FIsOverridden = true;
        FRealComParamRefs.push_back(&*it);
      } else {
        FRealComParamRefs.push_back(p);
      }
    }
  }
  for (TCOMParamRef& c : FCOMParamRefs)
    if (!c.FIsOverridden) FRealComParamRefs.push_back(&c);
  return ok;
}

TDiagService* TDiagServicePackage::FindService(const std::string& AIdOrShortName) const {
  // Searches the effective services in order; the first service whose FID or short name matches
  // wins.
  for (const TDiagServiceRef& r : FRealDiagComms)
    if (r.FDiagService->FID == AIdOrShortName || r.FDiagService->FShortName == AIdOrShortName)
      return r.FDiagService;
  return nullptr;
}

// ---------------------------------------------------------------------------
// The container

bool TDiagLayerContainer::SyncData() {
  bool ok = true;
  // Each shared data's dictionary is resolved against itself alone.
  for (TECUSharedData& s : FECUSharedDatas) {
    s.FDynamicDataDictionaryRefs = {{s.FID, &s.FDiagDataDictionarySpec}};
    ok = s.FDiagDataDictionarySpec.SyncData(s.FID, s.FDynamicDataDictionaryRefs) && ok;
  }

  // Every layer with its level; the parent is the layer its parent
  // references name (the nearest level among them), else the first layer of
  // the level above.
  std::vector<std::vector<TDiagServicePackage>*> levels = {&FProtocols, &FFunctionalGroups,
                                                           &FBaseVariants, &FECUVariants};
  struct TNode {
    TDiagServicePackage* Layer;
    int Level;
    TDiagServicePackage* Parent = nullptr;
    int State = 0;  // 0 waiting, 1 in progress, 2 done
  };
  std::vector<TNode> nodes;
  std::unordered_map<std::string_view, size_t> byId;
  // Layers are numbered by level: protocols 0 through ECU variants 3. A duplicate FID keeps the
  // first layer in byId.
  for (int lv = 0; lv < 4; ++lv)
    for (TDiagServicePackage& p : *levels[lv]) {
      byId.emplace(p.FID, nodes.size());
      nodes.push_back({&p, lv});
    }
  // Among the resolvable parent references the highest level wins, and the first one wins a tie.
  // An ECU variant that references a protocol (0) and a base variant (2) gets the base variant.
  // When none resolves, the first layer of the level above is used; protocols then have no parent.
  for (TNode& n : nodes) {
    int bestLevel = -1;
    for (const TParentRef& r : n.Layer->FParentRefs) {
      auto it = byId.find(r.FIDRef);
      if (it == byId.end()) {
        DBLog("Parent layer [", r.FIDRef + "] of layer [" + n.Layer->FID + "] not found",
              LVL_ERROR);
        ok = false;
        continue;
      }
      const TNode& cand = nodes[it->second];
      if (cand.Level > bestLevel) {
        bestLevel = cand.Level;
        n.Parent = cand.Layer;
      }
    }
    if (bestLevel < 0 && n.Level > 0 && !levels[n.Level - 1]->empty())
      n.Parent = &levels[n.Level - 1]->front();
  }

  // Parents are synchronised before their children; a chain that comes back
  // to a layer is a cycle: reported, and the layer is synchronised without it.
  std::unordered_map<const TDiagServicePackage*, size_t> index;
  for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].Layer, i);
  // Depth-first walk: state 1 marks layers on the current chain, and state 2 makes every later
  // visit return at once.
  auto visit = [&](auto&& self, size_t i, std::vector<std::string>& chain) -> void {
    TNode& n = nodes[i];
    if (n.State == 2) return;
    n.State = 1;
    chain.push_back(n.Layer->FID);
    if (n.Parent != nullptr) {
      const size_t pi = index.at(n.Parent);
      // The parent is on the current chain. Example: the chain A, B with B's parent A logs "A -> B
      // -> A".
      if (nodes[pi].State == 1) {
        std::string text;
        auto from = std::find(chain.begin(), chain.end(), nodes[pi].Layer->FID);
        for (auto it = from; it != chain.end(); ++it) text += *it + " -> ";
        DBLog("Inheritance cycle: ", text + nodes[pi].Layer->FID, LVL_ERROR);
        // The cycle is broken at this layer, which then synchronises as a root.
        n.Parent = nullptr;
        ok = false;
      } else {
        self(self, pi, chain);
      }
    }
    // Runs after the parent is done, so the parent's chains and effective lists are complete when
    // they are copied.
    ok = n.Layer->SyncInheritedInfo(FECUSharedDatas, n.Parent) && ok;
    n.State = 2;
    chain.pop_back();
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A fresh chain is used for each start; layers already done return at once.
    std::vector<std::string> chain;
    visit(visit, i, chain);
  }
  return ok;
}
