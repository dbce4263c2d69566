// The flow executor: retries, fail handling, cyclic runs, listeners, result
// variables, tester present and routine control from a system variable, and
// where seed-and-key steps take their key libraries from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FlowTestSupport.h"
#include "host/DiagnosticUtils.h"
#include "host/SystemVar.h"
#include "security/SecurityTestSupport.h"

namespace flowtest {
namespace {

using ecusim::UdsServer;

class Executor : public FlowFixture {
 protected:
  // The client holds a reference to the server. server is declared before client, so it is built
  // first.
  Executor() : client(server) {}
  void SetUp() override {
    FlowFixture::SetUp();
    MakeExecutor(client);
  }
  void TearDown() override {
    // The executor goes first, so it never outlives the steps whose raw pointers were registered
    // with it.
    executor.reset();
    steps.clear();
    FlowFixture::TearDown();
  }

  // A single-request step; the ECU answers 22 F1 90 and refuses 22 FF FF.
  TUDSStepModule* Single(const std::string& AName, Bytes AReq, Bytes AExpected, int32_t ARetries = 0,
                         int32_t AFailHandle = 0) {
    auto s = std::make_unique<TUDSStepModule>();
    // The step index is the current count, so steps are numbered in registration order.
    s->IniData(static_cast<int32_t>(steps.size()), 0, ENUM_CMD_SINGLE);
    s->FStepName = AName;
    // A 1 ms delay keeps each run short.
    s->FDelayTimeMs = 1;
    s->FMaxRetryTimes = ARetries;
    s->FFailHandleId = AFailHandle;
    s->FSingleCommandPara.UpdateData(AReq.data(), static_cast<int32_t>(AReq.size()), AExpected.data(),
                                     static_cast<int32_t>(AExpected.size()), nullptr, 0, true);
    steps.push_back(std::move(s));
    return steps.back().get();
  }
  void Register(TUDSStepModule* AStep, TUDSAction AAction = &TUDSAppLayer::ExecuteSingleCommand,
                TExtractFunction AExtract = {}) {
    ASSERT_TRUE(executor->RegisterUDSCommand("", AStep, AAction, std::move(AExtract), 0));
  }
  // Counts the requests that equal AReq byte for byte.
  size_t Sent(const Bytes& AReq) {
    size_t n = 0;
    for (const auto& r : client.Requests()) n += r == AReq ? 1 : 0;
    return n;
  }
  // Runs a named flow on the main loop and waits until it ended.
  TFlowOutcome RunNamed() {
    // The flow name "Flow" is also the prefix of the Flow_Result variable used below.
    executor->SetMultiServiceName("Flow");
    return Run();
  }

  UdsServer server;
  ServerClient client;
  std::vector<std::unique_ptr<TUDSStepModule>> steps;
  const Bytes good{0x22, 0xF1, 0x90};
  const Bytes goodAnswer{0x62, 0xF1, 0x90};
  const Bytes bad{0x22, 0xFF, 0xFF};
  const Bytes badAnswer{0x62, 0xFF, 0xFF};
};

TEST_F(Executor, EmptyListStaysIdle) {
  // Called directly, without the main loop: with nothing registered, the run never starts and only
  // the hint is logged.
  executor->StartTest();
  EXPECT_FALSE(executor->FIsBusy());
  EXPECT_TRUE(Logged("Please enable at least one test step"));
}

TEST_F(Executor, RetriesAndFailHandling) {
  struct Case {
    const char* name;
    int32_t retries, failHandle;
    bool failingStepLast;
    TFlowOutcome outcome;
    size_t badSent, goodSent;
  };
  // With fail handling 0 the run stops. The bad request goes out 1 + retries times (0 retries → 1,
  // 2 retries → 3), and "after" never runs. With fail handling 1 the bad request goes out once
  // despite 2 retries, and the flow goes on and completes.
  const Case cases[] = {
      {"stop, no retry", 0, 0, false, TFlowOutcome::Failed, 1, 1},
      {"stop, two retries", 2, 0, false, TFlowOutcome::Failed, 3, 1},
      {"continue goes on", 2, 1, false, TFlowOutcome::Completed, 1, 2},
      {"continue as last step completes", 0, 1, true, TFlowOutcome::Completed, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no registrations, no steps and no recorded requests.
    ASSERT_TRUE(executor->ClearUDSList());
    steps.clear();
    client.ClearRequests();
    Register(Single("first", good, goodAnswer));
    Register(Single("failing", bad, badAnswer, c.retries, c.failHandle));
    if (!c.failingStepLast) Register(Single("after", good, goodAnswer));
    EXPECT_EQ(RunNamed(), c.outcome) << ::testing::PrintToString(Messages());
    EXPECT_EQ(Sent(bad), c.badSent);
    EXPECT_EQ(Sent(good), c.goodSent);
    EXPECT_EQ(executor->GetMainRunState(),
              c.outcome == TFlowOutcome::Completed ? ENUM_SUCCESS : ENUM_FAILED);
    // The failing step ends failed even when the flow completes.
    EXPECT_EQ(steps[1]->getExeState(), ENUM_FAILED);
  }
}

TEST_F(Executor, FailedCommandStillHandsTheResponseToItsListener) {
  Bytes got;
  bool ok = true;
  int32_t code = 0;
  Register(Single("failing", bad, badAnswer), &TUDSAppLayer::ExecuteSingleCommand,
           [&](bool AOk, const uint8_t* AData, int32_t ALength, int32_t AResult) {
             ok = AOk;
             got.assign(AData, AData + ALength);
             code = AResult;
           });
  EXPECT_EQ(Run(), TFlowOutcome::Failed);
  EXPECT_FALSE(ok);
  // The server refuses 22 FF FF with 7F 22 31. The listener still gets those bytes, with false and
  // uds_response_mismatch.
  EXPECT_EQ(got, (Bytes{0x7F, 0x22, 0x31}));
  EXPECT_EQ(code, uds_response_mismatch);
  EXPECT_TRUE(Logged("failing Failed: "));
}

TEST_F(Executor, CyclicRunTellsEachPassAndCompletesOnce) {
  Register(Single("read", good, goodAnswer));
  // Three passes of the same step list.
  executor->SetCyclic(true, 3);
  std::vector<int32_t> heard;
  std::mutex mu;
  const int32_t id = executor->RegisterRunTimeEvent([&](int32_t n) {
    std::lock_guard<std::mutex> g(mu);
    heard.push_back(n);
  });
  EXPECT_EQ(Run(), TFlowOutcome::Completed);
  // Three passes end one run: one end notice, three requests, and the pass listener hears 1, 2, 3.
  EXPECT_EQ(runsEnded, 1);
  EXPECT_EQ(Sent(good), 3u);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(heard, (std::vector<int32_t>{1, 2, 3}));
  }
  executor->UnRegisterRunTimeEvent(id);
  EXPECT_EQ(executor->ProgressPosition(), 1);
}

TEST_F(Executor, ResultVariablesFollowStepAndFlow) {
  const std::string cat = FCategoryName(0);
  // "<step variable name>_Result" and "<flow name>_Result" in module 0's category, with the range
  // 0..3.
  auto stepVar = InternalRegSystemVar("S1_Result", cat, "", "", svtInt32, false, 0, 3);
  auto flowVar = InternalRegSystemVar("Flow_Result", cat, "", "", svtInt32, false, 0, 3);
  ASSERT_TRUE(stepVar && flowVar);
  TUDSStepModule* s = Single("read", good, goodAnswer);
  s->FSystemVarName = "S1";
  // Idle, running, success, failed are written as 0..3; other states leave the value.
  const std::pair<ENUM_RESULT, int64_t> table[] = {
      {ENUM_FAILED, 3}, {ENUM_EXCUTING, 3}, {ENUM_PREPARE, 1}, {ENUM_SUCCESS, 2},
      {ENUM_WAIT_NEXT_STEP, 2}, {ENUM_IDLE, 0}};
  for (const auto& [state, value] : table) {
    s->setExeState(state);
    EXPECT_EQ(stepVar->GetInt(), value) << static_cast<int>(state);
  }
  Register(s);
  EXPECT_EQ(RunNamed(), TFlowOutcome::Completed);
  EXPECT_EQ(stepVar->GetInt(), 2);
  EXPECT_EQ(flowVar->GetInt(), 2);
  ASSERT_TRUE(executor->ClearUDSList());
  Register(Single("failing", bad, badAnswer));
  EXPECT_EQ(RunNamed(), TFlowOutcome::Failed);
  // After a failed run the flow variable holds 3.
  EXPECT_EQ(flowVar->GetInt(), 3);
}

TEST_F(Executor, TesterPresentAndRoutineControlFromASystemVariable) {
  auto tp = std::make_unique<TUDSStepModule>();
  // A tester present step that starts periodic sending every 2000 ms.
  tp->IniData(0, 0, ENUM_CMD_TESETER_PRESENT);
  tp->FTesterPresent.FIsStart = true;
  tp->FTesterPresent.FPresentPeriodMs = 2000;
  tp->FDelayTimeMs = 1;
  steps.push_back(std::move(tp));
  Register(steps.back().get(), &TUDSAppLayer::ExecuteTesterPresent);
  // The erase routine reads its option record from the variable, reversed.
  Register(Single("programming", {0x10, 0x02}, {0x50, 0x02}));
  auto rc = std::make_unique<TUDSStepModule>();
  rc->IniData(2, 0, ENUM_CMD_ROUTINECONTROL);
  rc->FDelayTimeMs = 1;
  rc->FRoutineControl.FCategoryName = "Test";
  rc->FRoutineControl.FVarName = "Option";
  // Byte order 1 reverses the variable's bytes, so 01 02 03 follows 31 01 02 03 (routine type 01,
  // ID 0x0203) as 03 02 01.
  rc->FRoutineControl.FByteOrder = 1;
  rc->FRoutineControl.FRoutineType = 0x01;
  rc->FRoutineControl.FRoutineID = 0x0203;
  steps.push_back(std::move(rc));
  Register(steps.back().get(), &TUDSAppLayer::ExecuteRoutineControl);
  auto var = InternalRegSystemVar("Option", "Test", "", "", svtUInt8Array, false, 0, 0);
  ASSERT_TRUE(var);
  var->SetUInt8Array({0x01, 0x02, 0x03});
  Run();
  bool on = false;
  client.UDS_TesterPreset_CheckState(&on);
  EXPECT_TRUE(on);
  const auto routines = client.Requests(0x31);
  ASSERT_EQ(routines.size(), 1u);
  EXPECT_EQ(routines[0], (Bytes{0x31, 0x01, 0x02, 0x03, 0x03, 0x02, 0x01}));

  // Without the variable the routine fails before anything is sent.
  client.ClearRequests();
  // With the variable gone, only the routine step is registered again and run.
  ASSERT_TRUE(InternalUnregSystemVar("Test", "Option"));
  ASSERT_TRUE(executor->ClearUDSList());
  Register(steps.back().get(), &TUDSAppLayer::ExecuteRoutineControl);
  EXPECT_EQ(Run(), TFlowOutcome::Failed);
  EXPECT_TRUE(client.Requests(0x31).empty());
  EXPECT_TRUE(Logged("Convert data array from systemvar failed"));
  // Stops the tester present that the first run started.
  client.UDS_TesterPresent_Stop();
}

TEST_F(Executor, LinStepParametersReachTheClientOnALinBus) {
  TUDSStepModule* s = Single("read", good, goodAnswer);
  s->FLIN_UserPara = true;
  s->FLIN_RequestInterval = 11;
  s->FLIN_ResponseInterval = 12;
  s->FLIN_ResponseRetryTimes = 3;
  Register(s);
  Run();
  // On CAN, the step's LIN settings never reach the client.
  EXPECT_TRUE(client.LinPara().empty());  // not on CAN
  executor->SetBusType(BUS_LIN, &client);
  Run();
  EXPECT_EQ(client.LinPara(), (std::vector<int32_t>{11, 12, 3}));
}

// ---- Seed-and-key steps ----

class SeedKeyStep : public Executor {
 protected:
  // Programming session, then seed and key at level 1 through the library AName.
  void RegisterUnlock(const std::string& AName, TExtractFunction AExtract) {
    // Three registrations: the session step, then GetSeedValue and UnlockECU on the same step.
    // Only UnlockECU gets the listener.
    Register(Single("Programming", {0x10, 0x02}, {0x50, 0x02}));
    auto s = std::make_unique<TUDSStepModule>();
    s->IniData(static_cast<int32_t>(steps.size()), 0, ENUM_CMD_SEED_AND_KEY);
    s->FStepName = "Unlock";
    s->FDelayTimeMs = 1;
    s->FSeedKeyPara.SetRealSeedLevel(1);
    s->FSeedKeyPara.FSeedAndKeyDllName = AName;
    steps.push_back(std::move(s));
    Register(steps.back().get(), &TUDSAppLayer::GetSeedValue);
    Register(steps.back().get(), &TUDSAppLayer::UnlockECU, std::move(AExtract));
  }
  // Every 0x27 request except 27 01, the seed request, is a key sent.
  size_t KeysSent() { return client.Requests(0x27).size() - Sent({0x27, 0x01}); }
};

// A flow file names a key library by its file name only: an absolute path, a
// path out of the key directory or a link leading out of it is refused, with
// the step and the name in the message, and the step fails with a result code
// in words. The same library under its plain name unlocks.
TEST_F(SeedKeyStep, LibrariesComeFromTheKeyDirectoryOnly) {
  namespace fs = std::filesystem;
  const fs::path moduleDir = GetDiagnosticConfigurationDirectory(0);
  // The directory string ends in a separator, so the first parent_path only drops it and the
  // second gives the directory above. From the key directory that file is "../outside.mp".
  fs::copy_file(FENNICK_KEY_LIBRARY, moduleDir.parent_path().parent_path() / "outside.mp");
  fs::copy_file(FENNICK_KEY_LIBRARY, moduleDir / "inside.mp");
  // A link inside the key directory that points outside it.
  fs::create_symlink(FENNICK_KEY_LIBRARY, moduleDir / "link.mp");
  const struct {
    std::string name;
    const char* message;  // in the step's message, after "Unlock: "
    TFlowOutcome outcome;
  } cases[] = {
      {FENNICK_KEY_LIBRARY, "key library refused", TFlowOutcome::Failed},
      {"../outside.mp", "key library refused", TFlowOutcome::Failed},
      {"link.mp", "key library refused: not a file of the key directory", TFlowOutcome::Failed},
      {"inside.mp", "", TFlowOutcome::Completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(executor->ClearUDSList());
    steps.clear();
    client.ClearRequests();
    {
      std::lock_guard<std::mutex> g(runMu);
      messages.clear();
    }
    int32_t code = -1;
    RegisterUnlock(c.name, [&](bool, const uint8_t*, int32_t, int32_t AResult) { code = AResult; });
    EXPECT_EQ(Run(), c.outcome) << ::testing::PrintToString(Messages());
    if (c.outcome == TFlowOutcome::Completed) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(KeysSent(), 1u);
      continue;
    }
    // A refused library sends no key. The log names the step, the library and the reason, and the
    // result code 301 is given with its words.
    EXPECT_EQ(code, flow_key_library_refused);
    EXPECT_EQ(KeysSent(), 0u);
    EXPECT_TRUE(Logged("Unlock: ")) << ::testing::PrintToString(Messages());
    EXPECT_TRUE(Logged(c.name)) << ::testing::PrintToString(Messages());
    EXPECT_TRUE(Logged(c.message)) << ::testing::PrintToString(Messages());
    EXPECT_TRUE(Logged("Unlock Failed: 301 key library refused"))
        << ::testing::PrintToString(Messages());
  }
}

// A key generator that never returns fails its step within the executor's
// bound, or as soon as the run is stopped, and the flow ends.
TEST_F(SeedKeyStep, GeneratorThatNeverReturnsFailsTheStepInTime) {
  testsupport::TempDir keys("executor_keys");
  // A library whose key function blocks forever in pause().
  sktest::CompileLibrary(keys, "hangs.mp",
                         "#include <unistd.h>\n"
                         "extern \"C\" int SeedAndKey_Type2(unsigned, unsigned*) {\n"
                         "  for (;;) pause(); }\n");
  // Key libraries for these cases come from this directory.
  executor->SetKeyLibraryDirectory(sktest::DirOf(keys));
  const struct {
    const char* name;
    uint32_t boundMs;
    int stopAfterMs;  // < 0: no stop
    int32_t code;
    const char* message;
  } cases[] = {
      {"bound", 300, -1, flow_key_generator_timeout,
       "Unlock: Generate key failed (hangs.mp): the key generator did not return within 300 ms"},
      {"stop", 60000, 300, flow_key_generator_abandoned,
       "Unlock Failed: 304 the key generator was abandoned: the run was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(executor->ClearUDSList());
    steps.clear();
    // The bound is 300 ms in the first case. In the second it is 60 s, so only the stop can end
    // the run in time.
    executor->SetKeyGeneratorTimeoutMs(c.boundMs);
    int32_t code = -1;
    int32_t length = -1;
    RegisterUnlock("hangs.mp", [&](bool, const uint8_t*, int32_t ALength, int32_t AResult) {
      code = AResult;
      length = ALength;
    });
    std::thread stopper;
    if (c.stopAfterMs >= 0) {
      // StopTest is called from another thread while the run goes on on the main loop.
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
        executor->StopTest();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(5000), TFlowOutcome::Failed);
    if (stopper.joinable()) stopper.join();
    // Under 3 s shows that neither the hanging generator nor the 60 s bound held up the end of the
    // run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(length, 0);  // no exchange took place
    EXPECT_TRUE(Logged(c.message)) << ::testing::PrintToString(Messages());
  }
}

}  // namespace
}  // namespace flowtest
