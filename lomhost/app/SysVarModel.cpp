/*
 * Presents the system variables as a two-level tree: one row per category, each with its variables
 * as children, across seven columns. Collect builds a snapshot from the manager, filtered by the
 * chosen category, with categories and names sorted. index, parent and rowCount encode the tree in
 * the internal id. Refresh only signals changed values when the set of variables is the same, and
 * resets the model otherwise. Edits of the value column are written through the manager and
 * reported by signals.
 */
#include "lomhost/app/SysVarModel.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "host/SystemVar.h"
#include "lomhost/services/SystemVarManager.h"

namespace lomhost {

namespace {
// Category rows have internal id 0, variables their category's row + 1.
constexpr quintptr kCategoryId = 0;
}  // namespace

SysVarModel::SysVarModel(SystemVarManager& AManager, QObject* AParent)
    : QAbstractItemModel(AParent), manager_(AManager) {
  // The snapshot is taken once here; later changes in the manager appear only after Refresh or
  // SetCategory.
  cats_ = Collect();
}

void SysVarModel::SetCategory(const std::string& ACategory) {
  beginResetModel();
  category_ = ACategory;
  cats_ = Collect();
  endResetModel();
}

std::vector<SysVarModel::Category> SysVarModel::Collect() const {
  std::map<std::string, std::vector<std::shared_ptr<TSystemVar>>> byCat;
  for (auto& v : manager_.Vars()) {
    // An empty category name means no filter.
    if (!category_.empty() && v->Category() != category_) continue;
    byCat[v->Category()].push_back(v);
  }
  std::vector<Category> out;
  // The map yields categories in name order, so row numbers are stable between two equal
  // snapshots.
  for (auto& [name, vars] : byCat) {
    std::sort(vars.begin(), vars.end(),
              [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
    out.push_back({name, std::move(vars)});
  }
  return out;
}

void SysVarModel::Refresh() {
  std::vector<Category> now = Collect();
  bool same = now.size() == cats_.size();
  for (size_t i = 0; same && i < now.size(); ++i) {
    // Variables compare by pointer, so the same variables in the same order count as unchanged
    // even when their values differ.
    same = now[i].name == cats_[i].name && now[i].vars == cats_[i].vars;
  }
  if (!same) {
    beginResetModel();
    cats_ = std::move(now);
    endResetModel();
    return;
  }
  for (size_t c = 0; c < cats_.size(); ++c) {
    if (cats_[c].vars.empty()) continue;
    const QModelIndex parentIndex = index(static_cast<int>(c), 0);
    // Covers the Value to Comment columns of every variable. The names stay as they are, since
    // they were just compared.
    emit dataChanged(index(0, ColValue, parentIndex),
                     index(static_cast<int>(cats_[c].vars.size()) - 1, ColComment, parentIndex));
  }
}

std::shared_ptr<TSystemVar> SysVarModel::VarAt(const QModelIndex& AIndex) const {
  if (!AIndex.isValid() || AIndex.internalId() == kCategoryId) return nullptr;
  // Example: a variable whose internal id is 3 belongs to the category in row 2.
  const size_t c = AIndex.internalId() - 1;
  if (c >= cats_.size() || static_cast<size_t>(AIndex.row()) >= cats_[c].vars.size()) return nullptr;
  return cats_[c].vars[static_cast<size_t>(AIndex.row())];
}

QModelIndex SysVarModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
  if (ARow < 0 || AColumn < 0 || AColumn >= ColCount) return {};
  if (!AParent.isValid()) {
    if (static_cast<size_t>(ARow) >= cats_.size()) return {};
    return createIndex(ARow, AColumn, kCategoryId);
  }
  // Only column 0 of a category row has children. This matches parent, which always returns column
  // 0.
  if (AParent.internalId() != kCategoryId || AParent.column() != 0) return {};
  const size_t c = static_cast<size_t>(AParent.row());
  if (c >= cats_.size() || static_cast<size_t>(ARow) >= cats_[c].vars.size()) return {};
  return createIndex(ARow, AColumn, static_cast<quintptr>(c + 1));
}

QModelIndex SysVarModel::parent(const QModelIndex& AIndex) const {
  if (!AIndex.isValid() || AIndex.internalId() == kCategoryId) return {};
  // The parent's row is the internal id minus one, the inverse of the encoding in index.
  return createIndex(static_cast<int>(AIndex.internalId() - 1), 0, kCategoryId);
}

int SysVarModel::rowCount(const QModelIndex& AParent) const {
  if (!AParent.isValid()) return static_cast<int>(cats_.size());
  if (AParent.internalId() != kCategoryId || AParent.column() != 0) return 0;
  const size_t c = static_cast<size_t>(AParent.row());
  return c < cats_.size() ? static_cast<int>(cats_[c].vars.size()) : 0;
}

int SysVarModel::columnCount(const QModelIndex&) const {
  return ColCount;
}

QVariant SysVarModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!checkIndex(AIndex, CheckIndexOption::IndexIsValid)) return {};
  if (ARole != Qt::DisplayRole && ARole != Qt::EditRole && ARole != Qt::ToolTipRole) return {};
  if (AIndex.internalId() == kCategoryId) {
    if (AIndex.column() != ColName) return {};
    const auto& cat = cats_[static_cast<size_t>(AIndex.row())];
    return QString::fromStdString(cat.name);
  }
  const std::shared_ptr<TSystemVar> v = VarAt(AIndex);
  if (!v) return {};
  switch (AIndex.column()) {
    case ColName: return QString::fromStdString(v->Name());
    case ColValue: return QString::fromStdString(v->ValueText());
    case ColType: return QString::fromStdString(SystemVarTypeName(v->Type()));
    case ColLimits: {
      // Unless min is below max (equal limits, or a NaN) there is no range to show.
      if (!(v->MinValue() < v->MaxValue())) return QStringLiteral("-");
      char buf[64];
      // For min 0 and max 100 this gives "[0, 100]".
      std::snprintf(buf, sizeof(buf), "[%g, %g]", v->MinValue(), v->MaxValue());
      return QString::fromLatin1(buf);
    }
    case ColAccess: return v->IsReadOnly() ? QStringLiteral("read") : QStringLiteral("read/write");
    case ColOwner: return QString::fromStdString(v->Owner());
    case ColComment: return QString::fromStdString(v->Comment());
    default: return {};
  }
}

bool SysVarModel::setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) {
  if (ARole != Qt::EditRole || AIndex.column() != ColValue) return false;
  const std::shared_ptr<TSystemVar> v = VarAt(AIndex);
  if (!v) return false;
  std::string error;
  const std::string name = v->CompleteName();
  // The manager receives the complete name and the text as typed, and either takes it or refuses
  // it with a reason.
  if (!manager_.WriteText(name, AValue.toString().toStdString(), &error)) {
    emit writeRefused(QString::fromStdString(name), QString::fromStdString(error));
    return false;
  }
  emit dataChanged(AIndex, AIndex);
  // Reports the value text read back from the variable after the write, not the text that was
  // entered.
  emit written(QString::fromStdString(name), QString::fromStdString(v->ValueText()));
  return true;
}

Qt::ItemFlags SysVarModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (AIndex.internalId() == kCategoryId) return f;
  f |= Qt::ItemNeverHasChildren;
  if (AIndex.column() == ColValue) {
    const std::shared_ptr<TSystemVar> v = VarAt(AIndex);
    // Only the value cell of a writable variable is editable; category rows are never editable.
    if (v && !v->IsReadOnly()) f |= Qt::ItemIsEditable;
  }
  return f;
}

QVariant SysVarModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
  // Indexed by column number; the check below keeps the index in range.
  static const char* const kNames[ColCount] = {"Name",   "Value", "Type",   "Limits",
                                               "Access", "Owner", "Comment"};
  if (ASection < 0 || ASection >= ColCount) return {};
  return QString::fromLatin1(kNames[ASection]);
}

}  // namespace lomhost
