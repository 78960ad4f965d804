// labels: app
// The device-and-security window and its panels: what shows for each pairing state,
// the 15-second live rule in virtual time (and the one-second timer that applies it),
// the receipt time in the user's locale, Escape and "完成", English texts, and that no
// label is cut off at the fixed window size.

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTimeZone>
#include <cstdlib>
#include <ctime>

#include "app/brand/brand_button_style.h"
#include "app/device_information_panel.h"
#include "app/device_information_window.h"
#include "core/l10n.h"
#include "tests/app/qt_offscreen.h"

namespace brimvale {
namespace {

// Drives the device window and its panels as real widgets on an offscreen QApplication, which
// googletest creates once the run starts and before the first test. A window gets its uptime clock
// as a callable, takes a DeviceSecurityState through setState, and is then judged by the texts its
// panels report. Most paired cases start from pairedState(), whose controller was last seen at
// uptime 100, so the injected clock decides what the live line says. After moving that clock, a
// test calls refreshLive or lets the timer run before it reads the line again.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::OffscreenApplication);

// The values are positional: name, model, system and version, the order in which rowTexts() lists
// them.
const DeviceInformation computer{"build-host", "ThinkPad X1", "Debian GNU/Linux 12", "1.0 (42)"};
const DeviceInformation phone{"Ada's iPhone", "iPhone15,2", "iOS 17.5", "1.0 (7)"};
// The two fingerprints differ, so a panel showing the wrong device's one fails. The panels are
// compared with these strings verbatim, spaces included.
const std::string agentFingerprint =
    "0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9 0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9";
const std::string phoneFingerprint =
    "FFEEDDCC BBAA9988 77665544 33221100 FFEEDDCC BBAA9988 77665544 33221100";

// Returned by value, so a test can clear or change fields without touching the others.
DeviceSecurityState pairedState() {
  DeviceSecurityState state;
  state.thisComputer = computer;
  state.thisComputerFingerprint = agentFingerprint;
  state.paired = true;
  state.controllerInformation = phone;
  state.controllerInformationReceivedAt = 1'717'599'845'000;  // 2024-06-05 15:04:05 UTC
  state.controllerFingerprint = phoneFingerprint;
  // Seconds on the scale of the window's injected clock, unlike the receipt time above, which is
  // milliseconds since the epoch.
  state.controllerSeenAt = 100.0;
  state.relayConnected = true;
  return state;
}

QString q(const char* text) {
  return QString::fromUtf8(text);
}

TEST(ControllerLive, FifteenSecondWindowNeedsARelayConnectionAndAPastSighting) {
  struct Row {
    bool connected;
    std::optional<double> seenAt;
    double uptime;
    bool live;
  };
  // The window is half-open: an age of 0 or 14.9 seconds is live, exactly 15.0 is not. A recent
  // sighting does not help without the relay connection.
  const Row rows[] = {
      {true, 100.0, 100.0, true},  {true, 100.0, 114.9, true},   {true, 100.0, 115.0, false},
      {true, 100.0, 300.0, false}, {false, 100.0, 101.0, false}, {true, std::nullopt, 100.0, false},
      {true, 100.0, 99.0, false},  // heard from "in the future": a stale or foreign clock
  };
  for (const Row& row : rows) {
    EXPECT_EQ(controllerIsLive(row.connected, row.seenAt, row.uptime), row.live)
        << row.connected << " " << row.seenAt.value_or(-1) << " " << row.uptime;
  }
}

TEST(DeviceInformationWindow, ShowsOnlyThisComputerUntilPairedAndItsFingerprintOnceEnrolled) {
  DeviceInformationWindow window(nullptr, [] { return 0.0; });
  DeviceSecurityState state;
  state.thisComputer = computer;
  window.setState(state);
  EXPECT_EQ(window.thisComputerPanel()->title(), q("这台电脑"));
  // Each row is one string, with a tab between label and value.
  EXPECT_EQ(window.thisComputerPanel()->rowTexts(),
            (QStringList{q("设备名称\tbuild-host"), q("型号\tThinkPad X1"), q("系统\tDebian GNU/Linux 12"),
                         q("Brimvale\t1.0 (42)")}));
  EXPECT_TRUE(window.thisComputerPanel()->fingerprintText().isEmpty());
  EXPECT_TRUE(window.thisComputerPanel()->statusText().isEmpty());
  EXPECT_TRUE(window.thisComputerPanel()->receiptText().isEmpty());
  // A missing panel is a null pointer, not a hidden widget, so callers have to check before using
  // it.
  EXPECT_EQ(window.controllerPanel(), nullptr);
  EXPECT_EQ(window.securityPanel(), nullptr);

  // Enrolled, not yet paired: this computer's fingerprint, still no controller panels.
  state.thisComputerFingerprint = agentFingerprint;
  window.setState(state);
  EXPECT_EQ(window.thisComputerPanel()->fingerprintText().toStdString(), agentFingerprint);
  EXPECT_EQ(window.controllerPanel(), nullptr);
  EXPECT_EQ(window.securityPanel(), nullptr);

  // Paired: both panels appear; unpaired again (revoked): both go.
  window.setState(pairedState());
  ASSERT_NE(window.controllerPanel(), nullptr);
  EXPECT_NE(window.securityPanel(), nullptr);
  window.setState(state);
  EXPECT_EQ(window.controllerPanel(), nullptr);
  EXPECT_EQ(window.securityPanel(), nullptr);
}

TEST(DeviceInformationWindow, PairedWithoutDescriptionShowsTheHintAndTheFingerprintButNoRows) {
  // Uptime 105 is 5 seconds after the sighting, so the live line shows its positive text even
  // though no description has arrived.
  DeviceInformationWindow window(nullptr, [] { return 105.0; });
  DeviceSecurityState state = pairedState();
  state.controllerInformation.reset();
  state.controllerInformationReceivedAt.reset();
  window.setState(state);
  const DeviceInformationPanel* panel = window.controllerPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->title(), q("已配对的手机或平板"));
  EXPECT_TRUE(panel->rowTexts().isEmpty());
  EXPECT_EQ(panel->hintText(), q("等待对方连接以读取设备信息。若一直未显示，请更新对方的 Brimvale。"));
  EXPECT_EQ(panel->fingerprintText().toStdString(), phoneFingerprint);
  EXPECT_TRUE(panel->receiptText().isEmpty());
  // The live line is never absent on the controller panel.
  EXPECT_EQ(panel->statusText(), q("已收到加密设备信息"));

  state.controllerFingerprint.reset();
  window.setState(state);
  // The panel is fetched again instead of reusing the pointer above, so the check does not depend
  // on the old panel surviving setState.
  EXPECT_TRUE(window.controllerPanel()->fingerprintText().isEmpty());
}

TEST(DeviceInformationPanel, FallbackNameReplacesTheRowsOnlyWhileTheDescriptionIsUnknown) {
  // The content is positional too: title, description, fallback name, and in last place the live
  // flag, which is left empty here.
  DeviceInformationPanel panel({q("设备"), std::nullopt, std::string("Ada's iPhone"), {}, {}, {}});
  EXPECT_EQ(panel.rowTexts(), QStringList{q("设备名称\tAda's iPhone")});
  EXPECT_FALSE(panel.hintText().isEmpty());
  // With a description present, the four rows come from it and the fallback name adds no fifth.
  // The final false selects the "not confirmed online" text.
  panel.setContent({q("设备"), phone, std::string("ignored"), {}, {}, false});
  EXPECT_EQ(panel.rowTexts().size(), 4);
  EXPECT_TRUE(panel.hintText().isEmpty());
  EXPECT_EQ(panel.statusText(), q("当前未确认在线"));
}

TEST(DeviceInformationWindow, LiveLineTurnsAtFifteenSecondsInVirtualTimeAndWithoutARelay) {
  double now = 114.9;
  // The clock captures `now` by reference, so assigning to it moves the window's time. The first
  // state is seen at an age of 14.9 seconds.
  DeviceInformationWindow window(nullptr, [&now] { return now; });
  window.setState(pairedState());
  EXPECT_EQ(window.controllerPanel()->statusText(), q("已收到加密设备信息"));
  now = 115.0;
  // Applies the rule at once, without waiting for the timer: the age is now exactly 15 seconds.
  window.refreshLive();
  EXPECT_EQ(window.controllerPanel()->statusText(), q("当前未确认在线"));

  // Back to an age of 1 second: the line follows the clock in both directions and does not stay
  // expired.
  now = 101.0;
  window.refreshLive();
  EXPECT_EQ(window.controllerPanel()->statusText(), q("已收到加密设备信息"));
  // The age is still 1 second, so only the lost relay connection can turn the line.
  DeviceSecurityState offline = pairedState();
  offline.relayConnected = false;
  window.setState(offline);
  EXPECT_EQ(window.controllerPanel()->statusText(), q("当前未确认在线"));
}

TEST(DeviceInformationWindow, OneSecondTimerAppliesTheRuleWhileNothingElseChanges) {
  double now = 114.0;
  DeviceInformationWindow window(nullptr, [&now] { return now; });
  window.setState(pairedState());
  window.show();
  EXPECT_EQ(window.controllerPanel()->statusText(), q("已收到加密设备信息"));
  now = 115.0;  // the clock moves; no new state arrives
  // The timer fires after one second; the rest is margin for a loaded machine.
  QElapsedTimer waited;
  waited.start();
  // No event loop runs inside a test, so the timer can fire only while events are processed here.
  // The loop ends as soon as the text changes, and 2500 ms bounds a failure.
  while (window.controllerPanel()->statusText() != q("当前未确认在线") && waited.elapsed() < 2500) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  EXPECT_EQ(window.controllerPanel()->statusText(), q("当前未确认在线"));
}

TEST(DeviceInformationWindow, ReceiptTimeUsesTheUsersLocaleWithSeconds) {
  // Converts to the machine's local time zone, and the expected texts are built from this value,
  // so the test does not assume UTC.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'717'599'845'000);
  const QString expectedTime =
      QLocale(QLocale::English, QLocale::UnitedStates).toString(when.time(), QStringLiteral("h:mm:ss AP"));
  const QString english =
      formatReceiptTime(1'717'599'845'000, QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_TRUE(english.contains(expectedTime)) << english.toStdString();
  // Matches a two-digit year as well as "2024".
  EXPECT_TRUE(english.contains(QLatin1String("24"))) << english.toStdString();
  const QString chinese = formatReceiptTime(1'717'599'845'000, QLocale(QLocale::Chinese, QLocale::China));
  EXPECT_TRUE(chinese.contains(when.time().toString("HH:mm:ss"))) << chinese.toStdString();
  EXPECT_TRUE(chinese.startsWith(QLatin1String("2024"))) << chinese.toStdString();

  DeviceInformationWindow window(nullptr, [] { return 100.0; });
  window.setState(pairedState());
  // Both sides use the default locale of formatReceiptTime, so the check holds whatever locale the
  // machine has.
  EXPECT_EQ(window.controllerPanel()->receiptText(), q("信息收到于 ") + formatReceiptTime(1'717'599'845'000));
}

TEST(DeviceInformationWindow, FixedSizeAndEscapeOrDoneClosesIt) {
  DeviceInformationWindow window(nullptr, [] { return 0.0; });
  EXPECT_EQ(window.size(), QSize(560, 650));
  // Equal minimum and maximum sizes are what stop the user from resizing the window.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  window.show();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Delivered synchronously and straight to the window, so the result does not depend on keyboard
  // focus.
  QApplication::sendEvent(&window, &escape);
  EXPECT_FALSE(window.isVisible());
  // The same window is shown again, so the button is tested from a visible state and not on a
  // window Escape already closed.
  window.show();
  ASSERT_TRUE(window.isVisible());
  EXPECT_EQ(window.doneButton()->text(), q("完成"));
  window.doneButton()->click();
  EXPECT_FALSE(window.isVisible());
}

TEST(DeviceInformationWindow, EnglishTextsAndNothingClippedInEitherLanguage) {
  for (const char* language : {"zh", "en"}) {
    SCOPED_TRACE(language);
    // Set before the window is built, so that its texts are created in this language.
    L10n::setLanguageForTesting(language);
    double now = 100.0;
    DeviceInformationWindow window(nullptr, [&now] { return now; });
    DeviceSecurityState state = pairedState();
    // The longest texts the window can hold: limits of the wire description.
    state.thisComputer.name = std::string(160, 'W');
    window.setState(state);
    window.show();
    // Lets pending layout work finish, since the clipping check below reads real widget sizes.
    QApplication::processEvents();
    if (std::string(language) == "en") {
      EXPECT_EQ(window.thisComputerPanel()->title(), q("This computer"));
      EXPECT_EQ(window.controllerPanel()->statusText(), q("Encrypted device information received"));
      EXPECT_EQ(window.doneButton()->text(), q("Done"));
    }
    testing::expectNoClippedText(window);
    // Images are saved only when the variable is set. The second one is scrolled to the security
    // panel, which may lie below the visible part.
    if (const char* folder = std::getenv("BRIMVALE_SCREENSHOT_DIR")) {
      const QString base = QString::fromUtf8(folder) + "/device-information-" + language;
      window.grab().save(base + ".png");
      auto* scroll = window.findChild<QScrollArea*>();
      scroll->ensureWidgetVisible(window.securityPanel());
      window.grab().save(base + "-end.png");
    }
  }
  // The environment pins Chinese only once, at start-up, so tests that run later rely on this
  // reset.
  L10n::setLanguageForTesting("zh");
}

}  // namespace
}  // namespace brimvale
