/*
 * Builds a fixed-size dialog: a header that stays put above a scrolled column with this computer's
 * panel and, while paired, the controller's panel and a note on comparing fingerprints. setState
 * stores each snapshot; a change of `paired` rebuilds the two paired panels, anything else only
 * refreshes their content. Time alone can change the live line too, so a ticker re-evaluates it
 * between showEvent and hideEvent. Both routes fill the controller's panel through refreshLive,
 * which reads state_, so state_ must be assigned first.
 */
#include "app/device_information_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/brand/brand_button_style.h"
#include "app/brand/brand_style.h"
#include "app/device_information_panel.h"
#include "core/l10n.h"
#include "core/protocol.h"

namespace brimvale {
namespace {

QString localized(const char* key) {
  return QString::fromStdString(L10n::text(key));
}

}  // namespace

// With a last contact at 100.0, an uptime of 114.9 is live and 115.0 is not. At 99.0 the
// difference is negative and would pass the last comparison, hence the separate order check.
bool controllerIsLive(bool relayConnected, std::optional<double> controllerSeenAt, double uptime) {
  return relayConnected && controllerSeenAt.has_value() && uptime >= *controllerSeenAt &&
         uptime - *controllerSeenAt < controllerLiveSeconds;
}

// An empty `uptime` falls back to the real clock, so uptime_ can be called whenever refreshLive
// runs.
DeviceInformationWindow::DeviceInformationWindow(QWidget* parent, std::function<double()> uptime)
    : QDialog(parent),
      uptime_(uptime ? std::move(uptime) : std::function<double()>(Time::uptime)),
      ticker_(new QTimer(this)) {
  setWindowTitle(localized("设备与安全信息"));
  setFixedSize(fixedWidth, fixedHeight);
  setObjectName(QStringLiteral("deviceInformationWindow"));
  useSurfaceBackground(this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(24, 24, 24, 24);
  auto* title = new QLabel(localized("设备与安全信息"), this);
  title->setTextFormat(Qt::PlainText);
  setBrandTextStyle(title, BrandTextStyle::headline);
  header->addWidget(title, 1);
  // Escape closes a dialog (reject); the button does the same for the pointer.
  done_ = new BrandButton(localized("完成"), BrandButton::plain, this);
  // Push buttons in a QDialog are auto-default, so Enter could otherwise press this one.
  done_->setAutoDefault(false);
  connect(done_, &QPushButton::clicked, this, &QDialog::reject);
  header->addWidget(done_);
  outer->addLayout(header);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1; border: none;")
                             .arg(BrandPalette::border(palette()).name(QColor::HexArgb)));
  outer->addWidget(divider);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A bar that is always there keeps the column's width constant, so texts don't rewrap when the
  // paired panels lengthen the page.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget(scroll);
  useSurfaceBackground(content);
  stack_ = new QVBoxLayout(content);
  stack_->setContentsMargins(24, 24, 24, 24);
  stack_->setSpacing(24);
  thisComputer_ =
      new DeviceInformationPanel({localized("这台电脑"), state_.thisComputer, {}, {}, {}, {}}, content);
  stack_->addWidget(thisComputer_);
  stack_->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  ticker_->setInterval(1000);
  connect(ticker_, &QTimer::timeout, this, &DeviceInformationWindow::refreshLive);
}

void DeviceInformationWindow::setState(const DeviceSecurityState& state) {
  // Compared before the assignment below; afterwards the two would always be equal.
  const bool pairingChanged = state.paired != state_.paired;
  state_ = state;
  thisComputer_->setContent(
      {localized("这台电脑"), state_.thisComputer, {}, state_.thisComputerFingerprint, {}, {}});
  if (pairingChanged) {
    rebuildPairedPanels();
  } else {
    refreshLive();
  }
}

// Deleting a widget also takes it out of its layout, so stack_ is back to this computer's panel
// and the stretch. The pointers are cleared because refreshLive and the accessors take null to
// mean unpaired.
void DeviceInformationWindow::rebuildPairedPanels() {
  delete controller_;
  delete security_;
  controller_ = nullptr;
  security_ = nullptr;
  if (!state_.paired) return;
  QWidget* content = thisComputer_->parentWidget();
  // Starts empty; refreshLive at the end fills it.
  controller_ = new DeviceInformationPanel({}, content);
  auto* security = new BrandPanel(localized("配对安全"), content);
  auto* note = new QLabel(
      localized("在两端核对同一台设备的密钥指纹。名称与型号由设备提供，不能单独证明身份。"), security);
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  setBrandTextStyle(note, BrandTextStyle::caption, BrandColour::secondary);
  security->contentLayout()->addWidget(note);
  security_ = security;
  // After this computer's panel, before the stretch.
  stack_->insertWidget(1, controller_);
  stack_->insertWidget(2, security_);
  refreshLive();
}

void DeviceInformationWindow::refreshLive() {
  if (controller_ == nullptr) return;
  // setContent ignores equal content, so a tick rebuilds the panel only when the live value flips,
  // not every second.
  controller_->setContent({localized("已配对的手机或平板"),
                           state_.controllerInformation,
                           {},
                           state_.controllerFingerprint,
                           state_.controllerInformationReceivedAt,
                           controllerIsLive(state_.relayConnected, state_.controllerSeenAt, uptime_())});
}

void DeviceInformationWindow::showEvent(QShowEvent* event) {
  // The ticker stood still while hidden, so without this the live line could be stale until the
  // first tick.
  refreshLive();
  ticker_->start();
  QDialog::showEvent(event);
}

void DeviceInformationWindow::hideEvent(QHideEvent* event) {
  ticker_->stop();
  QDialog::hideEvent(event);
}

}  // namespace brimvale
