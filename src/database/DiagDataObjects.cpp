/*
 * Reads diagnostic database objects from JSON into plain records: parameters, structures, tables,
 * multiplexers, dynamic length fields, DTC data objects and environment data. It then resolves
 * their cross-references into pointers. Each dictionary's SyncData builds lazy ID and short-name
 * indexes, links each kind of object, and runs SyncParams on parameter lists. SyncParams resolves
 * each parameter and wires a table key to the table-struct parameters after it, and a length key
 * to the parameters whose bit length it sets. Parameters then read and write text values in a
 * shared TPdxDataValue store under its recursive mutex, and encode or decode PDU bits by their
 * kind. Decoding a length or table key rewrites the linked parameters' widths or targets, so the
 * parameters of a message must be coded in list order, after LoadData and SyncData.
 */
#include "database/DiagDataObjects.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "database/DiagJson.h"
#include "database/DiagLoad.h"
#include "database/DiagLog.h"
#include "host/Ulomformatdef.h"

namespace {
using TLock = std::lock_guard<std::recursive_mutex>;

// Fills AParams from the "FParams" array; the value store AValues goes along to the list load so
// each parameter can keep it.
void LoadParams(const TDBJson& J, TDiagParas& AParams, TPdxDataValue* AValues) {
  dbload::List(J, "FParams", AParams, AValues);
}

}  // namespace

bool TRealDataPropRef::IsEmpty() const {
  // True when no kind of resolved target is set; FRealTable and FStructList are not part of the
  // test.
  return !FRealDopBasic && !FRealDopStruct && !FRealStructKey && !FRealEndOfPDUFiled && !FRealMux &&
         !FRealDynamicLengthField && !FRealDTCDop && !FRealEnvDataDesc && !FRealEnvData;
}

// ---------------------------------------------------------------------------
// Loading

void TDiagPara::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  // Each parameter field comes from the JSON key of the same name; resolved pointers are not
  // loaded here and stay for SyncParams to set.
  J.Str("FID", FID);
  J.Str("FSemantic", FSemantic);
  J.Enum("FXSIType", FXSIType);
  J.Str("FShortName", FShortName);
  J.Str("FLongName", FLongName);
  J.Bool("FDynamicBytePosition", FDynamicBytePosition);
  J.U32("FBytePosition", FBytePosition);
  J.U32("FBitPosition", FBitPosition);
  J.U32("FByteLength", FByteLength);
  J.I32("FReqBytePos", FReqBytePos);
  J.I32("FCodedValue", FCodedValue);
  J.Str("FPhysConstraintValue", FPhysConstraintValue);
  J.Str("FPhysicalDefaultValue", FPhysicalDefaultValue);
  // The JSON key is "FCodedType", and the object is passed even when absent, unlike the optional
  // objects guarded by IsNull below.
  FDiagCodedType.LoadData(J.Obj("FCodedType"));
  dbload::Ref(J, "FDOPRef", FDOPRef);
  J.Str("FDopSNRef", FDopSNRef);
  // The store pointer is what every lock, value read and value write of this parameter goes
  // through; a null store makes GetValue return defaults and SetValue do nothing.
  FPdxDataValue = AValues;
}

void TSDG::LoadData(const TDBJson& J) {
  const TDBJson cap = J.Obj("FSDGCaption");
  // The caption is optional; without it the group keeps its earlier names.
  if (!cap.IsNull()) dbload::Names(cap, FID, FShortName, FLongName);
  J.ForEach("FSDs", [&](const TDBJson& e) {
    // Entries are appended, so loading the same object twice duplicates its SDs; the same holds
    // for every emplace_back loader below.
    TSD& sd = FSDs.emplace_back();
    e.Str("FSI", sd.FSI);
    e.Str("FText", sd.FText);
  });
}

void TDataStructure::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::Names(J, FID, FShortName, FLongName);
  J.U32("FByteSize", FByteSize);
  // Structure parameters share the module's value store through AValues.
  LoadParams(J, FParams, AValues);
}

void TTableRow::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  J.Str("FKey", FKey);
  dbload::Ref(J, "FStructureRef", FStructureRef);
  J.Str("FSNRef", FSNRef);
  dbload::Ref(J, "FDopRef", FDopRef);
  J.Str("FDopSNRef", FDopSNRef);
}

void TTable::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  dbload::Ref(J, "FKeyDOPRef", FKeyDOPRef);
  // FTableRows are rows defined in this table; FTableRowRefs point at rows of other dictionaries
  // and are resolved by SyncData into the same FDynamicTableRows list after the own rows.
  dbload::List(J, "FTableRows", FTableRows);
  dbload::List(J, "FTableRowRefs", FTableRowRefs);
}

void TEndOfPDUField::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  dbload::Ref(J, "FBasicStructRef", FBasicStructRef);
  J.Str("FDopSNRef", FDopSNRef);
  J.I32("FMaxNumberOfItems", FMaxNumberOfItems);
  J.I32("FMinNumberOfItems", FMinNumberOfItems);
}

void TSwitchKey::LoadData(const TDBJson& J) {
  J.U32("FBitPosition", FBitPosition);
  J.U32("FBytePosition", FBytePosition);
  dbload::Ref(J, "FDopRef", FDopRef);
}

void TCase::LoadData(const TDBJson& J) {
  J.Str("FShortName", FShortName);
  J.Str("FLongName", FLongName);
  J.Str("FLowerLimit", FLowerLimit);
  J.Str("FUpperLimit", FUpperLimit);
  dbload::Ref(J, "FStrctureRef", FStrctureRef);
  J.Str("FDopSNRef", FDopSNRef);
}

void TMux::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  // Recorded before the read so CaseBytePosition can tell an explicit byte position of zero from a
  // missing one.
  FHasBytePosition = J.Has("FBytePosition");
  J.U32("FBytePosition", FBytePosition);
  const TDBJson sk = J.Obj("FSwitchKey");
  // Switch key and default case are optional; a missing default case is later skipped by SyncData
  // through IsDefined.
  if (!sk.IsNull()) FSwitchKey.LoadData(sk);
  const TDBJson dc = J.Obj("FDefaultCase");
  if (!dc.IsNull()) FDefaultCase.LoadData(dc);
  dbload::List(J, "FCases", FCases);
}

void TDetermineNumberOfItems::LoadData(const TDBJson& J) {
  J.U32("FBytePosition", FBytePosition);
  J.U32("FBitPosition", FBitPosition);
  dbload::Ref(J, "FDopRef", FDopRef);
}

void TDynamicLengthField::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  dbload::Ref(J, "FBasicStructRef", FBasicStructRef);
  J.Str("FDopSNRef", FDopSNRef);
  J.U32("FOffSet", FOffSet);
  const TDBJson d = J.Obj("FDetermineNumberOfItems");
  // Only read when present; otherwise the item counter keeps its default and its reference stays
  // empty.
  if (!d.IsNull()) FDetermineNumberOfItems.LoadData(d);
}

void TDTC::LoadData(const TDBJson& J) {
  J.Str("FID", FID);
  J.Str("FShortName", FShortName);
  J.I32("FTroubleCode", FTroubleCode);
  J.Str("FDisplayTroubleCode", FDisplayTroubleCode);
  J.Str("FText", FText);
  dbload::List(J, "FSDGList", FSDGList);
}

void TDTC_DOP::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  // Coded type and computation method are passed without a null check; the physical type is
  // optional.
  FDiagCodedType.LoadData(J.Obj("FDiagCodedType"));
  const TDBJson pt = J.Obj("FPhysicalType");
  if (!pt.IsNull()) FPhysicalType.LoadData(pt);
  FCompMethod.LoadData(J.Obj("FCompMethod"));
  dbload::List(J, "FDTCs", FDTCs);
}

void TEnvData::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::Names(J, FID, FShortName, FLongName);
  LoadParams(J, FParams, AValues);
}

void TEnvDataDesc::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::Names(J, FID, FShortName, FLongName);
  // The parameter this description belongs to is bound by short name in SyncEnvDataRefs, not here.
  J.Str("FParamSNRef", FParamSNRef);
  // References to environment data elsewhere, resolved in SyncData, as opposed to FEnvDatas
  // defined inline with their own parameters.
  dbload::List(J, "FEnvDataRefs", FEnvDataRefs);
  dbload::List(J, "FEnvDatas", FEnvDatas, AValues);
}

void TCOMParamRef::LoadData(const TDBJson& J) {
  J.Str("FIDRef", FIDRef);
  J.Str("FDocRef", FDocRef);
  J.I32("FDocType", FDocType);
  J.Str("FValue", FValue);
  J.Str("FDesc", FDesc);
  J.Str("FProtocolSNRef", FProtocolSNRef);
  J.Str("FShortName", FShortName);
  // FComplexValues is an array of arrays: each inner array becomes one row of short-name/value
  // pairs.
  const TDBJson rows = J.Arr("FComplexValues");
  auto readRow = [&](const TDBJson& ARow) {
    auto& row = FComplexValues.emplace_back();
    ARow.Each([&](const TDBJson& e) {
      TComplexComParamValue& v = row.emplace_back();
      e.Str("FShortName", v.FShortName);
      e.Str("FValue", v.FValue);
    });
  };
  rows.Each(readRow, false);
}

void TAdminDatas::LoadData(const TDBJson& J) {
  // A null object leaves the admin data unchanged; the same guard is in TCompanyDatas and the
  // dictionary loader.
  if (J.IsNull()) return;
  J.Str("FLanguage", FLanguage);
  J.ForEach("FDocRevisions", [&](const TDBJson& e) {
    TDocRevision& r = FDocRevisions.emplace_back();
    e.Str("FTeamMemberRef", r.FTeamMemberRef);
    e.Str("FRevisionLabel", r.FRevisionLabel);
    e.Str("FState", r.FState);
    e.Str("FDate", r.FDate);
    e.Str("FTool", r.FTool);
    e.ForEach("FModifications", [&](const TDBJson& m) {
      TModification& mod = r.FModifications.emplace_back();
      m.Str("FChange", mod.FChange);
      m.Str("FReason", mod.FReason);
    });
  });
}

void TCompanyDatas::LoadData(const TDBJson& J) {
  if (J.IsNull()) return;
  J.ForEach("FCompanyDataList", [&](const TDBJson& e) {
    TCompanyData& c = FCompanyDataList.emplace_back();
    dbload::Names(e, c.FID, c.FShortName, c.FLongName);
    e.ForEach("FTeamMembers", [&](const TDBJson& m) {
      TTeamMember& t = c.FTeamMembers.emplace_back();
      dbload::Names(m, t.FID, t.FShortName, t.FLongName);
    });
  });
}

// The list containers below only forward to dbload::List with their array key; the value store
// goes along only for the lists whose elements hold parameters.
void TDataStructures::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::List(J, "FDataStructureList", FDataStructureList, AValues);
}
void TTables::LoadData(const TDBJson& J) {
  dbload::List(J, "FTableList", FTableList);
}
void TEndOfPDUFields::LoadData(const TDBJson& J) {
  dbload::List(J, "FEndOfPDUFieldList", FEndOfPDUFieldList);
}
void TMuxs::LoadData(const TDBJson& J) {
  dbload::List(J, "FMuxList", FMuxList);
}
void TDynamicLengthFields::LoadData(const TDBJson& J) {
  dbload::List(J, "FDynamicLengthFieldList", FDynamicLengthFieldList);
}
void TDTC_DOPS::LoadData(const TDBJson& J) {
  dbload::List(J, "FDTCDopList", FDTCDopList);
}
void TEnvDatas::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::List(J, "FEnvDataList", FEnvDataList, AValues);
}
void TEnvDataDescs::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  dbload::List(J, "FEnvDataDescList", FEnvDataDescList, AValues);
}

void TDiag_Data_Dictionary_Spec::LoadData(const TDBJson& J, TPdxDataValue* AValues) {
  if (J.IsNull()) return;
  // Runs AFn only for a sub-object that is present and not null, so an absent section leaves its
  // container as it was.
  auto sub = [&](const char* AKey, auto&& AFn) {
    const TDBJson o = J.Obj(AKey);
    if (!o.IsNull()) AFn(o);
  };
  // Load order does not matter here: no pointers are taken while loading; indexes and links are
  // built later by BuildIndex and SyncData.
  sub("FDTC_DOPs", [&](const TDBJson& o) { FDTC_DOPs.LoadData(o); });
  sub("FDataObjectProps", [&](const TDBJson& o) { FDataObjectProps.LoadData(o); });
  sub("FDataStructs", [&](const TDBJson& o) { FDataStructs.LoadData(o, AValues); });
  sub("FUnitSpecs", [&](const TDBJson& o) { FUnitSpecs.LoadData(o); });
  sub("FTables", [&](const TDBJson& o) { FTables.LoadData(o); });
  sub("FEndOfPDUFields", [&](const TDBJson& o) { FEndOfPDUFields.LoadData(o); });
  sub("FMuxs", [&](const TDBJson& o) { FMuxs.LoadData(o); });
  sub("FDynamicLengthFields", [&](const TDBJson& o) { FDynamicLengthFields.LoadData(o); });
  sub("FEnvDataDescs", [&](const TDBJson& o) { FEnvDataDescs.LoadData(o, AValues); });
  sub("FEnvDatas", [&](const TDBJson& o) { FEnvDatas.LoadData(o, AValues); });
  J.Str("FInherited", FInherited);
}

// ---------------------------------------------------------------------------
// Multiplexer

uint32_t TMux::CaseBytePosition() const {
  // An explicit byte position wins; otherwise cases start at the first whole byte after the switch
  // key. Example: key at byte 2, bit 3, 8 bits gives 2 + (3+8+7)/8 = 4; with an unresolved key
  // data object bits is 0, giving 2 + (3+7)/8 = 3.
  if (FHasBytePosition) return FBytePosition;
  uint32_t bits = FSwitchKey.FRealDopRef ? FSwitchKey.FRealDopRef->FDiagCodedType.FBitLength : 0;
  return FSwitchKey.FBytePosition + (FSwitchKey.FBitPosition + bits + 7) / 8;
}

void TCase::ParseLimits() {
  // The texts are kept with the parsed numbers so Limits can tell whether the cache still matches
  // the limits.
  FParsed.FLowerText = FLowerLimit;
  FParsed.FUpperText = FUpperLimit;
  FParsed.FHasLower = TextToFloat(FLowerLimit, FParsed.FLower);
  FParsed.FHasUpper = TextToFloat(FUpperLimit, FParsed.FUpper);
}

// Returns whether the lower limit parses; the upper limit is optional. If either limit text
// changed since ParseLimits, both are parsed again without updating the cache, since this method
// is const.
bool TCase::Limits(double& ALower, bool& AHasUpper, double& AUpper) const {
  if (FParsed.FLowerText == FLowerLimit && FParsed.FUpperText == FUpperLimit) {
    ALower = FParsed.FLower;
    AUpper = FParsed.FUpper;
    AHasUpper = FParsed.FHasUpper;
    return FParsed.FHasLower;
  }
  AHasUpper = TextToFloat(FUpperLimit, AUpper);
  return TextToFloat(FLowerLimit, ALower);
}

const TCase* TMux::FindCase(double ACoded) const {
  // Cases are tried in list order and the first whose range holds the value wins; a case whose
  // lower limit does not parse is never chosen.
  for (const TCase& c : FCases) {
    double lo = 0, hi = 0;
    bool hasHi = false;
    if (!c.Limits(lo, hasHi, hi)) continue;
    // Without an upper limit a case matches only its lower value: lower "5" with no upper matches
    // 5 and nothing else.
    if (ACoded >= lo && ACoded <= (hasHi ? hi : lo)) return &c;
  }
  // The default case is used only when SyncData resolved its structure; otherwise no case applies
  // and null is returned.
  return FDefaultCase.FRealDOPRef != nullptr ? &FDefaultCase : nullptr;
}

// ---------------------------------------------------------------------------
// Dictionary indexes and look-ups

void TDiag_Data_Dictionary_Spec::BuildIndex() {
  // Set first, so look-ups called while building see the flag and do not build again.
  FIndexed = true;
  // Maps hold pointers into the object lists, so those lists must not grow or be reallocated after
  // indexing. Entries with an empty ID or short name are left out, and emplace keeps the first
  // entry on a duplicate key in both maps.
  auto add = [](auto& AById, auto& AByName, auto& AList) {
    for (auto& e : AList) {
      if (!e.FID.empty()) AById.emplace(e.FID, &e);  // the first of an FID wins
      if (!e.FShortName.empty()) AByName.emplace(e.FShortName, &e);
    }
  };
  add(FById.Dop, FByName.Dop, FDataObjectProps.FDataObjectPropList);
  add(FById.Struct, FByName.Struct, FDataStructs.FDataStructureList);
  add(FById.EndOfPdu, FByName.EndOfPdu, FEndOfPDUFields.FEndOfPDUFieldList);
  add(FById.Mux, FByName.Mux, FMuxs.FMuxList);
  add(FById.Dlf, FByName.Dlf, FDynamicLengthFields.FDynamicLengthFieldList);
  add(FById.Dtc, FByName.Dtc, FDTC_DOPs.FDTCDopList);
  add(FById.EnvDesc, FByName.EnvDesc, FEnvDataDescs.FEnvDataDescList);
  add(FById.Env, FByName.Env, FEnvDatas.FEnvDataList);
  // Tables are indexed by ID only, including an empty ID; table rows are indexed by non-empty ID
  // so other dictionaries can reach them through FTableRowRefs.
  for (TTable& t : FTables.FTableList) {
    FTableById.emplace(t.FID, &t);
    for (const TTableRow& r : t.FTableRows)
      if (!r.FID.empty()) FRowById.emplace(r.FID, &r);
  }
}

namespace {
template <typename T>
const T* Look(const std::unordered_map<std::string_view, const T*>& AIndex, std::string_view AKey) {
  // Null when the key is not in the index.
  auto it = AIndex.find(AKey);
  return it == AIndex.end() ? nullptr : it->second;
}
}  // namespace

bool TDiag_Data_Dictionary_Spec::FindObject(std::string_view AKey, bool AByShortName,
                                            TRealDataPropRef& AReal) {
  // The index is built on first use; every look-up method below does the same.
  if (!FIndexed) BuildIndex();
  const TIndexes& ix = AByShortName ? FByName : FById;
  // Kinds are tried in a fixed order and the first hit wins, so a key that names both a data
  // object and a structure resolves to the data object. Each miss writes null into its field while
  // fields after the hit are left untouched, so AReal should start empty. Tables and table rows
  // are not searched here.
  if ((AReal.FRealDopBasic = Look(ix.Dop, AKey))) return true;
  if ((AReal.FRealDopStruct = Look(ix.Struct, AKey))) return true;
  if ((AReal.FRealEndOfPDUFiled = Look(ix.EndOfPdu, AKey))) return true;
  if ((AReal.FRealMux = Look(ix.Mux, AKey))) return true;
  if ((AReal.FRealDynamicLengthField = Look(ix.Dlf, AKey))) return true;
  if ((AReal.FRealDTCDop = Look(ix.Dtc, AKey))) return true;
  if ((AReal.FRealEnvDataDesc = Look(ix.EnvDesc, AKey))) return true;
  if ((AReal.FRealEnvData = Look(ix.Env, AKey))) return true;
  return false;
}

const TDataObjectProp* TDiag_Data_Dictionary_Spec::FindDop(std::string_view AId, bool AByName) {
  if (!FIndexed) BuildIndex();
  return Look((AByName ? FByName : FById).Dop, AId);
}

const TDataStructure* TDiag_Data_Dictionary_Spec::FindStruct(std::string_view AId, bool AByName) {
  if (!FIndexed) BuildIndex();
  return Look((AByName ? FByName : FById).Struct, AId);
}

TTable* TDiag_Data_Dictionary_Spec::FindTable(std::string_view AId) {
  if (!FIndexed) BuildIndex();
  auto it = FTableById.find(AId);
  return it == FTableById.end() ? nullptr : it->second;
}

const TTableRow* TDiag_Data_Dictionary_Spec::FindTableRow(std::string_view AId) {
  if (!FIndexed) BuildIndex();
  return Look(FRowById, AId);
}

bool TDiag_Data_Dictionary_Spec::CheckDopSNRefExists(const std::string& AShortName) {
  TRealDataPropRef r;
  // A short-name search across every kind FindObject tries; the found target is discarded.
  return FindObject(AShortName, true, r);
}

TDiag_Data_Dictionary_Spec* FindDictionary(const TDataDictionaryRefs& ADicts,
                                           const std::string& ADocRef) {
  // The first dictionary whose document reference matches wins; null when none does. The returned
  // FData itself may be null.
  for (const TDataDictionaryRef& d : ADicts)
    if (d.FDocRef == ADocRef) return d.FData;
  return nullptr;
}

namespace {
// Caps the trial coding buffer of a table key at 4096 bytes.
constexpr uint32_t kMaxKeyBits = 8 * 4096;

// AText coded by the key data object and decoded again: the text a received
// key of that value decodes to, so "0x2000", " 8192" and "8192" meet. Quiet:
// a key that does not code is reported by the caller.
bool CodedKeyText(const TDataObjectProp& ADop, const std::string& AText, std::string& AOut) {
  TDBLogQuiet quiet;
  AOut.clear();
  uint32_t bits = 0;
  // A key text that has no bit length, a zero length or more than the cap is rejected before any
  // buffer is made.
  if (!ADop.FDiagCodedType.ValueBitLength(&AText, nullptr, 0, 0, bits) || bits == 0 ||
      bits > kMaxKeyBits)
    return false;
  // Zeroed buffer of whole bytes: 12 bits take (12+7)/8 = 2 bytes.
  std::vector<uint8_t> bytes((bits + 7) / 8, 0);
  const auto n = static_cast<uint32_t>(bytes.size());
  // Encoded at bit 0 and decoded from the same bytes, so AOut is the text a received key of that
  // value would show.
  return ADop.GetDataPDU(AText, bytes.data(), n, 0) &&
         ADop.GetSignalString(AOut, bytes.data(), n, 0);
}
}  // namespace

bool TTable::KeyedByValue() const {
  // False when the key data object is unresolved as well as for text-table keys, which select rows
  // by table position instead.
  return FRealKeyDop != nullptr && FRealKeyDop->FCompMethod.FCategory != TEXT_TABLE;
}

int32_t TTable::FindRowByKey(const std::string& AKeyText) const {
  // The result indexes FDynamicTableRows; the loop is bounded by both lists. Empty keys, which
  // mark rows whose key did not code, never match, and the first equal key wins; -1 when none
  // does.
  for (size_t i = 0; i < FRowKeys.size() && i < FDynamicTableRows.size(); ++i)
    if (!FRowKeys[i].empty() && FRowKeys[i] == AKeyText) return static_cast<int32_t>(i);
  return -1;
}

int32_t TTable::FindRowByInput(const std::string& AText) const {
  // The row's short name is tried first; only then is the input coded and decoded by the key data
  // object and compared as a key, so "0x2000" can find the row with key "8192".
  for (size_t i = 0; i < FDynamicTableRows.size(); ++i)
    if (FDynamicTableRows[i]->FShortName == AText) return static_cast<int32_t>(i);
  std::string key;
  if (FRealKeyDop != nullptr && CodedKeyText(*FRealKeyDop, AText, key)) return FindRowByKey(key);
  return -1;
}

// ---------------------------------------------------------------------------
// Resolution

namespace {
std::string RefText(const TDocRefDef& R) {
  return "DocRef[" + R.FDocRef + "] FIdRef[" + R.FIdRef + "]";
}

// The dictionary a data object's reference points into: the last one for a
// short-name reference, else the one of its document (this layer when empty).
TDiag_Data_Dictionary_Spec* RefDictionary(const TDocRefDef& ARef, const std::string& ASNRef,
                                          const std::string& ALayerId,
                                          const TDataDictionaryRefs& ADicts) {
  // A short-name reference always goes to the last dictionary, whatever its document reference
  // says; an ID reference goes to its document, or to ALayerId when the document is empty.
  if (ADicts.empty()) return nullptr;
  if (!ASNRef.empty()) return ADicts.back().FData;
  return FindDictionary(ADicts, ARef.FDocRef.empty() ? ALayerId : ARef.FDocRef);
}

const TDataStructure* ResolveStruct(const TDocRefDef& ARef, const std::string& ASNRef,
                                    const std::string& ALayerId,
                                    const TDataDictionaryRefs& ADicts) {
  TDiag_Data_Dictionary_Spec* d = RefDictionary(ARef, ASNRef, ALayerId, ADicts);
  if (d == nullptr) return nullptr;
  // An ID reference looks up by FID, a short-name reference by short name.
  return ASNRef.empty() ? d->FindStruct(ARef.FIdRef) : d->FindStruct(ASNRef, true);
}

const TDataObjectProp* ResolveDop(const TDocRefDef& ARef, const std::string& ALayerId,
                                  const TDataDictionaryRefs& ADicts) {
  // Data objects referenced here have no short-name form, so the look-up is by ID only.
  TDiag_Data_Dictionary_Spec* d = RefDictionary(ARef, "", ALayerId, ADicts);
  return d == nullptr ? nullptr : d->FindDop(ARef.FIdRef);
}

bool SyncTableKeyFromDataDictionary(const TDocRefDef& ARef, TDiag_Data_Dictionary_Spec& ADict,
                                    TRealDataPropRef& AReal) {
  // The table is looked up by ID in ADict; with an ID taken from a short-name search it may be
  // empty.
  TTable* t = ADict.FindTable(ARef.FIdRef);
  if (t == nullptr) {
    DBLog("Find Table: ", RefText(ARef), LVL_WARNING);
    return false;
  }
  // Rows are only valid after SyncData of the table's own dictionary has run; until then the
  // caller fails, which is why SyncData retries its structures after the tables.
  if (!t->FIsSynced) {
    DBLog("DynamicTableRows is not ready now, need to resync Data", LVL_WARNING);
    return false;
  }
  AReal.FRealTable = t;
  // Value-keyed table: FStructList follows FDynamicTableRows position by position, so a row index
  // from FindRowByKey also indexes FStructList.
  if (t->KeyedByValue()) {
    // Rows are selected by the key's value; a row lays out a structure or a
    // plain data object (FStructList holds null for the latter).
    AReal.FRealStructKey = t->FRealKeyDop;
    AReal.FStructList.clear();
    for (const TTableRow* row : t->FDynamicTableRows) AReal.FStructList.push_back(row->FRealStruct);
    return true;
  }
  // KeyedByValue already sent every resolved non-text-table key above, so only an unresolved key
  // data object fails here.
  if (t->FRealKeyDop == nullptr || t->FRealKeyDop->FCompMethod.FCategory != TEXT_TABLE) {
    DBLog("Computer method of Table-Key: ", t->FShortName + " is not TextTable", LVL_WARNING);
    return false;
  }
  AReal.FRealStructKey = t->FRealKeyDop;
  AReal.FStructList.clear();
  // A text-table key needs a structure for every row; one row without it fails the whole key.
  for (const TTableRow* row : t->FDynamicTableRows) {
    if (row->FRealStruct == nullptr) {
      DBLog("Find StructData by the Key[", row->FKey + "]", LVL_WARNING);
      return false;
    }
    AReal.FStructList.push_back(row->FRealStruct);
  }
  // Entry i of the text table selects FStructList[i], so the row count must equal the text-table
  // entry count; 3 texts over 4 rows fails.
  if (AReal.FStructList.size() != t->FRealKeyDop->FCompMethod.FCompuInternlToPhys.size()) {
    DBLog("Table-Key Number is not equal to table-struct number", LVL_WARNING);
    return false;
  }
  return true;
}
}  // namespace

// Resolves one parameter reference into AReal. A short-name reference uses the last dictionary; an
// ID reference needs its FDocRef, which SyncParams fills with the document name beforehand.
bool SyncParamData(const std::string& AParentName, TPARATYPE AKind, const TDocRefDef& ARef,
                   TRealDataPropRef& AReal, const TDataDictionaryRefs& ADicts,
                   const std::string& ASNRef) {
  if (ADicts.empty()) {
    DBLog("No Data dictionary is found in ", AParentName, LVL_WARNING);
    return false;
  }
  TDiag_Data_Dictionary_Spec* dict = nullptr;
  if (!ASNRef.empty()) {
    dict = ADicts.back().FData;
  } else {
    if (ARef.FDocRef.empty()) {
      DBLog("FDOPRef.FDocRef is null, should syncdata first", LVL_WARNING);
      return false;
    }
    dict = FindDictionary(ADicts, ARef.FDocRef);
  }
  if (dict == nullptr) return false;
  if (AKind == TABLE_KEY) {
    if (!ASNRef.empty()) {
      // The ID of the last table with that short name is used, since the loop does not stop at a
      // match; no match leaves the ID empty.
      TDocRefDef byName;
      for (TTable& t : dict->FTables.FTableList)
        if (t.FShortName == ASNRef) byName.FIdRef = t.FID;
      return SyncTableKeyFromDataDictionary(byName, *dict, AReal);
    }
    return SyncTableKeyFromDataDictionary(ARef, *dict, AReal);
  }
  // Every other kind goes through FindObject, by ID or by short name.
  return ASNRef.empty() ? dict->FindObject(ARef.FIdRef, false, AReal)
                        : dict->FindObject(ASNRef, true, AReal);
}

// Resolves a parameter list in order and builds its links. A TABLE_STRUCT parameter must follow
// the TABLE_KEY parameter whose FID its FDOPRef.FIdRef names. A length-info parameter must follow
// its LENGTH_KEY parameter. With AOnlyLocal only parameters whose short-name reference exists in
// the last dictionary are resolved again; the others keep their earlier target but still take part
// in the linking. Returns false when a table-struct link or a resolve fails; a missing length key
// is only logged.
bool SyncParams(const std::string& AParentName, TDiagParas& AParams, const std::string& ADocName,
                const TDataDictionaryRefs& ADicts, bool AOnlyLocal) {
  bool ok = true;
  TDiagPara* lastTableKey = nullptr;
  // Keys are string_views of parameter FIDs, valid because AParams is not changed during the loop.
  std::unordered_map<std::string_view, TDiagPara*> lengthKeys;
  // The last dictionary is the one short-name references resolve into.
  TDiag_Data_Dictionary_Spec* own = ADicts.empty() ? nullptr : ADicts.back().FData;
  for (TDiagPara& p : AParams) {
    p.FValueCache.Reset();  // made for the previous references
    // An ID reference without a document is taken to point into ADocName.
    if (!p.FDOPRef.FIdRef.empty() && p.FDOPRef.FDocRef.empty()) p.FDOPRef.FDocRef = ADocName;
    // Kinds without a data object reference (reserved, coded constants, request-matching, NRC
    // constants) need no resolve.
    if (!p.FNeedGetDopRef()) continue;
    if (p.FDOPRef.FIdRef.empty() && p.FDopSNRef.empty()) {
      DBLog("Param[", p.FLongName + "] of Parent [" + AParentName + "]: idref and snref are null",
            LVL_WARNING);
      continue;
    }
    if (p.FXSIType == TABLE_STRUCT) {
      // Only the most recent table key is checked, so a table-struct parameter placed after a
      // different key fails.
      if (lastTableKey == nullptr || lastTableKey->FID != p.FDOPRef.FIdRef) {
        DBLog("Param[", p.FLongName + "]: Register Struct-Key Failed", LVL_WARNING);
        ok = false;
        continue;
      }
      // The struct parameter takes no target of its own here; SwitchTableKeyIndex sets it when the
      // key's value selects a row.
      lastTableKey->RegisterLinkedTableStruct(&p);
      continue;
    }
    const bool resolve = !AOnlyLocal || (!p.FDopSNRef.empty() && own != nullptr &&
                                         own->CheckDopSNRefExists(p.FDopSNRef));
    if (resolve) {
      // Cleared before resolving, since FindObject writes only the fields up to its first hit.
      p.FRealDOPRef.InitData();
      if (!SyncParamData(AParentName, p.FXSIType, p.FDOPRef, p.FRealDOPRef, ADicts, p.FDopSNRef)) {
        DBLog("Param[", p.FLongName + "] of Parent [" + AParentName + "]: Sync Failed",
              LVL_WARNING);
        ok = false;
        continue;
      }
    }
    if (p.FXSIType == TABLE_KEY) {
      // Cleared so a repeat sync does not keep links from an earlier pass; the table-struct
      // parameters that follow register again.
      p.FLinkedTableStruct.clear();
      lastTableKey = &p;
    } else if (p.FXSIType == LENGTH_KEY) {
      p.FLinkedLengthParas.clear();
      // Later length-info parameters find this key by FID; on a duplicate FID the first key stays.
      lengthKeys.emplace(p.FID, &p);
    }
    // A basic data object of the length-info coded type names its key by FLengthKeyRef, and the
    // parameter is linked so the key's value sets its bit length.
    const TDataObjectProp* dop = p.FRealDOPRef.FRealDopBasic;
    if (dop != nullptr && dop->FDiagCodedType.FXSIType == PARAM_LENGTH_INFO_TYPE) {
      const std::string& keyId = dop->FDiagCodedType.FLengthKeyRef.FIdRef;
      auto it = lengthKeys.find(keyId);
      if (it == lengthKeys.end())
        DBLog("Register Length Key Ref: ", keyId + " Failed", LVL_WARNING);
      else
        it->second->RegisterLinkedLengthPara(&p);
    }
  }
  return ok;
}

// Links this dictionary's objects against ADicts in a fixed order: structures, tables, end-of-PDU
// fields, multiplexers, dynamic length fields, environment data and descriptions, units, then a
// second pass over structures that failed. Returns true only if every step succeeded and no
// structure is still failing.
bool TDiag_Data_Dictionary_Spec::SyncData(const std::string& ALayerId,
                                          const TDataDictionaryRefs& ADicts) {
  if (!FIndexed) BuildIndex();
  bool ok = true;
  // Structures whose parameters fail are queued; a table key in them fails until its table is
  // synced in the loop below.
  FDataStructs.FReInitStrctureList.clear();
  for (TDataStructure& s : FDataStructs.FDataStructureList)
    if (!SyncParams(s.FShortName, s.FParams, ALayerId, ADicts))
      FDataStructs.FReInitStrctureList.push_back(&s);

  for (TTable& t : FTables.FTableList) {
    // May be null; the table then is not value-keyed and a text-table key on it fails in
    // SyncTableKeyFromDataDictionary.
    t.FRealKeyDop = ResolveDop(t.FKeyDOPRef, ALayerId, ADicts);
    t.FDynamicTableRows.clear();
    bool rowsOk = true;
    // Rows without their structure or data object: one line for the table.
    std::string missingKeys;
    size_t missing = 0;
    // Every row is appended, even one with no target, so positions in FDynamicTableRows, FRowKeys
    // and FStructList stay aligned.
    for (TTableRow& row : t.FTableRows) {
      row.FRealStruct = nullptr;
      row.FRealDop = nullptr;
      if (!row.FStructureRef.FIdRef.empty() || !row.FSNRef.empty())
        row.FRealStruct = ResolveStruct(row.FStructureRef, row.FSNRef, ALayerId, ADicts);
      if (!row.FDopRef.FIdRef.empty() || !row.FDopSNRef.empty()) {
        TDiag_Data_Dictionary_Spec* d = RefDictionary(row.FDopRef, row.FDopSNRef, ALayerId, ADicts);
        if (d != nullptr)
          row.FRealDop = row.FDopSNRef.empty() ? d->FindDop(row.FDopRef.FIdRef)
                                               : d->FindDop(row.FDopSNRef, true);
      }
      if (!row.HasTarget()) {
        // At most five row keys are named; 7 missing rows give "k1, k2, k3, k4, k5, ... 7 rows of
        // table T".
        if (++missing <= 5) missingKeys += (missing > 1 ? ", " : "") + row.FKey;
        rowsOk = false;
      }
      t.FDynamicTableRows.push_back(&row);
    }
    if (missing > 5)
      missingKeys += ", ... " + std::to_string(missing) + " rows of table " + t.FShortName;
    if (missing > 0)
      DBLog("Find Structure reference of Table-Key [", missingKeys + "] Failed", LVL_WARNING);
    // Referenced rows from other dictionaries come after the own rows; each needs a document
    // reference, a known dictionary and a row with that ID.
    for (const TDocRefDef& ref : t.FTableRowRefs) {
      if (ref.FDocRef.empty()) {
        DBLog("ARefID.FDocRef is null", LVL_WARNING);
        rowsOk = false;
        continue;
      }
      TDiag_Data_Dictionary_Spec* d = FindDictionary(ADicts, ref.FDocRef);
      if (d == nullptr) {
        DBLog("No Data dictionaray", LVL_WARNING);
        rowsOk = false;
        continue;
      }
      const TTableRow* row = d->FindTableRow(ref.FIdRef);
      if (row == nullptr) {
        DBLog("Find Table Row Failed, DocRef [", ref.FDocRef + "] Ref ID [" + ref.FIdRef + "]",
              LVL_WARNING);
        rowsOk = false;
        continue;
      }
      t.FDynamicTableRows.push_back(row);
    }
    // One key text per row in FDynamicTableRows, kept empty when the row key does not code, so
    // FindRowByKey never matches that row.
    t.FRowKeys.clear();
    if (t.KeyedByValue()) {
      size_t bad = 0;
      std::string firstBad;
      for (const TTableRow* row : t.FDynamicTableRows) {
        std::string key;
        // bad++ == 0 is true only for the first bad row, whose key is kept for the log line.
        if (!CodedKeyText(*t.FRealKeyDop, TrimText(row->FKey), key) && bad++ == 0)
          firstBad = row->FKey;
        t.FRowKeys.push_back(std::move(key));
      }
      if (bad > 0)
        DBLog("Table [",
              t.FShortName + "]: " + std::to_string(bad) +
                  " row keys do not fit its key data object (first: '" + firstBad + "')",
              LVL_WARNING);
    }
    // Marked synced even when rows failed, so table keys can use the rows that did resolve.
    t.FIsSynced = true;
    ok = ok && rowsOk;
  }

  for (TEndOfPDUField& f : FEndOfPDUFields.FEndOfPDUFieldList) {
    f.FRealDopRef = ResolveStruct(f.FBasicStructRef, f.FDopSNRef, ALayerId, ADicts);
    if (f.FRealDopRef == nullptr) {
      DBLog("EndOfPDUFiled[", f.FShortName + "]: Sync Failed", LVL_WARNING);
      ok = false;
    }
  }
  for (TMux& m : FMuxs.FMuxList) {
    m.FSwitchKey.FRealDopRef = ResolveDop(m.FSwitchKey.FDopRef, ALayerId, ADicts);
    if (m.FSwitchKey.FRealDopRef == nullptr) {
      DBLog("SwitchKey of [", m.FShortName + "]: Sync Failed", LVL_WARNING);
      ok = false;
    }
    auto syncCase = [&](TCase& c) {
      // Limits are parsed again on each sync so FindCase works from the cached numbers.
      c.ParseLimits();
      c.FRealDOPRef = ResolveStruct(c.FStrctureRef, c.FDopSNRef, ALayerId, ADicts);
      if (c.FRealDOPRef == nullptr) {
        DBLog("Case of [", c.FShortName + "]: Sync Failed", LVL_WARNING);
        ok = false;
      }
    };
    for (TCase& c : m.FCases) syncCase(c);
    // The default case is linked only when defined; otherwise FindCase has no default to fall back
    // on.
    if (m.FDefaultCase.IsDefined()) syncCase(m.FDefaultCase);
  }
  for (TDynamicLengthField& f : FDynamicLengthFields.FDynamicLengthFieldList) {
    f.FRealBasicStructRef = ResolveStruct(f.FBasicStructRef, f.FDopSNRef, ALayerId, ADicts);
    if (f.FRealBasicStructRef == nullptr) {
      DBLog("Dynamic Length Field [", f.FShortName + "]: Sync Failed", LVL_WARNING);
      ok = false;
    }
    TDetermineNumberOfItems& d = f.FDetermineNumberOfItems;
    d.FRealDopRef = ResolveDop(d.FDopRef, ALayerId, ADicts);
    if (d.FRealDopRef == nullptr) {
      DBLog("DetermineNumberOf Items of [", f.FShortName + "]: Sync Failed", LVL_WARNING);
      ok = false;
    }
  }
  for (TEnvData& e : FEnvDatas.FEnvDataList)
    if (!SyncParams(e.FShortName, e.FParams, ALayerId, ADicts)) ok = false;
  for (TEnvDataDesc& desc : FEnvDataDescs.FEnvDataDescList) {
    // Inline environment data are synced first, then FDynamicEnvDatas lists them followed by the
    // referenced ones.
    for (TEnvData& e : desc.FEnvDatas)
      if (!SyncParams(e.FShortName, e.FParams, ALayerId, ADicts)) ok = false;
    desc.FDynamicEnvDatas.clear();
    for (const TEnvData& e : desc.FEnvDatas) desc.FDynamicEnvDatas.push_back(&e);
    for (const TDocRefDef& ref : desc.FEnvDataRefs) {
      TRealDataPropRef r;
      TDiag_Data_Dictionary_Spec* d = RefDictionary(ref, "", ALayerId, ADicts);
      // A reference counts only when it resolves to environment data; a hit of another kind fails
      // it.
      if (d != nullptr && d->FindObject(ref.FIdRef, false, r) && r.FRealEnvData != nullptr) {
        desc.FDynamicEnvDatas.push_back(r.FRealEnvData);
      } else {
        DBLog("Find Env Data Failed: ", RefText(ref), LVL_WARNING);
        ok = false;
      }
    }
  }
  // Units are looked up in this layer's dictionaries, the nearest (last) first; a
  // data object whose unit none of them has shows no unit.
  for (TDataObjectProp& d : FDataObjectProps.FDataObjectPropList) {
    d.FRealUnit = nullptr;
    if (d.FUnitRef.empty()) continue;
    for (auto it = ADicts.rbegin(); it != ADicts.rend() && d.FRealUnit == nullptr; ++it) {
      if (it->FData == nullptr) continue;
      // Within one dictionary the loop does not stop at a match, so the last unit with that ID
      // wins.
      for (const TUnitSpec& u : it->FData->FUnitSpecs.FUnitSpecList)
        if (u.FID == d.FUnitRef) d.FRealUnit = &u;
    }
  }
  // The tables are synced now, so structures whose table keys failed earlier can resolve.
  FDataStructs.ReSyncData(ALayerId, ADicts);
  return ok && FDataStructs.FReInitStrctureList.empty();
}

// One more attempt for each queued structure; those that still fail stay in the list, which makes
// SyncData return false.
void TDataStructures::ReSyncData(const std::string& ALayerId, const TDataDictionaryRefs& ADicts) {
  std::vector<TDataStructure*> still;
  for (TDataStructure* s : FReInitStrctureList) {
    if (SyncParams(s->FShortName, s->FParams, ALayerId, ADicts))
      DBLog("Resync Struc-Data [", s->FShortName + "] success", LVL_INFO);
    else
      still.push_back(s);
  }
  FReInitStrctureList = std::move(still);
}

void TDiag_Data_Dictionary_Spec::SyncEnvDataRefs(
    const std::unordered_map<std::string, const TDiagPara*>& AParams, const std::string& ALayerId) {
  // Binds each description to a parameter by short name from AParams; the stored pointer is only
  // as valid as the parameters in the map.
  for (TEnvDataDesc& desc : FEnvDataDescs.FEnvDataDescList) {
    auto it = AParams.find(desc.FParamSNRef);
    desc.FDynamicParam = it == AParams.end() ? nullptr : it->second;
    // FIsReady mirrors whether that parameter was found.
    desc.FIsReady = desc.FDynamicParam != nullptr;
    if (!desc.FIsReady)
      DBLog("EnvDataDesc [",
            desc.FShortName + "] of " + ALayerId + ": " + desc.FParamSNRef +
                " can not find in pos/neg parameters",
            LVL_WARNING);
  }
}

// ---------------------------------------------------------------------------
// Parameter values

TPdxDataValue::TPdxDataValue()
    : FId([] {
        // One counter for the process, so each store gets a distinct id starting at 1 and value
        // cache entries made for another store never match.
        static std::atomic<uint64_t> next{0};
        return ++next;
      }()) {}

void TDiagPara::InitData() {
  // Resets every member to its default but keeps the store pointer, so the parameter stays
  // attached to its module's values.
  TPdxDataValue* values = FPdxDataValue;
  *this = TDiagPara{};
  FPdxDataValue = values;
}

void TDiagPara::FCopyFrom(const TDiagPara& AOther) {
  *this = AOther;
}

bool TDiagPara::FNeedGetDopRef() const {
  // The kinds that carry a data object reference for SyncParams to resolve.
  return FXSIType != RESERVED && FXSIType != CODED_CONST && FXSIType != MATCHINE_REQUEST_PARAM &&
         FXSIType != NRC_CONST;
}

std::string TDiagPara::GetGUIDName() {
  // The name is the short name joined to the linked parent name, which SwitchTableKeyIndex sets to
  // the selected row or key text; the lock is taken only when a store exists.
  if (FPdxDataValue == nullptr) return FShortName + "_" + FLinkedParentName;
  TLock g(FPdxDataValue->FLock);
  return FShortName + "_" + FLinkedParentName;
}

TRealDataPropRef TDiagPara::GetRealDataPropRef() {
  if (FPdxDataValue == nullptr) return FRealDOPRef;
  TLock g(FPdxDataValue->FLock);
  // A copy of the resolved target taken under the store lock.
  return FRealDOPRef;
}

std::string TDiagPara::GetHexValueString(int32_t AValue) {
  // "0x%.2x ": at least two lower-case digits.
  static const char kDigits[] = "0123456789abcdef";
  char buf[16];
  int n = 0;
  // Digits are collected least significant first, at least two; 5 gives "0x05 ", 0x1ab gives
  // "0x1ab ", -1 gives "0xffffffff ".
  for (uint32_t v = static_cast<uint32_t>(AValue); v != 0 || n < 2; v >>= 4)
    buf[n++] = kDigits[v & 15];
  std::string out = "0x";
  while (n > 0) out += buf[--n];
  out += ' ';
  return out;
}

void TDiagPara::GetBasicDOPDefaultValue(const TDataObjectProp* ADop, double& APhys,
                                        std::string& AText) {
  // Outputs are cleared first, so an absent data object or an unhandled category gives 0 and an
  // empty text.
  APhys = 0;
  AText.clear();
  if (ADop == nullptr) return;
  const TCompuMethod& m = ADop->FCompMethod;
  switch (m.FCategory) {
    case IDENTICAL:
      AText = ADop->FDiagCodedType.GetDefaultStringValue();
      return;
    case LINEAR:
    case SCALE_LINEAR:
      // Scaled categories show the physical value of the lowest coded value of the range; nothing
      // is set when conversion fails.
      if (m.ConvertToPhyValue(ADop->FDiagCodedType.GetDataRange().FLowValue, APhys))
        AText = FloatToText(APhys);
      return;
    case TEXT_TABLE:
      // A text table shows its first entry's text.
      if (!m.FCompuInternlToPhys.empty()) AText = m.FCompuInternlToPhys[0].FCompuConst;
      return;
    case COMPU_CODE:
    case TAB_INTP:
    case RAT_FUNC:
    case SCALE_RAT_FUNC:
      return;
    default:
      DBLog("Unknown computer method of ", ADop->FLongName);
  }
}

namespace {
// The kind a parameter's value is handled as: a TABLE_STRUCT parameter whose
// selected table row holds a plain data object is a plain value.
TPARATYPE CodingKind(const TDiagPara& P) {
  return P.FXSIType == TABLE_STRUCT && P.FRealDOPRef.FRealDopBasic != nullptr ? VALUE : P.FXSIType;
}

// The message for a parameter kind that a value look-up, an encode or a
// decode does not handle.
void LogUnhandledKind(TPARATYPE AKind, const std::string& AName) {
  switch (AKind) {
    case MATCHINE_REQUEST_PARAM:
      DBLog("Unknown MATCHINE_REQUEST_PARAM param: ", AName);
      break;
    case TABLE_ENTRY:
      DBLog("Unknown Table Entry param: ", AName);
      break;
    case NRC_CONST:
      DBLog("Unknown NRC_CONST param: ", AName);
      break;
    default:
      DBLog("Unknown XSIType of param: ", AName);
      break;
  }
}
}  // namespace

std::string TDiagPara::GetValue(const std::string& AKey) {
  std::unique_lock<std::recursive_mutex> g;
  // The lock is taken only when a store exists; the unique_lock stays empty otherwise.
  if (FPdxDataValue != nullptr) g = std::unique_lock<std::recursive_mutex>(FPdxDataValue->FLock);
  std::string v;
  const std::string& text = ValueText(AKey, v);
  // The return value is built before the lock is released: a default text is moved out, a stored
  // text is copied while still locked.
  return &text == &v ? std::move(v) : text;
}

// Returns the stored text for AKey or a default; a returned reference points either into the store
// or at ADefault.
const std::string& TDiagPara::ValueText(std::string_view AKey, std::string& ADefault) {
  // Two cache entries hold recent look-ups; an entry counts only for the same store id, generation
  // and key, so any store change makes both stale.
  if (FPdxDataValue != nullptr) {
    const uint64_t id = FPdxDataValue->Id(), generation = FPdxDataValue->Generation();
    auto current = [&](const TValueCache::TEntry& C) {
      return C.FStoreId == id && C.FGeneration == generation && SameText(C.FKey, AKey);
    };
    TValueCache& cache = FValueCache.Get();
    const TValueCache::TEntry* hit = current(cache.FEntries[0])   ? &cache.FEntries[0]
                                     : current(cache.FEntries[1]) ? &cache.FEntries[1]
                                                                  : nullptr;
    if (hit == nullptr) {
      // On a miss the entry at FNext is refilled and FNext flips, so the two most recent keys stay
      // cached. An absent key is cached as null as well.
      TValueCache::TEntry& c = cache.FEntries[cache.FNext];
      cache.FNext ^= 1;
      c.FText = FPdxDataValue->Find(AKey);
      c.FKey.assign(AKey);
      c.FStoreId = id;
      c.FGeneration = generation;
      hit = &c;
    }
    if (hit->FText != nullptr) return *hit->FText;
  }
  // No store or no stored value: the default for the parameter kind.
  ADefault.clear();
  double phys = 0;
  switch (CodingKind(*this)) {
    case VALUE:
      if (FRealDOPRef.FRealDopBasic) {
        // The database's default value when it gives one that its data object takes.
        if (!FPhysicalDefaultValue.empty()) {
          // The normalised default is returned; when the data object rejects it, the data object's
          // own default is used instead.
          if (NormaliseValue(FPhysicalDefaultValue, ADefault)) return ADefault;
          DBLog("Default value is no value of its data object: ",
                FLongName + ": " + FPhysicalDefaultValue, LVL_WARNING);
        }
        GetBasicDOPDefaultValue(FRealDOPRef.FRealDopBasic, phys, ADefault);
      } else if (FRealDOPRef.IsEmpty()) {
        DBLog("FXSIType = VALUE, type is not DOPBasic and DOP Struct, need update", LVL_WARNING);
      }
      return ADefault;
    case RESERVED:
      ADefault = "00";
      return ADefault;
    case CODED_CONST:
      ADefault = GetHexValueString(FCodedValue);
      return ADefault;
    case PHYS_CONST:
      // Returned straight from the member, not through ADefault.
      return FPhysConstraintValue;
    case LENGTH_KEY:
      if (FRealDOPRef.FRealDopBasic == nullptr)
        DBLog("Type of ENGTH_KEY param is not DopBasic: ", FLongName);
      else
        GetBasicDOPDefaultValue(FRealDOPRef.FRealDopBasic, phys, ADefault);
      return ADefault;
    case TABLE_KEY:
      if (FRealDOPRef.FRealStructKey == nullptr)
        DBLog("FXSIType = TABLE_KEY, type is not StructKey DOP, need update", LVL_WARNING);
      else
        GetBasicDOPDefaultValue(FRealDOPRef.FRealStructKey, phys, ADefault);
      return ADefault;
    case TABLE_STRUCT:
      return ADefault;
    case MATCHINE_REQUEST_PARAM:
    case TABLE_ENTRY:
    case NRC_CONST:
    default:
      LogUnhandledKind(FXSIType, FLongName);
      return ADefault;
  }
}

namespace {
// A length in bits from a non-negative number, saturated.
uint32_t LengthBits(double AValue) {
  // Fractions are dropped and large values clamp: 12.7 gives 12, 5e9 gives UINT32_MAX. Callers
  // check the value is not negative first.
  return AValue >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(AValue);
}

bool IsLinearCategory(TCompType C) {
  // The categories whose values are physical numbers rather than table texts or coded values.
  return C == LINEAR || C == SCALE_LINEAR || C == RAT_FUNC || C == SCALE_RAT_FUNC || C == TAB_INTP;
}
}  // namespace

bool TDiagPara::NormaliseValue(const std::string& AValue, std::string& ANorm) const {
  // Starts as the input, so a parameter without a basic data object accepts any text unchanged.
  ANorm = AValue;
  const TDataObjectProp* dop = FRealDOPRef.FRealDopBasic;
  if (dop == nullptr) return true;
  const TCompuMethod& m = dop->FCompMethod;
  if (m.FCategory == TEXT_TABLE) {
    double coded = 0;
    // A text-table value must be one of the table's texts, after trimming; the trimmed text is
    // what is kept.
    if (!m.GetTextTableValue(TrimText(AValue), coded)) {
      DBLog("Value is not a text of the table of ", FLongName + ": " + AValue);
      return false;
    }
    ANorm = TrimText(AValue);
  } else if (IsLinearCategory(m.FCategory)) {
    // A scaled value is physical: checked as its coded value.
    double phys = 0, corrected = 0;
    // The number is checked by the data object's range, and the corrected value becomes the stored
    // text.
    if (!TextToFloat(AValue, phys) || !dop->CheckDoubleDataValue(phys, corrected)) {
      DBLog("Invalid physical value of ", FLongName + ": " + AValue);
      return false;
    }
    ANorm = FloatToText(corrected);
  } else {
    TDiagCodedType check = dop->FDiagCodedType;  // the check may size a copy only
    // Other categories are checked and normalised by the coded type.
    if (!check.CheckStringDataValid(AValue, ANorm)) return false;
  }
  return true;
}

void TDiagPara::SetValue(const std::string& AKey, const std::string& AValue) {
  // Without a store nothing is kept; each kind below either normalises the value or returns
  // without storing.
  if (FPdxDataValue == nullptr) return;
  TLock g(FPdxDataValue->FLock);
  std::string norm = AValue;
  switch (CodingKind(*this)) {
    case VALUE:
      if (!NormaliseValue(AValue, norm)) return;
      break;
    case RESERVED:
      if (!FDiagCodedType.CheckStringDataValid(AValue, norm)) return;
      break;
    case CODED_CONST:
    case PHYS_CONST:
      break;
    case LENGTH_KEY: {
      double n = 0;
      if (!CheckLengthKeyValueValid(AValue, n, norm)) return;
      // The linked parameters' widths change at once, before the value is stored.
      SetLengthKeyValue(LengthBits(n));
      break;
    }
    case TABLE_KEY: {
      if (FRealDOPRef.FRealStructKey == nullptr) {
        DBLog("SetValue: Real Struct Key is null");
        return;
      }
      // A value-keyed table: the input selects a row by short name or key value, and the row's key
      // is stored; an unknown input clears the links but the trimmed input is still stored.
      if (const TTable* table = FRealDOPRef.FRealTable; table != nullptr && table->KeyedByValue()) {
        // A row named by its short name or its key value; the key's value is
        // kept (it is what the key data object codes).
        const int32_t row = table->FindRowByInput(TrimText(AValue));
        SwitchTableKeyIndex(row);
        if (row < 0) {
          DBLog("Input/select valid table key is invalid");
          norm = TrimText(AValue);
        } else {
          norm = TrimText(table->FDynamicTableRows[static_cast<size_t>(row)]->FKey);
        }
        break;
      }
      // A text-table key: the position of the matching text selects FStructList at the same index.
      // No match clears the links, and the trimmed text is stored anyway.
      const auto& scales = FRealDOPRef.FRealStructKey->FCompMethod.FCompuInternlToPhys;
      int32_t index = -1;
      for (size_t i = 0; i < scales.size(); ++i)
        if (scales[i].FCompuConst == TrimText(AValue)) {
          index = static_cast<int32_t>(i);
          break;
        }
      SwitchTableKeyIndex(index);
      if (index < 0) DBLog("Input/select valid table key is invalid");
      norm = TrimText(AValue);
      break;
    }
    // These kinds are logged and nothing is stored.
    case MATCHINE_REQUEST_PARAM:
      DBLog("TBD: XSIType = MATCHINE_REQUEST_PARAM of param: ", FLongName);
      return;
    case TABLE_STRUCT:
      DBLog("TBD: XSIType = TABLE_STRUCT of param: ", FLongName);
      return;
    case TABLE_ENTRY:
      DBLog("TBD: XSIType = TABLE_ENTRY of param: ", FLongName);
      return;
    case NRC_CONST:
      DBLog("TBD: XSIType = NRC_CONST of param: ", FLongName);
      return;
    default:
      return;
  }
  FPdxDataValue->Set(AKey, norm);
}

bool TDiagPara::CheckLengthKeyValueValid(const std::string& AText, double& AValue,
                                         std::string& ANorm) {
  // Outputs a whole non-negative count in AValue and its text in ANorm; on failure AValue stays 0.
  AValue = 0;
  const TDataObjectProp* dop = FRealDOPRef.FRealDopBasic;
  if (dop == nullptr) {
    DBLog("Length Key Data type is not dop basic");
    ANorm = "00";
    return false;
  }
  double v = 0;
  // Parsed as a float first, then as a 64-bit integer.
  if (!TextToFloat(AText, v)) {
    int64_t i = 0;
    if (!TextToInt64(AText, i)) {
      DBLog("Input Length Key is invalid value");
      return false;
    }
    v = static_cast<double>(i);
  }
  double corrected = 0;
  // The data object must accept the value unchanged as a whole number: "8" passes, "8.5" fails
  // since 8.5 is not trunc(8.5), and a value the range would correct fails too.
  if (!dop->CheckDoubleDataValue(v, corrected) || corrected != std::trunc(v) || v < 0) {
    DBLog("Input Length Key is out of range: ", FLongName);
    return false;
  }
  AValue = corrected;
  ANorm = FloatToText(corrected);
  return true;
}

void TDiagPara::SetLengthKeyValue(uint32_t AValue) {
  std::unique_lock<std::recursive_mutex> g;
  if (FPdxDataValue != nullptr) g = std::unique_lock<std::recursive_mutex>(FPdxDataValue->FLock);
  // The value is taken as a bit length for every linked parameter's data object; a link without a
  // basic data object is skipped.
  for (TDiagPara* p : FLinkedLengthParas) {
    if (p->FRealDOPRef.FRealDopBasic == nullptr) {
      DBLog("Link of Length Key is null");
      continue;
    }
    // The linked data object's width follows the key (shared records; the
    // module's value-store lock serialises every user of them).
    const_cast<TDataObjectProp*>(p->FRealDOPRef.FRealDopBasic)->FDiagCodedType.FBitLength = AValue;
  }
}

void TDiagPara::SyncLengthInfoValue(const std::string& AKey) {
  double v = 0;
  // Re-applies the current stored or default value to the linked widths; a text that is not a
  // number or is negative changes nothing.
  if (!TextToFloat(GetValue(AKey), v) || v < 0) {
    DBLog("Sync Length Info Failed", LVL_WARNING);
    return;
  }
  SetLengthKeyValue(LengthBits(v));
}

void TDiagPara::SyncTableKeyDataValue(const std::string& AKey) {
  // Only text-table keys are matched here, by position of the trimmed text in the table; no match
  // logs and leaves the links as they were.
  const std::string text = TrimText(GetValue(AKey));
  if (FRealDOPRef.FRealStructKey != nullptr) {
    const auto& scales = FRealDOPRef.FRealStructKey->FCompMethod.FCompuInternlToPhys;
    for (size_t i = 0; i < scales.size(); ++i)
      if (scales[i].FCompuConst == text) {
        SwitchTableKeyIndex(static_cast<int32_t>(i));
        return;
      }
  }
  DBLog("Sync Table Key Failed", LVL_WARNING);
}

// Points every linked table-struct parameter at the target of row AIndex, or clears them all when
// AIndex does not select a valid row; returns whether it did.
bool TDiagPara::SwitchTableKeyIndex(int32_t AIndex) {
  std::unique_lock<std::recursive_mutex> g;
  if (FPdxDataValue != nullptr) g = std::unique_lock<std::recursive_mutex>(FPdxDataValue->FLock);
  const TDataObjectProp* key = FRealDOPRef.FRealStructKey;
  // Value-keyed table: the row comes from FDynamicTableRows and must have a structure or data
  // object; both kinds of target are copied, so a row with a plain data object turns the struct
  // parameter into a value.
  if (const TTable* table = FRealDOPRef.FRealTable;
      key != nullptr && table != nullptr && table->KeyedByValue()) {
    const TTableRow* row =
        AIndex >= 0 && static_cast<size_t>(AIndex) < table->FDynamicTableRows.size()
            ? table->FDynamicTableRows[static_cast<size_t>(AIndex)]
            : nullptr;
    const bool valid = row != nullptr && row->HasTarget();
    for (TDiagPara* p : FLinkedTableStruct) {
      p->FRealDOPRef.FRealDopStruct = valid ? row->FRealStruct : nullptr;
      p->FRealDOPRef.FRealDopBasic = valid ? row->FRealDop : nullptr;
      if (valid)
        p->FLinkedParentName = row->FShortName;
      else
        p->FLinkedParentName.clear();
    }
    return valid;
  }
  // Text-table key: valid only while the text entry count equals FStructList's size and AIndex is
  // within it; only the structure target is set.
  const bool valid =
      key != nullptr && key->FCompMethod.FCategory == TEXT_TABLE &&
      key->FCompMethod.FCompuInternlToPhys.size() == FRealDOPRef.FStructList.size() &&
      AIndex >= 0 && static_cast<size_t>(AIndex) < FRealDOPRef.FStructList.size();
  for (TDiagPara* p : FLinkedTableStruct) {
    if (valid) {
      p->FRealDOPRef.FRealDopStruct = FRealDOPRef.FStructList[AIndex];
      // The linked parent name becomes the key text, which GetGUIDName then uses.
      p->FLinkedParentName = key->FCompMethod.FCompuInternlToPhys[AIndex].FCompuConst;
    } else {
      p->FRealDOPRef.FRealDopStruct = nullptr;
      p->FLinkedParentName.clear();
    }
  }
  return valid;
}

void TDiagPara::RegisterLinkedData(std::vector<TDiagPara*>& AList, TDiagPara* APara) {
  // Registering the same parameter twice keeps a single entry.
  if (std::find(AList.begin(), AList.end(), APara) == AList.end()) AList.push_back(APara);
}

void TDiagPara::UnRegisterLinkedData(std::vector<TDiagPara*>& AList, TDiagPara* APara) {
  // Removes the first occurrence; an unknown parameter is ignored.
  auto it = std::find(AList.begin(), AList.end(), APara);
  if (it != AList.end()) AList.erase(it);
}

// ---------------------------------------------------------------------------
// Coding one parameter

bool TDiagPara::GetPDUArrayWithOutSubItems(const std::string& AKey, uint8_t* ADest, uint32_t ASize,
                                           uint32_t ABitPos) {
  // Encodes the current stored or default value of AKey.
  return EncodeValue(GetValue(AKey), ADest, ASize, ABitPos);
}

bool TDiagPara::EncodeValue(const std::string& AValue, uint8_t* ADest, uint32_t ASize,
                            uint32_t ABitPos) {
  // Each kind codes through its own target; reserved and constant kinds use the parameter's own
  // coded type instead of a data object.
  const TDataObjectProp* dop = FRealDOPRef.FRealDopBasic;
  switch (CodingKind(*this)) {
    case VALUE:
      if (dop == nullptr) {
        DBLog("Dop Basic not exists ", FLongName, LVL_WARNING);
        return false;
      }
      if (!dop->GetDataPDU(AValue, ADest, ASize, ABitPos)) {
        DBLog("Get Data PDU Failed of ", FLongName, LVL_WARNING);
        return false;
      }
      return true;
    case RESERVED:
    case CODED_CONST:
    case NRC_CONST:
      return FDiagCodedType.ConvertStringToDataArray(AValue, ADest, ASize, ABitPos);
    case PHYS_CONST:
      if (dop == nullptr) {
        DBLog("get PHYS_CONST failed: realDopBasic is null");
        return false;
      }
      if (!dop->GetDataPDU(AValue, ADest, ASize, ABitPos)) {
        DBLog("Get PHYS_CONST PDU Failed of ", FLongName, LVL_WARNING);
        return false;
      }
      return true;
    case LENGTH_KEY:
      if (dop == nullptr) {
        DBLog("Type of LENGTH_KEY param is not DopBasic: ", FLongName);
        return false;
      }
      if (!dop->GetDataPDU(AValue, ADest, ASize, ABitPos)) {
        DBLog("Get LENGTH_KEY PDU Failed of ", FLongName, LVL_WARNING);
        return false;
      }
      return true;
    case TABLE_KEY:
      if (FRealDOPRef.FRealStructKey == nullptr) {
        DBLog("StructKey DOP not exists ", FLongName, LVL_WARNING);
        return false;
      }
      if (!FRealDOPRef.FRealStructKey->GetDataPDU(AValue, ADest, ASize, ABitPos)) {
        DBLog("Get Data PDU Failed of ", FLongName, LVL_WARNING);
        return false;
      }
      return true;
    case TABLE_STRUCT:
      DBLog("FXSIType = TABLE_STRUCT, type is not not support in GetPDUArrayWithOutSubItems",
            LVL_WARNING);
      return false;
    case MATCHINE_REQUEST_PARAM:
    case TABLE_ENTRY:
    default:
      LogUnhandledKind(FXSIType, FLongName);
      return false;
  }
}

namespace {
// The field layout of a parameter whose value is a plain integer field, or
// null. ADecode leaves out the kinds whose decoding also moves links (length
// and table keys) and values without a basic data object.
const TDiagCodedType* PlainIntegerType(const TDiagPara& APara, bool ADecode) {
  // No store means no cache, so those parameters always take the full coding path.
  if (APara.FPdxDataValue == nullptr) return nullptr;
  switch (APara.FXSIType) {
    case VALUE:
      if (APara.FRealDOPRef.FRealDopBasic == nullptr) return nullptr;
      break;
    case RESERVED:
    case CODED_CONST:
    case NRC_CONST:
    case PHYS_CONST:
      break;
    case LENGTH_KEY:
    case TABLE_KEY:
      if (ADecode) return nullptr;
      break;
    default:
      return nullptr;
  }
  // Only an integer field whose bits can be moved directly qualifies.
  const TDiagCodedType* ct = APara.ValueCodedType();
  return ct != nullptr && ct->IsPlainIntegerField() ? ct : nullptr;
}

// The field fits the buffer and its bits can be moved without a failure (and
// its log line): up to a byte anywhere, or whole bytes from bit 0.
bool FieldFits(const TDiagCodedType& AType, uint32_t ASize, uint32_t ABitPos) {
  // Computed in 64 bits so a large bit position cannot wrap. 16 bits at bit 0 fit 2 bytes; 12 bits
  // at bit 0 do not qualify; 4 bits at bit 6 of a 1-byte buffer need 10 bits and do not fit.
  const uint32_t n = AType.FBitLength;
  return uint64_t{n} + ABitPos <= uint64_t{ASize} * 8 && (n <= 8 || (n % 8 == 0 && ABitPos == 0));
}
}  // namespace

bool TDiagPara::EncodeValueCached(const std::string& AValue, uint8_t* ADest, uint32_t ASize,
                                  uint32_t ABitPos) {
  const TDiagCodedType* ct = PlainIntegerType(*this, false);
  // Anything not a plain fitting integer field is encoded the full way, without the cache.
  if (ct == nullptr || !FieldFits(*ct, ASize, ABitPos))
    return EncodeValue(AValue, ADest, ASize, ABitPos);
  TValueCache& cache = FValueCache.Get();
  // An entry matches by field layout, bit position and the exact value text, and its raw bits are
  // then written without encoding again.
  for (const TValueCache::TCodedEntry& e : cache.FEncoded)
    if (e.Holds(*ct, ABitPos) && e.FText == AValue)
      return WriteBits(ADest, ASize, ABitPos, ct->FBitLength, ct->FIsMotorola, e.FRaw);
  if (!EncodeValue(AValue, ADest, ASize, ABitPos)) return false;
  // The coded bits are read back from the field just written.
  uint64_t raw = 0;
  // A failed read-back only leaves the value uncached; the encode itself already succeeded.
  if (ReadBits(ADest, ASize, ABitPos, ct->FBitLength, ct->FIsMotorola, raw))
    TValueCache::Remember(cache.FEncoded, cache.FEncodedNext, *ct, ABitPos, raw, AValue);
  return true;
}

bool TDiagPara::DecodeValueCached(TSignalNode& ANode, const uint8_t* AData, uint32_t ASize,
                                  uint32_t ABitPos) {
  // Length and table keys are excluded because decoding them must also move their links.
  const TDiagCodedType* ct = PlainIntegerType(*this, true);
  uint64_t raw = 0;
  // The raw field value is read first and is the cache key; failing to read falls back to the full
  // decode.
  if (ct == nullptr || !FieldFits(*ct, ASize, ABitPos) ||
      !ReadBits(AData, ASize, ABitPos, ct->FBitLength, ct->FIsMotorola, raw))
    return GetSignalArrayWithOutSubItems(ANode, AData, ASize, ABitPos);
  TValueCache& cache = FValueCache.Get();
  for (const TValueCache::TCodedEntry& e : cache.FDecoded)
    if (e.Holds(*ct, ABitPos) && e.FRaw == raw) {
      // A hit fills the node just as a full decode would.
      SetNodeText(ANode.FSignalName, FLongName);
      SetNodeText(ANode.FSignalValue, e.FText);
      return true;
    }
  if (!GetSignalArrayWithOutSubItems(ANode, AData, ASize, ABitPos)) return false;
  // The decoded text is remembered for this raw value, field layout and bit position.
  TValueCache::Remember(cache.FDecoded, cache.FDecodedNext, *ct, ABitPos, raw, ANode.FSignalValue);
  return true;
}

bool TDiagPara::GetSignalArrayWithOutSubItems(TSignalNode& ANode, const uint8_t* AData,
                                              uint32_t ASize, uint32_t ABitPos) {
  // The name is set and the value cleared first, so a failed decode leaves an empty value.
  SetNodeText(ANode.FSignalName, FLongName);
  ANode.FSignalValue.clear();
  const TDataObjectProp* dop = FRealDOPRef.FRealDopBasic;
  switch (CodingKind(*this)) {
    case VALUE:
      if (dop != nullptr) {
        if (dop->GetSignalString(ANode.FSignalValue, AData, ASize, ABitPos)) return true;
        DBLog("Get Data PDU Failed of ", FLongName, LVL_WARNING);
        return false;
      }
      // A value parameter resolved to a DTC data object decodes as a trouble code.
      if (FRealDOPRef.FRealDTCDop != nullptr)
        return FRealDOPRef.FRealDTCDop->GetSignalString(ANode.FSignalValue, AData, ASize, ABitPos);
      DBLog("Dop Basic not exists ", FLongName, LVL_WARNING);
      return false;
    case RESERVED:
    case CODED_CONST:
    case NRC_CONST:
      return FDiagCodedType.ConvertDataArrayToSignalString(ANode.FSignalValue, AData, ASize,
                                                           ABitPos);
    case PHYS_CONST:
    case LENGTH_KEY: {
      if (dop == nullptr) {
        if (FXSIType == PHYS_CONST)
          DBLog("get PHYS_CONST failed: realDopBasic is null");
        else
          DBLog("Type of LENGTH_KEY param is not DopBasic: ", FLongName);
        return false;
      }
      if (!dop->GetSignalString(ANode.FSignalValue, AData, ASize, ABitPos)) {
        DBLog(FXSIType == PHYS_CONST ? "Get PHYS_CONST PDU Failed of "
                                     : "Get LENGTH_KEY PDU Failed of ",
              FLongName, LVL_WARNING);
        return false;
      }
      if (FXSIType == LENGTH_KEY) {
        // The decoded length sizes the parameters that follow.
        double n = 0;
        // The decoded length is applied at once, so the linked parameters later in the same
        // message decode with the new width.
        if (TextToFloat(ANode.FSignalValue, n) && n >= 0) SetLengthKeyValue(LengthBits(n));
      }
      return true;
    }
    case MATCHINE_REQUEST_PARAM:
      if (ASize < FByteLength) {
        DBLog("Byte Length of response is less than definition = ", std::to_string(FByteLength));
        return false;
      }
      // The first FByteLength bytes of AData are shown as hex, whatever ABitPos is.
      ANode.FSignalValue = ByteBuffer2Hex(AData, static_cast<int32_t>(FByteLength), false);
      return true;
    case TABLE_KEY: {
      const TDataObjectProp* key = FRealDOPRef.FRealStructKey;
      if (key == nullptr) {
        DBLog("StructKey DOP not exists ", FLongName, LVL_WARNING);
        return false;
      }
      if (!key->GetSignalString(ANode.FSignalValue, AData, ASize, ABitPos)) {
        DBLog("Get Data PDU Failed of ", FLongName, LVL_WARNING);
        // An undecodable key clears the links, so the struct parameters after it have no target.
        SwitchTableKeyIndex(-1);
        return false;
      }
      if (const TTable* table = FRealDOPRef.FRealTable; table != nullptr && table->KeyedByValue()) {
        // The decoded key text is compared with the coded row keys from SyncData.
        const int32_t row = table->FindRowByKey(ANode.FSignalValue);
        if (SwitchTableKeyIndex(row)) return true;
        if (row < 0)
          DBLog("No row of table [",
                table->FShortName + "] has the key " + ANode.FSignalValue + " (" + FLongName + ")");
        else
          DBLog("Row [", table->FDynamicTableRows[static_cast<size_t>(row)]->FShortName +
                             "] of table [" + table->FShortName +
                             "] has no structure or data object (" + FLongName + ")");
        return false;
      }
      // A text-table key selects the struct by the position of the decoded text in the table.
      const auto& scales = key->FCompMethod.FCompuInternlToPhys;
      int32_t index = -1;
      for (size_t i = 0; i < scales.size(); ++i)
        if (scales[i].FCompuConst == ANode.FSignalValue) {
          index = static_cast<int32_t>(i);
          break;
        }
      if (!SwitchTableKeyIndex(index)) {
        DBLog("Input/select valid table key is invalid");
        return false;
      }
      return true;
    }
    case TABLE_STRUCT:
      DBLog("FXSIType = TABLE_STRUCT, type is not not support in GetPDUArrayWithOutSubItems",
            LVL_WARNING);
      return false;
    case TABLE_ENTRY:
    default:
      LogUnhandledKind(FXSIType, FLongName);
      return false;
  }
}

bool TDTC_DOP::GetSignalString(std::string& AText, const uint8_t* AData, uint32_t ASize,
                               uint32_t ABitPos) const {
  // String base types are shown as text; other types are decoded as a number and looked up as a
  // trouble code.
  AText.clear();
  const EBaseDataType bt = FDiagCodedType.FBaseDataType;
  if (bt == A_ASCIISTRING || bt == A_UTF8STRING || bt == A_UNICODE2STRING)
    return FDiagCodedType.ConvertDataArrayToSignalString(AText, AData, ASize, ABitPos);
  // Base types are accepted by enum order from A_INT32 through A_BYTEFILED.
  if (bt > A_BYTEFILED || bt < A_INT32) {
    DBLog("DTC_DOP_GetDataPDU: FXSIType = VALUE, type is not DOPBasic", LVL_WARNING);
    return false;
  }
  // Categories from IDENTICAL up to, but not including, TEXT_TABLE in enum order are accepted.
  if (FCompMethod.FCategory >= TEXT_TABLE || FCompMethod.FCategory < IDENTICAL) {
    DBLog("DTC_DOP_GetDataPDU: undefined computer category");
    return false;
  }
  double v = 0;
  if (!FDiagCodedType.ConvertDataArrayToDouble(v, AData, ASize, ABitPos)) {
    DBLog("DTC_DOP_GetDataPDU: Get Float Linear value failed");
    return false;
  }
  if (FCompMethod.FCategory != IDENTICAL) {
    double p = 0;
    if (FCompMethod.FCompuInternlToPhys.empty() ||
        FCompMethod.FCompuInternlToPhys[0].FDenominator == 0) {
      DBLog("Convert to Phy Value Failed");
      return false;
    }
    const TCompuScale& s = FCompMethod.FCompuInternlToPhys[0];
    // Only the first scale is used: coded 10 with factor 2, offset 1 and denominator 1 gives 21.
    p = (v * s.FFactor + s.FOffset) / s.FDenominator;
    v = p;
  }
  // Values beyond the 32-bit signed range or not finite are rejected before the cast.
  if (!std::isfinite(v) || std::fabs(v) > 2147483647.0) {
    DBLog("Convert to Phy Value Failed");
    return false;
  }
  const int64_t code = static_cast<int64_t>(std::trunc(v));
  AText = "Undefined Trouble Code";
  // The first DTC with that code supplies the text; none gives "Undefined Trouble Code".
  for (const TDTC& d : FDTCs)
    if (d.FTroubleCode == code) {
      AText = d.FText;
      break;
    }
  char hex[24];
  // At least two hex digits are appended: code 5 gives " [05]"; a negative code is cast to its
  // 64-bit unsigned form, -1 giving sixteen f digits, which the buffer holds.
  std::snprintf(hex, sizeof hex, "%.2llx", static_cast<unsigned long long>(code));
  AText += std::string(" [") + hex + "]";
  return true;
}
