// The main panel of a diagnostic module window: a view over TModuleController.
// Its toolbar switches the application, the DUT connection (DoIP), the module and
// tester present, opens and saves projects and configurations; its four tabs hold
// the module's pages; two progress bars follow the running flow; the status line
// shows the controller's last log line in its level's colour; the module's trace
// window sits below the tabs and comes up on an error or from the toolbar.
//
// Everything runs on the GUI thread; the controller delivers its events there.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "host/DiagnosticUtils.h"
#include "ui/ModuleController.h"
#include "ui/widgets/UiPrompt.h"

class QAction;
class QLabel;
class QProgressBar;
class QSplitter;
class QTabWidget;
class QToolBar;
class TCustomIniFile;
class TfrmBasicDiagnosticConfig;
class TfrmDBDiagnosticConsole;
class TfrmDiagnosticConsole;
class TfrmDiagnosticFlowList;
class TfrmDiagnosticProtocol;
class TfrmDiagnosticTraceInfo;

class TfMainPanel : public QWidget {
  Q_OBJECT
 public:
  // The tabs, in order.
  enum TPage : int { pgProtocol = 0, pgBasicConfig, pgConsole, pgAutoFlow, pgCount };
  static const char* PageCaption(int APage);

  explicit TfMainPanel(TDiagModuleType AType, QWidget* AParent = nullptr);
  ~TfMainPanel() override;

  // Takes the module's data module, variables and diagnostic module (LoadIni of
  // the controller) and the trace window's settings from the host's project.
  bool LoadIni(TCustomIniFile* AIni = nullptr, const std::string& ASection = std::string());
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) const;
  void OnApplicationConnected(bool AConnected);
  // Closes the module; the panel shows nothing live afterwards.
  void Close();

  TModuleController& Controller() { return *FController; }
  TfrmDiagnosticTraceInfo* TraceWindow() const { return FTrace; }
  // The protocol page, once the module is loaded (null before and after closing).
  TfrmDiagnosticProtocol* ProtocolPage() const { return FProtocolPage; }
  // The basic configuration page of a plain module (null for a database module).
  TfrmBasicDiagnosticConfig* BasicConfigPage() const { return FBasicConfigPage; }
  TfrmDiagnosticConsole* ConsolePage() const { return FConsolePage; }
  TfrmDiagnosticFlowList* FlowPage() const { return FFlowPage; }
  // The console of a database module (null for a plain module).
  TfrmDBDiagnosticConsole* DBConsolePage() const { return FDBConsolePage; }
  QTabWidget* Tabs() const { return FTabs; }
  // The page widget of a tab, for the pages that embed themselves.
  QWidget* Page(int APage) const;
  QProgressBar* MainProgress() const { return FProgress; }
  QProgressBar* SubProgress() const { return FSubProgress; }
  QLabel* StatusLabel() const { return FStatus; }
  QToolBar* ToolBar() const { return FToolBar; }
  // The toolbar action with the given object name ("actConnect", ...), null when none.
  QAction* Action(const QString& AObjectName) const;
  void SetPrompt(const TUiPrompt& APrompt);
  // Shows or hides the trace window below the tabs.
  void ShowTrace(bool AShow);
  bool TraceShown() const;

  // The module's flow, started and watched by name through Qt's meta-object system,
  // so a host can drive the window without linking the plug-in: starts the flow
  // AName of the module's flow file (its current flow when empty); false (logged)
  // when it cannot.
  Q_INVOKABLE bool startFlow(const QString& AName);
  Q_INVOKABLE bool flowRunning() const;
  // A flow or a single service runs, or a database loads.
  Q_INVOKABLE bool busy() const;
  // Selects the service AName on the console page and runs it there: a plain
  // module's answer fills the console's grid, a database module's its value tree.
  Q_INVOKABLE bool runConsoleService(const QString& AName);
  // A database module: loads an ODX/PDX file in the background and then applies
  // variant AVariant (index in variant order).
  Q_INVOKABLE bool loadDatabase(const QString& AFile, int AVariant);
  // Sets one row of the transport grid (as if typed) and hands the result to the
  // running module.
  Q_INVOKABLE bool setTransport(const QString& ARow, const QString& AValue);

  // The toolbar's commands (also for tests).
  void OpenProject();
  void SaveProjectAs();
  void SaveConfiguration();
  void SyncToConsole();

 signals:
  // The pages take the module's services again (after a load or a sync).
  void configurationLoaded();

 private:
  void BuildToolBar();
  void OnEvent(const TModuleEvent& AEvent);
  void OnState(TModuleState AState, bool AOn);
  void OnProgress(const TModuleEvent& AEvent);
  void OnFrame(const TModuleEvent& AEvent);
  // Bus-dependent parts: the DUT switch (DoIP only), tester present (not on LIN),
  // the trace's columns.
  void ApplyBusType();
  void SetChecked(QAction* AAction, bool AOn);
  void ShowStatus(const std::string& AText, int32_t ALevel);
  // The pages that stand are made once the module is loaded.
  void MakePages();
  void OnPageChanged(int APage);

  std::unique_ptr<TModuleController> FController;
  int32_t FListener = -1;
  TUiPrompt FPrompt;
  QToolBar* FToolBar = nullptr;
  QAction* FActConnect = nullptr;
  QAction* FActConnectDut = nullptr;
  QAction* FActEnable = nullptr;
  QAction* FActTesterPresent = nullptr;
  QAction* FActOpen = nullptr;
  QAction* FActSaveAs = nullptr;
  QAction* FActSaveConfig = nullptr;
  QAction* FActSync = nullptr;
  QAction* FActTrace = nullptr;
  QSplitter* FSplitter = nullptr;
  QTabWidget* FTabs = nullptr;
  QWidget* FPages[pgCount] = {};
  QProgressBar* FProgress = nullptr;
  QProgressBar* FSubProgress = nullptr;
  QLabel* FStatus = nullptr;
  TfrmDiagnosticTraceInfo* FTrace = nullptr;
  TfrmDiagnosticProtocol* FProtocolPage = nullptr;
  TfrmBasicDiagnosticConfig* FBasicConfigPage = nullptr;
  TfrmDiagnosticConsole* FConsolePage = nullptr;
  TfrmDiagnosticFlowList* FFlowPage = nullptr;
  TfrmDBDiagnosticConsole* FDBConsolePage = nullptr;
  int FCurrentPage = -1;
  int32_t FStatusLevel = 5;
};
