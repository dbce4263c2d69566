/*
 * Builds the host's own windows. They are a log table over LogModel with a level filter, copy and
 * clear, and a system variable tree over SysVarModel that refreshes every 200 ms unless an editor
 * is open. TLomForm wrappers for the log, the system variables and module frames are handed out by
 * the Make functions. Each wrapper holds its widget through a QPointer, deletes it in its
 * destructor and checks it before use, so a widget destroyed elsewhere is skipped. LoadIni reads
 * settings with range-checked defaults, and SaveIni writes them back.
 */
#include "lomhost/app/HostForms.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "host/IniFile.h"
#include "lomhost/app/LogModel.h"
#include "lomhost/app/Palette.h"
#include "lomhost/app/SysVarModel.h"

namespace lomhost {

namespace {
// A tree that tells whether an editor is open, so that a refresh does not
// reset the model under the user's typing.
class VarTree final : public QTreeView {
 public:
  using QTreeView::QTreeView;
  // EditingState holds while an item editor is open.
  bool IsEditing() const { return state() == EditingState; }
};
}  // namespace

LogWindow::LogWindow(LogModel& AModel, QWidget* AParent) : QWidget(AParent), model_(AModel) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* tools = new QHBoxLayout();
  tools->addWidget(new QLabel(QStringLiteral("Show:"), this));
  level_ = new QComboBox(this);
  level_->setObjectName(QStringLiteral("logLevel"));
  // Item data is the model's level 1..5, at combo index level-1. This assumes DisplayLevel() is
  // already within 1..5.
  level_->addItem(QStringLiteral("Errors"), 1);
  level_->addItem(QStringLiteral("Errors and warnings"), 2);
  level_->addItem(QStringLiteral("Up to success"), 3);
  level_->addItem(QStringLiteral("Up to notices"), 4);
  level_->addItem(QStringLiteral("Everything"), 5);
  level_->setCurrentIndex(model_.DisplayLevel() - 1);
  tools->addWidget(level_);
  tools->addStretch(1);
  auto* copy = new QPushButton(QStringLiteral("Copy"), this);
  auto* clear = new QPushButton(QStringLiteral("Clear"), this);
  tools->addWidget(copy);
  tools->addWidget(clear);
  layout->addLayout(tools);

  view_ = new QTableView(this);
  view_->setModel(&model_);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view_->verticalHeader()->hide();
  view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Rows are fixed at the font height plus 4 pixels, with no per-row sizing.
  view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 4);
  view_->horizontalHeader()->setStretchLastSection(true);
  // Column widths are measured from sample text in the fixed-pitch font.
  view_->setColumnWidth(LogModel::ColTime, view_->fontMetrics().horizontalAdvance("00:00:00.000 "));
  view_->setColumnWidth(LogModel::ColLevel, view_->fontMetrics().horizontalAdvance("Warning  "));
  view_->setWordWrap(false);
  layout->addWidget(view_);

  // Also fires when SetDisplayLevel changes the index, so the model follows both the user and the
  // settings.
  connect(level_, &QComboBox::currentIndexChanged, this,
          [this](int i) { model_.SetDisplayLevel(level_->itemData(i).toInt()); });
  connect(copy, &QPushButton::clicked, this, &LogWindow::CopyLines);
  connect(clear, &QPushButton::clicked, this, [this] { model_.Clear(); });
  // Follow the newest line unless the user scrolled up.
  connect(&model_, &QAbstractItemModel::rowsInserted, this, [this] {
    QScrollBar* bar = view_->verticalScrollBar();
    // Within two scroll steps of the bottom counts as following. A user further up keeps their
    // place.
    if (bar == nullptr || bar->value() >= bar->maximum() - 2) view_->scrollToBottom();
  });
}

void LogWindow::SetDisplayLevel(int ALevel) {
  // Clamped first, so 0 selects "Errors" and 9 selects "Everything".
  level_->setCurrentIndex(std::clamp(ALevel, 1, 5) - 1);
}

int LogWindow::DisplayLevel() const {
  return model_.DisplayLevel();
}

void LogWindow::CopyLines() {
  QList<int> rows;
  for (const QModelIndex& i : view_->selectionModel()->selectedRows()) rows << i.row();
  // Sorted so that lines are copied in display order whatever the selection order was. With no
  // selection, every row is copied.
  std::sort(rows.begin(), rows.end());
  if (rows.isEmpty()) {
    for (int r = 0; r < model_.rowCount(); ++r) rows << r;
  }
  QApplication::clipboard()->setText(model_.RowsText(rows));
}

SysVarWindow::SysVarWindow(SystemVarManager& AManager, const std::string& ACategory,
                           QWidget* AParent)
    : QWidget(AParent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  model_ = new SysVarModel(AManager, this);
  model_->SetCategory(ACategory);
  auto* tree = new VarTree(this);
  view_ = tree;
  view_->setModel(model_);
  view_->setUniformRowHeights(true);
  view_->setAlternatingRowColors(true);
  view_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                         QAbstractItemView::SelectedClicked);
  view_->expandAll();
  view_->header()->resizeSection(SysVarModel::ColName, 200);
  view_->header()->resizeSection(SysVarModel::ColValue, 140);
  layout->addWidget(view_);
  message_ = new LevelLabel(this);
  message_->setWordWrap(true);
  layout->addWidget(message_);

  // A refused write is shown at level 1 and a successful one at level 0.
  connect(model_, &SysVarModel::writeRefused, this,
          [this](const QString& AName, const QString& AReason) {
            message_->SetLevel(1);
            message_->setText(AName + QStringLiteral(": ") + AReason);
          });
  connect(model_, &SysVarModel::written, this, [this](const QString& AName, const QString& AValue) {
    message_->SetLevel(0);
    message_->setText(AName + QStringLiteral(" = ") + AValue);
  });
  // A model reset collapses the tree, so it is expanded again.
  connect(model_, &QAbstractItemModel::modelReset, view_, &QTreeView::expandAll);
  refresh_ = new QTimer(this);
  refresh_->setInterval(200);
  // Refreshing is skipped while an editor is open, so the model is not reset under the user's
  // typing.
  connect(refresh_, &QTimer::timeout, model_, [this, tree] {
    if (!tree->IsEditing()) model_->Refresh();
  });
  refresh_->start();
}

QString SysVarWindow::LastMessage() const {
  return message_->text();
}

namespace {

class LogForm final : public TLomForm {
 public:
  explicit LogForm(LogModel& AModel) : window_(new LogWindow(AModel)) {}
  ~LogForm() override { delete window_.data(); }
  QWidget* Widget() override { return window_; }
  void LoadIni(TCustomIniFile& AIni, const std::string& ASection) override {
    // Defaults to 5 ("Everything"); values outside 1..5 keep the default.
    if (window_) window_->SetDisplayLevel(AIni.ReadIntegerInRange(ASection, "DisplayLevel", 5, 1, 5));
  }
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) override {
    if (window_) AIni.WriteInteger(ASection, "DisplayLevel", window_->DisplayLevel());
  }

 private:
  QPointer<LogWindow> window_;
};

class SysVarForm final : public TLomForm {
 public:
  explicit SysVarForm(SystemVarManager& AManager) : window_(new SysVarWindow(AManager, {})) {}
  ~SysVarForm() override { delete window_.data(); }
  QWidget* Widget() override { return window_; }
  void LoadIni(TCustomIniFile& AIni, const std::string& ASection) override {
    if (!window_) return;
    // Defaults to 200 pixels; values outside 40..2000 keep the default.
    const int width = AIni.ReadIntegerInRange(ASection, "NameWidth", 200, 40, 2000);
    window_->View()->header()->resizeSection(SysVarModel::ColName, width);
  }
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) override {
    if (window_) {
      AIni.WriteInteger(ASection, "NameWidth",
                        window_->View()->header()->sectionSize(SysVarModel::ColName));
    }
  }

 private:
  QPointer<SysVarWindow> window_;
};

class ModuleFrameForm final : public TLomForm {
 public:
  ModuleFrameForm(SystemVarManager& AManager, const std::string& AClassName,
                  const std::string& ACaption, int AInstance) {
    const bool database = AClassName == "TfrmDiagnosticsDB";
    // Database frames are offset by 100. For example, instance 2 of TfrmDiagnosticsDB gets module
    // 102 and shows category "Diagnostic102".
    const int module = (database ? 100 : 0) + AInstance;
    widget_ = new QWidget();
    auto* layout = new QVBoxLayout(widget_);
    auto* title = new QLabel(QString::fromStdString(ACaption), widget_);
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    title->setFont(f);
    layout->addWidget(title);
    auto* info = new QLabel(QStringLiteral("Class %1, instance %2, module index %3")
                                .arg(QString::fromStdString(AClassName))
                                .arg(AInstance)
                                .arg(module),
                            widget_);
    layout->addWidget(info);
    state_ = new LevelLabel(widget_);
    state_->setObjectName(QStringLiteral("connectionState"));
    layout->addWidget(state_);
    auto* varsTitle = new QLabel(widget_);
    layout->addWidget(varsTitle);
    vars_ = new SysVarWindow(AManager, "Diagnostic" + std::to_string(module), widget_);
    layout->addWidget(vars_, 1);
    // Says when the module has published nothing yet, rather than showing a bare tree.
    auto count = [varsTitle, module, this] {
      const bool none = vars_->Model().rowCount() == 0;
      varsTitle->setText(QStringLiteral("System variables of category Diagnostic%1%2")
                             .arg(module)
                             .arg(none ? QStringLiteral(": none published yet") : QStringLiteral(":")));
    };
    QObject::connect(&vars_->Model(), &QAbstractItemModel::modelReset, varsTitle, count);
    count();
    // Frames start out showing the disconnected state at level 0.
    OnApplicationConnected(false);
  }
  ~ModuleFrameForm() override { delete widget_.data(); }
  QWidget* Widget() override { return widget_; }
  void OnApplicationConnected(bool AConnected) override {
    if (!state_) return;
    state_->setText(AConnected ? QStringLiteral("Application connected")
                               : QStringLiteral("Application disconnected"));
    state_->SetLevel(AConnected ? 3 : 0);
  }

 private:
  QPointer<QWidget> widget_;
  QPointer<LevelLabel> state_;
  // A child of widget_, deleted with it.
  SysVarWindow* vars_ = nullptr;
};

}  // namespace

std::unique_ptr<TLomForm> MakeLogForm(LogModel& AModel) {
  return std::make_unique<LogForm>(AModel);
}

std::unique_ptr<TLomForm> MakeSysVarForm(SystemVarManager& AManager) {
  return std::make_unique<SysVarForm>(AManager);
}

std::unique_ptr<TLomForm> MakeModuleFrameForm(SystemVarManager& AManager,
                                              const std::string& AClassName,
                                              const std::string& ACaption, int AInstance) {
  return std::make_unique<ModuleFrameForm>(AManager, AClassName, ACaption, AInstance);
}

}  // namespace lomhost
