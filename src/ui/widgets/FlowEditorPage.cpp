/*
 * Builds the flow editor page: a test-case tree on the left and the current case's step table on
 * the right, both Qt models that read and write through one TFlowEditorController. Edits from the
 * views go to the controller, which checks them and returns a TEditResult; a refusal reaches the
 * user through ShowRefusal. The controller reports its own changes through the listener set in the
 * constructor, and OnChange resets or refreshes the models and then calls UpdateState to bring the
 * toolbar actions, case title, cyclic fields and step detail bar in line. Apart from the step
 * model's cached row count FRows, which must match the controller's step count between resets, the
 * models keep no data of their own.
 */
#include "ui/widgets/FlowEditorPage.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "flows/AutoUDSFlow.h"
#include "host/HostServices.h"
#include "ui/ModuleController.h"

namespace {

using TC = TFlowEditorController;

QString Q(const std::string& AText) { return QString::fromStdString(AText); }
QString L(const char* AText) { return Q(vLang.GetLang(AText)); }

// Custom role through which the step model hands a cell's list of choices to TStepDelegate; an
// empty list means the cell gets the default editor.
constexpr int kChoicesRole = Qt::UserRole + 1;

// These arrays are indexed by the controller's column and command enumerators, so each must stay
// in the same order as those enumerators and hold as many entries as the matching count constant.
const char* const kStepHeaders[TC::scCount] = {
    "On",      "Step Name", "Result",   "Time",       "Command",   "Request",
    "Expected Response",    "Answer",   "Property",   "Delay(ms)", "Addressing", "Result Var"};
const char* const kTreeHeaders[TC::tcTreeCount] = {"Name", "Type", "SEL", "GUID", "REG"};
const char* const kAddStepNames[ENUM_CMD_NUMBER] = {
    "Normal", "SelectConfig", "SeedAndKey", "TesterPresent", "Download", "RoutineControl"};

// Cells with choices edit in a combo box that also takes typed text.
class TStepDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The combo box is editable, so a typed value outside the list is allowed; the controller checks
  // it when setModelData passes it on.
  QWidget* createEditor(QWidget* AParent, const QStyleOptionViewItem& AOption,
                        const QModelIndex& AIndex) const override {
    const QStringList choices = AIndex.data(kChoicesRole).toStringList();
    if (choices.isEmpty()) return QStyledItemDelegate::createEditor(AParent, AOption, AIndex);
    auto* box = new QComboBox(AParent);
    box->setEditable(true);
    box->addItems(choices);
    return box;
  }
  void setEditorData(QWidget* AEditor, const QModelIndex& AIndex) const override {
    if (auto* box = qobject_cast<QComboBox*>(AEditor)) {
      // setCurrentText shows the cell's value even when it is not one of the listed choices.
      box->setCurrentText(AIndex.data(Qt::EditRole).toString());
      return;
    }
    QStyledItemDelegate::setEditorData(AEditor, AIndex);
  }
  void setModelData(QWidget* AEditor, QAbstractItemModel* AModel,
                    const QModelIndex& AIndex) const override {
    if (auto* box = qobject_cast<QComboBox*>(AEditor)) {
      // The shown text, picked or typed, is written rather than an item index, so the model always
      // receives a string.
      AModel->setData(AIndex, box->currentText(), Qt::EditRole);
      return;
    }
    QStyledItemDelegate::setModelData(AEditor, AModel, AIndex);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Test-case tree

TTestCaseTreeModel::TTestCaseTreeModel(TFlowEditorController& AEditor, QObject* AParent)
    : QAbstractItemModel(AParent), FEditor(AEditor) {}

// Each index's internal pointer is the TLomTestCase itself; an invalid index gives null, which
// callers treat as the controller's root.
TLomTestCase* TTestCaseTreeModel::Node(const QModelIndex& AIndex) const {
  return AIndex.isValid() ? static_cast<TLomTestCase*>(AIndex.internalPointer()) : nullptr;
}

QModelIndex TTestCaseTreeModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
  if (ARow < 0 || AColumn < 0 || AColumn >= TC::tcTreeCount) return {};
  // Only column 0 owns children, so a parent index in any other column has none.
  if (AParent.isValid() && AParent.column() != 0) return {};
  // For example, row 2 under an invalid parent is the third top-level child of Root.
  const TLomTestCase* parent = AParent.isValid() ? Node(AParent) : &FEditor.Root();
  if (static_cast<size_t>(ARow) >= parent->FChildren.size()) return {};
  return createIndex(ARow, AColumn, parent->FChildren[static_cast<size_t>(ARow)].get());
}

QModelIndex TTestCaseTreeModel::parent(const QModelIndex& AIndex) const {
  const TLomTestCase* node = Node(AIndex);
  // Top-level nodes have Root as parent, and Root is represented by the invalid index, so they
  // report no parent.
  if (node == nullptr || node->FParent == nullptr || node->FParent == &FEditor.Root()) return {};
  // The parent index always uses column 0, the only column that owns children.
  return createIndex(node->FParent->Row(), 0, node->FParent);
}

int TTestCaseTreeModel::rowCount(const QModelIndex& AParent) const {
  if (AParent.isValid() && AParent.column() != 0) return 0;
  const TLomTestCase* parent = AParent.isValid() ? Node(AParent) : &FEditor.Root();
  return static_cast<int>(parent->FChildren.size());
}

int TTestCaseTreeModel::columnCount(const QModelIndex&) const { return TC::tcTreeCount; }

QVariant TTestCaseTreeModel::data(const QModelIndex& AIndex, int ARole) const {
  const TLomTestCase* node = Node(AIndex);
  if (node == nullptr) return {};
  if (ARole == Qt::DisplayRole || ARole == Qt::EditRole) {
    return Q(FEditor.TreeCellText(*node, AIndex.column()));
  }
  // With the SEL column hidden, the node's selected flag is shown as the check box in the name
  // column.
  if (ARole == Qt::CheckStateRole && AIndex.column() == TC::tcName) {
    return node->FSelected ? Qt::Checked : Qt::Unchecked;
  }
  // The case the controller currently shows is drawn bold in the tree.
  if (ARole == Qt::FontRole && node == FEditor.CurrentCase() && AIndex.column() == TC::tcName) {
    QFont f;
    f.setBold(true);
    return f;
  }
  return {};
}

bool TTestCaseTreeModel::setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) {
  TLomTestCase* node = Node(AIndex);
  if (node == nullptr || AIndex.column() != TC::tcName) return false;
  if (ARole == Qt::CheckStateRole) {
    // A check box change always counts as accepted; SetSelected returns nothing to check.
    FEditor.SetSelected(*node, AValue.toInt() == Qt::Checked);
    return true;
  }
  if (ARole != Qt::EditRole) return false;
  // A refused rename returns false, so the view keeps showing the old name.
  return static_cast<bool>(FEditor.RenameNode(*node, AValue.toString().toStdString()));
}

Qt::ItemFlags TTestCaseTreeModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Only the name column can be edited or checked; the other columns are read only.
  if (AIndex.column() == TC::tcName) f |= Qt::ItemIsEditable | Qt::ItemIsUserCheckable;
  return f;
}

QVariant TTestCaseTreeModel::headerData(int ASection, Qt::Orientation AOrientation,
                                        int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole || ASection < 0 ||
      ASection >= TC::tcTreeCount) {
    return {};
  }
  return L(kTreeHeaders[ASection]);
}

QModelIndex TTestCaseTreeModel::IndexOf(const TLomTestCase* ANode) const {
  if (ANode == nullptr || ANode == &FEditor.Root()) return {};
  // const_cast is needed because createIndex takes a non-const pointer; the index is always in
  // column 0.
  return createIndex(ANode->Row(), 0, const_cast<TLomTestCase*>(ANode));
}

// The model caches nothing, so a reset only tells the views to query everything again.
void TTestCaseTreeModel::Reset() {
  beginResetModel();
  endResetModel();
}

// ---------------------------------------------------------------------------
// Steps

TFlowStepModel::TFlowStepModel(TFlowEditorController& AEditor, QObject* AParent)
    : QAbstractTableModel(AParent), FEditor(AEditor), FRows(AEditor.StepCount()) {}

int TFlowStepModel::rowCount(const QModelIndex& AParent) const {
  // A flat table: no cell has children.
  return AParent.isValid() ? 0 : FRows;
}

int TFlowStepModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : TC::scCount;
}

QVariant TFlowStepModel::data(const QModelIndex& AIndex, int ARole) const {
  // Rows at or beyond the cached FRows are ignored even if the controller already holds more
  // steps.
  if (!AIndex.isValid() || AIndex.row() >= FRows) return {};
  const int row = AIndex.row();
  const int column = AIndex.column();
  switch (ARole) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      // The enabled column shows only its check box, no text.
      if (column == TC::scEnabled) return {};
      return Q(FEditor.StepCellText(row, column));
    case Qt::CheckStateRole:
      if (column != TC::scEnabled) return {};
      // The controller stores the enabled flag as the text "True" or "False".
      return FEditor.StepCellText(row, column) == "True" ? Qt::Checked : Qt::Unchecked;
    case kChoicesRole: {
      QStringList out;
      for (const std::string& c : FEditor.CellChoices(row, column)) out << Q(c);
      return out;
    }
    case Qt::BackgroundRole: {
      // The row colour follows the Result cell compared with localized words; Failed is matched as
      // a prefix (rfind at 0), so any result starting with that word counts as a failure.
      const std::string result = FEditor.StepCellText(row, TC::scResult);
      if (result.empty()) return {};
      if (result == vLang.GetLang("Passed")) return QColor(0xd8, 0xf3, 0xd8);
      if (result == vLang.GetLang("Running")) return QColor(0xff, 0xf2, 0xc0);
      if (result.rfind(vLang.GetLang("Failed"), 0) == 0) return QColor(0xf8, 0xd4, 0xd4);
      return {};
    }
    case Qt::ForegroundRole:
      // Deactivated steps are drawn grey in every column.
      if (FEditor.StepCellText(row, TC::scEnabled) == "False") return QColor(Qt::gray);
      return {};
    default: return {};
  }
}

bool TFlowStepModel::setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) {
  if (!AIndex.isValid() || AIndex.row() >= FRows) return false;
  std::string text;
  if (ARole == Qt::CheckStateRole && AIndex.column() == TC::scEnabled) {
    // A check box change becomes the "True"/"False" text that SetStepCell expects.
    text = AValue.toInt() == Qt::Checked ? "True" : "False";
  } else if (ARole == Qt::EditRole) {
    text = AValue.toString().toStdString();
    // Unchanged text is accepted without calling the controller, so closing an editor without a
    // change raises no refusal or change notice.
    if (text == FEditor.StepCellText(AIndex.row(), AIndex.column())) return true;
  } else {
    return false;
  }
  const TEditResult r = FEditor.SetStepCell(AIndex.row(), AIndex.column(), text);
  if (!r && OnRefused) OnRefused(r.FMessage);
  return static_cast<bool>(r);
}

Qt::ItemFlags TFlowStepModel::flags(const QModelIndex& AIndex) const {
  // The invalid index is the empty space below the rows; allowing drops there lets rows be moved
  // to the end.
  if (!AIndex.isValid()) return Qt::ItemIsDropEnabled;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // While locked, steps can only be selected: no drag, editing or checking.
  if (FEditor.Locked()) return f;
  f |= Qt::ItemIsDragEnabled;
  if (AIndex.column() == TC::scEnabled) return f | Qt::ItemIsUserCheckable;
  if (FEditor.CellEditable(AIndex.row(), AIndex.column())) f |= Qt::ItemIsEditable;
  return f;
}

QVariant TFlowStepModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (ARole != Qt::DisplayRole) return {};
  // Vertical headers show the zero-based step number.
  if (AOrientation == Qt::Vertical) return ASection;
  if (ASection < 0 || ASection >= TC::scCount) return {};
  return L(kStepHeaders[ASection]);
}

Qt::DropActions TFlowStepModel::supportedDropActions() const { return Qt::MoveAction; }

QStringList TFlowStepModel::mimeTypes() const { return {QString::fromLatin1(kRowsMime)}; }

// The view passes one index per selected cell, so the rows are de-duplicated: rows 3 and 4 across
// every column give the text "3,4".
QMimeData* TFlowStepModel::mimeData(const QModelIndexList& AIndexes) const {
  QStringList rows;
  for (const QModelIndex& i : AIndexes) {
    const QString r = QString::number(i.row());
    if (!rows.contains(r)) rows << r;
  }
  auto* mime = new QMimeData();
  mime->setData(QString::fromLatin1(kRowsMime), rows.join(QLatin1Char(',')).toLatin1());
  return mime;
}

bool TFlowStepModel::dropMimeData(const QMimeData* AData, Qt::DropAction AAction, int ARow, int,
                                  const QModelIndex& AParent) {
  if (AData == nullptr || AAction != Qt::MoveAction ||
      !AData->hasFormat(QString::fromLatin1(kRowsMime))) {
    return false;
  }
  std::vector<int32_t> rows;
  // Parts that do not parse as integers are skipped.
  for (const QByteArray& part : AData->data(QString::fromLatin1(kRowsMime)).split(',')) {
    bool ok = false;
    const int r = part.toInt(&ok);
    if (ok) rows.push_back(r);
  }
  // Drop target: ARow when dropped between rows, the row under the cursor when dropped onto one,
  // and FRows (the end) when dropped on empty space.
  const int drop = ARow >= 0 ? ARow : AParent.isValid() ? AParent.row() : FRows;
  const TEditResult r = FEditor.MoveSteps(rows, drop);
  if (!r && OnRefused) OnRefused(r.FMessage);
  // The editor moved the rows itself (and the view reset): the view must not
  // remove any source rows afterwards.
  return false;
}

void TFlowStepModel::Reset() {
  beginResetModel();
  // FRows is refreshed inside the reset, so views only see the new count together with the new
  // data.
  FRows = FEditor.StepCount();
  endResetModel();
  // Refreshed lets the page refit its column widths after each reset.
  emit Refreshed();
}

void TFlowStepModel::RowChanged(int ARow) {
  // If the step count changed, a one-row update would leave the views with a stale row count, so a
  // full reset is done instead.
  if (FEditor.StepCount() != FRows) {
    Reset();
    return;
  }
  if (ARow < 0 || ARow >= FRows) return;
  emit dataChanged(index(ARow, 0), index(ARow, TC::scCount - 1));
}

void TFlowStepModel::ResultsChanged() {
  if (FEditor.StepCount() != FRows) {
    Reset();
    return;
  }
  // With no rows, index(FRows - 1, ...) would be invalid, so nothing is emitted.
  if (FRows == 0) return;
  emit dataChanged(index(0, 0), index(FRows - 1, TC::scCount - 1));
}

// ---------------------------------------------------------------------------
// The page

TfrmDiagnosticFlowList::TfrmDiagnosticFlowList(TModuleController& AModule, QWidget* AParent)
    : QWidget(AParent), FEditor(std::make_unique<TFlowEditorController>(AModule)),
      FModule(AModule), FPrompt(DefaultUiPrompt()) {
  setObjectName(QStringLiteral("frmDiagnosticFlowList"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* split = new QSplitter(Qt::Horizontal, this);
  auto* left = new QWidget(split);
  auto* right = new QWidget(split);
  // Both sides must be built before the lines below, which use FTree, FTreeView and FSteps created
  // there.
  BuildTreeSide(left);
  BuildStepSide(right);
  split->addWidget(left);
  split->addWidget(right);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 5);
  layout->addWidget(split);

  // The listener captures this; the destructor clears it so the controller never calls into a
  // destroyed page.
  FEditor->SetListener([this](TC::TChange AChange, int32_t ARow) { OnChange(AChange, ARow); });
  FTreeView->expandAll();
  // This fires currentChanged, and OnTreeSelection then stops early because the node is already
  // the current case.
  if (TLomTestCase* c = FEditor->CurrentCase()) FTreeView->setCurrentIndex(FTree->IndexOf(c));
  // The reset sizes the step table and, through Refreshed, fits its columns.
  FSteps->Reset();
  UpdateState();
}

TfrmDiagnosticFlowList::~TfrmDiagnosticFlowList() { FEditor->SetListener({}); }

// Actions are found by object name; each one made in the build methods is a child of this page. A
// name that was never created gives null.
QAction* TfrmDiagnosticFlowList::Action(const char* AName) const {
  return findChild<QAction*>(QString::fromLatin1(AName));
}

void TfrmDiagnosticFlowList::BuildTreeSide(QWidget* AParent) {
  auto* box = new QVBoxLayout(AParent);
  box->setContentsMargins(0, 0, 0, 0);
  FTreeBar = new QToolBar(AParent);
  FTreeBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The More menu's actions also become the tree's context menu.
  auto* more = new QMenu(this);
  auto add = [this](QWidget* AOwner, const char* AName, const char* AText, auto ASlot) {
    auto* a = new QAction(L(AText), this);
    a->setObjectName(QString::fromLatin1(AName));
    connect(a, &QAction::triggered, this, ASlot);
    AOwner->addAction(a);
    return a;
  };
  add(FTreeBar, "actAddGroup", "Add Group", [this] {
    TLomTestCase* n = FEditor->AddTestGroup();
    FTreeView->setCurrentIndex(FTree->IndexOf(n));
  });
  add(FTreeBar, "actAddCase", "Add Case", [this] {
    TLomTestCase* n = FEditor->AddTestCase();
    FTreeView->setCurrentIndex(FTree->IndexOf(n));
  });
  add(more, "actRenameNode", "Rename...", [this] {
    const std::vector<TLomTestCase*> nodes = SelectedNodes();
    // Renaming needs exactly one node selected.
    if (nodes.size() != 1) return;
    const auto name = FPrompt.AskText(this, vLang.GetLang("Edit test case"),
                                      vLang.GetLang("Name"), nodes.front()->FTestCaseName);
    // A cancelled prompt gives an empty result and changes nothing.
    if (name) ShowRefusal(FEditor->RenameNode(*nodes.front(), *name));
  });
  add(more, "actDeleteNodes", "Delete Selected", [this] {
    // DeleteNodes returns the node to show next, which becomes the tree's current index.
    TLomTestCase* next = FEditor->DeleteNodes(SelectedNodes());
    FTreeView->setCurrentIndex(FTree->IndexOf(next));
  });
  add(more, "actDeleteAll", "Delete All", [this] {
    if (FPrompt.Confirm(this, vLang.GetLang("Delete All"),
                        vLang.GetLang("Delete every test group and test case?"))) {
      FEditor->DeleteAll();
    }
  });
  add(more, "actRegisterVars", "Register Start/Result Vars", [this] {
    // Each selected node is handled in turn, and each refusal shows its own dialog.
    for (TLomTestCase* n : SelectedNodes()) ShowRefusal(FEditor->RegisterCaseVars(*n, true));
  });
  add(more, "actUnregisterVars", "Unregister Start/Result Vars", [this] {
    for (TLomTestCase* n : SelectedNodes()) ShowRefusal(FEditor->RegisterCaseVars(*n, false));
  });
  auto* moreButton = new QToolButton(FTreeBar);
  moreButton->setText(L("More"));
  moreButton->setObjectName(QStringLiteral("btnTreeMore"));
  moreButton->setMenu(more);
  moreButton->setPopupMode(QToolButton::InstantPopup);
  FTreeBar->addWidget(moreButton);
  box->addWidget(FTreeBar);

  FTree = new TTestCaseTreeModel(*FEditor, this);
  FTreeView = new QTreeView(AParent);
  FTreeView->setObjectName(QStringLiteral("tvTestCases"));
  FTreeView->setModel(FTree);
  FTreeView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Editing starts on F2 or a click on an already selected item, so a first click or a check box
  // click only selects or toggles.
  FTreeView->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  FTreeView->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // The SEL check box sits in the name; the GUID is the case title's tooltip.
  FTreeView->setColumnHidden(TC::tcGuid, true);
  FTreeView->setColumnHidden(TC::tcSel, true);
  FTreeView->setContextMenuPolicy(Qt::ActionsContextMenu);
  FTreeView->addActions(more->actions());
  // Changing the current tree row drives case switching through OnTreeSelection.
  connect(FTreeView->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { OnTreeSelection(); });
  box->addWidget(FTreeView, 1);
}

void TfrmDiagnosticFlowList::BuildStepSide(QWidget* AParent) {
  auto* box = new QVBoxLayout(AParent);
  box->setContentsMargins(0, 0, 0, 0);
  FStepBar = new QToolBar(AParent);
  FStepBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  auto add = [this](QWidget* AOwner, const char* AName, const char* AText, auto ASlot) {
    auto* a = new QAction(L(AText), this);
    a->setObjectName(QString::fromLatin1(AName));
    connect(a, &QAction::triggered, this, ASlot);
    AOwner->addAction(a);
    return a;
  };
  auto menuButton = [this](const char* AName, const char* AText, QMenu* AMenu) {
    auto* b = new QToolButton(FStepBar);
    b->setText(L(AText));
    b->setObjectName(QString::fromLatin1(AName));
    b->setMenu(AMenu);
    b->setPopupMode(QToolButton::InstantPopup);
    FStepBar->addWidget(b);
  };
  add(FStepBar, "actStart", "Start", [this] {
    FEditor->Start();
    // UpdateState runs at once so Start and Abort swap their enabled state.
    UpdateState();
  });
  add(FStepBar, "actAbort", "Abort", [this] { FEditor->Abort(); });
  add(FStepBar, "actSave", "Save", [this] { FEditor->Save(); });
  FStepBar->addSeparator();
  auto* addMenu = new QMenu(this);
  // One action per command type; k indexes kAddStepNames and is passed to AddStep.
  for (int k = 0; k < ENUM_CMD_NUMBER; ++k) {
    QAction* a = addMenu->addAction(L(kAddStepNames[k]));
    a->setObjectName(QStringLiteral("actAddStep%1").arg(k));
    connect(a, &QAction::triggered, this, [this, k] {
      ShowRefusal(FEditor->AddStep(k));
      // The last row is selected, which is where a new step lands.
      FStepView->selectRow(FEditor->StepCount() - 1);
    });
  }
  menuButton("btnAddStep", "Add Step", addMenu);
  add(FStepBar, "actDeleteStep", "Delete Step", [this] {
    if (SelectedRow() >= 0) ShowRefusal(FEditor->DeleteStep(SelectedRow()));
  });
  // The action is checkable, so triggered carries its checked state.
  QAction* lock = add(FStepBar, "actLock", "Lock", [this](bool AOn) {
    ShowRefusal(FEditor->SetLocked(AOn));
    UpdateState();
  });
  // UpdateState resets the checked state from the controller, so a refused lock change flips the
  // button back.
  lock->setCheckable(true);
  auto* more = new QMenu(this);
  add(more, "actActivateAll", "Activate All", [this] { FEditor->SetAllEnabled(true); });
  add(more, "actDeactivateAll", "Deactivate All", [this] { FEditor->SetAllEnabled(false); });
  add(more, "actKeyLibrary", "Key Library...", [this] {
    const int32_t row = SelectedRow();
    if (row < 0) return;
    const std::string file =
        FPrompt.OpenFileName(this, vLang.GetLang("Seed and key library"), "Library|*.*");
    if (!file.empty()) ShowRefusal(FEditor->SetSeedKeyLibrary(row, file));
  });
  add(more, "actDataFile", "Data File...", [this] {
    const int32_t row = SelectedRow();
    if (row < 0) return;
    const std::string file =
        FPrompt.OpenFileName(this, vLang.GetLang("Data file"), TC::kHexFileFilter);
    if (!file.empty()) ShowRefusal(FEditor->SetDataFile(row, file));
  });
  menuButton("btnStepMore", "More", more);
  box->addWidget(FStepBar);

  auto* head = new QHBoxLayout();
  FCaseTitle = new QLabel(AParent);
  FCaseTitle->setObjectName(QStringLiteral("lblCaseTitle"));
  FCaseTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  head->addWidget(FCaseTitle, 1);
  FCyclic = new QCheckBox(L("Cyclic Run"), AParent);
  FCyclic->setObjectName(QStringLiteral("cbCyclic"));
  FCyclicCount = new QLineEdit(AParent);
  FCyclicCount->setObjectName(QStringLiteral("edCyclicCount"));
  FCyclicCount->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00000000")));
  // The check box and the count field both send both values together; UpdateState then rewrites
  // them from the flow's stored values.
  auto applyCyclic = [this] {
    ShowRefusal(FEditor->SetCyclic(FCyclic->isChecked(), FCyclicCount->text().toStdString()));
  };
  connect(FCyclic, &QCheckBox::clicked, this, applyCyclic);
  connect(FCyclicCount, &QLineEdit::editingFinished, this, applyCyclic);
  FRunTime = new QLabel(AParent);
  FRunTime->setObjectName(QStringLiteral("lblRunTime"));
  head->addWidget(FCyclic);
  head->addWidget(FCyclicCount);
  head->addWidget(FRunTime);
  box->addLayout(head);

  FSteps = new TFlowStepModel(*FEditor, this);
  // Refusals from in-cell edits and drops show the same dialog as toolbar refusals.
  FSteps->OnRefused = [this](const std::string& AText) { ShowRefusal({false, AText}); };
  FStepView = new QTableView(AParent);
  FStepView->setObjectName(QStringLiteral("tbSteps"));
  FStepView->setModel(FSteps);
  FStepView->setItemDelegate(new TStepDelegate(FStepView));
  FStepView->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Contiguous selection means a drag moves one block of adjacent rows.
  FStepView->setSelectionMode(QAbstractItemView::ContiguousSelection);
  FStepView->setDragEnabled(true);
  FStepView->setAcceptDrops(true);
  FStepView->setDropIndicatorShown(true);
  FStepView->setDragDropMode(QAbstractItemView::DragDrop);
  // Only moves are offered, matching supportedDropActions.
  FStepView->setDefaultDropAction(Qt::MoveAction);
  FStepView->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  FStepView->horizontalHeader()->setStretchLastSection(true);
  FStepView->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  connect(FStepView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this] { ShowSelectedStep(); });
  // Columns fit their texts up to a bound, so that long answers do not push the
  // rest out of sight.
  const int widest = fontMetrics().horizontalAdvance(QLatin1Char('0')) * 28;
  // On each Refreshed, columns fit their contents and then any wider than 28 zero-widths is cut
  // back to that width.
  connect(FSteps, &TFlowStepModel::Refreshed, this, [this, widest] {
    FStepView->resizeColumnsToContents();
    for (int c = 0; c < TC::scCount; ++c) {
      if (FStepView->columnWidth(c) > widest) FStepView->setColumnWidth(c, widest);
    }
  });
  box->addWidget(FStepView, 1);

  // The selected step's retry, failure handling, tester-present period and LIN
  // timing, in a bar that folds what does not fit (the page sets no minimum width
  // on the window around it).
  auto* details = new QToolBar(AParent);
  details->setObjectName(QStringLiteral("tbStepDetails"));
  details->addWidget(new QLabel(L("Retry"), AParent));
  FRetry = new QLineEdit(AParent);
  FRetry->setObjectName(QStringLiteral("edRetry"));
  FRetry->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("000000")));
  details->addWidget(FRetry);
  FContinue = new QCheckBox(L("Continue on failure"), AParent);
  FContinue->setObjectName(QStringLiteral("cbContinue"));
  details->addWidget(FContinue);
  details->addWidget(new QLabel(L("Tester present period(ms)"), AParent));
  FPeriod = new QLineEdit(AParent);
  FPeriod->setObjectName(QStringLiteral("edPeriod"));
  FPeriod->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00000000")));
  details->addWidget(FPeriod);
  FLinOwn = new QCheckBox(L("LIN timing"), AParent);
  FLinOwn->setObjectName(QStringLiteral("cbLinOwn"));
  FLinOwn->setToolTip(L("The step's own LIN request interval, response interval (ms) and retries"));
  details->addWidget(FLinOwn);
  FLinValues = new QLineEdit(AParent);
  FLinValues->setObjectName(QStringLiteral("edLinValues"));
  FLinValues->setPlaceholderText(QStringLiteral("30, 30, 2"));
  FLinValues->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000, 0000, 00")));
  details->addWidget(FLinValues);
  auto* apply = new QPushButton(L("Apply"), AParent);
  apply->setObjectName(QStringLiteral("btnApplyStep"));
  connect(apply, &QPushButton::clicked, this, [this] { ApplyStepDetails(); });
  details->addWidget(apply);
  box->addWidget(details);
}

std::vector<TLomTestCase*> TfrmDiagnosticFlowList::SelectedNodes() const {
  std::vector<TLomTestCase*> out;
  // selectedRows gives one index per fully selected row; with none, the current index is used, so
  // actions also work on a node that is only focused.
  for (const QModelIndex& i : FTreeView->selectionModel()->selectedRows()) {
    if (TLomTestCase* n = FTree->Node(i)) out.push_back(n);
  }
  if (out.empty()) {
    if (TLomTestCase* n = FTree->Node(FTreeView->currentIndex())) out.push_back(n);
  }
  return out;
}

int32_t TfrmDiagnosticFlowList::SelectedRow() const {
  const QModelIndex i = FStepView->currentIndex();
  // -1 stands for no current step.
  return i.isValid() ? i.row() : -1;
}

void TfrmDiagnosticFlowList::OnTreeSelection() {
  TLomTestCase* node = FTree->Node(FTreeView->currentIndex());
  // The current node is passed on for groups too; only a test case switches the step table.
  FEditor->SetCurrentNode(node);
  // Nothing else is done for no node, a group, or the case already shown.
  if (node == nullptr || node->FType != tctTestCase || node == FEditor->CurrentCase()) return;
  const TEditResult r = FEditor->SwitchToCase(*node);
  if (!r) {
    ShowRefusal(r);
    // The running case stays the shown one.
    if (TLomTestCase* c = FEditor->CurrentCase()) {
      // Blocking the selection model keeps this reset from re-entering OnTreeSelection.
      QSignalBlocker block(FTreeView->selectionModel());
      FTreeView->setCurrentIndex(FTree->IndexOf(c));
    }
  }
}

void TfrmDiagnosticFlowList::ShowSelectedStep() {
  const TUDSStepModule* s = FEditor->Step(SelectedRow());
  // Every field below handles a null step by clearing or unchecking itself.
  FRetry->setText(s != nullptr ? QString::number(s->FMaxRetryTimes) : QString());
  // Continue on failure is shown checked when the step's failure handler id is nonzero.
  FContinue->setChecked(s != nullptr && s->FFailHandleId != 0);
  const bool tp = s != nullptr && s->FUICmdType == ENUM_CMD_TESETER_PRESENT;
  // The period applies only to tester-present steps; for any other step the field is disabled and
  // empty.
  FPeriod->setEnabled(tp);
  FPeriod->setText(tp ? QString::number(s->FTesterPresent.FPresentPeriodMs) : QString());
  FLinOwn->setChecked(s != nullptr && s->FLIN_UserPara);
  // Values are written as "request, response, retries", e.g. 30, 30 and 2 give "30, 30, 2", the
  // form ApplyStepDetails splits.
  FLinValues->setText(s == nullptr ? QString()
                                   : QStringLiteral("%1, %2, %3")
                                         .arg(s->FLIN_RequestInterval)
                                         .arg(s->FLIN_ResponseInterval)
                                         .arg(s->FLIN_ResponseRetryTimes));
  // The key library applies only to seed-and-key steps, the data file only to download steps.
  Action("actKeyLibrary")->setEnabled(s != nullptr && s->FUICmdType == ENUM_CMD_SEED_AND_KEY);
  Action("actDataFile")->setEnabled(s != nullptr && s->FUICmdType == ENUM_CMD_DOWNLOAD_FILE);
}

void TfrmDiagnosticFlowList::ApplyStepDetails() {
  const int32_t row = SelectedRow();
  if (row < 0) return;
  // Each setter runs only if the one before it succeeded, so the first refusal stops the chain and
  // is the one shown.
  TEditResult r = FEditor->SetRetry(row, FRetry->text().toStdString(), FContinue->isChecked());
  // The period is sent only when its field is enabled, that is for a tester-present step.
  if (r && FPeriod->isEnabled()) r = FEditor->SetTesterPresentPeriod(row, FPeriod->text().toStdString());
  if (r) {
    const QStringList lin = FLinValues->text().split(QLatin1Char(','));
    // "30, 30, 2" splits into three trimmed parts; "30, 30" gives two, so a refusal is made here
    // without calling the controller.
    r = lin.size() == 3 ? FEditor->SetLinValues(row, FLinOwn->isChecked(),
                                                lin[0].trimmed().toStdString(),
                                                lin[1].trimmed().toStdString(),
                                                lin[2].trimmed().toStdString())
                        : TEditResult{false, vLang.GetLang("Please input valid integer interval(ms)")};
  }
  ShowRefusal(r);
}

void TfrmDiagnosticFlowList::ShowRefusal(const TEditResult& AResult) {
  // The controller logged it; a dialog says it where the user is looking.
  if (!AResult && !AResult.FMessage.empty() && FPrompt.ShowError) {
    FPrompt.ShowError(this, vLang.GetLang("Automatic Diagnostic"), AResult.FMessage);
  }
}

void TfrmDiagnosticFlowList::OnChange(TC::TChange AChange, int32_t ARow) {
  switch (AChange) {
    case TC::TChange::Tree: {
      // Blocked so that the reset's changes to the current index do not trigger a case switch.
      QSignalBlocker block(FTreeView->selectionModel());
      FTree->Reset();
      FTreeView->expandAll();
      if (TLomTestCase* c = FEditor->CurrentCase()) FTreeView->setCurrentIndex(FTree->IndexOf(c));
      break;
    }
    case TC::TChange::Steps: FSteps->ResultsChanged(); break;
    case TC::TChange::Row: FSteps->RowChanged(ARow); break;
    // Running also emits Refreshed so the columns refit to the new results.
    case TC::TChange::Running:
      // A run began or ended: its results fit their columns.
      FSteps->ResultsChanged();
      emit FSteps->Refreshed();
      break;
    // A run time change only needs UpdateState to refresh the run time label.
    case TC::TChange::RunTime: break;
  }
  // Every change, whatever its kind, ends by bringing the controls in line.
  UpdateState();
}

void TfrmDiagnosticFlowList::UpdateState() {
  const TLomTestCase* c = FEditor->CurrentCase();
  FCaseTitle->setText(c != nullptr ? Q(c->FTestCaseName) : L(TC::kNoCase));
  FCaseTitle->setToolTip(c != nullptr ? Q(c->FIdentifier) : QString());
  const bool running = FEditor->Running();
  FRunTime->setText(Q(FEditor->RunTimeText()));
  const TAutoUDSFlow& flow = FModule.Flow();
  {
    // The flow's stored values overwrite the fields each time, so a refused cyclic setting shows
    // the stored one again; signals are blocked during the write.
    QSignalBlocker b1(FCyclic), b2(FCyclicCount);
    FCyclic->setChecked(flow.FEnableCyclicRun);
    FCyclicCount->setText(QString::number(flow.FTargetCyclicCounter));
  }
  // Start needs a shown case and no run in progress; Abort needs a run.
  Action("actStart")->setEnabled(!running && c != nullptr);
  Action("actAbort")->setEnabled(running);
  Action("actLock")->setChecked(FEditor->Locked());
  for (const char* name : {"actDeleteStep", "actActivateAll", "actDeactivateAll"}) {
    // Step editing actions are off while running, with no case, or while locked.
    Action(name)->setEnabled(!running && c != nullptr && !FEditor->Locked());
  }
  // The step detail bar is refilled, since the lock or run state may have changed.
  ShowSelectedStep();
}

bool TfrmDiagnosticFlowList::StartCase(const std::string& AName) {
  // No name: the case shown.
  TLomTestCase* c = AName.empty() ? FEditor->CurrentCase() : FEditor->FindByName(AName);
  // A name that matches no case is tried as a GUID.
  if (c == nullptr) c = FEditor->FindByGuid(AName);
  // Groups cannot be started.
  if (c == nullptr || c->FType != tctTestCase) return false;
  // If the controller refuses the switch, nothing starts.
  if (!FEditor->SwitchToCase(*c)) return false;
  // The tree follows the started case; OnTreeSelection then finds it already current and stops
  // early.
  FTreeView->setCurrentIndex(FTree->IndexOf(c));
  return FEditor->Start();
}
