// The services the plug-in takes from its host application. The plug-in reaches
// buses, the log, texts and time only through these interfaces; the host
// (lomhost, or a test double) installs one implementation per process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/CanFrame.h"
#include "host/DynIPIO.h"
#include "host/IniFile.h"
#include "host/LomTypes.h"

class TLINServices;       // host/LinServices.h
class TFormManager;       // host/FormManager.h
class TSystemVarManager;  // host/SystemVar.h
class TMainLoop;          // host/MainLoop.h
class TAppPaths;          // host/AppPaths.h
class TProjectArchive;    // host/AppPaths.h
class THexDataFileParser;  // host/HexData.h
class TProcessRunner;     // host/ProcessRunner.h
class TCBuildService;     // host/CBuildService.h

// Receive handler of the CAN / CAN FD receive event: called on the host's bus
// thread for every received or echoed frame.
using TCANFDRxEventFn = void(LOM_STDCALL*)(void* AObj, const TLIBCANFD* AMsg);
using TCANFDRxEvent = TLomMethod<TCANFDRxEventFn>;

// Binds a member function void T::M(const TLIBCANFD*) as a receive handler.
template <typename T, void (T::*M)(const TLIBCANFD*)>
TCANFDRxEvent MakeCANFDRxEvent(T* AObj) {
  TCANFDRxEvent e;
  e.Code = [](void* o, const TLIBCANFD* m) { (static_cast<T*>(o)->*M)(m); };
  e.Data = AObj;
  return e;
}

// CAN bus access of the host application.
class TAppManager {
 public:
  virtual ~TAppManager() = default;
  // Queue one frame on channel AMsg.FIdxChn; true when queued. The frame is later
  // echoed once to the receive handlers with its transmit flag set.
  virtual bool TransmitCANFDAsync(const TLIBCANFD& AMsg) = 0;
  virtual bool TransmitCANAsync(const TLIBCAN& AMsg) = 0;
  // Handler is then called for every received or echoed frame until unregistered.
  virtual bool RegisterCANFDRxEvent(const char* AName, TCANFDRxEvent AHandler, int32_t AArg) = 0;
  // After return the handler is not called any more (unless called from inside it).
  virtual bool UnregisterCANFDRxEvent(TCANFDRxEvent AHandler) = 0;
  // Buses start (0 = success) / stop; while disconnected frames are refused.
  virtual int32_t ConnectApplication() = 0;
  virtual void DisconnectApplication() = 0;
  virtual bool IsConnected() const = 0;
};

// Log levels of vLog.
enum TLogLevel : int32_t {
  LVL_ERROR = 1,
  LVL_WARNING = 2,
  LVL_OK = 3,
  LVL_HINT = 4,
  LVL_INFO = 5,
};

class THostServices {
 public:
  virtual ~THostServices() = default;
  // Null when the host has no CAN application manager (for example after shut-down).
  virtual TAppManager* AppManager() = 0;
  virtual void Log(const std::string& AText, int32_t ALevel) = 0;
  virtual std::string GetLang(const std::string& AText, const std::string& ASection) = 0;
  // Millisecond tick counter (monotonic).
  virtual uint64_t TickCountMs() = 0;
  // New TCP/UDP client of the host (null when the host offers none).
  virtual std::unique_ptr<TMPDynIPIO> CreateDynIPIO(uint16_t APort1, uint16_t APort2,
                                                    TMPDynIPIODataHandler ATCPHandler,
                                                    TMPDynIPIODataHandler AUDPHandler) {
    (void)APort1, (void)APort2, (void)ATCPHandler, (void)AUDPHandler;
    return nullptr;
  }
  // LIN master services of the host (null when the host has no LIN).
  virtual TLINServices* LinServices() { return nullptr; }
  // Starts (true) or stops the host's buses the way the host's own menu does; 0 on
  // success, otherwise the application manager's code (-1 without one). A host whose
  // connect does more than its application manager (starting buses it owns, telling
  // its windows) overrides it.
  virtual int32_t SwitchApplication(bool AConnect) {
    TAppManager* app = AppManager();
    if (app == nullptr) return -1;
    if (!AConnect) {
      app->DisconnectApplication();
      return 0;
    }
    return app->ConnectApplication();
  }
  // Form manager of the host's window frame (null when the host has none).
  virtual TFormManager* FormManager() { return nullptr; }
  // System variables of the host (null when the host has none).
  virtual TSystemVarManager* SystemVarManager() { return nullptr; }
  // The host's main thread: queued calls and timers (null when the host has none).
  virtual TMainLoop* MainLoop() { return nullptr; }
  // Ini-file service; see DoIni in host/IniFile.h.
  virtual bool DoIni(const std::string& AFileName, const TIniProc& AProc) {
    (void)AFileName, (void)AProc;
    return false;
  }
  // Application directories and the allowed-path check (null when none).
  virtual TAppPaths* AppPaths() { return nullptr; }
  // Packing and unpacking of project archives (null when none).
  virtual TProjectArchive* ProjectArchive() { return nullptr; }
  // Marks the host's project as changed (or saved).
  virtual void ProjectModified(bool AModified) { (void)AModified; }
  // A transient notice to the user; AKind is a log level (1 error .. 5 information).
  virtual void MakeToast(const std::string& AText, const std::string& AForm, int32_t AKind) {
    (void)AText, (void)AForm, (void)AKind;
  }
  // Data-file parser of the host (null when the host has none).
  virtual THexDataFileParser* HexDataFileParser() { return nullptr; }
  // Runs external programs (null when the host cannot start processes).
  virtual TProcessRunner* ProcessRunner() { return nullptr; }
  // Compiles C source into a dynamic library (null when the host has no compiler service).
  virtual TCBuildService* CBuildService() { return nullptr; }
};

// The installed host. Set explicitly by programs linking the plug-in code
// statically; inside the loaded plug-in it is looked up from the host process
// (symbol "lomhost_get_services") on first use.
THostServices* LomHost();
void SetLomHost(THostServices* AHost);

// Host log: text and level (1 error .. 5 information).
void vLog(const std::string& AText, int32_t ALevel);
// Host log of a fixed text: translated through section "Diagnostic" first.
void vLogLang(const std::string& AText, int32_t ALevel);

// Marks the host project changed; a transient notice from a window (form name) to the user.
void ProjectModified(bool AModified);
void MakeToast(const std::string& AText, const std::string& AForm, int32_t AKind);

// Multilanguage lookup of the host.
struct TLangManager {
  std::string GetLang(const std::string& AText, const std::string& ASection = "Diagnostic") const;
};
extern const TLangManager vLang;

// Host tick counter in milliseconds.
uint64_t GetTickCountMs();
// Operating-system sleep in milliseconds.
void SleepMs(uint32_t AMs);
