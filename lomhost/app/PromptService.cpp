/*
 * Implements the two prompt services and the process-wide choice between them. The dialog service
 * maps questions, messages and file choices onto modal Qt message boxes and file dialogs, and
 * converts the filter to Qt's form. The scripted one records every call, then answers from its
 * queues, front first. Prompts returns the installed service, or else a dialog service made on
 * first use.
 */
#include "lomhost/app/PromptService.h"

#include <QFileDialog>
#include <QMessageBox>

#include <atomic>

#include "lomhost/app/FileFilter.h"

namespace lomhost {

PromptService::Answer DialogPromptService::Ask(QWidget* AParent, const QString& ATitle,
                                               const QString& AText, bool AWithCancel) {
  QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
  if (AWithCancel) buttons |= QMessageBox::Cancel;
  const auto b = QMessageBox::question(AParent, ATitle, AText, buttons);
  if (b == QMessageBox::Yes) return Answer::Yes;
  if (b == QMessageBox::No) return Answer::No;
  // Closing the box without pressing a button (for example with Escape) gives neither Yes nor No.
  // That counts as Cancel when Cancel is offered, otherwise as No.
  return AWithCancel ? Answer::Cancel : Answer::No;
}

void DialogPromptService::Tell(QWidget* AParent, const QString& ATitle, const QString& AText,
                               bool AIsError) {
  if (AIsError) {
    QMessageBox::warning(AParent, ATitle, AText);
  } else {
    QMessageBox::information(AParent, ATitle, AText);
  }
}

QString DialogPromptService::OpenFileName(QWidget* AParent, const QString& ATitle,
                                          const std::string& AFilter, const QString& ADir) {
  return QFileDialog::getOpenFileName(AParent, ATitle, ADir,
                                      QString::fromStdString(ToQtFileFilter(AFilter)));
}

QString DialogPromptService::SaveFileName(QWidget* AParent, const QString& ATitle,
                                          const std::string& AFilter, const QString& ADir) {
  return QFileDialog::getSaveFileName(AParent, ATitle, ADir,
                                      QString::fromStdString(ToQtFileFilter(AFilter)));
}

PromptService::Answer ScriptedPromptService::Ask(QWidget*, const QString& ATitle,
                                                 const QString& AText, bool AWithCancel) {
  records.push_back({"ask", ATitle, AText, {}});
  // The record is written before the answer, so a prompt that found the queue empty still appears
  // in records.
  if (answers.empty()) return AWithCancel ? Answer::Cancel : Answer::No;
  const Answer a = answers.front();
  answers.pop_front();
  return a;
}

void ScriptedPromptService::Tell(QWidget*, const QString& ATitle, const QString& AText, bool) {
  records.push_back({"tell", ATitle, AText, {}});
}

QString ScriptedPromptService::OpenFileName(QWidget*, const QString& ATitle,
                                            const std::string& AFilter, const QString&) {
  records.push_back({"open", ATitle, {}, AFilter});
  if (fileNames.empty()) return {};
  // Open and save choices share one queue of names, taken in the order the prompts arrive.
  QString f = fileNames.front();
  fileNames.pop_front();
  return f;
}

QString ScriptedPromptService::SaveFileName(QWidget*, const QString& ATitle,
                                            const std::string& AFilter, const QString&) {
  records.push_back({"save", ATitle, {}, AFilter});
  if (fileNames.empty()) return {};
  QString f = fileNames.front();
  fileNames.pop_front();
  return f;
}

namespace {
// Atomic, so that installing the pointer on one thread and reading it on another do not race. The
// service itself is not owned.
std::atomic<PromptService*> g_prompts{nullptr};
}  // namespace

PromptService& Prompts() {
  // Made on the first call and kept until the process ends.
  static DialogPromptService dialogs;
  PromptService* p = g_prompts.load();
  return p != nullptr ? *p : dialogs;
}

void SetPrompts(PromptService* AService) {
  g_prompts.store(AService);
}

}  // namespace lomhost
