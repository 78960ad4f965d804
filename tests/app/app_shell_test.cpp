// labels: app
// The tray menu's live status line and its icon on any panel, the product links per
// language and the relay's controller address, the QR code's module size.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/agent_store.h"
#include "app/agent_model.h"
#include "app/brand/brand_lock_glyph.h"
#include "app/product_links.h"
#include "app/qr_code.h"
#include "app/tray_menu.h"
#include "app_fakes.h"

namespace brimvale {
namespace {

// Drives the tray menu through a fake agent and checks the link and QR helpers by value. In the
// tray tests the Record stays shared with the test while the fake moves into an AgentModel;
// calling record->observer publishes a snapshot, and events are processed before the TrayMenu
// built on that model is read. The icon tests change the application's palette and icon theme,
// then put them back for later tests. The environment is registered during static initialization
// because googletest needs it before the tests run.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new testing::OffscreenApplication);

TEST(TrayMenu, TheStatusLineFollowsEveryConnectionChangeAndQuitStopsFirst) {
  auto record = std::make_shared<testing::FakeAgent::Record>();
  AgentModel model(std::make_unique<testing::FakeAgent>(record));
  TrayMenu tray(model);
  EXPECT_FALSE(tray.statusLine()->isEnabled());
  for (const char* connection : {"正在连接中继", "中继已连接", "连接中断，正在重连"}) {
    auto snapshot = std::make_shared<AgentSnapshot>();
    snapshot->connection = connection;
    record->observer(snapshot);
    testing::processEvents();
    EXPECT_EQ(tray.statusLine()->text().toStdString(), connection);
  }
  const QList<QAction*> items = tray.icon()->contextMenu()->actions();
  ASSERT_EQ(items.size(), 4);
  EXPECT_EQ(items[1]->text(), QStringLiteral("打开 Brimvale"));
  EXPECT_TRUE(items[2]->isSeparator());
  EXPECT_EQ(items[3]->text(), QStringLiteral("退出 Brimvale"));

  bool quitAfterStop = false;
  // The flag is worked out when the signal arrives: stops is 1 only if stop() has already been
  // called. A signal sent first would see 0 and leave it false.
  QObject::connect(&tray, &TrayMenu::quitRequested, [&] { quitAfterStop = record->stops == 1; });
  tray.quitAction()->trigger();
  EXPECT_TRUE(quitAfterStop);
}

TEST(ProductLinks, EnglishInsertsEnBeforeThePath) {
  const QString origin = QStringLiteral("https://brimvale.example");
  EXPECT_EQ(ProductLinks::link(origin, true, QStringLiteral("privacy")).toString(),
            QStringLiteral("https://brimvale.example/en/privacy"));
  EXPECT_EQ(ProductLinks::link(origin, false, QStringLiteral("privacy")).toString(),
            QStringLiteral("https://brimvale.example/privacy"));
  EXPECT_EQ(ProductLinks::link(origin + '/', true, QStringLiteral("privacy")).toString(),
            QStringLiteral("https://brimvale.example/en/privacy"));
}

TEST(ProductLinks, TheControllerIsTheRelaysRootPage) {
  // An accepted relay keeps scheme, host and port and loses user, path, query and fragment, so
  // 8443 survives and user@ does not. Plain http, a missing scheme and a missing host each give an
  // empty URL.
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.example.net", "https://relay.example.net/"},
      {"https://relay.example.net:8443", "https://relay.example.net:8443/"},
      {"https://user@relay.example.net/path?q#f", "https://relay.example.net/"},
      {"http://relay.example.net", ""},
      {"relay.example.net", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& [relay, expected] : cases) {
    EXPECT_EQ(ProductLinks::controller(QString::fromUtf8(relay)).toString(), QString::fromUtf8(expected))
        << relay;
  }
}

// How far apart two colours are for the eye (WCAG contrast ratio, 1 to 21).
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& colour) {
    // Undoes the sRGB curve, since the luminance weights apply to linear light. The weights add up
    // to 1, so white has luminance 1 and black 0, a ratio of 1.05 / 0.05 = 21.
    const auto channel = [](double value) {
      return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
  };
  const double x = luminance(a);
  const double y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The best contrast any pixel of the icon, laid on `panel`, has with the panel.
double bestContrastOn(const QIcon& icon, const QColor& panel) {
  QImage image(22, 22, QImage::Format_ARGB32);
  image.fill(panel);
  {
    QPainter painter(&image);
    icon.paint(&painter, image.rect());
  }
  // Equal colours have ratio 1, so an icon that paints nothing visible returns 1 and misses the
  // threshold of 3.
  double best = 1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) best = std::max(best, contrast(image.pixelColor(x, y), panel));
  }
  return best;
}

TEST(TrayMenu, WithoutAThemedIconTheGlyphShowsOnLightAndDarkPanelsAndFollowsTheLock) {
  auto record = std::make_shared<testing::FakeAgent::Record>();
  AgentModel model(std::make_unique<testing::FakeAgent>(record));
  TrayMenu tray(model);
  ASSERT_TRUE(tray.icon()->icon().name().isEmpty()) << "the offscreen test has no icon theme";
  // Neither a plain black nor a plain white glyph could pass on all four: black on 0x30 grey
  // reaches about 1.6 and white on 0xf0 grey about 1.1.
  for (const QColor panel :
       {QColor(Qt::white), QColor(0xf0, 0xf0, 0xf0), QColor(0x30, 0x30, 0x30), QColor(Qt::black)}) {
    EXPECT_GE(bestContrastOn(tray.icon()->icon(), panel), 3.0) << panel.name().toStdString();
  }

  // The same after switching to a dark palette, whose text colour is light.
  const QPalette original = QApplication::palette();
  QPalette dark(QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Base, QColor(0x18, 0x18, 0x18));
  bool announced = false;
  QObject::connect(&tray, &TrayMenu::appearanceChanged, [&] { announced = true; });
  QApplication::setPalette(dark);
  testing::processEvents();
  EXPECT_TRUE(announced);
  for (const QColor panel : {QColor(Qt::white), QColor(Qt::black)}) {
    EXPECT_GE(bestContrastOn(tray.icon()->icon(), panel), 3.0) << panel.name().toStdString();
  }
  // Put back because the palette is application-wide and would otherwise reach the tests that
  // follow.
  QApplication::setPalette(original);

  // Locked and unlocked look different.
  const QImage locked = tray.icon()->icon().pixmap(64).toImage();
  auto snapshot = std::make_shared<AgentSnapshot>();
  snapshot->lock.state = LockState::unlocked;
  record->observer(snapshot);
  testing::processEvents();
  EXPECT_NE(tray.icon()->icon().pixmap(64).toImage(), locked);
}

TEST(TrayMenu, TheIconThemesSymbolicIconIsUsedWhenItHasOne) {
  QTemporaryDir themes;
  ASSERT_TRUE(QDir(themes.path()).mkpath(QStringLiteral("test/22x22/apps")));
  QFile index(themes.path() + QStringLiteral("/test/index.theme"));
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  // Icon lookup goes through this index: the folder is searched because Directories names it and
  // its own section gives a size. Closing the file puts the text on disk before the theme is
  // loaded.
  index.write("[Icon Theme]\nName=test\nDirectories=22x22/apps\n\n[22x22/apps]\nSize=22\nType=Fixed\n");
  index.close();
  for (const char* name : {"app.brimvale.Brimvale-symbolic", "app.brimvale.Brimvale-unlocked-symbolic"}) {
    // Both files get the same drawing, so the two lock states can be told apart only by the icon's
    // name.
    ASSERT_TRUE(lockGlyphPixmap(22, Qt::black)
                    .save(themes.path() + QStringLiteral("/test/22x22/apps/") + QString::fromLatin1(name) +
                          QStringLiteral(".png")));
  }
  // Search paths and theme name are process-wide. They are saved after the last ASSERT that could
  // leave the test early and restored at the end; the glyph test above relies on no theme icon
  // being found.
  const QStringList paths = QIcon::themeSearchPaths();
  const QString theme = QIcon::themeName();
  QIcon::setThemeSearchPaths({themes.path()});
  QIcon::setThemeName(QStringLiteral("test"));

  auto record = std::make_shared<testing::FakeAgent::Record>();
  AgentModel model(std::make_unique<testing::FakeAgent>(record));
  TrayMenu tray(model);
  EXPECT_EQ(tray.icon()->icon().name(), QStringLiteral("app.brimvale.Brimvale-symbolic"));
  auto snapshot = std::make_shared<AgentSnapshot>();
  snapshot->lock.state = LockState::unlocked;
  record->observer(snapshot);
  testing::processEvents();
  EXPECT_EQ(tray.icon()->icon().name(), QStringLiteral("app.brimvale.Brimvale-unlocked-symbolic"));

  QIcon::setThemeSearchPaths(paths);
  QIcon::setThemeName(theme);
}

TEST(QrCode, EveryModuleIsSixPixelsSquare) {
  const auto image = qrCodeImage(QStringLiteral("brimvale://pair#abc"));
  ASSERT_TRUE(image.has_value());
  // 19 bytes need version 2 (25 modules) at level M; version 1 holds only 14.
  EXPECT_EQ(image->width(), 25 * 6);
  EXPECT_EQ(image->height(), 25 * 6);
  // The top-left finder pattern: a dark 7-module ring, so pixel (0,0) through (41,0) is dark.
  EXPECT_EQ(image->pixelColor(0, 0), QColor(Qt::black));
  EXPECT_EQ(image->pixelColor(41, 0), QColor(Qt::black));
  // Pixel 42 is the first of module 7 (42 / 6), the light separator beside the finder pattern; 41
  // is the last of module 6.
  EXPECT_EQ(image->pixelColor(42, 0), QColor(Qt::white));
  EXPECT_EQ(image->pixelColor(6, 6), QColor(Qt::white)) << "the ring's inside starts at module 1";
}

}  // namespace
}  // namespace brimvale
