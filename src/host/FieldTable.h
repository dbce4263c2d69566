// A configuration record's fields described once: storage key, member,
// default and the check a new value must pass. The table drives the ini and
// XML storage of the record, copying and comparing it, and the property
// editors of the windows, so that a field is named in one place instead of in
// every writer, reader and copy.
//
// Storage keeps each table's order: a file written through a table has its
// keys in the order of the table's fields.
#pragma once

#include <pugixml.hpp>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/HostServices.h"
#include "host/IniFile.h"
#include "host/TextNumbers.h"

enum class TFieldKind { Integer, Boolean, Text };

// The outcome of giving a field a value: empty cause when it was taken.
struct TFieldCheck {
  std::string FCause;
  bool Ok() const { return FCause.empty(); }
};

template <typename R>
struct TField {
  std::string FKey;
  TFieldKind FKind = TFieldKind::Integer;
  // Integers: the accepted range and the default.
  int64_t FMin = 0;
  int64_t FMax = 0;
  int64_t FIntDefault = 0;
  bool FBoolDefault = false;
  std::string FTextDefault;
  // What an editor shows when it refuses a value ("ST Min Value invalid");
  // empty: the cause of the refusal is shown.
  std::string FRefusal;
  std::function<int64_t(const R&)> FGetInt;
  std::function<void(R&, int64_t)> FPutInt;
  std::function<bool(const R&)> FGetBool;
  std::function<void(R&, bool)> FPutBool;
  std::function<std::string(const R&)> FGetText;
  // A text field may refuse a value: it returns the cause, or "" when taken.
  std::function<std::string(R&, const std::string&)> FPutText;

  // The value as an editor and a comparison see it: decimal, "1" / "0", text.
  std::string Text(const R& ARecord) const {
    switch (FKind) {
      case TFieldKind::Integer: return std::to_string(FGetInt(ARecord));
      case TFieldKind::Boolean: return FGetBool(ARecord) ? "1" : "0";
      case TFieldKind::Text: return FGetText(ARecord);
    }
    return {};
  }

  TFieldCheck SetInt(R& ARecord, int64_t AValue) const {
    if (AValue < FMin || AValue > FMax) {
      return {"is out of range [" + std::to_string(FMin) + ", " + std::to_string(FMax) + "]"};
    }
    FPutInt(ARecord, AValue);
    return {};
  }

  // Text as a user or a file gives it: integers decimal or "0x" hexadecimal,
  // flags "true" / "false" / "1" / "0" in any case. A refused value leaves the
  // record as it was.
  TFieldCheck SetText(R& ARecord, const std::string& AText) const {
    switch (FKind) {
      case TFieldKind::Integer: {
        int64_t v = 0;
        if (!ParseInt64Text(AText, v)) return {"is not a number"};
        return SetInt(ARecord, v);
      }
      case TFieldKind::Boolean: {
        bool v = false;
        if (!ParseFlag(AText, v)) return {"is not true or false"};
        FPutBool(ARecord, v);
        return {};
      }
      case TFieldKind::Text: {
        if (FPutText) return {FPutText(ARecord, AText)};
        return {};
      }
    }
    return {};
  }

  void SetDefault(R& ARecord) const {
    switch (FKind) {
      case TFieldKind::Integer: FPutInt(ARecord, FIntDefault); break;
      case TFieldKind::Boolean: FPutBool(ARecord, FBoolDefault); break;
      case TFieldKind::Text: FPutText(ARecord, FTextDefault); break;
    }
  }

  static bool ParseFlag(const std::string& AText, bool& AValue) {
    std::string t = TrimText(AText);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "true" || t == "1" || t == "-1") {
      AValue = true;
      return true;
    }
    if (t == "false" || t == "0") {
      AValue = false;
      return true;
    }
    return false;
  }
};

// An integral or enumeration member in [AMin, AMax].
template <typename R, typename M>
TField<R> FieldInt(std::string AKey, M R::*AMember, int64_t ADefault, int64_t AMin, int64_t AMax,
                   std::string ARefusal = {}) {
  static_assert(std::is_integral_v<M> || std::is_enum_v<M>);
  TField<R> f;
  f.FKey = std::move(AKey);
  f.FKind = TFieldKind::Integer;
  f.FMin = AMin;
  f.FMax = AMax;
  f.FIntDefault = ADefault;
  f.FRefusal = std::move(ARefusal);
  f.FGetInt = [AMember](const R& r) { return static_cast<int64_t>(r.*AMember); };
  f.FPutInt = [AMember](R& r, int64_t v) { r.*AMember = static_cast<M>(v); };
  return f;
}

// An integral member over the whole range of its type.
template <typename R, typename M>
TField<R> FieldInt(std::string AKey, M R::*AMember, int64_t ADefault) {
  static_assert(std::is_integral_v<M> && sizeof(M) <= 4);
  return FieldInt(std::move(AKey), AMember, ADefault,
                  static_cast<int64_t>(std::numeric_limits<M>::min()),
                  static_cast<int64_t>(std::numeric_limits<M>::max()));
}

template <typename R>
TField<R> FieldBool(std::string AKey, bool R::*AMember, bool ADefault, std::string ARefusal = {}) {
  TField<R> f;
  f.FKey = std::move(AKey);
  f.FKind = TFieldKind::Boolean;
  f.FBoolDefault = ADefault;
  f.FRefusal = std::move(ARefusal);
  f.FGetBool = [AMember](const R& r) { return r.*AMember; };
  f.FPutBool = [AMember](R& r, bool v) { r.*AMember = v; };
  return f;
}

template <typename R>
TField<R> FieldText(std::string AKey, std::string R::*AMember, std::string ADefault) {
  TField<R> f;
  f.FKey = std::move(AKey);
  f.FKind = TFieldKind::Text;
  f.FTextDefault = std::move(ADefault);
  f.FGetText = [AMember](const R& r) { return r.*AMember; };
  f.FPutText = [AMember](R& r, const std::string& v) {
    r.*AMember = v;
    return std::string();
  };
  return f;
}

// A text field whose stored form differs from the member (hex text of a
// source, a list written as one value).
template <typename R>
TField<R> FieldTextFn(std::string AKey, std::string ADefault,
                      std::function<std::string(const R&)> AGet,
                      std::function<std::string(R&, const std::string&)> APut) {
  TField<R> f;
  f.FKey = std::move(AKey);
  f.FKind = TFieldKind::Text;
  f.FTextDefault = std::move(ADefault);
  f.FGetText = std::move(AGet);
  f.FPutText = std::move(APut);
  return f;
}

// How flags are spelled in an XML attribute.
struct TXmlFlagWords {
  const char* FTrue;
  const char* FFalse;
};
inline constexpr TXmlFlagWords kXmlFlagsLower{"true", "false"};
inline constexpr TXmlFlagWords kXmlFlagsCapital{"True", "False"};

// What a reader does with a key that is not there.
enum class TAbsentKey { KeepValue, UseDefault };

template <typename R>
class TFieldTable {
 public:
  // A value a reader refused: field, the text found and why.
  using TRefusedHandler =
      std::function<void(const TField<R>& AField, const std::string& AText,
                         const std::string& ACause)>;

  explicit TFieldTable(std::vector<TField<R>> AFields) : FFields(std::move(AFields)) {}

  const std::vector<TField<R>>& Fields() const { return FFields; }

  const TField<R>* Find(const std::string& AKey) const {
    for (const TField<R>& f : FFields) {
      if (f.FKey == AKey) return &f;
    }
    return nullptr;
  }

  // Sets one field from text; the cause when the key is unknown or the value
  // is refused.
  TFieldCheck Set(R& ARecord, const std::string& AKey, const std::string& AText) const {
    const TField<R>* f = Find(AKey);
    if (f == nullptr) return {"is not a field"};
    return f->SetText(ARecord, AText);
  }

  void Copy(const R& ASource, R& ATarget) const {
    for (const TField<R>& f : FFields) CopyField(f, ASource, f, ATarget);
  }

  // Keys of the fields whose values differ.
  std::vector<std::string> Differences(const R& A, const R& B) const {
    std::vector<std::string> keys;
    for (const TField<R>& f : FFields) {
      if (f.Text(A) != f.Text(B)) keys.push_back(f.FKey);
    }
    return keys;
  }
  bool Equal(const R& A, const R& B) const { return Differences(A, B).empty(); }

  void SaveIni(const R& ARecord, TCustomIniFile& AIni, const std::string& ASection) const {
    for (const TField<R>& f : FFields) {
      switch (f.FKind) {
        case TFieldKind::Integer: AIni.WriteInt64(ASection, f.FKey, f.FGetInt(ARecord)); break;
        case TFieldKind::Boolean: AIni.WriteBool(ASection, f.FKey, f.FGetBool(ARecord)); break;
        case TFieldKind::Text: AIni.WriteString(ASection, f.FKey, f.FGetText(ARecord)); break;
      }
    }
  }

  // Absent keys take the default; a value that does not read, or lies outside
  // its field's range, is logged by the ini reader and takes the default too.
  void LoadIni(R& ARecord, const TCustomIniFile& AIni, const std::string& ASection) const {
    for (const TField<R>& f : FFields) {
      switch (f.FKind) {
        case TFieldKind::Integer:
          if (f.FMin == std::numeric_limits<int32_t>::min() &&
              f.FMax == std::numeric_limits<int32_t>::max()) {
            // Hexadecimal text of a 32-bit pattern (0xFFFFFFFF) reads as that pattern.
            f.FPutInt(ARecord, AIni.ReadInteger(ASection, f.FKey, static_cast<int32_t>(f.FIntDefault)));
          } else {
            f.FPutInt(ARecord,
                      AIni.ReadInt64InRange(ASection, f.FKey, f.FIntDefault, f.FMin, f.FMax));
          }
          break;
        case TFieldKind::Boolean:
          f.FPutBool(ARecord, AIni.ReadBool(ASection, f.FKey, f.FBoolDefault));
          break;
        case TFieldKind::Text: {
          const std::string text = AIni.ReadString(ASection, f.FKey, f.FTextDefault);
          const std::string cause = f.FPutText(ARecord, text);
          if (!cause.empty()) {
            vLog(AIni.FileName() + ": [" + ASection + "] " + f.FKey + "=" + text + " " + cause,
                 LVL_ERROR);
            f.FPutText(ARecord, f.FTextDefault);
          }
          break;
        }
      }
    }
  }

  // Attributes of ANode, each set in place when there already, else appended.
  void SaveXml(const R& ARecord, pugi::xml_node ANode, TXmlFlagWords AFlags) const {
    for (const TField<R>& f : FFields) {
      pugi::xml_attribute a = ANode.attribute(f.FKey.c_str());
      if (!a) a = ANode.append_attribute(f.FKey.c_str());
      switch (f.FKind) {
        case TFieldKind::Integer: a.set_value(std::to_string(f.FGetInt(ARecord)).c_str()); break;
        case TFieldKind::Boolean: a.set_value(f.FGetBool(ARecord) ? AFlags.FTrue : AFlags.FFalse); break;
        case TFieldKind::Text: a.set_value(f.FGetText(ARecord).c_str()); break;
      }
    }
  }

  // Reads the attributes of ANode. A refused value leaves its field as it was
  // and is passed to ARefused; false when any was refused.
  bool LoadXml(R& ARecord, const pugi::xml_node& ANode, TAbsentKey AAbsent,
               const TRefusedHandler& ARefused) const {
    bool ok = true;
    for (const TField<R>& f : FFields) {
      const pugi::xml_attribute a = ANode.attribute(f.FKey.c_str());
      if (!a) {
        if (AAbsent == TAbsentKey::UseDefault) f.SetDefault(ARecord);
        continue;
      }
      const TFieldCheck c = f.SetText(ARecord, a.value());
      if (!c.Ok()) {
        ok = false;
        if (ARefused) ARefused(f, a.value(), c.FCause);
      }
    }
    return ok;
  }

 private:
  std::vector<TField<R>> FFields;


 public:
  template <typename S, typename T>
  static void CopyField(const TField<S>& AFrom, const S& ASource, const TField<T>& ATo,
                        T& ATarget) {
    switch (ATo.FKind) {
      case TFieldKind::Integer: ATo.FPutInt(ATarget, AFrom.FGetInt(ASource)); break;
      case TFieldKind::Boolean: ATo.FPutBool(ATarget, AFrom.FGetBool(ASource)); break;
      case TFieldKind::Text: ATo.FPutText(ATarget, AFrom.FGetText(ASource)); break;
    }
  }
};

// Copies fields between records of two tables: each pair names a source key
// and a target key of the same kind.
template <typename S, typename T>
void CopyFieldsAcross(const TFieldTable<S>& ASourceTable, const S& ASource,
                      const TFieldTable<T>& ATargetTable, T& ATarget,
                      const std::vector<std::pair<std::string, std::string>>& AKeys) {
  for (const auto& [from, to] : AKeys) {
    const TField<S>* f = ASourceTable.Find(from);
    const TField<T>* t = ATargetTable.Find(to);
    if (f == nullptr || t == nullptr || f->FKind != t->FKind) {
      throw std::logic_error("field copy " + from + " -> " + to + " does not match");
    }
    TFieldTable<T>::CopyField(*f, ASource, *t, ATarget);
  }
}
