// The desktop host as a whole: the Qt main loop installed as the host's main
// loop, the plug-in loaded and started, the host's own window classes and
// system variable, the main window, the demo project and the picture mode.
// Made after the QApplication, on the GUI thread.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "lomhost/PluginHost.h"
#include "lomhost/app/QtMainLoop.h"

class TSystemVar;

namespace lomhost {

class HostServices;
class HostWindow;

// Hands the services to the plug-in (the exported lomhost_get_services).
void SetProcessServices(HostServices* AServices);

// Empty when a window can be shown; else the one line that says there is no
// display and how to run offscreen. Reads the environment (Linux, X11/Wayland).
std::string NoDisplayMessage(const char* ADisplay, const char* AWaylandDisplay,
                             const char* AQpaPlatform);

class DesktopHost {
 public:
  explicit DesktopHost(HostServices& AServices);
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // Loads and starts the plug-in (an empty path: no plug-in, host windows only)
  // and makes the main window. False with the reason in AError.
  bool Start(const std::string& APluginPath, std::string* AError);
  // Closes the windows, unloads the plug-in and gives the main loop back.
  void Stop();

  HostWindow& Window() { return *window_; }
  PluginHost& Plugin() { return plugin_; }
  QtMainLoop& Loop() { return loop_; }

  // A plain and a database diagnostic module window (tabbed), the host log and the
  // system variables, side by side.
  void OpenDemoProject();
  // Gives the demo's plain module (index 0) the sample configuration, flash flow,
  // image and key library from AExamplesDir and AKeyLibrary, unless the module has a
  // configuration of its own already. False (logged) when a file cannot be copied.
  bool StageDemoModule(const std::string& AExamplesDir, const std::string& AKeyLibrary);
  // Makes the plug-in's windows show something live for pictures: the trace of
  // every diagnostic window comes up, its tester present starts and, with a demo
  // database ADatabase, a plain module's current flow runs and a database module
  // loads ADatabase (variant AVariant).
  void PrepareScreenshots(const std::string& ADatabase = std::string(), int AVariant = 0);
  // The second step of the demo's pictures: the database module, with its database
  // loaded, moves to the CAN FD bus of the simulated ECU and runs AService from its
  // console; a plain module runs AConsoleService from its console.
  void RunScreenshotServices(const std::string& AService,
                             const std::string& AConsoleService = std::string());
  // Whether a diagnostic window still runs a flow or a service, or loads a database.
  bool WindowsBusy() const;
  // Saves "main-window.png", one "<class>_<instance>.png" per open window and, for
  // a window with pages, one "<class>_<instance>_<n>-<page>.png" per visible page
  // and per page of its trace into ADir (made when missing). False with the reason
  // in AError.
  bool SaveScreenshots(const QString& ADir, QStringList* AWritten, QString* AError);

 private:
  void OnConnectedVarChanged(TSystemVar* AVar);
  void PublishConnected(bool AConnected);

  HostServices& services_;
  QtMainLoop loop_;
  PluginHost plugin_;
  std::unique_ptr<HostWindow> window_;
  std::shared_ptr<TSystemVar> connectedVar_;
  bool pluginLoaded_ = false;
  bool stopped_ = false;
};

}  // namespace lomhost
