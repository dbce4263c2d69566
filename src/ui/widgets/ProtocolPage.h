// The protocol page of a diagnostic window ("Protocol (ISO TP)"): the transport grid
// and the service grid over TTPProtocolController and TServiceProtocolController,
// and, for a database module, the database bar (file, conversion in the background,
// variant choice) over TDatabaseController.
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/ProtocolController.h"
#include "ui/widgets/UiPrompt.h"

class QComboBox;
class QDialog;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class TModuleController;

// A name / value / comment grid whose values are edited in place; a refused value
// stays as it was (the controller has said why in the module's log).
class TPropertyModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum TColumn { pcName = 0, pcValue, pcComment, pcCount };
  // The row's editor and choices, for the delegate.
  static constexpr int kEditorRole = Qt::UserRole + 1;
  static constexpr int kChoicesRole = Qt::UserRole + 2;

  TPropertyModel(std::function<std::vector<TPropertyRow>()> ARows,
                 std::function<TEditResult(const std::string&, const std::string&)> AEdit,
                 QObject* AParent = nullptr);

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  bool setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole = Qt::EditRole) override;

  // Takes the rows again: a reset when the set of rows changed (another bus), else
  // the changed values only.
  void Reload();
  // The row with that name, -1 when none.
  int RowOf(const std::string& AName) const;
  const TEditResult& LastEdit() const { return FLastEdit; }

 private:
  std::function<std::vector<TPropertyRow>()> FRowsOf;
  std::function<TEditResult(const std::string&, const std::string&)> FEdit;
  std::vector<TPropertyRow> FRows;
  TEditResult FLastEdit;
};

// Line edit for text rows, combo box for choices and switches.
class TPropertyDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* AParent, const QStyleOptionViewItem& AOption,
                        const QModelIndex& AIndex) const override;
  void setEditorData(QWidget* AEditor, const QModelIndex& AIndex) const override;
  void setModelData(QWidget* AEditor, QAbstractItemModel* AModel,
                    const QModelIndex& AIndex) const override;
};

// A grid view for a TPropertyModel: values edited in place with TPropertyDelegate.
QTableView* MakePropertyGrid(QAbstractItemModel* AModel, QWidget* AParent);

class TfrmDiagnosticProtocol : public QWidget {
  Q_OBJECT
 public:
  TfrmDiagnosticProtocol(TModuleController& AModule, QWidget* AParent = nullptr);
  ~TfrmDiagnosticProtocol() override;

  void SetPrompt(const TUiPrompt& APrompt) { FPrompt = APrompt; }
  // Shows the configuration again (after a load, a variable or a variant).
  void Reload();
  // The database bar's button: asks for a file and loads it in the background.
  void OpenDatabase();
  // The seed-and-key windows of the module (modal; tests answer them through
  // ADialog before it runs). The editor's OK writes the module's user library
  // settings; the tester uses the module's valid library.
  void OpenSeedKeyEditor(const std::function<void(QDialog&)>& ADialog = {});
  void OpenSeedKeyTester(const std::function<void(QDialog&)>& ADialog = {});
  // Applies variant AIndex of the loaded database to the module (the variant box's
  // choice); on success the page shows it and variantApplied is emitted.
  bool SelectVariant(int AIndex);

  TPropertyModel& TransportModel() { return *FTransportModel; }
  TPropertyModel& ServiceModel() { return *FServiceModel; }
  TTPProtocolController& Transport() { return *FTransport; }
  TDatabaseController* Database() { return FDatabase.get(); }
  QComboBox* VariantBox() const { return FVariants; }
  QProgressBar* BusyBar() const { return FBusy; }
  QTableView* TransportView() const { return FTransportView; }

 signals:
  // The module's services are now those of another variant.
  void variantApplied();

 private:
  void FillVariants();

  TModuleController& FModule;
  std::unique_ptr<TTPProtocolController> FTransport;
  std::unique_ptr<TServiceProtocolController> FService;
  std::unique_ptr<TDatabaseController> FDatabase;
  TPropertyModel* FTransportModel = nullptr;
  TPropertyModel* FServiceModel = nullptr;
  QTableView* FTransportView = nullptr;
  QLineEdit* FDatabaseFile = nullptr;
  QPushButton* FOpenDatabase = nullptr;
  QComboBox* FVariants = nullptr;
  QProgressBar* FBusy = nullptr;
  TUiPrompt FPrompt;
};
