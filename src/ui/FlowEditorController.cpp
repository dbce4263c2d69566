/*
 * Edits a module's tree of test groups and test cases and the diagnostic steps of one case at a
 * time, and starts and follows that case's run. The tree is kept in a JSON file, and each case's
 * GUID names a flow element of the module's flow file. Only the current case's flow sits in the
 * flow object; switching first syncs the shown steps back, then loads the other flow. Step and
 * tree edits pass the editable checks, mark the project modified and tell the single listener what
 * changed. Registered cases own Start and Result variables, and writing a positive Start value
 * switches to that case and runs it.
 */
#include "ui/FlowEditorController.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "flows/AutoUDSFlow.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "host/SystemVar.h"
#include "host/TextNumbers.h"
#include "host/Ulomformatdef.h"
#include "security/SeedKeyLibrary.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleController.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Returns the display text of AText through the shared language table; every user-facing string
// here goes through it.
std::string Lang(const char* AText) { return vLang.GetLang(AText); }

// Indexed by a step's FUICmdType, so the order must follow the command enum. The untranslated
// names are also accepted as cell input.
const char* const kCommandNames[ENUM_CMD_NUMBER] = {"Normal",   "SelectConfig", "SeedAndKey",
                                                    "TesterPresent", "Download", "RoutineControl"};
// The kinds a step's command cell switches between; a download or routine
// step is made as such.
constexpr int32_t kEditableKinds = 4;
// Upper bound in bytes for tree node names, step names and flow element names.
constexpr size_t kMaxNameLength = 256;
// Pair n stands for seed level 2n+1 and key level 2n+2. For example, pair 0 is seed 1 and key 2,
// and pair 126 is seed 253 and key 254.
constexpr int32_t kSeedLevelPairs = 127;
// Service code compared against the chosen config service to decide whether a step becomes a
// seed-and-key step.
constexpr int32_t kSecurityAccessSid = 0x27;
// Passed as the upper limit when the Start and Result variables are registered; their lower limit
// is 0.
constexpr double kVarMax = 2147483647.0;  // the range of the Int32 variables

// Registered, after translation, as the description of each case's Start variable.
const char* const kStartComment =
    "Start of diagnostic flow, write any value more than 0 will start the flow";
// Registered, after translation, as the description of each case's Result variable.
const char* const kResultComment =
    "Result of diagnostic flow: 0 is IDLE, 1 is Running, 2 is Success, 3 is Failed";

// Builds the choice text for a seed level pair. Parsing compares against this exact text, so both
// uses must stay in step.
std::string SeedLevelText(int32_t APair) {
  return Lang("Seed Level:") + std::to_string(2 * APair + 1) + Lang(" Key Level:") +
         std::to_string(2 * APair + 2);
}

// An element name of the flow file: a letter or '_' first, then letters,
// digits, '_', '-' and '.'.
bool ValidElementName(const std::string& AName) {
  // Empty names and names over the length cap are refused before any character is looked at.
  if (AName.empty() || AName.size() > kMaxNameLength) return false;
  // Cast to unsigned char first, because the ctype functions are undefined for negative char
  // values.
  const auto c0 = static_cast<unsigned char>(AName[0]);
  if (!std::isalpha(c0) && c0 != '_') return false;
  // The first character is tested again here, which is harmless because every character allowed
  // first is also allowed later.
  return std::all_of(AName.begin(), AName.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u == '_' || u == '-' || u == '.';
  });
}

// A file-name part made of a display name: anything but letters, digits, '-'
// and '_' becomes '_'.
std::string FilePart(const std::string& AName) {
  // Only the first 64 bytes are used, and each byte of a multi-byte character becomes its own '_'.
  // For example, "Case 1/a" gives "Case_1_a".
  std::string s;
  for (char c : AName.substr(0, 64)) {
    const auto u = static_cast<unsigned char>(c);
    s += (std::isalnum(u) || c == '-' || c == '_') ? c : '_';
  }
  // An empty display name still gives a usable file name part.
  return s.empty() ? std::string("flow") : s;
}

// Accepts the True/False text shown in the grid and also 1/0. AValue is left untouched when the
// text matches neither.
bool ParseBoolText(const std::string& AText, bool& AValue) {
  const std::string t = TrimText(AText);
  if (t == "True" || t == "true" || t == "1") {
    AValue = true;
    return true;
  }
  if (t == "False" || t == "false" || t == "0") {
    AValue = false;
    return true;
  }
  return false;
}

// Parses into 64 bits first, so a value beyond int32 is refused by the bounds check instead of
// wrapping on the narrowing cast. Both bounds are inclusive.
bool ParseCount(const std::string& AText, int32_t AMin, int32_t AMax, int32_t& AValue) {
  int64_t v = 0;
  if (!ParseInt64Text(AText, v) || v < AMin || v > AMax) return false;
  AValue = static_cast<int32_t>(v);
  return true;
}

// Expected response text: hex bytes where "xx" accepts any value at its
// position (the form the grid shows), optionally after "Has Response:".
bool ParseExpected(std::string AText, std::vector<uint8_t>& ABytes, std::vector<uint8_t>& AMask) {
  // Only the translated prefix is stripped, because that is the form the grid shows.
  const std::string prefix = Lang(TFlowEditorController::kHasResponse) + ":";
  if (AText.compare(0, prefix.size(), prefix) == 0) AText.erase(0, prefix.size());
  ABytes.clear();
  AMask.clear();
  std::istringstream in(AText);
  std::string token;
  bool masked = false;
  // Each whitespace-separated token may hold several hex bytes. Each byte gets mask 1, and "xx"
  // adds a 0 byte with mask 0. For example, "62 F1 xx" gives bytes 62 F1 00 and mask 1 1 0.
  while (in >> token) {
    if (token == "xx" || token == "XX") {
      ABytes.push_back(0);
      AMask.push_back(0);
      masked = true;
      continue;
    }
    std::vector<uint8_t> part;
    if (!HexStringToDataArray(token, part, false)) return false;
    ABytes.insert(ABytes.end(), part.begin(), part.end());
    AMask.insert(AMask.end(), part.size(), 1);
  }
  // A mask is handed on only when at least one position is wildcarded; otherwise it is empty.
  if (!masked) AMask.clear();
  // Text with no bytes, such as a bare prefix, is refused. A lone "xx" still counts as one byte.
  return !ABytes.empty();
}

}  // namespace

// Finds this node's index by a linear search of its parent's children. The root, and a node
// missing from its parent's list, both give 0.
int32_t TLomTestCase::Row() const {
  if (FParent == nullptr) return 0;
  for (size_t i = 0; i < FParent->FChildren.size(); ++i) {
    if (FParent->FChildren[i].get() == this) return static_cast<int32_t>(i);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Life cycle and events

TFlowEditorController::TFlowEditorController(TModuleController& AModule)
    : FModule(AModule), FRoot(std::make_unique<TLomTestCase>()) {
  // The root is an unnamed group that is never written itself; only its children go into the file.
  FRoot->FType = tctTestGroup;
  // The listener handle is kept so the destructor can remove it; event fields are forwarded as
  // plain integers.
  FModuleListener = FModule.AddListener([this](const TModuleEvent& e) {
    OnModuleEvent(static_cast<int32_t>(e.FKind), static_cast<int32_t>(e.FState), e.FOn,
                  e.FPosition);
  });
  // Loading the tree also registers the variables of registered cases and loads the current flow.
  LoadTree();
}

TFlowEditorController::~TFlowEditorController() {
  // The listener is removed first, so no module event reaches the controller while it is torn
  // down.
  FModule.RemoveListener(FModuleListener);
  // Drops the Start handlers bound to this object; the variables themselves stay.
  UnregisterAll();
}

// Reacts to module events. A flow run starting or ending updates the running case, the report and
// the views; opening a project reloads the tree; log and progress events refresh the step rows.
void TFlowEditorController::OnModuleEvent(int32_t AKind, int32_t AState, bool AOn,
                                          int32_t APosition) {
  (void)APosition;
  switch (static_cast<TModuleEventKind>(AKind)) {
    case TModuleEventKind::State:
      if (static_cast<TModuleState>(AState) == TModuleState::FlowRunning) {
        if (AOn) {
          // A run started elsewhere (the host, a script) loaded its flow into the
          // module's flows: the editor shows that case.
          TLomTestCase* c = FindByGuid(FModule.Flow().FCurrentFlowNodeName);
          // Only a case whose GUID matches the flow node name is adopted; a group or an unknown
          // name leaves the editor's selection as it is.
          if (c != nullptr && c->FType == tctTestCase) {
            FRunningCase = c;
            if (c != FCurrent) {
              FCurrent = FCurrentNode = c;
              Notify(TChange::Tree);
            }
          }
        }
        // At the end of a run the report is written, but FRunningCase is kept, so the result
        // columns go on showing that run.
        if (!AOn && FRunningCase != nullptr) WriteReport();
        Notify(TChange::Running);
        Notify(TChange::Steps);
      } else if (static_cast<TModuleState>(AState) == TModuleState::ProjectOpened) {
        // A newly opened project has its own tree file, so everything is read again.
        LoadTree();
      }
      break;
    case TModuleEventKind::RunTime:
      Notify(TChange::RunTime);
      break;
    case TModuleEventKind::Log:
    case TModuleEventKind::Progress:
      // A command started or ended: the rows show it.
      if (FRunningCase != nullptr && FRunningCase == FCurrent) Notify(TChange::Steps);
      break;
    default:
      break;
  }
}

// There is a single listener; when none is set, changes are dropped.
void TFlowEditorController::Notify(TChange AChange, int32_t ARow) {
  if (FListener) FListener(AChange, ARow);
}

// Sets the editor's own flag, which Save clears, and also marks the whole project as changed.
void TFlowEditorController::MarkModified() {
  FModified = true;
  ProjectModified(true);
}

// Logs the message at ALevel and returns a failed result carrying the same text, so callers can do
// both in one return.
TEditResult TFlowEditorController::Refuse(const std::string& AMessage, int32_t ALevel) {
  FModule.InternalLog(AMessage, ALevel);
  return {false, AMessage};
}

TEditResult TFlowEditorController::Accept() { return {true, {}}; }

// Busy means the executor exists and is running commands, whatever started them.
bool TFlowEditorController::Busy() const {
  const TUDSAppLayer* executor = FModule.Executor();
  return executor != nullptr && executor->FIsBusy();
}

// Running additionally needs a case that the editor started or adopted.
bool TFlowEditorController::Running() const { return Busy() && FRunningCase != nullptr; }

// The checks run in a fixed order, so a busy executor is reported before a connection, a lock or a
// missing case.
TEditResult TFlowEditorController::CheckEditable() {
  if (Busy()) return Refuse(Lang(kBusy), LVL_WARNING);
  if (FModule.ApplicationConnected()) return Refuse(Lang(kEditConnected), LVL_WARNING);
  if (FLocked) return Refuse(Lang("The editor is locked"), LVL_WARNING);
  if (FCurrent == nullptr) return Refuse(Lang(kNoCase), LVL_WARNING);
  return Accept();
}

// Returns the step only when editing is allowed and the row exists; otherwise it returns null and
// AResult holds the refusal.
TUDSStepModule* TFlowEditorController::EditableStep(int32_t ARow, TEditResult& AResult) {
  AResult = CheckEditable();
  if (!AResult) return nullptr;
  TUDSStepModule* step = Step(ARow);
  if (step == nullptr) AResult = Refuse(Lang("No such step") + ": " + std::to_string(ARow));
  return step;
}

// ---------------------------------------------------------------------------
// The tree file

std::string TFlowEditorController::TreeFile() const {
  // The tree file path depends only on the module index.
  return GetDiagnosticFlowStructFile(FModule.ModuleIndex());
}

namespace {

// Writes one node and, recursively, its children. SEL and REG use the same text that TTreeReader
// parses back, and Items is written only for nodes that have children.
json NodeToJson(const TLomTestCase& ANode) {
  json j;
  j["Name"] = ANode.FTestCaseName;
  j["Type"] = static_cast<int32_t>(ANode.FType);
  j["GUID"] = ANode.FIdentifier;
  j["SEL"] = ANode.FSelected ? "Checked" : "Unchecked";
  j["REG"] = ANode.FRegistered ? "True" : "False";
  if (!ANode.FChildren.empty()) {
    json items = json::array();
    for (const auto& c : ANode.FChildren) items.push_back(NodeToJson(*c));
    j["Items"] = std::move(items);
  }
  return j;
}

// Reads the Items arrays of the tree file into nodes. FNodes counts items across the whole file,
// not per level, and FError keeps only the first reason for refusal.
struct TTreeReader {
  size_t FNodes = 0;
  std::string FError;

  // A missing Items key means a leaf and is accepted. The top items are read at depth 1, and each
  // nested Items array is one level deeper.
  bool Items(const json& AObject, TLomTestCase& AParent, int32_t ADepth) {
    const auto it = AObject.find("Items");
    if (it == AObject.end()) return true;
    if (!it->is_array()) return Fail("\"Items\" is not an array");
    if (ADepth > TFlowEditorController::kMaxTreeDepth) {
      return Fail("groups nested deeper than " +
                  std::to_string(TFlowEditorController::kMaxTreeDepth));
    }
    for (const json& item : *it) {
      if (!item.is_object()) return Fail("an item is not an object");
      // The running total across all levels is checked before the node is built, so an oversized
      // file stops early.
      if (++FNodes > TFlowEditorController::kMaxTreeNodes) {
        return Fail("more than " + std::to_string(TFlowEditorController::kMaxTreeNodes) +
                    " items");
      }
      auto node = std::make_unique<TLomTestCase>();
      node->FParent = &AParent;
      // Text() records a type error without returning false, so FError is checked once all the
      // fields are read.
      node->FTestCaseName = Text(item, "Name");
      const auto type = item.find("Type");
      // Only the two known kinds are accepted, and the type test comes before get<int64_t>, which
      // would throw on a non-integer.
      if (type == item.end() || !type->is_number_integer() ||
          (type->get<int64_t>() != tctTestGroup && type->get<int64_t>() != tctTestCase)) {
        return Fail("item \"" + node->FTestCaseName + "\": \"Type\" is not 0 or 1");
      }
      node->FType = static_cast<TTestCaseType>(type->get<int64_t>());
      node->FIdentifier = Text(item, "GUID");
      // A missing or unknown SEL counts as selected, while REG counts as registered only when it
      // is exactly "True".
      node->FSelected = Text(item, "SEL") != "Unchecked";
      node->FRegistered = Text(item, "REG") == "True";
      if (!FError.empty()) return false;
      // The children are read before the node is attached. On failure the unique_ptr frees the
      // node, and the caller clears what was already attached.
      if (!Items(item, *node, ADepth + 1)) return false;
      AParent.FChildren.push_back(std::move(node));
    }
    return true;
  }

  // A missing key gives empty text. A value that is not a string records an error and also gives
  // empty text.
  std::string Text(const json& AObject, const char* AKey) {
    const auto it = AObject.find(AKey);
    if (it == AObject.end()) return {};
    if (!it->is_string()) {
      Fail(std::string("\"") + AKey + "\" is not a text");
      return {};
    }
    return it->get<std::string>();
  }

  // Keeps the first reason and always returns false, so callers can return its result directly.
  bool Fail(const std::string& AWhy) {
    if (FError.empty()) FError = AWhy;
    return false;
  }
};

}  // namespace

// Always writes an Items array, even an empty one, indented by two spaces and followed by a
// newline. Invalid UTF-8 in names is replaced rather than throwing.
std::string TFlowEditorController::TreeToJson(const TLomTestCase& ARoot) {
  json root;
  json items = json::array();
  for (const auto& c : ARoot.FChildren) items.push_back(NodeToJson(*c));
  root["Items"] = std::move(items);
  return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool TFlowEditorController::TreeFromJson(const std::string& AText, TLomTestCase& ARoot,
                                         std::string* AError) {
  // ARoot is emptied first, so a failed read never leaves a mix of old and new nodes.
  ARoot.FChildren.clear();
  // A blank file counts as a valid empty tree.
  if (TrimText(AText).empty()) return true;  // a new, empty tree file
  json doc;
  try {
    doc = json::parse(AText);
  } catch (const json::exception& e) {
    if (AError != nullptr) *AError = e.what();
    return false;
  }
  if (!doc.is_object()) {
    if (AError != nullptr) *AError = "the root is not an object";
    return false;
  }
  TTreeReader reader;
  // Reading starts at depth 1 for the top-level items.
  if (!reader.Items(doc, ARoot, 1)) {
    ARoot.FChildren.clear();
    if (AError != nullptr) *AError = reader.FError;
    return false;
  }
  return true;
}

// Rebuilds the tree from the file and aligns it with the flow file. Invalid or repeated GUIDs are
// replaced, flows that no case names join the root, registered variables are set up again, and the
// flow file's current flow is shown.
bool TFlowEditorController::LoadTree() {
  // Handlers are removed while the old nodes still exist, because they are found by walking the
  // tree.
  UnregisterAll();
  ClearTree();
  const std::string file = TreeFile();
  TAutoUDSFlow& flow = FModule.Flow();
  bool ok = true;
  std::string text;
  std::error_code ec;
  // A missing file only sets ec. Reading then gives empty text, and so an empty tree, without an
  // error.
  const auto size = fs::file_size(file, ec);
  // Files over the limit are not read at all and are treated like unreadable ones.
  if (!ec && size > kMaxTreeFileBytes) {
    FModule.InternalLog(Lang("Test case file is too large") + ": " + file, LVL_ERROR);
    ok = false;
  } else {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
    std::string why;
    if (!TreeFromJson(text, *FRoot, &why)) {
      FModule.InternalLog(Lang("Test case file cannot be read") + ": " + file + ": " + why,
                          LVL_ERROR);
      ok = false;
    }
  }
  if (!ok) {
    // The next save writes a new tree over it: the unreadable file is kept aside.
    const std::string kept = file + ".bak";
    // A failed copy, for example when the file is missing, only skips the log line.
    fs::copy_file(file, kept, fs::copy_options::overwrite_existing, ec);
    if (!ec) FModule.InternalLog(Lang("The unreadable test case file is kept as") + " " + kept, LVL_WARNING);
  }
  // Every case needs a GUID that names a flow element of its own.
  std::set<std::string> guids;
  bool repaired = false;
  std::vector<TLomTestCase*> all;
  // Collects every node in pre-order, so among duplicate GUIDs the first one in the file keeps it.
  std::function<void(TLomTestCase&)> walk = [&](TLomTestCase& n) {
    for (auto& c : n.FChildren) {
      all.push_back(c.get());
      walk(*c);
    }
  };
  walk(*FRoot);
  for (TLomTestCase* n : all) {
    // A case with an invalid GUID, or one already taken, gets a fresh GUID, which is added to the
    // set so later duplicates are caught.
    if (!ValidElementName(n->FIdentifier) || !guids.insert(n->FIdentifier).second) {
      n->FIdentifier = NewGuid();
      guids.insert(n->FIdentifier);
      repaired = true;
    }
  }
  // Flows of the flow file that no case names (written by another tool or the
  // command line) join the root as cases.
  for (const std::string& name : flow.FlowNames()) {
    // Flows already named by a case are skipped.
    if (guids.count(name) != 0) continue;
    auto node = std::make_unique<TLomTestCase>();
    node->FParent = FRoot.get();
    // A display name already in the tree gets a suffix, because names must be unique.
    node->FTestCaseName = NameUsed(name, nullptr) ? name + " (" + Lang("flow file") + ")" : name;
    node->FIdentifier = name;
    guids.insert(name);
    all.push_back(node.get());
    FRoot->FChildren.push_back(std::move(node));
    repaired = true;
  }
  for (TLomTestCase* n : all) {
    // Registering again keeps existing variables and their values and re-attaches this object's
    // Start handler.
    if (n->FType == tctTestCase && n->FRegistered) SetCaseVars(*n, true);
  }
  // Repairs leave the editor marked modified, so the next save writes the repaired tree.
  FModified = repaired;
  // The flow file's current flow is shown when a case holds it.
  FCurrent = nullptr;
  FCurrentNode = nullptr;
  // The flow node name comes from the flow file; it is shown only when it belongs to a case, not a
  // group.
  if (TLomTestCase* c = FindByGuid(flow.FCurrentFlowNodeName); c != nullptr && c->FType == tctTestCase) {
    FCurrent = c;
    FCurrentNode = c;
  }
  // With no current case this clears the steps; otherwise it loads that case's flow.
  LoadCurrentFlow();
  Notify(TChange::Tree);
  Notify(TChange::Steps);
  // False only for an unreadable or oversized file; the tree and flows above are set up either
  // way.
  return ok;
}

// Writes a temporary file next to the tree file and renames it over the old one, so a failed write
// leaves the old file intact.
bool TFlowEditorController::SaveTree() {
  const std::string file = TreeFile();
  if (file.empty()) return false;
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << TreeToJson(*FRoot);
    out.close();
    // Checked after close, so errors raised while flushing are caught too.
    if (!out) {
      FModule.InternalLog(Lang("Save test cases failed") + ": " + tmp, LVL_ERROR);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    FModule.InternalLog(Lang("Save test cases failed") + ": " + file + ": " + ec.message(),
                        LVL_ERROR);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The tree

std::string TFlowEditorController::NewGuid() {
  // "s" and the digits of a fresh GUID: a valid element name.
  std::string guid = "s";
  // Keeps only the hex digits, dropping braces and dashes. The leading "s" makes the result start
  // with a letter, as ValidElementName requires.
  for (char c : NewGUIDString()) {
    if (std::isxdigit(static_cast<unsigned char>(c))) guid += c;
  }
  return guid;
}

// Names are unique across the whole tree, groups and cases alike. AExcept lets a node keep its own
// name.
bool TFlowEditorController::NameUsed(const std::string& AName, const TLomTestCase* AExcept) {
  return FindNode([&](const TLomTestCase& n) {
    return &n != AExcept && n.FTestCaseName == AName;
  }) != nullptr;
}

std::string TFlowEditorController::NewName(TTestCaseType AType) {
  // Groups and cases count separately. The counter moves past taken names: with "<case> 1" taken
  // and the counter at 0, the result is "<case> 2" and the counter is left at 2.
  int32_t& counter = AType == tctTestGroup ? FGroupCounter : FCaseCounter;
  const std::string base = Lang(AType == tctTestGroup ? kGroupName : kCaseName);
  std::string name;
  do {
    name = base + " " + std::to_string(++counter);
  } while (NameUsed(name, nullptr));
  return name;
}

// Searches depth-first in pre-order and returns the first match. The root itself is never tested.
TLomTestCase* TFlowEditorController::FindNode(
    const std::function<bool(const TLomTestCase&)>& AMatch) {
  std::function<TLomTestCase*(TLomTestCase&)> walk = [&](TLomTestCase& n) -> TLomTestCase* {
    for (auto& c : n.FChildren) {
      if (AMatch(*c)) return c.get();
      if (TLomTestCase* f = walk(*c)) return f;
    }
    return nullptr;
  };
  return walk(*FRoot);
}

TLomTestCase* TFlowEditorController::FindByName(const std::string& AName) {
  return FindNode([&](const TLomTestCase& n) { return n.FTestCaseName == AName; });
}

TLomTestCase* TFlowEditorController::FindByGuid(const std::string& AGuid) {
  // An empty GUID matches nothing, not even a node whose identifier is empty.
  if (AGuid.empty()) return nullptr;
  return FindNode([&](const TLomTestCase& n) { return n.FIdentifier == AGuid; });
}

TLomTestCase* TFlowEditorController::AddNode(TTestCaseType AType) {
  // With no selection the node goes under the root; a selected group receives it as a child; a
  // selected case gets it as a sibling.
  TLomTestCase* parent = FCurrentNode == nullptr                ? FRoot.get()
                         : FCurrentNode->FType == tctTestGroup ? FCurrentNode
                                                                : FCurrentNode->FParent;
  auto node = std::make_unique<TLomTestCase>();
  node->FType = AType;
  node->FTestCaseName = NewName(AType);
  node->FIdentifier = NewGuid();
  node->FParent = parent;
  TLomTestCase* raw = node.get();
  parent->FChildren.push_back(std::move(node));
  MarkModified();
  Notify(TChange::Tree);
  return raw;
}

TLomTestCase* TFlowEditorController::AddTestGroup() { return AddNode(tctTestGroup); }

TLomTestCase* TFlowEditorController::AddTestCase() {
  TLomTestCase* raw = AddNode(tctTestCase);
  // The new case is shown at once (its flow is empty) unless a run forbids it.
  SwitchToCase(*raw);
  return raw;
}

// Trims and checks the name first. The node's own current name is accepted with no change and no
// modified mark.
TEditResult TFlowEditorController::RenameNode(TLomTestCase& ANode, const std::string& AName) {
  const std::string name = TrimText(AName);
  if (name.empty() || name.size() > kMaxNameLength) {
    return Refuse(Lang("Please input a valid name"));
  }
  if (name == ANode.FTestCaseName) return Accept();
  if (NameUsed(name, &ANode)) return Refuse(name + Lang(" is existing!"));
  // The variables carry the display name: they follow a rename.
  const bool registered = ANode.FType == tctTestCase && ANode.FRegistered;
  // The variables are named after the display name, so they are removed under the old name and
  // created again under the new one. New variables start at 0, so their old values are lost.
  if (registered) SetCaseVars(ANode, false);
  ANode.FTestCaseName = name;
  if (registered) SetCaseVars(ANode, true);
  MarkModified();
  Notify(TChange::Tree);
  return Accept();
}

// Deletes the given nodes with their subtrees and their cases' flows and variables. It returns the
// node to select next, or null.
TLomTestCase* TFlowEditorController::DeleteNodes(const std::vector<TLomTestCase*>& ANodes) {
  if (Busy()) {
    Refuse(Lang(kBusy), LVL_WARNING);
    return nullptr;
  }
  TAutoUDSFlow& flow = FModule.Flow();
  // A node inside another selected node goes with it.
  std::vector<TLomTestCase*> roots;
  // Null entries and the root are skipped, and a node whose ancestor is also listed is left to
  // that ancestor. Each remaining node is taken once.
  for (TLomTestCase* n : ANodes) {
    if (n == nullptr || n == FRoot.get()) continue;
    bool inside = false;
    for (TLomTestCase* p = n->FParent; p != nullptr; p = p->FParent) {
      inside = inside || std::find(ANodes.begin(), ANodes.end(), p) != ANodes.end();
    }
    if (!inside && std::find(roots.begin(), roots.end(), n) == roots.end()) roots.push_back(n);
  }
  if (roots.empty()) return nullptr;
  // Queued commands point into steps that are about to be freed.
  if (TUDSAppLayer* executor = FModule.Executor()) executor->ClearUDSList();
  TLomTestCase* next = nullptr;
  for (TLomTestCase* n : roots) {
    // Children are handled first. Each case loses its variables and its flow, and when it was
    // shown, the shown steps are cleared too.
    std::function<void(TLomTestCase&)> drop = [&](TLomTestCase& c) {
      for (auto& child : c.FChildren) drop(*child);
      if (c.FType != tctTestCase) return;
      if (c.FRegistered) SetCaseVars(c, false);
      flow.DeleteFlow(c.FIdentifier);
      if (&c == FCurrent) {
        FCurrent = nullptr;
        flow.DeleteAllSubSteps();
        flow.FCurrentFlowNodeName.clear();
      }
      if (&c == FRunningCase) FRunningCase = nullptr;
    };
    drop(*n);
    TLomTestCase* parent = n->FParent;
    const int32_t row = n->Row();
    auto& siblings = parent->FChildren;
    // Erasing the unique_ptr frees the whole subtree, so no pointer into it may be used
    // afterwards.
    siblings.erase(siblings.begin() + row);
    // Picks the sibling now at the same index, or the last sibling, or else the parent unless that
    // is the root. For A, B, C, deleting B picks C, and deleting C picks B.
    next = !siblings.empty()
               ? siblings[static_cast<size_t>(std::min<int32_t>(row, static_cast<int32_t>(siblings.size()) - 1))].get()
               : (parent != FRoot.get() ? parent : nullptr);
  }
  // The neighbour may itself have been deleted by a later root.
  std::function<bool(const TLomTestCase&, const TLomTestCase*)> contains =
      [&](const TLomTestCase& t, const TLomTestCase* x) {
        for (const auto& c : t.FChildren) {
          if (c.get() == x || contains(*c, x)) return true;
        }
        return false;
      };
  if (next != nullptr && !contains(*FRoot, next)) next = nullptr;
  // FCurrent may now be null, which means no flow is shown until a case is chosen.
  FCurrentNode = next;
  MarkModified();
  Notify(TChange::Tree);
  Notify(TChange::Steps);
  return next;
}

// Refuses while busy; otherwise deletes every top-level node and restarts name numbering at 1.
bool TFlowEditorController::DeleteAll() {
  if (Busy()) {
    Refuse(Lang(kBusy), LVL_WARNING);
    return false;
  }
  std::vector<TLomTestCase*> all;
  for (auto& c : FRoot->FChildren) all.push_back(c.get());
  DeleteNodes(all);
  FGroupCounter = FCaseCounter = 0;
  MakeToast(Lang("Test cases cleared"), FModule.FormName(), LVL_OK);
  return true;
}

// Pointers into the tree are cleared along with it, so none is left dangling.
void TFlowEditorController::ClearTree() {
  FRoot->FChildren.clear();
  FCurrent = FCurrentNode = FRunningCase = nullptr;
}

// Selects the case even when showing it is refused. Before loading another flow, the current
// flow's shown steps are synced back, so edits are not lost.
TEditResult TFlowEditorController::SwitchToCase(TLomTestCase& ACase) {
  if (ACase.FType != tctTestCase) return Refuse(Lang(kNoCase), LVL_WARNING);
  FCurrentNode = &ACase;
  if (&ACase == FCurrent) return Accept();
  if (Busy()) return Refuse(Lang(kSwitchRefused), LVL_WARNING);
  TAutoUDSFlow& flow = FModule.Flow();
  if (FCurrent != nullptr) flow.SyncFlowData();
  FCurrent = &ACase;
  LoadCurrentFlow();
  Notify(TChange::Steps);
  // A flow that fails to load leaves no case shown, and the flow's error text is returned.
  if (FCurrent == nullptr) return {false, flow.FLastError};
  return Accept();
}

// Shows FCurrent's flow in the flow object, or no steps at all. On a load failure, FCurrent is
// reset to null.
void TFlowEditorController::LoadCurrentFlow() {
  TAutoUDSFlow& flow = FModule.Flow();
  // The commands of a past run point into the steps that are replaced now.
  if (TUDSAppLayer* executor = FModule.Executor(); executor != nullptr && !executor->FIsBusy()) {
    executor->ClearUDSList();
  }
  if (FCurrent == nullptr) {
    flow.DeleteAllSubSteps();
    flow.FCurrentFlowNodeName.clear();
    return;
  }
  if (!flow.LoadFlow(FCurrent->FIdentifier)) {
    // Nothing of the flow is shown, and nothing is written back over it.
    FModule.InternalLog(flow.FLastError, LVL_ERROR);
    flow.DeleteAllSubSteps();
    flow.FCurrentFlowNodeName.clear();
    FCurrent = nullptr;
    return;
  }
  // The flow is shown under the case's display name, not its GUID.
  flow.FNodeDisplayName = FCurrent->FTestCaseName;
}

// Gives the text of one tree column; SEL and REG use the same words as the tree file.
std::string TFlowEditorController::TreeCellText(const TLomTestCase& ANode, int32_t AColumn) const {
  switch (AColumn) {
    case tcName: return ANode.FTestCaseName;
    case tcType: return Lang(ANode.FType == tctTestGroup ? kGroupName : kCaseName);
    case tcSel: return ANode.FSelected ? "Checked" : "Unchecked";
    case tcGuid: return ANode.FIdentifier;
    case tcReg: return ANode.FRegistered ? "True" : "False";
    default: return {};
  }
}

// Setting the same value does nothing, so the project is not marked modified.
void TFlowEditorController::SetSelected(TLomTestCase& ANode, bool AOn) {
  if (ANode.FSelected == AOn) return;
  ANode.FSelected = AOn;
  MarkModified();
  Notify(TChange::Tree);
}

// ---------------------------------------------------------------------------
// Variables of a case

void TFlowEditorController::SetCaseVars(TLomTestCase& ACase, bool ARegister) {
  const std::string category = FCategoryName(FModule.ModuleIndex());
  const std::string start = ACase.FTestCaseName + "_Start";
  const std::string result = ACase.FTestCaseName + "_Result";
  const TSystemVarChangeEvent handler = StartHandler();
  if (ARegister) {
    const std::pair<const std::string*, const char*> vars[2] = {{&start, kStartComment},
                                                                {&result, kResultComment}};
    for (const auto& [name, comment] : vars) {
      if (InternalGetSystemVar(*name, category, false)) continue;
      auto var = InternalRegSystemVar(*name, category, Lang(comment), "Diagnostic", svtInt32,
                                      false, 0, kVarMax, true);
      if (var) var->SetInt(0);
    }
    InternalRegSystemVarEvent(category, start, handler);
    ACase.FRegistered = true;
  } else {
    InternalUnregSystemVarEvent(category, start, handler);
    for (const std::string* name : {&start, &result}) {
      if (InternalGetSystemVar(*name, category, false)) InternalUnregSystemVar(category, *name);
    }
    ACase.FRegistered = false;
  }
}

// Built anew on each call from this object and the method; removal depends on equal handlers
// matching.
TSystemVarChangeEvent TFlowEditorController::StartHandler() {
  return MakeSystemVarChangeEvent<TFlowEditorController, &TFlowEditorController::OnStartVarChanged>(
      this);
}

// Detaches this object from every registered case's Start variable, for the destructor and before
// the tree is reloaded.
void TFlowEditorController::UnregisterAll() {
  // Only the change handlers go: the variables stay for as long as the tree
  // file marks them, and a window opened again takes them over.
  const std::string category = FCategoryName(FModule.ModuleIndex());
  const TSystemVarChangeEvent handler = StartHandler();
  std::function<void(TLomTestCase&)> walk = [&](TLomTestCase& n) {
    for (auto& c : n.FChildren) {
      if (c->FType == tctTestCase && c->FRegistered) {
        InternalUnregSystemVarEvent(category, c->FTestCaseName + "_Start", handler);
      }
      walk(*c);
    }
  };
  walk(*FRoot);
}

// Only cases have variables. Asking for the state a case already has changes nothing.
TEditResult TFlowEditorController::RegisterCaseVars(TLomTestCase& ACase, bool ARegister) {
  if (ACase.FType != tctTestCase) return Refuse(Lang(kNoCase), LVL_WARNING);
  if (ACase.FRegistered == ARegister) return Accept();
  SetCaseVars(ACase, ARegister);
  MarkModified();
  Notify(TChange::Tree);
  return Accept();
}

// Only positive values start a run, so resetting Start to 0 does nothing. The case name is the
// variable name minus its last six characters; "Case 1_Start" gives "Case 1".
void TFlowEditorController::OnStartVarChanged(TSystemVar* AVar) {
  if (AVar == nullptr || AVar->GetInt() <= 0) return;
  const std::string name = AVar->Name();
  const std::string suffix = "_Start";
  if (name.size() <= suffix.size()) return;
  // Change handlers run on the main loop, where the editor lives.
  TLomTestCase* c = FindByName(name.substr(0, name.size() - suffix.size()));
  // The variable could outlive a rename or an unregistration, so the case must still exist and be
  // registered.
  if (c == nullptr || c->FType != tctTestCase || !c->FRegistered) return;
  if (Busy()) {
    FModule.SystemInfo().AddSystemInfo(Lang(kBusy), LVL_WARNING);
    return;
  }
  // Starts only when the switch succeeded, that is when the case's flow is now shown.
  if (SwitchToCase(*c)) Start();
}

// ---------------------------------------------------------------------------
// Steps

int32_t TFlowEditorController::StepCount() const {
  // No steps count while no case is shown, even if the flow object still holds some.
  return FCurrent == nullptr ? 0 : FModule.Flow().FServiceCount();
}

// Rows outside 0 to StepCount()-1 give null.
TUDSStepModule* TFlowEditorController::Step(int32_t ARow) const {
  if (ARow < 0 || ARow >= StepCount()) return nullptr;
  return FModule.Flow().FUDSSubSteps[static_cast<size_t>(ARow)].get();
}

// Appends a step of the given kind to the shown flow, up to kMaxSteps. Its index is the current
// count.
TEditResult TFlowEditorController::AddStep(int32_t ACmdType) {
  if (FCurrent == nullptr) return Refuse(Lang(kNoCase), LVL_WARNING);
  if (TEditResult r = CheckEditable(); !r) return r;
  if (ACmdType < 0 || ACmdType >= ENUM_CMD_NUMBER) return Refuse(Lang("Unknown command type"));
  TAutoUDSFlow& flow = FModule.Flow();
  if (flow.FServiceCount() >= kMaxSteps) return Refuse(Lang("The flow has too many steps"));
  auto step = std::make_unique<TUDSStepModule>();
  step->IniData(flow.FServiceCount(), FModule.ModuleIndex(), ACmdType);
  // A step choosing from the configuration runs as a single command until a service is chosen.
  if (ACmdType == ENUM_CMD_SELECT_FROM_CONFIG) step->FExecuteCMDType = ENUM_CMD_SINGLE;
  flow.AddNewSubStep(std::move(step));
  flow.FIsChanged = true;
  MarkModified();
  Notify(TChange::Steps);
  return Accept();
}

// Refused rows or states return the refusal. Queued commands are cleared because the step they
// point into is freed.
TEditResult TFlowEditorController::DeleteStep(int32_t ARow) {
  TEditResult r;
  if (EditableStep(ARow, r) == nullptr) return r;
  if (TUDSAppLayer* executor = FModule.Executor()) executor->ClearUDSList();
  FModule.Flow().DeleteSubStep(ARow);
  FModule.Flow().FIsChanged = true;
  MarkModified();
  Notify(TChange::Steps);
  return Accept();
}

// Moves one contiguous block of rows so that it lands before row ADropRow, counted before the
// move. With rows A to F, moving {1,2} with drop 5 gives A D E B C F, and drop 0 gives B C A D E
// F.
TEditResult TFlowEditorController::MoveSteps(std::vector<int32_t> ARows, int32_t ADropRow) {
  // The lock is checked first, so dragging gets its own message.
  if (FLocked) return Refuse(Lang(kDragLocked), LVL_WARNING);
  if (TEditResult r = CheckEditable(); !r) return r;
  std::sort(ARows.begin(), ARows.end());
  ARows.erase(std::unique(ARows.begin(), ARows.end()), ARows.end());
  const int32_t count = StepCount();
  if (ARows.empty() || ARows.front() < 0 || ARows.back() >= count || ADropRow < 0 ||
      ADropRow > count) {
    return Refuse(Lang("No such step"));
  }
  // Duplicates are removed first, so {2,2,3} counts as the block {2,3}; a gap such as {1,3} is
  // refused.
  if (ARows.back() - ARows.front() + 1 != static_cast<int32_t>(ARows.size())) {
    return Refuse(Lang(kNotAdjacent), LVL_WARNING);
  }
  const int32_t first = ARows.front();
  const int32_t n = static_cast<int32_t>(ARows.size());
  // Dropped onto (or just after) itself: nothing moves.
  if (ADropRow >= first && ADropRow <= first + n) return Accept();
  if (TUDSAppLayer* executor = FModule.Executor()) executor->ClearUDSList();
  TAutoUDSFlow& flow = FModule.Flow();
  {
    // The step list is reordered under the flow's own mutex.
    std::lock_guard<std::mutex> g(flow.SyncObj);
    auto& steps = flow.FUDSSubSteps;
    std::vector<std::unique_ptr<TUDSStepModule>> moved;
    for (int32_t i = 0; i < n; ++i) moved.push_back(std::move(steps[static_cast<size_t>(first + i)]));
    steps.erase(steps.begin() + first, steps.begin() + first + n);
    // Removing the block shifts later positions down by n, so a drop below it is adjusted.
    const int32_t at = ADropRow > first ? ADropRow - n : ADropRow;
    steps.insert(steps.begin() + at, std::make_move_iterator(moved.begin()),
                 std::make_move_iterator(moved.end()));
  }
  flow.FIsChanged = true;
  MarkModified();
  Notify(TChange::Steps);
  return Accept();
}

// Silently does nothing when editing is refused.
void TFlowEditorController::SetAllEnabled(bool AEnabled) {
  if (!CheckEditable()) return;
  for (auto& s : FModule.Flow().FUDSSubSteps) s->FEnabled = AEnabled;
  FModule.Flow().FIsChanged = true;
  MarkModified();
  Notify(TChange::Steps);
}

// The definition columns come from the step. The result columns come from the last run report, and
// only while the shown case is the one that ran.
std::string TFlowEditorController::StepCellText(int32_t ARow, int32_t AColumn) const {
  const TUDSStepModule* s = Step(ARow);
  if (s == nullptr) return {};
  switch (AColumn) {
    case scEnabled: return s->FEnabled ? "True" : "False";
    case scName: return s->FGetStepName();
    case scCommand: return Lang(kCommandNames[s->FUICmdType]);
    case scRequest: return s->FRequestString();
    case scResponse: return s->FResponseString();
    case scProperty: return s->FPropertyString(FModule.BusType());
    case scDelay: return std::to_string(s->FDelayTimeMs);
    case scAddressing: return Lang(s->FIDAddressType == ADDR_FUNCTIONAL ? "Functional" : "Physical");
    case scResultVar: return s->FSystemVarName;
    default: break;
  }
  // The result columns show the last run of this case while the steps are
  // those that ran.
  if (FRunningCase != FCurrent || FCurrent == nullptr) return {};
  const ENUM_RESULT state = s->getExeState();
  TFlowStepRecord r;
  // The report entry must have the step's name, so rows that moved or changed after the run show
  // nothing.
  if (!FModule.LastReport().Step(ARow, r) || r.FName != s->FGetStepName()) return {};
  const TFlowCommandRecord* last = r.LastFinished();
  switch (AColumn) {
    case scResult:
      // A step still executing or being prepared reads as running while the executor is busy.
      if (Busy() && (state == ENUM_EXCUTING || state == ENUM_PREPARE)) return Lang("Running");
      if (!r.FEnabled) return Lang("Disabled");
      // A failed step shows the result text of its first failed command.
      if (r.State() == TFlowRecordState::Failed && last != nullptr) {
        for (const TFlowCommandRecord& c : r.FCommands) {
          if (c.FState == TFlowRecordState::Failed) {
            return Lang("Failed") + ": " + c.FResultText;
          }
        }
      }
      return r.State() == TFlowRecordState::NotRun ? std::string()
                                                    : Lang(FlowRecordStateText(r.State()));
    case scTime:
      return last != nullptr ? std::to_string(r.DurationMs()) + " ms" : std::string();
    case scAnswer: {
      if (last == nullptr) return {};
      std::string text = Byte2Hex(last->FAnswer);
      // Drops the last character that Byte2Hex leaves. Three dots mark an answer longer than the
      // bytes kept.
      if (!text.empty()) text.pop_back();
      if (last->FAnswerLength > last->FAnswer.size()) text += " ...";
      return text;
    }
    default: return {};
  }
}

// Nothing is editable while locked. Result columns never are, and the response is editable only
// for single-command and seed-and-key steps.
bool TFlowEditorController::CellEditable(int32_t ARow, int32_t AColumn) const {
  const TUDSStepModule* s = Step(ARow);
  if (s == nullptr || FLocked) return false;
  switch (AColumn) {
    case scResult:
    case scTime:
    case scAnswer: return false;
    // SetRetry and SetLinValues change these values instead.
    case scProperty: return false;  // set through SetRetry / SetLinValues
    case scResponse:
      return s->FUICmdType == ENUM_CMD_SINGLE || s->FUICmdType == ENUM_CMD_SEED_AND_KEY;
    default: return true;
  }
}

// Lists the values a cell may take; an empty list means free text.
std::vector<std::string> TFlowEditorController::CellChoices(int32_t ARow, int32_t AColumn) const {
  const TUDSStepModule* s = Step(ARow);
  if (s == nullptr) return {};
  std::vector<std::string> out;
  switch (AColumn) {
    case scEnabled: return {"True", "False"};
    case scAddressing: return {Lang("Physical"), Lang("Functional")};
    case scCommand:
      for (int32_t k = 0; k < kEditableKinds; ++k) out.push_back(Lang(kCommandNames[k]));
      // Download and routine steps are not offered as targets, but a step's own kind is listed so
      // the cell shows its current value.
      if (s->FUICmdType >= kEditableKinds) out.push_back(Lang(kCommandNames[s->FUICmdType]));
      return out;
    case scRequest:
      if (s->FUICmdType == ENUM_CMD_SEED_AND_KEY) {
        for (int32_t n = 0; n < kSeedLevelPairs; ++n) out.push_back(SeedLevelText(n));
      } else if (s->FUICmdType == ENUM_CMD_SELECT_FROM_CONFIG) {
        // Service names come from every service type in the loaded configuration, in its order.
        if (const TUDSDataManage* data = FModule.DataManager()) {
          for (const auto& type : data->AllServices()) {
            for (const auto& service : type->SubServiceList) out.push_back(service->GetServiceName());
          }
        }
      }
      return out;
    case scResponse:
      if (s->FUICmdType == ENUM_CMD_SINGLE) return {Lang(kNoResponse)};
      return {};
    default: return {};
  }
}

// Parses AText for one column of the step, checks it and stores it. On success the flow and
// project are marked changed and the row is refreshed; a refusal leaves the step as it was.
TEditResult TFlowEditorController::SetStepCell(int32_t ARow, int32_t AColumn,
                                               const std::string& AText) {
  TEditResult r;
  TUDSStepModule* s = EditableStep(ARow, r);
  if (s == nullptr) return r;
  const std::string text = TrimText(AText);
  switch (AColumn) {
    case scEnabled: {
      bool on = true;
      if (!ParseBoolText(text, on)) return Refuse(Lang("Please input True or False"));
      s->FEnabled = on;
      break;
    }
    case scName:
      if (text.empty() || text.size() > kMaxNameLength) {
        return Refuse(Lang("Please input a valid name"));
      }
      s->FStepName = text;
      break;
    case scCommand: {
      int32_t kind = -1;
      // The raw and the translated name are both accepted.
      for (int32_t k = 0; k < ENUM_CMD_NUMBER; ++k) {
        if (text == kCommandNames[k] || text == Lang(kCommandNames[k])) kind = k;
      }
      if (kind < 0) return Refuse(Lang("Unknown command type") + ": " + text);
      if (kind == s->FUICmdType) return Accept();
      // A new kind starts from its defaults; the step keeps its place, name,
      // switch, delay and addressing.
      const std::string name = s->FStepName;
      const bool enabled = s->FEnabled;
      const int32_t delay = s->FDelayTimeMs;
      const EADDRESSIDTYPE addressing = s->FIDAddressType;
      // FreeData and IniData reset the step to the new kind's defaults; the saved fields are
      // restored afterwards.
      s->FreeData();
      s->IniData(ARow, FModule.ModuleIndex(), kind);
      if (kind == ENUM_CMD_SELECT_FROM_CONFIG) s->FExecuteCMDType = ENUM_CMD_SINGLE;
      s->FStepName = name;
      s->FEnabled = enabled;
      s->FDelayTimeMs = delay;
      s->FIDAddressType = addressing;
      break;
    }
    case scRequest:
      switch (s->FUICmdType) {
        case ENUM_CMD_SINGLE: {
          std::string hex = text;
          std::vector<uint8_t> bytes;
          if (!HexStringToDataArray(hex, bytes, false)) return Refuse(Lang(kRequestHint));
          s->FSingleCommandPara.UpdateRequestData(bytes.data(), static_cast<int32_t>(bytes.size()));
          s->FSingleCommandPara.FReqDataIsReady = true;
          break;
        }
        case ENUM_CMD_SELECT_FROM_CONFIG: {
          TUDSDataManage* data = FModule.DataManager();
          TServiceCom* service = data != nullptr ? data->FindService(text) : nullptr;
          if (service == nullptr) return Refuse(Lang("No such service") + ": " + text);
          TBasicServiceCom* basic = service->FBasicService.get();
          if (basic == nullptr) return Refuse(Lang("No such service") + ": " + text);
          ECMDType kind = ENUM_CMD_SINGLE;
          // A security access service must be a seed request that has its key service paired.
          if (service->GetServiceCode() == kSecurityAccessSid) {
            // A security step is one seed request with its key service.
            if (!basic->FIsGetSeed() || basic->GetCoGetseedSubService() == nullptr) {
              return Refuse(Lang(kSeedServiceHint));
            }
            kind = ENUM_CMD_SEED_AND_KEY;
          } else if (basic->IsCombined()) {
            // A combined service becomes a download step; anything else runs as a single command.
            kind = ENUM_CMD_DOWNLOAD_FILE;
          }
          s->FExecuteCMDType = kind;
          s->UpdateServiceParameter(service);
          s->FStepName = service->GetServiceName();
          // The step takes the service's parameters and name, and is refused if it cannot sync
          // from the configuration.
          if (!s->SyncFromConfig()) return Refuse(Lang("No such service") + ": " + text);
          break;
        }
        case ENUM_CMD_SEED_AND_KEY: {
          int32_t pair = -1;
          // Accepts either a listed seed level text or an odd seed level number from 1 to 253. "3"
          // gives pair 1, and "4" is refused because it is even.
          for (int32_t n = 0; n < kSeedLevelPairs; ++n) {
            if (text == SeedLevelText(n)) pair = n;
          }
          int32_t level = 0;
          if (pair < 0 && ParseCount(text, 1, 2 * kSeedLevelPairs - 1, level) && level % 2 == 1) {
            pair = (level - 1) / 2;
          }
          if (pair < 0) return Refuse(Lang(kSeedServiceHint));
          s->FSeedKeyPara.FUISeedLevelIndex = pair;
          break;
        }
        case ENUM_CMD_TESETER_PRESENT: {
          // Empty text, "Stop" or "NC" turns tester present off.
          if (text.empty() || text == "Stop" || text == "NC") {
            s->FTesterPresent.FIsStart = false;
            break;
          }
          // "Start 3E 80" keeps only "3E 80", which is checked as hex and stored as text.
          std::string hex = text.compare(0, 5, "Start") == 0 ? TrimText(text.substr(5)) : text;
          std::vector<uint8_t> bytes;
          if (!HexStringToDataArray(hex, bytes, true)) return Refuse(Lang(kTesterPresentHint));
          s->FTesterPresent.SetDataString(hex);
          s->FTesterPresent.FIsStart = true;
          break;
        }
        // SetDataFile checks and stores the file, marks the change and refreshes the row itself.
        case ENUM_CMD_DOWNLOAD_FILE: return SetDataFile(ARow, text);
        case ENUM_CMD_ROUTINECONTROL: {
          // Splits at the first dot: "Cat.Var" gives category "Cat" and name "Var". Text with no
          // dot gives two empty parts.
          const size_t dot = text.find('.');
          const std::string category = dot == std::string::npos ? "" : text.substr(0, dot);
          const std::string name = dot == std::string::npos ? "" : text.substr(dot + 1);
          if (!IsValidSystemVarName(category, name)) {
            return Refuse(Lang("Please input a system variable as category.name"));
          }
          s->FRoutineControl.FCategoryName = category;
          s->FRoutineControl.FVarName = name;
          break;
        }
        default: return Refuse(Lang("This cell cannot be edited"));
      }
      break;
    case scResponse:
      // For seed-and-key steps this cell holds the library path.
      if (s->FUICmdType == ENUM_CMD_SEED_AND_KEY) return SetSeedKeyLibrary(ARow, text);
      if (s->FUICmdType != ENUM_CMD_SINGLE) return Refuse(Lang("This cell cannot be edited"));
      // Empty text or the no-response choice, raw or translated, clears the expected response.
      if (text.empty() || text == kNoResponse || text == Lang(kNoResponse)) {
        s->FSingleCommandPara.UpdateResponseData(nullptr, 0, nullptr, 0, false);
      } else {
        std::vector<uint8_t> bytes, mask;
        if (!ParseExpected(text, bytes, mask)) return Refuse(Lang(kRequestHint));
        s->FSingleCommandPara.UpdateResponseData(bytes.data(), static_cast<int32_t>(bytes.size()),
                                                 mask.data(), static_cast<int32_t>(mask.size()),
                                                 true);
      }
      // Set on both branches, so a cleared response also counts as given.
      s->FSingleCommandPara.FResDataIsReady = true;
      break;
    case scDelay: {
      int32_t ms = 0;
      if (!ParseCount(text, 0, kMaxDelayMs, ms)) return Refuse(Lang(kDelayHint));
      s->FDelayTimeMs = ms;
      break;
    }
    case scAddressing:
      if (text == "Functional" || text == Lang("Functional")) {
        s->FIDAddressType = ADDR_FUNCTIONAL;
      } else if (text == "Physical" || text == Lang("Physical")) {
        s->FIDAddressType = ADDR_PHYSIC;
      } else {
        return Refuse(Lang("Please select Physical or Functional"));
      }
      break;
    case scResultVar:
      // The name is checked with the "_Result" suffix added, in the module's category; empty text
      // clears it.
      if (!text.empty() && !IsValidSystemVarName(FCategoryName(FModule.ModuleIndex()), text + "_Result")) {
        return Refuse(Lang("Please input a valid variable name"));
      }
      s->FSystemVarName = text;
      break;
    default: return Refuse(Lang("This cell cannot be edited"));
  }
  FModule.Flow().FIsChanged = true;
  MarkModified();
  Notify(TChange::Row, ARow);
  return Accept();
}

// A count from 0 to kMaxRetries; AContinueOnFailure is stored as fail handler 1, otherwise 0.
TEditResult TFlowEditorController::SetRetry(int32_t ARow, const std::string& ACount,
                                            bool AContinueOnFailure) {
  TEditResult r;
  TUDSStepModule* s = EditableStep(ARow, r);
  if (s == nullptr) return r;
  int32_t count = 0;
  if (!ParseCount(ACount, 0, kMaxRetries, count)) {
    return Refuse(Lang("Please input valid integer retry times"));
  }
  s->FMaxRetryTimes = count;
  s->FFailHandleId = AContinueOnFailure ? 1 : 0;
  MarkModified();
  Notify(TChange::Row, ARow);
  return Accept();
}

TEditResult TFlowEditorController::SetTesterPresentPeriod(int32_t ARow, const std::string& APeriod) {
  TEditResult r;
  TUDSStepModule* s = EditableStep(ARow, r);
  if (s == nullptr) return r;
  int32_t ms = 0;
  // The period must be at least 1 ms.
  if (!ParseCount(APeriod, 1, kMaxDelayMs, ms)) return Refuse(Lang(kPeriodHint));
  s->FTesterPresent.FPresentPeriodMs = ms;
  MarkModified();
  Notify(TChange::Row, ARow);
  return Accept();
}

TEditResult TFlowEditorController::SetLinValues(int32_t ARow, bool AOwn,
                                                const std::string& ARequestMs,
                                                const std::string& AResponseMs,
                                                const std::string& ARetries) {
  TEditResult r;
  TUDSStepModule* s = EditableStep(ARow, r);
  if (s == nullptr) return r;
  // Every value is parsed before any is stored, so a refusal leaves the step unchanged.
  int32_t request = 0, response = 0, retries = 0;
  if (!ParseCount(ARequestMs, 0, kMaxDelayMs, request) ||
      !ParseCount(AResponseMs, 0, kMaxDelayMs, response)) {
    return Refuse(Lang("Please input valid integer interval(ms)"));
  }
  if (!ParseCount(ARetries, 0, kMaxRetries, retries)) {
    return Refuse(Lang("Please input valid integer retry times"));
  }
  s->FLIN_UserPara = AOwn;
  s->FLIN_RequestInterval = request;
  s->FLIN_ResponseInterval = response;
  s->FLIN_ResponseRetryTimes = retries;
  MarkModified();
  Notify(TChange::Row, ARow);
  return Accept();
}

TEditResult TFlowEditorController::SetSeedKeyLibrary(int32_t ARow, const std::string& APath) {
  TEditResult r;
  TUDSStepModule* s = EditableStep(ARow, r);
  if (s == nullptr) return r;
  if (s->FUICmdType != ENUM_CMD_SEED_AND_KEY) return Refuse(Lang("This cell cannot be edited"));
  const std::string path = TrimText(APath);
  // Empty text removes the library from the step.
  if (path.empty()) {
    s->FSeedKeyPara.FSeedAndKeyDllName.clear();
    FModule.InternalLog(Lang("SeedKey dll cleared"), LVL_OK);
  } else {
    std::string target;
    // The file is copied into the module's diagnostic directory, and only its file name is stored
    // with the step.
    if (!LoadFileToInternalDiagnosticDirectory(FModule.ModuleIndex(), "", path, target,
                                               Lang("Seed and key library") + ": ")) {
      return Refuse(Lang("Load SeedKey dll failed") + ": " + path);
    }
    // When no target path comes back, the name is taken from the path that was given.
    const std::string name = fs::path(target.empty() ? path : target).filename().string();
    std::string why;
    if (!CheckSeedKeyLibraryName(name, &why)) return Refuse(why);
    s->FSeedKeyPara.FSeedAndKeyDllName = name;
    FModule.InternalLog(Lang("SeedKey dll file loaded"), LVL_OK);
  }
  MarkModified();
  Notify(TChange::Row, ARow);
  return Accept();
}

TEditResult TFlowEditorController::SetDataFile(int32_t ARow, const std::string& APath) {
  TEditResult r;
  TUDSStepModule* s = EditableStep(ARow, r);
  if (s == nullptr) return r;
  if (s->FUICmdType != ENUM_CMD_DOWNLOAD_FILE) return Refuse(Lang("This cell cannot be edited"));
  const std::string path = TrimText(APath);
  std::string target;
  // An empty path is refused, as is a file that cannot be copied in.
  if (path.empty() || !LoadFileToInternalDiagnosticDirectory(FModule.ModuleIndex(), "", path,
                                                             target, Lang("Data file") + ": ")) {
    return Refuse(Lang("Load Hex file failed") + ": " + path);
  }
  const std::string name = fs::path(target.empty() ? path : target).filename().string();
  // The file must both load and hold data; otherwise the loader's error is shown.
  if (s->FDownloadDataPara.SetHexFilePath(name) != 0 || !s->FDownloadDataPara.HasData()) {
    return Refuse(Lang("Load Hex file failed") + ": " + s->FDownloadDataPara.FLoadError);
  }
  FModule.InternalLog(Lang("Load Hex file success"), LVL_OK);
  MarkModified();
  Notify(TChange::Row, ARow);
  return Accept();
}

TEditResult TFlowEditorController::SetCyclic(bool AOn, const std::string& ACount) {
  if (TEditResult r = CheckEditable(); !r) return r;
  int32_t count = 1;
  // The count must be from 1 to 1000000, even when cyclic running is being turned off.
  if (!ParseCount(ACount, 1, 1000000, count)) {
    return Refuse(Lang("Please input valid integer cyclic times"));
  }
  TAutoUDSFlow& flow = FModule.Flow();
  flow.FEnableCyclicRun = AOn;
  flow.FTargetCyclicCounter = count;
  MarkModified();
  return Accept();
}

// ---------------------------------------------------------------------------
// Lock, save, run

TEditResult TFlowEditorController::SetLocked(bool ALocked) {
  // Locking is always allowed; unlocking is refused while the application is connected.
  if (!ALocked && FModule.ApplicationConnected()) return Refuse(Lang(kEditConnected), LVL_WARNING);
  FLocked = ALocked;
  Notify(TChange::Steps);
  return Accept();
}

// Syncs the shown steps first, then writes the tree and then the flows. The modified flags are
// cleared only when both writes succeed.
bool TFlowEditorController::Save() {
  TAutoUDSFlow& flow = FModule.Flow();
  if (FCurrent != nullptr) flow.SyncFlowData();
  if (!SaveTree()) return false;
  if (!flow.SaveData()) {
    FModule.InternalLog(Lang("Save flows failed") + ": " + flow.FLastError, LVL_ERROR);
    return false;
  }
  FModified = false;
  flow.FIsChanged = false;
  FModule.InternalLog(Lang("Test flows saved") + ": " + flow.FileName(), LVL_OK);
  return true;
}

bool TFlowEditorController::Start() {
  // Tries to connect once when not connected, and gives up if that fails.
  if (!FModule.ApplicationConnected()) {
    FModule.InternalLog(Lang("Connect application first"), LVL_WARNING);
    FModule.ConnectApplication();
    if (!FModule.ApplicationConnected()) {
      FModule.InternalLog(Lang("Connect application failed"), LVL_ERROR);
      return false;
    }
    FModule.InternalLog(Lang("Connect application successfully"), LVL_OK);
  }
  if (Busy()) {
    FModule.SystemInfo().AddSystemInfo(Lang(kBusy), LVL_WARNING);
    return false;
  }
  if (FCurrent == nullptr) {
    Refuse(Lang(kNoCase), LVL_WARNING);
    return false;
  }
  FModule.Flow().FNodeDisplayName = FCurrent->FTestCaseName;
  // Set before starting, so the module events sent during the start already see the case; cleared
  // again if the start fails.
  FRunningCase = FCurrent;
  if (!FModule.StartLoadedFlow(FCurrent->FTestCaseName)) {
    FRunningCase = nullptr;
    return false;
  }
  // Counted only for runs that actually started.
  ++FCurrent->FExcutionCount;
  Notify(TChange::Running);
  Notify(TChange::Steps);
  return true;
}

void TFlowEditorController::Abort() { FModule.StopFlow(); }

std::string TFlowEditorController::RunTimeText() const {
  // Shows the module's count of completed runs.
  return Lang("Real Run Time") + ": " + std::to_string(FModule.CompletedRuns());
}

std::string TFlowEditorController::ReportFile(const TLomTestCase& ACase, bool AJson) const {
  const std::string dir = FModule.Flow().BaseDirectory();
  // The file name is built from the case name: "Case 1" gives "Report_Case_1.json" or ".txt" in
  // the flow's base directory.
  return dir + "Report_" + FilePart(ACase.FTestCaseName) + (AJson ? ".json" : ".txt");
}

void TFlowEditorController::WriteReport() {
  const TFlowRunReport& report = FModule.LastReport();
  // The JSON report is written first, then the text one; a failure stops at that file, and the
  // success line is skipped.
  for (bool asJson : {true, false}) {
    const std::string file = ReportFile(*FRunningCase, asJson);
    std::string why;
    if (!report.Save(file, &why)) {
      FModule.InternalLog(Lang("Write run report failed") + ": " + why, LVL_ERROR);
      return;
    }
  }
  FModule.InternalLog(Lang("Run report written") + ": " + ReportFile(*FRunningCase, false),
                      LVL_INFO);
}
