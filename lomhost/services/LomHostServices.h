// The host's implementation of the plug-in's host services: CAN application
// manager on the virtual bus (channels may be mapped to SocketCAN interfaces or to
// the UDP multicast bus shared with other processes),
// log with capturing sinks, multilanguage texts and the millisecond tick counter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/HostServices.h"
#include "lomhost/services/AppPaths.h"
#include "lomhost/services/CompilerBuildService.h"
#include "lomhost/services/ExternalCanChannel.h"
#include "lomhost/services/FormRegistry.h"
#include "lomhost/services/MainLoop.h"
#include "lomhost/services/ProjectArchive.h"
#include "lomhost/services/SystemVarManager.h"
#include "lomhost/services/VirtualCanBus.h"
#include "lomhost/services/VirtualLinBus.h"

namespace lomhost {

class HostServices : public THostServices {
 public:
  explicit HostServices(int AChannelCount = 4);
  ~HostServices() override;

  // THostServices
  // The application manager starts connected, so ConnectApplication is optional;
  // DisconnectApplication stops transmission and receive events until the next
  // ConnectApplication.
  TAppManager* AppManager() override;
  void Log(const std::string& AText, int32_t ALevel) override;
  std::string GetLang(const std::string& AText, const std::string& ASection) override;
  uint64_t TickCountMs() override;

  // Starts or stops the buses: through the switch a desktop host installs (its bus
  // controller, which also tells the windows), else the application manager alone.
  int32_t SwitchApplication(bool AConnect) override;
  // Main loop only; an empty switch returns to the application manager.
  void SetApplicationSwitch(std::function<int32_t(bool)> ASwitch);

  VirtualCanBus& Bus();
  // Records the bus to a file (VirtualCanBus::StartRecording) from the application's
  // point of view: what the host transmits is Tx, what it receives Rx.
  bool StartRecording(const std::string& APath, TraceFormat AFormat, std::string* AError);
  // The virtual LIN bus (4 channels) that LinServices() masters.
  VirtualLinBus& LinBus();
  TLINServices* LinServices() override;
  // The host's window-class registry, also handed to the plug-in as its form manager.
  TFormManager* FormManager() override;
  // Real TCP/UDP client (the two port numbers carry no meaning for it).
  std::unique_ptr<TMPDynIPIO> CreateDynIPIO(uint16_t APort1, uint16_t APort2,
                                            TMPDynIPIODataHandler ATCPHandler,
                                            TMPDynIPIODataHandler AUDPHandler) override;
  FormRegistry& Forms();
  // Intel HEX, S-record, VBF, raw image and container files (stateless, shared).
  THexDataFileParser* HexDataFileParser() override;
  // External programs: posix_spawn with an argument vector, captured output, a time bound.
  TProcessRunner* ProcessRunner() override;
  // The C build service on the system's compiler (its compiler and time bound can be set).
  TCBuildService* CBuildService() override;
  CompilerBuildService& CBuild();

  // System variables; change handlers run on the main loop.
  TSystemVarManager* SystemVarManager() override;
  lomhost::SystemVarManager& SystemVars();
  // The main loop is not started by the constructor: programs call Loop().Start(),
  // a test host calls Loop().RunPending() (with the manual clock for timers).
  TMainLoop* MainLoop() override;
  lomhost::MainLoop& Loop();
  // Hands the main-loop service (and the system variables' change events) to
  // another loop, such as the desktop host's event loop; null returns to Loop().
  // Set before the plug-in starts: timers and calls already given to the other
  // loop stay there.
  void UseMainLoop(TMainLoop* ALoop);
  // One DoIni at a time per host, so that read-modify-write cycles of several
  // threads on one file do not lose each other's keys.
  bool DoIni(const std::string& AFileName, const TIniProc& AProc) override;
  TAppPaths* AppPaths() override;
  lomhost::AppPaths& Paths();

  // 7z project archives through libarchive.
  TProjectArchive* ProjectArchive() override;

  void ProjectModified(bool AModified) override;
  bool IsProjectModified() const;
  // Toasts are logged (level = kind, text "[toast] form: text") and the last
  // kMaxToasts are kept for whoever shows them.
  void MakeToast(const std::string& AText, const std::string& AForm, int32_t AKind) override;
  struct Toast {
    std::string text, form;
    int32_t kind = 0;
  };
  static constexpr size_t kMaxToasts = 100;
  std::vector<Toast> Toasts() const;
  // Called for each toast and each change of the project-modified mark, on the
  // thread that made it (the desktop host queues them to its windows).
  void SetToastSink(std::function<void(const Toast&)> ASink);
  void SetProjectModifiedSink(std::function<void(bool)> ASink);

  // Map a channel of the application to a Linux CAN interface ("can0", "vcan0").
  // False with a message naming the interface and the reason when it cannot be opened.
  bool MapChannelToSocketCan(int AChannel, const std::string& AInterface, std::string* AError);
  // Map a channel to an external channel in its text form ("socketcan:vcan0", "udpmc",
  // "udpmc:239.74.163.2", "udpmc:[ff15::1]:43200"; see ExternalCanChannel.h). The
  // channel's warnings (skipped datagrams) go to the log. False with a message naming
  // the channel and the reason when the text is no channel or it cannot be opened.
  bool MapChannel(int AChannel, const std::string& ASpec, std::string* AError);
  bool MapChannel(int AChannel, const CanChannelSpec& ASpec, std::string* AError);

  // Log sinks receive every line (text, level); the id removes the sink again.
  using LogSink = std::function<void(const std::string&, int32_t)>;
  int AddLogSink(LogSink ASink);
  void RemoveLogSink(int AId);
  // Lines at or below this level also go to stderr (0 = none; default 0).
  void SetStderrLevel(int32_t ALevel);

  // Translation file: "[Section]" lines, then "text=translation" lines.
  bool LoadTranslations(const std::string& APath, std::string* AError);

  // Manual clock for deterministic tests: while on, TickCountMs returns the
  // manual value, moved only by AdvanceClockMs.
  void UseManualClock(bool AOn, uint64_t AStartMs = 0);
  void AdvanceClockMs(uint64_t AMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lomhost
