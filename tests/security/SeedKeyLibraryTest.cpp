// Key computation through libraries compiled during the test: every call shape,
// the order of the names, the failures and their log lines, unloading after
// every call, dependencies beside the library, concurrent callers, and
// generators that do not return.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "security/SecurityTestSupport.h"
#include "security/SeedKeyLibrary.h"

namespace {

using sktest::IsLoaded;
using Bytes = std::vector<uint8_t>;

// Libraries for the tests, one generator shape or situation each.
const struct {
  const char* name;
  const char* source;
} kLibraries[] = {
    {"ex.so",
     "extern \"C\" int GenerateKeyEx(const unsigned char* s, unsigned n, unsigned level,\n"
     "    const unsigned char* v, unsigned char* k, unsigned max, unsigned* size) {\n"
     "  if (v != 0 || max != 200) return 99;\n"
     "  for (unsigned i = 0; i < n; ++i) k[i] = s[i] ^ level;\n"
     "  *size = n; return 0; }\n"},
    {"opt.so",
     "extern \"C\" int GenerateKeyExOpt(const unsigned char* s, unsigned n, unsigned level,\n"
     "    const unsigned char* v, const unsigned char* opt, unsigned char* k, unsigned max,\n"
     "    unsigned* size) {\n"
     "  if (v != 0 || opt != 0 || max != 200) return 99;\n"
     "  for (unsigned i = 0; i < n; ++i) k[i] = s[i] + level;\n"
     "  *size = n; return 0; }\n"},
    {"type2.so",
     "extern \"C\" int SeedAndKey_Type2(unsigned seed, unsigned* key) {\n"
     "  *key = seed + 1; return 0; }\n"},
    {"type3.so",
     "extern \"C\" int SeedAndKey_Type3(void* seed, void* key) {\n"
     "  const unsigned char* s = (const unsigned char*)seed; unsigned char* k = (unsigned "
     "char*)key;\n"
     "  for (int i = 0; i < 4; ++i) k[i] = s[3 - i];\n"
     "  return 0; }\n"},
    {"catl.so",
     "extern \"C\" int SeedAndKey_CATL(void* seed, void* key, unsigned level, unsigned* size) {\n"
     "  const unsigned char* s = (const unsigned char*)seed; unsigned char* k = (unsigned "
     "char*)key;\n"
     "  for (int i = 0; i < 4; ++i) k[i] = s[i] ^ (unsigned char)level;\n"
     "  k[4] = 0xCA; *size = 5; return 0; }\n"},
    // Writes a 16-bit size only.
    {"ccp.so",
     "extern \"C\" bool ASAP1A_CCP_ComputeKeyFromSeed(const unsigned char* s, unsigned short n,\n"
     "    unsigned char* k, unsigned short max, unsigned short* size) {\n"
     "  if (max != 200) return false;\n"
     "  for (unsigned i = 0; i < n; ++i) k[i] = ~s[i];\n"
     "  *size = 3; return true; }\n"},
    // Both names: only GenerateKeyEx may be called.
    {"two.so",
     "extern \"C\" int GenerateKeyEx(const unsigned char* s, unsigned n, unsigned level,\n"
     "    const unsigned char* v, unsigned char* k, unsigned max, unsigned* size) {\n"
     "  k[0] = 0xEE; *size = 1; return 0; }\n"
     "extern \"C\" int SeedAndKey_Type2(unsigned seed, unsigned* key) { *key = 0; return 0; }\n"},
    // Only the underscore form; writes 2 bytes, yet the key size is 4.
    {"under.so",
     "extern \"C\" int _SeedAndKey_Type3(void* seed, void* key) {\n"
     "  ((unsigned char*)key)[0] = 0x55; ((unsigned char*)key)[1] = 0x66; return 0; }\n"},
    {"fails_ex.so",
     "extern \"C\" int GenerateKeyEx(const unsigned char*, unsigned, unsigned,\n"
     "    const unsigned char*, unsigned char*, unsigned, unsigned*) { return 7; }\n"},
    {"fails_opt.so",
     "extern \"C\" int GenerateKeyExOpt(const unsigned char*, unsigned, unsigned,\n"
     "    const unsigned char*, const unsigned char*, unsigned char*, unsigned, unsigned*) {\n"
     "  return 5; }\n"},
    // Low byte zero: false, even though the whole register is not zero.
    {"fails_ccp.so",
     "extern \"C\" int ASAP1A_CCP_ComputeKeyFromSeed(const unsigned char*, unsigned short,\n"
     "    unsigned char*, unsigned short, unsigned short*) { return 0x100; }\n"},
    {"throws.so",
     "#include <stdexcept>\n"
     "extern \"C\" int SeedAndKey_CATL(void*, void*, unsigned, unsigned*) {\n"
     "  throw std::runtime_error(\"seed rejected\"); }\n"},
    {"none.so", "extern \"C\" int ComputeSomethingElse() { return 0; }\n"},
    // Never returns.
    {"hangs.so",
     "#include <unistd.h>\n"
     "extern \"C\" int SeedAndKey_Type2(unsigned, unsigned* key) {\n"
     "  for (;;) pause(); }\n"},
    // Returns after a while, writing the key through the pointer it was given.
    {"slow.so",
     "#include <unistd.h>\n"
     "extern \"C\" int SeedAndKey_Type2(unsigned seed, unsigned* key) {\n"
     "  usleep(400000); *key = seed; return 0; }\n"},
};

class SeedKeyLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("seedkey_libs");
    for (const auto& lib : kLibraries) sktest::CompileLibrary(*dir_, lib.name, lib.source);
    testsupport::WriteText(*dir_ / "text.dll", "this is not a shared object\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  struct Outcome {
    bool ok = false;
    Bytes key;
    uint32_t size = 0;
  };
  // Calls as the flow executor and the tester do: 200-byte buffer, size preset to 200.
  Outcome Key(const std::string& AName, Bytes ASeed = {0x11, 0x22, 0x33, 0x44}, uint32_t ALevel = 1,
              uint32_t APresetSize = 200) {
    Outcome o;
    uint8_t key[200] = {};
    o.size = APresetSize;
    o.ok = GenerateKeyExInDirectory(sktest::DirOf(*dir_), AName, ASeed.data(),
                                    static_cast<uint32_t>(ASeed.size()), ALevel, nullptr, key, 200,
                                    &o.size);
    o.key.assign(key, key + (o.size < 200 ? o.size : 200));
    // Whatever happened, nothing stays loaded and the search directory is reset.
    EXPECT_FALSE(IsLoaded(sktest::DirOf(*dir_) + AName)) << AName;
    EXPECT_EQ(GetSeedKeyLibrarySearchDirectory(), "");
    return o;
  }

  sktest::LoggingHost log_;
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* SeedKeyLibrary::dir_ = nullptr;

TEST_F(SeedKeyLibrary, EveryCallShape) {
  const struct {
    const char* lib;
    uint32_t level;
    Bytes key;
  } cases[] = {
      {"ex.so", 3, {0x12, 0x21, 0x30, 0x47}},
      {"opt.so", 1, {0x12, 0x23, 0x34, 0x45}},
      // the first four seed bytes as a little-endian value, plus one
      {"type2.so", 1, {0x12, 0x22, 0x33, 0x44}},
      {"type3.so", 1, {0x44, 0x33, 0x22, 0x11}},
      {"catl.so", 2, {0x13, 0x20, 0x31, 0x46, 0xCA}},
      {"ccp.so", 1, {0xEE, 0xDD, 0xCC}},
  };
  for (const auto& c : cases) {
    const Outcome o = Key(c.lib, {0x11, 0x22, 0x33, 0x44}, c.level);
    EXPECT_TRUE(o.ok) << c.lib << "\n" << log_.All();
    EXPECT_EQ(o.key, c.key) << c.lib;
  }
  EXPECT_EQ(log_.Lines().size(), 0u) << log_.All();
}

TEST_F(SeedKeyLibrary, NameOrderAndUnderscoreForm) {
  const Outcome two = Key("two.so");
  EXPECT_TRUE(two.ok);
  EXPECT_EQ(two.key, Bytes{0xEE});  // through GenerateKeyEx, never SeedAndKey_Type2

  const Outcome under = Key("under.so", {1, 2, 3, 4}, 1, 77);
  EXPECT_TRUE(under.ok);
  EXPECT_EQ(under.size, 4u);
  EXPECT_EQ(under.key, (Bytes{0x55, 0x66, 0x00, 0x00}));
}

// The 16-bit size written by the library replaces only the low half of the
// caller's 32-bit count.
TEST_F(SeedKeyLibrary, SixteenBitKeySizeKeepsTheUpperHalf) {
  const Outcome o = Key("ccp.so", {1, 2}, 1, 0x00AB00C8);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.size, 0x00AB0003u);
}

// A Type2 generator reads four seed bytes; a shorter seed is not read past its end.
TEST_F(SeedKeyLibrary, ShortSeedForTheFourByteShape) {
  const Outcome o = Key("type2.so", {0x10, 0x20});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.key, (Bytes{0x11, 0x20, 0x00, 0x00}));
}

TEST_F(SeedKeyLibrary, FailingGeneratorsAndTheirLevels) {
  const struct {
    const char* lib;
    const char* line;
    int32_t level;
  } cases[] = {
      {"fails_ex.so", "GenerateKeyEx: Error: Calculate key value failed, error code = 7", 2},
      {"fails_opt.so", "Error: Calculate key value failed, error code = 5", 1},
      {"fails_ccp.so", "Error: Calculate key value failed, error code = 0", 1},
      {"throws.so", "std::runtime_error: seed rejected", 1},
      {"none.so", "Error: Key Generator Function not found in dll: none.so", 1},
      {"text.dll", "Error: load GenerateKeyEx DLL failed: text.dll", 1},
      {"text.dll",
       "Notify: Please ensure GenerateKeyEx is generated in release mode and check whether the "
       "dependent libraries are ready",
       4},
  };
  for (const auto& c : cases) {
    log_.Clear();
    EXPECT_FALSE(Key(c.lib).ok) << c.lib;
    EXPECT_EQ(log_.LevelOf(c.line), c.level) << c.lib << "\n" << log_.All();
  }
}

TEST_F(SeedKeyLibrary, MissingOrEmptyNameLoadsNothing) {
  EXPECT_FALSE(Key("").ok);
  EXPECT_EQ(log_.LevelOf("GenerateKeyEx: Error: generate key dll not exists"), 1) << log_.All();
  for (const std::string& name : std::vector<std::string>{
           "absent.so", "../" + dir_->Path().filename().string() + "/ex.so", std::string("src")}) {
    log_.Clear();
    EXPECT_FALSE(Key(name).ok) << name;
    EXPECT_EQ(log_.LevelOf("Error: generate key dll not found: " + sktest::DirOf(*dir_) + name), 1)
        << log_.All();
  }
}

// A library that needs another library beside it, without a run path of its
// own, loads because the module directory is searched for its dependencies.
TEST_F(SeedKeyLibrary, DependencyBesideTheLibraryIsFound) {
  testsupport::TempDir dir("seedkey_dep");
  sktest::CompileLibrary(dir, "libskhelper.so",
                         "extern \"C\" unsigned SkMix(unsigned v) { return v * 3u; }\n",
                         {"-Wl,-soname,libskhelper.so"});
  sktest::CompileLibrary(dir, "needs.so",
                         "extern \"C\" unsigned SkMix(unsigned);\n"
                         "extern \"C\" int SeedAndKey_Type2(unsigned s, unsigned* k) {\n"
                         "  *k = SkMix(s); return 0; }\n",
                         {"-L" + sktest::DirOf(dir), "-lskhelper"});
  const Bytes seed = {1, 0, 0, 0};
  uint8_t key[200] = {};
  uint32_t size = 200;
  ASSERT_TRUE(GenerateKeyExInDirectory(sktest::DirOf(dir), "needs.so", seed.data(), 4, 1, nullptr,
                                       key, 200, &size))
      << log_.All();
  EXPECT_EQ(key[0], 3);
  EXPECT_FALSE(IsLoaded(sktest::DirOf(dir) + "needs.so"));
  EXPECT_FALSE(IsLoaded(sktest::DirOf(dir) + "libskhelper.so"));
}

// Libraries linked against a helper built without a SONAME need it by the name
// or the path given at link time; it is found in the module directory either way.
TEST_F(SeedKeyLibrary, DependencyWithoutSonameIsFoundByItsFileName) {
  const struct {
    const char* helper;
    bool byPath;  // linked as a path (needed entry = that path), else with -l
  } cases[] = {{"libskplain.so", false}, {"libskpath.so", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    testsupport::TempDir dir("seedkey_plain");
    auto build = std::make_unique<testsupport::TempDir>("seedkey_plain_build");
    sktest::CompileLibrary(*build, c.helper,
                           "extern \"C\" unsigned SkMix2(unsigned v) { return v * 5u; }\n");
    const std::string built = sktest::DirOf(*build) + c.helper;
    const std::string lib = std::string(c.helper).substr(3, std::string(c.helper).size() - 6);
    sktest::CompileLibrary(
        dir, "needs.so",
        "extern \"C\" unsigned SkMix2(unsigned);\n"
        "extern \"C\" int SeedAndKey_Type2(unsigned s, unsigned* k) {\n"
        "  *k = SkMix2(s); return 0; }\n",
        c.byPath ? std::vector<std::string>{built}
                 : std::vector<std::string>{"-L" + sktest::DirOf(*build), "-l" + lib});
    // Only the copy beside the key library remains.
    std::filesystem::copy_file(built, sktest::DirOf(dir) + c.helper);
    build.reset();
    const Bytes seed = {2, 0, 0, 0};
    uint8_t key[200] = {};
    uint32_t size = 200;
    ASSERT_TRUE(GenerateKeyExInDirectory(sktest::DirOf(dir), "needs.so", seed.data(), 4, 1, nullptr,
                                         key, 200, &size))
        << log_.All();
    EXPECT_EQ(key[0], 10);
    EXPECT_FALSE(IsLoaded(sktest::DirOf(dir) + "needs.so"));
    EXPECT_FALSE(IsLoaded(sktest::DirOf(dir) + c.helper));
  }
}

// A symbolic link in the module directory that leads elsewhere is not loaded.
TEST_F(SeedKeyLibrary, LinkLeadingOutOfTheDirectoryIsRefused) {
  testsupport::TempDir dir("seedkey_link");
  std::filesystem::create_symlink(sktest::DirOf(*dir_) + "ex.so", sktest::DirOf(dir) + "ex.so");
  const Bytes seed = {1, 2, 3, 4};
  uint8_t key[200] = {};
  uint32_t size = 200;
  EXPECT_EQ(GenerateKeyBounded(sktest::DirOf(dir), "ex.so", seed.data(), 4, 1, nullptr, key, 200,
                               &size, 1000, nullptr),
            TSeedKeyOutcome::Refused);
  EXPECT_EQ(log_.LevelOf("Error: generate key dll lies outside the module directory: " +
                         sktest::DirOf(dir) + "ex.so"),
            1)
      << log_.All();
  EXPECT_FALSE(IsLoaded(sktest::DirOf(*dir_) + "ex.so"));
}

// A generator that does not return in time, or whose caller is stopped, is
// abandoned: the caller goes on at once, the next key computation works, and
// the abandoned library stays loaded (also after it returns late).
TEST_F(SeedKeyLibrary, GeneratorThatDoesNotReturnIsAbandoned) {
  const struct {
    const char* lib;
    uint32_t timeoutMs;
    int cancelAfterMs;  // < 0: no cancel request
    TSeedKeyOutcome outcome;
    const char* line;
  } cases[] = {
      {"hangs.so", 300, -1, TSeedKeyOutcome::TimedOut,
       "Error: the key generator did not return within 0.3 s: hangs.so"},
      {"hangs.so", 60000, 200, TSeedKeyOutcome::Cancelled,
       "Error: key computation abandoned on request: hangs.so"},
      {"slow.so", 100, -1, TSeedKeyOutcome::TimedOut,
       "Error: the key generator did not return within 0.1 s: slow.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib);
    log_.Clear();
    std::atomic<bool> cancel{false};
    std::thread canceller;
    if (c.cancelAfterMs >= 0) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.cancelAfterMs));
        cancel.store(true);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    {
      const Bytes seed = {7, 0, 0, 0};
      auto key = std::make_unique<uint8_t[]>(200);
      uint32_t size = 200;
      EXPECT_EQ(GenerateKeyBounded(sktest::DirOf(*dir_), c.lib, seed.data(), 4, 1, nullptr,
                                   key.get(), 200, &size, c.timeoutMs, &cancel),
                c.outcome);
      EXPECT_EQ(size, 200u);  // nothing written back
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(log_.LevelOf(c.line), 1) << log_.All();
    EXPECT_EQ(GetSeedKeyLibrarySearchDirectory(), "");
    // The key-generator lock was given back.
    EXPECT_TRUE(Key("ex.so").ok) << log_.All();
  }
  // The late generator has returned meanwhile into a call nobody waits for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(IsLoaded(sktest::DirOf(*dir_) + "hangs.so"));
  EXPECT_TRUE(IsLoaded(sktest::DirOf(*dir_) + "slow.so"));
}

// Several threads compute keys at once: the calls are serialised, each gets its own key.
TEST_F(SeedKeyLibrary, ConcurrentCallers) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 25; ++i) {
        const uint8_t level = static_cast<uint8_t>(2 * (t * 25 + i) + 1);
        const Bytes seed = {0x10, static_cast<uint8_t>(i), static_cast<uint8_t>(t), 0xFF};
        uint8_t key[200] = {};
        uint32_t size = 200;
        const bool ok = GenerateKeyExInDirectory(sktest::DirOf(*dir_), t % 2 ? "ex.so" : "catl.so",
                                                 seed.data(), 4, level, nullptr, key, 200, &size);
        bool right = ok && size == (t % 2 ? 4u : 5u);
        for (int b = 0; right && b < 4; ++b) right = key[b] == (seed[b] ^ level);
        if (!right) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << log_.All();
  EXPECT_FALSE(IsLoaded(sktest::DirOf(*dir_) + "ex.so"));
  EXPECT_FALSE(IsLoaded(sktest::DirOf(*dir_) + "catl.so"));
}

}  // namespace
