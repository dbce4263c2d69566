// The desktop host with the real package: open a project's windows, connect with
// the simulated ECU, save, reopen and find the same windows, layout and
// settings; the project-modified mark, toasts, the connect variable, the prompt
// service on unsaved changes, and the form registry's frame callbacks.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDockWidget>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QTableView>
#include <QTreeView>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "AppTestSupport.h"
#include "host/SystemVar.h"
#include "lomhost/app/DesktopHost.h"
#include "lomhost/app/HostForms.h"
#include "lomhost/app/HostWindow.h"
#include "lomhost/app/LogModel.h"
#include "lomhost/app/PromptService.h"
#include "lomhost/app/SysVarModel.h"
#include "lomhost/services/TraceReader.h"
#include "uds/CanUdsService.h"
#include "uds/EthernetUdsService.h"

using lomhost::DesktopHost;
using lomhost::HostWindow;

namespace {

// Each test installs the scripted prompts before the host starts, so no modal dialog waits on a
// person. It then starts a host on the program-wide services with the plug-in file and shows the
// main window.
class DesktopHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lomhost::SetPrompts(&prompts_);
    host_ = std::make_unique<DesktopHost>(apptest::Services());
    std::string error;
    ASSERT_TRUE(host_->Start(FENNICK_PLUGIN_FILE, &error)) << error;
    Window().show();
  }
  // The prompts are cleared only after the host is stopped and gone, so anything the host asks
  // while stopping still reaches prompts_.
  void TearDown() override {
    if (host_) host_->Stop();
    host_.reset();
    lomhost::SetPrompts(nullptr);
  }
  HostWindow& Window() { return host_->Window(); }
  // Replaces the host on the same shared services, as a new program run would. A reopened project
  // must then rebuild its windows and settings from the saved file alone.
  void Restart() {
    host_->Stop();
    host_ = std::make_unique<DesktopHost>(apptest::Services());
    std::string error;
    ASSERT_TRUE(host_->Start(FENNICK_PLUGIN_FILE, &error)) << error;
    Window().show();
  }
  // Compares the exact menu text, including its '&' mnemonic. Searches the named top-level menu
  // and one level of submenus, and returns null when nothing matches.
  QAction* MenuAction(const QString& AMenu, const QString& AText) {
    for (QAction* top : Window().menuBar()->actions()) {
      if (top->text() != AMenu || top->menu() == nullptr) continue;
      for (QAction* a : top->menu()->actions()) {
        if (a->text() == AText) return a;
        if (a->menu() != nullptr) {
          for (QAction* b : a->menu()->actions()) {
            if (b->text() == AText) return b;
          }
        }
      }
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so dir_ goes first and removes the test's project
  // files, and prompts_ outlives host_.
  lomhost::ScriptedPromptService prompts_;
  std::unique_ptr<DesktopHost> host_;
  testsupport::TempDir dir_{"lomhost_project"};
};

}  // namespace

TEST_F(DesktopHostTest, WindowsNewListsThePluginClassesWithCaptionsAndTheHostWindows) {
  QStringList captions;
  for (const char* text : {"UDS Diagnostic Module", "UDS Diagnostic Database Module",
                           "UDS Diagnostic DTC Analysis Module",
                           "UDS Diagnostic Normal Action Panel", "Host Log", "System Variables"}) {
    // Each class's menu entry carries its form class name in data(); index 0 is the module class
    // and index 4 the host log class.
    QAction* a = MenuAction("&Windows", text);
    ASSERT_NE(a, nullptr) << text;
    captions << a->data().toString();
  }
  EXPECT_EQ(captions.at(0), "TfrmDiagnostics");
  EXPECT_EQ(captions.at(4), lomhost::kLogFormClass);
  // Choosing a class opens the next free instance in a dock named class#instance.
  MenuAction("&Windows", "UDS Diagnostic Module")->trigger();
  MenuAction("&Windows", "UDS Diagnostic Module")->trigger();
  ASSERT_NE(Window().DockOf("TfrmDiagnostics", 1), nullptr);
  EXPECT_EQ(Window().DockOf("TfrmDiagnostics", 1)->objectName(), "TfrmDiagnostics#1");
  EXPECT_EQ(Window().DockOf("TfrmDiagnostics", 1)->windowTitle(), "UDS Diagnostic Module (2)");
  // Opening a window marks the project modified, and the title keeps Qt's "[*]" placeholder for
  // that mark.
  EXPECT_TRUE(Window().IsModified());
  EXPECT_TRUE(Window().windowTitle().contains("[*]"));
}

TEST_F(DesktopHostTest, ProjectRoundTripRestoresWindowsLayoutSettingsAndConnects) {
  HostWindow& w = Window();
  ASSERT_NE(w.OpenWindow("TfrmDiagnostics", 0), nullptr);
  ASSERT_NE(w.OpenWindow("TfrmDiagnosticsDB", 3), nullptr);
  ASSERT_NE(w.OpenWindow(lomhost::kLogFormClass, 0), nullptr);
  ASSERT_NE(w.OpenWindow(lomhost::kSysVarFormClass, 0), nullptr);
  // The same instance twice is the open window.
  EXPECT_EQ(w.OpenWindow("TfrmDiagnostics", 0),
            apptest::Services().Forms().FindForm("TfrmDiagnostics", 0));
  EXPECT_EQ(w.OpenWindow("NoSuchClass", 0), nullptr);

  // A layout: module left, variables right above the log, the DB window floating.
  QDockWidget* module = w.DockOf("TfrmDiagnostics", 0);
  QDockWidget* db = w.DockOf("TfrmDiagnosticsDB", 3);
  QDockWidget* log = w.DockOf(lomhost::kLogFormClass, 0);
  QDockWidget* vars = w.DockOf(lomhost::kSysVarFormClass, 0);
  w.addDockWidget(Qt::LeftDockWidgetArea, module);
  w.addDockWidget(Qt::RightDockWidgetArea, vars);
  w.splitDockWidget(vars, log, Qt::Vertical);
  db->setFloating(true);
  // Lets the dock layout settle before any geometry is read or saved.
  apptest::RunFor(50);
  // A window's own settings.
  auto* logWindow = qobject_cast<lomhost::LogWindow*>(log->widget());
  ASSERT_NE(logWindow, nullptr);
  logWindow->SetDisplayLevel(2);
  // Bus settings.
  lomhost::BusSettings bus;
  bus.canBitrate = 250000;
  bus.fdDataBitrate = 4000000;
  // Port 0 makes the simulated ECU bind any free DoIP port, which SimulatedDoipPort reports later.
  bus.doipPort = 0;  // any free port: tests run side by side
  w.Bus().SetSettings(bus);

  // Connect with the simulated ECU: the windows hear of it, the ECU answers.
  QString error;
  ASSERT_TRUE(w.ConnectApplication(&error)) << error.toStdString();
  EXPECT_TRUE(w.Bus().SimulatedEcuAttached());
  // The module's connect switch follows the host's connection.
  auto* connectSwitch = module->findChild<QAction*>("actConnect");
  ASSERT_NE(connectSwitch, nullptr);
  // The module learns of the connection through posted events, so the switch is polled while the
  // event loop runs.
  EXPECT_TRUE(apptest::RunUntil([&] { return connectSwitch->isChecked(); }));
  {
    TCANUDSService can(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
    ASSERT_EQ(can.FErroCode, 0);
    uint8_t out[64];
    int32_t n = sizeof(out);
    // The simulated ECU answers the identifier read over the virtual CAN bus with its fixed test
    // string.
    ASSERT_EQ(can.UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out, &n, true, nullptr), 0);
    EXPECT_EQ(std::string(out, out + n), "FENNICKSIM0000001");
  }
  {
    // The same read goes over DoIP to the port the simulated ECU bound: connect, routing
    // activation, read, disconnect.
    TEthernetUDSService eth(0);
    ASSERT_EQ(eth.CreateResult(), 0);
    eth.SetTCPDUTPara("127.0.0.1", w.Bus().SimulatedDoipPort());
    eth.SetIDPara(0x0E80, 0xE400, 0x0E81);
    ASSERT_EQ(eth.Connect(), 0);
    ASSERT_EQ(eth.Active_Routing(0x00), 0);
    uint8_t out[64];
    int32_t n = sizeof(out);
    ASSERT_EQ(eth.UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out, &n, true, nullptr), 0);
    EXPECT_EQ(std::string(out, out + n), "FENNICKSIM0000001");
    eth.DisConnect();
  }

  const QString path = QString::fromStdString(dir_ / "bench.lhp");
  ASSERT_TRUE(w.SaveProjectAs(path, &error)) << error.toStdString();
  EXPECT_FALSE(w.IsModified());
  EXPECT_EQ(w.ProjectPath(), path);
  EXPECT_TRUE(w.windowTitle().startsWith("bench.lhp"));
  std::map<QString, QRect> geometry;
  // Geometry is keyed by dock object name, class#instance, so it can be matched after the restart.
  for (QDockWidget* d : w.Docks()) geometry[d->objectName()] = d->geometry();
  const bool dbFloating = db->isFloating();
  const Qt::DockWidgetArea moduleArea = w.dockWidgetArea(module);
  const Qt::DockWidgetArea logArea = w.dockWidgetArea(log);

  Restart();
  HostWindow& again = Window();
  // The new host starts with no docks, so every dock found below comes from the project file.
  EXPECT_TRUE(again.Docks().empty());
  ASSERT_TRUE(again.OpenProject(path, &error)) << error.toStdString();
  std::vector<std::string> names;
  for (QDockWidget* d : again.Docks()) names.push_back(d->objectName().toStdString());
  // The docks come back ordered by class and instance as saved, not in the order they were opened.
  EXPECT_EQ(names, (std::vector<std::string>{"TfrmDiagnostics#0", "TfrmDiagnosticsDB#3",
                                             "TfrmHostLog#0", "TfrmSystemVariables#0"}));
  apptest::RunFor(50);
  EXPECT_EQ(again.DockOf("TfrmDiagnosticsDB", 3)->isFloating(), dbFloating);
  EXPECT_EQ(again.dockWidgetArea(again.DockOf("TfrmDiagnostics", 0)), moduleArea);
  EXPECT_EQ(again.dockWidgetArea(again.DockOf(lomhost::kLogFormClass, 0)), logArea);
  // Docked windows come back where they were (the splitters within a few pixels).
  for (QDockWidget* d : again.Docks()) {
    if (d->isFloating()) continue;
    const QRect before = geometry[d->objectName()];
    const QRect after = d->geometry();
    // Docked geometry may differ by up to 8 pixels per edge because splitters are restored
    // approximately.
    EXPECT_LE(std::abs(before.x() - after.x()), 8) << d->objectName().toStdString();
    EXPECT_LE(std::abs(before.y() - after.y()), 8) << d->objectName().toStdString();
    EXPECT_LE(std::abs(before.width() - after.width()), 8) << d->objectName().toStdString();
    EXPECT_LE(std::abs(before.height() - after.height()), 8) << d->objectName().toStdString();
  }
  // The vertical split is restored: the log sits below the variables.
  EXPECT_GT(again.DockOf(lomhost::kLogFormClass, 0)->y(),
            again.DockOf(lomhost::kSysVarFormClass, 0)->y());
  auto* logAgain =
      qobject_cast<lomhost::LogWindow*>(again.DockOf(lomhost::kLogFormClass, 0)->widget());
  ASSERT_NE(logAgain, nullptr);
  EXPECT_EQ(logAgain->DisplayLevel(), 2);
  // The bus settings compare equal as a whole, including doipPort 0.
  EXPECT_EQ(again.Bus().Settings(), bus);
  EXPECT_FALSE(again.IsModified());
  // Saving puts the project path at the front of the recent list.
  EXPECT_EQ(again.Recent().List().front(), path.toStdString());
  // Reopened windows connect again with the restored settings.
  ASSERT_TRUE(again.ConnectApplication(&error)) << error.toStdString();
  auto* switchAgain = again.DockOf("TfrmDiagnostics", 0)->findChild<QAction*>("actConnect");
  ASSERT_NE(switchAgain, nullptr);
  EXPECT_TRUE(apptest::RunUntil([&] { return switchAgain->isChecked(); }));
  again.DisconnectApplication();
  EXPECT_TRUE(apptest::RunUntil([&] { return !switchAgain->isChecked(); }));
  EXPECT_FALSE(again.Bus().SimulatedEcuAttached());
}

TEST_F(DesktopHostTest, DamagedProjectsAreRefusedWithTheReason) {
  struct Case {
    const char* text;  // null: no file
    const char* reasonPart;
  };
  const Case cases[] = {
      {nullptr, "no project file"},
      {"[Other]\nA=1\n", "not a lomhost project"},
      {"[Project]\nFormat=7\n", "format 7 is not supported"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / "damaged.lhp";
    // Removing the file first gives the null case no file at all; the other cases overwrite it.
    std::filesystem::remove(path);
    if (c.text != nullptr) std::ofstream(path) << c.text;
    QString error;
    EXPECT_FALSE(Window().OpenProject(QString::fromStdString(path), &error));
    EXPECT_TRUE(error.contains(c.reasonPart)) << error.toStdString();
  }
  // Entries that do not make a window are skipped and named in the log; the rest opens.
  const std::string path = dir_ / "partly.lhp";
  // Four entries: a valid one, an unknown class, one without an instance, and one with an instance
  // the class does not have. Only the first makes a dock. The out-of-range CanBitrate is logged,
  // and the project still opens.
  std::ofstream(path) << "[Project]\nFormat=1\n[Windows]\nCount=4\nWindow1=TfrmHostLog,0\n"
                         "Window2=Nothing,1\nWindow3=TfrmHostLog\nWindow4=TfrmDiagnostics,123\n"
                         "[Bus]\nCanBitrate=5\n";
  QString error;
  ASSERT_TRUE(Window().OpenProject(QString::fromStdString(path), &error));
  EXPECT_EQ(Window().Docks().size(), 1u);
  // Log lines are posted, so they are flushed before the rows are read.
  Window().Log().Flush();
  QStringList lines;
  for (int r = 0; r < Window().Log().rowCount(); ++r) lines << Window().Log().LineAt(r).text;
  const QString all = lines.join('\n');
  EXPECT_TRUE(all.contains("no window class 'Nothing'"));
  EXPECT_TRUE(all.contains("'TfrmHostLog' is not CLASS,INSTANCE"));
  EXPECT_TRUE(all.contains("'TfrmDiagnostics,123' has no instance"));
  EXPECT_TRUE(all.contains("CanBitrate out of range"));
}

TEST_F(DesktopHostTest, PluginSideModifiedMarkAndToastsReachTheWindow) {
  HostWindow& w = Window();
  w.SetModified(false);
  // From another thread, as the plug-in's worker threads do.
  std::thread([] {
    apptest::Services().ProjectModified(true);
    apptest::Services().MakeToast("Save Diagnostic Configuration Success!", "Diagnostic", 3);
  }).join();
  ASSERT_TRUE(apptest::RunUntil([&] { return w.IsModified() && w.CurrentToast() != nullptr; }));
  EXPECT_TRUE(w.CurrentToast()->text().contains("Save Diagnostic Configuration Success!"));
  EXPECT_TRUE(w.CurrentToast()->isVisible());
}

TEST_F(DesktopHostTest, ConnectVariableConnectsWithinItsLimits) {
  HostWindow& w = Window();
  w.Bus().SetSettings([] {
    lomhost::BusSettings s;
    s.doipPort = 0;
    return s;
  }());
  std::string error;
  auto& vars = apptest::Services().SystemVars();
  // Writing 1 to the variable starts a connect, which completes on the event loop.
  ASSERT_TRUE(vars.WriteText("Host.ApplicationConnected", "1", &error)) << error;
  ASSERT_TRUE(apptest::RunUntil([&] { return w.Bus().IsConnected(); }));
  // 2 is outside the variable's limits, so the write is refused with a reason.
  EXPECT_FALSE(vars.WriteText("Host.ApplicationConnected", "2", &error));
  EXPECT_FALSE(error.empty());
  // The menu disconnects; the variable follows.
  w.DisconnectApplication();
  // Disconnecting from the menu resets the variable to 0 without running the event loop.
  EXPECT_EQ(vars.FindVar("Host.ApplicationConnected")->GetInt(), 0);
  // Bad settings: the variable falls back and the reason is logged.
  lomhost::BusSettings bad;
  // A CAN bit rate of 1 makes the connect fail. The write itself succeeds, and the variable falls
  // back to 0 once the failure is handled.
  bad.canBitrate = 1;
  w.Bus().SetSettings(bad);
  ASSERT_TRUE(vars.WriteText("Host.ApplicationConnected", "1", &error));
  apptest::RunFor(100);
  EXPECT_FALSE(w.Bus().IsConnected());
  EXPECT_EQ(vars.FindVar("Host.ApplicationConnected")->GetInt(), 0);
}

TEST_F(DesktopHostTest, UnsavedChangesAskThroughThePromptService) {
  HostWindow& w = Window();
  w.OpenWindow(lomhost::kLogFormClass, 0);
  ASSERT_TRUE(w.IsModified());
  QAction* newProject = MenuAction("&File", "&New");
  ASSERT_NE(newProject, nullptr);
  // Scripted answers are used in order. Cancel on the unsaved-changes question leaves the project
  // as it was.
  prompts_.answers = {lomhost::PromptService::Answer::Cancel};
  newProject->trigger();
  EXPECT_EQ(w.Docks().size(), 1u);  // cancelled: nothing changed
  ASSERT_EQ(prompts_.records.size(), 1u);
  EXPECT_EQ(prompts_.records[0].kind, "ask");
  // No discards the changes without saving, which empties the project and clears the modified
  // mark.
  prompts_.answers = {lomhost::PromptService::Answer::No};
  newProject->trigger();
  EXPECT_TRUE(w.Docks().empty());
  EXPECT_FALSE(w.IsModified());

  // Save As asks for a file with the host's filter; a name without extension gets ".lhp".
  w.OpenWindow(lomhost::kSysVarFormClass, 0);
  // The chosen name has no extension, so Save As writes chosen.lhp.
  prompts_.fileNames = {QString::fromStdString(dir_ / "chosen")};
  MenuAction("&File", "Save &As...")->trigger();
  EXPECT_EQ(prompts_.records.back().kind, "save");
  EXPECT_EQ(prompts_.records.back().filter, "Lomhost Project|*.lhp|All Files|*");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "chosen.lhp"));
  EXPECT_FALSE(w.IsModified());
  // Open with no file chosen (the dialog was cancelled) changes nothing.
  MenuAction("&File", "&Open...")->trigger();
  EXPECT_EQ(prompts_.records.back().kind, "open");
  EXPECT_EQ(w.Docks().size(), 1u);
}

TEST_F(DesktopHostTest, ClosingADockFinalizesItsFormAndBringToFrontRaisesIt) {
  HostWindow& w = Window();
  auto& forms = apptest::Services().Forms();
  // The log opens after the variables and is tabbed over them, so raising the variables must make
  // them visible again.
  TLomForm* vars = w.OpenWindow(lomhost::kSysVarFormClass, 0);
  TLomForm* log = w.OpenWindow(lomhost::kLogFormClass, 0);
  ASSERT_NE(vars, nullptr);
  // Tabbed together: the log is on top; the form manager raises the variables.
  EXPECT_TRUE(forms.BringToFront(vars));
  apptest::RunFor(30);
  EXPECT_FALSE(w.DockOf(lomhost::kSysVarFormClass, 0)->visibleRegion().isEmpty());
  // The models of the open windows stay consistent under the model tester.
  auto* tree = w.DockOf(lomhost::kSysVarFormClass, 0)->findChild<QTreeView*>();
  ASSERT_NE(tree, nullptr);
  // The tester is attached before the log is closed, so model changes during the close are checked
  // too; Fatal stops the test at the first inconsistency.
  QAbstractItemModelTester tester(tree->model(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  w.DockOf(lomhost::kLogFormClass, 0)->close();
  // The form is finalized after the dock closes, through the event loop, so its removal from the
  // registry is polled.
  ASSERT_TRUE(apptest::RunUntil([&] { return forms.FindForm(lomhost::kLogFormClass, 0) == nullptr; }));
  EXPECT_EQ(w.DockOf(lomhost::kLogFormClass, 0), nullptr);
  EXPECT_FALSE(forms.BringToFront(log));  // gone
  // Closing the last form through the registry also removes its dock.
  EXPECT_TRUE(forms.CloseForm(vars));
  EXPECT_TRUE(w.Docks().empty());
}

TEST_F(DesktopHostTest, ScreenshotsOfTheDemoProject) {
  host_->OpenDemoProject();
  lomhost::BusSettings s;
  s.doipPort = 0;
  Window().Bus().SetSettings(s);
  QString error;
  ASSERT_TRUE(Window().ConnectApplication(&error)) << error.toStdString();
  // Screenshots are prepared after connecting, so every window and page is shown in its connected
  // state.
  host_->PrepareScreenshots();
  QStringList written;
  ASSERT_TRUE(host_->SaveScreenshots(QString::fromStdString(dir_ / "shots"), &written, &error))
      << error.toStdString();
  QStringList names;
  for (const QString& f : written) {
    names << QFileInfo(f).fileName();
    QImage image(f);
    EXPECT_FALSE(image.isNull()) << f.toStdString();
    // Each written file must load as an image wider than 100 pixels.
    EXPECT_GT(image.width(), 100);
  }
  // Each window; each visible page of a diagnostic window and of its trace.
  EXPECT_EQ(names, (QStringList{"main-window.png",
                                "TfrmDiagnostics_0.png",
                                "TfrmDiagnostics_0_1-protocol-iso-tp.png",
                                "TfrmDiagnostics_0_2-basic-diagnostic-config.png",
                                "TfrmDiagnostics_0_3-diagnostic-console.png",
                                "TfrmDiagnostics_0_4-automatic-diagnostic.png",
                                "TfrmDiagnostics_0_5-service-information.png",
                                "TfrmDiagnostics_0_6-iso15765-2.png",
                                // the seed-and-key windows the basic configuration page opens
                                "TfrmDiagnostics_0_7-seedkeyeditor.png",
                                "TfrmDiagnostics_0_8-seedkeytester.png",
                                "TfrmDiagnosticsDB_0.png",
                                "TfrmDiagnosticsDB_0_1-protocol-iso-tp.png",
                                "TfrmDiagnosticsDB_0_2-diagnostic-console.png",
                                "TfrmDiagnosticsDB_0_3-service-information.png",
                                "TfrmDiagnosticsDB_0_4-iso15765-2.png",
                                "TfrmSystemVariables_0.png",
                                "TfrmHostLog_0.png"}));
  // The demo's layout: the module on the left, the variables above the log on the right.
  QDockWidget* module = Window().DockOf("TfrmDiagnostics", 0);
  QDockWidget* vars = Window().DockOf(lomhost::kSysVarFormClass, 0);
  QDockWidget* log = Window().DockOf(lomhost::kLogFormClass, 0);
  EXPECT_EQ(Window().dockWidgetArea(module), Qt::LeftDockWidgetArea);
  EXPECT_EQ(Window().dockWidgetArea(log), Qt::RightDockWidgetArea);
  EXPECT_LT(vars->y(), log->y());
  // The log is split below the variables, not tabbed with them.
  EXPECT_TRUE(Window().tabifiedDockWidgets(log).isEmpty());
}

TEST_F(DesktopHostTest, SimulatedEcuSwitchDecidesWhatTheNextConnectAttaches) {
  HostWindow& w = Window();
  lomhost::BusSettings s;
  s.doipPort = 0;
  w.Bus().SetSettings(s);
  w.SetModified(false);
  QAction* simulated = MenuAction("&Application", "&Simulated ECU");
  ASSERT_NE(simulated, nullptr);
  QString error;
  ASSERT_TRUE(w.ConnectApplication(&error));
  EXPECT_TRUE(simulated->isChecked());
  // The switch is disabled while connected, so it is toggled only after disconnecting.
  EXPECT_FALSE(simulated->isEnabled());  // not while connected
  EXPECT_TRUE(w.Bus().SimulatedEcuAttached());
  EXPECT_NE(w.Bus().SimulatedDoipPort(), 0);
  w.DisconnectApplication();
  // Triggering the switch turns simulatedEcu off in the settings and marks the project modified.
  simulated->trigger();
  EXPECT_FALSE(w.Bus().Settings().simulatedEcu);
  EXPECT_TRUE(w.IsModified());
  ASSERT_TRUE(w.ConnectApplication(&error));
  EXPECT_FALSE(w.Bus().SimulatedEcuAttached());
  EXPECT_EQ(w.Bus().SimulatedDoipPort(), 0);
  // Nothing answers on the virtual CAN bus now.
  TCANUDSService can(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
  // A short P2 timeout keeps the unanswered read from waiting long before it fails.
  can.tp_set_p2_timeout(50);
  uint8_t out[64];
  int32_t n = sizeof(out);
  EXPECT_NE(can.UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out, &n, true, nullptr), 0);
  w.DisconnectApplication();
}

// Application > Start Bus Recording writes what crosses the bus until it stops, in
// the format the file's extension names; a name without one is refused in words.
TEST_F(DesktopHostTest, BusRecordingWritesASessionInTheFormatOfItsExtension) {
  HostWindow& w = Window();
  lomhost::BusSettings s;
  s.doipPort = 0;
  w.Bus().SetSettings(s);
  QString error;
  ASSERT_TRUE(w.ConnectApplication(&error)) << error.toStdString();
  QAction* start = MenuAction("&Application", "Start Bus &Recording...");
  QAction* stop = MenuAction("&Application", "S&top Bus Recording");
  ASSERT_NE(start, nullptr);
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->isEnabled());

  // A .txt name has no recording format, so the host tells the reason instead of starting.
  prompts_.fileNames.push_back(QString::fromStdString((dir_.Path() / "bus.txt").string()));
  start->trigger();
  ASSERT_EQ(prompts_.records.back().kind, "tell");
  EXPECT_NE(prompts_.records.back().text.indexOf("use .pcap, .asc or .log"), -1);
  EXPECT_FALSE(w.Recorder().IsRecording());

  // The .asc name is accepted with ASC as its format.
  const std::string asc = (dir_.Path() / "bus.asc").string();
  prompts_.fileNames.push_back(QString::fromStdString(asc));
  start->trigger();
  EXPECT_EQ(prompts_.records.back().kind, "save");
  EXPECT_EQ(prompts_.records.back().filter,
            "pcap (Wireshark)|*.pcap|ASC log|*.asc|candump log|*.log");
  ASSERT_TRUE(w.Recorder().IsRecording());
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  auto* label = w.findChild<QLabel*>(QStringLiteral("busRecording"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("Recording: bus.asc (ASC)"));
  EXPECT_EQ(label->toolTip().toStdString(), asc);
  // A second start while recording is refused with a reason.
  EXPECT_FALSE(w.StartBusRecording(QString::fromStdString(asc), &error));
  EXPECT_NE(error.indexOf("runs already"), -1);

  // A VIN read from the simulated ECU (a multi-frame answer) crosses the bus.
  TCANUDSService can(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
  uint8_t out[64];
  int32_t n = sizeof(out);
  // A multi-frame read makes request, first frame, flow control and consecutive frames cross the
  // recorded bus.
  ASSERT_EQ(can.UDS_ReadDataByIdentifier(0, 0xF190, nullptr, 0, out, &n, true, nullptr), 0);
  stop->trigger();
  EXPECT_FALSE(w.Recorder().IsRecording());
  EXPECT_TRUE(start->isEnabled());
  w.DisconnectApplication();

  lomhost::TraceRead read;
  std::string readError;
  // The recording is read back as ASC, and no line may be skipped.
  ASSERT_TRUE(lomhost::ReadTrace(asc, lomhost::TraceFormat::Asc, &read, &readError)) << readError;
  EXPECT_EQ(read.skipped, 0u);
  ASSERT_GE(read.frames.size(), 4u);  // request, first frame, flow control, consecutive frames
  const TLIBCANFD& request = read.frames.front();
  EXPECT_EQ(request.FIdentifier, 0x7E0);
  EXPECT_TRUE(request.GetTX());
  // Byte 0 of the single-frame request is its ISO-TP header, and byte 1 is the UDS
  // ReadDataByIdentifier service 0x22.
  EXPECT_EQ(request.FData[1], 0x22);
  EXPECT_EQ(read.frames[1].FIdentifier, 0x7E8);
  EXPECT_FALSE(read.frames[1].GetTX());
  // A high nibble of 1 marks an ISO-TP first frame.
  EXPECT_EQ(read.frames[1].FData[0] & 0xF0, 0x10);  // the first frame of the VIN
}

// A plug-in class without a window of its own gets the host's frame.
TEST_F(DesktopHostTest, ModuleFrameShowsTheVariablesItsModulePublishes) {
  HostWindow& w = Window();
  ASSERT_NE(w.OpenWindow("TfrmDiagnosticsActionPanel", 2), nullptr);
  QDockWidget* dock = w.DockOf("TfrmDiagnosticsActionPanel", 2);
  auto* tree = dock->findChild<QTreeView*>();
  ASSERT_NE(tree, nullptr);
  QAbstractItemModelTester tester(tree->model(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The frame starts empty because no variable of this module's category exists yet.
  EXPECT_EQ(tree->model()->rowCount(), 0);
  auto& vars = apptest::Services().SystemVars();
  // Only the category "Diagnostic2" belongs to instance 2, and "Diagnostic20" must not match it by
  // prefix.
  auto own = TSystemVar::Create("TesterIsPresent", "Diagnostic2", svtInt32);
  auto other = TSystemVar::Create("TesterIsPresent", "Diagnostic20", svtInt32);
  ASSERT_TRUE(vars.AddInternalVar(own));
  ASSERT_TRUE(vars.AddInternalVar(other));
  // The new variables reach the frame's model through events, so the row count is polled.
  ASSERT_TRUE(apptest::RunUntil([&] { return tree->model()->rowCount() == 1; }));
  const QModelIndex cat = tree->model()->index(0, 0);
  EXPECT_EQ(tree->model()->data(cat).toString(), "Diagnostic2");
  EXPECT_EQ(tree->model()->rowCount(cat), 1);
  vars.DeleteVar(own->CompleteName());
  vars.DeleteVar(other->CompleteName());
  EXPECT_TRUE(apptest::RunUntil([&] { return tree->model()->rowCount() == 0; }));
}

TEST_F(DesktopHostTest, LogWindowCopiesTheSelectedLinesOrAll) {
  HostWindow& w = Window();
  // Clearing first leaves exactly the two lines logged below.
  w.Log().Clear();
  ASSERT_NE(w.OpenWindow(lomhost::kLogFormClass, 0), nullptr);
  auto* window = qobject_cast<lomhost::LogWindow*>(w.DockOf(lomhost::kLogFormClass, 0)->widget());
  ASSERT_NE(window, nullptr);
  apptest::Services().Log("first line", 5);
  apptest::Services().Log("Connect Ethernet DUT Fail", 1);
  ASSERT_TRUE(apptest::RunUntil([&] { return w.Log().rowCount() == 2; }));
  // With no selection every line is copied. Columns are tab-separated and lines newline-separated,
  // with nothing after the last line.
  window->CopyLines();
  const QString all = QApplication::clipboard()->text();
  EXPECT_TRUE(all.contains("\tInfo\tfirst line\n")) << all.toStdString();
  EXPECT_TRUE(all.endsWith("\tError\tConnect Ethernet DUT Fail"));
  // With row 1 selected, only that line is copied.
  window->View()->selectRow(1);
  window->CopyLines();
  EXPECT_FALSE(QApplication::clipboard()->text().contains("first line"));
  EXPECT_TRUE(QApplication::clipboard()->text().contains("Connect Ethernet DUT Fail"));
}
