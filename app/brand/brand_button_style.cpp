/*
 * Turns a button's kind, state and palette into plain colours and one opacity, then paints from
 * those alone. brandButtonAppearance depends on nothing but its arguments; BrandButton::appearance
 * passes it the live state, and paintEvent draws the result as fill, outline, label and focus
 * ring, in that order. The size hint and the label rectangle share the same padding constants.
 */
#include "app/brand/brand_button_style.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

#include "app/brand/brand_painting.h"
#include "app/brand/brand_style.h"

namespace brimvale {

BrandButtonAppearance brandButtonAppearance(const QPalette& palette, bool prominent, bool destructive,
                                            bool enabled, bool pressed) {
  // A disabled button cannot be pressed: its look never changes under the pointer.
  pressed = pressed && enabled;
  BrandButtonAppearance look;
  const QColor primary = BrandPalette::primary(palette);
  // Destructive is tested first, so with both flags the label is red on the primary fill.
  if (destructive) {
    look.foreground = BrandPalette::destructive(palette);
  } else if (prominent) {
    look.foreground = BrandPalette::surface(palette);
  } else {
    look.foreground = primary;
  }
  if (prominent) {
    look.background = primary;
  } else if (pressed) {
    look.background = primary;
    // Scales the text colour's own alpha. With opaque text the fill is 0.06, and the pressed
    // opacity of 0.75 brings it to 0.045 on screen.
    look.background.setAlphaF(primary.alphaF() * 0.06f);
  } else {
    look.background = Qt::transparent;
  }
  look.outline = prominent ? QColor(Qt::transparent) : BrandPalette::border(palette);
  look.opacity = !enabled ? 0.4 : pressed ? 0.75 : 1.0;
  return look;
}

BrandButton::BrandButton(const QString& text, Kinds kinds, QWidget* parent)
    : QPushButton(text, parent), kinds_(kinds) {
  setFont(brandFont(BrandTextStyle::caption));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void BrandButton::setProminent(bool on) {
  kinds_.setFlag(prominent, on);
  // A repaint is enough, because the size hint does not depend on the kind.
  update();
}

void BrandButton::setDestructive(bool on) {
  kinds_.setFlag(destructive, on);
  update();
}

BrandButtonAppearance BrandButton::appearance() const {
  return brandButtonAppearance(palette(), isProminent(), isDestructive(), isEnabled(), isDown());
}

QSize BrandButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // Measured with the same mnemonic flag that paintEvent draws with, so the marker "&" adds no
  // width.
  const QSize text = metrics.size(Qt::TextShowMnemonic, this->text());
  // A 60 × 17 text gives 60 + 28 = 88 wide and 17 + 18 = 35 high, raised to 44. The height grows
  // only once the text is taller than 26.
  return {text.width() + 2 * brandButtonHorizontalPadding,
          std::max(brandButtonMinimumHeight, text.height() + 2 * brandButtonVerticalPadding)};
}

QSize BrandButton::minimumSizeHint() const {
  // Keeps layouts from squeezing the button until its label is cut off.
  return sizeHint();
}

void BrandButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
  QPushButton::changeEvent(event);
}

void BrandButton::paintEvent(QPaintEvent* /*event*/) {
  const BrandButtonAppearance look = appearance();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(look.opacity);
  // Half a pixel in so the 1-pixel outline lies on whole pixels.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPainterPath shape = continuousRoundedRectPath(frame, brandButtonCornerRadius);
  if (look.background.alpha() > 0) painter.fillPath(shape, look.background);
  if (look.outline.alpha() > 0)
    painter.strokePath(shape, QPen(look.outline, 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
  painter.setPen(look.foreground);
  painter.setFont(font());
  const QRect content = rect().adjusted(brandButtonHorizontalPadding, brandButtonVerticalPadding,
                                        -brandButtonHorizontalPadding, -brandButtonVerticalPadding);
  painter.drawText(content, Qt::AlignCenter | Qt::TextShowMnemonic, text());
  if (hasFocus()) {
    // Keyboard focus: a ring in the palette's highlight colour just inside the edge.
    painter.setOpacity(1.0);
    // Inset by 1.5, the 2-pixel pen covers 0.5 to 2.5 pixels from the edge. The radius drops by
    // one because this path lies one pixel inside the outline's.
    QPen ring(palette().color(QPalette::Highlight), 2);
    painter.strokePath(
        continuousRoundedRectPath(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), brandButtonCornerRadius - 1),
        ring);
  }
}

}  // namespace brimvale
