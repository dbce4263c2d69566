// The logic of a module's flow list, without any widget: the tree of test
// groups and test cases kept in the module's tree file, the steps of the
// current case (the module's flows, one flow element per case), every command
// of the window with its messages, each step cell's editor and check, the edit
// lock, saving, starting and aborting a run, the cases' "_Start" / "_Result"
// variables, and the results of the last run in the steps' rows.
//
// Threads: the host's main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flows/FlowRunReport.h"
#include "host/SystemVar.h"
#include "ui/ProtocolController.h"

class TModuleController;
class TUDSStepModule;

enum TTestCaseType : int32_t { tctTestGroup = 0, tctTestCase = 1 };

// A node of the test-case tree: a group (with children) or a case (one flow).
struct TLomTestCase {
  TTestCaseType FType = tctTestCase;
  int32_t FExcutionCount = 0;  // runs started from this editor
  std::string FTestCaseName;   // the display name
  std::string FIdentifier;     // GUID: the case's flow element name
  std::string FDescription;
  bool FSelected = true;       // SEL
  bool FRegistered = false;    // REG: its "_Start" and "_Result" variables exist
  TLomTestCase* FParent = nullptr;
  std::vector<std::unique_ptr<TLomTestCase>> FChildren;

  int32_t Row() const;  // index among its parent's children
};

class TFlowEditorController {
 public:
  // Columns of the step grid.
  // Columns of the step grid (the last run's result, time and answer beside
  // the step's name and what it sends).
  enum TStepColumn : int32_t {
    scEnabled = 0,
    scName,
    scResult,
    scTime,
    scCommand,
    scRequest,
    scResponse,
    scAnswer,
    scProperty,
    scDelay,
    scAddressing,
    scResultVar,
    scCount,
  };
  // Columns of the test-case tree.
  enum TTreeColumn : int32_t { tcName = 0, tcType, tcSel, tcGuid, tcReg, tcTreeCount };

  static constexpr const char* kGroupName = "Test Group";
  static constexpr const char* kCaseName = "Uds Flow";
  static constexpr const char* kNoCase = "Please create and select a test flow first";
  static constexpr const char* kSwitchRefused =
      "Switch test case is not allowed when test is running";
  static constexpr const char* kNotAdjacent = "Please select adjacent items before dragging";
  static constexpr const char* kDragLocked = "Drag/Drop is forbidden when the editor is locked";
  static constexpr const char* kEditConnected = "Editing is prohibited when connected";
  static constexpr const char* kBusy = "Action is prohibit when service is running";
  static constexpr const char* kRequestHint =
      "Please enter legal hexadecimal string such as [12 34 56 0E]";
  static constexpr const char* kTesterPresentHint =
      "Please enter legal hexadecimal string such as [3E 80]";
  static constexpr const char* kPeriodHint = "Please input valid integer period value(ms)";
  static constexpr const char* kDelayHint = "Please input valid integer delay time";
  static constexpr const char* kSeedServiceHint =
      "Please select get seed service and ensure the corresponding send key service is also "
      "ready";
  static constexpr const char* kHexFileFilter = "HexFile|*.hex;*.s19;*.bin";
  static constexpr const char* kHasResponse = "Has Response";
  static constexpr const char* kNoResponse = "No Response";
  // Bounds of the tree file: its size, its nesting and its nodes.
  static constexpr size_t kMaxTreeFileBytes = 16u << 20;
  static constexpr int32_t kMaxTreeDepth = 64;
  static constexpr size_t kMaxTreeNodes = 100000;
  static constexpr int32_t kMaxSteps = 100000;
  static constexpr int32_t kMaxDelayMs = 3600000;
  static constexpr int32_t kMaxRetries = 1000;

  // What the view hears: the tree or the steps changed as a whole, one step's
  // row changed, the run state changed.
  enum class TChange { Tree, Steps, Row, Running, RunTime };
  using TListener = std::function<void(TChange, int32_t ARow)>;

  // The module must be loaded. Loads the tree file (registering the variables of
  // the cases marked REG) and follows the module's run events.
  explicit TFlowEditorController(TModuleController& AModule);
  ~TFlowEditorController();
  TFlowEditorController(const TFlowEditorController&) = delete;
  TFlowEditorController& operator=(const TFlowEditorController&) = delete;

  void SetListener(TListener AListener) { FListener = std::move(AListener); }

  // ---- The tree file ----
  // "DiagnosticStruct.jason" in the module directory when it exists, else
  // "DiagnosticStruct.json" (created empty when missing).
  std::string TreeFile() const;
  // Rebuilds the tree from the tree file. Flows of the flow file no case names
  // join the root as cases named after their element. False (logged, the tree
  // left empty) when the file is not a tree file.
  bool LoadTree();
  bool SaveTree();
  // The tree as the file holds it, and back. False with the reason in *AError.
  static std::string TreeToJson(const TLomTestCase& ARoot);
  static bool TreeFromJson(const std::string& AText, TLomTestCase& ARoot, std::string* AError);

  // ---- The tree ----
  TLomTestCase& Root() { return *FRoot; }
  TLomTestCase* CurrentCase() const { return FCurrent; }
  // The group new nodes go under: the current node's group, or the root.
  void SetCurrentNode(TLomTestCase* ANode) { FCurrentNode = ANode; }
  TLomTestCase* AddTestGroup();
  // A new case becomes the current case (its flow loaded, empty).
  TLomTestCase* AddTestCase();
  // Refused with "<name> is existing!" when another node has the name.
  TEditResult RenameNode(TLomTestCase& ANode, const std::string& AName);
  // Deletes the nodes (and what they hold): each case's variables are
  // unregistered and its flow element deleted. Returns the node to select next
  // (a neighbour), or null. Refused while a flow runs.
  TLomTestCase* DeleteNodes(const std::vector<TLomTestCase*>& ANodes);
  // Clears the tree; toast "Test cases cleared".
  bool DeleteAll();
  // Makes ACase the current case: refused while a flow runs, else the steps of
  // the current case are kept in the flows and ACase's are loaded.
  TEditResult SwitchToCase(TLomTestCase& ACase);
  TLomTestCase* FindByName(const std::string& AName);
  TLomTestCase* FindByGuid(const std::string& AGuid);
  std::string TreeCellText(const TLomTestCase& ANode, int32_t AColumn) const;
  void SetSelected(TLomTestCase& ANode, bool AOn);

  // ---- Steps of the current case ----
  int32_t StepCount() const;
  TUDSStepModule* Step(int32_t ARow) const;
  // Appends a step of ACmdType (ECMDType). Refused without a current case.
  TEditResult AddStep(int32_t ACmdType);
  TEditResult DeleteStep(int32_t ARow);
  // Moves the rows ARows (adjacent) to ADropRow (the row they go before, in
  // the list before the move; StepCount() appends).
  TEditResult MoveSteps(std::vector<int32_t> ARows, int32_t ADropRow);
  void SetAllEnabled(bool AEnabled);
  std::string StepCellText(int32_t ARow, int32_t AColumn) const;
  // Edits one cell from its text:
  //   scEnabled "True"/"False"; scName any text; scCommand "Normal",
  //   "SelectConfig", "SeedAndKey", "TesterPresent" (a download or routine step
  //   keeps its kind); scRequest: hex (Normal), a configured service's name
  //   (SelectConfig), the seed level "0x01" (SeedAndKey), "Start 3E 80" /
  //   "Stop" (TesterPresent), "category.variable" (routine control);
  //   scResponse "No Response" or hex (Normal); scDelay ms; scAddressing
  //   "Physical"/"Functional"; scResultVar a variable name.
  TEditResult SetStepCell(int32_t ARow, int32_t AColumn, const std::string& AText);
  // Choices a cell offers (empty for free text).
  std::vector<std::string> CellChoices(int32_t ARow, int32_t AColumn) const;
  bool CellEditable(int32_t ARow, int32_t AColumn) const;
  // The other settings of a step.
  TEditResult SetRetry(int32_t ARow, const std::string& ACount, bool AContinueOnFailure);
  TEditResult SetTesterPresentPeriod(int32_t ARow, const std::string& APeriod);
  TEditResult SetLinValues(int32_t ARow, bool AOwn, const std::string& ARequestMs,
                           const std::string& AResponseMs, const std::string& ARetries);
  // Copies a key library into the module directory for a seed-and-key step
  // ("SeedKey dll file loaded"); an empty path clears it ("SeedKey dll cleared").
  TEditResult SetSeedKeyLibrary(int32_t ARow, const std::string& APath);
  // Copies a data file into the module directory and loads it for a download
  // step ("Load Hex file success").
  TEditResult SetDataFile(int32_t ARow, const std::string& APath);
  // Cyclic run of the current flow.
  TEditResult SetCyclic(bool AOn, const std::string& ACount);

  // ---- Lock, save, run ----
  // Refused while the buses run (steps can be changed only disconnected).
  TEditResult SetLocked(bool ALocked);
  bool Locked() const { return FLocked; }
  // Keeps the current steps in the flows, writes the tree file and the flow file.
  bool Save();
  bool Modified() const { return FModified; }
  // Connects the application when needed, then runs the current case.
  bool Start();
  void Abort();
  bool Running() const;
  // "Real Run Time: N" with the completed runs of a cyclic flow.
  std::string RunTimeText() const;
  // Registers or removes the "_Start" and "_Result" variables of ACase.
  TEditResult RegisterCaseVars(TLomTestCase& ACase, bool ARegister);
  // Where the run report of a case is written (beside the flow file).
  std::string ReportFile(const TLomTestCase& ACase, bool AJson) const;

 private:
  void OnModuleEvent(int32_t AKind, int32_t AState, bool AOn, int32_t APosition);
  void OnStartVarChanged(TSystemVar* AVar);
  TEditResult Refuse(const std::string& AMessage, int32_t ALevel = 1);
  TEditResult Accept();
  TEditResult CheckEditable();
  bool Busy() const;
  void Notify(TChange AChange, int32_t ARow = -1);
  void MarkModified();
  std::string NewName(TTestCaseType AType);
  TLomTestCase* AddNode(TTestCaseType AType);
  // The first node, in tree order, that AMatch accepts.
  TLomTestCase* FindNode(const std::function<bool(const TLomTestCase&)>& AMatch);
  TSystemVarChangeEvent StartHandler();
  static std::string NewGuid();
  bool NameUsed(const std::string& AName, const TLomTestCase* AExcept);
  void ClearTree();
  void UnregisterAll();
  void SetCaseVars(TLomTestCase& ACase, bool ARegister);
  void LoadCurrentFlow();
  void WriteReport();
  TUDSStepModule* EditableStep(int32_t ARow, TEditResult& AResult);

  TModuleController& FModule;
  std::unique_ptr<TLomTestCase> FRoot;
  TLomTestCase* FCurrent = nullptr;      // the case whose steps are shown
  TLomTestCase* FCurrentNode = nullptr;  // the selected node
  TLomTestCase* FRunningCase = nullptr;
  int32_t FGroupCounter = 0, FCaseCounter = 0;
  bool FLocked = false;
  bool FModified = false;
  bool FStartVarsHooked = false;
  int32_t FModuleListener = -1;
  TListener FListener;
};
