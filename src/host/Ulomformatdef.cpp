/*
 * Converts between bytes and upper-case hex text, and normalises hex typed by a user. The lenient
 * path rewrites the text into "01 2F" form, and HexStringToDataArray reads the bytes back from
 * that form. The byte-aligned path reads packed pairs directly and stops at the first bad one. All
 * readers and writers share the one-byte helpers below.
 */
#include "host/Ulomformatdef.h"

#include <cstddef>
#include <string_view>
#include <utility>

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Value of one hex digit (either case), or -1.
int HexDigitValue(char AChar) {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

// Parses one or two hex digits; false when any of them is not a hex digit.
bool ParseHexByte(std::string_view ADigits, uint8_t& AValue) {
  // One digit is allowed so that an odd final digit can become a byte of its own: "3" gives 3,
  // "2F" gives 47.
  if (ADigits.empty() || ADigits.size() > 2) return false;
  int value = 0;
  for (char c : ADigits) {
    const int d = HexDigitValue(c);
    if (d < 0) return false;
    value = value * 16 + d;
  }
  AValue = static_cast<uint8_t>(value);
  return true;
}

void AppendHexByte(std::string& AOut, uint8_t AValue) {
  AOut.push_back(kUpperDigits[AValue >> 4]);
  AOut.push_back(kUpperDigits[AValue & 0x0F]);
}

// Trim as the configuration editors do: blanks and control characters at both ends.
std::string_view TrimView(std::string_view AText) {
  size_t first = 0;
  while (first < AText.size() && static_cast<unsigned char>(AText[first]) <= ' ') ++first;
  size_t last = AText.size();
  while (last > first && static_cast<unsigned char>(AText[last - 1]) <= ' ') --last;
  return AText.substr(first, last - first);
}

std::string RemoveAll(std::string_view AText, std::string_view AWhat) {
  std::string out;
  out.reserve(AText.size());
  size_t pos = 0;
  while (pos < AText.size()) {
    // Occurrences are removed in one left-to-right pass, so text joined by a removal stays:
    // "00xx12" becomes "0x12".
    const size_t hit = AText.find(AWhat, pos);
    if (hit == std::string_view::npos) {
      out.append(AText.substr(pos));
      break;
    }
    out.append(AText.substr(pos, hit - pos));
    pos = hit + AWhat.size();
  }
  return out;
}

}  // namespace

std::string StrToHexString(const std::string& AText) {
  std::string out;
  out.reserve(AText.size() * 2);
  for (char c : AText) AppendHexByte(out, static_cast<uint8_t>(c));
  return out;
}

std::string HexStringToStr(const std::string& AHexText) {
  std::string out;
  const size_t pairs = AHexText.size() / 2;
  out.reserve(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    uint8_t value = 0;
    if (ParseHexByte(std::string_view(AHexText).substr(i * 2, 2), value)) {
      out.push_back(static_cast<char>(value));
    }
  }
  return out;
}

std::vector<std::string> SplitString(const std::string& AText, const std::string& ASeparator) {
  std::vector<std::string> parts;
  if (ASeparator.empty()) {
    parts.push_back(AText);
    return parts;
  }
  size_t pos = 0;
  for (;;) {
    const size_t hit = AText.find(ASeparator, pos);
    if (hit == std::string::npos) break;
    parts.push_back(AText.substr(pos, hit - pos));
    pos = hit + ASeparator.size();
  }
  parts.push_back(AText.substr(pos));
  return parts;
}

bool FormatHexStringData(const std::string& AText, std::string& AResult, bool AByteAlign,
                         bool AWithPrefix) {
  bool ok = true;
  std::string out;
  for (const std::string& part : SplitString(AText, " ")) {
    const std::string_view token = TrimView(part);
    if (token.empty()) continue;
    const std::string digits = RemoveAll(token, "0x");
    // With AByteAlign an odd digit count loses its last digit: 5 digits give end 4, so "12345"
    // yields "12 34".
    const size_t end = AByteAlign ? digits.size() - digits.size() % 2 : digits.size();
    for (size_t i = 0; i < end; i += 2) {
      uint8_t value = 0;
      // A bad pair ends only this token; bytes already appended from it stay in the result, and
      // later tokens are still read.
      if (!ParseHexByte(std::string_view(digits).substr(i, 2), value)) {
        ok = false;
        break;
      }
      if (AWithPrefix) out += "0x";
      AppendHexByte(out, value);
      out.push_back(' ');
    }
  }
  // Trimming removes the blank left after the last byte.
  AResult = std::string(TrimView(out));
  return ok;
}

bool HexStringToDataArray(std::string& AText, std::vector<uint8_t>& AData, bool AUpdateText) {
  AData.clear();
  std::string formatted;
  // AText is rewritten only after formatting succeeded but before the byte check, so blank input
  // still becomes "" with AUpdateText.
  if (!FormatHexStringData(AText, formatted, false, false)) return false;
  if (AUpdateText) AText = formatted;
  const std::string digits = RemoveAll(formatted, " ");
  // The formatted text holds exactly two digits per byte, so this is the byte count: "12 03" gives
  // 4 digits and 2 bytes.
  AData.resize((digits.size() + 1) / 2);
  for (size_t i = 0; i < AData.size(); ++i) {
    if (!ParseHexByte(std::string_view(digits).substr(i * 2, 2), AData[i])) {
      AData.clear();
      return false;
    }
  }
  return !AData.empty();
}

bool HexTextToBytes(const std::string& AText, std::vector<uint8_t>& AData) {
  std::string text = AText;
  for (char& c : text) {
    // Only these separators are mapped; each group then becomes one blank-separated token of the
    // lenient reader.
    if (c == '\t' || c == ',' || c == ':') c = ' ';
  }
  return HexStringToDataArray(text, AData, false);
}

bool HexStringToDataArray_ByteAlign(std::string& AText, std::vector<uint8_t>& AData,
                                    bool AUpdateText) {
  AData.clear();
  // Only blanks are removed; a tab or a "0x" stops the read at that pair.
  const std::string digits = RemoveAll(AText, " ");
  const size_t pairs = digits.size() / 2;
  AData.reserve(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    uint8_t value = 0;
    if (!ParseHexByte(std::string_view(digits).substr(i * 2, 2), value)) break;
    AData.push_back(value);
  }
  if (AData.empty()) return false;
  if (AUpdateText) {
    // Show exactly the bytes that were read: the unparsable rest and an odd
    // final digit are left out, so the text never shows more than is sent.
    std::string formatted = Byte2Hex(AData);
    // Drops the blank Byte2Hex puts after the last byte; AData is not empty here, so the text is
    // not empty either.
    formatted.pop_back();
    AText = std::move(formatted);
  }
  return true;
}

std::string Byte2Hex(const std::vector<uint8_t>& ABytes) {
  return ByteBuffer2Hex(ABytes.data(), static_cast<int32_t>(ABytes.size()), false);
}

std::string ByteBuffer2Hex(const uint8_t* ABuffer, int32_t ACount, bool AWithPrefix) {
  std::string out;
  if (ABuffer == nullptr || ACount <= 0) return out;
  // Five characters per byte with the prefix ("0x", two digits and a blank), three without it.
  out.reserve(static_cast<size_t>(ACount) * (AWithPrefix ? 5 : 3));
  for (int32_t i = 0; i < ACount; ++i) {
    if (AWithPrefix) out += "0x";
    AppendHexByte(out, ABuffer[i]);
    out.push_back(' ');
  }
  return out;
}
