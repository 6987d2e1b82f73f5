#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app_state.h"
#include "tray_watch.h"

namespace app {

// The icon is made even when no tray runs yet: a panel often starts after
// the programs of a login, and Qt shows the icon once a tray appears.
void AppState::setupTray(const QIcon& icon) {
  if (trayAvailable_ == false) return;  // told there is none, and never will be
  win->setHasTray([this] { return HasTray(); });
  tray = new QSystemTrayIcon;
  tray->setIcon(icon);

  // The window is the tray's window: a primary click only shows it.
  QObject::connect(tray, &QSystemTrayIcon::activated, uiContext_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason != QSystemTrayIcon::Trigger) return;
                     win->show();
                     win->setWindowState(win->windowState() & ~Qt::WindowMinimized);
                   });

  trayMenu = new QMenu;
  trayMenu->setTitle("Wrenfield Share");
  QAction* show = trayMenu->addAction("ウィンドウを表示");
  QObject::connect(show, &QAction::triggered, uiContext_.get(), [this] { showWindow(); });
  trayMenu->addSeparator();
  QAction* quit = trayMenu->addAction("終了");
  QObject::connect(quit, &QAction::triggered, uiContext_.get(), [this] { shutdown(); });
  tray->setContextMenu(trayMenu);
  tray->show();

  // A window put away in a tray that then goes (the panel quits or
  // crashes) comes back minimised, where the task bar can still reach it.
  trayWatch_ = std::make_unique<TrayWatch>([this](bool present) {
    if (!present && win != nullptr && !win->isVisible()) win->showMinimized();
  });
}

bool AppState::HasTray() {
  deskApp = tray != nullptr && trayAvailable_.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  return deskApp;
}

}  // namespace app
