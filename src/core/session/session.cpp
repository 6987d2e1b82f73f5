#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "session/unattended.h"
#include "wrenfield/wrenfield.h"

namespace session {

namespace {

// Where a stream stands, as far as the window is concerned. Only the UI
// thread reads or writes it.
enum class Phase {
  Idle,      // nothing meant to run
  Starting,  // the user's start task is in Start
  Live,      // started; periodic restart armed; recovered when it drops
  Waiting,   // meant to be live, not running: the next attempt is timed
  Retrying,  // meant to be live: an unattended attempt is in Start
};

// Lets background tasks reach the loop while the session exists; afterwards
// their jobs are dropped.
struct Gate {
  std::mutex mu;
  Loop* loop = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // UI thread only

  void post(std::function<void()> job) {
    std::lock_guard lock(mu);
    if (loop == nullptr) return;
    // Checked on the UI thread, where the session is also destroyed.
    loop->Post([alive = alive, job = std::move(job)] {
      if (*alive) job();
    });
  }
  void close() {
    std::lock_guard lock(mu);
    loop = nullptr;
    *alive = false;
  }
};

// The lists of the latest refresh in each mode, shared with refresh tasks
// that may outlive the session.
struct Lists {
  std::mutex mu;
  std::vector<winlist::MonitorInfo> monitors;
  std::vector<winlist::WindowInfo> windows;
  std::vector<std::string> cameras;
  std::uint64_t refreshGen = 0;  // the newest refresh; older ones are discarded
};

// Threads joined before their owner goes away.
class TaskSet {
 public:
  ~TaskSet() { joinAll(); }
  void run(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  void joinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace

struct Session::Impl {
  Impl(View& v, Loop& l, Deps d, config::Config c)
      : view(v), loop(l), deps(std::move(d)), cfg(std::move(c)), gate(std::make_shared<Gate>()) {
    gate->loop = &loop;
  }

  View& view;
  Loop& loop;
  Deps deps;
  config::Config cfg;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<Lists> lists = std::make_shared<Lists>();

  // The stream's lifecycle (UI thread). Every user start, stop, give-up and
  // shutdown moves the epoch on; what a task reports for an older epoch is
  // stale and dropped. The token stops every Start made for the epoch.
  Phase phase = Phase::Idle;
  std::atomic<std::uint64_t> epoch{0};
  ffmpeg::StartToken token;
  bool diedWhileStarting = false;
  bool shutDown = false;

  // Controls and status (UI thread).
  bool locked = false;
  bool refreshBusy = false;
  ffmpeg::State currentState = ffmpeg::StateStopped;
  std::optional<Loop::TimerId> tempTimer;  // a temporary message is shown
  bool tempHolds = false;                  // ...and survives a stopped report
  std::string currentMessage;              // the temporary message shown
  ffmpeg::StreamConfig streamCfg;          // what the live epoch streams

  std::thread listener;
  TaskSet startTasks;

  // While live: the figures shown and the watchdog (UI thread).
  std::optional<Loop::TimerId> healthTimer;
  std::chrono::steady_clock::time_point liveSince{};       // loop time
  std::chrono::steady_clock::time_point streamingSince{};  // the last "配信中" report
  std::string dropCause;      // why the last drop happened, when FFmpeg did not say
  bool dropNotified = false;  // the current incident was notified

  // --- status line -------------------------------------------------------

  void showState(ffmpeg::State s) {
    if (s == ffmpeg::StateStreaming && currentState != ffmpeg::StateStreaming) {
      streamingSince = std::chrono::steady_clock::now();
    }
    currentState = s;
    const bool keepMessage = tempTimer && tempHolds && s == ffmpeg::StateStopped;
    if (!keepMessage) {
      endTemp();
      view.ShowStatus(stateText(), StatusColor(s));
    } else {
      // The dot follows the state; the failure message stays readable.
      view.ShowStatus(currentMessage, StatusColor(s));
    }
    view.ShowTooltip(s == ffmpeg::StateStreaming && phase == Phase::Live
                         ? std::string(AppName) + "\n" + stateText()
                         : std::string(AppName));
  }

  // The current state's text; while live, with FFmpeg's figures.
  std::string stateText() {
    if (currentState != ffmpeg::StateStreaming || phase != Phase::Live) return ffmpeg::String(currentState);
    const auto live = std::chrono::duration_cast<std::chrono::seconds>(loop.Now() - liveSince);
    return LiveStatusText(deps.streamMgr->CurrentHealth().Latest, live);
  }

  void endTemp() {
    if (tempTimer) loop.Cancel(*tempTimer);
    tempTimer.reset();
    tempHolds = false;
  }

  // Shows msg instead of the state for dur; `holds` keeps it through a
  // stopped report (a failure must stay readable for its full time).
  void showTemp(const std::string& msg, std::chrono::milliseconds dur, bool holds) {
    endTemp();
    currentMessage = msg;
    tempHolds = holds;
    view.ShowStatus(msg, std::nullopt);
    tempTimer = loop.After(dur, [this] {
      tempTimer.reset();
      tempHolds = false;
      // The state current now, not the one the message replaced.
      view.ShowStatus(stateText(), std::nullopt);
    });
  }

  // A tray notification, only when the window cannot be seen.
  void notifyIfHidden(const std::string& msg) {
    if (view.HasTray() && !view.WindowSeen()) view.Notify(msg);
  }

  void showControls() { view.ShowControls(locked, refreshBusy); }

  // --- the stream's lifecycle -------------------------------------------

  // Ends everything an epoch started: no Start made for it launches again.
  void endEpoch() {
    if (token) token->store(true);
    token.reset();
    epoch.fetch_add(1);
    phase = Phase::Idle;
    diedWhileStarting = false;
    dropCause.clear();
    dropNotified = false;
    if (healthTimer) loop.Cancel(*healthTimer);
    healthTimer.reset();
    endUnattended();
    view.ShowTooltip(AppName);
  }

  // Once a second while live: the figures, and the watchdog. Nothing runs
  // while idle.
  void scheduleHealth() {
    healthTimer = loop.After(std::chrono::duration_cast<std::chrono::milliseconds>(HealthInterval), [this] {
      healthTimer.reset();
      if (phase != Phase::Live) return;
      checkHealth();
      if (phase == Phase::Live && !healthTimer) scheduleHealth();
    });
  }

  void checkHealth() {
    if (currentState != ffmpeg::StateStreaming) return;  // a restart or recovery is under way
    const ffmpeg::Health h = deps.streamMgr->CurrentHealth();
    const auto quietSince = std::max(h.LastAdvance, streamingSince);
    if (std::chrono::steady_clock::now() - quietSince > deps.stallTimeout) {
      // FFmpeg is alive but nothing goes out: as good as dead.
      dropCause = CauseStalled;
      onDropped();
      return;
    }
    // A stream that has held for a while ends the incident: a later drop
    // is news again.
    if (std::chrono::steady_clock::now() - streamingSince >= StableStreaming) dropNotified = false;
    const std::string text = stateText();
    if (!tempTimer) view.ShowStatus(text, std::nullopt);
    view.ShowTooltip(std::string(AppName) + "\n" + text);
  }

  void onStartResult(std::uint64_t forEpoch, platform::MaybeError err, const std::string& cause) {
    if (forEpoch != epoch.load() || phase != Phase::Starting) return;
    if (err) {
      endEpoch();
      const std::string msg = WithCause(MsgStartFailedPrefix + err->message(), cause);
      showTemp(msg, FailureDuration, /*holds=*/true);
      locked = false;
      showControls();
      notifyIfHidden(msg);
      return;
    }
    phase = Phase::Live;
    liveSince = loop.Now();
    armRestart();
    scheduleHealth();
    if (std::exchange(diedWhileStarting, false)) onDropped();
  }

  void armRestart() {
    auto sm = deps.streamMgr;
    std::weak_ptr<reconnect::ReconnectManager> rm = deps.reconnectMgr;
    auto g = gate;
    const std::uint64_t e = epoch.load();
    ffmpeg::StartToken t = token;
    const std::string url = wrenfield::RTMPURL(streamCfg.StreamKey);
    deps.reconnectMgr->Start([sm] { (void)sm->Stop(); },
                             [this, sm, rm, g, e, t, cfg = streamCfg, url]() -> platform::MaybeError {
                               platform::MaybeError err = sm->Start(cfg, url, t);
                               if (err && !(t && t->load())) {
                                 // A restart whose start failed is a drop like any other: bring
                                 // it back with back-off instead of leaving it dead.
                                 if (auto r = rm.lock()) r->Recover();
                                 g->post([this, e] {
                                   if (e == epoch.load() && phase == Phase::Live) showDropped();
                                 });
                               }
                               return err;
                             },
                             [this, g, e] {
                               g->post([this, e] {
                                 if (e == epoch.load() && phase == Phase::Live)
                                   showState(ffmpeg::StateReconnecting);
                               });
                             });
  }

  // The stream died on its own while meant to be live.
  void onDropped() {
    if (phase == Phase::Starting || phase == Phase::Retrying) {
      diedWhileStarting = true;  // the start task recovers once it is armed
      return;
    }
    if (phase != Phase::Live) return;
    if (deps.reconnectMgr->Recover()) {
      showDropped();
      return;
    }
    // No periodic restart runs (it is disabled) to bring the stream back.
    endEpoch();
    deps.reconnectMgr->Stop();
    showTemp(MsgStreamLost, FailureDuration, /*holds=*/true);
    showState(ffmpeg::StateStopped);
    locked = false;
    showControls();
    notifyIfHidden(MsgStreamLost);
  }

  void showDropped() {
    showState(ffmpeg::StateReconnecting);
    // Once per incident: the attempts of one recovery are not news.
    if (!dropNotified) notifyIfHidden(MsgStreamDropped);
    dropNotified = true;
  }

  void onGaveUp(std::uint64_t forEpoch, const std::string& err, const std::string& cause) {
    if (forEpoch != epoch.load() || phase != Phase::Live) return;
    const std::string why = err.empty() ? dropCause : err;
    if (deps.keepTrying) {
      keepTrying(WithCause(why, cause));
      return;
    }
    endEpoch();
    deps.reconnectMgr->Stop();
    (void)deps.streamMgr->Stop();  // idle already after the failed attempt; makes sure
    const std::string msg = WithCause(MsgRecoveryGaveUpPrefix + why, cause);
    showTemp(msg, FailureDuration, /*holds=*/true);
    showState(ffmpeg::StateStopped);
    locked = false;
    showControls();
    notifyIfHidden(msg);
  }

  void onStateChange(const ffmpeg::StateChange& c) {
    if (holdWaitingStatus(c.State)) return;
    if (phase == Phase::Live && c.State == ffmpeg::StateStopped && c.Err) {
      // A restart's or recovery's failed attempt: the recovery goes on and
      // decides, through its give-up, when the stream is lost.
      showState(ffmpeg::StateReconnecting);
      return;
    }
    showState(c.State);
  }

  void listen() {
    auto& ch = deps.streamMgr->StateCh();
    while (auto c = ch.popUnlessClosed()) {
      gate->post([this, c = *c] { onStateChange(c); });
    }
  }

  // --- target lists ------------------------------------------------------

  void refresh(const std::string& mode) {
    refreshBusy = true;
    showControls();
    std::uint64_t gen;
    {
      std::lock_guard lock(lists->mu);
      gen = ++lists->refreshGen;
    }
    // Detached: a camera listing may take its full bound, and quitting must
    // not wait for it. It holds only what it shares.
    std::thread([kind = KindOfMode(mode), gen, lists = lists, targets = deps.targets, g = gate, this] {
      std::vector<std::string> names;
      // Enumerate without the lock; store only if no newer refresh began, so
      // the stored list always matches the entries the user picks from.
      switch (kind) {
        case TargetKind::Monitor: {
          auto found = targets.monitors();
          for (const auto& m : found) names.push_back(m.DisplayName());
          std::lock_guard lock(lists->mu);
          if (gen != lists->refreshGen) return;
          lists->monitors = std::move(found);
          break;
        }
        case TargetKind::Window: {
          auto found = targets.windows();
          names = winlist::Titles(found);
          std::lock_guard lock(lists->mu);
          if (gen != lists->refreshGen) return;
          lists->windows = std::move(found);
          break;
        }
        case TargetKind::Camera: {
          auto found = targets.cameras();
          names = found;
          std::lock_guard lock(lists->mu);
          if (gen != lists->refreshGen) return;
          lists->cameras = std::move(found);
          break;
        }
        case TargetKind::None: break;
      }
      g->post([this, gen, lists, entries = ListEntries(kind, names)] {
        {
          std::lock_guard lock(lists->mu);
          if (gen != lists->refreshGen) return;  // a newer refresh owns the list and the button
        }
        view.ShowTargets(entries);
        refreshBusy = false;
        showControls();
      });
    }).detach();
  }

  // --- unattended: resumed streams and keeping on trying -------------------

  std::optional<autostart::Choice> resumeChoice;  // resolved again at each attempt until live once
  std::string resumeKey;
  std::optional<Loop::TimerId> retryTimer;
  int waits = 0;              // waits in a row of this incident
  bool waitNotified = false;  // the waiting of this incident was notified
  std::string waitText;       // the waiting status shown
  std::minstd_rand jitterRng{std::random_device{}()};

  void endUnattended() {
    if (retryTimer) loop.Cancel(*retryTimer);
    retryTimer.reset();
    resumeChoice.reset();
    resumeKey.clear();
    waits = 0;
    waitNotified = false;
    waitText.clear();
  }

  // The quick recovery gave up on a stream that was live: wait, then try again.
  void keepTrying(const std::string& why) {
    deps.reconnectMgr->Stop();
    (void)deps.streamMgr->Stop();  // idle already after the failed attempt; makes sure
    if (healthTimer) loop.Cancel(*healthTimer);
    healthTimer.reset();
    if (!waitNotified) notifyIfHidden(MsgWaitingToReconnect);
    waitNotified = true;
    waitToRetry(why);
  }

  void waitToRetry(const std::string& why) {
    phase = Phase::Waiting;
    auto wait = deps.retryWait;
    if (resumeChoice) {
      // A resume at login: the network or the window is often only moments away.
      const std::chrono::milliseconds quick = std::chrono::milliseconds(2000) * (1 << std::min(waits, 5));
      wait = std::min(wait, quick);
    }
    ++waits;
    if (deps.retryJitter.count() > 0) {
      wait += std::chrono::milliseconds(
          std::uniform_int_distribution<std::int64_t>(0, deps.retryJitter.count())(jitterRng));
    }
    wait = std::max(wait, std::chrono::milliseconds(1));
    retryTimer = loop.After(wait, [this] {
      retryTimer.reset();
      if (phase == Phase::Waiting) tryAgain();
    });
    endTemp();
    waitText = WaitingStatusText(deps.wallClock() + wait);
    view.ShowStatus(waitText, ColorReconnecting);
    view.ShowTooltip(std::string(AppName) + "\n" + waitText + "\n" + why);
  }

  // A failed attempt's stopped report must not turn the orange line grey.
  bool holdWaitingStatus(ffmpeg::State s) {
    if ((phase != Phase::Waiting && phase != Phase::Retrying) || s != ffmpeg::StateStopped) return false;
    currentState = s;
    if (!waitText.empty()) view.ShowStatus(waitText, ColorReconnecting);
    return true;
  }

  // One unattended attempt: the recorded target found again (a resume), then
  // a start; its result comes back to onRetryResult.
  void tryAgain() {
    phase = Phase::Retrying;
    const std::uint64_t e = epoch.load();
    std::optional<autostart::Choice> choice = resumeChoice;
    startTasks.run([this, e, choice, key = resumeKey, cfg = streamCfg, targets = deps.targets,
                    sm = deps.streamMgr, t = token, g = gate]() mutable {
      platform::MaybeError err;
      std::string cause;
      if (choice) {
        auto found = ResolveChoice(*choice, targets);
        if (auto* why = std::get_if<std::string>(&found)) {
          err = platform::Error(*why);
        } else {
          cfg = MakeStreamConfig(key, std::get<capture::Target>(found), choice->nvenc);
        }
      }
      if (!err && !(t && t->load())) {
        err = sm->Start(cfg, wrenfield::RTMPURL(cfg.StreamKey), t);
        if (err) cause = sm->LastFailureCause();
      }
      g->post([this, e, cfg, err = std::move(err), cause = std::move(cause)] {
        onRetryResult(e, cfg, err, cause);
      });
    });
  }

  void onRetryResult(std::uint64_t forEpoch, const ffmpeg::StreamConfig& started,
                     const platform::MaybeError& err, const std::string& cause) {
    if (forEpoch != epoch.load() || phase != Phase::Retrying) return;
    if (err) {
      diedWhileStarting = false;
      waitToRetry(WithCause(err->message(), cause));
      return;
    }
    const bool resumed = resumeChoice.has_value();
    const bool wasWaiting = waitNotified;
    streamCfg = started;
    resumeChoice.reset();
    resumeKey.clear();
    waits = 0;
    waitNotified = false;
    waitText.clear();
    dropNotified = false;
    phase = Phase::Live;
    liveSince = loop.Now();
    armRestart();
    scheduleHealth();
    if (resumed) {
      notifyIfHidden(MsgResumed);
    } else if (wasWaiting) {
      notifyIfHidden(MsgStreamBack);
    }
    if (currentState == ffmpeg::StateStreaming) showState(ffmpeg::StateStreaming);
    if (std::exchange(diedWhileStarting, false)) onDropped();
  }
};

Session::Session(View& view, Loop& loop, Deps deps, config::Config cfg)
    : impl_(std::make_unique<Impl>(view, loop, std::move(deps), std::move(cfg))) {
  Impl& m = *impl_;
  auto g = m.gate;
  m.deps.streamMgr->SetOnUnexpectedExit([&m, g] {
    // Runs on an exit watcher; `m` is used only inside the posted job, which
    // the gate drops once the session is gone.
    g->post([&m] { m.onDropped(); });
  });
  m.deps.reconnectMgr->SetOnGiveUp([&m, g, sm = m.deps.streamMgr](const platform::MaybeError& lastError) {
    // The epoch is read on the restart task: a stop made since moved it on.
    const std::uint64_t e = m.epoch.load();
    g->post([&m, e, msg = lastError ? lastError->message() : std::string(), cause = sm->LastFailureCause()] {
      m.onGaveUp(e, msg, cause);
    });
  });
}

Session::~Session() {
  Impl& m = *impl_;
  m.deps.streamMgr->SetOnUnexpectedExit(nullptr);
  m.deps.reconnectMgr->SetOnGiveUp(nullptr);
  m.gate->close();
  m.endTemp();
  m.deps.streamMgr->StateCh().close();
  if (m.listener.joinable()) m.listener.join();
  m.startTasks.joinAll();
}

void Session::Begin() {
  Impl& m = *impl_;
  m.view.ShowStatus(ffmpeg::String(ffmpeg::StateStopped), ColorStopped);
  m.showControls();
  KeyChanged(m.cfg.StreamKey);
  m.listener = std::thread([&m] { m.listen(); });
}

void Session::KeyChanged(const std::string& text) {
  const std::string key = TrimKey(text);
  impl_->view.ShowURL(key.empty() ? std::string(KeyPrompt) : wrenfield::ViewURL(key));
}

void Session::CopyPressed(const std::string& keyText) {
  Impl& m = *impl_;
  const std::string key = TrimKey(keyText);
  if (key.empty()) return;
  m.view.CopyToClipboard(wrenfield::ViewURL(key));
  m.view.ShowCopyLabel(CopyDone);
  // Each press schedules its own reset; the first to fire restores the label.
  m.loop.After(CopyFeedbackDuration, [&m] { m.view.ShowCopyLabel(CopyIdle); });
}

void Session::ModeChanged(const std::string& modeLabel) {
  Impl& m = *impl_;
  const TargetKind kind = KindOfMode(modeLabel);
  m.view.ShowTargetRow(kind != TargetKind::None);
  if (kind != TargetKind::None) m.refresh(modeLabel);
  if (m.deps.waylandSession && kind != TargetKind::Camera && !m.locked) {
    m.showTemp(MsgWaylandCapture, FailureDuration, /*holds=*/false);
  }
}

void Session::RefreshPressed(const std::string& modeLabel) { impl_->refresh(modeLabel); }

void Session::StartPressed(const StartInput& input) {
  Impl& m = *impl_;
  if (m.locked || m.shutDown) return;
  const std::string key = TrimKey(input.key);
  const StartDecision d = DecideStart(key, input.mode, input.selectedTarget, [&m](const std::string& name) {
    std::lock_guard lock(m.lists->mu);
    return MonitorTarget(m.lists->monitors, name);
  });
  if (d.refusal) {
    m.showTemp(*d.refusal, RefusalDuration, /*holds=*/false);
    return;
  }

  m.cfg.StreamKey = key;
  if (m.deps.save) m.deps.save(m.cfg);
  m.view.CopyToClipboard(wrenfield::ViewURL(key));
  m.locked = true;
  m.showControls();

  m.endEpoch();
  m.phase = Phase::Starting;
  m.token = std::make_shared<std::atomic<bool>>(false);
  capture::Target target = d.target;
  if (target.Mode == capture::TargetWindow) {
    // The window chosen now, so a title that changes later (a browser tab,
    // an editor) does not lose it at the next restart.
    std::lock_guard lock(m.lists->mu);
    for (const auto& w : m.lists->windows) {
      if (w.Title == target.WindowTitle) {
        target.WindowHandle = w.HWND;
        break;
      }
    }
  }
  m.streamCfg = MakeStreamConfig(key, target, input.useNVENC);
  const std::uint64_t e = m.epoch.load();
  m.startTasks.run([&m, e, sm = m.deps.streamMgr, cfg = m.streamCfg, url = wrenfield::RTMPURL(key),
                    t = m.token, g = m.gate] {
    platform::MaybeError err = sm->Start(cfg, url, t);
    std::string cause = err ? sm->LastFailureCause() : std::string();
    g->post([&m, e, err = std::move(err), cause = std::move(cause)] { m.onStartResult(e, err, cause); });
  });
  m.view.PutAway();
}

void Session::StopPressed() {
  Impl& m = *impl_;
  m.endEpoch();
  m.deps.reconnectMgr->Stop();
  (void)m.deps.streamMgr->Stop();
  m.locked = false;
  m.showControls();
  // A stream that had already died leaves nothing to report its stop, and
  // the line must not go on saying it is live or reconnecting.
  m.showState(ffmpeg::StateStopped);
}

void Session::Shutdown() {
  Impl& m = *impl_;
  if (m.shutDown) return;
  m.shutDown = true;
  m.endEpoch();
  m.deps.reconnectMgr->Stop();
  m.deps.streamMgr->StopAndWait(ShutdownWait);
}

void Session::ResumeStart(const autostart::Choice& choice) {
  Impl& m = *impl_;
  if (m.locked || m.shutDown) return;
  const std::string key = TrimKey(m.cfg.StreamKey);
  const char* refusal = key.empty() ? MsgNoKey : KeyChangesAddress(key) ? MsgBadKey : nullptr;
  if (refusal != nullptr) {
    m.showTemp(refusal, RefusalDuration, /*holds=*/false);
    m.notifyIfHidden(refusal);
    return;
  }
  m.locked = true;
  m.showControls();
  m.endEpoch();
  m.token = std::make_shared<std::atomic<bool>>(false);
  m.resumeChoice = choice;
  m.resumeKey = key;
  m.tryAgain();
}

std::optional<autostart::Choice> Session::AutostartChoice(const StartInput& input) {
  Impl& m = *impl_;
  auto c = ChoiceFromWindow(m.cfg.StreamKey, input);
  if (auto* why = std::get_if<std::string>(&c)) {
    // The tray's menu is used with the window put away.
    m.showTemp(*why, RefusalDuration, /*holds=*/false);
    m.notifyIfHidden(*why);
    return std::nullopt;
  }
  return std::get<autostart::Choice>(c);
}

void Session::ShowRefusal(const std::string& msg) {
  impl_->showTemp(msg, RefusalDuration, /*holds=*/false);
  impl_->notifyIfHidden(msg);
}

const config::Config& Session::Settings() const { return impl_->cfg; }

bool Session::Locked() const { return impl_->locked; }

bool Session::Live() const {
  const Phase p = impl_->phase;
  return p == Phase::Live || p == Phase::Waiting || p == Phase::Retrying;
}

}  // namespace session
