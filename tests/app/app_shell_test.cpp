// labels: app
// The tray menu's live status line, the product links per language, the QR code's
// module size.

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/agent_model.h"
#include "app/product_links.h"
#include "app/qr_code.h"
#include "app/tray_menu.h"
#include "app_fakes.h"

namespace brimvale {
namespace {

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
  EXPECT_EQ(ProductLinks::link(origin + '/', true, QStringLiteral("download/ios")).toString(),
            QStringLiteral("https://brimvale.example/en/download/ios"));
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
  EXPECT_EQ(image->pixelColor(42, 0), QColor(Qt::white));
  EXPECT_EQ(image->pixelColor(6, 6), QColor(Qt::white)) << "the ring's inside starts at module 1";
}

}  // namespace
}  // namespace brimvale
