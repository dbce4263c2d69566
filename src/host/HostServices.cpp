/*
 * Forwards the plug-in's free functions (log, toast, project-modified flag, translation, tick
 * counter, C build and external programs) to the installed THostServices. LomHost reads an atomic
 * pointer and, while it is empty, asks the process for the exported "lomhost_get_services"
 * function and caches a non-null answer; SetLomHost replaces it at any time. Each wrapper has its
 * own behaviour without a host: logs and toasts are dropped, GetLang returns the text unchanged,
 * ticks come from SteadyNowMs, and build or run report failure with a translated message.
 */
#include "host/HostServices.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/CBuildService.h"
#include "host/ProcessRunner.h"
#include "host/SteadyClock.h"

namespace {
std::atomic<THostServices*> g_host{nullptr};

THostServices* LookUpProcessHost() {
  using GetFn = THostServices* (*)();
  // RTLD_DEFAULT searches the global symbols of the whole process, so the host executable's export
  // is found without a library handle.
  void* sym = dlsym(RTLD_DEFAULT, "lomhost_get_services");
  if (sym == nullptr) return nullptr;
  return reinterpret_cast<GetFn>(sym)();
}
}  // namespace

const TLangManager vLang{};

THostServices* LomHost() {
  // The acquire load pairs with the release stores, so a host object published by another thread
  // is seen fully built.
  THostServices* h = g_host.load(std::memory_order_acquire);
  if (h == nullptr) {
    h = LookUpProcessHost();
    // A null result is not cached, so every later call repeats the lookup until a host appears.
    if (h != nullptr) g_host.store(h, std::memory_order_release);
  }
  return h;
}

void SetLomHost(THostServices* AHost) {
  g_host.store(AHost, std::memory_order_release);
}

void vLog(const std::string& AText, int32_t ALevel) {
  if (THostServices* h = LomHost()) h->Log(AText, ALevel);
}

void vLogLang(const std::string& AText, int32_t ALevel) {
  vLog(vLang.GetLang(AText), ALevel);
}

void ProjectModified(bool AModified) {
  if (THostServices* h = LomHost()) h->ProjectModified(AModified);
}

void MakeToast(const std::string& AText, const std::string& AForm, int32_t AKind) {
  if (THostServices* h = LomHost()) h->MakeToast(AText, AForm, AKind);
}

std::string TLangManager::GetLang(const std::string& AText, const std::string& ASection) const {
  if (THostServices* h = LomHost()) return h->GetLang(AText, ASection);
  return AText;
}

uint64_t GetTickCountMs() {
  if (THostServices* h = LomHost()) return h->TickCountMs();
  return SteadyNowMs();
}

void SleepMs(uint32_t AMs) { std::this_thread::sleep_for(std::chrono::milliseconds(AMs)); }

bool BuildCBuilderDLL(const std::string& ASourceDirs, const std::string& AIncludeDirs,
                      const std::string& AOutputFile, const std::vector<std::string>& ALibraryDirs,
                      std::string& AMessages, int32_t& AErrorLine, bool ADebug) {
  // Set before any early return, so a caller sees -1 (no error line) also when the service is
  // missing.
  AErrorLine = -1;
  THostServices* h = LomHost();
  TCBuildService* service = h != nullptr ? h->CBuildService() : nullptr;
  if (service == nullptr) {
    AMessages = vLang.GetLang("The host offers no C build service");
    return false;
  }
  return service->BuildCBuilderDLL(ASourceDirs, AIncludeDirs, AOutputFile, ALibraryDirs, AMessages,
                                   AErrorLine, ADebug);
}

TProcessResult RunExternalProgram(const TProcessRequest& ARequest) {
  THostServices* h = LomHost();
  TProcessRunner* runner = h != nullptr ? h->ProcessRunner() : nullptr;
  if (runner == nullptr) {
    TProcessResult r;
    // StartFailed is the status a caller gets when the host has no process runner.
    r.Status = TProcessStatus::StartFailed;
    r.Error = vLang.GetLang("The host cannot start external programs");
    return r;
  }
  return runner->Run(ARequest);
}
