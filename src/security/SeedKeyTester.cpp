/*
 * Turns a hex seed typed into SeedText into a key through a seed-and-key library and reports the
 * result in StatusText, StatusColor and KeyText. One constructor makes the tester take the library
 * from module FModuleIndex's own configuration directory through GenerateKeyEx. The other takes it
 * from an explicitly given directory through GenerateKeyExInDirectory. LevelItems and
 * btnGenKeyClick both map a list index to a security level through LevelOfIndex over LEVEL_COUNT
 * entries.
 */
#include "security/SeedKeyTester.h"

#include <cstdio>

#include "host/HostServices.h"
#include "host/Ulomformatdef.h"
#include "security/SeedKeyLibrary.h"

namespace {
// Capacity of the key buffer handed to the library, and also the most bytes FormatSeedKeyKey will
// print.
constexpr uint32_t kKeyBufferSize = 200;
}

TSeedKeyTester::TSeedKeyTester(int32_t AModuleIndex, int32_t AParam1, int32_t AParam2,
                               const std::string& ADllName)
    : FModuleIndex(AModuleIndex),
      FParam1(AParam1),
      FParam2(AParam2),
      FDllName(ADllName),
      FUseModuleDirectory(true) {}

TSeedKeyTester::TSeedKeyTester(int32_t AModuleIndex, const std::string& AModuleDirectory,
                               int32_t AParam1, int32_t AParam2, const std::string& ADllName)
    : FModuleIndex(AModuleIndex),
      FModuleDirectory(AModuleDirectory),
      FParam1(AParam1),
      FParam2(AParam2),
      FDllName(ADllName),
      FUseModuleDirectory(false) {}

std::vector<std::string> TSeedKeyTester::LevelItems() {
  std::vector<std::string> items;
  for (int32_t i = 0; i < LEVEL_COUNT; ++i) {
    items.push_back(vLang.GetLang("Seed Level:") + std::to_string(LevelOfIndex(i)));
  }
  return items;
}

std::string FormatSeedKeyKey(const uint8_t* AKey, uint32_t ASize) {
  std::string text;
  char buf[4];
  // Stops at kKeyBufferSize as well as ASize, so a reported size larger than the buffer never
  // reads past it; each byte becomes two lower-case digits and a space, e.g. 0x0A, 0xFF gives "0a
  // ff ".
  for (uint32_t i = 0; i < ASize && i < kKeyBufferSize; ++i) {
    std::snprintf(buf, sizeof(buf), "%.2x ", AKey[i]);
    text += buf;
  }
  return text;
}

void TSeedKeyTester::btnGenKeyClick() {
  std::string text = SeedText;
  std::vector<uint8_t> seed;
  // The parse works on a copy, so SeedText is replaced by the parsed text only when the parse
  // succeeds; on failure SeedText is left as typed and no key is requested.
  if (!HexStringToDataArray(text, seed, true)) {
    StatusText = vLang.GetLang("get seed array from ") + SeedText + vLang.GetLang(" failed");
    StatusColor = TSeedKeyStatusColor::Red;
    return;
  }
  SeedText = text;
  // An out-of-range selection falls back to the first level instead of being refused.
  if (LevelIndex < 0 || LevelIndex >= LEVEL_COUNT) LevelIndex = 0;
  uint8_t key[kKeyBufferSize] = {};
  // Starts at the buffer capacity; on success the library call writes the real key length here,
  // which then limits what is printed.
  uint32_t size = kKeyBufferSize;
  const uint32_t level = LevelOfIndex(LevelIndex);
  const uint32_t count = static_cast<uint32_t>(seed.size());
  // Neither path passes a variant, so an abandoned bounded call has no caller memory to outlive.
  const bool ok = FUseModuleDirectory
                      ? GenerateKeyEx(FModuleIndex, FDllName, seed.data(), count, level, nullptr,
                                      key, kKeyBufferSize, &size)
                      : GenerateKeyExInDirectory(FModuleDirectory, FDllName, seed.data(), count,
                                                 level, nullptr, key, kKeyBufferSize, &size);
  if (ok) {
    StatusText = vLang.GetLang("Generate key success");
    StatusColor = TSeedKeyStatusColor::Green;
    KeyText = FormatSeedKeyKey(key, size);
  } else {
    StatusText = vLang.GetLang("Generate key failed");
    StatusColor = TSeedKeyStatusColor::Red;
  }
}
