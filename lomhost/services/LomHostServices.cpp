/*
 * Implements HostServices, whose Impl owns most services the host exposes. These include the
 * virtual CAN bus with the host's application manager, the LIN bus and master, a switchable main
 * loop with system variables, and the form, process and build services. Most accessors simply
 * return pointers to Impl members. HostAppManager hands each frame the host node sees to the
 * registered receive handlers through a copy-on-write list. It sends frames for mapped channels to
 * external channels, whose readers inject back into the bus. The host also keeps log sinks,
 * translations, toasts and a manual test clock, each under its own lock. The destructor
 * unregisters the global host, closes the external channels and stops the loop before Impl's
 * members are destroyed.
 */
#include "lomhost/services/LomHostServices.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "host/SteadyClock.h"
#include "lomhost/services/ChildProcessRunner.h"
#include "lomhost/services/DynIPIOClient.h"
#include "lomhost/services/ExternalCanChannel.h"
#include "lomhost/services/HexFileParser.h"
#include "lomhost/services/IniFile.h"
#include "lomhost/services/LinMaster.h"

namespace lomhost {

namespace {

// The host's CAN application manager: one node named "lomhost" on the virtual
// bus, plus the channels mapped to external channels (Linux CAN interfaces, the
// shared UDP multicast bus). The application starts
// connected, so that programs and tests that never call ConnectApplication can
// transmit at once; DisconnectApplication stops both transmission and the
// receive events until the next ConnectApplication.
class HostAppManager final : public TAppManager {
 public:
  explicit HostAppManager(VirtualCanBus& ABus) : bus_(ABus) {
    // The bus calls Dispatch for every frame this node sees, on the bus thread.
    node_ = bus_.Attach("lomhost", [this](const TLIBCANFD& AFrame) { Dispatch(AFrame); });
  }

  ~HostAppManager() override {
    // Runs before Detach, so the readers that inject through node_ have ended before the node
    // goes.
    CloseExternal();
    node_->Detach();  // no Dispatch call after this
  }

  // Joins the external channels' readers, which inject through node_ and log.
  void CloseExternal() {
    std::lock_guard<std::mutex> lock(socketMu_);
    sockets_.clear();
  }

  bool TransmitCANFDAsync(const TLIBCANFD& AMsg) override {
    // While disconnected nothing is sent, and false is returned.
    if (!connected_.load()) return false;
    {
      std::lock_guard<std::mutex> lock(socketMu_);
      // A frame for a mapped channel goes only to the external channel. Its echo comes back
      // through InjectExternal as the node's confirmation.
      auto it = sockets_.find(AMsg.FIdxChn);
      if (it != sockets_.end()) return it->second->Write(AMsg);
    }
    return node_->Transmit(AMsg);
  }

  bool TransmitCANAsync(const TLIBCAN& AMsg) override {
    return TransmitCANFDAsync(FromClassicRecord(AMsg));
  }

  bool RegisterCANFDRxEvent(const char* AName, TCANFDRxEvent AHandler, int32_t AArg) override {
    if (!AHandler) return false;
    std::lock_guard<std::mutex> lock(listMu_);
    // Registering the same handler again returns true and keeps the first entry's name and arg.
    for (const auto& e : *entries_) {
      if (e->handler == AHandler) return true;  // already registered
    }
    auto entry = std::make_shared<RxEntry>();
    entry->name = AName != nullptr ? AName : "";
    entry->handler = AHandler;
    entry->arg = AArg;
    // The list is copied rather than changed, so a Dispatch that holds the old list keeps
    // iterating it unchanged.
    auto list = std::make_shared<EntryList>(*entries_);
    list->push_back(std::move(entry));
    entries_ = std::move(list);
    return true;
  }

  bool UnregisterCANFDRxEvent(TCANFDRxEvent AHandler) override {
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(listMu_);
      auto list = std::make_shared<EntryList>();
      for (const auto& e : *entries_) {
        if (e->handler == AHandler) {
          // Marked inactive so that a Dispatch still iterating an older list skips it.
          e->active.store(false);
          found = true;
        } else {
          list->push_back(e);
        }
      }
      entries_ = std::move(list);
    }
    // Wait for a call in progress, unless this is that call unregistering itself.
    if (found && !bus_.IsBusThread()) std::lock_guard<std::mutex> wait(dispatchMu_);
    return found;
  }

  int32_t ConnectApplication() override {
    connected_.store(true);
    return 0;
  }
  void DisconnectApplication() override { connected_.store(false); }
  bool IsConnected() const override { return connected_.load(); }
  const VirtualCanBus::Node* BusNode() const { return node_.get(); }

  bool MapExternal(int AChannel, const CanChannelSpec& ASpec,
                   std::function<void(const std::string&)> ALog, std::string* AError) {
    std::lock_guard<std::mutex> lock(socketMu_);
    auto it = sockets_.find(AChannel);
    if (it != sockets_.end()) {
      if (AError != nullptr) {
        *AError = "cannot open CAN channel '" + ASpec.Text() + "': channel " +
                  std::to_string(AChannel) + " is already mapped to '" + it->second->Name() + "'";
      }
      return false;
    }
    auto channel = MakeExternalCanChannel(ASpec, AChannel, std::move(ALog));
    // The echo of our own frame is the transmit confirmation of the host's node.
    const bool ok = channel->Open(
        [this](const TLIBCANFD& AFrame, bool AOwnEcho) {
          // The own echo is injected with node_ as sender, and other frames with none.
          bus_.InjectExternal(AFrame, AOwnEcho ? node_.get() : nullptr);
        },
        AError);
    // On failure the channel is dropped, and Open has filled AError.
    if (!ok) return false;
    sockets_.emplace(AChannel, std::move(channel));
    return true;
  }

 private:
  struct RxEntry {
    std::string name;
    TCANFDRxEvent handler;
    int32_t arg = 0;
    std::atomic<bool> active{true};
  };
  using EntryList = std::vector<std::shared_ptr<RxEntry>>;

  // Runs on the bus thread for every frame the host node sees.
  void Dispatch(const TLIBCANFD& AFrame) {
    if (!connected_.load()) return;
    // Held across all handlers so that UnregisterCANFDRxEvent can wait for them. listMu_ is held
    // only to take the list, so handlers may register or unregister.
    std::lock_guard<std::mutex> dispatch(dispatchMu_);
    std::shared_ptr<const EntryList> entries;
    {
      std::lock_guard<std::mutex> lock(listMu_);
      entries = entries_;
    }
    for (const auto& e : *entries) {
      if (e->active.load()) e->handler.Code(e->handler.Data, &AFrame);
    }
  }

  VirtualCanBus& bus_;
  std::shared_ptr<VirtualCanBus::Node> node_;
  std::atomic<bool> connected_{true};

  std::mutex listMu_;
  std::shared_ptr<const EntryList> entries_ = std::make_shared<EntryList>();  // copy on write
  std::mutex dispatchMu_;  // held while handlers run

  std::mutex socketMu_;
  std::map<int, std::unique_ptr<ExternalCanChannel>> sockets_;
};

std::string Trim(const std::string& AText) {
  const char* blanks = " \t\r\n";
  const size_t first = AText.find_first_not_of(blanks);
  // A string of blanks only gives the empty string.
  if (first == std::string::npos) return {};
  const size_t last = AText.find_last_not_of(blanks);
  return AText.substr(first, last - first + 1);
}

using LangTable = std::map<std::string, std::map<std::string, std::string>>;

// The main-loop service the plug-in and the system variables see: the host's
// own loop, or the loop a program installs in its place.
class LoopSwitch final : public TMainLoop {
 public:
  explicit LoopSwitch(TMainLoop& AOwn) : own_(AOwn) {}
  // Passing nullptr returns to the host's own loop.
  void Use(TMainLoop* ALoop) { other_.store(ALoop); }
  // Each call forwards to the loop current at that moment, so a timer id goes to whichever loop is
  // current when StopTimer runs.
  TMainLoop& Current() const {
    TMainLoop* o = other_.load();
    return o != nullptr ? *o : own_;
  }
  bool Post(TCall ACall) override { return Current().Post(std::move(ACall)); }
  uint32_t StartTimer(uint32_t AIntervalMs, TCall ACall) override {
    return Current().StartTimer(AIntervalMs, std::move(ACall));
  }
  void StopTimer(uint32_t ATimerId) override { Current().StopTimer(ATimerId); }
  bool IsMainThread() const override { return Current().IsMainThread(); }

 private:
  TMainLoop& own_;
  std::atomic<TMainLoop*> other_{nullptr};
};

}  // namespace

struct HostServices::Impl {
  // bus is declared before app and so is built first, since app attaches to it. Members are
  // destroyed in reverse order.
  explicit Impl(int AChannels) : bus(AChannels), app(bus) {}

  VirtualCanBus bus;
  HostAppManager app;
  std::function<int32_t(bool)> appSwitch;  // main loop only

  // Recursive so that a sink may log or remove itself; other threads wait for
  // a line in progress, so a removed sink is never called after RemoveLogSink.
  std::recursive_mutex logMu;
  std::map<int, LogSink> sinks;
  int nextSinkId = 1;
  std::atomic<int32_t> stderrLevel{0};

  std::shared_mutex langMu;
  LangTable lang;

  std::atomic<bool> manualClock{false};
  std::atomic<uint64_t> manualMs{0};

  // linMaster is declared after linBus, so it is destroyed first. Its destructor waits for running
  // exchanges while the bus still exists.
  VirtualLinBus linBus{4};
  LinMaster linMaster{linBus};

  FormRegistry forms;

  // The loop reads time through Tick, so the manual clock drives its timers.
  lomhost::MainLoop loop{[this] { return Tick(); }};
  LoopSwitch loopSwitch{loop};
  // System variables post through loopSwitch, so they follow a loop installed by UseMainLoop.
  lomhost::SystemVarManager sysVars{loopSwitch};
  lomhost::AppPaths paths;
  lomhost::ProjectArchive archive;
  std::recursive_mutex iniMu;
  std::atomic<bool> projectModified{false};
  mutable std::mutex toastMu;
  std::deque<Toast> toasts;
  std::function<void(const Toast&)> toastSink;      // guarded by toastMu
  std::function<void(bool)> modifiedSink;           // guarded by toastMu

  uint64_t Tick() const {
    if (manualClock.load()) return manualMs.load();
    return SteadyNowMs();
  }
  ChildProcessRunner runner;
  CompilerBuildService cbuild{runner};
};

HostServices::HostServices(int AChannelCount) : impl_(std::make_unique<Impl>(AChannelCount)) {}

HostServices::~HostServices() {
  // Whoever still holds a transport must not reach a host that is gone.
  if (LomHost() == this) SetLomHost(nullptr);
  // The external channels' readers log through this host: they stop first.
  impl_->app.CloseExternal();
  // Stopped before the Impl members it may call into are destroyed.
  impl_->loop.Stop();
}

TSystemVarManager* HostServices::SystemVarManager() {
  return &impl_->sysVars;
}

lomhost::SystemVarManager& HostServices::SystemVars() {
  return impl_->sysVars;
}

TMainLoop* HostServices::MainLoop() {
  return &impl_->loopSwitch;
}

void HostServices::UseMainLoop(TMainLoop* ALoop) {
  impl_->loopSwitch.Use(ALoop);
}

lomhost::MainLoop& HostServices::Loop() {
  return impl_->loop;
}

TAppPaths* HostServices::AppPaths() {
  return &impl_->paths;
}

lomhost::AppPaths& HostServices::Paths() {
  return impl_->paths;
}

TProjectArchive* HostServices::ProjectArchive() {
  return &impl_->archive;
}

bool HostServices::DoIni(const std::string& AFileName, const TIniProc& AProc) {
  if (AFileName.empty() || !AProc) return false;
  // Serialises ini access across threads. Being recursive, it lets AProc call DoIni again on the
  // same thread.
  std::lock_guard<std::recursive_mutex> lock(impl_->iniMu);
  IniFile ini(AFileName);
  std::string error, warning;
  if (!ini.Load(&error, &warning)) {
    Log("Read ini file failed: " + error, LVL_ERROR);
    return false;
  }
  // A cut-off last line is only warned about, and the procedure still runs.
  if (!warning.empty()) Log(warning, LVL_WARNING);
  try {
    AProc(ini);
  } catch (const std::exception& e) {
    Log("Ini file procedure failed on '" + AFileName + "': " + e.what(), LVL_ERROR);
    return false;
  }
  // An unchanged file is not rewritten.
  if (!ini.Modified()) return true;
  if (!ini.Save(&error)) {
    Log("Write ini file failed: " + error, LVL_ERROR);
    return false;
  }
  return true;
}

void HostServices::ProjectModified(bool AModified) {
  impl_->projectModified.store(AModified);
  std::function<void(bool)> sink;
  {
    std::lock_guard<std::mutex> lock(impl_->toastMu);
    // The sink is copied under the lock and called outside it, so a sink may replace the sinks
    // without deadlock.
    sink = impl_->modifiedSink;
  }
  if (sink) sink(AModified);
}

bool HostServices::IsProjectModified() const {
  return impl_->projectModified.load();
}

void HostServices::MakeToast(const std::string& AText, const std::string& AForm, int32_t AKind) {
  std::function<void(const Toast&)> sink;
  {
    std::lock_guard<std::mutex> lock(impl_->toastMu);
    impl_->toasts.push_back(Toast{AText, AForm, AKind});
    while (impl_->toasts.size() > kMaxToasts) impl_->toasts.pop_front();
    sink = impl_->toastSink;
  }
  if (sink) sink(Toast{AText, AForm, AKind});
  // The toast's kind is used as the log level.
  Log("[toast] " + (AForm.empty() ? std::string() : AForm + ": ") + AText, AKind);
}

void HostServices::SetToastSink(std::function<void(const Toast&)> ASink) {
  std::lock_guard<std::mutex> lock(impl_->toastMu);
  impl_->toastSink = std::move(ASink);
}

void HostServices::SetProjectModifiedSink(std::function<void(bool)> ASink) {
  std::lock_guard<std::mutex> lock(impl_->toastMu);
  impl_->modifiedSink = std::move(ASink);
}

std::vector<HostServices::Toast> HostServices::Toasts() const {
  std::lock_guard<std::mutex> lock(impl_->toastMu);
  return {impl_->toasts.begin(), impl_->toasts.end()};
}

TAppManager* HostServices::AppManager() {
  return &impl_->app;
}

int32_t HostServices::SwitchApplication(bool AConnect) {
  // Without a switch set, the base class behaviour applies.
  if (impl_->appSwitch) return impl_->appSwitch(AConnect);
  return THostServices::SwitchApplication(AConnect);
}

void HostServices::SetApplicationSwitch(std::function<int32_t(bool)> ASwitch) {
  impl_->appSwitch = std::move(ASwitch);
}

VirtualCanBus& HostServices::Bus() {
  return impl_->bus;
}

bool HostServices::StartRecording(const std::string& APath, TraceFormat AFormat,
                                  std::string* AError) {
  return impl_->bus.StartRecording(APath, AFormat, AError, impl_->app.BusNode());
}

VirtualLinBus& HostServices::LinBus() {
  return impl_->linBus;
}

TLINServices* HostServices::LinServices() {
  return &impl_->linMaster;
}

std::unique_ptr<TMPDynIPIO> HostServices::CreateDynIPIO(uint16_t APort1, uint16_t APort2,
                                                        TMPDynIPIODataHandler ATCPHandler,
                                                        TMPDynIPIODataHandler AUDPHandler) {
  (void)APort1;
  (void)APort2;
  return std::make_unique<DynIPIOClient>(std::move(ATCPHandler), std::move(AUDPHandler));
}

TFormManager* HostServices::FormManager() {
  return &impl_->forms;
}

TProcessRunner* HostServices::ProcessRunner() {
  return &impl_->runner;
}

TCBuildService* HostServices::CBuildService() {
  return &impl_->cbuild;
}

CompilerBuildService& HostServices::CBuild() {
  return impl_->cbuild;
}

FormRegistry& HostServices::Forms() {
  return impl_->forms;
}

THexDataFileParser* HostServices::HexDataFileParser() {
  // Function-local static, so one parser is shared by every HostServices.
  static HexFileParser parser;
  return &parser;
}

void HostServices::Log(const std::string& AText, int32_t ALevel) {
  std::lock_guard<std::recursive_mutex> lock(impl_->logMu);
  // Iterates a copy, so a sink that removes sinks does not invalidate the loop.
  const std::map<int, LogSink> sinks = impl_->sinks;
  for (const auto& [id, sink] : sinks) {
    if (impl_->sinks.count(id) == 0) continue;  // removed by an earlier sink
    try {
      sink(AText, ALevel);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[lomhost] log sink %d threw: %s\n", id, e.what());
    } catch (...) {
      std::fprintf(stderr, "[lomhost] log sink %d threw\n", id);
    }
  }
  const int32_t limit = impl_->stderrLevel.load();
  // Level 0 turns stderr off. With a limit of 2, levels 1 and 2 are printed and 3 is not.
  if (ALevel > 0 && ALevel <= limit) {
    std::fprintf(stderr, "[%d] %s\n", static_cast<int>(ALevel), AText.c_str());
  }
}

int HostServices::AddLogSink(LogSink ASink) {
  std::lock_guard<std::recursive_mutex> lock(impl_->logMu);
  // Ids start at 1 and are not reused after removal.
  const int id = impl_->nextSinkId++;
  impl_->sinks.emplace(id, std::move(ASink));
  return id;
}

void HostServices::RemoveLogSink(int AId) {
  std::lock_guard<std::recursive_mutex> lock(impl_->logMu);
  impl_->sinks.erase(AId);
}

void HostServices::SetStderrLevel(int32_t ALevel) {
  impl_->stderrLevel.store(ALevel);
}

std::string HostServices::GetLang(const std::string& AText, const std::string& ASection) {
  std::shared_lock<std::shared_mutex> lock(impl_->langMu);
  auto section = impl_->lang.find(ASection);
  // An unknown section or text returns the text itself.
  if (section == impl_->lang.end()) return AText;
  auto it = section->second.find(AText);
  return it == section->second.end() ? AText : it->second;
}

bool HostServices::LoadTranslations(const std::string& APath, std::string* AError) {
  auto fail = [&](const std::string& AText) {
    if (AError != nullptr) *AError = AText;
    return false;
  };
  std::ifstream in(APath, std::ios::binary);
  if (!in) {
    return fail("cannot open translation file '" + APath + "': " + std::strerror(errno));
  }
  // The whole file is parsed into a local table first, so a file with an error changes nothing.
  LangTable table;
  std::string line;
  std::string section;
  bool haveSection = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 BOM
    const std::string text = Trim(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    const std::string where = APath + ":" + std::to_string(number) + ": ";
    if (text[0] == '[') {
      // A line such as "[abc" fails.
      if (text.back() != ']') return fail(where + "section header without closing ']'");
      section = Trim(text.substr(1, text.size() - 2));
      if (section.empty()) return fail(where + "empty section name");
      haveSection = true;
      continue;
    }
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return fail(where + "expected '[Section]' or 'text=translation'");
    if (!haveSection) return fail(where + "translation before the first '[Section]'");
    const std::string key = Trim(text.substr(0, eq));
    if (key.empty()) return fail(where + "empty text before '='");
    // A later line with the same text in the same section overwrites the earlier one. An empty
    // translation is kept.
    table[section][key] = Trim(text.substr(eq + 1));
  }
  if (in.bad()) return fail("cannot read translation file '" + APath + "'");
  std::unique_lock<std::shared_mutex> lock(impl_->langMu);
  // Merged entry by entry: entries that the file does not mention stay as they were.
  for (auto& [name, entries] : table) {
    for (auto& [key, value] : entries) impl_->lang[name][key] = std::move(value);
  }
  return true;
}

uint64_t HostServices::TickCountMs() {
  return impl_->Tick();
}

void HostServices::UseManualClock(bool AOn, uint64_t AStartMs) {
  // The start value is stored before the flag, so a Tick that sees the flag on reads it. Waking
  // the loop makes it re-check its timers against the new time.
  impl_->manualMs.store(AStartMs);
  impl_->manualClock.store(AOn);
  impl_->loop.Wake();
}

void HostServices::AdvanceClockMs(uint64_t AMs) {
  impl_->manualMs.fetch_add(AMs);
  impl_->loop.Wake();
}

bool HostServices::MapChannelToSocketCan(int AChannel, const std::string& AInterface,
                                         std::string* AError) {
  CanChannelSpec spec;
  spec.kind = CanChannelSpec::Kind::SocketCan;
  spec.name = AInterface;
  return MapChannel(AChannel, spec, AError);
}

bool HostServices::MapChannel(int AChannel, const std::string& ASpec, std::string* AError) {
  CanChannelSpec spec;
  std::string why;
  if (!ParseCanChannelSpec(ASpec, &spec, &why)) {
    if (AError != nullptr) *AError = why;
    return false;
  }
  return MapChannel(AChannel, spec, AError);
}

bool HostServices::MapChannel(int AChannel, const CanChannelSpec& ASpec, std::string* AError) {
  // Checked here so the error can name the bus's channel count.
  if (AChannel < 0 || AChannel >= impl_->bus.ChannelCount()) {
    if (AError != nullptr) {
      *AError = "cannot open CAN channel '" + ASpec.Text() + "': channel " +
                std::to_string(AChannel) + " does not exist (the bus has " +
                std::to_string(impl_->bus.ChannelCount()) + " channels)";
    }
    return false;
  }
  return impl_->app.MapExternal(
      AChannel, ASpec, [this](const std::string& AText) { Log(AText, LVL_WARNING); }, AError);
}

}  // namespace lomhost
