// The main panel of the diagnostic windows offscreen, over a real module
// controller on the Qt event loop: its tabs and switches by module type, the
// status line's colours, the dialogs answered through the prompt service, and
// the sample flash flow run against the simulated ECU with its progress bars,
// trace and message export.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QTableWidget>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QLabel>
#include <QProgressBar>
#include <QTabWidget>
#include <QTreeView>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "app/AppTestSupport.h"
#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/HexData.h"
#include "services/ServiceCom.h"
#include "lomhost/app/QtMainLoop.h"
#include "services/UDSDataManage.h"
#include "lomhost/services/LomHostServices.h"
#include "support/TempDir.h"
#include "tools/ecusim/CanEcu.h"
#include "transport/IsoTpRegistry.h"
#include "ui/trace/TraceDecode.h"
#include "ui/widgets/MainPanel.h"
#include "ui/widgets/BasicConfigPage.h"
#include "ui/widgets/ConsolePage.h"
#include "ui/widgets/DBConsolePage.h"
#include "ui/widgets/FlowEditorPage.h"
#include "ui/widgets/ProtocolPage.h"
#include "ui/widgets/SeedKeyWindows.h"
#include "ui/widgets/TraceModels.h"
#include "ui/widgets/TraceWindows.h"

namespace {

namespace fs = std::filesystem;

class MainPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Paths().SetDynamicPath(dir / "Dynamic");
    host.Paths().SetStaticPath(dir / "Static");
    host.UseMainLoop(&loop);
    SetLomHost(&host);
  }
  void TearDown() override {
    panels.clear();
    ecu.reset();
    apptest::RunFor(20);
    FreeAllFormDataModules();
    lomdiag_delete_all();
    iso_can_tp_delete_all();
    SetLomHost(nullptr);
    host.UseMainLoop(nullptr);
  }

  // Module 0's directory holds the sample configuration, its flows and the
  // image they name (data files are looked up there by name).
  void StageSampleModule() {
    const fs::path moduleDir = GetDiagnosticConfigurationDirectory(0);
    ASSERT_FALSE(moduleDir.empty());
    fs::create_directories(moduleDir);
    const fs::path examples = FENNICK_EXAMPLES_DIR;
    fs::copy_file(examples / "Diagnostic.LOMC", GetDiagnosticConfigurationFile(0),
                  fs::copy_options::overwrite_existing);
    fs::copy_file(examples / "flows" / "LomDiagnosticFlow.xml",
                  moduleDir / "LomDiagnosticFlow.xml", fs::copy_options::overwrite_existing);
    fs::copy_file(examples / "multiblock.hex", moduleDir / "multiblock.hex",
                  fs::copy_options::overwrite_existing);
  }

  TfMainPanel& NewPanel(TDiagModuleType AType) {
    panels.push_back(std::make_unique<TfMainPanel>(AType));
    TfMainPanel& p = *panels.back();
    p.resize(900, 700);
    p.show();
    return p;
  }

  testsupport::TempDir dir{"main_panel"};
  lomhost::QtMainLoop loop;
  lomhost::HostServices host{4};
  std::unique_ptr<ecusim::CanEcu> ecu;
  std::vector<std::unique_ptr<TfMainPanel>> panels;
};

TEST_F(MainPanelTest, TabsAndSwitchesFollowTheModuleType) {
  struct Case {
    TDiagModuleType type;
    std::vector<bool> visible;
    int current;
  };
  const Case cases[] = {
      {Basic_Normal, {true, true, true, true}, TfMainPanel::pgAutoFlow},
      // A database module has no basic configuration and no flow list.
      {PDX_ODX_CDD, {true, false, true, false}, TfMainPanel::pgConsole},
  };
  for (const Case& c : cases) {
    TfMainPanel& p = NewPanel(c.type);
    QTabWidget* tabs = p.Tabs();
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(0), "Protocol (ISO TP)");
    EXPECT_EQ(tabs->tabText(1), "Basic Diagnostic Config");
    EXPECT_EQ(tabs->tabText(2), "Diagnostic Console");
    EXPECT_EQ(tabs->tabText(3), "Automatic Diagnostic");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tabs->isTabVisible(i), c.visible[i]) << c.type << " " << i;
    EXPECT_EQ(tabs->currentIndex(), c.current);
    // Nothing to switch before the module is loaded.
    EXPECT_FALSE(p.Action("actEnable")->isEnabled());
    ASSERT_TRUE(p.LoadIni());
    EXPECT_TRUE(p.Action("actEnable")->isEnabled());
    EXPECT_TRUE(p.Action("actTesterPresent")->isEnabled());  // a CAN module
    EXPECT_FALSE(p.Action("actConnectDut")->isVisible());    // DoIP only
    EXPECT_FALSE(p.MainProgress()->isVisible());
    EXPECT_FALSE(p.SubProgress()->isVisible());
    EXPECT_FALSE(p.TraceShown());
    // The host's buses run: the switch shows it and the transport page is locked.
    EXPECT_TRUE(apptest::RunUntil([&] { return p.Action("actConnect")->isChecked(); }));
    EXPECT_FALSE(p.Page(TfMainPanel::pgProtocol)->isEnabled());
    p.Action("actConnect")->trigger();
    EXPECT_FALSE(host.AppManager()->IsConnected());
    EXPECT_TRUE(apptest::RunUntil([&] { return p.Page(TfMainPanel::pgProtocol)->isEnabled(); }));
    EXPECT_FALSE(p.Action("actConnect")->isChecked());
    p.Action("actConnect")->trigger();
    EXPECT_TRUE(host.AppManager()->IsConnected());
    // Closing leaves a window that offers nothing live.
    p.Close();
    EXPECT_TRUE(apptest::RunUntil([&] { return !p.Action("actEnable")->isEnabled(); }));
    EXPECT_FALSE(p.Tabs()->isEnabled());
  }
}

TEST_F(MainPanelTest, StatusLineTakesTheColourOfItsLevel) {
  TfMainPanel& p = NewPanel(Basic_Normal);
  ASSERT_TRUE(p.LoadIni());
  const bool dark = QApplication::palette().color(QPalette::Base).lightness() < 128;
  struct Case {
    int32_t level;
    int32_t colourLevel;  // the level whose colour shows
  };
  // 1 red, 2 blue, 3 green, 4 yellow, 5 the text colour; above 5 the colour stays.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {2, 2}, {7, 2}, {1, 1}, {9, 1}};
  int n = 0;
  for (const Case& c : cases) {
    const QString text = QStringLiteral("line %1").arg(++n);
    p.Controller().InternalLog(text.toStdString(), c.level);
    ASSERT_TRUE(apptest::RunUntil([&] { return p.StatusLabel()->text() == text; }));
    EXPECT_EQ(p.StatusLabel()->palette().color(QPalette::WindowText),
              TraceLevelColor(c.colourLevel, dark))
        << "level " << c.level;
  }
}

TEST_F(MainPanelTest, ProjectDialogsGoThroughThePromptService) {
  TfMainPanel& p = NewPanel(Basic_Normal);
  ASSERT_TRUE(p.LoadIni());
  bool confirm = false;
  std::string confirmTitle, openFile, saveFile, suggested;
  int opened = 0;
  TUiPrompt prompt;
  prompt.Confirm = [&](QWidget*, const std::string& ATitle, const std::string&) {
    confirmTitle = ATitle;
    return confirm;
  };
  prompt.OpenFileName = [&](QWidget*, const std::string&, const std::string& AFilter) {
    ++opened;
    EXPECT_EQ(AFilter, "Lom Diagnostic Config File|*.LD7z");
    return openFile;
  };
  prompt.SaveFileName = [&](QWidget*, const std::string&, const std::string& ASuggested,
                            const std::string&, const std::string&) {
    suggested = ASuggested;
    return saveFile;
  };
  p.SetPrompt(prompt);

  // Declined: no file is asked for.
  p.OpenProject();
  EXPECT_EQ(confirmTitle, "Load Configuration");
  EXPECT_EQ(opened, 0);
  // Saved as a project, then loaded back through the dialog.
  saveFile = dir / "module.LD7z";
  p.SaveProjectAs();
  EXPECT_FALSE(suggested.empty());
  ASSERT_TRUE(fs::is_regular_file(saveFile));
  confirm = true;
  openFile = saveFile;
  p.OpenProject();
  EXPECT_EQ(opened, 1);
  const auto toasts = host.Toasts();
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back().text, "Load " + saveFile + " Success!");
  // A cancelled file dialog does nothing.
  openFile.clear();
  const size_t before = host.Toasts().size();
  p.OpenProject();
  EXPECT_EQ(host.Toasts().size(), before);
}

// The sample flash flow against the simulated ECU, as a user runs it from the window:
// connect, tester present on, the flow runs, both bars end full, the trace holds the
// requests and answers, and the exported message log holds the run's lines.
TEST_F(MainPanelTest, SampleFlashFlowRunsWithProgressTraceAndExport) {
  // The bus runs at 500 kbit/s, as the desktop host's does, so a block transfer
  // takes the time a user watches it take.
  host.Bus().SetTiming(0, {500000, 0});
  ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
  // The flow's key library joins the sample module.
  StageSampleModule();
  const fs::path moduleDir = GetDiagnosticConfigurationDirectory(0);
  fs::copy_file(FENNICK_KEY_LIBRARY, moduleDir / "SeedKey_UserDef.mp",
                fs::copy_options::overwrite_existing);

  TfMainPanel& p = NewPanel(Basic_Normal);
  QAbstractItemModelTester traceTester(&p.TraceWindow()->TracePage()->Model(),
                                       QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester logTester(&p.TraceWindow()->MessagePage()->Model(),
                                     QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::string lines;  // what the module said, for a failure's message
  p.Controller().AddListener([&](const TModuleEvent& e) {
    if (e.FKind == TModuleEventKind::Log) lines += e.FText + "\n";
  });
  ASSERT_TRUE(p.LoadIni());
  ASSERT_EQ(p.Controller().ModuleIndex(), 0);
  ASSERT_TRUE(apptest::RunUntil([&] { return p.Action("actConnect")->isChecked(); }));
  p.Action("actTesterPresent")->trigger();
  EXPECT_TRUE(p.Controller().TesterPresentOn());
  EXPECT_TRUE(p.Action("actTesterPresent")->isChecked());
  p.Action("actTrace")->trigger();
  EXPECT_TRUE(p.TraceShown());

  // Both bars are watched as they move.
  std::set<int> mainValues, subValues;
  int subMaximum = 0;
  QObject::connect(p.MainProgress(), &QProgressBar::valueChanged,
                   [&](int v) { mainValues.insert(v); });
  QObject::connect(p.SubProgress(), &QProgressBar::valueChanged, [&](int v) {
    subValues.insert(v);
    subMaximum = std::max(subMaximum, p.SubProgress()->maximum());
  });
  ASSERT_TRUE(p.Controller().StartFlow("Flash"));
  // No project opens under a running flow.
  EXPECT_TRUE(apptest::RunUntil([&] { return !p.Action("actOpenProject")->isEnabled(); }));
  TUDSAppLayer& ex = *p.Controller().Executor();
  ASSERT_TRUE(apptest::RunUntil([&] { return !ex.FIsBusy(); }, 60000));
  EXPECT_EQ(ex.Outcome(), TFlowOutcome::Completed) << lines;
  // The last progress events arrive on the next information ticks.
  ASSERT_TRUE(apptest::RunUntil([&] {
    return p.MainProgress()->value() == p.MainProgress()->maximum() && subMaximum > 0 &&
           subValues.count(subMaximum) == 1;
  })) << "main " << p.MainProgress()->value() << "/" << p.MainProgress()->maximum() << ", sub "
       << (subValues.empty() ? -1 : *subValues.rbegin()) << "/" << subMaximum;
  EXPECT_GT(mainValues.size(), 2u);  // it moved, not jumped
  EXPECT_GT(subValues.size(), 2u);
  EXPECT_TRUE(p.MainProgress()->isVisible());
  // The end of the run reaches the window as an event of its own.
  EXPECT_TRUE(apptest::RunUntil([&] { return p.Action("actOpenProject")->isEnabled(); }));
  // The image is in the ECU's memory, byte for byte.
  THexDataBlockList image;
  std::string error;
  ASSERT_EQ(host.HexDataFileParser()->LoadHexDataBlockList(
                (moduleDir / "multiblock.hex").string(), image, {}, &error),
            HEX_LOAD_OK)
      << error;
  ASSERT_FALSE(image.FBlocks.empty());
  for (const THexDataBlock& b : image.FBlocks) {
    EXPECT_EQ(ecu->Uds().ReadMemory(b.GetMappedAddress(), b.GetLength()), b.FData);
  }

  // The trace holds the flash requests (named by their service) and their positive
  // answers (told apart by their first byte).
  TfrmDiagnosticTraceInfo& trace = *p.TraceWindow();
  trace.Refresh();
  TTraceModel& model = trace.TracePage()->Model();
  std::set<std::string> seen;
  for (int r = 0; r < model.rowCount(); ++r) {
    const auto cell = [&](int AColumn) {
      return model.data(model.index(r, AColumn)).toString().toStdString();
    };
    seen.insert(cell(tcType) + ":" + cell(tcComment) + ":" + cell(tcFirstByte));
  }
  for (const char* want :
       {"Request:RequestDownload:34", "Pos:Positive Response:74", "Request:TransferData:36",
        "Pos:Positive Response:76", "Request:SecurityAccess:27", "Request:EcuReset:11"}) {
    EXPECT_EQ(seen.count(want), 1u) << want;
  }
  // The message log's export holds the run's closing line.
  const std::string exported = dir / "messages.txt";
  TUiPrompt prompt = DefaultUiPrompt();
  prompt.SaveFileName = [&](QWidget*, const std::string&, const std::string&, const std::string&,
                            const std::string&) { return exported; };
  p.SetPrompt(prompt);
  // The information timer hands over one message a tick: wait for the last one.
  TMessageLogModel& log = trace.MessagePage()->Model();
  ASSERT_TRUE(apptest::RunUntil(
      [&] {
        trace.Refresh();
        for (int r = log.rowCount() - 1; r >= 0; --r) {
          if (log.data(log.index(r, 1)).toString().startsWith("Test Flow Completed")) return true;
        }
        return false;
      },
      10000));
  trace.MessagePage()->Action("Export...")->trigger();
  std::ifstream in(exported);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Test Flow Completed"), std::string::npos) << text;
}

// The protocol page in the panel: its grids edit the module's transport record,
// leaving the page hands it to the running module, and a database module's bar
// converts a file in the background and applies the chosen variant.
TEST_F(MainPanelTest, ProtocolPageEditsTheTransportAndPushesItWhenLeft) {
  TfMainPanel& p = NewPanel(Basic_Normal);
  EXPECT_EQ(p.ProtocolPage(), nullptr);
  ASSERT_TRUE(p.LoadIni());
  TfrmDiagnosticProtocol* page = p.ProtocolPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->Database(), nullptr);  // a plain module has no database bar
  TPropertyModel& grid = page->TransportModel();
  QAbstractItemModelTester t1(&grid, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester t2(&page->ServiceModel(),
                              QAbstractItemModelTester::FailureReportingMode::Fatal);
  auto value = [&](const char* ARow) {
    return grid.data(grid.index(grid.RowOf(ARow), TPropertyModel::pcValue)).toString();
  };
  const QModelIndex request = grid.index(grid.RowOf("Request Id"), TPropertyModel::pcValue);
  EXPECT_TRUE(grid.setData(request, "7E0"));
  EXPECT_EQ(value("Request Id"), "0x7e0");
  EXPECT_FALSE(grid.setData(request, "xyz"));
  EXPECT_EQ(grid.LastEdit().FMessage, "Request ID is invalid");
  EXPECT_EQ(value("Request Id"), "0x7e0");
  EXPECT_TRUE(apptest::RunUntil([&] { return p.StatusLabel()->text() == "Request ID is invalid"; }));
  // Another bus brings other rows.
  EXPECT_TRUE(grid.setData(grid.index(grid.RowOf("Bus Type"), TPropertyModel::pcValue), "LIN"));
  EXPECT_EQ(grid.rowCount(), 4);
  EXPECT_TRUE(grid.setData(grid.index(grid.RowOf("Bus Type"), TPropertyModel::pcValue), "CAN"));
  EXPECT_EQ(grid.rowCount(), 17);
  // The choice rows carry their choices for the editor.
  EXPECT_EQ(grid.data(grid.index(grid.RowOf("Request Id Type"), TPropertyModel::pcValue),
                      TPropertyModel::kChoicesRole)
                .toStringList(),
            (QStringList{"Standard", "Extended"}));

  // Leaving the page: the running module takes the new request identifier.
  EXPECT_TRUE(grid.setData(grid.index(grid.RowOf("Response Id"), TPropertyModel::pcValue), "7E8"));
  ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
  p.Tabs()->setCurrentIndex(TfMainPanel::pgProtocol);
  p.Tabs()->setCurrentIndex(TfMainPanel::pgConsole);
  uint8_t session[] = {0x10, 0x03};
  uint8_t answer[64];
  int32_t size = sizeof answer;
  EXPECT_EQ(lomtp_can_request_and_get_response(p.Controller().UDSHandle(), session, 2, answer, &size),
            0);
  // A script's write to the page's variable shows in the grid.
  auto var = host.SystemVars().FindVar(p.Controller().Category() + ".ReqID");
  ASSERT_NE(var, nullptr);
  var->SetInt(0x6F0);
  EXPECT_TRUE(apptest::RunUntil([&] { return value("Request Id") == "0x6f0"; }));
  // Closing gives the page's variables back with the module's.
  p.Close();
  EXPECT_EQ(p.ProtocolPage(), nullptr);
  EXPECT_EQ(host.SystemVars().FindVar(p.Controller().Category() + ".ReqID"), nullptr);
}

TEST_F(MainPanelTest, DatabaseBarConvertsInTheBackgroundAndAppliesTheVariant) {
  TfMainPanel& p = NewPanel(PDX_ODX_CDD);
  ASSERT_TRUE(p.LoadIni());
  TfrmDiagnosticProtocol* page = p.ProtocolPage();
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->Database(), nullptr);
  std::string filter;
  TUiPrompt prompt;
  prompt.OpenFileName = [&](QWidget*, const std::string&, const std::string& AFilter) {
    filter = AFilter;
    return std::string(FENNICK_EXAMPLES_DIR) + "/FennickSim.pdx";
  };
  p.SetPrompt(prompt);
  page->OpenDatabase();
  EXPECT_EQ(filter, "PdxOdxFile|*.pdx;*.odx");
  ASSERT_TRUE(apptest::RunUntil([&] { return !page->Database()->Busy(); }, 60000));
  ASSERT_TRUE(apptest::RunUntil([&] { return page->VariantBox()->count() > 0; }));
  EXPECT_FALSE(page->BusyBar()->isVisible());
  EXPECT_EQ(host.Toasts().back().text, "Pdx/Odx file loaded");
  EXPECT_EQ(page->VariantBox()->currentIndex(), -1);
  const int last = page->VariantBox()->count() - 1;
  page->VariantBox()->setCurrentIndex(last);
  emit page->VariantBox()->activated(last);
  EXPECT_EQ(p.Controller().DataManager()->FSelectedVariantName,
            page->VariantBox()->itemText(last).toStdString());
}

// The seed-and-key windows open from the protocol page: the editor's OK builds the
// module's user library into its settings, and the tester computes keys with it.
TEST_F(MainPanelTest, SeedKeyWindowsBuildAndUseTheModulesLibrary) {
  TfMainPanel& p = NewPanel(Basic_Normal);
  ASSERT_TRUE(p.LoadIni());
  TfrmDiagnosticProtocol& page = *p.ProtocolPage();
  std::ifstream in(fs::path(FENNICK_EXAMPLES_DIR) / "seedkey" / "SeedAndKey_Type2.c");
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  page.OpenSeedKeyEditor([&](QDialog& ADialog) {
    auto& editor = dynamic_cast<TfrmSeedKeyEditor&>(ADialog);
    editor.TypeList()->setCurrentRow(1);
    editor.CodeEditor()->setPlainText(QString::fromStdString(body));
    editor.OnOK();
  });
  const T_Service_Para& sp = *p.Controller().DataManager()->FServicePara;
  EXPECT_EQ(sp.FUserSeedAndKeyFunctionType, 1);
  EXPECT_EQ(sp.FUserSeedAndKeySource, body);
  EXPECT_EQ(sp.FUserSeedAndKeyDllPath, "SeedKey_UserDef.mp");
  EXPECT_TRUE(host.IsProjectModified());
  // The tester takes the module's valid library: the user library once chosen.
  p.Controller().DataManager()->FServicePara->FSeedAndKeyType = 1;
  QString key;
  page.OpenSeedKeyTester([&](QDialog& ADialog) {
    auto& tester = dynamic_cast<TfrmSeedKeyTester&>(ADialog);
    tester.GenerateKey();
    key = tester.KeyBox()->text();
  });
  EXPECT_EQ(key.size(), 12) << key.toStdString();  // "xx xx xx xx "
}

// The basic configuration page of a plain module: the service tree with its
// commands and a refused field coming back to the stored value.
TEST_F(MainPanelTest, BasicConfigPageEditsServicesAndParameters) {
  TfMainPanel& db = NewPanel(PDX_ODX_CDD);
  ASSERT_TRUE(db.LoadIni());
  EXPECT_EQ(db.BasicConfigPage(), nullptr);  // a database module takes its services from the database
  TfMainPanel& p = NewPanel(Basic_Normal);
  ASSERT_TRUE(p.LoadIni());
  TfrmBasicDiagnosticConfig* page = p.BasicConfigPage();
  ASSERT_NE(page, nullptr);
  TServiceTreeModel& tree = page->Tree();
  QAbstractItemModelTester tester(&tree, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The type rows; adding under one makes a service with the type's name.
  int rdbi = -1;
  for (int r = 0; r < tree.rowCount(); ++r) {
    if (tree.data(tree.index(r, 0)).toString() == "ReadDataByIdentifier") rdbi = r;
  }
  ASSERT_GE(rdbi, 0);
  const int before = tree.rowCount(tree.index(rdbi, 0));
  page->TreeView()->setCurrentIndex(tree.index(rdbi, 0));
  page->Action("actAddService")->trigger();
  ASSERT_EQ(tree.rowCount(tree.index(rdbi, 0)), before + 1);
  const QModelIndex added = page->TreeView()->currentIndex();
  ASSERT_NE(tree.ServiceOf(added), nullptr);
  EXPECT_TRUE(tree.data(added).toString().startsWith("ReadDataByIdentifier"));
  EXPECT_TRUE(tree.data(tree.index(added.row(), TServiceTreeModel::scRequest, added.parent()))
                  .toString()
                  .startsWith("22"));
  EXPECT_TRUE(tree.setData(added, "Read VIN"));
  EXPECT_EQ(tree.data(added).toString(), "Read VIN");
  // The selected service's identifier is edited in its grid; the request follows.
  TPropertyModel& ids = page->IdentifierModel();
  QAbstractItemModelTester idTester(&ids, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester reqTester(&page->RequestModel(),
                                     QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(ids.rowCount(), 1);
  EXPECT_TRUE(ids.setData(ids.index(0, TPropertyModel::pcValue), "F190"));
  const QString requestText =
      tree.data(tree.index(added.row(), TServiceTreeModel::scRequest, added.parent())).toString();
  EXPECT_TRUE(requestText.startsWith("22 F1 90", Qt::CaseInsensitive)) << requestText.toStdString();
  EXPECT_FALSE(page->DataFileBox()->isVisible());
  page->Action("actDeleteService")->trigger();
  EXPECT_EQ(tree.rowCount(tree.index(rdbi, 0)), before);

  // A refused timing value names the field and the stored value comes back.
  QLineEdit* p2 = page->Field("edP2Timeout");
  ASSERT_NE(p2, nullptr);
  const QString stored = p2->text();
  p2->setText("fast");
  emit p2->editingFinished();
  EXPECT_EQ(p2->text(), stored);
  EXPECT_TRUE(apptest::RunUntil([&] { return p.StatusLabel()->text() == "P2 Timeout is invalid"; }));
  p2->setText("250");
  emit p2->editingFinished();
  EXPECT_EQ(p.Controller().DataManager()->FServicePara->FP2Timeout, 250);
}

// The combined download's data file through the page: a converted file loads, its
// blocks show as switches, and a switch turned off disables the block.
TEST_F(MainPanelTest, BasicConfigPageLoadsTheCombinedDownloadsDataFile) {
  TfMainPanel& p = NewPanel(Basic_Normal);
  ASSERT_TRUE(p.LoadIni());
  TfrmBasicDiagnosticConfig& page = *p.BasicConfigPage();
  p.Tabs()->setCurrentIndex(TfMainPanel::pgBasicConfig);
  TServiceTreeModel& tree = page.Tree();
  int combined = -1;
  for (const auto& type : p.Controller().DataManager()->AllServices()) {
    if (static_cast<int32_t>(type->ReadServiceCode()) < UDS_FIRST_COMBINED_CODE) continue;
    for (int r = 0; r < tree.rowCount(); ++r) {
      if (tree.TypeOf(tree.index(r, 0)) == type.get()) combined = r;
    }
    break;
  }
  ASSERT_GE(combined, 0);
  page.TreeView()->setCurrentIndex(tree.index(combined, 0));
  page.Action("actAddService")->trigger();
  TServiceCom* service = tree.ServiceOf(page.TreeView()->currentIndex());
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(page.DataFileBox()->isVisible());

  THexDataBlockList image;
  image.FBlocks.emplace_back(0x1000, std::vector<uint8_t>(64, 0x11));
  image.FBlocks.emplace_back(0x8000, std::vector<uint8_t>(32, 0x22));
  const std::string dir = GetDiagnosticConfigurationDirectory(p.Controller().ModuleIndex());
  std::string error;
  ASSERT_EQ(host.HexDataFileParser()->SaveBlockListToFile(dir + "app.LOMBINARY", image, &error),
            HEX_LOAD_OK)
      << error;
  std::string filter;
  TUiPrompt prompt;
  prompt.OpenFileName = [&](QWidget*, const std::string&, const std::string& AFilter) {
    filter = AFilter;
    return std::string("app.LOMBINARY");
  };
  p.SetPrompt(prompt);
  page.LoadDataFile();
  EXPECT_EQ(filter, "Lom Binary File|*.LOMBINARY");
  ASSERT_EQ(page.BlockList()->count(), 2);
  page.BlockList()->item(1)->setCheckState(Qt::Unchecked);
  const auto& blocks = service->FBasicService->FHexDataBlockList->FBlocks;
  EXPECT_TRUE(blocks[0].FValid);
  EXPECT_FALSE(blocks[1].FValid);

  // The signature file: its name shows beside its button, Clear removes it.
  const std::string sig = dir + "app.sig";
  testsupport::WriteText(sig, "0x01,0x02\n");
  prompt.OpenFileName = [&](QWidget*, const std::string&, const std::string&) { return sig; };
  p.SetPrompt(prompt);
  page.LoadFigureFile(true);
  auto* sigName = page.findChild<QLineEdit*>(QStringLiteral("edSigFile"));
  ASSERT_NE(sigName, nullptr);
  EXPECT_EQ(sigName->text(), QStringLiteral("app.sig"));
  EXPECT_EQ(service->FBasicService->FSigPathAndData, "app.sig:0x01,0x02");
  page.findChild<QPushButton*>(QStringLiteral("btnClearSigFile"))->click();
  EXPECT_TRUE(sigName->text().isEmpty());
}

// The formula and value-table editors of a request parameter: a refused value keeps
// the dialog open with its message, an accepted one is stored.
TEST_F(MainPanelTest, FormulaAndValueTableEditorsCheckWhatTheyStore) {
  TfMainPanel& p = NewPanel(Basic_Normal);
  ASSERT_TRUE(p.LoadIni());
  TfrmBasicDiagnosticConfig& page = *p.BasicConfigPage();
  TServiceTreeModel& tree = page.Tree();
  int wdbi = -1;
  for (int r = 0; r < tree.rowCount(); ++r) {
    if (tree.data(tree.index(r, 0)).toString() == "WriteDataByIdentifier") wdbi = r;
  }
  ASSERT_GE(wdbi, 0);
  page.TreeView()->setCurrentIndex(tree.index(wdbi, 0));
  page.Action("actAddService")->trigger();
  TServiceCom* service = tree.ServiceOf(page.TreeView()->currentIndex());
  ASSERT_NE(service, nullptr);
  TParameters* parameter = page.Config().Parameter(*service, true, 0);
  ASSERT_NE(parameter, nullptr);
  EXPECT_FALSE(page.OpenFormulaEditor(true, 99));

  auto press = [](QDialog& ADialog) {
    emit ADialog.findChild<QDialogButtonBox*>()->accepted();
  };
  ASSERT_TRUE(page.OpenFormulaEditor(true, 0, [&](QDialog& ADialog) {
    auto* factor = ADialog.findChild<QLineEdit*>("edFactor");
    auto* denominator = ADialog.findChild<QLineEdit*>("edDenominator");
    factor->setText("2");
    denominator->setText("0");
    press(ADialog);
    EXPECT_NE(ADialog.result(), QDialog::Accepted);
    EXPECT_EQ(denominator->text(), "1");  // reset, with its message
    EXPECT_TRUE(apptest::RunUntil([&] {
      return p.StatusLabel()->text() == "Denominator should not set to 0, reset to 1";
    }));
    factor->setText("two");
    press(ADialog);
    EXPECT_NE(ADialog.result(), QDialog::Accepted);
    factor->setText("2");
    denominator->setText("4");
    press(ADialog);
    EXPECT_EQ(ADialog.result(), QDialog::Accepted);
  }));
  EXPECT_EQ(parameter->FFactor, 2);
  EXPECT_EQ(parameter->FDenominator, 4);

  ASSERT_TRUE(page.OpenValueTableEditor(true, 0, [&](QDialog& ADialog) {
    auto* table = ADialog.findChild<QTableWidget*>("gridValueTable");
    const char* const rows[2][3] = {{"Off", "0", "0"}, {"On", "x", "1"}};
    for (const auto& r : rows) {
      const int at = table->rowCount();
      table->insertRow(at);
      for (int c = 0; c < 3; ++c) table->setItem(at, c, new QTableWidgetItem(r[c]));
    }
    press(ADialog);
    EXPECT_NE(ADialog.result(), QDialog::Accepted);
    EXPECT_TRUE(apptest::RunUntil([&] { return p.StatusLabel()->text() == "x is not valid integer"; }));
    table->item(1, 1)->setText("1");
    press(ADialog);
    EXPECT_EQ(ADialog.result(), QDialog::Accepted);
  }));
  ASSERT_NE(parameter->FValueTable, nullptr);
  ASSERT_EQ(parameter->FValueTable->size(), 2u);
  EXPECT_EQ((*parameter->FValueTable)[1].FName, "On");
  EXPECT_EQ((*parameter->FValueTable)[1].FLower, 1);
}

// The console: a configured service runs from the tree and its answer fills the
// grid; the request box normalises hex and sends it as the user's own service.
TEST_F(MainPanelTest, ConsoleRunsAServiceAndATypedRequest) {
  ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
  fs::create_directories(GetDiagnosticConfigurationDirectory(0));
  fs::copy_file(fs::path(FENNICK_EXAMPLES_DIR) / "Diagnostic.LOMC", GetDiagnosticConfigurationFile(0),
                fs::copy_options::overwrite_existing);
  TfMainPanel& p = NewPanel(Basic_Normal);
  ASSERT_TRUE(p.LoadIni());
  p.Tabs()->setCurrentIndex(TfMainPanel::pgConsole);
  TfrmDiagnosticConsole* console = p.ConsolePage();
  ASSERT_NE(console, nullptr);
  QAbstractItemModelTester gridTester(&console->Grid(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester treeTester(&console->Tree(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
  TServiceCom* vin = p.Controller().DataManager()->FindService("Read VIN");
  ASSERT_NE(vin, nullptr);
  const QModelIndex row = console->Tree().IndexOf(vin);
  ASSERT_TRUE(row.isValid());
  console->TreeView()->setCurrentIndex(row);
  auto* request = console->findChild<QLineEdit*>(QStringLiteral("edRequest"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->text(), QStringLiteral("22 F1 90"));
  console->findChild<QPushButton*>(QStringLiteral("btnExecuteService"))->click();
  ASSERT_TRUE(apptest::RunUntil([&] {
    for (const auto& r : console->Grid().Rows()) {
      if (!r.FHeading && !r.FReal.empty()) return true;
    }
    return false;
  })) << "no answer in the grid";
  EXPECT_TRUE(apptest::RunUntil([&] { return !p.Controller().Executor()->FIsBusy(); }));

  // Enter normalises; text that is not hex is cleared.
  request->setText(QStringLiteral("1003"));
  QTest::keyClick(request, Qt::Key_Return);
  EXPECT_EQ(request->text(), QStringLiteral("10 03"));
  EXPECT_EQ(console->findChild<QLabel*>(QStringLiteral("lblCommand"))->text(),
            QStringLiteral("User Defined"));
  console->findChild<QPushButton*>(QStringLiteral("btnExecuteUDSCommand"))->click();
  ASSERT_TRUE(apptest::RunUntil([&] { return !console->Console().LastResponse().empty() &&
                                             console->Console().LastResponse()[0] == 0x50; }));
  request->setText(QStringLiteral("xyz"));
  QTest::keyClick(request, Qt::Key_Return);
  EXPECT_TRUE(request->text().isEmpty());
}

// The flow list: the sample flows appear as cases, a refused edit is shown in
// words, a case runs from its Start and its rows show each step's result.
TEST_F(MainPanelTest, FlowListShowsTheCasesRunsOneAndShowsTheResults) {
  ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
  StageSampleModule();
  TfMainPanel& p = NewPanel(Basic_Normal);
  std::vector<std::string> errors;
  TUiPrompt prompt;
  prompt.ShowError = [&](QWidget*, const std::string&, const std::string& AText) {
    errors.push_back(AText);
  };
  prompt.Confirm = [](QWidget*, const std::string&, const std::string&) { return true; };
  ASSERT_TRUE(p.LoadIni());
  p.SetPrompt(prompt);
  TfrmDiagnosticFlowList* page = p.FlowPage();
  ASSERT_NE(page, nullptr);
  QAbstractItemModelTester treeTester(&page->Tree(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester stepTester(&page->Steps(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(page->Tree().rowCount(), 2);
  EXPECT_EQ(page->Tree().index(0, 0).data().toString(), QStringLiteral("Flash"));
  EXPECT_EQ(page->Steps().rowCount(), 5);  // the file's current flow is shown

  // Choosing the other case shows its steps.
  page->TreeView()->setCurrentIndex(page->Tree().index(1, 0));
  ASSERT_EQ(page->Steps().rowCount(), 7);
  EXPECT_EQ(page->Steps().index(2, TFlowEditorController::scName).data().toString(),
            QStringLiteral("Read VIN"));

  // With the buses running, edits are refused and the refusal is shown; rows do
  // not move unless they are adjacent.
  ASSERT_TRUE(apptest::RunUntil([&] { return p.Controller().ApplicationConnected(); }));
  EXPECT_FALSE(page->Steps().setData(page->Steps().index(0, TFlowEditorController::scDelay), 5));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), TFlowEditorController::kEditConnected);
  QMimeData mime;
  mime.setData(QString::fromLatin1(TFlowStepModel::kRowsMime), "0,2");
  EXPECT_FALSE(page->Steps().dropMimeData(&mime, Qt::MoveAction, 5, 0, QModelIndex()));
  EXPECT_EQ(errors.back(), TFlowEditorController::kEditConnected);

  page->Action("actStart")->trigger();
  EXPECT_TRUE(page->Action("actAbort")->isEnabled());
  ASSERT_TRUE(apptest::RunUntil([&] { return !p.Controller().Executor()->FIsBusy(); }, 30000));
  apptest::RunFor(50);
  const QModelIndex first = page->Steps().index(0, TFlowEditorController::scResult);
  EXPECT_EQ(first.data().toString(), QStringLiteral("Passed"));
  EXPECT_TRUE(first.data(Qt::BackgroundRole).isValid());
  EXPECT_EQ(page->Steps().index(2, TFlowEditorController::scAnswer).data().toString().left(8),
            QStringLiteral("62 F1 90"));
  EXPECT_TRUE(page->Steps()
                  .index(4, TFlowEditorController::scResult)
                  .data()
                  .toString()
                  .startsWith(QStringLiteral("Failed")));  // the optional identifier
  EXPECT_FALSE(page->Action("actAbort")->isEnabled());
  EXPECT_TRUE(fs::exists(page->Editor().ReportFile(*page->Editor().CurrentCase(), true)));

  // A new case becomes the shown one, with no steps.
  page->Action("actAddCase")->trigger();
  EXPECT_EQ(page->Tree().rowCount(), 3);
  EXPECT_EQ(page->Steps().rowCount(), 0);
  EXPECT_EQ(page->Editor().CurrentCase()->FTestCaseName, "Uds Flow 1");

  // Saving the project saves the flow list's edits into it first.
  const std::string project = dir / "flows.LD7z";
  prompt.SaveFileName = [&](QWidget*, const std::string&, const std::string&, const std::string&,
                            const std::string&) { return project; };
  p.SetPrompt(prompt);
  ASSERT_TRUE(page->Editor().Modified());
  p.Action("actSaveProjectAs")->trigger();
  EXPECT_FALSE(page->Editor().Modified());
  EXPECT_NE(testsupport::ReadText(page->Editor().TreeFile()).find("Uds Flow 1"), std::string::npos);
  EXPECT_TRUE(fs::exists(project));
}

// The console of a database module: the services of the applied variant, the
// selected one's parameters as a Name / Value / Unit tree whose request values are
// edited in place (a refused value stays out), and a service run from there whose
// answer fills the response rows.
TEST_F(MainPanelTest, DatabaseConsoleEditsAndRunsADatabaseService) {
  ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
  TfMainPanel& p = NewPanel(PDX_ODX_CDD);
  ASSERT_TRUE(p.LoadIni());
  EXPECT_EQ(p.ConsolePage(), nullptr);
  TfrmDBDiagnosticConsole* console = p.DBConsolePage();
  ASSERT_NE(console, nullptr);
  QAbstractItemModelTester treeTester(&console->Tree(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester valuesTester(&console->Values(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_TRUE(p.loadDatabase(QString::fromStdString(std::string(FENNICK_EXAMPLES_DIR) +
                                                    "/FennickSim.pdx"),
                             1));
  ASSERT_TRUE(apptest::RunUntil(
      [&] { return !p.busy() && !p.Controller().DataManager()->FSelectedVariantName.empty(); },
      60000));
  T_TP_Para& tp = *p.Controller().DataManager()->FTPPara;
  tp.FBusType = 0;
  tp.FRequestID = 0x7E0;
  tp.FResponseID = 0x7E8;
  ASSERT_TRUE(p.Controller().UpdateServicePara());

  TServiceCom* output = p.Controller().DataManager()->FindService("Set the output value");
  ASSERT_NE(output, nullptr);
  const QModelIndex serviceRow = console->Tree().IndexOf(output);
  ASSERT_TRUE(serviceRow.isValid());  // the variant's services reached the console
  console->TreeView()->setCurrentIndex(serviceRow);
  TDBConsoleTreeModel& values = console->Values();
  ASSERT_EQ(values.rowCount(), 2);
  // A value taken builds the rows again: indexes are taken anew after it.
  auto requestRow = [&] { return values.index(0, TDBConsoleTreeModel::dcName); };
  EXPECT_EQ(values.data(requestRow()).toString(), QStringLiteral("Request"));
  auto valueOf = [&](const QString& AName) {
    const QModelIndex request = requestRow();
    for (int r = 0; r < values.rowCount(request); ++r) {
      if (values.data(values.index(r, TDBConsoleTreeModel::dcName, request)).toString() == AName) {
        return values.index(r, TDBConsoleTreeModel::dcValue, request);
      }
    }
    return QModelIndex();
  };
  QModelIndex value = valueOf(QStringLiteral("Output value"));
  ASSERT_TRUE(value.isValid());
  EXPECT_TRUE(values.flags(value) & Qt::ItemIsEditable);
  EXPECT_FALSE(values.flags(valueOf(QStringLiteral("SID_RQ"))) & Qt::ItemIsEditable);
  EXPECT_EQ(values.data(value.siblingAtColumn(TDBConsoleTreeModel::dcUnit)).toString(),
            QStringLiteral("%"));
  EXPECT_TRUE(values.setData(value, QStringLiteral("40")));
  value = valueOf(QStringLiteral("Output value"));
  EXPECT_EQ(values.data(value).toString(), QStringLiteral("40"));
  EXPECT_FALSE(values.setData(value, QStringLiteral("300")));
  EXPECT_EQ(values.data(valueOf(QStringLiteral("Output value"))).toString(), QStringLiteral("40"));
  EXPECT_EQ(values.data(requestRow().siblingAtColumn(TDBConsoleTreeModel::dcValue)).toString(),
            QStringLiteral("2F 02 00 03 28"));

  // The desktop host's pictures run a service through the console the same way.
  ASSERT_TRUE(p.runConsoleService(QStringLiteral("Read vehicle identification number")));
  ASSERT_TRUE(apptest::RunUntil([&] { return values.rowCount(values.index(1, 0)) > 0; }))
      << "no answer in the tree";
  const QModelIndex response = values.index(1, TDBConsoleTreeModel::dcName);
  bool found = false;
  for (int r = 0; r < values.rowCount(response); ++r) {
    const QModelIndex name = values.index(r, TDBConsoleTreeModel::dcName, response);
    if (values.data(name).toString() == QStringLiteral("Vehicle identification number")) {
      found = values.data(name.siblingAtColumn(TDBConsoleTreeModel::dcValue)).toString() ==
              QStringLiteral("FENNICKSIM0000001");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(apptest::RunUntil([&] { return !p.Controller().Executor()->FIsBusy(); }));
}

}  // namespace
