#include "security/SeedKeyLibrary.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "services/UDSDataManage.h"

namespace {

// The key-generator lock: one call at a time holds it, from setting the search
// directory until the library is unloaded again, because the directory is
// process-wide and a library must not be unloaded while another call runs it.
// It is a flag rather than a mutex so that the caller can give it back when it
// abandons a generator that does not return (the generator's thread cannot).
std::mutex g_stateLock;
std::condition_variable g_stateChanged;
bool g_keyGeneratorBusy = false;  // guarded by g_stateLock
std::string g_searchDirectory;    // guarded by g_stateLock

const char* const kLocation = "GenerateKeyEx: ";

void Log(const std::string& AText, int32_t ALevel) {
  vLog(kLocation + AText, ALevel);
}
std::string Lang(const char* AText) {
  return vLang.GetLang(AText);
}

// A log line produced on the generator's thread. That thread never logs itself:
// when its call is abandoned the host may be gone by the time it gets to it. The
// caller logs the lines once the call has ended: the location text, the
// translation of Text, then Rest.
struct TPendingLine {
  std::string Text;
  std::string Rest;
  int32_t Level = LVL_ERROR;
  bool WithLocation = true;
  bool Translate = true;
};
using TPendingLog = std::vector<TPendingLine>;

bool IsRegularFile(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------------------
// Dependencies found in the search directory. The Linux loader has no
// additional search directory to set, so before the key library is loaded the
// libraries it needs (its DT_NEEDED entries) that lie in the module directory
// are loaded from there by path; the loader then finds them already loaded.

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

// A dependency loaded from the search directory. When the key library names it
// by something the loader cannot match (a library linked without a SONAME is
// needed by the file name or path given at link time), the loaded object also
// answers to that name while the key library is loaded: the loader matches a
// needed entry against the names of loaded objects.
struct TDependency {
  void* Handle = nullptr;
  link_map* Map = nullptr;
  char* OriginalName = nullptr;  // the loader's own name, given back before unloading
  std::unique_ptr<char[]> Alias;
};
using TDependencies = std::vector<std::unique_ptr<TDependency>>;

// True when the loaded object AMap is found by the loader under ANeeded.
bool AnswersTo(link_map* AMap, void* AHandle, const std::string& ANeeded) {
  if (AMap->l_name != nullptr && ANeeded == AMap->l_name) return true;
  if (ANeeded.find('/') != std::string::npos) return false;
  // A loaded object with that SONAME: the loader matches it itself. Asking the
  // loader by the bare name, without loading, tells whether it does.
  void* h = dlopen(ANeeded.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return h == AHandle;
}

// Loads, leaves first, the dependencies of APath found in ADirectory by the
// file name of their needed entry, whatever directory that entry names.
void LoadDependencies(const std::string& ADirectory, const std::string& APath, int ADepth,
                      TDependencies& ADeps) {
  if (ADepth >= kMaxDependencyDepth) return;
  for (const std::string& needed : ReadNeeded(APath)) {
    if (ADeps.size() >= kMaxDependencies) return;
    const std::string file = std::filesystem::path(needed).filename().string();
    if (file.empty() || file == "." || file == "..") continue;
    const std::string dep = ADirectory + file;
    if (!IsRegularFile(dep)) continue;  // a system library: the loader finds it itself
    LoadDependencies(ADirectory, dep, ADepth + 1, ADeps);
    void* h = dlopen(dep.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) continue;  // the key library's own load reports what is missing
    auto d = std::make_unique<TDependency>();
    d->Handle = h;
    if (dlinfo(h, RTLD_DI_LINKMAP, &d->Map) != 0) d->Map = nullptr;
    if (d->Map != nullptr && !AnswersTo(d->Map, h, needed)) {
      d->Alias = std::make_unique<char[]>(needed.size() + 1);
      std::memcpy(d->Alias.get(), needed.c_str(), needed.size() + 1);
      d->OriginalName = d->Map->l_name;
      d->Map->l_name = d->Alias.get();
    }
    ADeps.push_back(std::move(d));
  }
}

// Gives every aliased dependency its own name back and unloads it, last loaded first.
void UnloadDependencies(TDependencies& ADeps) {
  for (auto it = ADeps.rbegin(); it != ADeps.rend(); ++it) {
    TDependency& d = **it;
    if (d.Alias != nullptr) d.Map->l_name = d.OriginalName;
    dlclose(d.Handle);
  }
  ADeps.clear();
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
                   uint8_t* AKey, uint32_t AMaxKeySize, uint32_t* AActualKeySize,
                   TPendingLog& ALog) {
  auto failed = [&ALog](int32_t ACode, int32_t ALevel) {
    ALog.push_back(
        {"Error: Calculate key value failed, error code", " = " + std::to_string(ACode), ALevel});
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
  ALog.push_back({"Error: Key Generator Function not found in dll", ": " + ADllName, LVL_ERROR});
  return false;
}

// One key computation, shared by the caller and the thread that runs the
// library. The thread touches nothing else, so a caller that abandons it may
// return and free its own state while the generator still runs.
struct TKeyCall {
  // Inputs.
  std::string Directory, DllName, Path;
  std::vector<uint8_t> Seed;
  uint32_t Level = 0;
  const uint8_t* Variant = nullptr;
  // Results.
  std::vector<uint8_t> Key;
  uint32_t KeySize = 0;
  bool Ok = false;
  TPendingLog Log;
  // Progress, guarded by Lock.
  std::mutex Lock;
  std::condition_variable Changed;
  bool Returned = false;   // the generator returned: the call can no longer be abandoned
  bool Done = false;       // and the library is unloaded again
  bool Abandoned = false;  // the caller gave up waiting
};

// Runs on a thread of its own: load, call, unload. A call abandoned while the
// generator ran leaves the library and its dependencies loaded for good: code
// of the library may still be on this thread's stack, and whatever the library
// started (threads, callbacks) may still run it. The handles are leaked on purpose.
void RunKeyCall(const std::shared_ptr<TKeyCall>& ACall) {
  TKeyCall& c = *ACall;
  TDependencies dependencies;
  LoadDependencies(c.Directory, c.Path, 0, dependencies);
  void* handle = dlopen(c.Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    c.Log.push_back({"Error: load GenerateKeyEx DLL failed", ": " + c.DllName, LVL_ERROR});
    c.Log.push_back(
        {"Notify: Please ensure GenerateKeyEx is generated in release mode and check "
         "whether the dependent libraries are ready",
         "", LVL_HINT, false});
    if (reason != nullptr) c.Log.push_back({reason, "", LVL_INFO, false, false});
  } else {
    try {
      c.Ok = CallGenerator(handle, c.DllName, c.Seed.data(), static_cast<uint32_t>(c.Seed.size()),
                           c.Level, c.Variant, c.Key.data(), static_cast<uint32_t>(c.Key.size()),
                           &c.KeySize, c.Log);
    } catch (const std::exception& e) {
      c.Log.push_back({ClassName(typeid(e)) + ": " + e.what(), "", LVL_ERROR, true, false});
      c.Ok = false;
    } catch (...) {
      c.Log.push_back({"unknown exception", ": the key generator raised an exception", LVL_ERROR});
      c.Ok = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(c.Lock);
    if (c.Abandoned) {
      // Leave everything loaded (see above), including the names the loader
      // now matches the dependencies by.
      for (auto& d : dependencies) static_cast<void>(d.release());
      return;
    }
    c.Returned = true;
  }
  if (handle != nullptr) dlclose(handle);
  UnloadDependencies(dependencies);
  std::lock_guard<std::mutex> lock(c.Lock);
  c.Done = true;
  c.Changed.notify_all();
}

// True when APath, with every symbolic link resolved, lies in ADirectory.
bool InsideDirectory(const std::string& ADirectory, const std::string& APath) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::canonical(ADirectory, ec);
  if (ec) return false;
  const std::filesystem::path file = std::filesystem::canonical(APath, ec);
  if (ec) return false;
  return file.parent_path() == dir;
}

// Waits until AUntil or a cancel request; false when either came first.
template <typename TPredicate>
bool WaitFor(std::unique_lock<std::mutex>& ALock, std::condition_variable& ACv,
             std::chrono::steady_clock::time_point AUntil, const std::atomic<bool>* ACancel,
             TPredicate AReady) {
  // Short slices: a cancel request is an atomic flag that nobody signals.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (!AReady()) {
    if (ACancel != nullptr && ACancel->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= AUntil) return false;
    ACv.wait_for(ALock, std::min<std::chrono::steady_clock::duration>(kSlice, AUntil - now));
  }
  return true;
}

std::string SecondsText(uint32_t AMs) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g s", AMs / 1000.0);
  return buf;
}

}  // namespace

std::string SeedKeyOutcomeText(TSeedKeyOutcome AOutcome) {
  switch (AOutcome) {
    case TSeedKeyOutcome::Key:
      return "key produced";
    case TSeedKeyOutcome::Failed:
      return "the key library gave no key";
    case TSeedKeyOutcome::Refused:
      return "key library name refused";
    case TSeedKeyOutcome::TimedOut:
      return "the key library did not return in time";
    case TSeedKeyOutcome::Cancelled:
      return "key computation abandoned on request";
  }
  return "unknown";
}

bool CheckSeedKeyLibraryName(const std::string& ADllName, std::string* AReason) {
  auto refuse = [AReason](const char* AText) {
    if (AReason != nullptr) *AReason = AText;
    return false;
  };
  if (ADllName.empty()) return refuse("no library name");
  if (ADllName.size() > kMaxSeedKeyLibraryName) return refuse("the name is too long");
  if (ADllName.front() == '/') return refuse("an absolute path is not a file name");
  if (ADllName.find('/') != std::string::npos || ADllName.find('\\') != std::string::npos) {
    return refuse("a name with a directory part is not a file name");
  }
  if (ADllName == "." || ADllName == "..") return refuse("not a file name");
  if (ADllName.find('\0') != std::string::npos) return refuse("the name holds a NUL byte");
  return true;
}

std::string GetSeedKeyLibrarySearchDirectory() {
  std::lock_guard<std::mutex> lock(g_stateLock);
  return g_searchDirectory;
}

TSeedKeyOutcome GenerateKeyBounded(const std::string& ADirectory, const std::string& ADllName,
                                   const uint8_t* ASeed, uint32_t ASeedSize,
                                   uint32_t ASecurityLevel, const uint8_t* AVariant, uint8_t* AKey,
                                   uint32_t AMaxKeySize, uint32_t* AActualKeySize,
                                   uint32_t ATimeoutMs, const std::atomic<bool>* ACancel) {
  if (ADllName.empty()) {
    Log(Lang("Error: generate key dll not exists"), LVL_ERROR);
    return TSeedKeyOutcome::Failed;
  }
  if (AKey == nullptr || AActualKeySize == nullptr || (ASeed == nullptr && ASeedSize > 0)) {
    Log(Lang("Error: no buffer for the key"), LVL_ERROR);
    return TSeedKeyOutcome::Failed;
  }
  std::string directory = ADirectory;
  if (!directory.empty() && directory.back() != '/') directory += '/';
  const std::string path = directory + ADllName;
  // The name is a file of the module directory: a name with a directory part
  // would reach outside it.
  const bool plainName = CheckSeedKeyLibraryName(ADllName, nullptr);
  if (directory.empty() || !plainName || !IsRegularFile(path)) {
    Log(Lang("Error: generate key dll not found") + ": " + path, LVL_ERROR);
    return plainName ? TSeedKeyOutcome::Failed : TSeedKeyOutcome::Refused;
  }
  // Nor may a symbolic link in it lead elsewhere.
  if (!InsideDirectory(directory, path)) {
    Log(Lang("Error: generate key dll lies outside the module directory") + ": " + path, LVL_ERROR);
    return TSeedKeyOutcome::Refused;
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  {
    std::unique_lock<std::mutex> lock(g_stateLock);
    if (!WaitFor(lock, g_stateChanged, until, ACancel, [] { return !g_keyGeneratorBusy; })) {
      const bool cancelled = ACancel != nullptr && ACancel->load();
      Log(Lang(cancelled ? "Error: key computation cancelled while waiting for another one"
                         : "Error: another key computation did not end within") +
              (cancelled ? std::string() : " " + SecondsText(ATimeoutMs)),
          LVL_ERROR);
      return cancelled ? TSeedKeyOutcome::Cancelled : TSeedKeyOutcome::TimedOut;
    }
    g_keyGeneratorBusy = true;
    g_searchDirectory = directory;
  }

  auto call = std::make_shared<TKeyCall>();
  call->Directory = directory;
  call->DllName = ADllName;
  call->Path = path;
  call->Seed.assign(ASeed, ASeed + ASeedSize);
  call->Level = ASecurityLevel;
  call->Variant = AVariant;
  call->Key.assign(AMaxKeySize, 0);
  std::memcpy(call->Key.data(), AKey, AMaxKeySize);
  call->KeySize = *AActualKeySize;

  TSeedKeyOutcome outcome = TSeedKeyOutcome::Failed;
  bool started = true;
  try {
    std::thread(RunKeyCall, call).detach();
  } catch (const std::system_error& e) {
    Log(Lang("Error: cannot start the key computation") + ": " + e.what(), LVL_ERROR);
    started = false;
  }
  if (started) {
    std::unique_lock<std::mutex> lock(call->Lock);
    if (!WaitFor(lock, call->Changed, until, ACancel, [&] { return call->Returned; })) {
      // Give up on it: from here on the thread only drops its share of the call.
      call->Abandoned = true;
      const bool cancelled = ACancel != nullptr && ACancel->load();
      outcome = cancelled ? TSeedKeyOutcome::Cancelled : TSeedKeyOutcome::TimedOut;
      lock.unlock();
      if (cancelled) {
        Log(Lang("Error: key computation abandoned on request") + ": " + ADllName, LVL_ERROR);
      } else {
        Log(Lang("Error: the key generator did not return within") + " " + SecondsText(ATimeoutMs) +
                ": " + ADllName,
            LVL_ERROR);
      }
      vLog(Lang("Notify: the abandoned library stays loaded until the program ends"), LVL_HINT);
    } else {
      // Returned: only the unloading is left, which is not abandoned.
      call->Changed.wait(lock, [&] { return call->Done; });
      lock.unlock();
      for (const TPendingLine& l : call->Log) {
        const std::string text = (l.Translate ? Lang(l.Text.c_str()) : l.Text) + l.Rest;
        if (l.WithLocation) {
          Log(text, l.Level);
        } else {
          vLog(text, l.Level);
        }
      }
      // What the library wrote, also when it failed.
      std::memcpy(AKey, call->Key.data(), AMaxKeySize);
      *AActualKeySize = call->KeySize;
      outcome = call->Ok ? TSeedKeyOutcome::Key : TSeedKeyOutcome::Failed;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_stateLock);
    g_searchDirectory.clear();
    g_keyGeneratorBusy = false;
  }
  g_stateChanged.notify_all();
  return outcome;
}

bool GenerateKeyExInDirectory(const std::string& ADirectory, const std::string& ADllName,
                              const uint8_t* ASeed, uint32_t ASeedSize, uint32_t ASecurityLevel,
                              const uint8_t* AVariant, uint8_t* AKey, uint32_t AMaxKeySize,
                              uint32_t* AActualKeySize) {
  return GenerateKeyBounded(ADirectory, ADllName, ASeed, ASeedSize, ASecurityLevel, AVariant, AKey,
                            AMaxKeySize, AActualKeySize, SEED_KEY_GENERATOR_TIMEOUT_MS,
                            nullptr) == TSeedKeyOutcome::Key;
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

bool GetGenKeyDllPath(int32_t AModuleIndex, std::string& ADllName, int32_t& ASeedAndKeyType,
                      int32_t& AUserFunctionType) {
  bool found = false;
  WithUDSDataModule(AModuleIndex, [&](TUDSDataManage& AManager) {
    const T_Service_Para* para = AManager.FServicePara.get();
    if (para == nullptr) return;
    // The record's own lock: its change handler may be installing a library.
    std::unique_lock<std::recursive_mutex> lock;
    if (para->seedKeyLock) lock = std::unique_lock<std::recursive_mutex>(*para->seedKeyLock);
    ADllName = para->FValidDLLName();
    ASeedAndKeyType = para->FSeedAndKeyType;
    AUserFunctionType = para->FUserSeedAndKeyFunctionType;
    found = true;
  });
  return found;
}
