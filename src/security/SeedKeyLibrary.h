// Seed-and-key libraries: the key for a UDS security access is computed by a
// user-supplied dynamic library in the diagnostic module's directory, loaded,
// called once through one of its known generator functions, and unloaded again.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Generator signatures that user source may implement (FUserSeedAndKeyFunctionType).
enum TSeedKeyFunctionType : int32_t {
  SKF_GenerateKeyEx = 0,
  SKF_SeedAndKey_Type2 = 1,
  SKF_SeedAndKey_Type3 = 2,
  SKF_ASAP1A_CCP_ComputeKeyFromSeed = 3,
  SKF_SeedAndKey_CATL = 4,
};
constexpr int32_t SEED_KEY_FUNCTION_TYPE_COUNT = 5;

// Exported names looked up in a library, in this order (each also with a leading '_').
constexpr std::array<const char*, 6> SEED_KEY_GENERATOR_NAMES = {
    "GenerateKeyEx",    "GenerateKeyExOpt", "SeedAndKey_Type2",
    "SeedAndKey_Type3", "SeedAndKey_CATL",  "ASAP1A_CCP_ComputeKeyFromSeed"};

// Computes a key from ASeed with the library ADllName (a file name without a
// directory) taken from ADirectory, the module directory ending in '/'.
// True when the library produced a key; the key is in AKey and its length in
// *AActualKeySize. Every failure is logged and gives false. All calls in the
// process are serialised; the library is loaded and unloaded on every call.
bool GenerateKeyExInDirectory(const std::string& ADirectory, const std::string& ADllName,
                              const uint8_t* ASeed, uint32_t ASeedSize, uint32_t ASecurityLevel,
                              const uint8_t* AVariant, uint8_t* AKey, uint32_t AMaxKeySize,
                              uint32_t* AActualKeySize);

// GenerateKeyExInDirectory on the configuration directory of diagnostic module
// AModuleIndex: the library is always taken from the module's own directory.
bool GenerateKeyEx(int32_t AModuleIndex, const std::string& ADllName, const uint8_t* ASeed,
                   uint32_t ASeedSize, uint32_t ASecurityLevel, const uint8_t* AVariant,
                   uint8_t* AKey, uint32_t AMaxKeySize, uint32_t* AActualKeySize);

// The additional library search directory of the process: the module directory
// while a key library is being loaded and called, the empty string otherwise.
std::string GetSeedKeyLibrarySearchDirectory();
