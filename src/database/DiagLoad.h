// Readers shared by the record loaders of the database units.
#pragma once

#include <string>
#include <vector>

#include "database/DiagCodedType.h"
#include "database/DiagJson.h"

class TPdxDataValue;

namespace dbload {

inline void Names(const TDBJson& J, std::string& AID, std::string& AShort, std::string& ALong) {
  J.Str("FID", AID);
  J.Str("FShortName", AShort);
  J.Str("FLongName", ALong);
}

// A reference object under AKey (left empty when missing).
inline void Ref(const TDBJson& J, const char* AKey, TDocRefDef& ARef) {
  const TDBJson r = J.Obj(AKey);
  if (!r.IsNull()) ARef.LoadData(r);
}

// Calls AFn(record, element) for every object of the array under AKey, each
// with a new record appended to AList (its room reserved at once).
template <typename T, typename F>
void Append(const TDBJson& J, const char* AKey, std::vector<T>& AList, F&& AFn) {
  const TDBJson a = J.Arr(AKey);
  AList.reserve(AList.size() + a.Size());
  a.Each([&](const TDBJson& e) { AFn(AList.emplace_back(), e); });
}

// Every object of the array under AKey, appended as a record.
template <typename T>
void List(const TDBJson& J, const char* AKey, std::vector<T>& AList) {
  Append(J, AKey, AList, [](T& ARec, const TDBJson& e) { ARec.LoadData(e); });
}
template <typename T>
void List(const TDBJson& J, const char* AKey, std::vector<T>& AList, TPdxDataValue* AValues) {
  Append(J, AKey, AList, [&](T& ARec, const TDBJson& e) { ARec.LoadData(e, AValues); });
}

// Every element of the array AListKey inside the object AKey ("FKey":
// {"FKeyList": [...]} wrappers).
template <typename F>
void Wrapped(const TDBJson& J, const char* AKey, const char* AListKey, F&& AFn) {
  const TDBJson o = J.Obj(AKey);
  if (!o.IsNull()) o.ForEach(AListKey, AFn);
}

// An array of strings.
inline std::vector<std::string> Strings(const TDBJson& J, const char* AKey) {
  std::vector<std::string> out;
  const TDBJson a = J.Arr(AKey);
  out.reserve(a.Size());
  a.Each([&](const TDBJson& e) { out.push_back(e.AsString()); }, false);
  return out;
}

}  // namespace dbload
