// The simulated ECU's diagnostic server: request bytes in, timed responses out.
//
// No I/O, no threads, no clock of its own: the caller passes "now" (milliseconds, any
// monotonic origin) and sends each returned response after its delay. Transports call it
// from their own threads, so every public member takes the one internal mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/ecusim/MemoryModel.h"

namespace ecusim {

struct TimedResponse {
  uint32_t delayMs = 0;  // relative to the "now" of the request
  std::vector<uint8_t> data;

  bool operator==(const TimedResponse&) const = default;
};

// Diagnostic sessions, valued as their session-control sub-functions.
enum class Session : uint8_t { Default = 0x01, Programming = 0x02, Extended = 0x03 };

// A security level pair: seedLevel (odd) requests the seed, seedLevel + 1 sends the key.
struct SecurityLevelConfig {
  uint8_t seedLevel = 0x01;
  bool inExtended = true;
  bool inProgramming = true;
};

struct DtcRecord {
  uint32_t code = 0;  // 3 bytes
  uint8_t status = 0;

  bool operator==(const DtcRecord&) const = default;
};

// Sessions as a bit set: where a service, a DID or a routine may be used.
constexpr uint8_t kSessionBitDefault = 0x01;
constexpr uint8_t kSessionBitProgramming = 0x02;
constexpr uint8_t kSessionBitExtended = 0x04;
constexpr uint8_t kSessionBitsAll = 0x07;

// What using something takes, on top of the server's own rules: one of the sessions
// and, when securityLevel is not 0, that level pair (its odd seed level) unlocked.
struct AccessRule {
  uint8_t sessions = kSessionBitsAll;
  uint8_t securityLevel = 0;

  bool operator==(const AccessRule&) const = default;
};

// A data identifier with a stored value. Writes must carry exactly value.size() bytes.
struct DidDefinition {
  uint16_t did = 0;
  std::vector<uint8_t> value;
  bool writable = false;
  AccessRule read;
  AccessRule write;
};

// Computes the key the server expects for a 4-byte seed at a key level (even).
// nullopt: no key can be computed, and every key is taken as invalid.
using KeyFunction = std::function<std::optional<uint32_t>(uint32_t seed, uint8_t keyLevel)>;

struct UdsServerConfig {
  // Session timing: reported in the session-control answer (P2 in ms, P2* in 10 ms
  // units) and the S3 timeout after which a non-default session falls back to default.
  uint16_t p2Ms = 0x0032;
  uint16_t p2Star10Ms = 0x01F4;
  uint32_t s3Ms = 5000;
  // Extended timing parameter set (same units): what AccessTimingParameter reads with
  // sub-function 01 and the largest values it accepts with 04. At least P2 and P2*.
  uint16_t extendedP2Ms = 0x00C8;
  uint16_t extendedP2Star10Ms = 0x0BB8;
  // Whether the programming session may be entered straight from the default session.
  bool programmingFromDefault = true;

  std::vector<SecurityLevelConfig> securityLevels = {
      {0x01, true, true}, {0x03, true, true}, {0x11, false, true}};
  uint8_t maxKeyAttempts = 3;        // invalid keys in a row before the lock-out delay
  uint32_t securityDelayMs = 10000;  // lock-out delay after too many invalid keys
  uint32_t rngSeed = 0;              // seed generator; 0 = seeded from std::random_device

  // maxNumberOfBlockLength of the download/upload answers (whole 0x36 request, SID and
  // counter included) and how many bytes encode it (1..4).
  uint32_t maxBlockLength = 0x0402;
  uint8_t maxBlockLengthBytes = 2;
  // Longest answer the server produces (reading DIDs, DTCs or memory).
  size_t maxResponseLength = 4095;

  uint32_t flashStart = 0x00000000;
  uint32_t flashSize = 0x00100000;
  uint8_t flashErasedValue = 0xFF;  // what the flash holds where nothing was written
  uint32_t ramStart = 0x20000000;
  uint32_t ramSize = 0x00010000;
  // Time the erase routine takes; above 0 the server answers response-pending every
  // pendingGapMs until it is done.
  uint32_t eraseTimeMs = 0;
  uint32_t pendingGapMs = 2000;
  // TransferExit after a download answers 77 followed by the block's CRC-32 (big-endian).
  bool transferExitReturnsCrc = false;

  std::string vin = "FENNICKSIM0000001";
  std::string serialNumber = "ECUSIM00000001";
  std::string partNumber = "FNK-ECUSIM-01";
  std::string softwareVersion = "01.00.00";
  std::vector<DtcRecord> dtcs = {
      {0xC07300, 0x09},  // test failed, confirmed
      {0x012345, 0x24},  // pending, failed since last clear
      {0x9A1234, 0x00},  // supported, no fault
  };

  // Behaviour switches (an ECU profile). Each rule narrows what the server allows.
  std::map<uint8_t, AccessRule> serviceAccess;  // by service identifier
  std::map<uint16_t, AccessRule> routineAccess;  // by routine identifier
  // Stored DIDs added to (or replacing) the built-in ones; not the DIDs whose value
  // the server computes (F186, 0200, F200, F201) nor the dynamic range F300-F3FF.
  std::vector<DidDefinition> extraDids;
  // The expected key; empty = the built-in algorithm (ComputeKey).
  KeyFunction keyFunction;
};

class UdsServer {
 public:
  // Throws std::invalid_argument when the configuration is inconsistent.
  explicit UdsServer(UdsServerConfig config = {});

  // One complete request (functional: it came on the functional address). Returns the
  // answers in sending order; an empty vector means no answer at all.
  std::vector<TimedResponse> Handle(const std::vector<uint8_t>& req, bool functional,
                                    uint64_t nowMs);
  // Lets the session fall back to default once S3 has passed without a request.
  void Tick(uint64_t nowMs);
  // A segmented request has begun to arrive: S3 stops until it is handled (a long
  // request on a slow link must not end the session while it is being received).
  void RequestStarted(uint64_t nowMs);
  // A reception counts as running for at most this long after its first frame, so a
  // request that never completes cannot keep the session forever.
  static constexpr uint64_t kMaxReceptionMs = 60000;

  // The key the server expects for a seed at a level (either level of the pair).
  static uint32_t ComputeKey(uint32_t seed, uint8_t level);
  // CRC-32 (IEEE 802.3: reflected, polynomial 0x04C11DB7, init and xorout 0xFFFFFFFF).
  static uint32_t Crc32(const uint8_t* data, size_t length);

  // Fault injection. Each setting stays until changed or ClearFaults().
  // Answer `count` response-pending (7F sid 78) messages `gapMs` apart before the final
  // answer, which follows `gapMs` after the last one; count 0 removes the setting.
  void SetResponsePending(uint32_t count, uint32_t gapMs,
                          std::optional<uint8_t> sid = std::nullopt);
  // Send `stray` (say a negative response to another service) before the answers to
  // a request for `sid`; the real answers follow `gapMs` later. An empty `stray`
  // removes the setting.
  void SetStrayAnswer(uint8_t sid, std::vector<uint8_t> stray, uint32_t gapMs);
  // Answer 7F sid nrc without carrying out the request; nullopt removes the setting.
  // With `times` above 0 only the next `times` requests are refused, then the
  // service behaves again.
  void SetForcedNrc(uint8_t sid, std::optional<uint8_t> nrc, uint32_t times = 0);
  // Ignore the service completely: no answer, no effect.
  void SetNoAnswer(uint8_t sid, bool on);
  // Shift every answer by delayMs; 0 removes the setting.
  void SetAnswerDelay(uint32_t delayMs, std::optional<uint8_t> sid = std::nullopt);
  // Faults of one download block, the block being the download whose RequestDownload
  // named `address`. Each fires `times` times (0 removes it), then the block behaves:
  //  - NegativeResponse: its first TransferData is answered 7F 36 72 without effect;
  //  - Silence: its first TransferData gets no answer and has no effect;
  //  - WrongChecksum: the checksum routine reports the block as failed (status 01),
  //    a TransferExit carrying a checksum is refused with 7F 37 72, and a returned
  //    checksum is inverted.
  enum class BlockFault : uint8_t { NegativeResponse, Silence, WrongChecksum };
  // NegativeResponse answers with `nrc` (default generalProgrammingFailure).
  void SetBlockFault(uint32_t address, BlockFault fault, uint32_t times, uint8_t nrc = 0x72);
  void ClearFaults();
  // Overrides UdsServerConfig::transferExitReturnsCrc from now on.
  void SetTransferExitReturnsCrc(bool on);
  // TransferExit after a download returns the block's CRC-32 inverted (and turns the
  // returned CRC on): a tester that checks it must notice.
  void SetTransferExitWrongCrc(bool on);
  void SeedRandom(uint32_t seed);

  // Inspection for tests and tools.
  Session ActiveSession() const;
  uint8_t UnlockedLevel() const;  // seed level of the unlocked pair, 0 when locked
  uint32_t ResetCount() const;
  uint8_t LastResetType() const;  // 0 before the first reset
  uint8_t CommunicationControlType() const;
  // Periodic identifier -> transmission mode (01 slow, 02 medium, 03 fast) of every
  // scheduled periodic identifier.
  std::map<uint8_t, uint8_t> PeriodicSchedule() const;
  // Bit rate the link was switched to by LinkControl, nullopt while it runs at its
  // original rate.
  std::optional<uint32_t> LinkBaudrate() const;
  bool DtcSettingOn() const;
  uint32_t RequestCount(uint8_t sid) const;
  // maxNumberOfBlockLength announced for downloads.
  uint32_t MaxBlockLength() const { return config_.maxBlockLength; }
  std::vector<DtcRecord> Dtcs() const;
  // Throws std::invalid_argument for an unknown DTC.
  void SetDtcStatus(uint32_t code, uint8_t status);

  struct Download {
    uint32_t address = 0;
    uint32_t size = 0;
    bool operator==(const Download&) const = default;
  };
  // Every download closed by TransferExit, oldest first.
  std::vector<Download> CompletedDownloads() const;
  // nullopt unless one region holds the whole range.
  std::optional<std::vector<uint8_t>> ReadMemory(uint32_t address, uint32_t length) const;
  // Test set-up; throws std::out_of_range unless one region holds the whole range.
  void WriteMemory(uint32_t address, const std::vector<uint8_t>& data);
  // The whole flash region as an image, and its placement.
  std::vector<uint8_t> FlashImage() const;
  uint32_t FlashStart() const { return config_.flashStart; }
  uint32_t FlashSize() const { return config_.flashSize; }
  uint8_t FlashErasedValue() const { return config_.flashErasedValue; }

 private:
  // Who may write a data identifier: nobody, anyone, or only in a non-default session
  // with security unlocked.
  enum class Write { ReadOnly, Always, SessionAndSecurity };
  struct Did {
    std::vector<uint8_t> value;
    Write write = Write::ReadOnly;
    size_t minLength = 1;
    size_t maxLength = 1;
  };
  struct DidRules {
    AccessRule read;
    AccessRule write;
  };
  struct PendingFault {
    uint32_t count = 0;
    uint32_t gapMs = 0;
  };
  struct Transfer {
    bool upload = false;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t done = 0;        // bytes written or read back so far
    uint8_t lastCounter = 0;  // counter of the last accepted block
    uint32_t blocks = 0;      // blocks accepted
    uint32_t lastOffset = 0;  // upload: offset and length of the last block sent
    uint32_t lastLength = 0;
  };
  struct RoutineState {
    bool started = false;
    uint8_t status = 0;
  };
  // One element of a dynamically defined DID: bytes of another DID (offset 0-based) or
  // of memory.
  struct DynamicSource {
    bool memory = false;
    uint16_t did = 0;
    uint32_t offset = 0;  // DID: first byte; memory: address
    uint32_t size = 0;
  };
  using Bytes = std::vector<uint8_t>;

  void ExpireS3(uint64_t nowMs);
  void EnterSession(Session s);
  bool Unlocked() const { return unlockedLevel_ != 0; }
  bool InSessions(uint8_t sessions) const;
  bool SecurityMet(const AccessRule& rule) const;
  uint32_t NewSeed();
  std::optional<Bytes> DidValue(uint16_t did) const;
  std::optional<Bytes> ScalingRecord(uint16_t did) const;
  size_t DynamicLength(uint16_t did) const;  // 0 when not defined
  Bytes MaxBlockLengthAnswer(uint8_t sid) const;

  // Each returns the final answer: positive, or 7F sid nrc.
  Bytes Dispatch(const Bytes& req, uint64_t nowMs);
  Bytes SessionControl(const Bytes& req);
  Bytes EcuReset(const Bytes& req);
  Bytes TesterPresent(const Bytes& req);
  Bytes CommunicationControl(const Bytes& req);
  Bytes ControlDtcSetting(const Bytes& req);
  Bytes SecurityAccess(const Bytes& req, uint64_t nowMs);
  Bytes ReadDataByIdentifier(const Bytes& req);
  Bytes ReadScalingDataByIdentifier(const Bytes& req);
  Bytes ReadDataByPeriodicIdentifier(const Bytes& req);
  Bytes DynamicallyDefineDataIdentifier(const Bytes& req);
  Bytes AccessTimingParameter(const Bytes& req);
  Bytes SecuredDataTransmission(const Bytes& req);
  Bytes LinkControl(const Bytes& req);
  Bytes WriteDataByIdentifier(const Bytes& req);
  Bytes IoControl(const Bytes& req);
  Bytes ReadMemoryByAddress(const Bytes& req);
  Bytes WriteMemoryByAddress(const Bytes& req);
  Bytes ReadDtcInformation(const Bytes& req);
  Bytes ClearDtcs(const Bytes& req);
  Bytes RoutineControl(const Bytes& req);
  Bytes EraseRoutine(const Bytes& req);
  Bytes CheckRoutine(const Bytes& req);
  Bytes RequestTransfer(const Bytes& req, bool upload);
  Bytes TransferData(const Bytes& req);
  Bytes TransferExit(const Bytes& req);

  bool receiving_ = false;  // a segmented request is arriving (RequestStarted)
  uint64_t receptionStartMs_ = 0;
  const UdsServerConfig config_;
  mutable std::mutex mutex_;

  Session session_ = Session::Default;
  uint64_t lastActivityMs_ = 0;
  uint32_t workMs_ = 0;  // processing time of the request being handled
  // Active timing parameters: the configured ones after every session change.
  uint16_t p2Ms_ = 0;
  uint16_t p2Star10Ms_ = 0;

  std::mt19937 rng_;
  uint8_t unlockedLevel_ = 0;
  uint8_t seedLevel_ = 0;  // level of the seed handed out and not yet answered, 0 = none
  uint32_t seed_ = 0;
  uint32_t failedKeys_ = 0;
  uint64_t lockedUntilMs_ = 0;  // seed requests are refused before this time

  uint32_t resetCount_ = 0;
  uint8_t lastResetType_ = 0;
  uint8_t commControl_ = 0x00;
  bool dtcSettingOn_ = true;
  std::map<uint8_t, uint32_t> requestCounts_;

  std::map<uint16_t, Did> dids_;
  std::map<uint16_t, DidRules> didRules_;  // DIDs defined by the configuration
  std::optional<uint8_t> ioOverride_;  // output value under tester control
  std::vector<DtcRecord> dtcs_;
  std::map<uint16_t, std::vector<DynamicSource>> dynamicDids_;
  std::map<uint8_t, uint8_t> periodic_;  // periodic identifier -> transmission mode

  std::optional<uint32_t> linkVerified_;  // bit rate of a verified, not yet made transition
  std::optional<uint32_t> linkBaudrate_;

  MemoryModel memory_;
  std::optional<Transfer> transfer_;
  std::vector<Download> downloads_;
  RoutineState erase_;
  RoutineState check_;

  std::optional<PendingFault> pendingAll_;
  std::map<uint8_t, PendingFault> pendingBySid_;
  struct StrayFault {
    std::vector<uint8_t> bytes;
    uint32_t gapMs = 0;
  };
  std::map<uint8_t, StrayFault> strayBySid_;
  uint32_t delayAll_ = 0;
  std::map<uint8_t, uint32_t> delayBySid_;
  std::map<uint8_t, uint8_t> forcedNrc_;
  std::map<uint8_t, uint32_t> forcedNrcLeft_;  // refusals left of a counted forced NRC
  std::set<uint8_t> silent_;
  std::map<std::pair<uint32_t, BlockFault>, uint32_t> blockFaults_;
  std::map<uint32_t, uint8_t> blockNrc_;  // address -> NRC of its NegativeResponse fault
  bool exitReturnsCrc_ = false;
  bool exitWrongCrc_ = false;
  // True (and one firing used up) when the fault is set for the block at address.
  bool TakeBlockFault(uint32_t address, BlockFault fault);
};

}  // namespace ecusim
