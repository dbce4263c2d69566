// The trace-information window of a diagnostic module: the message log page
// ("Service Information") and the trace page ("ISO15765-2"). The pages are views over
// TUDSSystemMessageLog and TISO15765TraceLog; posting into them works from any thread,
// everything else runs on the main thread. Whoever posts stops posting before the
// window is destroyed.
#pragma once

#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/trace/MessageLog.h"
#include "ui/trace/TraceLog.h"
#include "ui/widgets/TraceModels.h"
#include "ui/widgets/UiPrompt.h"

class TCustomIniFile;
class QAction;
class QActionGroup;
class QTimer;
class QToolBar;
class QTreeView;

class TfrmUDSSystemMessage : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmUDSSystemMessage(QWidget* AParent = nullptr);
  ~TfrmUDSSystemMessage() override;

  // Any thread; false when the message was dropped (full ring, busy lock).
  bool LogMsg(std::string AText, TTraceTime ATime, int32_t ALevel) {
    return FLog->LogMsg(std::move(AText), ATime, ALevel);
  }
  // Main thread.
  void Refresh();
  TUDSSystemMessageLog& Log() { return *FLog; }
  TMessageLogModel& Model() { return *FModel; }
  QTreeView* Tree() const { return FTree; }
  void SetPrompt(TUiPrompt APrompt) { FPrompt = std::move(APrompt); }
  // The action with the given caption ("Copy", "Export...", ...), null when none.
  QAction* Action(const QString& ACaption) const;

 private:
  void CopySelected();
  void Export();
  void SetAutoLog(bool AOn);

  std::unique_ptr<TUDSSystemMessageLog> FLog;
  TMessageLogModel* FModel;
  QTreeView* FTree;
  QToolBar* FToolBar;
  TUiPrompt FPrompt;
  QAction* FPause;
  QAction* FAutoLog;
};

class TfrmISO15765Trace : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmISO15765Trace(QWidget* AParent = nullptr);
  ~TfrmISO15765Trace() override;

  // Any thread.
  void LogMsg(TUDSTraceLine AEntry) { FLog->LogMsg(std::move(AEntry)); }
  // Main thread.
  void Refresh();
  // Column visibility of the bus kind (0 CAN, 1 CAN FD, 2 LIN, 3 DoIP).
  void SetDefaultView(int ABusType);
  TISO15765TraceLog& Log() { return *FLog; }
  TTraceModel& Model() { return *FModel; }
  QTreeView* Tree() const { return FTree; }
  void SetPrompt(TUiPrompt APrompt) { FPrompt = std::move(APrompt); }
  QAction* Action(const QString& ACaption) const;
  // Called when the user picks a refresh rate (1000, 333 or 50 ms).
  std::function<void(int AIntervalMs)> OnRefreshRate;

 private:
  std::vector<size_t> SelectedRows() const;
  void EditFilter();

  std::unique_ptr<TISO15765TraceLog> FLog;
  TTraceModel* FModel;
  QTreeView* FTree;
  QToolBar* FToolBar;
  TUiPrompt FPrompt;
  QAction* FScrollToLast;
};

class TfrmDiagnosticTraceInfo : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmDiagnosticTraceInfo(QWidget* AParent = nullptr);
  ~TfrmDiagnosticTraceInfo() override;

  // Any thread: posts into the message log / the trace.
  bool AddGeneralInfo(std::string AText, TTraceTime ATime, int32_t ALevel);
  void AddISO15765Info(uint64_t ATimeStamp, int32_t AChannel, uint32_t AIdentifier,
                       std::string AComment, std::string AType, std::string ADirection,
                       uint32_t ADataLength, uint32_t ASource, uint32_t ADestination,
                       const uint8_t* AData, size_t ADataSize, std::vector<std::string> ANames,
                       std::vector<std::string> AValues, int32_t ALevel);
  // Main thread.
  void SetDefaultView(int ABusType) { FTrace->SetDefaultView(ABusType); }
  // What the host offers (display level, bring to front, debug mode, ...); empty
  // hooks keep their defaults.
  void SetHostHooks(const TTraceHostHooks& AHooks);
  void SetPrompt(const TUiPrompt& APrompt);
  // Host refresh of both pages (also run by the window's timer).
  void Refresh();
  void SetRefreshInterval(int AIntervalMs);
  int RefreshInterval() const;
  // Capacities (message log 1..100000, trace 2..1000, cut to range); both empty the page.
  void SetMessageCapacity(size_t ACapacity);
  void SetTraceCapacity(size_t ACapacity);
  // The window's settings in section ASection: refresh rate, capacities, switches,
  // trace filter and column widths. A bad value is named in the host log and its
  // default kept (the filter's refusal is logged in words as well).
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) const;
  void LoadIni(const TCustomIniFile& AIni, const std::string& ASection);

  TfrmUDSSystemMessage* MessagePage() const { return FMessages; }
  TfrmISO15765Trace* TracePage() const { return FTrace; }
  QTabWidget* Tabs() const { return FTabs; }

 private:
  QTabWidget* FTabs;
  TfrmUDSSystemMessage* FMessages;
  TfrmISO15765Trace* FTrace;
  QTimer* FTimer;
};
