/*
 * Shows a pairing link as a QR code with a copy button and a countdown, or a single expiry text in
 * their place. The constructor builds all the widgets once, and each present() call then chooses
 * which are visible from the offered link and the two times passed in. The view has no timer, so
 * the countdown moves only when present() is called again. The stored link is what the copy button
 * puts on the clipboard.
 */
#include "app/pairing_code_view.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QVBoxLayout>
#include <algorithm>

#include "app/brand/brand_button_style.h"
#include "app/brand/brand_style.h"
#include "app/qr_code.h"
#include "app/texts.h"

namespace brimvale {

PairingCodeView::PairingCodeView(QWidget* parent)
    : QWidget(parent),
      code_(new QrCodeWidget(this)),
      copy_(new BrandButton(text("复制配对链接"), BrandButton::plain, this)),
      countdown_(new QLabel(this)),
      expired_(new QLabel(text("配对码已过期。请撤销此注册，再生成新的配对码。"), this)) {
  code_->setObjectName(QStringLiteral("qrCode"));
  code_->setAccessibleName(text("Brimvale 一次性配对二维码"));
  copy_->setObjectName(QStringLiteral("copyLink"));
  countdown_->setObjectName(QStringLiteral("countdown"));
  expired_->setObjectName(QStringLiteral("expired"));
  setBrandTextStyle(countdown_, BrandTextStyle::caption);
  setBrandTextStyle(expired_, BrandTextStyle::body);
  setWarningColour(expired_);
  countdown_->setTextFormat(Qt::PlainText);
  expired_->setTextFormat(Qt::PlainText);
  countdown_->setWordWrap(true);
  expired_->setWordWrap(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(code_, 0, Qt::AlignLeading);
  layout->addWidget(copy_, 0, Qt::AlignLeading);
  layout->addWidget(countdown_);
  layout->addWidget(expired_);

  connect(copy_, &QPushButton::clicked, this, [this] {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    auto* content = new QMimeData;
    content->setText(link_);
    // The link pairs this computer: clipboard managers that honour the hint keep it
    // out of their history.
    content->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    // The clipboard takes ownership of the mime data, so it is not deleted here.
    clipboard->setMimeData(content);
  });
}

QWidget* PairingCodeView::copyButton() const {
  return copy_;
}

// Times are in milliseconds: with 1999 left this gives 1, and with 999 left it gives 0 although
// present() does not yet treat the code as expired.
std::int64_t PairingCodeView::remainingSeconds(std::int64_t expiresAt, std::int64_t now) {
  return std::max<std::int64_t>(0, (expiresAt - now) / 1000);
}

void PairingCodeView::present(const std::string& offered, std::int64_t expiresAt, std::int64_t now) {
  if (now >= expiresAt) {
    // Once expired the link must not be offered any more, not even on the clipboard
    // button's next press.
    link_.clear();
    code_->setImage({});
    code_->hide();
    copy_->hide();
    countdown_->hide();
    expired_->show();
    return;
  }
  expired_->hide();
  const QString link = QString::fromStdString(offered);
  std::optional<QImage> image;
  // A repeated call with the same link reuses the image on show instead of encoding it again. An
  // empty link leaves the image absent and takes the hiding branch below.
  if (!link.isEmpty()) image = link == link_ && !code_->image().isNull() ? code_->image() : qrCodeImage(link);
  if (image) {
    // Stored only together with its image, so the copy button hands out the link that the visible
    // code encodes.
    link_ = link;
    code_->setImage(*image);
    code_->show();
    copy_->show();
  } else {
    link_.clear();
    code_->setImage({});
    code_->hide();
    copy_->hide();
  }
  countdown_->setText(format("配对码剩余 %lld 秒。不要截图分享。", {remainingSeconds(expiresAt, now)}));
  countdown_->show();
}

}  // namespace brimvale
