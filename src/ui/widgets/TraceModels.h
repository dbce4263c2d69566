// Item models over the display rings of the trace windows. A refresh reaches the
// model as one removal at the front and one insertion at the back (TDisplaySink);
// cells are formatted only when a view asks for them, that is for visible cells.
#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QFont>

#include "ui/trace/DisplaySink.h"
#include "ui/trace/MessageLog.h"
#include "ui/trace/TraceLog.h"

// Text colour of a level (1 error .. 5 information), readable on a light and a dark palette.
QColor TraceLevelColor(int32_t ALevel, bool ADarkPalette);

class TMessageLogModel : public QAbstractTableModel, public TDisplaySink {
  Q_OBJECT
 public:
  explicit TMessageLogModel(TUDSSystemMessageLog& ALog, QObject* AParent = nullptr);

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;

  void BeginRemoveFront(size_t ACount) override;
  void EndRemoveFront() override;
  void BeginAppend(size_t AFirst, size_t ACount) override;
  void EndAppend() override;
  void BeginReset() override;
  void EndReset() override;

 private:
  TUDSSystemMessageLog& FLog;
  bool FDark;
};

// The trace: one top-level row per displayed row, its decoded parameters as children
// ("name: value" in the comment column) on the first row of each message.
class TTraceModel : public QAbstractItemModel, public TDisplaySink {
  Q_OBJECT
 public:
  explicit TTraceModel(TISO15765TraceLog& ALog, QObject* AParent = nullptr);

  QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& AChild) const override;
  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;

  // The top-level row of an index (its own row, or its parent's for a child).
  int TopRow(const QModelIndex& AIndex) const;
  // The monospace font of the trace's rows (the view shows every row in it).
  const QFont& FixedFont() const { return FFixedFont; }
  // Header texts follow the relative-time switch.
  void HeaderChanged();

  void BeginRemoveFront(size_t ACount) override;
  void EndRemoveFront() override;
  void BeginAppend(size_t AFirst, size_t ACount) override;
  void EndAppend() override;
  void BeginReset() override;
  void EndReset() override;
  void BeginRowChange(size_t ARow) override;
  void EndRowChange(size_t ARow) override;

 private:
  int ChildCount(size_t ARow) const;

  TISO15765TraceLog& FLog;
  QFont FFixedFont;
  bool FDark;
  // Rows ever shown before row 0 since the last reset: a child's internal id is
  // FBase + parent row + 1, which stays right while rows leave at the front.
  quintptr FBase = 0;
  size_t FPendingRemove = 0;
  long long FHideChildrenOf = -1;  // a row whose message is being replaced
};
