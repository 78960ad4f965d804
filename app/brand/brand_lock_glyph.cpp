/*
 * Draws the lock glyph through one routine, paintLockGlyph, which the widget and the pixmaps
 * share; the icon is a set of those pixmaps. The routine maps the glyph's design square onto a
 * target square, and the widget chooses that square and the colour from its size, layout direction
 * and palette. Constructing the first widget also installs the accessibility factory that hides
 * glyph widgets.
 */
#include "app/brand/brand_lock_glyph.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "app/brand/brand_painting.h"
#include "app/brand/brand_style.h"
#include "app/brand/lock_glyph_path.h"

namespace brimvale {
namespace {

// The glyph repeats what the text beside it says: assistive technology skips it.
class HiddenAccessible : public QAccessibleWidget {
 public:
  explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
  QAccessible::State state() const override {
    QAccessible::State result = QAccessibleWidget::state();
    result.invisible = true;
    return result;
  }
  QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* hiddenGlyphFactory(const QString& className, QObject* object) {
  // Qt looks factories up by the meta-object's class name, namespace included, so renaming the
  // class or its namespace means changing this string too.
  if (className == QLatin1String("brimvale::BrandLockGlyph") && object != nullptr && object->isWidgetType()) {
    return new HiddenAccessible(static_cast<QWidget*>(object));
  }
  // Null leaves the object to Qt's other factories.
  return nullptr;
}

}  // namespace

BrandLockGlyph::BrandLockGlyph(bool unlocked, QWidget* parent) : QWidget(parent), unlocked_(unlocked) {
  // The static's initialiser runs once, with the first glyph constructed, however many follow.
  static const bool installed = [] {
    QAccessible::installFactory(hiddenGlyphFactory);
    return true;
  }();
  (void)installed;
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::NoFocus);
}

void BrandLockGlyph::setUnlocked(bool unlocked) {
  unlocked_ = unlocked;
  update();
}

void BrandLockGlyph::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

QRectF BrandLockGlyph::glyphSquare(const QSizeF& size, Qt::LayoutDirection direction) {
  const qreal side = std::min(size.width(), size.height());
  // In a 100 × 52 widget the side is 52, so x is 0 left-to-right and 48 right-to-left. A widget
  // taller than it is wide leaves its spare room below.
  const qreal x = direction == Qt::RightToLeft ? size.width() - side : 0;
  return {x, 0, side, side};
}

void paintLockGlyph(QPainter& painter, const QRectF& square, bool unlocked, const QColor& colour,
                    const QColor& outline) {
  const brand::LockGlyph glyph = brand::lockGlyph(unlocked);
  const QPainterPath shackle = painterPath(glyph.shackle);
  const QPainterPath body = painterPath(glyph.body);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Translating before scaling keeps the offset in the caller's units rather than in design units.
  painter.translate(square.topLeft());
  // Taken from the width alone and used on both axes, so the glyph is never stretched.
  const qreal scale = square.width() / brand::lockGlyphDesignSize;
  painter.scale(scale, scale);
  if (outline.isValid()) {
    // Stroked under the fill: the fill covers the inner half, the outer half rings
    // the shapes. Cosmetic, so the ring is as wide at 16 pixels as at 256.
    QPen pen(outline, 3.0);
    pen.setCosmetic(true);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Both outlines come before either fill; otherwise one shape's ring could lie across the
    // other's fill.
    painter.drawPath(shackle);
    painter.drawPath(body);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawPath(shackle);
  painter.drawPath(body);
  painter.restore();
}

void BrandLockGlyph::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QColor colour = colour_.isValid() ? colour_ : BrandPalette::primary(palette());
  paintLockGlyph(painter, glyphSquare(size(), layoutDirection()), unlocked_, colour);
}

QPixmap lockGlyphPixmap(int side, const QColor& colour, qreal devicePixelRatio, bool unlocked,
                        const QColor& outline) {
  // The buffer is sized in physical pixels: side 22 at ratio 1.5 gives 33. Once the ratio is set
  // on the pixmap, the painter works in device-independent units, so the square below is still
  // `side` wide.
  const int pixels = qRound(side * devicePixelRatio);
  QPixmap pixmap(pixels, pixels);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintLockGlyph(painter, QRectF(0, 0, side, side), unlocked, colour, outline);
  return pixmap;
}

QIcon lockGlyphIcon(const QColor& colour, bool unlocked, const QColor& outline) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
    icon.addPixmap(lockGlyphPixmap(side, colour, 1.0, unlocked, outline));
    // At side 16 this one holds 32 × 32 pixels but still counts as size 16, for high-density
    // screens.
    icon.addPixmap(lockGlyphPixmap(side, colour, 2.0, unlocked, outline));
  }
  return icon;
}

}  // namespace brimvale
