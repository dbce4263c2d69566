/*
 * Turns the pipe-separated filter form into Qt's ";;"-joined filter text, and builds the default
 * TUiPrompt, whose five hooks open Qt's modal dialogs. Each hook converts its std::string
 * arguments to QString and converts the answer back. The save and open dialogs pass their filter
 * through QtFileFilter. A cancelled file dialog gives "", and a cancelled text prompt gives
 * nullopt.
 */
#include "ui/widgets/UiPrompt.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringList>

// The parts are read in description/pattern pairs, and an odd last part is ignored. Patterns found
// in the description's trailing parentheses are merged with that pair's pattern part. For example,
// "Text files (*.txt)|*.TXT" gives "Text files (*.txt *.TXT)": removeDuplicates is case-sensitive,
// so both patterns stay.
QString QtFileFilter(const std::string& APipeFilter) {
  const QStringList parts = QString::fromStdString(APipeFilter).split('|');
  QStringList filters;
  // Matches only a final parenthesised group without nested parentheses, allowing spaces around
  // it; group 1 is its content.
  static const QRegularExpression trailing(QStringLiteral("\\s*\\(([^()]*)\\)\\s*$"));
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i];
    QStringList patterns;
    const QRegularExpressionMatch m = trailing.match(description);
    if (m.hasMatch()) {
      // Patterns inside the parentheses may be separated by semicolons, spaces or both.
      patterns += m.captured(1).split(QRegularExpression(QStringLiteral("[;\\s]+")), Qt::SkipEmptyParts);
      // Cuts the parentheses off the description, so the rebuilt "(...)" is not written twice.
      description.truncate(m.capturedStart());
    }
    patterns += parts[i + 1].split(';', Qt::SkipEmptyParts);
    patterns.removeDuplicates();
    filters << description.trimmed() + QStringLiteral(" (") + patterns.join(' ') + QStringLiteral(")");
  }
  return filters.join(QStringLiteral(";;"));
}

TUiPrompt DefaultUiPrompt() {
  TUiPrompt p;
  p.SaveFileName = [](QWidget* AParent, const std::string& ATitle, const std::string& ASuggested,
                      const std::string& ADefaultExt, const std::string& AFilter) {
    QFileDialog dialog(AParent, QString::fromStdString(ATitle), QString::fromStdString(ASuggested),
                       QtFileFilter(AFilter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QString ext = QString::fromStdString(ADefaultExt);
    // Qt wants the default suffix without the dot, so ".txt" becomes "txt".
    if (ext.startsWith('.')) ext.remove(0, 1);
    dialog.setDefaultSuffix(ext);
    // A cancelled dialog or an empty selection both give "".
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::string();
    return dialog.selectedFiles().first().toStdString();
  };
  p.AskText = [](QWidget* AParent, const std::string& ATitle, const std::string& ALabel,
                 const std::string& AInitial) -> std::optional<std::string> {
    bool ok = false;
    const QString text =
        QInputDialog::getText(AParent, QString::fromStdString(ATitle), QString::fromStdString(ALabel),
                              QLineEdit::Normal, QString::fromStdString(AInitial), &ok);
    // ok is false only on cancel, so an accepted empty line returns "" rather than nullopt.
    if (!ok) return std::nullopt;
    return text.toStdString();
  };
  p.ShowError = [](QWidget* AParent, const std::string& ATitle, const std::string& AText) {
    QMessageBox::warning(AParent, QString::fromStdString(ATitle), QString::fromStdString(AText));
  };
  p.OpenFileName = [](QWidget* AParent, const std::string& ATitle,
                      const std::string& AFilter) -> std::string {
    return QFileDialog::getOpenFileName(AParent, QString::fromStdString(ATitle), QString(),
                                        QtFileFilter(AFilter))
        .toStdString();
  };
  p.Confirm = [](QWidget* AParent, const std::string& ATitle, const std::string& AText) {
    // Only an explicit Yes gives true; No and closing the box give false.
    return QMessageBox::question(AParent, QString::fromStdString(ATitle),
                                 QString::fromStdString(AText),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  return p;
}
