// Typed reading of the database JSON. A TDBJson is one object or array of a
// parsed document; the readers below fill record fields from its keys: a
// missing key leaves the zero value, a key of the wrong type throws
// TDBJsonError whose text names the path of objects down to the key (with
// each object's FID or short name), so a broken file is reported exactly.
// The exception never leaves the database loader (TOdx::LoadJson).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class TDBJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDBJsonDoc;  // the parsed document (hides the JSON library)
struct TDBJsonDocDelete {
  void operator()(TDBJsonDoc* ADoc) const;
};
using TDBJsonDocPtr = std::unique_ptr<TDBJsonDoc, TDBJsonDocDelete>;

// The text of a database file, followed by at least TDBJson::kPadding
// readable bytes, in pages of its own: parts already parsed can be handed
// back to the system (they read as zeros afterwards).
class TDBText {
 public:
  TDBText() = default;
  TDBText(TDBText&& AOther) noexcept;
  TDBText& operator=(TDBText&& AOther) noexcept;
  ~TDBText();

  // False with AError naming the file when it cannot be read or is larger
  // than AMax bytes.
  bool Load(const std::string& APath, uint64_t AMax, std::string& AError);
  std::string_view View() const { return {FData, FSize}; }
  // APart (inside View()) is not needed for now.
  void Drop(std::string_view APart) const;
  void Clear();

 private:
  const char* FData = "";
  size_t FSize = 0;
  void* FMap = nullptr;  // the mapping, when mapped
  size_t FMapSize = 0;
  std::string FCopy;  // the text, when read
};

class TDBJson {
 public:
  // Bytes that must be readable after a text given to ParsePadded.
  static constexpr size_t kPadding = 64;
  // Parses AText; throws TDBJsonError with the cause and line on a syntax error.
  static TDBJsonDocPtr Parse(std::string_view AText);
  // As Parse without copying the text: kPadding bytes after its end must be
  // readable (their content does not matter), and the text must outlive the
  // document. The arrays at the key paths of ASplit are not parsed with the
  // rest: each of their elements is parsed when the array is iterated and
  // dropped after it, so the parsed form of only one element exists at a time
  // (their elements are meant to be read by iterating, not with At).
  // With ASource (the text AText lies in), text already parsed is dropped
  // from memory as the parsing goes on: the text is then read only once (a
  // split array can be iterated once).
  // AInner: key paths, inside each element of the split arrays, of arrays
  // whose elements are cut out in turn and parsed one at a time, so that the
  // parsed form of a large element never exists whole either.
  static TDBJsonDocPtr ParsePadded(std::string_view AText,
                                   const std::vector<std::vector<const char*>>& ASplit = {},
                                   const TDBText* ASource = nullptr,
                                   const std::vector<std::vector<const char*>>& AInner = {});
  static TDBJson Root(const TDBJsonDoc& ADoc);

  bool IsNull() const { return FKind == 0; }
  bool IsObject() const { return FKind == 1; }
  bool IsArray() const { return FKind == 2; }
  bool Has(const char* AKey) const;

  // Scalars of an object. Missing -> zero value; JSON null counts as missing.
  void Str(const char* AKey, std::string& AOut) const;
  void Bool(const char* AKey, bool& AOut) const;
  void I32(const char* AKey, int32_t& AOut) const;
  void U32(const char* AKey, uint32_t& AOut) const;
  void U64(const char* AKey, uint64_t& AOut) const;
  void Dbl(const char* AKey, double& AOut) const;
  // An enumeration stored as its ordinal.
  template <typename E>
  void Enum(const char* AKey, E& AOut) const {
    int32_t v = 0;
    I32(AKey, v);
    AOut = static_cast<E>(v);
  }

  // Child object / array under AKey; a null TDBJson when missing.
  TDBJson Obj(const char* AKey) const;
  TDBJson Arr(const char* AKey) const;
  // Elements of an array (objects expected unless ANeedObject is false).
  size_t Size() const;
  TDBJson At(size_t AIndex, bool ANeedObject = true) const;
  // The element itself as a string (arrays of strings).
  std::string AsString() const;

  // Calls AFn(element) for every element of the array under AKey, in order
  // (objects unless ANeedObject is false).
  template <typename F>
  void ForEach(const char* AKey, F&& AFn, bool ANeedObject = true) const {
    Arr(AKey).Each(AFn, ANeedObject);
  }
  // Calls AFn(element) for every element of this array.
  template <typename F>
  void Each(F&& AFn, bool ANeedObject = true) const {
    Iterate(
        [](void* ACtx, const TDBJson& AElement) {
          (*static_cast<std::remove_reference_t<F>*>(ACtx))(AElement);
        },
        &AFn, ANeedObject);
  }
  void Iterate(void (*AFn)(void*, const TDBJson&), void* ACtx, bool ANeedObject) const;

  // Calls AFn(ACtx, array, index, element) for every element of the arrays
  // AArrays (array nodes; others are skipped), on up to AThreads threads at
  // once: AFn is called for different elements at the same time and must only
  // touch what belongs to its element. The elements of split arrays are
  // parsed by the thread that reads them. When calls fail, the exception of
  // the first failing element (arrays in order, then their elements) is
  // thrown once every thread has stopped: the error that reading them in
  // order gives.
  using TElementFn = void (*)(void* ACtx, size_t AArray, size_t AIndex, const TDBJson& AElement);
  static void EachParallel(const std::vector<TDBJson>& AArrays, unsigned AThreads, TElementFn AFn,
                           void* ACtx, bool ANeedObject = true);
  template <typename F>
  static void ForEachParallel(const std::vector<TDBJson>& AArrays, unsigned AThreads, F&& AFn) {
    EachParallel(
        AArrays, AThreads,
        [](void* ACtx, size_t AArray, size_t AIndex, const TDBJson& AElement) {
          (*static_cast<std::remove_reference_t<F>*>(ACtx))(AArray, AIndex, AElement);
        },
        &AFn);
  }

  // Path of this node, for messages: FDiagLayerContainer.FBaseVariants...
  std::string Path() const;
  [[noreturn]] void Fail(const std::string& ACause) const;

 private:
  friend struct TDBJsonAccess;
  uint8_t FKind = 0;                 // 0 null, 1 object, 2 array, 3 other
  const TDBJsonDoc* FDoc = nullptr;  // the document (for its split arrays)
  uint64_t FRaw[2] = {0, 0};         // the library's element (trivially copyable)
  // Where the last key lookup of an object ended: keys are mostly read in the
  // order they are written, so the next lookup starts there.
  mutable uint64_t FCursor[2] = {0, 0};
  mutable bool FHasCursor = false;
  bool FIsRoot = false;  // the root of its document (the whole text or one split element)
  const TDBJson* FParent = nullptr;
  const char* FKey = nullptr;
  int64_t FIndex = -1;
};
