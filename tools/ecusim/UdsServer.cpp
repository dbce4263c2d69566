/*
 * Implements the UDS server core of the simulated ECU. Handle takes one complete request under
 * mutex_ and first lets S3 expire. It then applies the per-service faults (silence, forced NRCs,
 * block faults) or routes the request through Dispatch to one handler per service, and turns the
 * single answer into a list of timed responses with stray answers, response-pending frames and
 * delays. Session, security, transfer, routine, DTC, DID and memory state all live in members
 * guarded by mutex_, which the public setters and getters shown here lock. EnterSession is where
 * session-bound state is dropped, on a session change, an ECU reset and an S3 timeout, while
 * RequestStarted and Tick let the transport keep S3 honest between and during requests.
 */
#include "tools/ecusim/UdsServer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace ecusim {

namespace {

using Bytes = std::vector<uint8_t>;

// Negative response codes we answer with.
constexpr uint8_t kServiceNotSupported = 0x11;
constexpr uint8_t kSubFunctionNotSupported = 0x12;
constexpr uint8_t kIncorrectLength = 0x13;
constexpr uint8_t kResponseTooLong = 0x14;
constexpr uint8_t kConditionsNotCorrect = 0x22;
constexpr uint8_t kSequenceError = 0x24;
constexpr uint8_t kOutOfRange = 0x31;
constexpr uint8_t kSecurityDenied = 0x33;
constexpr uint8_t kInvalidKey = 0x35;
constexpr uint8_t kExceededAttempts = 0x36;
constexpr uint8_t kDelayNotExpired = 0x37;
constexpr uint8_t kTransferSuspended = 0x71;
constexpr uint8_t kGeneralProgrammingFailure = 0x72;
constexpr uint8_t kWrongBlockCounter = 0x73;
constexpr uint8_t kResponsePending = 0x78;
constexpr uint8_t kSubFunctionNotInSession = 0x7E;
constexpr uint8_t kServiceNotInSession = 0x7F;

// Bit 7 of a sub-function byte: handlers mask it off, and Handle discards a positive answer to a
// sub-function service when it is set.
constexpr uint8_t kSuppressBit = 0x80;

// Data identifiers with values computed on read.
constexpr uint16_t kDidActiveSession = 0xF186;
constexpr uint16_t kDidOutput = 0x0200;  // an output the tester may take over (0..100 %)
constexpr uint8_t kOutputEcuValue = 0;
constexpr uint8_t kOutputMax = 100;
// Periodic identifier pp reads DID F2pp; these two are supported.
constexpr uint16_t kDidPeriodicBase = 0xF200;
constexpr uint16_t kDidPeriodicOutput = 0xF200;   // same value as kDidOutput
constexpr uint16_t kDidPeriodicSession = 0xF201;  // same value as kDidActiveSession
constexpr uint16_t kDidDynamicFirst = 0xF300;
constexpr uint16_t kDidDynamicLast = 0xF3FF;
constexpr uint16_t kDidVin = 0xF190;
constexpr uint16_t kDidSerialNumber = 0xF18C;
constexpr uint16_t kDidPartNumber = 0xF187;
constexpr uint16_t kDidSoftwareVersion = 0xF195;

// ReadDataByPeriodicIdentifier transmission modes: 01 slow, 02 medium, 03 fast, 04 stop.
constexpr uint8_t kPeriodicSlow = 0x01;
constexpr uint8_t kPeriodicStop = 0x04;

// LinkControl: the specific bit rates we can switch to.
constexpr uint32_t kLinkMinBaud = 10000;
// LinkControl 02 accepts a given bit rate only within these bounds, both inclusive.
constexpr uint32_t kLinkMaxBaud = 1000000;

// The only routine identifiers RoutineControl runs; Validate refuses access rules for any other.
constexpr uint16_t kRoutineErase = 0xFF00;
constexpr uint16_t kRoutineCheck = 0x0202;

constexpr uint8_t kStatusCleared = 0x50;  // not completed since clear / this cycle
// Sent as the availability mask in every 0x19 list answer, and also used to mask each reported
// status.
constexpr uint8_t kStatusAvailability = 0xFF;

// Session masks of the service table.
constexpr uint8_t kInDefault = 1;
constexpr uint8_t kInProgramming = 2;
constexpr uint8_t kInExtended = 4;
// Also the set of bits Validate allows in a configured rule's session mask.
constexpr uint8_t kAnySession = kInDefault | kInProgramming | kInExtended;
constexpr uint8_t kNonDefault = kInProgramming | kInExtended;

// Dispatch answers serviceNotSupported for a SID absent from the table and serviceNotInSession
// when the active session's bit is missing from sessions.
struct ServiceInfo {
  uint8_t sid;
  uint8_t sessions;
  bool subFunction;  // byte 1 is a sub-function with the suppress-positive-response bit
};

// Configured serviceAccess rules can only narrow these session masks, because Dispatch checks this
// table before the rule; Validate refuses rules for SIDs not listed here.
constexpr std::array<ServiceInfo, 24> kServices{{
    {0x10, kAnySession, true},
    {0x11, kAnySession, true},
    {0x14, kAnySession, false},
    {0x19, kAnySession, true},
    {0x22, kAnySession, false},
    {0x23, kAnySession, false},
    {0x27, kNonDefault, true},
    {0x28, kNonDefault, true},
    {0x2E, kAnySession, false},
    {0x2F, kInExtended, false},
    {0x31, kNonDefault, true},
    {0x34, kInProgramming, false},
    {0x35, kNonDefault, false},
    {0x36, kNonDefault, false},
    {0x37, kNonDefault, false},
    {0x3D, kNonDefault, false},
    {0x3E, kAnySession, true},
    {0x85, kNonDefault, true},
    {0x24, kAnySession, false},
    {0x2A, kInExtended, false},
    {0x2C, kInExtended, true},
    {0x83, kNonDefault, true},
    {0x84, kAnySession, false},
    {0x87, kNonDefault, true},
}};

const ServiceInfo* FindService(uint8_t sid) {
  for (const ServiceInfo& s : kServices) {
    if (s.sid == sid) return &s;
  }
  return nullptr;
}

// Maps the active session to its kIn* bit; a value outside the enum gives 0 and so matches no
// service and no rule.
uint8_t SessionMask(Session s) {
  switch (s) {
    case Session::Default:
      return kInDefault;
    case Session::Programming:
      return kInProgramming;
    case Session::Extended:
      return kInExtended;
  }
  return 0;
}

// Negative answers are always these three bytes: 7F, the request's SID, the code; IsNegative
// relies on that exact shape.
Bytes Nrc(uint8_t sid, uint8_t code) {
  return {0x7F, sid, code};
}

bool IsNegative(const Bytes& answer) {
  return answer.size() == 3 && answer[0] == 0x7F;
}

// Appends the low n bytes of value, most significant first; e.g. PutBE(out, 0x1234, 2) adds 12 34,
// and PutBE(out, 0, 4) adds four zero bytes.
void PutBE(Bytes& out, uint64_t value, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// No bounds check: each caller here checks the request length before the read, and n is at most 4
// so the result fits.
uint64_t GetBE(const Bytes& in, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in[pos + i];
  return v;
}

// addressAndLengthFormatIdentifier: low nibble = address bytes, high nibble = size
// bytes, each 1..4 here because the address space is 32 bits.
bool ParseAlfid(uint8_t alfid, size_t& addressBytes, size_t& sizeBytes) {
  addressBytes = alfid & 0x0F;
  sizeBytes = alfid >> 4;
  // Example: 0x24 gives 4 address bytes and 2 size bytes; a zero nibble or one above 4 fails,
  // which callers answer with requestOutOfRange.
  return addressBytes >= 1 && addressBytes <= 4 && sizeBytes >= 1 && sizeBytes <= 4;
}

Bytes Ascii(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

bool IsDynamicDid(uint16_t did) {
  return did >= kDidDynamicFirst && did <= kDidDynamicLast;
}

// Bit rate of a fixed link baudrate identifier (the CAN ones only), nullopt otherwise.
std::optional<uint32_t> FixedBaudrate(uint8_t id) {
  switch (id) {
    case 0x10:
      return 125000;
    case 0x11:
      return 250000;
    case 0x12:
      return 500000;
    case 0x13:
      return 1000000;
    default:
      return std::nullopt;
  }
}

// Builds Crc32's byte lookup table by running each of the 256 byte values through eight reflected
// shift-and-xor steps.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

// Upper-case, zero-padded hex, used only in Validate's error messages.
std::string Hex2(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%02X", v);
  return buf;
}

std::string Hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%04X", v);
  return buf;
}

// Runs first in the constructor, so a bad configuration throws std::invalid_argument before any
// state is built. The level set gathered here is what checkRule tests rules against, and
// maxResponseLength is checked before it bounds the DID values.
void Validate(const UdsServerConfig& c) {
  auto fail = [](const std::string& what) { throw std::invalid_argument("ecusim: " + what); };
  if (c.maxBlockLengthBytes < 1 || c.maxBlockLengthBytes > 4) {
    fail("maxBlockLengthBytes must be 1..4");
  }
  // TransferData takes maxBlockLength - 2 as the data per block, so 3 leaves room for one data
  // byte.
  if (c.maxBlockLength < 3) fail("maxBlockLength must be at least 3 (SID, counter, data)");
  // The length must fit in its byte count; e.g. with 2 bytes it must stay below 65536. With 4
  // bytes any uint32_t fits and the shift would be by 32, so that case is skipped.
  if (c.maxBlockLengthBytes < 4 && c.maxBlockLength >= (1u << (8 * c.maxBlockLengthBytes))) {
    fail("maxBlockLength does not fit in maxBlockLengthBytes bytes");
  }
  if (c.s3Ms == 0) fail("s3Ms must be above 0");
  // The extended values are the upper bounds AccessTimingParameter 04 accepts, so they must not
  // lie below the defaults.
  if (c.extendedP2Ms < c.p2Ms || c.extendedP2Star10Ms < c.p2Star10Ms) {
    fail("the extended timing parameters must not be below P2 and P2*");
  }
  // Handle steps through the work time in pendingGapMs increments; a gap of zero would never end
  // that loop.
  if (c.pendingGapMs == 0) fail("pendingGapMs must be above 0");
  if (c.maxKeyAttempts == 0) fail("maxKeyAttempts must be above 0");
  if (c.maxResponseLength < 8) fail("maxResponseLength must be at least 8");
  std::set<uint8_t> levels;
  for (const SecurityLevelConfig& l : c.securityLevels) {
    // Seed sub-functions are odd and the key uses seed + 1, so 0x7D is the highest level whose key
    // sub-function 0x7E stays clear of the suppress bit.
    if ((l.seedLevel & 1) == 0 || l.seedLevel > 0x7D) {
      fail("security seed levels must be odd and within 0x01..0x7D");
    }
    // With duplicates refused, SecurityAccess's lookup finds at most one entry per level.
    if (!levels.insert(l.seedLevel).second) fail("security seed level listed twice");
  }
  if (c.vin.empty() || c.serialNumber.empty() || c.partNumber.empty() ||
      c.softwareVersion.empty()) {
    fail("identification strings must not be empty");
  }
  std::set<uint32_t> codes;
  for (const DtcRecord& d : c.dtcs) {
    // DTC codes are written to the answers with three bytes, and each code may appear once so
    // ClearDtcs and SetDtcStatus address one record.
    if (d.code > 0xFFFFFF) fail("DTC codes have 3 bytes");
    if (!codes.insert(d.code).second) fail("DTC listed twice");
  }
  // A rule may only name sessions that exist and a level pair the server offers.
  auto checkRule = [&](const AccessRule& r, const std::string& what) {
    // The mask must be non-zero and use only the three session bits, since InSessions tests it
    // against SessionMask.
    if (r.sessions == 0 || (r.sessions & ~kAnySession) != 0) {
      fail(what + ": the sessions must be a non-empty set of default, programming, extended");
    }
    // A rule naming a level that is not configured could never be met, so only configured seed
    // levels are allowed.
    if (r.securityLevel != 0 && levels.count(r.securityLevel) == 0) {
      fail(what + ": security level " + Hex2(r.securityLevel) + " is not offered by the ECU");
    }
  };
  for (const auto& [sid, rule] : c.serviceAccess) {
    if (FindService(sid) == nullptr) fail("service " + Hex2(sid) + " is not offered by the ECU");
    if (sid == 0x27 && rule.securityLevel != 0) {
      fail("service 27 cannot need security: nothing could unlock it");
    }
    checkRule(rule, "service " + Hex2(sid));
  }
  for (const auto& [rid, rule] : c.routineAccess) {
    if (rid != kRoutineErase && rid != kRoutineCheck) {
      fail("routine " + Hex4(rid) + " is not offered by the ECU (FF00 and 0202 are)");
    }
    checkRule(rule, "routine " + Hex4(rid));
  }
  std::set<uint16_t> dids;
  for (const DidDefinition& d : c.extraDids) {
    const std::string what = "DID " + Hex4(d.did);
    // DidValue answers these identifiers before it looks at dids_, so a configured value would
    // never be read.
    if (d.did == kDidActiveSession || d.did == kDidOutput || d.did == kDidPeriodicOutput ||
        d.did == kDidPeriodicSession || (d.did >= kDidDynamicFirst && d.did <= kDidDynamicLast)) {
      fail(what + " has a value computed by the ECU and cannot be defined");
    }
    if (!dids.insert(d.did).second) fail(what + " is defined twice");
    // A DID's answer is 62, two DID bytes and the value, so the value may have at most
    // maxResponseLength - 3 bytes.
    if (d.value.empty() || d.value.size() + 3 > c.maxResponseLength) {
      fail(what + ": the value must have 1 to " + std::to_string(c.maxResponseLength - 3) +
           " bytes");
    }
    checkRule(d.read, what + " read");
    checkRule(d.write, what + " write");
  }
}

}  // namespace

UdsServer::UdsServer(UdsServerConfig config) : config_(std::move(config)) {
  Validate(config_);
  // The CRC option starts from the configuration and can be switched later with
  // SetTransferExitReturnsCrc.
  exitReturnsCrc_ = config_.transferExitReturnsCrc;
  // A zero rngSeed asks for a nondeterministic seed; any other value makes the sequence of
  // security seeds repeatable.
  rng_.seed(config_.rngSeed != 0 ? config_.rngSeed : std::random_device{}());
  // AddRegion throws for an empty, oversized, wrapping or overlapping region, so a flash and RAM
  // layout that collides also fails construction.
  memory_.AddRegion("flash", config_.flashStart, config_.flashSize, MemoryModel::Kind::Flash,
                    config_.flashErasedValue);
  memory_.AddRegion("ram", config_.ramStart, config_.ramSize, MemoryModel::Kind::Ram);
  // dtcs_ is a working copy, so ClearDtcs and SetDtcStatus leave config_ unchanged.
  dtcs_ = config_.dtcs;
  p2Ms_ = config_.p2Ms;
  p2Star10Ms_ = config_.p2Star10Ms;

  const size_t vinLength = config_.vin.size();
  // The VIN can be rewritten only with its configured length (minimum equals maximum), and
  // WriteDataByIdentifier adds the session and security checks of SessionAndSecurity.
  dids_[kDidVin] = {Ascii(config_.vin), Write::SessionAndSecurity, vinLength, vinLength};
  dids_[kDidSerialNumber] = {Ascii(config_.serialNumber), Write::ReadOnly, 0, 0};
  dids_[kDidPartNumber] = {Ascii(config_.partNumber), Write::ReadOnly, 0, 0};
  dids_[kDidSoftwareVersion] = {Ascii(config_.softwareVersion), Write::ReadOnly, 0, 0};
  // The scratch DID accepts 1 to 64 bytes in any session and starts empty, so reading it before a
  // write returns just its identifier.
  dids_[0x0100] = {{}, Write::Always, 1, 64};  // scratch
  // Placeholders for the computed identifiers: DidValue answers them itself, and ReadOnly makes
  // WriteDataByIdentifier refuse them.
  dids_[kDidActiveSession] = {{}, Write::ReadOnly, 0, 0};
  dids_[kDidOutput] = {{}, Write::ReadOnly, 0, 0};
  // Writable extra DIDs accept only their configured length; their read and write rules go to
  // didRules_ for the per-DID checks.
  for (const DidDefinition& d : config_.extraDids) {
    dids_[d.did] = {d.value, d.writable ? Write::Always : Write::ReadOnly, d.value.size(),
                    d.value.size()};
    didRules_[d.did] = {d.read, d.write};
  }
}

bool UdsServer::InSessions(uint8_t sessions) const {
  return (sessions & SessionMask(session_)) != 0;
}

// Level 0 means no security is needed; otherwise exactly that level must be the unlocked one, and
// another unlocked level does not count.
bool UdsServer::SecurityMet(const AccessRule& rule) const {
  return rule.securityLevel == 0 || unlockedLevel_ == rule.securityLevel;
}

// An even key sub-function is first turned into its odd seed level, so both halves of a pair
// derive the same secret; the seed is xored with it and then passed through three xorshift steps.
// UnlockWithSimulatorKey uses this as the tester's side.
uint32_t UdsServer::ComputeKey(uint32_t seed, uint8_t level) {
  const uint32_t pair = (level & 1) ? level : static_cast<uint8_t>(level - 1);
  const uint32_t secret = 0x9E3779B9u ^ (pair * 0x01010101u);
  uint32_t x = seed ^ secret;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Table-driven CRC with an all-ones start value and a final inversion, consuming the low byte
// first; the static table is built once, on the first call.
uint32_t UdsServer::Crc32(const uint8_t* data, size_t length) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// ---------------------------------------------------------------------------------------
// Request handling

std::vector<TimedResponse> UdsServer::Handle(const Bytes& req, bool functional, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // S3 is checked against this request's arrival first, so a session that has run out handles the
  // request in the default session.
  ExpireS3(nowMs);
  // The request is complete, so the reception guard in ExpireS3 ends here.
  receiving_ = false;
  if (req.empty()) return {};
  const uint8_t sid = req[0];
  if (silent_.count(sid) != 0) return {};  // as if the request never arrived
  // Faults of the block being downloaded hit its first TransferData.
  const bool firstOfBlock = sid == 0x36 && transfer_ && !transfer_->upload && transfer_->blocks == 0;
  // A silenced block gets no answer and, returning before the counters, is not counted as a
  // received request.
  if (firstOfBlock && TakeBlockFault(transfer_->address, BlockFault::Silence)) return {};
  // From here on the request is counted and restarts S3; workMs_ is cleared so only a handler of
  // this request (the erase routine) can add processing time.
  ++requestCounts_[sid];
  lastActivityMs_ = nowMs;
  workMs_ = 0;

  Bytes answer;
  // A forced NRC replaces the service entirely, even one the server does not offer. With a count
  // the entry is removed after that many answers; without one it stays until changed or cleared.
  if (const auto forced = forcedNrc_.find(sid); forced != forcedNrc_.end()) {
    answer = Nrc(sid, forced->second);
    if (const auto left = forcedNrcLeft_.find(sid);
        left != forcedNrcLeft_.end() && --left->second == 0) {
      forcedNrcLeft_.erase(left);
      forcedNrc_.erase(forced);
    }
  } else if (firstOfBlock &&
             TakeBlockFault(transfer_->address, BlockFault::NegativeResponse)) {
    // When no NRC was set for the block's address, generalProgrammingFailure is sent.
    const auto nrc = blockNrc_.find(transfer_->address);
    answer = Nrc(sid, nrc != blockNrc_.end() ? nrc->second : kGeneralProgrammingFailure);
  } else {
    answer = Dispatch(req, nowMs);
  }

  // Only positive answers are suppressed, and only for sub-function services; Dispatch answers a
  // sub-function request shorter than 2 bytes negatively, so req[1] exists here.
  if (!IsNegative(answer)) {
    const ServiceInfo* info = FindService(sid);
    if (info != nullptr && info->subFunction && (req[1] & kSuppressBit) != 0) answer.clear();
  } else if (functional) {
    // Functional requests get no answer for what the server simply does not offer.
    switch (answer[2]) {
      case kServiceNotSupported:
      case kSubFunctionNotSupported:
      case kOutOfRange:
      case kSubFunctionNotInSession:
      case kServiceNotInSession:
        answer.clear();
        break;
      default:
        break;
    }
  }
  // Empty here means a suppressed positive answer or a filtered functional NRC: nothing is sent,
  // and S3 keeps the time set above.
  if (answer.empty()) return {};

  // Builds the frames with delays relative to now. Example: stray gap 10, two injected pendings 50
  // apart, workMs_ 120 and pendingGapMs 50 give the stray at 0, pendings at 10, 60, 110, 160, 210
  // and the answer at 230.
  std::vector<TimedResponse> out;
  const Bytes pending = Nrc(sid, kResponsePending);
  uint32_t t = 0;
  if (const auto stray = strayBySid_.find(sid); stray != strayBySid_.end()) {
    out.push_back({t, stray->second.bytes});
    t += stray->second.gapMs;
  }
  PendingFault injected;
  // A pending fault for this SID takes precedence over the one set for all services.
  if (const auto p = pendingBySid_.find(sid); p != pendingBySid_.end()) {
    injected = p->second;
  } else if (pendingAll_) {
    injected = *pendingAll_;
  }
  for (uint32_t i = 0; i < injected.count; ++i) {
    out.push_back({t, pending});
    t += injected.gapMs;
  }
  // The server's own processing time: keep the tester waiting with response-pending.
  for (uint32_t w = 0; w < workMs_; w += config_.pendingGapMs) out.push_back({t + w, pending});
  t += workMs_;
  out.push_back({t, std::move(answer)});

  // A per-SID delay replaces the global one instead of adding to it, and every frame of the list
  // is shifted by the same amount.
  uint32_t delay = delayAll_;
  if (const auto d = delayBySid_.find(sid); d != delayBySid_.end()) delay = d->second;
  for (TimedResponse& r : out) r.delayMs += delay;
  // S3 restarts once the final answer has gone out.
  lastActivityMs_ = nowMs + out.back().delayMs;
  return out;
}

void UdsServer::Tick(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExpireS3(nowMs);
}

void UdsServer::RequestStarted(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExpireS3(nowMs);  // a session that ran out before the request began still ends
  // While receiving_ is set, ExpireS3 holds the session for up to kMaxReceptionMs after the first
  // frame, so a long segmented request is not cut off by S3; Handle clears the flag.
  receiving_ = true;
  receptionStartMs_ = nowMs;
  lastActivityMs_ = nowMs;
}

void UdsServer::ExpireS3(uint64_t nowMs) {
  // Within kMaxReceptionMs of a reception start nothing expires; after that S3 applies as usual,
  // even if the request never completes.
  if (receiving_ && nowMs < receptionStartMs_ + kMaxReceptionMs) return;
  // Example: s3Ms 5000 and last activity at 1000 end a non-default session at 6000 or later; the
  // default session has nothing to expire.
  if (session_ != Session::Default && nowMs >= lastActivityMs_ + config_.s3Ms) {
    EnterSession(Session::Default);
  }
}

// Runs on each session change, including re-entering the active session, on ECU reset and on S3
// timeout: security, the pending seed, an open transfer, routine results, the periodic schedule, a
// pending link verification and the timing parameters are dropped. The failed-key count and the
// lockout time are not touched.
void UdsServer::EnterSession(Session s) {
  session_ = s;
  unlockedLevel_ = 0;
  seedLevel_ = 0;
  transfer_.reset();
  erase_ = {};
  check_ = {};
  periodic_.clear();
  linkVerified_.reset();
  p2Ms_ = config_.p2Ms;
  p2Star10Ms_ = config_.p2Star10Ms;
  // Returning to default also undoes communication control, DTC setting, the output override,
  // dynamic DIDs and the transitioned link rate; a switch between non-default sessions keeps them.
  if (s == Session::Default) {
    commControl_ = 0x00;
    dtcSettingOn_ = true;
    ioOverride_.reset();
    dynamicDids_.clear();
    linkBaudrate_.reset();
  }
}

UdsServer::Bytes UdsServer::Dispatch(const Bytes& req, uint64_t nowMs) {
  const uint8_t sid = req[0];
  const ServiceInfo* info = FindService(sid);
  // The order of checks decides which NRC a tester sees: unknown service, the built-in session
  // table, the configured session, the configured security, then the sub-function length, all
  // before any service-specific check.
  if (info == nullptr) return Nrc(sid, kServiceNotSupported);
  if ((info->sessions & SessionMask(session_)) == 0) return Nrc(sid, kServiceNotInSession);
  if (const auto rule = config_.serviceAccess.find(sid); rule != config_.serviceAccess.end()) {
    // Configured rules come right after the built-in session check: session, then
    // security, before any check of the request's content.
    if (!InSessions(rule->second.sessions)) return Nrc(sid, kServiceNotInSession);
    if (!SecurityMet(rule->second)) return Nrc(sid, kSecurityDenied);
  }
  // Sub-function handlers read req[1] right away, so a one-byte request must stop here.
  if (info->subFunction && req.size() < 2) return Nrc(sid, kIncorrectLength);
  switch (sid) {
    case 0x10:
      return SessionControl(req);
    case 0x11:
      return EcuReset(req);
    case 0x14:
      return ClearDtcs(req);
    case 0x19:
      return ReadDtcInformation(req);
    case 0x22:
      return ReadDataByIdentifier(req);
    case 0x23:
      return ReadMemoryByAddress(req);
    case 0x27:
      return SecurityAccess(req, nowMs);
    case 0x28:
      return CommunicationControl(req);
    case 0x2E:
      return WriteDataByIdentifier(req);
    case 0x2F:
      return IoControl(req);
    case 0x31:
      return RoutineControl(req);
    case 0x34:
      return RequestTransfer(req, false);
    case 0x35:
      return RequestTransfer(req, true);
    case 0x36:
      return TransferData(req);
    case 0x37:
      return TransferExit(req);
    case 0x3D:
      return WriteMemoryByAddress(req);
    case 0x3E:
      return TesterPresent(req);
    case 0x85:
      return ControlDtcSetting(req);
    case 0x24:
      return ReadScalingDataByIdentifier(req);
    case 0x2A:
      return ReadDataByPeriodicIdentifier(req);
    case 0x2C:
      return DynamicallyDefineDataIdentifier(req);
    case 0x83:
      return AccessTimingParameter(req);
    case 0x84:
      return SecuredDataTransmission(req);
    case 0x87:
      return LinkControl(req);
    default:
      return Nrc(sid, kServiceNotSupported);
  }
}

UdsServer::Bytes UdsServer::SessionControl(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (sub < 0x01 || sub > 0x03) return Nrc(0x10, kSubFunctionNotSupported);
  // Programming from default is refused unless configured; this check precedes the length check,
  // so 10 02 03 from default also gets 0x7E.
  if (sub == 0x02 && session_ == Session::Default && !config_.programmingFromDefault) {
    return Nrc(0x10, kSubFunctionNotInSession);
  }
  if (req.size() != 2) return Nrc(0x10, kIncorrectLength);
  // The cast maps sub-functions 01..03 onto Session; entering the current session again still
  // resets its state.
  EnterSession(static_cast<Session>(sub));
  Bytes out{0x50, sub};
  // The answer carries the configured default timings, which EnterSession has just made the active
  // ones as well.
  PutBE(out, config_.p2Ms, 2);
  PutBE(out, config_.p2Star10Ms, 2);
  return out;
}

UdsServer::Bytes UdsServer::EcuReset(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (sub < 0x01 || sub > 0x03) return Nrc(0x11, kSubFunctionNotSupported);
  if (req.size() != 2) return Nrc(0x11, kIncorrectLength);
  // Reset types 01..03 are counted and remembered; the reset itself is a return to the default
  // session.
  ++resetCount_;
  lastResetType_ = sub;
  EnterSession(Session::Default);
  return {0x51, sub};
}

UdsServer::Bytes UdsServer::TesterPresent(const Bytes& req) {
  // Only sub-function 00 is accepted, with or without the suppress bit; 3E 80 is answered with
  // nothing through Handle's suppression.
  if ((req[1] & ~kSuppressBit) != 0x00) return Nrc(0x3E, kSubFunctionNotSupported);
  if (req.size() != 2) return Nrc(0x3E, kIncorrectLength);
  return {0x7E, 0x00};
}

UdsServer::Bytes UdsServer::CommunicationControl(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  // Sub-functions 00..03 are accepted; the value is stored for CommunicationControlType() and
  // reset to 00 on return to default.
  if (sub > 0x03) return Nrc(0x28, kSubFunctionNotSupported);
  if (req.size() != 3) return Nrc(0x28, kIncorrectLength);
  // communicationType: bits 0-1 select normal and/or network-management messages.
  if ((req[2] & 0x03) == 0) return Nrc(0x28, kOutOfRange);
  commControl_ = sub;
  return {0x68, sub};
}

UdsServer::Bytes UdsServer::ControlDtcSetting(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (sub != 0x01 && sub != 0x02) return Nrc(0x85, kSubFunctionNotSupported);
  dtcSettingOn_ = sub == 0x01;  // an option record after the sub-function is accepted
  return {0xC5, sub};
}

// Zero is drawn again because an all-zero seed tells the tester that its level is already
// unlocked.
uint32_t UdsServer::NewSeed() {
  uint32_t seed = 0;
  while (seed == 0) seed = static_cast<uint32_t>(rng_());
  return seed;
}

UdsServer::Bytes UdsServer::SecurityAccess(const Bytes& req, uint64_t nowMs) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  const bool seedRequest = (sub & 1) != 0;
  // An even sub-function is the key for the level below it; e.g. 02 pairs with seed level 01.
  // Sub-function 00 wraps to 0xFF and matches no level.
  const uint8_t pair = seedRequest ? sub : static_cast<uint8_t>(sub - 1);
  const SecurityLevelConfig* level = nullptr;
  for (const SecurityLevelConfig& l : config_.securityLevels) {
    if (l.seedLevel == pair) level = &l;
  }
  if (level == nullptr) return Nrc(0x27, kSubFunctionNotSupported);
  // The default session unlocks nothing; each level states whether it is offered in extended and
  // in programming.
  const bool allowed = session_ == Session::Extended      ? level->inExtended
                       : session_ == Session::Programming ? level->inProgramming
                                                          : false;
  if (!allowed) return Nrc(0x27, kSubFunctionNotInSession);

  if (seedRequest) {
    if (req.size() != 2) return Nrc(0x27, kIncorrectLength);
    // The lockout blocks seed requests only; keys sent during it find no pending seed and get
    // sequenceError.
    if (nowMs < lockedUntilMs_) return Nrc(0x27, kDelayNotExpired);
    Bytes out{0x67, sub};
    // An already unlocked level answers with an all-zero seed and leaves no seed pending, so a
    // following key gets sequenceError.
    if (unlockedLevel_ == pair) {
      seedLevel_ = 0;
      PutBE(out, 0, 4);
    } else {
      seed_ = NewSeed();
      seedLevel_ = pair;
      PutBE(out, seed_, 4);
    }
    return out;
  }

  if (req.size() != 6) return Nrc(0x27, kIncorrectLength);
  if (seedLevel_ != pair) return Nrc(0x27, kSequenceError);
  seedLevel_ = 0;  // a seed is good for one key only
  // keyFunction receives the key sub-function; a nullopt from it makes every key wrong. ComputeKey
  // maps the even sub-function back to its pair.
  const std::optional<uint32_t> expected =
      config_.keyFunction ? config_.keyFunction(seed_, sub) : ComputeKey(seed_, sub);
  if (expected && static_cast<uint32_t>(GetBE(req, 2, 4)) == *expected) {
    unlockedLevel_ = pair;
    failedKeys_ = 0;
    return {0x67, sub};
  }
  // Example with maxKeyAttempts 3: the first two wrong keys get invalidKey, the third gets
  // exceededNumberOfAttempts and a lockout of securityDelayMs, and the count starts over. Only a
  // correct key or the lockout resets it.
  if (++failedKeys_ >= config_.maxKeyAttempts) {
    failedKeys_ = 0;
    lockedUntilMs_ = nowMs + config_.securityDelayMs;
    return Nrc(0x27, kExceededAttempts);
  }
  return Nrc(0x27, kInvalidKey);
}

std::optional<UdsServer::Bytes> UdsServer::DidValue(uint16_t did) const {
  // Computed identifiers are answered before dids_, so the map's entries for F186 and 0200 are
  // never returned; the periodic F201 and F200 read the same values.
  if (did == kDidActiveSession || did == kDidPeriodicSession) {
    return Bytes{static_cast<uint8_t>(session_)};
  }
  if (did == kDidOutput || did == kDidPeriodicOutput) {
    return Bytes{ioOverride_.value_or(kOutputEcuValue)};
  }
  if (const auto dyn = dynamicDids_.find(did); dyn != dynamicDids_.end()) {
    // The sources are read now, so the value follows them.
    Bytes out;
    // The recursion goes only one level deep, because definitions never take dynamic DIDs as
    // sources.
    for (const DynamicSource& src : dyn->second) {
      Bytes part;
      if (src.memory) {
        // Memory ranges were checked when defined and regions are only added in the constructor,
        // so this reads the bytes as they are now.
        memory_.Read(src.offset, src.size, part);
      } else if (const std::optional<Bytes> value = DidValue(src.did)) {
        // A source that became shorter since the definition gives what it still has.
        const size_t first = std::min<size_t>(src.offset, value->size());
        const size_t last = std::min<size_t>(size_t{src.offset} + src.size, value->size());
        part.assign(value->begin() + static_cast<std::ptrdiff_t>(first),
                    value->begin() + static_cast<std::ptrdiff_t>(last));
      }
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  const auto it = dids_.find(did);
  if (it == dids_.end()) return std::nullopt;
  return it->second.value;
}

// Sums the sizes as defined, not what DidValue would return now; DynamicallyDefineDataIdentifier
// uses it to bound a definition.
size_t UdsServer::DynamicLength(uint16_t did) const {
  const auto it = dynamicDids_.find(did);
  if (it == dynamicDids_.end()) return 0;
  size_t total = 0;
  for (const DynamicSource& src : it->second) total += src.size;
  return total;
}

std::optional<UdsServer::Bytes> UdsServer::ScalingRecord(uint16_t did) const {
  switch (did) {
    case kDidOutput:
    case kDidPeriodicOutput:
      // Unsigned, 1 byte; formula 00 (y = C0 * x + C1) with C0 = 1 and C1 = 0, each
      // constant as a 4-bit exponent and 12-bit mantissa; unit percent.
      return Bytes{0x01, 0x95, 0x00, 0x00, 0x01, 0x00, 0x00, 0xA1, 0x35};
    case kDidActiveSession:
    case kDidPeriodicSession:
      return Bytes{0x51};  // state-encoded, 1 byte
    case kDidVin:
    case kDidSerialNumber:
    case kDidPartNumber:
    case kDidSoftwareVersion: {
      // ASCII; the low nibble counts the bytes, so longer strings take several
      // scaling bytes of at most 15 each.
      Bytes out;
      // Example: a 17-character VIN gives 6F then 62. The four identification DIDs are always in
      // dids_, so at() finds them.
      for (size_t left = dids_.at(did).value.size(); left > 0;) {
        const size_t n = std::min<size_t>(left, 15);
        out.push_back(static_cast<uint8_t>(0x60 | n));
        left -= n;
      }
      return out;
    }
    // Other DIDs, including the extra and dynamic ones, have no scaling data and get
    // requestOutOfRange.
    default:
      return std::nullopt;
  }
}

UdsServer::Bytes UdsServer::ReadDataByIdentifier(const Bytes& req) {
  // A valid request is the SID and whole DIDs, so an odd length of at least 3; e.g. 22 F1 90 F1 8C
  // has 5 bytes.
  if (req.size() < 3 || req.size() % 2 == 0) return Nrc(0x22, kIncorrectLength);
  Bytes out{0x62};
  bool any = false;
  bool secured = false;  // a requested DID needs a level that is not unlocked
  for (size_t pos = 1; pos < req.size(); pos += 2) {
    const uint16_t did = static_cast<uint16_t>(GetBE(req, pos, 2));
    if (const auto rules = didRules_.find(did); rules != didRules_.end()) {
      // Outside its sessions a DID counts as not supported.
      if (!InSessions(rules->second.read.sessions)) continue;
      // A DID that fails its security still counts as supported, so the whole request gets
      // securityAccessDenied even when the other DIDs were readable.
      if (!SecurityMet(rules->second.read)) {
        any = true;
        secured = true;
        continue;
      }
    }
    const std::optional<Bytes> value = DidValue(did);
    if (!value) continue;  // unsupported identifiers are left out of the answer
    any = true;
    PutBE(out, did, 2);
    out.insert(out.end(), value->begin(), value->end());
  }
  // requestOutOfRange only when none of the DIDs is supported; the length limit is checked last,
  // on the assembled answer.
  if (!any) return Nrc(0x22, kOutOfRange);
  if (secured) return Nrc(0x22, kSecurityDenied);
  if (out.size() > config_.maxResponseLength) return Nrc(0x22, kResponseTooLong);
  return out;
}

UdsServer::Bytes UdsServer::ReadScalingDataByIdentifier(const Bytes& req) {
  if (req.size() != 3) return Nrc(0x24, kIncorrectLength);
  const std::optional<Bytes> record = ScalingRecord(static_cast<uint16_t>(GetBE(req, 1, 2)));
  if (!record) return Nrc(0x24, kOutOfRange);
  // The answer echoes both DID bytes and then the record.
  Bytes out{0x64, req[1], req[2]};
  out.insert(out.end(), record->begin(), record->end());
  return out;
}

UdsServer::Bytes UdsServer::ReadDataByPeriodicIdentifier(const Bytes& req) {
  if (req.size() < 2) return Nrc(0x2A, kIncorrectLength);
  const uint8_t mode = req[1];
  if (mode < kPeriodicSlow || mode > kPeriodicStop) return Nrc(0x2A, kOutOfRange);
  // Starting needs at least one identifier; stop without one stops them all.
  if (mode != kPeriodicStop && req.size() < 3) return Nrc(0x2A, kIncorrectLength);
  // Every identifier is checked before the schedule changes, so one unknown id leaves the schedule
  // as it was; id pp is looked up as DID F2pp.
  for (size_t pos = 2; pos < req.size(); ++pos) {
    if (!DidValue(static_cast<uint16_t>(kDidPeriodicBase | req[pos]))) {
      return Nrc(0x2A, kOutOfRange);
    }
  }
  // Stop with no identifiers clears the schedule; stop with identifiers removes just those.
  if (mode == kPeriodicStop && req.size() == 2) periodic_.clear();
  for (size_t pos = 2; pos < req.size(); ++pos) {
    if (mode == kPeriodicStop) {
      periodic_.erase(req[pos]);
    } else {
      // Starting an id that is already scheduled only changes its mode.
      periodic_[req[pos]] = mode;
    }
  }
  // The periodic data messages themselves are not sent. The answer carries the first
  // identifier, which is what testers compare.
  Bytes out{0x6A};
  if (req.size() > 2) out.push_back(req[2]);
  return out;
}

UdsServer::Bytes UdsServer::DynamicallyDefineDataIdentifier(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (sub < 0x01 || sub > 0x03) return Nrc(0x2C, kSubFunctionNotSupported);
  // Clear takes either no DID, which drops all definitions, or exactly one dynamic DID.
  if (sub == 0x03) {
    if (req.size() == 2) {  // clear every definition
      dynamicDids_.clear();
      return {0x6C, sub};
    }
    if (req.size() != 4) return Nrc(0x2C, kIncorrectLength);
    const uint16_t did = static_cast<uint16_t>(GetBE(req, 2, 2));
    if (!IsDynamicDid(did)) return Nrc(0x2C, kOutOfRange);
    dynamicDids_.erase(did);  // clearing an undefined identifier is fine
    return {0x6C, sub, req[2], req[3]};
  }

  std::vector<DynamicSource> sources;
  if (sub == 0x01) {
    // Elements of 4 bytes: source DID, position (1-based), size.
    if (req.size() < 8 || (req.size() - 4) % 4 != 0) return Nrc(0x2C, kIncorrectLength);
    for (size_t pos = 4; pos < req.size(); pos += 4) {
      const uint16_t source = static_cast<uint16_t>(GetBE(req, pos, 2));
      const uint8_t position = req[pos + 2];
      const uint8_t size = req[pos + 3];
      // Dynamic DIDs are no sources: no definition can reach itself.
      const std::optional<Bytes> value = IsDynamicDid(source) ? std::nullopt : DidValue(source);
      // The request is 2C, sub, the new DID, then the elements. Example: source F190 holding a
      // 17-byte VIN, position 10 and size 8 gives offset 9 and bytes 9..16; size 9 would end at
      // byte 18 and is refused. Positions are stored 0-based.
      if (!value || position == 0 || size == 0 || position - 1u + size > value->size()) {
        return Nrc(0x2C, kOutOfRange);
      }
      sources.push_back({false, source, position - 1u, size});
    }
  } else {
    // ALFID, then one or more address and size pairs in its format.
    if (req.size() < 5) return Nrc(0x2C, kIncorrectLength);
    size_t addressBytes = 0;
    size_t sizeBytes = 0;
    if (!ParseAlfid(req[4], addressBytes, sizeBytes)) return Nrc(0x2C, kOutOfRange);
    const size_t element = addressBytes + sizeBytes;
    // Example: ALFID 0x14 gives 4 address bytes and 1 size byte, so each pair takes 5 bytes and 2C
    // 02 F3 00 14 with two pairs has 15 bytes.
    if (req.size() == 5 || (req.size() - 5) % element != 0) {
      return Nrc(0x2C, kIncorrectLength);
    }
    for (size_t pos = 5; pos < req.size(); pos += element) {
      const uint64_t address = GetBE(req, pos, addressBytes);
      const uint64_t length = GetBE(req, pos + addressBytes, sizeBytes);
      // Each range must lie inside one region; a zero length never does.
      if (memory_.RegionFor(address, length) == nullptr) return Nrc(0x2C, kOutOfRange);
      sources.push_back({true, 0, static_cast<uint32_t>(address), static_cast<uint32_t>(length)});
    }
  }
  const uint16_t did = static_cast<uint16_t>(GetBE(req, 2, 2));
  // For both sub-functions the target DID is at bytes 2..3 and must lie in F300..F3FF.
  if (!IsDynamicDid(did)) return Nrc(0x2C, kOutOfRange);
  // A second definition of the same DID appends to it; the whole must fit in a 0x22 answer.
  size_t total = DynamicLength(did);
  for (const DynamicSource& src : sources) total += src.size;
  // Example with maxResponseLength 100: a DID already holding 90 bytes plus an 8-byte source
  // totals 98, and 98 + 3 > 100 is refused; a refused request adds none of its sources.
  if (total + 3 > config_.maxResponseLength) return Nrc(0x2C, kOutOfRange);
  std::vector<DynamicSource>& definition = dynamicDids_[did];
  definition.insert(definition.end(), sources.begin(), sources.end());
  return {0x6C, sub, req[2], req[3]};
}

UdsServer::Bytes UdsServer::AccessTimingParameter(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (sub < 0x01 || sub > 0x04) return Nrc(0x83, kSubFunctionNotSupported);
  // Only 04 carries a record: two bytes of P2 in ms and two bytes of P2* in 10 ms units.
  if (req.size() != (sub == 0x04 ? 6u : 2u)) return Nrc(0x83, kIncorrectLength);
  Bytes out{0xC3, sub};
  switch (sub) {
    case 0x01:  // readExtendedTimingParameterSet
      PutBE(out, config_.extendedP2Ms, 2);
      PutBE(out, config_.extendedP2Star10Ms, 2);
      break;
    case 0x02:  // setTimingParametersToDefaultValues
      p2Ms_ = config_.p2Ms;
      p2Star10Ms_ = config_.p2Star10Ms;
      break;
    case 0x03:  // readCurrentlyActiveTimingParameters
      PutBE(out, p2Ms_, 2);
      PutBE(out, p2Star10Ms_, 2);
      break;
    default: {  // 04 setTimingParametersToGivenValues
      const uint16_t p2 = static_cast<uint16_t>(GetBE(req, 2, 2));
      const uint16_t p2Star = static_cast<uint16_t>(GetBE(req, 4, 2));
      // Zero, or a value above the extended parameters, is refused; any session change restores
      // the defaults through EnterSession.
      if (p2 == 0 || p2Star == 0 || p2 > config_.extendedP2Ms ||
          p2Star > config_.extendedP2Star10Ms) {
        return Nrc(0x83, kOutOfRange);
      }
      p2Ms_ = p2;
      p2Star10Ms_ = p2Star;
      break;
    }
  }
  return out;
}

UdsServer::Bytes UdsServer::SecuredDataTransmission(const Bytes& req) {
  if (req.size() < 2) return Nrc(0x84, kIncorrectLength);
  // No security layer: the record comes back as it went in.
  if (req.size() > config_.maxResponseLength) return Nrc(0x84, kResponseTooLong);
  Bytes out = req;
  // Only the SID changes to C4; the echoed record keeps the request's length.
  out[0] = 0xC4;
  return out;
}

UdsServer::Bytes UdsServer::LinkControl(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (sub < 0x01 || sub > 0x03) return Nrc(0x87, kSubFunctionNotSupported);
  // Sub-function 01 takes a one-byte baudrate identifier, 02 a three-byte bit rate, 03 nothing.
  const size_t expected = sub == 0x01 ? 3 : sub == 0x02 ? 5 : 2;
  if (req.size() != expected) return Nrc(0x87, kIncorrectLength);
  if (sub == 0x03) {
    // A transition needs a verify since the last session change or transition; the verified rate
    // becomes active and must be verified again for the next transition.
    if (!linkVerified_) return Nrc(0x87, kSequenceError);
    linkBaudrate_ = linkVerified_;
    linkVerified_.reset();
    return {0xC7, sub};
  }
  std::optional<uint32_t> rate;
  // Example: 87 02 07 A1 20 asks for 500000 bit/s, inside the bounds; 87 01 12 names the same rate
  // by identifier.
  if (sub == 0x01) {
    rate = FixedBaudrate(req[2]);
  } else if (const uint32_t given = static_cast<uint32_t>(GetBE(req, 2, 3));
             given >= kLinkMinBaud && given <= kLinkMaxBaud) {
    rate = given;
  }
  if (!rate) return Nrc(0x87, kOutOfRange);
  linkVerified_ = rate;
  return {0xC7, sub};
}

UdsServer::Bytes UdsServer::WriteDataByIdentifier(const Bytes& req) {
  // At least the SID, two DID bytes and one data byte.
  if (req.size() < 4) return Nrc(0x2E, kIncorrectLength);
  const uint16_t did = static_cast<uint16_t>(GetBE(req, 1, 2));
  const auto it = dids_.find(did);
  // Unknown and read-only DIDs, the computed ones included, are out of range.
  if (it == dids_.end() || it->second.write == Write::ReadOnly) return Nrc(0x2E, kOutOfRange);
  Did& entry = it->second;
  if (const auto rules = didRules_.find(did); rules != didRules_.end()) {
    // Outside its configured write sessions a DID is treated as unknown (requestOutOfRange), not
    // as a session error.
    if (!InSessions(rules->second.write.sessions)) return Nrc(0x2E, kOutOfRange);
    if (!SecurityMet(rules->second.write)) return Nrc(0x2E, kSecurityDenied);
  }
  // The VIN needs a non-default session and Unlocked(); in the default session it is reported as
  // out of range.
  if (entry.write == Write::SessionAndSecurity) {
    if (session_ == Session::Default) return Nrc(0x2E, kOutOfRange);
    if (!Unlocked()) return Nrc(0x2E, kSecurityDenied);
  }
  const size_t length = req.size() - 3;
  // Example: a 17-character VIN accepts exactly 17 data bytes; the scratch DID 0100 accepts 1 to
  // 64.
  if (length < entry.minLength || length > entry.maxLength) return Nrc(0x2E, kIncorrectLength);
  entry.value.assign(req.begin() + 3, req.end());
  return {0x6E, req[1], req[2]};
}

UdsServer::Bytes UdsServer::IoControl(const Bytes& req) {
  if (req.size() < 4) return Nrc(0x2F, kIncorrectLength);
  const uint16_t did = static_cast<uint16_t>(GetBE(req, 1, 2));
  // Only the output DID 0200 can be controlled.
  if (did != kDidOutput) return Nrc(0x2F, kOutOfRange);
  const uint8_t param = req[3];
  if (param == 0x00) {  // returnControlToECU
    if (req.size() != 4) return Nrc(0x2F, kIncorrectLength);
    ioOverride_.reset();
  } else if (param == 0x03) {  // shortTermAdjustment, one state byte
    if (req.size() != 5) return Nrc(0x2F, kIncorrectLength);
    if (req[4] > kOutputMax) return Nrc(0x2F, kOutOfRange);
    ioOverride_ = req[4];
  } else {
    return Nrc(0x2F, kOutOfRange);
  }
  // The answer echoes DID and parameter and reports the output state now in force: the override,
  // or the ECU's own value 0.
  return {0x6F, req[1], req[2], param, ioOverride_.value_or(kOutputEcuValue)};
}

UdsServer::Bytes UdsServer::ReadMemoryByAddress(const Bytes& req) {
  if (req.size() < 2) return Nrc(0x23, kIncorrectLength);
  size_t addressBytes = 0;
  size_t sizeBytes = 0;
  if (!ParseAlfid(req[1], addressBytes, sizeBytes)) return Nrc(0x23, kOutOfRange);
  // Example: 23 24 00 00 10 00 01 00 has ALFID 0x24, the 4-byte address 0x00001000 and the 2-byte
  // size 0x0100, so 8 bytes in all.
  if (req.size() != 2 + addressBytes + sizeBytes) return Nrc(0x23, kIncorrectLength);
  const uint64_t address = GetBE(req, 2, addressBytes);
  const uint64_t length = GetBE(req, 2 + addressBytes, sizeBytes);
  // The answer is 63 plus the data, hence length + 1. Address and length have at most 32 bits
  // each, so the 64-bit sum in RegionFor cannot wrap, and a range inside a region fits the 32-bit
  // casts below.
  if (length + 1 > config_.maxResponseLength || memory_.RegionFor(address, length) == nullptr) {
    return Nrc(0x23, kOutOfRange);
  }
  Bytes data;
  memory_.Read(static_cast<uint32_t>(address), static_cast<uint32_t>(length), data);
  Bytes out{0x63};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

UdsServer::Bytes UdsServer::WriteMemoryByAddress(const Bytes& req) {
  if (req.size() < 2) return Nrc(0x3D, kIncorrectLength);
  size_t addressBytes = 0;
  size_t sizeBytes = 0;
  if (!ParseAlfid(req[1], addressBytes, sizeBytes)) return Nrc(0x3D, kOutOfRange);
  const size_t header = 2 + addressBytes + sizeBytes;
  if (req.size() < header) return Nrc(0x3D, kIncorrectLength);
  const uint64_t address = GetBE(req, 2, addressBytes);
  const uint64_t length = GetBE(req, 2 + addressBytes, sizeBytes);
  // A zero length is refused before the length check, so a request with size zero and no data
  // reports out of range.
  if (length == 0) return Nrc(0x3D, kOutOfRange);
  if (req.size() != header + length) return Nrc(0x3D, kIncorrectLength);
  const MemoryModel::Region* region = memory_.RegionFor(address, length);
  // Only RAM is writable here; flash changes through downloads and the erase routine.
  if (region == nullptr || region->kind != MemoryModel::Kind::Ram) {
    return Nrc(0x3D, kOutOfRange);
  }
  // Security is checked after the range, so a bad address reports out of range even while locked.
  if (!Unlocked()) return Nrc(0x3D, kSecurityDenied);
  memory_.Write(static_cast<uint32_t>(address), req.data() + header, length);
  // The answer echoes format, address and size.
  Bytes out(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(header));
  out[0] = 0x7D;
  return out;
}

UdsServer::Bytes UdsServer::ReadDtcInformation(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (sub != 0x01 && sub != 0x02 && sub != 0x0A) return Nrc(0x19, kSubFunctionNotSupported);
  // 01 and 02 carry a status mask; 0A has none and lists every DTC regardless of its status.
  if (req.size() != (sub == 0x0A ? 2u : 3u)) return Nrc(0x19, kIncorrectLength);
  const uint8_t mask = sub == 0x0A ? 0xFF : req[2];
  auto selected = [&](const DtcRecord& d) { return sub == 0x0A || (d.status & mask) != 0; };

  Bytes out{0x59, sub, kStatusAvailability};
  if (sub == 0x01) {
    const auto count = std::count_if(dtcs_.begin(), dtcs_.end(), selected);
    out.push_back(0x01);  // DTC format: 3-byte DTCs with status byte
    PutBE(out, static_cast<uint64_t>(count), 2);
    return out;
  }
  for (const DtcRecord& d : dtcs_) {
    if (!selected(d)) continue;
    PutBE(out, d.code, 3);
    out.push_back(d.status & kStatusAvailability);
  }
  if (out.size() > config_.maxResponseLength) return Nrc(0x19, kResponseTooLong);
  return out;
}

UdsServer::Bytes UdsServer::ClearDtcs(const Bytes& req) {
  if (req.size() != 4) return Nrc(0x14, kIncorrectLength);
  const uint32_t group = static_cast<uint32_t>(GetBE(req, 1, 3));
  bool matched = false;
  for (DtcRecord& d : dtcs_) {
    // Group FFFFFF clears every DTC and is accepted even when none is configured; any other group
    // must match one code exactly.
    if (group == 0xFFFFFF || d.code == group) {
      // Cleared DTCs take status 0x50, not 0, so 0A still lists them and a mask selects them only
      // where it shares a bit with 0x50.
      d.status = kStatusCleared;
      matched = true;
    }
  }
  if (!matched && group != 0xFFFFFF) return Nrc(0x14, kOutOfRange);
  return {0x54};
}

UdsServer::Bytes UdsServer::RoutineControl(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (sub < 0x01 || sub > 0x03) return Nrc(0x31, kSubFunctionNotSupported);
  // At least the SID, the sub-function and two routine id bytes.
  if (req.size() < 4) return Nrc(0x31, kIncorrectLength);
  const uint16_t rid = static_cast<uint16_t>(GetBE(req, 2, 2));
  if (const auto rule = config_.routineAccess.find(rid); rule != config_.routineAccess.end()) {
    // A routine outside its configured sessions is out of range, not a session error.
    if (!InSessions(rule->second.sessions)) return Nrc(0x31, kOutOfRange);
    if (!SecurityMet(rule->second)) return Nrc(0x31, kSecurityDenied);
  }
  if (rid == kRoutineErase) return EraseRoutine(req);
  if (rid == kRoutineCheck) return CheckRoutine(req);
  return Nrc(0x31, kOutOfRange);
}

UdsServer::Bytes UdsServer::EraseRoutine(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  // Erase runs only in the programming session; stop is unsupported, and security is checked
  // before the option record is read.
  if (session_ != Session::Programming) return Nrc(0x31, kOutOfRange);
  if (sub == 0x02) return Nrc(0x31, kSubFunctionNotSupported);  // cannot be stopped
  if (!Unlocked()) return Nrc(0x31, kSecurityDenied);
  if (sub == 0x03) {
    // Results before any start are a sequence error; after an erase the status is 00.
    if (!erase_.started) return Nrc(0x31, kSequenceError);
    return {0x71, 0x03, 0xFF, 0x00, erase_.status};
  }

  // Option record: format identifier + address + size, or bare 4-byte address and size.
  const size_t optionLength = req.size() - 4;
  size_t addressBytes = 0;
  size_t sizeBytes = 0;
  size_t pos = 4;
  // The ALFID form is tried first: e.g. 44 followed by four address and four size bytes gives 9
  // bytes, while a bare record has exactly 8. An 8-byte record whose first byte is an ALFID with 7
  // address and size bytes is read in the ALFID form.
  if (optionLength >= 1 && ParseAlfid(req[4], addressBytes, sizeBytes) &&
      optionLength == 1 + addressBytes + sizeBytes) {
    pos = 5;
  } else if (optionLength == 8) {
    addressBytes = 4;
    sizeBytes = 4;
  } else {
    return Nrc(0x31, kIncorrectLength);
  }
  const uint64_t address = GetBE(req, pos, addressBytes);
  const uint64_t length = GetBE(req, pos + addressBytes, sizeBytes);
  const MemoryModel::Region* region = memory_.RegionFor(address, length);
  if (region == nullptr || region->kind != MemoryModel::Kind::Flash) {
    return Nrc(0x31, kOutOfRange);
  }
  // An open transfer blocks the erase; range errors are reported before this.
  if (transfer_) return Nrc(0x31, kConditionsNotCorrect);
  memory_.Fill(static_cast<uint32_t>(address), static_cast<uint32_t>(length),
               config_.flashErasedValue);
  erase_ = {true, 0x00};
  // The erase time becomes response-pending frames and a delayed final answer in Handle.
  workMs_ = config_.eraseTimeMs;
  return {0x71, 0x01, 0xFF, 0x00, 0x00};
}

UdsServer::Bytes UdsServer::CheckRoutine(const Bytes& req) {
  const uint8_t sub = req[1] & ~kSuppressBit;
  if (session_ != Session::Programming) return Nrc(0x31, kOutOfRange);
  if (sub == 0x02) return Nrc(0x31, kSubFunctionNotSupported);
  if (sub == 0x03) {
    // Results need a check that ran since the last session change.
    if (!check_.started) return Nrc(0x31, kSequenceError);
    return {0x71, 0x03, 0x02, 0x02, check_.status};
  }
  // Option record: the CRC-32 of the last download, big-endian, optionally after 0x44,
  // once or three times in a row (all copies equal).
  size_t pos = 4;
  // Example: the 9-byte request 31 01 02 02 44 plus four CRC bytes skips the 44; an 8-byte request
  // carries the CRC alone from byte 4 on.
  if ((req.size() == 9 || req.size() == 17) && req[4] == 0x44) pos = 5;
  const size_t record = req.size() - pos;
  if (record != 4 && record != 12) return Nrc(0x31, kIncorrectLength);
  for (size_t copy = 4; copy < record; copy += 4) {
    if (!std::equal(req.begin() + static_cast<std::ptrdiff_t>(pos),
                    req.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                    req.begin() + static_cast<std::ptrdiff_t>(pos + copy))) {
      return Nrc(0x31, kOutOfRange);
    }
  }
  // The record checks come first. Then the check needs no open transfer and at least one completed
  // download, and only the latest download is verified, against the flash as it is now.
  if (transfer_ || downloads_.empty()) return Nrc(0x31, kSequenceError);
  const Download& last = downloads_.back();
  Bytes data;
  memory_.Read(last.address, last.size, data);
  const uint32_t expected = static_cast<uint32_t>(GetBE(req, pos, 4));
  // The WrongChecksum fault is consumed only when the CRC matched, because && stops after a
  // mismatch.
  const bool good = Crc32(data.data(), data.size()) == expected &&
                    !TakeBlockFault(last.address, BlockFault::WrongChecksum);
  // Status 00 means the CRC matched, 01 that it did not; a mismatch is still a positive answer.
  check_ = {true, static_cast<uint8_t>(good ? 0 : 1)};
  return {0x71, 0x01, 0x02, 0x02, check_.status};
}

// Example: maxBlockLengthBytes 2 and maxBlockLength 0x0402 give 74 20 04 02; the high nibble of
// the format byte is the byte count.
UdsServer::Bytes UdsServer::MaxBlockLengthAnswer(uint8_t responseSid) const {
  Bytes out{responseSid, static_cast<uint8_t>(config_.maxBlockLengthBytes << 4)};
  PutBE(out, config_.maxBlockLength, config_.maxBlockLengthBytes);
  return out;
}

UdsServer::Bytes UdsServer::RequestTransfer(const Bytes& req, bool upload) {
  const uint8_t sid = req[0];
  if (req.size() < 3) return Nrc(sid, kIncorrectLength);
  size_t addressBytes = 0;
  size_t sizeBytes = 0;
  // dataFormatIdentifier 0x00: neither compressed nor encrypted, the only one we take.
  if (req[1] != 0x00 || !ParseAlfid(req[2], addressBytes, sizeBytes)) {
    return Nrc(sid, kOutOfRange);
  }
  // Example: 34 00 44 with four address and four size bytes is 11 bytes.
  if (req.size() != 3 + addressBytes + sizeBytes) return Nrc(sid, kIncorrectLength);
  // Security is checked after the format and length but before the range.
  if (!Unlocked()) return Nrc(sid, kSecurityDenied);
  const uint64_t address = GetBE(req, 3, addressBytes);
  const uint64_t length = GetBE(req, 3 + addressBytes, sizeBytes);
  const MemoryModel::Region* region = memory_.RegionFor(address, length);
  // Downloads must target flash; uploads may read from any one region. A zero size never finds a
  // region.
  if (region == nullptr || (!upload && region->kind != MemoryModel::Kind::Flash)) {
    return Nrc(sid, kOutOfRange);
  }
  // One transfer at a time: TransferExit, a session change or a refused oversized block closes it.
  if (transfer_) return Nrc(sid, kConditionsNotCorrect);
  Transfer t;
  t.upload = upload;
  t.address = static_cast<uint32_t>(address);
  t.size = static_cast<uint32_t>(length);
  transfer_ = t;
  // The answer's SID is the request's plus 0x40: 74 for download, 75 for upload.
  return MaxBlockLengthAnswer(static_cast<uint8_t>(sid + 0x40));
}

UdsServer::Bytes UdsServer::TransferData(const Bytes& req) {
  if (req.size() < 2) return Nrc(0x36, kIncorrectLength);
  if (!transfer_) return Nrc(0x36, kSequenceError);
  Transfer& t = *transfer_;
  const uint8_t counter = req[1];
  // Two bytes of each block are the SID and the counter, so e.g. maxBlockLength 1026 allows 1024
  // data bytes.
  const uint32_t maxData = config_.maxBlockLength - 2;

  // Counters go up by one modulo 256, so 00 follows FF.
  if (counter != static_cast<uint8_t>(t.lastCounter + 1)) {
    // Only the counter of the last accepted block may repeat, and only once a block was taken.
    if (t.blocks == 0 || counter != t.lastCounter) return Nrc(0x36, kWrongBlockCounter);
    // The tester repeats the block we already took (our answer got lost): confirm it
    // again without writing twice.
    Bytes out{0x76, counter};
    if (t.upload) {
      Bytes data;
      memory_.Read(t.address + t.lastOffset, t.lastLength, data);
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }

  if (t.upload) {
    if (req.size() != 2) return Nrc(0x36, kIncorrectLength);
    // Example: a size of 2500 with 1024 bytes per block uploads 1024, 1024 and 452 bytes; a fourth
    // request is a sequence error.
    if (t.done == t.size) return Nrc(0x36, kSequenceError);
    const uint32_t chunk = std::min(maxData, t.size - t.done);
    Bytes out{0x76, counter};
    Bytes data;
    memory_.Read(t.address + t.done, chunk, data);
    out.insert(out.end(), data.begin(), data.end());
    t.lastOffset = t.done;
    t.lastLength = chunk;
    t.done += chunk;
    t.lastCounter = counter;
    ++t.blocks;
    return out;
  }

  const size_t length = req.size() - 2;
  if (length == 0) return Nrc(0x36, kIncorrectLength);
  // A block that is too long or runs past the announced size ends the transfer; a short block is
  // fine and the next one continues after it.
  if (length > maxData || t.done + length > t.size) {
    transfer_.reset();  // the download is given up; a new RequestDownload starts over
    return Nrc(0x36, kTransferSuspended);
  }
  memory_.Write(t.address + t.done, req.data() + 2, length);
  t.done += static_cast<uint32_t>(length);
  t.lastCounter = counter;
  ++t.blocks;
  return {0x76, counter};
}

UdsServer::Bytes UdsServer::TransferExit(const Bytes& req) {
  // Exit needs every announced byte; an upload exits with 77 alone.
  if (!transfer_ || transfer_->done < transfer_->size) return Nrc(0x37, kSequenceError);
  Bytes out{0x77};
  if (!transfer_->upload) {
    const Download d{transfer_->address, transfer_->size};
    Bytes data;
    memory_.Read(d.address, d.size, data);
    const uint32_t crc = Crc32(data.data(), data.size());
    // A 4-byte transferRequestParameterRecord is the tester's CRC-32 of the block
    // (big-endian): a block that does not match is refused and stays open. Records of
    // any other length are accepted unevaluated.
    if (req.size() == 5) {
      // The fault is taken before the comparison, so it is consumed whether or not the CRC
      // matched.
      const bool wrongVerdict = TakeBlockFault(d.address, BlockFault::WrongChecksum);
      if (static_cast<uint32_t>(GetBE(req, 1, 4)) != crc || wrongVerdict) {
        // The transfer stays open here, so the tester can send the exit again.
        return Nrc(0x37, kGeneralProgrammingFailure);
      }
    }
    // Only accepted downloads are recorded; CheckRoutine verifies the latest of them.
    downloads_.push_back(d);
    if (exitReturnsCrc_ || exitWrongCrc_) {
      // Each TakeBlockFault call consumes one count of the armed fault, also here after the
      // comparison above.
      const bool wrong = TakeBlockFault(d.address, BlockFault::WrongChecksum) || exitWrongCrc_;
      PutBE(out, wrong ? ~crc : crc, 4);
    }
  }
  transfer_.reset();
  return out;
}

// Faults are keyed by block start address and kind; each hit counts down and the entry is removed
// at zero, so a fault armed for n times fires n times.
bool UdsServer::TakeBlockFault(uint32_t address, BlockFault fault) {
  const auto it = blockFaults_.find({address, fault});
  if (it == blockFaults_.end()) return false;
  if (--it->second == 0) blockFaults_.erase(it);
  return true;
}

void UdsServer::SetTransferExitReturnsCrc(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  exitReturnsCrc_ = on;
}

void UdsServer::SetTransferExitWrongCrc(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  exitWrongCrc_ = on;
}

std::vector<uint8_t> UdsServer::FlashImage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out;
  // The whole flash region, read under the lock; bytes nobody wrote hold the erased value.
  memory_.Read(config_.flashStart, config_.flashSize, out);
  return out;
}

void UdsServer::SetBlockFault(uint32_t address, BlockFault fault, uint32_t times, uint8_t nrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The NRC is stored per address even when times is 0, and stays until ClearFaults.
  if (fault == BlockFault::NegativeResponse) blockNrc_[address] = nrc;
  // times 0 disarms that fault kind for the address.
  if (times == 0) {
    blockFaults_.erase({address, fault});
  } else {
    blockFaults_[{address, fault}] = times;
  }
}

// ---------------------------------------------------------------------------------------
// Fault injection and inspection

void UdsServer::SetResponsePending(uint32_t count, uint32_t gapMs, std::optional<uint8_t> sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a SID the entry applies to that service only and wins over the global one in Handle; a
  // count of 0 removes the entry.
  if (sid) {
    if (count == 0) {
      pendingBySid_.erase(*sid);
    } else {
      pendingBySid_[*sid] = {count, gapMs};
    }
  } else if (count == 0) {
    pendingAll_.reset();
  } else {
    pendingAll_ = PendingFault{count, gapMs};
  }
}

void UdsServer::SetStrayAnswer(uint8_t sid, std::vector<uint8_t> stray, uint32_t gapMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty answer removes the stray answer for that SID; otherwise it goes out first, gapMs
  // before whatever follows.
  if (stray.empty()) {
    strayBySid_.erase(sid);
  } else {
    strayBySid_[sid] = {std::move(stray), gapMs};
  }
}

void UdsServer::SetForcedNrc(uint8_t sid, std::optional<uint8_t> nrc, uint32_t times) {
  // 00 and responsePending are refused because Handle sends the forced code as the final answer;
  // the check happens before the lock is taken.
  if (nrc && (*nrc == 0x00 || *nrc == kResponsePending)) {
    throw std::invalid_argument("ecusim: a forced NRC must be a final negative code");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting again restarts the count; times 0 keeps the NRC until it is changed or cleared.
  forcedNrcLeft_.erase(sid);
  if (nrc) {
    forcedNrc_[sid] = *nrc;
    if (times > 0) forcedNrcLeft_[sid] = times;
  } else {
    forcedNrc_.erase(sid);
  }
}

void UdsServer::SetNoAnswer(uint8_t sid, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handle answers nothing for a silenced SID and does not count it as a request.
  if (on) {
    silent_.insert(sid);
  } else {
    silent_.erase(sid);
  }
}

void UdsServer::SetAnswerDelay(uint32_t delayMs, std::optional<uint8_t> sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a SID the delay applies to each service without its own entry; a per-SID 0 removes the
  // entry, so that service falls back to the global delay.
  if (!sid) {
    delayAll_ = delayMs;
  } else if (delayMs == 0) {
    delayBySid_.erase(*sid);
  } else {
    delayBySid_[*sid] = delayMs;
  }
}

// Drops the injected faults; the CRC option of SetTransferExitReturnsCrc is kept.
void UdsServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingAll_.reset();
  pendingBySid_.clear();
  strayBySid_.clear();
  delayAll_ = 0;
  delayBySid_.clear();
  forcedNrc_.clear();
  forcedNrcLeft_.clear();
  silent_.clear();
  blockFaults_.clear();
  blockNrc_.clear();
  exitWrongCrc_ = false;
}

void UdsServer::SeedRandom(uint32_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reseeding makes the following security seeds repeatable.
  rng_.seed(seed);
}

Session UdsServer::ActiveSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_;
}

uint8_t UdsServer::UnlockedLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unlockedLevel_;
}

uint32_t UdsServer::ResetCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resetCount_;
}

uint8_t UdsServer::LastResetType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastResetType_;
}

uint8_t UdsServer::CommunicationControlType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commControl_;
}

bool UdsServer::DtcSettingOn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtcSettingOn_;
}

std::map<uint8_t, uint8_t> UdsServer::PeriodicSchedule() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return periodic_;
}

std::optional<uint32_t> UdsServer::LinkBaudrate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linkBaudrate_;
}

uint32_t UdsServer::RequestCount(uint8_t sid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = requestCounts_.find(sid);
  return it == requestCounts_.end() ? 0 : it->second;
}

std::vector<DtcRecord> UdsServer::Dtcs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtcs_;
}

// Only configured codes can change; an unknown code throws instead of adding a DTC.
void UdsServer::SetDtcStatus(uint32_t code, uint8_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (DtcRecord& d : dtcs_) {
    if (d.code == code) {
      d.status = status;
      return;
    }
  }
  throw std::invalid_argument("ecusim: unknown DTC");
}

std::vector<UdsServer::Download> UdsServer::CompletedDownloads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloads_;
}

// nullopt unless one region holds the whole range, so also for a length of 0.
std::optional<std::vector<uint8_t>> UdsServer::ReadMemory(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes out;
  if (!memory_.Read(address, length, out)) return std::nullopt;
  return out;
}

// Writes ignore the region kind and security, so flash can be set directly; a range outside one
// region, an empty one included, throws std::out_of_range and changes nothing.
void UdsServer::WriteMemory(uint32_t address, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!memory_.Write(address, data.data(), data.size())) {
    throw std::out_of_range("ecusim: memory range not inside one region");
  }
}

}  // namespace ecusim
