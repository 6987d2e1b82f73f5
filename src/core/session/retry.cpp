// A stream meant to be live that is not running: resumed at login, or
// kept trying after the quick recovery gave up. It waits (saying why, and
// when the next attempt comes), then tries again, one numbered attempt at a
// time, until one publishes or the user stops it.

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "session/session_impl.h"
#include "session/unattended.h"
#include "wrenfield/wrenfield.h"

namespace session {

namespace {

// Why the window of `target` is not among `windows`, or nullopt when it is.
std::optional<std::string> MissingWindow(const capture::Target& target,
                                         const std::vector<winlist::WindowInfo>& windows) {
  for (const auto& w : windows) {
    if ((target.WindowHandle != 0 && w.HWND == target.WindowHandle) || w.Title == target.WindowTitle)
      return std::nullopt;
  }
  return "ウィンドウ「" + target.WindowTitle + "」が見つかりません";
}

capture::TargetMode ModeOfChoice(const autostart::Choice& c) {
  switch (c.kind) {
    case autostart::Kind::Monitor: return capture::TargetMonitor;
    case autostart::Kind::Window: return capture::TargetWindow;
    case autostart::Kind::Camera: return capture::TargetCamera;
    default: return capture::TargetDesktop;
  }
}

}  // namespace

void Session::Impl::endUnattended() {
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

double Session::Impl::draw() {
  return deps.uniform ? deps.uniform() : std::uniform_real_distribution<double>(0.0, 1.0)(spreadRng);
}

// The quick recovery gave up on a stream that was live: wait, then try again.
void Session::Impl::keepTrying(const std::string& why, const std::string& cause) {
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
void Session::Impl::showWaiting(const std::string& reason, const std::string& full) {
  retryWhy = full;
  waitText = WaitingStatusText(reason, nextAttemptAt);
  view.ShowStatus(waitText, ColorReconnecting);
  view.ShowTooltip(std::string(AppName) + "\n" + (resumeChoice ? TipWaitingResumed : TipWaitingDropped) +
                   "\n" + full + "\n" + TipNextAttempt + ClockText(nextAttemptAt));
}

void Session::Impl::waitToRetry(const std::string& reason, const std::string& full) {
  phase = Phase::Waiting;
  ++waitSeq;
  std::chrono::milliseconds wait = deps.retryWait;
  if (resumeChoice) {
    // A resume at login: the network or the window is often only moments away.
    const std::chrono::milliseconds quick = std::chrono::milliseconds(2000) * (1 << std::min(waits, 5));
    wait = std::min(wait, quick);
  }
  ++waits;
  wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      reconnect::Spread(wait, deps.retrySpread, draw()));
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
void Session::Impl::lookForTheWindow() {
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

// Nothing runs while the stream waits: a report of an attempt that ended
// late is not shown, nor does a failed attempt's stopped report turn the
// orange line grey.
bool Session::Impl::holdWaitingStatus(ffmpeg::State s) {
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
void Session::Impl::tryAgain() {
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
    shareAsking = false;
    deps.screenShare->Open(shareSource(mode),
                           [this, e, n, alive = gate->alive](const ScreenShare::Opened& o) {
                             if (!*alive || e != epoch || n != attempt || phase != Phase::Retrying) return;
                             shareAsking = false;
                             if (o.cancelled) return endStream(MsgShareCancelled);
                             if (o.noAnswer) return failRetry(CauseShareNoAnswer, std::string());
                             if (!o.ok) return failRetry(o.why, std::string());
                             liveness.Awaiting(loop.Now());
                             runAttempt(e, n);
                             pollPublish();
                           });
    // Nobody may be there to answer the system's dialog: the attempt is
    // bounded, and the next one asks again.
    loop.After(deps.shareAnswerWait, [this, e, n, alive = gate->alive] {
      if (!*alive || e != epoch || n != attempt || phase != Phase::Retrying || deps.screenShare->IsOpen())
        return;
      const bool asked = std::exchange(shareAsking, false);
      deps.screenShare->Close();
      failRetry(asked ? CauseShareUnanswered : CauseShareNoAnswer, std::string());
    });
    return;
  }
  runAttempt(e, n);
  // The bound on the publish runs from the attempt's beginning.
  pollPublish();
}

void Session::Impl::runAttempt(std::uint64_t e, std::uint64_t n) {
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

void Session::Impl::onRetryResult(std::uint64_t forEpoch, std::uint64_t forAttempt,
                                  const ffmpeg::StreamConfig& started, const platform::MaybeError& err,
                                  const std::string& cause, bool refused) {
  if (forEpoch != epoch || forAttempt != attempt || phase != Phase::Retrying) return;
  if (!err) streamCfg = started;
  settleStart(err, cause, refused, &Impl::retryLive, &Impl::failRetry);
}

// An attempt that failed or never published: the stream waits for the next.
void Session::Impl::failRetry(const std::string& why, const std::string& cause) {
  if (publishTimer) loop.Cancel(*publishTimer);
  publishTimer.reset();
  startReturned = false;
  diedWhileStarting = false;
  if (token) token->store(true);  // an attempt still under way launches nothing now
  (void)deps.streamMgr->Stop();
  waitToRetry(WaitReason(why, cause), WithCause(why, cause));
}

// An unattended attempt published: live again, said once.
void Session::Impl::retryLive() {
  const bool resumed = resumeChoice.has_value();
  const bool wasWaiting = waitNotified;
  endUnattended();
  dropNotified = false;
  goLive();
  if (resumed) {
    notifyIfHidden(MsgResumed);
  } else if (wasWaiting) {
    notifyIfHidden(MsgStreamBack);
  }
}

}  // namespace session
