// Colours of the desktop host: the Fusion dark palette on offer, and log-level
// colours chosen for the palette in use so that they stay readable on light and
// dark backgrounds alike.
#pragma once

#include <QColor>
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

}  // namespace lomhost
