/*
 * Adapts the message log and the ISO 15765 trace log to Qt item models: the message log as a flat
 * two-column table, the trace as a tree whose first-piece rows carry their decoded parameters as
 * child rows. Neither model stores rows; each answers rowCount and data straight from its log. The
 * log announces its changes through the TDisplaySink calls, which come in Begin/End pairs around
 * the log's own change. Both models read once, at construction, whether the palette is dark, and
 * pick level colours from that.
 */
#include "ui/widgets/TraceModels.h"

#include <QApplication>
#include <QColor>
#include <QFontDatabase>
#include <QPalette>

#include "host/HostServices.h"

namespace {
QString Lang(const char* AText) { return QString::fromStdString(vLang.GetLang(AText)); }
// The palette counts as dark when its Base colour, the background of item views, has a lightness
// below 128 of 255.
bool DarkPalette() {
  return QApplication::palette().color(QPalette::Base).lightness() < 128;
}
}  // namespace

// Levels 1 to 4 get fixed colours, a lighter shade on a dark palette; any other level, 5 included,
// gets the palette's text colour.
QColor TraceLevelColor(int32_t ALevel, bool ADarkPalette) {
  switch (ALevel) {
    case 1: return ADarkPalette ? QColor(0xff, 0x6b, 0x6b) : QColor(0xc6, 0x28, 0x28);
    case 2: return ADarkPalette ? QColor(0x64, 0xb5, 0xf6) : QColor(0x15, 0x65, 0xc0);
    case 3: return ADarkPalette ? QColor(0x81, 0xc7, 0x84) : QColor(0x2e, 0x7d, 0x32);
    case 4: return ADarkPalette ? QColor(0xff, 0xd5, 0x4f) : QColor(0x9a, 0x74, 0x00);
    default: return QApplication::palette().color(QPalette::Text);
  }
}

// ---------------------------------------------------------------------------

TMessageLogModel::TMessageLogModel(TUDSSystemMessageLog& ALog, QObject* AParent)
    : QAbstractTableModel(AParent), FLog(ALog), FDark(DarkPalette()) {}

int TMessageLogModel::rowCount(const QModelIndex& AParent) const {
  // Only the invisible root has rows; message lines have no children, so a valid parent gets 0.
  return AParent.isValid() ? 0 : static_cast<int>(FLog.RowCount());
}

int TMessageLogModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : 2;
}

QVariant TMessageLogModel::data(const QModelIndex& AIndex, int ARole) const {
  // Rejects indexes from another model, out-of-range ones and any with a parent, so FLog.Row is
  // only read for an existing top-level row.
  if (!checkIndex(AIndex, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const TMsgLine& line = FLog.Row(static_cast<size_t>(AIndex.row()));
  switch (ARole) {
    case Qt::DisplayRole:
      return AIndex.column() == 0 ? QString::fromStdString(TimeOfDayText(line.FTime))
                                  : QString::fromStdString(line.FText);
    case Qt::ForegroundRole:
      // Levels outside 1..4 return no foreground, which leaves the view's default colour.
      if (line.FLevel >= 1 && line.FLevel <= 4) return TraceLevelColor(line.FLevel, FDark);
      return {};
    default: return {};
  }
}

QVariant TMessageLogModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
  if (ASection == 0) return Lang("Time");
  if (ASection == 1) return Lang("Message");
  return {};
}

void TMessageLogModel::BeginRemoveFront(size_t ACount) {
  // The first ACount rows leave; for ACount 3 that is rows 0 to 2.
  beginRemoveRows(QModelIndex(), 0, static_cast<int>(ACount) - 1);
}
void TMessageLogModel::EndRemoveFront() { endRemoveRows(); }
void TMessageLogModel::BeginAppend(size_t AFirst, size_t ACount) {
  // The new rows span AFirst to AFirst + ACount - 1; appending 5 rows at 10 announces rows 10 to
  // 14.
  beginInsertRows(QModelIndex(), static_cast<int>(AFirst), static_cast<int>(AFirst + ACount) - 1);
}
void TMessageLogModel::EndAppend() { endInsertRows(); }
void TMessageLogModel::BeginReset() { beginResetModel(); }
void TMessageLogModel::EndReset() { endResetModel(); }

// ---------------------------------------------------------------------------

TTraceModel::TTraceModel(TISO15765TraceLog& ALog, QObject* AParent)
    : QAbstractItemModel(AParent), FLog(ALog),
      FFixedFont(QFontDatabase::systemFont(QFontDatabase::FixedFont)), FDark(DarkPalette()) {
  FFixedFont.setStyleHint(QFont::TypeWriter);
  FFixedFont.setFixedPitch(true);
}

int TTraceModel::ChildCount(size_t ARow) const {
  // A row has no children if it is past the end, if BeginRowChange has hidden it, or if it is not
  // the first piece (FPiece 0) of its message. The count is the shorter of the names and values,
  // so an unpaired name or value is never shown.
  if (ARow >= FLog.RowCount() || static_cast<long long>(ARow) == FHideChildrenOf) return 0;
  const TTraceRow& row = FLog.Row(ARow);
  if (row.FPiece != 0) return 0;
  return static_cast<int>(std::min(row.FEntry->FNames.size(), row.FEntry->FValues.size()));
}

// Top-level indexes carry internal id 0 and a child carries FBase + parent row + 1, so parent()
// can recover the parent's row by arithmetic; the +1 keeps every child id above 0.
QModelIndex TTraceModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
  if (ARow < 0 || AColumn < 0 || AColumn >= TRACE_COLUMN_COUNT) return {};
  if (!AParent.isValid()) {
    if (static_cast<size_t>(ARow) >= FLog.RowCount()) return {};
    return createIndex(ARow, AColumn, quintptr(0));
  }
  // Only column 0 of a top-level row has children, so a child or another column as parent yields
  // no index.
  if (AParent.internalId() != 0 || AParent.column() != 0) return {};
  if (ARow >= ChildCount(static_cast<size_t>(AParent.row()))) return {};
  return createIndex(ARow, AColumn, FBase + static_cast<quintptr>(AParent.row()) + 1);
}

QModelIndex TTraceModel::parent(const QModelIndex& AChild) const {
  if (!AChild.isValid() || AChild.internalId() == 0) return {};
  // With FBase 100, a child of row 5 has id 106, and 106 - 1 - 100 gives 5. After three rows leave
  // the front, FBase is 103 and the same child maps to 105 - 103 = 2, where its message now sits.
  // An id below FBase belonged to a row that has left, and gets no parent.
  const quintptr id = AChild.internalId() - 1;
  if (id < FBase || id - FBase >= FLog.RowCount()) return {};
  return createIndex(static_cast<int>(id - FBase), 0, quintptr(0));
}

int TTraceModel::TopRow(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return -1;
  const QModelIndex p = parent(AIndex);
  return p.isValid() ? p.row() : AIndex.row();
}

int TTraceModel::rowCount(const QModelIndex& AParent) const {
  if (!AParent.isValid()) return static_cast<int>(FLog.RowCount());
  if (AParent.internalId() != 0 || AParent.column() != 0) return 0;
  return ChildCount(static_cast<size_t>(AParent.row()));
}

int TTraceModel::columnCount(const QModelIndex&) const { return TRACE_COLUMN_COUNT; }

QVariant TTraceModel::data(const QModelIndex& AIndex, int ARole) const {
  // Children pass this check too, as there is no ParentIsInvalid check; the internal id tells the
  // two kinds apart.
  if (!checkIndex(AIndex, CheckIndexOption::IndexIsValid)) return {};
  const int column = AIndex.column();
  if (AIndex.internalId() != 0) {  // a decoded parameter
    // A parameter shows only in the comment column, as its name and value joined by ": ".
    if (ARole != Qt::DisplayRole || column != tcComment) return {};
    const QModelIndex p = parent(AIndex);
    if (!p.isValid()) return {};
    const TUDSTraceLine& e = *FLog.Row(static_cast<size_t>(p.row())).FEntry;
    const size_t i = static_cast<size_t>(AIndex.row());
    if (i >= e.FNames.size() || i >= e.FValues.size()) return {};
    return QString::fromStdString(e.FNames[i] + ": " + e.FValues[i]);
  }
  const size_t row = static_cast<size_t>(AIndex.row());
  switch (ARole) {
    case Qt::DisplayRole: return QString::fromStdString(FLog.CellText(row, column));
    case Qt::TextAlignmentRole:
      // Byte columns, from tcFirstByte on, are centred.
      if (column >= tcFirstByte) return int(Qt::AlignCenter);
      return {};
    case Qt::ForegroundRole: {
      const int32_t level = FLog.Row(row).FEntry->FLevel;
      if (level >= 1 && level <= 4) return TraceLevelColor(level, FDark);
      return {};
    }
    default: return {};
  }
}

QVariant TTraceModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
  if (ASection < 0 || ASection >= TRACE_COLUMN_COUNT) return {};
  // A time column's title depends on relative time; byte-column titles are used as they are, the
  // others go through the host's language texts.
  const std::string title = TraceColumnTitle(ASection, FLog.RelativeTime());
  return ASection >= tcFirstByte ? QString::fromStdString(title)
                                 : QString::fromStdString(vLang.GetLang(title));
}

// Views re-read the titles of columns 0 to tcFirstByte - 1 only; byte-column titles are not
// refreshed.
void TTraceModel::HeaderChanged() { emit headerDataChanged(Qt::Horizontal, 0, tcFirstByte - 1); }

void TTraceModel::BeginRemoveFront(size_t ACount) {
  // The count is held until EndRemoveFront adds it to FBase.
  FPendingRemove = ACount;
  beginRemoveRows(QModelIndex(), 0, static_cast<int>(ACount) - 1);
}
void TTraceModel::EndRemoveFront() {
  // FBase grows before endRemoveRows, so when views then re-query surviving child indexes,
  // parent() already subtracts the new base.
  FBase += FPendingRemove;
  FPendingRemove = 0;
  endRemoveRows();
}
void TTraceModel::BeginAppend(size_t AFirst, size_t ACount) {
  beginInsertRows(QModelIndex(), static_cast<int>(AFirst), static_cast<int>(AFirst + ACount) - 1);
}
void TTraceModel::EndAppend() { endInsertRows(); }
void TTraceModel::BeginReset() { beginResetModel(); }
void TTraceModel::EndReset() {
  // No index survives a reset, so child ids can start again from base 0.
  FBase = 0;
  endResetModel();
}

void TTraceModel::BeginRowChange(size_t ARow) {
  // The row's message is about to be replaced. Its current children are removed first, and
  // FHideChildrenOf then makes ChildCount answer 0 for the row until EndRowChange, so no view
  // reads parameters of a message that is changing.
  const int children = ChildCount(ARow);
  const QModelIndex p = index(static_cast<int>(ARow), 0);
  if (children > 0) {
    beginRemoveRows(p, 0, children - 1);
    // Set between begin and end, so that when endRemoveRows runs the model already reports the row
    // as childless.
    FHideChildrenOf = static_cast<long long>(ARow);
    endRemoveRows();
  } else {
    FHideChildrenOf = static_cast<long long>(ARow);
  }
}

void TTraceModel::EndRowChange(size_t ARow) {
  const QModelIndex p = index(static_cast<int>(ARow), 0);
  // Cleared just long enough to count the new message's children.
  FHideChildrenOf = -1;
  const int children = ChildCount(ARow);
  if (children > 0) {
    // The row is hidden again across beginInsertRows, which must still see the old count of 0, and
    // shown before endInsertRows, which must see the new count; 3 new parameters are announced as
    // child rows 0 to 2.
    FHideChildrenOf = static_cast<long long>(ARow);
    beginInsertRows(p, 0, children - 1);
    FHideChildrenOf = -1;
    endInsertRows();
  }
  // Every column of the row is repainted, since its whole message changed.
  emit dataChanged(p, index(static_cast<int>(ARow), TRACE_COLUMN_COUNT - 1));
}
