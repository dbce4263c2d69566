// System variables of the host: values of every type, the manager's table, and
// change handlers on the main loop (also from other threads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lomhost/services/LomHostServices.h"

namespace lomhost {
namespace {

using namespace std::chrono_literals;

struct TextCase {
  TLIBSystemVarType type;
  std::string text;      // written with SetValueText
  std::string expected;  // ValueText afterwards; empty = the write is refused
};

// Each row runs on a fresh variable named "v" in category "Cat", and every refused write must
// leave an error that starts with the complete name "Cat.v: ". The rows show hex input with "0x"
// or "$" printed back in decimal, and 2147483648 (one above the Int32 maximum) refused. Array rows
// accept commas, blanks or semicolons between elements and always print commas, so "1, 0x20 255"
// becomes "1,32,255".
TEST(SystemVar, EveryTypeParsesAndPrintsItsText) {
  const TextCase cases[] = {
      {svtInt32, "-5", "-5"},
      {svtInt32, "0x7FFFFFFF", "2147483647"},
      {svtInt32, "2147483648", ""},
      {svtInt32, "12abc", ""},
      {svtUInt32, "4294967295", "4294967295"},
      {svtUInt32, "-1", ""},
      {svtInt64, "-9223372036854775808", "-9223372036854775808"},
      {svtUInt64, "$FFFFFFFFFFFFFFFF", "18446744073709551615"},
      {svtDouble, "0.1", "0.1"},
      {svtDouble, "nan", ""},
      {svtDouble, "", ""},
      {svtUInt8Array, "1, 0x20 255", "1,32,255"},
      {svtUInt8Array, "256", ""},
      {svtInt32Array, "-1;2", "-1,2"},
      {svtInt64Array, "", ""},  // no element is an empty array, not an error
      {svtDoubleArray, "1.5,-2e3", "1.5,-2000"},
      {svtString, " text with blanks ", " text with blanks "},
  };
  for (const TextCase& c : cases) {
    // The trace names the type and the input text, so a failing row can be found in the table.
    SCOPED_TRACE(SystemVarTypeName(c.type) + " '" + c.text + "'");
    auto v = TSystemVar::Create("v", "Cat", c.type);
    std::string error;
    const bool ok = v->SetValueText(c.text, &error);
    // An empty expected text normally marks a refused write, but the svtInt64Array row with empty
    // input must succeed and print nothing, so it is kept out of the refusal branch.
    if (c.expected.empty() && !(c.type == svtInt64Array && c.text.empty())) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find("Cat.v: "), std::string::npos) << error;
    } else {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(v->ValueText(), c.expected);
    }
  }
}

// Covers narrowing to 32 bits, setters checked against the type, inclusive limits, per-element
// display formats, independent duplicates and the type-name table.
TEST(SystemVar, SlotsTypesLimitsAndDisplayFormat) {
  auto i32 = TSystemVar::Create("i", "C", svtInt32);
  // 0x1FFFFFFFF keeps the low 32 bits 0xFFFFFFFF, which read as signed 32-bit is -1, and SetInt
  // still reports success.
  EXPECT_TRUE(i32->SetInt(0x1FFFFFFFFLL));
  EXPECT_EQ(i32->GetInt(), -1) << "a 32-bit variable keeps the low 32 bits";
  EXPECT_FALSE(i32->SetString("x")) << "setter of another type";
  // SetUInt is refused on an Int32 variable even for a value that would fit.
  EXPECT_FALSE(i32->SetUInt(1));

  // The limits are inclusive: 11 is refused with "outside the limits" in the error, and 10 is
  // accepted.
  i32->SetLimits(0, 10);
  std::string error;
  EXPECT_FALSE(i32->SetValueText("11", &error));
  EXPECT_NE(error.find("outside the limits"), std::string::npos);
  EXPECT_TRUE(i32->SetValueText("10", &error));

  auto bytes = TSystemVar::Create("b", "C", svtUInt8Array);
  bytes->SetUInt8Array({0x0A, 0xFF});
  // The format applies to each element on its own: 0x0A gives "0x0a" and 0xFF gives "0xff", joined
  // by a comma.
  bytes->SetDisplayFormat("0x%.2x");
  EXPECT_EQ(bytes->ValueText(), "0x0a,0xff");
  // A format that could read more than its one argument is not applied.
  bytes->SetDisplayFormat("%s%n");
  // The refused format also drops the earlier "0x%.2x", so the bytes print in plain decimal.
  EXPECT_EQ(bytes->ValueText(), "10,255");
  auto d = TSystemVar::Create("d", "C", svtDouble);
  d->SetDouble(2.5);
  // Text after the conversion is kept, so 2.5 with "%.3f V" prints "2.500 V".
  d->SetDisplayFormat("%.3f V");
  EXPECT_EQ(d->ValueText(), "2.500 V");

  // Writing one byte into the duplicate leaves the original's two bytes in place.
  auto copy = bytes->Duplicate();
  copy->SetUInt8Array({1});
  EXPECT_EQ(bytes->GetUInt8Array().size(), 2u) << "a duplicate is independent";
  // Index 9 names String. Index 10 and the out-of-range index 11 give different names.
  EXPECT_EQ(SystemVarTypeName(9), "String");
  EXPECT_EQ(SystemVarTypeName(10), "Unknown");
  EXPECT_EQ(SystemVarTypeName(11), "svtUnknown");
}

// The manager keys variables by the complete name "Category.Name", found through
// host.SystemVarManager().
TEST(SystemVarManager, TableByCompleteName) {
  HostServices host;
  TSystemVarManager* m = host.SystemVarManager();
  ASSERT_NE(m, nullptr);
  auto a = TSystemVar::Create("TesterIsPresent", "Diagnostic0", svtInt32);
  EXPECT_TRUE(m->AddInternalVar(a));
  // A second variable with the same complete name is refused even though its type differs.
  EXPECT_FALSE(m->AddInternalVar(TSystemVar::Create("TesterIsPresent", "Diagnostic0", svtString)))
      << "a complete name exists once";
  // A category containing a dot is refused, and so is an empty name on the next line.
  EXPECT_FALSE(m->AddInternalVar(TSystemVar::Create("x", "Bad.Category", svtInt32)));
  EXPECT_FALSE(m->AddInternalVar(TSystemVar::Create("", "Diagnostic0", svtInt32)));
  // A name holding ':', '[' and ']' is accepted.
  EXPECT_TRUE(
      m->AddInternalVar(TSystemVar::Create("Data:CheckSum[Block]0", "Diagnostic0", svtUInt8Array)));
  EXPECT_TRUE(m->AddInternalVar(TSystemVar::Create("X", "Diagnostic1", svtInt32)));
  EXPECT_EQ(m->FindVar("Diagnostic0.TesterIsPresent"), a);
  EXPECT_EQ(m->FindVar("diagnostic0.TesterIsPresent"), nullptr) << "names are case-sensitive";
  // Vars with a category counts only that category's two variables; without one it counts all
  // three.
  EXPECT_EQ(m->Vars("Diagnostic0").size(), 2u);
  EXPECT_EQ(m->Vars().size(), 3u);

  std::string error;
  // Once the variable is read-only, WriteText through host.SystemVars() fails and names the
  // reason; an unknown complete name fails with "does not exist".
  a->SetReadOnly(true);
  EXPECT_FALSE(host.SystemVars().WriteText("Diagnostic0.TesterIsPresent", "1", &error));
  EXPECT_NE(error.find("read-only"), std::string::npos);
  EXPECT_FALSE(host.SystemVars().WriteText("Diagnostic9.None", "1", &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos);

  EXPECT_TRUE(m->DeleteVar("Diagnostic0.TesterIsPresent"));
  // Deleting a name twice: the second call finds nothing and returns false.
  EXPECT_FALSE(m->DeleteVar("Diagnostic0.TesterIsPresent"));
  EXPECT_EQ(m->FindVar("Diagnostic0.TesterIsPresent"), nullptr);
}

// A change handler as plug-in code registers it: a method of an object.
struct Watcher {
  // Records whether each call ran on the loop's main thread and the latest value. It also counts
  // calls that begin after the test marked the handler unregistered. The fields are atomic because
  // the handler may run on the loop thread while the test thread reads them.
  void OnChange(TSystemVar* AVar) {
    calls.fetch_add(1);
    onMainThread.store(host->Loop().IsMainThread());
    last.store(AVar->GetInt());
    if (unregistered.load()) callsAfterUnregister.fetch_add(1);
    // The sleep stretches each call, widening the window in which unregistering overlaps a running
    // handler.
    if (slow) std::this_thread::sleep_for(1ms);
  }
  // Two events built from the same object must compare equal: registering twice adds no entry, and
  // unregistering with a fresh Event() finds the registered one.
  TSystemVarChangeEvent Event() {
    return MakeSystemVarChangeEvent<Watcher, &Watcher::OnChange>(this);
  }

  // Must be set before any change is delivered, because OnChange dereferences it.
  HostServices* host = nullptr;
  bool slow = false;
  std::atomic<int> calls{0};
  std::atomic<bool> onMainThread{false};
  std::atomic<int64_t> last{0};
  std::atomic<bool> unregistered{false};
  std::atomic<int> callsAfterUnregister{0};
};

// The loop is never started here, so handlers run only when the test thread calls RunPending.
TEST(SystemVarManager, HandlersRunOnTheMainLoopOncePerChange) {
  HostServices host;
  TSystemVarManager* m = host.SystemVarManager();
  Watcher w;
  w.host = &host;
  // Registering before the variable exists is allowed.
  ASSERT_TRUE(m->RegisterChangeEvent("Diagnostic0.V", w.Event()));
  // The second registration succeeds but adds no entry; two writes giving exactly two calls below
  // proves it.
  ASSERT_TRUE(m->RegisterChangeEvent("Diagnostic0.V", w.Event())) << "no duplicate entry";
  auto v = TSystemVar::Create("V", "Diagnostic0", svtInt32);
  ASSERT_TRUE(m->AddInternalVar(v));
  v->SetInt(1);
  v->SetInt(2);
  EXPECT_EQ(w.calls.load(), 0) << "nothing runs before the main loop does";
  // RunPending returns how many deliveries it ran. Two writes give two calls, and last holds 2,
  // the later value.
  EXPECT_EQ(host.Loop().RunPending(), 2u);
  EXPECT_EQ(w.calls.load(), 2);
  EXPECT_TRUE(w.onMainThread.load());
  EXPECT_EQ(w.last.load(), 2);

  // A change queued before unregistering is not delivered after it.
  v->SetInt(3);
  EXPECT_TRUE(m->UnregisterChangeEvent("Diagnostic0.V", w.Event()));
  // Nothing is registered any more, so the second unregister returns false.
  EXPECT_FALSE(m->UnregisterChangeEvent("Diagnostic0.V", w.Event()));
  host.Loop().RunPending();
  EXPECT_EQ(w.calls.load(), 2);

  // A deleted variable notifies nobody, even with a handler on its name.
  ASSERT_TRUE(m->RegisterChangeEvent("Diagnostic0.V", w.Event()));
  ASSERT_TRUE(m->DeleteVar("Diagnostic0.V"));
  // v still keeps the deleted variable alive, but its writes must not reach the handler registered
  // on the name.
  v->SetInt(4);
  host.Loop().RunPending();
  EXPECT_EQ(w.calls.load(), 2);
}

// Start runs the loop on its own thread, so handlers run there and the test waits on counters with
// a deadline.
TEST(SystemVarManager, WritesFromOtherThreadsLoseNoEventAndStopAtUnregister) {
  HostServices host;
  ASSERT_TRUE(host.Loop().Start());
  TSystemVarManager* m = host.SystemVarManager();
  auto v = TSystemVar::Create("V", "Diagnostic0", svtInt32);
  ASSERT_TRUE(m->AddInternalVar(v));

  // Every write of two writer threads arrives once.
  Watcher counted;
  counted.host = &host;
  ASSERT_TRUE(m->RegisterChangeEvent("Diagnostic0.V", counted.Event()));
  constexpr int kWrites = 500;
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&] {
        // Each SetInt must produce exactly one call, even when both threads write the same number
        // in turn, giving 2 * 500 = 1000 calls.
        for (int i = 0; i < kWrites; ++i) v->SetInt(i);
      });
    }
    for (auto& t : writers) t.join();
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls for up to 20 s; the exact count is checked afterwards, so a lost or doubled event fails.
  while (counted.calls.load() < 2 * kWrites && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(counted.calls.load(), 2 * kWrites);
  EXPECT_TRUE(counted.onMainThread.load());
  // Removes the counting handler so it does not count the writes of the second phase.
  ASSERT_TRUE(m->UnregisterChangeEvent("Diagnostic0.V", counted.Event()));

  // Unregister while a writer keeps writing and a slow handler runs.
  Watcher slow;
  slow.host = &host;
  slow.slow = true;
  ASSERT_TRUE(m->RegisterChangeEvent("Diagnostic0.V", slow.Event()));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      v->SetInt(i);
      std::this_thread::sleep_for(100us);
    }
  });
  // Waits until the slow handler has run at least five times; the added 20 s gives this phase its
  // own bound.
  while (slow.calls.load() < 5 && std::chrono::steady_clock::now() < deadline + 20s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(m->UnregisterChangeEvent("Diagnostic0.V", slow.Event()));
  // The flag is set only after UnregisterChangeEvent returns, so any call that sees it started
  // after the return. The test expects none while the writer goes on for another 50 ms.
  slow.unregistered.store(true);
  std::this_thread::sleep_for(50ms);
  stop.store(true);
  writer.join();
  // The writer is joined before the loop stops, so no write races the shutdown.
  host.Loop().Stop();
  EXPECT_GE(slow.calls.load(), 5);
  EXPECT_EQ(slow.callsAfterUnregister.load(), 0);
}

// Two queued changes but only one call: the handler unregisters itself during the first delivery,
// and the second is dropped. The manager must accept UnregisterChangeEvent from inside a delivery.
TEST(SystemVarManager, UnregisterFromInsideItsOwnHandler) {
  HostServices host;
  TSystemVarManager* m = host.SystemVarManager();
  struct SelfRemover {
    void OnChange(TSystemVar*) {
      ++calls;
      // The event is rebuilt from this, so it matches the one registered with &r.
      m->UnregisterChangeEvent("C.V",
                               MakeSystemVarChangeEvent<SelfRemover, &SelfRemover::OnChange>(this));
    }
    TSystemVarManager* m = nullptr;
    int calls = 0;
  } r;
  r.m = m;
  auto v = TSystemVar::Create("V", "C", svtString);
  ASSERT_TRUE(m->AddInternalVar(v));
  ASSERT_TRUE(m->RegisterChangeEvent(
      "C.V", MakeSystemVarChangeEvent<SelfRemover, &SelfRemover::OnChange>(&r)));
  v->SetString("a");
  v->SetString("b");
  host.Loop().RunPending();  // must not deadlock
  EXPECT_EQ(r.calls, 1);
}

}  // namespace
}  // namespace lomhost
