#include "session/session.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "session/liveness.h"
#include "session/session_impl.h"
#include "session/tasks.h"
#include "session/unattended.h"
#include "wrenfield/wrenfield.h"

namespace session {

Session::Impl::Impl(View& v, Loop& l, Deps d, config::Config c)
    : view(v), loop(l), deps(std::move(d)), cfg(std::move(c)), gate(std::make_shared<Gate>()) {
  gate->loop = &loop;
}

// Looks for FFmpeg and shows or hides the notice; true when none is found.
bool Session::Impl::checkFFmpeg() {
  const bool missing = deps.ffmpegFound && !deps.ffmpegFound();
  if (missing != ffmpegMissing) {
    ffmpegMissing = missing;
    view.ShowFFmpegMissing(missing ? MsgFFmpegMissing : "");
  }
  return missing;
}

// Ends everything an epoch started: no Start made for it launches again.
void Session::Impl::endEpoch() {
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
  shareAsking = false;
  view.ShowTooltip(AppName);
}

// Why the latest launch failed, in words: a refusal by the service, or a
// connection that never reached it, is named as such, whatever FFmpeg's
// own error was.
std::string Session::Impl::failureWhy(const std::string& otherwise) const {
  if (deps.streamMgr->LastFailureRefused()) return CauseRefused;
  return deps.streamMgr->LastFailureUnreachable() ? CauseUnreachable : otherwise;
}

// The user's start never published: said at once, nothing retried.
void Session::Impl::failStart(const std::string& why, const std::string& cause) {
  endStream(WithCause(MsgStartFailedPrefix + why, cause));
}

// The stream ends with `msg`: a user's start that failed, a drop nothing
// brings back, a recovery given up.
void Session::Impl::endStream(const std::string& msg) {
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
bool Session::Impl::hasProgress() const {
  return Liveness::IsPublishEvidence(deps.streamMgr->CurrentHealth().Latest);
}

// Watches for the current launch's first progress line, often enough that
// "配信中" follows it closely, and gives up on it after PublishTimeout.
void Session::Impl::pollPublish() {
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

void Session::Impl::goLive() {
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
void Session::Impl::markPublished() {
  if (publishTimer) loop.Cancel(*publishTimer);
  publishTimer.reset();
  liveness.Published(loop.Now());
  sample();
  showState(currentState);
}

void Session::Impl::onStartResult(std::uint64_t forEpoch, platform::MaybeError err, const std::string& cause,
                                  bool refused) {
  if (forEpoch != epoch || phase != Phase::Starting) return;
  settleStart(err, cause, refused, &Impl::goLive, &Impl::failStart);
}

// A start's result, the user's or an unattended attempt's: failed, live once
// FFmpeg printed progress (a death meanwhile is then a drop), failed when it
// ended before that, else its publish is awaited.
void Session::Impl::settleStart(const platform::MaybeError& err, const std::string& cause, bool refused,
                                void (Impl::*live)(), void (Impl::*fail)(const std::string&, const std::string&)) {
  if (err) {
    (this->*fail)(refused ? std::string(CauseRefused) : err->message(), cause);
    return;
  }
  startReturned = true;
  if (hasProgress()) {
    (this->*live)();
    if (std::exchange(diedWhileStarting, false)) onDropped();
    return;
  }
  if (diedWhileStarting) {
    (this->*fail)(failureWhy(CauseEndedEarly), deps.streamMgr->LastFailureCause());
    return;
  }
  pollPublish();
}

// The user's start, on its task: its result comes back to onStartResult.
void Session::Impl::launchStart() {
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

void Session::Impl::armRestart() {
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
void Session::Impl::onDropped() {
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
  endStream(MsgStreamLost);
}

void Session::Impl::showDropped() {
  showState(ffmpeg::StateReconnecting);
  // Once per incident: the attempts of one recovery are not news.
  if (!dropNotified) notifyIfHidden(MsgStreamDropped);
  dropNotified = true;
}

void Session::Impl::onGaveUp(std::uint64_t forEpoch, const std::string& err, const std::string& cause,
                             bool refused) {
  if (forEpoch != epoch || phase != Phase::Live) return;
  const std::string why = refused              ? std::string(CauseRefused)
                          : !err.empty()       ? err
                          : !dropCause.empty() ? dropCause
                                               : std::string(CauseEnded);
  if (deps.keepTrying) {
    keepTrying(why, cause);
    return;
  }
  endStream(WithCause(MsgRecoveryGaveUpPrefix + why, cause));
}

void Session::Impl::onStateChange(const ffmpeg::StateChange& c) {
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

void Session::Impl::listen() {
  auto& ch = deps.streamMgr->StateCh();
  while (auto c = ch.popUnlessClosed()) {
    gate->post([this, c = *c] { onStateChange(c); });
  }
}

void Session::Impl::refresh(const std::string& mode) {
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
    m.deps.screenShare->onAsking = [&m] { m.onShareAsking(); };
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
  if (m.deps.screenShare) {
    m.deps.screenShare->onTrouble = nullptr;
    m.deps.screenShare->onAsking = nullptr;
  }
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
            o.cancelled ? m.endStream(MsgShareCancelled)
                        : m.failStart(o.noAnswer ? std::string(CauseShareNoAnswer) : o.why, std::string());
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
