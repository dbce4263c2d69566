/*
 * Converts numbers to and from text: each parser trims blanks, tabs and line ends, then requires
 * the whole remaining text to be consumed, so trailing characters fail rather than being ignored.
 * The signed parser reuses the sign-and-prefix reader and only adds a range check. Reals go
 * through std::from_chars and std::to_chars, which do not depend on the locale.
 */
#include "host/TextNumbers.h"

#include <charconv>
#include <cmath>
#include <limits>

std::string TrimText(const std::string& AText) {
  const char* blanks = " \t\r\n";
  const size_t first = AText.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return AText.substr(first, AText.find_last_not_of(blanks) - first + 1);
}

bool ParseWholeNumber(const std::string& AText, bool& ANegative, uint64_t& AMagnitude) {
  std::string t = TrimText(AText);
  ANegative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    ANegative = t[0] == '-';
    t.erase(0, 1);
  }
  int base = 10;
  // The prefix needs a digit after it: "0x" alone stays decimal and fails at the 'x'.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.erase(0, 2);
  } else if (t.size() > 1 && t[0] == '$') {
    base = 16;
    t.erase(0, 1);
  }
  if (t.empty()) return false;
  // No second sign is accepted for an unsigned value, so "+-5" fails; magnitudes above 2^64-1 fail
  // as out of range.
  auto r = std::from_chars(t.data(), t.data() + t.size(), AMagnitude, base);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool ParseInt64Text(const std::string& AText, int64_t& AValue) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ParseWholeNumber(AText, negative, magnitude)) return false;
  // The negative limit is 2^63: "-9223372036854775808" passes, and 0 - 2^63 wraps to INT64_MIN.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) return false;
  AValue = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ParseRealText(const std::string& AText, double& AValue) {
  const std::string t = TrimText(AText);
  if (t.empty()) return false;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
  AValue = v;
  return true;
}

std::string RealText(double AValue) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), AValue);
  return std::string(buf, r.ptr);
}

std::string RealText(float AValue) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), AValue);
  return std::string(buf, r.ptr);
}
