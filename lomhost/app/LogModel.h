// The host log as a table (time, level, text). Lines arrive from any thread
// into a bounded pending queue; Flush, on the GUI thread (a 50 ms timer in the
// window), moves them into the kept lines in one removal at the front and one
// insertion at the back. Lines above the display level are kept but not shown.
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace lomhost {

class LogModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { ColTime, ColLevel, ColText, ColCount };
  struct Line {
    qint64 msecsSinceEpoch = 0;
    int level = 5;
    QString text;
  };

  explicit LogModel(size_t ACapacity = 100000, QObject* AParent = nullptr);

  // Any thread. A line break in the text makes several lines.
  void Append(const std::string& AText, int ALevel);
  // GUI thread: takes the pending lines in; returns how many were taken.
  size_t Flush();
  void Clear();
  // Shows levels 1..ALevel (5: everything).
  void SetDisplayLevel(int ALevel);
  int DisplayLevel() const { return displayLevel_; }
  // Lines lost because more arrived between two flushes than the log keeps.
  uint64_t Dropped() const;
  const Line& LineAt(int ARow) const { return shown_[static_cast<size_t>(ARow)]; }
  // The rows as "time<TAB>level<TAB>text" lines.
  QString RowsText(const QList<int>& ARows) const;
  static QString LevelName(int ALevel);

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;

 private:
  bool Visible(const Line& ALine) const { return ALine.level <= displayLevel_; }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Line> pending_;  // guarded by mu_
  uint64_t dropped_ = 0;      // guarded by mu_
  std::deque<Line> kept_;     // GUI thread: every line, shown or not
  std::deque<Line> shown_;    // GUI thread: the rows
  int displayLevel_ = 5;
};

}  // namespace lomhost
