/*
 * Builds the diagnostic console page: a service tree on the left and, on the right, a title with
 * an Execute button, a read-only grid of the selected service's parameter rows, and a raw request
 * line with a Functional box and a Send button. TConsoleGridModel keeps its own vector of the rows
 * that TConsoleController::Rows gives for one service, and each Show replaces them in a single
 * reset. The page shows the grid again when the tree's current row changes, after Execute, and
 * when the controller reports a finished run or changed blocks. While the controller refuses to
 * switch service, a change of tree row is undone, so the grid stays on the running service.
 */
#include "ui/widgets/ConsolePage.h"

#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include "host/HostServices.h"
#include "services/ServiceCom.h"
#include "ui/BasicConfigController.h"
#include "ui/ModuleController.h"
#include "ui/widgets/BasicConfigPage.h"

namespace {

// Translates a fixed interface text through the global vLang table; used for captions,
// placeholders and column headers.
QString Lang(const char* AText) { return QString::fromStdString(vLang.GetLang(AText)); }
// Converts model and service text to QString without translating it.
QString Q(const std::string& AText) { return QString::fromStdString(AText); }

}  // namespace

// ---------------------------------------------------------------------------
// Grid

TConsoleGridModel::TConsoleGridModel(TConsoleController& AConsole, QObject* AParent)
    : QAbstractTableModel(AParent), FConsole(AConsole) {}

// A flat table: only the invisible root has rows, and a valid parent (a cell) has none, as Qt
// expects of a table model.
int TConsoleGridModel::rowCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TConsoleGridModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : ccCount;
}

QVariant TConsoleGridModel::data(const QModelIndex& AIndex, int ARole) const {
  // Guards against stale indexes: after a reset shrinks FRows, a view may still ask about a row
  // that no longer exists.
  if (!AIndex.isValid() || AIndex.row() >= static_cast<int>(FRows.size())) return {};
  const TConsoleController::TRow& r = FRows[static_cast<size_t>(AIndex.row())];
  // Heading rows are bold in every column.
  if (ARole == Qt::FontRole && r.FHeading) {
    QFont f;
    f.setBold(true);
    return f;
  }
  // Only the real-response cell is coloured: green for crPassed, red for crFailed, and the view's
  // default colour for any other result.
  if (ARole == Qt::ForegroundRole && AIndex.column() == ccReal) {
    if (r.FResult == TConsoleController::crPassed) return QColor(0x2e, 0x9d, 0x4f);
    if (r.FResult == TConsoleController::crFailed) return QColor(0xd9, 0x3f, 0x3f);
    return {};
  }
  if (ARole != Qt::DisplayRole) return {};
  // A heading row shows text only in the name column; its other cells stay empty.
  if (r.FHeading) return AIndex.column() == ccName ? Q(r.FName) : QVariant();
  switch (AIndex.column()) {
    case ccName: return Q(r.FName);
    case ccValueType: return Q(r.FValueType);
    case ccExpected: return Q(r.FExpected);
    case ccReal: return Q(r.FReal);
    case ccCheck: return Q(r.FCheck);
    case ccSync: return Q(r.FSync);
    default: return {};
  }
}

QVariant TConsoleGridModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
  // The names are language keys, translated on each call; the array is indexed by TColumn, so its
  // order must match the enum.
  static const char* const kNames[ccCount] = {"Name",        "Value Type",   "Request & ExpectedResponse",
                                              "Real Response", "Check Response", "Sync SystemVar"};
  return ASection >= 0 && ASection < ccCount ? Lang(kNames[ASection]) : QVariant();
}

// The begin/end reset pair makes views drop every old index before FRows is replaced; a null
// service leaves zero rows.
void TConsoleGridModel::Show(const TServiceCom* AService) {
  beginResetModel();
  FRows = AService != nullptr ? FConsole.Rows(*AService) : std::vector<TConsoleController::TRow>{};
  endResetModel();
}

// ---------------------------------------------------------------------------
// Page

TfrmDiagnosticConsole::TfrmDiagnosticConsole(TModuleController& AModule, QWidget* AParent)
    : QWidget(AParent),
      FModule(AModule),
      FConfig(std::make_unique<TBasicConfigController>(AModule)),
      FConsole(std::make_unique<TConsoleController>(AModule)) {
  setObjectName(QStringLiteral("frmDiagnosticConsole"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* split = new QSplitter(Qt::Horizontal, this);
  // The tree model works over this page's own TBasicConfigController for the same module, and the
  // page is its parent.
  FTree = new TServiceTreeModel(AModule, *FConfig, this);
  FTreeView = NewConsoleServiceTree(FTree, split, QStringLiteral("tvConsoleServices"));
  split->addWidget(FTreeView);

  auto* right = new QWidget(split);
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(4, 0, 0, 0);
  auto* run = new QHBoxLayout();
  FTitle = new QLabel(Lang("Select a service to run it"), right);
  FTitle->setObjectName(QStringLiteral("lblConsoleService"));
  auto* execute = new QPushButton(Lang("Execute"), right);
  execute->setObjectName(QStringLiteral("btnExecuteService"));
  run->addWidget(FTitle, 1);
  run->addWidget(execute);
  column->addLayout(run);
  FGrid = new TConsoleGridModel(*FConsole, this);
  FGridView = new QTableView(right);
  FGridView->setObjectName(QStringLiteral("tbConsoleGrid"));
  FGridView->setModel(FGrid);
  FGridView->verticalHeader()->hide();
  FGridView->horizontalHeader()->setStretchLastSection(true);
  // The grid is for display only; its values come from the controller and are never edited here.
  FGridView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FGridView->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Name, expectation and answer first in view; the flags after them.
  FGridView->horizontalHeader()->resizeSection(TConsoleGridModel::ccName, 110);
  FGridView->horizontalHeader()->resizeSection(TConsoleGridModel::ccValueType, 75);
  FGridView->horizontalHeader()->resizeSection(TConsoleGridModel::ccExpected, 120);
  FGridView->horizontalHeader()->resizeSection(TConsoleGridModel::ccReal, 160);
  column->addWidget(FGridView, 1);

  auto* raw = new QHBoxLayout();
  FCommand = new QLabel(right);
  FCommand->setObjectName(QStringLiteral("lblCommand"));
  FRequest = new QLineEdit(right);
  FRequest->setObjectName(QStringLiteral("edRequest"));
  FRequest->setPlaceholderText(Lang("Request in hex, e.g. 22 F1 90"));
  // Enter normalises the text; Send sends it.
  connect(FRequest, &QLineEdit::returnPressed, this, [this] { NormaliseRequest(); });
  FFunctional = new QCheckBox(Lang("Functional"), right);
  FFunctional->setObjectName(QStringLiteral("cbFunctional"));
  auto* send = new QPushButton(Lang("Send"), right);
  send->setObjectName(QStringLiteral("btnExecuteUDSCommand"));
  raw->addWidget(FCommand);
  raw->addWidget(FRequest, 1);
  raw->addWidget(FFunctional);
  raw->addWidget(send);
  column->addLayout(raw);
  split->addWidget(right);
  // The tree gets two parts of the extra width and the right side three.
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 3);
  layout->addWidget(split);

  connect(execute, &QPushButton::clicked, this, [this] { ExecuteSelectedCommand(); });
  connect(send, &QPushButton::clicked, this, [this] { ExecuteRequest(); });
  connect(FTreeView, &QTreeView::doubleClicked, this, [this] { ExecuteSelectedCommand(); });
  connect(FTreeView->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex&, const QModelIndex& APrevious) {
            // A running service keeps its row.
            if (!FConsole->CanSwitchService()) {
              // Blocks the selection model's signals so the setCurrentIndex that restores the
              // previous row does not run this handler again.
              const QSignalBlocker block(FTreeView->selectionModel());
              FTreeView->selectionModel()->setCurrentIndex(APrevious,
                                                           QItemSelectionModel::ClearAndSelect);
              return;
            }
            ShowSelected();
          });
  // The QPointer lets the callbacks stored in FConsole see that the page is gone, and then they do
  // nothing.
  QPointer<TfrmDiagnosticConsole> self(this);
  // After a run ends, whatever its outcome flag, the grid is rebuilt so that the real response and
  // its check appear.
  FConsole->SetFinished([self](bool) {
    if (self) self->FGrid->Show(self->SelectedService());
  });
  FConsole->SetBlocksChanged([self] {
    if (self) self->FGrid->Show(self->SelectedService());
  });
  // Fills the tree and the right side once, during construction.
  Reload();
}

TfrmDiagnosticConsole::~TfrmDiagnosticConsole() = default;

TServiceCom* TfrmDiagnosticConsole::SelectedService() const {
  // Null when no row is current or the current row is a type row.
  return FTree->ServiceOf(FTreeView->currentIndex());
}

void TfrmDiagnosticConsole::ShowSelected() {
  TServiceCom* s = SelectedService();
  FGrid->Show(s);
  if (s == nullptr) {
    FTitle->setText(Lang("Select a service to run it"));
    return;
  }
  // The service's request PDU text goes into the title and, in the form RequestText makes of it,
  // into the request box; the command label names the service.
  const std::string pdu = s->GetUDSServicePDU(true, false);
  FTitle->setText(QStringLiteral("%1: %2").arg(Q(s->GetServiceName()), Q(pdu)));
  FRequest->setText(Q(TConsoleController::RequestText(pdu)));
  FCommand->setText(Q(s->GetServiceName()));
}

void TfrmDiagnosticConsole::Reload() {
  FTree->Reload();
  ShowSelected();
}

bool TfrmDiagnosticConsole::ExecuteSelectedCommand() {
  TServiceCom* s = SelectedService();
  if (s == nullptr) return false;
  // Returns whether the controller started the run; the grid is refreshed in either case so it
  // shows the run's state at once.
  const bool started = FConsole->ExecuteService(*s);
  FGrid->Show(s);
  return started;
}

bool TfrmDiagnosticConsole::ExecuteRequest() {
  // Normalising first means the controller's form of the text is what gets sent; a box that is
  // empty afterwards (empty or rejected input) sends nothing.
  NormaliseRequest();
  if (FRequest->text().isEmpty()) return false;
  return FConsole->ExecuteRaw(FRequest->text().toStdString(), FFunctional->isChecked());
}

void TfrmDiagnosticConsole::NormaliseRequest() {
  const auto text = FConsole->NormaliseRequest(FRequest->text().toStdString());
  // An empty result means the controller rejected the text, so the box is cleared.
  if (!text) {
    FRequest->clear();
    return;
  }
  FRequest->setText(Q(*text));
  // Text that is not the selected service's request is the user's own.
  TServiceCom* s = SelectedService();
  // For example, if the normalised text equals RequestText of the selected service's PDU, the
  // label keeps the service name; with no service selected, or any other text, it reads "User
  // Defined".
  if (s == nullptr || TConsoleController::RequestText(s->GetUDSServicePDU(true, false)) != *text) {
    FCommand->setText(Lang("User Defined"));
  }
}
