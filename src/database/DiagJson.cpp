#include "database/DiagJson.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

using simdjson::dom::element;
using simdjson::dom::element_type;

// An array whose elements were cut out of the text before parsing: each is
// parsed on its own when the array is iterated.
struct TDBJsonSplit {
  std::vector<const char*> FPath;           // keys from the root to the array
  std::vector<std::string_view> FElements;  // their texts in the whole text
  std::vector<size_t> FLines;               // the line each of them starts on
  mutable bool FRead = false;               // iterated (its text may be gone)
  mutable size_t FParsed = 0;               // elements parsed so far
};

struct TDBJsonDoc {
  simdjson::dom::parser FParser;
  element FRoot;
  std::string_view FWhole;  // the text parsed (for the line of a syntax error)
  size_t FFirstLine = 1;    // the line FWhole starts on
  std::string FSkeleton;    // the text without the split arrays' elements
  std::vector<TDBJsonSplit> FSplits;
  // Key paths, inside each element of FSplits, of arrays whose elements are
  // cut out in turn (only for the whole document: an element's own split
  // arrays are parsed element by element into FPartParser).
  std::vector<std::vector<const char*>> FInner;
  bool FIsElement = false;                    // the document of one split element
  mutable simdjson::dom::parser FPartParser;  // one element of a split array at a time
  const TDBText* FSource = nullptr;           // drops the text of parsed elements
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
    j.FDoc = AParent != nullptr ? AParent->FDoc : nullptr;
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
  // The root of the document of one split element, under its array.
  static TDBJson ElementRoot(element E, const TDBJson* AArray, int64_t AIndex,
                             const TDBJsonDoc& ADoc) {
    TDBJson j = Make(E, AArray, nullptr, AIndex);
    j.FDoc = &ADoc;
    j.FIsRoot = true;
    return j;
  }
  static const TDBJsonDoc* Doc(const TDBJson& J) { return J.FDoc; }
  using field_iterator = simdjson::dom::object::iterator;
  static_assert(sizeof(field_iterator) <= sizeof(TDBJson::FCursor));
  static_assert(std::is_trivially_copyable_v<field_iterator>);

  // The split array this node is: an array reached from the root through
  // exactly the keys of one of the document's split paths.
  static const TDBJsonSplit* Split(const TDBJson& J) {
    if (J.FDoc == nullptr || J.FDoc->FSplits.empty()) return nullptr;
    for (const TDBJsonSplit& s : J.FDoc->FSplits) {
      const TDBJson* n = &J;
      size_t i = s.FPath.size();
      while (i > 0 && n != nullptr && n->FKey != nullptr &&
             std::strcmp(n->FKey, s.FPath[i - 1]) == 0) {
        n = n->FParent;
        --i;
      }
      if (i == 0 && n != nullptr && n->FIsRoot && n->FDoc == J.FDoc) return &s;
    }
    return nullptr;
  }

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
  // As Field without touching the cursor: for nodes that other threads may
  // read at the same time (the ancestors named in an error's path).
  static bool Lookup(const TDBJson& J, const char* AKey, element& AOut) {
    if (J.FKind != 1) return false;
    const simdjson::dom::object obj = El(J).get_object().value_unsafe();
    for (field_iterator it = obj.begin(); it != obj.end(); ++it)
      if (it.key_equals(AKey)) {
        AOut = it.value();
        return AOut.type() != element_type::NULL_VALUE;
      }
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

namespace {

// The error of text that is no JSON.
class TDBJsonSyntaxError : public TDBJsonError {
 public:
  using TDBJsonError::TDBJsonError;
};

// A syntax error of AText, which starts on line AFirstLine of the file (found
// by the slower parser, which reports where).
[[noreturn]] void SyntaxError(simdjson::error_code AError, std::string_view AText,
                              size_t AFirstLine = 1) {
  size_t pos = AText.size();
  try {
    const auto probe = nlohmann::json::parse(AText);
    (void)probe;
  } catch (const nlohmann::json::parse_error& e) {
    pos = e.byte > 0 ? e.byte - 1 : 0;
  } catch (const std::exception&) {
  }
  throw TDBJsonSyntaxError(std::string("JSON syntax error (") + simdjson::error_message(AError) +
                           ") near line " + std::to_string(AFirstLine - 1 + LineOf(AText, pos)));
}

// The end of the object or array that starts at p (just after its closing
// bracket), or null when the text ends first. Only quotes, brackets and
// backslashes matter: they are found 64 bytes at a time as bit masks. Texts
// given to the scanner have TDBJson::kPadding readable bytes after their end,
// so a block may be read past it (those bits are ignored). ALines counts the
// line breaks passed.
const char* SkipNested(const char* p, const char* end, size_t& ALines) {
  static_assert(TDBJson::kPadding >= 64);
  size_t depth = 0;
  bool inString = false;
  // One byte at a time (a block with a backslash, or no SSE2).
  auto scalar = [&](const char* AStop) -> const char* {
    while (p < AStop) {
      const char c = *p++;
      if (c == '\n') ++ALines;
      if (inString) {
        if (c == '\\') {
          if (p < end) ++p;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p;
      }
    }
    return nullptr;
  };
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'), lower = _mm_set1_epi8(0x20),
                newline = _mm_set1_epi8('\n');
  while (p < end) {
    uint64_t q = 0, bs = 0, op = 0, cl = 0, nl = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i folded = _mm_or_si128(x, lower);  // '[' -> '{', ']' -> '}'
      const auto bits = [&](__m128i AHit) {
        return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(AHit))) << (16 * k);
      };
      q |= bits(_mm_cmpeq_epi8(x, quote));
      bs |= bits(_mm_cmpeq_epi8(x, backslash));
      op |= bits(_mm_cmpeq_epi8(folded, open));
      cl |= bits(_mm_cmpeq_epi8(folded, close));
      nl |= bits(_mm_cmpeq_epi8(x, newline));
    }
    const auto avail = static_cast<size_t>(end - p);
    const uint64_t valid = avail >= 64 ? ~uint64_t{0} : (uint64_t{1} << avail) - 1;
    if ((bs & valid) != 0) {
      if (const char* r = scalar(p + std::min<size_t>(avail, 64))) return r;
      continue;
    }
    for (uint64_t all = (q | op | cl) & valid; all != 0; all &= all - 1) {
      const int i = __builtin_ctzll(all);
      const uint64_t bit = uint64_t{1} << i;
      if ((q & bit) != 0) {
        inString = !inString;
      } else if (!inString) {
        if ((op & bit) != 0) {
          ++depth;
        } else if (--depth == 0) {
          if (nl != 0) ALines += static_cast<size_t>(__builtin_popcountll(nl & (bit - 1)));
          return p + i + 1;
        }
      }
    }
    if (nl != 0) ALines += static_cast<size_t>(__builtin_popcountll(nl & valid));
    p += std::min<size_t>(avail, 64);
  }
  return nullptr;
#else
  return scalar(end);
#endif
}

// Finds the structure of a JSON text without building anything: the texts of
// the elements of the arrays at given key paths. It only follows nesting and
// strings; whatever it accepts is checked again by the parser.
class TJsonScan {
 public:
  // AText starts on line AFirstLine.
  TJsonScan(std::string_view AText, size_t AFirstLine) : FText(AText), FLine(AFirstLine) {}

  // One pass over the text: for every key path of APaths that leads through
  // objects to an array, AFound(path index, element texts, the lines they
  // start on, content from, to).
  template <typename F>
  void Collect(const std::vector<std::vector<const char*>>& APaths, F&& AFound) {
    std::vector<size_t> all(APaths.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    FPos = 0;
    Object(APaths, all, 0, AFound);
  }

 private:
  template <typename F>
  bool Object(const std::vector<std::vector<const char*>>& APaths, const std::vector<size_t>& AOpen,
              size_t ADepth, F& AFound) {
    Ws();
    if (!At('{')) return Value();
    ++FPos;
    Ws();
    if (At('}')) {
      ++FPos;
      return true;
    }
    for (;;) {
      Ws();
      std::string_view key;
      if (!String(&key)) return false;
      Ws();
      if (!At(':')) return false;
      ++FPos;
      std::vector<size_t> deeper;
      bool ends = false;
      size_t endIndex = 0;
      for (size_t i : AOpen) {
        if (APaths[i].size() <= ADepth || key != APaths[i][ADepth]) continue;
        if (APaths[i].size() == ADepth + 1) {
          ends = true;
          endIndex = i;
        } else {
          deeper.push_back(i);
        }
      }
      bool ok = true;
      if (ends) {
        std::vector<std::string_view> elements;
        std::vector<size_t> lines;
        size_t from = 0, to = 0;
        const size_t start = FPos, startLine = FLine;
        if (Elements(elements, lines, from, to)) {
          AFound(endIndex, std::move(elements), std::move(lines), from, to);
        } else {
          FPos = start;
          FLine = startLine;
          ok = Value();
        }
      } else if (!deeper.empty()) {
        ok = Object(APaths, deeper, ADepth + 1, AFound);
      } else {
        ok = Value();
      }
      if (!ok) return false;
      Ws();
      if (At('}')) {
        ++FPos;
        return true;
      }
      if (!At(',')) return false;
      ++FPos;
    }
  }

  // The texts of the elements of the array at the current position and the
  // span of its content (between the brackets); the position ends after it.
  bool Elements(std::vector<std::string_view>& AOut, std::vector<size_t>& ALines, size_t& AFrom,
                size_t& ATo) {
    Ws();
    if (!At('[')) return false;
    ++FPos;
    AFrom = FPos;
    Ws();
    if (At(']')) {
      ATo = FPos++;
      return true;
    }
    for (;;) {
      Ws();
      const size_t start = FPos;
      ALines.push_back(FLine);
      if (!Value()) return false;
      AOut.push_back(FText.substr(start, FPos - start));
      Ws();
      if (At(',')) {
        ++FPos;
        continue;
      }
      if (!At(']')) return false;
      ATo = FPos++;
      return true;
    }
  }

  bool At(char c) const { return FPos < FText.size() && FText[FPos] == c; }
  void Ws() {
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\n' ||
                                   FText[FPos] == '\r' || FText[FPos] == '\t')) {
      if (FText[FPos] == '\n') ++FLine;
      ++FPos;
    }
  }
  bool String(std::string_view* AOut) {
    if (!At('"')) return false;
    const size_t start = ++FPos;
    while (FPos < FText.size()) {
      const char c = FText[FPos];
      if (c == '"') {
        if (AOut != nullptr) *AOut = FText.substr(start, FPos - start);
        ++FPos;
        return true;
      }
      if (c == '\n') ++FLine;  // not valid JSON; the parser says so
      FPos += c == '\\' && FText.size() - FPos > 1 ? 2 : 1;
    }
    return false;
  }
  bool Value() {
    Ws();
    if (FPos >= FText.size()) return false;
    const char first = FText[FPos];
    if (first == '"') return String(nullptr);
    if (first == '{' || first == '[') {
      const char* after = SkipNested(FText.data() + FPos, FText.data() + FText.size(), FLine);
      if (after == nullptr) return false;
      FPos = static_cast<size_t>(after - FText.data());
      return true;
    }
    while (FPos < FText.size() && std::strchr(",}] \n\r\t", FText[FPos]) == nullptr) ++FPos;
    return true;
  }
  std::string_view FText;
  size_t FPos = 0;
  size_t FLine = 1;
};

}  // namespace

// ---------------------------------------------------------------------------
// TDBText

TDBText::TDBText(TDBText&& AOther) noexcept {
  *this = std::move(AOther);
}

TDBText& TDBText::operator=(TDBText&& AOther) noexcept {
  if (this == &AOther) return *this;
  Clear();
  FCopy = std::move(AOther.FCopy);
  FMap = AOther.FMap;
  FMapSize = AOther.FMapSize;
  FSize = AOther.FSize;
  FData = FMap != nullptr ? static_cast<const char*>(FMap) : FCopy.data();
  AOther.FMap = nullptr;
  AOther.FMapSize = 0;
  AOther.Clear();
  return *this;
}

TDBText::~TDBText() {
  Clear();
}

void TDBText::Clear() {
  if (FMap != nullptr) munmap(FMap, FMapSize);
  FMap = nullptr;
  FMapSize = 0;
  std::string().swap(FCopy);
  FData = "";
  FSize = 0;
}

bool TDBText::Load(const std::string& APath, uint64_t AMax, std::string& AError) {
  Clear();
  const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    AError = APath + ": cannot open the file";
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    AError = APath + ": cannot open the file";
    return false;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > AMax) {
    close(fd);
    AError = APath + ": the file is larger than " + std::to_string(AMax >> 20) + " MiB";
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Pages of its own (so that parsed parts can be handed back), with zero
  // bytes after the text for the padding; plain memory where that fails.
  const size_t total = (size + TDBJson::kPadding + page - 1) / page * page;
  void* area = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char* into = nullptr;
  if (area != MAP_FAILED) {
    FMap = area;
    FMapSize = total;
    into = static_cast<char*>(area);
  } else {
    FCopy.assign(size + TDBJson::kPadding, '\0');
    into = FCopy.data();
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, into + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      Clear();
      AError = APath + ": read error";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  FData = into;
  FSize = size;
  return true;
}

void TDBText::Drop(std::string_view APart) const {
  if (FMap == nullptr || APart.empty()) return;
  const auto base = reinterpret_cast<uintptr_t>(FMap);
  const auto from = reinterpret_cast<uintptr_t>(APart.data());
  const uintptr_t to = from + APart.size();
  if (from < base || to > base + FSize) return;
  // Whole pages inside the part only: its neighbours may still be needed.
  // The pages read as zeros afterwards.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (from + page - 1) / page * page, last = to / page * page;
  if (last > first)
    madvise(reinterpret_cast<void*>(first), static_cast<size_t>(last - first), MADV_DONTNEED);
}

// ---------------------------------------------------------------------------
// TDBJson

TDBJsonDocPtr TDBJson::Parse(std::string_view AText) {
  // The parser needs SIMDJSON_PADDING readable bytes after the text.
  const simdjson::padded_string padded(AText);
  return ParsePadded(std::string_view(padded.data(), padded.size()));
}

namespace {

// Parses AText (which starts on line ADoc.FFirstLine) into ADoc with the
// elements of the arrays at the key paths ASplit cut out: the rest is parsed
// now, each element when its array is read. ADoc may have held another text
// before (its memory is reused).
void Build(TDBJsonDoc& ADoc, std::string_view AText,
           const std::vector<std::vector<const char*>>& ASplit) {
  ADoc.FWhole = AText;
  ADoc.FSplits.clear();
  ADoc.FSkeleton.clear();
  struct TCut {
    size_t FFrom, FTo;
  };
  std::vector<TCut> cuts;
  if (!ASplit.empty()) {
    TJsonScan(AText, ADoc.FFirstLine)
        .Collect(ASplit, [&](size_t APath, std::vector<std::string_view>&& AElements,
                             std::vector<size_t>&& ALines, size_t AFrom, size_t ATo) {
          ADoc.FSplits.push_back({ASplit[APath], std::move(AElements), std::move(ALines)});
          cuts.push_back({AFrom, ATo});
        });
  }
  std::string_view text = AText;
  if (!cuts.empty()) {
    std::sort(cuts.begin(), cuts.end(),
              [](const TCut& a, const TCut& b) { return a.FFrom < b.FFrom; });
    // The scanner found them in one forward pass: they do not overlap.
    size_t at = 0, cut = 0;
    for (const TCut& c : cuts) cut += c.FTo - c.FFrom;
    ADoc.FSkeleton.reserve(AText.size() - cut + TDBJson::kPadding);
    for (const TCut& c : cuts) {
      ADoc.FSkeleton.append(AText.substr(at, c.FFrom - at));
      at = c.FTo;
    }
    ADoc.FSkeleton.append(AText.substr(at));
    const size_t size = ADoc.FSkeleton.size();
    ADoc.FSkeleton.append(TDBJson::kPadding, '\0');
    text = std::string_view(ADoc.FSkeleton.data(), size);
  }
  auto r = ADoc.FParser.parse(text.data(), text.size(), false);
  if (r.error()) SyntaxError(r.error(), AText, ADoc.FFirstLine);
  ADoc.FRoot = r.value_unsafe();
}

}  // namespace

TDBJsonDocPtr TDBJson::ParsePadded(std::string_view AText,
                                   const std::vector<std::vector<const char*>>& ASplit,
                                   const TDBText* ASource,
                                   const std::vector<std::vector<const char*>>& AInner) {
  static_assert(simdjson::SIMDJSON_PADDING <= kPadding);
  TDBJsonDocPtr doc(new TDBJsonDoc);
  doc->FSource = ASource;
  doc->FInner = AInner;
  Build(*doc, AText, ASplit);
  return doc;
}

TDBJson TDBJson::Root(const TDBJsonDoc& ADoc) {
  TDBJson j = TDBJsonAccess::Make(ADoc.FRoot, nullptr, nullptr, -1);
  j.FDoc = &ADoc;
  j.FIsRoot = true;
  return j;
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
  if (const TDBJsonSplit* split = TDBJsonAccess::Split(*this)) return split->FElements.size();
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

namespace {

// Text of parsed elements handed back at once.
constexpr ptrdiff_t kDropRun = ptrdiff_t{1} << 20;

void CheckObject(const TDBJson& AElement, element AValue, bool ANeedObject) {
  if (ANeedObject && AValue.type() != element_type::OBJECT)
    AElement.Fail(std::string("element is ") + TypeName(AValue.type()) + ", expected an object");
}

// Reads element AIndex of ASplit, a split array of a whole document, into
// AReader (the document of one element at a time, its memory reused), and
// calls AFn with it. The arrays of the element at the document's inner key
// paths are cut out in turn; its text is handed back once it is read.
void ReadSplitElement(const TDBJson& AArray, size_t AArrayIndex, const TDBJsonSplit& ASplit,
                      size_t AIndex, TDBJsonDoc& AReader, bool ANeedObject, TDBJson::TElementFn AFn,
                      void* ACtx) {
  const TDBJsonDoc& doc = *TDBJsonAccess::Doc(AArray);
  const std::string_view text = ASplit.FElements[AIndex];
  AReader.FSource = doc.FSource;
  AReader.FFirstLine = ASplit.FLines[AIndex];
  Build(AReader, text, doc.FInner);
  // Without split arrays of its own the element's text is not read again.
  const bool textNeeded = !AReader.FSplits.empty();
  if (doc.FSource != nullptr && !textNeeded) doc.FSource->Drop(text);
  const TDBJson j =
      TDBJsonAccess::ElementRoot(AReader.FRoot, &AArray, static_cast<int64_t>(AIndex), AReader);
  try {
    CheckObject(j, AReader.FRoot, ANeedObject);
    AFn(ACtx, AArrayIndex, AIndex, j);
  } catch (const TDBJsonSyntaxError&) {
    throw;
  } catch (const TDBJsonError&) {
    // Parsed whole, the element would have shown a syntax error anywhere in
    // it first: its elements not parsed yet are checked for one.
    for (const TDBJsonSplit& inner : AReader.FSplits)
      for (size_t i = inner.FParsed; i < inner.FElements.size(); ++i) {
        const std::string_view t = inner.FElements[i];
        auto r = AReader.FPartParser.parse(t.data(), t.size(), false);
        if (r.error()) SyntaxError(r.error(), t, inner.FLines[i]);
      }
    throw;
  }
  if (doc.FSource != nullptr && textNeeded) doc.FSource->Drop(text);
}

}  // namespace

void TDBJson::Iterate(void (*AFn)(void*, const TDBJson&), void* ACtx, bool ANeedObject) const {
  if (FKind != 2) return;
  if (const TDBJsonSplit* split = TDBJsonAccess::Split(*this)) {
    const TDBJsonDoc& doc = *FDoc;
    if (!doc.FIsElement) {
      // An array of the whole document: its elements are documents of their own.
      struct TCall {
        void (*FFn)(void*, const TDBJson&);
        void* FCtx;
      } call{AFn, ACtx};
      EachParallel(
          {*this}, 1,
          [](void* ACall, size_t, size_t, const TDBJson& AElement) {
            const auto* c = static_cast<const TCall*>(ACall);
            c->FFn(c->FCtx, AElement);
          },
          &call, ANeedObject);
      return;
    }
    // An array of one element's document: each of its elements is parsed
    // into the same parser (its memory is reused) and read before the next
    // one replaces it. Their texts are handed back in runs of consecutive
    // elements (only separators lie between them): one call to the system
    // per megabyte rather than per element.
    if (split->FRead && doc.FSource != nullptr) Fail("the array was read before");
    split->FRead = true;
    const char* runFrom = nullptr;
    const auto dropRun = [&](const char* ATo) {
      if (runFrom != nullptr) doc.FSource->Drop({runFrom, static_cast<size_t>(ATo - runFrom)});
      runFrom = nullptr;
    };
    for (size_t i = 0; i < split->FElements.size(); ++i) {
      const std::string_view text = split->FElements[i];
      auto r = doc.FPartParser.parse(text.data(), text.size(), false);
      if (r.error()) SyntaxError(r.error(), text, split->FLines[i]);
      split->FParsed = i + 1;
      if (doc.FSource != nullptr) {
        if (runFrom == nullptr) runFrom = text.data();
        const char* end = text.data() + text.size();
        if (end - runFrom >= kDropRun || i + 1 == split->FElements.size()) dropRun(end);
      }
      const element e = r.value_unsafe();
      TDBJson j = TDBJsonAccess::Make(e, this, nullptr, static_cast<int64_t>(i));
      j.FDoc = nullptr;  // an element holds no split arrays
      CheckObject(j, e, ANeedObject);
      AFn(ACtx, j);
    }
    return;
  }
  simdjson::dom::array arr;
  if (TDBJsonAccess::El(*this).get_array().get(arr)) return;
  int64_t index = 0;
  for (element e : arr) {
    const TDBJson j = TDBJsonAccess::Make(e, this, nullptr, index++);
    CheckObject(j, e, ANeedObject);
    AFn(ACtx, j);
  }
}

void TDBJson::EachParallel(const std::vector<TDBJson>& AArrays, unsigned AThreads, TElementFn AFn,
                           void* ACtx, bool ANeedObject) {
  // Every element is one job, numbered in the order of reading.
  struct TJob {
    size_t FArray, FIndex;
  };
  struct TList {
    const TDBJsonSplit* FSplit = nullptr;
    std::vector<element> FPlain;  // the elements of an array that is not split
  };
  std::vector<TList> lists(AArrays.size());
  std::vector<TJob> jobs;
  for (size_t a = 0; a < AArrays.size(); ++a) {
    const TDBJson& arr = AArrays[a];
    if (arr.FKind != 2) continue;
    if (const TDBJsonSplit* split = TDBJsonAccess::Split(arr)) {
      if (split->FRead && arr.FDoc->FSource != nullptr) arr.Fail("the array was read before");
      split->FRead = true;
      lists[a].FSplit = split;
      for (size_t i = 0; i < split->FElements.size(); ++i) jobs.push_back({a, i});
    } else {
      simdjson::dom::array elements;
      if (TDBJsonAccess::El(arr).get_array().get(elements)) continue;
      for (element e : elements) {
        jobs.push_back({a, lists[a].FPlain.size()});
        lists[a].FPlain.push_back(e);
      }
    }
  }
  // Jobs are taken in order; after a failure only the jobs before it still
  // run, so that the error reported is that of the first failing element
  // whatever the threads' timing.
  std::atomic<size_t> next{0}, failed{SIZE_MAX};
  std::vector<std::exception_ptr> errors(jobs.size());
  auto work = [&] {
    TDBJsonDoc reader;  // this thread's parsers
    reader.FIsElement = true;
    for (;;) {
      const size_t k = next.fetch_add(1);
      if (k >= jobs.size() || k > failed.load()) return;
      const TJob job = jobs[k];
      try {
        const TDBJson& arr = AArrays[job.FArray];
        const TList& list = lists[job.FArray];
        if (list.FSplit != nullptr) {
          ReadSplitElement(arr, job.FArray, *list.FSplit, job.FIndex, reader, ANeedObject, AFn,
                           ACtx);
        } else {
          const element e = list.FPlain[job.FIndex];
          const TDBJson j = TDBJsonAccess::Make(e, &arr, nullptr, static_cast<int64_t>(job.FIndex));
          CheckObject(j, e, ANeedObject);
          AFn(ACtx, job.FArray, job.FIndex, j);
        }
      } catch (...) {
        errors[k] = std::current_exception();
        size_t first = failed.load();
        while (k < first && !failed.compare_exchange_weak(first, k)) {
        }
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t threads = std::min<size_t>(std::max(AThreads, 1u), jobs.size());
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running share the work
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (failed.load() != SIZE_MAX) std::rethrow_exception(errors[failed.load()]);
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
      if ((TDBJsonAccess::Lookup(*n, "FID", e) && !e.get_string().get(name) && !name.empty()) ||
          (TDBJsonAccess::Lookup(*n, "FShortName", e) && !e.get_string().get(name)))
        out += " (" + std::string(name) + ")";
    }
  }
  return out.empty() ? "<root>" : out;
}

void TDBJson::Fail(const std::string& ACause) const {
  throw TDBJsonError(Path() + ": " + ACause);
}
