// Every dialog of the plug-in's windows goes through this set of functions, so that
// a test answers them instead of a person (no test ever waits on a modal box).
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;
class QString;

struct TUiPrompt {
  // Save-file dialog: title, suggested file name, default extension (".txt") and a
  // filter in the "description|pattern|description|pattern" form. "" when cancelled.
  std::function<std::string(QWidget* AParent, const std::string& ATitle,
                            const std::string& ASuggested, const std::string& ADefaultExt,
                            const std::string& AFilter)>
      SaveFileName;
  // One line of text; nullopt when cancelled.
  std::function<std::optional<std::string>(QWidget* AParent, const std::string& ATitle,
                                           const std::string& ALabel, const std::string& AInitial)>
      AskText;
  // A refusal or failure in words.
  std::function<void(QWidget* AParent, const std::string& ATitle, const std::string& AText)> ShowError;
  // Open-file dialog with a filter in the "description|pattern" form. "" when cancelled.
  std::function<std::string(QWidget* AParent, const std::string& ATitle, const std::string& AFilter)>
      OpenFileName;
  // A yes / no question; true for yes.
  std::function<bool(QWidget* AParent, const std::string& ATitle, const std::string& AText)> Confirm;
};

// Prompts with Qt's own dialogs.
TUiPrompt DefaultUiPrompt();
// "Text files (*.txt)|*.TXT|Any file (*.*)|*.*" as Qt writes it:
// "Text files (*.txt *.TXT);;Any file (*.*)".
QString QtFileFilter(const std::string& APipeFilter);
