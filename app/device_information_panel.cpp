#include "app/device_information_panel.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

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

QLabel* captionLabel(const QString& text, BrandColour colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  setBrandTextStyle(label, BrandTextStyle::caption, colour);
  return label;
}

QLabel* selectable(QLabel* label) {
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace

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
  status_ = hint_ = fingerprint_ = receipt_ = nullptr;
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
    for (const auto& [label, value] : rows) {
      grid->addWidget(captionLabel(label, BrandColour::primary, body_), row, 0, Qt::AlignTop);
      grid->addWidget(selectable(captionLabel(value, BrandColour::primary, body_)), row, 1, Qt::AlignTop);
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
    fingerprint_ =
        selectable(captionLabel(QString::fromStdString(*content_.fingerprint), BrandColour::primary, body_));
    // Fixed-width digits line the groups up for comparison; one step below the caption.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(
        BrandTypography::pointSize(BrandTextStyle::caption, BrandTypography::desktopBasePointSize()) * 12.0 /
        14.0);
    fingerprint_->setFont(mono);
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
  return fingerprint_ != nullptr ? fingerprint_->text() : QString();
}
QString DeviceInformationPanel::receiptText() const {
  return receipt_ != nullptr ? receipt_->text() : QString();
}

}  // namespace brimvale
