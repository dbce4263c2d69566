/*
 * Keeps the host log as a three-column table model. Append, from any thread, splits text into
 * lines and queues them under the mutex, dropping the oldest and counting them once the queue
 * exceeds the capacity. Flush, on the GUI thread, swaps the queue out, adds every line to the kept
 * history, and adds only lines at or below the display level to the shown rows. SetDisplayLevel
 * rebuilds the shown rows from the kept history, and Clear empties all three queues. The view
 * reads only the shown rows.
 */
#include "lomhost/app/LogModel.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>

#include "lomhost/app/Palette.h"

namespace lomhost {

// A capacity of 0 becomes 1, so every trim below leaves at least one line.
LogModel::LogModel(size_t ACapacity, QObject* AParent)
    : QAbstractTableModel(AParent), capacity_(std::max<size_t>(ACapacity, 1)) {}

void LogModel::Append(const std::string& AText, int ALevel) {
  // All lines of one call share one timestamp, taken before the lock is held.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QStringList parts = QString::fromStdString(AText).split('\n');
  std::lock_guard<std::mutex> lock(mu_);
  for (QString part : parts) {
    if (part.endsWith('\r')) part.chop(1);
    // Example: "a\r\nb\n" splits into "a\r", "b" and "", giving the lines "a" and "b". The
    // trailing empty piece is skipped, but an empty text on its own still makes one empty line.
    if (part.isEmpty() && parts.size() > 1) continue;
    pending_.push_back({now, ALevel, part});
    if (pending_.size() > capacity_) {
      pending_.pop_front();
      ++dropped_;
    }
  }
}

size_t LogModel::Flush() {
  std::deque<Line> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping holds the lock only briefly, so appending threads wait for the swap and not for the
    // model updates below.
    batch.swap(pending_);
  }
  if (batch.empty()) return 0;
  const size_t taken = batch.size();
  // Every line is kept, up to the capacity.
  for (Line& l : batch) kept_.push_back(l);
  while (kept_.size() > capacity_) kept_.pop_front();

  std::deque<Line> visible;
  for (Line& l : batch) {
    if (Visible(l)) visible.push_back(std::move(l));
  }
  // When one batch has more visible lines than the capacity, only the newest of them stay.
  if (visible.size() > capacity_) visible.erase(visible.begin(), visible.end() - capacity_);
  // Example with capacity 100, 90 shown rows and 20 new visible lines: overflow is 10, rows 0 to 9
  // are removed, then rows 80 to 99 are inserted.
  const size_t overflow = shown_.size() + visible.size() > capacity_
                              ? shown_.size() + visible.size() - capacity_
                              : 0;
  if (overflow > 0) {
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(overflow) - 1);
    shown_.erase(shown_.begin(), shown_.begin() + static_cast<long>(overflow));
    endRemoveRows();
  }
  if (!visible.empty()) {
    const int first = static_cast<int>(shown_.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(visible.size()) - 1);
    for (Line& l : visible) shown_.push_back(std::move(l));
    endInsertRows();
  }
  // The count includes lines that are kept but hidden by the display level.
  return taken;
}

void LogModel::Clear() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.clear();
  }
  beginResetModel();
  kept_.clear();
  shown_.clear();
  endResetModel();
}

void LogModel::SetDisplayLevel(int ALevel) {
  // Levels are clamped, so 0 behaves as 1 (errors only) and 9 as 5. An unchanged level skips the
  // reset.
  ALevel = std::clamp(ALevel, 1, 5);
  if (ALevel == displayLevel_) return;
  beginResetModel();
  displayLevel_ = ALevel;
  shown_.clear();
  for (const Line& l : kept_) {
    if (Visible(l)) shown_.push_back(l);
  }
  endResetModel();
}

uint64_t LogModel::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

QString LogModel::LevelName(int ALevel) {
  switch (ALevel) {
    case 1: return QStringLiteral("Error");
    case 2: return QStringLiteral("Warning");
    case 3: return QStringLiteral("Success");
    case 4: return QStringLiteral("Notice");
    default: return QStringLiteral("Info");
  }
}

QString LogModel::RowsText(const QList<int>& ARows) const {
  QStringList lines;
  for (int row : ARows) {
    // Rows outside the shown range are skipped rather than read.
    if (row < 0 || row >= rowCount()) continue;
    const Line& l = LineAt(row);
    lines << QDateTime::fromMSecsSinceEpoch(l.msecsSinceEpoch).toString("HH:mm:ss.zzz") + '\t' +
                 LevelName(l.level) + '\t' + l.text;
  }
  return lines.join('\n');
}

int LogModel::rowCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int LogModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : ColCount;
}

QVariant LogModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!checkIndex(AIndex, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const Line& l = LineAt(AIndex.row());
  if (ARole == Qt::DisplayRole || ARole == Qt::ToolTipRole) {
    switch (AIndex.column()) {
      case ColTime:
        return QDateTime::fromMSecsSinceEpoch(l.msecsSinceEpoch).toString("HH:mm:ss.zzz");
      case ColLevel: return LevelName(l.level);
      default: return l.text;
    }
  }
  if (ARole == Qt::ForegroundRole) return LevelColor(l.level, QGuiApplication::palette());
  if (ARole == Qt::UserRole) return l.level;
  return {};
}

QVariant LogModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
  switch (ASection) {
    case ColTime: return QStringLiteral("Time");
    case ColLevel: return QStringLiteral("Level");
    case ColText: return QStringLiteral("Message");
    default: return {};
  }
}

}  // namespace lomhost
