/*
 * Builds the database console page: the same kind of service tree on the left and, on the right,
 * the service title, an Execute button and an editable tree of values held by
 * TDBServiceConsoleController. TDBConsoleTreeModel stores no data; each index points at a TNode in
 * the controller's node tree, and the controller brackets every rebuild through the SetRowsReset
 * callback so that the model resets around it. Selecting a tree row selects that service in the
 * controller. An accepted edit makes the controller rebuild the nodes, and after each reset the
 * view expands every row again. While the console cannot switch service, a change of tree row is
 * undone.
 */
#include "ui/widgets/DBConsolePage.h"

#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include "host/HostServices.h"
#include "services/ServiceCom.h"
#include "ui/BasicConfigController.h"
#include "ui/ModuleController.h"
#include "ui/widgets/BasicConfigPage.h"

namespace {

QString Lang(const char* AText) { return QString::fromStdString(vLang.GetLang(AText)); }
QString Q(const std::string& AText) { return QString::fromStdString(AText); }

}  // namespace

// ---------------------------------------------------------------------------
// Tree of values

TDBConsoleTreeModel::TDBConsoleTreeModel(TDBServiceConsoleController& AConsole, QObject* AParent)
    : QAbstractItemModel(AParent), FConsole(AConsole) {
  // The controller calls this with false before it changes the nodes and with true afterwards; the
  // pairing makes views drop every node pointer before those nodes are replaced.
  FConsole.SetRowsReset([this](bool AAfter) {
    if (AAfter)
      endResetModel();
    else
      beginResetModel();
  });
}

const TDBConsoleTreeModel::TNode& TDBConsoleTreeModel::NodeOf(const QModelIndex& AIndex) const {
  // An invalid index stands for the root; any valid index must carry a TNode pointer set by
  // index() or parent().
  return AIndex.isValid() ? *static_cast<const TNode*>(AIndex.internalPointer()) : FConsole.Root();
}

QModelIndex TDBConsoleTreeModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
  // hasIndex checks the row against rowCount and the column against columnCount, so the FChildren
  // access below stays in range.
  if (!hasIndex(ARow, AColumn, AParent)) return {};
  const TNode& parent = NodeOf(AParent);
  // Every column of a row carries the same node pointer; data() uses the column to pick the field.
  return createIndex(ARow, AColumn, parent.FChildren[static_cast<size_t>(ARow)].get());
}

QModelIndex TDBConsoleTreeModel::parent(const QModelIndex& AChild) const {
  if (!AChild.isValid()) return {};
  const TNode* parent = NodeOf(AChild).FParent;
  // Children of the root get an invalid parent index; any other parent is addressed at column 0
  // with its stored FRow, which must equal its position among its own parent's children.
  if (parent == nullptr || parent == &FConsole.Root()) return {};
  return createIndex(static_cast<int>(parent->FRow), 0, const_cast<TNode*>(parent));
}

int TDBConsoleTreeModel::rowCount(const QModelIndex& AParent) const {
  // Only column 0 has children, as Qt's tree views expect.
  if (AParent.column() > 0) return 0;
  return static_cast<int>(NodeOf(AParent).FChildren.size());
}

int TDBConsoleTreeModel::columnCount(const QModelIndex&) const { return dcCount; }

QVariant TDBConsoleTreeModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid()) return {};
  const TNode& n = NodeOf(AIndex);
  // Nodes directly under the root are shown in bold.
  if (ARole == Qt::FontRole && n.FParent == &FConsole.Root()) {
    QFont f;
    f.setBold(true);
    return f;
  }
  // EditRole returns the shown text, so an editor starts from the current value.
  if (ARole != Qt::DisplayRole && ARole != Qt::EditRole) return {};
  switch (AIndex.column()) {
    case dcName: return Q(n.FName);
    case dcValue: return Q(n.FValue);
    case dcUnit: return Q(n.FUnit);
    default: return {};
  }
}

QVariant TDBConsoleTreeModel::headerData(int ASection, Qt::Orientation AOrientation,
                                         int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
  static const char* const kNames[dcCount] = {"Name", "Value", "Unit"};
  return ASection >= 0 && ASection < dcCount ? Lang(kNames[ASection]) : QVariant();
}

Qt::ItemFlags TDBConsoleTreeModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Only the value column of a node marked FEditable can be edited.
  if (AIndex.column() == dcValue && NodeOf(AIndex).FEditable) f |= Qt::ItemIsEditable;
  return f;
}

bool TDBConsoleTreeModel::setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) {
  // The value is handed to the controller as text; its return value decides whether the edit is
  // accepted.
  if (ARole != Qt::EditRole || AIndex.column() != dcValue || !AIndex.isValid()) return false;
  // A taken value rebuilds the rows (a reset of this model).
  return FConsole.SetValue(NodeOf(AIndex), AValue.toString().toStdString());
}

// ---------------------------------------------------------------------------
// Page

TfrmDBDiagnosticConsole::TfrmDBDiagnosticConsole(TModuleController& AModule, QWidget* AParent)
    : QWidget(AParent),
      FConfig(std::make_unique<TBasicConfigController>(AModule)),
      FConsole(std::make_unique<TDBServiceConsoleController>(AModule)) {
  setObjectName(QStringLiteral("frmDBDiagnosticConsole"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* split = new QSplitter(Qt::Horizontal, this);
  FTree = new TServiceTreeModel(AModule, *FConfig, this);
  FTreeView = NewConsoleServiceTree(FTree, split, QStringLiteral("tvDBConsoleServices"));
  split->addWidget(FTreeView);

  auto* right = new QWidget(split);
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(4, 0, 0, 0);
  auto* run = new QHBoxLayout();
  // The same kNoService text is shown again by ShowSelected whenever no service is selected.
  FTitle = new QLabel(Lang(TDBServiceConsoleController::kNoService), right);
  FTitle->setObjectName(QStringLiteral("lblDBConsoleService"));
  auto* execute = new QPushButton(Lang("Execute"), right);
  execute->setObjectName(QStringLiteral("btnExecuteDBService"));
  run->addWidget(FTitle, 1);
  run->addWidget(execute);
  column->addLayout(run);
  FValues = new TDBConsoleTreeModel(*FConsole, this);
  FValuesView = new QTreeView(right);
  FValuesView->setObjectName(QStringLiteral("tvDBConsoleValues"));
  FValuesView->setModel(FValues);
  FValuesView->setUniformRowHeights(true);
  // Editing starts on double-click, on the edit key, or on clicking a cell that is already
  // selected.
  FValuesView->setEditTriggers(QAbstractItemView::DoubleClicked |
                               QAbstractItemView::EditKeyPressed |
                               QAbstractItemView::SelectedClicked);
  FValuesView->header()->resizeSection(TDBConsoleTreeModel::dcName, 220);
  FValuesView->header()->resizeSection(TDBConsoleTreeModel::dcValue, 220);
  // Rows are built anew on every change; the whole tree stays in view.
  connect(FValues, &QAbstractItemModel::modelReset, FValuesView, &QTreeView::expandAll);
  column->addWidget(FValuesView, 1);
  split->addWidget(right);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 3);
  layout->addWidget(split);

  connect(execute, &QPushButton::clicked, this, [this] { ExecuteSelectedCommand(); });
  connect(FTreeView, &QTreeView::doubleClicked, this, [this] { ExecuteSelectedCommand(); });
  connect(FTreeView->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex&, const QModelIndex& APrevious) {
            // A running service keeps its row.
            if (!FConsole->Console().CanSwitchService()) {
              // Blocks the selection model's signals so that restoring the previous row does not
              // run this handler again.
              const QSignalBlocker block(FTreeView->selectionModel());
              FTreeView->selectionModel()->setCurrentIndex(APrevious,
                                                           QItemSelectionModel::ClearAndSelect);
              return;
            }
            ShowSelected();
          });
  // Fills the service tree and selects the first state in the controller.
  Reload();
}

TfrmDBDiagnosticConsole::~TfrmDBDiagnosticConsole() = default;

void TfrmDBDiagnosticConsole::ShowSelected() {
  const TServiceCom* s = FTree->ServiceOf(FTreeView->currentIndex());
  // A null service, when the current row is a type row or there is none, is passed on as well, so
  // the controller is told that no service is selected.
  FConsole->Select(s);
  FTitle->setText(s != nullptr ? Q(s->GetServiceName())
                               : Lang(TDBServiceConsoleController::kNoService));
}

void TfrmDBDiagnosticConsole::Reload() {
  FTree->Reload();
  ShowSelected();
}

bool TfrmDBDiagnosticConsole::ExecuteSelectedCommand() {
  // Syncs the controller with the current tree row before running, so Execute runs the service
  // that is shown; the result is the controller's.
  ShowSelected();
  return FConsole->Execute();
}
