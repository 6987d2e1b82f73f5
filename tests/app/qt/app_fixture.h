#pragma once
// A real main window (AppState) on the current Qt platform, with the real
// stream manager running the fake FFmpeg placed beside the test program, a
// real periodic restart, settings in a private XDG_CONFIG_HOME and a target
// source the test controls.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "config/config.h"
#include "fake_ffmpeg/fake_support.h"
#include "widgets.h"
#include "session/decisions.h"

namespace apptest {

using namespace std::chrono_literals;

// Runs the event loop until pred holds or timeout passes; returns pred().
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the event loop for d.
inline void Pump(std::chrono::milliseconds d) {
  WaitFor([] { return false; }, d);
}

inline std::string S(const QString& s) { return s.toStdString(); }

// A one-way gate an enumeration can wait at.
class Gate {
 public:
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the test body ends, so a failed assertion never
// leaves a refresh task waiting (the window's teardown joins it).
struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->open(); }
};

// A real top-level window with this title on the test's display, for window
// capture, which looks the title up among the display's windows at launch.
inline std::unique_ptr<QWidget> TitledWindow(const std::string& title) {
  auto w = std::make_unique<QWidget>();
  w->setWindowTitle(QString::fromStdString(title));
  w->resize(200, 100);
  w->show();
  WaitFor([&] { return w->isVisible(); }, std::chrono::seconds(2));
  return w;
}

inline winlist::MonitorInfo Monitor(std::int64_t id, bool primary, std::int64_t x, std::int64_t y, std::int64_t w,
                                    std::int64_t h) {
  winlist::MonitorInfo m;
  m.ID = id;
  m.Name = "\\\\.\\DISPLAY" + std::to_string(id);
  m.IsPrimary = primary;
  m.X = x;
  m.Y = y;
  m.Width = w;
  m.Height = h;
  return m;
}

struct AppOptions {
  std::optional<std::string> storedKey;
  app::TargetSource targets;
  std::optional<bool> tray = true;  // unset: whatever the display offers
  std::chrono::milliseconds restartInterval = 0ms;  // 0: disabled
  std::string fakeMode = "run";
  std::optional<bool> wayland = false;  // unset: whatever the environment says
  // What the desktop portal is found to offer, answered at once; unset asks
  // the session bus.
  std::optional<session::ScreenCastProbe> screenCast;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fake::MakeTempDir("wrenfield-app");
    envs_.push_back(std::make_unique<fake::ScopedEnv>("XDG_CONFIG_HOME", (dir_ / "config").string()));
    envs_.push_back(std::make_unique<fake::ScopedEnv>("FAKE_FFMPEG_RECORD", record().string()));
    envs_.push_back(std::make_unique<fake::ScopedEnv>("FAKE_FFMPEG_GRANDCHILD", "1"));
    envs_.push_back(std::make_unique<fake::ScopedEnv>("FAKE_FFMPEG_PIDFILE", pidFile().string()));
    envs_.push_back(std::make_unique<fake::ScopedEnv>("FAKE_FFMPEG_EXIT_IF_ARG", std::nullopt));
    // A running fake prints progress, as FFmpeg does once its publish is accepted.
    envs_.push_back(std::make_unique<fake::ScopedEnv>("FAKE_FFMPEG_LIVE", "100"));
    QGuiApplication::clipboard()->setText("clipboard-sentinel");
  }

  void TearDown() override {
    if (st) {
      st->reconnectMgr->Stop();
      st->streamMgr->StopAndWait(3s);
      st.reset();
    }
    mode_.reset();
    envs_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void makeApp(AppOptions o = {}) {
    setFakeMode(o.fakeMode);
    if (o.storedKey) {
      config::Config c;
      c.StreamKey = *o.storedKey;
      ASSERT_FALSE(config::Save(c).has_value());
    }
    app::AppDeps deps;
    deps.streamMgr = std::make_shared<ffmpeg::StreamManager>();
    deps.reconnectMgr = std::make_shared<reconnect::ReconnectManager>();
    deps.reconnectMgr->SetInterval(o.restartInterval);
    deps.targets = std::move(o.targets);
    deps.trayAvailable = o.tray;
    deps.waylandSession = o.wayland;
    if (o.screenCast) {
      deps.probeScreenCast = [found = *o.screenCast](std::function<void(session::ScreenCastProbe)> done) {
        done(found);
      };
    }
    st = std::make_unique<app::AppState>(qApp, std::move(deps));
    st->build(QIcon(":/icon.png"));
    st->win->show();
    Pump(50ms);
  }

  void setFakeMode(const std::string& mode) {
    mode_.reset();  // restore first, so the new one remembers the right value
    mode_ = std::make_unique<fake::ScopedEnv>("FAKE_FFMPEG_MODE", mode);
  }

  std::filesystem::path record() const { return dir_ / "record.jsonl"; }
  // The fake's stream launches: the record without the microphone listings
  // (`-sources`) that the window runs with every refresh of its lists.
  std::vector<std::vector<std::string>> streamLaunches() const {
    auto all = fake::ReadRecord(record());
    std::erase_if(all, [](const auto& args) { return std::find(args.begin(), args.end(), "-sources") != args.end(); });
    return all;
  }
  std::filesystem::path pidFile() const { return dir_ / "grandchild.pid"; }
  std::filesystem::path configFile() const { return dir_ / "config" / "WrenfieldShare" / "config.json"; }

  std::string status() const { return S(st->statusLabel->text()); }
  QColor dot() const { return st->statusDot->color(); }
  std::string clip() const { return S(QGuiApplication::clipboard()->text()); }

  // Selects a mode as a user would: clicks its option unless it is selected.
  void chooseMode(const char* label) {
    for (auto* b : st->modeGroup->buttons()) {
      if (S(b->text()) == label) {
        if (!b->isChecked()) b->click();
        return;
      }
    }
    FAIL() << "no mode option " << label;
  }

  bool refreshIdle() const { return S(st->refreshBtn->text()) == session::RefreshIdle; }

  void pickTarget(const std::string& text) {
    const int i = st->targetSelect->findText(QString::fromStdString(text));
    ASSERT_GE(i, 0) << text;
    st->targetSelect->setCurrentIndex(i);
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (int i = 0; i < st->targetSelect->count(); ++i) out.push_back(S(st->targetSelect->itemText(i)));
    return out;
  }

  // Every control's enabled state, in a fixed order, for before/after checks.
  std::vector<bool> enabledStates() const {
    return {st->startBtn->isEnabled(),     st->stopBtn->isEnabled(),  st->modeGroup->isEnabled(),
            st->targetSelect->isEnabled(), st->refreshBtn->isEnabled(), st->keyEntry->isEnabled(),
            st->encoderCheck->isEnabled()};
  }
  static std::vector<bool> idleStates() { return {true, false, true, true, true, true, true}; }
  static std::vector<bool> lockedStates() { return {false, true, false, false, false, false, false}; }

  // The status texts and dot colours seen while pumping until pred holds.
  struct Seen {
    std::string text;
    QColor color;
  };
  // Every text the status line showed (with the dot's colour then), from
  // the current one on, while pumping until pred holds.
  std::vector<Seen> watchStatus(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::vector<Seen> seen{{status(), dot()}};
    st->statusShown = [&seen](const QString& text, const QColor& color) {
      if (seen.back().text != S(text) || seen.back().color != color) seen.push_back({S(text), color});
    };
    WaitFor(pred, timeout);
    st->statusShown = nullptr;
    return seen;
  }

  std::filesystem::path dir_;
  std::unique_ptr<app::AppState> st;

 private:
  std::vector<std::unique_ptr<fake::ScopedEnv>> envs_;
  std::unique_ptr<fake::ScopedEnv> mode_;
};

inline QColor Q(const session::Rgba& c) { return QColor(c.r, c.g, c.b, c.a); }

}  // namespace apptest
