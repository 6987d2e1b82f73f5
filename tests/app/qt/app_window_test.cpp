// The main window's layout, key and address, copy button, capture modes,
// window size and close, the tray, and the target list refresh.
#include <QAction>
#include <QCloseEvent>
#include <QFont>
#include <QLayout>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app_fixture.h"
#include "autostart/autostart.h"
#include "wrenfield/wrenfield.h"

namespace apptest {
namespace {

class WindowTest : public AppFixture {};

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(WindowTest, InitialStateWithAndWithoutStoredKey) {
  struct Case {
    std::optional<std::string> stored;
    std::string entry;
    std::string url;
  };
  const std::vector<Case> cases{
      {std::nullopt, "", "（ストリームキーを入力してください）"},
      {"world-dev-abc123", "world-dev-abc123", wrenfield::ViewURL("world-dev-abc123")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    std::filesystem::remove_all(dir_ / "config");
    makeApp({.storedKey = c.stored});
    EXPECT_EQ(S(st->keyEntry->text()), c.entry);
    EXPECT_EQ(S(st->keyEntry->placeholderText()), "例: world-dev-abc123");
    EXPECT_EQ(S(st->urlLabel->text()), c.url);

    EXPECT_EQ(S(st->encoderCheck->text()), "GPUエンコードを使用する (NVENC / 負荷軽減)");
    EXPECT_FALSE(st->encoderCheck->isChecked());
    EXPECT_EQ(S(st->modeGroup->selected()), session::ModeDesktop);
    std::vector<std::string> labels;
    for (auto* b : st->modeGroup->buttons()) labels.push_back(S(b->text()));
    EXPECT_EQ(labels,
              (std::vector<std::string>{"全画面 (結合)", "モニター指定", "ウィンドウ指定", "カメラ指定"}));

    EXPECT_FALSE(st->targetRow->isVisible());
    EXPECT_EQ(entries(), std::vector<std::string>{"（更新ボタンで一覧を取得）"});
    EXPECT_EQ(st->targetSelect->currentIndex(), -1);
    EXPECT_EQ(S(st->targetSelect->placeholderText()), "(Select one)");
    EXPECT_EQ(S(st->refreshBtn->text()), "↻ 更新");
    EXPECT_EQ(S(st->copyBtn->text()), "URLをコピー");

    EXPECT_EQ(status(), "停止中");
    EXPECT_EQ(dot(), Q(session::ColorStopped));
    EXPECT_EQ(st->statusDot->size(), QSize(14, 14));
    EXPECT_EQ(S(st->startBtn->text()), "▶ 配信開始");
    EXPECT_EQ(S(st->stopBtn->text()), "■ 停止");
    EXPECT_EQ(st->startBtn->property("importance").toString(), "high");
    EXPECT_EQ(st->stopBtn->property("importance").toString(), "danger");
    EXPECT_EQ(enabledStates(), idleStates());
    EXPECT_EQ(st->startBtn->width(), st->stopBtn->width());
    st.reset();
  }
}

// The mode selected while the window is built reaches the session only once
// every widget exists: in a Wayland session its warning is the first thing
// the status row says, and the idle state comes back after it.
TEST_F(WindowTest, AWaylandSessionBuildsTheWindowAndWarnsAtTheDefaultMode) {
  makeApp({.wayland = true, .screenCast = session::ScreenCastProbe{session::ScreenCast::TooOld, 3}});
  EXPECT_EQ(S(st->modeGroup->selected()), session::ModeDesktop);
  EXPECT_EQ(status(), session::WaylandCaptureNote({session::ScreenCast::TooOld, 3}));
  EXPECT_EQ(dot(), Q(session::ColorStopped));
  EXPECT_FALSE(st->targetRow->isVisible());
  EXPECT_EQ(enabledStates(), idleStates());
  EXPECT_TRUE(WaitFor([&] { return status() == "停止中"; }, 8s));
}

TEST_F(WindowTest, OnlyKeyLabelAndStatusAreBold) {
  makeApp();
  std::map<std::string, bool> bold;
  for (auto* l : st->win->findChildren<QLabel*>()) bold[S(l->text())] = l->font().bold();
  EXPECT_TRUE(bold.at("ストリームキー:"));
  EXPECT_TRUE(bold.at("停止中"));
  EXPECT_FALSE(bold.at("キャプチャ:"));
  EXPECT_FALSE(bold.at("配信URL:"));
  EXPECT_FALSE(st->urlLabel->font().bold());
}

TEST_F(WindowTest, EveryEditUpdatesTheAddress) {
  makeApp();
  QTest::keyClicks(st->keyEntry, "ab");
  EXPECT_EQ(S(st->urlLabel->text()), wrenfield::ViewURL("ab"));
  QTest::keyClick(st->keyEntry, Qt::Key_Backspace);
  EXPECT_EQ(S(st->urlLabel->text()), wrenfield::ViewURL("a"));
  QTest::keyClick(st->keyEntry, Qt::Key_Backspace);
  EXPECT_EQ(S(st->urlLabel->text()), "（ストリームキーを入力してください）");
  // Whitespace around a key is not part of it: spaces alone are no key, and
  // a pasted key with a trailing blank gives the address of the key itself.
  QTest::keyClicks(st->keyEntry, "  ");
  EXPECT_EQ(S(st->urlLabel->text()), "（ストリームキーを入力してください）");
  st->copyBtn->click();
  EXPECT_EQ(clip(), "clipboard-sentinel");
  QTest::keyClicks(st->keyEntry, "k1 ");
  EXPECT_EQ(S(st->urlLabel->text()), wrenfield::ViewURL("k1"));
  st->copyBtn->click();
  EXPECT_EQ(clip(), wrenfield::ViewURL("k1"));
  // Typing never touches the settings file.
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(WindowTest, TextFromOutsideIsShownAsPlainText) {
  makeApp();
  const int width = st->win->width();
  // An error quoting a window title carries whatever the title holds.
  const std::string hostile = "⚠ 起動失敗: <img src=x width=4000><b>bold</b>";
  st->ShowStatus(hostile, std::nullopt);
  st->ShowURL("<img src=x width=4000>");
  Pump(50ms);
  EXPECT_EQ(S(st->statusLabel->text()), hostile);
  EXPECT_EQ(st->statusLabel->textFormat(), Qt::PlainText);
  EXPECT_EQ(st->urlLabel->textFormat(), Qt::PlainText);
  EXPECT_LT(st->statusLabel->sizeHint().width(), 1000);  // no 4000-pixel image laid out
  EXPECT_EQ(st->win->width(), width);
}

TEST_F(WindowTest, AddressWrapsInsideItself) {
  makeApp({.storedKey = std::string(120, 'k')});
  const int oneLine = st->urlLabel->fontMetrics().height();
  EXPECT_GT(st->urlLabel->height(), oneLine * 2);
  EXPECT_LE(st->urlLabel->width(), st->win->width());
  EXPECT_EQ(S(st->urlLabel->text()), wrenfield::ViewURL(std::string(120, 'k')));
}

TEST_F(WindowTest, CopyButton) {
  makeApp();
  st->copyBtn->click();  // empty entry: nothing happens
  EXPECT_EQ(clip(), "clipboard-sentinel");
  EXPECT_EQ(S(st->copyBtn->text()), "URLをコピー");

  st->keyEntry->setText("key-1");
  st->copyBtn->click();
  EXPECT_EQ(clip(), wrenfield::ViewURL("key-1"));
  EXPECT_EQ(S(st->copyBtn->text()), "✓ コピー完了");
  Pump(1000ms);
  EXPECT_EQ(S(st->copyBtn->text()), "✓ コピー完了");
  EXPECT_TRUE(WaitFor([&] { return S(st->copyBtn->text()) == "URLをコピー"; }, 3s));
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

// What a keyboard user expects: Enter after the key starts, Enter on a
// focused button presses it, Esc puts the window away.
TEST_F(WindowTest, EnterStartsOrPressesTheFocusedButtonAndEscPutsTheWindowAway) {
  makeApp();
  QTest::keyClick(st->keyEntry, Qt::Key_Return);
  EXPECT_EQ(status(), session::MsgNoKey);  // the same checks as a click

  st->keyEntry->setText("enter-key");
  QTest::keyClick(st->copyBtn, Qt::Key_Return);
  EXPECT_EQ(clip(), wrenfield::ViewURL("enter-key"));

  QTest::keyClick(st->keyEntry, Qt::Key_Enter);  // the keypad's
  EXPECT_TRUE(st->controlsLocked());
  ASSERT_TRUE(WaitFor([&] { return status() == "配信中"; }));
  EXPECT_EQ(clip(), wrenfield::ViewURL("enter-key"));
  // The start put the window away; Enter on the stop button ends the stream.
  st->showWindow();
  ASSERT_TRUE(WaitFor([&] { return st->win->isVisible(); }, 2s));
  QTest::keyClick(st->stopBtn, Qt::Key_Return);
  EXPECT_FALSE(st->controlsLocked());
  EXPECT_TRUE(WaitFor([&] { return status() == "停止中"; }));

  QTest::keyClick(st->keyEntry, Qt::Key_Escape);
  Pump(50ms);
  EXPECT_FALSE(st->win->isVisible());
  EXPECT_FALSE(st->controlsLocked());
  EXPECT_EQ(S(st->keyEntry->text()), "enter-key");
}

TEST_F(WindowTest, TappingTheSelectedModeClearsIt) {
  makeApp();
  std::vector<std::string> seen;
  QObject::connect(st->modeGroup, &app::ModeGroup::selectionChanged,
                   [&](const QString& l) { seen.push_back(S(l)); });
  QRadioButton* desktop = st->modeGroup->buttons()[0];
  QTest::mouseClick(desktop, Qt::LeftButton);
  EXPECT_EQ(S(st->modeGroup->selected()), "");
  EXPECT_FALSE(desktop->isChecked());
  QTest::mouseClick(desktop, Qt::LeftButton);
  EXPECT_EQ(S(st->modeGroup->selected()), session::ModeDesktop);
  EXPECT_TRUE(desktop->isChecked());
  // From code: the selected option again is silent, another one is not.
  st->modeGroup->setSelected(session::ModeDesktop);
  EXPECT_EQ(seen, (std::vector<std::string>{"", session::ModeDesktop}));
  st->modeGroup->setSelected(session::ModeMonitor);
  EXPECT_EQ(seen.back(), session::ModeMonitor);
  int checked = 0;
  for (auto* b : st->modeGroup->buttons()) checked += b->isChecked();
  EXPECT_EQ(checked, 1);
}

TEST_F(WindowTest, WindowIsFixedAt440By400OrItsContentsMinimum) {
  makeApp();
  EXPECT_EQ(S(st->win->windowTitle()), "Wrenfield Share");
  EXPECT_FALSE(st->win->windowIcon().isNull());
  // 440 x 400 unless the content cannot fit (the four mode options in the
  // CJK font need more width than 440 here).
  const QSize least = st->win->layout()->totalMinimumSize();
  const QSize expected = QSize(440, 400).expandedTo(least);
  EXPECT_EQ(st->win->size(), expected);
  EXPECT_EQ(st->win->minimumSize(), expected);
  EXPECT_EQ(st->win->maximumSize(), expected);
  EXPECT_EQ(expected.height(), 400);
  // Showing the target row neither grows it nor pushes content out.
  chooseMode(session::ModeMonitor);
  Pump(50ms);
  EXPECT_EQ(st->win->size(), expected);
  EXPECT_TRUE(st->targetRow->isVisible());
  EXPECT_LE(st->startBtn->mapTo(st->win, QPoint(0, st->startBtn->height())).y(), expected.height());
}

TEST_F(WindowTest, CloseHidesWithTrayMinimisesWithout) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    makeApp({.tray = tray});
    st->keyEntry->setText("kept");
    chooseMode(session::ModeWindow);
    EXPECT_TRUE(WaitFor([&] { return refreshIdle(); }));
    EXPECT_FALSE(st->win->close());  // refused: it only goes away
    Pump(50ms);
    if (tray) {
      EXPECT_FALSE(st->win->isVisible());
    } else {
      EXPECT_TRUE(st->win->isMinimized());
    }
    st->showWindow();
    Pump(50ms);
    EXPECT_TRUE(st->win->isVisible());
    EXPECT_FALSE(st->win->isMinimized());
    EXPECT_EQ(S(st->keyEntry->text()), "kept");
    EXPECT_EQ(S(st->modeGroup->selected()), session::ModeWindow);
    EXPECT_EQ(status(), "停止中");
    st.reset();
  }
}

TEST_F(WindowTest, TrayHasExactlyItsFourEntries) {
  makeApp({.tray = true});
  ASSERT_NE(st->tray, nullptr);
  EXPECT_TRUE(st->tray->isVisible());
  EXPECT_FALSE(st->tray->icon().isNull());
  EXPECT_TRUE(st->tray->toolTip().isEmpty());
  QMenu* menu = st->tray->contextMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(S(menu->title()), "Wrenfield Share");
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(S(actions[0]->text()), "ウィンドウを表示");
  EXPECT_EQ(S(actions[1]->text()), "ログイン時に自動で配信を開始");
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(S(actions[3]->text()), "終了");
  for (auto* a : actions) {
    EXPECT_TRUE(a->isEnabled());
    EXPECT_EQ(a->isCheckable(), a == actions[1]);
    EXPECT_TRUE(a->icon().isNull());
    EXPECT_EQ(a->menu(), nullptr);
  }
}

TEST_F(WindowTest, StartAtLoginRegistersTheWindowsChoiceAndItsMarkShowsWhatIsRegistered) {
  const std::string title = "配信 \"用\" 100% $HOME `id` C:\\x";
  app::TargetSource targets;
  targets.windows = [title] { return std::vector<winlist::WindowInfo>{{"other", 1}, {title, 2}}; };
  const auto config = std::filesystem::path(std::getenv("XDG_CONFIG_HOME"));
  const auto entry = config / "autostart" / "example.wrenfield.share.desktop";
  const auto choiceFile = config / "WrenfieldShare" / "autostart.json";
  // "This program" is the test program here.
  const auto self = std::get<std::filesystem::path>(autostart::ThisProgram());
  const autostart::Choice want{autostart::Kind::Window, title, true};

  // No saved key (one typed but never started counts as none): refused.
  makeApp({.tray = true});
  QAction* item = st->tray->contextMenu()->actions()[1];
  st->keyEntry->setText("typed-only");
  item->trigger();
  EXPECT_EQ(status(), session::MsgNoKey);
  EXPECT_FALSE(item->isChecked());
  EXPECT_FALSE(std::filesystem::exists(entry));

  st.reset();
  makeApp({.storedKey = "saved", .targets = targets, .tray = true});
  const std::string settings = fileText(configFile());
  item = st->tray->contextMenu()->actions()[1];
  chooseMode(session::ModeWindow);
  ASSERT_TRUE(WaitFor([&] { return entries().size() == 2; }));
  pickTarget(title);
  st->encoderCheck->setChecked(true);
  item->trigger();
  EXPECT_TRUE(item->isChecked());
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart::Registered(self), want);
  // The entry starts this program with "--resume" alone; the choice is in
  // its own file; the settings keep their one member.
  EXPECT_EQ(autostart::RegisteredCommand(), (std::vector<std::string>{self.string(), "--resume"}));
  const std::string text = fileText(entry);
  EXPECT_EQ(text.find("saved"), std::string::npos) << text;
  EXPECT_EQ(text.find(title), std::string::npos) << text;
  EXPECT_EQ(autostart::DecodeChoice(fileText(choiceFile)), want);
  EXPECT_EQ(fileText(choiceFile).find("saved"), std::string::npos);
  EXPECT_EQ(fileText(configFile()), settings);

  // Removed behind our back: the mark follows when the menu opens.
  std::filesystem::remove(entry);
  emit st->tray->contextMenu()->aboutToShow();
  EXPECT_FALSE(item->isChecked());
  item->trigger();
  EXPECT_TRUE(item->isChecked());
  EXPECT_TRUE(std::filesystem::exists(entry));
  item->trigger();
  EXPECT_FALSE(item->isChecked());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(std::filesystem::exists(choiceFile));
}

// A registration that would not start this program with a valid choice shows
// unchecked, and checking the item repairs it.
TEST_F(WindowTest, TheMarkIsUncheckedForARegistrationOfAnotherCopyAndCheckingRepairsIt) {
  const auto self = std::get<std::filesystem::path>(autostart::ThisProgram());
  makeApp({.storedKey = "saved", .tray = true});
  QAction* item = st->tray->contextMenu()->actions()[1];
  QMenu* menu = st->tray->contextMenu();

  // An older copy in another folder, still there, registered itself.
  const auto older = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")).parent_path() / "old" / "wrenfield-share";
  std::filesystem::create_directories(older.parent_path());
  std::filesystem::copy_file(self, older);
  ASSERT_EQ(autostart::Register(older, autostart::Choice{}), std::nullopt);
  emit menu->aboutToShow();
  EXPECT_FALSE(item->isChecked());
  item->trigger();  // checks it: this program is registered instead
  EXPECT_TRUE(item->isChecked());
  EXPECT_EQ(autostart::RegisteredCommand(), (std::vector<std::string>{self.string(), "--resume"}));
  EXPECT_EQ(autostart::Registered(self), autostart::Choice{});

  // The registered program gone (the older copy's folder deleted after it
  // wrote its entry), or its choice file damaged: unchecked again.
  ASSERT_EQ(autostart::Register(older, autostart::Choice{}), std::nullopt);
  std::filesystem::remove_all(older.parent_path());
  emit menu->aboutToShow();
  EXPECT_FALSE(item->isChecked());
  item->trigger();
  EXPECT_TRUE(item->isChecked());
  std::ofstream(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "WrenfieldShare" / "autostart.json",
                std::ios::trunc)
      << "{";
  emit menu->aboutToShow();
  EXPECT_FALSE(item->isChecked());
  item->trigger();
  EXPECT_TRUE(item->isChecked());
  EXPECT_EQ(autostart::Registered(self), autostart::Choice{});
}

TEST_F(WindowTest, NoTrayWithoutDesktopSupport) {
  makeApp({.tray = false});
  EXPECT_EQ(st->tray, nullptr);
}

TEST_F(WindowTest, TrayShowEntryAndPrimaryClickShowTheWindow) {
  makeApp({.tray = true});
  QMenu* menu = st->tray->contextMenu();

  st->win->hide();
  menu->actions()[0]->trigger();
  EXPECT_TRUE(WaitFor([&] { return st->win->isVisible(); }, 2s));

  st->win->hide();
  emit st->tray->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(WaitFor([&] { return st->win->isVisible(); }, 2s));
  // A click while visible leaves it visible; other activations do nothing.
  emit st->tray->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(st->win->isVisible());
  st->win->hide();
  emit st->tray->activated(QSystemTrayIcon::Context);
  Pump(50ms);
  EXPECT_FALSE(st->win->isVisible());
}

TEST_F(WindowTest, TrayQuitStopsTheStreamThenEndsTheLoop) {
  makeApp({.storedKey = "quit-key", .tray = true, .restartInterval = 200ms});
  st->startBtn->click();
  ASSERT_TRUE(WaitFor([&] { return status() == "配信中"; }));
  // With the window shown, whose close is refused, quitting still ends.
  st->showWindow();
  auto grandchild = fake::ReadPidFile(pidFile(), 5s);
  ASSERT_TRUE(grandchild);
  // Chosen from the open menu, as a user does.
  QTimer::singleShot(0, [&] {
    QMenu* menu = st->tray->contextMenu();
    menu->popup(QPoint(100, 100));
    QTimer::singleShot(200, [menu] {
      const QRect item = menu->actionGeometry(menu->actions()[3]);
      QTest::mouseClick(menu, Qt::LeftButton, {}, item.center());
    });
  });
  QTimer watchdog;  // a quit that does not end the loop fails, not hangs
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  watchdog.start(15s);
  const int rc = QCoreApplication::exec();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(st->streamMgr->Running());
  EXPECT_FALSE(st->reconnectMgr->Running());
  EXPECT_TRUE(fake::ProcessGone(*grandchild, 3s));
  // A second quit is ignored.
  st->shutdown();
}

// Refresh: the list follows the enumeration of the selected mode.

std::vector<winlist::WindowInfo> Windows(std::vector<std::string> titles) {
  std::vector<winlist::WindowInfo> out;
  std::uintptr_t id = 100;
  for (auto& t : titles) out.push_back({t, id++});
  return out;
}

TEST_F(WindowTest, RefreshPerModeWithAndWithoutResults) {
  struct Case {
    const char* mode;
    bool empty;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {session::ModeMonitor, false, {"メイン (1920x1080)", "モニター2 (1280x1024)"}},
      {session::ModeMonitor, true, {"（モニターが見つかりません）"}},
      {session::ModeWindow, false, {"Alpha", "beta", "エディタ"}},
      {session::ModeWindow, true, {"（ウィンドウが見つかりません）"}},
      {session::ModeCamera, false, {"HD Camera", "仮想カメラ"}},
      {session::ModeCamera, true, {"（カメラが見つかりません）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.empty ? " empty" : ""));
    auto gate = std::make_shared<Gate>();
    OpenOnExit opener{gate};
    app::TargetSource src;
    const bool empty = c.empty;
    src.monitors = [gate, empty] {
      gate->wait();
      return empty ? std::vector<winlist::MonitorInfo>{}
                   : std::vector<winlist::MonitorInfo>{Monitor(1, true, 0, 0, 1920, 1080),
                                                       Monitor(2, false, -1280, 0, 1280, 1024)};
    };
    src.windows = [gate, empty] {
      gate->wait();
      return empty ? std::vector<winlist::WindowInfo>{} : Windows({"Alpha", "beta", "エディタ"});
    };
    src.cameras = [gate, empty] {
      gate->wait();
      return empty ? std::vector<std::string>{} : std::vector<std::string>{"HD Camera", "仮想カメラ"};
    };
    makeApp({.targets = src});
    chooseMode(c.mode);
    EXPECT_TRUE(st->targetRow->isVisible());
    // Busy while the enumeration runs; the list keeps its old entries.
    EXPECT_EQ(S(st->refreshBtn->text()), "取得中...");
    EXPECT_FALSE(st->refreshBtn->isEnabled());
    EXPECT_TRUE(st->targetSelect->isEnabled());
    EXPECT_EQ(entries(), std::vector<std::string>{"（更新ボタンで一覧を取得）"});
    gate->open();
    ASSERT_TRUE(WaitFor([&] { return refreshIdle(); }));
    EXPECT_TRUE(st->refreshBtn->isEnabled());
    EXPECT_EQ(entries(), c.expected);
    EXPECT_EQ(st->targetSelect->currentIndex(), -1);
    // Refresh again with an entry chosen: the choice is cleared.
    st->targetSelect->setCurrentIndex(0);
    st->refreshBtn->click();
    ASSERT_TRUE(WaitFor([&] { return refreshIdle(); }));
    EXPECT_EQ(st->targetSelect->currentIndex(), -1);
    // Back to the desktop: the row hides and keeps its entries.
    chooseMode(session::ModeDesktop);
    EXPECT_FALSE(st->targetRow->isVisible());
    EXPECT_EQ(entries(), c.expected);
    st.reset();
  }
}

TEST_F(WindowTest, ASupersededRefreshIsDiscarded) {
  auto slowGate = std::make_shared<Gate>();
  OpenOnExit opener{slowGate};
  auto monitorCalls = std::make_shared<std::atomic<int>>(0);
  app::TargetSource src;
  src.monitors = [slowGate, monitorCalls] {
    ++*monitorCalls;
    slowGate->wait();
    return std::vector<winlist::MonitorInfo>{Monitor(1, true, 0, 0, 800, 600)};
  };
  src.windows = [] { return Windows({"Newer"}); };
  makeApp({.targets = src});
  chooseMode(session::ModeMonitor);  // slow
  chooseMode(session::ModeWindow);   // fast, newer
  ASSERT_TRUE(WaitFor([&] { return entries() == std::vector<std::string>{"Newer"}; }));
  EXPECT_TRUE(refreshIdle());
  slowGate->open();
  ASSERT_TRUE(WaitFor([&] { return *monitorCalls == 1; }));
  Pump(300ms);
  EXPECT_EQ(entries(), std::vector<std::string>{"Newer"});
  EXPECT_TRUE(refreshIdle());
  EXPECT_TRUE(st->refreshBtn->isEnabled());
}

TEST_F(WindowTest, RealEnumerationFillsTheMonitorList) {
  makeApp();  // the real sources, on this test's display
  chooseMode(session::ModeMonitor);
  ASSERT_TRUE(WaitFor([&] { return refreshIdle(); }, 15s));
  const auto e = entries();
  ASSERT_FALSE(e.empty());
  if (e[0] != "（モニターが見つかりません）") {
    EXPECT_EQ(e[0].rfind("メイン (", 0), 0u) << e[0];
  }
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// WRENFIELD_SCREENSHOT=<file.png>: saves the window as the user first sees it
// with a stored key (for the README). Skipped otherwise.
TEST_F(WindowTest, Screenshot) {
  const auto out = fake::GetEnv("WRENFIELD_SCREENSHOT");
  if (!out) GTEST_SKIP() << "WRENFIELD_SCREENSHOT not set";
  makeApp({.storedKey = "world-dev-abc123"});
  Pump(300ms);
  ASSERT_TRUE(st->win->grab().save(QString::fromStdString(*out), "PNG"));
}

}  // namespace
}  // namespace apptest
