// The log and system-variable models under QAbstractItemModelTester: batches,
// overflow of the ring, display levels, variables appearing and going, edits
// within and outside a variable's rules.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <thread>

#include "AppTestSupport.h"
#include "host/SystemVar.h"
#include "lomhost/app/LogModel.h"
#include "lomhost/app/SysVarModel.h"
#include "lomhost/services/MainLoop.h"
#include "lomhost/services/SystemVarManager.h"

using lomhost::LogModel;
using lomhost::SysVarModel;

namespace {
// Reads LineAt for each row up to rowCount, so the list holds only the rows the current display
// level shows, in display order.
QStringList Texts(const LogModel& AModel) {
  QStringList out;
  for (int r = 0; r < AModel.rowCount(); ++r) out << AModel.LineAt(r).text;
  return out;
}
}  // namespace

// Six lines from two freely interleaving threads go into a ring of five, so only counts are
// checked at first; after the second batch 5 + 2 = 7 lines minus the 2 oldest remain, putting "c"
// and "d" at rows 3 and 4.
TEST(LogModel, BatchesFromThreadsArriveWholeAndTheRingKeepsTheNewest) {
  LogModel model(5);
  // Fatal mode aborts the test on any row insertion or removal that breaks the item-model contract
  // while lines arrive or fall out of the ring.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::thread a([&] { for (int i = 0; i < 3; ++i) model.Append("a" + std::to_string(i), 5); });
  std::thread b([&] { for (int i = 0; i < 3; ++i) model.Append("b" + std::to_string(i), 1); });
  a.join();
  b.join();
  EXPECT_EQ(model.rowCount(), 0);  // nothing shown before the flush
  EXPECT_EQ(model.Flush(), 5u);    // six lines, room for five: the oldest went
  EXPECT_EQ(model.Dropped(), 1u);
  EXPECT_EQ(model.rowCount(), 5);
  model.Append("c", 3);
  model.Append("d", 3);
  model.Flush();
  ASSERT_EQ(model.rowCount(), 5);
  EXPECT_EQ(model.LineAt(3).text, "c");
  EXPECT_EQ(model.LineAt(4).text, "d");
}

// The empty line between two breaks yields no row, while the leading space of " b" is kept; the
// second Append argument is the level, shown as "Error" for 1 and "Warning" for 2.
TEST(LogModel, LineBreaksMakeRowsAndLevelsFilterWhatIsShown) {
  LogModel model(100);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.Append("a\r\n\r\n b", 5);
  model.Append("failed", 1);
  model.Append("careful", 2);
  model.Flush();
  EXPECT_EQ(Texts(model), (QStringList{"a", " b", "failed", "careful"}));
  // Level 1 hides the lines of levels 2 to 5, but they stay stored.
  model.SetDisplayLevel(1);
  EXPECT_EQ(Texts(model), (QStringList{"failed"}));
  // A level 4 line appended while hidden still takes its place in order once the level is raised
  // to 5.
  model.Append("hidden", 4);
  model.Append("shown", 1);
  model.Flush();
  EXPECT_EQ(Texts(model), (QStringList{"failed", "shown"}));
  model.SetDisplayLevel(5);  // everything kept comes back
  EXPECT_EQ(Texts(model), (QStringList{"a", " b", "failed", "careful", "hidden", "shown"}));
  EXPECT_EQ(model.data(model.index(2, LogModel::ColLevel), Qt::DisplayRole).toString(), "Error");
  EXPECT_TRUE(model.data(model.index(2, LogModel::ColText), Qt::ForegroundRole).isValid());
  // RowsText separates fields with tabs and rows with newlines, and the last row gets no trailing
  // newline.
  const QString copied = model.RowsText({2, 3});
  EXPECT_TRUE(copied.contains("\tError\tfailed\n"));
  EXPECT_TRUE(copied.endsWith("\tWarning\tcareful"));
  model.Clear();
  EXPECT_EQ(model.rowCount(), 0);
}

// loop_ is declared before vars_, so it exists when the manager is built from it; its callable
// always returns 0.
class SysVarModelTest : public ::testing::Test {
 protected:
  lomhost::MainLoop loop_{[] { return uint64_t{0}; }};
  lomhost::SystemVarManager vars_{loop_};

  // Registers a variable with the given limits, read-only flag and the comment "comment of
  // <name>", and fails the test if the manager refuses it; limits default to 0 and 0.
  std::shared_ptr<TSystemVar> Add(const std::string& ACat, const std::string& AName,
                                  TLIBSystemVarType AType, double AMin = 0, double AMax = 0,
                                  bool AReadOnly = false) {
    auto v = TSystemVar::Create(AName, ACat, AType);
    v->SetLimits(AMin, AMax);
    v->SetReadOnly(AReadOnly);
    v->SetComment("comment of " + AName);
    EXPECT_TRUE(vars_.AddInternalVar(v));
    return v;
  }
};

// Two variables in one category give one top-level row whose children are ordered by name:
// ImportProject is row 0, and TesterIsPresent is row 1 with limits shown as "[0, 1]".
TEST_F(SysVarModelTest, TreeByCategoryFollowsVariablesAndValues) {
  Add("Diagnostic0", "TesterIsPresent", svtInt32, 0, 1);
  Add("Diagnostic0", "ImportProject", svtString);
  SysVarModel model(vars_);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(model.rowCount(), 1);
  const QModelIndex cat = model.index(0, 0);
  EXPECT_EQ(model.data(cat, Qt::DisplayRole).toString(), "Diagnostic0");
  ASSERT_EQ(model.rowCount(cat), 2);
  // Sorted by name within the category.
  EXPECT_EQ(model.data(model.index(0, SysVarModel::ColName, cat), Qt::DisplayRole).toString(),
            "ImportProject");
  const QModelIndex tp = model.index(1, SysVarModel::ColValue, cat);
  EXPECT_EQ(model.data(model.index(1, SysVarModel::ColType, cat), Qt::DisplayRole).toString(),
            "Int32");
  EXPECT_EQ(model.data(model.index(1, SysVarModel::ColLimits, cat), Qt::DisplayRole).toString(),
            "[0, 1]");
  EXPECT_EQ(model.data(model.index(1, SysVarModel::ColComment, cat), Qt::DisplayRole).toString(),
            "comment of TesterIsPresent");

  // After Refresh a changed value arrives through dataChanged alone, while a variable in a new
  // category resets the model once.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  vars_.FindVar("Diagnostic0.TesterIsPresent")->SetInt(1);
  model.Refresh();
  EXPECT_EQ(reset.count(), 0);  // a value change only repaints
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(model.data(tp, Qt::DisplayRole).toString(), "1");

  Add("Host", "ApplicationConnected", svtInt32, 0, 1);
  model.Refresh();
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(model.rowCount(), 2);
  // Deleting one of Diagnostic0's two variables leaves that category at row 0 with one child.
  vars_.DeleteVar("Diagnostic0.ImportProject");
  model.Refresh();
  EXPECT_EQ(model.rowCount(model.index(0, 0)), 1);

  model.SetCategory("Host");
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(), "Host");
}

// Only the value cell of a writable variable is editable; setData refuses text outside the type or
// limits and keeps the old value.
TEST_F(SysVarModelTest, EditsFollowTheVariablesRules) {
  Add("Diagnostic0", "TesterIsPresent", svtInt32, 0, 1);
  Add("Diagnostic0", "UDSProgress", svtDouble, 0, 100, /*read-only*/ true);
  Add("Diagnostic0", "ExportProject", svtString);
  SysVarModel model(vars_);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy refused(&model, &SysVarModel::writeRefused);
  const QModelIndex cat = model.index(0, 0);
  // Rows by name: ExportProject, TesterIsPresent, UDSProgress.
  const QModelIndex exportValue = model.index(0, SysVarModel::ColValue, cat);
  const QModelIndex tpValue = model.index(1, SysVarModel::ColValue, cat);
  const QModelIndex progressValue = model.index(2, SysVarModel::ColValue, cat);
  EXPECT_TRUE(model.flags(tpValue) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.flags(progressValue) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.flags(model.index(1, SysVarModel::ColName, cat)) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.flags(cat) & Qt::ItemIsEditable);

  struct Case {
    QModelIndex index;
    const char* text;
    bool accepted;
    const char* value;  // afterwards
  };
  // "0x0" is accepted as 0, so hexadecimal text is parsed; the read-only UDSProgress keeps its
  // initial "0".
  const Case cases[] = {
      {tpValue, "1", true, "1"},
      {tpValue, "2", false, "1"},        // above the limit
      {tpValue, "x", false, "1"},        // not a number
      {tpValue, "0x0", true, "0"},
      {exportValue, "/tmp/a.LD7z", true, "/tmp/a.LD7z"},
      {progressValue, "50", false, "0"},  // read-only
  };
  int expectedRefusals = 0;
  // Each refused setData returns false and emits writeRefused once, so the spy must count three.
  for (const Case& c : cases) {
    EXPECT_EQ(model.setData(c.index, QString(c.text), Qt::EditRole), c.accepted) << c.text;
    if (!c.accepted) ++expectedRefusals;
    EXPECT_EQ(model.data(c.index, Qt::DisplayRole).toString(), c.value) << c.text;
  }
  ASSERT_EQ(refused.count(), expectedRefusals);
  // The reason reaches the user in words.
  EXPECT_FALSE(refused.at(0).at(1).toString().isEmpty());
  // The first refusal is "2" on TesterIsPresent: argument 0 holds the "category.name" path and
  // argument 1 the reason.
  EXPECT_EQ(refused.at(0).at(0).toString(), "Diagnostic0.TesterIsPresent");
}
