/*
 * Holds one request together with its expected answer and a per-byte mask, compares received
 * answers against it, and copies answers out. MatchResponse checks an answer against the expected
 * bytes wherever the mask is nonzero. CopyResponseFromStartByte copies the tail of an answer into
 * a caller's buffer. TTesterPresentModule keeps the tester-present settings under
 * FTesterPresentLock and derives a TSingleCMD from the request bytes, either into singleStep
 * through SyncData or into a snapshot built outside the lock.
 */
#include "uds/SingleCMD.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "uds/UdsResultCodes.h"

namespace {

// Copies ALength bytes into ATarget; empty for ALength <= 0, false (and empty)
// when a positive length comes without a buffer.
bool AssignBytes(std::vector<uint8_t>& ATarget, const uint8_t* AData, int32_t ALength) {
  // Cleared first, so a false return also leaves the target empty.
  ATarget.clear();
  if (ALength <= 0) return true;
  if (AData == nullptr) return false;
  ATarget.assign(AData, AData + ALength);
  return true;
}

void AppendLowerHex(std::string& AOut, uint8_t AValue) {
  static constexpr char kDigits[] = "0123456789abcdef";
  AOut.push_back(kDigits[AValue >> 4]);
  // For example, 0x3E gives "3e ", three characters per byte, which matches the size*3
  // reservations below.
  AOut.push_back(kDigits[AValue & 0x0F]);
  AOut.push_back(' ');
}

}  // namespace

void TSingleCMD::IniData() {
  FSendDatas.clear();
  FExpectedDatas.clear();
  FExpectedDatasMask.clear();
  FReqDataIsReady = false;
  FResDataIsReady = false;
  FHasResponse = false;
}

bool TSingleCMD::UpdateRequestData(const uint8_t* AData, int32_t ALength) {
  return AssignBytes(FSendDatas, AData, ALength);
}

bool TSingleCMD::UpdateResponseData(const uint8_t* AExpected, int32_t AExpectedLength,
                                    const uint8_t* AMask, int32_t AMaskLength, bool AHasResponse) {
  FHasResponse = AHasResponse;
  const bool expectedOk = AssignBytes(FExpectedDatas, AExpected, AExpectedLength);
  bool maskOk = AssignBytes(FExpectedDatasMask, AMask, AMaskLength);
  // A mask must be as long as the expected bytes. Otherwise it is dropped, every byte is compared,
  // and false is returned.
  if (!FExpectedDatasMask.empty() && FExpectedDatasMask.size() != FExpectedDatas.size()) {
    FExpectedDatasMask.clear();
    maskOk = false;
  }
  return expectedOk && maskOk;
}

bool TSingleCMD::UpdateData(const uint8_t* ASendDatas, int32_t ASendDatasDLC,
                            const uint8_t* AExpectedDatas, int32_t AExpectedDatasDLC,
                            const uint8_t* AExpectedDatasMask, int32_t AExpectedDatasDLCMask,
                            bool AHasResponse) {
  // Both halves are always updated, even when the request half fails.
  const bool reqOk = UpdateRequestData(ASendDatas, ASendDatasDLC);
  const bool resOk = UpdateResponseData(AExpectedDatas, AExpectedDatasDLC, AExpectedDatasMask,
                                        AExpectedDatasDLCMask, AHasResponse);
  return reqOk && resOk;
}

std::string TSingleCMD::GetReqDataString() const {
  std::string out;
  out.reserve(FSendDatas.size() * 3);
  for (uint8_t b : FSendDatas) AppendLowerHex(out, b);
  return out;
}

std::string TSingleCMD::GetResDataString() const {
  std::string out;
  out.reserve(FExpectedDatas.size() * 3);
  for (size_t i = 0; i < FExpectedDatas.size(); ++i) {
    // A mask byte of 0 marks a position that is not compared, shown as "xx". Positions past a
    // shorter mask print the expected value.
    if (i < FExpectedDatasMask.size() && FExpectedDatasMask[i] == 0) {
      out += "xx ";
    } else {
      AppendLowerHex(out, FExpectedDatas[i]);
    }
  }
  return out;
}

void TSingleCMD::FreeData() {
  FSendDatas.clear();
  FExpectedDatas.clear();
  FExpectedDatasMask.clear();
}

int32_t MatchResponse(const TSingleCMD& ACmd, const uint8_t* AResp, uint32_t ALen) {
  if (AResp == nullptr) ALen = 0;
  const std::vector<uint8_t>& expected = ACmd.FExpectedDatas;
  const std::vector<uint8_t>& mask = ACmd.FExpectedDatasMask;
  // Extra trailing answer bytes are allowed, since only the expected prefix is compared. For
  // example, expected 50 03 with mask 01 00 accepts 50 01 and also 50 01 00 32.
  if (ALen < expected.size()) return uds_response_too_short;
  for (size_t i = 0; i < expected.size(); ++i) {
    // A position the mask does not cover (a mask shorter than the expected
    // bytes) is compared: a malformed record fails strict, never lenient.
    const bool compare = i >= mask.size() || mask[i] != 0;
    if (compare && AResp[i] != expected[i]) return uds_response_mismatch;
  }
  return 0;
}

int32_t CopyResponseFromStartByte(const uint8_t* AResp, uint32_t ALen, int32_t AReturnStartByte,
                                  uint8_t* AReturnArray, int32_t* AReturnArraySize) {
  // Without a size pointer nothing is copied and 0 is returned.
  if (AReturnArraySize == nullptr) return 0;
  int64_t n = 0;
  if (AResp != nullptr && AReturnArray != nullptr && AReturnStartByte >= 0) {
    // For example, with ALen 10 and start 2, room 4 copies 4 bytes and room 100 copies 8. A start
    // of 12 gives a negative count, which is raised to 0.
    n = std::min<int64_t>(static_cast<int64_t>(ALen) - AReturnStartByte, *AReturnArraySize);
    n = std::max<int64_t>(n, 0);
  }
  if (n > 0) std::memcpy(AReturnArray, AResp + AReturnStartByte, static_cast<size_t>(n));
  *AReturnArraySize = static_cast<int32_t>(n);
  return static_cast<int32_t>(n);
}

TTesterPresentModule::TTesterPresentModule() {
  IniData();
}

TTesterPresentModule::~TTesterPresentModule() = default;

void TTesterPresentModule::IniData() {
  std::lock_guard<std::mutex> lock(FTesterPresentLock);
  FReqData.clear();
  FIsValid = false;
  singleStep = std::make_unique<TSingleCMD>();
}

bool TTesterPresentModule::UpdateData(int32_t AIsFunctional, const uint8_t* AReqData,
                                      int32_t ACount, int32_t AIntervalMs) {
  std::vector<uint8_t> req;
  // Bytes are copied before the lock is taken. A positive count without data rejects the update
  // and keeps the old settings.
  if (!AssignBytes(req, AReqData, ACount)) return false;
  std::lock_guard<std::mutex> lock(FTesterPresentLock);
  FReqData = std::move(req);
  FIsFunctional = AIsFunctional;
  FIntervalMs = AIntervalMs;
  return true;
}

void TTesterPresentModule::BuildSingleStep(const std::vector<uint8_t>& AReqData, TSingleCMD& ACmd) {
  ACmd.IniData();
  ACmd.FSendDatas = AReqData;
  if (AReqData.size() >= 2) {
    // The positive response SID is the request SID plus 0x40, with the sub-function echoed. Bit
    // 0x80 of the sub-function suppresses the positive answer, so 3E 80 expects 7E 80 but waits
    // for no answer.
    ACmd.FExpectedDatas = {static_cast<uint8_t>(AReqData[0] + 0x40), AReqData[1]};
    ACmd.FHasResponse = (AReqData[1] & 0x80) == 0;
  } else if (AReqData.size() == 1) {
    // A request without sub-function has only the positive response SID to expect.
    ACmd.FExpectedDatas = {static_cast<uint8_t>(AReqData[0] + 0x40)};
    ACmd.FHasResponse = true;
  }
  ACmd.FReqDataIsReady = !AReqData.empty();
  ACmd.FResDataIsReady = !ACmd.FExpectedDatas.empty();
}

void TTesterPresentModule::SyncData() {
  std::lock_guard<std::mutex> lock(FTesterPresentLock);
  // FreeData may have released singleStep, so it is recreated here before it is rebuilt.
  if (!singleStep) singleStep = std::make_unique<TSingleCMD>();
  BuildSingleStep(FReqData, *singleStep);
}

void TTesterPresentModule::SetStart(bool AValue) {
  std::lock_guard<std::mutex> lock(FTesterPresentLock);
  FIsValid = AValue;
}

bool TTesterPresentModule::ReadStart() const {
  std::lock_guard<std::mutex> lock(FTesterPresentLock);
  return FIsValid;
}

void TTesterPresentModule::FreeData() {
  std::lock_guard<std::mutex> lock(FTesterPresentLock);
  FReqData.clear();
  singleStep.reset();
}

TSingleCMD TTesterPresentModule::GetSingleStep() const {
  std::lock_guard<std::mutex> lock(FTesterPresentLock);
  // Returns a copy, so the caller can use it without the lock; when singleStep was freed the
  // caller gets an empty command.
  return singleStep ? *singleStep : TSingleCMD{};
}

TTesterPresentSnapshot TTesterPresentModule::Snapshot() const {
  TTesterPresentSnapshot snap;
  {
    std::lock_guard<std::mutex> lock(FTesterPresentLock);
    snap.FIsValid = FIsValid;
    snap.FIsFunctional = FIsFunctional;
    snap.FReqData = FReqData;
    snap.FIntervalMs = FIntervalMs;
  }
  // Built from the copied bytes after the lock is released, so the command always matches the
  // settings in the same snapshot.
  BuildSingleStep(snap.FReqData, snap.FSingleStep);
  return snap;
}
