// fennick._core: the command line's targets, services, flows, database and
// data-file reading for Python. The pure-Python layer (fennick/__init__.py)
// turns result codes into exceptions and adds the udsoncan-style connection.
//
// Threads: every call that waits on a bus, a socket or the flow executor runs
// with the GIL released; callbacks into Python take it. The host of a target is
// process-wide (one installed host, one table of ISO-TP engines), so one
// tester, connection, flow run or database call holds the process at a time.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/OdxImpl.h"
#include "flows/FlowRunReport.h"
#include "host/SteadyClock.h"
#include "host/Ulomformatdef.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "tools/cli/CmdDb.h"
#include "tools/cli/CmdFlow.h"
#include "tools/cli/CmdHexinfo.h"
#include "tools/cli/CmdServices.h"
#include "tools/cli/Options.h"
#include "tools/cli/Target.h"
#include "tools/ecusim/Faults.h"
#include "uds/CanUdsService.h"
#include "uds/ErrorComment.h"
#include "uds/UdsResultCodes.h"

namespace py = pybind11;

namespace {

// Raised as fennick.FennickError (the base of the package's exceptions).
struct FennickFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- one session of the process at a time ----------------------------------

std::mutex gSessionMu;
// Only a flag is kept, not the mutex, so a second claim fails at once instead of waiting for the
// first session to end.
bool gSessionBusy = false;  // guarded by gSessionMu

// Claims the process-wide session for its lifetime; the constructor throws when one is already
// held, the destructor gives it back.
class SessionClaim {
 public:
  explicit SessionClaim(const char* AWhat) {
    std::lock_guard<std::mutex> g(gSessionMu);
    if (gSessionBusy) {
      throw FennickFailure(std::string("cannot start ") + AWhat +
                           ": a tester, connection, flow run or database call is already open in "
                           "this process (close it first)");
    }
    gSessionBusy = true;
  }
  ~SessionClaim() {
    std::lock_guard<std::mutex> g(gSessionMu);
    gSessionBusy = false;
  }
  SessionClaim(const SessionClaim&) = delete;
  SessionClaim& operator=(const SessionClaim&) = delete;
};

// --- options -----------------------------------------------------------------

template <typename T>
T Number(const py::handle& AValue, const std::string& AKey, long long AMin, long long AMax) {
  // A non-integer fails in the cast itself; the range check runs before the narrowing, so tx_id
  // 0x20000000 raises instead of being truncated.
  const long long v = AValue.cast<long long>();
  if (v < AMin || v > AMax) {
    throw py::value_error(AKey + "=" + std::to_string(v) + " is out of range " +
                          std::to_string(AMin) + ".." + std::to_string(AMax));
  }
  return static_cast<T>(v);
}

// The command line's channel options from keyword arguments of the same names
// (tx_id for --tx-id, ...); an unknown key is refused.
cli::Common CommonFrom(const py::dict& AOptions) {
  cli::Common c;
  // A value of None is skipped, so passing None leaves the option as cli::Common has it.
  for (const auto& [k, v] : AOptions) {
    const std::string key = k.cast<std::string>();
    if (v.is_none()) continue;
    if (key == "bus")
      c.bus = v.cast<std::string>();
    else if (key == "channel")
      c.channel = v.cast<std::string>();
    else if (key == "simulated_ecu")
      c.noEcu = !v.cast<bool>();
    else if (key == "tx_id")
      c.tx = Number<uint32_t>(v, key, 0, 0x1FFFFFFF);
    else if (key == "rx_id")
      c.rx = Number<uint32_t>(v, key, 0, 0x1FFFFFFF);
    else if (key == "func_id")
      c.func = Number<uint32_t>(v, key, 0, 0x1FFFFFFF);
    else if (key == "tester_address")
      c.tester = Number<uint16_t>(v, key, 0, 0xFFFF);
    else if (key == "ecu_address")
      c.ecu = Number<uint16_t>(v, key, 0, 0xFFFF);
    else if (key == "functional_address")
      c.functional = Number<uint16_t>(v, key, 0, 0xFFFF);
    else if (key == "functional_target")
      c.functionalTarget = Number<uint16_t>(v, key, 0, 0xFFFF);
    else if (key == "nad")
      c.nad = Number<int>(v, key, 1, 0x7F);
    else if (key == "lin_interval")
      c.linInterval = Number<int32_t>(v, key, 0, 10000);
    else if (key == "p2")
      c.p2 = Number<int32_t>(v, key, 1, 600000);
    else if (key == "p2_star")
      c.p2Star = Number<int32_t>(v, key, 1, 600000);
    else if (key == "max_pending")
      c.maxPending = Number<int32_t>(v, key, 0, 100000);
    else if (key == "pending_timeout")
      c.pendingTimeout = Number<int32_t>(v, key, 0, 86400000);
    else if (key == "ecu_block_length")
      c.ecuBlockLength = Number<uint32_t>(v, key, 3, 0xFFFF);
    else if (key == "ecu_profile")
      c.ecuProfile = v.cast<std::string>();
    else if (key == "pcap")
      c.pcap = v.cast<std::string>();
    else if (key == "asc")
      c.asc = v.cast<std::string>();
    else if (key == "candump")
      c.candump = v.cast<std::string>();
    else if (key == "ecu_faults") {
      // Each fault string is parsed in order; the first that fails raises with its reason, and
      // earlier ones are already appended.
      for (const auto& f : v.cast<std::vector<std::string>>()) {
        ecusim::Fault fault;
        std::string why;
        if (!ecusim::ParseFault(f, &fault, &why)) {
          throw py::value_error("ecu_faults '" + f + "': " + why);
        }
        c.ecuFaults.push_back(fault);
      }
    } else {
      // A misspelled key raises TypeError, like an unknown keyword argument.
      throw py::type_error("unknown option '" + key + "'");
    }
  }
  // The bus is checked after every key, so the value left in c.bus is validated even when no bus
  // key was given; the parsed result is not kept.
  cli::Bus bus;
  if (!cli::ParseBus(c.bus, &bus)) {
    throw py::value_error("unknown bus '" + c.bus + "' (can, canfd, doip or lin)");
  }
  return c;
}

py::bytes Bytes(const std::vector<uint8_t>& AData) {
  return py::bytes(reinterpret_cast<const char*>(AData.data()), AData.size());
}

std::vector<uint8_t> ToVector(const py::bytes& AData) {
  const std::string s = AData;
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Largest request or response of one UDS message the package passes.
constexpr size_t kMaxMessage = 10240;

// --- a tester: a target with a client of its own ----------------------------

class PyTester {
 public:
  // Options are checked before the session is claimed, so bad options raise without blocking other
  // sessions.
  PyTester(const py::dict& AOptions, cli::ClientFrom AFrom = cli::ClientFrom::Own)
      : common_(CommonFrom(AOptions)) {
    cli::TargetOptions options;
    std::string why;
    if (!cli::MakeTargetOptions(common_, true, AFrom, &options, &why)) throw FennickFailure(why);
    claim_ = std::make_unique<SessionClaim>("a tester");
    bool ok = false;
    {
      py::gil_scoped_release release;
      target_ = std::make_unique<cli::Target>();
      ok = target_->Open(options, &why);
      // On a failed open the target is destroyed here and the claim released below before raising,
      // so a later session can start.
      if (!ok) target_.reset();
      open_.store(ok);
    }
    if (!ok) {
      claim_.reset();
      throw FennickFailure(why);
    }
  }
  virtual ~PyTester() { Close(); }
  PyTester(const PyTester&) = delete;
  PyTester& operator=(const PyTester&) = delete;

  // Releasing the GIL lets other Python threads run while Close waits on mu_ for a request that
  // may hold it through P2*. A second Close finds nothing left to free.
  void Close() {
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> g(mu_);
      open_.store(false);
      // The subclass hook runs before modules and target are freed; the claim goes last, so a new
      // session can only start once the target is gone.
      BeforeClose();
      modules_.clear();
      target_.reset();
    }
    claim_.reset();
  }
  // Without the lock: a request of another thread may hold it for P2*.
  bool IsOpen() const { return open_.load(); }
  const std::string& Bus() const { return common_.bus; }

  // (result code, response): the client's answer to one request.
  py::tuple Request(const py::bytes& ARequest, bool AFunctional) {
    const std::vector<uint8_t> req = ToVector(ARequest);
    CheckLength(req);
    // n passes the buffer capacity in and the response length out.
    std::vector<uint8_t> resp(kMaxMessage);
    int32_t r = 0;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> g(mu_);
      // Open throws when closed; the release guard takes the GIL back as the exception leaves the
      // block.
      cli::Target& t = Open();
      int32_t n = static_cast<int32_t>(resp.size());
      r = t.Client().TP_Request_And_Get_Response(req.data(), AFunctional ? 1 : 0,
                                                 static_cast<int32_t>(req.size()), resp.data(), &n,
                                                 nullptr);
      // A failed request returns an empty response; the reported length is clamped to the buffer.
      resp.resize(r == 0 ? static_cast<size_t>(std::clamp<int32_t>(n, 0, kMaxMessage)) : 0);
    }
    return py::make_tuple(r, Bytes(resp));
  }

  // Sends without waiting for an answer; the result code.
  int32_t SendOnly(const py::bytes& ARequest, bool AFunctional) {
    const std::vector<uint8_t> req = ToVector(ARequest);
    CheckLength(req);
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> g(mu_);
    IUDS_Service& c = Open().Client();
    const auto n = static_cast<int32_t>(req.size());
    return AFunctional ? c.TP_Send_Functional(req.data(), n, nullptr)
                       : c.TP_Send_Request(req.data(), n, nullptr);
  }

  // One configured service of a module file; the module is kept per file, so a
  // key request finds the seed of the seed request sent before.
  py::dict RunService(const std::string& AFile, const std::string& AName) {
    cli::ServiceOutcome out;
    std::string why;
    bool found = true;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> g(mu_);
      cli::Target& t = Open();
      // A module that failed to load is not cached, so the next call tries the file again.
      auto it = modules_.find(AFile);
      if (it == modules_.end()) {
        auto module = cli::LoadModuleFile(AFile, &why);
        if (module) it = modules_.emplace(AFile, std::move(module)).first;
      }
      // Three outcomes: load failure (why set by the loader) raises FennickError, a missing
      // service raises KeyError, and a found service runs; a failed run leaves why empty and is
      // reported in the returned dict.
      TServiceCom* s = it != modules_.end() ? it->second->FindService(AName) : nullptr;
      if (it != modules_.end() && s == nullptr) {
        found = false;
        why = "'" + AFile + "' has no service named \"" + AName + "\"";
      }
      if (s != nullptr) out = cli::RunConfiguredService(t, *s, [](const std::string&) {});
    }
    if (!why.empty()) {
      if (!found) throw py::key_error(why);
      throw FennickFailure(why);
    }
    py::dict params;
    // Names and values are paired up to the shorter list.
    for (size_t i = 0; i < out.names.size() && i < out.values.size(); ++i) {
      params[py::str(out.names[i])] = out.values[i];
    }
    py::dict d;
    d["ok"] = out.ok;
    d["error"] = out.error;
    d["result"] = out.result;
    d["answered"] = out.answered;
    d["request"] = Bytes(out.request);
    d["response"] = Bytes(out.response);
    d["parameters"] = params;
    return d;
  }

  // Seconds that ACount ReadDataByIdentifier round trips take from C++ on this
  // tester: the reference of the package's own overhead. Raises on a failure.
  double RdbiSeconds(uint16_t ADid, int ACount) {
    if (ACount < 1 || ACount > 1000000) throw py::value_error("count must be 1..1000000");
    // ReadDataByIdentifier with the DID big-endian: DID 0xF190 gives 22 F1 90.
    const uint8_t req[3] = {0x22, static_cast<uint8_t>(ADid >> 8), static_cast<uint8_t>(ADid)};
    int32_t r = 0;
    uint64_t us = 0;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> g(mu_);
      IUDS_Service& c = Open().Client();
      std::vector<uint8_t> resp(kMaxMessage);
      const uint64_t t0 = SteadyNowUs();
      // The loop stops at the first failing round trip, which then raises below.
      for (int i = 0; i < ACount && r == 0; ++i) {
        int32_t n = static_cast<int32_t>(resp.size());
        r = c.TP_Request_And_Get_Response(req, 0, 3, resp.data(), &n, nullptr);
      }
      us = SteadyNowUs() - t0;
    }
    if (r != 0) throw FennickFailure("round trip failed: " + cli::ResultText(r));
    return static_cast<double>(us) / 1e6;
  }

 protected:
  virtual void BeforeClose() {}  // with mu_ held, before the target goes
  cli::Target& Open() {
    if (!target_) throw FennickFailure("the tester is closed");
    return *target_;
  }
  static void CheckLength(const std::vector<uint8_t>& AReq) {
    if (AReq.empty()) throw py::value_error("empty request");
    if (AReq.size() > kMaxMessage) {
      throw py::value_error("request of " + std::to_string(AReq.size()) + " bytes is longer than " +
                            std::to_string(kMaxMessage));
    }
  }

  cli::Common common_;
  std::mutex mu_;  // one call into the target at a time; taken without the GIL
  std::unique_ptr<cli::Target> target_;
  // Kept per file for the tester's lifetime, so state a module keeps between services (such as a
  // seed) survives from call to call.
  std::map<std::string, std::unique_ptr<TUDSDataManage>> modules_;
  std::unique_ptr<SessionClaim> claim_;
  std::atomic<bool> open_{false};
};

// --- a raw link: payloads in, payloads out (the udsoncan-style connection) ---

class PyLink : public PyTester {
 public:
  // A queue limit of 0 is raised to 1.
  PyLink(const py::dict& AOptions, size_t AQueueLimit)
      : PyTester(AOptions), limit_(std::max<size_t>(1, AQueueLimit)) {
    // The base has already opened the target and claimed the session, so Close releases both
    // before raising.
    if (common_.bus == "lin") {
      Close();
      throw FennickFailure("the connection runs on CAN, CAN FD and DoIP, not on LIN");
    }
    // Listeners are registered under mu_, the same lock BeforeClose unregisters them under.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> g(mu_);
    // CAN: the engine's receptions (the client drops answers nobody waits for);
    // DoIP: the client reports every diagnostic message it receives.
    if (auto* can = dynamic_cast<TCANUDSService*>(&target_->Client())) {
      can_ = true;
      // The engine handle is kept so BeforeClose can unregister from the same engine.
      engine_ = can->FTpHandle;
      N_USData_TranslateCompleted_Recall_Obj l;
      l.Code = [](void* o, int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t, const uint8_t* p,
                  uint32_t n,
                  ISO_TP_RESAULT r) { static_cast<PyLink*>(o)->OnPayload(p, n, r == 0); };
      l.Data = this;
      // A copy of the listener is kept to be passed to the unregister call.
      engineListener_ = l;
      iso_can_tp_register_rx_completed_recall_internal(engine_, l);
    } else {
      // DoIP exchanges a request for its answer: every diagnostic message of the
      // exchange (response-pending ones included) reaches the queue.
      clientListener_.Code = [](void* o, int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t,
                                const uint8_t* p, uint32_t n, ISO_TP_RESAULT r, void*) {
        // 0 and 249: diagnostic messages; the others are acknowledgements.
        static_cast<PyLink*>(o)->OnPayload(p, n, r == 0 || r == 249);
      };
      clientListener_.Data = this;
      // When the client is not of this type nothing is registered and the queue never receives
      // anything.
      client_ = dynamic_cast<TUDSServiceBase*>(&target_->Client());
      if (client_ != nullptr) {
        client_->Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(clientListener_);
      }
    }
  }
  ~PyLink() override { Close(); }

  // CAN sends and returns once the frames are out; the answers arrive through
  // the engine. DoIP returns after the exchange: an answer that does not come
  // within P2/P2* is simply not queued (the caller's wait times out).
  int32_t Send(const py::bytes& APayload, bool AFunctional) {
    // On CAN the answers come through the engine listener, so only the send is needed.
    if (can_) return SendOnly(APayload, AFunctional);
    const int32_t r = Request(APayload, AFunctional)[0].cast<int32_t>();
    // No response is not an error here: the caller learns it when Wait times out.
    return r == uds_no_response ? 0 : r;
  }

  // The oldest received payload, waiting up to ATimeoutS; None when none came.
  py::object Wait(double ATimeoutS) {
    // The negated comparison also rejects NaN.
    if (!(ATimeoutS >= 0.0) || ATimeoutS > 86400.0) {
      throw py::value_error("timeout must be 0..86400 s");
    }
    std::vector<uint8_t> payload;
    bool got = false;
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(qmu_);
      // The wait also ends on close; got needs a payload, so queued payloads are still handed out
      // after close and then None comes back at once.
      got = qcv_.wait_for(lock, std::chrono::duration<double>(ATimeoutS), [this] {
        return !queue_.empty() || closed_;
      }) && !queue_.empty();
      if (got) {
        payload = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!got) return py::none();
    return Bytes(payload);
  }
  // Only the queue is emptied; the dropped count is kept.
  void Clear() {
    std::lock_guard<std::mutex> g(qmu_);
    queue_.clear();
  }
  uint64_t Dropped() {
    std::lock_guard<std::mutex> g(qmu_);
    return dropped_;
  }
  size_t Queued() {
    std::lock_guard<std::mutex> g(qmu_);
    return queue_.size();
  }

 private:
  // Runs with mu_ held from Close. engine_ -1 and client_ null make a second call skip the
  // unregistering, and closed_ wakes every thread in Wait.
  void BeforeClose() override {
    if (engine_ >= 0) {
      iso_can_tp_unregister_rx_completed_recall_internal(engine_, engineListener_);
      engine_ = -1;
    }
    if (client_ != nullptr) {
      client_->Service_UnRegister_Rx_Completed_Recall_Internal_WithAnalysis(clientListener_);
      client_ = nullptr;
    }
    std::lock_guard<std::mutex> g(qmu_);
    closed_ = true;
    qcv_.notify_all();
  }
  // On the bus or socket thread: queue the payload; when the queue is full the
  // oldest payload gives way and is counted.
  void OnPayload(const uint8_t* AData, uint32_t ALen, bool AOk) {
    // Failed receptions and empty payloads are not queued.
    if (!AOk || AData == nullptr || ALen == 0) return;
    std::lock_guard<std::mutex> g(qmu_);
    if (closed_) return;
    // The oldest payload makes room: with limit 2, queue [A, B] and C arriving gives [B, C] and
    // dropped 1.
    if (queue_.size() >= limit_) {
      queue_.pop_front();
      ++dropped_;
    }
    // Payloads longer than kMaxMessage are cut to that length.
    queue_.emplace_back(AData, AData + std::min<size_t>(ALen, kMaxMessage));
    qcv_.notify_one();
  }

  const size_t limit_;
  bool can_ = false;     // set once in the constructor
  int32_t engine_ = -1;  // guarded by mu_
  N_USData_TranslateCompleted_Recall_Obj engineListener_{};
  TUDSServiceBase* client_ = nullptr;  // DoIP
  SERVICE_TranslateCompleted_Recall_Obj_Analysis clientListener_{};
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::vector<uint8_t>> queue_;  // guarded by qmu_
  uint64_t dropped_ = 0;                    // guarded by qmu_
  bool closed_ = false;                     // guarded by qmu_
};

// --- flows -------------------------------------------------------------------

// Calls a Python callback from any thread; an exception in it is reported
// through sys.unraisablehook and the run goes on.
void CallBack(const py::object& ACallback, const py::dict& AEvent) {
  // Acquiring is allowed when the caller already holds the GIL, as the observer lambdas do.
  py::gil_scoped_acquire acquire;
  try {
    ACallback(AEvent);
  } catch (py::error_already_set& e) {
    // The exception is reported and cleared, so it does not end the flow run.
    e.discard_as_unraisable("fennick flow progress callback");
  }
}

py::dict RunFlow(const py::dict& AOptions, const std::string& AFile, const std::string& AFlow,
                 const std::string& AKeyDir, const std::string& AModule, int ATimeoutS,
                 const py::object& ACallback) {
  if (ATimeoutS < 1 || ATimeoutS > 86400) throw py::value_error("timeout must be 1..86400 s");
  const cli::Common common = CommonFrom(AOptions);
  cli::TargetOptions options;
  std::string why;
  // Options are checked before the session is claimed, so bad options raise without blocking other
  // sessions.
  if (!cli::MakeTargetOptions(common, true, cli::ClientFrom::Later, &options, &why)) {
    throw FennickFailure(why);
  }
  // Held until RunFlow returns or raises.
  SessionClaim claim("a flow run");
  cli::FlowRunOptions run;
  run.file = AFile;
  run.flow = AFlow;
  run.keyDir = AKeyDir;
  run.module = AModule;
  run.bus = common.bus;
  run.timeoutS = ATimeoutS;
  run.checkEcuMemory = !common.noEcu;
  // Captured by reference in the observer callbacks, which the run may call from other threads;
  // linesMu guards them.
  std::vector<std::string> errors, lines;
  std::mutex linesMu;
  cli::FlowObserver observer;
  observer.error = [&](const std::string& AText) {
    std::lock_guard<std::mutex> g(linesMu);
    // At most 64 errors and 4096 lines are kept; further ones are dropped without notice.
    if (errors.size() < 64) errors.push_back(AText);
  };
  const bool callback = !ACallback.is_none();
  observer.line = [&](const std::string& AText) {
    {
      std::lock_guard<std::mutex> g(linesMu);
      if (lines.size() < 4096) lines.push_back(AText);
    }
    // The line is stored even without a callback, so the returned lines are complete up to the
    // cap.
    if (!callback) return;
    py::gil_scoped_acquire acquire;
    py::dict e;
    e["kind"] = "line";
    e["text"] = AText;
    CallBack(ACallback, e);
  };
  if (callback) {
    observer.command = [&](const std::string& AName, bool AOk, int32_t AResult,
                           const std::string& AText) {
      py::gil_scoped_acquire acquire;
      py::dict e;
      e["kind"] = "command";
      e["name"] = AName;
      e["ok"] = AOk;
      e["result"] = AResult;
      e["text"] = AText;
      CallBack(ACallback, e);
    };
    // Progress only when it moved, so a slow callback is not called for nothing.
    auto last = std::make_shared<std::optional<cli::FlowProgress>>();
    observer.progress = [&, last](const cli::FlowProgress& p) {
      const auto same = [](const cli::FlowProgress& a, const cli::FlowProgress& b) {
        return a.position == b.position && a.max == b.max && a.blockVisible == b.blockVisible &&
               a.blockPosition == b.blockPosition && a.blockMax == b.blockMax;
      };
      if (*last && same(**last, p)) return;
      *last = p;
      py::gil_scoped_acquire acquire;
      py::dict e;
      e["kind"] = "progress";
      e["position"] = p.position;
      e["max"] = p.max;
      // The block fields are 0 when the block is not visible.
      e["block_position"] = p.blockVisible ? py::int_(p.blockPosition) : py::int_(0);
      e["block_max"] = p.blockVisible ? py::int_(p.blockMax) : py::int_(0);
      CallBack(ACallback, e);
    };
  }
  // Stays 2 when the target fails to open; errors then holds the reason and report_json is empty.
  int rc = 2;
  std::string json;
  {
    py::gil_scoped_release release;
    // The target is opened and destroyed inside the released block, so closing it never happens
    // with the GIL held.
    cli::Target t;
    if (t.Open(options, &why)) {
      TFlowRunReport report;
      rc = cli::RunFlowOn(t, run, observer, report);
      json = report.ToJson();
    } else {
      errors.push_back(why);
    }
  }
  py::dict d;
  d["exit_code"] = rc;
  d["errors"] = errors;
  d["lines"] = lines;
  d["report_json"] = json;
  return d;
}

// --- database ----------------------------------------------------------------

cli::DbOptions DbOptionsFrom(const std::string& AModule, int32_t AIndex,
                             const std::string& AVariant) {
  if (AModule.empty()) throw py::value_error("the database needs a module directory");
  if (AIndex < 0 || AIndex > 1000) throw py::value_error("index must be 0..1000");
  cli::DbOptions o;
  o.module = AModule;
  o.index = AIndex;
  o.variant = AVariant;
  return o;
}

// A set, non-empty FENNICK_PDBPARSER overrides the built-in path; an empty value counts as unset.
void UseBuiltParser() {
  const char* env = std::getenv("FENNICK_PDBPARSER");
  TOdxImpl::SetParserPath(env != nullptr && *env != '\0' ? env : FENNICK_PDBPARSER_PATH);
}

// The index and module are checked before the session is claimed.
py::tuple DbImport(const std::string& AModule, int32_t AIndex, const std::string& AFile) {
  const cli::DbOptions o = DbOptionsFrom(AModule, AIndex, "");
  SessionClaim claim("a database import");
  UseBuiltParser();
  std::string cache, why;
  std::vector<std::string> variants;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = cli::DbImport(o, AFile, false, &cache, &variants, &why);
  }
  if (!ok) throw FennickFailure(why);
  return py::make_tuple(cache, variants);
}

py::list DbVariants(const std::string& AModule, int32_t AIndex) {
  const cli::DbOptions o = DbOptionsFrom(AModule, AIndex, "");
  SessionClaim claim("a database call");
  std::vector<cli::DbVariant> variants;
  std::string why;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = cli::DbVariants(o, &variants, &why);
  }
  if (!ok) throw FennickFailure(why);
  py::list out;
  for (const cli::DbVariant& v : variants) {
    py::dict d;
    d["short_name"] = v.shortName;
    d["long_name"] = v.longName;
    d["type"] = v.type;
    d["services"] = v.services;
    out.append(d);
  }
  return out;
}

// A decoded response as nested dicts: name -> value (with unit) or sub-tree;
// a name that repeats (list items) gets "#2", "#3" after it.
py::dict Tree(const std::vector<TSignalNode>& ANodes, int ADepth) {
  py::dict d;
  std::map<std::string, int> seen;
  for (const TSignalNode& n : ANodes) {
    std::string key = n.FSignalName;
    if (++seen[key] > 1) key += "#" + std::to_string(seen[n.FSignalName]);
    if (!n.FSubSignals.empty() && ADepth < 16) {
      d[py::str(key)] = Tree(n.FSubSignals, ADepth + 1);
    } else {
      py::dict leaf;
      leaf["value"] = n.FSignalValue;
      leaf["unit"] = n.FUnit;
      d[py::str(key)] = leaf;
    }
  }
  return d;
}

py::dict DbSend(const std::string& AModule, int32_t AIndex, const std::string& AVariant,
                const std::string& AService, const std::vector<std::string>& AAssignments,
                const py::dict& AOptions, bool AFunctional) {
  cli::DbSendRequest request;
  request.db = DbOptionsFrom(AModule, AIndex, AVariant);
  request.common = CommonFrom(AOptions);
  // Whether the caller gave the id at all, which the value in request.common does not show.
  request.txGiven = AOptions.contains("tx_id") && !AOptions["tx_id"].is_none();
  request.rxGiven = AOptions.contains("rx_id") && !AOptions["rx_id"].is_none();
  request.funcGiven = AOptions.contains("func_id") && !AOptions["func_id"].is_none();
  request.functional = AFunctional;
  request.service = AService;
  request.assignments = AAssignments;
  SessionClaim claim("a database send");
  cli::DbSendOutcome out;
  {
    py::gil_scoped_release release;
    // Progress text of the send is discarded.
    out = cli::DbSend(request, [](const std::string&) {});
  }
  py::dict d;
  d["rc"] = out.rc;
  d["error"] = out.error;
  d["sent"] = out.sent;
  d["result"] = out.result;
  d["service"] = out.serviceName;
  d["request"] = Bytes(out.request);
  d["response"] = Bytes(out.response);
  d["answered"] = out.answered;
  d["negative"] = out.negative;
  d["decoded"] = out.decoded;
  d["values"] = Tree(out.nodes, 0);
  return d;
}

// --- data files ----------------------------------------------------------------

py::dict ReadDataFile(const std::string& AFile, std::optional<uint32_t> AAddress,
                      const std::string& ACrc, int64_t AMaxBlock) {
  cli::DataFileInfo info;
  std::string why;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = cli::ReadDataFile(AFile, AAddress, ACrc, AMaxBlock, &info, &why);
  }
  if (!ok) throw FennickFailure(why);
  py::list blocks;
  for (const THexDataBlock& b : info.blocks.FBlocks) {
    py::dict d;
    d["address"] = b.FStartAddr;
    d["data"] = Bytes(b.FData);
    d["checksum"] = cli::ChecksumValue(b.FCheckSum);
    blocks.append(d);
  }
  py::dict d;
  d["file"] = AFile;
  d["format"] = info.format;
  d["crc"] = info.crcName;
  d["blocks"] = blocks;
  d["checksum"] = info.fileChecksum;
  d["checksum_bytes"] = info.checksumBytes;
  // None when the file gives no start address.
  d["start_address"] =
      info.blocks.FExecAddr ? py::object(py::int_(*info.blocks.FExecAddr)) : py::object(py::none());
  return d;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled core of the fennick package (use the package, not this module).";
  m.attr("__version__") = FENNICK_VERSION;
  // Static so the exception type lives as long as the module; the translator turns FennickFailure
  // into FennickError and leaves other exceptions to pybind11's default translators.
  static py::exception<FennickFailure> failure(m, "FennickError");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const FennickFailure& e) {
      failure(e.what());
    }
  });

  m.def("result_text", &cli::ResultText, "Meaning of a result code in words.");
  m.def(
      "nrc_name", [](int code) { return GetNRCName_EN(code); },
      "Name of a negative response code (e.g. 0x31: requestOutOfRange).");
  m.def(
      "nrc_text", [](int code) { return GetErrorComment(code); },
      "Description of a negative response code in words.");
  m.def(
      "parse_hex",
      [](const std::string& text) {
        std::vector<uint8_t> out;
        // Text above 8 bytes of input per allowed byte is refused before parsing; the message
        // quotes at most 80 characters of it.
        if (text.size() > 8 * kMaxMessage || !cli::ParseHexBytes(text, &out)) {
          throw py::value_error("'" + text.substr(0, 80) + "' is not a list of hex bytes");
        }
        return Bytes(out);
      },
      "Bytes of hex text by the command line's rule (\"10 03\", \"1003\", \"0x10,0x03\").");
  m.def(
      "suppresses_positive_response",
      [](const py::bytes& req) { return cli::SuppressesPositiveResponse(ToVector(req)); },
      "True for a request whose positive answer the suppress bit of its sub-function forbids.");
  // Exported so Python can compare result codes against it.
  m.attr("NO_RESPONSE") = static_cast<int>(uds_no_response);

  py::class_<PyTester>(m, "Tester")
      .def(py::init([](const py::dict& o) { return std::make_unique<PyTester>(o); }))
      .def("close", &PyTester::Close)
      .def("is_open", &PyTester::IsOpen)
      .def_property_readonly("bus", &PyTester::Bus)
      .def("request", &PyTester::Request, py::arg("request"), py::arg("functional") = false)
      .def("send_only", &PyTester::SendOnly, py::arg("request"), py::arg("functional") = false)
      .def("run_service", &PyTester::RunService)
      .def("rdbi_seconds", &PyTester::RdbiSeconds, py::arg("did"), py::arg("count"));

  // Link is not declared with Tester as its base, so Python sees only the methods listed here, not
  // request or run_service.
  py::class_<PyLink>(m, "Link")
      .def(py::init(
               [](const py::dict& o, size_t limit) { return std::make_unique<PyLink>(o, limit); }),
           py::arg("options"), py::arg("queue_limit"))
      .def("close", &PyLink::Close)
      .def("is_open", &PyLink::IsOpen)
      .def("send", &PyLink::Send, py::arg("payload"), py::arg("functional") = false)
      .def("wait", &PyLink::Wait, py::arg("timeout"))
      .def("clear", &PyLink::Clear)
      .def_property_readonly("dropped", &PyLink::Dropped)
      .def_property_readonly("queued", &PyLink::Queued);

  m.def("run_flow", &RunFlow);
  m.def("db_import", &DbImport);
  m.def("db_variants", &DbVariants);
  m.def("db_send", &DbSend);
  // By default no address is given, the CRC is CRC-32/ISO-HDLC and max_block is -1.
  m.def("read_data_file", &ReadDataFile, py::arg("file"), py::arg("address") = py::none(),
        py::arg("crc") = "CRC-32/ISO-HDLC", py::arg("max_block") = -1);
}
