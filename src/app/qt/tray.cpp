#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

#include "app_state.h"
#include "session/unattended.h"
#include "tray_watch.h"
#include "widgets.h"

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
  startAtLogin = trayMenu->addAction(session::MenuStartAtLogin);
  startAtLogin->setCheckable(true);
  QObject::connect(startAtLogin, &QAction::triggered, uiContext_.get(),
                   [this](bool checked) { onStartAtLoginToggled(checked); });
  // The mark shows whether the login would start this program with a valid
  // choice: the entry may have been removed or disabled by the desktop's own
  // settings since, written by another copy, or left pointing at a program
  // an upgrade replaced.
  QObject::connect(trayMenu, &QMenu::aboutToShow, uiContext_.get(),
                   [this] { startAtLogin->setChecked(session::StartAtLoginMark()); });
  trayMenu->addSeparator();
  QAction* quit = trayMenu->addAction("終了");
  QObject::connect(quit, &QAction::triggered, uiContext_.get(), [this] { shutdown(); });
  tray->setContextMenu(trayMenu);
  tray->show();

  // A window put away in a tray that then goes (the panel quits or
  // crashes) comes back minimised, where the task bar can still reach it.
  trayWatch_ = std::make_unique<TrayWatch>([this](bool present) {
    if (!present && win != nullptr && !win->isVisible()) win->showMinimized();
    showTrayless();
  });
  showTrayless();
}

void AppState::onStartAtLoginToggled(bool checked) {
  // Qt has flipped the mark already: it read the opposite before.
  const bool mark = session::ChooseStartAtLogin(*session_, !checked, currentInput());
  if (startAtLogin != nullptr) startAtLogin->setChecked(mark);
}

void AppState::resume(const autostart::Choice& choice) {
  // The window, when opened, reads as the user chose: mode, target, GPU box.
  const session::StartInput form = session::FormOfChoice(choice);
  modeGroup->setSelected(QString::fromStdString(form.mode));
  // After the mode, whose change forgets any earlier one; its list comes later.
  wantedTarget_ = form.selectedTarget;
  encoderCheck->setChecked(form.useNVENC);
  // The stream does not wait for a tray (GNOME shows none): only where the
  // window goes depends on one. Without a tray it is minimised, where the
  // task bar or the overview reaches it, with 終了 in it.
  if (!HasTray()) {
    win->showMinimized();
    // A panel often comes up after the programs of a login: once it does,
    // a window the user has not opened meanwhile goes into it.
    if (trayAvailable_ != false) {
      auto waited = std::make_shared<int>(0);
      auto* poll = new QTimer(uiContext_.get());
      poll->setInterval(250);
      QObject::connect(poll, &QTimer::timeout, uiContext_.get(), [this, poll, waited] {
        if (!HasTray() && ++*waited < 120) return;
        poll->stop();
        poll->deleteLater();
        if (HasTray() && win->isMinimized()) win->hide();
        showTrayless();
      });
      poll->start();
    }
  }
  session_->ResumeStart(choice);
}

bool AppState::HasTray() {
  deskApp = tray != nullptr && trayAvailable_.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  return deskApp;
}

}  // namespace app
