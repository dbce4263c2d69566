// The seed-and-key windows: the source editor, where the user writes the body of a
// key function that is built into the module's library, and the tester, which
// computes a key from a typed seed with the module's library. Both are modal
// dialogs over TSeedKeyEditor and TSeedKeyTester.
#pragma once

#include <QDialog>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QRegularExpression>
#include <memory>
#include <string>
#include <vector>

#include "security/SeedKeyEditor.h"
#include "security/SeedKeyTester.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

// C keywords, types of the generated header, numbers, strings and comments.
class TCSyntaxHighlighter : public QSyntaxHighlighter {
  Q_OBJECT
 public:
  explicit TCSyntaxHighlighter(QTextDocument* ADocument);

 protected:
  void highlightBlock(const QString& AText) override;

 private:
  struct TRule {
    QRegularExpression FPattern;
    QTextCharFormat FFormat;
  };
  std::vector<TRule> FRules;
  QTextCharFormat FComment;
};

class TfrmSeedKeyEditor : public QDialog {
  Q_OBJECT
 public:
  // AFunctionType, ABody and ADllName are the module's settings, written only when
  // OK builds the library.
  TfrmSeedKeyEditor(int32_t AModuleIndex, int32_t& AFunctionType, std::string& ABody,
                    std::string& ADllName, QWidget* AParent = nullptr);
  ~TfrmSeedKeyEditor() override;

  // OK: builds the library; closes on success, else shows the error line.
  void OnOK();

  QListWidget* TypeList() const { return FTypes; }
  QPlainTextEdit* CodeEditor() const { return FCode; }
  QListWidget* ResultList() const { return FResults; }
  QLabel* HeaderLabel() const { return FHeader; }
  TSeedKeyEditor& Editor() { return *FEditor; }

 private:
  void ShowHeader();

  std::unique_ptr<TSeedKeyEditor> FEditor;
  QListWidget* FTypes = nullptr;
  QLabel* FHeader = nullptr;
  QPlainTextEdit* FCode = nullptr;
  QListWidget* FResults = nullptr;
  // The line marked as the error and its text, to see when it is edited.
  int FMarkLine = -1;
  QString FMarkText;
  int FMarkBlocks = 0;
};

class TfrmSeedKeyTester : public QDialog {
  Q_OBJECT
 public:
  TfrmSeedKeyTester(int32_t AModuleIndex, const std::string& ADllName, QWidget* AParent = nullptr);
  ~TfrmSeedKeyTester() override;

  void GenerateKey();

  QLineEdit* SeedBox() const { return FSeed; }
  QLineEdit* KeyBox() const { return FKey; }
  QComboBox* LevelBox() const { return FLevel; }
  QLabel* StatusLabel() const { return FStatus; }

 private:
  std::unique_ptr<TSeedKeyTester> FTester;
  QLineEdit* FSeed = nullptr;
  QLineEdit* FKey = nullptr;
  QComboBox* FLevel = nullptr;
  QLabel* FStatus = nullptr;
};
