#include "app/tray_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "agent/agent_store.h"
#include "app/agent_model.h"
#include "app/brand/brand_lock_glyph.h"
#include "app/brand/brand_style.h"
#include "app/launch_at_login.h"
#include "app/texts.h"

namespace brimvale {

TrayMenu::TrayMenu(AgentModel& model, QObject* parent)
    : QObject(parent), model_(model), menu_(std::make_unique<QMenu>()), icon_(new QSystemTrayIcon(this)) {
  status_ = menu_->addAction(QString());
  status_->setEnabled(false);
  open_ = menu_->addAction(text("打开 Brimvale"));
  menu_->addSeparator();
  quit_ = menu_->addAction(text("退出 Brimvale"));
  connect(open_, &QAction::triggered, this, &TrayMenu::openRequested);
  connect(quit_, &QAction::triggered, this, [this] {
    // The store closes its relay connection before the application ends.
    model_.stop();
    emit quitRequested();
  });
  icon_->setContextMenu(menu_.get());
  icon_->setToolTip(text("Brimvale"));
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit openRequested();
  });
  // A QAction's text change reaches an open menu at once, so the line follows
  // every change while the user looks at it.
  connect(&model_, &AgentModel::snapshotChanged, this, &TrayMenu::update);
  update();
  // Light and dark switching reaches the application object as a palette change.
  QCoreApplication::instance()->installEventFilter(this);
}

TrayMenu::~TrayMenu() = default;

bool TrayMenu::show() {
  // Shown even without a tray: on X11 Qt docks the icon as soon as a tray appears
  // (a panel that starts after us at login).
  icon_->show();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

bool TrayMenu::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
    shownUnlocked_.reset();
    updateIcon();
    emit appearanceChanged();
  }
  return QObject::eventFilter(watched, event);
}

void TrayMenu::update() {
  status_->setText(QString::fromStdString(model_.snapshot()->connection));
  updateIcon();
}

void TrayMenu::updateIcon() {
  const bool unlocked = model_.snapshot()->lock.state == LockState::unlocked;
  if (shownUnlocked_ == unlocked) return;
  shownUnlocked_ = unlocked;
  icon_->setIcon(trayIcon(unlocked));
}

QIcon trayIcon(bool unlocked) {
  const QString name = QString::fromLatin1(LaunchAtLogin::applicationID) +
                       (unlocked ? QStringLiteral("-unlocked-symbolic") : QStringLiteral("-symbolic"));
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  const QPalette palette = QGuiApplication::palette();
  return lockGlyphIcon(BrandPalette::primary(palette), unlocked, BrandPalette::surface(palette));
}

QIcon applicationIcon() {
  const QString name = QString::fromLatin1(LaunchAtLogin::applicationID);
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return lockGlyphIcon(BrandPalette::primary());
}

}  // namespace brimvale
