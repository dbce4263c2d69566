// Seed-and-key libraries: the key for a UDS security access is computed by a
// user-supplied dynamic library in the diagnostic module's directory, loaded,
// called once through one of its known generator functions, and unloaded again.
#pragma once

#include <array>
#include <atomic>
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

// How long a key generator may take before its call is abandoned.
constexpr uint32_t SEED_KEY_GENERATOR_TIMEOUT_MS = 10000;
// Longest library file name accepted.
constexpr size_t kMaxSeedKeyLibraryName = 255;

// True when ADllName can name a library of the module directory: a plain file
// name, without a directory part (absolute, relative or with ".."). Else false
// with the reason in words in *AReason (when given).
bool CheckSeedKeyLibraryName(const std::string& ADllName, std::string* AReason);

// How a bounded key computation ended.
enum class TSeedKeyOutcome {
  Key,        // the library produced a key
  Failed,     // no key: missing library, not loadable, no generator, generator failed
  Refused,    // the name is not a file of the directory, or a link leads outside it
  TimedOut,   // the generator did not return within the time bound
  Cancelled,  // *ACancel was set while the generator ran
};
std::string SeedKeyOutcomeText(TSeedKeyOutcome AOutcome);

// GenerateKeyExInDirectory with a time bound and a cancel flag. The library is
// loaded and called on a thread of its own; when the bound passes or *ACancel is
// set first, the call is abandoned: the caller gets TimedOut or Cancelled at
// once, the generator's thread goes on alone with copies of the inputs, and
// the library stays loaded until the process ends. A non-null AVariant is
// handed to the generator as it is, so it must outlive an abandoned call (both
// callers pass null). Every outcome other than Key is logged.
TSeedKeyOutcome GenerateKeyBounded(const std::string& ADirectory, const std::string& ADllName,
                                   const uint8_t* ASeed, uint32_t ASeedSize,
                                   uint32_t ASecurityLevel, const uint8_t* AVariant, uint8_t* AKey,
                                   uint32_t AMaxKeySize, uint32_t* AActualKeySize,
                                   uint32_t ATimeoutMs, const std::atomic<bool>* ACancel);

// Computes a key from ASeed with the library ADllName (a file name without a
// directory) taken from ADirectory, the module directory ending in '/'.
// True when the library produced a key; the key is in AKey and its length in
// *AActualKeySize. Every failure is logged and gives false. All calls in the
// process are serialised; the library is loaded and unloaded on every call.
// A generator that does not return within SEED_KEY_GENERATOR_TIMEOUT_MS is
// abandoned (see GenerateKeyBounded).
bool GenerateKeyExInDirectory(const std::string& ADirectory, const std::string& ADllName,
                              const uint8_t* ASeed, uint32_t ASeedSize, uint32_t ASecurityLevel,
                              const uint8_t* AVariant, uint8_t* AKey, uint32_t AMaxKeySize,
                              uint32_t* AActualKeySize);

// GenerateKeyExInDirectory on the configuration directory of diagnostic module
// AModuleIndex: the library is always taken from the module's own directory.
bool GenerateKeyEx(int32_t AModuleIndex, const std::string& ADllName, const uint8_t* ASeed,
                   uint32_t ASeedSize, uint32_t ASecurityLevel, const uint8_t* AVariant,
                   uint8_t* AKey, uint32_t AMaxKeySize, uint32_t* AActualKeySize);

// The seed-and-key settings of module AModuleIndex: its valid library name,
// FSeedAndKeyType and FUserSeedAndKeyFunctionType. False, with the outputs
// untouched, when the module does not exist.
bool GetGenKeyDllPath(int32_t AModuleIndex, std::string& ADllName, int32_t& ASeedAndKeyType,
                      int32_t& AUserFunctionType);

// The additional library search directory of the process: the module directory
// while a key library is being loaded and called, the empty string otherwise.
std::string GetSeedKeyLibrarySearchDirectory();
