/*
 * Supplies the host's colours: a fixed dark palette, a test for whether a palette is dark,
 * log-level text colours picked for a light or dark base, and a contrast ratio from relative
 * luminance. LevelLabel puts a level colour into its own WindowText and puts it there again
 * whenever its own or the application's palette changes.
 */
#include "lomhost/app/Palette.h"

#include <QEvent>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

namespace lomhost {

QPalette FusionDarkPalette() {
  QPalette p;
  const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230), disabled(127, 127, 127);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor(40, 40, 43));
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(255, 80, 80));
  p.setColor(QPalette::Link, QColor(90, 160, 255));
  p.setColor(QPalette::Highlight, QColor(42, 110, 200));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Light, QColor(70, 70, 74));
  p.setColor(QPalette::Midlight, QColor(60, 60, 64));
  p.setColor(QPalette::Mid, QColor(50, 50, 54));
  p.setColor(QPalette::Dark, QColor(25, 25, 27));
  p.setColor(QPalette::Shadow, Qt::black);
  // Disabled text in all three text roles uses the same grey as placeholder text.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  return p;
}

bool IsDark(const QPalette& APalette) {
  // Only the base colour decides. The dark palette's base (30, 30, 32) has a lightness near 0.12,
  // so it counts as dark.
  return APalette.color(QPalette::Base).lightnessF() < 0.5;
}

QColor LevelColor(int ALevel, const QPalette& APalette) {
  const bool dark = IsDark(APalette);
  switch (ALevel) {
    case 1: return dark ? QColor(255, 110, 110) : QColor(190, 0, 0);     // error: red
    case 2: return dark ? QColor(110, 170, 255) : QColor(0, 70, 200);    // warning: blue
    case 3: return dark ? QColor(110, 220, 120) : QColor(0, 120, 30);    // success: green
    case 4: return dark ? QColor(240, 210, 80) : QColor(140, 100, 0);    // notice: yellow
    // Level 5, 0 and any other value fall back to the palette's Text colour.
    default: return APalette.color(QPalette::Text);                      // information
  }
}

namespace {
double Luminance(const QColor& C) {
  auto channel = [](double v) {
    // Linearises one sRGB channel in the range 0..1 before the channels are weighted.
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(C.redF()) + 0.7152 * channel(C.greenF()) + 0.0722 * channel(C.blueF());
}
}  // namespace

double ContrastRatio(const QColor& A, const QColor& B) {
  const double la = Luminance(A), lb = Luminance(B);
  // Adding 0.05 keeps black from dividing by zero. White on black gives 1.05 / 0.05 = 21, and two
  // equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void LevelLabel::SetLevel(int ALevel) {
  level_ = ALevel;
  Apply();
}

void LevelLabel::Apply() {
  // setPalette below sends this label a PaletteChange, which calls Apply again through
  // changeEvent; the flag stops that nesting.
  if (applying_) return;
  applying_ = true;
  const QPalette app = QGuiApplication::palette();
  QPalette p = palette();
  // Outside 1..4 the label takes the application's WindowText, not the Text colour that LevelColor
  // falls back to.
  p.setColor(QPalette::WindowText, level_ >= 1 && level_ <= 4 ? LevelColor(level_, app)
                                                              : app.color(QPalette::WindowText));
  setPalette(p);
  applying_ = false;
}

void LevelLabel::changeEvent(QEvent* AEvent) {
  QLabel::changeEvent(AEvent);
  // A new application palette reaches a child as a change of its own palette;
  // setting the colour raises that event again, which the flag ignores.
  if (AEvent->type() == QEvent::ApplicationPaletteChange ||
      AEvent->type() == QEvent::PaletteChange) {
    Apply();
  }
}

}  // namespace lomhost
