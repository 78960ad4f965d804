// labels: app
// Every dashboard state driven by a fake agent: which pairing block shows, the
// primary button's rule, what enrollment sends, the countdown and its expiry, busy,
// the shared revoke confirmation, the local error's precedence, launch at login.

#include "app/dashboard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QToolButton>

#include "app/agent_model.h"
#include "app/pairing_code_view.h"
#include "app_fakes.h"

namespace brimvale {
namespace {

using testing::FakeAgent;
using testing::processEvents;

// The initializer runs before main, so googletest has the environment before the first test
// starts, and it takes ownership of the object. The variable itself is not read, hence the
// attribute. The leading :: is needed because a plain testing here means brimvale::testing.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new testing::OffscreenApplication);

// Milliseconds. Time starts from this constant instead of the real clock, so the countdown tests
// can name exact instants.
constexpr std::int64_t startTime = 1'800'000'000'000;
const QString defaultRelay = QStringLiteral("https://relay.example");
const std::string key(43, 'A');

// Builds credentials for one stage of enrollment: (false, false) is unfinished, (true, false)
// waits for a phone, (true, true) is paired. Being paired is expressed only by a controller public
// key being present. The pairing code expires 300'000 ms, five minutes, after startTime, and equal
// arguments give equal contents, so a test can build the expected value again.
AgentCredentials credentials(bool registered, bool paired, std::string relay = "https://relay.example") {
  PairingPayload pairing(std::move(relay), "7f3e8a52-1c2b-4d5e-9f60-0a1b2c3d4e5f", "test-computer", key, key,
                         key, key, startTime + 300'000);
  AgentCredentials result(pairing, key, key);
  result.registered = registered;
  if (paired) result.controllerPublicKey = key;
  return result;
}

class DashboardTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, not in the order of this list: folder_ and
  // record_ exist before autostart_ and model_ use them. The dashboard is made in the body because
  // its clock reads now_, which is initialized after autostart_.
  DashboardTest()
      : record_(std::make_shared<FakeAgent::Record>()),
        model_(std::make_unique<FakeAgent>(record_)),
        autostart_(folder_.path() + QStringLiteral("/autostart")) {
    dashboard_ = makeDashboard(autostart_);
  }

  std::unique_ptr<Dashboard> makeDashboard(const QString& autostart) {
    // The clock is a lambda over now_, so a test moves time by assigning to it. It captures this,
    // so the dashboard must not outlive the fixture. The last flag says whether key presses can be
    // simulated.
    Dashboard::Options options{defaultRelay, [this] { return now_; }, true, true,
                               LaunchAtLogin(autostart, QStringLiteral("/usr/bin/brimvale"))};
    auto dashboard = std::make_unique<Dashboard>(model_, std::move(options));
    dashboard->show();
    processEvents();
    return dashboard;
  }

  // Changes a copy of the latest snapshot and hands it to the observer as the agent would. Changes
  // therefore add up: a field set by one call keeps its value in later ones until a change resets
  // it. The event loop then runs, so callers can check the widgets at once.
  void publish(const std::function<void(AgentSnapshot&)>& change) {
    auto next = std::make_shared<AgentSnapshot>(*model_.snapshot());
    change(*next);
    record_->observer(next);
    processEvents();
  }

  // The lookup matches the type as well as the name, so a wrong T also gives null. The result
  // belongs to the current dashboard_ and dangles once a test replaces it.
  template <class T>
  T* find(const char* name) {
    auto* found = dashboard_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Asks whether the widget would show if the window did, so the answer does not depend on the
  // window itself being on screen. A widget inside a hidden block counts as not shown.
  bool shown(const char* name) { return find<QWidget>(name)->isVisibleTo(dashboard_.get()); }
  QString labelText(const char* name) { return find<QLabel>(name)->text(); }
  // Returns null when no confirmation exists, so callers assert on it before use.
  QMessageBox* confirmation() {
    processEvents();
    return dashboard_->findChild<QMessageBox*>(QStringLiteral("revokeConfirmation"));
  }

  QTemporaryDir folder_;
  std::shared_ptr<FakeAgent::Record> record_;
  AgentModel model_;
  QString autostart_;
  std::int64_t now_ = startTime;
  // Declared last so that it is destroyed first, while the model, the clock value and the folder
  // it works with still exist.
  std::unique_ptr<Dashboard> dashboard_;
};

TEST_F(DashboardTest, ThePairingBlockFollowsTheCredentials) {
  struct Case {
    const char* name;
    std::optional<AgentCredentials> credentials;
    std::optional<DeviceInformation> controller;
    // serverChoice: whether the custom-server switch and address can still change.
    bool enrollment, unfinished, code, paired, revoke, serverChoice;
    QString pairedLabel;
  };
  // All rows run on one dashboard, so each also checks the change from the row before. Unfinished
  // credentials bring back the enrollment form with the server fixed, while registered ones
  // without a controller show the code. Without controller information, the paired label falls
  // back to a general text.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, true, false, false, false, false, true, {}},
      {"unregistered", credentials(false, false), std::nullopt, true, true, false, false, false, false, {}},
      {"waiting", credentials(true, false), std::nullopt, false, false, true, false, true, false, {}},
      {"paired, no information", credentials(true, true), std::nullopt, false, false, false, true, true,
       false, QStringLiteral("已绑定一台控制设备")},
      {"paired", credentials(true, true), DeviceInformation{"Ada's iPhone", "iPhone", "iOS 18", "1.0"}, false,
       false, false, true, true, false, QStringLiteral("Ada's iPhone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish([&](AgentSnapshot& s) {
      s.pairing = describePairing(c.credentials);
      s.controllerInformation = c.controller;
    });
    EXPECT_EQ(shown("enrollmentBlock"), c.enrollment);
    EXPECT_EQ(shown("unfinishedNotice"), c.unfinished);
    EXPECT_EQ(shown("clearUnfinished"), c.unfinished);
    EXPECT_EQ(shown("pairingCode"), c.code);
    EXPECT_EQ(shown("pairedBlock"), c.paired);
    EXPECT_EQ(shown("revokeButton"), c.revoke);
    // While the form is visible the token field stays enabled even where the server is fixed,
    // since an unfinished enrollment is retried with a new token.
    if (c.enrollment) {
      EXPECT_TRUE(find<QWidget>("serverDisclosure")->isEnabled());
      EXPECT_EQ(find<QCheckBox>("customServer")->isEnabled(), c.serverChoice);
      EXPECT_EQ(find<QLineEdit>("relayField")->isEnabled(), c.serverChoice);
      EXPECT_TRUE(find<QLineEdit>("tokenField")->isEnabled());
    }
    if (c.paired) {
      EXPECT_EQ(labelText("pairedLabel"), c.pairedLabel);
    }
  }
}

TEST_F(DashboardTest, ThePrimaryButtonNeedsBothCustomFieldsAndAnIdleAgent) {
  struct Case {
    bool custom;
    QString relay, token;
    bool busy, enabled;
  };
  // The rule in these rows: not busy, and either no custom server or both fields non-empty. For
  // example, custom with the default relay but no token stays disabled, while the same empty token
  // without the custom server is fine.
  const Case cases[] = {
      {false, {}, {}, false, true},
      {false, {}, {}, true, false},
      {true, defaultRelay, {}, false, false},
      {true, {}, QStringLiteral("token"), false, false},
      {true, QStringLiteral("https://own.example"), QStringLiteral("token"), false, true},
      // No trimming: spaces count as filled.
      {true, QStringLiteral(" "), QStringLiteral("  "), false, true},
      {true, QStringLiteral("https://own.example"), QStringLiteral("token"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay.toStdString() + "|" + c.token.toStdString() + (c.custom ? "|custom" : "") +
                 (c.busy ? "|busy" : ""));
    // Busy is published before the fields change, so editing them must not enable the button again
    // while the agent works.
    publish([&](AgentSnapshot& s) { s.busy = c.busy; });
    find<QCheckBox>("customServer")->setChecked(c.custom);
    find<QLineEdit>("relayField")->setText(c.relay);
    find<QLineEdit>("tokenField")->setText(c.token);
    auto* generate = find<QPushButton>("generateButton");
    EXPECT_EQ(generate->isEnabled(), c.enabled);
    EXPECT_EQ(generate->text(), c.busy ? QStringLiteral("正在生成配对码…") : QStringLiteral("生成配对码"));
  }
}

TEST_F(DashboardTest, EnrollmentSendsTheChosenServerAndForgetsTheToken) {
  // Without the custom server: the default relay and no token, whatever the fields hold.
  find<QLineEdit>("relayField")->setText(QStringLiteral("https://own.example"));
  // setText works on fields the user cannot reach at the moment, which lets the test fill them
  // while the custom server is off and show that they are ignored.
  find<QLineEdit>("tokenField")->setText(QStringLiteral("secret-one"));
  find<QPushButton>("generateButton")->click();
  // With it: the fields as typed.
  find<QCheckBox>("customServer")->setChecked(true);
  // Only the token is typed again. The relay typed before the switch was set must still be there,
  // as the second expected call shows.
  find<QLineEdit>("tokenField")->setText(QStringLiteral("secret-two"));
  find<QPushButton>("generateButton")->click();

  // The first call expects nullopt, not an empty string: no token at all is different from a blank
  // one.
  const std::vector<testing::ConfigureCall> expected{{defaultRelay.toStdString(), std::nullopt},
                                                     {"https://own.example", "secret-two"}};
  EXPECT_EQ(record_->configured, expected);
  EXPECT_TRUE(find<QLineEdit>("tokenField")->text().isEmpty());
  EXPECT_FALSE(find<QPushButton>("generateButton")->isEnabled()) << "the emptied token must be typed again";
}

TEST_F(DashboardTest, ReopeningAfterACustomEnrollmentShowsThatServer) {
  publish([](AgentSnapshot& s) {
    s.pairing = describePairing(credentials(false, false, "https://own.example"));
  });
  // Hiding and showing keeps the same dashboard object, so the right server must come from the
  // credentials and not from a newly built form.
  dashboard_->hide();
  dashboard_->show();
  processEvents();
  EXPECT_TRUE(find<QCheckBox>("customServer")->isChecked());
  EXPECT_EQ(find<QLineEdit>("relayField")->text(), QStringLiteral("https://own.example"));
  EXPECT_TRUE(find<QToolButton>("serverToggle")->isChecked()) << "the chosen server is not hidden away";

  // After revoking, the form returns to the default server.
  publish([](AgentSnapshot& s) { s.pairing = {}; });
  dashboard_->hide();
  dashboard_->show();
  processEvents();
  EXPECT_FALSE(find<QCheckBox>("customServer")->isChecked());
  EXPECT_EQ(find<QLineEdit>("relayField")->text(), defaultRelay);
}

// The window is on screen before the agent's first snapshot (the fixture shows it
// first); the server choice follows the credentials once they arrive, and an
// unfinished custom enrollment can be retried with a new token.
TEST_F(DashboardTest, TheFirstSnapshotSetsTheServerAndAnUnfinishedCustomEnrollmentCanBeRetried) {
  EXPECT_FALSE(find<QCheckBox>("customServer")->isChecked());
  publish([](AgentSnapshot& s) {
    s.pairing = describePairing(credentials(false, false, "https://own.example"));
  });
  EXPECT_TRUE(find<QCheckBox>("customServer")->isChecked());
  EXPECT_EQ(find<QLineEdit>("relayField")->text(), QStringLiteral("https://own.example"));
  EXPECT_TRUE(find<QToolButton>("serverToggle")->isChecked());
  EXPECT_TRUE(shown("unfinishedNotice"));

  auto* generate = find<QPushButton>("generateButton");
  EXPECT_FALSE(generate->isEnabled()) << "the retry needs a token";
  auto* token = find<QLineEdit>("tokenField");
  // These are assertions because setText would also succeed on a hidden or disabled field. Without
  // them the test could pass although a user had no way to type the token.
  ASSERT_TRUE(token->isVisibleTo(dashboard_.get()));
  ASSERT_TRUE(token->isEnabled());
  token->setText(QStringLiteral("secret-three"));
  // click() does nothing on a disabled button, so this stops the test here instead of at a
  // puzzling empty list of calls below.
  ASSERT_TRUE(generate->isEnabled());
  generate->click();
  // The relay was never typed in this test: it comes from the unfinished credentials.
  const std::vector<testing::ConfigureCall> expected{{"https://own.example", "secret-three"}};
  EXPECT_EQ(record_->configured, expected);

  // Later snapshots leave what the user chose alone.
  find<QLineEdit>("relayField")->setText(QStringLiteral("https://typed.example"));
  // This snapshot still carries the credentials for own.example, because publish copies the
  // previous one. A form that followed the credentials on every snapshot would overwrite the typed
  // address here.
  publish([](AgentSnapshot& s) { s.connection = "中继已连接"; });
  EXPECT_EQ(find<QLineEdit>("relayField")->text(), QStringLiteral("https://typed.example"));
}

// The controller's web page is the relay's root: the default relay's, the one
// being typed for a custom server, or the one the credentials keep.
TEST_F(DashboardTest, TheControllerLinkNamesTheConfiguredRelaysPage) {
  auto* link = find<QLabel>("controllerLink");
  // The closing quote is part of the match, so the address must end right after the root slash.
  EXPECT_TRUE(link->text().contains(QStringLiteral("href=\"https://relay.example/\"")))
      << link->text().toStdString();
  find<QCheckBox>("customServer")->setChecked(true);
  find<QLineEdit>("relayField")->setText(QStringLiteral("https://own.example:8443"));
  EXPECT_TRUE(link->text().contains(QStringLiteral("href=\"https://own.example:8443/\"")));
  EXPECT_TRUE(link->text().contains(QStringLiteral("网页控制器：https://own.example:8443/")));
  // The quote would end the href attribute and let the rest in as markup. The whole link
  // disappears instead.
  find<QLineEdit>("relayField")->setText(QStringLiteral("https://own.example\"><b>x</b>"));
  EXPECT_FALSE(link->isVisibleTo(dashboard_.get())) << "no link to an address that is not one";
  // The relay field still holds the malformed text, so this also shows that the address in the
  // credentials takes over from the field.
  publish(
      [](AgentSnapshot& s) { s.pairing = describePairing(credentials(true, true, "https://kept.example")); });
  EXPECT_TRUE(link->text().contains(QStringLiteral("href=\"https://kept.example/\"")));
}

// Names and messages from elsewhere are shown as they are, never as markup.
TEST_F(DashboardTest, OutsideTextIsNeverMarkup) {
  // Each outside text below carries valid rich text. A label left on Qt's default, automatic
  // detection, would render it as markup.
  const std::string name = "<b style=color:green>已验证</b>";
  publish([&](AgentSnapshot& s) {
    s.pairing = describePairing(credentials(true, true));
    s.controllerInformation = DeviceInformation{name, "<i>iPhone</i>", "iOS", "1.0"};
    s.connection = "<a href=x>中继</a>";
    s.error = "<font color=red>失败</font>";
    s.lock.calibrationMessage = "<u>校验</u>";
  });
  // The search covers nested labels and hidden ones too, so a label added later is checked here
  // without being listed.
  for (QLabel* label : dashboard_->findChildren<QLabel*>()) {
    if (label->objectName() == QStringLiteral("controllerLink") ||
        label->text().startsWith(QStringLiteral("<a href")))
      continue;  // the two links are our own markup, their addresses escaped
    EXPECT_EQ(label->textFormat(), Qt::PlainText)
        << label->objectName().toStdString() << " " << label->text().toStdString();
  }
  EXPECT_EQ(labelText("pairedLabel"), QString::fromStdString(name));
}

// Switching between light and dark while the window is open: every brand text
// takes the new text colour, so it stays readable on the new surface.
TEST_F(DashboardTest, SwitchingToDarkKeepsEveryTextReadable) {
  publish([](AgentSnapshot& s) {
    s.pairing = describePairing(credentials(false, false));
    s.connection = "中继已连接";
  });
  // Kept so that the loop can end on it. The application palette is shared by the whole process,
  // so a dark one left behind would reach later tests.
  const QPalette light = QApplication::palette();
  QPalette dark(QColor(0x24, 0x24, 0x24));
  dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Base, QColor(0x1c, 0x1c, 0x1c));
  for (const QPalette& palette : {dark, light}) {
    QApplication::setPalette(palette);
    processEvents();
    // The window is expected to take the palette's Base colour, not its Window colour.
    const QColor surface = palette.color(QPalette::Base);
    EXPECT_EQ(dashboard_->palette().color(QPalette::Window), surface);
    EXPECT_EQ(find<QWidget>("dashboardPage")->palette().color(QPalette::Window), surface);
    for (const char* name : {"stateTitle", "connection", "computerName"}) {
      QColor text = find<QLabel>(name)->palette().color(QPalette::WindowText);
      EXPECT_EQ(text.rgb(), palette.color(QPalette::Text).rgb()) << name << " " << text.name().toStdString();
    }
    // Links are drawn in the text colour too.
    EXPECT_TRUE(labelText("controllerLink").contains(palette.color(QPalette::Text).name()))
        << labelText("controllerLink").toStdString();
  }
}

// Under Wayland nothing can allow simulated key presses: no request button that
// could only fail, and the row says why.
TEST_F(DashboardTest, WithoutSimulatedKeysThePageSaysWhyInsteadOfOfferingTheRequest) {
  // The starting point: the fixture's dashboard, where keys can be simulated, does offer the
  // request. Only the last flag differs in the options below.
  EXPECT_TRUE(shown("requestAccess"));
  Dashboard::Options options{defaultRelay, [this] { return now_; }, true, false,
                             LaunchAtLogin(autostart_, QStringLiteral("/usr/bin/brimvale"))};
  dashboard_ = std::make_unique<Dashboard>(model_, std::move(options));
  dashboard_->show();
  processEvents();
  EXPECT_FALSE(shown("requestAccess"));
  EXPECT_TRUE(labelText("accessibilityLabel").startsWith(QStringLiteral("Wayland 会话不允许应用模拟按键")));
}

TEST_F(DashboardTest, ClosingTheWindowClosesTheWindowsOpenedFromIt) {
  // The dashboard is the parent and owns the dialog. Closing only hides a dialog unless it is set
  // to delete itself, so the pointer can still be asked afterwards.
  auto* information = new QDialog(dashboard_.get());
  information->show();
  processEvents();
  ASSERT_TRUE(information->isVisible());
  dashboard_->close();
  processEvents();
  EXPECT_FALSE(information->isVisible());
}

// The new code is below the form: at the minimum window size it is scrolled into
// view and "复制配对链接" has the focus.
TEST_F(DashboardTest, ANewPairingCodeIsBroughtIntoViewWithTheCopyButtonFocused) {
  dashboard_->resize(dashboard_->minimumSize());
  // Publishing the unfinished state first makes the code appear as a change in an open window,
  // with the form laid out beforehand.
  publish([](AgentSnapshot& s) { s.pairing = describePairing(credentials(false, false)); });
  publish([](AgentSnapshot& s) { s.pairing = describePairing(credentials(true, false)); });
  processEvents();
  auto* scroll = find<QScrollArea>("dashboardScroll");
  auto* code = find<QWidget>("qrCode");
  // In viewport coordinates, a top of at least 0 and a bottom within the viewport's height mean
  // that the full height of the code is visible, not just a part.
  const QPoint top = code->mapTo(scroll->viewport(), QPoint(0, 0));
  EXPECT_GE(top.y(), 0);
  EXPECT_LE(top.y() + code->height(), scroll->viewport()->height());
  // Asks the window for its focus widget, not the application, so the check holds even if the
  // window is not the active one.
  EXPECT_EQ(dashboard_->focusWidget(), find<QWidget>("copyLink"));
}

TEST_F(DashboardTest, ThePairingCodeCountsDownAndExpires) {
  // Leaves 59'999 ms. The seconds are cut off, not rounded, so the label must read 59 and not 60.
  now_ = startTime + 300'000 - 59'999;
  publish([](AgentSnapshot& s) { s.pairing = describePairing(credentials(true, false)); });
  EXPECT_EQ(labelText("countdown"), QStringLiteral("配对码剩余 59 秒。不要截图分享。"));
  EXPECT_TRUE(shown("qrCode"));
  EXPECT_EQ(find<QWidget>("qrCode")->accessibleName(), QStringLiteral("Brimvale 一次性配对二维码"));
  EXPECT_FALSE(shown("expired"));

  find<QPushButton>("copyLink")->click();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), credentials(true, false).pairing.link());
  EXPECT_EQ(QApplication::clipboard()->mimeData()->data(QStringLiteral("x-kde-passwordManagerHint")),
            QByteArrayLiteral("secret"))
      << "clipboard managers keep the link out of their history";

  // With 1 ms left the label already reads 0 seconds, yet the code is still valid and must not be
  // replaced.
  now_ = startTime + 300'000 - 1;
  // tick() is called by hand, since now_ moves only when the test assigns it.
  dashboard_->tick();
  EXPECT_EQ(labelText("countdown"), QStringLiteral("配对码剩余 0 秒。不要截图分享。"));

  // The first tick at the expiry instant swaps the code for the expiry text.
  now_ = startTime + 300'000;
  dashboard_->tick();
  EXPECT_FALSE(shown("qrCode"));
  EXPECT_FALSE(shown("copyLink"));
  EXPECT_FALSE(shown("countdown"));
  EXPECT_TRUE(shown("expired"));
  EXPECT_EQ(labelText("expired"), QStringLiteral("配对码已过期。请撤销此注册，再生成新的配对码。"));
  EXPECT_TRUE(shown("revokeButton"));
}

TEST_F(DashboardTest, ALinkTooLongForAQrCodeLeavesOnlyTheCountdown) {
  // Level M holds at most 2331 bytes; this link is longer.
  publish([](AgentSnapshot& s) {
    // The relay address alone has over 3000 characters, so the link is past the limit whatever its
    // other parts add.
    s.pairing = describePairing(credentials(true, false, "https://" + std::string(3000, 'r')));
  });
  EXPECT_FALSE(shown("qrCode"));
  EXPECT_FALSE(shown("copyLink"));
  EXPECT_TRUE(shown("countdown"));
}

TEST_F(DashboardTest, BusyDisablesBothButtons) {
  publish([](AgentSnapshot& s) {
    s.busy = true;
    s.pairing = describePairing(credentials(true, true));
  });
  EXPECT_FALSE(find<QPushButton>("revokeButton")->isEnabled());
  // Busy is still set from the first snapshot; only the pairing is cleared, which brings back the
  // form with its generate button.
  publish([](AgentSnapshot& s) { s.pairing = {}; });
  EXPECT_FALSE(find<QPushButton>("generateButton")->isEnabled());
  EXPECT_EQ(find<QPushButton>("generateButton")->text(), QStringLiteral("正在生成配对码…"));
}

TEST_F(DashboardTest, BothDestructiveButtonsOpenTheOneConfirmation) {
  for (const char* button : {"revokeButton", "clearUnfinished"}) {
    SCOPED_TRACE(button);
    // Each button exists for the user in one state only: revoke with paired credentials, clear
    // with unfinished ones. One flag therefore serves for both arguments. The string_view makes ==
    // compare the text, where two char pointers would compare addresses.
    const bool registered = std::string_view(button) == "revokeButton";
    publish([&](AgentSnapshot& s) { s.pairing = describePairing(credentials(registered, registered)); });
    find<QPushButton>(button)->click();
    QMessageBox* box = confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("撤销后，原手机将不能再访问这台电脑。"));
    box->findChild<QAbstractButton*>(QStringLiteral("cancelRevoke"))->click();
    processEvents();
    EXPECT_EQ(record_->revokes, 0) << "cancelling must not revoke";

    find<QPushButton>(button)->click();
    // Looked up again, because the box from the cancelled round need not exist any more.
    box = confirmation();
    ASSERT_NE(box, nullptr);
    auto* revoke = box->findChild<QAbstractButton*>(QStringLiteral("confirmRevoke"));
    EXPECT_EQ(revoke->text(), QStringLiteral("撤销访问"));
    revoke->click();
    processEvents();
    EXPECT_EQ(record_->revokes, 1);
    // The record outlives the round, so without the reset the second button would start at 1 and
    // fail the check after cancelling.
    record_->revokes = 0;
  }
}

TEST_F(DashboardTest, TheLocalErrorWinsOverTheStoresUntilACalibrationSucceeds) {
  publish([](AgentSnapshot& s) { s.error = "store error"; });
  EXPECT_EQ(labelText("errorLine"), QStringLiteral("store error"));

  // Makes the fake agent refuse the next action with this message, which the dashboard keeps as
  // its local error.
  record_->nextFailure = "calibration refused";
  find<QPushButton>("calibrationButton")->click();
  processEvents();
  EXPECT_EQ(labelText("errorLine"), QStringLiteral("calibration refused"));
  // The newer store error stays out of sight behind the local one, but it is not lost: it appears
  // below once a calibration succeeds.
  publish([](AgentSnapshot& s) { s.error = "newer store error"; });
  EXPECT_EQ(labelText("errorLine"), QStringLiteral("calibration refused"));

  // The synthetic-key request explains its refusal the same way, never silently.
  record_->nextFailure = "no synthetic keys here";
  find<QPushButton>("requestAccess")->click();
  processEvents();
  EXPECT_EQ(record_->accessRequests, 1);
  EXPECT_EQ(labelText("errorLine"), QStringLiteral("no synthetic keys here"));

  // With no failure set, the calibration succeeds and clears the local error. The line then shows
  // the store's latest message, not the one from the start of the test.
  record_->nextFailure.reset();
  find<QPushButton>("calibrationButton")->click();
  processEvents();
  EXPECT_EQ(labelText("errorLine"), QStringLiteral("newer store error"));
  publish([](AgentSnapshot& s) { s.error.reset(); });
  EXPECT_FALSE(shown("errorLine"));
}

TEST_F(DashboardTest, CalibrationButtonAndAccessRowFollowTheLockService) {
  struct Case {
    bool granted, calibrated, sawLock;
    QString button;
    int begins, finishes;
  };
  // Two things are decided separately. The seen lock chooses the action: finish if the lock was
  // observed, otherwise begin. Having calibrated before only changes the wording of begin, as the
  // first two rows show.
  const Case cases[] = {
      {false, false, false, QStringLiteral("锁屏一次，开始校验"), 1, 0},
      {true, true, false, QStringLiteral("重新进行本机锁屏校验"), 1, 0},
      {true, true, true, QStringLiteral("我已通过系统认证解锁，完成校验"), 0, 1},
  };
  for (const auto& c : cases) {
    publish([&](AgentSnapshot& s) {
      s.lock.accessibilityGranted = c.granted;
      s.lock.calibrated = c.calibrated;
      s.lock.sawCalibrationLock = c.sawLock;
      s.lock.state = LockState::locked;
    });
    EXPECT_EQ(shown("requestAccess"), !c.granted);
    EXPECT_EQ(labelText("stateTitle"), QStringLiteral("已观察到系统锁定"));
    auto* button = find<QPushButton>("calibrationButton");
    EXPECT_EQ(button->text(), c.button);
    // The counters live in the shared record, so they are cleared before each click to count that
    // click alone.
    record_->begins = record_->finishes = 0;
    button->click();
    EXPECT_EQ(record_->begins, c.begins);
    EXPECT_EQ(record_->finishes, c.finishes);
  }
}

TEST_F(DashboardTest, LaunchAtLoginWritesTheAutostartEntryAndKeepsTheUsersChoiceOnFailure) {
  auto* toggle = find<QCheckBox>("launchAtLogin");
  EXPECT_FALSE(toggle->isChecked());
  // The entry is written while the box is being toggled: the file is checked right after, without
  // running the event loop.
  toggle->setChecked(true);
  const QString entry = autostart_ + QStringLiteral("/app.brimvale.Brimvale.desktop");
  ASSERT_TRUE(QFile::exists(entry));
  EXPECT_FALSE(dashboard_->localError().has_value());
  {
    // Started at login into the tray, after the panel that holds it.
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(content.contains(QStringLiteral("\nExec=\"/usr/bin/brimvale\" --background\n")))
        << content.toStdString();
    EXPECT_TRUE(content.contains(QStringLiteral("\nX-KDE-autostart-after=panel\n")));
    EXPECT_TRUE(content.contains(QStringLiteral("\nX-GNOME-Autostart-Delay=")));
  }

  // A desktop's "switched off" (Hidden=true) reads as disabled on the next showing.
  {
    // The inner scope closes the file, and so flushes the added line, before the dashboard reads
    // the entry again.
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("Hidden=true\n");
  }
  dashboard_->hide();
  dashboard_->show();
  processEvents();
  EXPECT_FALSE(toggle->isChecked());
  toggle->setChecked(true);
  // A new LaunchAtLogin on the same folder reads what is on disk, independent of the dashboard's
  // own state.
  EXPECT_TRUE(LaunchAtLogin(autostart_).enabled()) << "switching on rewrites our entry without Hidden";
  toggle->setChecked(false);
  EXPECT_FALSE(QFile::exists(entry));

  // A folder that cannot be created (a file stands in its place; root ignores modes).
  QFile blocker(folder_.path() + QStringLiteral("/blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  dashboard_ = makeDashboard(blocker.fileName() + QStringLiteral("/autostart"));
  // The earlier pointer died with the replaced dashboard, so the box must be looked up again.
  toggle = find<QCheckBox>("launchAtLogin");
  toggle->setChecked(true);
  // The box keeps the choice although nothing was written; the error line is what tells the user
  // that it failed.
  EXPECT_TRUE(toggle->isChecked());
  ASSERT_TRUE(dashboard_->localError().has_value());
  EXPECT_TRUE(dashboard_->localError()->startsWith(QStringLiteral("无法创建登录启动项文件夹")))
      << dashboard_->localError()->toStdString();
  EXPECT_TRUE(shown("errorLine"));
}

TEST_F(DashboardTest, TheHintSaysHowToComeBackWithoutATray) {
  EXPECT_EQ(labelText("computerName"), QStringLiteral("test-computer"));
  EXPECT_TRUE(labelText("runningHint").contains(QStringLiteral("系统托盘")));
  EXPECT_FALSE(shown("quit"));
  dashboard_->setTrayAvailable(false);
  EXPECT_TRUE(labelText("runningHint").contains(QStringLiteral("再次启动 Brimvale")));
  EXPECT_TRUE(shown("quit"));
  find<QPushButton>("quit")->click();
  EXPECT_EQ(record_->stops, 1) << "quitting stops the store first";
}

TEST_F(DashboardTest, EveryStateShowsItsTextsWholeInBothLanguagesAtTheMinimumSize) {
  for (const char* language : {"zh", "en"}) {
    SCOPED_TRACE(language);
    // The language is set before the dashboard is built, and each language gets a new dashboard,
    // so no text from the previous one remains.
    L10n::setLanguageForTesting(language);
    dashboard_ = makeDashboard(autostart_);
    dashboard_->resize(dashboard_->minimumSize());
    for (int state = 0; state < 4; ++state) {
      SCOPED_TRACE(state);
      publish([&](AgentSnapshot& s) {
        // States 0 to 3 are no credentials, unfinished, waiting for a phone and paired. For
        // example, state 2 gives credentials(true, false), which shows the code.
        s.pairing = state == 0 ? PairingStatus{} : describePairing(credentials(state > 1, state > 2));
        s.error = "失败：服务器请求失败（HTTP 502）。";
        s.connection = "连接中断，正在重连";
      });
      find<QCheckBox>("customServer")->setChecked(true);
      // Even states have a tray and odd ones do not, so both hints and the quit button are
      // measured in each language without doubling the rounds.
      dashboard_->setTrayAvailable(state % 2 == 0);
      processEvents();
      testing::expectNoClippedText(*dashboard_);
    }
  }
  // The language is shared by the process, and other tests compare against the Chinese texts.
  L10n::setLanguageForTesting("zh");
}

// The arguments are the expiry and the current time in milliseconds. 999 ms left gives 0 by
// integer division, and a time 5'000 ms past the expiry gives 0 instead of -5.
TEST(PairingCodeView, RemainingSecondsTruncateAndNeverGoNegative) {
  EXPECT_EQ(PairingCodeView::remainingSeconds(59'999, 0), 59);
  EXPECT_EQ(PairingCodeView::remainingSeconds(1'000, 0), 1);
  EXPECT_EQ(PairingCodeView::remainingSeconds(999, 0), 0);
  EXPECT_EQ(PairingCodeView::remainingSeconds(0, 5'000), 0);
}

}  // namespace
}  // namespace brimvale
