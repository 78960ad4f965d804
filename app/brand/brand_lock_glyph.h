#pragma once

// The lock glyph as a widget and as an icon. The widget draws the glyph in the
// largest square that fits, from the top-leading corner, in the text colour; it is
// decoration and hidden from assistive technology.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QWidget>

namespace brimvale {

class BrandLockGlyph : public QWidget {
  Q_OBJECT

 public:
  explicit BrandLockGlyph(bool unlocked = false, QWidget* parent = nullptr);

  bool isUnlocked() const { return unlocked_; }
  void setUnlocked(bool unlocked);
  // An explicit colour; invalid (the default) = the palette's text colour.
  void setColour(const QColor& colour);

  // The square the glyph is drawn in for a widget of `size`: side min(width, height),
  // at the top-leading corner (top-right in a right-to-left layout). The drawing is
  // scaled by side / 1024 inside it.
  static QRectF glyphSquare(const QSizeF& size, Qt::LayoutDirection direction);

  QSize sizeHint() const override { return {52, 52}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool unlocked_;
  QColor colour_;
};

// Paints the glyph into `square` (scaled by its width / 1024). A valid `outline`
// rings both shapes with a line of that colour about 1.5 pixels wide outside the
// fill, so the glyph stands out from a background of the fill's own colour.
void paintLockGlyph(QPainter& painter, const QRectF& square, bool unlocked, const QColor& colour,
                    const QColor& outline = QColor());

// The glyph alone on a transparent square pixmap of `side` device-independent pixels.
QPixmap lockGlyphPixmap(int side, const QColor& colour, qreal devicePixelRatio = 1.0, bool unlocked = false,
                        const QColor& outline = QColor());

// The glyph at the usual icon sizes (16 to 256, at 1× and 2×), for the tray and
// window icons.
QIcon lockGlyphIcon(const QColor& colour, bool unlocked = false, const QColor& outline = QColor());

}  // namespace brimvale
