/*
 * Runs the console's diagnostics through the module's flow executor. Each entry point checks its
 * preconditions, fills the module's shared service step, clears the executor's list, registers
 * commands whose listeners come from Completion, and calls Start. The executor reports back on the
 * main loop into OnCompleted, which stores the answer under FLock, checks it against the expected
 * response when FCheckArmed is set, and calls FFinished. For a download, each block's listeners
 * are wrapped to move that block's state, and the shared FAlive flag makes listeners that outlive
 * the controller do nothing.
 */
#include "ui/ConsoleController.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "flows/AutoUDSFlow.h"
#include "flows/UDSAppLayer.h"
#include "host/HostServices.h"
#include "host/Ulomformatdef.h"
#include "security/SeedKeyLibrary.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleController.h"

namespace {

// Every text shown or logged here passes through the host's language table first.
std::string Lang(const char* AText) { return vLang.GetLang(AText); }

const char* const kBusyText = "There are already diagnostic services running";
const char* const kLengthError = "Length Error";
const char* const kReceiveLengthError = "Receive Data Length Error";

}  // namespace

TConsoleController::TConsoleController(TModuleController& AModule)
    : FModule(AModule), FAlive(std::make_shared<bool>(true)) {}

// The steps belong to the module controller, which outlives the executor's use
// of them; completions that arrive after this controller are dropped.
TConsoleController::~TConsoleController() { *FAlive = false; }

// The connection is checked before the executor, so an unconnected module only asks the host to
// connect; a missing executor refuses without any log.
bool TConsoleController::CheckBeforeExecuteService() {
  if (!FModule.ApplicationConnected()) {
    FModule.InternalLog(Lang("Connect application first"), LVL_WARNING);
    FModule.ConnectApplication();
    return false;
  }
  TUDSAppLayer* executor = FModule.Executor();
  if (executor == nullptr) return false;
  if (executor->FIsBusy()) {
    FModule.InternalLog(Lang(kBusyText), LVL_WARNING);
    return false;
  }
  return true;
}

// The hex parser is given a local copy of the text, and that copy is what gets returned, so the
// normalised form comes from that call; the parsed bytes are discarded.
std::optional<std::string> TConsoleController::NormaliseRequest(const std::string& AText) {
  std::string text = AText;
  std::vector<uint8_t> bytes;
  if (!HexStringToDataArray(text, bytes, true)) {
    FModule.InternalLog(Lang(kHexHint), LVL_ERROR);
    return std::nullopt;
  }
  return text;
}

// The same conversion as NormaliseRequest, without logging, so it can be static; the database
// console uses it to show a built PDU.
std::string TConsoleController::RequestText(const std::string& AText) {
  std::string text = AText;
  std::vector<uint8_t> bytes;
  return HexStringToDataArray(text, bytes, true) ? text : std::string();
}

bool TConsoleController::ExecuteRaw(const std::string& AText, bool AFunctional) {
  std::string text = AText;
  std::vector<uint8_t> request;
  if (!HexStringToDataArray(text, request, true)) {
    FModule.InternalLog(Lang(kHexHint), LVL_ERROR);
    return false;
  }
  // The hex text is checked before the precondition, so malformed text is reported even when the
  // application is not connected.
  if (!CheckBeforeExecuteService()) return false;
  TUDSStepModule& step = FModule.ServiceStep();
  // Re-initialising as a single command drops whatever seed-and-key state the shared step held
  // from an earlier service.
  step.IniData(0, FModule.ModuleIndex(), ENUM_CMD_SINGLE);
  step.FStepName = Lang(kManualService);
  step.FDelayTimeMs = 0;
  step.FIDAddressType = AFunctional ? ADDR_FUNCTIONAL : ADDR_PHYSIC;
  TSingleCMD& cmd = step.FSingleCommandPara;
  cmd.UpdateData(request.data(), static_cast<int32_t>(request.size()), nullptr, 0, nullptr, 0,
                 true);
  // The request bytes are marked ready and the response not, so the executor sends the typed bytes
  // and waits for an answer.
  cmd.FReqDataIsReady = true;
  cmd.FResDataIsReady = false;
  // A typed request has no GUID and no expected response, so OnCompleted finds no service and runs
  // no check.
  FCheckArmed = false;
  FRunningGuid.clear();
  TUDSAppLayer& executor = *FModule.Executor();
  executor.ClearUDSList();
  // The only command is also the last, so Completion(true) reports both success and failure.
  executor.RegisterUDSCommand("", &step, &TUDSAppLayer::ExecuteSingleCommand, Completion(true), 0);
  Start(step.FStepName);
  return true;
}

bool TConsoleController::ExecuteService(TServiceCom& AService, bool ADatabaseView) {
  if (!CheckBeforeExecuteService()) return false;
  TBasicServiceCom* body = AService.FBasicService.get();
  // A combined download is dispatched before the database-view and PDU checks, so neither of them
  // applies to it.
  if (body != nullptr && body->IsCombined()) return ExecuteDownload(AService);
  // A database service runs only from the database view.
  if (AService.FParceFromDBC && !ADatabaseView) {
    FModule.InternalLog(AService.GetServiceName() + ": " +
                            Lang("a database service runs from the database view"),
                        LVL_WARNING);
    return false;
  }
  const std::string name = AService.GetServiceName();
  // The request must build for every service; the response PDU is only built for services that do
  // not come from the database.
  if (AService.GetUDSServicePDU(true, false) == "Error" ||
      (!AService.FParceFromDBC && AService.GetUDSServicePDU(false, false) == "Error")) {
    FModule.InternalLog(name + ": " + Lang("the request cannot be built from its parameters"),
                        LVL_ERROR);
    return false;
  }
  // One step for the console's services: a key sent after a seed finds the
  // seed the step received.
  TUDSStepModule& step = FModule.ServiceStep();
  if (step.FExecuteCMDType != ENUM_CMD_SEED_AND_KEY) {
    step.IniData(0, FModule.ModuleIndex(), ENUM_CMD_SINGLE);
  }
  TUDSAction action = &TUDSAppLayer::ExecuteSingleCommand;
  FCheckArmed = false;
  if (AService.GetIsGetSeed()) {
    step.SyncDataFromSingleSeedKeyCommand(&AService, nullptr, "", 0, 0, true);
    action = &TUDSAppLayer::GetSeedValue;
  } else if (AService.GetIsSendKey()) {
    std::string dll;
    int32_t type = 0;
    int32_t function = 0;
    // The module's key library path, its type and its function number are filled in for the key
    // step.
    GetGenKeyDllPath(FModule.ModuleIndex(), dll, type, function);
    TServiceCom* seed = body != nullptr ? body->GetCoGetseedSubService() : nullptr;
    step.SyncDataFromSingleSeedKeyCommand(seed, &AService, dll, function, type, true);
    if (seed == nullptr && body != nullptr) {
      // The key's level is the seed's plus one.
      step.FSeedKeyPara.SetRealSeedLevel(body->FSeedKeyLevel() - 1);
    }
    action = &TUDSAppLayer::UnlockECU;
  } else {
    step.SyncDataFromSingleCommand(&AService);
    // Only the plain branch arms the check, and only for a non-database service that declares
    // response parameters; seed and key runs are never compared.
    FCheckArmed = !AService.FParceFromDBC && body != nullptr && !body->FResParameters.empty();
  }
  step.FStepName = name;
  step.FDelayTimeMs = 0;
  step.FIDAddressType = AService.GetIsFunctionID() ? ADDR_FUNCTIONAL : ADDR_PHYSIC;
  {
    std::lock_guard<std::mutex> g(FLock);
    // The previous check is cleared under the lock, so Rows shows no stale result while this
    // service runs.
    FCheck = {};
  }
  // The GUID is set only after every refusal has passed, so a refused call leaves the running
  // state untouched.
  FRunningGuid = AService.GetGUID();
  TUDSAppLayer& executor = *FModule.Executor();
  executor.ClearUDSList();
  executor.RegisterUDSCommand("", &step, action, Completion(true), 0);
  Start(name);
  return true;
}

bool TConsoleController::ExecuteDownload(TServiceCom& AService) {
  TBasicServiceCom& body = *AService.FBasicService;
  // This path skips CheckBeforeExecuteService because ExecuteService has already run it.
  if (!body.FHexFileIsReady || !body.FHexDataBlockList || body.FHexDataBlockList->Empty()) {
    FModule.InternalLog(Lang(kNoDownloadData), LVL_WARNING);
    return false;
  }
  TUDSStepModule& step = FModule.ServiceStep();
  step.IniData(0, FModule.ModuleIndex(), ENUM_CMD_DOWNLOAD_FILE);
  step.FDelayTimeMs = 0;
  step.SyncDownloadDataFileCommand(&AService, false);
  step.FStepName = AService.GetServiceName();
  // The data is checked a second time after the sync, because the step's own copy may still be
  // empty.
  if (!step.FDownloadDataPara.HasData()) {
    FModule.InternalLog(Lang(kNoDownloadData), LVL_WARNING);
    return false;
  }
  FCheckArmed = false;
  FRunningGuid = AService.GetGUID();
  TUDSAppLayer& executor = *FModule.Executor();
  executor.ClearUDSList();
  // Any step that fails ends the download; the last one's success ends it too.
  RegisterDownloadCommands(executor, &step, Completion(false), ": Prepare");
  // This runs before the block wrapping below, so the last command's wrapper calls
  // Completion(true) and its success ends the run.
  if (!executor.Commands().empty()) executor.Commands().back()->FExtractFunction = Completion(true);
  // Each block runs from its first command to its last: the states follow the
  // commands named "[Block<n>]".
  const size_t blocks = step.FDownloadDataPara.FHexFileBlockList->FBlocks.size();
  {
    std::lock_guard<std::mutex> g(FLock);
    FBlocksGuid = FRunningGuid;
    FBlockStates.assign(blocks, brIdle);
    // The states are reset under the lock, with block 0 running from the start; a download without
    // blocks keeps an empty list.
    if (blocks > 0) FBlockStates[0] = brRunning;
  }
  // Example: a command named "Erase:[Block2]" parses n = 2. If text follows the tag without a
  // digit, strtoul gives 0. Numbers at or beyond the block count are ignored.
  const std::string tag = ":[" + Lang("Block");
  std::vector<int64_t> lastOfBlock(blocks, -1);
  std::vector<int64_t> blockOf(executor.Commands().size(), -1);
  for (size_t i = 0; i < executor.Commands().size(); ++i) {
    const std::string& name = executor.Commands()[i]->FNotifyName;
    const size_t at = name.find(tag);
    if (at == std::string::npos) continue;
    const size_t n = std::strtoul(name.c_str() + at + tag.size(), nullptr, 10);
    if (n >= blocks) continue;
    blockOf[i] = static_cast<int64_t>(n);
    // Commands are scanned in order, so a block's last command is the highest index that carries
    // its tag.
    lastOfBlock[n] = static_cast<int64_t>(i);
  }
  for (size_t i = 0; i < executor.Commands().size(); ++i) {
    if (blockOf[i] < 0) continue;
    const auto block = static_cast<size_t>(blockOf[i]);
    const bool last = lastOfBlock[block] == static_cast<int64_t>(i);
    TExtractFunction& f = executor.Commands()[i]->FExtractFunction;
    // A failure marks the block failed. Success of the block's last command marks it passed and
    // the next one running, and SetBlockState ignores a next block past the end. The inner
    // listener is always called, and it checks FAlive by itself.
    f = [this, alive = FAlive, block, last, inner = std::move(f)](bool AOk, const uint8_t* AData,
                                                                  int32_t ALength, int32_t AResult) {
      if (*alive) {
        if (!AOk) {
          SetBlockState(block, brFailed);
        } else if (last) {
          SetBlockState(block, brPassed);
          SetBlockState(block + 1, brRunning);
        }
      }
      if (inner) inner(AOk, AData, ALength, AResult);
    };
  }
  Start(step.FStepName);
  return true;
}

void TConsoleController::SetBlockState(size_t ABlock, TBlockRun AState) {
  {
    std::lock_guard<std::mutex> g(FLock);
    // Out-of-range blocks are ignored without any notification.
    if (ABlock >= FBlockStates.size()) return;
    FBlockStates[ABlock] = AState;
  }
  // The lock is released before the callback, so a handler may call BlockStates without
  // deadlocking on the non-recursive mutex.
  if (FBlocksChanged) FBlocksChanged();
}

std::vector<TConsoleController::TBlockRun> TConsoleController::BlockStates() const {
  std::lock_guard<std::mutex> g(FLock);
  return FBlockStates;
}

TExtractFunction TConsoleController::Completion(bool AOnSuccess) {
  // FAlive is captured by value, so the flag outlives the controller. The executor's fourth
  // argument is ignored here.
  return [this, alive = FAlive, AOnSuccess](bool AOk, const uint8_t* AData, int32_t ALength,
                                            int32_t) {
    // With AOnSuccess set, every outcome is reported; without it, only a failure is, so an
    // intermediate step's success lets the run continue.
    if (*alive && (AOnSuccess || !AOk)) OnCompleted(AOk, AData, ALength);
  };
}

void TConsoleController::Start(const std::string& AName) {
  TUDSAppLayer& executor = *FModule.Executor();
  executor.SetMultiServiceName(AName);
  executor.StartTest();
}

void TConsoleController::OnCompleted(bool ASuccess, const uint8_t* AData, int32_t ALength) {
  TUDSDataManage* data = FModule.DataManager();
  TServiceCom* service = data != nullptr ? data->FindServiceByGUID(FRunningGuid) : nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    // A negative length is stored as an empty answer.
    FResponse.assign(AData, AData + std::max(0, ALength));
  }
  // The service is looked up by GUID, so a service deleted during the run, or a typed request, is
  // never checked.
  if (service != nullptr && FCheckArmed) {
    CheckResponse(*service, LastResponse());
  }
  // The running state is cleared before FFinished, so the handler sees no running service.
  FCheckArmed = false;
  FRunningGuid.clear();
  if (FFinished) FFinished(ASuccess);
}

bool TConsoleController::Running() const {
  TUDSAppLayer* executor = FModule.Executor();
  // This is true whenever the module's executor is busy, whoever started the run.
  return executor != nullptr && executor->FIsBusy();
}

bool TConsoleController::CanSwitchService() {
  if (!Running()) return true;
  FModule.InternalLog(Lang(kSwitchForbidden), LVL_WARNING);
  return false;
}

std::vector<uint8_t> TConsoleController::LastResponse() const {
  std::lock_guard<std::mutex> g(FLock);
  return FResponse;
}

void TConsoleController::CheckResponse(TServiceCom& AService,
                                       const std::vector<uint8_t>& AResponse) {
  TBasicServiceCom* body = AService.FBasicService.get();
  if (body == nullptr) return;
  // The bytes before FResBasicDataLength are the fixed part of the answer; the parameters are
  // decoded from the bytes after it, and a negative length counts as 0.
  const int32_t basic = std::max(0, body->FResBasicDataLength);
  const std::vector<uint8_t> expected = AService.GetResByteArray();
  TCheck check;
  check.FGuid = AService.GetGUID();
  std::vector<std::string> texts;
  std::vector<std::string> names;
  if (static_cast<int32_t>(AResponse.size()) > basic) {
    body->ParserDataArray(false, AResponse.data() + basic,
                            static_cast<int32_t>(AResponse.size()) - basic, texts, names);
  }
  const auto& params = body->FResParameters;
  // Per-parameter results exist only when the decoder yields one text per response parameter;
  // otherwise the stored check keeps just the GUID.
  if (texts.size() == params.size()) {
    size_t offset = static_cast<size_t>(basic);
    for (size_t i = 0; i < params.size(); ++i) {
      const TParameters& p = *params[i];
      if (!p.FCheckValue) {
        check.FTexts.push_back(texts[i]);
        check.FResults.push_back(crNotChecked);
        continue;
      }
      // Example: with a basic length of 3 and a 16-bit parameter, n = 2, so expected bytes [3,5)
      // are compared with answer bytes [3,5).
      const size_t n = static_cast<size_t>(std::max(0, p.FBitLength / 8));
      if (expected.size() < offset + n) {
        check.FTexts.push_back(Lang(kLengthError));
        check.FResults.push_back(crFailed);
        FModule.InternalLog(Lang(kReceiveLengthError), LVL_ERROR);
        // When the expected response is too short, a "Length Error" row ends the list, and later
        // parameters get no result.
        break;
      }
      // An answer that is too short for the parameter fails it instead of being read past its end.
      const bool same = AResponse.size() >= offset + n &&
                        std::equal(expected.begin() + static_cast<std::ptrdiff_t>(offset),
                                   expected.begin() + static_cast<std::ptrdiff_t>(offset + n),
                                   AResponse.begin() + static_cast<std::ptrdiff_t>(offset));
      check.FTexts.push_back(texts[i]);
      check.FResults.push_back(same ? crPassed : crFailed);
      offset += n;
    }
  } else if (expected.size() < AResponse.size()) {
    FModule.InternalLog(Lang(kReceiveLengthError), LVL_ERROR);
  }
  std::lock_guard<std::mutex> g(FLock);
  FCheck = std::move(check);
}

std::vector<TConsoleController::TRow> TConsoleController::Rows(const TServiceCom& AService) const {
  std::vector<TRow> rows;
  const TBasicServiceCom* body = AService.FBasicService.get();
  if (body == nullptr) return rows;
  TCheck check;
  {
    std::lock_guard<std::mutex> g(FLock);
    // The stored check is copied only when it belongs to this service, so another service's result
    // is never shown.
    if (FCheck.FGuid == AService.GetGUID()) check = FCheck;
  }
  const auto yes = [](bool AOn) { return AOn ? std::string("Yes") : std::string("No"); };
  // The generic lambda adds a heading and then one row per parameter; only response rows take the
  // check's text and result, matched by index.
  const auto add = [&](const char* AHeading, const auto& AList, bool AResponse) {
    TRow heading;
    heading.FHeading = true;
    heading.FName = Lang(AHeading);
    rows.push_back(heading);
    for (size_t i = 0; i < AList.size(); ++i) {
      const TParameters& p = *AList[i];
      TRow r;
      r.FName = p.FName;
      r.FValueType = p.FDataType;
      r.FExpected = p.FDefaultValue;
      r.FCheck = yes(p.FCheckValue);
      r.FSync = yes(p.FSyncDataToSystemVar);
      if (AResponse && i < check.FTexts.size()) {
        r.FReal = check.FTexts[i];
        r.FResult = check.FResults[i];
      }
      rows.push_back(std::move(r));
    }
  };
  if (body->IsCombined()) {
    std::vector<TBlockRun> states;
    {
      std::lock_guard<std::mutex> g(FLock);
      // Block states are shown only when the last download started here was this service;
      // otherwise every block shows as idle.
      if (FBlocksGuid == AService.GetGUID()) states = FBlockStates;
    }
    TRow heading;
    heading.FHeading = true;
    heading.FName = Lang("Data Blocks");
    rows.push_back(heading);
    if (body->FHexDataBlockList == nullptr) return rows;
    // This is indexed by TBlockRun, so brIdle shows an empty text.
    static const char* const kStates[] = {"", "Running", "Passed", "Failed"};
    const auto& blocks = body->FHexDataBlockList->FBlocks;
    for (size_t i = 0; i < blocks.size(); ++i) {
      TRow r;
      char address[16];
      // Example: a block mapped at 0x80000 shows as "0x00080000".
      std::snprintf(address, sizeof address, "0x%.8X", blocks[i].GetMappedAddress());
      r.FName = Lang("Block") + std::to_string(i);
      r.FValueType = address;
      r.FExpected = std::to_string(blocks[i].GetLength()) + " bytes";
      r.FCheck = blocks[i].FValid ? "Yes" : "No";
      const TBlockRun state = i < states.size() ? states[i] : brIdle;
      r.FReal = Lang(kStates[state]);
      r.FResult = state == brPassed ? crPassed : state == brFailed ? crFailed : crNotChecked;
      rows.push_back(std::move(r));
    }
    return rows;
  }
  add("Request PDU", body->FReqParameters, false);
  add("Response PDU", body->FResParameters, true);
  return rows;
}
