// The diag layer container of the database: protocols, functional groups,
// base and ECU variants (each a package of services, requests, responses and
// a data dictionary) and the shared data they import, with the
// synchronisation that resolves inheritance, dictionaries and the links from
// services to their requests and responses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/DiagDataObjects.h"

class TDBJson;
class TDiagServicePackage;

// A request or a response.
class TGeneralReqAndRes {
 public:
  std::string FID, FShortName, FLongName;
  TDiagParas FParams;
  int32_t FServiceID = 0;
  std::string FInherited;
  bool FIsOverridden = false;

  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
  bool SyncData(const std::string& ALayerId, const TDataDictionaryRefs& ADicts);
  void CollectPrams(std::unordered_map<std::string, const TDiagPara*>& AParams) const;
  void CopyFrom(const TGeneralReqAndRes& AOther) { *this = AOther; }
  // True when a parameter's short-name reference is defined in ADict.
  bool CheckLocalParametor(TDiag_Data_Dictionary_Spec& ADict) const;
  // Resolves those parameters again against the layer's own (last) dictionary.
  void SyncFromLocalParameter(const std::string& ALayerId, const TDataDictionaryRefs& ADicts);
};

// One entry of a layer's effective request or response lists: a layer of the
// inheritance chain and its array.
struct TRequestAndResponseRef {
  std::string FDocName;
  std::vector<TGeneralReqAndRes>* FGeneralRequAndRess = nullptr;
  std::unordered_map<std::string_view, TGeneralReqAndRes*>* FIndex = nullptr;
};
using TRequestAndResponseRefs = std::vector<TRequestAndResponseRef>;

enum FADDRESSING_TYPE : int32_t { E_FUNCTIONAL = 0, E_PHYSICA = 1, E_FUNCTIONAL_OR_PHYSICAL = 2 };

class TDiagService {
 public:
  std::string FID, FSemantic;
  FADDRESSING_TYPE FAddressing = E_FUNCTIONAL;
  std::string FShortName, FLongName;
  std::vector<TSDG> FSDGList;
  std::vector<std::string> FFunctClassRefs;
  bool AudienceIsSupplier = false, AudienceIsAfterMarket = false;
  TDocRefDef FRequestRef;
  int32_t FServiceID = 0;
  std::vector<TDocRefDef> FPosResponseRefs, FNegResponseRefs;
  std::string FInherited;
  std::unique_ptr<TGeneralReqAndRes> FRequestBak;
  std::vector<std::unique_ptr<TGeneralReqAndRes>> FPosResponsesBak, FNegResponsesBak;
  bool FIsOverridden = false;
  TGeneralReqAndRes* FRequest = nullptr;
  std::vector<TGeneralReqAndRes*> FPosResponses, FNegResponses;

  void LoadData(const TDBJson& AJson);
  void SyncRequest(const std::string& ALayerId, const TRequestAndResponseRefs& AReqs,
                   TDiag_Data_Dictionary_Spec& AOwnDict, const TDataDictionaryRefs& ADicts);
  void SyncPosResponse(const std::string& ALayerId, const TRequestAndResponseRefs& APos,
                       TDiag_Data_Dictionary_Spec& AOwnDict, const TDataDictionaryRefs& ADicts);
  void SyncNegResponse(const std::string& ALayerId, const TRequestAndResponseRefs& ANeg,
                       TDiag_Data_Dictionary_Spec& AOwnDict, const TDataDictionaryRefs& ADicts,
                       const TRequestAndResponseRefs& AGlobalNeg);
  static bool GetReqAndResArray(const TDocRefDef& ARef, const TRequestAndResponseRefs& AList,
                                const TRequestAndResponseRef*& AOut);

 private:
  void SyncResponses(bool APositive, const std::string& ALayerId,
                     const TRequestAndResponseRefs& AList, TDiag_Data_Dictionary_Spec& AOwnDict,
                     const TDataDictionaryRefs& ADicts, const TRequestAndResponseRefs* AGlobal);
};

enum ERefState : int32_t { E_Local = 0, E_Overwritten = 1, E_Inherited = 2 };

struct TDiagServiceRef {
  ERefState FRefState = E_Local;
  TDiagService* FDiagService = nullptr;
  void iniData(ERefState AState, TDiagService* AService) {
    FRefState = AState;
    FDiagService = AService;
  }
};

struct TFunctClass {
  std::string FID, FShortName, FLongName, FDesc, FInherited;
};

struct TParentRef {
  std::string FIDRef, FDocRef;
  int32_t FDocType = 0;
  std::string FXSIType;
  // Short names of what the layer does not take from this parent: services,
  // data objects and tables. Data objects and tables of a parent are found
  // only through references that name the parent's document (a short-name
  // reference searches the layer's own dictionary), so only the services
  // change what a layer offers.
  std::vector<std::string> FNotInheritedDiagComms, FNotInheritedDops, FNotInheritedTables;
};

struct TECUSharedData {
  std::string FID, FShortName, FLongName;
  TAdminDatas FAdminDatas;
  TCompanyDatas FCompanyDatas;
  TDiag_Data_Dictionary_Spec FDiagDataDictionarySpec;
  TDataDictionaryRefs FDynamicDataDictionaryRefs;
  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
};

class TDiagServicePackage {
 public:
  TDiagServicePackage* FParent = nullptr;
  std::string FID, FType, FShortName, FLongName, FDesc;
  TAdminDatas FAdminDatas;
  TCompanyDatas FCompanyDatas;
  std::vector<TFunctClass> FFunctClasses;
  TDiag_Data_Dictionary_Spec FDiagDataDictionarySpec;
  std::vector<TDiagService> FDiagComms;
  std::vector<TGeneralReqAndRes> FRequests, FPosResponses, FNegResponses, FGlobalNegResponses;
  std::vector<TCOMParamRef> FCOMParamRefs;
  std::vector<TDocRefDef> FImportRefs;
  std::vector<TParentRef> FParentRefs;
  TDocRefDef FCOMParamSpecRef;

  TDataDictionaryRefs FDynamicDataDictionaryRefs;
  std::vector<TCOMParamRef*> FRealComParamRefs;
  std::vector<TDiagServiceRef> FRealDiagComms;
  TRequestAndResponseRefs FRealRequests, FRealPosResponses, FRealNegResponses,
      FRealGlobalNegResponses;

  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
  // Resolves this layer against its parent (or, without one, the shared data).
  // False when any reference of the layer stayed unresolved.
  bool SyncInheritedInfo(std::vector<TECUSharedData>& ASharedDatas, TDiagServicePackage* AParent);

  // The effective service with this FID or short name, or null.
  TDiagService* FindService(const std::string& AIdOrShortName) const;

 private:
  std::unordered_map<std::string_view, TGeneralReqAndRes*> FIndex[4];
};

class TDiagLayerContainer {
 public:
  std::string FID, FShortName, FLongName;
  TAdminDatas FAdminDatas;
  TCompanyDatas FCompanyDatas;
  std::vector<TECUSharedData> FECUSharedDatas;
  std::vector<TDiagServicePackage> FProtocols, FFunctionalGroups, FBaseVariants, FECUVariants;

  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
  // Synchronises the whole container. Never stops at a failure: every
  // unresolved reference is logged and left null; the result is false when
  // there was any (or an inheritance cycle).
  bool SyncData();
};
