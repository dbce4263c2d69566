/*
 * Computes CRC checksums, either through table engines built from a parameter set (width,
 * polynomial, initial value, input and output reflection, final XOR) or through a function taken
 * from a shared library in a configuration directory. TCrcEngine::Get builds and caches engines
 * keyed by all six parameters, and the catalogue supplies named parameter sets. TCRC_Table_TypeDef
 * holds one selection, computes over a list of byte pieces, and stores itself as key/value text in
 * ini or XML form. Two shared maps exist, each behind its own mutex: cached engines and opened
 * libraries. Neither map ever removes entries.
 */
#include "host/HexCrc.h"

#include <dlfcn.h>
#include <elf.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <tuple>

namespace {

// Reverses the low AWidth bits and drops any bits above them; for example, Reflect(0b0001, 4)
// shifts r through 1, 2, 4 and 8, giving 0b1000.
uint32_t Reflect(uint32_t AValue, unsigned AWidth) {
  uint32_t r = 0;
  for (unsigned i = 0; i < AWidth; ++i) {
    r = (r << 1) | (AValue & 1u);
    AValue >>= 1;
  }
  return r;
}

// Width 32 is special-cased because 1u << 32 is undefined; width 8 gives 0xFF.
uint32_t Mask(unsigned AWidth) {
  return AWidth >= 32 ? 0xFFFFFFFFu : ((1u << AWidth) - 1u);
}

// Both loads build the word from single bytes, so the result does not depend on the host's byte
// order.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Always eight uppercase hex digits, so a polynomial of 0x1021 is written as "0x00001021".
std::string HexText(uint32_t AValue) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", AValue);
  return buf;
}

// Base 0 lets strtoull read "0x" hexadecimal, a leading-zero octal or decimal text. The whole text
// must be consumed, and any value above 32 bits is refused.
std::optional<uint32_t> ParseU32(const std::string& AText) {
  if (AText.empty() || AText.size() > 18) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(AText.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Engines of the parameter sets in use; bounded so run-time parameters cannot grow
// it without end (past the bound an engine is built for its caller alone).
constexpr size_t kMaxCachedEngines = 256;

// Engines are handed out as shared_ptr to const, so callers may keep and share one across threads
// without locking.
struct EngineCache {
  std::mutex mu;
  std::map<std::tuple<uint8_t, uint32_t, uint32_t, bool, bool, uint32_t>,
           std::shared_ptr<const TCrcEngine>>
      engines;
};

// The cache is allocated and never deleted, so it stays usable while other static objects are
// being destroyed.
EngineCache& Cache() {
  static EngineCache* c = new EngineCache;  // outlives static destructors of callers
  return *c;
}

// User libraries stay loaded for the life of the process: a function pointer taken
// from one may be in use on another thread.
std::mutex g_libMu;
// Maps each full library path to its dlopen handle; no handle is ever closed.
std::map<std::string, void*> g_libs;
constexpr size_t kMaxUserLibraries = 64;

// Returns null and sets AError on failure. AError is left untouched on success.
TUserCrcFunction LoadUserFunction(const std::string& ADirectory, const std::string& ALibrary,
                                  const std::string& AFunction, std::string* AError) {
  const auto fail = [&](const std::string& why) -> TUserCrcFunction {
    if (AError) *AError = why;
    return nullptr;
  };
  // The library is a file of the module's configuration directory, never a path.
  if (ALibrary.empty() || ALibrary.find('/') != std::string::npos || ALibrary == "." ||
      ALibrary == "..") {
    return fail("checksum library name '" + ALibrary + "' is not a file name");
  }
  // Only names that contain one of the user markers may be looked up, so an arbitrary exported
  // symbol cannot be called as a checksum.
  if (UserCrcGroupOf(AFunction).empty()) {
    return fail("'" + AFunction + "' is not a user checksum function");
  }
  const std::string path = (std::filesystem::path(ADirectory) / ALibrary).string();
  // The lock covers dlopen as well, so two threads asking for the same path open it only once.
  std::lock_guard<std::mutex> lock(g_libMu);
  void* handle = nullptr;
  if (auto it = g_libs.find(path); it != g_libs.end()) {
    handle = it->second;
  } else {
    // The bound applies only to opening a new library; libraries already open keep being served.
    if (g_libs.size() >= kMaxUserLibraries) return fail("too many checksum libraries loaded");
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = dlerror();
      return fail("cannot load checksum library " + path + ": " + (e ? e : "unknown error"));
    }
    g_libs.emplace(path, handle);
  }
  void* sym = dlsym(handle, AFunction.c_str());
  if (sym == nullptr) return fail("checksum library " + path + " has no function " + AFunction);
  return reinterpret_cast<TUserCrcFunction>(sym);
}

}  // namespace

// A valid set needs a width of 1..32, a polynomial, initial value and XOR that all fit the width,
// and an odd polynomial. For example, width 8 with polynomial 0x107 fails the mask test.
bool TCrcParams::Valid() const {
  if (FWidth < 1 || FWidth > 32) return false;
  const uint32_t m = Mask(FWidth);
  return (FPoly & ~m) == 0 && (FInit & ~m) == 0 && (FXorOut & ~m) == 0 && (FPoly & 1u) != 0;
}

// Builds sixteen tables for slicing-by-16. Table 0 advances the register by one byte. Table k
// gives the effect of a byte followed by k zero bytes, which is derived from table k-1 by one more
// zero-byte step.
TCrcEngine::TCrcEngine(const TCrcParams& AParams) : FParams(AParams) {
  const unsigned w = FParams.FWidth;
  if (FParams.FRefIn) {
    // Register holds the CRC reflected, right-aligned: bytes enter at the low end.
    const uint32_t rpoly = Reflect(FParams.FPoly, w);
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ rpoly : (c >> 1);
      FTable[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 16; ++k) {
        const uint32_t p = FTable[k - 1][b];
        FTable[k][b] = (p >> 8) ^ FTable[0][p & 0xFFu];
      }
    }
    // In reflected mode the register starts from the initial value bit-reversed, matching the
    // right-aligned register.
    FStart = Reflect(FParams.FInit, w);
  } else {
    // Register holds the CRC left-aligned in 32 bits: bytes enter at the top.
    const uint32_t poly = FParams.FPoly << (32 - w);
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ poly : (c << 1);
      FTable[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 16; ++k) {
        const uint32_t p = FTable[k - 1][b];
        FTable[k][b] = (p << 8) ^ FTable[0][p >> 24];
      }
    }
    FStart = FParams.FInit << (32 - w);
  }
}

// Advances a register in the engine's internal form. Chaining calls over consecutive pieces gives
// the same register as one call over their concatenation, which Compute relies on. Sixteen bytes
// at a time are XORed in and looked up, with the first byte using table 15 because fifteen bytes
// still follow it; the tail goes byte by byte.
uint32_t TCrcEngine::Update(uint32_t AReg, const uint8_t* AData, size_t ALength) const {
  const auto& t = FTable;
  uint32_t r = AReg;
  const uint8_t* p = AData;
  size_t n = ALength;
  if (FParams.FRefIn) {
    // Little-endian loads put the first byte at the low end, where reflected bytes enter the
    // register.
    for (; n >= 16; n -= 16, p += 16) {
      const uint32_t a = r ^ LoadLE32(p);
      const uint32_t b = LoadLE32(p + 4);
      const uint32_t c = LoadLE32(p + 8);
      const uint32_t d = LoadLE32(p + 12);
      r = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    }
    for (; n > 0; --n, ++p) r = t[0][(r ^ *p) & 0xFFu] ^ (r >> 8);
  } else {
    // Big-endian loads put the first byte at the top, where unreflected bytes enter the register.
    for (; n >= 16; n -= 16, p += 16) {
      const uint32_t a = r ^ LoadBE32(p);
      const uint32_t b = LoadBE32(p + 4);
      const uint32_t c = LoadBE32(p + 8);
      const uint32_t d = LoadBE32(p + 12);
      r = t[15][a >> 24] ^ t[14][(a >> 16) & 0xFF] ^ t[13][(a >> 8) & 0xFF] ^ t[12][a & 0xFF] ^
          t[11][b >> 24] ^ t[10][(b >> 16) & 0xFF] ^ t[9][(b >> 8) & 0xFF] ^ t[8][b & 0xFF] ^
          t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^
          t[3][d >> 24] ^ t[2][(d >> 16) & 0xFF] ^ t[1][(d >> 8) & 0xFF] ^ t[0][d & 0xFF];
    }
    for (; n > 0; --n, ++p) r = (r << 8) ^ t[0][(r >> 24) ^ *p];
  }
  return r;
}

// A reflected register is already in reversed order, so RefOut=true keeps it as it is and
// RefOut=false reverses it back. An unreflected register is first shifted down to the width, then
// reversed if RefOut is set. The final XOR and mask follow in both cases.
uint32_t TCrcEngine::Finish(uint32_t AReg) const {
  const unsigned w = FParams.FWidth;
  uint32_t v;
  if (FParams.FRefIn) {
    v = FParams.FRefOut ? AReg : Reflect(AReg, w);
  } else {
    v = AReg >> (32 - w);
    if (FParams.FRefOut) v = Reflect(v, w);
  }
  return (v ^ FParams.FXorOut) & Mask(w);
}

// Returns null for an invalid set. A set not yet cached is built under the lock. Once 256 engines
// are cached, new sets get a fresh engine that is not stored.
std::shared_ptr<const TCrcEngine> TCrcEngine::Get(const TCrcParams& AParams) {
  if (!AParams.Valid()) return nullptr;
  EngineCache& c = Cache();
  const auto key = std::make_tuple(AParams.FWidth, AParams.FPoly, AParams.FInit, AParams.FRefIn,
                                   AParams.FRefOut, AParams.FXorOut);
  std::lock_guard<std::mutex> lock(c.mu);
  if (auto it = c.engines.find(key); it != c.engines.end()) return it->second;
  auto e = std::make_shared<const TCrcEngine>(AParams);
  if (c.engines.size() < kMaxCachedEngines) c.engines.emplace(key, e);
  return e;
}

// A function-local static, so the returned reference and pointers into it stay valid for the whole
// program. Each entry holds a name, a group, the parameters {width, poly, init, refIn, refOut,
// xorOut} and a check value.
const std::vector<TCrcCatalogueEntry>& CrcCatalogue() {
  // Parameters and check values of the public CRC catalogue.
  static const std::vector<TCrcCatalogueEntry> kAll = {
      {"CRC-8/SMBUS", "CRC8", {8, 0x07, 0x00, false, false, 0x00}, 0xF4},
      {"CRC-8/SAE-J1850", "CRC8", {8, 0x1D, 0xFF, false, false, 0xFF}, 0x4B},
      {"CRC-8/AUTOSAR", "CRC8", {8, 0x2F, 0xFF, false, false, 0xFF}, 0xDF},
      {"CRC-8/MAXIM-DOW", "CRC8", {8, 0x31, 0x00, true, true, 0x00}, 0xA1},
      {"CRC-8/ROHC", "CRC8", {8, 0x07, 0xFF, true, true, 0x00}, 0xD0},
      {"CRC-8/CDMA2000", "CRC8", {8, 0x9B, 0xFF, false, false, 0x00}, 0xDA},
      {"CRC-8/BLUETOOTH", "CRC8", {8, 0xA7, 0x00, true, true, 0x00}, 0x26},
      {"CRC-8/I-432-1", "CRC8", {8, 0x07, 0x00, false, false, 0x55}, 0xA1},
      {"CRC-16/ARC", "CRC16", {16, 0x8005, 0x0000, true, true, 0x0000}, 0xBB3D},
      {"CRC-16/IBM-3740", "CRC16", {16, 0x1021, 0xFFFF, false, false, 0x0000}, 0x29B1},
      {"CRC-16/KERMIT", "CRC16", {16, 0x1021, 0x0000, true, true, 0x0000}, 0x2189},
      {"CRC-16/XMODEM", "CRC16", {16, 0x1021, 0x0000, false, false, 0x0000}, 0x31C3},
      {"CRC-16/MODBUS", "CRC16", {16, 0x8005, 0xFFFF, true, true, 0x0000}, 0x4B37},
      {"CRC-16/USB", "CRC16", {16, 0x8005, 0xFFFF, true, true, 0xFFFF}, 0xB4C8},
      {"CRC-16/MAXIM-DOW", "CRC16", {16, 0x8005, 0x0000, true, true, 0xFFFF}, 0x44C2},
      {"CRC-16/IBM-SDLC", "CRC16", {16, 0x1021, 0xFFFF, true, true, 0xFFFF}, 0x906E},
      {"CRC-16/GENIBUS", "CRC16", {16, 0x1021, 0xFFFF, false, false, 0xFFFF}, 0xD64E},
      {"CRC-16/SPI-FUJITSU", "CRC16", {16, 0x1021, 0x1D0F, false, false, 0x0000}, 0xE5CC},
      {"CRC-32/ISO-HDLC",
       "CRC32",
       {32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF},
       0xCBF43926},
      {"CRC-32/BZIP2", "CRC32", {32, 0x04C11DB7, 0xFFFFFFFF, false, false, 0xFFFFFFFF}, 0xFC891918},
      {"CRC-32/MPEG-2",
       "CRC32",
       {32, 0x04C11DB7, 0xFFFFFFFF, false, false, 0x00000000},
       0x0376E6E7},
      {"CRC-32/CKSUM", "CRC32", {32, 0x04C11DB7, 0x00000000, false, false, 0xFFFFFFFF}, 0x765E7680},
      {"CRC-32/ISCSI", "CRC32", {32, 0x1EDC6F41, 0xFFFFFFFF, true, true, 0xFFFFFFFF}, 0xE3069283},
      {"CRC-32/JAMCRC", "CRC32", {32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0x00000000}, 0x340BC6D9},
      {"CRC-32/AUTOSAR", "CRC32", {32, 0xF4ACFB13, 0xFFFFFFFF, true, true, 0xFFFFFFFF}, 0x1697D06A},
      {"CRC-32/XFER", "CRC32", {32, 0x000000AF, 0x00000000, false, false, 0x00000000}, 0xBD0BE338},
      {"CRC-32/AIXM", "CRC32", {32, 0x814141AB, 0x00000000, false, false, 0x00000000}, 0x3010BF7F},
  };
  return kAll;
}

// Exact, case-sensitive match on the catalogue name; null when there is none.
const TCrcCatalogueEntry* FindCrcAlgorithm(const std::string& AName) {
  for (const auto& e : CrcCatalogue()) {
    if (AName == e.FName) return &e;
  }
  return nullptr;
}

// A marker may appear anywhere in the name. The markers are tried in order CRC8, CRC16, CRC32, and
// the first one found decides the group.
const char* const kUserCrcMarkers[3] = {"CRC8_UserDefined_", "CRC16_UserDefined_",
                                        "CRC32_UserDefined_"};

std::string UserCrcGroupOf(const std::string& AFunctionName) {
  static const char* const kGroups[3] = {"CRC8", "CRC16", "CRC32"};
  for (int i = 0; i < 3; ++i) {
    if (AFunctionName.find(kUserCrcMarkers[i]) != std::string::npos) return kGroups[i];
  }
  return "";
}

// Reads the whole file, up to 256 MiB, into memory and checks for a 64-bit little-endian ELF
// header. Then, in every dynamic symbol section, it collects defined global or weak functions
// whose names carry a user marker. On success the error text is cleared, so an empty list with an
// empty error means no such function was found.
std::vector<std::string> ExtractCRCFunctionList(const std::string& ALibraryPath,
                                                std::string* AError) {
  const auto fail = [&](const std::string& why) {
    if (AError) *AError = ALibraryPath + ": " + why;
    return std::vector<std::string>{};
  };
  constexpr uintmax_t kMaxLibrary = 256u * 1024u * 1024u;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(ALibraryPath, ec);
  if (ec) return fail("cannot read the file");
  if (size > kMaxLibrary) return fail("file is larger than 256 MiB");
  std::ifstream in(ALibraryPath, std::ios::binary);
  std::vector<uint8_t> f(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(f.size()))) {
    return fail("cannot read the file");
  }
  if (f.size() < sizeof(Elf64_Ehdr) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0 ||
      f[EI_CLASS] != ELFCLASS64 || f[EI_DATA] != ELFDATA2LSB) {
    return fail("not a 64-bit little-endian ELF shared library");
  }
  // Compares len against the space remaining after off, instead of computing off + len, so large
  // header values cannot overflow the check.
  const auto within = [&](uint64_t off, uint64_t len) {
    return off <= f.size() && len <= f.size() - off;
  };
  Elf64_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof(eh));
  // An entry size other than sizeof(Elf64_Shdr) would make the fixed-size copies in the section
  // lambda read the wrong bytes, so the table is refused.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
      !within(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) {
    return fail("damaged section table");
  }
  const auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, f.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
    return sh;
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_DYNSYM) continue;
    if (sym.sh_link >= eh.e_shnum || !within(sym.sh_offset, sym.sh_size)) {
      return fail("damaged symbol table");
    }
    const Elf64_Shdr str = section(sym.sh_link);
    if (!within(str.sh_offset, str.sh_size)) return fail("damaged string table");
    // A trailing partial symbol entry is ignored by the integer division.
    const size_t count = sym.sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      Elf64_Sym s;
      std::memcpy(&s, f.data() + sym.sh_offset + k * sizeof(Elf64_Sym), sizeof(s));
      const unsigned bind = ELF64_ST_BIND(s.st_info);
      // Skips imported (undefined), local and non-function symbols, as well as names whose offset
      // lies outside the string table.
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF ||
          (bind != STB_GLOBAL && bind != STB_WEAK) || s.st_name >= str.sh_size) {
        continue;
      }
      const char* base = reinterpret_cast<const char*>(f.data() + str.sh_offset);
      // strnlen is bounded by the end of the string table, so a name without a terminator cannot
      // read past it.
      const size_t maxLen = static_cast<size_t>(str.sh_size - s.st_name);
      const std::string name(base + s.st_name, strnlen(base + s.st_name, maxLen));
      if (!UserCrcGroupOf(name).empty()) names.push_back(name);
    }
  }
  if (AError) AError->clear();
  return names;
}

void TCRC_Table_TypeDef::Reset() {
  *this = TCRC_Table_TypeDef{};
}

// An unknown name returns false and leaves the current selection unchanged; Reset clears any
// user-library fields left over from a previous selection.
bool TCRC_Table_TypeDef::SelectPredefined(const std::string& AName) {
  const TCrcCatalogueEntry* e = FindCrcAlgorithm(AName);
  if (e == nullptr) return false;
  Reset();
  FName = e->FName;
  FGroup = e->FGroup;
  FParams = e->FParams;
  return true;
}

// The group comes from the marker in the function name. FParams keeps its defaults, so Width
// derives the width from the group.
bool TCRC_Table_TypeDef::SelectUserDefined(const std::string& ALibrary,
                                           const std::string& AFunction) {
  const std::string group = UserCrcGroupOf(AFunction);
  if (group.empty() || ALibrary.empty()) return false;
  Reset();
  FIsUserDef = true;
  FGroup = group;
  FName = AFunction;
  FUserLibrary = ALibrary;
  FUserFunction = AFunction;
  return true;
}

// For a user function, any group other than CRC8 or CRC16 counts as 32 bits.
uint8_t TCRC_Table_TypeDef::Width() const {
  if (!FIsUserDef) return FParams.FWidth;
  if (FGroup == "CRC8") return 8;
  if (FGroup == "CRC16") return 16;
  return 32;
}

// Returns nullopt and sets AError on failure. The user function is looked up on every call, but
// its library is opened only once. Built-in parameters chain Update across the pieces, so the
// pieces are never copied.
std::optional<uint32_t> TCRC_Table_TypeDef::Compute(
    const std::vector<std::pair<const uint8_t*, size_t>>& APieces, const std::string& ADirectory,
    std::string* AError) const {
  if (FIsUserDef) {
    TUserCrcFunction fn = LoadUserFunction(ADirectory, FUserLibrary, FUserFunction, AError);
    if (fn == nullptr) return std::nullopt;
    std::vector<uint8_t> joined;
    const uint8_t* data = nullptr;
    size_t n = 0;
    // A single piece is passed as it is; several pieces are joined into one buffer because the
    // user function takes one pointer and one length.
    if (APieces.size() == 1) {
      data = APieces[0].first;
      n = APieces[0].second;
    } else {
      for (const auto& p : APieces) joined.insert(joined.end(), p.first, p.first + p.second);
      data = joined.data();
      n = joined.size();
    }
    if (n > 0xFFFFFFFFu) {
      if (AError) *AError = "data too long for a user checksum function";
      return std::nullopt;
    }
    // Masked to the group width, so a CRC8 function that returns 0x1234 yields 0x34.
    return fn(data, static_cast<uint32_t>(n)) & Mask(Width());
  }
  const auto e = TCrcEngine::Get(FParams);
  if (e == nullptr) {
    if (AError) *AError = "invalid checksum parameters of " + FName;
    return std::nullopt;
  }
  uint32_t r = e->Begin();
  for (const auto& p : APieces) r = e->Update(r, p.first, p.second);
  return e->Finish(r);
}

// Writes ByteCount() bytes, lowest byte first; 0x29B1 in two bytes becomes B1 29.
std::vector<uint8_t> TCRC_Table_TypeDef::ToBytes(uint32_t AValue) const {
  std::vector<uint8_t> out(ByteCount());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(AValue >> (8 * i));
  return out;
}

// All eleven keys are written whatever the selection's kind, so the stored form has the same shape
// for both. The suffix lets several selections share one section.
void TCRC_Table_TypeDef::SaveIni(
    const std::function<void(const std::string&, const std::string&)>& AWrite,
    const std::string& ASuffix) const {
  AWrite("CRCName" + ASuffix, FName);
  AWrite("CRCGroup" + ASuffix, FGroup);
  AWrite("CRCWidth" + ASuffix, std::to_string(FParams.FWidth));
  AWrite("CRCPoly" + ASuffix, HexText(FParams.FPoly));
  AWrite("CRCInit" + ASuffix, HexText(FParams.FInit));
  AWrite("CRCRefIn" + ASuffix, FParams.FRefIn ? "1" : "0");
  AWrite("CRCRefOut" + ASuffix, FParams.FRefOut ? "1" : "0");
  AWrite("CRCXorOut" + ASuffix, HexText(FParams.FXorOut));
  AWrite("CRCIsUserDef" + ASuffix, FIsUserDef ? "1" : "0");
  AWrite("CRCUserLibrary" + ASuffix, FUserLibrary);
  AWrite("CRCUserFunction" + ASuffix, FUserFunction);
}

// Flags must be exactly "0" or "1". A user selection needs both library and function, plus a
// function name that carries a marker. A built-in selection needs every parameter key and passes
// Valid; the name is kept as stored and is not looked up in the catalogue.
bool TCRC_Table_TypeDef::FromValues(
    const std::function<std::optional<std::string>(const std::string&)>& ARead,
    const std::string& ASuffix) {
  Reset();
  const auto text = [&](const char* key) { return ARead(key + ASuffix); };
  const auto number = [&](const char* key) -> std::optional<uint32_t> {
    const auto t = text(key);
    return t ? ParseU32(*t) : std::nullopt;
  };
  const auto flag = [&](const char* key) -> std::optional<bool> {
    const auto t = text(key);
    if (!t || (*t != "0" && *t != "1")) return std::nullopt;
    return *t == "1";
  };
  const auto user = flag("CRCIsUserDef");
  if (!user) return false;
  if (*user) {
    const auto lib = text("CRCUserLibrary");
    const auto fn = text("CRCUserFunction");
    return lib && fn && SelectUserDefined(*lib, *fn);
  }
  const auto name = text("CRCName");
  const auto width = number("CRCWidth");
  const auto poly = number("CRCPoly");
  const auto init = number("CRCInit");
  const auto xorOut = number("CRCXorOut");
  const auto refIn = flag("CRCRefIn");
  const auto refOut = flag("CRCRefOut");
  // Width is checked before the uint8_t narrowing, so 264 cannot wrap to 8 and pass as valid.
  if (!name || !width || !poly || !init || !xorOut || !refIn || !refOut || *width > 32) {
    return false;
  }
  TCrcParams p{static_cast<uint8_t>(*width), *poly, *init, *refIn, *refOut, *xorOut};
  if (!p.Valid()) return false;
  FName = *name;
  const auto group = text("CRCGroup");
  FGroup = group ? *group : "";
  FParams = p;
  return true;
}

bool TCRC_Table_TypeDef::LoadIni(
    const std::function<std::optional<std::string>(const std::string&)>& ARead,
    const std::string& ASuffix) {
  // On failure the selection is reset once more, so a failed read always leaves the default
  // selection.
  if (FromValues(ARead, ASuffix)) return true;
  Reset();
  return false;
}

// The same eleven keys become attributes of AElement, each overwritten in place or appended; ADoc
// is not used.
void TCRC_Table_TypeDef::SaveData(pugi::xml_document& ADoc, pugi::xml_node AElement,
                                  const std::string& ASuffix) const {
  (void)ADoc;
  SaveIni(
      [&](const std::string& key, const std::string& value) {
        pugi::xml_attribute a = AElement.attribute(key.c_str());
        if (!a) a = AElement.append_attribute(key.c_str());
        a.set_value(value.c_str());
      },
      ASuffix);
}

// An absent attribute reads as no value, which makes the load fail for any required key.
bool TCRC_Table_TypeDef::LoadData(const pugi::xml_node& AElement, const std::string& ADirectory,
                                  const std::string& ASuffix) {
  (void)ADirectory;  // user libraries are resolved in the directory when they run
  return LoadIni(
      [&](const std::string& key) -> std::optional<std::string> {
        const pugi::xml_attribute a = AElement.attribute(key.c_str());
        if (!a) return std::nullopt;
        return std::string(a.value());
      },
      ASuffix);
}

// A user selection is described by its function and library names; a built-in one by its name.
std::string TCRC_Table_TypeDef::Describe() const {
  if (FIsUserDef) return "function name: " + FUserFunction + " from DLL: " + FUserLibrary;
  return FName;
}
