// ECU profiles: access rules, stored DIDs and DTCs from an INI file, refusal of bad
// files with line and cause, and the seed-to-key algorithm switch.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/ecusim/EcuProfile.h"
#include "tools/ecusim/UdsServer.h"

namespace {

using ecusim::UdsServer;
using ecusim::UdsServerConfig;
using Bytes = std::vector<uint8_t>;

// Splits the text at whitespace and reads each token as a base-16 byte, so "62 F1 A0" gives {0x62,
// 0xF1, 0xA0} and an empty string gives an empty vector; std::stoul throws on a token that is not
// hex, and a token above FF keeps only its low byte.
Bytes H(const std::string& hex) {
  Bytes out;
  std::istringstream in(hex);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// Most significant byte first, so 0x12345678 becomes 12 34 56 78, the order the key bytes take in
// a 27 request.
Bytes BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The final answer to one request (empty for none).
Bytes Ask(UdsServer& ecu, const Bytes& req) {
  // Only the last entry Handle returns is kept; any earlier entries are dropped, and an empty list
  // gives an empty result.
  const auto answers = ecu.Handle(req, false, 1000);
  return answers.empty() ? Bytes{} : answers.back().data;
}

// Unlocks a level pair with the key `keyOf(seed)`; returns the key answer.
template <typename KeyOf>
Bytes Unlock(UdsServer& ecu, uint8_t level, KeyOf keyOf) {
  const Bytes seed = Ask(ecu, {0x27, level});
  // A positive seed answer is 67, the level and four seed bytes, six in all; anything else, such
  // as a 7F refusal, goes back to the caller unchanged as the result.
  if (seed.size() != 6 || seed[0] != 0x67) return seed;
  // The four seed bytes are read big-endian, mirroring BE32 when the key goes back.
  const uint32_t s =
      (uint32_t{seed[2]} << 24) | (uint32_t{seed[3]} << 16) | (uint32_t{seed[4]} << 8) | seed[5];
  // The key is sent on the next sub-function, so level 01 sends its key with 02 and level 03 with
  // 04.
  Bytes req{0x27, static_cast<uint8_t>(level + 1)};
  const Bytes key = BE32(keyOf(s));
  req.insert(req.end(), key.begin(), key.end());
  return Ask(ecu, req);
}

// Every step below builds a fresh ECU from this text, so the expected answers follow from these
// sections alone and a write or unlock in one step never reaches another.
const char* const kProfile = R"(; a test ECU
[ecu]
vin = PROFILEVIN0000042

[service 2E]
sessions = extended, programming

[did F1A0]
value = 01 02 03

[did F1A1]
text = "ABC"
writable = yes

[did F1A2]
value = 0A0B
read_security = 01

[did F1A3]
value = 55
read_sessions = extended

[routine FF00]
security = 11

[dtcs]
C12345 = 2F
0A0B0C = 00
)";

// rngSeed is set to 7 before parsing; a failed parse is reported with the parser's error through
// EXPECT_TRUE, but the partly filled config is still returned.
UdsServerConfig Loaded(const std::string& text) {
  UdsServerConfig c;
  c.rngSeed = 7;
  std::string error;
  EXPECT_TRUE(ecusim::ParseEcuProfile(text, "test.ini", "", &c, &error)) << error;
  return c;
}

struct Step {
  const char* name;
  const char* setup;  // requests sent first, separated by '|'
  bool unlock01;      // unlock level 01 after the setup
  const char* request;
  const char* answer;
};

TEST(EcuProfile, RulesDidsAndDtcsFromTheFileShapeTheAnswers) {
  // The answers trace back to kProfile: "ABC" comes back as 41 42 43, F190 carries the ASCII bytes
  // of the [ecu] vin, and C12345 appears as C1 23 45 with status 2F. 19 02 FF lists only C12345
  // because 0A0B0C has status 00, which shares no bit with the mask FF, while 19 0A lists both.
  const Step steps[] = {
      {"stored DID read", "", false, "22 F1 A0", "62 F1 A0 01 02 03"},
      {"text DID read with a built-in one", "", false, "22 F1 A1 F1 90",
       "62 F1 A1 41 42 43 F1 90 50 52 4F 46 49 4C 45 56 49 4E 30 30 30 30 30 34 32"},
      {"service needing extended refused in default", "", false, "2E F1 A1 58 59 5A", "7F 2E 7F"},
      {"read-only DID written", "10 03", false, "2E F1 A0 09 09 09", "7F 2E 31"},
      {"writable DID with the wrong length", "10 03", false, "2E F1 A1 58 59", "7F 2E 13"},
      {"writable DID written and read back", "10 03|2E F1 A1 58 59 5A", false, "22 F1 A1",
       "62 F1 A1 58 59 5A"},
      {"DID needing security while locked", "", false, "22 F1 A2", "7F 22 33"},
      {"DID needing security once unlocked", "10 03", true, "22 F1 A2", "62 F1 A2 0A 0B"},
      {"DID of the extended session read in default", "", false, "22 F1 A3", "7F 22 31"},
      {"DID of the extended session read in extended", "10 03", false, "22 F1 A3", "62 F1 A3 55"},
      {"DTCs of the file by 19 02", "", false, "19 02 FF", "59 02 FF C1 23 45 2F"},
      {"every DTC of the file by 19 0A", "", false, "19 0A", "59 0A FF C1 23 45 2F 0A 0B 0C 00"},
      {"routine needing level 11 with 01 unlocked", "10 02", true,
       "31 01 FF 00 44 00 00 00 00 00 00 01 00", "7F 31 33"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // One server per step keeps session, unlock and written values from leaking between steps.
    UdsServer ecu(Loaded(kProfile));
    std::string setup = s.setup;
    // Setup is split at '|', so "10 03|2E F1 A1 58 59 5A" sends two requests; an empty setup skips
    // the loop. After the last segment, bar equals the size and from becomes size + 1, which ends
    // the loop.
    for (size_t from = 0; !setup.empty() && from <= setup.size();) {
      const size_t bar = std::min(setup.find('|', from), setup.size());
      const Bytes answer = Ask(ecu, H(setup.substr(from, bar - from)));
      ASSERT_FALSE(answer.empty());
      // A refused setup would leave the ECU in an unexpected state, so the step stops here instead
      // of checking a meaningless answer.
      ASSERT_NE(answer[0], 0x7F) << "setup refused";
      from = bar + 1;
    }
    if (s.unlock01) {
      // Level 01 is opened with the built-in ComputeKey and argument 2; a refused key shows up as
      // a mismatch against 67 02.
      ASSERT_EQ(Unlock(ecu, 0x01, [](uint32_t seed) { return UdsServer::ComputeKey(seed, 2); }),
                H("67 02"));
    }
    EXPECT_EQ(Ask(ecu, H(s.request)), H(s.answer));
  }
}

struct BadFile {
  const char* text;
  const char* message;  // expected in the error
};

TEST(EcuProfile, BadFilesAreRefusedWithLineAndCause) {
  std::string manyDids;
  for (int i = 0; i <= 256; ++i) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "[did %04X]\nvalue = 01\n", 0x1000 + i);
    manyDids += buf;
  }
  const BadFile cases[] = {
      {"[did F1A0]\nvalue = 0G", "test.ini:2: value: '0G' is not hex"},
      {"[did F1A0]\nvalue = 012", "test.ini:2: value: hex group '012' has an odd number"},
      {"[did F1A0]\nwritable = yes\n", "test.ini:1: [did F1A0] has no value"},
      {"[did F1A0]\nvalue = 01\nvalue = 02", "test.ini:3: 'value' given twice"},
      {"[did F186]\nvalue = 01", "test.ini: DID F186 has a value computed by the ECU"},
      {"[service 2E]\nsessions = weekend", "test.ini:2: unknown session 'weekend'"},
      {"[service 22]\nsecurity = 05", "test.ini:2: security level '05' is not a seed level"},
      {"[service 99]\nsessions = all", "test.ini: service 99 is not offered by the ECU"},
      {"[routine 1234]\nsessions = all", "test.ini: routine 1234 is not offered"},
      {"[dtcs]\nC12345 = 1FF", "test.ini:2: status '1FF' is not a hex byte"},
      {"[dtcs]\n1234567 = 01", "test.ini:2: DTC '1234567' is not a 3-byte hex code"},
      {"\n\n[gizmo]", "test.ini:3: unknown section [gizmo]"},
      {"vin = X", "test.ini:1: 'vin' before the first section"},
      {"[ecu]\ncolour = red", "test.ini:2: unknown key 'colour' in [ecu]"},
      {"[ecu]\nvin = ", "test.ini:2: vin must be 1 to 64 printable ASCII characters"},
      {"[ecu]\nkey_library = /nonexistent/lib.so",
       "key_library '/nonexistent/lib.so' is not a file"},
      {"[ecu]\nvin = x\n[ecu]", "test.ini:3: section [ecu] repeated"},
  };
  for (const BadFile& b : cases) {
    SCOPED_TRACE(b.text);
    UdsServerConfig c;
    // The vin is preset so the test can check that a refused file leaves the config exactly as it
    // was, with no half-applied values.
    c.vin = "UNTOUCHED";
    std::string error;
    EXPECT_FALSE(ecusim::ParseEcuProfile(b.text, "test.ini", "", &c, &error));
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
    EXPECT_EQ(c.vin, "UNTOUCHED");
    EXPECT_TRUE(c.extraDids.empty());
  }
  // Bounds on what a file may hold.
  UdsServerConfig c;
  std::string error;
  EXPECT_FALSE(ecusim::ParseEcuProfile(manyDids, "test.ini", "", &c, &error));
  EXPECT_NE(error.find("test.ini:513: more than 256 DIDs"), std::string::npos) << error;
  EXPECT_FALSE(ecusim::ParseEcuProfile("[ecu]\nvin = " + std::string(5000, 'A'), "test.ini", "", &c,
                                       &error));
  EXPECT_NE(error.find("test.ini:2: line longer than"), std::string::npos) << error;
  EXPECT_FALSE(ecusim::LoadEcuProfile("/nonexistent/profile.ini", &c, &error));
  EXPECT_NE(error.find("/nonexistent/profile.ini: cannot read"), std::string::npos) << error;
}

TEST(EcuProfile, ExampleFileLoads) {
  UdsServerConfig c;
  std::string error;
  ASSERT_TRUE(ecusim::LoadEcuProfile(FENNICK_EXAMPLES_DIR "/ecu-profile.ini", &c, &error)) << error;
  EXPECT_FALSE(c.extraDids.empty());
  EXPECT_FALSE(c.serviceAccess.empty());
}

// The other ECU's algorithm of the fixture library; the level the library gets is the
// seed level.
uint32_t LibraryKey(uint32_t seed, uint8_t seedLevel) {
  // For example, seed 0 at seed level 03 gives 0xA5A5A5A8, a key the built-in ComputeKey is not
  // expected to produce.
  return (seed ^ 0xA5A5A5A5u) + seedLevel;
}

TEST(EcuProfile, KeyAlgorithmSwitchesToAKeyLibrary) {
  const std::filesystem::path lib(ECU_KEY_LIBRARY);
  const UdsServerConfig c = Loaded("[ecu]\nkey_library = " + lib.string() + "\n");
  // Loading the library must install keyFunction; without it, the checks below would run against
  // the built-in key.
  ASSERT_TRUE(static_cast<bool>(c.keyFunction));
  {
    // The built-in key is now wrong, the library's is right.
    UdsServer ecu(c);
    // The answer is ignored; the request only puts the ECU in session 03 before the unlock
    // attempts.
    Ask(ecu, H("10 03"));
    EXPECT_EQ(Unlock(ecu, 0x01, [](uint32_t s) { return UdsServer::ComputeKey(s, 2); }),
              H("7F 27 35"));
    // The ECU still accepts this attempt after the refused level 01 key, and the library is called
    // with seed level 03.
    EXPECT_EQ(Unlock(ecu, 0x03, [](uint32_t s) { return LibraryKey(s, 0x03); }), H("67 04"));
    EXPECT_EQ(ecu.UnlockedLevel(), 0x03);
  }
  {
    // A relative path is taken from the profile's directory.
    UdsServerConfig rel;
    std::string error;
    // The third argument is the directory a relative key_library is resolved against, so only the
    // file name appears in the text.
    ASSERT_TRUE(ecusim::ParseEcuProfile("[ecu]\nkey_library = " + lib.filename().string(),
                                        "test.ini", lib.parent_path().string(), &rel, &error))
        << error;
    UdsServer ecu(rel);
    Ask(ecu, H("10 03"));
    EXPECT_EQ(Unlock(ecu, 0x01, [](uint32_t s) { return LibraryKey(s, 0x01); }), H("67 02"));
  }
  {
    // A key function that gives no key makes every key invalid.
    UdsServerConfig none;
    // An empty optional means the function gives no key, and the ECU must refuse any key the
    // tester sends.
    none.keyFunction = [](uint32_t, uint8_t) { return std::optional<uint32_t>{}; };
    UdsServer ecu(none);
    Ask(ecu, H("10 03"));
    EXPECT_EQ(Unlock(ecu, 0x01, [](uint32_t s) { return UdsServer::ComputeKey(s, 2); }),
              H("7F 27 35"));
  }
}

}  // namespace
