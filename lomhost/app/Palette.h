// Colours of the desktop host: the Fusion dark palette on offer, and log-level
// colours chosen for the palette in use so that they stay readable on light and
// dark backgrounds alike.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPalette>

namespace lomhost {

QPalette FusionDarkPalette();
// True when the palette's base (text background) is dark.
bool IsDark(const QPalette& APalette);
// Text colour of a log level (1 error, 2 warning, 3 success, 4 notice, 5 and
// above information) on the palette's base colour.
QColor LevelColor(int ALevel, const QPalette& APalette);
// Contrast ratio of two colours (WCAG relative luminance), 1 to 21.
double ContrastRatio(const QColor& A, const QColor& B);

// A label whose text takes a log level's colour and picks it again whenever the
// application's palette changes (light to dark and back).
class LevelLabel final : public QLabel {
 public:
  using QLabel::QLabel;
  // 0: the palette's own text colour.
  void SetLevel(int ALevel);
  int Level() const { return level_; }

 protected:
  void changeEvent(QEvent* AEvent) override;

 private:
  void Apply();
  int level_ = 0;
  bool applying_ = false;
};

}  // namespace lomhost
