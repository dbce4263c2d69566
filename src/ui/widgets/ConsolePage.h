// The diagnostic console page of a plain module ("Diagnostic Console"): the
// service tree, the selected service's parameter grid with the real response and
// its check, and the raw request box, over TConsoleController.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <memory>

#include "ui/ConsoleController.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTreeView;
class TBasicConfigController;
class TModuleController;
class TServiceCom;
class TServiceTreeModel;

// The six columns of the selected service's parameters, under a "Request PDU"
// and a "Response PDU" heading row.
class TConsoleGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum TColumn { ccName = 0, ccValueType, ccExpected, ccReal, ccCheck, ccSync, ccCount };
  TConsoleGridModel(TConsoleController& AConsole, QObject* AParent = nullptr);

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;
  // Shows AService (null: nothing) with the last check of its answer.
  void Show(const TServiceCom* AService);
  const std::vector<TConsoleController::TRow>& Rows() const { return FRows; }

 private:
  TConsoleController& FConsole;
  std::vector<TConsoleController::TRow> FRows;
};

class TfrmDiagnosticConsole : public QWidget {
  Q_OBJECT
 public:
  TfrmDiagnosticConsole(TModuleController& AModule, QWidget* AParent = nullptr);
  ~TfrmDiagnosticConsole() override;

  // Runs the service of the selected tree row (a service or a combined download).
  bool ExecuteSelectedCommand();
  // Sends the text of the request box.
  bool ExecuteRequest();
  // Enter in the request box.
  void NormaliseRequest();
  void Reload();

  TConsoleController& Console() { return *FConsole; }
  TConsoleGridModel& Grid() { return *FGrid; }
  QTreeView* TreeView() const { return FTreeView; }
  TServiceTreeModel& Tree() { return *FTree; }

 private:
  TServiceCom* SelectedService() const;
  void ShowSelected();

  TModuleController& FModule;
  std::unique_ptr<TBasicConfigController> FConfig;
  std::unique_ptr<TConsoleController> FConsole;
  TServiceTreeModel* FTree = nullptr;
  QTreeView* FTreeView = nullptr;
  TConsoleGridModel* FGrid = nullptr;
  QTableView* FGridView = nullptr;
  QLabel* FTitle = nullptr;
  QLabel* FCommand = nullptr;
  QLineEdit* FRequest = nullptr;
  QCheckBox* FFunctional = nullptr;
};
