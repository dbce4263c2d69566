#include "security/SeedKeyLibrary.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"

namespace {

// Held from setting the search directory until the library is unloaded again:
// the directory is process-wide, and a library must not be unloaded while
// another call is running it.
std::mutex g_keyGeneratorLock;
std::string g_searchDirectory;  // guarded by g_keyGeneratorLock

const char* const kLocation = "GenerateKeyEx: ";

void Log(const std::string& AText, int32_t ALevel) {
  vLog(kLocation + AText, ALevel);
}
std::string Lang(const char* AText) {
  return vLang.GetLang(AText);
}

bool IsRegularFile(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------------------
// Dependencies found in the search directory. The Linux loader has no
// additional search directory to set, so before the key library is loaded the
// libraries it needs (its DT_NEEDED entries) that lie in the module directory
// are loaded from there; the loader then matches them by their SONAME.

// Caps for what a library file may make us read.
constexpr uint32_t kMaxProgramHeaders = 512;
constexpr uint32_t kMaxDynamicEntries = 4096;
constexpr size_t kMaxNameLength = 1024;
constexpr int kMaxDependencyDepth = 8;
constexpr size_t kMaxDependencies = 64;

template <typename Ehdr, typename Phdr, typename Dyn>
std::vector<std::string> ReadNeededT(std::ifstream& AIn) {
  std::vector<std::string> names;
  Ehdr eh{};
  AIn.seekg(0);
  if (!AIn.read(reinterpret_cast<char*>(&eh), sizeof(eh))) return names;
  if (eh.e_phnum == 0 || eh.e_phnum > kMaxProgramHeaders || eh.e_phentsize != sizeof(Phdr)) {
    return names;
  }
  std::vector<Phdr> ph(eh.e_phnum);
  AIn.seekg(static_cast<std::streamoff>(eh.e_phoff));
  if (!AIn.read(reinterpret_cast<char*>(ph.data()),
                static_cast<std::streamsize>(ph.size() * sizeof(Phdr)))) {
    return names;
  }
  const Phdr* dynamic = nullptr;
  for (const Phdr& p : ph) {
    if (p.p_type == PT_DYNAMIC) dynamic = &p;
  }
  if (dynamic == nullptr) return names;
  const size_t count = dynamic->p_filesz / sizeof(Dyn);
  if (count == 0 || count > kMaxDynamicEntries) return names;
  std::vector<Dyn> dyn(count);
  AIn.seekg(static_cast<std::streamoff>(dynamic->p_offset));
  if (!AIn.read(reinterpret_cast<char*>(dyn.data()),
                static_cast<std::streamsize>(dyn.size() * sizeof(Dyn)))) {
    return names;
  }
  uint64_t strtab = 0;
  bool haveStrtab = false;
  std::vector<uint64_t> needed;
  for (const Dyn& d : dyn) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_STRTAB) {
      strtab = d.d_un.d_ptr;
      haveStrtab = true;
    } else if (d.d_tag == DT_NEEDED) {
      needed.push_back(d.d_un.d_val);
    }
  }
  if (!haveStrtab) return names;
  // The string table is given as an address; find the file offset of its segment.
  uint64_t strtabOffset = 0;
  bool mapped = false;
  for (const Phdr& p : ph) {
    if (p.p_type == PT_LOAD && strtab >= p.p_vaddr && strtab - p.p_vaddr < p.p_filesz) {
      strtabOffset = strtab - p.p_vaddr + p.p_offset;
      mapped = true;
      break;
    }
  }
  if (!mapped) return names;
  for (uint64_t n : needed) {
    AIn.clear();
    AIn.seekg(static_cast<std::streamoff>(strtabOffset + n));
    std::string name;
    char c;
    while (name.size() < kMaxNameLength && AIn.get(c) && c != '\0') name += c;
    if (!name.empty() && name.size() < kMaxNameLength) names.push_back(name);
  }
  return names;
}

// DT_NEEDED names of a library file of this machine's byte order; empty when
// the file is not such a library.
std::vector<std::string> ReadNeeded(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  if (!in.read(reinterpret_cast<char*>(ident), EI_NIDENT)) return {};
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return {};
  const unsigned char ownData =
      (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != ownData) return {};
  if (ident[EI_CLASS] == ELFCLASS64) return ReadNeededT<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(in);
  if (ident[EI_CLASS] == ELFCLASS32) return ReadNeededT<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(in);
  return {};
}

// Loads, leaves first, the dependencies of APath that lie in ADirectory.
void LoadDependencies(const std::string& ADirectory, const std::string& APath, int ADepth,
                      std::vector<void*>& AHandles) {
  if (ADepth >= kMaxDependencyDepth) return;
  for (const std::string& name : ReadNeeded(APath)) {
    if (AHandles.size() >= kMaxDependencies) return;
    if (name.find('/') != std::string::npos) continue;
    const std::string dep = ADirectory + name;
    if (!IsRegularFile(dep)) continue;  // a system library: the loader finds it itself
    LoadDependencies(ADirectory, dep, ADepth + 1, AHandles);
    if (void* h = dlopen(dep.c_str(), RTLD_NOW | RTLD_LOCAL)) AHandles.push_back(h);
  }
}

// ---------------------------------------------------------------------------

// The six call shapes, all with the C calling convention.
using TGenerateKeyEx = int32_t (*)(const uint8_t* ipSeedArray, uint32_t iSeedArraySize,
                                   uint32_t iSecurityLevel, const uint8_t* ipVariant,
                                   uint8_t* iopKeyArray, uint32_t iMaxKeyArraySize,
                                   uint32_t* oActualKeyArraySize);
using TGenerateKeyExOpt = int32_t (*)(const uint8_t* ipSeedArray, uint32_t iSeedArraySize,
                                      uint32_t iSecurityLevel, const uint8_t* ipVariant,
                                      const uint8_t* ipOptions, uint8_t* iopKeyArray,
                                      uint32_t iMaxKeyArraySize, uint32_t* oActualKeyArraySize);
using TSeedAndKey_Type2 = int32_t (*)(uint32_t ASeed, uint32_t* AKey);
using TSeedAndKey_Type3 = int32_t (*)(const void* ASeed, void* AKey);
using TSeedAndKey_CATL = int32_t (*)(const void* ASeed, void* AKey, uint32_t ALevel,
                                     uint32_t* AKeyArraySize);
// Returns a boolean in its low byte; read as a whole register its upper bits are undefined.
using TASAP1A_CCP_ComputeKeyFromSeed = int32_t (*)(const uint8_t* ipSeed, uint16_t sizeSeed,
                                                   uint8_t* opKey, uint16_t maxSizeKey,
                                                   uint16_t* opSizeKey);

void* Resolve(void* AHandle, const char* AName) {
  if (void* sym = dlsym(AHandle, AName)) return sym;
  return dlsym(AHandle, (std::string("_") + AName).c_str());
}

std::string ClassName(const std::type_info& AType) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : AType.name();
  std::free(demangled);
  return name;
}

// Looks the generator up and calls it once; true when it produced a key.
bool CallGenerator(void* AHandle, const std::string& ADllName, const uint8_t* ASeed,
                   uint32_t ASeedSize, uint32_t ASecurityLevel, const uint8_t* AVariant,
                   uint8_t* AKey, uint32_t AMaxKeySize, uint32_t* AActualKeySize) {
  auto failed = [](int32_t ACode, int32_t ALevel) {
    Log(Lang("Error: Calculate key value failed, error code") + " = " + std::to_string(ACode),
        ALevel);
    return false;
  };
  if (void* sym = Resolve(AHandle, "GenerateKeyEx")) {
    const int32_t r = reinterpret_cast<TGenerateKeyEx>(sym)(
        ASeed, ASeedSize, ASecurityLevel, AVariant, AKey, AMaxKeySize, AActualKeySize);
    return r == 0 || failed(r, LVL_WARNING);
  }
  if (void* sym = Resolve(AHandle, "GenerateKeyExOpt")) {
    const int32_t r = reinterpret_cast<TGenerateKeyExOpt>(sym)(
        ASeed, ASeedSize, ASecurityLevel, AVariant, nullptr, AKey, AMaxKeySize, AActualKeySize);
    return r == 0 || failed(r, LVL_ERROR);
  }
  if (void* sym = Resolve(AHandle, "SeedAndKey_Type2")) {
    // The first four seed bytes as one little-endian value; a shorter seed is
    // not read beyond its end (the missing bytes count as 0).
    uint32_t seed = 0;
    for (uint32_t i = 0; i < 4 && i < ASeedSize; ++i) seed |= uint32_t{ASeed[i]} << (8 * i);
    const int32_t r =
        reinterpret_cast<TSeedAndKey_Type2>(sym)(seed, reinterpret_cast<uint32_t*>(AKey));
    *AActualKeySize = 4;
    return r == 0 || failed(r, LVL_WARNING);
  }
  if (void* sym = Resolve(AHandle, "SeedAndKey_Type3")) {
    const int32_t r = reinterpret_cast<TSeedAndKey_Type3>(sym)(ASeed, AKey);
    *AActualKeySize = 4;
    return r == 0 || failed(r, LVL_WARNING);
  }
  if (void* sym = Resolve(AHandle, "SeedAndKey_CATL")) {
    const int32_t r =
        reinterpret_cast<TSeedAndKey_CATL>(sym)(ASeed, AKey, ASecurityLevel, AActualKeySize);
    return r == 0 || failed(r, LVL_WARNING);
  }
  if (void* sym = Resolve(AHandle, "ASAP1A_CCP_ComputeKeyFromSeed")) {
    // The size pointer addresses the caller's 32-bit count: a library that
    // writes 16 bits leaves the upper half as the caller set it.
    const int32_t r = reinterpret_cast<TASAP1A_CCP_ComputeKeyFromSeed>(sym)(
        ASeed, static_cast<uint16_t>(ASeedSize), AKey, static_cast<uint16_t>(AMaxKeySize),
        reinterpret_cast<uint16_t*>(AActualKeySize));
    return (r & 0xFF) != 0 || failed(0, LVL_ERROR);
  }
  Log(Lang("Error: Key Generator Function not found in dll") + ": " + ADllName, LVL_ERROR);
  return false;
}

}  // namespace

std::string GetSeedKeyLibrarySearchDirectory() {
  std::lock_guard<std::mutex> lock(g_keyGeneratorLock);
  return g_searchDirectory;
}

bool GenerateKeyExInDirectory(const std::string& ADirectory, const std::string& ADllName,
                              const uint8_t* ASeed, uint32_t ASeedSize, uint32_t ASecurityLevel,
                              const uint8_t* AVariant, uint8_t* AKey, uint32_t AMaxKeySize,
                              uint32_t* AActualKeySize) {
  if (ADllName.empty()) {
    Log(Lang("Error: generate key dll not exists"), LVL_ERROR);
    return false;
  }
  std::string directory = ADirectory;
  if (!directory.empty() && directory.back() != '/') directory += '/';
  const std::string path = directory + ADllName;
  // The name is a file of the module directory: a name with a directory part
  // would reach outside it.
  const bool plainName =
      ADllName.find('/') == std::string::npos && ADllName != "." && ADllName != "..";
  if (!plainName || !IsRegularFile(path)) {
    Log(Lang("Error: generate key dll not found") + ": " + path, LVL_ERROR);
    return false;
  }

  std::lock_guard<std::mutex> lock(g_keyGeneratorLock);
  g_searchDirectory = directory;
  std::vector<void*> dependencies;
  void* handle = nullptr;
  bool ok = false;
  LoadDependencies(directory, path, 0, dependencies);
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    Log(Lang("Error: load GenerateKeyEx DLL failed") + ": " + ADllName, LVL_ERROR);
    vLog(Lang("Notify: Please ensure GenerateKeyEx is generated in release mode and check "
              "whether the dependent libraries are ready"),
         LVL_HINT);
    if (reason != nullptr) vLog(reason, LVL_INFO);
  } else {
    try {
      ok = CallGenerator(handle, ADllName, ASeed, ASeedSize, ASecurityLevel, AVariant, AKey,
                         AMaxKeySize, AActualKeySize);
    } catch (const std::exception& e) {
      Log(ClassName(typeid(e)) + ": " + e.what(), LVL_ERROR);
      ok = false;
    } catch (...) {
      Log(Lang("unknown exception") + ": " + Lang("the key generator raised an exception"),
          LVL_ERROR);
      ok = false;
    }
  }
  g_searchDirectory.clear();
  if (handle != nullptr) dlclose(handle);
  for (auto it = dependencies.rbegin(); it != dependencies.rend(); ++it) dlclose(*it);
  return ok;
}

bool GenerateKeyEx(int32_t AModuleIndex, const std::string& ADllName, const uint8_t* ASeed,
                   uint32_t ASeedSize, uint32_t ASecurityLevel, const uint8_t* AVariant,
                   uint8_t* AKey, uint32_t AMaxKeySize, uint32_t* AActualKeySize) {
  // An empty name fails before the module directory is looked up (and created).
  const std::string directory =
      ADllName.empty() ? std::string() : GetDiagnosticConfigurationDirectory(AModuleIndex);
  return GenerateKeyExInDirectory(directory, ADllName, ASeed, ASeedSize, ASecurityLevel, AVariant,
                                  AKey, AMaxKeySize, AActualKeySize);
}
