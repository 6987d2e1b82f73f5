#pragma once
// The Linux shell's one state record: the engine objects, the settings, every
// widget, and the session that makes every decision. The widgets only show
// what the session says (AppState is its View) and forward their events to
// it. Made once on the UI thread; every method is UI-thread only.

#include <QColor>
#include <QIcon>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autostart.h"
#include "config/config.h"
#include "ffmpeg/stream_manager.h"
#include "reconnect/reconnect.h"
#include "session/session.h"
#include "winlist/winlist.h"

class QApplication;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QAction;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace app {

class ModeGroup;
class StatusDot;
class TrayWatch;
class WrapAnywhereLabel;

using TargetSource = session::TargetSource;

// The session's loop on Qt's: jobs are queued to a context object living on
// the UI thread; a job posted after detach() (the owner is going away) is
// dropped, as are queued ones once the context is deleted.
class QtLoop : public session::Loop {
 public:
  explicit QtLoop(QObject* context) : context_(context) {}
  void Post(Job job) override;
  TimerId After(std::chrono::milliseconds delay, Job job) override;
  void Cancel(TimerId id) override;
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void detach();

 private:
  std::mutex mu_;
  QObject* context_;
  TimerId nextId_ = 0;
  std::map<TimerId, QTimer*> timers_;  // UI thread
};

// The top-level window: closing it hides it (or minimises it when the
// desktop has no tray, so it can always be reached again).
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow() = default;
  // Hides, or minimises without a tray.
  void putAway();
  // Asked at each close: a tray can come or go while the program runs.
  void setHasTray(std::function<bool()> hasTray) { hasTray_ = std::move(hasTray); }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  std::function<bool()> hasTray_;  // unset until the tray is set up: closing minimises
};

struct AppDeps {
  std::shared_ptr<ffmpeg::StreamManager> streamMgr;           // required
  std::shared_ptr<reconnect::ReconnectManager> reconnectMgr;  // required
  TargetSource targets;
  // Whether the desktop offers a tray; unset asks Qt.
  std::optional<bool> trayAvailable;
  // Whether the desktop session is Wayland; unset asks the environment.
  std::optional<bool> waylandSession;
  // Asks what the desktop portal offers for screen capture (see
  // session::Deps::probeScreenCast); unset asks the session bus.
  std::function<void(std::function<void(session::ScreenCastProbe)>)> probeScreenCast;
  // In a Wayland session: the screen shared through the desktop portal (see
  // session::Deps::screenShare); unset keeps X11 capture.
  std::shared_ptr<session::ScreenShare> screenShare;
};

class AppState : public session::View {
 public:
  // Takes the engines and loads the settings.
  AppState(QApplication* app, AppDeps deps);
  // Ends the session (its listener and tasks) and removes the window and
  // the tray; the engines live on with their other owners. Does not stop a
  // running stream (shutdown does that).
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // buildWindow, then setupTray. Call once.
  void build(const QIcon& icon);
  // Window and content, and the session's first status and address line,
  // then the selected mode as the session sees it (nothing reaches the
  // session before every widget exists).
  // Start-up shows the window before it sets up the tray, which takes time
  // the first paint need not wait for.
  void buildWindow(const QIcon& icon);

  // The parts of build(), public so start-up reads like its steps.
  void createWindow(const QIcon& icon);
  QWidget* buildUI();
  void setupTray(const QIcon& icon);

  // Tray "終了": stop the restart, stop the stream (3 s at most), quit.
  void shutdown();
  // Tray "ウィンドウを表示" (and a second start of the program): show,
  // raise, focus.
  void showWindow();

  // Widget events, forwarded to the session.
  void onModeChanged(const std::string& label);
  void refreshTargetList();
  void onStartClicked();
  void onStopClicked();

  // Started at login with a recorded choice: the session starts it at once.
  // The window stays hidden in the tray, or is minimised where there is none
  // (and goes into a tray that appears within 30 s, unless opened).
  void resume(const autostart::Choice& choice);
  // Tray "ログイン時に自動で配信を開始": checking registers the window's
  // choice to start at login, unchecking removes it; either way the mark then
  // shows what is registered.
  void onStartAtLoginToggled(bool checked);
  // What the window holds, as a start press would take it.
  session::StartInput currentInput() const;

  bool controlsLocked() const { return session_ && session_->Locked(); }
  session::Session& session() { return *session_; }

  // Called on the UI thread with the status text and dot colour each time
  // the status line changes, even when no paint happens in between. For
  // tests and diagnostics; empty by default.
  std::function<void(const QString& text, const QColor& dotColor)> statusShown;
  // Called on the UI thread with each tray notification's text right after
  // it was handed to the tray. For tests; empty by default.
  std::function<void(const QString& text)> notified;

  // session::View
  void ShowStatus(const std::string& text, std::optional<session::Rgba> dot) override;
  void ShowControls(bool locked, bool refreshBusy) override;
  void ShowTargetRow(bool visible) override;
  void ShowTargets(const std::vector<std::string>& entries) override;
  void ShowURL(const std::string& text) override;
  void ShowCopyLabel(const std::string& text) override;
  void CopyToClipboard(const std::string& text) override;
  void PutAway() override;
  bool WindowSeen() override;
  bool HasTray() override;
  void Notify(const std::string& text) override;
  void ShowTooltip(const std::string& text) override;
  void ShowFFmpegMissing(const std::string& notice) override;

  // Fields of the record. The references are set before the event loop runs
  // and never change.
  QApplication* uiApp = nullptr;
  MainWindow* win = nullptr;
  std::shared_ptr<ffmpeg::StreamManager> streamMgr;
  std::shared_ptr<reconnect::ReconnectManager> reconnectMgr;
  QLineEdit* keyEntry = nullptr;
  WrapAnywhereLabel* urlLabel = nullptr;
  StatusDot* statusDot = nullptr;
  QLabel* statusLabel = nullptr;
  QPushButton* startBtn = nullptr;
  QPushButton* stopBtn = nullptr;
  QPushButton* quitBtn = nullptr;  // shown only where no tray is
  ModeGroup* modeGroup = nullptr;
  QComboBox* targetSelect = nullptr;
  QPushButton* refreshBtn = nullptr;
  QWidget* targetRow = nullptr;
  bool deskApp = false;  // the desktop offers a tray (as last asked)
  QCheckBox* encoderCheck = nullptr;
  QLabel* ffmpegNotice = nullptr;  // what to do while no FFmpeg is found

  // Not in the record proper, kept for the handlers and for tests.
  QPushButton* copyBtn = nullptr;
  QSystemTrayIcon* tray = nullptr;
  QMenu* trayMenu = nullptr;
  QAction* startAtLogin = nullptr;

 private:
  void notifyStatus();
  // Where no tray shows: the title says what streams, and 終了 is in the window.
  void showTrayless();
  // WRENFIELD_STATUS_LOG: every status text, notification and FFmpeg notice,
  // one per line, for end-to-end tests that cannot read pixels as text.
  void traceLine(const char* what, const std::string& text);

  std::unique_ptr<QObject> uiContext_;
  QtLoop loop_;
  config::Config loadedCfg_;
  session::Deps sessionDeps_;
  std::unique_ptr<session::Session> session_;
  bool shuttingDown_ = false;
  std::unique_ptr<std::ofstream> trace_;
  std::optional<bool> trayAvailable_;
  std::unique_ptr<TrayWatch> trayWatch_;
  std::string wantedTarget_;  // a resumed stream's target, selected once listed
  bool begun_ = false;        // the session has begun: widget events reach it
};

// Registers the embedded resources (":/icon.png"), which live in a static
// library the linker would otherwise drop. Call before using them; repeatable.
void LoadResources();

// The program's icon in the sizes a window, a task bar and a tray use, each
// decoded only when first drawn (the full-size ":/icon.png" is not).
QIcon AppIcon();

// WRENFIELD_RESTART_INTERVAL_MS from the environment, when set to a number
// (tests use it to see a periodic restart without waiting nine minutes).
std::optional<std::chrono::nanoseconds> RestartIntervalOverride();
// WRENFIELD_RETRY_WAIT_MS, likewise: the wait between attempts of a stream
// that waits to reconnect, without its spread.
std::optional<std::chrono::milliseconds> RetryWaitOverride();

}  // namespace app
