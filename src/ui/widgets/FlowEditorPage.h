// The flow list page of a plain module ("Automatic Diagnostic"): the tree of
// test groups and cases, the steps of the current case with their results of
// the last run, and the commands of both, over TFlowEditorController.
#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QWidget>
#include <memory>

#include "ui/FlowEditorController.h"
#include "ui/widgets/UiPrompt.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QTableView;
class QToolBar;
class QTreeView;
class TModuleController;

// The test-case tree: Name (editable: renames), Type, SEL (checkable), GUID, REG.
class TTestCaseTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  TTestCaseTreeModel(TFlowEditorController& AEditor, QObject* AParent = nullptr);

  QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& AIndex) const override;
  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;

  TLomTestCase* Node(const QModelIndex& AIndex) const;
  QModelIndex IndexOf(const TLomTestCase* ANode) const;
  void Reset();

 private:
  TFlowEditorController& FEditor;
};

// The steps of the current case: one row per step, the columns of
// TFlowEditorController::TStepColumn; rows move by drag and drop.
class TFlowStepModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr const char* kRowsMime = "application/x-fennick-step-rows";

  TFlowStepModel(TFlowEditorController& AEditor, QObject* AParent = nullptr);

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;
  Qt::DropActions supportedDropActions() const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& AIndexes) const override;
  bool dropMimeData(const QMimeData* AData, Qt::DropAction AAction, int ARow, int AColumn,
                    const QModelIndex& AParent) override;

  void Reset();
  void RowChanged(int ARow);
  // The result columns of every row (a run moved on).
  void ResultsChanged();
  // The message of the last refused edit, for the page to show.
  std::function<void(const std::string&)> OnRefused;

 signals:
  // Rows were reset, or a run began or ended (the view fits its columns).
  void Refreshed();

 private:
  TFlowEditorController& FEditor;
  int FRows = 0;
};

class TfrmDiagnosticFlowList : public QWidget {
  Q_OBJECT
 public:
  TfrmDiagnosticFlowList(TModuleController& AModule, QWidget* AParent = nullptr);
  ~TfrmDiagnosticFlowList() override;

  void SetPrompt(TUiPrompt APrompt) { FPrompt = std::move(APrompt); }

  TFlowEditorController& Editor() { return *FEditor; }
  TTestCaseTreeModel& Tree() { return *FTree; }
  TFlowStepModel& Steps() { return *FSteps; }
  QTreeView* TreeView() const { return FTreeView; }
  QTableView* StepView() const { return FStepView; }
  QAction* Action(const char* AName) const;

  // Runs the case named AName (display name or GUID); false when there is none
  // or it cannot start.
  bool StartCase(const std::string& AName);

 private:
  void BuildTreeSide(QWidget* AParent);
  void BuildStepSide(QWidget* AParent);
  void OnChange(TFlowEditorController::TChange AChange, int32_t ARow);
  void OnTreeSelection();
  void ShowSelectedStep();
  void ApplyStepDetails();
  void ShowRefusal(const TEditResult& AResult);
  void UpdateState();
  std::vector<TLomTestCase*> SelectedNodes() const;
  int32_t SelectedRow() const;

  std::unique_ptr<TFlowEditorController> FEditor;
  TModuleController& FModule;
  TUiPrompt FPrompt;
  TTestCaseTreeModel* FTree = nullptr;
  TFlowStepModel* FSteps = nullptr;
  QTreeView* FTreeView = nullptr;
  QTableView* FStepView = nullptr;
  QToolBar* FTreeBar = nullptr;
  QToolBar* FStepBar = nullptr;
  QLabel* FCaseTitle = nullptr;
  QLabel* FRunTime = nullptr;
  QCheckBox* FCyclic = nullptr;
  QLineEdit* FCyclicCount = nullptr;
  QLineEdit* FRetry = nullptr;
  QCheckBox* FContinue = nullptr;
  QLineEdit* FPeriod = nullptr;
  QCheckBox* FLinOwn = nullptr;
  QLineEdit* FLinValues = nullptr;  // "request ms, response ms, retries"
};
