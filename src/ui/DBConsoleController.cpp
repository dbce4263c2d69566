/*
 * Shows one database service, kept by GUID, as a tree under FRoot. The tree is rebuilt whenever
 * the selection, a request value or a run changes, and Build calls FRowsReset before clearing and
 * after filling it. Request rows come from the service's request view items. Response rows decode
 * the owned console's last answer, but only when FAnsweredGuid matches the shown service. Runs go
 * through that console, whose finish handler records which service answered and then rebuilds the
 * tree.
 */
#include "ui/DBConsoleController.h"

#include <algorithm>

#include "database/DBDiagService.h"
#include "host/HostServices.h"
#include "host/Ulomformatdef.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleController.h"

namespace {

std::string Lang(const char* AText) { return vLang.GetLang(AText); }

// A parameter whose value the user gives and its data object checks: a value (also
// a table's member laid out by a plain data object), a length key, a table key.
// Constants, reserved bits and structures are the database's.
bool UserValue(const TDiagPara& APara) {
  // A value, a table member or a length key qualifies only through a basic data object that is not
  // a structure; a table key qualifies through its structure key.
  const TRealDataPropRef& r = APara.FRealDOPRef;
  switch (APara.FXSIType) {
    case VALUE:
    case TABLE_STRUCT:
    case LENGTH_KEY: return r.FRealDopBasic != nullptr && r.FRealDopStruct == nullptr;
    case TABLE_KEY: return r.FRealStructKey != nullptr;
    default: return false;
  }
}

std::string BytesText(const std::vector<uint8_t>& ABytes) {
  std::string text = Byte2Hex(ABytes);
  // Example: "62 F1 90 " becomes "62 F1 90".
  if (!text.empty()) text.pop_back();  // the blank after the last byte
  return text;
}

}  // namespace

TDBServiceConsoleController::TDBServiceConsoleController(TModuleController& AModule)
    : FModule(AModule), FConsole(AModule) {
  // The answered GUID is recorded and the tree rebuilt before FFinished, so the handler already
  // finds the answer in the response rows.
  FConsole.SetFinished([this](bool ASuccess) {
    FAnsweredGuid = FRunningGuid;
    FRunningGuid.clear();
    Build();
    if (FFinished) FFinished(ASuccess);
  });
}

void TDBServiceConsoleController::Select(const TServiceCom* AService) {
  // A null service gives an empty GUID, so Selected returns null and Build leaves the root without
  // children.
  FGuid = AService != nullptr ? AService->GetGUID() : std::string();
  Build();
}

void TDBServiceConsoleController::Reload() { Build(); }

TServiceCom* TDBServiceConsoleController::Selected() const {
  TUDSDataManage* data = FModule.DataManager();
  // The service is looked up on every call, so a deleted service yields null and not a dangling
  // pointer.
  return data != nullptr && !FGuid.empty() ? data->FindServiceByGUID(FGuid) : nullptr;
}

TDBServiceConsoleController::TNode& TDBServiceConsoleController::AddChild(TNode& AParent,
                                                                          std::string AName) {
  auto node = std::make_unique<TNode>();
  node->FName = std::move(AName);
  node->FParent = &AParent;
  // FRow is taken before the push, so it equals the node's index among its siblings.
  node->FRow = AParent.FChildren.size();
  AParent.FChildren.push_back(std::move(node));
  // Nodes live behind unique_ptr, so this reference stays valid while siblings are added;
  // BuildRequest keeps such pointers in its path.
  return *AParent.FChildren.back();
}

void TDBServiceConsoleController::Build() {
  if (FRowsReset) FRowsReset(false);
  // Every node taken before this point is destroyed here, which is why views are told to reset
  // around it.
  FRoot.FChildren.clear();
  if (Selected() != nullptr) {
    BuildRequest(AddChild(FRoot, Lang(kRequestHeading)));
    BuildResponse(AddChild(FRoot, Lang(kResponseHeading)));
  }
  if (FRowsReset) FRowsReset(true);
}

void TDBServiceConsoleController::BuildRequest(TNode& AHeading) {
  TServiceCom& service = *Selected();
  const std::string pdu = service.GetUDSServicePDU(true, false);
  // A request that cannot be built shows the reason in place of its bytes.
  AHeading.FValue = pdu == "Error" ? Lang("the request cannot be built from its parameters")
                                   : TConsoleController::RequestText(pdu);
  TDBDiagService* body = DBDiagServiceOf(service);
  if (body == nullptr) return;
  std::vector<TDBParamItem> items;
  body->PrepareRequestView(items);
  // Items come structures first, their members after them one level deeper.
  std::vector<TNode*> path;
  for (const TDBParamItem& item : items) {
    if (item.FPara == nullptr) continue;
    // Depth is clamped to the open path, and resizing drops the deeper nodes. Example: depths
    // 0,1,1,0 put A under the heading, B under A, C under A after the path shrinks to [A], and D
    // back under the heading.
    const size_t depth = std::min(static_cast<size_t>(std::max(item.FDepth, 0)), path.size());
    path.resize(depth);
    TNode& node = AddChild(depth == 0 ? AHeading : *path.back(), DBParamName(*item.FPara));
    const TDiagPara& p = *item.FPara;
    // A structure gets no value of its own; its members carry the values.
    const bool structure = p.FRealDOPRef.FRealDopStruct != nullptr;
    if (!structure) node.FValue = item.FPara->GetValue(item.FKey);
    if (p.FRealDOPRef.FRealDopBasic != nullptr) node.FUnit = p.FRealDOPRef.FRealDopBasic->UnitText();
    node.FEditable = UserValue(p);
    node.FPara = item.FPara;
    node.FKey = item.FKey;
    path.push_back(&node);
  }
}

void TDBServiceConsoleController::BuildResponse(TNode& AHeading) {
  // Execute clears FAnsweredGuid, so the response heading stays empty until the run's finish
  // handler sets it again.
  if (FAnsweredGuid != FGuid) return;
  const std::vector<uint8_t> answer = FConsole.LastResponse();
  TDBDiagService* body = DBDiagServiceOf(*Selected());
  if (answer.empty() || body == nullptr) return;
  AHeading.FValue = BytesText(answer);
  // An answer the database does not describe keeps the values decoded before the
  // mismatch; the decoder has logged where it stopped.
  std::vector<TSignalNode> nodes;
  body->ParserDataArray(false, answer.data(), static_cast<uint32_t>(answer.size()), nodes);
  // The lambda is held in a std::function so that it can call itself for each node's sub-signals.
  const std::function<void(const std::vector<TSignalNode>&, TNode&)> add =
      [&add](const std::vector<TSignalNode>& ANodes, TNode& AParent) {
        for (const TSignalNode& n : ANodes) {
          TNode& node = AddChild(AParent, n.FSignalName);
          node.FValue = n.FSignalValue;
          node.FUnit = n.FUnit;
          add(n.FSubSignals, node);
        }
      };
  add(nodes, AHeading);
}

bool TDBServiceConsoleController::SetValue(const TNode& ANode, const std::string& AValue) {
  if (!ANode.FEditable || ANode.FPara == nullptr) {
    // A fixed row is only a warning; a value the parameter refuses is logged as an error with its
    // reason.
    FModule.InternalLog(ANode.FName + ": " + Lang(kFixedValue), LVL_WARNING);
    return false;
  }
  std::string why;
  if (!SetDBParamValue(*ANode.FPara, ANode.FKey, AValue, &why)) {
    FModule.InternalLog(why, LVL_ERROR);
    return false;
  }
  // ANode belongs to the tree that Build replaces, so it is not touched after this call.
  Build();
  return true;
}

bool TDBServiceConsoleController::Execute() {
  TServiceCom* service = Selected();
  if (service == nullptr) {
    FModule.InternalLog(Lang(kNoService), LVL_WARNING);
    return false;
  }
  // The running GUID is set before sending so the finish handler can attribute the answer; it is
  // cleared again when nothing is sent.
  FRunningGuid = FGuid;
  if (!FConsole.ExecuteService(*service, /*ADatabaseView=*/true)) {
    FRunningGuid.clear();
    return false;
  }
  // The previous answer no longer belongs to the rows.
  FAnsweredGuid.clear();
  Build();
  return true;
}
