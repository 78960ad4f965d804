#include "app/brand/brand_lock_glyph.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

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
  if (className == QLatin1String("brimvale::BrandLockGlyph") && object != nullptr && object->isWidgetType()) {
    return new HiddenAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

}  // namespace

BrandLockGlyph::BrandLockGlyph(bool unlocked, QWidget* parent) : QWidget(parent), unlocked_(unlocked) {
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
  const qreal x = direction == Qt::RightToLeft ? size.width() - side : 0;
  return {x, 0, side, side};
}

void paintLockGlyph(QPainter& painter, const QRectF& square, bool unlocked, const QColor& colour) {
  const brand::LockGlyph glyph = brand::lockGlyph(unlocked);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(square.topLeft());
  const qreal scale = square.width() / brand::lockGlyphDesignSize;
  painter.scale(scale, scale);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawPath(painterPath(glyph.shackle));
  painter.drawPath(painterPath(glyph.body));
  painter.restore();
}

void BrandLockGlyph::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QColor colour = colour_.isValid() ? colour_ : BrandPalette::primary(palette());
  paintLockGlyph(painter, glyphSquare(size(), layoutDirection()), unlocked_, colour);
}

QPixmap lockGlyphPixmap(int side, const QColor& colour, qreal devicePixelRatio, bool unlocked) {
  const int pixels = qRound(side * devicePixelRatio);
  QPixmap pixmap(pixels, pixels);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintLockGlyph(painter, QRectF(0, 0, side, side), unlocked, colour);
  return pixmap;
}

QIcon lockGlyphIcon(const QColor& colour) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
    icon.addPixmap(lockGlyphPixmap(side, colour, 1.0));
    icon.addPixmap(lockGlyphPixmap(side, colour, 2.0));
  }
  return icon;
}

}  // namespace brimvale
