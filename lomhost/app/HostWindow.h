// The desktop host's main window: every open form in a dock named after its
// class and instance, the host's project (windows, their settings, the dock
// layout, the bus settings), Application > Connect / Disconnect with the bus
// dialog, the log and system-variable windows, toasts, the title marked while
// the project has unsaved changes.
#pragma once

#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lomhost/app/BusController.h"
#include "lomhost/app/BusRecorder.h"
#include "lomhost/app/Palette.h"
#include "lomhost/services/FormRegistry.h"

class QAction;
class QMenu;
class QTimer;

namespace lomhost {

class HostServices;
class LogModel;

// The most recent project files first, without duplicates, at most kMax.
class RecentFiles {
 public:
  static constexpr size_t kMax = 8;
  void Add(const std::string& APath);
  void Remove(const std::string& APath);
  const std::vector<std::string>& List() const { return list_; }
  // Kept in an ini file of the host's dynamic path.
  void Load(const std::string& AFile);
  bool Save(const std::string& AFile) const;

 private:
  std::vector<std::string> list_;
};

class HostWindow final : public QMainWindow, public FormRegistry::Frame {
  Q_OBJECT
 public:
  HostWindow(HostServices& AServices, QWidget* AParent = nullptr);
  ~HostWindow() override;

  // Builds "Windows > New" from the registered classes.
  void RebuildWindowMenu();

  // Project operations (the menu actions call these; tests call them directly).
  // False with the reason in AError.
  bool OpenProject(const QString& APath, QString* AError);
  bool SaveProjectAs(const QString& APath, QString* AError);
  bool SaveProject(QString* AError);  // to the current file; needs one
  void NewProject();
  QString ProjectPath() const { return projectPath_; }
  bool IsModified() const;
  void SetModified(bool AModified);

  bool ConnectApplication(QString* AError);
  void DisconnectApplication();
  BusController& Bus() { return bus_; }
  // Application > Start / Stop Bus Recording. False with the reason in AError (the
  // menu shows it); the status bar names the file while it runs.
  bool StartBusRecording(const QString& APath, QString* AError);
  void StopBusRecording();
  const BusRecorder& Recorder() const { return recorder_; }
  LogModel& Log() { return *log_; }
  // Opens a window of a class (-1: next free instance); null when refused.
  TLomForm* OpenWindow(const std::string& AClassName, int AInstance = -1);
  QDockWidget* DockOf(const std::string& AClassName, int AInstance) const;
  std::vector<QDockWidget*> Docks() const;
  // Plug-in windows tabbed on the left, the host's windows stacked on the right.
  void ArrangeDefault();
  void ShowToast(const QString& AText, int AKind);
  QLabel* CurrentToast() const { return toast_; }
  void UseDarkPalette(bool AOn);
  bool DarkPalette() const { return dark_; }
  const RecentFiles& Recent() const { return recent_; }

  // FormRegistry::Frame
  void ShowForm(const FormRegistry::OpenForm& AForm) override;
  void RemoveForm(const FormRegistry::OpenForm& AForm) override;
  bool RaiseForm(const FormRegistry::OpenForm& AForm) override;

  // Closes every form (the last opened first) and detaches from the registry;
  // the owner calls it before the plug-in is unloaded.
  void Shutdown();

 signals:
  void firstPaint();
  void connectionChanged(bool AConnected);

 protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  void BuildMenus();
  void UpdateTitle();
  void UpdateStatus();
  void UpdateRecentMenu();
  void AddRecent(const QString& APath);
  // Asks to save unsaved changes: false when the user cancels.
  bool MaybeSave();
  void OnOpen();
  void OnSave();
  void OnSaveAs();
  void OnBusDialog();
  void OnStartRecording();
  QString CaptionOf(const std::string& AClassName, int AInstance) const;
  static QString DockName(const std::string& AClassName, int AInstance);

  HostServices& services_;
  FormRegistry& forms_;
  BusController bus_;
  BusRecorder recorder_;
  std::unique_ptr<LogModel> log_;
  int logSink_ = 0;
  QTimer* flush_;
  QString projectPath_;
  RecentFiles recent_;
  std::string recentFile_;
  bool dark_ = false;
  bool painted_ = false;
  bool shutDown_ = false;
  std::map<QString, QPointer<QDockWidget>> docks_;

  QMenu* newWindowMenu_ = nullptr;
  QMenu* recentMenu_ = nullptr;
  QAction* connectAction_ = nullptr;
  QAction* disconnectAction_ = nullptr;
  QAction* darkAction_ = nullptr;
  QAction* simulatedAction_ = nullptr;
  QAction* startRecordingAction_ = nullptr;
  QAction* stopRecordingAction_ = nullptr;
  QLabel* recordingLabel_ = nullptr;
  LevelLabel* stateLabel_ = nullptr;
  QLabel* busLabel_ = nullptr;
  QPointer<LevelLabel> toast_;
};

}  // namespace lomhost
