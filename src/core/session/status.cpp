// The status line: the state or a temporary message, the dot's colour, the
// tray's hover text and notifications; while live, once a second, the
// figures and the watchdog that tells a stream that stalled.

#include "session/session_impl.h"

namespace session {

// What the line shows: FFmpeg running without having published is still
// connecting.
ffmpeg::State Session::Impl::shownState() const {
  return currentState == ffmpeg::StateStreaming && !liveness.IsPublished() ? ffmpeg::StateConnecting
                                                                           : currentState;
}

void Session::Impl::showState(ffmpeg::State s) {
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
std::optional<Rgba> Session::Impl::dotColor() const {
  if (shownState() == ffmpeg::StateStreaming && phase == Phase::Live) return liveness.LiveColor();
  return StatusColor(shownState());
}

// The tray icon's hover text: the figures while live; while an unattended
// attempt runs, what it is doing and why the stream waits.
std::string Session::Impl::tooltipText() {
  const std::string app(AppName);
  if (shownState() == ffmpeg::StateStreaming && phase == Phase::Live)
    return app + "\n" + stateText() + soundTip();
  if (phase == Phase::Retrying && !retryWhy.empty())
    return app + "\n" + ffmpeg::String(shownState()) + "\n" + retryWhy;
  return app;
}

// The current state's text; while live, with the current figures.
std::string Session::Impl::stateText() {
  if (shownState() != ffmpeg::StateStreaming || phase != Phase::Live) return ffmpeg::String(shownState());
  return withSound(liveness.LiveText(loop.Now()));
}

void Session::Impl::endTemp() {
  if (tempTimer) loop.Cancel(*tempTimer);
  tempTimer.reset();
  tempHolds = false;
  tempOverStart = false;
}

// Shows msg instead of the state for dur; `holds` keeps it through a
// stopped report (a failure must stay readable for its full time).
void Session::Impl::showTemp(const std::string& msg, std::chrono::milliseconds dur, bool holds) {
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
void Session::Impl::sayKeyUnsaved() {
  if (!keyUnsaved || phase == Phase::Starting) return;
  if (tempTimer && tempHolds) return;  // the failure's message ends first
  keyUnsaved = false;
  // Nor do the last reports of a start stopped before its result hide it.
  showTemp(MsgKeyNotSaved, FailureDuration, /*holds=*/true);
  tempOverStart = true;
}

// A tray notification, only when the window cannot be seen.
void Session::Impl::notifyIfHidden(const std::string& msg) {
  if (view.HasTray() && !view.WindowSeen()) view.Notify(msg);
}

void Session::Impl::showControls() { view.ShowControls(locked, refreshBusy); }

// Once a second while live: the figures, and the watchdog. Nothing runs
// while idle.
void Session::Impl::scheduleHealth() {
  healthTimer = loop.After(std::chrono::duration_cast<std::chrono::milliseconds>(HealthInterval), [this] {
    healthTimer.reset();
    if (phase != Phase::Live) return;
    checkHealth();
    if (phase == Phase::Live && !healthTimer) scheduleHealth();
  });
}

// Takes the figures of the current launch on the loop's clock.
Reading Session::Impl::sample() {
  const ffmpeg::Health h = deps.streamMgr->CurrentHealth();
  return liveness.Sample(loop.Now(), h.Launch, h.Latest, deps.delivery ? deps.delivery() : std::nullopt);
}

void Session::Impl::checkHealth() {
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
  view.ShowTooltip(std::string(AppName) + "\n" + text + soundTip());
  if (liveness.TakeBehindNews()) notifyIfHidden(text);
}

}  // namespace session
