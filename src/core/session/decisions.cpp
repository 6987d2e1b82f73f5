/*
 * Turns the window's input and a stream's counters into decisions and texts. A start press goes
 * through DecideStart, which checks the key, maps the mode label to a TargetKind and either
 * refuses or fills a capture target, which MakeStreamConfig can then take. For a live stream,
 * RateWindow collects samples, and LiveStatusText formats the rates drawn from them. RateWindow is
 * the one part that keeps state between calls; the rest depends on its arguments, including the
 * monitor lookup passed in.
 */
#include "session/decisions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace session {

namespace {

// Several bytes in UTF-8, so it is matched as a string and not as a char.
constexpr std::string_view kIdeographicSpace = "\u3000";

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Each pass removes one blank from either end and starts over, so ASCII and ideographic blanks may
// be mixed in any order. Blanks inside the key stay, for KeyChangesAddress to find.
std::string TrimKey(const std::string& typed) {
  std::string_view v = typed;
  for (;;) {
    if (!v.empty() && asciiSpace(v.front())) {
      v.remove_prefix(1);
    } else if (v.starts_with(kIdeographicSpace)) {
      v.remove_prefix(kIdeographicSpace.size());
    } else if (!v.empty() && asciiSpace(v.back())) {
      v.remove_suffix(1);
    } else if (v.ends_with(kIdeographicSpace)) {
      v.remove_suffix(kIdeographicSpace.size());
    } else {
      break;
    }
  }
  return std::string(v);
}

bool KeyChangesAddress(const std::string& key) {
  if (key.find(kIdeographicSpace) != std::string::npos) return true;
  // The unsigned type matters: as signed chars, the bytes of Japanese text would be negative and
  // fall under the control-character test.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\')
      return true;
  }
  return false;
}

bool KeyRenamedByFFmpeg(const std::string& key) {
  const std::string_view k(key);
  if (k.ends_with(".flv")) return true;
  // The colon exempts only these two endings: "a:b.mp4" passes, while "a:b.flv" has already been
  // caught above.
  return (k.ends_with(".mp4") || k.ends_with(".f4v")) && k.find(':') == std::string_view::npos;
}

TargetKind KindOfMode(const std::string& modeLabel) {
  if (modeLabel == ModeMonitor) return TargetKind::Monitor;
  if (modeLabel == ModeWindow) return TargetKind::Window;
  if (modeLabel == ModeCamera) return TargetKind::Camera;
  return TargetKind::None;
}

std::string NoTargetEntry(TargetKind kind) {
  switch (kind) {
    case TargetKind::Monitor: return EntryNoMonitor;
    case TargetKind::Window: return EntryNoWindow;
    case TargetKind::Camera: return EntryNoCamera;
    case TargetKind::None: break;
  }
  return {};
}

// Another mode's no-target entry is not recognised here and counts as a real choice.
bool NothingChosen(TargetKind kind, const std::string& selected) {
  return selected.empty() || selected == EntryRefreshPrompt || selected == NoTargetEntry(kind);
}

std::optional<capture::Target> MonitorTarget(const std::vector<winlist::MonitorInfo>& monitors,
                                             const std::string& name) {
  for (const auto& m : monitors) {
    if (m.DisplayName() == name) {
      capture::Target t;
      t.Mode = capture::TargetMonitor;
      t.MonitorX = m.X;
      t.MonitorY = m.Y;
      t.MonitorW = m.Width;
      t.MonitorH = m.Height;
      return t;
    }
  }
  return std::nullopt;
}

// The first failed check decides the refusal, and the target then keeps its defaults. Callers must
// look at refusal before using target.
StartDecision DecideStart(
    const std::string& key, const std::string& modeLabel, const std::string& selectedTarget,
    const std::function<std::optional<capture::Target>(const std::string&)>& lookupMonitor) {
  StartDecision d;
  if (key.empty()) {
    d.refusal = MsgNoKey;
    return d;
  }
  if (KeyChangesAddress(key)) {
    d.refusal = MsgBadKey;
    return d;
  }
  if (KeyRenamedByFFmpeg(key)) {
    d.refusal = MsgKeyRenamed;
    return d;
  }
  const TargetKind kind = KindOfMode(modeLabel);
  switch (kind) {
    case TargetKind::Window:
      if (NothingChosen(kind, selectedTarget)) {
        d.refusal = MsgNoWindow;
      } else {
        d.target.Mode = capture::TargetWindow;
        d.target.WindowTitle = selectedTarget;
      }
      break;
    case TargetKind::Monitor:
      if (NothingChosen(kind, selectedTarget)) {
        // An empty lookup function is treated like a monitor that was not found.
        d.refusal = MsgNoMonitor;
      } else if (auto t = lookupMonitor ? lookupMonitor(selectedTarget) : std::nullopt) {
        d.target = *t;
      } else {
        d.refusal = MsgMonitorLookup;
      }
      break;
    case TargetKind::Camera:
      if (NothingChosen(kind, selectedTarget)) {
        d.refusal = MsgNoCamera;
      } else {
        d.target.Mode = capture::TargetCamera;
        // A camera's name travels in WindowTitle too; Mode tells the two apart.
        d.target.WindowTitle = selectedTarget;
      }
      break;
    case TargetKind::None: break;  // whole desktop, whatever the list holds
  }
  return d;
}

ffmpeg::StreamConfig MakeStreamConfig(const std::string& key, const capture::Target& target, bool useNVENC) {
  ffmpeg::StreamConfig c;
  c.StreamKey = key;
  // The same rate that PipeWireCapture::Open sets as its maximum.
  c.FPS = 10;
  c.Width = 1920;
  c.Height = 1080;
  c.Bitrate = "1000k";
  c.Target = target;
  c.UseNVENC = useNVENC;
  return c;
}

std::optional<Rgba> StatusColor(ffmpeg::State s) {
  switch (s) {
    case ffmpeg::StateStopped: return ColorStopped;
    case ffmpeg::StateConnecting: return ColorConnecting;
    case ffmpeg::StateStreaming: return ColorStreaming;
    case ffmpeg::StateReconnecting: return ColorReconnecting;
  }
  return std::nullopt;
}

std::vector<std::string> ListEntries(TargetKind kind, const std::vector<std::string>& names) {
  if (kind == TargetKind::None) return {};
  if (names.empty()) return {NoTargetEntry(kind)};
  return names;
}

void RateWindow::Add(std::chrono::steady_clock::time_point at, std::optional<std::int64_t> frames,
                     std::optional<std::uint64_t> bytes, std::optional<std::int64_t> streamMs) {
  // A negative stream time counts as unknown, so it neither clears the window nor enters a rate.
  if (streamMs && *streamMs < 0) streamMs.reset();
  if (!samples_.empty()) {
    const Sample& last = samples_.back();
    // A counter is compared only when both samples know it. One that falls, say from 300 frames to
    // 5, clears the window, and the new sample becomes the first of the next run.
    const bool back = (frames && last.frames && *frames < *last.frames) ||
                      (bytes && last.bytes && *bytes < *last.bytes) ||
                      (streamMs && last.streamMs && *streamMs < *last.streamMs) || at < last.at;
    if (back) samples_.clear();
  }
  // With a 3 s span and samples at 0, 1, 2, 3 and 4 s, the last one drops the sample at 0, because
  // the one at 1 s is now old enough to be the start.
  samples_.push_back({at, frames, bytes, streamMs});
  // Keep the newest sample that is at least a span old, so the rate always
  // covers the whole span once there is one.
  while (samples_.size() > 2 && samples_[1].at <= at - span_) samples_.erase(samples_.begin());
}

// Only the two end samples make up the averages; the last but one serves to notice a standstill.
std::optional<LiveRates> RateWindow::Rates() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& a = samples_.front();
  const Sample& b = samples_.back();
  const double seconds = std::chrono::duration<double>(b.at - a.at).count();
  if (seconds <= 0) return std::nullopt;
  LiveRates r;
  if (a.frames && b.frames) {
    const double frames = static_cast<double>(*b.frames - *a.frames);
    const Sample& prev = samples_[samples_.size() - 2];
    // Without this the average would sink slowly over the span. The one-second minimum keeps two
    // samples taken between progress lines from looking like a stop.
    const bool stopped = prev.frames && *prev.frames == *b.frames &&
                         b.at - prev.at >= std::chrono::seconds(1);
    if (stopped) {
      r.FPS = 0.0;
    } else if (a.streamMs && b.streamMs && *b.streamMs > *a.streamMs) {
      // 30 frames over 3000 ms of stream time give 10 fps, even if the samples were taken only 2.5
      // s apart, where the clock would give 12.
      r.FPS = frames * 1000 / static_cast<double>(*b.streamMs - *a.streamMs);
    } else {
      r.FPS = frames / seconds;
    }
  }
  // Bytes go by the sampling clock: 375000 bytes in 3 s make 1000 kbit/s.
  if (a.bytes && b.bytes) r.Kbps = static_cast<double>(*b.bytes - *a.bytes) * 8 / 1000 / seconds;
  return r;
}

std::string LiveStatusText(const std::optional<LiveRates>& rates, std::chrono::seconds live) {
  std::string text = ffmpeg::String(ffmpeg::StateStreaming);
  if (!rates) return text;
  const auto whole = [](double v) { return std::to_string(static_cast<long long>(std::llround(v))); };
  // Negative and non-finite figures are left out like unknown ones, which also keeps llround
  // within values it can convert sensibly.
  if (rates->FPS && std::isfinite(*rates->FPS) && *rates->FPS >= 0)
    text += " · " + whole(*rates->FPS) + " fps";
  if (rates->Kbps && std::isfinite(*rates->Kbps) && *rates->Kbps >= 0)
    text += " · " + whole(*rates->Kbps) + " kb/s";
  const long long total = std::max<long long>(0, live.count());
  char clock[32];
  // 3661 s reads 01:01:01. Hours do not wrap at a day and take a third digit from 100 on.
  std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  text += " · ";
  text += clock;
  return text;
}

std::string WithCause(const std::string& message, const std::string& cause) {
  return cause.empty() ? message : message + " (" + cause + ")";
}

std::string WaylandCaptureNote(const ScreenCastProbe& probe) {
  // Added where the portal gave a definite no. NoAnswer goes without it, since the question is
  // still open.
  const std::string x11Only = "（X11 のウィンドウのみキャプチャします）";
  switch (probe.support) {
    case ScreenCast::Offered: return MsgWaylandCapture;
    case ScreenCast::NoBus: return "⚠ D-Busのセッションがないため、Waylandの画面を共有できません" + x11Only;
    case ScreenCast::NoPortal:
      return "⚠ デスクトップポータル (xdg-desktop-portal) がないため、Waylandの画面を共有できません" + x11Only;
    case ScreenCast::NoInterface:
      return "⚠ デスクトップポータルに画面共有 (ScreenCast) がないため、Waylandの画面を共有できません" + x11Only;
    case ScreenCast::TooOld:
      return "⚠ デスクトップポータルの画面共有が古いため (バージョン" + std::to_string(probe.version) + "、" +
             std::to_string(MinScreenCastVersion) + "以上が必要)、Waylandの画面を共有できません" + x11Only;
    case ScreenCast::NoAnswer:
      // Asked again at the start: never XWayland's black picture instead.
      return "⚠ デスクトップポータルがまだ応答していません。配信の開始時にもう一度尋ねます";
  }
  // Reached only by a value outside the enum.
  return MsgWaylandCapture;
}

}  // namespace session
