// The trace windows' logic without Qt: rings, refresh, level filter, line splitting,
// bring-to-front, export, auto logging, debug mode, filter, times and decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TempDir.h"
#include "ui/trace/MessageLog.h"
#include "ui/trace/TraceLog.h"

namespace {

// Collects what the logs send through their hooks. Toasts go into the same list with a "toast: "
// prefix and level 0, so tests can see logs and toasts in order.
struct TLogged {
  std::vector<std::pair<std::string, int32_t>> FLines;
  TTraceHostHooks Hooks(int32_t ADisplayLevel = 5) {
    TTraceHostHooks h;
    // The logs show no line whose level is above this value.
    h.DisplayLevel = [ADisplayLevel] { return ADisplayLevel; };
    h.Log = [this](const std::string& AText, int32_t ALevel) { FLines.emplace_back(AText, ALevel); };
    h.Toast = [this](const std::string& AText) { FLines.emplace_back("toast: " + AText, 0); };
    return h;
  }
};

// Builds an entry whose FDataLength equals its data size. Tests that need a cut entry overwrite
// FDataLength afterwards.
TUDSTraceLine Entry(uint32_t AId, uint64_t ATimeUs, std::vector<uint8_t> AData,
                    std::string AComment = "msg", std::string ADir = "Tx", int32_t ALevel = 5) {
  TUDSTraceLine e;
  e.FIdentifier = AId;
  e.FTimeStamp = ATimeUs;
  e.FDataLength = static_cast<uint32_t>(AData.size());
  e.FData = std::move(AData);
  e.FComment = std::move(AComment);
  e.FDirection = std::move(ADir);
  e.FLevel = ALevel;
  return e;
}

std::vector<std::string> LogTexts(const TUDSSystemMessageLog& ALog) {
  std::vector<std::string> rows;
  for (size_t i = 0; i < ALog.RowCount(); ++i) rows.push_back(ALog.Row(i).FText);
  return rows;
}

std::vector<std::string> TraceComments(const TISO15765TraceLog& ALog) {
  std::vector<std::string> rows;
  for (size_t i = 0; i < ALog.RowCount(); ++i) rows.push_back(ALog.Row(i).FComment);
  return rows;
}

// Records what a refresh tells its view and keeps a row count of its own, as a model would.
struct TCountingSink : TDisplaySink {
  size_t FRows = 0;
  size_t FPending = 0;
  int FOpen = 0;
  int FResets = 0;
  // `FOpen++` must be 0, so a begin never arrives while another is open. The pending count is
  // applied only at the matching end, as a view model would do.
  void BeginRemoveFront(size_t ACount) override { ASSERT_EQ(FOpen++, 0); FPending = ACount; }
  void EndRemoveFront() override { --FOpen; FRows -= FPending; }
  void BeginAppend(size_t AFirst, size_t ACount) override {
    ASSERT_EQ(FOpen++, 0);
    // An append must start exactly after the rows the sink already counts. This catches any
    // removal or append the log did not report.
    ASSERT_EQ(AFirst, FRows);
    FPending = ACount;
  }
  void EndAppend() override { --FOpen; FRows += FPending; }
  void BeginReset() override { ++FOpen; }
  // A reset empties the sink's rows whatever it held before.
  void EndReset() override { --FOpen; FRows = 0; ++FResets; }
};

// --- the edge cases of the trace windows, as one table ---

TEST(TraceEdgeCases, MoreEntriesThanTheChainHoldsShowOnlyTheNewestCapacityMinusOne) {
  for (size_t capacity : {2u, 10u, 1000u}) {
    TISO15765TraceLog trace;
    trace.SetCapacity(capacity);
    // For example, capacity 10 posts 23 entries and shows 9 of them, n14 to n22, while 14 are
    // counted as dropped.
    const size_t posted = capacity * 2 + 3;
    for (size_t i = 0; i < posted; ++i) trace.LogMsg(Entry(0x7E0, i, {0x3E, 0x00}, "n" + std::to_string(i)));
    trace.Refresh();
    // The test expects capacity - 1 entries to be shown.
    ASSERT_EQ(trace.RowCount(), capacity - 1) << "capacity " << capacity;
    for (size_t r = 0; r < trace.RowCount(); ++r)
      EXPECT_EQ(trace.Row(r).FComment, "n" + std::to_string(posted - (capacity - 1) + r));
    EXPECT_EQ(trace.DroppedOldest(), posted - (capacity - 1));
  }
}

TEST(TraceEdgeCases, LineEmptyLineAndIndentedLineBecomeTwoRows) {
  TUDSSystemMessageLog log(100);
  // The empty middle line is dropped and the leading space of " b" is trimmed, which leaves two
  // rows.
  log.LogMsg("a\r\n\r\n b", TTraceClock::now(), 5);
  log.Refresh();
  EXPECT_EQ(LogTexts(log), (std::vector<std::string>{"a", "b"}));

  TISO15765TraceLog trace;
  trace.LogMsg(Entry(0x7E0, 1, {0x10, 0x01}, "a\r\n\r\n b"));
  trace.Refresh();
  EXPECT_EQ(TraceComments(trace), (std::vector<std::string>{"a", "b"}));
  // Both rows point to one shared entry, not to copies.
  EXPECT_EQ(trace.Row(0).FEntry, trace.Row(1).FEntry);  // both rows carry the same entry
  // A trace message without comment text keeps one row (the message log drops empty text).
  trace.LogMsg(Entry(0x7E8, 2, {0x50, 0x01}, " \r\n "));
  log.LogMsg(" \r\n ", TTraceClock::now(), 5);
  trace.Refresh();
  log.Refresh();
  EXPECT_EQ(TraceComments(trace), (std::vector<std::string>{"a", "b", ""}));
  // Data cells show each byte as two upper-case hex digits.
  EXPECT_EQ(trace.CellText(2, tcFirstByte), "50");
  EXPECT_EQ(log.RowCount(), 2u);
}

TEST(TraceEdgeCases, LevelAboveTheDisplayLevelIsNeverShown) {
  TLogged host;
  TUDSSystemMessageLog log(100, host.Hooks(3));
  // Both logs get display level 3, so levels 4 and 5 must be withheld.
  TISO15765TraceLog trace(host.Hooks(3));
  for (int32_t level = 1; level <= 5; ++level) {
    log.LogMsg("level " + std::to_string(level), TTraceClock::now(), level);
    trace.LogMsg(Entry(0x7E0, 1, {0x22}, "level " + std::to_string(level), "Tx", level));
  }
  // Repeated refreshes must not bring the filtered lines in later.
  for (int i = 0; i < 3; ++i) {
    log.Refresh();
    trace.Refresh();
  }
  const std::vector<std::string> shown{"level 1", "level 2", "level 3"};
  EXPECT_EQ(LogTexts(log), shown);
  EXPECT_EQ(TraceComments(trace), shown);
}

TEST(TraceEdgeCases, ColumnVisibilityForEachBus) {
  struct TCase {
    int FBus;
    bool FIdentifier, FSource, FDestination;
  };
  const TCase cases[] = {{0, true, false, false},   // CAN
                         {1, true, false, false},   // CAN FD
                         {2, true, true, false},    // LIN
                         {3, false, true, true}};   // DoIP
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FBus);
    EXPECT_EQ(TraceColumnVisible(c.FBus, tcIdentifier), c.FIdentifier);
    EXPECT_EQ(TraceColumnVisible(c.FBus, tcSource), c.FSource);
    EXPECT_EQ(TraceColumnVisible(c.FBus, tcDestination), c.FDestination);
    // The time, comment, length and data columns (up to tcFirstByte + 63) are visible on every
    // bus.
    for (int col : {int(tcAbsoluteTime), int(tcComment), int(tcDataLength), int(tcFirstByte) + 63})
      EXPECT_TRUE(TraceColumnVisible(c.FBus, col));
  }
}

// --- message log ---

TEST(MessageLog, FullPostingRingDropsTheOldestUnreadLine) {
  // The posting ring holds 5 lines, so of the 8 posts the first 3 are dropped and counted. Every
  // post still reports success.
  TUDSSystemMessageLog log(5);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(log.LogMsg("m" + std::to_string(i), TTraceClock::now(), 5));
  log.Refresh();
  EXPECT_EQ(LogTexts(log), (std::vector<std::string>{"m3", "m4", "m5", "m6", "m7"}));
  EXPECT_EQ(log.DroppedOldest(), 3u);
  // The display ring overwrites its oldest rows the same way, and tells its view once.
  TCountingSink sink;
  // The sink starts at the five rows the view already has.
  sink.FRows = log.RowCount();
  // Three new rows go into a full display ring of 5. m3, m4 and m5 give way, and the sink must
  // receive one removal and one append that leave it at 5.
  log.LogMsg("x1\r\nx2\r\nx3", TTraceClock::now(), 5);
  log.Refresh(&sink);
  EXPECT_EQ(LogTexts(log), (std::vector<std::string>{"m6", "m7", "x1", "x2", "x3"}));
  EXPECT_EQ(sink.FRows, log.RowCount());
}

TEST(MessageLog, CapacityIsCutAndPausedRefreshMovesNothing) {
  TUDSSystemMessageLog log(1);
  // A request above the limit is clamped to MAX_CAPACITY.
  log.SetCapacity(5'000'000);
  EXPECT_EQ(log.Capacity(), TUDSSystemMessageLog::MAX_CAPACITY);
  // While paused, posted lines stay queued and a refresh moves none of them. The first refresh
  // after resuming shows them.
  log.SetPaused(true);
  log.LogMsg("while paused", TTraceClock::now(), 5);
  log.Refresh();
  EXPECT_EQ(log.RowCount(), 0u);
  log.SetPaused(false);
  log.Refresh();
  EXPECT_EQ(LogTexts(log), (std::vector<std::string>{"while paused"}));
  TCountingSink sink;
  // Clearing reports exactly one reset to the view.
  log.Clear(&sink);
  EXPECT_EQ(log.RowCount(), 0u);
  EXPECT_EQ(sink.FResets, 1);
}

TEST(MessageLog, CopyJoinsRowsWithCrLfAndCopyAllSaysSo) {
  TLogged host;
  TUDSSystemMessageLog log(100, host.Hooks());
  log.LogMsg("one\r\ntwo", TTraceClock::now(), 5);
  log.LogMsg("three", TTraceClock::now(), 5);
  log.Refresh();
  // Index 99 is past the last row and is skipped. Rows 0 and 2 are joined by a single CRLF with
  // none trailing, which the count of one '\n' confirms.
  const std::string copied = log.CopyText({0, 2, 99});
  EXPECT_EQ(copied, log.RowText(0) + "\r\n" + log.RowText(2));
  // Row text is more than the message: the message follows a space after a prefix.
  EXPECT_NE(log.RowText(0).find(" one"), std::string::npos);
  EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 1);
  // Copying all rows also logs "All Messages copied" at level 5 through the host hook.
  const std::string all = log.CopyAllText();
  EXPECT_EQ(all, log.RowText(0) + "\r\n" + log.RowText(1) + "\r\n" + log.RowText(2));
  ASSERT_FALSE(host.FLines.empty());
  EXPECT_EQ(host.FLines.back(), (std::pair<std::string, int32_t>{"All Messages copied", 5}));
}

TEST(MessageLog, ExportWritesEveryRowUnderATimeStampName) {
  testsupport::TempDir dir("trace_export");
  TLogged host;
  TTraceHostHooks hooks = host.Hooks();
  std::tm tm{};
  // The Now hook fixes the clock to a local time, so the file name and time stamps are
  // predictable. tm_isdst = -1 lets mktime decide daylight saving.
  tm.tm_year = 2026 - 1900, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 5;
  tm.tm_isdst = -1;
  const TTraceTime fixed = TTraceClock::from_time_t(std::mktime(&tm));
  hooks.Now = [fixed] { return fixed; };
  TUDSSystemMessageLog log(100, hooks);
  // The name is Now formatted as date and time with hyphens, followed by "_LomhostMsg.txt".
  EXPECT_EQ(log.ExportFileName(), "2026-01-02 03-04-05_LomhostMsg.txt");
  log.LogMsg("first", fixed, 5);
  log.LogMsg("second\r\nthird", fixed, 2);
  log.Refresh();
  const std::string file = dir / log.ExportFileName();
  std::string error;
  ASSERT_TRUE(log.ExportTo(file, &error)) << error;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each row is written as hh:mm:ss.mmm, a space, then its text, with rows joined by CRLF and no
  // trailing CRLF. Both parts of the split line carry the time of their one post.
  EXPECT_EQ(text, "03:04:05.000 first\r\n03:04:05.000 second\r\n03:04:05.000 third");
  EXPECT_EQ(host.FLines.back(), (std::pair<std::string, int32_t>{"Messages are exported to: " + file, 5}));
  // Exporting into a directory that does not exist fails, and the error names the path.
  EXPECT_FALSE(log.ExportTo(dir / "missing/dir/x.txt", &error));
  EXPECT_NE(error.find("missing/dir/x.txt"), std::string::npos);
}

TEST(MessageLog, AutoLogWritesEveryPostedLineToCsvAndOpensItWhenStopped) {
  testsupport::TempDir dir("trace_autolog");
  TLogged host;
  TTraceHostHooks hooks = host.Hooks(2);
  // The auto log goes under Logging/SystemMsgs inside the directory this hook returns.
  hooks.ExecutableDir = [&] { return dir.Str() + "/"; };
  std::string opened;
  // This hook records the file instead of opening it. Turning the auto log off must hand it the
  // file.
  hooks.OpenWithDefaultProgram = [&](const std::string& AFile, std::string*) {
    opened = AFile;
    return true;
  };
  TUDSSystemMessageLog log(100, hooks);
  std::string error;
  ASSERT_TRUE(log.SetAutoLog(true, &error)) << error;
  const std::string file = log.AutoLogFileName();
  EXPECT_EQ(std::filesystem::path(file).parent_path(), dir.Path() / "Logging" / "SystemMsgs");
  EXPECT_EQ(std::filesystem::path(file).extension(), ".csv");
  EXPECT_EQ(host.FLines.back().first, "toast: Log file created: " + file);
  log.LogMsg("plain", TTraceClock::now(), 1);
  log.LogMsg("has, comma and \"quote\"", TTraceClock::now(), 5);  // above display level 2
  log.Refresh();
  ASSERT_TRUE(log.SetAutoLog(false, &error));
  EXPECT_EQ(opened, file);
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string csv = ss.str();
  EXPECT_EQ(csv.rfind("Time,Level,Message\r\n", 0), 0u);
  EXPECT_NE(csv.find(",1,plain\r\n"), std::string::npos);
  // Every posted line reaches the CSV, even one above the display level. A field containing a
  // comma or quote is quoted, with inner quotes doubled.
  EXPECT_NE(csv.find(",5,\"has, comma and \"\"quote\"\"\"\r\n"), std::string::npos);
  // Only the level-1 line passes display level 2.
  EXPECT_EQ(LogTexts(log), (std::vector<std::string>{"plain"}));
}

TEST(MessageLog, AutoLogRefusalIsWorded) {
  testsupport::TempDir dir("trace_autolog_bad");
  // A file sits where the Logging folder would be created, so creating the folder fails.
  testsupport::WriteText(dir / "file", "x");  // a file where the folder would go
  TTraceHostHooks hooks;
  hooks.ExecutableDir = [&] { return dir / "file"; };
  hooks.Log = [](const std::string&, int32_t) {};
  TUDSSystemMessageLog log(10, hooks);
  std::string error;
  EXPECT_FALSE(log.SetAutoLog(true, &error));
  EXPECT_NE(error.find("Cannot create the folder"), std::string::npos) << error;
  // A refused start leaves the auto log off.
  EXPECT_FALSE(log.AutoLog());
}

TEST(MessageLog, ToggleDebugModeLogsTheNewState) {
  TLogged host;
  TTraceHostHooks hooks = host.Hooks();
  bool mode = false;
  hooks.FullDebugMode = [&] { return mode; };
  hooks.SetFullDebugMode = [&](bool AOn) { mode = AOn; };
  TUDSSystemMessageLog log(10, hooks);
  // Toggling flips the host's mode and logs at level 4. Turning it on logs two lines, and turning
  // it off logs one.
  log.ToggleDebugMode();
  EXPECT_TRUE(mode);
  using L = std::vector<std::pair<std::string, int32_t>>;
  EXPECT_EQ(host.FLines, (L{{"Activating full debug mode...", 4}, {"Full debug mode is enabled", 4}}));
  host.FLines.clear();
  log.ToggleDebugMode();
  EXPECT_FALSE(mode);
  EXPECT_EQ(host.FLines, (L{{"Full debug mode is disabled", 4}}));
}

TEST(MessageLog, LevelOneBringsTheWindowForwardThenPausesThirtyRefreshes) {
  TTraceHostHooks hooks;
  int brought = 0;
  bool hostAgrees = false;
  // This hook counts only the times the host agreed to bring the window forward.
  hooks.BringToFront = [&] {
    if (hostAgrees) ++brought;
    return hostAgrees;
  };
  TUDSSystemMessageLog log(100, hooks);
  // A level-2 line does not bring the window forward, and a level-1 line the host refuses does not
  // start the pause. The next accepted level-1 line comes forward at once.
  log.LogMsg("warning", TTraceClock::now(), 2);
  log.Refresh();
  EXPECT_EQ(brought, 0);
  log.LogMsg("refused by the host", TTraceClock::now(), 1);
  log.Refresh();
  EXPECT_EQ(brought, 0);
  hostAgrees = true;
  log.LogMsg("error", TTraceClock::now(), 1);
  log.Refresh();
  EXPECT_EQ(brought, 1);
  // The refresh that came forward and these 29 make up the thirty-refresh pause. None of them
  // brings the window forward again.
  for (int i = 1; i < 30; ++i) {  // refreshes 1..29 after coming forward
    log.LogMsg("again", TTraceClock::now(), 1);
    log.Refresh();
  }
  EXPECT_EQ(brought, 1);
  log.LogMsg("after the pause", TTraceClock::now(), 1);
  // The thirty-first refresh with a level-1 line brings the window forward again.
  log.Refresh();
  EXPECT_EQ(brought, 2);
}

// Four posters and a refreshing main thread: every line accepted arrives once and in its
// poster's order, and posting never waits (a poster that met a busy lock lost its line).
TEST(MessageLog, PostersOnFourThreadsLoseNothingAcceptedAndKeepTheirOrder) {
  // The largest capacity keeps rows to compare, and DroppedOldest counts whatever the display
  // still overwrote.
  TUDSSystemMessageLog log(TUDSSystemMessageLog::MAX_CAPACITY);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> posters;
  std::atomic<uint64_t> accepted{0};
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (log.LogMsg(std::to_string(t) + ":" + std::to_string(i), TTraceClock::now(), 5))
          accepted.fetch_add(1);
      running.fetch_sub(1);
    });
  // The main thread refreshes while the posters run, as a window's timer would.
  while (running.load() > 0) {
    log.Refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& p : posters) p.join();
  log.Refresh();
  // Every accepted line is either a row or counted as dropped, so none was lost or duplicated.
  EXPECT_EQ(log.RowCount() + log.DroppedOldest(), accepted.load());
  int last[kThreads] = {-1, -1, -1, -1};
  for (size_t r = 0; r < log.RowCount(); ++r) {
    const std::string& text = log.Row(r).FText;
    // Each row is "t:i" with a single-digit thread index t.
    const int t = text[0] - '0';
    const int i = std::stoi(text.substr(2));
    // Indices must only increase for each poster. Gaps are allowed for refused or dropped lines.
    ASSERT_GT(i, last[t]) << text;
    last[t] = i;
  }
}

// --- trace ---

TEST(Trace, CapacityChangeRebuildsTheChainEmpty) {
  TISO15765TraceLog trace;
  trace.SetCapacity(5000);
  // A request above the limit is clamped to 1000.
  EXPECT_EQ(trace.Capacity(), 1000u);
  trace.LogMsg(Entry(0x7E0, 1, {0x22}, "shown"));
  trace.Refresh();
  trace.LogMsg(Entry(0x7E0, 2, {0x22}, "posted, not yet shown"));
  TCountingSink sink;
  // Changing the capacity resets the view once. The entry posted but not yet shown is discarded
  // too, so the next refresh shows nothing.
  trace.SetCapacity(3, &sink);
  EXPECT_EQ(sink.FResets, 1);
  trace.Refresh();
  EXPECT_EQ(trace.RowCount(), 0u);
  for (int i = 0; i < 5; ++i) trace.LogMsg(Entry(0x7E0, 10 + i, {0x22}, std::to_string(i)));
  trace.Refresh();
  // At capacity 3, the newest 2 of 5 entries are shown.
  EXPECT_EQ(TraceComments(trace), (std::vector<std::string>{"3", "4"}));
}

TEST(Trace, RelativeTimeAndDeltaToThePreviousMessageOfTheSameIdentifier) {
  TISO15765TraceLog trace;
  trace.LogMsg(Entry(0x7E0, 1'000'000, {0x22, 0xF1, 0x90}));
  trace.LogMsg(Entry(0x7E8, 1'010'000, {0x62, 0xF1, 0x90}, "msg", "Rx"));
  trace.LogMsg(Entry(0x7E0, 3'500'250, {0x3E, 0x00}));
  trace.Refresh();
  ASSERT_EQ(trace.RowCount(), 3u);
  // Times are seconds with six decimals from microseconds: 3'500'250 µs becomes "3.500250".
  EXPECT_EQ(trace.CellText(2, tcAbsoluteTime), "3.500250");
  EXPECT_EQ(trace.CellText(0, tcDeltaTime), "");
  EXPECT_EQ(trace.CellText(1, tcDeltaTime), "");
  // Delta is measured only to the previous entry with the same identifier. Row 2 is 0x7E0 and the
  // one before it is at 1'000'000, so the delta is 2.500250. Rows 0 and 1 have no predecessor and
  // stay empty.
  EXPECT_EQ(trace.CellText(2, tcDeltaTime), "2.500250");
  trace.SetRelativeTime(true);
  // Relative time subtracts the first row's time stamp, so row 2 gives 3'500'250 - 1'000'000 =
  // 2.500250.
  EXPECT_EQ(trace.CellText(0, tcAbsoluteTime), "0.000000");
  EXPECT_EQ(trace.CellText(2, tcAbsoluteTime), "2.500250");
  EXPECT_EQ(TraceColumnTitle(tcAbsoluteTime, true), "Relative Time");
  EXPECT_EQ(trace.CellText(2, tcIdentifier), "7E0");
  EXPECT_EQ(trace.CellText(2, tcFirstByte + 1), "00");
  // A data column past the entry's length is empty.
  EXPECT_EQ(trace.CellText(2, tcFirstByte + 2), "");
  EXPECT_EQ(trace.CellText(0, tcDataLength), "3");
}

TEST(Trace, FilterAppliesAsEntriesEnterTheDisplay) {
  TISO15765TraceLog trace;
  trace.LogMsg(Entry(0x7E0, 1, {0x22, 0xF1, 0x90}, "read"));
  trace.Refresh();
  std::string error;
  auto filter = TTraceFilter::Parse("sid=22 dir=rx", &error);
  ASSERT_TRUE(filter) << error;
  // The filter is applied only as entries enter the display, so the row "read" that is already
  // shown stays.
  trace.SetFilter(*filter);
  trace.LogMsg(Entry(0x7E0, 2, {0x22, 0xF1, 0x90}, "request", "Tx"));
  trace.LogMsg(Entry(0x7E8, 3, {0x62, 0xF1, 0x90}, "positive", "Rx"));
  trace.LogMsg(Entry(0x7E8, 4, {0x7F, 0x22, 0x31}, "negative", "Rx"));
  trace.LogMsg(Entry(0x7E8, 5, {0x50, 0x01}, "other service", "Rx"));
  trace.Refresh();
  // With sid=22 dir=rx, the Rx answers to 0x22 pass, both positive 0x62 and negative 0x7F 0x22.
  // The Tx request and the 0x50 answer are filtered out.
  EXPECT_EQ(TraceComments(trace), (std::vector<std::string>{"read", "positive", "negative"}));
  // "Add to filter" takes the identifier of the selected row.
  trace.SetFilter({});
  // Row 1 is "positive", so its identifier 0x7E8 becomes the filter.
  trace.AddToFilter(1);
  EXPECT_EQ(trace.Filter().ToText(), "id=7E8");
  trace.LogMsg(Entry(0x7E0, 6, {0x3E, 0x00}, "other id"));
  trace.LogMsg(Entry(0x7E8, 7, {0x7E, 0x00}, "same id", "Rx"));
  trace.Refresh();
  EXPECT_EQ(TraceComments(trace).back(), "same id");
  // The three earlier rows stay and only "same id" is added.
  EXPECT_EQ(trace.RowCount(), 4u);
}

TEST(Trace, OtherViewKeepsOneRowPerIdentifierDirectionAndService) {
  TISO15765TraceLog trace;
  trace.LogMsg(Entry(0x7E0, 1'000, {0x22, 0xF1, 0x90}, "read 1"));
  trace.LogMsg(Entry(0x7E8, 2'000, {0x62, 0xF1, 0x90}, "answer", "Rx"));
  trace.Refresh();
  TCountingSink sink;
  // Leaving chronological order rebuilds the view with one reset, keeping one row per identifier,
  // direction and service.
  trace.SetChronological(false, &sink);
  EXPECT_EQ(sink.FResets, 1);
  EXPECT_EQ(TraceComments(trace), (std::vector<std::string>{"read 1", "answer"}));
  struct TChanges : TCountingSink {
    std::vector<size_t> FChanged;
    void EndRowChange(size_t ARow) override { FChanged.push_back(ARow); }
  } changes;
  changes.FRows = trace.RowCount();
  trace.LogMsg(Entry(0x7E0, 5'000, {0x22, 0xF1, 0x91}, "read 2"));
  trace.LogMsg(Entry(0x7E0, 6'000, {0x3E, 0x00}, "tester present"));
  // "read 2" matches row 0 on identifier, direction and service 0x22, so it replaces that row in
  // place and is reported through EndRowChange(0). Service 0x3E appends a new row.
  trace.Refresh(&changes);
  EXPECT_EQ(TraceComments(trace), (std::vector<std::string>{"read 2", "answer", "tester present"}));
  EXPECT_EQ(changes.FChanged, (std::vector<size_t>{0}));
  EXPECT_EQ(changes.FRows, 3u);
  // The replaced row's delta is measured from the entry it replaced: 5'000 - 1'000 µs gives
  // 0.004000.
  EXPECT_EQ(trace.CellText(0, tcDeltaTime), "0.004000");
  trace.SetChronological(true, &sink);
  // Chronological order shows all four entries again.
  EXPECT_EQ(trace.RowCount(), 4u);
}

TEST(Trace, FilterTextForms) {
  struct TCase {
    const char* FText;
    const char* FCanonical;  // nullptr: refused, FError names the cause
    const char* FError;
  };
  // Identifiers are written upper case without 0x, and a trailing x marks 29 bits. 800 is above 11
  // bits and 20000000x is above 29 bits, so both are refused. A service identifier must fit one
  // byte. The text value keeps its spaces, and a part without "=" is refused.
  const TCase cases[] = {
      {"", "", nullptr},
      {"id=7e0,0x7E8", "id=7E0,7E8", nullptr},
      {"id=18DA00F1x", "id=18DA00F1x", nullptr},
      {"ID=7E0 Dir=Tx sid=22,2e text=Vehicle Ident", "id=7E0 dir=Tx sid=22,2E text=Vehicle Ident", nullptr},
      {"id=800", nullptr, "Not an identifier"},
      {"id=20000000x", nullptr, "Not an identifier"},
      {"sid=123", nullptr, "Not a service identifier"},
      {"colour=red", nullptr, "Unknown filter part"},
      {"7E0", nullptr, "key=value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FText);
    std::string error;
    const auto f = TTraceFilter::Parse(c.FText, &error);
    if (c.FCanonical) {
      ASSERT_TRUE(f) << error;
      EXPECT_EQ(f->ToText(), c.FCanonical);
    } else {
      EXPECT_FALSE(f);
      EXPECT_NE(error.find(c.FError), std::string::npos) << error;
    }
  }
  // A text filter looks at parameter names, case-insensitively. The entry matches only once it has
  // the name "VIN".
  TTraceFilter text = *TTraceFilter::Parse("text=vin", nullptr);
  TUDSTraceLine e = Entry(0x7E8, 1, {0x62, 0xF1, 0x90}, "Read");
  EXPECT_FALSE(text.Matches(e));
  e.FNames = {"VIN"};
  EXPECT_TRUE(text.Matches(e));
}

TEST(Trace, IdentifierDecoding) {
  struct TCase {
    uint32_t FId;
    const char* FJ1939;
    const char* FCANopen;
  };
  const uint32_t x = TRACE_ID_EXTENDED;
  // Take 0x18DA00F1: the top bits give priority 6 and the PF byte is 0xDA. Because 0xDA is below
  // 0xF0, the next byte 0x00 is the destination, and 0xF1 is the source. On 11-bit identifiers,
  // 0x185 is 0x180 TPDO1 plus node 5.
  const TCase cases[] = {
      {x | 0x18DA00F1, "J1939 P6 PGN 0xDA00 (USDT physical) SA 0xF1 DA 0x00", "no CANopen identifier (29-bit)"},
      {x | 0x18FECA00, "J1939 P6 PGN 0xFECA (DM1) SA 0x00", "no CANopen identifier (29-bit)"},
      {x | 0x0CF00400, "J1939 P3 PGN 0xF004 SA 0x00", "no CANopen identifier (29-bit)"},
      {0x185, "no J1939 identifier (11-bit)", "TPDO1 node 5"},
      {0x601, "no J1939 identifier (11-bit)", "SDO rx node 1"},
      {0x000, "no J1939 identifier (11-bit)", "NMT"},
      {0x080, "no J1939 identifier (11-bit)", "SYNC"},
      {0x08A, "no J1939 identifier (11-bit)", "EMCY node 10"},
      {0x77F, "no J1939 identifier (11-bit)", "NMT error control node 127"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FId);
    EXPECT_EQ(DecodeJ1939(c.FId), c.FJ1939);
    EXPECT_EQ(DecodeCANopen(c.FId), c.FCANopen);
  }
  TISO15765TraceLog trace;
  trace.LogMsg(Entry(0x185, 1, {1}, "pdo"));
  trace.Refresh();
  trace.SetIdDecoding(TIdDecoding::CANopen);
  // The decoded text is appended to the comment in brackets.
  EXPECT_EQ(trace.CellText(0, tcComment), "pdo [TPDO1 node 5]");
}

// The generated C snippet compiles against the public script API header.
TEST(Trace, CopyAsCScriptCompiles) {
  TISO15765TraceLog trace;
  trace.LogMsg(Entry(0x7E0, 1, {0x10, 0x03}, "Extended */ session"));
  trace.LogMsg(Entry(0x7E8, 2, {0x50, 0x03}, "answer", "Rx"));
  std::vector<uint8_t> big(20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  trace.LogMsg(Entry(0x7E0, 3, big, "long\r\nrequest"));
  TUDSTraceLine cut = Entry(0x7E0, 4, {0x36, 0x01});
  // Only 2 of the 5000 bytes were kept, so this request is left out of the sends and the snippet
  // says so.
  cut.FDataLength = 5000;
  trace.LogMsg(cut);
  trace.Refresh();
  ASSERT_EQ(trace.RowCount(), 5u);
  const std::string c = trace.CScriptText({0, 1, 2, 3, 4});
  // Only complete Tx entries are sent: the session request and the 20-byte request. The two rows
  // of the split comment share one entry and count once.
  EXPECT_NE(c.find("Sends 2 request(s)"), std::string::npos) << c;
  EXPECT_NE(c.find("{0x10, 0x03}"), std::string::npos) << c;
  // Answers are not turned into sends.
  EXPECT_EQ(c.find("0x50, 0x03"), std::string::npos) << c;
  EXPECT_NE(c.find("left out: the trace kept 2 of its 5000 bytes"), std::string::npos) << c;
  testsupport::TempDir dir("trace_cscript");
  testsupport::WriteText(dir / "snippet.c", "#include <fennick/fennick_api.h>\n" + c);
  // The compiler only checks syntax, with warnings as errors, so the snippet must be warning-free
  // C99.
  const std::string cmd = "cc -std=c99 -Wall -Wextra -Werror -fsyntax-only -I" FENNICK_INCLUDE_DIR " " +
                          (dir / "snippet.c") + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns the compiler's exit status. On failure the compiler output and the snippet are
  // printed.
  EXPECT_EQ(pclose(p), 0) << out << "\n" << c;
}

TEST(Trace, PostedEntriesAreBounded) {
  TISO15765TraceLog trace;
  // Data, comment and parameter names each exceed their bound in one entry.
  TUDSTraceLine huge = Entry(0x7E0, 1, std::vector<uint8_t>(100000, 0xAA));
  huge.FComment = std::string(200000, 'c');
  huge.FNames.assign(5000, "n");
  trace.LogMsg(huge);
  trace.Refresh();
  ASSERT_EQ(trace.RowCount(), 1u);
  const TUDSTraceLine& e = *trace.Row(0).FEntry;
  EXPECT_EQ(e.FData.size(), TRACE_MAX_DATA);
  EXPECT_EQ(e.FDataLength, 100000u);
  EXPECT_EQ(e.FComment.size(), TRACE_MAX_TEXT);
  // Each field is cut to its own limit, while FDataLength keeps the original size.
  EXPECT_EQ(e.FNames.size(), TRACE_MAX_PARAMETERS);
}

// Four posters into a small chain while the main thread refreshes: entries of one
// poster stay in their order and the display never outgrows its ring.
TEST(Trace, FourPostersKeepTheirOrder) {
  TISO15765TraceLog trace;
  // With capacity 64 the display holds at most 63 rows.
  trace.SetCapacity(64);
  std::atomic<int> running{4};
  std::vector<std::thread> posters;
  for (uint32_t t = 0; t < 4; ++t)
    posters.emplace_back([&trace, &running, t] {
      // Each poster's time stamps are its sequence numbers, so they show its posting order.
      for (uint64_t i = 0; i < 20000; ++i) trace.LogMsg(Entry(0x700u + t, i, {0x3E}));
      running.fetch_sub(1);
    });
  uint64_t last[4] = {0, 0, 0, 0};
  bool seen[4] = {false, false, false, false};
  size_t checked = 0;
  auto check = [&] {
    for (; checked < trace.RowCount(); ++checked) {
      const TUDSTraceLine& e = *trace.Row(checked).FEntry;
      const uint32_t t = e.FIdentifier - 0x700u;
      ASSERT_LT(t, 4u);
      // A poster's first row has nothing to compare with. Its time stamp can be 0, which a strict
      // comparison against the starting 0 would reject.
      if (seen[t]) {
        ASSERT_GT(e.FTimeStamp, last[t]);
      }
      seen[t] = true;
      last[t] = e.FTimeStamp;
    }
  };
  while (running.load() > 0) {
    trace.Clear();  // so that every refresh's rows are new and checked from row 0
    checked = 0;
    trace.Refresh();
    check();
    // The display never holds more than capacity - 1 rows.
    ASSERT_LE(trace.RowCount(), 63u);
  }
  for (auto& p : posters) p.join();
}

}  // namespace
