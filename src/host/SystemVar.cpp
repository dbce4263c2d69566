/*
 * Holds typed system variables whose description and value are guarded by one mutex. Value setters
 * report each accepted change to an attached sink, and they call it only after that mutex is
 * released. ValueText turns the value into text, using an optional printf display format. The
 * format is parsed and restricted to one numeric conversion before it reaches snprintf.
 * SetValueText parses text back into the value. It checks the limits taken under the lock and then
 * goes through the same typed setters, so a parsed change notifies the sink like any direct write.
 */
#include "host/SystemVar.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "host/TextNumbers.h"

namespace {

// A display format holds literal text and exactly one conversion of the form
// %[-+ #0][width][.precision]conv; conv is d, i, u, x, X or o for integers and
// f, e, E, g or G for doubles. Anything else is refused, so a format typed by a
// user can never read beyond its one argument.
struct TParsedFormat {
  std::string prefix;  // literal text before the conversion
  std::string flags;   // flags, width and precision (no '%', no conversion letter)
  std::string suffix;  // literal text after the conversion
  // The conversion letter, checked against the allowed set before the format is accepted.
  char conv = 0;
};

// Walks the text once, sending ordinary characters to prefix or suffix. At the first lone '%' it
// reads flags, width, precision and the letter. For example, "0x%.2x" gives prefix "0x", flags
// ".2", conv 'x' and an empty suffix.
std::optional<TParsedFormat> ParseDisplayFormat(const std::string& AFormat) {
  TParsedFormat f;
  size_t i = 0;
  bool found = false;
  // After the conversion the pointer moves to suffix, so literal text that follows lands there.
  std::string* literal = &f.prefix;
  while (i < AFormat.size()) {
    const char c = AFormat[i];
    if (c != '%') {
      literal->push_back(c);
      ++i;
      continue;
    }
    // "%%" is kept doubled, so snprintf later prints a single '%'.
    if (i + 1 < AFormat.size() && AFormat[i + 1] == '%') {
      literal->append("%%");
      i += 2;
      continue;
    }
    // A second conversion refuses the whole format, so snprintf never gets a format that needs two
    // arguments.
    if (found) return std::nullopt;
    ++i;
    while (i < AFormat.size() && std::string("-+ #0").find(AFormat[i]) != std::string::npos) {
      f.flags.push_back(AFormat[i++]);
    }
    size_t digits = 0;
    while (i < AFormat.size() && std::isdigit(static_cast<unsigned char>(AFormat[i])) != 0) {
      f.flags.push_back(AFormat[i++]);
      // The width may have at most two digits, so "%123d" is refused. Precision gets the same cap
      // below, which bounds the length of the formatted element.
      if (++digits > 2) return std::nullopt;
    }
    if (i < AFormat.size() && AFormat[i] == '.') {
      f.flags.push_back(AFormat[i++]);
      digits = 0;
      while (i < AFormat.size() && std::isdigit(static_cast<unsigned char>(AFormat[i])) != 0) {
        f.flags.push_back(AFormat[i++]);
        if (++digits > 2) return std::nullopt;
      }
    }
    // A format that ends inside a conversion, such as "abc%5", is refused.
    if (i >= AFormat.size()) return std::nullopt;
    f.conv = AFormat[i++];
    if (std::string("diuxXofeEgG").find(f.conv) == std::string::npos) return std::nullopt;
    found = true;
    literal = &f.suffix;
  }
  // Text without any conversion is refused, and so is an empty format. Callers then fall back to
  // the plain form.
  if (!found) return std::nullopt;
  return f;
}

bool IsIntegerConv(char AConv) {
  return std::string("diuxXo").find(AConv) != std::string::npos;
}

// One element in the display format when it fits the element's kind, else in
// the plain form.
std::string FormatSigned(int64_t AValue, const std::string& AFormat) {
  if (auto f = ParseDisplayFormat(AFormat); f && IsIntegerConv(f->conv)) {
    // "ll" is added because the value is passed as long long. For example, "%4d" becomes "%4lld",
    // and 7 prints as "   7".
    const std::string fmt = f->prefix + "%" + f->flags + "ll" + f->conv + f->suffix;
    char buf[128];
    // Output longer than 127 characters is cut off by snprintf.
    std::snprintf(buf, sizeof(buf), fmt.c_str(), static_cast<long long>(AValue));
    return buf;
  }
  return std::to_string(AValue);
}

std::string FormatUnsigned(uint64_t AValue, const std::string& AFormat) {
  if (auto f = ParseDisplayFormat(AFormat); f && IsIntegerConv(f->conv)) {
    const std::string fmt = f->prefix + "%" + f->flags + "ll" + f->conv + f->suffix;
    char buf[128];
    std::snprintf(buf, sizeof(buf), fmt.c_str(), static_cast<unsigned long long>(AValue));
    return buf;
  }
  return std::to_string(AValue);
}

std::string FormatDouble(double AValue, const std::string& AFormat) {
  if (auto f = ParseDisplayFormat(AFormat); f && !IsIntegerConv(f->conv)) {
    // No length modifier is needed because a double is passed directly.
    const std::string fmt = f->prefix + "%" + f->flags + f->conv + f->suffix;
    char buf[512];
    std::snprintf(buf, sizeof(buf), fmt.c_str(), AValue);
    return buf;
  }
  // An integer conversion on a double, or no usable format, falls back to the host's plain real
  // text.
  return RealText(AValue);
}

template <typename T, typename F>
std::string JoinElements(const std::vector<T>& AItems, F&& AFormat) {
  // Elements are joined by a bare "," with no blank, and an empty vector gives "".
  std::string out;
  for (size_t i = 0; i < AItems.size(); ++i) {
    if (i > 0) out += ",";
    out += AFormat(AItems[i]);
  }
  return out;
}

// Integer text of a type's range: decimal with optional sign, or hexadecimal
// with "0x" / "$".
template <typename T>
bool ParseInteger(const std::string& AText, T* AOut) {
  bool negative = false;
  uint64_t magnitude = 0;
  // ParseWholeNumber splits the text into a sign and a magnitude. The range check for T follows
  // here.
  if (!ParseWholeNumber(AText, negative, magnitude)) return false;
  if constexpr (std::is_signed_v<T>) {
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return false;
    *AOut = negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
  } else {
    // "-0" is accepted for unsigned types, while any other negative value is refused.
    if (negative && magnitude != 0) return false;
    if (magnitude > std::numeric_limits<T>::max()) return false;
    *AOut = static_cast<T>(magnitude);
  }
  return true;
}

bool ParseDouble(const std::string& AText, double* AOut) {
  return ParseRealText(AText, *AOut);
}

// Commas, semicolons, blanks and tabs all separate elements, and runs of them yield no empty
// items. For example, "1, 2;;3" gives {"1","2","3"}.
std::vector<std::string> SplitElements(const std::string& AText) {
  std::vector<std::string> items;
  std::string cur;
  for (char c : AText) {
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      if (!cur.empty()) items.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) items.push_back(cur);
  return items;
}

}  // namespace

std::string SystemVarTypeName(int32_t AType) {
  static const char* const kNames[] = {"Int32",       "UInt32",     "Int64",      "UInt64",
                                       "UInt8Array",  "Int32Array", "Int64Array", "Double",
                                       "DoubleArray", "String",     "Unknown"};
  // Codes 0 to 10 index the table, so 10 gives "Unknown" and anything outside that range gives
  // "svtUnknown".
  if (AType < 0 || AType > 10) return "svtUnknown";
  return kNames[AType];
}

// Only the category is barred from '.' and ' ', since the complete name splits at its first point.
// The name may contain both.
bool IsValidSystemVarName(const std::string& ACategory, const std::string& AName) {
  if (ACategory.empty() || AName.empty()) return false;
  for (unsigned char c : ACategory) {
    if (c < 0x20 || c == 0x7F || c == '.' || c == ' ') return false;
  }
  for (unsigned char c : AName) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The constructor is private, so every variable is made through Create and owned by a shared_ptr.
// Notify's shared_from_this depends on that.
TSystemVar::TSystemVar(std::string AName, std::string ACategory, TLIBSystemVarType AType)
    : FName(std::move(AName)), FCategory(std::move(ACategory)), FType(AType) {}

std::shared_ptr<TSystemVar> TSystemVar::Create(const std::string& AName,
                                               const std::string& ACategory,
                                               TLIBSystemVarType AType) {
  return std::shared_ptr<TSystemVar>(new TSystemVar(AName, ACategory, AType));
}

std::shared_ptr<TSystemVar> TSystemVar::Duplicate() const {
  // The copy is made before the source's lock is taken. Its fields are written without its own
  // lock because no one else holds it yet. FSink is not copied, so changes to the copy notify no
  // one.
  auto copy = Create(FName, FCategory, FType);
  std::lock_guard<std::mutex> g(FLock);
  copy->FComment = FComment;
  copy->FOwner = FOwner;
  copy->FReadOnly = FReadOnly;
  copy->FMin = FMin;
  copy->FMax = FMax;
  copy->FDisplayFormat = FDisplayFormat;
  copy->FValueInt = FValueInt;
  copy->FValueUInt = FValueUInt;
  copy->FValueDouble = FValueDouble;
  copy->FValueUInt8Array = FValueUInt8Array;
  copy->FValueInt32Array = FValueInt32Array;
  copy->FValueInt64Array = FValueInt64Array;
  copy->FValueDoubleArray = FValueDoubleArray;
  copy->FValueString = FValueString;
  return copy;
}

// Each getter returns a copy of the field taken under FLock.
#define SYSVAR_GET(Type, Field)         \
  std::lock_guard<std::mutex> g(FLock); \
  return Field;

std::string TSystemVar::Comment() const {
    SYSVAR_GET(std::string, FComment)} std::string TSystemVar::Owner() const {
  SYSVAR_GET(std::string, FOwner)
}
bool TSystemVar::IsReadOnly() const {
  SYSVAR_GET(bool, FReadOnly)
}
double TSystemVar::MinValue() const {
  SYSVAR_GET(double, FMin)
}
double TSystemVar::MaxValue() const {
    SYSVAR_GET(double, FMax)} std::string TSystemVar::DisplayFormat() const {
    SYSVAR_GET(std::string, FDisplayFormat)} int64_t TSystemVar::GetInt() const {
    SYSVAR_GET(int64_t, FValueInt)} uint64_t TSystemVar::GetUInt() const {
  SYSVAR_GET(uint64_t, FValueUInt)
}
double TSystemVar::GetDouble() const {
    SYSVAR_GET(double, FValueDouble)} std::vector<uint8_t> TSystemVar::GetUInt8Array() const {
    SYSVAR_GET(_, FValueUInt8Array)} std::vector<int32_t> TSystemVar::GetInt32Array() const {
    SYSVAR_GET(_, FValueInt32Array)} std::vector<int64_t> TSystemVar::GetInt64Array() const {
    SYSVAR_GET(_, FValueInt64Array)} std::vector<double> TSystemVar::GetDoubleArray() const {
    SYSVAR_GET(_, FValueDoubleArray)} std::string TSystemVar::GetString() const {
  SYSVAR_GET(_, FValueString)
}
#undef SYSVAR_GET

// Description setters do not call Notify; only value changes reach the sink.
void TSystemVar::SetComment(const std::string& AText) {
  std::lock_guard<std::mutex> g(FLock);
  FComment = AText;
}

void TSystemVar::SetOwner(const std::string& AText) {
  std::lock_guard<std::mutex> g(FLock);
  FOwner = AText;
}

void TSystemVar::SetReadOnly(bool AOn) {
  std::lock_guard<std::mutex> g(FLock);
  FReadOnly = AOn;
}

// The limits are not checked against each other here. SetValueText applies them only when AMin <
// AMax.
void TSystemVar::SetLimits(double AMin, double AMax) {
  std::lock_guard<std::mutex> g(FLock);
  FMin = AMin;
  FMax = AMax;
}

void TSystemVar::SetDisplayFormat(const std::string& AFormat) {
  std::lock_guard<std::mutex> g(FLock);
  FDisplayFormat = AFormat;
}

template <typename F>
bool TSystemVar::Change(bool AMatches, F&& AApply) {
  // A type mismatch returns before locking, so nothing changes and the sink is not called.
  if (!AMatches) return false;
  {
    std::lock_guard<std::mutex> g(FLock);
    AApply();
  }
  // Notify runs after FLock is released, keeping the rule that FSinkLock is never taken while
  // FLock is held.
  Notify();
  return true;
}

void TSystemVar::Notify() {
  std::lock_guard<std::mutex> g(FSinkLock);
  // The sink is called with FSinkLock held, so DetachSink waits for a call in progress to finish.
  if (FSink != nullptr) FSink->VarChanged(shared_from_this());
}

bool TSystemVar::SetInt(int64_t AValue) {
  return Change(FType == svtInt32 || FType == svtInt64,
                [&] { FValueInt = FType == svtInt32 ? static_cast<int32_t>(AValue) : AValue; });
}

bool TSystemVar::SetUInt(uint64_t AValue) {
  return Change(FType == svtUInt32 || FType == svtUInt64,
                [&] { FValueUInt = FType == svtUInt32 ? static_cast<uint32_t>(AValue) : AValue; });
}

bool TSystemVar::SetDouble(double AValue) {
  return Change(FType == svtDouble, [&] { FValueDouble = AValue; });
}

bool TSystemVar::SetUInt8Array(std::vector<uint8_t> AValue) {
  return Change(FType == svtUInt8Array, [&] { FValueUInt8Array = std::move(AValue); });
}

bool TSystemVar::SetInt32Array(std::vector<int32_t> AValue) {
  return Change(FType == svtInt32Array, [&] { FValueInt32Array = std::move(AValue); });
}

bool TSystemVar::SetInt64Array(std::vector<int64_t> AValue) {
  return Change(FType == svtInt64Array, [&] { FValueInt64Array = std::move(AValue); });
}

bool TSystemVar::SetDoubleArray(std::vector<double> AValue) {
  return Change(FType == svtDoubleArray, [&] { FValueDoubleArray = std::move(AValue); });
}

bool TSystemVar::SetString(std::string AValue) {
  return Change(FType == svtString, [&] { FValueString = std::move(AValue); });
}

std::string TSystemVar::ValueText() const {
  std::lock_guard<std::mutex> g(FLock);
  // The reference into FDisplayFormat stays valid because the lock is held for the whole
  // formatting.
  const std::string& fmt = FDisplayFormat;
  switch (FType) {
    case svtInt32:
    case svtInt64:
      return FormatSigned(FValueInt, fmt);
    case svtUInt32:
    case svtUInt64:
      return FormatUnsigned(FValueUInt, fmt);
    case svtDouble:
      return FormatDouble(FValueDouble, fmt);
    case svtUInt8Array:
      return JoinElements(FValueUInt8Array, [&](uint8_t v) { return FormatUnsigned(v, fmt); });
    case svtInt32Array:
      return JoinElements(FValueInt32Array, [&](int32_t v) { return FormatSigned(v, fmt); });
    case svtInt64Array:
      return JoinElements(FValueInt64Array, [&](int64_t v) { return FormatSigned(v, fmt); });
    case svtDoubleArray:
      return JoinElements(FValueDoubleArray, [&](double v) { return FormatDouble(v, fmt); });
    case svtString:
      // Strings ignore the display format.
      return FValueString;
    default:
      return {};
  }
}

bool TSystemVar::SetValueText(const std::string& AText, std::string* AError) {
  auto fail = [&](const std::string& AWhy) {
    // The message starts with the complete name, for example "Cat.Var: 'x' is not a valid value".
    if (AError != nullptr) *AError = CompleteName() + ": " + AWhy;
    return false;
  };
  double lo, hi;
  {
    // The limits are copied under the lock and used after it is released, because the setters take
    // FLock again.
    std::lock_guard<std::mutex> g(FLock);
    lo = FMin;
    hi = FMax;
  }
  // With the default limits 0 and 0, or any minimum not below the maximum, every value passes.
  // With [0, 10], the text "11" fails.
  auto inLimits = [&](double v) { return !(lo < hi) || (v >= lo && v <= hi); };
  auto rangeText = [&] {
    return "outside the limits [" + RealText(lo) + ", " + RealText(hi) + "]";
  };

  // Parses every element (one for scalars) with AParse, checking the limits.
  auto parseAll = [&](auto AParse, auto& AOut, bool AArray) -> bool {
    using Elem = typename std::decay_t<decltype(AOut)>::value_type;
    // A scalar parses the whole text as one item, so "1,2" is not a valid Int32.
    std::vector<std::string> items = AArray ? SplitElements(AText) : std::vector{AText};
    for (const std::string& item : items) {
      Elem v{};
      if (!AParse(item, &v)) return fail("'" + TrimText(item) + "' is not a valid value");
      // Elements are compared to the limits after conversion to double.
      if (!inLimits(static_cast<double>(v)))
        return fail("'" + TrimText(item) + "' is " + rangeText());
      AOut.push_back(v);
    }
    return true;
  };
  auto parseInt = [](const std::string& t, auto* v) { return ParseInteger(t, v); };
  switch (FType) {
    case svtInt32: {
      std::vector<int32_t> v;
      // v[0] exists because parseAll only succeeds after pushing every item, and a scalar has
      // exactly one.
      return parseAll(parseInt, v, false) && SetInt(v[0]);
    }
    case svtInt64: {
      std::vector<int64_t> v;
      return parseAll(parseInt, v, false) && SetInt(v[0]);
    }
    case svtUInt32: {
      std::vector<uint32_t> v;
      return parseAll(parseInt, v, false) && SetUInt(v[0]);
    }
    case svtUInt64: {
      std::vector<uint64_t> v;
      return parseAll(parseInt, v, false) && SetUInt(v[0]);
    }
    case svtDouble: {
      std::vector<double> v;
      return parseAll(ParseDouble, v, false) && SetDouble(v[0]);
    }
    case svtUInt8Array: {
      std::vector<uint8_t> v;
      // Parsing into uint8_t makes an element such as "256" fail as not valid. An empty text gives
      // an empty array.
      return parseAll(parseInt, v, true) && SetUInt8Array(std::move(v));
    }
    case svtInt32Array: {
      std::vector<int32_t> v;
      return parseAll(parseInt, v, true) && SetInt32Array(std::move(v));
    }
    case svtInt64Array: {
      std::vector<int64_t> v;
      return parseAll(parseInt, v, true) && SetInt64Array(std::move(v));
    }
    case svtDoubleArray: {
      std::vector<double> v;
      return parseAll(ParseDouble, v, true) && SetDoubleArray(std::move(v));
    }
    case svtString:
      // Strings are taken as they are, with no parsing and no limit check.
      return SetString(AText);
    default:
      return fail("the variable has no value type");
  }
}

void TSystemVar::AttachSink(TSystemVarChangeSink* ASink) {
  std::lock_guard<std::mutex> g(FSinkLock);
  // A new sink replaces any earlier one.
  FSink = ASink;
}

void TSystemVar::DetachSink(TSystemVarChangeSink* ASink) {
  std::lock_guard<std::mutex> g(FSinkLock);
  // Only the sink that is attached is cleared, so detaching an old sink leaves a newer one in
  // place.
  if (FSink == ASink) FSink = nullptr;
}
