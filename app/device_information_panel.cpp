#include "app/device_information_panel.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtMath>

#include "app/brand/brand_style.h"
#include "core/l10n.h"

namespace brimvale {
namespace {

QString localized(const char* key) {
  return QString::fromStdString(L10n::text(key));
}

// The status line's symbol, drawn so that it needs no icon theme: a shield with a
// check mark (live) or a clock (not confirmed), in the line's own colour.
QPixmap statusSymbol(bool live, const QColor& colour, int side, qreal devicePixelRatio) {
  QPixmap pixmap(qRound(side * devicePixelRatio), qRound(side * devicePixelRatio));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(side / 16.0, side / 16.0);
  painter.setPen(QPen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (live) {
    QPainterPath shield;
    shield.moveTo(8, 1.5);
    shield.lineTo(13.5, 3.5);
    shield.cubicTo(13.5, 9.5, 11.5, 12.5, 8, 14.5);
    shield.cubicTo(4.5, 12.5, 2.5, 9.5, 2.5, 3.5);
    shield.closeSubpath();
    painter.drawPath(shield);
    QPainterPath check;
    check.moveTo(5.5, 8);
    check.lineTo(7.3, 9.8);
    check.lineTo(10.7, 6.2);
    painter.drawPath(check);
  } else {
    painter.drawEllipse(QRectF(2, 2, 12, 12));
    painter.drawLine(QPointF(8, 4.8), QPointF(8, 8));
    painter.drawLine(QPointF(8, 8), QPointF(10.4, 9.4));
  }
  return pixmap;
}

// The ascent of a text's first line as laid out with its fallback fonts.
qreal firstLineAscent(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  const QTextLine line = layout.createLine();
  layout.endLayout();
  return line.isValid() ? line.ascent() : 0;
}

QLabel* captionLabel(const QString& text, BrandColour colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  setBrandTextStyle(label, BrandTextStyle::caption, colour);
  return label;
}

}  // namespace

// A selectable value that wraps at word boundaries and, when a word alone is wider
// than the column (a long host name without spaces), anywhere inside it: a label
// cannot, and would push the panel wider than the window.
SelectableText::SelectableText(const QString& text, const QFont& font, QWidget* parent) : QTextEdit(parent) {
  setFont(font);
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setFocusPolicy(Qt::ClickFocus);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setLineWrapMode(QTextEdit::WidgetWidth);
  document()->setDocumentMargin(0);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
  setPlainText(text);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void SelectableText::setTopInset(int inset) {
  topInset_ = inset;
  setViewportMargins(0, inset, 0, 0);
  updateGeometry();
}

int SelectableText::heightForWidth(int width) const {
  QTextDocument* measure = document()->clone();
  measure->setDocumentMargin(0);
  measure->setDefaultFont(font());
  measure->setTextWidth(width);
  const int height = qCeil(measure->size().height());
  delete measure;
  return height + topInset_;
}

QSize SelectableText::sizeHint() const {
  const int width = std::max(this->width(), 100);
  return {width, heightForWidth(width)};
}

QSize SelectableText::minimumSizeHint() const {
  return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

void SelectableText::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  updateGeometry();
}

namespace {}  // namespace

QString formatReceiptTime(std::int64_t millisecondsSince1970, const QLocale& locale) {
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(millisecondsSince1970);
  // The long time format carries the seconds but also the zone name; the zone adds
  // nothing on this computer's own clock.
  QString time = locale.timeFormat(QLocale::LongFormat);
  time.remove(QLatin1Char('t'));
  time = time.trimmed();
  return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(when.time(), time);
}

DeviceInformationPanel::DeviceInformationPanel(DeviceInformationPanelContent content, QWidget* parent)
    : BrandPanel(content.title, parent), content_(std::move(content)) {
  rebuild();
}

void DeviceInformationPanel::setContent(DeviceInformationPanelContent content) {
  if (content == content_) return;
  content_ = std::move(content);
  setTitle(content_.title);
  rebuild();
}

void DeviceInformationPanel::rebuild() {
  // The panel is a value view: its widgets are made afresh from the content.
  delete body_;
  status_ = hint_ = receipt_ = nullptr;
  fingerprint_ = nullptr;
  rows_.clear();
  body_ = new QWidget(this);
  contentLayout()->addWidget(body_);
  auto* stack = new QVBoxLayout(body_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(BrandPanel::spacing);

  if (content_.live.has_value()) {
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    status_ = captionLabel(*content_.live ? localized("已收到加密设备信息") : localized("当前未确认在线"),
                           BrandColour::secondary, body_);
    auto* symbol = new QLabel(body_);
    const int side = status_->fontMetrics().height();
    symbol->setPixmap(
        statusSymbol(*content_.live, BrandPalette::secondary(status_->palette()), side, devicePixelRatioF()));
    symbol->setFixedSize(side, side);
    line->addWidget(symbol, 0, Qt::AlignTop);
    line->addWidget(status_, 1);
    stack->addLayout(line);
  }

  auto addRows = [&](const std::vector<std::pair<QString, QString>>& rows) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);
    int row = 0;
    const QFont caption = brandFont(BrandTextStyle::caption);
    for (const auto& [label, value] : rows) {
      auto* labelText = captionLabel(label, BrandColour::primary, body_);
      auto* valueText = new SelectableText(value, caption, body_);
      // A line with Chinese characters sits lower (the fallback font's ascent is taller),
      // so the one with the shorter ascent moves down to share the baseline.
      const int shift = qRound(firstLineAscent(label, caption) - firstLineAscent(value, caption));
      if (shift > 0) valueText->setTopInset(shift);
      if (shift < 0) labelText->setContentsMargins(0, -shift, 0, 0);
      grid->addWidget(labelText, row, 0, Qt::AlignTop);
      grid->addWidget(valueText, row, 1);
      rows_ << label + QLatin1Char('\t') + value;
      ++row;
    }
    stack->addLayout(grid);
  };
  if (content_.info.has_value()) {
    const DeviceInformation& info = *content_.info;
    addRows({{localized("设备名称"), QString::fromStdString(info.name)},
             {localized("型号"), QString::fromStdString(info.model)},
             {localized("系统"), QString::fromStdString(info.system)},
             // The product name is the same in every language.
             {QStringLiteral("Brimvale"), QString::fromStdString(info.appVersion)}});
  } else {
    if (content_.fallbackName.has_value()) {
      addRows({{localized("设备名称"), QString::fromStdString(*content_.fallbackName)}});
    }
    hint_ = captionLabel(localized("等待对方连接以读取设备信息。若一直未显示，请更新对方的 Brimvale。"),
                         BrandColour::secondary, body_);
    stack->addWidget(hint_);
  }

  if (content_.fingerprint.has_value()) {
    auto* group = new QVBoxLayout;
    group->setSpacing(7);
    group->addWidget(captionLabel(localized("配对密钥指纹"), BrandColour::secondary, body_));
    // Fixed-width digits line the groups up for comparison; one step below the caption.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(
        BrandTypography::pointSize(BrandTextStyle::caption, BrandTypography::desktopBasePointSize()) * 12.0 /
        14.0);
    fingerprint_ = new SelectableText(QString::fromStdString(*content_.fingerprint), mono, body_);
    group->addWidget(fingerprint_);
    stack->addLayout(group);
  }

  if (content_.receivedAt.has_value()) {
    receipt_ = captionLabel(QString::fromStdString(L10n::format(
                                "信息收到于 %@", {formatReceiptTime(*content_.receivedAt).toStdString()})),
                            BrandColour::secondary, body_);
    stack->addWidget(receipt_);
  }
}

QString DeviceInformationPanel::statusText() const {
  return status_ != nullptr ? status_->text() : QString();
}
QStringList DeviceInformationPanel::rowTexts() const {
  return rows_;
}
QString DeviceInformationPanel::hintText() const {
  return hint_ != nullptr ? hint_->text() : QString();
}
QString DeviceInformationPanel::fingerprintText() const {
  return fingerprint_ != nullptr ? fingerprint_->toPlainText() : QString();
}
QString DeviceInformationPanel::receiptText() const {
  return receipt_ != nullptr ? receipt_->text() : QString();
}

}  // namespace brimvale
