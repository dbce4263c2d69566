// The module controller without any window: its system variables, project
// export and import, tester present between switch, variable and client, the
// DoIP connection to a simulated entity, a flow run with its events, and
// closing. The test thread is the host's main loop (RunPending) with the real
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/SystemVar.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/DoipEntity.h"
#include "transport/DoipTransport.h"
#include "transport/IsoTpRegistry.h"
#include "ui/ModuleController.h"
#include "uds/DiagModuleRegistry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class ModuleControllerTest : public testsupport::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The controller gets the fixture's loop and queues its own work there, so each change it
    // reports shows up only after a RunPending turn, Pump or PumpUntil.
    ctrl = std::make_unique<TModuleController>(Basic_Normal, &host.Loop());
    // The listener is added before LoadIni so that the load's own state events
    // (ConfigurationLoaded, ApplicationConnected) are recorded too; it copies every event into
    // events, which only a test clears.
    listenerId = ctrl->AddListener([this](const TModuleEvent& e) { events.push_back(e); });
    // AllLines prints the collected log when the load fails, so the reason shows in the test
    // output.
    ASSERT_TRUE(ctrl->LoadIni()) << AllLines();
    Pump();
  }
  // The teardown order matters: the controller goes first, then the simulated ECU, entity and
  // server. One loop turn runs whatever their teardown queued, and only then are the global
  // registries of data modules, diagnostic clients and ISO-TP engines emptied, so the next test's
  // module again gets index 0 and category "Diagnostic0".
  void TearDown() override {
    ctrl.reset();
    ecu.reset();
    entity.reset();
    doipServer.reset();
    host.Loop().RunPending();
    FreeAllFormDataModules();
    lomdiag_delete_all();
    iso_can_tp_delete_all();
    HostFixture::TearDown();
  }

  // Runs the main loop until APred holds or 5 s passed; the result of APred.
  bool PumpUntil(const std::function<bool()>& APred, std::chrono::milliseconds AMax = 5s) {
    // The deadline uses the steady clock, so wall-clock changes cannot shorten or stretch the
    // wait.
    const auto end = std::chrono::steady_clock::now() + AMax;
    while (true) {
      // The loop runs before each check, so the predicate sees the latest turn's results; even
      // with AMax of zero it is evaluated once after one turn.
      host.Loop().RunPending();
      if (APred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      // The short sleep lets timers on the real clock fall due and lets threads outside the loop
      // make progress between turns.
      std::this_thread::sleep_for(2ms);
    }
  }
  // Three turns without sleeping: work queued by one turn still gets a turn, but timers that are
  // not yet due do not run.
  void Pump() {
    for (int i = 0; i < 3; ++i) host.Loop().RunPending();
  }

  // Module variables are named "<Category>.<Name>", e.g. "Diagnostic0.TesterIsPresent". The result
  // is null when no such variable exists.
  std::shared_ptr<TSystemVar> Var(const std::string& AName) {
    return host.SystemVars().FindVar(ctrl->Category() + "." + AName);
  }
  // These are references into the data manager's parameter blocks; an edit reaches the clients
  // only after UpdateServicePara, as the helpers below do.
  T_TP_Para& Tp() { return *ctrl->DataManager()->FTPPara; }
  T_Service_Para& Sp() { return *ctrl->DataManager()->FServicePara; }

  // The module on the virtual CAN bus with the simulated ECU at 7E0 / 7E8.
  void UseCanEcu() {
    // Bus type 0 is the virtual CAN bus here: physical request 7E0, response 7E8, functional 7DF.
    // UpdateServicePara pushes these values to the clients, BusTypeChangedEvent applies the bus,
    // and then the simulated ECU is attached to the host's bus.
    Tp().FBusType = 0;
    Tp().FRequestID = 0x7E0;
    Tp().FResponseID = 0x7E8;
    Tp().FFunctionID = 0x7DF;
    ASSERT_TRUE(ctrl->UpdateServicePara()) << AllLines();
    ctrl->BusTypeChangedEvent();
    ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
  }
  // The module on DoIP towards a simulated entity on loopback (or a closed port).
  void UseDoip(bool AEntity) {
    // Without an entity the module dials port 1 on loopback, which gives the failing-connect case.
    uint16_t port = 1;  // nothing listens there
    if (AEntity) {
      doipServer = std::make_unique<ecusim::UdsServer>();
      ecusim::DoipEntityConfig cfg;
      // Port 0 makes the entity take a free port, which Port() reads back; UDP discovery is off,
      // so only the TCP connection is exercised.
      cfg.port = 0;
      cfg.udpDiscovery = false;
      entity = std::make_unique<ecusim::DoipEntity>(*doipServer, cfg);
      port = entity->Port();
    }
    // Bus type 3 is Ethernet (DoIP). Tester and DUT both sit on loopback, and tester port 0 leaves
    // the local port to the system.
    Tp().FBusType = 3;
    Tp().FDUTIP = "127.0.0.1";
    Tp().FDUTPort = port;
    Tp().FTesterIP = "127.0.0.1";
    Tp().FTesterPort = 0;
    Sp().FActivateRoutingTime = 300;  // long enough for a second click
    ASSERT_TRUE(ctrl->UpdateServicePara()) << AllLines();
    ctrl->BusTypeChangedEvent();
  }

  // This asks the executor's client rather than the controller's switch, so tests can check that
  // the two agree.
  bool ClientTesterPresent() {
    bool on = false;
    ctrl->Executor()->TesterPresent_CheckState(&on);
    return on;
  }
  // Counts log lines whose text equals AText exactly, at any level; Logged, by contrast, also
  // matches part of a line, as the waits on "Export Diagnostic Configuration" and "Success!" rely
  // on.
  size_t Count(const std::string& AText) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.first == AText ? 1 : 0;
    return n;
  }
  // True if any State event with this state and on flag was recorded since events was last
  // cleared, whatever came after it.
  bool HasState(TModuleState AState, bool AOn) {
    for (const auto& e : events) {
      if (e.FKind == TModuleEventKind::State && e.FState == AState && e.FOn == AOn) return true;
    }
    return false;
  }

  // Declaration order does not decide the release order; TearDown resets these members explicitly.
  std::unique_ptr<TModuleController> ctrl;
  int32_t listenerId = 0;
  std::vector<TModuleEvent> events;
  std::unique_ptr<ecusim::CanEcu> ecu;
  std::unique_ptr<ecusim::UdsServer> doipServer;
  std::unique_ptr<ecusim::DoipEntity> entity;
};

// The fixture's module is the first one loaded, so it holds index 0 and a valid UDS handle. Level
// 3 is the success level the log lines use throughout these tests.
TEST_F(ModuleControllerTest, LoadingRegistersTheModuleAndItsVariables) {
  EXPECT_EQ(ctrl->ModuleIndex(), 0);
  EXPECT_EQ(ctrl->Category(), "Diagnostic0");
  ASSERT_GE(ctrl->UDSHandle(), 0);
  EXPECT_NE(lomraw_get_can_uds_object(ctrl->UDSHandle()), nullptr);
  ASSERT_NE(ctrl->Executor(), nullptr);
  struct Row {
    const char* name;
    TLIBSystemVarType type;
    const char* comment;
  };
  // Each row is the variable name, its type and its comment, all owned by "Diagnostic".
  for (const Row& r : {Row{"UpdateUIPara", svtString, "Trigger UI Update Event when parameter changed"},
                       Row{"TesterIsPresent", svtInt32, "Whether start tester present command"},
                       Row{"ImportProject", svtString, "Import project file"},
                       Row{"ExportProject", svtString, "Export project file"}}) {
    SCOPED_TRACE(r.name);
    auto v = Var(r.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Type(), r.type);
    EXPECT_EQ(v->Comment(), r.comment);
    EXPECT_EQ(v->Owner(), "Diagnostic");
    // String variables start empty and the Int32 variable starts at "0".
    EXPECT_EQ(v->ValueText(), r.type == svtString ? "" : "0");
  }
  EXPECT_TRUE(Logged("Refresh parameter of transport layer successfully", 3));
  EXPECT_TRUE(HasState(TModuleState::ConfigurationLoaded, true));
  EXPECT_TRUE(HasState(TModuleState::ApplicationConnected, true));
}

// A database module (PDX_ODX_CDD) is numbered from 100, while plain modules continue after the
// fixture's index 0, so the next one gets 1. Every module gets its own UDS handle.
TEST_F(ModuleControllerTest, ModulesOfBothKindsLiveSideBySide) {
  TModuleController db(PDX_ODX_CDD, &host.Loop());
  TModuleController plain(Basic_Normal, &host.Loop());
  ASSERT_TRUE(db.LoadIni());
  ASSERT_TRUE(plain.LoadIni());
  EXPECT_EQ(db.ModuleIndex(), 100);
  EXPECT_EQ(plain.ModuleIndex(), 1);
  EXPECT_NE(db.UDSHandle(), ctrl->UDSHandle());
  EXPECT_NE(plain.UDSHandle(), db.UDSHandle());
  EXPECT_NE(host.SystemVars().FindVar("Diagnostic100.ImportProject"), nullptr);
  EXPECT_NE(host.SystemVars().FindVar("Diagnostic1.TesterIsPresent"), nullptr);
  // Closing one module removes only its own category's variables.
  db.Close();
  EXPECT_TRUE(host.SystemVars().Vars("Diagnostic100").empty());
  // The others keep theirs.
  EXPECT_NE(Var("TesterIsPresent"), nullptr);
  EXPECT_NE(host.SystemVars().FindVar("Diagnostic1.TesterIsPresent"), nullptr);
}

TEST_F(ModuleControllerTest, TransportSettingsReachTheModuleClients) {
  // The LIN channel, NAD, schedule-table flag and timing reach the LIN client only through
  // UpdateServicePara; ClearLines makes Logged see only this call's lines.
  Tp().FChn = 1;
  Tp().FNAD = 0x21;
  Tp().FDiagRunWithNormalScheduleTable = true;
  Sp().FLINReqIntervalMs = 7;
  Sp().FLINResIntervalMs = 9;
  Sp().FLINResRetryTimes = 4;
  ClearLines();
  ASSERT_TRUE(ctrl->UpdateServicePara()) << AllLines();
  EXPECT_TRUE(Logged("Refresh parameter of transport layer successfully", 3));
  auto lin = lomraw_get_lin_uds_object(ctrl->UDSHandle());
  ASSERT_NE(lin, nullptr);
  EXPECT_EQ(lin->Get_Channel(), 1);
  EXPECT_EQ(lin->Get_NAD(), 0x21);
  EXPECT_TRUE(lin->GetRunWithNormalScheduleTable());
  EXPECT_EQ(lin->GetReqIntervalDefaultTime(), 7);
  EXPECT_EQ(lin->GetResIntervalDefaultTime(), 9);
  EXPECT_EQ(lin->GetResRetryTimes(), 4);
  // A bind address the host cannot use is refused and named.
  Tp().FTesterIP = "not an address";
  ClearLines();
  EXPECT_FALSE(ctrl->UpdateServicePara());
  EXPECT_TRUE(Logged("Refresh parameter of transport layer failed: TCP client bind", 1)) << AllLines();
  EXPECT_FALSE(Logged("Refresh parameter of transport layer successfully"));
}

TEST_F(ModuleControllerTest, ExportProjectWritesAnLD7zFileOnlyIntoAnExistingDirectory) {
  const fs::path out = dir / "out";
  // Only the "missing" row points into a directory that does not exist; the other four target out
  // itself.
  fs::create_directories(out);
  struct Row {
    const char* value;
    const char* written;  // "" = nothing is written
  };
  // Only the last extension is replaced, so "d.tar.gz" becomes "d.tar.LD7z". A name without an
  // extension gets ".LD7z" added, and an existing LD7z name is kept as it is.
  const Row rows[] = {
      {"a.zip", "a.LD7z"},
      {"b", "b.LD7z"},
      {"c.LD7z", "c.LD7z"},
      {"d.tar.gz", "d.tar.LD7z"},
      {"missing/e.zip", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    ClearLines();
    const fs::path before_missing = out / "missing";
    // Setting the variable only queues the export; PumpUntil waits for any line containing the
    // common prefix, which both the success and the failure lines share.
    Var("ExportProject")->SetString((out / r.value).string());
    ASSERT_TRUE(PumpUntil([&] { return Logged("Export Diagnostic Configuration"); }))
        << AllLines();
    // An empty written entry marks the refused row.
    if (*r.written != 0) {
      EXPECT_TRUE(Logged("Export Diagnostic Configuration Success", 3)) << AllLines();
      EXPECT_TRUE(fs::is_regular_file(out / r.written));
      EXPECT_GT(fs::file_size(out / r.written), 0u);
      // When the extension was changed, no file is left under the name that was asked for.
      if (std::string(r.value) != r.written) {
        EXPECT_FALSE(fs::exists(out / r.value));
      }
    } else {
      EXPECT_TRUE(Logged("Export Diagnostic Configuration Failed", 1));
      // A failed export does not create the missing directory.
      EXPECT_FALSE(fs::exists(before_missing));
    }
  }
  // Only the files of the rows above: nothing else was written.
  size_t files = 0;
  // The four files are a, b, c and d.tar, each with the LD7z extension; a fifth would mean an
  // export wrote outside its target.
  for (const auto& e : fs::directory_iterator(out)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 4u);
}

TEST_F(ModuleControllerTest, ImportProjectLoadsOnlyAnExistingLD7zFile) {
  // A project with a changed ECU name, exported and then changed back.
  ctrl->DataManager()->FECUQualifier = "Exported";
  const fs::path project = dir / "p.LD7z";
  ASSERT_TRUE(ctrl->SaveProjectAs(project.string(), false)) << AllLines();
  ctrl->DataManager()->FECUQualifier = "Changed";
  ASSERT_TRUE(ctrl->SaveConfiguration(false));
  // p.zip exists but is refused by its extension, and none.LD7z is refused because it is missing;
  // both give the same level-1 message.
  testsupport::WriteText(dir / "p.zip", "not a project");

  struct Row {
    std::string value;
    const char* message;
    int32_t level;
    const char* qualifier;
  };
  const Row rows[] = {
      {dir / "none.LD7z", "Please select valid LD7z file", 1, "Changed"},
      {dir / "p.zip", "Please select valid LD7z file", 1, "Changed"},
      {project.string(), "Success!", 3, "Exported"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    ClearLines();
    Var("ImportProject")->SetString(r.value);
    // The message is matched as part of a line; the level is checked only once the line has
    // arrived.
    ASSERT_TRUE(PumpUntil([&] { return Logged(r.message); })) << AllLines();
    EXPECT_TRUE(Logged(r.message, r.level));
    EXPECT_EQ(ctrl->DataManager()->FECUQualifier, r.qualifier);
  }
  // The full success line names the imported path.
  EXPECT_TRUE(Logged("Load " + project.string() + " Success!", 3));
}

// From the toolbar the results are toasts of the module's window; from a
// variable they are log lines (the rows above).
TEST_F(ModuleControllerTest, ToolbarProjectActionsAnswerWithToasts) {
  // The rows run in order: "open" reads the file that "save as" wrote just before.
  const std::string project = dir / "t.LD7z";
  struct Row {
    const char* name;
    std::function<bool()> action;
    std::vector<std::pair<std::string, int32_t>> toasts;
  };
  // Each row lists the toasts its action adds, in order. "save as" gives two toasts, the save and
  // then the export.
  const Row rows[] = {
      {"save", [&] { return ctrl->SaveConfiguration(true); },
       {{"Save Diagnostic Configuration Success!", 3}}},
      {"save as", [&] { return ctrl->SaveProjectAs(project, true); },
       {{"Save Diagnostic Configuration Success", 3}, {"Export Diagnostic Configuration Success", 3}}},
      {"open", [&] { return ctrl->OpenProject(project, true); }, {{"Load " + project + " Success!", 3}}},
      {"open a missing file", [&] { return !ctrl->OpenProject(dir / "gone.LD7z", true); },
       {{"Load " + (dir / "gone.LD7z") + " Failed!", 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the toasts added after this count are checked, so earlier rows' toasts do not
    // interfere.
    const size_t before = host.Toasts().size();
    EXPECT_TRUE(r.action()) << AllLines();
    const auto toasts = host.Toasts();
    ASSERT_EQ(toasts.size() - before, r.toasts.size());
    for (size_t i = 0; i < r.toasts.size(); ++i) {
      EXPECT_EQ(toasts[before + i].text, r.toasts[i].first);
      EXPECT_EQ(toasts[before + i].kind, r.toasts[i].second);
      EXPECT_EQ(toasts[before + i].form, "TfrmDiagnostics");
    }
  }
}

TEST_F(ModuleControllerTest, ImportOrExportWhileAFlowRunsChangesNothing) {
  // No ECU answers: the single step waits its P2 of 3 s, so the flow runs.
  Tp().FRequestID = 0x7E0;
  Sp().FP2Timeout = 3000;
  ASSERT_TRUE(ctrl->UpdateServicePara());
  // "Exported" goes into the file and "Running" stays in memory, so an import that slipped through
  // would show up as the qualifier changing.
  ctrl->DataManager()->FECUQualifier = "Exported";
  const fs::path project = dir / "p.LD7z";
  ASSERT_TRUE(ctrl->SaveProjectAs(project.string(), false));
  ctrl->DataManager()->FECUQualifier = "Running";

  TUDSStepModule step;
  step.IniData(0, 0, ENUM_CMD_SINGLE);
  step.FStepName = "Wait";
  const Bytes req{0x22, 0xF1, 0x90}, expected{0x62, 0xF1, 0x90};
  step.FSingleCommandPara.UpdateData(req.data(), 3, expected.data(), 3, nullptr, 0, true);
  TUDSAppLayer& ex = *ctrl->Executor();
  // Registers the single step as the executor's flow, with ExecuteSingleCommand as its handler.
  ASSERT_TRUE(ex.RegisterUDSCommand("", &step, &TUDSAppLayer::ExecuteSingleCommand, {}, 0));
  ex.StartTest();
  // The variables are set only once the flow is executing, so both take the refusal path.
  ASSERT_TRUE(PumpUntil([&] { return ex.GetServiceState() == ENUM_EXCUTING; }));

  ClearLines();
  Var("ImportProject")->SetString(project.string());
  Var("ExportProject")->SetString(dir / "other.LD7z");
  // One refusal is expected from each variable, two in all, at level 2.
  ASSERT_TRUE(PumpUntil([&] { return Count("There are already diagnostic services running") == 2; }))
      << AllLines();
  EXPECT_TRUE(Logged("There are already diagnostic services running", 2));
  EXPECT_TRUE(ex.FIsBusy());
  EXPECT_EQ(ctrl->DataManager()->FECUQualifier, "Running");
  EXPECT_FALSE(fs::exists(dir / "other.LD7z"));
  // The toolbar's open is refused the same way while the flow runs, and so is a second flow.
  EXPECT_FALSE(ctrl->OpenProject(project.string(), true));
  EXPECT_EQ(ctrl->DataManager()->FECUQualifier, "Running");
  ClearLines();
  EXPECT_FALSE(ctrl->StartFlow("Flash"));
  EXPECT_TRUE(Logged("There are already diagnostic services running", 2));

  // After StopTest the step may still be waiting for its response, hence the longer 10 s wait;
  // Pump delivers the FlowRunning off event before it is checked.
  ex.StopTest();
  ASSERT_TRUE(PumpUntil([&] { return !ex.FIsBusy(); }, 10s));
  Pump();
  EXPECT_TRUE(HasState(TModuleState::FlowRunning, true));
  EXPECT_TRUE(HasState(TModuleState::FlowRunning, false));
}

TEST_F(ModuleControllerTest, TesterPresentFollowsSwitchVariableAndClient) {
  UseCanEcu();
  // The switch.
  ASSERT_TRUE(ctrl->SetTesterPresent(true)) << AllLines();
  EXPECT_TRUE(ClientTesterPresent());
  EXPECT_EQ(Var("TesterIsPresent")->GetInt(), 1);
  Pump();
  EXPECT_TRUE(HasState(TModuleState::TesterPresent, true));
  // The variable.
  Var("TesterIsPresent")->SetInt(0);
  ASSERT_TRUE(PumpUntil([&] { return !ctrl->TesterPresentOn(); }));
  EXPECT_FALSE(ClientTesterPresent());
  Var("TesterIsPresent")->SetInt(1);
  ASSERT_TRUE(PumpUntil([&] { return ctrl->TesterPresentOn(); }));
  EXPECT_TRUE(ClientTesterPresent());
  // The client, switched by a script: the switch and the variable follow.
  ASSERT_EQ(lomdiag_can_testerpresent_stop(ctrl->UDSHandle()), 0);
  ASSERT_TRUE(PumpUntil([&] { return !ctrl->TesterPresentOn(); }));
  EXPECT_EQ(Var("TesterIsPresent")->GetInt(), 0);
  ASSERT_EQ(lomdiag_can_testerpresent_start(ctrl->UDSHandle()), 0);
  ASSERT_TRUE(PumpUntil([&] { return ctrl->TesterPresentOn(); }));
  EXPECT_EQ(Var("TesterIsPresent")->GetInt(), 1);
  // Disconnecting the host stops it and turns the switch off.
  ctrl->DisconnectApplication();
  EXPECT_FALSE(ctrl->TesterPresentOn());
  EXPECT_FALSE(ClientTesterPresent());
  EXPECT_EQ(Var("TesterIsPresent")->GetInt(), 0);
}

TEST_F(ModuleControllerTest, TesterPresentRequestsReachTheEcu) {
  UseCanEcu();
  // A 50 ms S3 time makes requests frequent, so one shows up well within PumpUntil's 5 s.
  Sp().FS3ClientTime = 50;
  ASSERT_TRUE(ctrl->SetTesterPresent(true));
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& e : events) {
      if (e.FKind == TModuleEventKind::Trace && e.FIsFrame && e.FIsTx &&
          e.FData == Bytes{0x3E, 0x80}) {
        return true;
      }
    }
    return false;
  })) << "no tester present request was traced";
  // The switch is turned off so that no periodic request is left running when the ECU is torn
  // down.
  ctrl->SetTesterPresent(false);
}

TEST_F(ModuleControllerTest, TesterPresentRefusals) {
  struct Row {
    const char* name;
    int32_t bus;
    int32_t getType;
    const char* manual;
    bool connected;
    bool fromVariable;
    const char* message;
  };
  // getType 2 takes the request from the manual text as hex. "3G 80" is not hex; an empty text
  // yields the message with two spaces; bus 2 (LIN) is refused; and a variable set while the host
  // is disconnected is refused and reset to 0.
  const Row rows[] = {
      {"not hex", 0, 2, "3G 80", true, false, "Convert 3G 80 to hex array failed"},
      {"empty manual request", 0, 2, "", true, false, "Convert  to hex array failed"},
      {"LIN", 2, 0, "", true, false, "Tester present is available on CAN, CAN FD and Ethernet only"},
      {"variable while disconnected", 0, 0, "", false, true, "Please connect application first"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClearLines();
    Tp().FBusType = r.bus;
    Sp().FTesterPresentGetType = r.getType;
    Sp().FTesterPresentFromManualConfig = r.manual;
    // BusTypeChangedEvent applies the row's bus before the switch or the variable is tried.
    ctrl->BusTypeChangedEvent();
    if (!r.connected) ctrl->DisconnectApplication();
    if (r.fromVariable) {
      Var("TesterIsPresent")->SetInt(1);
      ASSERT_TRUE(PumpUntil([&] { return Logged(r.message); })) << AllLines();
      // The loop resets the variable to 0 after the refusal, so the test waits for that too.
      ASSERT_TRUE(PumpUntil([&] { return Var("TesterIsPresent")->GetInt() == 0; }));
    } else {
      EXPECT_FALSE(ctrl->SetTesterPresent(true));
    }
    EXPECT_TRUE(Logged(r.message)) << AllLines();
    EXPECT_FALSE(ctrl->TesterPresentOn());
    EXPECT_FALSE(ClientTesterPresent());
    EXPECT_EQ(Var("TesterIsPresent")->GetInt(), 0);
    // Reconnecting makes each following row start with the host connected.
    ctrl->ConnectApplication();
  }
}

TEST_F(ModuleControllerTest, ConnectDutTwiceLogsThatItIsConnecting) {
  struct Row {
    const char* name;
    bool entity;
    const char* result;
    int32_t level;
  };
  // In the entity row the connect succeeds; in the closed-port row nothing listens on port 1, so
  // it fails at level 1.
  for (const Row& r : {Row{"entity", true, "Connect Ethernet DUT Success", 3},
                       Row{"closed port", false, "Connect Ethernet DUT Fail", 1}}) {
    SCOPED_TRACE(r.name);
    UseDoip(r.entity);
    ClearLines();
    // Events are cleared per row, so the HasState checks see only this row's connect.
    events.clear();
    ctrl->ConnectDUT();
    // The start line is logged synchronously at level 5.
    EXPECT_TRUE(Logged("Start Connect Ethernet DUT", 5));
    if (r.entity) {
      // DutConnecting stays true during the 300 ms routing delay set in UseDoip, which gives the
      // second call time to land.
      ASSERT_TRUE(ctrl->DutConnecting());
      ctrl->ConnectDUT();  // the second click while the routing delay runs
      EXPECT_EQ(Count("DUT is connecting..."), 1u);
      EXPECT_TRUE(Logged("DUT is connecting...", 2));
      EXPECT_EQ(Count("Start Connect Ethernet DUT"), 1u);
    }
    // Up to 15 s are allowed for the connect to resolve either way.
    ASSERT_TRUE(PumpUntil([&] { return !ctrl->DutConnecting(); }, 15s)) << AllLines();
    EXPECT_TRUE(Logged(r.result, r.level)) << AllLines();
    EXPECT_EQ(ctrl->DutConnected(), r.entity);
    Pump();
    EXPECT_TRUE(HasState(TModuleState::DutConnecting, true));
    // A DutConnected state event is sent in both rows, with on equal to whether the connect
    // succeeded.
    EXPECT_TRUE(HasState(TModuleState::DutConnected, r.entity));
    if (r.entity) {
      ctrl->DisconnectDUT();
      EXPECT_TRUE(Logged("Disconnect Ethernet DUT Success", 3));
      EXPECT_FALSE(ctrl->DutConnected());
      // Releasing the entity and its server closes the listening socket before the next row's
      // UseDoip.
      entity.reset();
      doipServer.reset();
    }
  }
}

TEST_F(ModuleControllerTest, ConnectDutWithTheHostStoppedConnectsTheHostInstead) {
  UseDoip(true);
  ctrl->DisconnectApplication();
  // Disconnecting the host also logs the DUT disconnect, spelled "DisConnect" exactly as matched
  // here.
  EXPECT_TRUE(Logged("DisConnect Ethernet DUT Success", 3));
  ClearLines();
  // With the host stopped, ConnectDUT connects the host application instead and starts no DUT
  // connection.
  ctrl->ConnectDUT();
  EXPECT_TRUE(host.AppManager()->IsConnected());
  EXPECT_FALSE(Logged("Start Connect Ethernet DUT"));
  EXPECT_FALSE(ctrl->DutConnecting());
}

TEST_F(ModuleControllerTest, AFlowRunsThroughTheModuleWithItsEvents) {
  UseCanEcu();
  TUDSStepModule step;
  step.IniData(0, 0, ENUM_CMD_SINGLE);
  step.FStepName = "Read VIN";
  step.FDelayTimeMs = 1;
  const Bytes req{0x22, 0xF1, 0x90}, expected{0x62, 0xF1, 0x90};
  step.FSingleCommandPara.UpdateData(req.data(), 3, expected.data(), 3, nullptr, 0, true);
  TUDSAppLayer& ex = *ctrl->Executor();
  ASSERT_TRUE(ex.RegisterUDSCommand("", &step, &TUDSAppLayer::ExecuteSingleCommand, {}, 0));
  // Clearing first means every event checked below comes from this run.
  events.clear();
  ex.StartTest();
  ASSERT_TRUE(PumpUntil([&] { return ex.Outcome() == TFlowOutcome::Completed; })) << AllLines();
  // Messages arrive one per information tick, progress and state as they change.
  ASSERT_TRUE(PumpUntil([&] {
    // Four events are required: the step's success log at level 3; a non-frame trace beginning
    // "Test Flow Completed, Time"; progress 1 of 1; and a received frame longer than three bytes
    // whose first three are 62 F1 90.
    bool success = false, traced = false, progress = false, rx = false;
    for (const auto& e : events) {
      success |= e.FKind == TModuleEventKind::Log && e.FText == "Read VIN: command success" &&
                 e.FLevel == 3;
      traced |= e.FKind == TModuleEventKind::Trace && !e.FIsFrame &&
                e.FText.rfind("Test Flow Completed, Time", 0) == 0;
      progress |= e.FKind == TModuleEventKind::Progress && e.FPosition == 1 && e.FMaximum == 1;
      rx |= e.FKind == TModuleEventKind::Trace && e.FIsFrame && !e.FIsTx &&
            e.FData.size() > 3 && Bytes(e.FData.begin(), e.FData.begin() + 3) == expected;
    }
    return success && traced && progress && rx;
  })) << AllLines();
  EXPECT_TRUE(HasState(TModuleState::FlowRunning, true));
  EXPECT_TRUE(HasState(TModuleState::FlowRunning, false));
}

TEST_F(ModuleControllerTest, AConfiguredServiceIsSentOnceAndItsAnswerChecked) {
  // The sample configuration's services, on the virtual bus with the simulated ECU.
  fs::copy_file(std::string(FENNICK_EXAMPLES_DIR) + "/Diagnostic.LOMC",
                GetDiagnosticConfigurationFile(ctrl->ModuleIndex()),
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(ctrl->LoadDiagnosticConfiguration(false));
  // UseCanEcu comes after the load, so the 7E0/7E8 identifiers it sets apply over the
  // configuration's.
  UseCanEcu();
  ClearLines();
  // An unknown service name is refused with a level-1 line naming it.
  EXPECT_FALSE(ctrl->SendService("Nope"));
  EXPECT_TRUE(Logged("No such service: Nope", 1));
  ASSERT_TRUE(ctrl->SendService("Read VIN")) << AllLines();
  TUDSAppLayer& ex = *ctrl->Executor();
  ASSERT_TRUE(PumpUntil([&] { return !ex.FIsBusy(); })) << AllLines();
  EXPECT_EQ(ex.Outcome(), TFlowOutcome::Completed) << AllLines();
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& e : events) {
      // 0x62 is the positive response to the 0x22 read, and more than three bytes means data came
      // with it.
      if (e.FKind == TModuleEventKind::Trace && e.FIsFrame && !e.FIsTx && e.FData.size() > 3 &&
          e.FData[0] == 0x62)
        return true;
    }
    return false;
  })) << AllLines();
  // The next service runs after the first.
  ASSERT_TRUE(ctrl->SendService("Programming session")) << AllLines();
  ASSERT_TRUE(PumpUntil([&] { return !ex.FIsBusy(); })) << AllLines();
  EXPECT_EQ(ex.Outcome(), TFlowOutcome::Completed) << AllLines();
}

TEST_F(ModuleControllerTest, StartFlowRefusesWhatItCannotRun) {
  const fs::path broken = dir / "broken.xml";
  // Truncated XML, so the flow file cannot be parsed.
  std::ofstream(broken) << "<LomFlashProject><Configuration";
  const std::string sample = std::string(FENNICK_EXAMPLES_DIR) + "/flows/LomDiagnosticFlow.xml";
  struct Case {
    std::string name, file;
    std::string line;  // the start of the logged refusal
  };
  const Case cases[] = {
      {"Flash", "", "No such flow: Flash"},  // the module has no flow file yet
      {"Nope", sample, "No such flow: Nope"},
      {"Flash", broken.string(), broken.string()},
  };
  for (const Case& c : cases) {
    ClearLines();
    EXPECT_FALSE(ctrl->StartFlow(c.name, c.file)) << c.name << " " << c.file;
    Pump();
    bool found = false;
    // The refusal must appear as part of a level-1 line.
    for (const auto& l : Lines()) found |= l.first.find(c.line) != std::string::npos && l.second == 1;
    EXPECT_TRUE(found) << c.line << "\n" << AllLines();
    EXPECT_FALSE(ctrl->FlowRunning());
  }
}

TEST_F(ModuleControllerTest, TheInformationTimerTakesOneMessageATick) {
  // Three messages are queued at level 4; each timer tick takes just the first one.
  for (const char* text : {"one", "two", "three"}) ctrl->SystemInfo().AddSystemInfo(text, 4);
  events.clear();
  // One direct tick traces "one"; the second message may appear only if the pump also ran the
  // timer.
  ctrl->TmrCheckResult();
  Pump();
  std::vector<std::string> traced;
  for (const auto& e : events) {
    if (e.FKind == TModuleEventKind::Trace && !e.FIsFrame) traced.push_back(e.FText);
  }
  // The pump may have run the 50 ms timer too; the first message comes first.
  ASSERT_FALSE(traced.empty());
  EXPECT_EQ(traced.front(), "one");
  EXPECT_LE(traced.size(), 2u);
}

TEST_F(ModuleControllerTest, ClosingFreesEverySlotAndVariable) {
  // The handles are read before closing, so their slots can be checked afterwards.
  const int32_t handle = ctrl->UDSHandle();
  int32_t tpHandle = -1;
  ASSERT_EQ(lomdiag_get_tp_handle(handle, &tpHandle), 0);
  // The DoIP transport handle comes from the Ethernet client of the same UDS handle.
  const int32_t doipHandle = lomraw_get_ethernet_uds_object(handle)->TransportHandle();
  ASSERT_NE(iso_can_tp_get_engine(tpHandle), nullptr);
  std::shared_ptr<TDoip_TP> doip;
  ASSERT_EQ(getEthTpModuleObj(doipHandle, doip), 0);
  // The test drops its reference to the transport, so it holds nothing when Close frees the slot.
  doip.reset();
  ctrl->Close();
  Pump();
  // The module's ISO-TP engine and DoIP transport slots are free too.
  EXPECT_EQ(iso_can_tp_get_engine(tpHandle), nullptr);
  // A non-zero return means the DoIP slot can no longer be looked up.
  EXPECT_NE(getEthTpModuleObj(doipHandle, doip), 0);
  EXPECT_TRUE(HasState(TModuleState::Closed, true));
  EXPECT_FALSE(IsUDSDataModuleIsExisting(0));
  EXPECT_EQ(lomraw_get_can_uds_object(handle), nullptr);
  EXPECT_TRUE(host.SystemVars().Vars("Diagnostic0").empty());
  // Everything is free again: the next module takes the same index and handle.
  TModuleController next(Basic_Normal, &host.Loop());
  ASSERT_TRUE(next.LoadIni());
  EXPECT_EQ(next.ModuleIndex(), 0);
  EXPECT_EQ(next.UDSHandle(), handle);
  next.Close();
}

// A window that closes on an event: its listener removes itself and closes the
// controller from inside its own call.
TEST_F(ModuleControllerTest, AListenerMayCloseTheModuleFromInsideItsCall) {
  int calls = 0;
  int32_t id = 0;
  // id is captured by reference, and it is read only when the listener runs, after it has been
  // assigned.
  id = ctrl->AddListener([&](const TModuleEvent& e) {
    // Only the "close now" log lines trigger the listener; every other event is ignored.
    if (e.FKind != TModuleEventKind::Log || e.FText != "close now") return;
    ++calls;
    ctrl->RemoveListener(id);
    ctrl->Close();
  });
  ctrl->InternalLog("close now", 5);
  // The second line comes after the close, and since the listener removed itself, calls stays at
  // 1.
  ctrl->InternalLog("close now", 5);
  Pump();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ctrl->IsOpen());
  // The close released data module 0.
  EXPECT_FALSE(IsUDSDataModuleIsExisting(0));
}

TEST_F(ModuleControllerTest, StatusLineKeepsItsColourForLevelsAboveFive) {
  struct Row {
    int32_t level;
    int32_t shown;
  };
  // Levels 1 to 5 are shown as they are, and level 9 is shown as 5.
  for (const Row& r : {Row{1, 1}, Row{2, 2}, Row{3, 3}, Row{4, 4}, Row{5, 5}, Row{9, 5}}) {
    ctrl->InternalLog("line " + std::to_string(r.level), r.level);
    EXPECT_EQ(ctrl->StatusText(), "line " + std::to_string(r.level));
    EXPECT_EQ(ctrl->StatusLevel(), r.shown);
    // The log line itself keeps its original level, 9 in the last row.
    EXPECT_TRUE(Logged("line " + std::to_string(r.level), r.level));
  }
}

}  // namespace
