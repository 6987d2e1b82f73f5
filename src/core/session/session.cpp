#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "session/liveness.h"
#include "session/tasks.h"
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
  std::uint64_t epoch = 0;
  ffmpeg::StartToken token;
  bool startReturned = false;      // the user's Start succeeded; its publish is awaited
  bool diedWhileStarting = false;  // ...and its FFmpeg ended before that result came
  bool shutDown = false;

  // Controls and status (UI thread).
  bool locked = false;
  bool refreshBusy = false;
  ffmpeg::State currentState = ffmpeg::StateStopped;
  std::optional<Loop::TimerId> tempTimer;  // a temporary message is shown
  bool tempHolds = false;                  // ...and survives a stopped report
  bool tempOverStart = false;              // ...or a start's connecting and streaming reports
  bool keyUnsaved = false;                 // the latest press's key: not said yet
  std::string currentMessage;              // the temporary message shown
  ffmpeg::StreamConfig streamCfg;          // what the live epoch streams

  std::thread listener;
  TaskSet startTasks;

  // The current launch's publish, its watchdogs and its figures, all on loop
  // time (UI thread). FFmpeg prints progress only once the ingest accepted
  // the publish, so that, not FFmpeg being alive, is what "配信中" stands for.
  Liveness liveness{deps.stallTimeout};
  std::optional<Loop::TimerId> publishTimer;  // looks for the publish
  std::optional<Loop::TimerId> healthTimer;   // while live: the figures and the watchdogs
  std::string dropCause;                      // why the last drop happened, when FFmpeg did not say
  bool dropNotified = false;                  // the current incident was notified

  // The FFmpeg notice is shown: none was found at the latest look.
  bool ffmpegMissing = false;

  // Looks for FFmpeg and shows or hides the notice; true when none is found.
  bool checkFFmpeg() {
    const bool missing = deps.ffmpegFound && !deps.ffmpegFound();
    if (missing != ffmpegMissing) {
      ffmpegMissing = missing;
      view.ShowFFmpegMissing(missing ? MsgFFmpegMissing : "");
    }
    return missing;
  }

  // In a Wayland session: what the portal offers, once its probe answered,
  // and the latest mode chosen, for a note that waits for that answer.
  std::optional<ScreenCastProbe> screenCast;
  std::optional<std::string> chosenMode;
  bool shareResized = false;  // the share's size changed while no launch was live

  // The Wayland note for a screen capture mode chosen while unlocked; with a
  // probe, only once it answered (its answer shows it then).
  void noteWaylandCapture() {
    if (!deps.waylandSession || locked || !chosenMode) return;
    if (KindOfMode(*chosenMode) == TargetKind::Camera) return;
    if (deps.probeScreenCast && !screenCast) return;
    // Shared through the portal: nothing to warn of.
    if (viaShare(capture::TargetDesktop)) return;
    showTemp(screenCast ? WaylandCaptureNote(*screenCast) : std::string(MsgWaylandCapture), FailureDuration,
             /*holds=*/false);
  }

  // The mode shares the screen through the system's portal: in a Wayland
  // session, unless its probe found that the portal cannot (X11 capture of
  // what runs through XWayland then, with the note saying why).
  bool viaShare(capture::TargetMode mode) const {
    if (!deps.waylandSession || !deps.screenShare || mode == capture::TargetCamera) return false;
    return !screenCast || screenCast->support == ScreenCast::Offered;
  }

  static ScreenShare::Source shareSource(capture::TargetMode mode) {
    return mode == capture::TargetWindow ? ScreenShare::Source::Window : ScreenShare::Source::Monitor;
  }

  // The open share went wrong under a stream. A new size needs a new line:
  // a drop, which the recovery restarts with it. A share that is gone
  // cannot come back by restarting FFmpeg: the stream ends, saying why.
  void onShareTrouble(const ScreenShare::Trouble& t) {
    if (phase == Phase::Idle) return;
    if (t.resized) {
      if (phase != Phase::Live) {
        // The launch under way has the old size: restarted once it is live,
        // or the next attempt's launch reads the new one.
        shareResized = true;
        return;
      }
      shareResized = false;
      dropCause = t.why;
      onDropped();
      showTemp("⚠ " + t.why, FailureDuration, /*holds=*/false);
      view.ShowTooltip(std::string(AppName) + "\n" + ffmpeg::String(shownState()) + "\n" + t.why);
      return;
    }
    endEpoch();
    deps.reconnectMgr->Stop();
    (void)deps.streamMgr->Stop();
    const std::string msg = WithCause(MsgStreamLost, t.why);
    showTemp(msg, FailureDuration, /*holds=*/true);
    showState(ffmpeg::StateStopped);
    view.ShowTooltip(std::string(AppName) + "\n" + msg);
    locked = false;
    showControls();
    notifyIfHidden(msg);
  }

  // --- status line -------------------------------------------------------

  // What the line shows: FFmpeg running without having published is still
  // connecting.
  ffmpeg::State shownState() const {
    return currentState == ffmpeg::StateStreaming && !liveness.IsPublished() ? ffmpeg::StateConnecting
                                                                             : currentState;
  }

  void showState(ffmpeg::State s) {
    currentState = s;
    // Every launch begins with a report of connecting, and a stop or a drop
    // ends it: the next one must publish anew.
    if (s != ffmpeg::StateStreaming) liveness.Unpublished();
    const bool keepMessage =
        tempTimer && ((tempHolds && s == ffmpeg::StateStopped) ||
                      (tempOverStart && (s == ffmpeg::StateConnecting || s == ffmpeg::StateStreaming)));
    if (!keepMessage) {
      endTemp();
      view.ShowStatus(stateText(), dotColor());
    } else {
      // The dot follows the state; the failure message stays readable.
      view.ShowStatus(currentMessage, dotColor());
    }
    view.ShowTooltip(tooltipText());
  }

  // A live stream's dot also says whether it falls behind.
  std::optional<Rgba> dotColor() const {
    if (shownState() == ffmpeg::StateStreaming && phase == Phase::Live) return liveness.LiveColor();
    return StatusColor(shownState());
  }

  // The tray icon's hover text: the figures while live; while an unattended
  // attempt runs, what it is doing and why the stream waits.
  std::string tooltipText() {
    const std::string app(AppName);
    if (shownState() == ffmpeg::StateStreaming && phase == Phase::Live) return app + "\n" + stateText();
    if (phase == Phase::Retrying && !retryWhy.empty())
      return app + "\n" + ffmpeg::String(shownState()) + "\n" + retryWhy;
    return app;
  }

  // The current state's text; while live, with the current figures.
  std::string stateText() {
    if (shownState() != ffmpeg::StateStreaming || phase != Phase::Live) return ffmpeg::String(shownState());
    return liveness.LiveText(loop.Now());
  }

  void endTemp() {
    if (tempTimer) loop.Cancel(*tempTimer);
    tempTimer.reset();
    tempHolds = false;
    tempOverStart = false;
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
      tempOverStart = false;
      // A failed start's message has had its time.
      if (keyUnsaved && phase != Phase::Starting) return sayKeyUnsaved();
      // The state current now, not the one the message replaced.
      view.ShowStatus(stateText(), std::nullopt);
    });
  }

  // Once the start's result has been shown: after a failure's message,
  // else at once, over the reports the start still has in flight.
  void sayKeyUnsaved() {
    if (!keyUnsaved || phase == Phase::Starting) return;
    if (tempTimer && tempHolds) return;  // the failure's message ends first
    keyUnsaved = false;
    // Nor do the last reports of a start stopped before its result hide it.
    showTemp(MsgKeyNotSaved, FailureDuration, /*holds=*/true);
    tempOverStart = true;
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
    ++epoch;
    phase = Phase::Idle;
    startReturned = false;
    diedWhileStarting = false;
    liveness.Unpublished();
    dropCause.clear();
    dropNotified = false;
    if (healthTimer) loop.Cancel(*healthTimer);
    healthTimer.reset();
    if (publishTimer) loop.Cancel(*publishTimer);
    publishTimer.reset();
    endUnattended();
    if (deps.screenShare) deps.screenShare->Close();
    shareResized = false;
    view.ShowTooltip(AppName);
  }

  // Why the latest launch failed, in words: a refusal by the service, or a
  // connection that never reached it, is named as such, whatever FFmpeg's
  // own error was.
  std::string failureWhy(const std::string& otherwise) const {
    if (deps.streamMgr->LastFailureRefused()) return CauseRefused;
    return deps.streamMgr->LastFailureUnreachable() ? CauseUnreachable : otherwise;
  }

  // The user's start never published: said at once, nothing retried.
  void failStart(const std::string& why, const std::string& cause) {
    endStart(WithCause(MsgStartFailedPrefix + why, cause));
  }

  // The user's start ends with `msg`.
  void endStart(const std::string& msg) {
    endEpoch();
    deps.reconnectMgr->Stop();
    (void)deps.streamMgr->Stop();
    showTemp(msg, FailureDuration, /*holds=*/true);
    showState(ffmpeg::StateStopped);
    locked = false;
    showControls();
    notifyIfHidden(msg);
  }

  // The current launch published: see ffmpeg::IsPublishEvidence.
  bool hasProgress() const { return Liveness::IsPublishEvidence(deps.streamMgr->CurrentHealth().Latest); }

  // Watches for the current launch's first progress line, often enough that
  // "配信中" follows it closely, and gives up on it after PublishTimeout.
  void pollPublish() {
    if (phase == Phase::Idle || liveness.IsPublished()) return;
    const bool launching = currentState == ffmpeg::StateConnecting || currentState == ffmpeg::StateStreaming;
    const bool overdue = liveness.Overdue(loop.Now());
    if (phase == Phase::Starting || phase == Phase::Retrying) {
      if (startReturned && hasProgress()) {
        phase == Phase::Starting ? goLive() : retryLive();
        return;
      }
      if (overdue) {
        if (phase == Phase::Starting) {
          failStart(failureWhy(CauseNoAnswer), deps.streamMgr->LastFailureCause());
        } else {
          failRetry(failureWhy(CauseNoAnswer), deps.streamMgr->LastFailureCause());
        }
        return;
      }
    } else {
      if (!launching) return;  // a restart's stop or a recovery's back-off: the next launch re-arms
      if (currentState == ffmpeg::StateStreaming && hasProgress()) {
        markPublished();
        return;
      }
      if (overdue) {
        // An attempt that never published failed like one that died; the
        // recovery's own stop ends it.
        dropCause = failureWhy(CauseNoAnswer);
        onDropped();
        return;
      }
    }
    if (!publishTimer) {
      publishTimer = loop.After(std::chrono::duration_cast<std::chrono::milliseconds>(PublishPoll), [this] {
        publishTimer.reset();
        pollPublish();
      });
    }
  }

  void goLive() {
    phase = Phase::Live;
    liveness.WentLive(loop.Now(), static_cast<double>(streamCfg.FPS), KbpsOf(streamCfg.Bitrate));
    armRestart();
    markPublished();
    scheduleHealth();
    sayKeyUnsaved();
    // The shared screen changed its size while this launch came up.
    if (shareResized) onShareTrouble({CauseShareResized, true});
  }

  // The current launch published: from now on its figures and watchdogs run.
  void markPublished() {
    if (publishTimer) loop.Cancel(*publishTimer);
    publishTimer.reset();
    liveness.Published(loop.Now());
    sample();
    showState(currentState);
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

  // Takes the figures of the current launch on the loop's clock.
  Reading sample() {
    const ffmpeg::Health h = deps.streamMgr->CurrentHealth();
    return liveness.Sample(loop.Now(), h.Launch, h.Latest, deps.delivery ? deps.delivery() : std::nullopt);
  }

  void checkHealth() {
    // A restart or recovery is under way, or its launch has not published.
    if (currentState != ffmpeg::StateStreaming || !liveness.IsPublished()) return;
    const Reading reading = sample();
    if (reading == Reading::Stalled || reading == Reading::CatchUp) {
      // FFmpeg is alive but nothing reaches the ingest: as good as dead. Or
      // the viewers are so far behind that a fresh start serves them better.
      dropCause = reading == Reading::Stalled ? CauseStalled : CauseFarBehind;
      onDropped();
      return;
    }
    // A stream that has held for a while ends the incident: a later drop
    // is news again.
    if (liveness.PublishedFor(loop.Now()) >= StableStreaming) dropNotified = false;
    const std::string text = stateText();
    if (!tempTimer) view.ShowStatus(text, liveness.LiveColor());
    view.ShowTooltip(std::string(AppName) + "\n" + text);
    if (liveness.TakeBehindNews()) notifyIfHidden(text);
  }

  void onStartResult(std::uint64_t forEpoch, platform::MaybeError err, const std::string& cause,
                     bool refused) {
    if (forEpoch != epoch || phase != Phase::Starting) return;
    if (err) {
      failStart(refused ? std::string(CauseRefused) : err->message(), cause);
      return;
    }
    startReturned = true;
    if (hasProgress()) {
      goLive();
      if (std::exchange(diedWhileStarting, false)) onDropped();
      return;
    }
    if (diedWhileStarting) {
      failStart(failureWhy(CauseEndedEarly), deps.streamMgr->LastFailureCause());
      return;
    }
    pollPublish();
  }

  // The user's start, on its task: its result comes back to onStartResult.
  void launchStart() {
    const std::uint64_t e = epoch;
    startTasks.run([this, e, sm = deps.streamMgr, cfg = streamCfg,
                    url = wrenfield::RTMPURL(streamCfg.StreamKey), t = token, g = gate] {
      platform::MaybeError err = sm->Start(cfg, url, t);
      std::string cause = err ? sm->LastFailureCause() : std::string();
      const bool refused = err && sm->LastFailureRefused();
      g->post([this, e, err = std::move(err), cause = std::move(cause), refused] {
        onStartResult(e, err, cause, refused);
      });
    });
  }

  void armRestart() {
    auto sm = deps.streamMgr;
    std::weak_ptr<reconnect::ReconnectManager> rm = deps.reconnectMgr;
    auto g = gate;
    const std::uint64_t e = epoch;
    ffmpeg::StartToken t = token;
    const std::string url = wrenfield::RTMPURL(streamCfg.StreamKey);
    deps.reconnectMgr->Start([sm] { (void)sm->Stop(); },
                             [this, sm, rm, g, e, t, cfg = streamCfg, url]() -> platform::MaybeError {
                               // A give-up that follows belongs to this epoch's run.
                               g->runEpoch.store(e);
                               platform::MaybeError err = sm->Start(cfg, url, t);
                               if (err && !(t && t->load())) {
                                 // A restart whose start failed is a drop like any other: bring
                                 // it back with back-off instead of leaving it dead.
                                 if (auto r = rm.lock()) r->Recover();
                                 g->post([this, e] {
                                   if (e == epoch && phase == Phase::Live) showDropped();
                                 });
                               }
                               return err;
                             },
                             [this, g, e] {
                               g->post([this, e] {
                                 if (e == epoch && phase == Phase::Live) showState(ffmpeg::StateReconnecting);
                               });
                             });
  }

  // The stream died on its own while meant to be live.
  void onDropped() {
    if (phase == Phase::Retrying) {
      if (!startReturned) {
        diedWhileStarting = true;  // the attempt decides once its result comes
        return;
      }
      // Ended before it published: a failed attempt, and the wait goes on.
      failRetry(failureWhy(CauseEndedEarly), deps.streamMgr->LastFailureCause());
      return;
    }
    if (phase == Phase::Starting) {
      if (!startReturned) {
        diedWhileStarting = true;  // the start task decides once its result comes
        return;
      }
      if (!hasProgress()) {
        // Ended after the manager's check, before it ever published.
        failStart(failureWhy(CauseEndedEarly), deps.streamMgr->LastFailureCause());
        return;
      }
      goLive();  // it did publish, then died: a drop like any other
    }
    if (phase != Phase::Live) return;
    if (deps.reconnectMgr->Recover()) {
      showDropped();
      return;
    }
    // No periodic restart runs (it is disabled) to bring the stream back; a
    // stalled FFmpeg still runs and must not publish on unseen.
    endEpoch();
    deps.reconnectMgr->Stop();
    (void)deps.streamMgr->Stop();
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

  void onGaveUp(std::uint64_t forEpoch, const std::string& err, const std::string& cause, bool refused) {
    if (forEpoch != epoch || phase != Phase::Live) return;
    const std::string why = refused              ? std::string(CauseRefused)
                            : !err.empty()       ? err
                            : !dropCause.empty() ? dropCause
                                                 : std::string(CauseEnded);
    if (deps.keepTrying) {
      keepTrying(why, cause);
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
    // Nothing is meant to run: a launch reported after its stream was ended
    // (a failed start's fallback, a start stopped early) must not put
    // "接続中" over the failure or the stop.
    if (phase == Phase::Idle && (c.State == ffmpeg::StateConnecting || c.State == ffmpeg::StateStreaming))
      return;
    if (phase == Phase::Live && c.State == ffmpeg::StateStopped && c.Err) {
      // A restart's or recovery's failed attempt: the recovery goes on and
      // decides, through its give-up, when the stream is lost.
      showState(ffmpeg::StateReconnecting);
      return;
    }
    showState(c.State);
    if (phase == Phase::Live && c.State == ffmpeg::StateConnecting) liveness.Awaiting(loop.Now());
    if (c.State == ffmpeg::StateConnecting || c.State == ffmpeg::StateStreaming) pollPublish();
  }

  void listen() {
    auto& ch = deps.streamMgr->StateCh();
    while (auto c = ch.popUnlessClosed()) {
      gate->post([this, c = *c] { onStateChange(c); });
    }
  }

  // --- target lists ------------------------------------------------------

  void refresh(const std::string& mode) {
    const TargetKind kind = KindOfMode(mode);
    if ((kind == TargetKind::Monitor || kind == TargetKind::Window) && viaShare(capture::TargetMonitor)) {
      // The system's picker chooses at the start; nothing to list.
      {
        std::lock_guard lock(lists->mu);
        ++lists->refreshGen;  // a listing still under way is dropped
      }
      view.ShowTargets({EntrySystemAsks});
      refreshBusy = false;
      showControls();
      return;
    }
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
      auto names = Enumerate(kind, targets, *lists, gen);
      if (!names) return;  // a newer refresh began
      g->post([this, gen, lists, entries = ListEntries(kind, *names)] {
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
  std::chrono::steady_clock::time_point resumeSince{};  // loop time the resume began
  std::optional<Loop::TimerId> retryTimer;
  int waits = 0;                 // waits in a row of this incident
  bool waitNotified = false;     // the waiting of this incident was notified
  bool refusalNotified = false;  // ...and the service's refusal of the key
  std::string waitText;          // the waiting row shown
  std::string retryWhy;          // why it waits, at length: the last attempt's failure, or the drop's
  std::chrono::system_clock::time_point nextAttemptAt{};
  std::uint64_t waitSeq = 0;  // the current wait; a late look at the window belongs to one
  std::uint64_t attempt = 0;  // the current attempt; what an earlier one reports is dropped
  std::minstd_rand spreadRng{std::random_device{}()};

  void endUnattended() {
    if (retryTimer) loop.Cancel(*retryTimer);
    retryTimer.reset();
    resumeChoice.reset();
    resumeKey.clear();
    waits = 0;
    waitNotified = false;
    refusalNotified = false;
    waitText.clear();
    retryWhy.clear();
  }

  double draw() {
    return deps.uniform ? deps.uniform() : std::uniform_real_distribution<double>(0.0, 1.0)(spreadRng);
  }

  // The quick recovery gave up on a stream that was live: wait, then try again.
  void keepTrying(const std::string& why, const std::string& cause) {
    deps.reconnectMgr->Stop();
    (void)deps.streamMgr->Stop();  // idle already after the failed attempt; makes sure
    if (healthTimer) loop.Cancel(*healthTimer);
    healthTimer.reset();
    if (publishTimer) loop.Cancel(*publishTimer);
    publishTimer.reset();
    const std::string reason = WaitReason(why, cause);
    // A refusal is notified in its own words (waitToRetry), once.
    if (!waitNotified && reason != CauseRefused) notifyIfHidden(MsgWaitingToReconnect);
    waitNotified = true;
    waitToRetry(reason, WithCause(why, cause));
    lookForTheWindow();
  }

  // Why it waits, briefly in the row and at length in the tooltip, with the
  // next attempt's time.
  void showWaiting(const std::string& reason, const std::string& full) {
    retryWhy = full;
    waitText = WaitingStatusText(reason, nextAttemptAt);
    view.ShowStatus(waitText, ColorReconnecting);
    view.ShowTooltip(std::string(AppName) + "\n" + (resumeChoice ? TipWaitingResumed : TipWaitingDropped) + "\n" +
                     full + "\n" + TipNextAttempt + ClockText(nextAttemptAt));
  }

  void waitToRetry(const std::string& reason, const std::string& full) {
    phase = Phase::Waiting;
    ++waitSeq;
    std::chrono::milliseconds wait = deps.retryWait;
    if (resumeChoice) {
      // A resume at login: the network or the window is often only moments away.
      const std::chrono::milliseconds quick = std::chrono::milliseconds(2000) * (1 << std::min(waits, 5));
      wait = std::min(wait, quick);
    }
    ++waits;
    wait = std::chrono::duration_cast<std::chrono::milliseconds>(reconnect::Spread(wait, deps.retrySpread, draw()));
    wait = std::max(wait, std::chrono::milliseconds(1));
    retryTimer = loop.After(wait, [this] {
      retryTimer.reset();
      if (phase == Phase::Waiting) tryAgain();
    });
    endTemp();
    nextAttemptAt = deps.wallClock() + wait;
    showWaiting(reason, full);

    const bool refused = reason == CauseRefused;
    if (resumeChoice && !waitNotified && (refused || loop.Now() - resumeSince >= ResumeNoticeAfter)) {
      // Not a drop: it never started since the login.
      notifyIfHidden(MsgNotStartedSinceLoginPrefix + reason);
      waitNotified = true;
      refusalNotified = refusalNotified || refused;
    }
    if (refused && !refusalNotified) notifyIfHidden(MsgKeyRefusedKeepTrying);
    refusalNotified = refusalNotified || refused;
  }

  // A window stream that dropped: when its window is gone, the row says so
  // rather than FFmpeg's last words.
  void lookForTheWindow() {
    if (resumeChoice || streamCfg.Target.Mode != capture::TargetWindow || viaShare(capture::TargetWindow))
      return;
    const std::uint64_t e = epoch, seq = waitSeq;
    startTasks.run([this, e, seq, target = streamCfg.Target, list = deps.targets.windows, g = gate] {
      if (!list) return;
      auto why = MissingWindow(target, list());
      if (!why) return;
      g->post([this, e, seq, why = std::move(*why)] {
        if (e == epoch && seq == waitSeq && phase == Phase::Waiting) showWaiting(why, why);
      });
    });
  }

  // Why the window of `target` is not among `windows`, or nullopt when it is.
  static std::optional<std::string> MissingWindow(const capture::Target& target,
                                                  const std::vector<winlist::WindowInfo>& windows) {
    for (const auto& w : windows) {
      if ((target.WindowHandle != 0 && w.HWND == target.WindowHandle) || w.Title == target.WindowTitle)
        return std::nullopt;
    }
    return "ウィンドウ「" + target.WindowTitle + "」が見つかりません";
  }

  // Nothing runs while the stream waits: a report of an attempt that ended
  // late is not shown, nor does a failed attempt's stopped report turn the
  // orange line grey.
  bool holdWaitingStatus(ffmpeg::State s) {
    const bool waiting = phase == Phase::Waiting;
    if (!waiting && (phase != Phase::Retrying || s != ffmpeg::StateStopped)) return false;
    currentState = waiting ? ffmpeg::StateStopped : s;
    if (!waitText.empty()) view.ShowStatus(waitText, ColorReconnecting);
    return true;
  }

  // One unattended attempt, numbered, with a token of its own: the recorded
  // target found again (a resume; for a window stream, its window), then a
  // start; its result comes back to onRetryResult. An attempt that overruns
  // its bound is failed and its token set, so its late start launches
  // nothing and its late result is dropped.
  void tryAgain() {
    phase = Phase::Retrying;
    startReturned = false;
    diedWhileStarting = false;
    shareResized = false;  // this attempt's launch reads the share's size as it is now
    liveness.Awaiting(loop.Now());
    const std::uint64_t e = epoch, n = ++attempt;
    token = std::make_shared<std::atomic<bool>>(false);
    const capture::TargetMode mode = resumeChoice ? ModeOfChoice(*resumeChoice) : streamCfg.Target.Mode;
    if (viaShare(mode) && !deps.screenShare->IsOpen()) {
      // A resumed stream's share: the saved choice answers the system, which
      // asks only when it no longer honours it.
      deps.screenShare->Open(shareSource(mode),
                             [this, e, n, alive = gate->alive](const ScreenShare::Opened& o) {
                               if (!*alive || e != epoch || n != attempt || phase != Phase::Retrying) return;
                               if (o.cancelled) return endStart(MsgShareCancelled);
                               if (!o.ok) return failRetry(o.why, std::string());
                               liveness.Awaiting(loop.Now());
                               runAttempt(e, n);
                               pollPublish();
                             });
      return;
    }
    runAttempt(e, n);
    // The bound on the publish runs from the attempt's beginning.
    pollPublish();
  }

  static capture::TargetMode ModeOfChoice(const autostart::Choice& c) {
    switch (c.kind) {
      case autostart::Kind::Monitor: return capture::TargetMonitor;
      case autostart::Kind::Window: return capture::TargetWindow;
      case autostart::Kind::Camera: return capture::TargetCamera;
      default: return capture::TargetDesktop;
    }
  }

  void runAttempt(std::uint64_t e, std::uint64_t n) {
    std::optional<autostart::Choice> choice = resumeChoice;
    const bool shared = viaShare(choice ? ModeOfChoice(*choice) : streamCfg.Target.Mode);
    startTasks.run([this, e, n, choice, shared, key = resumeKey, cfg = streamCfg, targets = deps.targets,
                    sm = deps.streamMgr, t = token, g = gate]() mutable {
      platform::MaybeError err;
      std::string cause;
      bool refused = false;
      if (choice && shared) {
        capture::Target target;
        target.Mode = ModeOfChoice(*choice);
        cfg = MakeStreamConfig(key, target, choice->nvenc);
      } else if (shared) {
        // The share chose the screen; nothing to look for.
      } else if (choice) {
        auto found = ResolveChoice(*choice, targets);
        if (auto* why = std::get_if<std::string>(&found)) {
          err = platform::Error(*why);
        } else {
          cfg = MakeStreamConfig(key, std::get<capture::Target>(found), choice->nvenc);
        }
      } else if (cfg.Target.Mode == capture::TargetWindow && targets.windows) {
        const auto windows = targets.windows();
        if (auto why = MissingWindow(cfg.Target, windows)) {
          err = platform::Error(*why);
        } else if (cfg.Target.WindowHandle != 0) {
          // The same title under a new handle: the window opened again.
          bool same = false;
          for (const auto& w : windows) same = same || w.HWND == cfg.Target.WindowHandle;
          for (const auto& w : windows) {
            if (!same && w.Title == cfg.Target.WindowTitle) {
              cfg.Target.WindowHandle = w.HWND;
              break;
            }
          }
        }
      }
      if (!err && !(t && t->load())) {
        err = sm->Start(cfg, wrenfield::RTMPURL(cfg.StreamKey), t);
        if (err) {
          cause = sm->LastFailureCause();
          refused = sm->LastFailureRefused();
        }
      }
      g->post([this, e, n, cfg, err = std::move(err), cause = std::move(cause), refused] {
        onRetryResult(e, n, cfg, err, cause, refused);
      });
    });
  }

  void onRetryResult(std::uint64_t forEpoch, std::uint64_t forAttempt, const ffmpeg::StreamConfig& started,
                     const platform::MaybeError& err, const std::string& cause, bool refused) {
    if (forEpoch != epoch || forAttempt != attempt || phase != Phase::Retrying) return;
    if (err) {
      failRetry(refused ? std::string(CauseRefused) : err->message(), cause);
      return;
    }
    streamCfg = started;
    startReturned = true;
    if (hasProgress()) {
      retryLive();
      if (std::exchange(diedWhileStarting, false)) onDropped();
      return;
    }
    if (diedWhileStarting) {
      failRetry(failureWhy(CauseEndedEarly), deps.streamMgr->LastFailureCause());
      return;
    }
    pollPublish();
  }

  // An attempt that failed or never published: the stream waits for the next.
  void failRetry(const std::string& why, const std::string& cause) {
    if (publishTimer) loop.Cancel(*publishTimer);
    publishTimer.reset();
    startReturned = false;
    diedWhileStarting = false;
    if (token) token->store(true);  // an attempt still under way launches nothing now
    (void)deps.streamMgr->Stop();
    waitToRetry(WaitReason(why, cause), WithCause(why, cause));
  }

  // An unattended attempt published: live again, said once.
  void retryLive() {
    const bool resumed = resumeChoice.has_value();
    const bool wasWaiting = waitNotified;
    resumeChoice.reset();
    resumeKey.clear();
    waits = 0;
    waitNotified = false;
    refusalNotified = false;
    waitText.clear();
    retryWhy.clear();
    dropNotified = false;
    goLive();
    if (resumed) {
      notifyIfHidden(MsgResumed);
    } else if (wasWaiting) {
      notifyIfHidden(MsgStreamBack);
    }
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
  if (m.deps.screenShare) {
    m.deps.screenShare->onTrouble = [&m](const ScreenShare::Trouble& t) { m.onShareTrouble(t); };
  }
  m.deps.reconnectMgr->SetOnGiveUp([&m, g, sm = m.deps.streamMgr](const platform::MaybeError& lastError) {
    // Runs on the restart task, which may outlive the session: `m` is used
    // only inside the posted job, and the run's epoch comes from the gate.
    g->post([&m, e = g->runEpoch.load(), msg = lastError ? lastError->message() : std::string(),
             cause = sm->LastFailureCause(),
             refused = sm->LastFailureRefused()] { m.onGaveUp(e, msg, cause, refused); });
  });
}

Session::~Session() {
  Impl& m = *impl_;
  m.deps.streamMgr->SetOnUnexpectedExit(nullptr);
  m.deps.reconnectMgr->SetOnGiveUp(nullptr);
  if (m.deps.screenShare) m.deps.screenShare->onTrouble = nullptr;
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
  m.checkFFmpeg();
  m.listener = std::thread([&m] { m.listen(); });
  if (m.deps.waylandSession && m.deps.probeScreenCast) {
    // `m` is used only inside the posted job, which the gate drops once the
    // session is gone.
    m.deps.probeScreenCast([g = m.gate, &m](ScreenCastProbe found) {
      g->post([&m, found] {
        const bool shared = m.viaShare(capture::TargetDesktop);
        m.screenCast = found;
        // A list made for the portal's picker, now for X11 capture.
        if (shared != m.viaShare(capture::TargetDesktop) && m.chosenMode && !m.locked) {
          const TargetKind kind = KindOfMode(*m.chosenMode);
          if (kind == TargetKind::Monitor || kind == TargetKind::Window) m.refresh(*m.chosenMode);
        }
        m.noteWaylandCapture();
      });
    });
  }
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
  m.chosenMode = modeLabel;
  m.noteWaylandCapture();
}

void Session::RefreshPressed(const std::string& modeLabel) { impl_->refresh(modeLabel); }

void Session::StartPressed(const StartInput& input) {
  Impl& m = *impl_;
  if (m.locked || m.shutDown) return;
  const bool noFFmpeg = m.checkFFmpeg();
  const std::string key = TrimKey(input.key);
  const TargetKind kind = KindOfMode(input.mode);
  const capture::TargetMode shareMode = kind == TargetKind::Monitor  ? capture::TargetMonitor
                                        : kind == TargetKind::Window ? capture::TargetWindow
                                        : kind == TargetKind::Camera ? capture::TargetCamera
                                                                     : capture::TargetDesktop;
  const bool share = m.viaShare(shareMode);
  // Through the portal the system's picker chooses the screen: the key alone
  // is checked (as for the desktop, which needs no target).
  StartDecision d = DecideStart(key, share ? std::string(ModeDesktop) : input.mode, input.selectedTarget,
                                [&m](const std::string& name) {
                                  std::lock_guard lock(m.lists->mu);
                                  return MonitorTarget(m.lists->monitors, name);
                                });
  if (share) d.target.Mode = shareMode;
  if (d.refusal) {
    m.showTemp(*d.refusal, RefusalDuration, /*holds=*/false);
    return;
  }
  if (noFFmpeg) {
    // What the launch would say, without hiding the window that says how to
    // mend it. The key is kept for the next press.
    m.cfg.StreamKey = key;
    m.keyUnsaved = m.deps.save && m.deps.save(m.cfg).has_value();
    m.showTemp(std::string(MsgStartFailedPrefix) + CauseNoFFmpeg, FailureDuration, /*holds=*/true);
    m.notifyIfHidden(std::string(MsgStartFailedPrefix) + CauseNoFFmpeg);
    return;
  }

  m.cfg.StreamKey = key;
  m.view.CopyToClipboard(wrenfield::ViewURL(key));
  m.locked = true;
  m.showControls();

  m.endEpoch();
  m.phase = Phase::Starting;
  m.liveness.Awaiting(m.loop.Now());
  m.token = std::make_shared<std::atomic<bool>>(false);
  capture::Target target = d.target;
  if (target.Mode == capture::TargetWindow && !share) {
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
  const std::uint64_t e = m.epoch;
  if (share) {
    // The system asks first (or its saved choice answers); the bound on the
    // publish runs from its answer, not while the user looks at the picker.
    m.deps.screenShare->Open(
        Impl::shareSource(shareMode), [&m, e, alive = m.gate->alive](const ScreenShare::Opened& o) {
          if (!*alive || e != m.epoch || m.phase != Phase::Starting) return;
          if (!o.ok) {
            // A cancel is the user's own answer: said, and nothing tried again.
            o.cancelled ? m.endStart(MsgShareCancelled) : m.failStart(o.why, std::string());
            return;
          }
          m.liveness.Awaiting(m.loop.Now());
          m.launchStart();
          m.pollPublish();
        });
  } else {
    m.launchStart();
    // The bound on the publish runs from the press.
    m.pollPublish();
  }
  m.view.PutAway();
  // Only now, with the launch under way on its task: a flush to disk can
  // take long, and the stream need not wait for it.
  m.keyUnsaved = m.deps.save && m.deps.save(m.cfg).has_value();
}

void Session::StopPressed() {
  Impl& m = *impl_;
  // The stream ends first, before anything is shown: a view call that waits
  // on the system (the tray's text) must not keep it going.
  if (m.token) m.token->store(true);
  m.deps.reconnectMgr->Stop();
  (void)m.deps.streamMgr->Stop();
  m.endEpoch();
  m.locked = false;
  m.showControls();
  // A stream that had already died leaves nothing to report its stop, and
  // the line must not go on saying it is live or reconnecting.
  m.showState(ffmpeg::StateStopped);
  m.sayKeyUnsaved();  // a start stopped before its result
}

void Session::Shutdown() {
  Impl& m = *impl_;
  if (m.shutDown) return;
  m.shutDown = true;
  if (m.token) m.token->store(true);
  m.deps.reconnectMgr->Stop();
  m.deps.streamMgr->StopAndWait(ShutdownWait);
  m.endEpoch();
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
  // The notice follows; the attempts themselves fail and wait as any other.
  m.checkFFmpeg();
  m.locked = true;
  m.showControls();
  m.endEpoch();
  m.token = std::make_shared<std::atomic<bool>>(false);
  m.resumeChoice = choice;
  m.resumeKey = key;
  m.resumeSince = m.loop.Now();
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
