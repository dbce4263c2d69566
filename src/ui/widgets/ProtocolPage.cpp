/*
 * Builds the protocol page of a diagnostic module: two name/value/comment grids, one for transport
 * settings and one for service settings. Each grid is a TPropertyModel that pulls its rows from a
 * controller through one callback and sends each edited value back through another.
 * TPropertyDelegate edits the value column with a line edit or a combo box. An edit goes through
 * the model's setData to the controller, then the model reloads so the grid shows what the
 * controller stored. For a database module the page also has a bar that loads a database file in
 * the background and picks a variant; Reload refreshes the grids and that bar together.
 */
#include "ui/widgets/ProtocolPage.h"

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleController.h"
#include "ui/widgets/SeedKeyWindows.h"

namespace {
// Looks up the text for AText through vLang and converts it to a QString for display.
QString Lang(const char* AText) { return QString::fromStdString(vLang.GetLang(AText)); }
// Converts a std::string to QString, reading it as UTF-8; used for every cell, header and choice
// text.
QString Q(const std::string& AText) { return QString::fromStdString(AText); }
}  // namespace

// ---------------------------------------------------------------------------
// TPropertyModel

TPropertyModel::TPropertyModel(std::function<std::vector<TPropertyRow>()> ARows,
                               std::function<TEditResult(const std::string&, const std::string&)> AEdit,
                               QObject* AParent)
    : QAbstractTableModel(AParent), FRowsOf(std::move(ARows)), FEdit(std::move(AEdit)) {
  // Takes the first rows at once, so the grid has content before any Reload; FRowsOf must
  // therefore be callable while the model is being built.
  FRows = FRowsOf();
}

int TPropertyModel::rowCount(const QModelIndex& AParent) const {
  // A flat table: only the invisible root has children, so any valid parent gets zero rows, and
  // columnCount below does the same.
  return AParent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TPropertyModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : pcCount;
}

QVariant TPropertyModel::data(const QModelIndex& AIndex, int ARole) const {
  // An index past the end of FRows gets an empty variant instead of a read out of range.
  if (!AIndex.isValid() || AIndex.row() >= static_cast<int>(FRows.size())) return {};
  const TPropertyRow& r = FRows[static_cast<size_t>(AIndex.row())];
  // Display, edit and tool tip roles all give the same text, so the editor starts from the shown
  // value and a long value can be read in the tool tip. The two user roles carry the row's editor
  // kind as an int and its choices as a QStringList, for TPropertyDelegate.
  switch (ARole) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::ToolTipRole:
      switch (AIndex.column()) {
        case pcName: return Q(r.FName);
        case pcValue: return Q(r.FValue);
        case pcComment: return Q(r.FComment);
        default: return {};
      }
    case kEditorRole: return static_cast<int>(r.FEditor);
    case kChoicesRole: {
      QStringList choices;
      for (const std::string& c : r.FChoices) choices << Q(c);
      return choices;
    }
    default: return {};
  }
}

QVariant TPropertyModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  // Only horizontal display headers have text; MakePropertyGrid hides the vertical header.
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
  switch (ASection) {
    case pcName: return Lang("Name");
    case pcValue: return Lang("Value");
    case pcComment: return Lang("Comment");
    default: return {};
  }
}

Qt::ItemFlags TPropertyModel::flags(const QModelIndex& AIndex) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(AIndex);
  // Only the value column can be edited; names and comments stay read-only.
  if (AIndex.isValid() && AIndex.column() == pcValue) f |= Qt::ItemIsEditable;
  return f;
}

bool TPropertyModel::setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) {
  // Edits to other columns, other roles or rows past the end are refused before any controller
  // call.
  if (!AIndex.isValid() || AIndex.column() != pcValue || ARole != Qt::EditRole ||
      AIndex.row() >= static_cast<int>(FRows.size())) {
    return false;
  }
  // The row is passed by name, not by position, and the text is trimmed first, so " 500 " reaches
  // the controller as "500".
  const std::string name = FRows[static_cast<size_t>(AIndex.row())].FName;
  FLastEdit = FEdit(name, AValue.toString().trimmed().toStdString());
  // Accepted or not, the grid shows what is stored (a bus change brings other rows).
  Reload();
  // Returns whether the controller accepted the value; LastEdit keeps the whole result for
  // callers.
  return FLastEdit.FAccepted;
}

void TPropertyModel::Reload() {
  std::vector<TPropertyRow> rows = FRowsOf();
  // Rows are compared by name, position by position: the same count and the same names in the same
  // order keep the model in place, anything else resets it. Example: three rows becoming five, or
  // the second row getting another name, resets; a change to one value only keeps the names equal
  // and falls through to the per-row update.
  bool sameRows = rows.size() == FRows.size();
  for (size_t i = 0; sameRows && i < rows.size(); ++i) sameRows = rows[i].FName == FRows[i].FName;
  if (!sameRows) {
    // The reset makes attached views drop their indexes and selection, since a row position may
    // now stand for another setting.
    beginResetModel();
    FRows = std::move(rows);
    endResetModel();
    return;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // Only rows whose value text changed are replaced and signalled, and the signal covers the
    // value cell alone; unchanged rows are left untouched.
    if (rows[i].FValue == FRows[i].FValue) continue;
    FRows[i] = std::move(rows[i]);
    const QModelIndex at = index(static_cast<int>(i), pcValue);
    emit dataChanged(at, at);
  }
}

int TPropertyModel::RowOf(const std::string& AName) const {
  // Linear search by name; the first row with that name wins.
  for (size_t i = 0; i < FRows.size(); ++i) {
    if (FRows[i].FName == AName) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// TPropertyDelegate

QWidget* TPropertyDelegate::createEditor(QWidget* AParent, const QStyleOptionViewItem& AOption,
                                         const QModelIndex& AIndex) const {
  // Rows whose editor kind is text get the base delegate's default editor, a line edit for string
  // values; every other kind gets a combo box filled with the row's choices.
  if (AIndex.data(TPropertyModel::kEditorRole).toInt() == TPropertyRow::edText) {
    return QStyledItemDelegate::createEditor(AParent, AOption, AIndex);
  }
  auto* combo = new QComboBox(AParent);
  combo->addItems(AIndex.data(TPropertyModel::kChoicesRole).toStringList());
  // A choice takes effect when made, not when the cell loses focus.
  connect(combo, QOverload<int>::of(&QComboBox::activated), this, [this, combo] {
    emit const_cast<TPropertyDelegate*>(this)->commitData(combo);
    emit const_cast<TPropertyDelegate*>(this)->closeEditor(combo);
  });
  return combo;
}

void TPropertyDelegate::setEditorData(QWidget* AEditor, const QModelIndex& AIndex) const {
  if (auto* combo = qobject_cast<QComboBox*>(AEditor)) {
    // findText gives -1 when the stored value is not among the choices, which leaves the combo
    // with no current item.
    combo->setCurrentIndex(combo->findText(AIndex.data(Qt::EditRole).toString()));
    return;
  }
  QStyledItemDelegate::setEditorData(AEditor, AIndex);
}

void TPropertyDelegate::setModelData(QWidget* AEditor, QAbstractItemModel* AModel,
                                     const QModelIndex& AIndex) const {
  if (auto* combo = qobject_cast<QComboBox*>(AEditor)) {
    // Sends the chosen text in EditRole, the one role TPropertyModel::setData accepts.
    AModel->setData(AIndex, combo->currentText(), Qt::EditRole);
    return;
  }
  QStyledItemDelegate::setModelData(AEditor, AModel, AIndex);
}

// ---------------------------------------------------------------------------
// TfrmDiagnosticProtocol

QTableView* MakePropertyGrid(QAbstractItemModel* AModel, QWidget* AParent) {
  auto* view = new QTableView(AParent);
  view->setModel(AModel);
  // The delegate is parented to the view, which owns and deletes it; it serves only the value
  // column, the one column the model marks editable.
  view->setItemDelegateForColumn(TPropertyModel::pcValue, new TPropertyDelegate(view));
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  // Editing starts on double click, a click on the selected row, the platform edit key, or any
  // typed key, so a value can be overwritten by typing straight away.
  view->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                        QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  view->verticalHeader()->hide();
  // Row height is the font height plus 8 pixels.
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 8);
  view->horizontalHeader()->setStretchLastSection(true);
  view->setColumnWidth(TPropertyModel::pcName, 170);
  view->setColumnWidth(TPropertyModel::pcValue, 150);
  view->setAlternatingRowColors(true);
  return view;
}

TfrmDiagnosticProtocol::TfrmDiagnosticProtocol(TModuleController& AModule, QWidget* AParent)
    : QWidget(AParent),
      FModule(AModule),
      FTransport(std::make_unique<TTPProtocolController>(AModule)),
      FService(std::make_unique<TServiceProtocolController>(AModule)),
      FPrompt(DefaultUiPrompt()) {
  setObjectName(QStringLiteral("frmDiagnosticProtocol"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);

  // The transport and service controllers are made for every module, the database controller and
  // its bar only for PDX_ODX_CDD modules; otherwise FDatabase, FDatabaseFile, FOpenDatabase, FBusy
  // and FVariants stay null, and each later use checks FDatabase first.
  if (AModule.ModuleType() == PDX_ODX_CDD) {
    FDatabase = std::make_unique<TDatabaseController>(AModule);
    auto* box = new QGroupBox(Lang("Diagnostic Database(Odx/Pdx)"), this);
    auto* row = new QHBoxLayout(box);
    FDatabaseFile = new QLineEdit(box);
    FDatabaseFile->setReadOnly(true);
    FDatabaseFile->setObjectName(QStringLiteral("edDatabaseFile"));
    FOpenDatabase = new QPushButton(Lang("odx/pdx..."), box);
    FOpenDatabase->setObjectName(QStringLiteral("btnOpenDatabase"));
    FBusy = new QProgressBar(box);
    FBusy->setRange(0, 0);  // busy, no end known
    FBusy->setMaximumWidth(120);
    FBusy->hide();
    FVariants = new QComboBox(box);
    FVariants->setObjectName(QStringLiteral("cbVariant"));
    FVariants->setMinimumWidth(200);
    row->addWidget(FDatabaseFile, 1);
    row->addWidget(FOpenDatabase);
    row->addWidget(FBusy);
    row->addWidget(new QLabel(Lang("Variant:"), box));
    row->addWidget(FVariants);
    layout->addWidget(box);
    connect(FOpenDatabase, &QPushButton::clicked, this, [this] { OpenDatabase(); });
    // activated fires only on a user choice, so FillVariants setting the index does not apply the
    // variant again.
    connect(FVariants, QOverload<int>::of(&QComboBox::activated), this,
            [this](int AIndex) { SelectVariant(AIndex); });
  }

  // The lambdas capture this and call the controllers owned by the page; both models are child
  // objects of the page.
  FTransportModel = new TPropertyModel([this] { return FTransport->Rows(); },
                                       [this](const std::string& ARow, const std::string& AText) {
                                         return FTransport->SetValue(ARow, AText);
                                       },
                                       this);
  FServiceModel = new TPropertyModel([this] { return FService->Rows(); },
                                     [this](const std::string& ARow, const std::string& AText) {
                                       return FService->SetValue(ARow, AText);
                                     },
                                     this);
  auto* split = new QSplitter(Qt::Vertical, this);
  FTransportView = MakePropertyGrid(FTransportModel, split);
  FTransportView->setObjectName(QStringLiteral("gridTransport"));
  // The service grid is first parented to the page and then moved into serviceBox, where it sits
  // above the seed-and-key buttons.
  QTableView* service = MakePropertyGrid(FServiceModel, this);
  service->setObjectName(QStringLiteral("gridService"));
  split->addWidget(FTransportView);
  auto* serviceBox = new QWidget(split);
  auto* serviceLayout = new QVBoxLayout(serviceBox);
  serviceLayout->setContentsMargins(0, 0, 0, 0);
  service->setParent(serviceBox);
  serviceLayout->addWidget(service, 1);
  auto* seedKey = new QHBoxLayout();
  auto* editor = new QPushButton(Lang("Seed Key Editor..."), serviceBox);
  editor->setObjectName(QStringLiteral("btnSeedKeyEditor"));
  auto* tester = new QPushButton(Lang("Seed Key Tester..."), serviceBox);
  tester->setObjectName(QStringLiteral("btnSeedKeyTester"));
  seedKey->addWidget(editor);
  seedKey->addWidget(tester);
  seedKey->addStretch(1);
  serviceLayout->addLayout(seedKey);
  connect(editor, &QPushButton::clicked, this, [this] { OpenSeedKeyEditor(); });
  connect(tester, &QPushButton::clicked, this, [this] { OpenSeedKeyTester(); });
  split->addWidget(serviceBox);
  // The transport grid gets three parts of the height for each part of the service box.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  layout->addWidget(split, 1);

  // A script changed a variable of the page: the grid shows it.
  QPointer<TfrmDiagnosticProtocol> self(this);
  // The QPointer turns a call arriving after the page is gone into nothing; the destructor also
  // clears the callback.
  FTransport->SetRowsChanged([self] {
    if (self) self->FTransportModel->Reload();
  });
  // Fills the grids and, for a database module, the bar once every widget exists.
  Reload();
}

// Clears the callback so the transport controller keeps no lambda into this page.
TfrmDiagnosticProtocol::~TfrmDiagnosticProtocol() { FTransport->SetRowsChanged({}); }

bool TfrmDiagnosticProtocol::SelectVariant(int AIndex) {
  // Without a database, or when the controller refuses the index, nothing is reloaded or emitted.
  if (FDatabase == nullptr || !FDatabase->SelectVariant(AIndex)) return false;
  Reload();
  emit variantApplied();
  return true;
}

void TfrmDiagnosticProtocol::Reload() {
  FTransportModel->Reload();
  FServiceModel->Reload();
  if (FDatabase) {
    // The file name is shown only when the module has a data manager; the variant list is refilled
    // either way.
    if (const TUDSDataManage* data = FModule.DataManager()) {
      FDatabaseFile->setText(Q(data->FDiagnosticDB));
    }
    FillVariants();
  }
}

void TfrmDiagnosticProtocol::FillVariants() {
  // The combo's signals stay blocked while it is emptied and refilled, so the passing index
  // changes reach no listener.
  const QSignalBlocker block(FVariants);
  FVariants->clear();
  // Variant order of the database: base variants first.
  for (const std::string& v : FDatabase->Variants()) FVariants->addItem(Q(v));
  FVariants->setCurrentIndex(FDatabase->SelectedVariant());
}

void TfrmDiagnosticProtocol::OpenDatabase() {
  // Does nothing without a database, without a file prompt, or while a load is still running, so a
  // second load cannot start over the first.
  if (!FDatabase || !FPrompt.OpenFileName || FDatabase->Busy()) return;
  const std::string file =
      FPrompt.OpenFileName(this, vLang.GetLang("Open Diagnostic Database"), TDatabaseController::kFileFilter);
  // An empty file name ends here without loading.
  if (file.empty()) return;
  QPointer<TfrmDiagnosticProtocol> self(this);
  // The completion callback re-enables the bar and reloads the page; through the QPointer it does
  // nothing if the page was destroyed before the load ended. Its bool argument is ignored, so
  // success and failure both end in Reload.
  const bool started = FDatabase->Load(file, [self](bool) {
    if (!self) return;
    self->FBusy->hide();
    self->FOpenDatabase->setEnabled(true);
    self->FVariants->setEnabled(true);
    self->Reload();
  });
  // The busy state is shown only when the load started and is still running on return; otherwise
  // the bar stays as it is.
  if (started && FDatabase->Busy()) {
    // The conversion runs in the background; the window stays usable.
    FBusy->show();
    FOpenDatabase->setEnabled(false);
    FVariants->setEnabled(false);
  }
}

void TfrmDiagnosticProtocol::OpenSeedKeyEditor(const std::function<void(QDialog&)>& ADialog) {
  TUDSDataManage* data = FModule.DataManager();
  if (data == nullptr) return;
  // These service parameter fields are passed by reference into the dialog's editor.
  T_Service_Para& sp = *data->FServicePara;
  TfrmSeedKeyEditor dialog(FModule.ModuleIndex(), sp.FUserSeedAndKeyFunctionType,
                           sp.FUserSeedAndKeySource, sp.FUserSeedAndKeyDllPath, this);
  // ADialog, when given, runs in place of exec so a caller can drive the modal dialog; the result
  // is read afterwards in both cases.
  if (ADialog) {
    ADialog(dialog);
  } else {
    dialog.exec();
  }
  if (dialog.result() == QDialog::Accepted) {
    // Only an accepted dialog marks the project modified, and only when a host is present.
    if (THostServices* h = LomHost()) h->ProjectModified(true);
  }
}

void TfrmDiagnosticProtocol::OpenSeedKeyTester(const std::function<void(QDialog&)>& ADialog) {
  TUDSDataManage* data = FModule.DataManager();
  if (data == nullptr) return;
  // The tester gets the library name that FValidDLLName gives at the moment the dialog opens.
  TfrmSeedKeyTester dialog(FModule.ModuleIndex(), data->FServicePara->FValidDLLName(), this);
  if (ADialog) {
    ADialog(dialog);
  } else {
    dialog.exec();
  }
}
