/*
 * Shows the agent's lock state, the calibration and the pairing in one scrolling window, and hands
 * the user's actions to AgentModel. The constructor builds the widgets once; after that they are
 * refilled, shown or hidden. Each snapshotChanged signal runs render, which reads the model's
 * current snapshot and passes it on to renderPairing, so most button handlers only call the model
 * and let the next snapshot update the page. An error kept in localError_ hides the snapshot's own
 * error. A one-second timer runs while a pairing code is waiting to be used. All widgets and the
 * timer must exist before the first render.
 */
#include "app/dashboard.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "agent/agent_store.h"
#include "app/agent_model.h"
#include "app/brand/brand_button_style.h"
#include "app/brand/brand_group_box.h"
#include "app/brand/brand_header.h"
#include "app/brand/brand_lock_glyph.h"
#include "app/brand/brand_style.h"
#include "app/pairing_code_view.h"
#include "app/product_links.h"
#include "app/texts.h"

namespace brimvale {

namespace {

// With 28 on each side the column needs 736 plus the scroll bar to reach its full width. In a
// wider window the text lines grow no longer.
constexpr int pageMaximumWidth = 680;
constexpr int pagePadding = 28;
constexpr int sectionSpacing = 22;
constexpr int groupSpacing = 10;
constexpr int groupPadding = 6;

// The parent owns the label. Callers pass an empty content for texts that render or showEvent fill
// in later.
QLabel* makeLabel(const QString& content, BrandTextStyle style, BrandColour colour, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  // Names and messages come from other devices and servers: never markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  setBrandTextStyle(label, style, colour);
  return label;
}

// A link's markup: both parts escaped, since the address may be one the user typed.
// In the brand text colour (Qt fixes a link's colour when the markup is read, so the
// dashboard sets it again when the palette changes).
void setLink(QLabel* label, const QString& title, const QUrl& url) {
  // The three values go into one arg() call, which replaces the markers in a single pass. With
  // chained calls, a percent sequence such as "%20" in the encoded address could itself be taken
  // for a marker.
  label->setText(QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                     .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                          BrandPalette::primary(QApplication::palette()).name(), title.toHtmlEscaped()));
  // Assistive tools get the bare title instead of the markup.
  label->setAccessibleName(title);
}

// With setOpenExternalLinks the label opens its address itself, so nothing needs to connect to
// linkActivated. The link may start empty, as the controller link does until updateControllerLink
// sets it.
QLabel* makeLink(const QString& title, const QUrl& url, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  label->setOpenExternalLinks(true);
  label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  setLink(label, title, url);
  setBrandTextStyle(label, BrandTextStyle::caption);
  return label;
}

// A brand group box holding a leading-aligned column.
QVBoxLayout* makeGroup(const QString& title, QVBoxLayout* page, QWidget* parent) {
  auto* group = new BrandGroupBox(title, parent);
  // The column sits on a widget of its own, so its padding and spacing apply apart from the group
  // box's layout. Callers add their rows to the returned column, which belongs to that widget.
  auto* inner = new QWidget(group);
  auto* column = new QVBoxLayout(inner);
  column->setSpacing(groupSpacing);
  column->setContentsMargins(groupPadding, groupPadding, groupPadding, groupPadding);
  group->contentLayout()->addWidget(inner);
  page->addWidget(group);
  return column;
}

// The fixed size matches the pixmap size in setIcon, so the text beside the icon does not shift
// when render swaps the picture.
QLabel* makeIcon(QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setTextFormat(Qt::PlainText);
  icon->setFixedSize(18, 18);
  return icon;
}

void setIcon(QLabel* label, QStyle::StandardPixmap pixmap) {
  label->setPixmap(label->style()->standardIcon(pixmap).pixmap(18, 18, QIcon::Normal));
}

std::int64_t wallClockNow() {
  return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

Dashboard::Dashboard(AgentModel& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
  // The caller may supply the clock. The fallback counts milliseconds since the epoch, and it must
  // be in place before render, which can hand the time to the pairing code.
  if (!options_.now) options_.now = wallClockNow;
  setObjectName(QStringLiteral("dashboard"));
  setWindowTitle(text("Brimvale"));
  setMinimumSize(540, 620);
  resize(defaultWidth, defaultHeight);
  useSurfaceBackground(this);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("dashboardScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Blocks on the page appear and vanish with the state. A permanent scroll bar keeps the page
  // width constant, so the wrapped texts do not reflow when the height crosses the window's.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The page is created without a parent and the scroll area takes ownership of it here.
  scroll_->setWidget(buildPage());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll_);

  // Created before the first render, because renderPairing starts or stops it on each pass.
  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &Dashboard::tick);
  connect(&model_, &AgentModel::snapshotChanged, this, &Dashboard::render);
  // The signal only announces later changes, so the first fill is done by hand.
  render();
}

Dashboard::~Dashboard() = default;

QWidget* Dashboard::buildPage() {
  auto* outer = new QWidget;
  outer->setObjectName(QStringLiteral("dashboardPage"));
  useSurfaceBackground(outer);
  auto* centring = new QHBoxLayout(outer);
  centring->setContentsMargins(pagePadding, pagePadding, pagePadding, pagePadding);
  auto* content = new QWidget(outer);
  content->setMaximumWidth(pageMaximumWidth);
  // The spacers have no stretch, so the column takes the whole width until it reaches its maximum.
  // Beyond that they share the rest, which centres it.
  centring->addStretch(0);
  centring->addWidget(content, 1);
  centring->addStretch(0);

  auto* page = new QVBoxLayout(content);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(sectionSpacing);

  page->addWidget(new BrandHeader(text("从手机查看并锁定这台电脑。"), content));

  auto* status = makeGroup(text("本机状态"), page, content);
  // Stays empty until showEvent reads the name.
  computerName_ = makeLabel({}, BrandTextStyle::caption, BrandColour::secondary, content);
  computerName_->setObjectName(QStringLiteral("computerName"));
  status->addWidget(computerName_);
  auto* stateRow = new QHBoxLayout;
  stateRow->setSpacing(8);
  stateGlyph_ = new BrandLockGlyph(false, content);
  stateGlyph_->setFixedSize(28, 28);
  stateTitle_ = makeLabel({}, BrandTextStyle::headline, BrandColour::primary, content);
  stateTitle_->setObjectName(QStringLiteral("stateTitle"));
  stateRow->addWidget(stateGlyph_);
  stateRow->addWidget(stateTitle_, 1);
  status->addLayout(stateRow);
  connection_ = makeLabel({}, BrandTextStyle::body, BrandColour::secondary, content);
  connection_->setObjectName(QStringLiteral("connection"));
  status->addWidget(connection_);
  runningHint_ = makeLabel({}, BrandTextStyle::caption, BrandColour::secondary, content);
  runningHint_->setObjectName(QStringLiteral("runningHint"));
  status->addWidget(runningHint_);
  launchAtLogin_ = new QCheckBox(text("登录时启动"), content);
  launchAtLogin_->setObjectName(QStringLiteral("launchAtLogin"));
  launchAtLogin_->setFont(brandFont(BrandTextStyle::body));
  connect(launchAtLogin_, &QCheckBox::toggled, this, &Dashboard::launchAtLoginToggled);
  status->addWidget(launchAtLogin_);
  quit_ = new BrandButton(text("退出 Brimvale"), BrandButton::plain, content);
  quit_->setObjectName(QStringLiteral("quit"));
  connect(quit_, &QPushButton::clicked, this, [this] {
    // As the tray's quit item: the store closes its relay connection first.
    model_.stop();
    emit quitRequested();
  });
  status->addWidget(quit_, 0, Qt::AlignLeading);

  auto* information = new BrandButton(text("设备与安全信息"), BrandButton::plain, content);
  information->setObjectName(QStringLiteral("deviceInformation"));
  information->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
  // Only passed on: whoever listens opens the window. If that is a dialog with the dashboard as
  // its parent, closeEvent closes it again.
  connect(information, &QPushButton::clicked, this, &Dashboard::deviceInformationRequested);
  page->addWidget(information, 0, Qt::AlignLeading);

  page->addWidget(buildCalibration());
  page->addWidget(buildPairing());

  // Icon and text share one widget so that render can hide both with one call and leave no gap in
  // the column.
  errorRow_ = new QWidget(content);
  auto* errorLayout = new QHBoxLayout(errorRow_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->setSpacing(8);
  auto* errorIcon = makeIcon(errorRow_);
  setIcon(errorIcon, QStyle::SP_MessageBoxWarning);
  errorLine_ = makeLabel({}, BrandTextStyle::body, BrandColour::primary, errorRow_);
  errorLine_->setObjectName(QStringLiteral("errorLine"));
  errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Must follow makeLabel, which has just given the label the primary brand colour.
  setWarningColour(errorLine_);
  errorLayout->addWidget(errorIcon, 0, Qt::AlignTop);
  errorLayout->addWidget(errorLine_, 1);
  page->addWidget(errorRow_);

  page->addWidget(
      makeLabel(text("远程操作需要这台电脑保持登录、运行 Brimvale 并连接网络。关机或休眠时无法远程锁屏。"),
                BrandTextStyle::caption, BrandColour::secondary, content));
  privacyLink_ = makeLink(text("隐私说明"), ProductLinks::privacy(), content);
  page->addWidget(privacyLink_, 0, Qt::AlignLeading);
  // Takes up spare height, so the groups stay together at the top of a tall window.
  page->addStretch(1);
  return outer;
}

// The holder has no parent until buildPage adds it to the page. The icon, the messages and the
// button's caption are left blank here because render chooses them from the snapshot.
QWidget* Dashboard::buildCalibration() {
  auto* holder = new QWidget;
  auto* wrapper = new QVBoxLayout(holder);
  wrapper->setContentsMargins(0, 0, 0, 0);
  auto* column = makeGroup(text("1 · 权限与本机校验"), wrapper, holder);
  auto* accessRow = new QHBoxLayout;
  accessRow->setSpacing(8);
  accessibilityIcon_ = makeIcon(holder);
  accessibilityLabel_ = makeLabel({}, BrandTextStyle::body, BrandColour::primary, holder);
  accessibilityLabel_->setObjectName(QStringLiteral("accessibilityLabel"));
  accessRow->addWidget(accessibilityIcon_, 0, Qt::AlignTop);
  accessRow->addWidget(accessibilityLabel_, 1);
  column->addLayout(accessRow);
  requestAccess_ = new BrandButton(text("允许备用锁屏方式模拟按键"), BrandButton::plain, holder);
  requestAccess_->setObjectName(QStringLiteral("requestAccess"));
  connect(requestAccess_, &QPushButton::clicked, this, [this] {
    // The model re-observes after asking, so the label follows on its own.
    model_.requestSyntheticKeyAccess([this](std::optional<QString> error) {
      // Success leaves localError_ alone, so granting access does not wipe the message of a failed
      // calibration.
      if (error) setLocalError(std::move(error));
    });
  });
  column->addWidget(requestAccess_, 0, Qt::AlignLeading);
  calibrationMessage_ = makeLabel({}, BrandTextStyle::body, BrandColour::primary, holder);
  calibrationMessage_->setObjectName(QStringLiteral("calibrationMessage"));
  column->addWidget(calibrationMessage_);
  calibrationButton_ = new BrandButton({}, BrandButton::plain, holder);
  calibrationButton_->setObjectName(QStringLiteral("calibrationButton"));
  // One button serves both steps. The first click starts the calibration, and once the snapshot
  // reports sawCalibrationLock the next click finishes it. The flag is read at the click, and
  // render picks the caption from the same flag, so caption and action stay in step.
  connect(calibrationButton_, &QPushButton::clicked, this, [this] {
    auto done = [this](std::optional<QString> error) { calibrationFinished(std::move(error)); };
    if (model_.snapshot()->lock.sawCalibrationLock) {
      model_.finishCalibration(done);
    } else {
      model_.beginCalibration(done);
    }
  });
  column->addWidget(calibrationButton_, 0, Qt::AlignLeading);
  column->addWidget(makeLabel(text("校验用于确认这台电脑的锁屏和状态检查正常。系统升级后需重新校验。"),
                              BrandTextStyle::caption, BrandColour::secondary, holder));
  return holder;
}

// Builds the widgets for every pairing stage at once: the paired phone, the code to scan and the
// enrolment form. renderPairing then shows those that fit the snapshot, so fields keep their
// contents while hidden.
QWidget* Dashboard::buildPairing() {
  auto* holder = new QWidget;
  auto* wrapper = new QVBoxLayout(holder);
  wrapper->setContentsMargins(0, 0, 0, 0);
  auto* column = makeGroup(text("2 · 配对手机或平板"), wrapper, holder);
  // The controller is the web page the relay serves; there is no app to install.
  controllerLink_ = makeLink({}, {}, holder);
  controllerLink_->setObjectName(QStringLiteral("controllerLink"));
  column->addWidget(controllerLink_, 0, Qt::AlignLeading);
  column->addWidget(makeLabel(text("在手机浏览器中打开上面的网页控制器地址，然后扫描下方配对码。"),
                              BrandTextStyle::caption, BrandColour::secondary, holder));

  // Registered and paired.
  pairedBlock_ = new QWidget(holder);
  pairedBlock_->setObjectName(QStringLiteral("pairedBlock"));
  auto* paired = new QVBoxLayout(pairedBlock_);
  paired->setContentsMargins(0, 0, 0, 0);
  paired->setSpacing(groupSpacing);
  auto* pairedRow = new QHBoxLayout;
  pairedRow->setSpacing(8);
  auto* phone = makeIcon(pairedBlock_);
  setIcon(phone, QStyle::SP_DriveNetIcon);
  pairedLabel_ = makeLabel({}, BrandTextStyle::headline, BrandColour::primary, pairedBlock_);
  pairedLabel_->setObjectName(QStringLiteral("pairedLabel"));
  pairedRow->addWidget(phone, 0, Qt::AlignVCenter);
  pairedRow->addWidget(pairedLabel_, 1);
  paired->addLayout(pairedRow);
  paired->addWidget(makeLabel(text("这台手机可以查看状态和发起锁屏。更换手机时，请先撤销配对。"),
                              BrandTextStyle::caption, BrandColour::secondary, pairedBlock_));
  column->addWidget(pairedBlock_);

  // Registered, waiting for the controller.
  pairingCode_ = new PairingCodeView(holder);
  pairingCode_->setObjectName(QStringLiteral("pairingCode"));
  column->addWidget(pairingCode_);

  // Kept outside the paired block and the code view because it is shown whenever the computer is
  // registered, whichever of the two is visible.
  revokeButton_ = new BrandButton(text("撤销访问并清除本机配对"), BrandButton::destructive, holder);
  revokeButton_->setObjectName(QStringLiteral("revokeButton"));
  connect(revokeButton_, &QPushButton::clicked, this, &Dashboard::confirmRevoke);
  column->addWidget(revokeButton_, 0, Qt::AlignLeading);

  // Not yet enrolled.
  enrollmentBlock_ = new QWidget(holder);
  enrollmentBlock_->setObjectName(QStringLiteral("enrollmentBlock"));
  auto* enrollment = new QVBoxLayout(enrollmentBlock_);
  enrollment->setContentsMargins(0, 0, 0, 0);
  enrollment->setSpacing(groupSpacing);
  enrollment->addWidget(makeLabel(text("生成一次性配对码，将这台电脑添加到你的手机。"), BrandTextStyle::body,
                                  BrandColour::primary, enrollmentBlock_));

  serverDisclosure_ = new QWidget(enrollmentBlock_);
  serverDisclosure_->setObjectName(QStringLiteral("serverDisclosure"));
  auto* disclosure = new QVBoxLayout(serverDisclosure_);
  disclosure->setContentsMargins(0, 0, 0, 0);
  disclosure->setSpacing(groupSpacing);
  serverToggle_ = new QToolButton(serverDisclosure_);
  serverToggle_->setObjectName(QStringLiteral("serverToggle"));
  serverToggle_->setText(text("使用其他服务器"));
  serverToggle_->setCheckable(true);
  serverToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  serverToggle_->setArrowType(Qt::RightArrow);
  serverToggle_->setAutoRaise(true);
  serverToggle_->setFont(brandFont(BrandTextStyle::body));
  disclosure->addWidget(serverToggle_, 0, Qt::AlignLeading);
  serverFields_ = new QWidget(serverDisclosure_);
  auto* fields = new QVBoxLayout(serverFields_);
  fields->setContentsMargins(20, 0, 0, 0);
  fields->setSpacing(groupSpacing);
  customServer_ = new QCheckBox(text("使用自定义服务器"), serverFields_);
  customServer_->setObjectName(QStringLiteral("customServer"));
  customServer_->setFont(brandFont(BrandTextStyle::body));
  relay_ = new QLineEdit(options_.defaultRelay, serverFields_);
  relay_->setObjectName(QStringLiteral("relayField"));
  relay_->setPlaceholderText(text("服务器地址（https://…）"));
  relay_->setAccessibleName(text("服务器地址（https://…）"));
  relay_->setFont(brandFont(BrandTextStyle::body));
  enrollmentToken_ = new QLineEdit(serverFields_);
  enrollmentToken_->setObjectName(QStringLiteral("tokenField"));
  enrollmentToken_->setEchoMode(QLineEdit::Password);
  enrollmentToken_->setPlaceholderText(text("注册密钥（仅用于本次注册）"));
  enrollmentToken_->setAccessibleName(text("注册密钥（仅用于本次注册）"));
  enrollmentToken_->setFont(brandFont(BrandTextStyle::body));
  fields->addWidget(customServer_);
  fields->addWidget(relay_);
  fields->addWidget(enrollmentToken_);
  // toggled does not fire for the initial state, so the fields are hidden by hand to match the
  // unchecked arrow button.
  serverFields_->hide();
  disclosure->addWidget(serverFields_);
  enrollment->addWidget(serverDisclosure_);
  // This only folds the fields away. A custom server that was ticked stays in force while they are
  // folded, because enroll looks at customServer_ and not at this button.
  connect(serverToggle_, &QToolButton::toggled, this, [this](bool open) {
    serverToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    serverFields_->setVisible(open);
  });
  // While serverFields_ is folded, setVisible merely marks the two inputs, and they appear when it
  // opens. The choice of server also decides whether inputs are missing and which controller
  // address is offered, so both are worked out again.
  connect(customServer_, &QCheckBox::toggled, this, [this](bool on) {
    relay_->setVisible(on);
    enrollmentToken_->setVisible(on);
    updatePrimaryButton();
    updateControllerLink();
  });
  relay_->hide();
  enrollmentToken_->hide();
  // Connected after the field received its initial text. updatePrimaryButton uses generate_, which
  // is created further down, so neither field may be changed between these connections and that
  // line.
  connect(relay_, &QLineEdit::textChanged, this, &Dashboard::updatePrimaryButton);
  connect(relay_, &QLineEdit::textChanged, this, &Dashboard::updateControllerLink);
  connect(enrollmentToken_, &QLineEdit::textChanged, this, &Dashboard::updatePrimaryButton);

  generate_ = new BrandButton(text("生成配对码"), BrandButton::prominent, enrollmentBlock_);
  generate_->setObjectName(QStringLiteral("generateButton"));
  connect(generate_, &QPushButton::clicked, this, &Dashboard::enroll);
  enrollment->addWidget(generate_, 0, Qt::AlignLeading);
  unfinishedNotice_ = makeLabel(text("上次注册未完成，将重试相同设备身份。配对码过期时请先清除。"),
                                BrandTextStyle::caption, BrandColour::primary, enrollmentBlock_);
  unfinishedNotice_->setObjectName(QStringLiteral("unfinishedNotice"));
  enrollment->addWidget(unfinishedNotice_);
  clearUnfinished_ = new BrandButton(text("清除未完成的注册"), BrandButton::destructive, enrollmentBlock_);
  clearUnfinished_->setObjectName(QStringLiteral("clearUnfinished"));
  // Clearing an unfinished registration takes the same route as revoking a finished one, including
  // the question.
  connect(clearUnfinished_, &QPushButton::clicked, this, &Dashboard::confirmRevoke);
  enrollment->addWidget(clearUnfinished_, 0, Qt::AlignLeading);
  column->addWidget(enrollmentBlock_);
  return holder;
}

// The tray can come or go while the window is open. Rendering again swaps the hint and shows or
// hides the quit button.
void Dashboard::setTrayAvailable(bool available) {
  options_.trayAvailable = available;
  render();
}

void Dashboard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, for example when a minimised window is
  // restored. Going on would reset the relay field and lose what the user was typing.
  if (event->spontaneous()) return;
  // Re-derived every time the window is shown, as if the page appeared anew. The
  // computer's name is read from host files, so only here and not on every snapshot.
  computerName_->setText(QString::fromStdString(model_.localDeviceInformation().name));
  {
    // Without the blocker, setChecked would emit toggled, and launchAtLoginToggled would write
    // back the setting that was just read.
    const QSignalBlocker blocker(launchAtLogin_);
    launchAtLogin_->setChecked(options_.launchAtLogin.enabled());
  }
  // Comes before render, which takes the controller link and the state of the generate button from
  // these fields.
  deriveServerChoice();
  render();
}

void Dashboard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A palette change can arrive before the page is built. privacyLink_ is created after the
  // controller link and the server fields, so this one check covers everything used below.
  if (event->type() == QEvent::PaletteChange && privacyLink_ != nullptr) {
    setLink(privacyLink_, text("隐私说明"), ProductLinks::privacy());
    updateControllerLink();
  }
}

void Dashboard::closeEvent(QCloseEvent* event) {
  // Windows opened from the dashboard (device information) go with it.
  for (QDialog* dialog : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
    // An open revoke question is a direct child dialog too, so it is closed as well.
    if (dialog->isVisible()) dialog->close();
  }
  QWidget::closeEvent(event);
}

void Dashboard::deriveServerChoice() {
  const PairingStatus& pairing = model_.pairing();
  relay_->setText(pairing.exists() ? QString::fromStdString(pairing.relay) : options_.defaultRelay);
  const bool custom = relay_->text() != options_.defaultRelay;
  customServer_->setChecked(custom);
  // Only ever unfolds: with the default relay the fields stay as the user left them.
  if (custom) serverToggle_->setChecked(true);
  // Until the agent's first snapshot arrives there are no credentials to read yet:
  // derived again then.
  serverChoiceDerived_ = model_.hasSnapshot();
}

// An existing pairing decides the address, then a ticked custom server, then the default. As this
// runs on each edit of the relay field, the link disappears while the text yields no controller
// address and returns when it does.
void Dashboard::updateControllerLink() {
  const PairingStatus& pairing = model_.pairing();
  const QString relay = pairing.exists()             ? QString::fromStdString(pairing.relay)
                        : customServer_->isChecked() ? relay_->text()
                                                     : options_.defaultRelay;
  const QUrl controller = ProductLinks::controller(relay);
  controllerLink_->setVisible(!controller.isEmpty());
  if (!controller.isEmpty()) {
    setLink(controllerLink_, format("网页控制器：%@", {controller.toDisplayString().toStdString()}),
            controller);
  }
}

// Refills the page from the current state instead of applying differences, so it may be called at
// any time and repeatedly.
void Dashboard::render() {
  // The window may have appeared before the agent's first snapshot.
  if (!serverChoiceDerived_ && model_.hasSnapshot() && isVisible()) deriveServerChoice();
  // Held in a local because `lock` refers into it. It is used without a null check, so the model
  // must return a snapshot even while hasSnapshot() is still false.
  const auto snapshot = model_.snapshot();
  const LockView& lock = snapshot->lock;

  // An unknown state gets the closed lock as well; only the title tells it apart from a locked
  // one.
  stateGlyph_->setUnlocked(lock.state == LockState::unlocked);
  switch (lock.state) {
    case LockState::locked:
      stateTitle_->setText(text("已观察到系统锁定"));
      break;
    case LockState::unlocked:
      stateTitle_->setText(text("当前未锁定"));
      break;
    case LockState::unknown:
      stateTitle_->setText(text("锁屏状态未知"));
      break;
  }
  connection_->setText(QString::fromStdString(snapshot->connection));
  runningHint_->setText(options_.trayAvailable
                            ? text("关闭窗口后仍在系统托盘运行。退出应用、休眠或断网后，远程状态会过期。")
                            : text("关闭窗口后仍在后台运行，再次启动 Brimvale "
                                   "即可回到此窗口。退出应用、休眠或断网后，远程状态会过期。"));
  // With a tray, its own quit item does this job.
  quit_->setVisible(!options_.trayAvailable);

  // There are three cases: access granted, access impossible in this session, and access not yet
  // given. Only the last can be changed by asking, so only then is the request button shown below.
  if (lock.accessibilityGranted) {
    accessibilityLabel_->setText(text("已允许模拟按键，备用锁屏方式可用"));
    setIcon(accessibilityIcon_, QStyle::SP_DialogApplyButton);
  } else if (!options_.syntheticKeysPossible) {
    accessibilityLabel_->setText(
        text("Wayland 会话不允许应用模拟按键，备用锁屏方式不可用。请使用本机锁屏校验。"));
    setIcon(accessibilityIcon_, QStyle::SP_MessageBoxInformation);
  } else {
    accessibilityLabel_->setText(text("未允许模拟按键，可先尝试本机锁屏校验"));
    setIcon(accessibilityIcon_, QStyle::SP_MessageBoxInformation);
  }
  requestAccess_->setVisible(!lock.accessibilityGranted && options_.syntheticKeysPossible);
  calibrationMessage_->setText(QString::fromStdString(lock.calibrationMessage));
  calibrationMessage_->setVisible(!lock.calibrationMessage.empty());
  // sawCalibrationLock is tested first because a computer that is already calibrated can be
  // calibrated again, and the step that finishes the run must then be offered.
  calibrationButton_->setText(lock.sawCalibrationLock ? text("我已通过系统认证解锁，完成校验")
                              : lock.calibrated       ? text("重新进行本机锁屏校验")
                                                      : text("锁屏一次，开始校验"));

  renderPairing(*snapshot);

  // A local error comes first. If switching the login start failed while the snapshot also carries
  // an error, only the first is seen, until another local error replaces it or a calibration step
  // succeeds. With neither, the row is hidden.
  const std::optional<QString> shown =
      localError_ ? localError_
                  : (snapshot->error ? std::optional<QString>(QString::fromStdString(*snapshot->error))
                                     : std::nullopt);
  errorRow_->setVisible(shown.has_value());
  errorLine_->setText(shown.value_or(QString()));
}

void Dashboard::renderPairing(const AgentSnapshot& snapshot) {
  const PairingStatus& pairing = snapshot.pairing;
  const bool registered = pairing.registered();
  const bool paired = pairing.stage == PairingStage::paired;
  const bool waiting = pairing.stage == PairingStage::waiting;

  pairedBlock_->setVisible(paired);
  if (paired) {
    pairedLabel_->setText(snapshot.controllerInformation
                              ? QString::fromStdString(snapshot.controllerInformation->name)
                              : text("已绑定一台控制设备"));
  }
  pairingCode_->setVisible(waiting);
  // showingCode_ still holds the value of the previous pass, so this happens once, when the
  // waiting begins. Otherwise each further snapshot would scroll the page and move the focus
  // again.
  if (waiting && !showingCode_) {
    // A new code lies below the form that made it: bring it into view, with the
    // copy button under the keyboard.
    QTimer::singleShot(0, this, [this] {
      // Runs from the event loop after this pass, so the check is repeated: by then another
      // snapshot may have removed the code or the window may be hidden.
      if (!pairingCode_->isVisible()) return;
      scroll_->ensureWidgetVisible(pairingCode_);
      if (pairingCode_->copyButton()->isVisible()) pairingCode_->copyButton()->setFocus(Qt::OtherFocusReason);
    });
  }
  showingCode_ = waiting;
  if (waiting) {
    // Presented at once, so the code does not have to wait for the first tick.
    pairingCode_->present(pairing.link, pairing.expiresAt, options_.now());
    // Starting a running timer would restart its interval, and snapshots arriving faster than once
    // a second would then keep tick from ever firing.
    if (!timer_->isActive()) timer_->start();
  } else {
    timer_->stop();
  }
  revokeButton_->setVisible(registered);
  // While the agent is busy the button stays visible but cannot start a second operation.
  revokeButton_->setEnabled(!snapshot.busy);

  enrollmentBlock_->setVisible(!registered);
  // An unfinished identity keeps its relay, so the server cannot change any more;
  // a custom one still needs a token for the retry.
  customServer_->setEnabled(!pairing.exists());
  relay_->setEnabled(!pairing.exists());
  // The pairing may have changed without any edit in the form, so no field signal would bring the
  // link up to date.
  updateControllerLink();
  generate_->setText(snapshot.busy ? text("正在生成配对码…") : text("生成配对码"));
  unfinishedNotice_->setVisible(pairing.stage == PairingStage::unfinished);
  clearUnfinished_->setVisible(pairing.stage == PairingStage::unfinished);
  updatePrimaryButton();
}

// The default server needs no input, so only a custom one can have something missing. With the box
// ticked, a relay entered and no token, the button is off; unticking the box turns it on, unless
// the agent is busy.
void Dashboard::updatePrimaryButton() {
  // No trimming: a field of only spaces counts as filled (the relay then refuses it
  // with its own message).
  const bool missing =
      customServer_->isChecked() && (enrollmentToken_->text().isEmpty() || relay_->text().isEmpty());
  generate_->setEnabled(!model_.snapshot()->busy && !missing);
}

// Passes the same link and expiry with a newer time, since no snapshot arrives merely because time
// has passed. The stage is checked again as the model may have moved on since the last render.
void Dashboard::tick() {
  const PairingStatus& pairing = model_.pairing();
  if (pairing.stage == PairingStage::waiting)
    pairingCode_->present(pairing.link, pairing.expiresAt, options_.now());
}

// With the default server the token is absent, not an empty string. With a custom one it has
// content, because updatePrimaryButton disables the button while a field is empty.
void Dashboard::enroll() {
  const bool custom = customServer_->isChecked();
  const QString relay = custom ? relay_->text() : options_.defaultRelay;
  std::optional<QString> token;
  if (custom) token = enrollmentToken_->text();
  model_.configure(relay, std::move(token));
  // The token serves this one attempt only.
  enrollmentToken_->clear();
}

// Both destructive buttons lead here. While a question is open, another click only brings it to
// the front, so a second one is not stacked on it.
void Dashboard::confirmRevoke() {
  if (confirmation_) {
    confirmation_->raise();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Warning, text("Brimvale"),
                              text("撤销后，原手机将不能再访问这台电脑。"), QMessageBox::NoButton, this);
  box->setObjectName(QStringLiteral("revokeConfirmation"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* revoke = box->addButton(text("撤销访问"), QMessageBox::DestructiveRole);
  revoke->setObjectName(QStringLiteral("confirmRevoke"));
  auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancelRevoke"));
  // Pressing Enter without reading therefore leaves the pairing in place.
  box->setDefaultButton(cancel);
  // Only the revoke button acts; cancelling or closing the box changes nothing.
  connect(box, &QMessageBox::buttonClicked, this, [this, revoke](QAbstractButton* button) {
    if (button == revoke) model_.revoke();
  });
  confirmation_ = box;
  // open() returns at once, and the answer arrives through buttonClicked.
  box->open();
}

// Runs for the user's clicks only, as showEvent blocks the signal. After a failure the box may
// differ from the real setting until the window is next shown and showEvent reads it again.
void Dashboard::launchAtLoginToggled(bool enabled) {
  // On failure the toggle keeps the user's value; the error says what went wrong.
  if (auto error = options_.launchAtLogin.setEnabled(enabled)) setLocalError(std::move(error));
}

// Without an error localError_ becomes empty, so an error carried by the snapshot shows again.
void Dashboard::calibrationFinished(std::optional<QString> error) {
  // Only a successful calibration action clears an earlier local error.
  localError_ = std::move(error);
  render();
}

// Callers come here only with an actual error. It renders at once because no snapshot need follow
// a local failure.
void Dashboard::setLocalError(std::optional<QString> error) {
  localError_ = std::move(error);
  render();
}

}  // namespace brimvale
