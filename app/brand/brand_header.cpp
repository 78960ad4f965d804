/*
 * Builds the product header in its constructor as a vertical stack: a row with glyph and wordmark,
 * the wrapping subtitle, then a rule painted by a small private widget. The children are parented
 * to the header, which deletes them; setSubtitle changes the text of the label kept from
 * construction.
 */
#include "app/brand/brand_header.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/brand/brand_lock_glyph.h"
#include "app/brand/brand_style.h"
#include "core/l10n.h"

namespace brimvale {
namespace {

// The rule under the header, filled with the text colour.
class BrandRule : public QWidget {
 public:
  explicit BrandRule(QWidget* parent) : QWidget(parent) {
    setFixedHeight(2);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    // The colour is read at each paint, so the rule stores nothing that a palette change could
    // outdate.
    painter.fillRect(rect(), BrandPalette::primary(palette()));
  }
};

}  // namespace

BrandHeader::BrandHeader(const QString& subtitle, QWidget* parent)
    : QWidget(parent),
      wordmark_(new QLabel(QString::fromStdString(L10n::text("Brimvale")), this)),
      subtitle_(new QLabel(subtitle, this)) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(14);

  // Created without a parent; addLayout below hands it to the stack.
  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  auto* icon = new BrandLockGlyph(false, this);
  icon->setFixedSize(52, 52);
  row->addWidget(icon, 0, Qt::AlignVCenter);
  setBrandTextStyle(wordmark_, BrandTextStyle::wordmark);
  wordmark_->setTextFormat(Qt::PlainText);
  row->addWidget(wordmark_, 1, Qt::AlignVCenter);
  stack->addLayout(row);

  setBrandTextStyle(subtitle_, BrandTextStyle::body, BrandColour::secondary);
  // Shows the caller's text literally, even if it looks like markup.
  subtitle_->setTextFormat(Qt::PlainText);
  subtitle_->setWordWrap(true);
  stack->addWidget(subtitle_);

  // The rule has 10 pixels of its own above it, on top of the stack's spacing.
  auto* ruleBox = new QVBoxLayout;
  // With the stack's 14 this puts 24 pixels between subtitle and rule.
  ruleBox->setContentsMargins(0, 10, 0, 0);
  ruleBox->addWidget(new BrandRule(this));
  stack->addLayout(ruleBox);
}

void BrandHeader::setSubtitle(const QString& subtitle) {
  subtitle_->setText(subtitle);
}

}  // namespace brimvale
