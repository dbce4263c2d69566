// The basic diagnostic configuration page of a plain module ("Basic Diagnostic
// Config"): the service tree by type with its commands, and the service-parameter
// panel (timing, tester present, routing activation, seed-and-key windows), over
// TBasicConfigController.
#pragma once

#include <vector>

#include <QAbstractItemModel>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/BasicConfigController.h"
#include "ui/widgets/UiPrompt.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QTableView;
class QTreeView;
class TPropertyModel;
class TModuleController;
class T_UDS_Basic_Class;
class TServiceCom;

// Service types as top-level rows, their configured services as children. A
// service's name is edited in place (renaming through the controller).
class TServiceTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum TColumn { scName = 0, scRequest, scVariables, scCount };
  TServiceTreeModel(TModuleController& AModule, TBasicConfigController& AConfig,
                    QObject* AParent = nullptr);

  QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& AChild) const override;
  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  bool setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole = Qt::EditRole) override;

  // The type of a row (a type row or a service's type), null for none.
  T_UDS_Basic_Class* TypeOf(const QModelIndex& AIndex) const;
  // The service of a service row, null for a type row.
  TServiceCom* ServiceOf(const QModelIndex& AIndex) const;
  QModelIndex IndexOf(const TServiceCom* AService) const;
  // After a command changed the services.
  void Reload();

 private:
  const std::vector<std::unique_ptr<T_UDS_Basic_Class>>& Types() const;
  TModuleController& FModule;
  TBasicConfigController& FConfig;
};

// The read-only tree view of a console over AModel: services run from it,
// their variables column hidden.
QTreeView* NewConsoleServiceTree(TServiceTreeModel* AModel, QWidget* AParent, const QString& AName);

class TfrmBasicDiagnosticConfig : public QWidget {
  Q_OBJECT
 public:
  TfrmBasicDiagnosticConfig(TModuleController& AModule, QWidget* AParent = nullptr);
  ~TfrmBasicDiagnosticConfig() override;

  // Shows the configuration again (after a load).
  void Reload();
  void SetPrompt(const TUiPrompt& APrompt) { FPrompt = APrompt; }
  // The combined download's data file: asks for a converted data file and loads it.
  void LoadDataFile();
  // Asks for the signature (ASignature) or CRC file of the download and loads it.
  void LoadFigureFile(bool ASignature);
  // The formula and value-table editors of the request (ARequest) or response
  // parameter in row ARow of the selected service (modal; ADialog answers them in
  // tests). False when there is no such parameter.
  bool OpenFormulaEditor(bool ARequest, int ARow, const std::function<void(QDialog&)>& ADialog = {});
  bool OpenValueTableEditor(bool ARequest, int ARow,
                            const std::function<void(QDialog&)>& ADialog = {});

  // The selected service's parameters.
  TPropertyModel& IdentifierModel() { return *FIdModel; }
  TPropertyModel& RequestModel() { return *FReqModel; }
  TPropertyModel& ResponseModel() { return *FResModel; }
  QListWidget* BlockList() const { return FBlocks; }
  QGroupBox* DataFileBox() const { return FDataFileBox; }
  // Opens the seed-and-key windows (ADialog answers them in tests).
  std::function<void()> OnSeedKeyEditor;
  std::function<void()> OnSeedKeyTester;

  TServiceTreeModel& Tree() { return *FTree; }
  QTreeView* TreeView() const { return FTreeView; }
  TBasicConfigController& Config() { return *FConfig; }
  // The tree command with that object name ("actAddService", ...).
  QAction* Action(const QString& AObjectName) const;
  // The panel field with that object name ("edP2Timeout", ...).
  QLineEdit* Field(const QString& AObjectName) const;

 private:
  void BuildActions();
  QWidget* BuildParameterPanel();
  void UpdateActions();
  void ShowServicePara();
  QWidget* BuildServicePanel();
  // Shows the selected service (its parameters, and the data file of a combined one).
  void ShowService();
  TServiceCom* SelectedService() const;

  TModuleController& FModule;
  std::unique_ptr<TBasicConfigController> FConfig;
  TServiceTreeModel* FTree = nullptr;
  QTreeView* FTreeView = nullptr;
  QComboBox* FTesterPresentSource = nullptr;
  QComboBox* FTesterPresentService = nullptr;
  QComboBox* FTesterPresentAddressing = nullptr;
  QCheckBox* FAutoRouting = nullptr;
  QComboBox* FRoutingType = nullptr;
  QLabel* FServiceTitle = nullptr;
  TPropertyModel* FIdModel = nullptr;
  TPropertyModel* FReqModel = nullptr;
  TPropertyModel* FResModel = nullptr;
  QTableView* FReqView = nullptr;
  QTableView* FResView = nullptr;
  QGroupBox* FDataFileBox = nullptr;
  QLineEdit* FDataFile = nullptr;
  QLineEdit* FSigFile = nullptr;
  // The parameter grids with their captions and editor buttons.
  std::vector<QWidget*> FParameterWidgets;
  QLineEdit* FCrcFile = nullptr;
  QListWidget* FBlocks = nullptr;
  TUiPrompt FPrompt;
};
