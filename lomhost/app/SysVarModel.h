// The host's system variables as a tree: categories at the top, their variables
// below with value, type, limits, access, owner and comment. Refresh (a timer in
// the window) reads the manager again: new or removed variables reset the
// model, changed values only repaint their cells. The value column is editable
// for writable variables; the text goes through the manager's parsing and limit
// checks, and a refusal is reported with its reason.
#pragma once

#include <QAbstractItemModel>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class TSystemVar;

namespace lomhost {

class SystemVarManager;

class SysVarModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Column { ColName, ColValue, ColType, ColLimits, ColAccess, ColOwner, ColComment, ColCount };

  explicit SysVarModel(SystemVarManager& AManager, QObject* AParent = nullptr);

  // Only this category (empty: all).
  void SetCategory(const std::string& ACategory);
  void Refresh();
  // The variable of an index (null for a category row).
  std::shared_ptr<TSystemVar> VarAt(const QModelIndex& AIndex) const;

  QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& AIndex) const override;
  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  bool setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;

 signals:
  // A write was refused: the variable's complete name and the reason.
  void writeRefused(const QString& AName, const QString& AReason);
  void written(const QString& AName, const QString& AValue);

 private:
  struct Category {
    std::string name;
    std::vector<std::shared_ptr<TSystemVar>> vars;
  };
  std::vector<Category> Collect() const;

  SystemVarManager& manager_;
  std::string category_;
  std::vector<Category> cats_;
};

}  // namespace lomhost
