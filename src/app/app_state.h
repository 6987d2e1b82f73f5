#pragma once
// The window's one state record: the engine objects, the settings, every
// widget the handlers touch, and the handlers themselves. Made once on the UI
// thread; every method is UI-thread only unless it says otherwise. Background
// tasks (state listener, start tasks, refreshes) are owned here and joined by
// the destructor, so none outlives the record.

#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "ffmpeg/stream_manager.h"
#include "reconnect/reconnect.h"
#include "winlist/winlist.h"

class QApplication;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;

namespace app {

class ModeGroup;
class StatusDot;
class WrapAnywhereLabel;

// Where target lists come from; the defaults are the real enumerations.
// Called on refresh tasks, never on the UI thread.
struct TargetSource {
  std::function<std::vector<winlist::MonitorInfo>()> monitors = winlist::EnumMonitors;
  std::function<std::vector<winlist::WindowInfo>()> windows = winlist::EnumVisibleWindows;
  std::function<std::vector<std::string>()> cameras = winlist::EnumCameras;
};

// Hands jobs from any thread to the UI thread. After detach() (done by the
// owner before it goes away) further jobs are dropped, as are queued ones.
class UiPoster {
 public:
  explicit UiPoster(QObject* context) : context_(context) {}
  void post(std::function<void()> job);
  void detach();

 private:
  std::mutex mu_;
  QObject* context_;
};

// The top-level window: closing it hides it (or minimises it when the
// desktop has no tray, so it can always be reached again).
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(bool hasTray) : hasTray_(hasTray) {}
  // Hides, or minimises without a tray.
  void putAway();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  bool hasTray_;
};

// Background threads that are joined before their owner goes away.
class TaskSet {
 public:
  ~TaskSet() { joinAll(); }
  // Starts fn on a thread of its own; finished threads are joined on the way.
  void run(std::function<void()> fn);
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

struct AppDeps {
  std::shared_ptr<ffmpeg::StreamManager> streamMgr;           // required
  std::shared_ptr<reconnect::ReconnectManager> reconnectMgr;  // required
  TargetSource targets;
  // Whether the desktop offers a tray; unset asks Qt.
  std::optional<bool> trayAvailable;
};

class AppState {
 public:
  // Start-up steps 6-8: takes the engines, loads the settings, copies the key.
  // Also sets the stream manager's unexpected-exit hook and the restart's
  // give-up callback (replacing earlier ones), so a stream that dies is
  // recovered and a recovery that gives up ends idle.
  AppState(QApplication* app, AppDeps deps);
  // Removes those two callbacks (waiting for one that is running), stops the
  // listener and joins every task; the engines live on with their other
  // owners. Does not stop a running stream (shutdown does that).
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Start-up steps 10-15 in order: window, content, tray, state listener,
  // address line. Call once.
  void build(const QIcon& icon);

  // The parts of build(), public so start-up reads like its steps.
  void createWindow(const QIcon& icon);
  QWidget* buildUI();
  void setupTray(const QIcon& icon);
  void startStateListener();
  void updateURLLabel(const std::string& key);

  // Tray "終了": stop the restart, stop the stream (3 s at most), quit.
  void shutdown();
  // Tray "ウィンドウを表示": show, raise, focus.
  void showWindow();

  // Shows the target row and refreshes the list for a target mode, hides
  // the row otherwise; then re-lays out the window.
  void onModeChanged(const std::string& label);
  // Marks the refresh button busy and enumerates the selected mode's targets
  // on a task of its own; the result replaces the list unless a newer
  // refresh started meanwhile. Never fails: nothing found shows the mode's
  // no-target entry.
  void refreshTargetList();
  // Checks the input (a refusal shows for 4 s and changes nothing else),
  // saves the key, copies the viewer address, locks the controls, starts the
  // stream on a task of its own and puts the window away. A failed start
  // shows its error for 6 s (also as a tray notification while the window is
  // hidden) and unlocks.
  void onStartClicked();
  // Stops the periodic restart (cancelling a pending recovery), then the
  // stream (waits for the kill); unlocks the controls and shows "停止中" at
  // once, also when the stream had already died.
  void onStopClicked();
  // Status text and dot colour for s ("不明" and an unchanged dot for
  // values outside the four states).
  void updateStatusUI(ffmpeg::State s);
  // Shows msg instead of the state for dur. With holdAgainstStopped, a
  // StateStopped arriving meanwhile does not cut the message short.
  void showTempStatus(const std::string& msg, std::chrono::milliseconds dur, bool holdAgainstStopped = false);

  bool controlsLocked() const { return locked_; }

  // Called on the UI thread with the status text and dot colour each time
  // the status line changes, even when no paint happens in between. For
  // tests and diagnostics; empty by default.
  std::function<void(const QString& text, const QColor& dotColor)> statusShown;
  // Called on the UI thread with each tray notification's text right after
  // it was handed to the tray. For tests; empty by default.
  std::function<void(const QString& text)> notified;

  // Fields of the record, in the documented order. The references are set
  // before the event loop runs and never change.
  QApplication* uiApp = nullptr;
  MainWindow* win = nullptr;
  std::shared_ptr<ffmpeg::StreamManager> streamMgr;
  std::shared_ptr<reconnect::ReconnectManager> reconnectMgr;
  config::Config cfg;
  QLineEdit* keyEntry = nullptr;
  WrapAnywhereLabel* urlLabel = nullptr;
  StatusDot* statusDot = nullptr;
  QLabel* statusLabel = nullptr;
  QPushButton* startBtn = nullptr;
  QPushButton* stopBtn = nullptr;
  ModeGroup* modeGroup = nullptr;
  QComboBox* targetSelect = nullptr;
  QPushButton* refreshBtn = nullptr;
  QWidget* targetRow = nullptr;
  bool deskApp = false;  // the desktop offers a tray

  // mu guards the next five fields (and refreshGen_, the refresh ticket).
  std::mutex mu;
  ffmpeg::State currentState = ffmpeg::StateStopped;
  std::string currentKey;
  std::vector<winlist::WindowInfo> windowInfos;
  std::vector<winlist::MonitorInfo> monitorInfos;
  std::vector<std::string> cameraInfos;

  QCheckBox* encoderCheck = nullptr;

  // Not in the record proper, kept for the handlers and for tests.
  QPushButton* copyBtn = nullptr;
  QSystemTrayIcon* tray = nullptr;
  QMenu* trayMenu = nullptr;

 private:
  void onKeyChanged(const QString& text);
  void onCopyClicked();
  void lockControls();
  void unlockControls();
  void listenStateChanges();
  void onStateChange(const ffmpeg::StateChange& change);
  void notifyStatus();
  // Shows msg as a tray notification when the window cannot be seen and a
  // tray exists; without a tray the minimised window shows the status line.
  void notifyIfHidden(const std::string& msg);
  // Exit watcher thread: the stream ended on its own after it went live.
  void onStreamDied();
  // UI thread: the outcome of onStreamDied for the stream armed as `gen`.
  void onStreamDropped(std::uint64_t gen, bool recovering);
  // UI thread: the recovery gave up with `err`, unless the user stopped
  // (userGen no longer current).
  void onRecoveryGaveUp(std::uint64_t userGen, const std::string& err);

  TargetSource targets_;
  std::unique_ptr<QObject> uiContext_;
  std::shared_ptr<UiPoster> poster_;
  bool locked_ = false;
  bool refreshBusy_ = false;
  bool shuttingDown_ = false;

  std::uint64_t refreshGen_ = 0;  // under mu

  // Temporary status message bookkeeping (UI thread).
  std::uint64_t tempSeq_ = 0;
  bool tempActive_ = false;
  bool tempHoldsStopped_ = false;

  // Start tickets: a stop, shutdown or failed-stream report bumps startGen_
  // so a start task still in Start does not arm the periodic restart
  // afterwards; userStopGen_ moves only for stop and shutdown, which also
  // silence that task's failure message. startMu_ orders the check against
  // the restart's Start.
  std::mutex startMu_;
  std::uint64_t startGen_ = 0;
  std::uint64_t userStopGen_ = 0;
  // Under startMu_ as well. liveGen_ is the startGen_ the periodic restart
  // was armed under: a death is ours to recover only while it is current.
  // A death noticed while a start task has not armed yet is left to that
  // task (diedDuringStart_), so exactly one recovery is requested per death.
  std::optional<std::uint64_t> liveGen_;
  int startsInFlight_ = 0;
  bool diedDuringStart_ = false;

  // The engines' callbacks reach this record through it; the destructor
  // clears owner under mu, so no callback still running uses a dead record.
  struct EngineLink {
    std::mutex mu;
    AppState* owner = nullptr;
  };
  std::shared_ptr<EngineLink> link_ = std::make_shared<EngineLink>();

  std::atomic<bool> listenerStop_{false};
  std::thread listener_;
  TaskSet tasks_;
};

// Registers the embedded resources (":/icon.png"), which live in a static
// library the linker would otherwise drop. Call before using them; repeatable.
void LoadResources();

// WRENFIELD_RESTART_INTERVAL_MS from the environment, when set to a number
// (tests use it to see a periodic restart without waiting nine minutes).
std::optional<std::chrono::nanoseconds> RestartIntervalOverride();

}  // namespace app
