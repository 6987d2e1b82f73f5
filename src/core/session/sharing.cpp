// The screen shared through the system's portal in a Wayland session: which
// modes use it, the note for those that cannot, and what its trouble under
// a stream means.

#include "session/session_impl.h"

namespace session {

// The Wayland note for a screen capture mode chosen while unlocked; with a
// probe, only once it answered (its answer shows it then).
void Session::Impl::noteWaylandCapture() {
  if (!deps.waylandSession || locked || !chosenMode) return;
  if (KindOfMode(*chosenMode) == TargetKind::Camera) return;
  if (deps.probeScreenCast && !screenCast) return;
  if (screenCast && screenCast->support == ScreenCast::NoAnswer && viaShare(capture::TargetDesktop)) {
    showTemp(WaylandCaptureNote(*screenCast), FailureDuration, /*holds=*/false);
    return;
  }
  // Shared through the portal: nothing to warn of.
  if (viaShare(capture::TargetDesktop)) return;
  showTemp(screenCast ? WaylandCaptureNote(*screenCast) : std::string(MsgWaylandCapture), FailureDuration,
           /*holds=*/false);
}

// The mode shares the screen through the system's portal: in a Wayland
// session, unless its probe found that the portal cannot (X11 capture of
// what runs through XWayland then, with the note saying why). A portal that
// was only slow to answer is asked again at each start: XWayland's picture
// of a Wayland desktop is black.
bool Session::Impl::viaShare(capture::TargetMode mode) const {
  if (!deps.waylandSession || !deps.screenShare || mode == capture::TargetCamera) return false;
  return !screenCast || screenCast->support == ScreenCast::Offered ||
         screenCast->support == ScreenCast::NoAnswer;
}

ScreenShare::Source Session::Impl::shareSource(capture::TargetMode mode) {
  return mode == capture::TargetWindow ? ScreenShare::Source::Window : ScreenShare::Source::Monitor;
}

// The open share went wrong under a stream. A new size needs a new line:
// a drop, which the recovery restarts with it. A share that is gone
// cannot come back by restarting FFmpeg: the stream ends, saying why.
void Session::Impl::onShareTrouble(const ScreenShare::Trouble& t) {
  if (phase == Phase::Idle) return;
  if (t.noPicture) return noPicture(t.why);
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

// The share's stream never gave a picture: what reaches the viewers is
// black, so it is not live. A capture failure like any other: the share is
// given up (the next attempt asks the system anew; its saved choice
// answers) and the stream waits for that attempt.
void Session::Impl::noPicture(const std::string& why) {
  if (phase == Phase::Waiting) return;
  if (token) token->store(true);  // a launch under way starts nothing now
  deps.screenShare->Close();
  if (phase == Phase::Retrying) return failRetry(why, std::string());
  shareResized = false;
  if (!deps.keepTrying) return endStream(WithCause(MsgStreamLost, why));
  keepTrying(why, std::string());
}

// The pending Open waits on the user: said in the row, and notified while
// the window is away (an unattended start's dialog is easily missed).
void Session::Impl::onShareAsking() {
  if ((phase != Phase::Starting && phase != Phase::Retrying) || deps.screenShare->IsOpen()) return;
  shareAsking = true;
  endTemp();
  view.ShowStatus(MsgShareAsking, ColorReconnecting);
  view.ShowTooltip(std::string(AppName) + "\n" + MsgShareAsking);
  notifyIfHidden(MsgShareAsking);
}

}  // namespace session
