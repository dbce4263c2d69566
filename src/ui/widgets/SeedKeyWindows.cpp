/*
 * Provides the seed-and-key dialogs of a diagnostic module and the C colouring the editor uses.
 * TfrmSeedKeyEditor lists the function types, shows the chosen type's header above an editable
 * body and the build messages below; OK hands type and body to a TSeedKeyEditor, accepts on
 * success and otherwise marks the reported line red. TCSyntaxHighlighter colours keywords, types,
 * numbers, strings and preprocessor lines by pattern, then lays comments over them, carrying an
 * open block comment from line to line. TfrmSeedKeyTester copies seed and level into a
 * TSeedKeyTester, runs it, and shows the key and a coloured status.
 */
#include "ui/widgets/SeedKeyWindows.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QVBoxLayout>

#include "host/HostServices.h"
#include "ui/widgets/TraceModels.h"

namespace {

QString Lang(const char* AText) { return QString::fromStdString(vLang.GetLang(AText)); }
QString Q(const std::string& AText) { return QString::fromStdString(AText); }
// A dark theme is assumed when the palette's base colour is below mid lightness (128 on the 0 to
// 255 scale); colours throughout this file are chosen from that.
bool DarkPalette() { return QApplication::palette().color(QPalette::Base).lightness() < 128; }

}  // namespace

// ---------------------------------------------------------------------------
// TCSyntaxHighlighter

TCSyntaxHighlighter::TCSyntaxHighlighter(QTextDocument* ADocument) : QSyntaxHighlighter(ADocument) {
  // Each format's colour is picked once, when the highlighter is built, so a later palette change
  // does not recolour it.
  const bool dark = DarkPalette();
  QTextCharFormat keyword;
  keyword.setForeground(dark ? QColor(0x82, 0xaa, 0xff) : QColor(0x00, 0x00, 0xa0));
  keyword.setFontWeight(QFont::Bold);
  QTextCharFormat type;
  type.setForeground(dark ? QColor(0x4e, 0xc9, 0xb0) : QColor(0x00, 0x70, 0x70));
  QTextCharFormat number;
  number.setForeground(dark ? QColor(0xf7, 0x8c, 0x6c) : QColor(0xa0, 0x40, 0x00));
  QTextCharFormat text;
  text.setForeground(dark ? QColor(0xc3, 0xe8, 0x8d) : QColor(0x00, 0x80, 0x00));
  QTextCharFormat preprocessor;
  preprocessor.setForeground(dark ? QColor(0xc7, 0x92, 0xea) : QColor(0x80, 0x00, 0x80));
  FComment.setForeground(dark ? QColor(0x9e, 0x9e, 0x9e) : QColor(0x60, 0x60, 0x60));
  FComment.setFontItalic(true);

  const char* const keywords[] = {"auto", "break", "case", "const", "continue", "default", "do",
                                  "else", "enum", "extern", "for", "goto", "if", "register",
                                  "return", "sizeof", "static", "struct", "switch", "typedef",
                                  "union", "volatile", "while"};
  const char* const types[] = {"void", "char", "short", "int", "long", "float", "double",
                               "signed", "unsigned", "u8", "s8", "u16", "s16", "u32", "s32",
                               "u64", "s64", "pu8", "ps8", "pu16", "ps16", "pu32", "ps32",
                               "pu64", "ps64", "pchar", "pfloat", "pdouble"};
  // Keywords and type names become whole-word patterns, so "int" matches in "int x" but not inside
  // "print".
  for (const char* k : keywords) {
    FRules.push_back({QRegularExpression(QStringLiteral("\\b%1\\b").arg(QLatin1String(k))), keyword});
  }
  for (const char* t : types) {
    FRules.push_back({QRegularExpression(QStringLiteral("\\b%1\\b").arg(QLatin1String(t))), type});
  }
  // Hex or decimal literals with optional u, U, l or L suffixes, such as 0x1Fu or 100UL; the \b at
  // the start keeps the digits inside a name such as u32 from matching.
  FRules.push_back({QRegularExpression(QStringLiteral("\\b(0[xX][0-9A-Fa-f]+|\\d+)[uUlL]*\\b")), number});
  // Double- or single-quoted text in which a backslash escapes the next character, so an escaped
  // quote inside does not end the literal.
  FRules.push_back({QRegularExpression(QStringLiteral("\"([^\"\\\\]|\\\\.)*\"|'([^'\\\\]|\\\\.)*'")), text});
  // A line whose first non-blank character is # is coloured whole.
  FRules.push_back({QRegularExpression(QStringLiteral("^\\s*#.*$")), preprocessor});
}

void TCSyntaxHighlighter::highlightBlock(const QString& AText) {
  // Rules run in order and a later match overwrites an earlier format, so string and preprocessor
  // colours win over keyword and number colours inside them.
  for (const TRule& r : FRules) {
    auto it = r.FPattern.globalMatch(AText);
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()), r.FFormat);
    }
  }
  // Comments last, over anything they contain; a block comment may span lines.
  static const QRegularExpression lineComment(QStringLiteral("//[^\\n]*"));
  static const QRegularExpression start(QStringLiteral("/\\*"));
  static const QRegularExpression end(QStringLiteral("\\*/"));
  setCurrentBlockState(0);
  qsizetype from = previousBlockState() == 1 ? 0 : AText.indexOf(start);
  while (from >= 0) {
    const QRegularExpressionMatch m = end.match(AText, from);
    qsizetype length;
    if (m.hasMatch()) {
      length = m.capturedEnd() - from;
    } else {
      setCurrentBlockState(1);
      length = AText.length() - from;
    }
    setFormat(static_cast<int>(from), static_cast<int>(length), FComment);
    from = AText.indexOf(start, from + length);
  }
  auto it = lineComment.globalMatch(AText);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    // A // whose first character already has the comment format lies inside a block comment and is
    // skipped.
    if (format(static_cast<int>(m.capturedStart())) == FComment) continue;  // inside /* */
    setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()), FComment);
  }
}

// ---------------------------------------------------------------------------
// TfrmSeedKeyEditor

TfrmSeedKeyEditor::TfrmSeedKeyEditor(int32_t AModuleIndex, int32_t& AFunctionType,
                                     std::string& ABody, std::string& ADllName, QWidget* AParent)
    : QDialog(AParent),
      FEditor(std::make_unique<TSeedKeyEditor>(AModuleIndex, AFunctionType, ABody, ADllName)) {
  setObjectName(QStringLiteral("frmSeedKeyEditor"));
  setWindowTitle(Lang("Seed and Key Editor"));
  resize(820, 620);
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  auto* layout = new QVBoxLayout(this);

  layout->addWidget(new QLabel(Lang("Function type:"), this));
  FTypes = new QListWidget(this);
  FTypes->setObjectName(QStringLiteral("lbFunctionType"));
  for (const std::string& item : TSeedKeyEditor::FunctionTypeItems()) FTypes->addItem(Q(item));
  FTypes->setFont(mono);
  // All five types in view, with room for the scroll bar their long headers need.
  FTypes->setFixedHeight(FTypes->sizeHintForRow(0) * 5 + 2 * FTypes->frameWidth() +
                         FTypes->horizontalScrollBar()->sizeHint().height() + 2);
  // Selecting the current type here emits currentRowChanged before the handler below is connected,
  // so ShowHeader is called explicitly at the end of the constructor.
  FTypes->setCurrentRow(FEditor->ItemIndex());
  layout->addWidget(FTypes);

  auto* split = new QSplitter(Qt::Vertical, this);
  auto* code = new QWidget(split);
  auto* codeLayout = new QVBoxLayout(code);
  codeLayout->setContentsMargins(0, 0, 0, 0);
  FHeader = new QLabel(code);
  FHeader->setObjectName(QStringLiteral("lblHeader"));
  FHeader->setFont(mono);
  FHeader->setTextInteractionFlags(Qt::TextSelectableByMouse);
  codeLayout->addWidget(FHeader);
  FCode = new QPlainTextEdit(code);
  FCode->setObjectName(QStringLiteral("memCode"));
  FCode->setFont(mono);
  FCode->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Tab stops are four space widths of the fixed font.
  FCode->setTabStopDistance(QFontMetricsF(mono).horizontalAdvance(QLatin1Char(' ')) * 4);
  FCode->setPlainText(Q(FEditor->Code()));
  // The highlighter's parent is the document, which owns it.
  new TCSyntaxHighlighter(FCode->document());
  codeLayout->addWidget(FCode, 1);
  // The closing line of the function is a fixed label under the body, not part of the edited text.
  auto* blockEnd = new QLabel(QString::fromLatin1(SEED_KEY_BLOCK_END), code);
  blockEnd->setFont(mono);
  codeLayout->addWidget(blockEnd);
  split->addWidget(code);
  FResults = new QListWidget(split);
  FResults->setObjectName(QStringLiteral("lbResults"));
  split->addWidget(FResults);
  split->setStretchFactor(0, 4);
  split->setStretchFactor(1, 1);
  layout->addWidget(split, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  // OK goes through OnOK, which accepts only on success; Cancel rejects directly.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(FTypes, &QListWidget::currentRowChanged, this, [this](int ARow) {
    FEditor->SetItemIndex(ARow);
    ShowHeader();
  });
  connect(FCode, &QPlainTextEdit::textChanged, this, [this] {
    // Editing clears the error mark (colouring alone changes no text).
    if (FCode->extraSelections().isEmpty()) return;
    const QTextBlock marked = FCode->document()->findBlockByNumber(FMarkLine);
    if (FCode->blockCount() != FMarkBlocks || !marked.isValid() || marked.text() != FMarkText) {
      FCode->setExtraSelections({});
    }
  });

  // Build messages: the list (by level) and a toast each; they may come from the
  // build's thread, so they are queued to this window.
  FEditor->OnResultLine = [this](const std::string& AText, int32_t ALevel) {
    // AutoConnection runs the lambda at once on this window's thread and queues it from any other;
    // the text is converted and captured by value so it outlives the caller's string. The toast is
    // raised from the calling thread.
    QMetaObject::invokeMethod(
        this,
        [this, text = Q(AText), ALevel] {
          auto* item = new QListWidgetItem(text, FResults);
          item->setForeground(TraceLevelColor(ALevel, DarkPalette()));
          FResults->scrollToBottom();
        },
        Qt::AutoConnection);
    if (THostServices* h = LomHost()) h->MakeToast(AText, "TfrmSeedKeyEditor", ALevel);
  };
  ShowHeader();
}

// The callback is dropped before the members go, so the editor, destroyed after this body, no
// longer reaches this dialog through it.
TfrmSeedKeyEditor::~TfrmSeedKeyEditor() { FEditor->OnResultLine = nullptr; }

void TfrmSeedKeyEditor::ShowHeader() {
  // A null header means no valid type is chosen, and the label asks for one instead.
  const char* header = SeedKeyFunctionHeader(FEditor->ItemIndex());
  FHeader->setText(header != nullptr ? QStringLiteral("s32 ") + QString::fromLatin1(header)
                                     : Lang("Select seed and key function type first!"));
}

void TfrmSeedKeyEditor::OnOK() {
  // Type and body are taken from the screen at OK time, so the editor checks exactly what is
  // shown.
  FEditor->SetItemIndex(FTypes->currentRow());
  FEditor->SetCode(FCode->toPlainText().toStdString());
  if (FEditor->OK()) {
    accept();
    return;
  }
  // The caret goes to the reported line of the body, marked red.
  const int line = FEditor->CaretLine();
  if (line < 1 || !FEditor->ActiveLineIsError()) return;
  const QTextBlock block = FCode->document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return;
  QTextCursor cursor(block);
  FCode->setTextCursor(cursor);
  FCode->setFocus();
  QTextEdit::ExtraSelection mark;
  mark.cursor = cursor;
  mark.format.setBackground(DarkPalette() ? QColor(0x80, 0x20, 0x20) : QColor(0xff, 0xc8, 0xc8));
  // FullWidthSelection colours the whole width of the line, not just its text.
  mark.format.setProperty(QTextFormat::FullWidthSelection, true);
  // These three values let the textChanged handler tell whether the marked line was edited.
  FMarkLine = line - 1;
  FMarkText = block.text();
  FMarkBlocks = FCode->blockCount();
  FCode->setExtraSelections({mark});
}

// ---------------------------------------------------------------------------
// TfrmSeedKeyTester

TfrmSeedKeyTester::TfrmSeedKeyTester(int32_t AModuleIndex, const std::string& ADllName,
                                     QWidget* AParent)
    : QDialog(AParent), FTester(std::make_unique<TSeedKeyTester>(AModuleIndex, 0, 0, ADllName)) {
  setObjectName(QStringLiteral("frmSeedKeyTester"));
  setWindowTitle(Lang("Seed and Key Tester"));
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  FSeed = new QLineEdit(Q(FTester->SeedText), this);
  FSeed->setObjectName(QStringLiteral("edSeed"));
  FSeed->setFont(mono);
  FLevel = new QComboBox(this);
  FLevel->setObjectName(QStringLiteral("cbLevel"));
  for (const std::string& l : TSeedKeyTester::LevelItems()) FLevel->addItem(Q(l));
  // No level is selected at first, so GenerateKey passes index -1 until one is picked.
  FLevel->setCurrentIndex(-1);
  FKey = new QLineEdit(Q(FTester->KeyText), this);
  FKey->setObjectName(QStringLiteral("edKey"));
  // The key field only shows the result.
  FKey->setReadOnly(true);
  FKey->setFont(mono);
  form->addRow(Lang("Seed:"), FSeed);
  form->addRow(Lang("Level:"), FLevel);
  form->addRow(Lang("Key:"), FKey);
  layout->addLayout(form);
  auto* generate = new QPushButton(Lang("Generate Key"), this);
  generate->setObjectName(QStringLiteral("btnGenKey"));
  layout->addWidget(generate);
  FStatus = new QLabel(this);
  FStatus->setObjectName(QStringLiteral("lblStatus"));
  layout->addWidget(FStatus);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(generate, &QPushButton::clicked, this, [this] { GenerateKey(); });
  // Width 520, height as the layout needs it.
  resize(520, sizeHint().height());
}

TfrmSeedKeyTester::~TfrmSeedKeyTester() = default;

void TfrmSeedKeyTester::GenerateKey() {
  // Seed and level go into the tester before the run; seed, key, level and status are read back
  // after it.
  FTester->SeedText = FSeed->text().toStdString();
  FTester->LevelIndex = FLevel->currentIndex();
  FTester->btnGenKeyClick();
  FSeed->setText(Q(FTester->SeedText));
  FKey->setText(Q(FTester->KeyText));
  if (FLevel->currentIndex() != FTester->LevelIndex) FLevel->setCurrentIndex(FTester->LevelIndex);
  FStatus->setText(Q(FTester->StatusText));
  // The status colour maps to trace level 3 for green, 1 for red and 5 otherwise, and
  // TraceLevelColor turns that level into a colour for the current palette.
  int level = 5;
  if (FTester->StatusColor == TSeedKeyStatusColor::Green) level = 3;
  if (FTester->StatusColor == TSeedKeyStatusColor::Red) level = 1;
  QPalette p = FStatus->palette();
  p.setColor(QPalette::WindowText, TraceLevelColor(level, DarkPalette()));
  FStatus->setPalette(p);
}
