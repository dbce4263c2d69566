// Diagnostic server core of the simulated ECU: request bytes in, timed answers out, with
// the clock passed in by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/ecusim/UdsServer.h"

namespace {

using ecusim::DtcRecord;
using ecusim::Session;
using ecusim::TimedResponse;
using ecusim::UdsServer;
using ecusim::UdsServerConfig;
using Bytes = std::vector<uint8_t>;

// "31 01 FF 00" -> bytes
Bytes H(const std::string& hex) {
  // Parses whitespace-separated hex tokens into bytes, so "31 01 FF 00" gives {0x31, 0x01, 0xFF,
  // 0x00} and an empty string gives an empty vector. std::stoul throws on a token with no hex
  // digits, and a token above FF keeps only its low byte after the cast.
  Bytes out;
  std::istringstream in(hex);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// Takes the first vector by value so the result is built on a copy; Cat({0x50, 0x03}, H("00 32"))
// gives 50 03 00 32. Nested calls assemble requests from header, address and size pieces.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Big-endian split, most significant byte first, the byte order of seeds, keys, addresses, sizes
// and CRCs in the requests: 0x11223344 gives 11 22 33 44.
Bytes BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Inverse of BE32 over the four bytes starting at pos; there is no bounds check, so callers must
// know b holds at least pos + 4 bytes, as RequestSeed does by checking the answer size first.
uint32_t GetBE32(const Bytes& b, size_t pos) {
  return (uint32_t{b[pos]} << 24) | (uint32_t{b[pos + 1]} << 16) | (uint32_t{b[pos + 2]} << 8) |
         b[pos + 3];
}

// Copies each character as one byte with no terminator, so a 17-character string becomes 17 bytes
// of DID data.
Bytes Ascii(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Byte i is (i * 7 + salt) modulo 256, so salt 3 gives 03 0A 11 18 ...; since 7 is odd the pattern
// repeats only every 256 bytes, so a block written at the wrong offset shows up as a mismatch
// against the expected image.
Bytes Pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

// A fixed RNG seed makes the security seeds repeat from run to run;
// SeedsAreFreshNonZeroAndReproducible depends on two servers built from this config handing out
// the same first seed. The other fields keep the defaults the expected answers are written
// against.
UdsServerConfig TestConfig() {
  UdsServerConfig c;
  c.rngSeed = 12345;
  return c;
}

// Fixture holding one server and a test-controlled clock; the helpers drive the server through
// Handle, the same entry a tester's requests take.
class UdsServerTest : public ::testing::Test {
 protected:
  // Replaces the server with a fresh one built from c; now_ is kept, so time runs on across
  // servers.
  void Make(UdsServerConfig c) { server_ = std::make_unique<UdsServer>(std::move(c)); }

  // Passes now_ as the request time; functional selects functional instead of physical addressing.
  // The result holds every answer in order, response-pending ones included, and is empty when
  // nothing is sent.
  std::vector<TimedResponse> Send(const Bytes& req, bool functional = false) {
    return server_->Handle(req, functional, now_);
  }
  // The final answer, or nothing.
  Bytes Ask(const Bytes& req, bool functional = false) {
    // Keeps only the last answer, which after response-pending answers is the final positive or
    // negative one; an empty result means the answer was suppressed or dropped.
    const auto r = Send(req, functional);
    return r.empty() ? Bytes{} : r.back().data;
  }
  void Enter(uint8_t session) {
    // The positive answer is the service plus 0x40 with the session echoed, then the four timing
    // bytes 00 32 01 F4, the same values 83 03 reports as the default active set. ASSERT_EQ inside
    // a void helper leaves only this helper, not the calling test.
    ASSERT_EQ(Ask({0x10, session}), Cat({0x50, session}, H("00 32 01 F4")));
  }
  uint32_t RequestSeed(uint8_t level) {
    // A seed answer is 67, the level and a four-byte big-endian seed, six bytes in all.
    const Bytes a = Ask({0x27, level});
    EXPECT_EQ(a.size(), 6u);
    // The size failure is already recorded; returning 0 keeps GetBE32 from reading past the end.
    if (a.size() != 6) return 0;
    EXPECT_EQ(a[1], level);
    return GetBE32(a, 2);
  }
  void Unlock(uint8_t level) {
    const uint32_t seed = RequestSeed(level);
    // The key goes with the sub-function one above the seed level (01 becomes 02, 11 becomes 12)
    // and is computed with that even level, as the server checks it.
    const uint8_t keyLevel = static_cast<uint8_t>(level + 1);
    ASSERT_EQ(Ask(Cat({0x27, keyLevel}, BE32(UdsServer::ComputeKey(seed, keyLevel)))),
              (Bytes{0x67, keyLevel}));
  }
  // Programming session, unlocked, one download of `image` at `address`, closed.
  void Download(uint32_t address, const Bytes& image) {
    // Seed level 11 is refused in the extended session, so the programming session is entered
    // before unlocking.
    Enter(0x02);
    Unlock(0x11);
    // Format 44 announces a four-byte address and a four-byte size. The answer 74 20 04 02 gives a
    // two-byte maximum block length of 0x0402 = 1026, the service byte, the counter and 0x400 data
    // bytes, hence the 0x400 stride below.
    ASSERT_EQ(
        Ask(Cat(Cat(H("34 00 44"), BE32(address)), BE32(static_cast<uint32_t>(image.size())))),
        H("74 20 04 02"));
    // Block counters start at 1 and rise by one per block; the uint8_t wraps from 255 to 0, which
    // the server accepts for images of more than 255 blocks.
    uint8_t counter = 1;
    for (size_t off = 0; off < image.size(); off += 0x400, ++counter) {
      // Only the last block can be shorter; for 0x900 bytes that is 0x100 after two full blocks.
      const size_t n = std::min<size_t>(0x400, image.size() - off);
      ASSERT_EQ(Ask(Cat({0x36, counter}, Bytes(image.begin() + off, image.begin() + off + n))),
                (Bytes{0x76, counter}));
    }
    // The exit closes the download only once every announced byte has arrived; earlier it is
    // answered 7F 37 24.
    ASSERT_EQ(Ask({0x37}), (Bytes{0x77}));
  }

  // Tests that never call Make use a server built from TestConfig.
  std::unique_ptr<UdsServer> server_ = std::make_unique<UdsServer>(TestConfig());
  // The clock starts at 1000, yet the first erase answer is expected at time 0, so TimedResponse
  // times are relative to the request; absolute values matter for S3, the security delay and Tick.
  uint64_t now_ = 1000;
};

// The rows pin ComputeKey for seed and key levels and for the seeds 0x00000001 and 0xFFFFFFFF; for
// seed 0x11223344 levels 01 and 02 give the same key while 03 and 11 give others.
TEST(UdsServerAlgorithms, KeyAndCrcMatchReferenceValues) {
  // Computed independently from the README's description of the algorithms.
  struct Row {
    uint32_t seed;
    uint8_t level;
    uint32_t key;
  };
  const Row rows[] = {
      {0x11223344, 0x01, 0xEA12C169}, {0x11223344, 0x02, 0xEA12C169},
      {0x11223344, 0x03, 0xE01CC62A}, {0x11223344, 0x11, 0xBA43FB50},
      {0x00000012, 0x12, 0x04103DE2}, {0xFFFFFFFF, 0x03, 0x5E06A2F4},
      {0x00000001, 0x01, 0x540F6589},
  };
  for (const Row& r : rows) {
    // The streamed text names the failing seed and level, which a bare mismatch would not.
    EXPECT_EQ(UdsServer::ComputeKey(r.seed, r.level), r.key)
        << std::hex << "seed " << r.seed << " level " << int{r.level};
  }
  const Bytes check = Ascii("123456789");
  // 0xCBF43926 is the standard CRC-32 check value over the ASCII digits 1 to 9, which pins
  // polynomial, reflection and final XOR at once.
  EXPECT_EQ(UdsServer::Crc32(check.data(), check.size()), 0xCBF43926u);
  const Bytes image = Pattern(3000, 3);
  // The long input uses the same pattern the download tests flash, so check-routine and
  // transfer-exit CRCs can be compared against Crc32 directly.
  EXPECT_EQ(UdsServer::Crc32(image.data(), image.size()), 0x57081DF1u);
}

// Each entry breaks one rule of an otherwise valid config, and construction must throw
// std::invalid_argument. The rules: a block length field of 1 to 4 bytes, a block length that is
// not 2 and fits that field (0x100 does not fit one byte), odd and unique seed levels, RAM and
// flash that neither overlap nor pass 2^32 (0xFFFFFF00 + 0x200 = 0x100000100), unique three-byte
// DTC codes, a nonzero S3, and extended timing limits not below the normal ones.
TEST(UdsServerConfigTest, InconsistentConfigurationsAreRefused) {
  const std::vector<std::pair<const char*, std::function<void(UdsServerConfig&)>>> bad = {
      {"block length bytes 0", [](UdsServerConfig& c) { c.maxBlockLengthBytes = 0; }},
      {"block length bytes 5", [](UdsServerConfig& c) { c.maxBlockLengthBytes = 5; }},
      {"block length too small", [](UdsServerConfig& c) { c.maxBlockLength = 2; }},
      {"block length does not fit",
       [](UdsServerConfig& c) {
         c.maxBlockLengthBytes = 1;
         c.maxBlockLength = 0x100;
       }},
      {"even seed level",
       [](UdsServerConfig& c) {
         c.securityLevels = {{0x02, true, true}};
       }},
      {"seed level twice",
       [](UdsServerConfig& c) {
         c.securityLevels = {{0x01, true, true}, {0x01, true, true}};
       }},
      {"regions overlap", [](UdsServerConfig& c) { c.ramStart = c.flashStart + 0x10; }},
      {"region past 4 GiB",
       [](UdsServerConfig& c) {
         c.ramStart = 0xFFFFFF00;
         c.ramSize = 0x200;
       }},
      {"DTC twice",
       [](UdsServerConfig& c) {
         c.dtcs = {{0x123456, 0}, {0x123456, 1}};
       }},
      {"DTC of 4 bytes",
       [](UdsServerConfig& c) {
         c.dtcs = {{0x01000000, 0}};
       }},
      {"no S3", [](UdsServerConfig& c) { c.s3Ms = 0; }},
      {"extended P2 below P2", [](UdsServerConfig& c) { c.extendedP2Ms = c.p2Ms - 1; }},
      {"extended P2* below P2*",
       [](UdsServerConfig& c) { c.extendedP2Star10Ms = c.p2Star10Ms - 1; }},
  };
  // Every entry starts from a fresh TestConfig, so each breakage is tested alone and a throw
  // cannot come from an earlier mutation.
  for (const auto& [name, mutate] : bad) {
    UdsServerConfig c = TestConfig();
    mutate(c);
    // Constructing a temporary is enough; the streamed name tells which entry did not throw.
    EXPECT_THROW(UdsServer{c}, std::invalid_argument) << name;
  }
}

// One request in a given state, its final answer. A fresh server per row.
TEST_F(UdsServerTest, ServiceTable) {
  struct Row {
    const char* name;
    uint8_t session;  // 1 default, 2 programming, 3 extended
    uint8_t unlock;   // seed level to unlock first, 0 = stay locked
    Bytes req;
    Bytes expect;
  };
  const Bytes vin = Ascii("FENNICKSIM0000001");
  // Positive answers are the service plus 0x40 (10 to 50, 22 to 62, 2E to 6E), negative ones 7F,
  // the service and a code: 13 wrong length, 12 unknown sub-function, 31 out of range, 7F or 7E
  // not in this session, 33 locked, 24 wrong order. Memory formats give the size length in the
  // high nibble and the address length in the low one, so 23 12 80 00 02 reads two erased flash
  // bytes at 0x8000.
  const std::vector<Row> rows = {
      // session control, reset, tester present
      {"session default", 1, 0, H("10 01"), H("50 01 00 32 01 F4")},
      {"session unknown", 1, 0, H("10 04"), H("7F 10 12")},
      {"session no sub-function", 1, 0, H("10"), H("7F 10 13")},
      {"session too long", 1, 0, H("10 03 00"), H("7F 10 13")},
      {"reset key-off-on", 3, 0, H("11 02"), H("51 02")},
      {"reset unknown", 1, 0, H("11 04"), H("7F 11 12")},
      {"reset too long", 1, 0, H("11 01 00"), H("7F 11 13")},
      {"tester present", 1, 0, H("3E 00"), H("7E 00")},
      {"tester present sub 01", 1, 0, H("3E 01"), H("7F 3E 12")},
      {"tester present too long", 1, 0, H("3E 00 00"), H("7F 3E 13")},
      {"unknown service", 1, 0, H("99 00"), H("7F 99 11")},
      // communication control, DTC setting
      {"comm control default", 1, 0, H("28 03 01"), H("7F 28 7F")},
      {"comm control", 3, 0, H("28 03 01"), H("68 03")},
      {"comm control unknown", 3, 0, H("28 04 01"), H("7F 28 12")},
      {"comm control type 0", 3, 0, H("28 01 00"), H("7F 28 31")},
      {"comm control short", 3, 0, H("28 03"), H("7F 28 13")},
      {"DTC setting default", 1, 0, H("85 02"), H("7F 85 7F")},
      {"DTC setting off", 2, 0, H("85 02"), H("C5 02")},
      {"DTC setting unknown", 3, 0, H("85 03"), H("7F 85 12")},
      // security access
      {"security default", 1, 0, H("27 01"), H("7F 27 7F")},
      {"security 11 in extended", 3, 0, H("27 11"), H("7F 27 7E")},
      {"security unknown level", 3, 0, H("27 05"), H("7F 27 12")},
      {"security seed too long", 3, 0, H("27 01 00"), H("7F 27 13")},
      {"security key without seed", 3, 0, H("27 02 00 00 00 00"), H("7F 27 24")},
      {"security key too short", 3, 0, H("27 02 00 00"), H("7F 27 13")},
      {"security seed when unlocked", 3, 0x01, H("27 01"), H("67 01 00 00 00 00")},
      // data identifiers
      {"read VIN", 1, 0, H("22 F1 90"), Cat(H("62 F1 90"), vin)},
      {"read VIN and unknown", 1, 0, H("22 F1 90 12 34"), Cat(H("62 F1 90"), vin)},
      {"read session and part no", 3, 0, H("22 F1 86 F1 87"),
       Cat(H("62 F1 86 03 F1 87"), Ascii("FNK-ECUSIM-01"))},
      {"read unknown", 1, 0, H("22 12 34"), H("7F 22 31")},
      {"read odd length", 1, 0, H("22 F1 90 F1"), H("7F 22 13")},
      {"read no DID", 1, 0, H("22"), H("7F 22 13")},
      {"write read-only", 3, 0x01, H("2E F1 8C 01"), H("7F 2E 31")},
      {"write unknown", 3, 0x01, H("2E 12 34 01"), H("7F 2E 31")},
      {"write VIN default", 1, 0, H("2E F1 90 41"), H("7F 2E 31")},
      {"write VIN locked", 3, 0, H("2E F1 90 41"), H("7F 2E 33")},
      {"write VIN short", 3, 0x01, H("2E F1 90 41"), H("7F 2E 13")},
      {"write scratch no data", 1, 0, H("2E 01 00"), H("7F 2E 13")},
      {"write scratch", 1, 0, H("2E 01 00 AB CD"), H("6E 01 00")},
      {"write scratch 64 bytes", 1, 0, Cat(H("2E 01 00"), Bytes(64, 0x5A)), H("6E 01 00")},
      {"write scratch 65 bytes", 1, 0, Cat(H("2E 01 00"), Bytes(65, 0x5A)), H("7F 2E 13")},
      // input output control
      {"io control default", 1, 0, H("2F 02 00 03 32"), H("7F 2F 7F")},
      {"io short-term", 3, 0, H("2F 02 00 03 32"), H("6F 02 00 03 32")},
      {"io return control", 3, 0, H("2F 02 00 00"), H("6F 02 00 00 00")},
      {"io value out of range", 3, 0, H("2F 02 00 03 65"), H("7F 2F 31")},
      {"io missing state", 3, 0, H("2F 02 00 03"), H("7F 2F 13")},
      {"io freeze unsupported", 3, 0, H("2F 02 00 02"), H("7F 2F 31")},
      {"io unknown DID", 3, 0, H("2F 12 34 00"), H("7F 2F 31")},
      // memory by address
      {"read RAM", 1, 0, H("23 14 20 00 00 00 04"), H("63 00 00 00 00")},
      {"read flash", 1, 0, H("23 12 80 00 02"), H("63 FF FF")},
      {"read bad format", 1, 0, H("23 04 20 00 00 00"), H("7F 23 31")},
      {"read unmapped", 1, 0, H("23 14 30 00 00 00 04"), H("7F 23 31")},
      {"read across end of RAM", 1, 0, H("23 14 20 00 FF FF 02"), H("7F 23 31")},
      {"read zero bytes", 1, 0, H("23 14 20 00 00 00 00"), H("7F 23 31")},
      {"read short", 1, 0, H("23 14 20 00 00 00"), H("7F 23 13")},
      {"write RAM locked", 3, 0, H("3D 14 20 00 00 10 01 AA"), H("7F 3D 33")},
      {"write RAM default", 1, 0, H("3D 14 20 00 00 10 01 AA"), H("7F 3D 7F")},
      {"write RAM", 3, 0x01, H("3D 14 20 00 00 10 02 AA BB"), H("7D 14 20 00 00 10 02")},
      {"write flash", 3, 0x01, H("3D 14 00 00 80 00 01 AA"), H("7F 3D 31")},
      {"write data length mismatch", 3, 0x01, H("3D 14 20 00 00 10 02 AA"), H("7F 3D 13")},
      // DTCs
      {"DTC count confirmed", 1, 0, H("19 01 08"), H("59 01 FF 01 00 01")},
      {"DTC count any", 1, 0, H("19 01 FF"), H("59 01 FF 01 00 02")},
      {"DTCs pending", 1, 0, H("19 02 04"), H("59 02 FF 01 23 45 24")},
      {"DTCs none", 1, 0, H("19 02 80"), H("59 02 FF")},
      {"DTCs supported", 1, 0, H("19 0A"), H("59 0A FF C0 73 00 09 01 23 45 24 9A 12 34 00")},
      {"DTCs by mask short", 1, 0, H("19 02"), H("7F 19 13")},
      {"DTCs supported long", 1, 0, H("19 0A 00"), H("7F 19 13")},
      {"DTC report unsupported", 1, 0, H("19 05"), H("7F 19 12")},
      {"clear all", 1, 0, H("14 FF FF FF"), H("54")},
      {"clear one", 1, 0, H("14 01 23 45"), H("54")},
      {"clear unknown", 1, 0, H("14 12 34 56"), H("7F 14 31")},
      {"clear short", 1, 0, H("14 FF FF"), H("7F 14 13")},
      // routine control
      {"routine default", 1, 0, H("31 01 FF 00"), H("7F 31 7F")},
      {"routine unknown", 3, 0, H("31 01 12 34"), H("7F 31 31")},
      {"routine bad type", 2, 0, H("31 04 FF 00"), H("7F 31 12")},
      {"routine short", 2, 0x11, H("31 01 FF"), H("7F 31 13")},
      {"erase in extended", 3, 0x01, H("31 01 FF 00 44 00 00 80 00 00 00 01 00"), H("7F 31 31")},
      {"erase locked", 2, 0, H("31 01 FF 00 44 00 00 80 00 00 00 01 00"), H("7F 31 33")},
      {"erase", 2, 0x11, H("31 01 FF 00 44 00 00 80 00 00 00 01 00"), H("71 01 FF 00 00")},
      {"erase without format", 2, 0x11, H("31 01 FF 00 00 00 80 00 00 00 01 00"),
       H("71 01 FF 00 00")},
      {"erase option short", 2, 0x11, H("31 01 FF 00 44 00 00 80 00"), H("7F 31 13")},
      {"erase RAM", 2, 0x11, H("31 01 FF 00 44 20 00 00 00 00 00 01 00"), H("7F 31 31")},
      {"erase stop", 2, 0x11, H("31 02 FF 00"), H("7F 31 12")},
      {"erase results before start", 2, 0x11, H("31 03 FF 00"), H("7F 31 24")},
      {"check without download", 2, 0x11, H("31 01 02 02 00 00 00 00"), H("7F 31 24")},
      {"check option short", 2, 0x11, H("31 01 02 02 00 00"), H("7F 31 13")},
      {"check results before start", 2, 0x11, H("31 03 02 02"), H("7F 31 24")},
      // download / upload / transfer
      {"download in extended", 3, 0x01, H("34 00 44 00 00 80 00 00 00 01 00"), H("7F 34 7F")},
      {"download locked", 2, 0, H("34 00 44 00 00 80 00 00 00 01 00"), H("7F 34 33")},
      {"download", 2, 0x11, H("34 00 44 00 00 80 00 00 00 01 00"), H("74 20 04 02")},
      {"download 2+3 format", 2, 0x11, H("34 00 32 80 00 00 01 00"), H("74 20 04 02")},
      {"download compressed", 2, 0x11, H("34 11 44 00 00 80 00 00 00 01 00"), H("7F 34 31")},
      {"download bad format", 2, 0x11, H("34 00 45 00 00 80 00 00 00 00 01 00"), H("7F 34 31")},
      {"download short", 2, 0x11, H("34 00 44 00 00 80 00 00 00 01"), H("7F 34 13")},
      {"download into RAM", 2, 0x11, H("34 00 44 20 00 00 00 00 00 01 00"), H("7F 34 31")},
      {"download past flash end", 2, 0x11, H("34 00 44 00 0F FF 00 00 00 02 00"), H("7F 34 31")},
      {"download zero size", 2, 0x11, H("34 00 44 00 00 80 00 00 00 00 00"), H("7F 34 31")},
      {"upload default", 1, 0, H("35 00 44 00 00 80 00 00 00 01 00"), H("7F 35 7F")},
      {"upload locked", 3, 0, H("35 00 44 00 00 80 00 00 00 01 00"), H("7F 35 33")},
      {"upload RAM", 3, 0x01, H("35 00 44 20 00 00 00 00 00 01 00"), H("75 20 04 02")},
      {"transfer without request", 2, 0x11, H("36 01 AA"), H("7F 36 24")},
      {"transfer short", 2, 0x11, H("36"), H("7F 36 13")},
      {"exit without request", 2, 0x11, H("37"), H("7F 37 24")},
      {"transfer default", 1, 0, H("36 01 AA"), H("7F 36 7F")},
      // scaling data
      {"scaling output", 1, 0, H("24 02 00"), H("64 02 00 01 95 00 00 01 00 00 A1 35")},
      {"scaling periodic output", 3, 0, H("24 F2 00"), H("64 F2 00 01 95 00 00 01 00 00 A1 35")},
      {"scaling VIN", 1, 0, H("24 F1 90"), H("64 F1 90 6F 62")},
      {"scaling part number", 2, 0, H("24 F1 87"), H("64 F1 87 6D")},
      {"scaling session", 1, 0, H("24 F1 86"), H("64 F1 86 51")},
      {"scaling unknown", 1, 0, H("24 12 34"), H("7F 24 31")},
      {"scaling of scratch DID", 1, 0, H("24 01 00"), H("7F 24 31")},
      {"scaling short", 1, 0, H("24 F1"), H("7F 24 13")},
      {"scaling two DIDs", 1, 0, H("24 F1 90 02 00"), H("7F 24 13")},
      // periodic identifiers
      {"periodic default", 1, 0, H("2A 01 00"), H("7F 2A 7F")},
      {"periodic programming", 2, 0, H("2A 01 00"), H("7F 2A 7F")},
      {"periodic slow", 3, 0, H("2A 01 00"), H("6A 00")},
      {"periodic fast, two ids", 3, 0, H("2A 03 01 00"), H("6A 01")},
      {"periodic stop", 3, 0, H("2A 04 00"), H("6A 00")},
      {"periodic stop all", 3, 0, H("2A 04"), H("6A")},
      {"periodic mode 00", 3, 0, H("2A 00 00"), H("7F 2A 31")},
      {"periodic mode 05", 3, 0, H("2A 05 00"), H("7F 2A 31")},
      {"periodic one id unknown", 3, 0, H("2A 02 00 07"), H("7F 2A 31")},
      {"periodic stop unknown id", 3, 0, H("2A 04 07"), H("7F 2A 31")},
      {"periodic start without id", 3, 0, H("2A 02"), H("7F 2A 13")},
      {"periodic no mode", 3, 0, H("2A"), H("7F 2A 13")},
      // dynamically defined identifiers
      {"define default", 1, 0, H("2C 01 F3 00 F1 90 01 04"), H("7F 2C 7F")},
      {"define by DID", 3, 0, H("2C 01 F3 00 F1 90 01 04"), H("6C 01 F3 00")},
      {"define by DID last byte", 3, 0, H("2C 01 F3 FF F1 90 11 01"), H("6C 01 F3 FF")},
      {"define past source end", 3, 0, H("2C 01 F3 00 F1 90 11 02"), H("7F 2C 31")},
      {"define position 0", 3, 0, H("2C 01 F3 00 F1 90 00 01"), H("7F 2C 31")},
      {"define size 0", 3, 0, H("2C 01 F3 00 F1 90 01 00"), H("7F 2C 31")},
      {"define unknown source", 3, 0, H("2C 01 F3 00 12 34 01 01"), H("7F 2C 31")},
      {"define empty scratch source", 3, 0, H("2C 01 F3 00 01 00 01 01"), H("7F 2C 31")},
      {"define dynamic source", 3, 0, H("2C 01 F3 00 F3 01 01 01"), H("7F 2C 31")},
      {"define below F300", 3, 0, H("2C 01 F2 FF F1 90 01 01"), H("7F 2C 31")},
      {"define above F3FF", 3, 0, H("2C 01 F4 00 F1 90 01 01"), H("7F 2C 31")},
      {"define partial element", 3, 0, H("2C 01 F3 00 F1 90 01"), H("7F 2C 13")},
      {"define no element", 3, 0, H("2C 01 F3 00"), H("7F 2C 13")},
      {"define by memory", 3, 0, H("2C 02 F3 01 14 20 00 00 00 04"), H("6C 02 F3 01")},
      {"define by memory, two ranges", 3, 0, H("2C 02 F3 01 12 80 00 02 20 00 04"),
       H("6C 02 F3 01")},
      {"define by memory unmapped", 3, 0, H("2C 02 F3 01 14 30 00 00 00 04"), H("7F 2C 31")},
      {"define by memory zero size", 3, 0, H("2C 02 F3 01 14 20 00 00 00 00"), H("7F 2C 31")},
      {"define by memory bad format", 3, 0, H("2C 02 F3 01 05 20 00 00 00 04"), H("7F 2C 31")},
      {"define by memory outside F3xx", 3, 0, H("2C 02 F1 90 14 20 00 00 00 04"), H("7F 2C 31")},
      {"define by memory partial range", 3, 0, H("2C 02 F3 01 14 20 00 00 00"), H("7F 2C 13")},
      {"define by memory no range", 3, 0, H("2C 02 F3 01 14"), H("7F 2C 13")},
      {"clear undefined", 3, 0, H("2C 03 F3 00"), H("6C 03 F3 00")},
      {"clear all", 3, 0, H("2C 03"), H("6C 03")},
      {"clear outside F3xx", 3, 0, H("2C 03 F1 90"), H("7F 2C 31")},
      {"clear short", 3, 0, H("2C 03 F3"), H("7F 2C 13")},
      {"dynamic unknown type", 3, 0, H("2C 04 F3 00"), H("7F 2C 12")},
      {"dynamic no sub-function", 3, 0, H("2C"), H("7F 2C 13")},
      // timing parameters
      {"timing default", 1, 0, H("83 03"), H("7F 83 7F")},
      {"timing read extended set", 3, 0, H("83 01"), H("C3 01 00 C8 0B B8")},
      {"timing set to defaults", 2, 0, H("83 02"), H("C3 02")},
      {"timing read active", 2, 0, H("83 03"), H("C3 03 00 32 01 F4")},
      {"timing set to the extended set", 3, 0, H("83 04 00 C8 0B B8"), H("C3 04")},
      {"timing P2 above extended", 3, 0, H("83 04 00 C9 01 F4"), H("7F 83 31")},
      {"timing P2* above extended", 3, 0, H("83 04 00 32 0B B9"), H("7F 83 31")},
      {"timing P2 zero", 3, 0, H("83 04 00 00 01 F4"), H("7F 83 31")},
      {"timing P2* zero", 3, 0, H("83 04 00 32 00 00"), H("7F 83 31")},
      {"timing set short", 3, 0, H("83 04 00 32 01"), H("7F 83 13")},
      {"timing read with data", 3, 0, H("83 03 00"), H("7F 83 13")},
      {"timing unknown", 3, 0, H("83 05"), H("7F 83 12")},
      // secured data transmission
      {"secured data", 1, 0, H("84 01 02 03"), H("C4 01 02 03")},
      {"secured data one byte", 3, 0, H("84 AA"), H("C4 AA")},
      {"secured data empty", 1, 0, H("84"), H("7F 84 13")},
      // link control
      {"link default", 1, 0, H("87 01 12"), H("7F 87 7F")},
      {"link verify fixed", 3, 0, H("87 01 12"), H("C7 01")},
      {"link verify fixed non-CAN", 3, 0, H("87 01 05"), H("7F 87 31")},
      {"link verify specific", 2, 0, H("87 02 07 A1 20"), H("C7 02")},
      {"link verify specific 1 Mbit/s", 3, 0, H("87 02 0F 42 40"), H("C7 02")},
      {"link verify specific too fast", 3, 0, H("87 02 0F 42 41"), H("7F 87 31")},
      {"link verify specific too slow", 3, 0, H("87 02 00 27 0F"), H("7F 87 31")},
      {"link transition without verify", 3, 0, H("87 03"), H("7F 87 24")},
      {"link verify fixed short", 3, 0, H("87 01"), H("7F 87 13")},
      {"link verify specific short", 3, 0, H("87 02 07 A1"), H("7F 87 13")},
      {"link transition with data", 3, 0, H("87 03 00"), H("7F 87 13")},
      {"link unknown", 3, 0, H("87 04"), H("7F 87 12")},
  };
  // Each row gets a fresh server, so no row depends on state left by another; session 1 is the one
  // the server starts in, so only others are entered, and unlock names the seed level, not the key
  // level.
  for (Row row : rows) {
    // The trace also tags failures raised inside Enter and Unlock.
    SCOPED_TRACE(row.name);
    Make(TestConfig());
    if (row.session != 1) Enter(row.session);
    if (row.unlock != 0) Unlock(row.unlock);
    EXPECT_EQ(Ask(row.req), row.expect);
  }
}

TEST_F(UdsServerTest, SuppressBitAndFunctionalAddressing) {
  struct Row {
    const char* name;
    bool functional;
    Bytes req;
    Bytes expect;  // empty = no answer
  };
  // Bit 0x80 of the sub-function suppresses only a positive answer: 3E 80 gets nothing but 3E 81
  // still gets 7F 3E 12. Under functional addressing the unknown-service, unknown-sub-function,
  // out-of-range and wrong-session codes are dropped as well, while a wrong length (13) is still
  // answered.
  const std::vector<Row> rows = {
      {"tester present suppressed", false, H("3E 80"), {}},
      {"tester present suppressed, functional", true, H("3E 80"), {}},
      {"tester present functional", true, H("3E 00"), H("7E 00")},
      {"NRC not suppressed", false, H("3E 81"), H("7F 3E 12")},
      {"functional: unknown sub-function", true, H("3E 81"), {}},
      {"functional: unknown service", true, H("99"), {}},
      {"functional: out of range", true, H("22 12 34"), {}},
      {"functional: not in session", true, H("28 03 01"), {}},
      {"functional: wrong length is answered", true, H("14 FF FF"), H("7F 14 13")},
      {"DTC report suppressed", false, H("19 81 FF"), {}},
      {"empty request", false, {}, {}},
  };
  // All rows share one server in the default session; none changes session or security, so their
  // order does not matter.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Ask(row.req, row.functional), row.expect);
  }

  // A suppressed positive answer still carries out the request.
  EXPECT_TRUE(Ask(H("10 83")).empty());
  // The session changed although nothing was sent back.
  EXPECT_EQ(server_->ActiveSession(), Session::Extended);
  // 11 81 performs reset type 01, since the suppress bit is not part of the type; the reset is
  // counted and the session falls back to default.
  EXPECT_TRUE(Ask(H("11 81")).empty());
  EXPECT_EQ(server_->ResetCount(), 1u);
  EXPECT_EQ(server_->LastResetType(), 0x01);
  EXPECT_EQ(server_->ActiveSession(), Session::Default);
}

TEST_F(UdsServerTest, S3FallsBackToDefaultAndRestoresState) {
  Enter(0x03);
  Unlock(0x01);
  ASSERT_EQ(Ask(H("28 03 01")), H("68 03"));
  ASSERT_EQ(Ask(H("85 02")), H("C5 02"));
  ASSERT_EQ(Ask(H("2F 02 00 03 40")), H("6F 02 00 03 40"));
  // Everything set above is session state an S3 timeout must undo: security, communication
  // control, DTC setting and the output held at 0x40. The default S3 is 5000 ms, as the ticks
  // show.
  const uint64_t start = now_;

  // 4999 ms after the last request the session still holds; a tick before S3 changes nothing.
  server_->Tick(start + 4999);
  EXPECT_EQ(server_->ActiveSession(), Session::Extended);
  now_ = start + 4000;
  // The functional, suppressed tester present gets no answer yet restarts S3 at start + 4000,
  // moving expiry from start + 5000 to start + 9000.
  EXPECT_TRUE(Ask(H("3E 80"), true).empty());  // a suppressed functional request refreshes S3
  server_->Tick(start + 8999);
  EXPECT_EQ(server_->ActiveSession(), Session::Extended);
  EXPECT_EQ(server_->UnlockedLevel(), 0x01);
  // Exactly S3 after the last request the session ends: the limit is reached at elapsed == S3, not
  // one past it.
  server_->Tick(start + 9000);
  EXPECT_EQ(server_->ActiveSession(), Session::Default);
  EXPECT_EQ(server_->UnlockedLevel(), 0);
  EXPECT_EQ(server_->CommunicationControlType(), 0x00);
  EXPECT_TRUE(server_->DtcSettingOn());
  now_ = start + 9000;
  // Output 0200 reads 00 again, its value under ECU control, not the 0x40 set above.
  EXPECT_EQ(Ask(H("22 02 00")), H("62 02 00 00"));  // output back under ECU control
}

TEST_F(UdsServerTest, S3ExpiryIsNoticedByTheNextRequestWithoutTick) {
  UdsServerConfig c = TestConfig();
  c.s3Ms = 200;
  Make(c);
  Enter(0x03);
  // 199 ms is one short of S3 = 200, so the read still sees session 03 and restarts S3.
  now_ += 199;
  EXPECT_EQ(Ask(H("22 F1 86")), H("62 F1 86 03"));
  // 200 ms after that read, with no Tick in between, Handle notices the expired S3 before
  // answering, so F186 already reports 01.
  now_ += 200;
  EXPECT_EQ(Ask(H("22 F1 86")), H("62 F1 86 01"));
}

// S3 stops while a segmented request arrives: a request that takes longer than S3 to
// receive keeps the session; the stop is bounded for a request that never completes.
TEST_F(UdsServerTest, S3StopsWhileARequestIsReceived) {
  UdsServerConfig c = TestConfig();
  c.s3Ms = 200;
  Make(c);
  Enter(0x03);
  now_ += 150;
  // RequestStarted marks a request still arriving; S3 is paused from here, so a tick 1000 ms
  // later, five times S3, leaves the session alone.
  server_->RequestStarted(now_);
  server_->Tick(now_ + 1000);
  EXPECT_EQ(server_->ActiveSession(), Session::Extended);
  now_ += 1000;
  EXPECT_EQ(Ask(H("22 F1 86")), H("62 F1 86 03"));
  // S3 runs again from the answer.
  server_->Tick(now_ + 200);
  EXPECT_EQ(server_->ActiveSession(), Session::Default);

  Enter(0x03);
  // A reception that never completes pauses S3 only for kMaxReceptionMs: one millisecond short of
  // it the session survives, at it the session ends.
  server_->RequestStarted(now_);
  server_->Tick(now_ + UdsServer::kMaxReceptionMs - 1);
  EXPECT_EQ(server_->ActiveSession(), Session::Extended);
  server_->Tick(now_ + UdsServer::kMaxReceptionMs);
  EXPECT_EQ(server_->ActiveSession(), Session::Default);
}

TEST_F(UdsServerTest, SessionChangeAndResetLockSecurity) {
  Enter(0x03);
  Unlock(0x01);
  Enter(0x03);  // even re-entering the same session locks again
  EXPECT_EQ(server_->UnlockedLevel(), 0);
  // Level 03 unlocks after the relock, showing the relock cleared the level without blocking
  // security access.
  Unlock(0x03);
  EXPECT_EQ(server_->UnlockedLevel(), 0x03);
  // A reset answers 51 01, drops security, returns to the default session and counts once.
  EXPECT_EQ(Ask(H("11 01")), H("51 01"));
  EXPECT_EQ(server_->UnlockedLevel(), 0);
  EXPECT_EQ(server_->ActiveSession(), Session::Default);
  EXPECT_EQ(server_->ResetCount(), 1u);
}

TEST_F(UdsServerTest, ProgrammingFromDefaultCanBeRefused) {
  UdsServerConfig c = TestConfig();
  c.programmingFromDefault = false;
  Make(c);
  // With programmingFromDefault false the direct change gets 7E, the code for a sub-function the
  // active session does not support; the way through the extended session still works.
  EXPECT_EQ(Ask(H("10 02")), H("7F 10 7E"));
  Enter(0x03);
  Enter(0x02);
}

TEST_F(UdsServerTest, SeedsAreFreshNonZeroAndReproducible) {
  Enter(0x03);
  std::vector<uint32_t> seeds;
  // Each seed must be nonzero, since a zero seed is what an already unlocked level answers, and
  // two in a row must differ.
  for (int i = 0; i < 50; ++i) seeds.push_back(RequestSeed(0x01));
  for (uint32_t s : seeds) EXPECT_NE(s, 0u);
  EXPECT_NE(seeds[0], seeds[1]);

  // The same RNG seed gives the same seeds; the last seed handed out is the one to answer.
  UdsServer other(TestConfig());
  // The second server asks at time 0, not at now_, and still hands out the same first seed, so
  // here the seed does not depend on the request time.
  ASSERT_EQ(other.Handle(H("10 03"), false, 0).size(), 1u);
  const auto a = other.Handle(H("27 01"), false, 0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(GetBE32(a[0].data, 2), seeds[0]);
  // server_ handed out 49 more seeds after seeds[0], so a key for it is an invalid key (35), not
  // an answer to the open seed.
  EXPECT_EQ(Ask(Cat(H("27 02"), BE32(UdsServer::ComputeKey(seeds[0], 0x02)))), H("7F 27 35"));
}

TEST_F(UdsServerTest, KeyMustAnswerTheSeedOfItsOwnLevel) {
  Enter(0x03);
  const uint32_t seed = RequestSeed(0x01);
  // A level 04 key while the open seed belongs to level 01 is out of sequence (24).
  EXPECT_EQ(Ask(Cat(H("27 04"), BE32(UdsServer::ComputeKey(seed, 0x04)))), H("7F 27 24"));
  // The seed is still open for its own level.
  EXPECT_EQ(Ask(Cat(H("27 02"), BE32(UdsServer::ComputeKey(seed, 0x02)))), H("67 02"));
  // Unlocked: zero seed, and no key is expected.
  EXPECT_EQ(Ask(H("27 01")), H("67 01 00 00 00 00"));
  // After unlocking no seed is open, so any key is out of sequence.
  EXPECT_EQ(Ask(H("27 02 00 00 00 00")), H("7F 27 24"));
  // Level 11 in the programming session.
  Enter(0x02);
  Unlock(0x11);
  EXPECT_EQ(server_->UnlockedLevel(), 0x11);
}

TEST_F(UdsServerTest, InvalidKeysLeadToLockOutDelay) {
  Enter(0x03);
  // Each call requests a new seed and sends its key with the lowest bit flipped, so every call is
  // one failed attempt.
  auto badKey = [&] {
    const uint32_t seed = RequestSeed(0x01);
    return Ask(Cat(H("27 02"), BE32(UdsServer::ComputeKey(seed, 0x02) ^ 1u)));
  };
  EXPECT_EQ(badKey(), H("7F 27 35"));
  // A failed key uses up its seed.
  EXPECT_EQ(Ask(H("27 02 00 00 00 00")), H("7F 27 24"));
  // The second failure is still 35; the third reaches the default attempt limit, gets 36 and
  // starts the security delay.
  EXPECT_EQ(badKey(), H("7F 27 35"));
  EXPECT_EQ(badKey(), H("7F 27 36"));
  const uint64_t lockedAt = now_;

  // Suppressed tester presents 4000 ms apart keep the extended session alive through the 10000 ms
  // delay, which S3 alone would end.
  now_ = lockedAt + 4000;
  Ask(H("3E 80"));  // keep the session past S3
  now_ = lockedAt + 8000;
  Ask(H("3E 80"));
  // 9999 ms after the third failure every seed request gets 37; at 10000 ms, the default delay,
  // unlocking works again.
  now_ = lockedAt + 9999;
  EXPECT_EQ(Ask(H("27 01")), H("7F 27 37"));
  EXPECT_EQ(Ask(H("27 03")), H("7F 27 37"));  // the delay holds for every level
  now_ = lockedAt + 10000;
  Unlock(0x01);
  EXPECT_EQ(server_->UnlockedLevel(), 0x01);
}

TEST_F(UdsServerTest, SecurityDelayAndAttemptsAreConfigurable) {
  UdsServerConfig c = TestConfig();
  c.maxKeyAttempts = 1;
  c.securityDelayMs = 300;
  Make(c);
  Enter(0x03);
  const uint32_t seed = RequestSeed(0x01);
  // ~ flips every bit, so the key is wrong; with maxKeyAttempts 1 the first failure already
  // answers 36.
  EXPECT_EQ(Ask(Cat(H("27 02"), BE32(~UdsServer::ComputeKey(seed, 0x02)))), H("7F 27 36"));
  // The configured 300 ms delay ends exactly at 300, as the default ends at 10000.
  now_ += 299;
  EXPECT_EQ(Ask(H("27 01")), H("7F 27 37"));
  now_ += 1;
  Unlock(0x01);
}

TEST_F(UdsServerTest, DataIdentifiersWriteAndReadBack) {
  // The scratch DID 0100 is writable in the default session without security; a read of two DIDs
  // answers each identifier followed by its data.
  EXPECT_EQ(Ask(H("2E 01 00 01 02 03")), H("6E 01 00"));
  EXPECT_EQ(Ask(H("22 01 00 F1 86")), H("62 01 00 01 02 03 F1 86 01"));

  Enter(0x03);
  Unlock(0x01);
  const Bytes vin = Ascii("WVWZZZ1JZXW000001");
  // Writing the VIN needs the extended session and an unlocked level (the table refuses it in
  // default with 31 and locked with 33).
  EXPECT_EQ(Ask(Cat(H("2E F1 90"), vin)), H("6E F1 90"));
  EXPECT_EQ(Ask(H("22 F1 90")), Cat(H("62 F1 90"), vin));

  // 0x64 = 100 is the highest accepted short-term value (0x65 is out of range); return control
  // (00) puts the output back to 00 and echoes that state.
  EXPECT_EQ(Ask(H("2F 02 00 03 64")), H("6F 02 00 03 64"));
  EXPECT_EQ(Ask(H("22 02 00")), H("62 02 00 64"));
  EXPECT_EQ(Ask(H("2F 02 00 00")), H("6F 02 00 00 00"));
  EXPECT_EQ(Ask(H("22 02 00")), H("62 02 00 00"));
}

TEST_F(UdsServerTest, AnswersLongerThanTheLimitAreRefused) {
  UdsServerConfig c = TestConfig();
  c.maxResponseLength = 20;
  Make(c);
  // 62 F1 90 plus 17 VIN bytes is 20, exactly maxResponseLength; adding F1 86 and its byte would
  // make 24 and is refused with 14.
  EXPECT_EQ(Ask(H("22 F1 90")).size(), 20u);  // exactly at the limit
  EXPECT_EQ(Ask(H("22 F1 90 F1 86")), H("7F 22 14"));
  // Reading 0x13 = 19 bytes gives 63 plus 19 = 20; 0x14 bytes would give 21 and is refused with 31
  // rather than 14.
  EXPECT_EQ(Ask(H("23 14 20 00 00 00 13")).size(), 20u);
  EXPECT_EQ(Ask(H("23 14 20 00 00 00 14")), H("7F 23 31"));
  // The echo C4 plus 19 bytes fits; 20 bytes would make 21.
  EXPECT_EQ(Ask(Cat(H("84"), Bytes(19, 0x11))).size(), 20u);
  EXPECT_EQ(Ask(Cat(H("84"), Bytes(20, 0x11))), H("7F 84 14"));
  // A dynamic DID must fit in one read answer, appended elements included.
  Enter(0x03);
  // Sixteen VIN bytes from position 1 make a read answer of 3 + 16 = 19; defining the same DID
  // again appends, so two more bytes (21) are refused, and one byte at address 0x00 (format 11:
  // one address byte, one size byte) fills it to exactly 20.
  EXPECT_EQ(Ask(H("2C 01 F3 00 F1 90 01 10")), H("6C 01 F3 00"));
  EXPECT_EQ(Ask(H("2C 01 F3 00 F1 90 01 02")), H("7F 2C 31"));
  EXPECT_EQ(Ask(H("2C 02 F3 00 11 00 01")), H("6C 02 F3 00"));
  // The refused element was not added, so the read is 20 bytes.
  EXPECT_EQ(Ask(H("22 F3 00")).size(), 20u);
}

TEST_F(UdsServerTest, AsciiScalingTakesOneByteFor15Characters) {
  const std::pair<size_t, Bytes> rows[] = {
      {1, H("61")}, {15, H("6F")}, {16, H("6F 61")}, {30, H("6F 6F")}, {31, H("6F 6F 61")}};
  // ASCII scaling bytes are 0x60 plus a character count, at most 15 per byte: 1 character gives
  // 61, 16 give 6F 61, 31 give 6F 6F 61. The serial number read through F18C takes each length in
  // turn.
  for (const auto& [length, scaling] : rows) {
    SCOPED_TRACE(length);
    UdsServerConfig c = TestConfig();
    c.serialNumber = std::string(length, 'S');
    Make(c);
    EXPECT_EQ(Ask(H("24 F1 8C")), Cat(H("64 F1 8C"), scaling));
  }
}

TEST_F(UdsServerTest, DynamicDidsReadTheirSourcesWhenRead) {
  Enter(0x03);
  // RAM is written directly, outside the protocol, so the memory source has known content.
  server_->WriteMemory(0x20000010, H("DE AD"));
  // By identifier (VIN bytes 1-3, the session), then appended: memory, the output.
  ASSERT_EQ(Ask(H("2C 01 F3 00 F1 90 01 03 F1 86 01 01")), H("6C 01 F3 00"));
  // Format 14 gives a four-byte address 0x20000010 and a one-byte size 2, appended after the DID
  // elements.
  ASSERT_EQ(Ask(H("2C 02 F3 00 14 20 00 00 10 02")), H("6C 02 F3 00"));
  EXPECT_TRUE(Ask(H("2C 81 F3 00 02 00 01 01")).empty());  // suppressed, still defined
  // The read returns the three VIN characters, the session 03, the RAM bytes DE AD and the output
  // 00, in order of definition.
  const Bytes before = Cat(H("62 F3 00"), Cat(Ascii("FEN"), H("03 DE AD 00")));
  EXPECT_EQ(Ask(H("22 F3 00")), before);
  // A request with one bad element defines nothing.
  EXPECT_EQ(Ask(H("2C 01 F3 00 F1 90 01 01 F1 90 12 01")), H("7F 2C 31"));
  // The earlier definition is left whole.
  EXPECT_EQ(Ask(H("22 F3 00")), before);

  // The sources are read at the time of the 22, not of the definition.
  server_->WriteMemory(0x20000010, H("01 02"));
  ASSERT_EQ(Ask(H("2F 02 00 03 2A")), H("6F 02 00 03 2A"));
  // F300 now reflects the new RAM bytes and the output value 2A, and F186 in the same request is
  // answered after it.
  EXPECT_EQ(Ask(H("22 F3 00 F1 86")),
            Cat(H("62 F3 00"), Cat(Ascii("FEN"), H("03 01 02 2A F1 86 03"))));

  // A source that got shorter gives what is left.
  ASSERT_EQ(Ask(H("2E 01 00 11 22 33")), H("6E 01 00"));
  // F310 takes 2 bytes from position 2 of the scratch DID, which holds 11 22 33, giving 22 33.
  ASSERT_EQ(Ask(H("2C 01 F3 10 01 00 02 02")), H("6C 01 F3 10"));
  // The scratch DID now holds two bytes, so position 2 leaves only 55; the read returns what is
  // left instead of failing.
  ASSERT_EQ(Ask(H("2E 01 00 44 55")), H("6E 01 00"));
  EXPECT_EQ(Ask(H("22 F3 10")), H("62 F3 10 55"));

  // Clearing one, then all.
  ASSERT_EQ(Ask(H("2C 01 F3 01 F1 86 01 01")), H("6C 01 F3 01"));
  EXPECT_TRUE(Ask(H("2C 83 F3 00")).empty());
  EXPECT_EQ(Ask(H("22 F3 00")), H("7F 22 31"));
  EXPECT_EQ(Ask(H("22 F3 01 F3 10")), H("62 F3 01 03 F3 10 55"));
  // 2C 03 with no DID clears every dynamic DID, so neither can be read afterwards.
  EXPECT_EQ(Ask(H("2C 03")), H("6C 03"));
  EXPECT_EQ(Ask(H("22 F3 01 F3 10")), H("7F 22 31"));

  // Definitions survive a change between non-default sessions, not the default session.
  ASSERT_EQ(Ask(H("2C 01 F3 01 F1 86 01 01")), H("6C 01 F3 01"));
  Enter(0x02);
  // F301 still answers, now with session byte 02, since its source is read at read time.
  EXPECT_EQ(Ask(H("22 F3 01")), H("62 F3 01 02"));
  Enter(0x01);
  EXPECT_EQ(Ask(H("22 F3 01")), H("7F 22 31"));
}

TEST_F(UdsServerTest, PeriodicIdentifiersAreScheduledUntilStopped) {
  using Schedule = std::map<uint8_t, uint8_t>;
  Enter(0x03);
  // The ids in 2A requests are the low bytes of DIDs F200 and F201, which also read as ordinary
  // DIDs.
  EXPECT_EQ(Ask(H("22 F2 00 F2 01")), H("62 F2 00 00 F2 01 03"));
  EXPECT_EQ(Ask(H("2A 01 00 01")), H("6A 00"));
  // PeriodicSchedule maps each id to the mode it was started with, 01 slow and 03 fast per the
  // table.
  EXPECT_EQ(server_->PeriodicSchedule(), (Schedule{{0x00, 0x01}, {0x01, 0x01}}));
  // Starting an id that already runs replaces its mode.
  EXPECT_EQ(Ask(H("2A 03 01")), H("6A 01"));  // another rate for one of them
  EXPECT_EQ(server_->PeriodicSchedule(), (Schedule{{0x00, 0x01}, {0x01, 0x03}}));
  // One unknown id (05) refuses the whole request and leaves the schedule as it was.
  EXPECT_EQ(Ask(H("2A 02 00 05")), H("7F 2A 31"));
  EXPECT_EQ(server_->PeriodicSchedule(), (Schedule{{0x00, 0x01}, {0x01, 0x03}}));
  EXPECT_EQ(Ask(H("2A 04 00")), H("6A 00"));
  EXPECT_EQ(server_->PeriodicSchedule(), (Schedule{{0x01, 0x03}}));
  EXPECT_EQ(Ask(H("2A 04 00")), H("6A 00"));  // stopping what does not run is fine
  // 2A 04 with no ids stops every id.
  EXPECT_EQ(Ask(H("2A 04")), H("6A"));
  EXPECT_TRUE(server_->PeriodicSchedule().empty());

  EXPECT_EQ(Ask(H("2A 02 00 01")), H("6A 00"));
  Enter(0x03);  // every session change stops the schedule
  EXPECT_TRUE(server_->PeriodicSchedule().empty());
}

TEST_F(UdsServerTest, TimingParametersAreSetAndRestored) {
  Enter(0x03);
  EXPECT_TRUE(Ask(H("83 84 00 64 03 E8")).empty());  // suppressed, still set
  EXPECT_EQ(Ask(H("83 03")), H("C3 03 00 64 03 E8"));
  // A P2 of zero is refused, and the values set above stay active.
  EXPECT_EQ(Ask(H("83 04 00 00 03 E8")), H("7F 83 31"));
  EXPECT_EQ(Ask(H("83 03")), H("C3 03 00 64 03 E8"));
  // 83 02 returns to the default timing, read back as 0032 and 01F4.
  EXPECT_EQ(Ask(H("83 02")), H("C3 02"));
  EXPECT_EQ(Ask(H("83 03")), H("C3 03 00 32 01 F4"));
  ASSERT_EQ(Ask(H("83 04 00 64 03 E8")), H("C3 04"));
  Enter(0x02);  // every session change restores the defaults
  EXPECT_EQ(Ask(H("83 03")), H("C3 03 00 32 01 F4"));
  // The session answer carries the defaults too, not the values set before the change.
  EXPECT_EQ(Ask(H("10 03")), H("50 03 00 32 01 F4"));

  UdsServerConfig c = TestConfig();
  // These extended limits keep P2 at its default and raise P2* to 0x0200; 83 01 reports them, 83
  // 04 accepts them exactly and refuses P2 0x33, one above.
  c.extendedP2Ms = c.p2Ms;
  c.extendedP2Star10Ms = 0x0200;
  Make(c);
  Enter(0x03);
  EXPECT_EQ(Ask(H("83 01")), H("C3 01 00 32 02 00"));
  EXPECT_EQ(Ask(H("83 04 00 33 01 F4")), H("7F 83 31"));
  EXPECT_EQ(Ask(H("83 04 00 32 02 00")), H("C3 04"));
}

TEST_F(UdsServerTest, LinkSwitchesOnlyAfterAVerification) {
  Enter(0x03);
  // The fixed-rate verification of 11 answers at once, but the rate changes only with the
  // transition, here sent suppressed and still switching to 250000.
  EXPECT_EQ(Ask(H("87 01 11")), H("C7 01"));
  EXPECT_EQ(server_->LinkBaudrate(), std::nullopt);  // verified, not switched yet
  EXPECT_TRUE(Ask(H("87 83")).empty());
  EXPECT_EQ(server_->LinkBaudrate(), 250000u);
  EXPECT_EQ(Ask(H("87 03")), H("7F 87 24"));  // one transition per verification

  // A later verification replaces the earlier one; a refused one leaves it.
  EXPECT_EQ(Ask(H("87 01 13")), H("C7 01"));
  // 0x07A120 = 500000 bit/s replaces the fixed verification; the refused 0x000001 does not replace
  // it. The table accepts 0x0F4240 = 1000000 and refuses 1000001 and 0x00270F = 9999.
  EXPECT_EQ(Ask(H("87 02 07 A1 20")), H("C7 02"));
  EXPECT_EQ(Ask(H("87 02 00 00 01")), H("7F 87 31"));
  EXPECT_EQ(Ask(H("87 03")), H("C7 03"));
  EXPECT_EQ(server_->LinkBaudrate(), 500000u);

  // A session change drops an open verification; the default session the new rate.
  EXPECT_EQ(Ask(H("87 01 10")), H("C7 01"));
  Enter(0x02);
  // The verification of 10 was dropped by the session change, so the transition is out of
  // sequence; the 500000 switched earlier stays.
  EXPECT_EQ(Ask(H("87 03")), H("7F 87 24"));
  EXPECT_EQ(server_->LinkBaudrate(), 500000u);
  Enter(0x01);
  // The default session clears the switched rate.
  EXPECT_EQ(server_->LinkBaudrate(), std::nullopt);
}

TEST_F(UdsServerTest, MemoryByAddressWritesRam) {
  Enter(0x03);
  Unlock(0x01);
  // Format 24 gives a four-byte address 0x20000100 and a two-byte size 3; the answer echoes
  // format, address and size without the data.
  EXPECT_EQ(Ask(H("3D 24 20 00 01 00 00 03 11 22 33")), H("7D 24 20 00 01 00 00 03"));
  // Reading five bytes from 0x200000FF shows only the three written bytes changed; their
  // neighbours stay 00.
  EXPECT_EQ(Ask(H("23 14 20 00 00 FF 05")), H("63 00 11 22 33 00"));
  EXPECT_EQ(server_->ReadMemory(0x20000100, 3), H("11 22 33"));
}

TEST_F(UdsServerTest, ClearingDtcsResetsTheirStatus) {
  // Clearing one DTC sets its status to 0x50, the value every DTC has after the clear-all below;
  // 19 02 FF then lists code and status of each DTC with any status bit, leaving out 9A1234 at 00.
  EXPECT_EQ(Ask(H("14 C0 73 00")), H("54"));
  EXPECT_EQ(Ask(H("19 02 FF")), H("59 02 FF C0 73 00 50 01 23 45 24"));
  // The count answer is 59 01, the mask FF, a byte 01 and a two-byte count: only 012345 with
  // status 24 matches mask 0F.
  EXPECT_EQ(Ask(H("19 01 0F")), H("59 01 FF 01 00 01"));
  EXPECT_EQ(Ask(H("14 FF FF FF")), H("54"));
  for (const DtcRecord& d : server_->Dtcs()) EXPECT_EQ(d.status, 0x50) << std::hex << d.code;
  EXPECT_EQ(Ask(H("19 01 0F")), H("59 01 FF 01 00 00"));
  // SetDtcStatus sets the status of a configured DTC directly and throws for a code not in the
  // config.
  server_->SetDtcStatus(0x9A1234, 0x08);
  EXPECT_EQ(Ask(H("19 02 08")), H("59 02 FF 9A 12 34 08"));
  EXPECT_THROW(server_->SetDtcStatus(0x111111, 0), std::invalid_argument);
}

// Erase, download of 300 blocks (the counter wraps), a wrong counter, a repeated block,
// an early transfer exit, then the check routine over what landed in flash.
TEST_F(UdsServerTest, FullDownloadWithCounterWrapAndCheck) {
  UdsServerConfig c = TestConfig();
  // 0x12 = 18 bytes per block, service byte and counter included.
  c.maxBlockLength = 0x12;  // 16 data bytes per block
  Make(c);
  const uint32_t address = 0x8000;
  // 300 × 16 − 5 = 4795 = 0x12BB bytes: 299 full blocks and a last block of 11.
  const Bytes image = Pattern(300 * 16 - 5, 3);
  // Flash is filled with AA first so the erase can be seen turning it to FF.
  server_->WriteMemory(address, Bytes(0x1400, 0xAA));

  Enter(0x02);
  Unlock(0x11);
  // Erase routine FF00 with format 44 covers 0x1400 bytes from 0x8000; result byte 00.
  ASSERT_EQ(Ask(H("31 01 FF 00 44 00 00 80 00 00 00 14 00")), H("71 01 FF 00 00"));
  EXPECT_EQ(server_->ReadMemory(address, 0x1400), Bytes(0x1400, 0xFF));
  EXPECT_EQ(Ask(H("31 03 FF 00")), H("71 03 FF 00 00"));

  // The download announces 0x12BB bytes and gets a two-byte maximum block length of 0x0012.
  ASSERT_EQ(Ask(H("34 00 44 00 00 80 00 00 00 12 BB")), H("74 20 00 12"));
  EXPECT_EQ(Ask(H("34 00 44 00 00 80 00 00 00 12 BB")), H("7F 34 22"));  // already running
  // An erase while the download runs gets 22, and an exit before any data gets 24.
  EXPECT_EQ(Ask(H("31 01 FF 00 44 00 00 80 00 00 00 14 00")), H("7F 31 22"));
  EXPECT_EQ(Ask(H("37")), H("7F 37 24"));
  EXPECT_EQ(Ask(H("36 00 AA")), H("7F 36 73"));                 // the first block is 01
  EXPECT_EQ(Ask(H("31 01 02 02 00 00 00 00")), H("7F 31 24"));  // not closed yet

  for (size_t i = 1; i <= 300; ++i) {
    SCOPED_TRACE(i);
    // The cast makes block 256 use counter 00, right after 255.
    const uint8_t counter = static_cast<uint8_t>(i);
    const size_t off = (i - 1) * 16;
    const size_t n = std::min<size_t>(16, image.size() - off);
    const Bytes block = Cat({0x36, counter}, Bytes(image.begin() + off, image.begin() + off + n));
    if (i == 2) {
      // A counter skipping ahead (03 after 01) is a wrong sequence (73) and leaves the expected
      // counter at 02.
      EXPECT_EQ(Ask(Cat({0x36, 0x03}, Bytes(16, 0))), H("7F 36 73"));
    }
    ASSERT_EQ(Ask(block), (Bytes{0x76, counter}));
    if (i == 5 || i == 256) {
      // The same counter again, with other bytes: confirmed, not written.
      EXPECT_EQ(Ask(Cat({0x36, counter}, Bytes(n, 0xEE))), (Bytes{0x76, counter}));
    }
    // One block short of the end, the exit is still refused.
    if (i == 299) {
      EXPECT_EQ(Ask(H("37")), H("7F 37 24"));
    }
  }
  ASSERT_EQ(Ask(H("37")), H("77"));
  EXPECT_EQ(Ask(H("37")), H("7F 37 24"));

  // The image landed byte for byte, and the bytes past it are still erased.
  EXPECT_EQ(server_->ReadMemory(address, static_cast<uint32_t>(image.size())), image);
  EXPECT_EQ(server_->ReadMemory(address + static_cast<uint32_t>(image.size()), 4),
            H("FF FF FF FF"));
  // CompletedDownloads holds one address and size per closed download.
  const std::vector<UdsServer::Download> expected{{address, static_cast<uint32_t>(image.size())}};
  EXPECT_EQ(server_->CompletedDownloads(), expected);

  const uint32_t crc = UdsServer::Crc32(image.data(), image.size());
  // Check routine 0202 takes a CRC, optionally after a 44 byte, and answers 00 on a match; 31 03
  // repeats the result of the last check.
  EXPECT_EQ(Ask(Cat(H("31 01 02 02"), BE32(crc))), H("71 01 02 02 00"));
  EXPECT_EQ(Ask(Cat(H("31 01 02 02 44"), BE32(crc))), H("71 01 02 02 00"));
  EXPECT_EQ(Ask(H("31 03 02 02")), H("71 03 02 02 00"));
  // Flipping bit 8 of the CRC makes the check answer 01, and the results request reports 01 too.
  EXPECT_EQ(Ask(Cat(H("31 01 02 02"), BE32(crc ^ 0x100))), H("71 01 02 02 01"));
  EXPECT_EQ(Ask(H("31 03 02 02")), H("71 03 02 02 01"));
}

TEST_F(UdsServerTest, TransferBeyondLimitsSuspendsTheDownload) {
  // More data than requested.
  Enter(0x02);
  Unlock(0x11);
  // Size 0x14 = 20 bytes: one block of 16 leaves 4.
  ASSERT_EQ(Ask(H("34 00 44 00 00 80 00 00 00 00 14")), H("74 20 04 02"));
  ASSERT_EQ(Ask(Cat(H("36 01"), Bytes(16, 1))), H("76 01"));
  EXPECT_EQ(Ask(H("36 02")), H("7F 36 13"));  // a download block needs data
  // Five bytes where four remain exceed the announced size: 71 suspends the download.
  EXPECT_EQ(Ask(Cat(H("36 02"), Bytes(5, 2))), H("7F 36 71"));
  // Once suspended, even the four bytes that would fit are refused, the exit fails and nothing is
  // recorded as completed.
  EXPECT_EQ(Ask(Cat(H("36 02"), Bytes(4, 2))), H("7F 36 24"));
  EXPECT_EQ(Ask(H("37")), H("7F 37 24"));
  EXPECT_TRUE(server_->CompletedDownloads().empty());

  // A block longer than the announced maximum (CAN FD sized blocks).
  UdsServerConfig c = TestConfig();
  // 0xFFF per block: 0xFFD data plus service byte and counter fit exactly, 0xFFE is one byte too
  // many.
  c.maxBlockLength = 0xFFF;
  Make(c);
  Enter(0x02);
  Unlock(0x11);
  ASSERT_EQ(Ask(H("34 00 44 00 00 80 00 00 00 30 00")), H("74 20 0F FF"));
  EXPECT_EQ(Ask(Cat(H("36 01"), Bytes(0xFFD, 1))), H("76 01"));
  EXPECT_EQ(Ask(Cat(H("36 02"), Bytes(0xFFE, 2))), H("7F 36 71"));
  // The suspended download refuses any further block with 24.
  EXPECT_EQ(Ask(H("36 02 00")), H("7F 36 24"));
}

TEST_F(UdsServerTest, MaxBlockLengthEncodings) {
  struct Row {
    uint8_t bytes;
    uint32_t value;
    Bytes answer;
  };
  // The length format byte gives the field size in its high nibble, and the value follows
  // big-endian in that many bytes: 0x10002 in four bytes is 00 01 00 02.
  const Row rows[] = {
      {1, 0xFF, H("74 10 FF")},
      {2, 0x402, H("74 20 04 02")},
      {3, 0x402, H("74 30 00 04 02")},
      {4, 0x10002, H("74 40 00 01 00 02")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int{r.bytes});
    UdsServerConfig c = TestConfig();
    c.maxBlockLengthBytes = r.bytes;
    c.maxBlockLength = r.value;
    Make(c);
    Enter(0x02);
    Unlock(0x11);
    EXPECT_EQ(Ask(H("34 00 44 00 00 80 00 00 00 01 00")), r.answer);
  }
}

TEST_F(UdsServerTest, UploadReadsBackTheDownload) {
  const Bytes image = Pattern(0x900, 9);  // 2 full blocks and a short one
  Download(0x10000, image);
  // The upload of 0x900 bytes from 0x10000 gets the same block length of 0x0402.
  ASSERT_EQ(Ask(H("35 00 44 00 01 00 00 00 00 09 00")), H("75 20 04 02"));
  EXPECT_EQ(Ask(H("36 01 00")), H("7F 36 13"));  // an upload request carries no data
  Bytes uploaded;
  for (uint8_t counter = 1; counter <= 3; ++counter) {
    // An upload request is just 36 and a counter; the answer carries 76, the counter and the data.
    const Bytes a = Ask({0x36, counter});
    ASSERT_GE(a.size(), 2u);
    ASSERT_EQ(a[0], 0x76);
    ASSERT_EQ(a[1], counter);
    if (counter == 2) {
      EXPECT_EQ(Ask({0x36, counter}), a);  // a repeat sends the same block again
      // Leaving before every byte is read is refused, as for a download.
      EXPECT_EQ(Ask(H("37")), H("7F 37 24"));
    }
    uploaded.insert(uploaded.end(), a.begin() + 2, a.end());
  }
  EXPECT_EQ(uploaded, image);
  EXPECT_EQ(Ask(H("36 04")), H("7F 36 24"));  // nothing left
  EXPECT_EQ(Ask(H("37")), H("77"));
  EXPECT_EQ(server_->CompletedDownloads().size(), 1u);  // an upload is no download
}

TEST_F(UdsServerTest, TransferExitCanReturnTheBlockCrc) {
  UdsServerConfig c = TestConfig();
  // With transferExitReturnsCrc the exit answer appends the CRC-32 of the transferred data,
  // big-endian.
  c.transferExitReturnsCrc = true;
  Make(c);
  const Bytes image = Pattern(100, 1);
  Enter(0x02);
  Unlock(0x11);
  ASSERT_EQ(Ask(H("34 00 44 00 00 80 00 00 00 00 64")), H("74 20 04 02"));
  ASSERT_EQ(Ask(Cat(H("36 01"), image)), H("76 01"));
  EXPECT_EQ(Ask(H("37")), Cat(H("77"), BE32(UdsServer::Crc32(image.data(), image.size()))));
}

TEST_F(UdsServerTest, SessionChangeAbortsARunningDownload) {
  Enter(0x02);
  Unlock(0x11);
  ASSERT_EQ(Ask(H("34 00 44 00 00 80 00 00 00 00 10")), H("74 20 04 02"));
  // Re-entering the programming session aborts the open download and relocks; after unlocking
  // again, block 01 is out of sequence.
  Enter(0x02);
  Unlock(0x11);
  EXPECT_EQ(Ask(Cat(H("36 01"), Bytes(16, 1))), H("7F 36 24"));
}

TEST_F(UdsServerTest, EraseTakesItsConfiguredTime) {
  UdsServerConfig c = TestConfig();
  // With erase time 5000 and gap 2000 the erase answers 78 at 0, 2000 and 4000 ms after the
  // request, then the result at 5000.
  c.eraseTimeMs = 5000;
  c.pendingGapMs = 2000;
  Make(c);
  Enter(0x02);
  Unlock(0x11);
  const std::vector<TimedResponse> expected = {{0, H("7F 31 78")},
                                               {2000, H("7F 31 78")},
                                               {4000, H("7F 31 78")},
                                               {5000, H("71 01 FF 00 00")}};
  EXPECT_EQ(Send(H("31 01 FF 00 44 00 00 80 00 00 00 01 00")), expected);
}

TEST_F(UdsServerTest, FaultInjection) {
  const Bytes vinAnswer = Cat(H("62 F1 90"), Ascii("FENNICKSIM0000001"));

  // Response pending for every service.
  server_->SetResponsePending(3, 100);
  std::vector<TimedResponse> expected = {
      {0, H("7F 22 78")}, {100, H("7F 22 78")}, {200, H("7F 22 78")}, {300, vinAnswer}};
  EXPECT_EQ(Send(H("22 F1 90")), expected);
  EXPECT_TRUE(Send(H("3E 80")).empty());  // nothing to answer, so nothing pending either

  // For one service only, together with a delay that shifts every answer.
  server_->SetResponsePending(0, 0);
  server_->SetResponsePending(1, 4000, 0x22);
  server_->SetAnswerDelay(50, 0x22);
  // The 50 ms delay shifts the pending answer and the final one, which follows 4000 ms later.
  expected = {{50, H("7F 22 78")}, {4050, vinAnswer}};
  EXPECT_EQ(Send(H("22 F1 90")), expected);
  // Tester present is untouched by faults set for 22.
  expected = {{0, H("7E 00")}};
  EXPECT_EQ(Send(H("3E 00")), expected);
  // Without a service the delay applies to every service.
  server_->SetAnswerDelay(700);
  expected = {{700, H("7E 00")}};
  EXPECT_EQ(Send(H("3E 00")), expected);
  server_->ClearFaults();
  expected = {{0, vinAnswer}};
  EXPECT_EQ(Send(H("22 F1 90")), expected);

  // A forced NRC replaces the request's effect.
  server_->SetForcedNrc(0x10, 0x22);
  EXPECT_EQ(Ask(H("10 03")), H("7F 10 22"));
  EXPECT_EQ(server_->ActiveSession(), Session::Default);
  server_->SetForcedNrc(0x10, std::nullopt);
  Enter(0x03);
  // The response-pending code 78 cannot be forced and is refused with invalid_argument.
  EXPECT_THROW(server_->SetForcedNrc(0x10, 0x78), std::invalid_argument);

  // No answer: the request is ignored as if never received.
  server_->SetNoAnswer(0x10, true);
  EXPECT_TRUE(Send(H("10 01")).empty());
  EXPECT_EQ(server_->ActiveSession(), Session::Extended);
  EXPECT_EQ(server_->RequestCount(0x10), 2u);  // the forced NRC and the real one
  server_->SetNoAnswer(0x10, false);
  EXPECT_EQ(Ask(H("10 01")), H("50 01 00 32 01 F4"));
}

}  // namespace

namespace {

// The flash-sequence forms: check routine with one or three CRC copies, a transfer
// exit carrying the block's CRC, and the per-block faults.
class UdsServerFlashForms : public UdsServerTest {
 protected:
  // Opens a download at 0x1000 and writes `image`, leaving the transfer open.
  void Open(const Bytes& image) {
    // Open leaves the exit to the caller, so tests can close with or without a CRC.
    Enter(0x02);
    Unlock(0x11);
    ASSERT_EQ(Ask(Cat(Cat(H("34 00 44"), BE32(0x1000)), BE32(static_cast<uint32_t>(image.size())))),
              H("74 20 04 02"));
    ASSERT_EQ(Ask(Cat({0x36, 0x01}, image)), H("76 01"));
  }
  // image is declared before crc, so it is initialized first and crc is computed from it.
  const Bytes image = H("01 02 03 04 05 06 07 08");
  const Bytes crc = BE32(UdsServer::Crc32(image.data(), image.size()));
};

TEST_F(UdsServerFlashForms, ChecksumCopiesAndTransferExitChecksum) {
  Open(image);
  // A wrong CRC on the exit is refused and the transfer stays open; the right one closes it.
  ASSERT_EQ(Ask(Cat({0x37}, H("DE AD BE EF"))), H("7F 37 72"));
  ASSERT_EQ(Ask(Cat({0x37}, crc)), H("77"));
  const Bytes three = Cat(Cat(crc, crc), crc);
  struct Row {
    Bytes record;
    Bytes answer;
  };
  // A check record is one CRC or three equal copies, each optionally after 44; differing copies
  // are out of range, a wrong CRC gives result 01, and a trailing byte is a wrong length.
  const Row rows[] = {
      {crc, H("71 01 02 02 00")},
      {Cat({0x44}, crc), H("71 01 02 02 00")},
      {three, H("71 01 02 02 00")},
      {Cat({0x44}, three), H("71 01 02 02 00")},
      {Cat(Cat(crc, crc), H("00 00 00 00")), H("7F 31 31")},  // copies differ
      {H("00 00 00 00"), H("71 01 02 02 01")},
      {Cat(crc, H("00")), H("7F 31 13")},
  };
  // Every row checks the same closed download, so their order does not matter.
  for (const Row& r : rows) EXPECT_EQ(Ask(Cat(H("31 01 02 02"), r.record)), r.answer);
}

TEST_F(UdsServerFlashForms, BlockFaultsFireTheirNumberOfTimes) {
  // Both faults are armed for the block at 0x1000 before the download opens, each to fire once;
  // the silence fires first here.
  server_->SetBlockFault(0x1000, UdsServer::BlockFault::NegativeResponse, 1);
  server_->SetBlockFault(0x1000, UdsServer::BlockFault::Silence, 1);
  Enter(0x02);
  Unlock(0x11);
  ASSERT_EQ(Ask(Cat(Cat(H("34 00 44"), BE32(0x1000)), BE32(8))), H("74 20 04 02"));
  EXPECT_TRUE(Send(Cat({0x36, 0x01}, image)).empty());  // silence, no effect
  // The second try gets 72, the third is stored and confirmed.
  EXPECT_EQ(Ask(Cat({0x36, 0x01}, image)), H("7F 36 72"));
  EXPECT_EQ(Ask(Cat({0x36, 0x01}, image)), H("76 01"));
  // The wrong checksum armed twice fires on the exit carrying the right CRC and on the first
  // check; the exit without a CRC still closes, and the second check passes.
  server_->SetBlockFault(0x1000, UdsServer::BlockFault::WrongChecksum, 2);
  EXPECT_EQ(Ask(Cat({0x37}, crc)), H("7F 37 72"));
  EXPECT_EQ(Ask({0x37}), H("77"));
  EXPECT_EQ(Ask(Cat(H("31 01 02 02"), crc)), H("71 01 02 02 01"));
  EXPECT_EQ(Ask(Cat(H("31 01 02 02"), crc)), H("71 01 02 02 00"));
  // The faults changed only answers: flash holds the image.
  EXPECT_EQ(server_->ReadMemory(0x1000, 8), image);
}

}  // namespace
