// The diagnostic console page of a database module ("Diagnostic Console"): the
// module's services (those of the applied database variant), the selected service's
// request and response parameters as a Name / Value / Unit tree whose request values
// are edited in place, and Execute, over TDBServiceConsoleController.
#pragma once

#include <QAbstractItemModel>
#include <QWidget>
#include <memory>

#include "ui/DBConsoleController.h"

class QLabel;
class QTreeView;
class TBasicConfigController;
class TModuleController;
class TServiceCom;
class TServiceTreeModel;

// The controller's rows as a tree: the "Request" and "Response" headings at the top,
// parameters and the members of structures below them.
class TDBConsoleTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum TColumn { dcName = 0, dcValue, dcUnit, dcCount };
  using TNode = TDBServiceConsoleController::TNode;
  explicit TDBConsoleTreeModel(TDBServiceConsoleController& AConsole, QObject* AParent = nullptr);

  QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& AChild) const override;
  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  // A request value through the controller's checks; a refused value is not taken.
  bool setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole = Qt::EditRole) override;

  const TNode& NodeOf(const QModelIndex& AIndex) const;

 private:
  TDBServiceConsoleController& FConsole;
};

class TfrmDBDiagnosticConsole : public QWidget {
  Q_OBJECT
 public:
  TfrmDBDiagnosticConsole(TModuleController& AModule, QWidget* AParent = nullptr);
  ~TfrmDBDiagnosticConsole() override;

  // Runs the service of the selected tree row.
  bool ExecuteSelectedCommand();
  // Shows the module's services again (after a variant was applied).
  void Reload();

  TDBServiceConsoleController& Console() { return *FConsole; }
  TDBConsoleTreeModel& Values() { return *FValues; }
  QTreeView* TreeView() const { return FTreeView; }
  QTreeView* ValuesView() const { return FValuesView; }
  TServiceTreeModel& Tree() { return *FTree; }

 private:
  void ShowSelected();

  std::unique_ptr<TBasicConfigController> FConfig;
  std::unique_ptr<TDBServiceConsoleController> FConsole;
  TServiceTreeModel* FTree = nullptr;
  QTreeView* FTreeView = nullptr;
  TDBConsoleTreeModel* FValues = nullptr;
  QTreeView* FValuesView = nullptr;
  QLabel* FTitle = nullptr;
};
