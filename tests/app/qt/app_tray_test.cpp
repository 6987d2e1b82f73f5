// The desktop's tray coming and going while the program runs: a panel that
// starts after the programs of a login, or one that is restarted. The test
// display has no tray until the test starts one.
#include <QProcess>
#include <QSystemTrayIcon>

#include "app_fixture.h"

namespace apptest {
namespace {

class TrayLaterTest : public AppFixture {
 protected:
  void TearDown() override {
    stopTray();
    AppFixture::TearDown();
  }

  void startTray() {
    tray_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                           "--heighttype", "pixel", "--height", "32"});
    ASSERT_TRUE(tray_.waitForStarted(5000));
  }

  void stopTray() {
    if (tray_.state() == QProcess::NotRunning) return;
    tray_.kill();
    tray_.waitForFinished(5000);
  }

  // Closes the window as its title bar would and lets the close be handled.
  void closeWindow() {
    EXPECT_FALSE(st->win->close());
    Pump(100ms);
  }

  void showAgain() {
    st->showWindow();
    ASSERT_TRUE(WaitFor([&] { return st->win->isVisible() && !st->win->isMinimized(); }, 5s));
  }

  QProcess tray_;
};

TEST_F(TrayLaterTest, ATrayThatComesLaterGetsTheIconAndATrayThatGoesNoLongerHidesTheWindow) {
  makeApp({.tray = std::nullopt});
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the display must start without a tray";

  // No tray yet: closing minimises, so the window can be reached again.
  EXPECT_FALSE(st->HasTray());
  closeWindow();
  EXPECT_TRUE(st->win->isVisible());
  EXPECT_TRUE(st->win->isMinimized());
  showAgain();

  startTray();
  ASSERT_TRUE(WaitFor([&] { return st->HasTray(); }, 10s));
  // The icon is docked: the tray gave it a place on the screen.
  EXPECT_TRUE(WaitFor([&] { return !st->tray->geometry().isEmpty(); }, 10s));
  closeWindow();
  EXPECT_FALSE(st->win->isVisible());
  showAgain();

  // The panel quits: closing minimises again instead of hiding the window
  // where nothing could bring it back.
  stopTray();
  ASSERT_TRUE(WaitFor([&] { return !st->HasTray(); }, 10s));
  closeWindow();
  EXPECT_TRUE(st->win->isVisible());
  EXPECT_TRUE(st->win->isMinimized());
}

TEST_F(TrayLaterTest, AWindowPutAwayInATrayThatGoesComesBackMinimised) {
  startTray();
  makeApp({.tray = std::nullopt});
  ASSERT_TRUE(WaitFor([&] { return st->HasTray(); }, 10s));
  closeWindow();
  ASSERT_FALSE(st->win->isVisible());

  stopTray();
  EXPECT_TRUE(WaitFor([&] { return st->win->isVisible(); }, 10s));
  EXPECT_TRUE(st->win->isMinimized());

  // A new tray takes the icon again; the window stays where it is.
  startTray();
  ASSERT_TRUE(WaitFor([&] { return st->HasTray(); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return !st->tray->geometry().isEmpty(); }, 10s));
  EXPECT_TRUE(st->win->isVisible());
}

// A stream resumed at login on a desktop without a tray (GNOME) starts at
// once: its window is minimised, where the task bar or the overview shows
// what streams and the window holds 終了. A tray that comes later takes the
// window the user has not opened.
TEST_F(TrayLaterTest, WithoutATrayAResumedStreamStartsAtOnceInAMinimisedWindowThatSaysWhatStreams) {
  makeApp({.storedKey = "resume-key", .tray = std::nullopt});
  st->win->hide();
  ASSERT_FALSE(st->HasTray());
  st->resume({autostart::Kind::Desktop, "", false});
  EXPECT_TRUE(st->session().Locked()) << "the start waits for nothing";
  ASSERT_TRUE(WaitFor([&] { return st->win->isVisible() && st->win->isMinimized(); }, 5s));
  EXPECT_TRUE(st->quitBtn->isVisibleTo(st->win));
  const std::string title = S(st->win->windowTitle());
  EXPECT_EQ(title.rfind(status() + " · " + session::ModeDesktop, 0), 0u) << title;
  EXPECT_NE(title.find("Wrenfield Share"), std::string::npos) << title;

  startTray();
  ASSERT_TRUE(WaitFor([&] { return st->HasTray(); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return !st->win->isVisible(); }, 10s));
  EXPECT_EQ(S(st->win->windowTitle()), "Wrenfield Share");
  EXPECT_FALSE(st->quitBtn->isVisibleTo(st->win));
  st->session().StopPressed();
}

}  // namespace
}  // namespace apptest
