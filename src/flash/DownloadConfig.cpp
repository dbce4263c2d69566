/*
 * Checks and converts what is typed into the download configuration editor. Typed hex text becomes
 * bounded numbers, memory-length fields are reset when too small, raw-image addresses are parsed
 * and formatted, and inclusive address ranges get their length. A data file may not share its base
 * name with another service's file. ParseEditorHex is the shared parser the other functions build
 * on. Failures return nullopt with a message constant in the error output, or are logged.
 */
#include "flash/DownloadConfig.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "host/HostServices.h"
#include "host/TextNumbers.h"

std::optional<uint64_t> ParseEditorHex(const std::string& AText) {
  const std::string text = TrimText(AText);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  size_t significant = 0;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    const uint64_t digit =
        static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) != 0
                                  ? c - '0'
                                  : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    // Leading zeros are skipped before anything is counted, so only digits from the first nonzero
    // one count toward the limit. Example: "00FF" gives significant 2 and value 255, and nineteen
    // zeros followed by "1" still parse.
    if (value == 0 && digit == 0) continue;
    // A 17th significant digit would shift bits out of the 64-bit value, so it is refused.
    if (++significant > 16) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

bool ValidateLengthOfMemory(int32_t& AValue) {
  // Values of 1 and above stay as they are, are not logged, and report no reset.
  if (AValue >= 1) return false;
  AValue = 4;
  vLog(vLang.GetLang(kMsgLengthOfMemoryReset), LVL_WARNING);
  return true;
}

std::optional<int32_t> ParseMaxFlashBlock(bool AChecked, const std::string& AText,
                                          std::string* AError) {
  // When unchecked, -1 comes back without the text being read, so invalid text is ignored.
  if (!AChecked) return -1;
  const auto v = ParseEditorHex(AText);
  // The limit is a block size in bytes: 0 would make every block empty, and it must
  // stay a positive 32-bit value because -1 means "no limit".
  if (!v || *v == 0 || *v > 0x7FFFFFFFu) {
    if (AError != nullptr) *AError = kMsgMaxFlashBlockInvalid;
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

std::optional<int32_t> ParseUserMaxBlockLength(std::string& AText) {
  const auto v = ParseEditorHex(AText);
  // Zero is accepted here, unlike in ParseMaxFlashBlock. Anything above 0x7FFFFFFF would turn
  // negative as int32_t, so it clears the field like non-hex text does.
  if (!v || *v > 0x7FFFFFFFu) {
    AText.clear();
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

std::optional<uint32_t> ParseRawImageAddress(const std::string& AText, std::string& AError) {
  const auto v = ParseEditorHex(AText);
  if (!v) {
    // Hex digits throughout but too many for 64 bits is still "too large", not "not hex".
    const std::string t = TrimText(AText);
    const bool allHex =
        !t.empty() && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    AError = allHex ? kMsgRawAddressRange : kMsgRawAddressNotHex;
    return std::nullopt;
  }
  // Example: "100000000" parses to 0x100000000, one past the 32-bit range, and gets the range
  // message.
  if (*v > 0xFFFFFFFFu) {
    AError = kMsgRawAddressRange;
    return std::nullopt;
  }
  return static_cast<uint32_t>(*v);
}

std::string FormatRawImageAddress(uint32_t AAddress) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08X", AAddress);
  return buf;
}

std::string AddressRangeLengthText(uint32_t AStart, uint32_t AEnd) {
  if (AStart > AEnd) return kMsgAddressRangeInvalid;
  char buf[24];
  // The inclusive length is computed in 64 bits. Start 0 and end 0xFFFFFFFF give "100000000",
  // which 32-bit arithmetic would wrap to 0. Start 0x1000 and end 0x1FFF give "1000".
  std::snprintf(buf, sizeof(buf), "%llX",
                static_cast<unsigned long long>(uint64_t{AEnd} + 1 - AStart));
  return buf;
}

std::optional<uint64_t> AcceptAddressRange(uint32_t AStart, uint32_t AEnd, std::string& AError) {
  if (AStart > AEnd) {
    AError = kMsgStartAfterEnd;
    return std::nullopt;
  }
  // The same 64-bit inclusive length as the text above; start equal to end gives 1.
  return uint64_t{AEnd} + 1 - AStart;
}

bool IsDataFileOfOtherService(const std::string& ANewFile,
                              const std::vector<std::string>& AOtherServiceFiles) {
  namespace fs = std::filesystem;
  const std::string stem = fs::path(TrimText(ANewFile)).stem().string();
  // A name without a stem never counts as a conflict.
  if (stem.empty()) return false;
  for (const std::string& other : AOtherServiceFiles) {
    // Stems are compared exactly, so case matters, and directories and extensions are ignored.
    // Example: "a/app.hex" and "b/app.s19" collide.
    if (fs::path(TrimText(other)).stem().string() == stem) {
      vLog(vLang.GetLang(kMsgFileOfOtherService), LVL_ERROR);
      return true;
    }
  }
  return false;
}
