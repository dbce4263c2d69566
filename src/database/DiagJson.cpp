#include "database/DiagJson.h"

#include <simdjson.h>

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

using simdjson::dom::element;
using simdjson::dom::element_type;

struct TDBJsonDoc {
  simdjson::dom::parser FParser;
  element FRoot;
};

struct TDBJsonAccess {
  static_assert(sizeof(element) <= sizeof(TDBJson::FRaw));
  static_assert(std::is_trivially_copyable_v<element>);

  static element El(const TDBJson& J) {
    element e;
    std::memcpy(static_cast<void*>(&e), J.FRaw, sizeof(element));
    return e;
  }
  static TDBJson Make(element E, const TDBJson* AParent, const char* AKey, int64_t AIndex) {
    TDBJson j;
    std::memcpy(j.FRaw, static_cast<const void*>(&E), sizeof(element));
    switch (E.type()) {
      case element_type::OBJECT:
        j.FKind = 1;
        break;
      case element_type::ARRAY:
        j.FKind = 2;
        break;
      case element_type::NULL_VALUE:
        j.FKind = 0;
        break;
      default:
        j.FKind = 3;
        break;
    }
    j.FParent = AParent;
    j.FKey = AKey;
    j.FIndex = AIndex;
    return j;
  }
  using field_iterator = simdjson::dom::object::iterator;
  static_assert(sizeof(field_iterator) <= sizeof(TDBJson::FCursor));
  static_assert(std::is_trivially_copyable_v<field_iterator>);

  // The value under AKey, or false when missing or JSON null. The search
  // starts after the key found last and wraps around once, so reading an
  // object's keys in their written order costs one comparison per key.
  static bool Field(const TDBJson& J, const char* AKey, element& AOut) {
    if (J.FKind != 1) return false;
    const simdjson::dom::object obj = El(J).get_object().value_unsafe();
    const std::string_view key(AKey);
    const field_iterator first = obj.begin(), last = obj.end();
    field_iterator start = first;
    if (J.FHasCursor) std::memcpy(static_cast<void*>(&start), J.FCursor, sizeof start);
    auto found = [&](field_iterator AIt) {
      AOut = AIt.value();
      ++AIt;
      std::memcpy(J.FCursor, static_cast<const void*>(&AIt), sizeof AIt);
      J.FHasCursor = true;
      return AOut.type() != element_type::NULL_VALUE;
    };
    for (field_iterator it = start; it != last; ++it)
      if (it.key_equals(key)) return found(it);
    for (field_iterator it = first; it != start; ++it)
      if (it.key_equals(key)) return found(it);
    return false;
  }
};

namespace {
const char* TypeName(element_type T) {
  switch (T) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
    case element_type::UINT64:
      return "an integer";
    case element_type::DOUBLE:
      return "a number with fraction";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "unknown";
}

[[noreturn]] void WrongType(const TDBJson& J, const char* AKey, element E, const char* AWant) {
  J.Fail(std::string("key \"") + AKey + "\" is " + TypeName(E.type()) + ", expected " + AWant);
}

// Line (1-based) of byte offset APos in AText.
size_t LineOf(std::string_view AText, size_t APos) {
  size_t line = 1;
  for (size_t i = 0; i < APos && i < AText.size(); ++i)
    if (AText[i] == '\n') ++line;
  return line;
}
}  // namespace

void TDBJsonDocDelete::operator()(TDBJsonDoc* ADoc) const {
  delete ADoc;
}

TDBJsonDocPtr TDBJson::Parse(std::string_view AText) {
  // The parser needs SIMDJSON_PADDING readable bytes after the text.
  const simdjson::padded_string padded(AText);
  return ParsePadded(std::string_view(padded.data(), padded.size()));
}

TDBJsonDocPtr TDBJson::ParsePadded(std::string_view AText) {
  static_assert(simdjson::SIMDJSON_PADDING <= kPadding);
  TDBJsonDocPtr doc(new TDBJsonDoc);
  auto r = doc->FParser.parse(AText.data(), AText.size(), false);
  if (r.error()) {
    // The fast parser reports no position; the slower one finds the line of
    // the first bad byte (only on this error path).
    size_t pos = AText.size();
    try {
      const auto probe = nlohmann::json::parse(AText);
      (void)probe;
    } catch (const nlohmann::json::parse_error& e) {
      pos = e.byte > 0 ? e.byte - 1 : 0;
    } catch (const std::exception&) {
    }
    throw TDBJsonError(std::string("JSON syntax error (") + simdjson::error_message(r.error()) +
                       ") near line " + std::to_string(LineOf(AText, pos)));
  }
  doc->FRoot = r.value_unsafe();
  return doc;
}

TDBJson TDBJson::Root(const TDBJsonDoc& ADoc) {
  return TDBJsonAccess::Make(ADoc.FRoot, nullptr, nullptr, -1);
}

bool TDBJson::Has(const char* AKey) const {
  element e;
  return TDBJsonAccess::Field(*this, AKey, e);
}

void TDBJson::Str(const char* AKey, std::string& AOut) const {
  element e;
  if (!TDBJsonAccess::Field(*this, AKey, e)) {
    AOut.clear();
    return;
  }
  std::string_view v;
  if (e.get_string().get(v)) WrongType(*this, AKey, e, "a string");
  AOut.assign(v.data(), v.size());
}

void TDBJson::Bool(const char* AKey, bool& AOut) const {
  element e;
  AOut = false;
  if (!TDBJsonAccess::Field(*this, AKey, e)) return;
  if (e.get_bool().get(AOut)) WrongType(*this, AKey, e, "a boolean");
}

namespace {
template <typename T>
void ReadInteger(const TDBJson& J, const char* AKey, T& AOut) {
  element e;
  AOut = 0;
  if (!TDBJsonAccess::Field(J, AKey, e)) return;
  if (e.type() == element_type::INT64) {
    const int64_t v = e.get_int64().value_unsafe();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > std::numeric_limits<T>::max()))
      J.Fail(std::string("key \"") + AKey + "\" = " + std::to_string(v) + " is out of range");
    AOut = static_cast<T>(v);
  } else if (e.type() == element_type::UINT64) {
    const uint64_t v = e.get_uint64().value_unsafe();
    if (v > std::numeric_limits<T>::max())
      J.Fail(std::string("key \"") + AKey + "\" = " + std::to_string(v) + " is out of range");
    AOut = static_cast<T>(v);
  } else {
    WrongType(J, AKey, e, "an integer");
  }
}
}  // namespace

void TDBJson::I32(const char* AKey, int32_t& AOut) const {
  ReadInteger(*this, AKey, AOut);
}
void TDBJson::U32(const char* AKey, uint32_t& AOut) const {
  ReadInteger(*this, AKey, AOut);
}
void TDBJson::U64(const char* AKey, uint64_t& AOut) const {
  ReadInteger(*this, AKey, AOut);
}

void TDBJson::Dbl(const char* AKey, double& AOut) const {
  element e;
  AOut = 0;
  if (!TDBJsonAccess::Field(*this, AKey, e)) return;
  if (e.get_double().get(AOut)) WrongType(*this, AKey, e, "a number");
}

TDBJson TDBJson::Obj(const char* AKey) const {
  element e;
  if (!TDBJsonAccess::Field(*this, AKey, e)) return TDBJson{};
  if (e.type() != element_type::OBJECT) WrongType(*this, AKey, e, "an object");
  return TDBJsonAccess::Make(e, this, AKey, -1);
}

TDBJson TDBJson::Arr(const char* AKey) const {
  element e;
  if (!TDBJsonAccess::Field(*this, AKey, e)) return TDBJson{};
  if (e.type() != element_type::ARRAY) WrongType(*this, AKey, e, "an array");
  return TDBJsonAccess::Make(e, this, AKey, -1);
}

size_t TDBJson::Size() const {
  if (FKind != 2) return 0;
  return TDBJsonAccess::El(*this).get_array().value_unsafe().size();
}

TDBJson TDBJson::At(size_t AIndex, bool ANeedObject) const {
  auto r = TDBJsonAccess::El(*this).get_array().value_unsafe().at(AIndex);
  if (r.error()) Fail("index " + std::to_string(AIndex) + " is past the end of the array");
  element e = r.value_unsafe();
  TDBJson j = TDBJsonAccess::Make(e, this, nullptr, static_cast<int64_t>(AIndex));
  if (ANeedObject && e.type() != element_type::OBJECT)
    j.Fail(std::string("element is ") + TypeName(e.type()) + ", expected an object");
  return j;
}

void TDBJson::Iterate(void (*AFn)(void*, const TDBJson&), void* ACtx, bool ANeedObject) const {
  if (FKind != 2) return;
  simdjson::dom::array arr;
  if (TDBJsonAccess::El(*this).get_array().get(arr)) return;
  int64_t index = 0;
  for (element e : arr) {
    const TDBJson j = TDBJsonAccess::Make(e, this, nullptr, index++);
    if (ANeedObject && e.type() != element_type::OBJECT)
      j.Fail(std::string("element is ") + TypeName(e.type()) + ", expected an object");
    AFn(ACtx, j);
  }
}

std::string TDBJson::AsString() const {
  std::string_view v;
  element e = TDBJsonAccess::El(*this);
  if (FKind == 0) return {};
  if (e.get_string().get(v))
    Fail(std::string("element is ") + TypeName(e.type()) + ", expected a string");
  return std::string(v);
}

std::string TDBJson::Path() const {
  std::vector<const TDBJson*> chain;
  for (const TDBJson* p = this; p != nullptr; p = p->FParent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const TDBJson* n = *it;
    if (n->FKey != nullptr) {
      if (!out.empty()) out += '.';
      out += n->FKey;
    } else if (n->FIndex >= 0) {
      out += '[' + std::to_string(n->FIndex) + ']';
    }
    if (n->FKind == 1) {
      // Name the object by its FID, else its short name.
      element e;
      std::string_view name;
      if ((TDBJsonAccess::Field(*n, "FID", e) && !e.get_string().get(name) && !name.empty()) ||
          (TDBJsonAccess::Field(*n, "FShortName", e) && !e.get_string().get(name)))
        out += " (" + std::string(name) + ")";
    }
  }
  return out.empty() ? "<root>" : out;
}

void TDBJson::Fail(const std::string& ACause) const {
  throw TDBJsonError(Path() + ": " + ACause);
}
