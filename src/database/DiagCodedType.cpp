/*
 * Converts the values of diagnostic database parameters between text, physical numbers, coded
 * numbers and PDU bytes. The loaders fill coded types, computation methods, units and data object
 * properties from a TDBJson tree. TDiagCodedType moves a value between text or a double and the
 * bits or bytes at a bit position, using integer encodings, float byte order, code pages,
 * leading-length prefixes or min/max lengths. TCompuMethod maps coded numbers to physical ones and
 * back. TDataObjectProp chains the two, choosing the path by base type and computation category.
 * The code page tables are built once on first use, and CheckStringDataValid rewrites FBitLength
 * of a min/max-length type, which later length queries read.
 */
#include "database/DiagCodedType.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

#include "database/DiagJson.h"
#include "database/DiagLog.h"
#include "host/Ulomformatdef.h"

const char* const TCompTypeString[8] = {"IDENTICAL",  "LINEAR",   "SCALE_LINEAR", "TEXT_TABLE",
                                        "COMPU_CODE", "TAB_INTP", "RAT_FUNC",     "SCALE_RAT_FUNC"};

// The category ordinal indexes the name table, so 3 gives "TEXT_TABLE"; a negative ordinal or one
// of 8 or more gives "Unknown" instead of reading past the table.
std::string CompTypeName(int32_t ACategory) {
  return ACategory >= 0 && ACategory < 8 ? TCompTypeString[ACategory] : "Unknown";
}

// ---------------------------------------------------------------------------
// Text helpers

namespace {
// Every byte up to the space character counts as blank, so tabs, newlines and other control bytes
// are cut from both ends: "  1.5\n" gives "1.5". The result points into AText, so the text must
// outlive it.
std::string_view TrimView(std::string_view AText) {
  size_t b = 0, e = AText.size();
  while (b < e && static_cast<unsigned char>(AText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(AText[e - 1]) <= ' ') --e;
  return AText.substr(b, e - b);
}
}  // namespace

namespace {
// "%.15g" layout of the significant digits ADigits[0..ACount) (no trailing
// zeros) of a value whose decimal exponent is AExponent, with the exponent
// written as "E" and its digits.
void LayoutDigits(std::string& AText, bool ANegative, const char* ADigits, int ACount,
                  int AExponent) {
  // Exponents -4 to 14 get the fixed layout and all others the scientific one. Digits "15" give
  // "0.0015" at exponent -3, "1500" at exponent 3 and "1.5E20" at exponent 20; digits "1234" at
  // exponent 1 give "12.34".
  AText.clear();
  if (ANegative) AText += '-';
  if (AExponent >= -4 && AExponent < 15) {
    if (AExponent < 0) {
      AText += "0.";
      AText.append(static_cast<size_t>(-AExponent - 1), '0');
      AText.append(ADigits, static_cast<size_t>(ACount));
    } else if (ACount <= AExponent + 1) {
      AText.append(ADigits, static_cast<size_t>(ACount));
      AText.append(static_cast<size_t>(AExponent + 1 - ACount), '0');
    } else {
      AText.append(ADigits, static_cast<size_t>(AExponent + 1));
      AText += '.';
      AText.append(ADigits + AExponent + 1, static_cast<size_t>(ACount - AExponent - 1));
    }
    return;
  }
  AText += ADigits[0];
  if (ACount > 1) {
    AText += '.';
    AText.append(ADigits + 1, static_cast<size_t>(ACount - 1));
  }
  AText += 'E';
  // Eight bytes hold any decimal exponent of a double, which has a sign and at most three digits.
  char buf[8];
  const auto e = std::to_chars(buf, buf + sizeof buf, AExponent);
  AText.append(buf, e.ptr);
}

// FloatToText for the common values, without the slow fixed-precision
// formatting. False when the general formatting is needed. Only normal
// values: the arguments below need the full 53-bit precision.
bool FastFloatText(double AValue, std::string& AText) {
  // Zero, subnormals, infinities and NaN fail this test and are left to the general formatter.
  if (!std::isnormal(AValue)) return false;
  const double a = std::fabs(AValue);
  char buf[48];
  // Whole numbers below 1e15 are written in full.
  if (a < 1e15 && AValue == std::trunc(AValue)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(AValue));
    AText.assign(buf, r.ptr);
    return true;
  }
  // Values from 1e-4 to 1e15 (the fixed layout): the 15 significant digits
  // are a * 10^(14 - X) rounded, X being the decimal exponent. That product
  // is below 2^50, so computing it rounds by at most 1/16; unless it lies
  // near a half, rounding it gives the digits the exact value rounds to. A
  // wrong guess of X shows as a digit count other than 15.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  if (a >= 1e-4 && a < 1e15) {
    // For a of 1 or more, x is the number of digits before the point minus one, capped at 14, so
    // 123.45 gives x = 2 and m = 123.45e12. Values below 1 take x from the four decades down to
    // 1e-4.
    int x = 0;
    if (a >= 1) {
      while (x < 14 && a >= kPow10[x + 1]) ++x;
    } else {
      x = a >= 1e-1 ? -1 : a >= 1e-2 ? -2 : a >= 1e-3 ? -3 : -4;
    }
    // 0.1 gives x = -1 and m = 0.1 * 1e15; rounding that gives 100000000000000. Dropping the zeros
    // leaves the digit "1", and the layout writes "0.1".
    const double m = a * kPow10[14 - x];
    const double whole = std::floor(m);
    const double fraction = m - whole;
    // A fraction within 0.125 of one half could round either way once the error of the product is
    // counted, so those values fall through to the slower paths.
    if (std::fabs(fraction - 0.5) > 0.125) {
      const uint64_t n = static_cast<uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
      // Exactly fifteen digits proves that x was right. Any other count means the guess was off by
      // a decade, and the value falls through.
      if (n >= 100000000000000u && n < 1000000000000000u) {
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        int count = static_cast<int>(r.ptr - buf);
        while (count > 1 && buf[count - 1] == '0') --count;
        LayoutDigits(AText, AValue < 0, buf, count, x);
        return true;
      }
    }
  }
  // Otherwise from the shortest round-trip text, when it has at most 15
  // significant digits: rounding such a value to 15 digits gives those same
  // digits, so only the layout is left to do.
  const auto r = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  const char* p = buf;
  if (*p == '-') ++p;
  char digits[24];
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') {
      if (n == 15) return false;
      digits[n++] = *p;
    }
  if (p == r.ptr) return false;
  int exponent = 0;
  // from_chars rejects a leading '+', so "e+20" is read from the digits, while "e-05" is read with
  // its sign as -5.
  if (std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exponent).ec != std::errc()) return false;
  while (n > 1 && digits[n - 1] == '0') --n;
  LayoutDigits(AText, AValue < 0, digits, n, exponent);
  return true;
}
}  // namespace

// The fast text is tried first. Values it refuses are written with fifteen significant digits by
// to_chars, and any exponent is rewritten from the library form, so "1.5e+20" becomes "1.5E20".
std::string FloatToText(double AValue) {
  if (AValue == 0) return "0";  // also -0
  std::string fast;
  if (FastFloatText(AValue, fast)) return fast;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  // to_chars writes "1e-05"; show exponents as "1E-5".
  const size_t e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    const bool neg = !ex.empty() && ex[0] == '-';
    // k skips the sign and the leading zeros of the exponent, but always keeps its last digit, so
    // an exponent of "-05" is written as "-5" and "+00" as "0".
    size_t k = (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ? 1 : 0;
    while (k + 1 < ex.size() && ex[k] == '0') ++k;
    s = mant + "E" + (neg ? "-" : "") + ex.substr(k);
  }
  return s;
}

// The text is trimmed and may start with one '+', which from_chars does not take. All of it must
// be read, and the result must be finite, so " +2.5" gives 2.5 while "1e999", "inf" and "nan" are
// refused.
bool TextToFloat(const std::string& AText, double& AValue) {
  const std::string_view t = TrimView(AText);
  if (t.empty()) return false;
  const char* b = t.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, t.data() + t.size(), AValue);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(AValue);
}

// An optional sign, then "0x", "0X" or "$" for hexadecimal and plain decimal otherwise. The
// magnitude is read unsigned and then checked against the signed range, so "-$FF" gives -255 and
// "-9223372036854775808" is accepted. Nothing after the prefix, a second sign or trailing text
// returns false.
bool TextToInt64(const std::string& AText, int64_t& AValue) {
  const std::string_view t = TrimView(AText);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  int base = 10;
  if (t.substr(i, 2) == "0x" || t.substr(i, 2) == "0X") {
    base = 16;
    i += 2;
  } else if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  }
  if (i >= t.size()) return false;
  uint64_t u = 0;
  auto r = std::from_chars(t.data() + i, t.data() + t.size(), u, base);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  if (neg) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    // Negating in unsigned arithmetic and then casting turns a magnitude of 2^63 into the lowest
    // int64 without signed overflow.
    AValue = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    AValue = static_cast<int64_t>(u);
  }
  return true;
}

namespace {

// UTF-8 text <-> code points. A byte that does not start a valid sequence
// stands for itself (Latin-1), so no input is lost.
std::u32string Utf8ToCodePoints(const std::string& AText) {
  // The sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
  // 11110xxx is 4. A bad lead byte, a sequence cut short by the end or a byte that does not
  // continue it pushes the lead byte as its own code point and moves one byte on, so a lone
  // Latin-1 0xE9 becomes U+00E9.
  std::u32string out;
  out.reserve(AText.size());
  const auto* s = reinterpret_cast<const unsigned char*>(AText.data());
  const size_t n = AText.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// Code points below 0x80 take one byte, below 0x800 two, below 0x10000 three, and all others four;
// U+00E9 becomes C3 A9.
void AppendUtf8(std::string& AOut, char32_t ACp) {
  if (ACp < 0x80) {
    AOut += static_cast<char>(ACp);
  } else if (ACp < 0x800) {
    AOut += static_cast<char>(0xC0 | (ACp >> 6));
    AOut += static_cast<char>(0x80 | (ACp & 0x3F));
  } else if (ACp < 0x10000) {
    AOut += static_cast<char>(0xE0 | (ACp >> 12));
    AOut += static_cast<char>(0x80 | ((ACp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACp & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (ACp >> 18));
    AOut += static_cast<char>(0x80 | ((ACp >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((ACp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACp & 0x3F));
  }
}

// 8-bit code pages of ASCII-string fields: byte -> code point. Latin-1 is the
// identity; ISO 8859-2 and Windows-1252 are taken from the C library's iconv
// once. Bytes a code page leaves undefined stand for themselves.
using TCodePage = std::array<char32_t, 256>;

// The table starts as the identity. For each byte from 0x80 up, iconv is reset and asked for one
// UTF-32LE character. Only a full four-byte result replaces the entry, so bytes that iconv
// refuses, and the whole table when the converter cannot be opened, keep standing for themselves.
TCodePage BuildCodePage(const char* AName) {
  TCodePage t;
  for (int b = 0; b < 256; ++b) t[b] = static_cast<char32_t>(b);
  iconv_t cd = iconv_open("UTF-32LE", AName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return t;
  for (int b = 0x80; b < 256; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[4] = {0, 0, 0, 0};
    char* ip = &in;
    char* op = reinterpret_cast<char*>(out);
    size_t il = 1, ol = 4;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && ol == 0)
      t[b] = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
  }
  iconv_close(cd);
  return t;
}

// Each table is a function-local static, so it is built on the first call that needs it and shared
// by all later calls, with thread-safe set-up as C++ guarantees for such statics. Every encoding
// except the two named ones reads as Latin-1.
const TCodePage& CodePage(FENCODING AEnc) {
  static const TCodePage latin1 = [] {
    TCodePage t;
    for (int b = 0; b < 256; ++b) t[b] = static_cast<char32_t>(b);
    return t;
  }();
  if (AEnc == ISO_8859_2) {
    static const TCodePage t = BuildCodePage("ISO-8859-2");
    return t;
  }
  if (AEnc == WINDOWS_1252) {
    static const TCodePage t = BuildCodePage("CP1252");
    return t;
  }
  return latin1;
}

// Shifting a 64-bit one by 64 is undefined, so 64 bits and more return all ones; LowMask(12) is
// 0xFFF.
uint64_t LowMask(uint32_t ABits) {
  return ABits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << ABits) - 1);
}

// ldexp scales 1.0 by a power of two exactly, so Pow2(8) is 256.
double Pow2(uint32_t AExp) {
  return std::round(std::ldexp(1.0, static_cast<int>(AExp)));
}

// The callers' messages end in "[", so limits 1 and 16 complete a message as "...range[1,16]".
std::string RangeText(uint32_t AMin, uint32_t AMax) {
  return std::to_string(AMin) + "," + std::to_string(AMax) + "]";
}

// Truncates toward zero into an int64; false for NaN and out-of-range values.
bool TruncToInt64(double AValue, int64_t& AOut) {
  // 2^63 itself lies outside int64, so it is excluded, while -2^63 is allowed.
  if (!std::isfinite(AValue) || AValue >= 9.2233720368547758e18 || AValue < -9.2233720368547758e18)
    return false;
  AOut = static_cast<int64_t>(std::trunc(AValue));
  return true;
}

// With Motorola order the bytes are reversed: a float of 1.0, stored on the host as 00 00 80 3F,
// is written as 3F 80 00 00.
void WriteFloatBytes(uint8_t* ADest, const void* ASrc, uint32_t ACount, bool AMotorola) {
  const auto* s = static_cast<const uint8_t*>(ASrc);  // host order is little endian
  for (uint32_t i = 0; i < ACount; ++i) ADest[i] = AMotorola ? s[ACount - 1 - i] : s[i];
}
void ReadFloatBytes(void* ADest, const uint8_t* AData, uint32_t ACount, bool AMotorola) {
  auto* d = static_cast<uint8_t*>(ADest);
  for (uint32_t i = 0; i < ACount; ++i) d[i] = AMotorola ? AData[ACount - 1 - i] : AData[i];
}
}  // namespace

// ---------------------------------------------------------------------------
// Bit copier

bool WriteRawBits(uint8_t* ADest, uint32_t ASize, uint32_t ABitPos, uint32_t ABitLength,
                  bool AMotorola, uint64_t AValue) {
  // Fields of up to eight bits may start at any bit. Bit b of the field area is bit b&7 of byte
  // b>>3, counted from the least significant bit, and AMotorola plays no part for them.
  if (ABitLength <= 8) {
    if (static_cast<uint64_t>(ABitPos) + ABitLength > static_cast<uint64_t>(ASize) * 8)
      return false;
    if ((ABitPos & 7) + ABitLength <= 8) {  // inside one byte: one masked write
      // With the field inside one byte a single mask does it: bit 2 with length 4 gives the mask
      // 0x3C, and the bits outside the mask keep their values.
      const uint8_t m = static_cast<uint8_t>(((1u << ABitLength) - 1) << (ABitPos & 7));
      uint8_t& d = ADest[ABitPos >> 3];
      d = static_cast<uint8_t>((d & ~m) | ((static_cast<uint32_t>(AValue) << (ABitPos & 7)) & m));
      return true;
    }
    // A short field that crosses a byte boundary is set one bit at a time. The value 5 in 3 bits
    // at bit 6 sets bit 6 of byte 0, clears bit 7 of byte 0 and sets bit 0 of byte 1.
    for (uint32_t i = 0; i < ABitLength; ++i) {
      const uint32_t b = ABitPos + i;
      const uint8_t m = static_cast<uint8_t>(1u << (b & 7));
      if ((AValue >> i) & 1)
        ADest[b >> 3] |= m;
      else
        ADest[b >> 3] &= static_cast<uint8_t>(~m);
    }
    return true;
  }
  // Wider fields are taken only as whole bytes, starting at bit 0, with at most eight of them.
  if (ABitLength % 8 != 0 || ABitPos != 0 || ABitLength > 64) {
    DBLog("SetSignalRawBuffer_Diag Error");
    return false;
  }
  // The 16-bit value 0x1234 is written as 12 34 in Motorola order and as 34 12 otherwise.
  const uint32_t n = ABitLength / 8;
  if (n > ASize) return false;
  for (uint32_t i = 0; i < n; ++i)
    ADest[AMotorola ? n - 1 - i : i] = static_cast<uint8_t>(AValue >> (8 * i));
  return true;
}

bool ReadRawBits(const uint8_t* AData, uint32_t ASize, uint32_t ABitPos, uint32_t ABitLength,
                 bool AMotorola, uint64_t& AValue) {
  // The value is cleared first, so every failed read leaves zero in AValue.
  AValue = 0;
  if (ABitLength <= 8) {
    if (static_cast<uint64_t>(ABitPos) + ABitLength > static_cast<uint64_t>(ASize) * 8)
      return false;
    if ((ABitPos & 7) + ABitLength <= 8) {
      // Reads a field that lies inside one byte; bit 2 with length 4 of the byte 0xB4 gives 0xD.
      AValue = (AData[ABitPos >> 3] >> (ABitPos & 7)) & ((1u << ABitLength) - 1);
      return true;
    }
    for (uint32_t i = 0; i < ABitLength; ++i) {
      const uint32_t b = ABitPos + i;
      AValue |= static_cast<uint64_t>((AData[b >> 3] >> (b & 7)) & 1) << i;
    }
    return true;
  }
  if (ABitLength % 8 != 0 || ABitPos != 0 || ABitLength > 64) {
    DBLog("SetSignalRawBuffer_Diag Error");
    return false;
  }
  // Whole bytes are read as WriteRawBits writes them, so 12 34 in Motorola order reads back as
  // 0x1234.
  const uint32_t n = ABitLength / 8;
  if (n > ASize) return false;
  for (uint32_t i = 0; i < n; ++i)
    AValue |= static_cast<uint64_t>(AData[AMotorola ? n - 1 - i : i]) << (8 * i);
  return true;
}

// ---------------------------------------------------------------------------
// Loading

void TDocRefDef::LoadData(const TDBJson& AJson) {
  // Reads a reference's document name, type and target identifier from the JSON object.
  AJson.Str("FDocRef", FDocRef);
  AJson.Enum("FDocType", FDocType);
  AJson.Str("FIdRef", FIdRef);
}

// A null object leaves every field as it was.
void TDiagCodedType::LoadData(const TDBJson& AJson) {
  if (AJson.IsNull()) return;
  int32_t kind = 0;
  AJson.I32("FXSIType", kind);
  // Values outside 0..255 are stored as 255 rather than wrapped into the byte, so 300 becomes 255,
  // not 44.
  FXSIType = static_cast<uint8_t>(kind < 0 || kind > 255 ? 255 : kind);
  // An absent encoding means the base type's default, not BCD (ordinal 0).
  if (AJson.Has("FBaseTypeEncoding"))
    AJson.Enum("FBaseTypeEncoding", FBaseTypeEncoding);
  else
    FBaseTypeEncoding = NONE;
  AJson.Bool("FIsMotorola", FIsMotorola);
  AJson.Enum("FBaseDataType", FBaseDataType);
  AJson.Str("FBitMask", FBitMask);
  AJson.U32("FBitLength", FBitLength);
  AJson.U32("FMaxLength", FMaxLength);
  AJson.U32("FMinLength", FMinLength);
  // The length key reference is read only when present, so an absent one keeps its earlier
  // content.
  const TDBJson ref = AJson.Obj("FLengthKeyRef");
  if (!ref.IsNull()) FLengthKeyRef.LoadData(ref);
  // The length-reference flag is taken from the kind read above, so the two can never disagree
  // after a load.
  FIsLengthRef = FXSIType == PARAM_LENGTH_INFO_TYPE;
}

void TCompuScale::LoadData(const TDBJson& AJson) {
  AJson.Dbl("FLowerLimit", FLowerLimit);
  AJson.Dbl("FUpperLimit", FUpperLimit);
  AJson.Str("FCompuConst", FCompuConst);
  AJson.Dbl("FFactor", FFactor);
  AJson.Dbl("FOffset", FOffset);
  AJson.Dbl("FDenominator", FDenominator);
}

// A null object keeps the category and scales unchanged. Scales are appended in JSON order, which
// matters because the first matching scale wins and interpolation pairs neighbours, and a second
// load adds to the ones already there.
void TCompuMethod::LoadData(const TDBJson& AJson) {
  if (AJson.IsNull()) return;
  AJson.Enum("FCategory", FCategory);
  AJson.ForEach("FCompuInternlToPhys",
                [&](const TDBJson& s) { FCompuInternlToPhys.emplace_back().LoadData(s); });
}

void TPhysicalType::LoadData(const TDBJson& AJson) {
  AJson.Enum("FBaseDataType", FBaseDataType);
  AJson.Str("FDisplayRadix", FDisplayRadix);
}

void TInternalConstr::LoadData(const TDBJson& AJson) {
  AJson.Dbl("FLowerLimit", FLowerLimit);
  AJson.Dbl("FUpperLimit", FUpperLimit);
}

void TUnitSpec::LoadData(const TDBJson& AJson) {
  AJson.Str("FID", FID);
  AJson.Str("FShortName", FShortName);
  AJson.Str("FLongName", FLongName);
  AJson.Str("FDisplayName", FDisplayName);
}

void TUnitSpecs::LoadData(const TDBJson& AJson) {
  AJson.ForEach("FUnitSpecList",
                [&](const TDBJson& s) { FUnitSpecList.emplace_back().LoadData(s); });
}

// The computation method and coded type are loaded through their own null checks, the other parts
// only when present. The unit keeps only the identifier of its reference, and the resolved unit
// that UnitText reads is not set here.
void TDataObjectProp::LoadData(const TDBJson& AJson) {
  AJson.Str("FID", FID);
  AJson.Str("FShortName", FShortName);
  AJson.Str("FLongName", FLongName);
  AJson.Str("FDesc", FDesc);
  FCompMethod.LoadData(AJson.Obj("FCompMethod"));
  FDiagCodedType.LoadData(AJson.Obj("FDiagCodedType"));
  const TDBJson pt = AJson.Obj("FPhysicalType");
  if (!pt.IsNull()) FPhysicalType.LoadData(pt);
  const TDBJson ic = AJson.Obj("FInternalConstr");
  if (!ic.IsNull()) FInternalConstr.LoadData(ic);
  const TDBJson unit = AJson.Obj("FUnitRef");
  if (!unit.IsNull()) unit.Str("FIdRef", FUnitRef);
}

// Without a resolved unit this gives an empty text. The static empty string keeps the returned
// reference valid.
const std::string& TDataObjectProp::UnitText() const {
  static const std::string kNone;
  return FRealUnit != nullptr ? FRealUnit->FDisplayName : kNone;
}

void TDataObjectProps::LoadData(const TDBJson& AJson) {
  AJson.ForEach("FDataObjectPropList",
                [&](const TDBJson& s) { FDataObjectPropList.emplace_back().LoadData(s); });
}

// ---------------------------------------------------------------------------
// Integer encodings

bool TDiagCodedType::EncodeInteger(int64_t AValue, uint64_t& ARaw) const {
  // The number goes into the FBitLength low bits. In 8 bits, one's complement codes -5 as 0xFA
  // (the inverted magnitude), and sign-magnitude codes it as 0x85 (the magnitude below a set top
  // bit). Every other non-BCD encoding keeps the low bits of the two's complement form, 0xFB.
  const uint32_t n = FBitLength;
  const uint64_t mask = LowMask(n);
  switch (IntEncoding()) {
    case n1C:
      ARaw = (AValue >= 0 ? static_cast<uint64_t>(AValue) : ~(0 - static_cast<uint64_t>(AValue))) &
             mask;
      return true;
    case SM:
      ARaw = AValue >= 0 ? static_cast<uint64_t>(AValue) & mask
                         : ((0 - static_cast<uint64_t>(AValue)) & (mask >> 1)) |
                               (n == 0 ? 0 : uint64_t{1} << (n - 1));
      return true;
    case BCD_P:
    // BCD puts one decimal digit in each nibble (packed) or each byte (unpacked), lowest digit
    // first: 1234 packed in 16 bits is 0x1234, and 12 unpacked is 0x0102. Zero codes as 0.
    case BCD_UP: {
      const uint32_t digitBits = IntEncoding() == BCD_P ? 4 : 8;
      if (AValue < 0) {
        DBLog("BCD value must not be negative: ", std::to_string(AValue));
        return false;
      }
      uint64_t v = static_cast<uint64_t>(AValue);
      ARaw = 0;
      for (uint32_t shift = 0; v != 0; shift += digitBits, v /= 10) {
        // A digit that would pass the field width fails: 1234 packed in 12 bits fails at the
        // fourth digit. The 64-bit bound keeps every shift defined when FBitLength exceeds 64.
        if (shift + digitBits > n || shift >= 64) {
          DBLog("BCD value does not fit the field: ", std::to_string(AValue));
          return false;
        }
        ARaw |= (v % 10) << shift;
      }
      return true;
    }
    default:
      ARaw = static_cast<uint64_t>(AValue) & mask;
      return true;
  }
}

bool TDiagCodedType::DecodeInteger(uint64_t ARaw, int64_t& AValue) const {
  const uint32_t n = FBitLength;
  // The sign is the top bit of the n-bit field; a zero or over-wide length never counts as
  // negative.
  const bool neg = n > 0 && n <= 64 && ((ARaw >> (n - 1)) & 1);
  switch (IntEncoding()) {
    // The sign is extended for fields narrower than 64 bits: 0xFB in 8 bits gives -5.
    case n2C:
      AValue =
          neg && n < 64 ? static_cast<int64_t>(ARaw | ~LowMask(n)) : static_cast<int64_t>(ARaw);
      return true;
    // One's complement 0xFA in 8 bits inverts to a magnitude of 5, giving -5. Sign-magnitude 0x85
    // masks off the sign bit, also giving -5.
    case n1C:
      AValue = neg ? -static_cast<int64_t>(~ARaw & LowMask(n)) : static_cast<int64_t>(ARaw);
      return true;
    case SM:
      AValue = neg ? -static_cast<int64_t>(ARaw & (LowMask(n) >> 1)) : static_cast<int64_t>(ARaw);
      return true;
    // Each nibble or byte must be 0 to 9, or the whole raw value is logged in hex and decoding
    // fails; 0x1234 in 16 packed bits gives 1234.
    case BCD_P:
    case BCD_UP: {
      const uint32_t digitBits = IntEncoding() == BCD_P ? 4 : 8;
      uint64_t v = 0, weight = 1;
      for (uint32_t shift = 0; shift < n && shift < 64; shift += digitBits, weight *= 10) {
        const uint64_t d = (ARaw >> shift) & LowMask(digitBits);
        if (d > 9) {
          char hex[24];
          std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(ARaw));
          DBLog("Invalid BCD digit in coded value 0x", hex);
          return false;
        }
        v += d * weight;
      }
      AValue = static_cast<int64_t>(v);
      return true;
    }
    default:
      AValue = static_cast<int64_t>(ARaw);
      return true;
  }
}

// ---------------------------------------------------------------------------
// Range and checks

TDiagDataRange TDiagCodedType::GetDataRange() const {
  // Only fixed-length kinds get limits; other kinds return the range as TDiagDataRange constructs
  // it.
  TDiagDataRange r;
  if (!IsFixedKind()) return r;
  const uint32_t n = FBitLength;
  switch (FBaseDataType) {
    case A_INT32:
      if (n == 0) break;
      // Two's complement in 8 bits allows -128 to 127. The other signed encodings give up one code
      // to a second zero and allow -127 to 127.
      if (IntEncoding() == n2C) {
        r.FLowValue = -Pow2(n - 1);
      } else {
        r.FLowValue = -(Pow2(n - 1) - 1);
      }
      r.FHighValue = Pow2(n - 1) - 1;
      break;
    case A_UINT32:
      // BCD holds as many decimal digits as whole digit slots fit: 16 bits packed is 4 digits (up
      // to 9999), and 16 bits unpacked is 2 digits (up to 99). Other unsigned fields reach 2^n -
      // 1, so 255 for 8 bits.
      if (IntEncoding() == BCD_P || IntEncoding() == BCD_UP)
        r.FHighValue = std::pow(10.0, n / (IntEncoding() == BCD_P ? 4 : 8)) - 1;
      else
        r.FHighValue = Pow2(n) - 1;
      break;
    case A_FLOAT32:
      // The floats take the smallest positive normal value and the largest finite value of their
      // IEEE type as limits.
      r.FLowValue = 1.1754943508222875e-38;
      r.FHighValue = 3.4028234663852886e+38;
      break;
    case A_FLOAT64:
      r.FLowValue = 2.2250738585072014e-308;
      r.FHighValue = 1.7976931348623157e+308;
      break;
    default:
      break;
  }
  return r;
}

// A signed value inside the range is cut toward zero (12.7 gives 12); one outside is logged and
// replaced by the cut low limit. For unsigned types only the upper limit is checked here.
// Non-fixed kinds and floats pass through unchanged.
double TDiagCodedType::CheckDoubleDataValid(double AValue) const {
  if (!IsFixedKind()) return AValue;
  const TDiagDataRange r = GetDataRange();
  if (FBaseDataType == A_INT32) {
    if (AValue >= r.FLowValue && AValue <= r.FHighValue) return std::trunc(AValue);
    DBLog("Invalid Parameter");
    return std::trunc(r.FLowValue);
  }
  if (FBaseDataType == A_UINT32) {
    if (AValue > r.FHighValue) {
      DBLog("Invalid Parameter");
      return r.FLowValue;
    }
    return std::trunc(AValue);
  }
  return AValue;
}

// Numbers start at "0". A byte field gets one "00 " per whole byte, so 24 bits gives "00 00 00 "
// with a trailing blank, and the other types start empty.
std::string TDiagCodedType::GetDefaultStringValue() const {
  switch (FBaseDataType) {
    case A_INT32:
    case A_UINT32:
    case A_FLOAT32:
    case A_FLOAT64:
      return "0";
    case A_BYTEFILED: {
      std::string s;
      for (uint32_t i = 0; i < FBitLength / 8; ++i) s += "00 ";
      return s;
    }
    default:
      return "";
  }
}

bool TDiagCodedType::TextToBytes(const std::string& AText, std::vector<uint8_t>& ABytes) const {
  ABytes.clear();
  switch (FBaseDataType) {
    case A_ASCIISTRING: {
      if (std::all_of(AText.begin(), AText.end(), [](char c) { return (c & 0x80) == 0; })) {
        ABytes.assign(AText.begin(), AText.end());  // 7-bit text is the same in every code page
        return true;
      }
      // Each code point is looked up in the code page by a linear search. One with no byte maps to
      // '?', while é under Latin-1 maps to 0xE9.
      const TCodePage& cp = CodePage(FBaseTypeEncoding);
      for (char32_t c : Utf8ToCodePoints(AText)) {
        int b = '?';
        for (int k = 0; k < 256; ++k)
          if (cp[k] == c) {
            b = k;
            break;
          }
        ABytes.push_back(static_cast<uint8_t>(b));
      }
      return true;
    }
    case A_UTF8STRING:
      ABytes.assign(AText.begin(), AText.end());
      return true;
    case A_UNICODE2STRING:
      // Each code point becomes UTF-16 units, written high byte first for Motorola, so 'A' is 00
      // 41 and otherwise 41 00. Above U+FFFF a surrogate pair is written: U+1F600 gives D83D then
      // DE00.
      for (char32_t c : Utf8ToCodePoints(AText)) {
        auto unit = [&](uint16_t u) {
          ABytes.push_back(static_cast<uint8_t>(FIsMotorola ? u >> 8 : u & 0xFF));
          ABytes.push_back(static_cast<uint8_t>(FIsMotorola ? u & 0xFF : u >> 8));
        };
        if (c >= 0x10000) {
          unit(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
          unit(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
          unit(static_cast<uint16_t>(c));
        }
      }
      return true;
    case A_BYTEFILED: {
      // Blank text is an empty byte field and succeeds. Other text must convert as hex, or the
      // call fails after logging.
      std::string t = TrimText(AText);
      if (t.empty()) return true;
      if (!HexStringToDataArray(t, ABytes, false)) {
        DBLog("Convert Hex Byte Array Failed");
        return false;
      }
      return true;
    }
    default:
      // Any other base type has no byte form, so the call fails without logging.
      return false;
  }
}

std::string TDiagCodedType::BytesToText(const uint8_t* AData, uint32_t ACount) const {
  std::string out;
  switch (FBaseDataType) {
    case A_ASCIISTRING: {
      // 7-bit text reads the same in every code page.
      uint32_t end = 0;
      while (end < ACount && AData[end] != 0 && AData[end] < 0x80) ++end;
      out.assign(reinterpret_cast<const char*>(AData), end);
      if (end == ACount || AData[end] == 0) break;
      const TCodePage& cp = CodePage(FBaseTypeEncoding);
      for (uint32_t i = end; i < ACount && AData[i] != 0; ++i) AppendUtf8(out, cp[AData[i]]);
      break;
    }
    case A_UTF8STRING:
      for (uint32_t i = 0; i < ACount && AData[i] != 0; ++i) out += static_cast<char>(AData[i]);
      break;
    case A_UNICODE2STRING:
      // Units are read in pairs, so an odd last byte is ignored, and a zero unit ends the text. A
      // high surrogate followed by a low one becomes one code point; any other unit is written as
      // it stands.
      for (uint32_t i = 0; i + 1 < ACount; i += 2) {
        char32_t u = FIsMotorola ? (AData[i] << 8) | AData[i + 1] : AData[i] | (AData[i + 1] << 8);
        if (u == 0) break;
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < ACount) {
          const char32_t lo =
              FIsMotorola ? (AData[i + 2] << 8) | AData[i + 3] : AData[i + 2] | (AData[i + 3] << 8);
          if (lo >= 0xDC00 && lo < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
          }
        }
        AppendUtf8(out, u);
      }
      break;
    case A_BYTEFILED:
      out = ByteBuffer2Hex(AData, static_cast<int32_t>(ACount), false);
      break;
    default:
      break;
  }
  return out;
}

bool TDiagCodedType::CheckVarLength(uint32_t ACount, const char* AWhat) const {
  // A maximum of 0 means no upper limit. The message is AWhat followed by the limits.
  if (ACount < FMinLength || (FMaxLength != 0 && ACount > FMaxLength)) {
    DBLog(AWhat, RangeText(FMinLength, FMaxLength));
    return false;
  }
  return true;
}

namespace {
const char* VarRangeText(EBaseDataType AType) {
  switch (AType) {
    case A_ASCIISTRING:
      return "Length of ascii string is out of range[";
    case A_UTF8STRING:
      return "Length of utf8 string is out of range[";
    case A_UNICODE2STRING:
      return "Length of unicode string is out of range[";
    default:
      return "Length of byte array is out of range[";
  }
}
bool IsStringType(EBaseDataType T) {
  return T == A_ASCIISTRING || T == A_UTF8STRING || T == A_UNICODE2STRING;
}
}  // namespace

// Checks and normalises a value as text without writing bytes. For the min/max-length kind it
// stores the value's byte count in FBitLength, which is why this method is not const: later length
// queries see the length of the last text checked.
bool TDiagCodedType::CheckStringDataValid(const std::string& AText, std::string& ANormalised) {
  ANormalised = AText;
  if (FXSIType == MIN_MAX_LENGTH_TYPE) {
    if (FBaseDataType == A_ASCIISTRING || FBaseDataType == A_UNICODE2STRING ||
        FBaseDataType == A_BYTEFILED || FBaseDataType == A_UTF8STRING) {
      std::vector<uint8_t> bytes;
      if (!TextToBytes(AText, bytes)) return false;
      // Every base type of this kind is counted in bytes and logged with the byte-array message. A
      // hex byte field is then rewritten in the canonical hex text.
      if (!CheckVarLength(static_cast<uint32_t>(bytes.size()), VarRangeText(A_BYTEFILED)))
        return false;
      FBitLength = static_cast<uint32_t>(bytes.size()) * 8;
      if (FBaseDataType == A_BYTEFILED)
        ANormalised = TrimText(BytesToText(bytes.data(), FBitLength / 8));
      return true;
    }
    DBLog("MIN_MAX_LENGTH_TYPE: Unknown BaseDataType");
    return false;
  }
  if (FXSIType == LEADING_LENGTH_INFO_TYPE) {
    if (FBaseDataType != A_BYTEFILED && !IsStringType(FBaseDataType)) {
      DBLog("LEADING_LENGTH_INFO_TYPE: Unknown BaseDataType");
      return false;
    }
    std::vector<uint8_t> bytes;
    if (!TextToBytes(AText, bytes)) return false;
    // The byte count must fit the prefix, so an 8-bit prefix allows at most 255 bytes. A 64-bit
    // prefix is not checked.
    if (FBitLength < 64 && bytes.size() > LowMask(FBitLength)) {
      DBLog("Length does not fit the leading length field: ", std::to_string(bytes.size()));
      return false;
    }
    if (FBaseDataType == A_BYTEFILED)
      ANormalised = TrimText(BytesToText(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return true;
  }
  if (!IsFixedKind()) {
    DBLog("TBD: Unknown FXSIType");
    return false;
  }
  switch (FBaseDataType) {
    // Integers are parsed and checked against their range, then written back in decimal, so "0x1F"
    // becomes "31". Floats only need to parse, and their text stays as typed.
    case A_INT32:
    case A_UINT32: {
      int64_t v = 0;
      if (!ParseCheckedInteger(AText, v)) return false;
      ANormalised = std::to_string(v);
      return true;
    }
    case A_FLOAT32:
    case A_FLOAT64: {
      double v = 0;
      if (!TextToFloat(AText, v)) {
        DBLog("Invalid UInt32 Value");
        return false;
      }
      return true;
    }
    // The limit counts code points, not bytes: a 32-bit field keeps four, so "hello" is logged and
    // cut to "hell". The text is still accepted.
    case A_ASCIISTRING:
    case A_UTF8STRING: {
      const std::u32string cps = Utf8ToCodePoints(AText);
      const size_t limit = FBitLength / 8;
      if (cps.size() > limit) {
        DBLog(FBaseDataType == A_ASCIISTRING ? "Length of the ascii string is out of range: "
                                             : "Length of the utf8 string is out of range: ",
              std::to_string(limit));
        ANormalised.clear();
        for (size_t i = 0; i < limit; ++i) AppendUtf8(ANormalised, cps[i]);
      }
      return true;
    }
    case A_UNICODE2STRING: {
      const std::u32string cps = Utf8ToCodePoints(AText);
      // Two bytes per character: a 32-bit field keeps two code points.
      const size_t limit = FBitLength / 16;
      if (cps.size() > limit) {
        DBLog("Length of the unicode string is out of range: ", std::to_string(limit));
        ANormalised.clear();
        for (size_t i = 0; i < limit; ++i) AppendUtf8(ANormalised, cps[i]);
      }
      return true;
    }
    // Extra bytes are dropped with a warning, and the kept ones are written back as hex text.
    case A_BYTEFILED: {
      std::vector<uint8_t> bytes;
      if (!TextToBytes(AText, bytes)) return false;
      const size_t limit = FBitLength / 8;
      if (bytes.size() > limit) {
        DBLog("Length of hex array out of range", LVL_WARNING);
        bytes.resize(limit);
      }
      ANormalised = TrimText(BytesToText(bytes.data(), static_cast<uint32_t>(bytes.size())));
      return true;
    }
    default:
      DBLog("STANDARD_LENGTH_TYPE,PARAM_LENGTH_INFO_TYPE: Unknown BaseDataType");
      return false;
  }
}

// The value must fit the base type first, either int32 or uint32, and then the coded field's
// range. So an 8-bit unsigned field rejects 256, and a 12-bit two's complement field rejects
// -2049.
bool TDiagCodedType::ParseCheckedInteger(const std::string& AText, int64_t& AValue) const {
  const bool isSigned = FBaseDataType == A_INT32;
  if (!TextToInt64(AText, AValue) || AValue < (isSigned ? INT32_MIN : 0) ||
      AValue > (isSigned ? int64_t{INT32_MAX} : int64_t{UINT32_MAX})) {
    DBLog(isSigned ? "Invalid Int32 Value" : "Invalid UInt32 Value");
    return false;
  }
  const TDiagDataRange r = GetDataRange();
  if ((isSigned && AValue < r.FLowValue) || AValue > r.FHighValue) {
    DBLog("Invalid Parameter");
    return false;
  }
  return true;
}

// For the min/max-length kind, text is validated so that FBitLength follows its byte count, and a
// byte count sets FBitLength to eight bits per byte. For the leading-length kind the bits from
// ValueBitLength are returned when it succeeds. Every other case returns FBitLength as it then
// stands.
uint32_t TDiagCodedType::GetRealBitLength(bool AFromText, const std::string& AText,
                                          uint32_t ABytes) {
  if (FXSIType == MIN_MAX_LENGTH_TYPE) {
    if (AFromText) {
      std::string norm;
      CheckStringDataValid(AText, norm);
    } else {
      FBitLength = ABytes * 8;
    }
  } else if (FXSIType == LEADING_LENGTH_INFO_TYPE) {
    uint32_t bits = 0;
    if (ValueBitLength(AFromText ? &AText : nullptr, nullptr, ABytes, 0, bits)) return bits;
  }
  return FBitLength;
}

bool TDiagCodedType::VariableBitLength(const std::string* AText, const uint8_t* AData,
                                       uint32_t ASize, uint32_t ABitPos, uint32_t& ABits) const {
  // Without text the whole ASize is the value, so 5 bytes give 40 bits.
  if (FXSIType == MIN_MAX_LENGTH_TYPE) {
    if (AText != nullptr) {
      std::vector<uint8_t> bytes;
      if (!TextToBytes(*AText, bytes)) return false;
      ABits = static_cast<uint32_t>(bytes.size()) * 8;
    } else {
      ABits = ASize * 8;
    }
    return true;
  }
  if (FXSIType == LEADING_LENGTH_INFO_TYPE) {
    // The length runs from ABitPos to the end of the last byte the prefix touches, plus the
    // payload. With an 8-bit prefix at bit 0 and 3 bytes it is 8 + 24 = 32 bits. At bit 4 the
    // prefix spans 2 bytes, giving 16 - 4 + 8 * count. With neither text nor data the count is 0.
    const uint32_t prefixBytes = (ABitPos + FBitLength + 7) / 8;
    uint32_t count = 0;
    if (AText != nullptr) {
      std::vector<uint8_t> bytes;
      if (!TextToBytes(*AText, bytes)) return false;
      count = static_cast<uint32_t>(bytes.size());
    } else if (AData != nullptr) {
      uint32_t pb = 0;
      if (!ReadLeading(AData, ASize, ABitPos, pb, count)) return false;
    }
    ABits = prefixBytes * 8 - ABitPos + count * 8;
    return true;
  }
  DBLog("TBD: Unknown FXSIType");
  return false;
}

// Only fixed-length integers and floats have a double form here; every other kind or string type
// is logged and fails with 0.
bool TDiagCodedType::ConvertStringToDouble(const std::string& AText, double& AValue) const {
  AValue = 0;
  if (FXSIType == MIN_MAX_LENGTH_TYPE) {
    DBLog("MIN_MAX_LENGTH_TYPE not support double value");
    return false;
  }
  if (FXSIType == LEADING_LENGTH_INFO_TYPE) {
    DBLog("LEADING_LENGTH_INFO_TYPE not support double value");
    return false;
  }
  if (!IsFixedKind()) {
    DBLog("Unknown FXSIType not support double value");
    return false;
  }
  switch (FBaseDataType) {
    case A_INT32:
    case A_UINT32: {
      int64_t v = 0;
      if (!ParseCheckedInteger(AText, v)) return false;
      AValue = static_cast<double>(v);
      return true;
    }
    case A_FLOAT32:
    case A_FLOAT64:
      if (TextToFloat(AText, AValue)) return true;
      DBLog("Invalid Float Value");
      return false;
    case A_ASCIISTRING:
    case A_UTF8STRING:
    case A_UNICODE2STRING:
    case A_BYTEFILED:
      DBLog("Can not convert string to double value");
      return false;
    default:
      DBLog("STANDARD_LENGTH_TYPE,PARAM_LENGTH_INFO_TYPE: Unknown BaseDataType");
      return false;
  }
}

// Leading length: an unsigned prefix of FBitLength bits at the bit position
// holds the number of bytes that follow it.
bool TDiagCodedType::WriteLeading(const std::string& AText, uint8_t* ADest, uint32_t ASize,
                                  uint32_t ABitPos) const {
  // The prefix holds the byte count, and the payload starts at the first whole byte after it: "AB"
  // as ASCII with an 8-bit prefix at bit 0 gives 02 41 42.
  if (FBaseDataType != A_BYTEFILED && !IsStringType(FBaseDataType)) {
    DBLog("LEADING_LENGTH_INFO_TYPE: Unknown BaseDataType");
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!TextToBytes(AText, bytes)) return false;
  const uint32_t prefixBytes = (ABitPos + FBitLength + 7) / 8;
  // A zero-width prefix could hold no count, so it is refused along with counts larger than the
  // prefix allows.
  if (FBitLength == 0 || (FBitLength < 64 && bytes.size() > LowMask(FBitLength))) {
    DBLog("Length does not fit the leading length field: ", std::to_string(bytes.size()));
    return false;
  }
  if (prefixBytes + bytes.size() > ASize) {
    DBLog("Insufficient PDU storage space");
    return false;
  }
  if (!WriteRawBits(ADest, ASize, ABitPos, FBitLength, FIsMotorola, bytes.size())) return false;
  if (!bytes.empty()) std::memcpy(ADest + prefixBytes, bytes.data(), bytes.size());
  return true;
}

// The count read must fit, together with the prefix, in ASize. The prefix size is set even when
// the call fails.
bool TDiagCodedType::ReadLeading(const uint8_t* AData, uint32_t ASize, uint32_t ABitPos,
                                 uint32_t& APrefixBytes, uint32_t& ACount) const {
  APrefixBytes = (ABitPos + FBitLength + 7) / 8;
  uint64_t n = 0;
  if (FBitLength == 0 || !ReadRawBits(AData, ASize, ABitPos, FBitLength, FIsMotorola, n) ||
      n > ASize || APrefixBytes + n > ASize) {
    DBLog("Insufficient PDU storage space");
    return false;
  }
  ACount = static_cast<uint32_t>(n);
  return true;
}

bool TDiagCodedType::ConvertStringToDataArray(const std::string& AText0, uint8_t* ADest,
                                              uint32_t ASize, uint32_t ABitPos) const {
  // Numbers parse untrimmed text themselves; only the others need a copy.
  const bool number = IsFixedKind() && (FBaseDataType == A_INT32 || FBaseDataType == A_UINT32 ||
                                        FBaseDataType == A_FLOAT32 || FBaseDataType == A_FLOAT64);
  // Non-number values work on a copy with blanks trimmed; numbers read the untouched text through
  // ANumber, and AText stays empty for them.
  const std::string AText = number ? std::string() : std::string(TrimBlanks(AText0));
  const std::string& ANumber = AText0;
  // A min/max-length value fills as many bytes as it has, from the start of ADest, and ABitPos is
  // not used.
  if (FXSIType == MIN_MAX_LENGTH_TYPE) {
    if (!IsStringType(FBaseDataType) && FBaseDataType != A_BYTEFILED) {
      DBLog("UnProc Data Type of MIN_MAX_LENGTH_TYPE");
      return false;
    }
    if (FBaseDataType == A_UNICODE2STRING && FBitLength % 16 != 0) {
      DBLog("Byte Length of Unicode string should not odd number");
      return false;
    }
    std::vector<uint8_t> bytes;
    if (!TextToBytes(AText, bytes)) return false;
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    if (!CheckVarLength(n, VarRangeText(FBaseDataType))) return false;
    if (n > ASize) {
      DBLog("Insufficient PDU storage space");
      return false;
    }
    if (n != 0) std::memcpy(ADest, bytes.data(), n);
    return true;
  }
  if (FXSIType == LEADING_LENGTH_INFO_TYPE) return WriteLeading(AText, ADest, ASize, ABitPos);
  if (!IsFixedKind()) {
    DBLog("TBD: Unknown FXSIType");
    return false;
  }
  switch (FBaseDataType) {
    case A_INT32:
    case A_UINT32: {
      int64_t v = 0;
      // Only the base type's range is checked here before encoding. The space check then needs
      // FBitLength bits after ABitPos, so a 16-bit field at bit 0 needs two bytes.
      if (!TextToInt64(ANumber, v)) return false;
      if (FBaseDataType == A_INT32 ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > UINT32_MAX))
        return false;
      uint64_t raw = 0;
      if (!EncodeInteger(v, raw)) return false;
      if (static_cast<uint64_t>(ASize) * 8 < static_cast<uint64_t>(FBitLength) + ABitPos) {
        DBLog("Insufficient PDU storage space");
        return false;
      }
      return WriteBits(ADest, ASize, ABitPos, FBitLength, FIsMotorola, raw);
    }
    case A_FLOAT32:
    case A_FLOAT64: {
      // Floats are always written at the start of ADest, whatever ABitPos is. A float32 is
      // narrowed from the parsed double first.
      const uint32_t n = FBaseDataType == A_FLOAT32 ? 4 : 8;
      double v = 0;
      if (ASize < n) {
        DBLog("Insufficient PDU storage space");
        return false;
      }
      if (!TextToFloat(ANumber, v)) return false;
      if (n == 4) {
        const float f = static_cast<float>(v);
        WriteFloatBytes(ADest, &f, 4, FIsMotorola);
      } else {
        WriteFloatBytes(ADest, &v, 8, FIsMotorola);
      }
      return true;
    }
    case A_ASCIISTRING:
    case A_UTF8STRING: {
      // UTF-8 fields and 7-bit text are their own bytes; other text goes
      // through the code page.
      std::vector<uint8_t> converted;
      const auto* bytes = reinterpret_cast<const uint8_t*>(AText.data());
      size_t count = AText.size();
      if (FBaseDataType == A_ASCIISTRING &&
          !std::all_of(AText.begin(), AText.end(), [](char c) { return (c & 0x80) == 0; })) {
        TextToBytes(AText, converted);
        bytes = converted.data();
        count = converted.size();
      }
      // The field is FBitLength/8 bytes. Longer text is cut, and shorter text is padded with
      // spaces (0x20), so "AB" in a 6-byte field gives 41 42 20 20 20 20.
      const uint32_t field = FBitLength / 8;
      if (count > field) {
        count = field;
        // Never cut a UTF-8 sequence in half: when the first byte left out
        // continues a character, that whole character is left out too.
        if (FBaseDataType == A_UTF8STRING) {
          while (count > 0 && (bytes[count] & 0xC0) == 0x80) --count;
        }
      }
      if (count > ASize) {
        DBLog("Insufficient PDU storage space");
        return false;
      }
      if (count != 0) std::memcpy(ADest, bytes, count);
      for (uint32_t i = static_cast<uint32_t>(count); i < field && i < ASize; ++i) ADest[i] = 0x20;
      return true;
    }
    case A_UNICODE2STRING: {
      if (FBitLength % 16 != 0) {
        DBLog("Byte Length of Unicode string should not odd number");
        return false;
      }
      // The UTF-16 bytes are cut to the field and written with no padding.
      std::vector<uint8_t> bytes;
      TextToBytes(AText, bytes);
      if (bytes.size() > FBitLength / 8) bytes.resize(FBitLength / 8);
      if (bytes.size() > ASize) {
        DBLog("Insufficient PDU storage space");
        return false;
      }
      if (!bytes.empty()) std::memcpy(ADest, bytes.data(), bytes.size());
      return true;
    }
    case A_BYTEFILED: {
      // Hex bytes are cut to the field and written with no padding, so a shorter value leaves the
      // rest of ADest as it was.
      std::vector<uint8_t> bytes;
      if (!TextToBytes(AText, bytes)) return false;
      if (bytes.size() > FBitLength / 8) bytes.resize(FBitLength / 8);
      if (bytes.size() > ASize) {
        DBLog("Insufficient PDU storage space");
        return false;
      }
      if (!bytes.empty()) std::memcpy(ADest, bytes.data(), bytes.size());
      return true;
    }
    default:
      DBLog("STANDARD_LENGTH_TYPE,PARAM_LENGTH_INFO_TYPE: Unknown BaseDataType");
      return false;
  }
}

// Gives true for fixed-length kinds; for any other kind it logs which one and gives false.
bool TDiagCodedType::NumericFixedKind() const {
  if (IsFixedKind()) return true;
  DBLog(FXSIType == LEADING_LENGTH_INFO_TYPE ? "TBD: LEADING_LENGTH_INFO_TYPE"
                                             : "TBD: Unknown FXSIType");
  return false;
}

bool TDiagCodedType::ConvertDoubleToDataArray(double AValue, uint8_t* ADest, uint32_t ASize,
                                              uint32_t ABitPos) const {
  if (FXSIType == MIN_MAX_LENGTH_TYPE) {
    if (FBaseDataType != A_BYTEFILED) {
      DBLog("TBD: MIN_MAX_LENGTH_TYPE");
      return false;
    }
    // A byte field of min/max length takes the truncated value's bytes, lowest first, and only as
    // many as it needs: 0x1234 gives 34 12, and 0 gives no bytes. That count must still meet the
    // length limits.
    int64_t v = 0;
    if (!TruncToInt64(AValue, v)) return false;
    uint8_t bytes[8];
    uint32_t n = 0;
    for (uint64_t u = static_cast<uint64_t>(v); u != 0; u >>= 8) bytes[n++] = u & 0xFF;
    if (!CheckVarLength(n, "Length of byte array is out of range[")) return false;
    if (n > ASize) {
      DBLog("Insufficient PDU storage space");
      return false;
    }
    if (n != 0) std::memcpy(ADest, bytes, n);
    return true;
  }
  if (!NumericFixedKind()) return false;
  switch (FBaseDataType) {
    case A_INT32:
    case A_UINT32:
    case A_BYTEFILED: {
      // Integers and fixed byte fields are truncated toward zero, encoded and written as bits. The
      // space is checked first, in the same way as for text.
      if (static_cast<uint64_t>(ASize) * 8 < static_cast<uint64_t>(FBitLength) + ABitPos) {
        DBLog("Bit Length Check Error");
        return false;
      }
      int64_t v = 0;
      uint64_t raw = 0;
      if (!TruncToInt64(AValue, v) || !EncodeInteger(v, raw)) return false;
      return WriteBits(ADest, ASize, ABitPos, FBitLength, FIsMotorola, raw);
    }
    case A_FLOAT32:
    case A_FLOAT64: {
      const uint32_t n = FBaseDataType == A_FLOAT32 ? 4 : 8;
      // A float goes only into a field at bit 0 that is exactly its own width, 32 or 64 bits.
      if (ABitPos != 0 || FBitLength != n * 8 || ASize < n) {
        DBLog("Bit Length Check Error");
        return false;
      }
      if (n == 4) {
        const float f = static_cast<float>(AValue);
        WriteFloatBytes(ADest, &f, 4, FIsMotorola);
      } else {
        WriteFloatBytes(ADest, &AValue, 8, FIsMotorola);
      }
      return true;
    }
    default:
      return false;
  }
}

bool TDiagCodedType::ConvertDataArrayToDouble(double& AValue, const uint8_t* AData, uint32_t ASize,
                                              uint32_t ABitPos) const {
  AValue = 0;
  if (FXSIType == MIN_MAX_LENGTH_TYPE) {
    if (FBaseDataType != A_BYTEFILED) {
      DBLog("TBD: MIN_MAX_LENGTH_TYPE");
      return false;
    }
    if (!CheckVarLength(ASize, "Length of byte array is out of range[")) return false;
    for (uint32_t i = 0; i < ASize; ++i) AValue += AData[i];
    return true;
  }
  if (!NumericFixedKind()) return false;
  switch (FBaseDataType) {
    case A_INT32:
    case A_UINT32:
    case A_BYTEFILED: {
      if (static_cast<uint64_t>(FBitLength) + ABitPos > static_cast<uint64_t>(ASize) * 8)
        return false;
      uint64_t raw = 0;
      int64_t v = 0;
      if (!ReadBits(AData, ASize, ABitPos, FBitLength, FIsMotorola, raw)) return false;
      // The unsigned encoding is read straight into the double, so up to 64 bits are allowed,
      // though a double holds only 53 bits exactly. Every other encoding is decoded as a signed
      // number first.
      if (IntEncoding() == NONE) {  // unsigned, up to 64 bits
        AValue = static_cast<double>(raw);
        return true;
      }
      if (!DecodeInteger(raw, v)) return false;
      AValue = static_cast<double>(v);
      return true;
    }
    // Floats are read from the start of AData, and ABitPos is not used.
    case A_FLOAT32:
      if (ASize < 4) return false;
      {
        float f;
        ReadFloatBytes(&f, AData, 4, FIsMotorola);
        AValue = f;
      }
      return true;
    case A_FLOAT64:
      if (ASize < 8) return false;
      ReadFloatBytes(&AValue, AData, 8, FIsMotorola);
      return true;
    default:
      return false;
  }
}

bool TDiagCodedType::ConvertDataArrayToSignalString(std::string& AText, const uint8_t* AData,
                                                    uint32_t ASize, uint32_t ABitPos) const {
  AText.clear();
  // For the min/max-length kind all ASize bytes are the value; unicode also needs an even size.
  if (FXSIType == MIN_MAX_LENGTH_TYPE) {
    if (!IsStringType(FBaseDataType) && FBaseDataType != A_BYTEFILED) {
      DBLog("UnProc Data Type of MIN_MAX_LENGTH_TYPE");
      return false;
    }
    if (FBaseDataType == A_UNICODE2STRING && (FBitLength % 16 != 0 || ASize % 2 != 0)) {
      DBLog("Byte Length of Unicode string should not odd number");
      return false;
    }
    if (!CheckVarLength(ASize, VarRangeText(FBaseDataType))) return false;
    AText = BytesToText(AData, ASize);
    return true;
  }
  if (FXSIType == LEADING_LENGTH_INFO_TYPE) {
    // The prefix gives the byte count, and the text is read from the bytes that follow it.
    uint32_t prefix = 0, count = 0;
    if (!ReadLeading(AData, ASize, ABitPos, prefix, count)) return false;
    AText = BytesToText(AData + prefix, count);
    return true;
  }
  if (!IsFixedKind()) {
    DBLog("TBD: Unknown FXSIType");
    return false;
  }
  switch (FBaseDataType) {
    case A_INT32:
    case A_UINT32: {
      // Straight from the raw bits: a 64-bit value would not survive a double.
      uint64_t raw = 0;
      int64_t v = 0;
      if (static_cast<uint64_t>(FBitLength) + ABitPos > static_cast<uint64_t>(ASize) * 8 ||
          !ReadBits(AData, ASize, ABitPos, FBitLength, FIsMotorola, raw))
        return false;
      char digits[24];
      std::to_chars_result r{};
      // Digits come from the integer itself, so 64 unsigned bits of all ones print as
      // 18446744073709551615 exactly.
      if (IntEncoding() == NONE) {
        r = std::to_chars(digits, digits + sizeof digits, raw);
      } else {
        if (!DecodeInteger(raw, v)) return false;
        r = std::to_chars(digits, digits + sizeof digits, v);
      }
      AText.assign(digits, r.ptr);
      return true;
    }
    case A_FLOAT32:
    case A_FLOAT64: {
      double v = 0;
      if (ASize < (FBaseDataType == A_FLOAT32 ? 4u : 8u)) {
        DBLog("Insufficient PDU storage space");
        return false;
      }
      ConvertDataArrayToDouble(v, AData, ASize, ABitPos);
      AText = FloatToText(v);
      return true;
    }
    case A_UTF8STRING:
    case A_ASCIISTRING:
    case A_BYTEFILED:
    case A_UNICODE2STRING: {
      if (FBaseDataType == A_UNICODE2STRING && FBitLength % 16 != 0) {
        DBLog("Byte Length of Unicode string should not odd number");
        return false;
      }
      // Fixed strings and byte fields read exactly FBitLength/8 bytes; the string types stop early
      // at a zero, as BytesToText does.
      const uint32_t n = FBitLength / 8;
      if (n > ASize) {
        DBLog("Insufficient PDU storage space");
        return false;
      }
      AText = BytesToText(AData, n);
      return true;
    }
    default:
      DBLog("STANDARD_LENGTH_TYPE,PARAM_LENGTH_INFO_TYPE: Unknown BaseDataType");
      return false;
  }
}

// ---------------------------------------------------------------------------
// Computation methods

namespace {
// The scale whose [lower, upper] holds AValue; an upper limit below the lower
// one (not given) matches the lower limit alone.
const TCompuScale* ScaleOfCoded(const std::vector<TCompuScale>& AScales, double AValue) {
  // Scales are tried in list order, and the first whose closed range holds the value wins: with
  // [0,9] and [10,19], 10 picks the second. Lower 5 with upper 0 matches only 5.
  for (const TCompuScale& s : AScales) {
    const double hi = s.FUpperLimit < s.FLowerLimit ? s.FLowerLimit : s.FUpperLimit;
    if (AValue >= s.FLowerLimit && AValue <= hi) return &s;
  }
  return nullptr;
}
bool LinearUsable(const TCompuScale& S) {
  return S.FFactor != 0 && S.FDenominator != 0;
}
bool IsLinearKind(TCompType C) {
  return C == LINEAR || C == SCALE_LINEAR || C == RAT_FUNC || C == SCALE_RAT_FUNC;
}
bool IsScaled(TCompType C) {
  return C == SCALE_LINEAR || C == SCALE_RAT_FUNC;
}
}  // namespace

// LINEAR and RAT_FUNC check only the first scale, while scaled methods need every scale usable. A
// text table needs one entry and interpolation two points. Any other category, COMPU_CODE among
// them, is not valid.
bool TCompuMethod::isValid() const {
  switch (FCategory) {
    case IDENTICAL:
      return true;
    case LINEAR:
    case RAT_FUNC:
      return !FCompuInternlToPhys.empty() && LinearUsable(FCompuInternlToPhys[0]);
    case SCALE_LINEAR:
    case SCALE_RAT_FUNC:
      if (FCompuInternlToPhys.empty()) return false;
      for (const TCompuScale& s : FCompuInternlToPhys)
        if (!LinearUsable(s)) return false;
      return true;
    case TEXT_TABLE:
      return !FCompuInternlToPhys.empty();
    case TAB_INTP:
      return FCompuInternlToPhys.size() >= 2;
    default:
      return false;
  }
}

// The linear kinds all compute (coded * factor + offset) / denominator: factor 0.1, offset -40 and
// denominator 1 turn coded 500 into 10. Unscaled methods use the first scale whatever its limits,
// and a scaled method with no scale holding the value fails.
bool TCompuMethod::ConvertToPhyValue(double ACoded, double& APhys) const {
  APhys = 0;
  if (FCategory == IDENTICAL) {
    APhys = ACoded;
    return true;
  }
  if (IsLinearKind(FCategory)) {
    if (FCompuInternlToPhys.empty()) return false;
    const TCompuScale* s =
        IsScaled(FCategory) ? ScaleOfCoded(FCompuInternlToPhys, ACoded) : &FCompuInternlToPhys[0];
    if (s == nullptr || s->FDenominator == 0) return false;
    APhys = (ACoded * s->FFactor + s->FOffset) / s->FDenominator;
    return true;
  }
  if (FCategory == TAB_INTP) {
    // Points (coded = lower limit, physical = the constant), interpolated
    // linearly between neighbours; outside the first and last point no value.
    for (size_t i = 0; i + 1 < FCompuInternlToPhys.size(); ++i) {
      const TCompuScale& a = FCompuInternlToPhys[i];
      const TCompuScale& b = FCompuInternlToPhys[i + 1];
      double pa = 0, pb = 0;
      if (!TextToFloat(a.FCompuConst, pa) || !TextToFloat(b.FCompuConst, pb)) return false;
      if (ACoded >= a.FLowerLimit && ACoded <= b.FLowerLimit && b.FLowerLimit > a.FLowerLimit) {
        APhys = pa + (pb - pa) * (ACoded - a.FLowerLimit) / (b.FLowerLimit - a.FLowerLimit);
        return true;
      }
    }
    return false;
  }
  return false;
}

// The inverse, (phys * denominator - offset) / factor, turns 10 back into 500 with the numbers
// above.
bool TCompuMethod::ConvertToCodedValue(double APhys, double& ACoded) const {
  ACoded = 0;
  if (FCategory == IDENTICAL) {
    ACoded = APhys;
    return true;
  }
  if (IsLinearKind(FCategory)) {
    // Unscaled methods use the first usable scale and stop there. Scaled methods keep a result
    // only when the first scale whose coded range holds it is the same scale that produced it.
    for (const TCompuScale& s : FCompuInternlToPhys) {
      if (!LinearUsable(s)) continue;
      const double c = (APhys * s.FDenominator - s.FOffset) / s.FFactor;
      // A scaled method takes the scale whose coded range holds the result.
      if (!IsScaled(FCategory) || ScaleOfCoded(FCompuInternlToPhys, c) == &s) {
        ACoded = c;
        return true;
      }
      if (!IsScaled(FCategory)) break;
    }
    return false;
  }
  if (FCategory == TAB_INTP) {
    for (size_t i = 0; i + 1 < FCompuInternlToPhys.size(); ++i) {
      const TCompuScale& a = FCompuInternlToPhys[i];
      const TCompuScale& b = FCompuInternlToPhys[i + 1];
      double pa = 0, pb = 0;
      // Segments whose two physical values are equal cannot be inverted and are skipped. Falling
      // physical values work too, through the min/max test: the points above map 20 back to coded
      // 40.
      if (!TextToFloat(a.FCompuConst, pa) || !TextToFloat(b.FCompuConst, pb) || pa == pb) continue;
      if (APhys >= std::min(pa, pb) && APhys <= std::max(pa, pb)) {
        ACoded = a.FLowerLimit + (b.FLowerLimit - a.FLowerLimit) * (APhys - pa) / (pb - pa);
        return true;
      }
    }
    return false;
  }
  return false;
}

// The physical value as text, or an empty text and false when the coded value has no physical
// value.
bool TCompuMethod::GetFloatString(std::string& AText, double ACoded) const {
  double p = 0;
  if (!ConvertToPhyValue(ACoded, p)) {
    AText.clear();
    return false;
  }
  AText = FloatToText(p);
  return true;
}

// The text is read as a physical number and turned into a coded value; either step failing gives
// false with 0.
bool TCompuMethod::GetFloatValue(const std::string& AText, double& ACoded) const {
  double p = 0;
  ACoded = 0;
  return TextToFloat(AText, p) && ConvertToCodedValue(p, ACoded);
}

// The label of the scale holding the coded value, so a scale [1,1] labelled "On" turns coded 1
// into "On".
bool TCompuMethod::GetTextTableString(std::string& AText, double ACoded) const {
  const TCompuScale* s = ScaleOfCoded(FCompuInternlToPhys, ACoded);
  if (s == nullptr) {
    AText.clear();
    return false;
  }
  AText = s->FCompuConst;
  return true;
}

namespace {
// The lower limit of the scale whose text is AText.
bool TextTableValue(const std::vector<TCompuScale>& AScales, std::string_view AText,
                    double& ACoded) {
  // Labels are compared with SameText, and the first match gives its scale's lower limit as the
  // coded value.
  for (const TCompuScale& s : AScales)
    if (SameText(s.FCompuConst, AText)) {
      ACoded = s.FLowerLimit;
      return true;
    }
  ACoded = 0;
  return false;
}
}  // namespace

bool TCompuMethod::GetTextTableValue(const std::string& AText, double& ACoded) const {
  return TextTableValue(FCompuInternlToPhys, AText, ACoded);
}

// The same lookup, with blanks trimmed from the label first.
bool TCompuMethod::GetTrimmedTextTableValue(std::string_view AText, double& ACoded) const {
  return TextTableValue(FCompuInternlToPhys, TrimBlanks(AText), ACoded);
}

// ---------------------------------------------------------------------------
// Data object property

namespace {
// These categories go through the physical-number paths, GetFloatString and GetFloatValue.
bool NumericCategory(TCompType C) {
  return C == IDENTICAL || IsLinearKind(C) || C == TAB_INTP;
}
}  // namespace

// Decodes a parameter's bytes into the text shown for it. Strings are read directly. Other base
// types must lie in the A_INT32 to A_BYTEFILED ordinal range. IDENTICAL gives the exact coded
// text, numeric categories give the physical value as text, and a text table gives the label of
// the coded value.
bool TDataObjectProp::GetSignalString(std::string& AText, const uint8_t* AData, uint32_t ASize,
                                      uint32_t ABitPos) const {
  const TDiagCodedType& ct = FDiagCodedType;
  if (IsStringType(ct.FBaseDataType))
    return ct.ConvertDataArrayToSignalString(AText, AData, ASize, ABitPos);
  if (ct.FBaseDataType > A_BYTEFILED || ct.FBaseDataType < A_INT32) {
    DBLog("FXSIType = VALUE, type is not DOPBasic", LVL_WARNING);
    return false;
  }
  if (FCompMethod.FCategory == IDENTICAL)
    return ct.ConvertDataArrayToSignalString(AText, AData, ASize, ABitPos);
  double coded = 0;
  if (NumericCategory(FCompMethod.FCategory))
    return ct.ConvertDataArrayToDouble(coded, AData, ASize, ABitPos) &&
           FCompMethod.GetFloatString(AText, coded);
  if (FCompMethod.FCategory == TEXT_TABLE)
    return ct.ConvertDataArrayToDouble(coded, AData, ASize, ABitPos) &&
           FCompMethod.GetTextTableString(AText, coded);
  DBLog("GetDataPDU: undefined computer category", std::string(" ") + FLongName);
  return false;
}

// Encodes a parameter's text into bytes, the inverse of GetSignalString. For a text table the
// lower limit of the matching label's scale is written as the coded value.
bool TDataObjectProp::GetDataPDU(const std::string& AText, uint8_t* ADest, uint32_t ASize,
                                 uint32_t ABitPos) const {
  const TDiagCodedType& ct = FDiagCodedType;
  if (IsStringType(ct.FBaseDataType))
    return ct.ConvertStringToDataArray(AText, ADest, ASize, ABitPos);
  if (ct.FBaseDataType > A_BYTEFILED || ct.FBaseDataType < A_INT32) {
    DBLog("FXSIType = VALUE, type is not DOPBasic", LVL_WARNING);
    return false;
  }
  if (FCompMethod.FCategory == IDENTICAL)
    return ct.ConvertStringToDataArray(AText, ADest, ASize, ABitPos);
  double coded = 0;
  if (NumericCategory(FCompMethod.FCategory)) {
    if (!FCompMethod.GetFloatValue(AText, coded)) {
      DBLog("GetDataPDU: Get Float Linear value failed");
      return false;
    }
    // Coded integers are rounded, not truncated, so 0.1 steps survive binary
    // floating point (physical 0.3 with factor 0.1 is coded 2.9999999999999996).
    if (ct.FBaseDataType != A_FLOAT32 && ct.FBaseDataType != A_FLOAT64) coded = std::round(coded);
    return ct.ConvertDoubleToDataArray(coded, ADest, ASize, ABitPos);
  }
  if (FCompMethod.FCategory == TEXT_TABLE) {
    if (!FCompMethod.GetTrimmedTextTableValue(AText, coded)) {
      DBLog("GetDataPDU: Get Text Table value failed");
      return false;
    }
    return ct.ConvertDoubleToDataArray(coded, ADest, ASize, ABitPos);
  }
  DBLog("GetDataPDU: undefined computer category", std::string(" ") + FLongName);
  return false;
}

// Gives the coded number for a text without writing bytes: the value itself for IDENTICAL, the
// inverse of the computation for numeric categories, and the label's lower limit for a text table.
// String types fail without logging.
bool TDataObjectProp::GetDataDoubleValue(const std::string& AText, double& ACoded) const {
  ACoded = 0;
  const TDiagCodedType& ct = FDiagCodedType;
  if (IsStringType(ct.FBaseDataType)) return false;
  if (ct.FBaseDataType > A_BYTEFILED || ct.FBaseDataType < A_INT32) {
    DBLog("FXSIType = VALUE, type is not DOPBasic", LVL_WARNING);
    return false;
  }
  if (FCompMethod.FCategory == IDENTICAL) return ct.ConvertStringToDouble(AText, ACoded);
  if (NumericCategory(FCompMethod.FCategory)) return FCompMethod.GetFloatValue(AText, ACoded);
  if (FCompMethod.FCategory == TEXT_TABLE)
    return FCompMethod.GetTrimmedTextTableValue(AText, ACoded);
  DBLog("GetDataPDU: undefined computer category", std::string(" ") + FLongName);
  return false;
}

// Turns a physical value into the nearest one the field can hold. Factor 0.1 into an 8-bit
// unsigned field turns 3.04 into coded 30.4, rounded to 30, and back to 3. An invalid method, a
// failed conversion and a text table all return false.
bool TDataObjectProp::CheckDoubleDataValue(double APhys, double& ACorrected) const {
  ACorrected = APhys;
  if (!FCompMethod.isValid()) {
    DBLog("Computer method is invalid: ", FLongName);
    return false;
  }
  if (FCompMethod.FCategory == IDENTICAL) {
    ACorrected = FDiagCodedType.CheckDoubleDataValid(APhys);
    return true;
  }
  if (IsLinearKind(FCompMethod.FCategory) || FCompMethod.FCategory == TAB_INTP) {
    double coded = 0;
    if (!FCompMethod.ConvertToCodedValue(APhys, coded)) return false;
    // The rounded coded value is held to the coded type's range before it is turned back into a
    // physical value.
    coded = FDiagCodedType.CheckDoubleDataValid(std::round(coded));
    return FCompMethod.ConvertToPhyValue(coded, ACorrected);
  }
  DBLog("Not linear or scale linear computer type: ", FLongName);
  return false;
}
