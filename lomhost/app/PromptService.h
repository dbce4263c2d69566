// Every question and file choice of the desktop host goes through one prompt
// service, so that tests (and the picture mode) answer from a script and never
// block on a modal dialog.
#pragma once

#include <QString>

#include <deque>
#include <string>
#include <vector>

class QWidget;

namespace lomhost {

class PromptService {
 public:
  enum class Answer { Yes, No, Cancel };
  virtual ~PromptService() = default;
  virtual Answer Ask(QWidget* AParent, const QString& ATitle, const QString& AText,
                     bool AWithCancel) = 0;
  virtual void Tell(QWidget* AParent, const QString& ATitle, const QString& AText,
                    bool AIsError) = 0;
  // AFilter is in the product's "description|*.a;*.b" form. Empty when cancelled.
  virtual QString OpenFileName(QWidget* AParent, const QString& ATitle, const std::string& AFilter,
                               const QString& ADir) = 0;
  virtual QString SaveFileName(QWidget* AParent, const QString& ATitle, const std::string& AFilter,
                               const QString& ADir) = 0;
};

// Modal message boxes and file dialogs.
class DialogPromptService final : public PromptService {
 public:
  Answer Ask(QWidget* AParent, const QString& ATitle, const QString& AText,
             bool AWithCancel) override;
  void Tell(QWidget* AParent, const QString& ATitle, const QString& AText, bool AIsError) override;
  QString OpenFileName(QWidget* AParent, const QString& ATitle, const std::string& AFilter,
                       const QString& ADir) override;
  QString SaveFileName(QWidget* AParent, const QString& ATitle, const std::string& AFilter,
                       const QString& ADir) override;
};

// Answers from queues filled beforehand; an empty queue answers No (with a
// cancel button: Cancel) and an empty file name. Every prompt is recorded.
class ScriptedPromptService final : public PromptService {
 public:
  std::deque<Answer> answers;
  std::deque<QString> fileNames;
  struct Record {
    std::string kind;  // "ask", "tell", "open", "save"
    QString title, text;
    std::string filter;
  };
  std::vector<Record> records;

  Answer Ask(QWidget* AParent, const QString& ATitle, const QString& AText,
             bool AWithCancel) override;
  void Tell(QWidget* AParent, const QString& ATitle, const QString& AText, bool AIsError) override;
  QString OpenFileName(QWidget* AParent, const QString& ATitle, const std::string& AFilter,
                       const QString& ADir) override;
  QString SaveFileName(QWidget* AParent, const QString& ATitle, const std::string& AFilter,
                       const QString& ADir) override;
};

// The process's prompt service: dialogs unless one was installed.
PromptService& Prompts();
// Installs a service (null: back to dialogs); the caller keeps it alive.
void SetPrompts(PromptService* AService);

}  // namespace lomhost
