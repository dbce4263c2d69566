// The desktop host's own windows, made through the same form contract as the
// plug-in's: the host log, the system variables, and the frame the host shows
// for a plug-in window class that brings no widget of its own.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "host/FormManager.h"

class QComboBox;
class QLabel;
class QTableView;
class QTreeView;
class QTimer;

namespace lomhost {

class LevelLabel;
class LogModel;
class SysVarModel;
class SystemVarManager;

// Log lines with their level colours, a display level, copy and clear.
class LogWindow final : public QWidget {
  Q_OBJECT
 public:
  LogWindow(LogModel& AModel, QWidget* AParent = nullptr);
  void SetDisplayLevel(int ALevel);
  int DisplayLevel() const;
  // Copies the selected lines (all lines without a selection) to the clipboard.
  void CopyLines();
  QTableView* View() const { return view_; }

 private:
  LogModel& model_;
  QTableView* view_;
  QComboBox* level_;
};

// The system variables by category; values edited in place within the rules of
// each variable, refusals shown under the tree.
class SysVarWindow final : public QWidget {
  Q_OBJECT
 public:
  SysVarWindow(SystemVarManager& AManager, const std::string& ACategory,
               QWidget* AParent = nullptr);
  SysVarModel& Model() const { return *model_; }
  QTreeView* View() const { return view_; }
  QString LastMessage() const;

 private:
  SysVarModel* model_;
  QTreeView* view_;
  LevelLabel* message_;
  QTimer* refresh_;
};

constexpr const char* kLogFormClass = "TfrmHostLog";
constexpr const char* kSysVarFormClass = "TfrmSystemVariables";

std::unique_ptr<TLomForm> MakeLogForm(LogModel& AModel);
std::unique_ptr<TLomForm> MakeSysVarForm(SystemVarManager& AManager);
// The frame for a plug-in window class without a widget factory: the class,
// caption and instance, the connection state, and the system variables of the
// module's category ("Diagnostic" followed by the module index).
std::unique_ptr<TLomForm> MakeModuleFrameForm(SystemVarManager& AManager,
                                              const std::string& AClassName,
                                              const std::string& ACaption, int AInstance);

}  // namespace lomhost
