// The flash download sequence of a download step: prepare, erase, and per block
// request download, transfer, transfer exit and the optional checksum routine;
// and the registration of a flow's steps as executor commands.
#include <algorithm>

#include "flows/UDSAppLayer.h"
#include "host/HostServices.h"
#include "security/SeedKeyLibrary.h"
#include "uds/UdsService.h"

namespace {

// Result code stored with ENUM_FAILED when the step has no block list or the list's cursor yields
// no current block.
constexpr int32_t kNoBlock = 166;  // block list or block missing
// Result code paired with ENUM_SUCCESS when RequestDownloadExit passes over a block whose FValid
// is false. The step still succeeds, but the code tells this case apart from a real exit, which
// stores the service's own result.
constexpr int32_t kSkippedExit = 5;  // transfer exit of a block that is not downloaded

// Low ACount (low 4 bits) bytes of AValue, most significant first.
void PutBE(std::vector<uint8_t>& AOut, uint64_t AValue, int32_t ACount) {
  // Only the low nibble counts, the same nibble FormatByte packs. For example, ACount 4 with
  // AValue 0x12345678 gives 12 34 56 78, and ACount 0x13 gives the three bytes 34 56 78.
  const int32_t n = ACount & 0x0F;
  for (int32_t i = n - 1; i >= 0; --i) {
    // A position of 8 or more would shift the 64-bit value by 64 or more bits, which is undefined.
    // Those leading bytes are written as zero, so a count of 10 gives two zero bytes followed by
    // the eight value bytes.
    AOut.push_back(i >= 8 ? 0 : static_cast<uint8_t>(AValue >> (8 * i)));
  }
}

// The high nibble is the byte count of the size and the low nibble the byte count of the address.
// The defaults 4 and 4 give 0x44, and each width is masked so it cannot spill into the other
// nibble.
uint8_t FormatByte(const TDownloadCMD& ACmd) {
  return static_cast<uint8_t>(((ACmd.FLengthOfMemorySize & 0x0F) << 4) |
                              (ACmd.FLengthOfMemoryAddress & 0x0F));
}

// The block's checksum bytes in sending order: stored order (least significant
// first) for Intel, reversed for Motorola.
std::vector<uint8_t> ChecksumInOrder(const std::vector<uint8_t>& AStored, TBYTEORDER AOrder) {
  // The stored checksum is least significant first. Motorola order reverses it, so a stored 34 12
  // is sent as 12 34, while Intel sends it unchanged.
  std::vector<uint8_t> out = AStored;
  if (AOrder == T_Motorola) std::reverse(out.begin(), out.end());
  return out;
}

// The lengths are compared first, so std::equal only runs when AData holds exactly as many bytes
// as AExpected and never reads past ALength.
bool SameBytes(const uint8_t* AData, int32_t ALength, const std::vector<uint8_t>& AExpected) {
  return ALength == static_cast<int32_t>(AExpected.size()) &&
         std::equal(AExpected.begin(), AExpected.end(), AData);
}

}  // namespace

// Exposed for tests: the erase option record and the download request parameters.
std::vector<uint8_t> BuildEraseOptionRecord(const TDownloadCMD& ACmd, uint32_t AAddress,
                                            uint64_t ALength) {
  // The format byte is prepended only when FEnableParaLength is set. With the defaults, address
  // 0x8000 and length 0x100 give 44 00 00 80 00 00 00 01 00; without the flag the leading 44 is
  // dropped.
  std::vector<uint8_t> out;
  if (ACmd.FEnableParaLength) out.push_back(FormatByte(ACmd));
  PutBE(out, AAddress, ACmd.FLengthOfMemoryAddress);
  PutBE(out, ALength, ACmd.FLengthOfMemorySize);
  return out;
}

std::vector<uint8_t> BuildRequestDownloadPara(const TDownloadCMD& ACmd, uint32_t AAddress,
                                              uint64_t ALength) {
  // Unlike the erase record, the data format ID and the format byte are always present. With ID 0
  // and the default widths this gives 00 44 followed by 4 address and 4 size bytes, 10 bytes in
  // all.
  std::vector<uint8_t> out{ACmd.FRequstDataFormatID, FormatByte(ACmd)};
  PutBE(out, AAddress, ACmd.FLengthOfMemoryAddress);
  PutBE(out, ALength, ACmd.FLengthOfMemorySize);
  return out;
}

std::vector<uint8_t> BuildChecksumOptionRecord(const TDownloadCMD& ACmd) {
  std::vector<uint8_t> out;
  // The fixed leading byte 0x44 is added only when FEnableParaLength_Chk is set.
  if (ACmd.FEnableParaLength_Chk) out.push_back(0x44);
  // FBlockCheckSumValue is copied from the block by RequestDownloadExit. The checksum routine of a
  // block must therefore run after that block's transfer exit, or it sends the previous block's
  // checksum.
  const std::vector<uint8_t> sum = ChecksumInOrder(ACmd.FBlockCheckSumValue, ACmd.FByteOrderOfChecksum);
  // FEnableBlockChecksum 2 repeats the checksum three times and every other value sends it once. A
  // 2-byte checksum thus gives 6 bytes, or 7 with the prefix.
  const int copies = ACmd.FEnableBlockChecksum == 2 ? 3 : 1;
  for (int i = 0; i < copies; ++i) out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

// There are three outcomes. No current block gives nullptr, ENUM_FAILED and kNoBlock; a block with
// FValid false gives nullptr, ENUM_SUCCESS and code 0, so the command is skipped; otherwise the
// block itself is returned. The cursor is never moved here.
const THexDataBlock* TUDSAppLayer::BlockToSend(TDownloadCMD& ACmd, ENUM_RESULT& AOutcome) {
  const THexDataBlock* b = ACmd.FHexFileBlockList->CurrentProcDataBuffer();
  if (b == nullptr) {
    FResultCode.store(kNoBlock);
    AOutcome = ENUM_FAILED;
    return nullptr;
  }
  if (!b->FValid) {
    FResultCode.store(0);
    AOutcome = ENUM_SUCCESS;
    return nullptr;
  }
  return b;
}

void TUDSAppLayer::PrepareDownloadDataFile(int32_t AAddressType, TUDSStepModule* AStep,
                                           TServiceCom* AService) {
  (void)AAddressType, (void)AService;
  // AAddressType and AService are unused because no request is sent; only the block list is
  // touched.
  THexDataBlockList* list = AStep->FDownloadDataPara.FHexFileBlockList.get();
  if (list == nullptr) {
    Finish(AStep, ENUM_FAILED, kNoBlock);
    return;
  }
  // This command is registered first for every download step, so the preparation comes before any
  // erase, request or exit that reads the list's current block.
  list->PrepareForDownload();
  Finish(AStep, ENUM_SUCCESS, 0);
}

void TUDSAppLayer::ReqEraseBlock(int32_t AAddressType, TUDSStepModule* AStep,
                                 TServiceCom* AService) {
  TDownloadCMD& d = AStep->FDownloadDataPara;
  THexDataBlockList* list = d.FHexFileBlockList.get();
  if (list == nullptr) {
    Finish(AStep, ENUM_FAILED, kNoBlock);
    return;
  }
  uint32_t address = 0;
  uint64_t length = 0;
  // FEnableEraseBlock 1 erases the whole list once, from StartAddress over dataLength. Any other
  // value erases the current block, and registration only adds this command per block for value 2.
  if (d.FEnableEraseBlock == 1) {
    address = list->StartAddress();
    length = list->dataLength();
  } else {
    const THexDataBlock* b = list->CurrentProcDataBuffer();
    if (b == nullptr) {
      Finish(AStep, ENUM_FAILED, kNoBlock);
      return;
    }
    // A block with FValid false is not erased, and the step counts as passed.
    if (!b->FValid) {
      Finish(AStep, ENUM_SUCCESS, 0);
      return;
    }
    // The mapped address is used, so the address maps applied by SyncConfig reach the erase
    // request.
    address = b->GetMappedAddress();
    length = b->GetLength();
  }
  // Both byte vectors are built before the worker starts and are captured by value, together with
  // the routine ID. The worker therefore does not read the step's settings while they may change.
  const std::vector<uint8_t> expected = FlowHexBytes(d.FExpectedResponseString);
  const std::vector<uint8_t> option = BuildEraseOptionRecord(d, address, length);
  // The step passes only when the service returns 0 and the whole response equals the expected
  // bytes. FResultCode keeps the service's result even when only the comparison fails.
  StartWorker(AStep, [this, AAddressType, AService, option, expected, routine = d.FEraseRoutineID] {
    const int32_t r = IntUDSServiceModule.load()->UDS_RoutineControl(
        AAddressType, 0x01, routine, option.data(), static_cast<int32_t>(option.size()),
        responseArray.data(), &responseLength, true, AService);
    FResultCode.store(r);
    return r == 0 && SameBytes(responseArray.data(), responseLength, expected) ? ENUM_SUCCESS
                                                                               : ENUM_FAILED;
  });
}

void TUDSAppLayer::RequestDownloadData(int32_t AAddressType, TUDSStepModule* AStep,
                                       TServiceCom* AService) {
  (void)AAddressType;
  // Only the list is checked here. The block is chosen inside the worker, at run time, via
  // BlockToSend.
  if (AStep->FDownloadDataPara.FHexFileBlockList == nullptr) {
    Finish(AStep, ENUM_FAILED, kNoBlock);
    return;
  }
  StartWorker(AStep, [this, AStep, AService] {
    TDownloadCMD& d = AStep->FDownloadDataPara;
    // The ENUM_IDLE value is always overwritten by BlockToSend whenever it returns nullptr, so the
    // worker never returns it.
    ENUM_RESULT skip = ENUM_IDLE;
    const THexDataBlock* b = BlockToSend(d, skip);
    if (b == nullptr) return skip;
    // The address and length come from the block under the cursor, so each registered ReqDownload
    // sends whichever block the cursor holds, not the one in its name.
    const std::vector<uint8_t> para =
        BuildRequestDownloadPara(d, b->GetMappedAddress(), b->GetLength());
    const int32_t r = IntUDSServiceModule.load()->UDS_RequestDownload(
        0, para.data(), static_cast<int32_t>(para.size()), responseArray.data(), &responseLength,
        true, d.FUserDefMaxNumOfBlockLength, d.FUserDefMaxNumOfBlockLengthValue, AService);
    FResultCode.store(r);
    return r == 0 ? ENUM_SUCCESS : ENUM_FAILED;
  });
}

void TUDSAppLayer::DownloadData(int32_t AAddressType, TUDSStepModule* AStep,
                                TServiceCom* AService) {
  (void)AAddressType;
  if (AStep->FDownloadDataPara.FHexFileBlockList == nullptr) {
    Finish(AStep, ENUM_FAILED, kNoBlock);
    return;
  }
  StartWorker(AStep, [this, AStep, AService] {
    ENUM_RESULT skip = ENUM_IDLE;
    const THexDataBlock* b = BlockToSend(AStep->FDownloadDataPara, skip);
    if (b == nullptr) return skip;
    // The whole block goes to the service in one call, with its length narrowed to int32_t.
    const int32_t r = IntUDSServiceModule.load()->Raw_TransferData(
        b->GetHexPointer(), static_cast<int32_t>(b->GetLength()), 0, AService);
    FResultCode.store(r);
    // A transfer cut short by a stop request has not written the block.
    if (r == 0 && FApplyTerminalTest.load()) {
      Message(
          AStep->FStepName + ": " + vLang.GetLang("transfer stopped before the end of the block"),
          LVL_WARNING);
      return ENUM_FAILED;
    }
    return r == 0 ? ENUM_SUCCESS : ENUM_FAILED;
  });
}

void TUDSAppLayer::RequestDownloadExit(int32_t AAddressType, TUDSStepModule* AStep,
                                       TServiceCom* AService) {
  TDownloadCMD& d = AStep->FDownloadDataPara;
  THexDataBlockList* list = d.FHexFileBlockList.get();
  // The cursor block is looked up before the worker starts. The checksum and request are fixed
  // from that block, and the same list pointer is captured for advancing.
  const THexDataBlock* b = list != nullptr ? list->CurrentProcDataBuffer() : nullptr;
  if (b == nullptr) {
    Finish(AStep, ENUM_FAILED, kNoBlock);
    return;
  }
  if (!b->FValid) {
    // The transfer exit is the command that moves the cursor to the next block. A skipped block
    // must advance here too, or every later block command would keep seeing it.
    list->AddProcIndex();
    Finish(AStep, ENUM_SUCCESS, kSkippedExit);
    return;
  }
  // The checksum is kept for a following ReqBlockChecksum of this block.
  d.FBlockCheckSumValue = b->FCheckSum;
  const std::vector<uint8_t> sum = ChecksumInOrder(b->FCheckSum, d.FByteOrderOfChecksum);
  // Values outside 0 to 3 fall back to no check; for example, 7 becomes EXIT_NO_CHECK.
  const int32_t type =
      (d.FTransferBlockCheckType < 0 || d.FTransferBlockCheckType >= 4) ? 0 : d.FTransferBlockCheckType;
  std::vector<uint8_t> request;
  // Only check-in-ECU sends the checksum as request data. No check and check-on-PC send an empty
  // request.
  if (type == EXIT_CHECK_IN_ECU) request = sum;
  if (type == EXIT_USER_DEFINE) {
    // The text is parsed as hex bytes, and if no bytes result, the single byte 0x37 is sent
    // instead.
    request = FlowHexBytes(d.FUserDefinedTransferExit);
    if (request.empty()) request = {0x37};
  }
  StartWorker(AStep, [this, AAddressType, AService, list, type, request, sum] {
    IUDS_Service* c = IntUDSServiceModule.load();
    const int32_t r =
        type == EXIT_USER_DEFINE
            ? c->UDS_RequestTransferExit_Verbose(AAddressType, request.data(),
                                                 static_cast<int32_t>(request.size()),
                                                 responseArray.data(), &responseLength, true, AService)
            : c->UDS_RequestTransferExit(AAddressType, request.data(),
                                         static_cast<int32_t>(request.size()), responseArray.data(),
                                         &responseLength, true, AService);
    FResultCode.store(r);
    if (r != 0) return ENUM_FAILED;
    // For check-on-PC the response must equal the checksum in sending order. A mismatch fails the
    // step even though the service returned 0.
    if (type == EXIT_CHECK_ON_PC && !SameBytes(responseArray.data(), responseLength, sum)) {
      return ENUM_FAILED;
    }
    // The cursor advances only after a good exit, so a failed exit leaves the same block current.
    list->AddProcIndex();
    return ENUM_SUCCESS;
  });
}

void TUDSAppLayer::ReqBlockChecksum(int32_t AAddressType, TUDSStepModule* AStep,
                                    TServiceCom* AService) {
  const TDownloadCMD& d = AStep->FDownloadDataPara;
  if (d.FHexFileBlockList == nullptr) {
    Finish(AStep, ENUM_FAILED, kNoBlock);
    return;
  }
  const std::vector<uint8_t> option = BuildChecksumOptionRecord(d);
  const std::vector<uint8_t> expected = FlowHexBytes(d.FExpectedChecksumResponseString);
  Message("DataIndex:" + std::to_string(option.size()), LVL_INFO);
  StartWorker(AStep, [this, AAddressType, AService, option, expected, id = d.FBlockCheckSumID] {
    const int32_t r = IntUDSServiceModule.load()->UDS_RoutineControl(
        AAddressType, 0x01, id, option.data(), static_cast<int32_t>(option.size()),
        responseArray.data(), &responseLength, true, AService);
    FResultCode.store(r);
    return r == 0 && SameBytes(responseArray.data(), responseLength, expected) ? ENUM_SUCCESS
                                                                               : ENUM_FAILED;
  });
}

// ---- Registration ----

void RegisterDownloadCommands(TUDSAppLayer& AExecutor, TUDSStepModule* AStep,
                              const TExtractFunction& AExtract, const std::string& APrepare) {
  // The block count and erase and checksum modes are read at registration time. Commands
  // registered here do not follow later changes to the step's settings.
  const TDownloadCMD& d = AStep->FDownloadDataPara;
  const std::string& s = AStep->FStepName;
  AExecutor.RegisterUDSCommand(s + APrepare, AStep, &TUDSAppLayer::PrepareDownloadDataFile,
                               AExtract, 0);
  if (d.FEnableEraseBlock == 1) {
    AExecutor.RegisterUDSCommand(s + ":ReqEraseBlocks", AStep, &TUDSAppLayer::ReqEraseBlock,
                                 AExtract, 0);
  }
  // The per-block commands carry the block index only in their display names. At run time each one
  // acts on the list's cursor, which moves only in RequestDownloadExit, so these commands must run
  // in the registered order.
  const size_t n = d.FHexFileBlockList ? d.FHexFileBlockList->Count() : 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string b = s + ":[Block" + std::to_string(i) + "]";
    if (d.FEnableEraseBlock == 2) {
      AExecutor.RegisterUDSCommand(b + "ReqEraseBlock", AStep, &TUDSAppLayer::ReqEraseBlock,
                                   AExtract, 0);
    }
    AExecutor.RegisterUDSCommand(b + "ReqDownload", AStep, &TUDSAppLayer::RequestDownloadData,
                                 AExtract, 1);
    AExecutor.RegisterUDSCommand(b + "TransferData", AStep, &TUDSAppLayer::DownloadData, AExtract,
                                 1);
    AExecutor.RegisterUDSCommand(b + "TransferExit", AStep, &TUDSAppLayer::RequestDownloadExit,
                                 AExtract, i + 1 == n ? 0 : 1);
    // Any positive mode registers the checksum routine; mode 2 triples the checksum in the option
    // record.
    if (d.FEnableBlockChecksum > 0) {
      AExecutor.RegisterUDSCommand(b + "CheckSum", AStep, &TUDSAppLayer::ReqBlockChecksum,
                                   AExtract, 0);
    }
  }
}

bool RegisterFlowCommands(TUDSAppLayer& AExecutor, TAutoUDSFlow& AFlow,
                          const TExtractFunction& AExtract) {
  // If the list cannot be cleared, nothing is registered and the call fails.
  if (!AExecutor.ClearUDSList()) return false;
  AExecutor.SetCyclic(AFlow.FEnableCyclicRun, AFlow.FTargetCyclicCounter);
  bool complete = true;
  for (auto& owned : AFlow.FUDSSubSteps) {
    TUDSStepModule* step = owned.get();
    // The execution state is reset for every step, disabled ones included, before the enabled
    // check skips them.
    step->ResetExeState();
    if (!step->FEnabled) continue;
    switch (step->FExecuteCMDType) {
      case ENUM_CMD_SINGLE:
        AExecutor.RegisterUDSCommand("", step, &TUDSAppLayer::ExecuteSingleCommand, AExtract, 0);
        break;
      case ENUM_CMD_SEED_AND_KEY:
        if (step->FUICmdType == ENUM_CMD_SELECT_FROM_CONFIG) {
          // A step taken from the configuration uses the module's key library;
          // its fixed seed data and key come from the configured services.
          std::string dll;
          int32_t type = 0;
          int32_t function = 0;
          // When GetGenKeyDllPath fails, the step keeps whatever library, type and function it
          // already had.
          if (GetGenKeyDllPath(step->FModuleIndex, dll, type, function)) {
            step->FSeedKeyPara.FSeedAndKeyDllName = dll;
            step->FSeedKeyPara.FSeedAndKeyType = type;
            step->FSeedKeyPara.FSeedAndKeyFunctionIndex = function;
          }
        } else {
          // A hand-made step keeps its own library; fixed seed data and keys are
          // not stored in the flow file.
          step->FSeedKeyPara.FIsConstReqSeed = false;
          step->FSeedKeyPara.FIsConstKeyValue = false;
        }
        AExecutor.RegisterUDSCommand("", step, &TUDSAppLayer::GetSeedValue, AExtract, 0);
        AExecutor.RegisterUDSCommand("", step, &TUDSAppLayer::UnlockECU, AExtract, 0);
        break;
      case ENUM_CMD_TESETER_PRESENT:
        AExecutor.RegisterUDSCommand("TesterPresent " + step->FGetStepName(), step,
                                     &TUDSAppLayer::ExecuteTesterPresent, AExtract, 0);
        break;
      case ENUM_CMD_ROUTINECONTROL:
        AExecutor.RegisterUDSCommand("RoutineControl " + step->FGetStepName(), step,
                                     &TUDSAppLayer::ExecuteRoutineControl, AExtract, 0);
        break;
      case ENUM_CMD_DOWNLOAD_FILE:
        // A download step without loaded blocks is reported and left out. The remaining steps are
        // still registered, but the whole call returns false.
        if (!step->FDownloadDataPara.HasData()) {
          vLog(step->FStepName + vLang.GetLang(":Please Load Hex Data file first"), LVL_WARNING);
          complete = false;
          break;
        }
        RegisterDownloadCommands(AExecutor, step, AExtract);
        break;
      default:
        break;
    }
  }
  // The flow's display name is used when set, and the flow node name otherwise.
  AExecutor.SetMultiServiceName(AFlow.FNodeDisplayName.empty() ? AFlow.FCurrentFlowNodeName
                                                               : AFlow.FNodeDisplayName);
  return complete;
}
