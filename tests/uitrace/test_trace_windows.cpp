// The trace windows as a user drives them, offscreen: models checked by
// QAbstractItemModelTester, actions, dialogs answered through the prompt functions.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QTreeView>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lomhost/services/IniFile.h"
#include "support/TempDir.h"
#include "ui/widgets/TraceWindows.h"

namespace {

// Every model of the window under a fatal model tester; dialogs answered by the test.
struct TTraceWindowTest : ::testing::Test {
  // Owns the window under test. It is destroyed last in TearDown, after both model testers that
  // point into it.
  std::unique_ptr<TfrmDiagnosticTraceInfo> FWindow;
  // Each tester holds a pointer to a model owned by FWindow, so both must be reset before the
  // window goes.
  std::unique_ptr<QAbstractItemModelTester> FLogTester, FTraceTester;
  // Texts passed to the ShowError prompt, in call order; tests count them to check that exactly
  // one error was shown.
  std::vector<std::string> FErrors;
  // Path returned by the SaveFileName prompt; an empty string is how a test cancels the dialog.
  std::string FSaveAnswer;
  // Overwritten on every ask, so it only holds the arguments of the last prompt.
  std::vector<std::string> FSaveAsked;  // title, suggested, extension, filter
  // Returned as is by the AskText prompt.
  std::optional<std::string> FTextAnswer;
  // Text and level of every call to the host Log hook.
  std::vector<std::pair<std::string, int32_t>> FLogged;

  // The testers are attached right after construction, so every later model change is checked;
  // Fatal mode stops the test at the first model rule broken.
  void SetUp() override {
    FWindow = std::make_unique<TfrmDiagnosticTraceInfo>();
    FLogTester = std::make_unique<QAbstractItemModelTester>(
        &FWindow->MessagePage()->Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    FTraceTester = std::make_unique<QAbstractItemModelTester>(
        &FWindow->TracePage()->Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The lambdas capture this; TearDown destroys the window before the fixture, so they never
    // outlive it.
    TUiPrompt prompt;
    prompt.SaveFileName = [this](QWidget*, const std::string& ATitle, const std::string& ASuggested,
                                 const std::string& AExt, const std::string& AFilter) {
      FSaveAsked = {ATitle, ASuggested, AExt, AFilter};
      return FSaveAnswer;
    };
    prompt.AskText = [this](QWidget*, const std::string&, const std::string&, const std::string&) {
      return FTextAnswer;
    };
    prompt.ShowError = [this](QWidget*, const std::string&, const std::string& AText) {
      FErrors.push_back(AText);
    };
    FWindow->SetPrompt(prompt);
    TTraceHostHooks hooks;
    hooks.Log = [this](const std::string& AText, int32_t ALevel) { FLogged.emplace_back(AText, ALevel); };
    hooks.Toast = [](const std::string&) {};
    hooks.BringToFront = [] { return false; };
    FWindow->SetHostHooks(hooks);
    FWindow->resize(1280, 420);
  }
  void TearDown() override {
    FLogTester.reset();
    FTraceTester.reset();
    FWindow.reset();
  }

  TfrmUDSSystemMessage& Messages() { return *FWindow->MessagePage(); }
  TfrmISO15765Trace& Trace() { return *FWindow->TracePage(); }
  // Finds the action by object name. If none exists, ASSERT_NE records a fatal failure but only
  // returns from this helper, so the calling test carries on.
  void Trigger(QWidget& APage, const char* ACaption) {
    QAction* a = APage.findChild<QAction*>(QString::fromLatin1(ACaption));
    ASSERT_NE(a, nullptr) << ACaption;
    a->trigger();
  }
  // Posts a request on 0x7E0 at ATimeUs and its answer on 0x7E8 12'000 µs later. The answer
  // carries two decoded parameters, which the tests expect as two child rows; its comment contains
  // \r\n.
  void PostRequestAndAnswer(uint64_t ATimeUs, int32_t ALevel = 5) {
    const uint8_t req[] = {0x22, 0xF1, 0x90};
    FWindow->AddISO15765Info(ATimeUs, 1, 0x7E0, "Read VIN", "Request", "Tx", 3, 0, 0, req, 3, {}, {},
                             ALevel);
    const uint8_t rsp[] = {0x62, 0xF1, 0x90, 'F', 'E', 'N', 'N', 'I', 'C', 'K'};
    FWindow->AddISO15765Info(ATimeUs + 12'000, 1, 0x7E8, "Read VIN\r\npositive response", "Response",
                             "Rx", 10, 0, 0, rsp, sizeof rsp, {"VIN", "Length"}, {"FENNICK", "7"},
                             ALevel);
  }
  std::string Clipboard() { return QApplication::clipboard()->text().toStdString(); }
};

// With 7 pairs per round, five rounds post 5 × 14 = 70 trace entries against a capacity of 20, so
// the ring overwrites while the models are refreshed.
TEST_F(TTraceWindowTest, RefreshesThroughFullRingsKeepBothModelsConsistent) {
  Messages().Log().SetCapacity(50, &Messages().Model());
  Trace().Log().SetCapacity(20, &Trace().Model());
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 17; ++i)
      FWindow->AddGeneralInfo("line " + std::to_string(i) + "\r\nsecond piece", TTraceClock::now(), 1 + i % 5);
    // Each pair's time is (round * 100 + i) ms, given in µs.
    for (int i = 0; i < 7; ++i) PostRequestAndAnswer(static_cast<uint64_t>(round * 100 + i) * 1000);
    FWindow->Refresh();
    Trace().Tree()->expandAll();
  }
  EXPECT_EQ(Messages().Model().rowCount(), 50);
  EXPECT_EQ(Trace().Model().rowCount(), 20);
  // The answers carry their decoded parameters as children on their first row.
  int withChildren = 0;
  for (int r = 0; r < Trace().Model().rowCount(); ++r) {
    const QModelIndex i = Trace().Model().index(r, 0);
    // Only answers have children, two each: VIN and Length.
    if (Trace().Model().rowCount(i) == 2) {
      ++withChildren;
      // The first child's comment is the parameter as "name: value".
      EXPECT_EQ(Trace().Model().index(0, tcComment, i).data().toString(), "VIN: FENNICK");
      EXPECT_EQ(Trace().Model().parent(Trace().Model().index(1, 0, i)), i);
    }
  }
  EXPECT_GT(withChildren, 0);
  // The other view replaces rows in place, children included.
  Trigger(Trace(), "Toggle Chronological View");
  // The other view keeps one row per identifier and service, and new entries replace the old row.
  EXPECT_EQ(Trace().Model().rowCount(), 2);  // 7E0 Tx service 22, 7E8 Rx service 22
  PostRequestAndAnswer(9'000'000);
  FWindow->Refresh();
  Trace().Tree()->expandAll();
  ASSERT_EQ(Trace().Model().rowCount(), 2);
  // The replaced answer row shows the new pair's answer time: 9'000'000 + 12'000 µs = 9.012000 s.
  EXPECT_EQ(Trace().Model().index(1, tcAbsoluteTime).data().toString(), "9.012000");
  EXPECT_EQ(Trace().Model().rowCount(Trace().Model().index(1, 0)), 2);
  // Turns the list view back on before both logs are cleared through their actions.
  Trigger(Trace(), "Toggle Chronological View");
  Trigger(Trace(), "Clear");
  Trigger(Messages(), "Clear all");
  EXPECT_EQ(Trace().Model().rowCount(), 0);
  EXPECT_EQ(Messages().Model().rowCount(), 0);
}

// With capacity 8 and 30 entries posted between two refreshes, only the newest 7 remain. Those are
// n23 to n29, so the last first byte is 29 = 0x1D.
TEST_F(TTraceWindowTest, EdgeCasesThroughTheWindow) {
  // More entries between two refreshes than the chain holds: the newest capacity - 1.
  Trace().Log().SetCapacity(8, &Trace().Model());
  for (int i = 0; i < 30; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    FWindow->AddISO15765Info(static_cast<uint64_t>(i), 0, 0x7E0, "n" + std::to_string(i), "", "Tx",
                             1, 0, 0, &b, 1, {}, {}, 5);
  }
  FWindow->Refresh();
  ASSERT_EQ(Trace().Model().rowCount(), 7);
  EXPECT_EQ(Trace().Model().index(0, tcComment).data().toString(), "n23");
  EXPECT_EQ(Trace().Model().index(6, tcFirstByte).data().toString(), "1D");
  // "a\r\n\r\n b" makes two rows; a level above the display level makes none.
  TTraceHostHooks level;
  // Entries with a level above 3 are dropped.
  level.DisplayLevel = [] { return 3; };
  FWindow->SetHostHooks(level);
  FWindow->AddGeneralInfo("a\r\n\r\n b", TTraceClock::now(), 3);
  FWindow->AddGeneralInfo("hidden", TTraceClock::now(), 4);
  FWindow->Refresh();
  // The second Refresh has nothing new to show and must not add rows again.
  FWindow->Refresh();
  ASSERT_EQ(Messages().Model().rowCount(), 2);
  // The empty middle line is dropped and the leading space of " b" is not shown.
  EXPECT_EQ(Messages().Model().index(0, 1).data().toString(), "a");
  EXPECT_EQ(Messages().Model().index(1, 1).data().toString(), "b");
  // Column visibility for each bus.
  struct TCase {
    int FBus;
    bool FIdHidden, FSrcHidden, FDestHidden;
  };
  // Bus 0 and 1 show only the identifier, bus 2 adds the source, and bus 3 hides the identifier
  // and shows source and destination.
  for (const TCase& c : {TCase{0, false, true, true}, TCase{1, false, true, true},
                         TCase{2, false, false, true}, TCase{3, true, false, false}}) {
    SCOPED_TRACE(c.FBus);
    FWindow->SetDefaultView(c.FBus);
    EXPECT_EQ(Trace().Tree()->isColumnHidden(tcIdentifier), c.FIdHidden);
    EXPECT_EQ(Trace().Tree()->isColumnHidden(tcSource), c.FSrcHidden);
    EXPECT_EQ(Trace().Tree()->isColumnHidden(tcDestination), c.FDestHidden);
    EXPECT_FALSE(Trace().Tree()->isColumnHidden(tcComment));
  }
  // Byte columns are narrow, fixed and monospace.
  EXPECT_EQ(Trace().Tree()->header()->sectionSize(tcFirstByte + 10), 24);
  EXPECT_EQ(Trace().Tree()->header()->sectionResizeMode(tcFirstByte), QHeaderView::Fixed);
  EXPECT_TRUE(Trace().Tree()->font().fixedPitch());
}

// Covers three outcomes of one action: cancelled, written, and failed.
TEST_F(TTraceWindowTest, ExportAsksWithTheTitleNameAndFilterThenWritesTheRows) {
  testsupport::TempDir dir("uitrace_export");
  FWindow->AddGeneralInfo("first", TTraceClock::now(), 5);
  FWindow->AddGeneralInfo("second", TTraceClock::now(), 2);
  FWindow->Refresh();
  FSaveAnswer.clear();  // cancelled: nothing written, nothing said
  Trigger(Messages(), "Export...");
  ASSERT_EQ(FSaveAsked.size(), 4u);
  // The prompt gets the title, a suggested name without ':', the extension and a filter in pipe
  // form.
  EXPECT_EQ(FSaveAsked[0], "Export Messages...");
  EXPECT_NE(FSaveAsked[1].find("_LomhostMsg.txt"), std::string::npos);
  EXPECT_EQ(FSaveAsked[1].find(':'), std::string::npos);
  EXPECT_EQ(FSaveAsked[2], ".txt");
  EXPECT_EQ(FSaveAsked[3], "Text files (*.txt)|*.TXT|Any file (*.*)|*.*");
  // A cancelled export logs nothing.
  EXPECT_TRUE(FLogged.empty());
  FSaveAnswer = dir / "out.txt";
  Trigger(Messages(), "Export...");
  std::ifstream in(FSaveAnswer, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each exported row ends with \r\n after its text.
  EXPECT_NE(text.find(" first\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" second"), std::string::npos) << text;
  ASSERT_FALSE(FLogged.empty());
  // A successful export is reported through the Log hook with the chosen path.
  EXPECT_EQ(FLogged.back().first, "Messages are exported to: " + FSaveAnswer);
  // A folder that does not exist makes the write fail; the failure goes to ShowError once, not to
  // the log.
  FSaveAnswer = dir / "no/such/dir/out.txt";
  Trigger(Messages(), "Export...");
  ASSERT_EQ(FErrors.size(), 1u);
  EXPECT_NE(FErrors[0].find("Cannot write the file"), std::string::npos);
}

// Pipe filters come as description|patterns pairs, with ';' between patterns. When the description
// already ends in parentheses, the extra patterns join that list; otherwise the patterns are added
// in parentheses. Pairs are joined by ";;", and an empty filter stays empty.
TEST(TracePrompt, PipeFiltersBecomeQtFilters) {
  struct TCase {
    const char* FPipe;
    const char* FQt;
  };
  for (const TCase& c : {TCase{"Text files (*.txt)|*.TXT|Any file (*.*)|*.*",
                               "Text files (*.txt *.TXT);;Any file (*.*)"},
                         TCase{"PdxOdxFile|*.pdx;*.odx", "PdxOdxFile (*.pdx *.odx)"},
                         TCase{"", ""}}) {
    EXPECT_EQ(QtFileFilter(c.FPipe).toStdString(), c.FQt);
  }
}

TEST_F(TTraceWindowTest, CopyPauseFilterAndRateActions) {
  PostRequestAndAnswer(1'000'000);
  FWindow->AddGeneralInfo("one", TTraceClock::now(), 5);
  FWindow->Refresh();
  // Copy all (message log), Copy of a selection and Copy as C Script (trace).
  Trigger(Messages(), "Copy all");
  EXPECT_NE(Clipboard().find(" one"), std::string::npos);
  Trace().Tree()->selectAll();
  Trigger(Trace(), "Copy");
  // A copied row has tab-separated cells, with its bytes as space-separated hex.
  EXPECT_NE(Clipboard().find("7E0\tRead VIN\tRequest\tTx\t3\t22 F1 90"), std::string::npos) << Clipboard();
  Trigger(Trace(), "Copy as C Script");
  EXPECT_NE(Clipboard().find("uint8_t request[] = {0x22, 0xF1, 0x90};"), std::string::npos);
  // Only the Tx row counts as a request in the script.
  EXPECT_NE(Clipboard().find("Sends 1 request(s)"), std::string::npos);
  // Pause: posting goes on, nothing moves until resumed.
  FWindow->Refresh();  // shows "All Messages copied"
  const int shown = Messages().Model().rowCount();
  // The copy confirmation is the newest message row.
  EXPECT_EQ(Messages().Model().index(shown - 1, 1).data().toString(), "All Messages copied");
  Trigger(Messages(), "Pause");
  // While paused, the action's caption reads Resume.
  EXPECT_EQ(Messages().findChild<QAction*>("Pause")->text(), "Resume");
  FWindow->AddGeneralInfo("while paused", TTraceClock::now(), 5);
  FWindow->Refresh();
  EXPECT_EQ(Messages().Model().rowCount(), shown);
  Trigger(Messages(), "Pause");
  FWindow->Refresh();
  // The line posted while paused appears on the first refresh after resuming.
  EXPECT_EQ(Messages().Model().rowCount(), shown + 1);
  // Filter: a wrong text is refused in words and the filter stays; a good one applies.
  FTextAnswer = "sid=XYZ";
  Trigger(Trace(), "Filter");
  ASSERT_EQ(FErrors.size(), 1u);
  EXPECT_NE(FErrors[0].find("Not a service identifier"), std::string::npos);
  // The refused text leaves the filter as it was, here empty.
  EXPECT_TRUE(Trace().Log().Filter().Empty());
  FTextAnswer = "dir=Rx";
  Trigger(Trace(), "Filter");
  PostRequestAndAnswer(2'000'000);
  FWindow->Refresh();
  // The first request row and the answer's two rows (its comment split at \r\n) stay on screen. Of
  // the new pair, only the answer's two rows pass dir=Rx.
  EXPECT_EQ(Trace().Model().rowCount(), 3 + 2);  // the answer's two rows only
  // Add to filter: the identifier of the current row.
  Trace().Tree()->setCurrentIndex(Trace().Model().index(0, tcComment));
  Trigger(Trace(), "Add to filter");
  // The identifier term goes in front of the terms already in the filter.
  EXPECT_EQ(Trace().Log().Filter().ToText(), "id=7E0 dir=Rx");
  // Refresh rates.
  for (const auto& [caption, ms] : {std::pair{"Slow (1000 ms)", 1000}, std::pair{"Fast (50 ms)", 50},
                                    std::pair{"Normal (333 ms)", 333}}) {
    Trigger(Trace(), caption);
    // Each rate action sets the window's refresh interval in ms.
    EXPECT_EQ(FWindow->RefreshInterval(), ms);
  }
  // Relative time and the J1939 switch change what cells show.
  Trigger(Trace(), "Toggle Relative Time");
  EXPECT_EQ(Trace().Model().headerData(tcAbsoluteTime, Qt::Horizontal).toString(), "Relative Time");
  // Relative time counts from the first row, so that row shows zero.
  EXPECT_EQ(Trace().Model().index(0, tcAbsoluteTime).data().toString(), "0.000000");
  Trigger(Trace(), "CANopen");
  EXPECT_TRUE(Trace().Model().index(0, tcComment).data().toString().endsWith("[no CANopen function]"))
      << Trace().Model().index(0, tcComment).data().toString().toStdString();
}

// ExecutableDir returns the path of a file, so no folder can be made beneath it for the automatic
// log.
TEST_F(TTraceWindowTest, AutoLogRefusedIsUncheckedAndSaidInWords) {
  testsupport::TempDir dir("uitrace_autolog");
  testsupport::WriteText(dir / "blocker", "x");
  TTraceHostHooks hooks;
  hooks.ExecutableDir = [&] { return dir / "blocker"; };
  FWindow->SetHostHooks(hooks);
  Trigger(Messages(), "Auto Log Messages");
  // The refused action is unchecked again, and one error explains why.
  EXPECT_FALSE(Messages().findChild<QAction*>("Auto Log Messages")->isChecked());
  ASSERT_EQ(FErrors.size(), 1u);
  EXPECT_NE(FErrors[0].find("Cannot create the folder"), std::string::npos);
}

TEST_F(TTraceWindowTest, SettingsSurviveSaveAndLoad) {
  // Every setting here differs from a fresh window, so each check below can only pass if the value
  // was saved and loaded.
  Trigger(Trace(), "Fast (50 ms)");
  Trigger(Trace(), "J1939");
  Trigger(Trace(), "Toggle Relative Time");
  Trigger(Trace(), "Toggle Chronological View");
  Trigger(Messages(), "Auto Scroll");
  FTextAnswer = "id=18DA00F1x text=seed";
  Trigger(Trace(), "Filter");
  FWindow->SetTraceCapacity(77);
  FWindow->SetMessageCapacity(5000);
  Trace().Tree()->header()->resizeSection(tcComment, 333);
  lomhost::IniFile ini;
  // SaveIni and LoadIni must use the same section name.
  FWindow->SaveIni(ini, "Trace0");

  TfrmDiagnosticTraceInfo other;
  QAbstractItemModelTester t1(&other.TracePage()->Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester t2(&other.MessagePage()->Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  other.LoadIni(ini, "Trace0");
  TfrmISO15765Trace& trace = *other.TracePage();
  EXPECT_EQ(other.RefreshInterval(), 50);
  EXPECT_TRUE(trace.findChild<QAction*>("Fast (50 ms)")->isChecked());
  EXPECT_EQ(trace.Log().IdDecoding(), TIdDecoding::J1939);
  EXPECT_TRUE(trace.Log().RelativeTime());
  // One toggle from the default turns chronological order off, and off is what survives.
  EXPECT_FALSE(trace.Log().Chronological());
  // Auto Scroll was triggered once, so off is what is saved.
  EXPECT_FALSE(other.MessagePage()->Log().AutoScroll());
  EXPECT_EQ(trace.Log().Filter().ToText(), "id=18DA00F1x text=seed");
  EXPECT_EQ(trace.Log().Capacity(), 77u);
  EXPECT_EQ(other.MessagePage()->Log().Capacity(), 5000u);
  EXPECT_EQ(trace.Tree()->header()->sectionSize(tcComment), 333);

  // Damaged values keep their defaults.
  lomhost::IniFile bad;
  // RefreshMs=7 is not a rate, abc is not a number, sid=XYZ is refused and FlexRay is not a
  // decoding. Each falls back: to 333 ms, a capacity of 1000, an empty filter and no decoding.
  bad.LoadFromText("[T]\nRefreshMs=7\nTraceCapacity=abc\nFilter=sid=XYZ\nProtocol=FlexRay\n"
                   "TraceColumnWidths=5,x,99999\n");
  TfrmDiagnosticTraceInfo third;
  third.LoadIni(bad, "T");
  EXPECT_EQ(third.RefreshInterval(), 333);
  EXPECT_EQ(third.TracePage()->Log().Capacity(), 1000u);
  EXPECT_TRUE(third.TracePage()->Log().Filter().Empty());
  EXPECT_EQ(third.TracePage()->Log().IdDecoding(), TIdDecoding::None);
}

// A picture of the trace page with rows, for people (FENNICK_SCREENSHOT names the file).
TEST_F(TTraceWindowTest, GrabsAPictureWithRows) {
  // Four request and answer pairs, 250 ms apart, each answer 9'800 µs after its request, followed
  // by one answer at level 1.
  const char* name[] = {"Diagnostic session", "Security access", "Read VIN", "Tester present"};
  const std::vector<std::vector<uint8_t>> reqs = {{0x10, 0x03}, {0x27, 0x01}, {0x22, 0xF1, 0x90}, {0x3E, 0x00}};
  const std::vector<std::vector<uint8_t>> rsps = {
      {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}, {0x67, 0x01, 0x12, 0x34, 0x56, 0x78},
      {0x62, 0xF1, 0x90, 'F', 'E', 'N', 'N', 'I', 'C', 'K', 'S', 'I', 'M', '0', '0', '0', '0', '0', '0', '1'},
      {0x7E, 0x00}};
  for (size_t i = 0; i < reqs.size(); ++i) {
    const uint64_t t = 1'000'000 + i * 250'000;
    FWindow->AddISO15765Info(t, 1, 0x7E0, name[i], "Request", "Tx", static_cast<uint32_t>(reqs[i].size()), 0, 0,
                             reqs[i].data(), reqs[i].size(), {}, {}, 5);
    FWindow->AddISO15765Info(t + 9'800, 1, 0x7E8, std::string(name[i]) + ": positive response", "Response", "Rx",
                             static_cast<uint32_t>(rsps[i].size()), 0, 0, rsps[i].data(), rsps[i].size(),
                             i == 2 ? std::vector<std::string>{"VIN"} : std::vector<std::string>{},
                             i == 2 ? std::vector<std::string>{"FENNICKSIM0000001"} : std::vector<std::string>{}, 3);
  }
  const uint8_t nrc[] = {0x7F, 0x31, 0x22};
  FWindow->AddISO15765Info(2'100'000, 1, 0x7E8, "Routine control: conditions not correct", "Response", "Rx", 3, 0, 0,
                           nrc, 3, {}, {}, 1);
  FWindow->Refresh();
  FWindow->Tabs()->setCurrentIndex(1);
  FWindow->show();
  Trace().Tree()->expandAll();
  QApplication::processEvents();
  const QPixmap picture = FWindow->grab();
  EXPECT_FALSE(picture.isNull());
  // 4 × 2 entries plus the single answer make 9 rows, none of them split since no comment has
  // \r\n.
  EXPECT_EQ(Trace().Model().rowCount(), 9);
  // The picture is saved only when FENNICK_SCREENSHOT is set; otherwise the test only checks that
  // grabbing works.
  if (const char* file = std::getenv("FENNICK_SCREENSHOT")) {
    EXPECT_TRUE(picture.save(QString::fromLocal8Bit(file)));
  }
}

}  // namespace
