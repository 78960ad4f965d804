// brimvale: the desktop app. A tray icon while the agent runs and one window, the
// dashboard. The agent itself runs on its own thread, exactly as brimvale-agent
// runs it; the widgets only read its snapshots and send it commands.

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <csignal>
#include <memory>

#include "agent/agent_bus.h"
#include "agent/instance_ownership.h"
#include "app/agent_model.h"
#include "app/agent_thread.h"
#include "app/brand/brand_style.h"
#include "app/dashboard.h"
#include "app/device_information_window.h"
#include "app/launch_at_login.h"
#include "app/quit_signals.h"
#include "app/test_control.h"
#include "app/texts.h"
#include "app/tray_menu.h"

using namespace brimvale;

namespace {

// Why this copy cannot start, as a modal alert: a desktop app started from a menu
// has nowhere else to say it.
void presentStartFailure(const std::string& message, const std::string& informative,
                         const std::string& button) {
  QMessageBox box(QMessageBox::Critical, text("Brimvale"), QString::fromStdString(message),
                  QMessageBox::NoButton);
  box.setObjectName(QStringLiteral("startFailure"));
  box.setInformativeText(QString::fromStdString(informative));
  box.setTextFormat(Qt::PlainText);
  auto* dismiss = box.addButton(QString::fromStdString(button), QMessageBox::AcceptRole);
  dismiss->setObjectName(QStringLiteral("startFailureButton"));
  box.setDefaultButton(dismiss);
  std::unique_ptr<TestControl> control;
  if (TestControl::enabled()) {
    control = std::make_unique<TestControl>(
        &box, [&box] { box.reject(); }, [] { return false; });
  }
  box.exec();
}

// Shows and raises the window, keeping it maximized or full-screen if it was.
void bringForward(QWidget& window) {
  if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Brimvale"));
  QApplication::setDesktopFileName(QString::fromLatin1(LaunchAtLogin::applicationID));
  // Closing the window leaves the agent running; only "退出 Brimvale" ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  std::signal(SIGPIPE, SIG_IGN);
  // Until the agent exists a signal ends the app at once (an open alert included);
  // from then on it stops the agent first (below).
  QuitSignals quitSignals;
  QObject::connect(&quitSignals, &QuitSignals::received, &application, [] {
    if (auto* alert = qobject_cast<QDialog*>(QApplication::activeModalWidget())) alert->reject();
    QApplication::quit();
  });

  BrandTypography::registerFonts();
  // A second copy brings the first one's window to the front and ends here; a copy
  // that cannot set up its lock says so first.
  InstanceOwnership::Environment ownership;
  ownership.presentFailure = presentStartFailure;
  ownership.askOverBus = AgentBus::showWindow;
  if (!InstanceOwnership::claim(std::move(ownership))) return 0;

  AgentThread agent;
  AgentModel model(agent.makeInterface());
  TrayMenu tray(model);
  // The session ending: the same orderly stop as the tray's quit item, so the relay
  // connection is closed, not cut.
  QObject::disconnect(&quitSignals, nullptr, &application, nullptr);
  QObject::connect(&quitSignals, &QuitSignals::received, &application, [&model] {
    model.stop();
    QApplication::quit();
  });

  Dashboard::Options options;
  options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  // Simulated key presses reach other applications only through XTest in an X11
  // session; under Wayland (XWayland included) nothing can allow them.
  options.syntheticKeysPossible = qEnvironmentVariable("XDG_SESSION_TYPE") != QStringLiteral("wayland") &&
                                  qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (TestControl::enabled()) {
    options.now = [] { return QDateTime::currentMSecsSinceEpoch() + TestControl::clockOffset(); };
  }
  Dashboard dashboard(model, std::move(options));
  const auto updateIcons = [&dashboard] {
    dashboard.setWindowIcon(applicationIcon());
    QApplication::setWindowIcon(dashboard.windowIcon());
  };
  updateIcons();
  QObject::connect(&tray, &TrayMenu::appearanceChanged, &dashboard, updateIcons);

  const auto showWindow = [&dashboard] { bringForward(dashboard); };
  QObject::connect(&tray, &TrayMenu::openRequested, &dashboard, showWindow);
  QObject::connect(&tray, &TrayMenu::quitRequested, &application, &QApplication::quit);
  QObject::connect(&dashboard, &Dashboard::quitRequested, &application, &QApplication::quit);
  tray.show();

  // The device-and-security window, made on first use and kept current after.
  QPointer<DeviceInformationWindow> information;
  QObject::connect(
      &dashboard, &Dashboard::deviceInformationRequested, &dashboard, [&dashboard, &model, &information] {
        if (!information) {
          information = new DeviceInformationWindow(&dashboard);
          QObject::connect(&model, &AgentModel::snapshotChanged, information,
                           [&model, &information] { information->setState(model.deviceSecurityState()); });
        }
        information->setState(model.deviceSecurityState());
        bringForward(*information);
      });

  std::unique_ptr<TestControl> control;
  if (TestControl::enabled()) {
    control = std::make_unique<TestControl>(
        &dashboard, [&tray] { tray.quitAction()->trigger(); },
        [&tray] { return tray.icon()->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); });
  }
  // The request arrives on the agent thread, possibly while this one is already
  // tearing the window down; the pointer guard makes a late one do nothing.
  const QPointer<Dashboard> window(&dashboard);
  const bool reporting = control != nullptr;
  const auto activate = [window, reporting] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [window, reporting] {
          if (!window) return;
          bringForward(*window);
          if (reporting) TestControl::report(QStringLiteral("activated"));
        },
        Qt::QueuedConnection);
  };
  // A later copy asks through the D-Bus interface's ShowWindow; the datagram is
  // its way when it cannot reach this copy on the session bus.
  agent.serveOnBus(activate);
  InstanceOwnership::listenForActivation(agent.executor(), activate);

  // Started at login: only the tray icon, unless there is no tray to come back from.
  const bool background =
      QApplication::arguments().contains(QString::fromLatin1(LaunchAtLogin::backgroundArgument));
  if (!background || !QSystemTrayIcon::isSystemTrayAvailable()) showWindow();

  // A panel started after us brings its tray later: then the hint and the page's
  // own quit button give way to the tray's.
  QTimer trayCheck;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    QObject::connect(&trayCheck, &QTimer::timeout, &dashboard, [&trayCheck, &dashboard] {
      if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
      trayCheck.stop();
      dashboard.setTrayAvailable(true);
    });
    trayCheck.start(2000);
  }
  const int status = QApplication::exec();
  // Leaving scope stops the store (again, harmlessly), lets the relay connection
  // close and joins the agent thread before the widgets go away.
  return status;
}
