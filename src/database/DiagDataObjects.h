// Data objects of the diagnostic database (structures, tables, multiplexers,
// end-of-PDU and dynamic-length fields, DTC objects, environment data), the
// data dictionaries that hold them, and the parameter record TDiagPara with
// its value store, reference resolution, and single-parameter coding.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/DiagCodedType.h"

class TDBJson;
class TDiagPara;
struct TDataStructure;
struct TEndOfPDUField;
struct TMux;
struct TDynamicLengthField;
struct TDTC_DOP;
struct TEnvDataDesc;
struct TEnvData;
struct TTable;
class TDiag_Data_Dictionary_Spec;

// The value texts of a module's database parameters (key -> value), shared by
// every parameter of the module. Its recursive lock serialises edits, encodes
// and decodes on one module (they also move the runtime links of table and
// length keys).
class TPdxDataValue {
 public:
  mutable std::recursive_mutex FLock;
  TPdxDataValue();
  TPdxDataValue(const TPdxDataValue&) = delete;
  TPdxDataValue& operator=(const TPdxDataValue&) = delete;
  // Identifies this store for the parameters' look-up caches: unique per
  // store object, never reused.
  uint64_t Id() const { return FId; }
  // Changes whenever a key is added (read under FLock); stored texts keep
  // their place for the store's life, so a text found once stays valid.
  uint64_t Generation() const { return FGeneration; }
  bool Get(std::string_view AKey, std::string& AValue) const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = FValues.find(AKey);
    if (it == FValues.end()) return false;
    AValue = it->second;
    return true;
  }
  // The stored text under AKey, or null. The caller holds FLock for as long
  // as it uses the text (an encode or decode walk does).
  const std::string* Find(std::string_view AKey) const {
    auto it = FValues.find(AKey);
    return it == FValues.end() ? nullptr : &it->second;
  }
  void Set(const std::string& AKey, const std::string& AValue) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = FValues.find(AKey);
    if (it != FValues.end()) {
      it->second = AValue;
    } else {
      FValues.emplace(AKey, AValue);
      ++FGeneration;
    }
  }
  // Adds AKey only when it is not present yet (reading a stored table).
  void Add(const std::string& AKey, const std::string& AValue) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FValues.emplace(AKey, AValue).second) ++FGeneration;
  }
  size_t Count() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FValues.size();
  }
  template <typename F>
  void ForEach(F&& AFn) const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    for (const auto& [k, v] : FValues) AFn(k, v);
  }

 private:
  // Looks keys up as string views (the walks build keys in place) and always
  // by hash, also in small tables.
  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view AKey) const noexcept {
      return std::hash<std::string_view>{}(AKey);
    }
  };
  std::unordered_map<std::string, std::string, TKeyHash, std::equal_to<>> FValues;
  const uint64_t FId;
  uint64_t FGeneration = 0;
};

// Parameter kinds (stored as "FXSIType").
enum TPARATYPE : int32_t {
  VALUE = 0,
  RESERVED = 1,
  CODED_CONST = 2,
  PHYS_CONST = 3,
  LENGTH_KEY = 4,
  MATCHINE_REQUEST_PARAM = 5,
  TABLE_KEY = 6,
  TABLE_STRUCT = 7,
  TABLE_ENTRY = 8,
  NRC_CONST = 9,
};

// A layer's view of one data dictionary.
struct TDataDictionaryRef {
  std::string FDocRef;
  TDiag_Data_Dictionary_Spec* FData = nullptr;
};
using TDataDictionaryRefs = std::vector<TDataDictionaryRef>;

// The resolved target of a parameter's reference (pointers into the container).
struct TRealDataPropRef {
  const TDataObjectProp* FRealDopBasic = nullptr;
  const TDataStructure* FRealDopStruct = nullptr;
  const TDataObjectProp* FRealStructKey = nullptr;
  std::vector<const TDataStructure*> FStructList;
  // The table of a table key (its rows select the linked parameters' data).
  const TTable* FRealTable = nullptr;
  const TEndOfPDUField* FRealEndOfPDUFiled = nullptr;
  const TMux* FRealMux = nullptr;
  const TDynamicLengthField* FRealDynamicLengthField = nullptr;
  const TDTC_DOP* FRealDTCDop = nullptr;
  const TEnvDataDesc* FRealEnvDataDesc = nullptr;
  const TEnvData* FRealEnvData = nullptr;
  void InitData() { *this = TRealDataPropRef{}; }
  void CopyFrom(const TRealDataPropRef& AOther) { *this = AOther; }
  bool IsEmpty() const;
};

// Sets the text of a decoded node, leaving a text that is equal already as
// it is (a tree decoded again into its earlier nodes mostly keeps its names).
inline void SetNodeText(std::string& ADest, const std::string& ASrc) {
  if (!SameText(ADest, ASrc)) ADest = ASrc;
}

// A decoded value for display: name, value text and children.
struct TSignalNode {
  std::string FSignalName;
  std::string FSignalValue;
  std::string FUnit;  // of a simple value whose data object has one
  std::vector<TSignalNode> FSubSignals;
  void iniData() { *this = TSignalNode{}; }
  void FreeData() { FSubSignals.clear(); }
};

class TDiagPara {
 public:
  std::string FID;
  std::string FSemantic;
  TPARATYPE FXSIType = VALUE;
  std::string FShortName, FLongName;
  bool FDynamicBytePosition = false;
  uint32_t FBytePosition = 0, FBitPosition = 0;
  uint32_t FByteLength = 0;
  int32_t FReqBytePos = 0;
  int32_t FCodedValue = 0;
  std::string FPhysConstraintValue;
  // VALUE: the physical value the database gives for a value the user leaves
  // unset (empty when it gives none).
  std::string FPhysicalDefaultValue;
  TDiagCodedType FDiagCodedType;
  TDocRefDef FDOPRef;
  std::string FDopSNRef;
  TRealDataPropRef FRealDOPRef;
  void* FEditRepositoryItem = nullptr;
  TPdxDataValue* FPdxDataValue = nullptr;
  std::vector<TDiagPara*> FLinkedLengthParas;
  std::string FLinkedParentName;
  std::vector<TDiagPara*> FLinkedTableStruct;
  // The store texts found for the last two keys this parameter was read
  // under (a structure used in two places has two keys), each valid for its
  // store and generation (FText null: not stored); made by the first
  // ValueText and kept by it under the store's lock. A copy of the parameter
  // starts without one.
  struct TValueCache {
    struct TEntry {
      uint64_t FStoreId = 0;
      uint64_t FGeneration = 0;
      std::string FKey;
      const std::string* FText = nullptr;
    } FEntries[2];
    uint8_t FNext = 0;  // the entry to replace next
    // The last two values this parameter coded as a plain integer field
    // (see TDiagCodedType::IsPlainIntegerField): the value text and the
    // field's bits, one pair per direction. An entry holds for the coded type,
    // bit length and bit position it was made with; a text is matched by
    // content (a stored text can change in place), bits by value.
    struct TCodedEntry {
      const TDiagCodedType* FType = nullptr;
      uint32_t FBitLength = 0, FBitPos = 0;
      uint64_t FRaw = 0;
      std::string FText;
      bool Holds(const TDiagCodedType& AType, uint32_t ABitPos) const {
        return FType == &AType && FBitLength == AType.FBitLength && FBitPos == ABitPos;
      }
    };
    TCodedEntry FEncoded[2], FDecoded[2];
    uint8_t FEncodedNext = 0, FDecodedNext = 0;
    // Replaces the older of two entries.
    static void Remember(TCodedEntry (&AEntries)[2], uint8_t& ANext, const TDiagCodedType& AType,
                         uint32_t ABitPos, uint64_t ARaw, const std::string& AText) {
      TCodedEntry& e = AEntries[ANext];
      ANext ^= 1;
      e.FType = &AType;
      e.FBitLength = AType.FBitLength;
      e.FBitPos = ABitPos;
      e.FRaw = ARaw;
      e.FText = AText;
    }
  };
  class TValueCacheSlot {
   public:
    TValueCacheSlot() = default;
    TValueCacheSlot(const TValueCacheSlot&) {}
    TValueCacheSlot& operator=(const TValueCacheSlot&) {
      FCache.reset();
      return *this;
    }
    TValueCacheSlot(TValueCacheSlot&&) noexcept = default;
    TValueCacheSlot& operator=(TValueCacheSlot&&) noexcept = default;
    TValueCache& Get() {
      if (!FCache) FCache = std::make_unique<TValueCache>();
      return *FCache;
    }
    // Forgets everything (the parameter's references were resolved again).
    void Reset() { FCache.reset(); }

   private:
    std::unique_ptr<TValueCache> FCache;
  } FValueCache;

  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
  void InitData();
  void FCopyFrom(const TDiagPara& AOther);
  bool FNeedGetDopRef() const;

  std::string GetGUIDName();
  TRealDataPropRef GetRealDataPropRef();
  std::string GetValue(const std::string& AKey);
  // GetValue without copies: the stored text, or the kind's default written
  // to ADefault. The caller holds the value store's lock while it uses the
  // result (the encode and decode walks do).
  const std::string& ValueText(std::string_view AKey, std::string& ADefault);
  void SetValue(const std::string& AKey, const std::string& AValue);
  // A VALUE's text as its data object checks and writes it (for a scaled or
  // text-table object, the physical value). False, with the cause logged,
  // when the object refuses it.
  bool NormaliseValue(const std::string& AValue, std::string& ANorm) const;
  static std::string GetHexValueString(int32_t AValue);
  void GetBasicDOPDefaultValue(const TDataObjectProp* ADop, double& APhys, std::string& AText);

  bool GetPDUArrayWithOutSubItems(const std::string& AKey, uint8_t* ADest, uint32_t ASize,
                                  uint32_t ABitPos);
  // As GetPDUArrayWithOutSubItems with the value text given.
  bool EncodeValue(const std::string& AValue, uint8_t* ADest, uint32_t ASize, uint32_t ABitPos);
  bool GetSignalArrayWithOutSubItems(TSignalNode& ANode, const uint8_t* AData, uint32_t ASize,
                                     uint32_t ABitPos);
  // EncodeValue and GetSignalArrayWithOutSubItems that remember the last
  // values of a plain integer field: a text coded before is not parsed again,
  // bits decoded before are not formatted again (same bytes, texts and logs).
  // Only with a value store, whose lock the caller holds.
  bool EncodeValueCached(const std::string& AValue, uint8_t* ADest, uint32_t ASize,
                         uint32_t ABitPos);
  bool DecodeValueCached(TSignalNode& ANode, const uint8_t* AData, uint32_t ASize,
                         uint32_t ABitPos);

  bool CheckLengthKeyValueValid(const std::string& AText, double& AValue, std::string& ANorm);
  void SetLengthKeyValue(uint32_t AValue);
  void SyncLengthInfoValue(const std::string& AKey);
  void SyncTableKeyDataValue(const std::string& AKey);
  bool SwitchTableKeyIndex(int32_t AIndex);

  void RegisterLinkedLengthPara(TDiagPara* APara) { RegisterLinkedData(FLinkedLengthParas, APara); }
  void UnRegisterLinkedLengthPara(TDiagPara* APara) {
    UnRegisterLinkedData(FLinkedLengthParas, APara);
  }
  void RegisterLinkedTableStruct(TDiagPara* APara) {
    RegisterLinkedData(FLinkedTableStruct, APara);
  }
  void UnRegisterLinkedTableStruct(TDiagPara* APara) {
    UnRegisterLinkedData(FLinkedTableStruct, APara);
  }
  static void RegisterLinkedData(std::vector<TDiagPara*>& AList, TDiagPara* APara);
  static void UnRegisterLinkedData(std::vector<TDiagPara*>& AList, TDiagPara* APara);

  // The coded type that lays out this parameter's value (its data object's,
  // the table key's, or its own for constants); null when unresolved.
  const TDiagCodedType* ValueCodedType() const;
};
using TDiagParas = std::vector<TDiagPara>;

// Resolves a parameter list against a layer's dictionaries (see .cpp). With
// AOnlyLocal, only parameters whose short-name reference the last dictionary
// defines are resolved again; the others keep their targets.
bool SyncParams(const std::string& AParentName, TDiagParas& AParams, const std::string& ADocName,
                const TDataDictionaryRefs& ADicts, bool AOnlyLocal = false);
bool SyncParamData(const std::string& AParentName, TPARATYPE AKind, const TDocRefDef& ARef,
                   TRealDataPropRef& AReal, const TDataDictionaryRefs& ADicts,
                   const std::string& ASNRef);

struct TSD {
  std::string FSI, FText;
};
struct TSDG {
  std::string FID, FShortName, FLongName;  // FSDGCaption
  std::vector<TSD> FSDs;
  void LoadData(const TDBJson& AJson);
};

struct TDataStructure {
  std::string FID, FShortName, FLongName;
  uint32_t FByteSize = 0;
  TDiagParas FParams;
  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
};

// A table row selects either a structure or a plain data object ("FDopRef" /
// "FDopSNRef"): what the table's TABLE_STRUCT parameters then lay out.
struct TTableRow {
  std::string FID, FShortName, FLongName;
  std::string FKey;
  TDocRefDef FStructureRef;
  std::string FSNRef;
  TDocRefDef FDopRef;
  std::string FDopSNRef;
  const TDataStructure* FRealStruct = nullptr;  // runtime
  const TDataObjectProp* FRealDop = nullptr;    // runtime
  bool HasTarget() const { return FRealStruct != nullptr || FRealDop != nullptr; }
  void LoadData(const TDBJson& AJson);
};

struct TTable {
  std::string FID, FShortName, FLongName;
  TDocRefDef FKeyDOPRef;
  std::vector<TTableRow> FTableRows;
  std::vector<TDocRefDef> FTableRowRefs;
  bool FIsSynced = false;
  std::vector<const TTableRow*> FDynamicTableRows;
  const TDataObjectProp* FRealKeyDop = nullptr;
  // For a key data object that is not a text table: each row's key as the key
  // data object decodes it once coded (empty: the key does not code), in the
  // order of FDynamicTableRows. A received key is matched against these.
  std::vector<std::string> FRowKeys;
  void LoadData(const TDBJson& AJson);
  // True when rows are selected by the key's coded value (not by text table).
  bool KeyedByValue() const;
  // The row (index into FDynamicTableRows) whose key the key data object
  // decodes as AKeyText, or -1.
  int32_t FindRowByKey(const std::string& AKeyText) const;
  // The row a user names: by short name, else by key value. -1 when none.
  int32_t FindRowByInput(const std::string& AText) const;
};

struct TEndOfPDUField {
  std::string FID, FShortName, FLongName;
  TDocRefDef FBasicStructRef;
  std::string FDopSNRef;
  int32_t FMaxNumberOfItems = 0, FMinNumberOfItems = 0;
  const TDataStructure* FRealDopRef = nullptr;
  void LoadData(const TDBJson& AJson);
};

struct TSwitchKey {
  uint32_t FBitPosition = 0, FBytePosition = 0;
  TDocRefDef FDopRef;
  const TDataObjectProp* FRealDopRef = nullptr;
  void LoadData(const TDBJson& AJson);
};

struct TCase {
  std::string FShortName, FLongName, FLowerLimit, FUpperLimit;
  TDocRefDef FStrctureRef;
  std::string FDopSNRef;
  const TDataStructure* FRealDOPRef = nullptr;
  bool IsDefined() const { return !FStrctureRef.FIdRef.empty() || !FDopSNRef.empty(); }
  void LoadData(const TDBJson& AJson);
  // The limits as numbers (false: the limit is not a number). ParseLimits,
  // called when the case is synchronised, keeps them with the texts they
  // came from; texts changed since are parsed again on each use.
  void ParseLimits();
  bool Limits(double& ALower, bool& AHasUpper, double& AUpper) const;

 private:
  struct TParsedLimits {
    std::string FLowerText, FUpperText;
    double FLower = 0, FUpper = 0;
    bool FHasLower = false, FHasUpper = false;
  } FParsed;
};

struct TMux {
  std::string FID, FShortName, FLongName;
  // Where the selected case's structure starts, from the multiplexer's start;
  // without "FBytePosition" the case follows the switch key.
  uint32_t FBytePosition = 0;
  bool FHasBytePosition = false;
  TSwitchKey FSwitchKey;
  TCase FDefaultCase;
  std::vector<TCase> FCases;
  void LoadData(const TDBJson& AJson);
  uint32_t CaseBytePosition() const;
  // The case whose limits hold the coded switch value, else the default case
  // (when defined), else null.
  const TCase* FindCase(double ACoded) const;
};

struct TDetermineNumberOfItems {
  uint32_t FBytePosition = 0, FBitPosition = 0;
  TDocRefDef FDopRef;
  const TDataObjectProp* FRealDopRef = nullptr;
  void LoadData(const TDBJson& AJson);
};

struct TDynamicLengthField {
  std::string FID, FShortName, FLongName;
  TDocRefDef FBasicStructRef;
  std::string FDopSNRef;
  uint32_t FOffSet = 0;
  TDetermineNumberOfItems FDetermineNumberOfItems;
  const TDataStructure* FRealBasicStructRef = nullptr;
  void LoadData(const TDBJson& AJson);
};

struct TDTC {
  std::string FID, FShortName;
  int32_t FTroubleCode = 0;
  std::string FDisplayTroubleCode, FText;
  std::vector<TSDG> FSDGList;
  void LoadData(const TDBJson& AJson);
};

struct TDTC_DOP {
  std::string FID, FShortName, FLongName;
  TDiagCodedType FDiagCodedType;
  TPhysicalType FPhysicalType;
  TCompuMethod FCompMethod;
  std::vector<TDTC> FDTCs;
  void LoadData(const TDBJson& AJson);
  bool GetSignalString(std::string& AText, const uint8_t* AData, uint32_t ASize,
                       uint32_t ABitPos) const;
};

inline const TDiagCodedType* TDiagPara::ValueCodedType() const {
  switch (FXSIType) {
    case RESERVED:
    case CODED_CONST:
    case NRC_CONST:
      return &FDiagCodedType;
    case TABLE_KEY:
      return FRealDOPRef.FRealStructKey ? &FRealDOPRef.FRealStructKey->FDiagCodedType : nullptr;
    default:
      if (FRealDOPRef.FRealDopBasic) return &FRealDOPRef.FRealDopBasic->FDiagCodedType;
      if (FRealDOPRef.FRealDTCDop) return &FRealDOPRef.FRealDTCDop->FDiagCodedType;
      return nullptr;
  }
}

struct TEnvData {
  std::string FID, FShortName, FLongName;
  TDiagParas FParams;
  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
};

struct TEnvDataDesc {
  std::string FID, FShortName, FLongName;
  std::string FParamSNRef;
  std::vector<TDocRefDef> FEnvDataRefs;
  std::vector<TEnvData> FEnvDatas;
  const TDiagPara* FDynamicParam = nullptr;
  std::vector<const TEnvData*> FDynamicEnvDatas;
  bool FIsReady = false;
  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
};

// One member value of a complex communication parameter.
struct TComplexComParamValue {
  std::string FShortName, FValue;
};

struct TCOMParamRef {
  std::string FIDRef, FDocRef;
  int32_t FDocType = 0;
  std::string FValue, FDesc, FProtocolSNRef;
  // The short name of the referenced communication parameter (empty when
  // the converter did not give it).
  std::string FShortName;
  // A complex communication parameter: its rows of member values.
  std::vector<std::vector<TComplexComParamValue>> FComplexValues;
  bool FIsOverridden = false;
  void LoadData(const TDBJson& AJson);
};

struct TModification {
  std::string FChange, FReason;
};
struct TDocRevision {
  std::string FTeamMemberRef, FRevisionLabel, FState, FDate, FTool;
  std::vector<TModification> FModifications;
};
struct TAdminDatas {
  std::string FLanguage;
  std::vector<TDocRevision> FDocRevisions;
  void LoadData(const TDBJson& AJson);
};
struct TTeamMember {
  std::string FID, FShortName, FLongName;
};
struct TCompanyData {
  std::string FID, FShortName, FLongName;
  std::vector<TTeamMember> FTeamMembers;
};
struct TCompanyDatas {
  std::vector<TCompanyData> FCompanyDataList;
  void LoadData(const TDBJson& AJson);
};

// The list records, one array each.
struct TDataStructures {
  std::vector<TDataStructure> FDataStructureList;
  std::vector<TDataStructure*> FReInitStrctureList;
  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
  void ReSyncData(const std::string& ALayerId, const TDataDictionaryRefs& ADicts);
};
struct TTables {
  std::vector<TTable> FTableList;
  void LoadData(const TDBJson& AJson);
};
struct TEndOfPDUFields {
  std::vector<TEndOfPDUField> FEndOfPDUFieldList;
  void LoadData(const TDBJson& AJson);
};
struct TMuxs {
  std::vector<TMux> FMuxList;
  void LoadData(const TDBJson& AJson);
};
struct TDynamicLengthFields {
  std::vector<TDynamicLengthField> FDynamicLengthFieldList;
  void LoadData(const TDBJson& AJson);
};
struct TDTC_DOPS {
  std::vector<TDTC_DOP> FDTCDopList;
  void LoadData(const TDBJson& AJson);
};
struct TEnvDatas {
  std::vector<TEnvData> FEnvDataList;
  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
};
struct TEnvDataDescs {
  std::vector<TEnvDataDesc> FEnvDataDescList;
  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
};

// ODX DIAG-DATA-DICTIONARY-SPEC: every data object of one layer or shared
// data, with indexes by FID and short name built when it is synchronised.
class TDiag_Data_Dictionary_Spec {
 public:
  TDTC_DOPS FDTC_DOPs;
  TDataObjectProps FDataObjectProps;
  TDataStructures FDataStructs;
  TUnitSpecs FUnitSpecs;
  TTables FTables;
  TEndOfPDUFields FEndOfPDUFields;
  TMuxs FMuxs;
  TDynamicLengthFields FDynamicLengthFields;
  TEnvDataDescs FEnvDataDescs;
  TEnvDatas FEnvDatas;
  std::string FInherited;

  void LoadData(const TDBJson& AJson, TPdxDataValue* AValues);
  // Resolves every data object of this dictionary against ADicts (this
  // dictionary last); false when any reference stayed unresolved.
  bool SyncData(const std::string& ALayerId, const TDataDictionaryRefs& ADicts);
  void SyncEnvDataRefs(const std::unordered_map<std::string, const TDiagPara*>& AParams,
                       const std::string& ALayerId);
  bool CheckDopSNRefExists(const std::string& AShortName);

  // Look-ups (indexes are built on first use).
  bool FindObject(std::string_view AKey, bool AByShortName, TRealDataPropRef& AReal);
  const TDataObjectProp* FindDop(std::string_view AId, bool AByShortName = false);
  const TDataStructure* FindStruct(std::string_view AId, bool AByShortName = false);
  TTable* FindTable(std::string_view AId);
  const TTableRow* FindTableRow(std::string_view AId);

 private:
  void BuildIndex();
  bool FIndexed = false;
  template <typename T>
  using TIndex = std::unordered_map<std::string_view, T*>;
  struct TIndexes {
    TIndex<const TDataObjectProp> Dop;
    TIndex<const TDataStructure> Struct;
    TIndex<const TEndOfPDUField> EndOfPdu;
    TIndex<const TMux> Mux;
    TIndex<const TDynamicLengthField> Dlf;
    TIndex<const TDTC_DOP> Dtc;
    TIndex<const TEnvDataDesc> EnvDesc;
    TIndex<const TEnvData> Env;
  };
  TIndexes FById, FByName;
  TIndex<TTable> FTableById;
  TIndex<const TTableRow> FRowById;
};

// Finds the dictionary whose document name is ADocRef.
TDiag_Data_Dictionary_Spec* FindDictionary(const TDataDictionaryRefs& ADicts,
                                           const std::string& ADocRef);
