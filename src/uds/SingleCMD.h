// Request records of the UDS clients: one request with the response it expects
// (TSingleCMD), the periodic tester-present record (TTesterPresentModule), and
// the response matching and copying every client shares.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One request and its expected response. Used by one thread at a time: built on
// the caller's thread, then handed to one request for its duration.
class TSingleCMD {
 public:
  // The complete request, service identifier first.
  std::vector<uint8_t> FSendDatas;
  bool FReqDataIsReady = false;
  // Leading bytes the response must start with.
  std::vector<uint8_t> FExpectedDatas;
  // Empty (compare every expected byte) or one byte per expected byte:
  // non-zero compares that position, zero accepts any value there.
  std::vector<uint8_t> FExpectedDatasMask;
  bool FResDataIsReady = false;
  // False: the request is sent without waiting for a response.
  bool FHasResponse = false;

  // Empties the arrays and clears the flags.
  void IniData();

  // Request := copy of ALength bytes (empty when ALength <= 0). False, with the
  // request left empty, for a null buffer with a positive length.
  bool UpdateRequestData(const uint8_t* AData, int32_t ALength);

  // Expected bytes and mask := copies (each empty when its length is <= 0),
  // FHasResponse := AHasResponse. A mask must be empty or as long as the
  // expected bytes; otherwise, or for a null buffer with a positive length, the
  // result is false and the mask is left empty so every expected byte is compared.
  bool UpdateResponseData(const uint8_t* AExpected, int32_t AExpectedLength, const uint8_t* AMask,
                          int32_t AMaskLength, bool AHasResponse);

  // Both of the above; true only when both succeed.
  bool UpdateData(const uint8_t* ASendDatas, int32_t ASendDatasDLC, const uint8_t* AExpectedDatas,
                  int32_t AExpectedDatasDLC, const uint8_t* AExpectedDatasMask,
                  int32_t AExpectedDatasDLCMask, bool AHasResponse);

  // Request bytes as lower-case hex pairs, each followed by one blank: "10 03 ".
  std::string GetReqDataString() const;
  // Expected bytes the same way; positions the mask does not compare read "xx ".
  std::string GetResDataString() const;

  // Empties the arrays.
  void FreeData();
};

// Checks a response against the expected bytes of ACmd: 0 when it matches,
// uds_response_too_short when it is shorter than the expected bytes, and
// uds_response_mismatch when a compared byte differs. Bytes beyond the expected
// ones are not compared, so a record without expected bytes accepts any
// response. A null AResp counts as an empty response.
int32_t MatchResponse(const TSingleCMD& ACmd, const uint8_t* AResp, uint32_t ALen);

// Copies the response from byte AReturnStartByte on into AReturnArray, at most
// the capacity given in *AReturnArraySize, and stores the count copied there:
// n = min(ALen - AReturnStartByte, capacity), never below 0. Nothing happens
// when AReturnArraySize is null; a null AReturnArray, a negative capacity or a
// negative start byte copy nothing. Returns n.
int32_t CopyResponseFromStartByte(const uint8_t* AResp, uint32_t ALen, int32_t AReturnStartByte,
                                  uint8_t* AReturnArray, int32_t* AReturnArraySize);

// Consistent copy of a tester-present module's settings, taken under its lock,
// with the request record built from exactly these request bytes.
struct TTesterPresentSnapshot {
  bool FIsValid = false;
  int32_t FIsFunctional = 0;
  std::vector<uint8_t> FReqData;
  int32_t FIntervalMs = 0;
  TSingleCMD FSingleStep;
};

// Periodic tester present of a client. Written by the UI thread (start, stop,
// update) and read by the client's periodic sender; every access takes the lock.
class TTesterPresentModule {
 public:
  TTesterPresentModule();
  ~TTesterPresentModule();
  TTesterPresentModule(const TTesterPresentModule&) = delete;
  TTesterPresentModule& operator=(const TTesterPresentModule&) = delete;

  // Empty request, switched off, fresh request record.
  void IniData();

  // Stores addressing (0 physical, 1 functional), a copy of the request bytes
  // and the period. False, with nothing changed, for a null buffer with a
  // positive count.
  bool UpdateData(int32_t AIsFunctional, const uint8_t* AReqData, int32_t ACount,
                  int32_t AIntervalMs);

  // Rebuilds the request record from the request bytes: expected response is the
  // first byte + 0x40 and the second byte; a response is awaited only when bit 7
  // of the second byte (suppress positive response) is clear.
  void SyncData();

  void SetStart(bool AValue);
  bool ReadStart() const;

  // Empties the request and releases the request record.
  void FreeData();

  // Copy of the request record as the last SyncData left it (an empty record
  // after FreeData).
  TSingleCMD GetSingleStep() const;

  // Everything the periodic sender needs, read in one step.
  TTesterPresentSnapshot Snapshot() const;

  // The request record SyncData builds from AReqData.
  static void BuildSingleStep(const std::vector<uint8_t>& AReqData, TSingleCMD& ACmd);

 private:
  mutable std::mutex FTesterPresentLock;
  bool FIsValid = false;
  int32_t FIsFunctional = 0;
  std::vector<uint8_t> FReqData;
  int32_t FIntervalMs = 0;
  std::unique_ptr<TSingleCMD> singleStep;
};
