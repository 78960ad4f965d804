/*
 * Lays out and paints the frame shared by panels and group boxes: a title label above a content
 * layout that callers fill, on a rounded, outlined surface. One spacing value serves both between
 * title and content and between the content's items.
 */
#include "app/brand/brand_panel.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/brand/brand_painting.h"
#include "app/brand/brand_style.h"

namespace brimvale {

BrandFrame::BrandFrame(const QString& title, int spacing, int padding, QWidget* parent)
    : QFrame(parent), title_(new QLabel(title, this)), content_(new QVBoxLayout) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(padding, padding, padding, padding);
  stack->setSpacing(spacing);
  title_->setWordWrap(true);
  title_->setTextFormat(Qt::PlainText);
  setBrandTextStyle(title_, BrandTextStyle::section, BrandColour::secondary);
  stack->addWidget(title_);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(spacing);
  stack->addLayout(content_);
  // A hidden label takes no room in the layout, so an untitled frame starts directly with its
  // content.
  title_->setVisible(!title.isEmpty());
}

QString BrandFrame::title() const {
  return title_->text();
}

void BrandFrame::setTitle(const QString& title) {
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
}

void BrandFrame::changeEvent(QEvent* event) {
  // The colours are looked up while painting, so a repaint is all that a new palette needs.
  if (event->type() == QEvent::PaletteChange) update();
  QFrame::changeEvent(event);
}

void BrandFrame::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in, the 1-pixel outline fills whole pixels and is not clipped at the widget's
  // edge.
  const QPainterPath shape =
      continuousRoundedRectPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius);
  painter.fillPath(shape, BrandPalette::surface(palette()));
  painter.strokePath(shape,
                     QPen(BrandPalette::border(palette()), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
}

BrandPanel::BrandPanel(const QString& title, QWidget* parent) : BrandFrame(title, spacing, padding, parent) {}

}  // namespace brimvale
