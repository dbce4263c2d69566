// The logic of the diagnostic console of a database module, without any widget: the
// selected database service's request and response parameters as a tree of rows
// (name, value, unit; structures with their members as children), editing a request
// parameter's value through that parameter's own checks, and sending the service
// through the console, whose answer is decoded into the response rows.
//
// Threads: the host's main loop (the executor reports completions there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/ConsoleController.h"

class TDiagPara;
class TModuleController;
class TServiceCom;

class TDBServiceConsoleController {
 public:
  static constexpr const char* kRequestHeading = "Request";
  static constexpr const char* kResponseHeading = "Response";
  static constexpr const char* kFixedValue = "the database fixes this value";
  static constexpr const char* kNoService = "Select a database service first";

  // One row of the tree. The two headings ("Request", "Response") are the root's
  // children and show the message's bytes as their value.
  struct TNode {
    std::string FName, FValue, FUnit;
    // A request parameter whose value the user may change, and where it is kept.
    bool FEditable = false;
    TDiagPara* FPara = nullptr;
    std::string FKey;
    TNode* FParent = nullptr;
    size_t FRow = 0;  // index among the parent's children
    std::vector<std::unique_ptr<TNode>> FChildren;
  };

  explicit TDBServiceConsoleController(TModuleController& AModule);
  TDBServiceConsoleController(const TDBServiceConsoleController&) = delete;
  TDBServiceConsoleController& operator=(const TDBServiceConsoleController&) = delete;

  // Shows AService (null: none) with its request's current values and, when it is
  // the service that ran last, its decoded answer. Services are kept by GUID: after
  // the module's services changed, Reload finds the service again (or shows none).
  void Select(const TServiceCom* AService);
  void Reload();
  // The shown service, looked up again; null for none.
  TServiceCom* Selected() const;
  const TNode& Root() const { return FRoot; }

  // Sets a request row's value through its parameter's checks. A refused value
  // keeps the old one, and the reason is logged (level 1); a row the database fixes
  // is refused too. On success the request rows are built again (a length or a
  // table key may change the rows after it): nodes taken before are gone.
  bool SetValue(const TNode& ANode, const std::string& AValue);

  // Sends the shown service through the console's database view; false (and why,
  // in the log) when nothing is sent.
  bool Execute();
  // Called on the main loop when a service started here has ended, after its answer
  // is in the response rows (the tree was built again).
  void SetFinished(std::function<void(bool ASuccess)> AEvent) { FFinished = std::move(AEvent); }
  // Called with false just before the rows are built again (every node goes) and
  // with true after: a view resets itself around it.
  void SetRowsReset(std::function<void(bool AAfter)> AEvent) { FRowsReset = std::move(AEvent); }
  TConsoleController& Console() { return FConsole; }

 private:
  void Build();
  void BuildRequest(TNode& AHeading);
  void BuildResponse(TNode& AHeading);
  static TNode& AddChild(TNode& AParent, std::string AName);

  TModuleController& FModule;
  TConsoleController FConsole;
  std::string FGuid;          // of the shown service
  std::string FRunningGuid;   // of the service started here while it runs
  std::string FAnsweredGuid;  // of the service whose answer LastResponse holds
  TNode FRoot;
  std::function<void(bool)> FFinished;
  std::function<void(bool)> FRowsReset;
};
