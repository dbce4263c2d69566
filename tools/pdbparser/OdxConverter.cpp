/*
 * Turns a package of ODX XML documents into one JSON database, written in one pass either into a
 * string or out to a file. AddDocument checks each document against the limits, parses it in place
 * with pugixml, and indexes it: every layer or spec becomes an owner, and every ID found under an
 * owner is recorded in tables shared by all converting threads. Write then streams the database
 * through JsonOut: the container's shared data and layers run as jobs on up to two threads and
 * come out in document order, followed by the comparam specs, the first vehicle info spec and the
 * merged flash data. ResolveOwner resolves references during conversion by reading those tables.
 * Errors and warnings carry a "name:line:" prefix, and Convert succeeds only when no new error was
 * recorded. Add every document before converting, because the tables are read-only while the
 * threads run.
 */
#include "tools/pdbparser/OdxConverter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <pugixml.hpp>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace pdb {
namespace {

// ---------------------------------------------------------------------------
// A small streaming JSON writer (objects, arrays, escaped strings).

class JsonOut {
 public:
  // Appends to s; with a file, the text is written out in blocks as it grows
  // so that the whole document is never held in memory.
  explicit JsonOut(std::string& s, std::FILE* file = nullptr) : s_(s), file_(file) {}
  // The destructor writes whatever text is still pending, but its failure flag is lost here; Write
  // and ConvertJobs call Flush themselves so they can see the result.
  ~JsonOut() { Flush(); }
  // A null key is for array elements and the top-level object; Open goes through Key, so the comma
  // between siblings is added there.
  void BeginObj(const char* key = nullptr) { Open(key, '{'); }
  void EndObj() { Close('}'); }
  void BeginArr(const char* key = nullptr) { Open(key, '['); }
  void EndArr() { Close(']'); }
  // Only the value is escaped by Quote; the key is copied as is, so keys must be plain text such
  // as the literals used in this file.
  void Str(const char* key, std::string_view v) {
    Key(key);
    Quote(v);
  }
  // The form for array elements: a string with no key.
  void Str(std::string_view v) { Str(nullptr, v); }
  // Signed and unsigned numbers both go through std::to_chars in Number, so no locale affects the
  // digits.
  void Int(const char* key, int64_t v) {
    Key(key);
    Number(v);
  }
  void UInt(const char* key, uint64_t v) {
    Key(key);
    Number(v);
  }
  // JSON literals true and false, with no quotes.
  void Bool(const char* key, bool v) {
    Key(key);
    s_ += v ? "true" : "false";
  }
  // JSON has no NaN or Infinity, so a non-finite value is written as 0. %.17g gives enough digits
  // for the text to read back as the same double; for example 0.1 is written as
  // 0.10000000000000001.
  void Dbl(const char* key, double v) {
    Key(key);
    if (!std::isfinite(v)) v = 0;
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    s_ += b;
  }
  // A value written elsewhere as JSON text into AFrom (read from its start).
  void RawFile(std::FILE* AFrom) {
    Key(nullptr);
    Flush();
    std::rewind(AFrom);
    std::vector<char> block(size_t{1} << 18);
    size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), AFrom)) > 0) {
      if (file_ == nullptr) {
        s_.append(block.data(), n);
      } else if (std::fwrite(block.data(), 1, n, file_) != n) {
        failed_ = true;
      }
    }
    if (std::ferror(AFrom) != 0) failed_ = true;
  }
  // Marks the output as failed, so the next Flush returns false even though no write failed here.
  void Fail() { failed_ = true; }
  // A value written elsewhere as JSON text.
  void Raw(std::string_view v) {
    Key(nullptr);
    if (file_ == nullptr) {
      s_.append(v);
      return;
    }
    Flush();
    if (!v.empty() && std::fwrite(v.data(), 1, v.size(), file_) != v.size()) failed_ = true;
  }
  // Writes the pending text to the file; false once a write has failed.
  bool Flush() {
    if (file_ != nullptr && !s_.empty()) {
      if (std::fwrite(s_.data(), 1, s_.size(), file_) != s_.size()) failed_ = true;
      s_.clear();
    }
    return !failed_;
  }

 private:
  // The file mode writes out its text only when a container closes and at least this much (1 MiB)
  // is pending, so s_ can grow past it while one long value is being written.
  static constexpr size_t kBlock = size_t{1} << 20;
  template <typename T>
  void Number(T v) {
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v);
    s_.append(b, r.ptr);
  }
  // first_ keeps one flag per open container. The flag stays true until the container's first
  // member is written, and every later member gets a comma first. For example, after BeginObj,
  // Str("a") writes no comma and clears the flag; Str("b") then writes ",".
  void Key(const char* key) {
    if (!first_.empty()) {
      if (!first_.back()) s_ += ',';
      first_.back() = false;
    }
    if (key != nullptr) {
      s_ += '"';
      s_ += key;
      s_ += "\":";
    }
  }
  // The key and the opening bracket belong to the enclosing container, and the new flag starts the
  // inner one with no comma.
  void Open(const char* key, char c) {
    Key(key);
    s_ += c;
    first_.push_back(true);
  }
  // Containers must close in the reverse order they opened: pop_back on an empty stack would break
  // the flag bookkeeping.
  void Close(char c) {
    s_ += c;
    first_.pop_back();
    if (file_ != nullptr && s_.size() >= kBlock) Flush();
  }
  void Quote(std::string_view v) {
    s_ += '"';
    // Runs of characters that need no escape are copied at once.
    size_t run = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      const auto u = static_cast<unsigned char>(v[i]);
      if (u >= 0x20 && u != '"' && u != '\\') continue;
      // Copies the plain run up to this character, then moves the run start past it.
      s_.append(v.data() + run, i - run);
      run = i + 1;
      const char ch = v[i];
      if (ch == '"' || ch == '\\') {
        s_ += '\\';
        s_ += ch;
      } else if (u < 0x20) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", u);
        s_ += b;
      }
    }
    s_.append(v.data() + run, v.size() - run);
    s_ += '"';
  }
  // The caller's string: the output itself in string mode, a staging buffer in file mode.
  std::string& s_;
  // Null means string mode: nothing is written to a file and all text stays in s_.
  std::FILE* file_;
  bool failed_ = false;
  // One entry per open object or array: whether it still has no member.
  std::vector<bool> first_;
};

// ---------------------------------------------------------------------------
// Enumerations of the database JSON.

// Position of t in a table of ODX names, AFallback when it is not there.
template <size_t N>
int IndexOf(std::string_view t, const char* const (&ANames)[N], int AFallback) {
  // Exact, case-sensitive comparison; the first match wins. An empty t matches no name here.
  for (size_t i = 0; i < N; ++i)
    if (t == ANames[i]) return static_cast<int>(i);
  return AFallback;
}

// The DOCTYPE of a reference as an index into the list. Anything unknown, and an empty attribute,
// maps to 2 (LAYER); "COMPARAM-SUBSET", for example, gives 6.
int DocType(std::string_view t) {
  static const char* const kNames[] = {"FLASH",
                                       "CONTAINER",
                                       "LAYER",
                                       "MULTIPLE-ECU-JOB-SPEC",
                                       "COMPARAM-SPEC",
                                       "VEHICLE-INFO-SPEC",
                                       "COMPARAM-SUBSET",
                                       "ECU-CONFIG",
                                       "FUNCTION-DICTIONARY-SPEC"};
  return IndexOf(t, kNames, 2);
}

// -1 for an unknown name; CodedType warns about it and uses 1 (A_UINT32).
int BaseDataType(std::string_view t) {
  static const char* const kNames[] = {"A_INT32",          "A_UINT32",      "A_FLOAT32",
                                       "A_FLOAT64",        "A_ASCIISTRING", "A_UTF8STRING",
                                       "A_UNICODE2STRING", "A_BYTEFIELD"};
  return IndexOf(t, kNames, -1);
}

// Index 4 is shared by every string type, and also covers any unknown or missing name, with no
// warning.
int PhysDataType(std::string_view t) {
  if (t == "A_INT32") return 0;
  if (t == "A_UINT32") return 1;
  if (t == "A_FLOAT32") return 2;
  if (t == "A_FLOAT64") return 3;
  if (t == "A_BYTEFIELD") return 5;
  return 4;  // the string types
}

// 10 stands for no or an unknown encoding; a missing BASE-TYPE-ENCODING attribute also gives 10.
int Encoding(std::string_view t) {
  static const char* const kNames[] = {"BCD-P",      "BCD-UP",      "1C",    "2C",
                                       "SM",         "UTF-8",       "UCS-2", "ISO-8859-1",
                                       "ISO-8859-2", "WINDOWS-1252"};
  return IndexOf(t, kNames, 10);
}

// -1 for unknown; CompuMethod warns and uses 0 (IDENTICAL).
int CompuCategory(std::string_view t) {
  static const char* const kNames[] = {"IDENTICAL", "LINEAR",   "SCALE-LINEAR", "TEXTTABLE",
                                       "COMPUCODE", "TAB-INTP", "RAT-FUNC",     "SCALE-RAT-FUNC"};
  return IndexOf(t, kNames, -1);
}

// -1 for unknown; CodedType warns and uses 0 (STANDARD-LENGTH-TYPE).
int CodedKind(std::string_view t) {
  static const char* const kNames[] = {"STANDARD-LENGTH-TYPE", "MIN-MAX-LENGTH-TYPE",
                                       "PARAM-LENGTH-INFO-TYPE", "LEADING-LENGTH-INFO-TYPE"};
  return IndexOf(t, kNames, -1);
}

// The index becomes FXSIType and chooses the case in Param's switch: 1 RESERVED, 2 CODED-CONST, 5
// MATCHING-REQUEST-PARAM, 9 NRC-CONST, and so on. -1 makes Param skip the parameter.
int ParamKind(std::string_view t) {
  static const char* const kNames[] = {"VALUE",      "RESERVED",     "CODED-CONST",
                                       "PHYS-CONST", "LENGTH-KEY",   "MATCHING-REQUEST-PARAM",
                                       "TABLE-KEY",  "TABLE-STRUCT", "TABLE-ENTRY",
                                       "NRC-CONST"};
  return IndexOf(t, kNames, -1);
}

// 0 functional, 2 functional or physical, 1 for everything else, including PHYSICAL and a missing
// attribute.
int Addressing(std::string_view t) {
  if (t == "FUNCTIONAL") return 0;
  if (t == "FUNCTIONAL-OR-PHYSICAL") return 2;
  return 1;
}

// The elements that Index turns into owners. The letter set holds the first letters of all ten
// names, so most element names are rejected with a single character test.
bool IsLayerElement(std::string_view n) {
  // Most elements are none: their first letter says so at once.
  if (n.empty() || std::strchr("PFBEDCV", n[0]) == nullptr) return false;
  return n == "PROTOCOL" || n == "FUNCTIONAL-GROUP" || n == "BASE-VARIANT" || n == "ECU-VARIANT" ||
         n == "ECU-SHARED-DATA" || n == "COMPARAM-SUBSET" || n == "COMPARAM-SPEC" ||
         n == "VEHICLE-INFO-SPEC" || n == "FLASH" || n == "DIAG-LAYER-CONTAINER";
}

// With parse_embed_pcdata the element's own text is read from the element itself; a missing node
// gives "".
std::string_view Text(const pugi::xml_node& n) {
  return n.child_value();
}
// "" when the child is missing, because pugixml's null nodes return an empty value.
std::string_view ChildText(const pugi::xml_node& n, const char* name) {
  return n.child(name).child_value();
}

// isspace gets an unsigned char, since a negative char would be undefined behaviour.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Integer text of the XML (decimal, or hexadecimal with 0x). False when it is none.
bool ParseInt(std::string_view text, int64_t& out) {
  text = Trim(text);
  if (text.empty() || text.size() > 30) return false;
  std::string s(text);
  char* end = nullptr;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  errno = 0;
  if (!s.empty() && s[0] == '-') {
    out = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
  } else {
    const unsigned long long u = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    out = static_cast<int64_t>(u);
  }
  // end must stop at the NUL: "12a" or "-0x10" (parsed in base 10 up to the x) is rejected.
  return errno == 0 && end != nullptr && *end == '\0';
}

// A hexBinary text (hexadecimal digits, no prefix; a 0x prefix is accepted).
bool ParseHexBinary(std::string_view text, uint64_t& out) {
  text = Trim(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 16) return false;
  out = 0;
  for (char c : text) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (d < 0) return false;
    out = (out << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

// Rejects trailing text and any result that is not finite, such as "inf", "nan" or overflow to
// infinity.
bool ParseDouble(std::string_view text, double& out) {
  text = Trim(text);
  if (text.empty() || text.size() > 60) return false;
  std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(out);
}

// Writes the integer of child element ATag under AKey, clamped to [ALo, AHi];
// nothing when the child is missing or holds no integer.
void IntChild(JsonOut& j, const char* AKey, const pugi::xml_node& n, const char* ATag, int64_t ALo,
              int64_t AHi) {
  int64_t v = 0;
  if (ParseInt(ChildText(n, ATag), v)) j.Int(AKey, std::clamp<int64_t>(v, ALo, AHi));
}

// A diagnostic layer or spec: what a reference's FDocRef names.
// Layers sit inside a container (also an owner): parent is the owner that
// encloses this one, SIZE_MAX for none.
struct Owner {
  std::string id, shortName;
  // Index into docs of the document that holds the owner.
  size_t doc = 0;
  // Index into owners; ResolveOwner follows these links upwards, from a layer to its container.
  size_t parent = SIZE_MAX;
};

// One added document. buffer is declared before xml, so it is destroyed after the tree that points
// into it.
struct Document {
  std::string name;
  std::string buffer;  // the text, parsed in place: the tree points into it
  // The byte count of the text; Convert adds these up to size its output.
  size_t size = 0;
  pugi::xml_document xml;
  std::vector<uint32_t> lineStarts;  // offsets where lines start (documents stay below 4 GiB)
  // MODEL-VERSION of the root; AddDocument accepts only the four versions it lists.
  std::string version;

  size_t Line(const pugi::xml_node& n) const {
    const ptrdiff_t off = n.offset_debug();
    if (off < 0) return 0;
    return LineAt(static_cast<size_t>(off));
  }
  size_t LineAt(size_t off) const {
    const auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), off,
                                     [](size_t o, uint32_t start) { return o < start; });
    return static_cast<size_t>(it - lineStarts.begin());
  }
};

// One element that carries a given ID, together with the owner it was found under.
struct Target {
  size_t owner = 0;
  pugi::xml_node node;
};

// A layer (or shared data) to convert: its list, document, owner and element.
struct Job {
  // group indexes kGroups in Write; doc and owner become curDoc and curOwner while the job runs.
  size_t group = 0, doc = 0, owner = 0;
  pugi::xml_node node;
};

}  // namespace

namespace {
// What the documents are once indexed: read only while they are converted,
// by every thread that converts.
struct Tables {
  // Copied in by the converter's constructor after Tables is created.
  Limits limits;
  std::vector<std::unique_ptr<Document>> docs;
  std::vector<Owner> owners;
  // Keys point at the ID attribute text in the documents' buffers. Several elements may share an
  // ID, each in a different or the same owner.
  std::unordered_map<std::string_view, std::vector<Target>> ids;
  // Keyed by pugixml's internal node pointer, which is the same for every xml_node handle to one
  // element.
  std::unordered_map<const void*, size_t> ownerOfNode;  // layer element -> owner
  std::unordered_set<std::string> docNames;             // ids and short names of the owners
  // The owner count when docNames was built; a difference makes PrepareDocNames rebuild it.
  size_t docNamesOwners = SIZE_MAX;                     // owners when docNames was made
};
}  // namespace

// One converting thread: its own place in the documents and its messages,
// over the tables of the converter (held, or of another Impl).
struct OdxConverter::Impl {
  // The converter's own Impl: it creates and owns the tables.
  Impl() : Impl(new Tables, true) {}
  // A worker's Impl: it borrows the tables, and the references below alias the same fields.
  explicit Impl(Tables& t) : Impl(&t, false) {}
  // own is set only when owned, so a worker never frees the converter's tables.
  Impl(Tables* t, bool owned)
      : own(owned ? t : nullptr),
        limits(t->limits),
        docs(t->docs),
        owners(t->owners),
        ids(t->ids),
        ownerOfNode(t->ownerOfNode),
        docNames(t->docNames),
        docNamesOwners(t->docNamesOwners),
        tables(*t) {}
  std::unique_ptr<Tables> own;
  Limits& limits;
  std::vector<std::unique_ptr<Document>>& docs;
  std::vector<Owner>& owners;
  std::unordered_map<std::string_view, std::vector<Target>>& ids;
  std::unordered_map<const void*, size_t>& ownerOfNode;
  std::unordered_set<std::string>& docNames;
  size_t& docNamesOwners;
  Tables& tables;
  // Point to the converter's lists or, inside ConvertJobs, to one job's lists; they must be set
  // before Error or Warn is called.
  std::vector<std::string>* errors = nullptr;
  std::vector<std::string>* warnings = nullptr;
  // Cap per list; messages beyond it are dropped without notice.
  size_t maxMessages = 200;

  // During conversion: the document and owner being written.
  size_t curDoc = 0, curOwner = 0;

  // Uses curDoc for the name and line table, so curDoc must be the document of n when a message is
  // written.
  std::string Where(const pugi::xml_node& n) const {
    const Document& d = *docs[curDoc];
    return d.name + ":" + std::to_string(d.Line(n)) + ": ";
  }
  // Appends "name:line: cause" unless the list is full.
  void Error(const pugi::xml_node& n, const std::string& cause) {
    if (errors->size() < maxMessages) errors->push_back(Where(n) + cause);
  }
  void Warn(const pugi::xml_node& n, const std::string& cause) {
    if (warnings->size() < maxMessages) warnings->push_back(Where(n) + cause);
  }

  bool Index(size_t docIndex);
  void Reference(JsonOut& j, const char* key, const pugi::xml_node& ref, bool withDocType = true);
  bool ResolveOwner(const pugi::xml_node& ref, std::string& ownerId);

  void Names(JsonOut& j, const pugi::xml_node& n);
  void Desc(JsonOut& j, const pugi::xml_node& n);
  void AdminData(JsonOut& j, const pugi::xml_node& n);
  void CompanyDatas(JsonOut& j, const pugi::xml_node& n);
  void Sdgs(JsonOut& j, const char* key, const pugi::xml_node& n);
  void CodedType(JsonOut& j, const char* key, const pugi::xml_node& n);
  void CompuMethod(JsonOut& j, const pugi::xml_node& n);
  void PhysicalType(JsonOut& j, const pugi::xml_node& n);
  void Dop(JsonOut& j, const pugi::xml_node& n);
  bool Param(JsonOut& j, const pugi::xml_node& n);
  void Params(JsonOut& j, const pugi::xml_node& parent);
  void Dictionary(JsonOut& j, const pugi::xml_node& n);
  void UnitSpecs(JsonOut& j, const pugi::xml_node& unitSpec);
  void ReqRes(JsonOut& j, const char* key, const pugi::xml_node& list, const char* item);
  void Service(JsonOut& j, const pugi::xml_node& n);
  void Layer(JsonOut& j, const pugi::xml_node& n, const char* type);
  void ComparamRef(JsonOut& j, const pugi::xml_node& c);
  void SharedData(JsonOut& j, const pugi::xml_node& n);
  void ComparamSpec(JsonOut& j, const pugi::xml_node& n);
  void VehicleInfoSpec(JsonOut& j, const pugi::xml_node& n);
  std::string_view IdRef(const pugi::xml_node& ref);
  void IdRefs(JsonOut& j, const char* key, const pugi::xml_node& list, const char* item);
  int ValueType(const pugi::xml_node& n, int count);
  void Securities(JsonOut& j, const pugi::xml_node& n);
  void EcuMem(JsonOut& j, const pugi::xml_node& n);
  void EcuMemConnector(JsonOut& j, const pugi::xml_node& n);
  void Flash(JsonOut& j);
  // Runs the layer jobs on threads and writes their JSON in job order; see the definition.
  template <typename Advance, typename ConvertOne>
  static void ConvertJobs(Impl& m, const std::vector<Job>& jobs, JsonOut& j, Advance&& advance,
                          ConvertOne&& convertOne);

  // Made before the threads start: they only read the names.
  void PrepareDocNames() {
    if (docNamesOwners == owners.size()) return;
    docNames.clear();
    for (const Owner& o : owners) {
      docNames.insert(o.shortName);
      docNames.insert(o.id);
    }
    docNamesOwners = owners.size();
  }
  // Matches against both IDs and short names of all owners. docKey is a per-Impl buffer, needed
  // because unordered_set<std::string> lookup takes a std::string; each thread has its own Impl,
  // so the buffer is not shared.
  bool HasDocument(std::string_view shortName) {
    PrepareDocNames();
    docKey.assign(shortName);
    return docNames.count(docKey) > 0;
  }
  std::string docKey;

  // A node that is not an owner leaves curOwner as it was.
  void EnterOwner(const pugi::xml_node& n) {
    auto it = ownerOfNode.find(n.internal_object());
    if (it != ownerOfNode.end()) curOwner = it->second;
  }
};

// The tables are created empty by Impl(); the limits are set here, before any document is added.
OdxConverter::OdxConverter(Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->errors = &errors_;
  impl_->warnings = &warnings_;
}
OdxConverter::~OdxConverter() = default;

// The size is checked before the text is copied into a std::string, so an oversized input is never
// duplicated.
bool OdxConverter::AddDocument(const std::string& name, const char* data, size_t size) {
  if (size > DocumentLimit()) {
    errors_.push_back(name + ":0: document larger than " + std::to_string(DocumentLimit() >> 20) +
                      " MiB");
    return false;
  }
  return AddDocument(name, std::string(data, size));
}

// Line starts are stored as uint32_t, so no document may exceed UINT32_MAX bytes whatever the
// configured limit.
size_t OdxConverter::DocumentLimit() const {
  return std::min<size_t>(impl_->limits.maxDocumentBytes, UINT32_MAX);
}

// Steps: count check, size check, line table, long value scan, parse, DOCTYPE refusal, root and
// version checks, then indexing. Any failure records one error and returns false without keeping
// the document.
bool OdxConverter::AddDocument(const std::string& name, std::string&& text) {
  Impl& m = *impl_;
  if (m.docs.size() >= m.limits.maxDocuments) {
    errors_.push_back(name + ":0: more than " + std::to_string(m.limits.maxDocuments) +
                      " ODX documents");
    return false;
  }
  if (text.size() > DocumentLimit()) {
    errors_.push_back(name + ":0: document larger than " + std::to_string(DocumentLimit() >> 20) +
                      " MiB");
    return false;
  }
  auto d = std::make_unique<Document>();
  d->name = name;
  d->size = text.size();
  d->buffer = std::move(text);
  const char* data = d->buffer.data();
  const size_t size = d->size;
  // A first guess of one line per 64 bytes; the table is trimmed afterwards.
  d->lineStarts.reserve(size / 64 + 1);
  d->lineStarts.push_back(0);
  // Each newline adds the offset just after it as a line start. "a\nb" gives {0, 2}.
  for (const char* p = data;
       (p = static_cast<const char*>(std::memchr(p, '\n', size - static_cast<size_t>(p - data)))) !=
       nullptr;
       ++p)
    d->lineStarts.push_back(static_cast<uint32_t>(p - data + 1));
  d->lineStarts.shrink_to_fit();
  // A value over the cap is refused before the tree is built: what the
  // conversion copies of a value stays bounded by the cap.
  if (const size_t at = LongValueAt(data, size, m.limits.maxValueBytes); at != SIZE_MAX) {
    // Reported at the line where the long stretch starts.
    errors_.push_back(name + ":" + std::to_string(d->LineAt(at)) +
                      ": text or attribute value longer than " +
                      std::to_string(m.limits.maxValueBytes >> 20) + " MiB; document refused");
    return false;
  }
  // Text is kept in the element itself (no separate text node): a third of
  // the tree's nodes fewer; child_value() reads it either way. A document
  // type declaration is parsed only to be refused below.
  const pugi::xml_parse_result r = d->xml.load_buffer_inplace(
      d->buffer.data(), size, pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_doctype,
      pugi::encoding_auto);
  if (!r) {
    errors_.push_back(
        name + ":" +
        std::to_string(d->LineAt(static_cast<size_t>(std::max<ptrdiff_t>(r.offset, 0)))) +
        ": invalid XML: " + r.description());
    return false;
  }
  // ODX has no DTD; its entity declarations are not expanded here, and a
  // document that declares them would convert into wrong names.
  for (pugi::xml_node c = d->xml.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_doctype) {
      errors_.push_back(name + ":" + std::to_string(d->Line(c)) +
                        ": document type declaration (<!DOCTYPE>) refused: ODX documents have "
                        "none, and its entity declarations are not expanded");
      return false;
    }
  // With a doctype refused above, the document element is the first element child of the document.
  pugi::xml_node root = d->xml.document_element();
  if (std::strcmp(root.name(), "ODX") != 0) {
    errors_.push_back(name + ":" + std::to_string(d->Line(root)) + ": root element is <" +
                      root.name() + ">, not <ODX>");
    return false;
  }
  d->version = root.attribute("MODEL-VERSION").value();
  // The four model versions accepted; any other, including a missing attribute, refuses the
  // document.
  if (d->version != "2.0.1" && d->version != "2.2.0" && d->version != "2.0.0" &&
      d->version != "2.1.0") {
    errors_.push_back(name + ":" + std::to_string(d->Line(root)) + ": ODX version '" + d->version +
                      "' is not supported (2.0.1 or 2.2.0)");
    return false;
  }
  // Index needs the document in docs, since Error looks it up through curDoc.
  m.docs.push_back(std::move(d));
  // Index records an error when it fails, and the document is then dropped.
  if (!m.Index(m.docs.size() - 1)) {
    m.docs.pop_back();
    return false;
  }
  return true;
}

// Walks the document without recursion: checks depth and size, records the
// layers and specs as owners and every ID under its owner.
bool OdxConverter::Impl::Index(size_t docIndex) {
  Document& d = *docs[docIndex];
  curDoc = docIndex;
  // No owner yet: elements outside every layer or spec keep this, and their IDs are not recorded.
  const size_t noOwner = SIZE_MAX;
  size_t count = 0;
  // Depth first in document order, following the tree's own links.
  auto element = [](pugi::xml_node c) {
    while (c && c.type() != pugi::node_element) c = c.next_sibling();
    return c;
  };
  const pugi::xml_node root = d.xml.document_element();
  // ownerAtDepth[d] is the owner in force for children at depth d + 1. Entry 0 stays noOwner for
  // the root's parent, and the depth check keeps indexes within maxDepth.
  std::vector<size_t> ownerAtDepth(limits.maxDepth + 2, noOwner);
  pugi::xml_node n = root;
  size_t depth = 1;
  while (n) {
    // The element count covers the whole document, root included.
    if (++count > limits.maxElements) {
      Error(n, "more than " + std::to_string(limits.maxElements) + " elements");
      return false;
    }
    if (depth > limits.maxDepth) {
      Error(n, "elements nested deeper than " + std::to_string(limits.maxDepth));
      return false;
    }
    // By default an element belongs to the owner that encloses it.
    size_t owner = ownerAtDepth[depth - 1];
    const pugi::xml_attribute id = n.attribute("ID");
    // A layer or spec becomes its own owner, and its parent is the owner that encloses it (a
    // container, or none).
    if (IsLayerElement(n.name())) {
      owners.push_back(
          {id.value(), std::string(ChildText(n, "SHORT-NAME")), docIndex, ownerAtDepth[depth - 1]});
      owner = owners.size() - 1;
      ownerOfNode[n.internal_object()] = owner;
    }
    ownerAtDepth[depth] = owner;
    // Records the element under its owner; an ID outside any owner is left out of ids.
    if (id && owner != noOwner) ids[std::string_view(id.value())].push_back({owner, n});
    if (const pugi::xml_node c = element(n.first_child())) {
      n = c;
      ++depth;
      continue;
    }
    // The next sibling, else that of the nearest ancestor that has one.
    while (n != root) {
      if (const pugi::xml_node next = element(n.next_sibling())) {
        n = next;
        break;
      }
      n = n.parent();
      --depth;
    }
    if (n == root) break;
  }
  return true;
}

// Returns the offset of the first text stretch longer than ACap bytes with no '<' in it, or of a
// CDATA section whose body is longer than ACap, or SIZE_MAX when there is none. The earliest
// offset wins.
size_t LongValueAt(const char* AData, size_t ASize, size_t ACap) {
  const char* const end = AData + ASize;
  size_t found = SIZE_MAX;
  // A stretch that starts at RUN ends in time when a markup start lies within
  // ACap bytes; the last one there starts the next stretch. Searching from
  // the window's end finds it at once in any real document.
  size_t run = 0;
  // Each pass looks at the ACap + 1 bytes from run and jumps past the last '<' in them. With ACap
  // 4 and "ab<cdefgh", the first pass finds '<' at 2 and run becomes 3; the bytes 3..7 hold no
  // '<', so 3 is returned.
  while (ASize - run > ACap) {
    // memrchr is a GNU extension, like memmem below.
    const void* lt = memrchr(AData + run, '<', ACap + 1);
    if (lt == nullptr) {
      found = run;
      break;
    }
    run = static_cast<size_t>(static_cast<const char*>(lt) - AData) + 1;
  }
  // CDATA sections, whose content may hold '<': found by their '!', which
  // is rare in ODX (comments only).
  static constexpr char kCData[] = "![CDATA[";
  constexpr size_t kOpen = sizeof kCData - 1;
  // Stops once the scan has passed an offset already found, because a later CDATA cannot come
  // earlier.
  for (const char* p = AData; p < end && found > static_cast<size_t>(p - AData);) {
    const char* bang = static_cast<const char*>(std::memchr(p, '!', static_cast<size_t>(end - p)));
    if (bang == nullptr) break;
    // Only "<![CDATA[" counts; a '!' anywhere else, including in comments, is passed over.
    if (bang == AData || bang[-1] != '<' || static_cast<size_t>(end - bang) < kOpen ||
        std::memcmp(bang, kCData, kOpen) != 0) {
      p = bang + 1;
      continue;
    }
    const char* body = bang + kOpen;
    const char* close =
        static_cast<const char*>(memmem(body, static_cast<size_t>(end - body), "]]>", 3));
    // A section with no "]]>" runs to the end of the data.
    const char* bodyEnd = close != nullptr ? close : end;
    if (static_cast<size_t>(bodyEnd - body) > ACap) {
      // Reported at the section's '<'.
      found = std::min(found, static_cast<size_t>(bang - 1 - AData));
      break;
    }
    p = close != nullptr ? close + 3 : end;
  }
  return found;
}

// True when any root holds one of these elements directly; variants and protocols count only
// through their container.
bool OdxConverter::HasDatabase() const {
  for (const auto& d : impl_->docs) {
    pugi::xml_node root = d->xml.document_element();
    if (root.child("DIAG-LAYER-CONTAINER") || root.child("COMPARAM-SPEC") ||
        root.child("COMPARAM-SUBSET") || root.child("FLASH") || root.child("VEHICLE-INFO-SPEC"))
      return true;
  }
  return false;
}

// The owner (layer or spec) that holds the target of an ODXLINK.
bool OdxConverter::Impl::ResolveOwner(const pugi::xml_node& ref, std::string& ownerId) {
  const char* idRef = ref.attribute("ID-REF").value();
  const std::string_view docRef = ref.attribute("DOCREF").value();
  auto it = ids.find(std::string_view(idRef));
  const std::string_view docType = ref.attribute("DOCTYPE").value();
  // The kind of document looked for, as the reference names it.
  const std::string kind = docType.empty() ? std::string() : " (a " + std::string(docType) + ")";
  // HasDocument compares DOCREF with every owner's short name and ID.
  if (!docRef.empty() && !HasDocument(docRef)) {
    // A document outside this package (a single ODX file of a larger set):
    // the link is kept as written and left to the database to resolve.
    Warn(ref, std::string("<") + ref.name() + " ID-REF=\"" + idRef + "\">: document '" +
                  std::string(docRef) + "' is not part of the input" + kind);
    ownerId = docRef;
    return true;
  }
  auto tag = [&] {
    std::string t = std::string("<") + ref.name() + " ID-REF=\"" + idRef + "\"";
    if (!docRef.empty()) t += " DOCREF=\"" + std::string(docRef) + "\"";
    if (!docType.empty()) t += " DOCTYPE=\"" + std::string(docType) + "\"";
    return t + ">";
  };
  // The ID exists in no indexed owner.
  if (it == ids.end()) {
    Error(ref, "dangling reference " + tag() + ": no element has this ID");
    return false;
  }
  const std::vector<Target>& ts = it->second;
  const Target* pick = nullptr;
  // With DOCREF, the first target whose owner, or an owner enclosing it, matches DOCREF by short
  // name or ID is taken. The chain is followed at most maxDepth + 1 steps.
  if (!docRef.empty()) {
    // The document is the layer or spec holding the target, or one that
    // encloses it (a container holds its layers). The depth is bounded by
    // the nesting of the document.
    for (const Target& t : ts) {
      for (size_t o = t.owner, hops = 0; o != SIZE_MAX && hops <= limits.maxDepth;
           o = owners[o].parent, ++hops)
        if (owners[o].shortName == docRef || owners[o].id == docRef) {
          pick = &t;
          break;
        }
      if (pick != nullptr) break;
    }
    if (pick == nullptr) {
      Error(ref, "dangling reference " + tag() + ": not in the " +
                     (docType.empty() ? std::string("document") : std::string(docType)) + " '" +
                     std::string(docRef) + "'");
      return false;
    }
  } else {
    for (const Target& t : ts)
      if (t.owner == curOwner) pick = &t;
    if (pick == nullptr)
      for (const Target& t : ts)
        if (owners[t.owner].doc == curDoc) {
          pick = &t;
          break;
        }
    if (pick == nullptr) pick = &ts.front();
  }
  ownerId = owners[pick->owner].id;
  return true;
}

// The object is written even when resolution fails; FDocRef is then empty, and the recorded error
// makes Write return false.
void OdxConverter::Impl::Reference(JsonOut& j, const char* key, const pugi::xml_node& ref,
                                   bool withDocType) {
  std::string owner;
  ResolveOwner(ref, owner);
  j.BeginObj(key);
  j.Str("FDocRef", owner);
  // FDocType appears only when the reference has a DOCTYPE; an empty one maps to 2.
  if (withDocType && ref.attribute("DOCTYPE"))
    j.Int("FDocType", DocType(ref.attribute("DOCTYPE").value()));
  j.Str("FIdRef", ref.attribute("ID-REF").value());
  j.EndObj();
}

void OdxConverter::Impl::Names(JsonOut& j, const pugi::xml_node& n) {
  j.Str("FID", n.attribute("ID").value());
  j.Str("FShortName", ChildText(n, "SHORT-NAME"));
  j.Str("FLongName", ChildText(n, "LONG-NAME"));
}

// Collects the leading text of DESC plus, for each child, either a text node's value or a child
// element's own text (one level deep). Collection stops once 4096 characters are reached, so the
// total may go past that by one piece.
void OdxConverter::Impl::Desc(JsonOut& j, const pugi::xml_node& n) {
  const pugi::xml_node d = n.child("DESC");
  if (!d) return;
  std::string text = d.value();  // leading text embedded in the element
  for (pugi::xml_node p = d.first_child(); p && text.size() < 4096; p = p.next_sibling())
    text += p.type() == pugi::node_pcdata ? p.value() : p.child_value();
  j.Str("FDesc", Trim(text));
}

// Written only when ADMIN-DATA exists; empty lists still produce empty arrays.
void OdxConverter::Impl::AdminData(JsonOut& j, const pugi::xml_node& n) {
  const pugi::xml_node a = n.child("ADMIN-DATA");
  if (!a) return;
  j.BeginObj("FAdminDatas");
  j.Str("FLanguage", ChildText(a, "LANGUAGE"));
  j.BeginArr("FDocRevisions");
  for (pugi::xml_node r : a.child("DOC-REVISIONS").children("DOC-REVISION")) {
    j.BeginObj();
    j.Str("FTeamMemberRef", r.child("TEAM-MEMBER-REF").attribute("ID-REF").value());
    j.Str("FRevisionLabel", ChildText(r, "REVISION-LABEL"));
    j.Str("FState", ChildText(r, "STATE"));
    j.Str("FDate", ChildText(r, "DATE"));
    j.Str("FTool", ChildText(r, "TOOL"));
    j.BeginArr("FModifications");
    for (pugi::xml_node m : r.child("MODIFICATIONS").children("MODIFICATION")) {
      j.BeginObj();
      j.Str("FChange", ChildText(m, "CHANGE"));
      j.Str("FReason", ChildText(m, "REASON"));
      j.EndObj();
    }
    j.EndArr();
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();
}

void OdxConverter::Impl::CompanyDatas(JsonOut& j, const pugi::xml_node& n) {
  const pugi::xml_node cd = n.child("COMPANY-DATAS");
  if (!cd) return;
  j.BeginObj("FCompanyDatas");
  j.BeginArr("FCompanyDataList");
  for (pugi::xml_node c : cd.children("COMPANY-DATA")) {
    j.BeginObj();
    Names(j, c);
    j.BeginArr("FTeamMembers");
    for (pugi::xml_node t : c.child("TEAM-MEMBERS").children("TEAM-MEMBER")) {
      j.BeginObj();
      Names(j, t);
      j.EndObj();
    }
    j.EndArr();
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();
}

// Nothing is written when SDGS is missing. FSDGCaption is always written, as an empty object when
// there is no caption.
void OdxConverter::Impl::Sdgs(JsonOut& j, const char* key, const pugi::xml_node& n) {
  const pugi::xml_node sdgs = n.child("SDGS");
  if (!sdgs) return;
  j.BeginArr(key);
  for (pugi::xml_node g : sdgs.children("SDG")) {
    j.BeginObj();
    const pugi::xml_node cap = g.child("SDG-CAPTION");
    j.BeginObj("FSDGCaption");
    if (cap) Names(j, cap);
    j.EndObj();
    j.BeginArr("FSDs");
    for (pugi::xml_node sd : g.children("SD")) {
      j.BeginObj();
      j.Str("FSI", sd.attribute("SI").value());
      j.Str("FText", Text(sd));
      j.EndObj();
    }
    j.EndArr();
    j.EndObj();
  }
  j.EndArr();
}

// A missing node gives an empty object under key. Unknown type and base type fall back to 0 and 1,
// with a warning.
void OdxConverter::Impl::CodedType(JsonOut& j, const char* key, const pugi::xml_node& n) {
  j.BeginObj(key);
  if (n) {
    const std::string_view type = n.attribute("xsi:type").value();
    int kind = CodedKind(type);
    if (kind < 0) {
      Warn(n, "unknown DIAG-CODED-TYPE '" + std::string(type) + "', read as STANDARD-LENGTH-TYPE");
      kind = 0;
    }
    const std::string_view base = n.attribute("BASE-DATA-TYPE").value();
    int bdt = BaseDataType(base);
    if (bdt < 0) {
      Warn(n, "unknown BASE-DATA-TYPE '" + std::string(base) + "', read as A_UINT32");
      bdt = 1;
    }
    j.Int("FXSIType", kind);
    j.Int("FBaseTypeEncoding", Encoding(n.attribute("BASE-TYPE-ENCODING").value()));
    // ODX: high byte first unless IS-HIGHLOW-BYTE-ORDER="false".
    j.Bool("FIsMotorola",
           std::string_view(n.attribute("IS-HIGHLOW-BYTE-ORDER").as_string("true")) != "false");
    j.Int("FBaseDataType", bdt);
    j.Str("FBitMask", ChildText(n, "BIT-MASK"));
    IntChild(j, "FBitLength", n, "BIT-LENGTH", 0, 1 << 20);
    IntChild(j, "FMaxLength", n, "MAX-LENGTH", 0, 1 << 24);
    IntChild(j, "FMinLength", n, "MIN-LENGTH", 0, 1 << 24);
    // Only checks that some element anywhere has this ID; no owner is resolved and no DOCREF is
    // considered.
    if (const pugi::xml_node lk = n.child("LENGTH-KEY-REF")) {
      j.BeginObj("FLengthKeyRef");
      j.Str("FIdRef", lk.attribute("ID-REF").value());
      j.EndObj();
      if (ids.find(std::string_view(lk.attribute("ID-REF").value())) == ids.end())
        Error(lk, std::string("dangling reference <LENGTH-KEY-REF ID-REF=\"") +
                      lk.attribute("ID-REF").value() + "\">: no element has this ID");
    }
  }
  j.EndObj();
}

// A missing COMPU-METHOD still writes an empty FCompMethod object.
void OdxConverter::Impl::CompuMethod(JsonOut& j, const pugi::xml_node& n) {
  j.BeginObj("FCompMethod");
  if (n) {
    const std::string_view cat = Trim(ChildText(n, "CATEGORY"));
    int c = CompuCategory(cat);
    if (c < 0) {
      Warn(n, "unknown COMPU-METHOD category '" + std::string(cat) + "', read as IDENTICAL");
      c = 0;
    }
    j.Int("FCategory", c);
    j.BeginArr("FCompuInternlToPhys");
    for (pugi::xml_node s :
         n.child("COMPU-INTERNAL-TO-PHYS").child("COMPU-SCALES").children("COMPU-SCALE")) {
      j.BeginObj();
      // d is reused: each limit is written only when its own text parses.
      double d = 0;
      if (ParseDouble(ChildText(s, "LOWER-LIMIT"), d)) j.Dbl("FLowerLimit", d);
      if (ParseDouble(ChildText(s, "UPPER-LIMIT"), d)) j.Dbl("FUpperLimit", d);
      const pugi::xml_node cc = s.child("COMPU-CONST");
      // VT (a text) is preferred; otherwise V, which is empty when missing.
      if (cc) j.Str("FCompuConst", cc.child("VT") ? ChildText(cc, "VT") : ChildText(cc, "V"));
      const pugi::xml_node rc = s.child("COMPU-RATIONAL-COEFFS");
      // Only the first two numerator V elements and the first denominator V are read. With
      // numerator 10, 0.5 and denominator 2, the output is factor 0.5, offset 10, denominator 2.
      if (rc) {
        // numerator V0 + V1*x, denominator V0
        double off = 0, fac = 1, den = 1;
        pugi::xml_node num = rc.child("COMPU-NUMERATOR");
        pugi::xml_node v0 = num.child("V");
        pugi::xml_node v1 = v0.next_sibling("V");
        if (v0 && !ParseDouble(Text(v0), off)) Warn(v0, "number expected in <V>");
        if (v1 && !ParseDouble(Text(v1), fac)) Warn(v1, "number expected in <V>");
        // With a single numerator term the value is the constant V0, so the factor is 0.
        if (!v1) fac = 0;
        if (pugi::xml_node dv = rc.child("COMPU-DENOMINATOR").child("V")) {
          // A zero or unreadable denominator is replaced by 1 with a warning, so the output never
          // divides by zero.
          if (!ParseDouble(Text(dv), den) || den == 0) {
            Warn(dv, "denominator must be a number other than 0; 1 used");
            den = 1;
          }
        }
        j.Dbl("FFactor", fac);
        j.Dbl("FOffset", off);
        j.Dbl("FDenominator", den);
      }
      j.EndObj();
    }
    j.EndArr();
  }
  j.EndObj();
}

// Written only when PHYSICAL-TYPE exists, unlike CompuMethod and CodedType.
void OdxConverter::Impl::PhysicalType(JsonOut& j, const pugi::xml_node& n) {
  if (!n) return;
  j.BeginObj("FPhysicalType");
  j.Int("FBaseDataType", PhysDataType(n.attribute("BASE-DATA-TYPE").value()));
  j.Str("FDisplayRadix", n.attribute("DISPLAY-RADIX").value());
  j.EndObj();
}

// One DATA-OBJECT-PROP as an array element; used by dictionaries and comparam specs.
void OdxConverter::Impl::Dop(JsonOut& j, const pugi::xml_node& n) {
  j.BeginObj();
  Names(j, n);
  Desc(j, n);
  CompuMethod(j, n.child("COMPU-METHOD"));
  CodedType(j, "FDiagCodedType", n.child("DIAG-CODED-TYPE"));
  PhysicalType(j, n.child("PHYSICAL-TYPE"));
  if (const pugi::xml_node ic = n.child("INTERNAL-CONSTR")) {
    j.BeginObj("FInternalConstr");
    double d = 0;
    if (ParseDouble(ChildText(ic, "LOWER-LIMIT"), d)) j.Dbl("FLowerLimit", d);
    if (ParseDouble(ChildText(ic, "UPPER-LIMIT"), d)) j.Dbl("FUpperLimit", d);
    j.EndObj();
  }
  if (const pugi::xml_node u = n.child("UNIT-REF")) Reference(j, "FUnitRef", u);
  j.EndObj();
}

// One PARAM; false (and a warning) when its type is unknown and it is skipped.
bool OdxConverter::Impl::Param(JsonOut& j, const pugi::xml_node& n) {
  const std::string_view type = n.attribute("xsi:type").value();
  const int kind = ParamKind(type);
  if (kind < 0) {
    Warn(n, "unknown PARAM type '" + std::string(type) + "', parameter skipped");
    return false;
  }
  j.BeginObj();
  j.Str("FID", n.attribute("ID").value());
  j.Str("FSemantic", n.attribute("SEMANTIC").value());
  j.Int("FXSIType", kind);
  j.Str("FShortName", ChildText(n, "SHORT-NAME"));
  // Decoded values are shown by long name; a parameter without one shows its short name.
  j.Str("FLongName", n.child("LONG-NAME") ? ChildText(n, "LONG-NAME") : ChildText(n, "SHORT-NAME"));
  int64_t v = 0;
  // Without a readable BYTE-POSITION the parameter is marked dynamic instead of getting a
  // position.
  if (ParseInt(ChildText(n, "BYTE-POSITION"), v)) {
    j.Int("FBytePosition", std::clamp<int64_t>(v, 0, 1 << 24));
  } else {
    j.Bool("FDynamicBytePosition", true);
  }
  IntChild(j, "FBitPosition", n, "BIT-POSITION", 0, 7);
  switch (kind) {
    // RESERVED has no DIAG-CODED-TYPE: an A_UINT32 (1) type with the parameter's own BIT-LENGTH
    // stands in for it.
    case 1: {  // RESERVED: its bit length makes its own coded type
      j.BeginObj("FCodedType");
      j.Int("FBaseDataType", 1);
      IntChild(j, "FBitLength", n, "BIT-LENGTH", 0, 1 << 20);
      j.EndObj();
      break;
    }
    case 2:
    case 9: {  // CODED-CONST, NRC-CONST
      // NRC-CONST takes only the first CODED-VALUE under CODED-VALUES.
      std::string_view cv = kind == 2 ? ChildText(n, "CODED-VALUE")
                                      : ChildText(n.child("CODED-VALUES"), "CODED-VALUE");
      if (!ParseInt(cv, v)) {
        Warn(n, "CODED-VALUE '" + std::string(Trim(cv)) + "' is no integer; 0 used");
        v = 0;
      }
      // Only the low 32 bits are kept and read as signed: 0xFFFFFFFF is written as -1, and
      // 0x100000001 as 1.
      j.Int("FCodedValue", static_cast<int32_t>(static_cast<uint32_t>(v)));
      CodedType(j, "FCodedType", n.child("DIAG-CODED-TYPE"));
      break;
    }
    case 3:
      j.Str("FPhysConstraintValue", ChildText(n, "PHYS-CONSTANT-VALUE"));
      break;
    // MATCHING-REQUEST-PARAM; REQUEST-BYTE-POS may be -1.
    case 5:
      IntChild(j, "FReqBytePos", n, "REQUEST-BYTE-POS", -1, 1 << 24);
      IntChild(j, "FByteLength", n, "BYTE-LENGTH", 0, 1 << 24);
      break;
    // TABLE-KEY: its table by reference and/or by short name.
    case 6:
      if (const pugi::xml_node t = n.child("TABLE-REF")) Reference(j, "FDOPRef", t);
      if (const pugi::xml_node t = n.child("TABLE-SNREF"))
        j.Str("FDopSNRef", t.attribute("SHORT-NAME").value());
      break;
    // TABLE-STRUCT: like LENGTH-KEY-REF, only checks that the ID exists somewhere.
    case 7:
      if (const pugi::xml_node t = n.child("TABLE-KEY-REF")) {
        j.BeginObj("FDOPRef");
        j.Str("FIdRef", t.attribute("ID-REF").value());
        j.EndObj();
        if (ids.find(std::string_view(t.attribute("ID-REF").value())) == ids.end())
          Error(t, std::string("dangling reference <TABLE-KEY-REF ID-REF=\"") +
                       t.attribute("ID-REF").value() + "\">: no element has this ID");
      }
      break;
    default:
      break;
  }
  // Any kind may carry a DOP, in addition to what its case wrote.
  if (const pugi::xml_node r = n.child("DOP-REF")) Reference(j, "FDOPRef", r);
  if (const pugi::xml_node r = n.child("DOP-SNREF"))
    j.Str("FDopSNRef", r.attribute("SHORT-NAME").value());
  // The physical value a request carries when the user sets none.
  if (kind == 0)
    if (const pugi::xml_node d = n.child("PHYSICAL-DEFAULT-VALUE"))
      j.Str("FPhysicalDefaultValue", Trim(Text(d)));
  j.EndObj();
  return true;
}

// FParams is always written, empty when there is no PARAMS.
void OdxConverter::Impl::Params(JsonOut& j, const pugi::xml_node& parent) {
  j.BeginArr("FParams");
  for (pugi::xml_node p : parent.child("PARAMS").children("PARAM")) Param(j, p);
  j.EndArr();
}

void OdxConverter::Impl::UnitSpecs(JsonOut& j, const pugi::xml_node& unitSpec) {
  if (!unitSpec) return;
  j.BeginObj("FUnitSpecs");
  j.BeginArr("FUnitSpecList");
  for (pugi::xml_node u : unitSpec.child("UNITS").children("UNIT")) {
    j.BeginObj();
    Names(j, u);
    j.Str("FDisplayName", ChildText(u, "DISPLAY-NAME"));
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();
}

// Every section object and list is written, empty when its ODX list is missing, but only when the
// dictionary itself exists.
void OdxConverter::Impl::Dictionary(JsonOut& j, const pugi::xml_node& n) {
  if (!n) return;
  j.BeginObj("FDiagDataDictionarySpec");
  j.BeginObj("FDTC_DOPs");
  j.BeginArr("FDTCDopList");
  for (pugi::xml_node d : n.child("DTC-DOPS").children("DTC-DOP")) {
    j.BeginObj();
    Names(j, d);
    CodedType(j, "FDiagCodedType", d.child("DIAG-CODED-TYPE"));
    PhysicalType(j, d.child("PHYSICAL-TYPE"));
    CompuMethod(j, d.child("COMPU-METHOD"));
    j.BeginArr("FDTCs");
    for (pugi::xml_node t : d.child("DTCS").children("DTC")) {
      j.BeginObj();
      j.Str("FID", t.attribute("ID").value());
      j.Str("FShortName", ChildText(t, "SHORT-NAME"));
      int64_t code = 0;
      if (!ParseInt(ChildText(t, "TROUBLE-CODE"), code))
        Warn(t, "TROUBLE-CODE is no integer; 0 used");
      // The parsed code is truncated to 32 bits.
      j.Int("FTroubleCode", static_cast<int32_t>(code));
      j.Str("FDisplayTroubleCode", ChildText(t, "DISPLAY-TROUBLE-CODE"));
      j.Str("FText", ChildText(t, "TEXT"));
      Sdgs(j, "FSDGList", t);
      j.EndObj();
    }
    j.EndArr();
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();

  j.BeginObj("FDataObjectProps");
  j.BeginArr("FDataObjectPropList");
  for (pugi::xml_node d : n.child("DATA-OBJECT-PROPS").children("DATA-OBJECT-PROP")) Dop(j, d);
  j.EndArr();
  j.EndObj();

  j.BeginObj("FDataStructs");
  j.BeginArr("FDataStructureList");
  for (pugi::xml_node s : n.child("STRUCTURES").children("STRUCTURE")) {
    j.BeginObj();
    Names(j, s);
    IntChild(j, "FByteSize", s, "BYTE-SIZE", 0, 1 << 24);
    Params(j, s);
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();

  UnitSpecs(j, n.child("UNIT-SPEC"));

  j.BeginObj("FTables");
  j.BeginArr("FTableList");
  for (pugi::xml_node t : n.child("TABLES").children("TABLE")) {
    j.BeginObj();
    Names(j, t);
    if (const pugi::xml_node k = t.child("KEY-DOP-REF")) Reference(j, "FKeyDOPRef", k);
    j.BeginArr("FTableRows");
    for (pugi::xml_node r : t.children("TABLE-ROW")) {
      j.BeginObj();
      Names(j, r);
      j.Str("FKey", Trim(ChildText(r, "KEY")));
      if (const pugi::xml_node s = r.child("STRUCTURE-REF")) Reference(j, "FStructureRef", s);
      if (const pugi::xml_node s = r.child("STRUCTURE-SNREF"))
        j.Str("FSNRef", s.attribute("SHORT-NAME").value());
      // A row may hold a plain data object instead of a structure.
      if (const pugi::xml_node d = r.child("DATA-OBJECT-PROP-REF")) Reference(j, "FDopRef", d);
      if (const pugi::xml_node d = r.child("DATA-OBJECT-PROP-SNREF"))
        j.Str("FDopSNRef", d.attribute("SHORT-NAME").value());
      j.EndObj();
    }
    j.EndArr();
    j.BeginArr("FTableRowRefs");
    // Rows kept elsewhere appear here only as references.
    for (pugi::xml_node r : t.children("TABLE-ROW-REF")) Reference(j, nullptr, r);
    j.EndArr();
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();

  j.BeginObj("FEndOfPDUFields");
  j.BeginArr("FEndOfPDUFieldList");
  for (pugi::xml_node e : n.child("END-OF-PDU-FIELDS").children("END-OF-PDU-FIELD")) {
    j.BeginObj();
    Names(j, e);
    if (const pugi::xml_node b = e.child("BASIC-STRUCTURE-REF")) Reference(j, "FBasicStructRef", b);
    if (const pugi::xml_node b = e.child("BASIC-STRUCTURE-SNREF"))
      j.Str("FDopSNRef", b.attribute("SHORT-NAME").value());
    IntChild(j, "FMaxNumberOfItems", e, "MAX-NUMBER-OF-ITEMS", 0, 1 << 24);
    IntChild(j, "FMinNumberOfItems", e, "MIN-NUMBER-OF-ITEMS", 0, 1 << 24);
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();

  j.BeginObj("FMuxs");
  j.BeginArr("FMuxList");
  for (pugi::xml_node m : n.child("MUXS").children("MUX")) {
    j.BeginObj();
    Names(j, m);
    IntChild(j, "FBytePosition", m, "BYTE-POSITION", 0, 1 << 24);
    const pugi::xml_node sk = m.child("SWITCH-KEY");
    j.BeginObj("FSwitchKey");
    IntChild(j, "FBytePosition", sk, "BYTE-POSITION", 0, 1 << 24);
    IntChild(j, "FBitPosition", sk, "BIT-POSITION", 0, 7);
    if (const pugi::xml_node r = sk.child("DATA-OBJECT-PROP-REF")) Reference(j, "FDopRef", r);
    j.EndObj();
    // Cases keep their limits as trimmed text, not as numbers.
    auto one = [&](const pugi::xml_node& c, const char* key) {
      j.BeginObj(key);
      j.Str("FShortName", ChildText(c, "SHORT-NAME"));
      j.Str("FLongName", ChildText(c, "LONG-NAME"));
      j.Str("FLowerLimit", Trim(ChildText(c, "LOWER-LIMIT")));
      j.Str("FUpperLimit", Trim(ChildText(c, "UPPER-LIMIT")));
      if (const pugi::xml_node r = c.child("STRUCTURE-REF")) Reference(j, "FStrctureRef", r);
      if (const pugi::xml_node r = c.child("STRUCTURE-SNREF"))
        j.Str("FDopSNRef", r.attribute("SHORT-NAME").value());
      j.EndObj();
    };
    if (const pugi::xml_node dc = m.child("DEFAULT-CASE")) one(dc, "FDefaultCase");
    j.BeginArr("FCases");
    for (pugi::xml_node c : m.child("CASES").children("CASE")) one(c, nullptr);
    j.EndArr();
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();

  j.BeginObj("FDynamicLengthFields");
  j.BeginArr("FDynamicLengthFieldList");
  for (pugi::xml_node d : n.child("DYNAMIC-LENGTH-FIELDS").children("DYNAMIC-LENGTH-FIELD")) {
    j.BeginObj();
    Names(j, d);
    if (const pugi::xml_node b = d.child("BASIC-STRUCTURE-REF")) Reference(j, "FBasicStructRef", b);
    IntChild(j, "FOffSet", d, "OFFSET", 0, 1 << 24);
    const pugi::xml_node dn = d.child("DETERMINE-NUMBER-OF-ITEMS");
    j.BeginObj("FDetermineNumberOfItems");
    IntChild(j, "FBytePosition", dn, "BYTE-POSITION", 0, 1 << 24);
    if (const pugi::xml_node r = dn.child("DATA-OBJECT-PROP-REF")) Reference(j, "FDopRef", r);
    j.EndObj();
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();

  j.BeginObj("FEnvDataDescs");
  j.BeginArr("FEnvDataDescList");
  for (pugi::xml_node d : n.child("ENV-DATA-DESCS").children("ENV-DATA-DESC")) {
    j.BeginObj();
    Names(j, d);
    j.Str("FParamSNRef", d.child("PARAM-SNREF").attribute("SHORT-NAME").value());
    j.BeginArr("FEnvDataRefs");
    for (pugi::xml_node r : d.child("ENV-DATA-REFS").children("ENV-DATA-REF"))
      Reference(j, nullptr, r);
    j.EndArr();
    j.BeginArr("FEnvDatas");
    for (pugi::xml_node e : d.child("ENV-DATAS").children("ENV-DATA")) {
      j.BeginObj();
      Names(j, e);
      Params(j, e);
      j.EndObj();
    }
    j.EndArr();
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();

  // The dictionary's own ENV-DATAS, apart from those nested in each ENV-DATA-DESC above.
  j.BeginObj("FEnvDatas");
  j.BeginArr("FEnvDataList");
  for (pugi::xml_node e : n.child("ENV-DATAS").children("ENV-DATA")) {
    j.BeginObj();
    Names(j, e);
    Params(j, e);
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();
  j.EndObj();
}

// Each request or response with its parameters, plus an FServiceID when one can be read.
void OdxConverter::Impl::ReqRes(JsonOut& j, const char* key, const pugi::xml_node& list,
                                const char* item) {
  j.BeginArr(key);
  for (pugi::xml_node r : list.children(item)) {
    j.BeginObj();
    Names(j, r);
    Params(j, r);
    // The service identifier: the first coded constant at byte 0 (its high byte).
    for (pugi::xml_node p : r.child("PARAMS").children("PARAM")) {
      if (std::string_view(p.attribute("xsi:type").value()) != "CODED-CONST") continue;
      int64_t pos = 0, value = 0, bits = 8;
      // A missing BYTE-POSITION leaves pos at 0, so that parameter counts as being at byte 0.
      ParseInt(ChildText(p, "BYTE-POSITION"), pos);
      if (pos != 0 || !ParseInt(ChildText(p, "CODED-VALUE"), value)) break;
      ParseInt(ChildText(p.child("DIAG-CODED-TYPE"), "BIT-LENGTH"), bits);
      // For a wider constant the high byte is kept: 16 bits with value 0x2201 gives 0x22. Above 32
      // bits no shift is made and only the low byte remains.
      if (bits > 8 && bits <= 32) value >>= (bits - 8);
      j.Int("FServiceID", value & 0xFF);
      break;
    }
    j.EndObj();
  }
  j.EndArr();
}

void OdxConverter::Impl::Service(JsonOut& j, const pugi::xml_node& n) {
  j.BeginObj();
  j.Str("FID", n.attribute("ID").value());
  j.Str("FSemantic", n.attribute("SEMANTIC").value());
  j.Int("FAddressing", Addressing(n.attribute("ADDRESSING").value()));
  j.Str("FShortName", ChildText(n, "SHORT-NAME"));
  j.Str("FLongName", ChildText(n, "LONG-NAME"));
  Sdgs(j, "FSDGList", n);
  j.BeginArr("FFunctClassRefs");
  for (pugi::xml_node r : n.child("FUNCT-CLASS-REFS").children("FUNCT-CLASS-REF"))
    j.Str(r.attribute("ID-REF").value());
  j.EndArr();
  if (const pugi::xml_node a = n.child("AUDIENCE")) {
    // A missing attribute counts as true.
    j.Bool("AudienceIsSupplier", a.attribute("IS-SUPPLIER").as_bool(true));
    j.Bool("AudienceIsAfterMarket", a.attribute("IS-AFTERMARKET").as_bool(true));
  }
  if (const pugi::xml_node r = n.child("REQUEST-REF")) Reference(j, "FRequestRef", r);
  j.BeginArr("FPosResponseRefs");
  for (pugi::xml_node r : n.child("POS-RESPONSE-REFS").children("POS-RESPONSE-REF"))
    Reference(j, nullptr, r);
  j.EndArr();
  j.BeginArr("FNegResponseRefs");
  for (pugi::xml_node r : n.child("NEG-RESPONSE-REFS").children("NEG-RESPONSE-REF"))
    Reference(j, nullptr, r);
  j.EndArr();
  j.EndObj();
}

// EnterOwner comes first, so references without DOCREF prefer targets inside this layer.
void OdxConverter::Impl::Layer(JsonOut& j, const pugi::xml_node& n, const char* type) {
  EnterOwner(n);
  j.BeginObj();
  j.Str("FID", n.attribute("ID").value());
  j.Str("FType", type);
  j.Str("FShortName", ChildText(n, "SHORT-NAME"));
  j.Str("FLongName", ChildText(n, "LONG-NAME"));
  Desc(j, n);
  AdminData(j, n);
  CompanyDatas(j, n);
  j.BeginArr("FFunctClasses");
  for (pugi::xml_node f : n.child("FUNCT-CLASSS").children("FUNCT-CLASS")) {
    j.BeginObj();
    Names(j, f);
    j.EndObj();
  }
  j.EndArr();
  Dictionary(j, n.child("DIAG-DATA-DICTIONARY-SPEC"));
  j.BeginArr("FDiagComms");
  // children() also yields non-element nodes; only DIAG-SERVICE is converted, and other elements
  // get a warning.
  for (pugi::xml_node s : n.child("DIAG-COMMS").children()) {
    if (std::strcmp(s.name(), "DIAG-SERVICE") == 0) {
      Service(j, s);
    } else if (s.type() == pugi::node_element) {
      Warn(s, std::string("<") + s.name() + "> is not converted, skipped");
    }
  }
  j.EndArr();
  ReqRes(j, "FRequests", n.child("REQUESTS"), "REQUEST");
  ReqRes(j, "FPosResponses", n.child("POS-RESPONSES"), "POS-RESPONSE");
  ReqRes(j, "FNegResponses", n.child("NEG-RESPONSES"), "NEG-RESPONSE");
  ReqRes(j, "FGlobalNegResponses", n.child("GLOBAL-NEG-RESPONSES"), "GLOBAL-NEG-RESPONSE");
  j.BeginArr("FCOMParamRefs");
  for (pugi::xml_node c : n.child("COMPARAM-REFS").children("COMPARAM-REF")) ComparamRef(j, c);
  j.EndArr();
  j.BeginArr("FImportRefs");
  for (pugi::xml_node r : n.child("IMPORT-REFS").children("IMPORT-REF")) Reference(j, nullptr, r);
  j.EndArr();
  j.BeginArr("FParentRefs");
  // Each parent with its resolved document and the short names this layer does not inherit from
  // it.
  for (pugi::xml_node r : n.child("PARENT-REFS").children("PARENT-REF")) {
    std::string owner;
    ResolveOwner(r, owner);
    j.BeginObj();
    j.Str("FIDRef", r.attribute("ID-REF").value());
    j.Str("FDocRef", owner);
    j.Int("FDocType", DocType(r.attribute("DOCTYPE").value()));
    j.Str("FXSIType", r.attribute("xsi:type").value());
    // What the layer does not take from this parent, by short name.
    static const struct {
      const char *key, *list, *item, *snref;
    } kNotInherited[] = {
        {"FNotInheritedDiagComms", "NOT-INHERITED-DIAG-COMMS", "NOT-INHERITED-DIAG-COMM",
         "DIAG-COMM-SNREF"},
        {"FNotInheritedDops", "NOT-INHERITED-DOPS", "NOT-INHERITED-DOP", "DOP-BASE-SNREF"},
        {"FNotInheritedTables", "NOT-INHERITED-TABLES", "NOT-INHERITED-TABLE", "TABLE-SNREF"}};
    for (const auto& k : kNotInherited) {
      const pugi::xml_node list = r.child(k.list);
      if (!list) continue;
      j.BeginArr(k.key);
      for (pugi::xml_node e : list.children(k.item)) {
        const std::string_view name = e.child(k.snref).attribute("SHORT-NAME").value();
        // An entry without a short name is dropped with a warning rather than written as "".
        if (name.empty()) {
          Warn(e, std::string("<") + k.item + "> without <" + k.snref + " SHORT-NAME>, ignored");
          continue;
        }
        j.Str(name);
      }
      j.EndArr();
    }
    j.EndObj();
  }
  j.EndArr();
  if (const pugi::xml_node r = n.child("COMPARAM-SPEC-REF")) Reference(j, "FCOMParamSpecRef", r);
  j.EndObj();
}

// One COMPARAM-REF of a layer. A complex comparam (a COMPLEX-VALUE, as the
// table of unique response identifiers) is written as rows of named member
// values: the names come from the COMPLEX-COMPARAM's members, in order; a
// member without a value takes its PHYSICAL-DEFAULT-VALUE.
void OdxConverter::Impl::ComparamRef(JsonOut& j, const pugi::xml_node& c) {
  constexpr size_t kMaxMembers = 256, kMaxRows = 4096;
  std::string owner;
  ResolveOwner(c, owner);
  const std::string_view idRef = c.attribute("ID-REF").value();
  // The referenced comparam: in the owner the reference resolved to, else the first.
  pugi::xml_node target;
  // The target is looked up among all elements with this ID: the one in the owner the reference
  // resolved to, else the first listed. An external DOCREF matches no owner ID, so it falls to the
  // first.
  if (auto it = ids.find(idRef); it != ids.end()) {
    for (const Target& t : it->second)
      if (owners[t.owner].id == owner) {
        target = t.node;
        break;
      }
    if (!target) target = it->second.front().node;
  }
  j.BeginObj();
  j.Str("FIDRef", idRef);
  j.Str("FDocRef", owner);
  j.Int("FDocType", DocType(c.attribute("DOCTYPE").value()));
  // 2.2.0: SIMPLE-VALUE; 2.0.1: VALUE
  const pugi::xml_node val = c.child("SIMPLE-VALUE") ? c.child("SIMPLE-VALUE") : c.child("VALUE");
  j.Str("FValue", Trim(Text(val)));
  Desc(j, c);
  j.Str("FProtocolSNRef", c.child("PROTOCOL-SNREF").attribute("SHORT-NAME").value());
  if (target) j.Str("FShortName", ChildText(target, "SHORT-NAME"));
  if (const pugi::xml_node complex = c.child("COMPLEX-VALUE")) {
    std::vector<std::pair<std::string_view, std::string_view>> members;  // name, default
    // Members are the direct COMPARAM and COMPLEX-COMPARAM children of the target, in order; only
    // the first 256 are read.
    if (target && std::strcmp(target.name(), "COMPLEX-COMPARAM") == 0) {
      for (pugi::xml_node m : target.children()) {
        if (std::strcmp(m.name(), "COMPARAM") != 0 &&
            std::strcmp(m.name(), "COMPLEX-COMPARAM") != 0)
          continue;
        if (members.size() == kMaxMembers) break;
        members.emplace_back(ChildText(m, "SHORT-NAME"),
                             Trim(ChildText(m, "PHYSICAL-DEFAULT-VALUE")));
      }
    } else {
      Warn(c, "<COMPARAM-REF ID-REF=\"" + std::string(idRef) +
                  "\"> has a COMPLEX-VALUE but names no COMPLEX-COMPARAM; values ignored");
    }
    // One row, or (for a comparam that allows several values) a COMPLEX-VALUE per row.
    std::vector<pugi::xml_node> rows;
    // Several rows only when the value holds COMPLEX-VALUE children and no SIMPLE-VALUE; otherwise
    // the whole value is one row. Rows beyond 4096 are dropped.
    const bool nested = complex.child("COMPLEX-VALUE") && !complex.child("SIMPLE-VALUE");
    if (nested) {
      for (pugi::xml_node r : complex.children("COMPLEX-VALUE"))
        if (rows.size() < kMaxRows) rows.push_back(r);
    } else {
      rows.push_back(complex);
    }
    j.BeginArr("FComplexValues");
    for (const pugi::xml_node& r : rows) {
      j.BeginArr();
      size_t k = 0;
      // Values pair with members by position. A nested COMPLEX-VALUE gets an empty value, and
      // values beyond the member count are ignored. With members A (default 1) and B (default 2),
      // and a row holding only SIMPLE-VALUE 5, the output is A=5, B=2.
      for (pugi::xml_node v = r.first_child(); v && k < members.size(); v = v.next_sibling()) {
        const bool simple = std::strcmp(v.name(), "SIMPLE-VALUE") == 0;
        if (!simple && std::strcmp(v.name(), "COMPLEX-VALUE") != 0) continue;
        j.BeginObj();
        j.Str("FShortName", members[k].first);
        j.Str("FValue", simple ? Trim(Text(v)) : std::string_view());
        j.EndObj();
        ++k;
      }
      // Members with no value in this row take their default.
      for (; k < members.size(); ++k) {
        j.BeginObj();
        j.Str("FShortName", members[k].first);
        j.Str("FValue", members[k].second);
        j.EndObj();
      }
      j.EndArr();
    }
    j.EndArr();
  }
  j.EndObj();
}

// Shared data: names, admin data, company data and dictionary only.
void OdxConverter::Impl::SharedData(JsonOut& j, const pugi::xml_node& n) {
  EnterOwner(n);
  j.BeginObj();
  Names(j, n);
  AdminData(j, n);
  CompanyDatas(j, n);
  Dictionary(j, n.child("DIAG-DATA-DICTIONARY-SPEC"));
  j.EndObj();
}

// Handles both COMPARAM-SPEC and COMPARAM-SUBSET elements; Write chooses which.
void OdxConverter::Impl::ComparamSpec(JsonOut& j, const pugi::xml_node& n) {
  EnterOwner(n);
  j.BeginObj();
  Names(j, n);
  Desc(j, n);
  AdminData(j, n);
  CompanyDatas(j, n);
  j.BeginObj("FComParams");
  j.BeginArr("FComParamList");
  for (pugi::xml_node c : n.child("COMPARAMS").children("COMPARAM")) {
    j.BeginObj();
    j.Str("FID", c.attribute("ID").value());
    j.Str("FCpType", c.attribute("CPTYPE").value());
    // A missing or unreadable DISPLAY-LEVEL gives 0.
    j.Int("FDisplayLevel", c.attribute("DISPLAY-LEVEL").as_uint(0));
    j.Str("FParamClass", c.attribute("PARAM-CLASS").value());
    j.Str("FShortName", ChildText(c, "SHORT-NAME"));
    j.Str("FLongName", ChildText(c, "LONG-NAME"));
    Desc(j, c);
    j.Str("FPhysicalDefaultValue", Trim(ChildText(c, "PHYSICAL-DEFAULT-VALUE")));
    // ResolveOwner runs for its messages only; just the ID-REF is written.
    if (const pugi::xml_node r = c.child("DATA-OBJECT-PROP-REF")) {
      std::string owner;
      ResolveOwner(r, owner);
      j.Str("FDataObjectPropRef", r.attribute("ID-REF").value());
    }
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();
  j.BeginObj("FDataObjectProps");
  j.BeginArr("FDataObjectPropList");
  for (pugi::xml_node d : n.child("DATA-OBJECT-PROPS").children("DATA-OBJECT-PROP")) Dop(j, d);
  j.EndArr();
  j.EndObj();
  UnitSpecs(j, n.child("UNIT-SPEC"));
  j.EndObj();
}

// The ID-REF of a reference written as a plain string; the target must exist.
std::string_view OdxConverter::Impl::IdRef(const pugi::xml_node& ref) {
  std::string owner;
  ResolveOwner(ref, owner);
  return ref.attribute("ID-REF").value();
}

// Every ID-REF of the ITEM references inside LIST, as an array of strings.
void OdxConverter::Impl::IdRefs(JsonOut& j, const char* key, const pugi::xml_node& list,
                                const char* item) {
  j.BeginArr(key);
  for (pugi::xml_node r : list.children(item)) j.Str(IdRef(r));
  j.EndArr();
}

// The value-type attribute TYPE of flash identifications and security
// entries: A_UINT32 0, A_BYTEFIELD 1, A_ASCIISTRING 2.
int OdxConverter::Impl::ValueType(const pugi::xml_node& n, int count) {
  static const char* const kNames[] = {"A_UINT32", "A_BYTEFIELD", "A_ASCIISTRING"};
  const std::string_view t = n.attribute("TYPE").value();
  const int v = IndexOf(t, kNames, -1);
  if (v >= 0 && v < count) return v;
  if (!t.empty()) Warn(n, "unknown TYPE '" + std::string(t) + "', read as A_UINT32");
  return 0;
}

// The whole spec is written under the key FVehicleInfoSpec, not as an array element.
void OdxConverter::Impl::VehicleInfoSpec(JsonOut& j, const pugi::xml_node& n) {
  EnterOwner(n);
  j.BeginObj("FVehicleInfoSpec");
  Names(j, n);
  Desc(j, n);
  AdminData(j, n);
  CompanyDatas(j, n);
  j.BeginObj("FInfoComponents");
  j.BeginArr("FInfoComponentList");
  for (pugi::xml_node c : n.child("INFO-COMPONENTS").children("INFO-COMPONENT")) {
    j.BeginObj();
    j.Str("FID", c.attribute("ID").value());
    j.Str("FXSIType", c.attribute("xsi:type").value());
    j.Str("FShortName", ChildText(c, "SHORT-NAME"));
    j.Str("FLongName", ChildText(c, "LONG-NAME"));
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();
  j.BeginObj("FVehicleInformations");
  j.BeginArr("FVehicleInformationList");
  for (pugi::xml_node v : n.child("VEHICLE-INFORMATIONS").children("VEHICLE-INFORMATION")) {
    j.BeginObj();
    j.Str("FShortName", ChildText(v, "SHORT-NAME"));
    j.Str("FLongName", ChildText(v, "LONG-NAME"));
    IdRefs(j, "FInformationComponentRefs", v.child("INFO-COMPONENT-REFS"), "INFO-COMPONENT-REF");
    j.BeginArr("FVehicleConnectors");
    for (pugi::xml_node c : v.child("VEHICLE-CONNECTORS").children("VEHICLE-CONNECTOR")) {
      j.BeginObj();
      j.Str("FShortName", ChildText(c, "SHORT-NAME"));
      j.Str("FLongName", ChildText(c, "LONG-NAME"));
      j.BeginArr("FVehicleConnectorPins");
      for (pugi::xml_node p : c.child("VEHICLE-CONNECTOR-PINS").children("VEHICLE-CONNECTOR-PIN")) {
        j.BeginObj();
        Names(j, p);
        j.Str("FType", p.attribute("TYPE").value());
        // Clamped to the range of a 32-bit unsigned pin number.
        IntChild(j, "FPINNumber", p, "PIN-NUMBER", 0, UINT32_MAX);
        j.EndObj();
      }
      j.EndArr();
      j.EndObj();
    }
    j.EndArr();
    j.BeginArr("FLogicalLinks");
    for (pugi::xml_node l : v.child("LOGICAL-LINKS").children("LOGICAL-LINK")) {
      j.BeginObj();
      j.Str("FID", l.attribute("ID").value());
      j.Str("FXSIType", l.attribute("xsi:type").value());
      j.Str("FShortName", ChildText(l, "SHORT-NAME"));
      j.Str("FLongName", ChildText(l, "LONG-NAME"));
      if (const pugi::xml_node r = l.child("PHYSICAL-VEHICLE-LINK-REF"))
        j.Str("FPhysicalVehicleLinkRef", IdRef(r));
      if (const pugi::xml_node r = l.child("PROTOCOL-REF")) Reference(j, "FProtocolRef", r);
      if (const pugi::xml_node r = l.child("FUNCTIONAL-GROUP-REF"))
        Reference(j, "FFunctionalGroupRef", r);
      if (const pugi::xml_node r = l.child("BASE-VARIANT-REF")) Reference(j, "FBaseVariantRef", r);
      j.BeginArr("FECUProxyRefs");
      for (pugi::xml_node r : l.child("ECU-PROXY-REFS").children("ECU-PROXY-REF"))
        Reference(j, nullptr, r);
      j.EndArr();
      j.BeginArr("FLinkComparamRefs");
      for (pugi::xml_node c : l.child("LINK-COMPARAM-REFS").children("LINK-COMPARAM-REF")) {
        std::string owner;
        ResolveOwner(c, owner);
        j.BeginObj();
        j.Str("FDocRef", owner);
        j.Int("FDocType", DocType(c.attribute("DOCTYPE").value()));
        j.Str("FIDRef", c.attribute("ID-REF").value());
        // 2.2.0: SIMPLE-VALUE; 2.0.1: VALUE
        const pugi::xml_node val =
            c.child("SIMPLE-VALUE") ? c.child("SIMPLE-VALUE") : c.child("VALUE");
        j.Str("FValue", Trim(Text(val)));
        j.EndObj();
      }
      j.EndArr();
      j.EndObj();
    }
    j.EndArr();
    j.BeginArr("FPhysicalVehicleLinks");
    for (pugi::xml_node p : v.child("PHYSICAL-VEHICLE-LINKS").children("PHYSICAL-VEHICLE-LINK")) {
      j.BeginObj();
      Names(j, p);
      j.Str("FType", p.attribute("TYPE").value());
      IdRefs(j, "FVehicleConnectorPinRefs", p.child("VEHICLE-CONNECTOR-PIN-REFS"),
             "VEHICLE-CONNECTOR-PIN-REF");
      j.EndObj();
    }
    j.EndArr();
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();
  j.EndObj();
}

// One ECU-MEM with its sessions, data blocks and flash data.
void OdxConverter::Impl::EcuMem(JsonOut& j, const pugi::xml_node& n) {
  j.BeginObj();
  Names(j, n);
  const pugi::xml_node mem = n.child("MEM");
  j.BeginObj("MEM");
  j.BeginArr("FSessions");
  for (pugi::xml_node s : mem.child("SESSIONS").children("SESSION")) {
    j.BeginObj();
    Names(j, s);
    Securities(j, s);
    IdRefs(j, "FDataBlockRefs", s.child("DATABLOCK-REFS"), "DATABLOCK-REF");
    Sdgs(j, "FSDGs", s);
    j.EndObj();
  }
  j.EndArr();
  j.BeginArr("FDataBlocks");
  for (pugi::xml_node b : mem.child("DATABLOCKS").children("DATABLOCK")) {
    j.BeginObj();
    Names(j, b);
    j.Str("FType", b.attribute("TYPE").value());
    if (const pugi::xml_node r = b.child("FLASHDATA-REF")) j.Str("FFlashDataRef", IdRef(r));
    j.BeginArr("FSegments");
    for (pugi::xml_node g : b.child("SEGMENTS").children("SEGMENT")) {
      j.BeginObj();
      Names(j, g);
      // Addresses are hexBinary texts; the size is given, or follows from the end address.
      uint64_t start = 0, endAddr = 0;
      // An unreadable start address is written as 0 with a warning.
      const bool hasStart = ParseHexBinary(ChildText(g, "SOURCE-START-ADDRESS"), start);
      if (!hasStart) Warn(g, "SOURCE-START-ADDRESS is no hexadecimal address; 0 used");
      j.UInt("FSouceStartAddress", start);
      int64_t size = 0;
      // A given UNCOMPRESSED-SIZE wins. Otherwise the size is end - start + 1 when both addresses
      // parse and end is not below start; a start of 0x1000 and an end of 0x1FFF give 4096. Both
      // forms are capped at INT32_MAX.
      if (ParseInt(ChildText(g, "UNCOMPRESSED-SIZE"), size)) {
        j.Int("FUncompressedSize", std::clamp<int64_t>(size, 0, INT32_MAX));
      } else if (ParseHexBinary(ChildText(g, "SOURCE-END-ADDRESS"), endAddr) && hasStart &&
                 endAddr >= start) {
        j.Int("FUncompressedSize",
              static_cast<int64_t>(std::min<uint64_t>(endAddr - start + 1, INT32_MAX)));
      }
      j.EndObj();
    }
    j.EndArr();
    j.BeginArr("FOwnIdents");
    for (pugi::xml_node o : b.child("OWN-IDENTS").children("OWN-IDENT")) {
      j.BeginObj();
      Names(j, o);
      const pugi::xml_node v = o.child("IDENT-VALUE");
      // Up to three value types: A_UINT32, A_BYTEFIELD, A_ASCIISTRING.
      j.Int("FIdentValue_Type", ValueType(v, 3));
      j.Str("FIdentValue_Name", Trim(Text(v)));
      j.EndObj();
    }
    j.EndArr();
    Sdgs(j, "FSDGs", b);
    j.EndObj();
  }
  j.EndArr();
  j.BeginArr("FFlashDatas");
  for (pugi::xml_node f : mem.child("FLASHDATAS").children("FLASHDATA")) {
    j.BeginObj();
    Names(j, f);
    j.Str("FXSIType", f.attribute("xsi:type").value());
    static const char* const kFormats[] = {"INTEL-HEX", "MOTOROLA-S", "BINARY"};
    const std::string_view fmt = f.child("DATAFORMAT").attribute("SELECTION").value();
    // Unknown or missing formats are written as 2 (BINARY), with a warning.
    int format = IndexOf(fmt, kFormats, -1);
    if (format < 0) {
      Warn(f, "DATAFORMAT '" + std::string(fmt) + "' is read as BINARY");
      format = 2;
    }
    j.Int("FDataFormat_Selction", format);
    if (const pugi::xml_node e = f.child("ENCRYPT-COMPRESS-METHOD")) {
      j.BeginObj("FEncryptCopmpressMethod");
      // Only A_UINT32 and A_BYTEFIELD are accepted here.
      j.Int("FType", ValueType(e, 2));
      j.Str("FText", Trim(Text(e)));
      j.EndObj();
    }
    j.Str("FData", Trim(ChildText(f, "DATA")));
    j.Str("FExternFileName", Trim(ChildText(f, "DATAFILE")));
    j.EndObj();
  }
  j.EndArr();
  j.EndObj();
  j.EndObj();
}

// The SECURITYS of a session: method, signature, checksum and validity.
void OdxConverter::Impl::Securities(JsonOut& j, const pugi::xml_node& n) {
  j.BeginArr("FSecurities");
  for (pugi::xml_node s : n.child("SECURITYS").children("SECURITY")) {
    j.BeginObj();
    const struct {
      const char *key, *tag;
    } kParts[] = {{"FSecurityMethod", "SECURITY-METHOD"},
                  {"FFWSigNature", "FW-SIGNATURE"},
                  {"FCheckSum", "FW-CHECKSUM"},
                  {"FValidityFor", "VALIDITY-FOR"}};
    for (const auto& p : kParts) {
      const pugi::xml_node e = s.child(p.tag);
      if (!e) continue;
      j.BeginObj(p.key);
      j.Int("FType", ValueType(e, 3));
      j.Str("FName", Trim(Text(e)));
      j.EndObj();
    }
    j.EndObj();
  }
  j.EndArr();
}

void OdxConverter::Impl::EcuMemConnector(JsonOut& j, const pugi::xml_node& n) {
  j.BeginObj();
  Names(j, n);
  j.BeginArr("FSessionDescs");
  for (pugi::xml_node d : n.child("SESSION-DESCS").children("SESSION-DESC")) {
    j.BeginObj();
    const std::string_view dir = d.attribute("DIRECTION").value();
    if (dir != "DOWNLOAD" && dir != "UPLOAD")
      Warn(d, "DIRECTION '" + std::string(dir) + "' is read as DOWNLOAD");
    // Anything but "UPLOAD" is written as 0 (download); values other than the two known ones also
    // warn.
    j.Int("FDirection", dir == "UPLOAD" ? 1 : 0);
    j.Str("FShortName", ChildText(d, "SHORT-NAME"));
    j.Str("FLongName", ChildText(d, "LONG-NAME"));
    j.Str("FSessionSNRef", d.child("SESSION-SNREF").attribute("SHORT-NAME").value());
    j.Str("FDiagCommSNRef", d.child("DIAG-COMM-SNREF").attribute("SHORT-NAME").value());
    j.EndObj();
  }
  j.EndArr();
  j.BeginArr("FIdentDescs");
  for (pugi::xml_node d : n.child("IDENT-DESCS").children("IDENT-DESC")) {
    j.BeginObj();
    j.Str("FDiag_Comm_SNRef", d.child("DIAG-COMM-SNREF").attribute("SHORT-NAME").value());
    j.Str("FIdent_If_SNRef", d.child("IDENT-IF-SNREF").attribute("SHORT-NAME").value());
    j.Str("FOut_Param_If_SNRef", d.child("OUT-PARAM-IF-SNREF").attribute("SHORT-NAME").value());
    j.EndObj();
  }
  j.EndArr();
  if (const pugi::xml_node r = n.child("ECU-MEM-REF")) j.Str("FECUMemRef", IdRef(r));
  j.BeginArr("FLayerRef");
  for (pugi::xml_node r : n.child("LAYER-REFS").children("LAYER-REF")) Reference(j, nullptr, r);
  j.EndArr();
  j.EndObj();
}

// The flash documents of the package as one flash spec: the identification of
// the first, the memories and connectors of all.
void OdxConverter::Impl::Flash(JsonOut& j) {
  pugi::xml_node first;
  size_t firstDoc = 0;
  // The loop ends at the first document that has a FLASH child, with firstDoc pointing to it.
  for (size_t i = 0; i < docs.size() && !first; ++i) {
    first = docs[i]->xml.document_element().child("FLASH");
    firstDoc = i;
  }
  // No flash in the package: FFlash is left out entirely.
  if (!first) return;
  curDoc = firstDoc;
  EnterOwner(first);
  j.BeginObj("FFlash");
  Names(j, first);
  j.Str("FModelVersion", docs[firstDoc]->version);
  j.Str("FChoiceSelectedElement", "FLASH");
  AdminData(j, first);
  CompanyDatas(j, first);
  // Sets curDoc and curOwner for each FLASH, so messages and references use the right document and
  // owner.
  auto each = [&](const char* list, const char* item, auto&& fn) {
    for (size_t i = 0; i < docs.size(); ++i) {
      curDoc = i;
      for (pugi::xml_node f = docs[i]->xml.document_element().child("FLASH"); f;
           f = f.next_sibling("FLASH")) {
        EnterOwner(f);
        for (pugi::xml_node e : f.child(list).children(item)) fn(e);
      }
    }
  };
  j.BeginObj("FECU_Mems");
  j.BeginArr("FECUMemList");
  each("ECU-MEMS", "ECU-MEM", [&](const pugi::xml_node& e) { EcuMem(j, e); });
  j.EndArr();
  j.EndObj();
  j.BeginObj("FECUMemConnectors");
  j.BeginArr("FECUMemConnectorList");
  each("ECU-MEM-CONNECTORS", "ECU-MEM-CONNECTOR",
       [&](const pugi::xml_node& e) { EcuMemConnector(j, e); });
  j.EndArr();
  j.EndObj();
  j.EndObj();
}

namespace {

// The threads that convert the layers.
size_t ConvertThreads() {
  // One or two threads; hardware_concurrency returns 0 when unknown, which gives 1.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
}

}  // namespace

// Converts the jobs on several threads and writes their JSON to j in order.
// The job right after everything written goes straight to j; a thread that
// is ahead converts its job into a text of its own, written once the jobs
// before it are. A thread takes a job only when fewer jobs than threads
// before it are unwritten, so at most one layer's text per thread waits.
// advance(group) is called before a job's JSON is written; the messages of
// the jobs join m's in the order of the jobs.
template <typename Advance, typename ConvertOne>
void OdxConverter::Impl::ConvertJobs(Impl& m, const std::vector<Job>& jobs, JsonOut& j,
                                     Advance&& advance, ConvertOne&& convertOne) {
  // The text of a job converted ahead, its thread's: in a temporary file
  // (the memory of a whole layer's text is not taken), else in memory.
  struct Ahead {
    // Used when no temporary file could be made: the job's whole text is held here.
    std::string text;
    std::FILE* file = nullptr;
  };
  struct Result {
    // Points to the converting thread's Ahead; that thread takes no new job until this text is
    // written, so the pointer stays valid.
    Ahead* json = nullptr;
    std::vector<std::string> errors, warnings;
    // done is set once the job is converted; streamed means it was written straight to j and needs
    // no copy.
    bool done = false, streamed = false;
  };
  std::vector<Result> results(jobs.size());
  m.PrepareDocNames();  // the threads only read the tables from here on
  // Never more threads than jobs, and at least one, even with no jobs.
  const size_t threads = std::min(ConvertThreads(), std::max<size_t>(jobs.size(), 1));
  std::mutex lock;
  std::condition_variable changed;
  // head only moves forward, under the lock, as jobs are written in order.
  size_t next = 0, head = 0;  // the next job to take; the first job not written
  // Gives the worker the job's document and owner and points its messages at the job's own lists,
  // so they can be merged in job order later.
  auto convert = [&](Impl& w, size_t k, JsonOut& out) {
    Result& r = results[k];
    w.curDoc = jobs[k].doc;
    w.curOwner = jobs[k].owner;
    w.errors = &r.errors;
    w.warnings = &r.warnings;
    try {
      convertOne(w, jobs[k], out);
    } catch (const std::exception& e) {  // memory exhausted: reported, the rest goes on
      w.Error(jobs[k].node, std::string("cannot convert: ") + e.what());
    }
  };
  // Writes the finished jobs from the head on; called under the lock.
  auto writeReady = [&] {
    while (head < jobs.size() && results[head].done) {
      Result& r = results[head];
      if (!r.streamed) {
        advance(jobs[head].group);
        // Its thread's text, then emptied for its next job.
        if (r.json->file != nullptr) {
          j.RawFile(r.json->file);
          std::rewind(r.json->file);
          if (ftruncate(fileno(r.json->file), 0) != 0) j.Fail();
        } else {
          j.Raw(r.json->text);
          r.json->text.clear();
        }
      }
      ++head;
    }
    // Wakes threads waiting for their text to be written or for head to move.
    changed.notify_all();
  };
  // Each thread, the caller included, has its own Impl over the shared tables, so positions and
  // message lists are never shared.
  auto work = [&] {
    Impl w(m.tables);
    // The text of this thread's job converted ahead: one at a time.
    Ahead ahead;
    // When tmpfile fails, the JsonOut below works in string mode and the whole text stays in
    // ahead.text.
    ahead.file = std::tmpfile();
    ahead.text.reserve((size_t{5} << 18) + 4096);  // a block and what overruns it
    size_t pending = SIZE_MAX;                     // that job, until written
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      // The thread waits until its text ahead is written (it owns that
      // text), and takes a job only when fewer than one per thread are
      // unwritten before it.
      changed.wait(g, [&] {
        // With 2 threads and head at 3, only jobs 3 and 4 can be taken; job 5 waits for job 3 to
        // be written.
        const bool written = pending == SIZE_MAX || pending < head;
        return written && (next >= jobs.size() || next < head + threads);
      });
      if (next >= jobs.size()) break;
      const size_t k = next++;
      // Everything before it is written: straight to the output, which no
      // other thread writes until this job is done.
      const bool stream = k == head;
      if (stream) {
        // advance writes to j, so it runs under the lock before the job's own text.
        advance(jobs[k].group);
        results[k].streamed = true;
      } else {
        results[k].json = &ahead;
        pending = k;
      }
      g.unlock();
      if (stream) {
        convert(w, k, j);
      } else {
        JsonOut out(ahead.text, ahead.file);
        convert(w, k, out);
        // A failed temporary write becomes an error on the job. The failure flag stays in this
        // local JsonOut, so j is not marked failed.
        if (!out.Flush()) w.Error(jobs[k].node, "cannot write a temporary file");
      }
      g.lock();
      // Marks the job done and writes every finished job from head, in order.
      results[k].done = true;
      writeReady();
    }
    g.unlock();
    if (ahead.file != nullptr) std::fclose(ahead.file);
  };
  std::vector<std::thread> helpers;
  // If a thread cannot be started, fewer threads run; the wait condition still uses the planned
  // count, and the running threads take all jobs.
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads running take all jobs
    }
  }
  // The calling thread works too, so the jobs are done even when no helper thread starts.
  work();
  for (std::thread& t : helpers) t.join();
  // Merged in job order, each list capped at maxMessages.
  for (const Result& r : results) {
    for (const std::string& e : r.errors)
      if (m.errors->size() < m.maxMessages) m.errors->push_back(e);
    for (const std::string& w : r.warnings)
      if (m.warnings->size() < m.maxMessages) m.warnings->push_back(w);
  }
}

// The reserve guesses the JSON at half the total XML size.
bool OdxConverter::Convert(std::string& out) {
  out.clear();
  size_t total = 0;
  for (const auto& d : impl_->docs) total += d->size;
  out.reserve(total / 2 + 4096);
  return Write(out, nullptr);
}

// The block is a staging buffer: JsonOut writes it out in pieces of about 1 MiB.
bool OdxConverter::Convert(std::FILE* file) {
  std::string block;
  block.reserve((size_t{1} << 20) + 4096);
  return Write(block, file);
}

bool OdxConverter::Write(std::string& out, std::FILE* file) {
  Impl& m = *impl_;
  JsonOut j(out, file);
  // Only errors added by this call decide the result; errors from AddDocument do not.
  const size_t errorsBefore = errors_.size();

  // The identification of the database: the first container (or document).
  std::string id, shortName, longName, version;
  // ID and names come from the first DIAG-LAYER-CONTAINER of any document; the version comes from
  // the first document.
  for (const auto& d : m.docs) {
    pugi::xml_node c = d->xml.document_element().child("DIAG-LAYER-CONTAINER");
    if (c && id.empty()) {
      id = c.attribute("ID").value();
      shortName = ChildText(c, "SHORT-NAME");
      longName = ChildText(c, "LONG-NAME");
    }
    if (version.empty()) version = d->version;
  }
  j.BeginObj();
  j.Str("FID", id);
  j.Str("FShortName", shortName);
  j.Str("FLongName", longName);
  j.Str("FModelVersion", version);

  // All containers of the package form one layer container.
  auto forEach = [&](const char* containerName, const char* listName, const char* item, auto&& fn) {
    for (size_t i = 0; i < m.docs.size(); ++i) {
      m.curDoc = i;
      pugi::xml_node c = m.docs[i]->xml.document_element().child(containerName);
      for (; c; c = c.next_sibling(containerName)) {
        m.EnterOwner(c);
        for (pugi::xml_node e : c.child(listName).children(item)) fn(e);
      }
    }
  };
  // The shared data and the layers of all containers, in order, each one a
  // job; written between the openings and closings of their lists.
  static const struct {
    const char *key, *listKey, *list, *item;
  } kGroups[] = {
      {"FECUSharedDatas", "FECUSharedDataList", "ECU-SHARED-DATAS", "ECU-SHARED-DATA"},
      {"FProtocols", "FProtocolList", "PROTOCOLS", "PROTOCOL"},
      {"FFunctionalGroups", "FFunctionalGroupList", "FUNCTIONAL-GROUPS", "FUNCTIONAL-GROUP"},
      {"FBaseVariants", "FBaseVariantList", "BASE-VARIANTS", "BASE-VARIANT"},
      {"FECUVariants", "FECUVariantList", "ECU-VARIANTS", "ECU-VARIANT"}};
  constexpr size_t kGroupCount = std::size(kGroups);
  std::vector<Job> jobs;
  // Jobs are collected group by group, so their group numbers never decrease; advance needs this
  // because it only opens lists forward.
  for (size_t g = 0; g < kGroupCount; ++g)
    forEach("DIAG-LAYER-CONTAINER", kGroups[g].list, kGroups[g].item, [&](const pugi::xml_node& e) {
      jobs.push_back({g, m.curDoc, m.curOwner, e});
    });
  size_t openGroup = SIZE_MAX;  // the list being written
  // Opens the list of AGroup, closing the ones before (empty ones included).
  auto advance = [&](size_t AGroup) {
    while (openGroup == SIZE_MAX || openGroup < AGroup) {
      if (openGroup != SIZE_MAX) {
        j.EndArr();
        j.EndObj();
      }
      openGroup = openGroup == SIZE_MAX ? 0 : openGroup + 1;
      j.BeginObj(kGroups[openGroup].key);
      j.BeginArr(kGroups[openGroup].listKey);
    }
  };
  j.BeginObj("FDiagLayerContainer");
  j.Str("FID", id);
  j.Str("FShortName", shortName);
  j.Str("FLongName", longName);
  Impl::ConvertJobs(m, jobs, j, advance, [&](Impl& w, const Job& job, JsonOut& to) {
    if (job.group == 0) {
      w.SharedData(to, job.node);
    } else {
      w.Layer(to, job.node, kGroups[job.group].item);
    }
  });
  // Opens any remaining lists, so all five are always present, and leaves the last open for the
  // closing below.
  advance(kGroupCount - 1);
  j.EndArr();
  j.EndObj();
  j.EndObj();

  // Specs of every document, in document order, at the top level of the database object.
  j.BeginArr("FComparamSpecs");
  for (size_t i = 0; i < m.docs.size(); ++i) {
    m.curDoc = i;
    pugi::xml_node root = m.docs[i]->xml.document_element();
    for (pugi::xml_node c : root.children()) {
      // An ODX 2.2 COMPARAM-SPEC only lists protocol stacks and the subsets
      // they use: its comparams are those of the subsets, written as specs.
      const bool stacksOnly = std::strcmp(c.name(), "COMPARAM-SPEC") == 0 &&
                              c.child("PROT-STACKS") && !c.child("COMPARAMS");
      if (!stacksOnly && (std::strcmp(c.name(), "COMPARAM-SPEC") == 0 ||
                          std::strcmp(c.name(), "COMPARAM-SUBSET") == 0))
        m.ComparamSpec(j, c);
    }
  }
  j.EndArr();
  // Only the first VEHICLE-INFO-SPEC in document order is written.
  bool vis = false;
  for (size_t i = 0; i < m.docs.size() && !vis; ++i) {
    m.curDoc = i;
    if (pugi::xml_node v = m.docs[i]->xml.document_element().child("VEHICLE-INFO-SPEC")) {
      m.VehicleInfoSpec(j, v);
      vis = true;
    }
  }
  m.Flash(j);
  j.EndObj();
  // The final flush catches any write failure, including ones from the destructor-free paths
  // above; errno describes the last failing call, if it set errno.
  if (!j.Flush()) {
    errors_.push_back("cannot write the database JSON: " + std::string(std::strerror(errno)));
    return false;
  }
  // True only when no error was added during this call, warnings aside.
  return errors_.size() == errorsBefore;
}

}  // namespace pdb
