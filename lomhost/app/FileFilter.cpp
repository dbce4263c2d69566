/*
 * Turns "description|patterns" text into Qt's filter string. The text is split on '|' into
 * alternating description and pattern parts, and each pattern part is split again on ';'. Entries
 * are joined with ";;".
 */
#include "lomhost/app/FileFilter.h"

#include <vector>

namespace lomhost {

namespace {

// Only spaces and tabs are trimmed. All-blank text gives an empty string.
std::string Trim(const std::string& AText) {
  const size_t first = AText.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = AText.find_last_not_of(" \t");
  return AText.substr(first, last - first + 1);
}

// Always yields at least one part, and adjacent separators yield empty parts, so "a||b" gives
// {"a", "", "b"}.
std::vector<std::string> Split(const std::string& AText, char ASep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = AText.find(ASep, start);
    parts.push_back(Trim(AText.substr(start, at == std::string::npos ? std::string::npos
                                                                      : at - start)));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::string ToQtFileFilter(const std::string& AFilter) {
  // Blank input gives an empty filter rather than a bare "(*)".
  if (Trim(AFilter).empty()) return {};
  const std::vector<std::string> parts = Split(AFilter, '|');
  std::string out;
  // For example, "Hex|*.hex;;*.s19|All|" gives the parts {"Hex", "*.hex;;*.s19", "All", ""}. The
  // empty pattern is skipped, so the result is "Hex (*.hex *.s19);;All (*)".
  for (size_t i = 0; i < parts.size(); i += 2) {
    std::string patterns;
    if (i + 1 < parts.size()) {
      for (const std::string& p : Split(parts[i + 1], ';')) {
        if (p.empty()) continue;
        if (!patterns.empty()) patterns += ' ';
        patterns += p;
      }
    }
    std::string desc = parts[i];
    if (desc.empty() && patterns.empty()) continue;  // a trailing '|'
    if (patterns.empty()) patterns = "*";
    if (desc.empty()) desc = patterns;
    if (!out.empty()) out += ";;";
    out += desc + " (" + patterns + ")";
  }
  return out;
}

}  // namespace lomhost
