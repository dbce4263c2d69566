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

// Every object of the array under AKey, appended as a record.
template <typename T>
void List(const TDBJson& J, const char* AKey, std::vector<T>& AList) {
  J.ForEach(AKey, [&](const TDBJson& e) { AList.emplace_back().LoadData(e); });
}
template <typename T>
void List(const TDBJson& J, const char* AKey, std::vector<T>& AList, TPdxDataValue* AValues) {
  J.ForEach(AKey, [&](const TDBJson& e) { AList.emplace_back().LoadData(e, AValues); });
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
  J.ForEach(
      AKey, [&](const TDBJson& e) { out.push_back(e.AsString()); }, false);
  return out;
}

}  // namespace dbload
