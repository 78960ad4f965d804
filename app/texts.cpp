#include "app/texts.h"

#include <QColor>
#include <QPalette>
#include <QWidget>

#include "app/brand/brand_style.h"

namespace brimvale {

void setWarningColour(QWidget* widget) {
  clearBrandColour(widget);
  QPalette palette = widget->palette();
  // The system orange; dark enough to read on white, bright enough on dark.
  const QColor orange(0xE0, 0x6C, 0x00);
  palette.setColor(QPalette::WindowText, orange);
  palette.setColor(QPalette::Text, orange);
  widget->setPalette(palette);
}

}  // namespace brimvale
