/*
 * Presents the data manager's service types and their services as a two-level tree, and edits the
 * selected service and the shared service parameters. TServiceTreeModel keeps no index pointers: a
 * type row has internal id 0 and a service row carries its type's index + 1, so parent(), TypeOf
 * and ServiceOf rebuild everything from the id. TfrmBasicDiagnosticConfig puts that tree beside
 * tabs with property grids, a data-file box and a parameter form. Every edit goes through
 * TBasicConfigController, and the page then re-reads what it shows: ShowService for the details,
 * ShowServicePara for the form, Reload for the whole page.
 */
#include "ui/widgets/BasicConfigPage.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include "flows/Udiagglobaldef.h"
#include "host/HostServices.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleController.h"
#include "ui/widgets/ProtocolPage.h"

namespace {
QString Lang(const char* AText) { return QString::fromStdString(vLang.GetLang(AText)); }
QString Q(const std::string& AText) { return QString::fromStdString(AText); }

// Because services use type index + 1, id 0 never names a service, so one comparison tells a type
// row from a service row.
constexpr quintptr kTypeRow = 0;  // internal id of a type row; services carry type index + 1
}  // namespace

// ---------------------------------------------------------------------------
// TServiceTreeModel

TServiceTreeModel::TServiceTreeModel(TModuleController& AModule, TBasicConfigController& AConfig,
                                     QObject* AParent)
    : QAbstractItemModel(AParent), FModule(AModule), FConfig(AConfig) {}

// Without a data manager the tree is empty; a static empty list is returned so callers can still
// bind a reference.
const std::vector<std::unique_ptr<T_UDS_Basic_Class>>& TServiceTreeModel::Types() const {
  static const std::vector<std::unique_ptr<T_UDS_Basic_Class>> kNone;
  const TUDSDataManage* data = FModule.DataManager();
  return data != nullptr ? data->AllServices() : kNone;
}

QModelIndex TServiceTreeModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
  // Rows are bounded by rowCount of the parent, which is 0 under any service, so services never
  // get children.
  if (ARow < 0 || AColumn < 0 || AColumn >= scCount || ARow >= rowCount(AParent)) return {};
  if (!AParent.isValid()) return createIndex(ARow, AColumn, kTypeRow);
  // Example: the third service (row 2) of type row 2 gets internal id 3.
  return createIndex(ARow, AColumn, static_cast<quintptr>(AParent.row()) + 1);
}

QModelIndex TServiceTreeModel::parent(const QModelIndex& AChild) const {
  if (!AChild.isValid() || AChild.internalId() == kTypeRow) return {};
  // Internal id 3 leads back to type row 2, column 0.
  return createIndex(static_cast<int>(AChild.internalId() - 1), 0, kTypeRow);
}

int TServiceTreeModel::rowCount(const QModelIndex& AParent) const {
  if (!AParent.isValid()) return static_cast<int>(Types().size());
  // Only column 0 of a type row has children; service rows and other columns report none.
  if (AParent.internalId() != kTypeRow || AParent.column() != 0) return 0;
  const auto& types = Types();
  if (AParent.row() >= static_cast<int>(types.size())) return 0;
  return static_cast<int>(types[static_cast<size_t>(AParent.row())]->GetSubServiceList().size());
}

int TServiceTreeModel::columnCount(const QModelIndex&) const { return scCount; }

T_UDS_Basic_Class* TServiceTreeModel::TypeOf(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return nullptr;
  // A type row's own row is the type index; a service row takes it from its id minus 1.
  const size_t row = AIndex.internalId() == kTypeRow ? static_cast<size_t>(AIndex.row())
                                                     : static_cast<size_t>(AIndex.internalId() - 1);
  const auto& types = Types();
  return row < types.size() ? types[row].get() : nullptr;
}

TServiceCom* TServiceTreeModel::ServiceOf(const QModelIndex& AIndex) const {
  if (!AIndex.isValid() || AIndex.internalId() == kTypeRow) return nullptr;
  T_UDS_Basic_Class* type = TypeOf(AIndex);
  if (type == nullptr) return nullptr;
  auto& list = type->GetSubServiceList();
  // Rows past the end of the service list give null.
  return AIndex.row() < static_cast<int>(list.size()) ? list[static_cast<size_t>(AIndex.row())].get()
                                                      : nullptr;
}

// Linear search over every type and service, compared by address; an address that is not found
// gives an invalid index.
QModelIndex TServiceTreeModel::IndexOf(const TServiceCom* AService) const {
  const auto& types = Types();
  for (size_t t = 0; t < types.size(); ++t) {
    auto& list = types[t]->GetSubServiceList();
    for (size_t s = 0; s < list.size(); ++s) {
      if (list[s].get() == AService) return createIndex(static_cast<int>(s), 0, static_cast<quintptr>(t) + 1);
    }
  }
  return {};
}

QVariant TServiceTreeModel::data(const QModelIndex& AIndex, int ARole) const {
  // Only display and edit roles carry text; all other roles return an empty variant.
  if (!AIndex.isValid() || (ARole != Qt::DisplayRole && ARole != Qt::EditRole)) return {};
  if (TServiceCom* s = ServiceOf(AIndex)) {
    switch (AIndex.column()) {
      case scName: return Q(s->GetServiceName());
      case scRequest: return Q(s->GetUDSServicePDU(true, true));
      // The variables column shows "Registered" only for services with FIsRegSystemVar set.
      case scVariables: return s->FIsRegSystemVar ? Lang("Registered") : QString();
      default: return {};
    }
  }
  // Type rows show only their name, in the name column.
  if (AIndex.column() != scName) return {};
  T_UDS_Basic_Class* type = TypeOf(AIndex);
  return type != nullptr ? Q(type->ReadServiceName()) : QVariant();
}

QVariant TServiceTreeModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
  switch (ASection) {
    case scName: return Lang("Service");
    case scRequest: return Lang("Request");
    case scVariables: return Lang("System Variables");
    default: return {};
  }
}

Qt::ItemFlags TServiceTreeModel::flags(const QModelIndex& AIndex) const {
  Qt::ItemFlags f = QAbstractItemModel::flags(AIndex);
  // Only the name cell of a service is editable; type rows and the other columns keep the default
  // flags.
  if (ServiceOf(AIndex) != nullptr && AIndex.column() == scName) f |= Qt::ItemIsEditable;
  return f;
}

bool TServiceTreeModel::setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) {
  TServiceCom* s = ServiceOf(AIndex);
  if (s == nullptr || ARole != Qt::EditRole || AIndex.column() != scName) return false;
  // The trimmed name goes to the controller; if it refuses, false is returned and the view keeps
  // the old text.
  if (!FConfig.RenameService(*s, AValue.toString().trimmed().toStdString())) return false;
  emit dataChanged(AIndex, AIndex);
  return true;
}

void TServiceTreeModel::Reload() {
  // Begin and end back to back: rows are read from Types() on each query, so a reset only makes
  // views drop their indexes and ask again.
  beginResetModel();
  endResetModel();
}

// ---------------------------------------------------------------------------
// TfrmBasicDiagnosticConfig

TfrmBasicDiagnosticConfig::TfrmBasicDiagnosticConfig(TModuleController& AModule, QWidget* AParent)
    : QWidget(AParent), FModule(AModule), FConfig(std::make_unique<TBasicConfigController>(AModule)) {
  setObjectName(QStringLiteral("frmBasicDiagnosticConfig"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* split = new QSplitter(Qt::Horizontal, this);
  // Model and view exist before the panels are built, because the grids' callbacks find the
  // selected service through them.
  FTree = new TServiceTreeModel(AModule, *FConfig, this);
  FTreeView = new QTreeView(split);
  FTreeView->setObjectName(QStringLiteral("tvServices"));
  FTreeView->setModel(FTree);
  FTreeView->setUniformRowHeights(true);
  // Editing starts only with the edit key or a click on an already selected item, which leaves
  // double-click for the hint below.
  FTreeView->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  // The context menu lists the view's own actions, which BuildActions adds.
  FTreeView->setContextMenuPolicy(Qt::ActionsContextMenu);
  FTreeView->header()->resizeSection(TServiceTreeModel::scName, 260);
  FTreeView->header()->resizeSection(TServiceTreeModel::scRequest, 160);
  split->addWidget(FTreeView);
  auto* right = new QTabWidget(split);
  right->setObjectName(QStringLiteral("tabServiceDetails"));
  right->addTab(BuildServicePanel(), Lang("Service"));
  right->addTab(BuildParameterPanel(), Lang("Service Parameters"));
  split->addWidget(right);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  layout->addWidget(split);
  // UpdateActions looks actions up by object name, so they must exist before the selection handler
  // or Reload first runs.
  BuildActions();
  // Each change of the current index updates the actions' enabled state and the right-hand
  // details.
  connect(FTreeView->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
    UpdateActions();
    ShowService();
  });
  connect(FTreeView, &QTreeView::doubleClicked, this, [this](const QModelIndex& AIndex) {
    if (FTree->ServiceOf(AIndex) != nullptr) {
      // A double-click on a service only logs a hint at hint level; it sends nothing.
      FModule.InternalLog(vLang.GetLang(TBasicConfigController::kRunFromConsoleHint), LVL_HINT);
    }
  });
  // First fill of the tree, the parameter form, the actions and the details.
  Reload();
}

TfrmBasicDiagnosticConfig::~TfrmBasicDiagnosticConfig() = default;

QWidget* TfrmBasicDiagnosticConfig::BuildServicePanel() {
  auto* panel = new QWidget(this);
  auto* layout = new QVBoxLayout(panel);
  FServiceTitle = new QLabel(panel);
  FServiceTitle->setObjectName(QStringLiteral("lblService"));
  FServiceTitle->setWordWrap(true);
  FServiceTitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(FServiceTitle);
  // The grids read the service selected when they are asked.
  FIdModel = new TPropertyModel(
      [this] {
        TServiceCom* s = SelectedService();
        return s != nullptr ? FConfig->IdentifierRows(*s) : std::vector<TPropertyRow>{};
      },
      [this](const std::string& AName, const std::string& AText) {
        TServiceCom* s = SelectedService();
        const TEditResult r = s != nullptr ? FConfig->SetIdentifierValue(*s, AName, AText) : TEditResult{};
        ShowService();
        return r;
      },
      this);
  // Makes the request grid (true) or the response grid (false); ARequest is captured by value in
  // both callbacks.
  auto parameters = [this](bool ARequest) {
    return new TPropertyModel(
        [this, ARequest] {
          TServiceCom* s = SelectedService();
          return s != nullptr ? FConfig->ParameterRows(*s, ARequest) : std::vector<TPropertyRow>{};
        },
        [this, ARequest](const std::string& AName, const std::string& AText) {
          TServiceCom* s = SelectedService();
          const TEditResult r =
              s != nullptr ? FConfig->SetParameterValue(*s, ARequest, AName, AText) : TEditResult{};
          ShowService();
          return r;
        },
        this);
  };
  FReqModel = parameters(true);
  FResModel = parameters(false);
  // Labels and views go into FParameterWidgets so ShowService can hide them together for a
  // combined download.
  const std::pair<const char*, TPropertyModel*> grids[] = {
      {"Identifier", FIdModel}, {"Request PDU", FReqModel}, {"Response PDU", FResModel}};
  for (const auto& [caption, model] : grids) {
    auto* label = new QLabel(Lang(caption), panel);
    layout->addWidget(label);
    QTableView* view = MakePropertyGrid(model, panel);
    layout->addWidget(view, 1);
    FParameterWidgets.push_back(label);
    FParameterWidgets.push_back(view);
    // The request and response views are kept for the editor buttons, which read their current
    // rows.
    if (model == FReqModel) FReqView = view;
    if (model == FResModel) FResView = view;
  }
  // The editors act on the parameter selected in the request grid, else the response grid.
  auto* editors = new QHBoxLayout();
  auto* formula = new QPushButton(Lang("Formula..."), panel);
  formula->setObjectName(QStringLiteral("btnFormula"));
  auto* valueTable = new QPushButton(Lang("Value Table..."), panel);
  valueTable->setObjectName(QStringLiteral("btnValueTable"));
  editors->addWidget(formula);
  editors->addWidget(valueTable);
  FParameterWidgets.push_back(formula);
  FParameterWidgets.push_back(valueTable);
  editors->addStretch(1);
  layout->addLayout(editors);
  // The request grid wins when it has a current index; otherwise the response grid's row is used,
  // or -1 when neither has one. ARequest reports which grid was chosen.
  auto selected = [this](bool& ARequest) {
    if (FReqView->currentIndex().isValid()) {
      ARequest = true;
      return FReqView->currentIndex().row();
    }
    ARequest = false;
    return FResView->currentIndex().isValid() ? FResView->currentIndex().row() : -1;
  };
  connect(formula, &QPushButton::clicked, this, [this, selected] {
    bool request = true;
    const int row = selected(request);
    OpenFormulaEditor(request, row);
  });
  connect(valueTable, &QPushButton::clicked, this, [this, selected] {
    bool request = true;
    const int row = selected(request);
    OpenValueTableEditor(request, row);
  });

  FDataFileBox = new QGroupBox(Lang("Data File"), panel);
  FDataFileBox->setObjectName(QStringLiteral("gbDataFile"));
  auto* box = new QVBoxLayout(FDataFileBox);
  auto* row = new QHBoxLayout();
  FDataFile = new QLineEdit(FDataFileBox);
  FDataFile->setReadOnly(true);
  auto* load = new QPushButton(Lang("Load Data File..."), FDataFileBox);
  load->setObjectName(QStringLiteral("btnLoadDataFile"));
  auto* clear = new QPushButton(Lang("Clear"), FDataFileBox);
  clear->setObjectName(QStringLiteral("btnClearDataFile"));
  row->addWidget(FDataFile, 1);
  row->addWidget(load);
  row->addWidget(clear);
  box->addLayout(row);
  // Signature and CRC files: their bytes go to the download's figure variables.
  for (const bool signature : {true, false}) {
    auto* figure = new QHBoxLayout();
    auto* label = new QLabel(signature ? Lang("Signature File") : Lang("CRC File"), FDataFileBox);
    auto* name = new QLineEdit(FDataFileBox);
    name->setReadOnly(true);
    name->setObjectName(signature ? QStringLiteral("edSigFile") : QStringLiteral("edCrcFile"));
    auto* open = new QPushButton(Lang("Load..."), FDataFileBox);
    open->setObjectName(signature ? QStringLiteral("btnLoadSigFile") : QStringLiteral("btnLoadCrcFile"));
    auto* remove = new QPushButton(Lang("Clear"), FDataFileBox);
    remove->setObjectName(signature ? QStringLiteral("btnClearSigFile") : QStringLiteral("btnClearCrcFile"));
    figure->addWidget(label);
    figure->addWidget(name, 1);
    figure->addWidget(open);
    figure->addWidget(remove);
    box->addLayout(figure);
    (signature ? FSigFile : FCrcFile) = name;
    connect(open, &QPushButton::clicked, this, [this, signature] { LoadFigureFile(signature); });
    connect(remove, &QPushButton::clicked, this, [this, signature] {
      // Clearing passes an empty file name to the controller; the details are redrawn even without
      // a selection.
      if (TServiceCom* s = SelectedService()) FConfig->LoadFigureFile(*s, signature, "");
      ShowService();
    });
  }
  FBlocks = new QListWidget(FDataFileBox);
  FBlocks->setObjectName(QStringLiteral("lbBlocks"));
  box->addWidget(FBlocks);
  layout->addWidget(FDataFileBox, 1);
  connect(load, &QPushButton::clicked, this, [this] { LoadDataFile(); });
  connect(clear, &QPushButton::clicked, this, [this] {
    if (TServiceCom* s = SelectedService()) FConfig->LoadDataFile(*s, "");
    ShowService();
  });
  // The block switches go to the service together, in block order.
  connect(FBlocks, &QListWidget::itemChanged, this, [this] {
    TServiceCom* s = SelectedService();
    if (s == nullptr) return;
    std::vector<bool> enabled;
    for (int i = 0; i < FBlocks->count(); ++i) enabled.push_back(FBlocks->item(i)->checkState() == Qt::Checked);
    FConfig->SetBlockEnables(*s, enabled);
  });
  // LoadDataFile and LoadFigureFile return early when this prompt set has no OpenFileName.
  FPrompt = DefaultUiPrompt();
  return panel;
}

// Asks for a file for the selected service; an empty answer (cancel) changes nothing, otherwise
// the controller loads it and the details are redrawn.
void TfrmBasicDiagnosticConfig::LoadDataFile() {
  TServiceCom* s = SelectedService();
  if (s == nullptr || !FPrompt.OpenFileName) return;
  const std::string file =
      FPrompt.OpenFileName(this, vLang.GetLang("Load Data File"), "Lom Binary File|*.LOMBINARY");
  if (file.empty()) return;
  FConfig->LoadDataFile(*s, file);
  ShowService();
}

void TfrmBasicDiagnosticConfig::LoadFigureFile(bool ASignature) {
  TServiceCom* s = SelectedService();
  if (s == nullptr || !FPrompt.OpenFileName) return;
  // Signature and CRC files share the same filter and differ only in the dialog title.
  const std::string file = FPrompt.OpenFileName(
      this, vLang.GetLang(ASignature ? "Load Signature File" : "Load CRC File"),
      "Text File|*.txt|All Files|*.*");
  if (file.empty()) return;
  FConfig->LoadFigureFile(*s, ASignature, file);
  ShowService();
}

void TfrmBasicDiagnosticConfig::ShowService() {
  TServiceCom* s = SelectedService();
  // The grids reload first, so they match the current selection even when there is none.
  FIdModel->Reload();
  FReqModel->Reload();
  FResModel->Reload();
  // With no service the parameter widgets stay visible, though empty, and the data-file box is
  // hidden.
  if (s == nullptr) {
    FServiceTitle->setText(Lang("Select a service to see its parameters"));
    for (QWidget* w : FParameterWidgets) w->show();
    FDataFileBox->hide();
    return;
  }
  FServiceTitle->setText(QStringLiteral("%1\n%2: %3\n%4: %5")
                             .arg(Q(s->GetServiceName()), Lang("Request"),
                                  Q(s->GetUDSServicePDU(true, false)), Lang("Expected response"),
                                  Q(s->GetUDSServicePDU(false, false))));
  TBasicServiceCom* body = s->FBasicService.get();
  // Combined only when the service has a basic body that reports IsCombined.
  const bool combined = body != nullptr && body->IsCombined();
  // A combined download has no parameters: its data file takes their room.
  for (QWidget* w : FParameterWidgets) w->setVisible(!combined);
  FDataFileBox->setVisible(combined);
  if (!combined) return;
  FDataFile->setText(Q(body->FHexFileName));
  FSigFile->setText(Q(body->GetSigFileName()));
  FCrcFile->setText(Q(body->GetCRCFileName()));
  // Signals stay blocked while the list is rebuilt, so setting check states does not fire
  // itemChanged and send block enables back to the service.
  const QSignalBlocker block(FBlocks);
  FBlocks->clear();
  // Blocks are listed only when the file is ready and its block list exists; otherwise the list
  // stays empty.
  if (body->FHexFileIsReady && body->FHexDataBlockList) {
    int n = 0;
    for (const auto& b : body->FHexDataBlockList->FBlocks) {
      // Example: block 0 at address 0x8000 with 256 bytes reads "Block0  0x00008000  256 bytes".
      auto* item = new QListWidgetItem(QStringLiteral("Block%1  0x%2  %3 bytes")
                                           .arg(n++)
                                           .arg(b.FStartAddr, 8, 16, QLatin1Char('0'))
                                           .arg(b.FData.size()),
                                       FBlocks);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(b.FValid ? Qt::Checked : Qt::Unchecked);
    }
  }
}

// Searches only the tree view's actions by object name; null when none matches.
QAction* TfrmBasicDiagnosticConfig::Action(const QString& AObjectName) const {
  for (QAction* a : FTreeView->actions()) {
    if (a->objectName() == AObjectName) return a;
  }
  return nullptr;
}

// findChild searches the whole page recursively, so it finds the form's fields by name.
QLineEdit* TfrmBasicDiagnosticConfig::Field(const QString& AObjectName) const {
  return findChild<QLineEdit*>(AObjectName);
}

// Null when the current index is invalid or is a type row.
TServiceCom* TfrmBasicDiagnosticConfig::SelectedService() const {
  return FTree->ServiceOf(FTreeView->currentIndex());
}

void TfrmBasicDiagnosticConfig::BuildActions() {
  // Each action is parented to the tree view, named so Action() can find it, and runs ARun when
  // triggered.
  auto add = [this](const char* AName, const char* ACaption, std::function<void()> ARun) {
    auto* a = new QAction(Lang(ACaption), FTreeView);
    a->setObjectName(QString::fromLatin1(AName));
    connect(a, &QAction::triggered, this, [ARun = std::move(ARun)] { ARun(); });
    FTreeView->addAction(a);
    return a;
  };
  add("actAddService", "Add Service", [this] {
    // TypeOf resolves a service row to its type as well, so a service can be added from either
    // kind of row.
    T_UDS_Basic_Class* type = FTree->TypeOf(FTreeView->currentIndex());
    if (type == nullptr) return;
    TServiceCom* s = FConfig->AddService(*type);
    // The reset comes first so the new service's index is taken from the refreshed model; its type
    // is then expanded and the service selected.
    FTree->Reload();
    if (s != nullptr) {
      const QModelIndex at = FTree->IndexOf(s);
      FTreeView->expand(FTree->parent(at));
      FTreeView->setCurrentIndex(at);
    }
  });
  add("actRenameService", "Rename", [this] {
    if (SelectedService() != nullptr) FTreeView->edit(FTreeView->currentIndex());
  });
  add("actDeleteService", "Delete Service", [this] {
    if (TServiceCom* s = SelectedService()) {
      FConfig->DeleteService(*s);
      FTree->Reload();
    }
  });
  auto order = [this](bool ARequest, TBYTEORDER AOrder) {
    if (TServiceCom* s = SelectedService()) FConfig->SetByteOrder(*s, ARequest, AOrder);
    // The tree is reset whether or not a service was selected.
    FTree->Reload();
  };
  add("actReqMotorola", "Request Byte Order: Motorola", [order] { order(true, T_Motorola); });
  add("actReqIntel", "Request Byte Order: Intel", [order] { order(true, T_Intel); });
  add("actResMotorola", "Response Byte Order: Motorola", [order] { order(false, T_Motorola); });
  add("actResIntel", "Response Byte Order: Intel", [order] { order(false, T_Intel); });
  auto vars = [this](bool ARegister) {
    if (TServiceCom* s = SelectedService()) FConfig->RegisterSystemVars(*s, ARegister);
    FTree->Reload();
  };
  add("actRegisterVars", "Register System Variables", [vars] { vars(true); });
  add("actUnregisterVars", "Unregister System Variables", [vars] { vars(false); });
  QAction* key = add("actGenerateKey", "Generate Key Automatically", [this] {
    if (TServiceCom* s = SelectedService()) {
      // For a checkable action Qt flips the checked state before triggered fires, so this reads
      // the new state.
      FConfig->SetGenerateKeyAutomatically(*s, Action(QStringLiteral("actGenerateKey"))->isChecked());
    }
  });
  // UpdateActions below sets whether the key action is enabled and checked.
  key->setCheckable(true);
  UpdateActions();
}

void TfrmBasicDiagnosticConfig::UpdateActions() {
  const QModelIndex at = FTreeView->currentIndex();
  TServiceCom* s = FTree->ServiceOf(at);
  // Add is enabled on any row that resolves to a type, meaning type rows and service rows alike.
  Action(QStringLiteral("actAddService"))->setEnabled(FTree->TypeOf(at) != nullptr);
  for (const char* name : {"actRenameService", "actDeleteService", "actReqMotorola", "actReqIntel",
                           "actResMotorola", "actResIntel", "actRegisterVars", "actUnregisterVars"}) {
    Action(QString::fromLatin1(name))->setEnabled(s != nullptr);
  }
  QAction* key = Action(QStringLiteral("actGenerateKey"));
  // Only a service that sends a key and has a basic body can use the key action; its check mirrors
  // FGenrateKeyAutomatically.
  const bool sendKey = s != nullptr && s->GetIsSendKey() && s->FBasicService != nullptr;
  key->setEnabled(sendKey);
  key->setChecked(sendKey && s->FBasicService->FGenrateKeyAutomatically);
}

QWidget* TfrmBasicDiagnosticConfig::BuildParameterPanel() {
  auto* box = new QGroupBox(Lang("Service Parameters"), this);
  auto* form = new QFormLayout(box);
  using C = TBasicConfigController;
  // On editingFinished the trimmed text goes to SetServicePara, then ShowServicePara rewrites
  // every field from the stored values, so refused text is replaced by the stored value.
  auto field = [this, form](const char* AName, const char* ALabel, C::TParaField AField) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(AName));
    form->addRow(Lang(ALabel), edit);
    // A refused value names the field in the status line and the old one comes back.
    connect(edit, &QLineEdit::editingFinished, this, [this, edit, AField] {
      FConfig->SetServicePara(AField, edit->text().trimmed().toStdString());
      ShowServicePara();
    });
  };
  field("edP2Timeout", "P2 Timeout (ms)", C::pfP2Timeout);
  field("edP2Extended", "P2* Timeout (ms)", C::pfP2Extended);
  field("edLinRetry", "LIN Response Retry Times", C::pfLinRetryTimes);
  field("edS3Client", "S3 Client Time (ms)", C::pfS3ClientTime);
  field("edS3Server", "S3 Server Time (ms)", C::pfS3ServerTime);

  FTesterPresentSource = new QComboBox(box);
  FTesterPresentSource->setObjectName(QStringLiteral("cbTesterPresentSource"));
  // The item order gives the index stored in FTesterPresentGetType; the addressing and routing
  // lists map their indexes the same way.
  FTesterPresentSource->addItems({Lang("Default Request"), Lang("From Basic Config"),
                                  Lang("Manual Definition")});
  form->addRow(Lang("Tester Present"), FTesterPresentSource);
  FTesterPresentService = new QComboBox(box);
  FTesterPresentService->setObjectName(QStringLiteral("cbTesterPresentService"));
  form->addRow(Lang("Configured Service"), FTesterPresentService);
  field("edManualTesterPresent", "Manual Request", C::pfManualTesterPresent);
  // The lookup by name works because field() has just made the edit a child of the page.
  Field(QStringLiteral("edManualTesterPresent"))
      ->setToolTip(Lang("Use 0x as prefix if enter hexadecimal data"));
  FTesterPresentAddressing = new QComboBox(box);
  FTesterPresentAddressing->setObjectName(QStringLiteral("cbTesterPresentAddressing"));
  FTesterPresentAddressing->addItems({Lang("Physic"), Lang("Functional")});
  form->addRow(Lang("Addressing"), FTesterPresentAddressing);

  FAutoRouting = new QCheckBox(Lang("Auto Activate Routing After Connectting DUT"), box);
  FAutoRouting->setObjectName(QStringLiteral("chkAutoRouting"));
  form->addRow(FAutoRouting);
  FRoutingType = new QComboBox(box);
  FRoutingType->setObjectName(QStringLiteral("cbRoutingType"));
  FRoutingType->addItems({Lang("Default"), Lang("WWH-OBD"), Lang("ISO/SAE Reserved"),
                          Lang("Central Security"), Lang("Additional OEM-Specific Use")});
  form->addRow(Lang("Activation Type"), FRoutingType);
  field("edActivationTime", "Activation Delay (ms)", C::pfActivationTime);

  auto* seedKey = new QHBoxLayout();
  auto* editor = new QPushButton(Lang("Seed Key Editor..."), box);
  editor->setObjectName(QStringLiteral("btnSeedKeyEditor"));
  auto* tester = new QPushButton(Lang("Seed Key Tester..."), box);
  tester->setObjectName(QStringLiteral("btnSeedKeyTester"));
  seedKey->addWidget(editor);
  seedKey->addWidget(tester);
  form->addRow(seedKey);
  connect(editor, &QPushButton::clicked, this, [this] {
    if (OnSeedKeyEditor) OnSeedKeyEditor();
  });
  connect(tester, &QPushButton::clicked, this, [this] {
    if (OnSeedKeyTester) OnSeedKeyTester();
  });

  // Any change writes all five values back together, then tells the module the tester-present
  // setup changed and, when a host is present, marks the project modified.
  auto changed = [this] {
    TUDSDataManage* data = FModule.DataManager();
    if (data == nullptr) return;
    T_Service_Para& sp = *data->FServicePara;
    sp.FTesterPresentGetType = FTesterPresentSource->currentIndex();
    sp.FTesterPresentFromBasicConfig = FTesterPresentService->currentText().toStdString();
    sp.FTesterPresentAddressType = FTesterPresentAddressing->currentIndex();
    sp.FEnableActivateRouting = FAutoRouting->isChecked();
    sp.FActiveRoutingType = FRoutingType->currentIndex();
    FModule.TesterPresentConfigChangedEvent();
    if (THostServices* h = LomHost()) h->ProjectModified(true);
  };
  for (QComboBox* c : {FTesterPresentSource, FTesterPresentService, FTesterPresentAddressing, FRoutingType}) {
    // activated fires only on a user's choice, not on setCurrentIndex, so ShowServicePara's
    // refills do not write back.
    connect(c, QOverload<int>::of(&QComboBox::activated), this, changed);
  }
  // clicked, likewise, fires only on user action, not on setChecked.
  connect(FAutoRouting, &QCheckBox::clicked, this, changed);
  return box;
}

void TfrmBasicDiagnosticConfig::ShowServicePara() {
  TUDSDataManage* data = FModule.DataManager();
  if (data == nullptr) return;
  const T_Service_Para& sp = *data->FServicePara;
  // On a LIN bus the two timeout fields show the LIN request and response intervals instead of P2
  // and P2*.
  const bool lin = data->FTPPara->FBusType == BUS_LIN;
  auto set = [this](const char* AName, int32_t AValue) {
    Field(QString::fromLatin1(AName))->setText(QString::number(AValue));
  };
  set("edP2Timeout", lin ? sp.FLINReqIntervalMs : sp.FP2Timeout);
  set("edP2Extended", lin ? sp.FLINResIntervalMs : sp.FP2Extended);
  set("edLinRetry", sp.FLINResRetryTimes);
  set("edS3Client", sp.FS3ClientTime);
  set("edS3Server", sp.FS3ServerTime);
  set("edActivationTime", sp.FActivateRoutingTime);
  Field(QStringLiteral("edManualTesterPresent"))->setText(Q(sp.FTesterPresentFromManualConfig));
  // Blocks all signals of the five controls until the function returns.
  const QSignalBlocker b1(FTesterPresentSource), b2(FTesterPresentService),
      b3(FTesterPresentAddressing), b4(FRoutingType), b5(FAutoRouting);
  FTesterPresentSource->setCurrentIndex(sp.FTesterPresentGetType);
  // The list is rebuilt from every service of every type, in tree order.
  FTesterPresentService->clear();
  for (const auto& type : data->AllServices()) {
    for (const auto& s : type->GetSubServiceList()) FTesterPresentService->addItem(Q(s->GetServiceName()));
  }
  // findText gives -1 when the stored name is no longer listed, which leaves the box without a
  // selection.
  FTesterPresentService->setCurrentIndex(FTesterPresentService->findText(Q(sp.FTesterPresentFromBasicConfig)));
  FTesterPresentAddressing->setCurrentIndex(sp.FTesterPresentAddressType);
  FAutoRouting->setChecked(sp.FEnableActivateRouting);
  FRoutingType->setCurrentIndex(sp.FActiveRoutingType);
}

void TfrmBasicDiagnosticConfig::Reload() {
  // The selected service stays selected while it exists (compared by address only).
  const TServiceCom* selected = SelectedService();
  FTree->Reload();
  // If that service no longer exists, IndexOf gives an invalid index and nothing is selected.
  const QModelIndex again = FTree->IndexOf(selected);
  if (again.isValid()) {
    FTreeView->expand(FTree->parent(again));
    FTreeView->setCurrentIndex(again);
  }
  // The form, the actions and the details are refreshed after the tree so they match the restored
  // selection.
  ShowServicePara();
  UpdateActions();
  ShowService();
}

bool TfrmBasicDiagnosticConfig::OpenFormulaEditor(bool ARequest, int ARow,
                                                  const std::function<void(QDialog&)>& ADialog) {
  TServiceCom* s = SelectedService();
  // Without a selected service or a parameter at that row, no dialog opens and false is returned.
  TParameters* p = s != nullptr ? FConfig->Parameter(*s, ARequest, ARow) : nullptr;
  if (p == nullptr) return false;
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("frmFormula"));
  dialog.setWindowTitle(Lang("Formula") + QStringLiteral(": ") + Q(p->FName));
  auto* form = new QFormLayout(&dialog);
  // Fields start with the stored values at up to 12 significant digits.
  auto field = [&](const char* AName, const char* ALabel, double AValue) {
    auto* edit = new QLineEdit(QString::number(AValue, 'g', 12), &dialog);
    edit->setObjectName(QString::fromLatin1(AName));
    form->addRow(Lang(ALabel), edit);
    return edit;
  };
  QLineEdit* factor = field("edFactor", "Factor", p->FFactor);
  QLineEdit* offset = field("edOffset", "Offset", p->FOffSet);
  QLineEdit* denominator = field("edDenominator", "Denominator", p->FDenominator);
  form->addRow(new QLabel(Lang("Physical value = (raw * Factor + Offset) / Denominator"), &dialog));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // OK hands the three trimmed texts to SetFormula and rewrites the denominator field from the
  // parameter afterwards; the dialog closes only when the result is true.
  connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
    const TEditResult r = FConfig->SetFormula(*p, factor->text().trimmed().toStdString(),
                                              offset->text().trimmed().toStdString(),
                                              denominator->text().trimmed().toStdString());
    // A denominator of 0 was reset to 1: the dialog shows it and stays.
    denominator->setText(QString::number(p->FDenominator, 'g', 12));
    if (r) dialog.accept();
  });
  // A caller's ADialog runs instead of exec; either way ShowService runs afterwards and true is
  // returned.
  if (ADialog) {
    ADialog(dialog);
  } else {
    dialog.exec();
  }
  ShowService();
  return true;
}

bool TfrmBasicDiagnosticConfig::OpenValueTableEditor(bool ARequest, int ARow,
                                                     const std::function<void(QDialog&)>& ADialog) {
  TServiceCom* s = SelectedService();
  // Same guard as the formula editor: nothing opens without a parameter at that row.
  TParameters* p = s != nullptr ? FConfig->Parameter(*s, ARequest, ARow) : nullptr;
  if (p == nullptr) return false;
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("frmValueTable"));
  dialog.setWindowTitle(Lang("Value Table") + QStringLiteral(": ") + Q(p->FName));
  auto* layout = new QVBoxLayout(&dialog);
  auto* table = new QTableWidget(0, 3, &dialog);
  table->setObjectName(QStringLiteral("gridValueTable"));
  table->setHorizontalHeaderLabels({Lang("Name"), Lang("Lower"), Lang("Upper")});
  table->horizontalHeader()->setStretchLastSection(true);
  // Existing rows are shown with bounds formatted without decimals.
  if (p->FValueTable) {
    for (const TValueTableRow& r : *p->FValueTable) {
      const int row = table->rowCount();
      table->insertRow(row);
      table->setItem(row, 0, new QTableWidgetItem(Q(r.FName)));
      table->setItem(row, 1, new QTableWidgetItem(QString::number(r.FLower, 'f', 0)));
      table->setItem(row, 2, new QTableWidgetItem(QString::number(r.FUpper, 'f', 0)));
    }
  }
  layout->addWidget(table, 1);
  auto* rows = new QHBoxLayout();
  auto* add = new QPushButton(Lang("Add Row"), &dialog);
  auto* remove = new QPushButton(Lang("Delete Row"), &dialog);
  rows->addWidget(add);
  rows->addWidget(remove);
  rows->addStretch(1);
  layout->addLayout(rows);
  connect(add, &QPushButton::clicked, &dialog, [table] {
    const int row = table->rowCount();
    table->insertRow(row);
    // A new row starts with an empty name and both bounds "0".
    for (int c = 0; c < 3; ++c) table->setItem(row, c, new QTableWidgetItem(c == 0 ? QString() : QStringLiteral("0")));
  });
  connect(remove, &QPushButton::clicked, &dialog, [table] {
    if (table->currentRow() >= 0) table->removeRow(table->currentRow());
  });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
    // Every cell is collected trimmed, a cell with no item as an empty string; the controller
    // checks the values.
    std::vector<std::vector<std::string>> values;
    for (int r = 0; r < table->rowCount(); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < 3; ++c) {
        const QTableWidgetItem* item = table->item(r, c);
        row.push_back(item != nullptr ? item->text().trimmed().toStdString() : std::string());
      }
      values.push_back(std::move(row));
    }
    // A bound that is not an integer keeps the dialog open with its message.
    if (FConfig->SetValueTable(*p, values)) dialog.accept();
  });
  if (ADialog) {
    ADialog(dialog);
  } else {
    dialog.exec();
  }
  // Unlike the formula editor, no ShowService follows.
  return true;
}

// A read-only tree for the console over the same model class: no editing, the variables column
// hidden, a wider name column.
QTreeView* NewConsoleServiceTree(TServiceTreeModel* AModel, QWidget* AParent, const QString& AName) {
  auto* view = new QTreeView(AParent);
  view->setObjectName(AName);
  view->setModel(AModel);
  view->setUniformRowHeights(true);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setColumnHidden(TServiceTreeModel::scVariables, true);
  view->header()->resizeSection(TServiceTreeModel::scName, 240);
  return view;
}
