// The logic of the diagnostic console of a module, without any widget: the
// precondition of every execution, the raw request box, single services (seed
// request, key, any other) and combined downloads through the module's flow
// executor, the parameter grid of a configured service, and the check of a
// received response against the expected one parameter by parameter.
//
// Threads: the host's main loop (the executor reports completions there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flows/UDSAppLayer.h"

class TModuleController;
class TServiceCom;

class TConsoleController {
 public:
  static constexpr const char* kHexHint = "Please enter legal hexadecimal string such as [10 02]";
  static constexpr const char* kManualService = "Manual Service";
  static constexpr const char* kNoDownloadData =
      "There is no data in the download service. Please check the data file path";
  static constexpr const char* kSwitchForbidden = "Switching is forbidden when Service is running";

  // Result of a response parameter's check.
  enum TCheckResult { crNotChecked = 0, crPassed = 1, crFailed = 2 };

  // One row of the parameter grid: a heading ("Request PDU" / "Response PDU")
  // or a parameter with its six columns.
  struct TRow {
    bool FHeading = false;
    std::string FName;
    std::string FValueType;
    std::string FExpected;  // "Request & ExpectedResponse"
    std::string FReal;      // "Real Response"
    std::string FCheck;     // "Check Response": "Yes" / "No"
    std::string FSync;      // "Sync SystemVar": "Yes" / "No"
    TCheckResult FResult = crNotChecked;
  };

  explicit TConsoleController(TModuleController& AModule);
  ~TConsoleController();
  TConsoleController(const TConsoleController&) = delete;
  TConsoleController& operator=(const TConsoleController&) = delete;

  // Every execution needs a connected application and an idle executor: without
  // the application "Connect application first" is logged and the host asked to
  // connect; with a service running "There are already diagnostic services
  // running". Both at level 2, and nothing is executed.
  bool CheckBeforeExecuteService();

  // Enter in the request box: the normalised text ("10 02"), or nullopt for text
  // that is not hex (the box is cleared and the hex hint logged at level 1).
  std::optional<std::string> NormaliseRequest(const std::string& AText);
  // AText in the request box's form ("22 F1 90"); "" when it is not hex.
  static std::string RequestText(const std::string& AText);

  // Sends the typed request once as "Manual Service", expecting an answer.
  bool ExecuteRaw(const std::string& AText, bool AFunctional);
  // Runs a configured service (ADatabaseView: the console shows the database, the
  // only view that executes database services): a seed request gets the seed, a
  // key sending unlocks with the module's key library, a combined download runs
  // its flash sequence, any other service is sent once and its answer checked.
  bool ExecuteService(TServiceCom& AService, bool ADatabaseView = false);

  // True while a service started here runs; switching the selected service is
  // then refused (logged with kSwitchForbidden).
  bool Running() const;
  bool CanSwitchService();

  // The grid of a configured service; the response rows carry the check of the
  // last answer to that service. A combined download lists its data blocks
  // under "Data Blocks" with their run states instead.
  std::vector<TRow> Rows(const TServiceCom& AService) const;
  // Compares AResponse (the whole answer) with the service's expected response
  // parameter by parameter and keeps the result for Rows.
  void CheckResponse(TServiceCom& AService, const std::vector<uint8_t>& AResponse);

  // Called on the main loop when a service started here has ended.
  void SetFinished(std::function<void(bool ASuccess)> AEvent) { FFinished = std::move(AEvent); }
  // Called on the main loop when a block of a running download changed its state.
  void SetBlocksChanged(std::function<void()> AEvent) { FBlocksChanged = std::move(AEvent); }

  // Run state of each data block of the last download started here.
  enum TBlockRun { brIdle = 0, brRunning, brPassed, brFailed };
  std::vector<TBlockRun> BlockStates() const;
  // The answer of the last service started here.
  std::vector<uint8_t> LastResponse() const;

 private:
  struct TCheck {
    std::string FGuid;
    std::vector<std::string> FTexts;
    std::vector<TCheckResult> FResults;
  };
  void Start(const std::string& AName);
  // The completion listener of a registered step: AOnSuccess also reports a
  // success (the last step of a run), else only a failure ends the run.
  TExtractFunction Completion(bool AOnSuccess);
  void OnCompleted(bool ASuccess, const uint8_t* AData, int32_t ALength);
  bool ExecuteDownload(TServiceCom& AService);

  TModuleController& FModule;
  // The GUID of the service started here while it runs ("" for none or a typed
  // request): the service may be deleted meanwhile, so it is looked up again.
  std::string FRunningGuid;
  bool FCheckArmed = false;
  std::vector<uint8_t> FResponse;
  TCheck FCheck;
  std::function<void(bool)> FFinished;
  std::function<void()> FBlocksChanged;
  std::string FBlocksGuid;              // the download the states belong to
  std::vector<TBlockRun> FBlockStates;  // guarded by FLock
  void SetBlockState(size_t ABlock, TBlockRun AState);
  std::shared_ptr<bool> FAlive;
  mutable std::mutex FLock;  // FResponse, FCheck
};
