#include "ui/design_font.h"

#include <QApplication>
#include <QFontMetrics>

namespace korvant::ui {

namespace {
// The longest sentence of the Filtering action page and the width it had in the design.
constexpr const char* kReferenceText = "Messages that are most likely spam should be ";
constexpr int kReferenceWidth = 236;
constexpr double kLargestSize = 8.0;
constexpr double kSmallestSize = 6.5;
}  // namespace

void UseDesignFont() {
  QFont font = QApplication::font();
  double size = kLargestSize;
  for (; size > kSmallestSize; size -= 0.5) {
    font.setPointSizeF(size);
    if (QFontMetrics(font).horizontalAdvance(kReferenceText) <= kReferenceWidth) break;
  }
  font.setPointSizeF(size);
  QApplication::setFont(font);
}

}  // namespace korvant::ui
