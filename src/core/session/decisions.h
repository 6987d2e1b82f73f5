#pragma once
// The window's decisions as plain functions: which capture mode a label
// means, which list entries stand for "nothing chosen", what a start press
// does with the input, and the status line's text and colour. No threads:
// every function is pure and may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "ffmpeg/progress.h"
#include "ffmpeg/stream_manager.h"
#include "platform/system.h"
#include "winlist/winlist.h"

namespace session {

// The capture-mode labels, in the order the window offers them.
inline constexpr const char* ModeDesktop = "全画面 (結合)";
inline constexpr const char* ModeMonitor = "モニター指定";
inline constexpr const char* ModeWindow = "ウィンドウ指定";
inline constexpr const char* ModeCamera = "カメラ指定";

// Fixed entries of the target list.
inline constexpr const char* EntryRefreshPrompt = "（更新ボタンで一覧を取得）";
inline constexpr const char* EntryNoMonitor = "（モニターが見つかりません）";
inline constexpr const char* EntryNoWindow = "（ウィンドウが見つかりません）";
inline constexpr const char* EntryNoCamera = "（カメラが見つかりません）";

// Refresh button labels.
inline constexpr const char* RefreshIdle = "↻ 更新";
inline constexpr const char* RefreshBusy = "取得中...";

// Refusal texts of a start press, in the order they are checked.
inline constexpr const char* MsgNoKey = "⚠ ストリームキーを入力してください";
inline constexpr const char* MsgBadKey = "⚠ ストリームキーに使用できない文字が含まれています";
inline constexpr const char* MsgKeyRenamed = "⚠ ストリームキーの末尾に .flv .mp4 .f4v は使用できません";
inline constexpr const char* MsgNoWindow = "⚠ キャプチャするウィンドウを選択してください";
inline constexpr const char* MsgNoMonitor = "⚠ キャプチャするモニターを選択してください";
inline constexpr const char* MsgMonitorLookup = "⚠ モニター情報の取得に失敗しました";
inline constexpr const char* MsgNoCamera = "⚠ キャプチャするカメラを選択してください";
inline constexpr const char* MsgStartFailedPrefix = "⚠ 起動失敗: ";
// A press while no FFmpeg is found fails with the launch's own words.
inline constexpr const char* CauseNoFFmpeg = "ffmpeg起動失敗: 「ffmpeg」が見つかりません";

// The notice while no FFmpeg is found, with what to do about it on each
// system; the Windows window adds a button that opens the program's folder.
inline constexpr const char* MsgFFmpegMissingWindows =
    "⚠ FFmpegが見つかりません。ffmpeg.exe をこのプログラムと同じフォルダーに置いてください。";
inline constexpr const char* MsgFFmpegMissingLinux =
    "⚠ FFmpegが見つかりません。ffmpeg パッケージをインストールしてください（例: sudo apt install ffmpeg）。";
inline constexpr const char* MsgFFmpegMissing =
    platform::IsWindows ? MsgFFmpegMissingWindows : MsgFFmpegMissingLinux;

// A live stream whose FFmpeg ended on its own: being brought back, gone for
// good (no periodic restart to bring it back), or given up after the bounded
// attempts (followed by the last error's text).
inline constexpr const char* MsgStreamDropped = "⚠ 配信が途切れました。再接続しています";
inline constexpr const char* MsgStreamLost = "⚠ 配信が途切れました";
inline constexpr const char* MsgRecoveryGaveUpPrefix = "⚠ 再接続できませんでした: ";
// Why a stream that FFmpeg kept alive was dropped: no progress for the
// watchdog's time.
inline constexpr const char* CauseStalled = "配信データが送られていません";
// Why a stream was started afresh: its viewers had fallen too far behind.
inline constexpr const char* CauseFarBehind = "回線が追いつかず遅延が大きくなりました";
// Why a start or an attempt failed, when it never published: the service
// refused the stream (its key, or the right to publish), did not answer in
// time, could not be reached, or FFmpeg ended first. CauseEnded names a drop nothing else explained.
inline constexpr const char* CauseRefused = "配信サービスがストリームキーを受け付けませんでした";
inline constexpr const char* CauseNoAnswer = "配信サービスから応答がありません";
// The connection failed before the publish was sent: nothing about the key.
inline constexpr const char* CauseUnreachable = ffmpeg::UnreachableMessage;
inline constexpr const char* CauseEndedEarly = "ffmpegが起動直後に終了しました";
inline constexpr const char* CauseEnded = "ffmpegが終了しました";

// Shown when a screen capture mode is chosen in a Wayland session, where
// x11grab sees only X11 windows.
inline constexpr const char* MsgWaylandCapture = "⚠ Waylandでは X11 のウィンドウしかキャプチャできません";

// What the desktop portal offers for screen capture in a Wayland session, as
// the shell found it on the session bus.
enum class ScreenCast {
  Offered,       // org.freedesktop.portal.ScreenCast, version MinScreenCastVersion or later
  NoBus,         // no D-Bus session bus to ask
  NoPortal,      // nothing owns org.freedesktop.portal.Desktop, and the bus cannot start it
  NoInterface,   // the portal runs without a ScreenCast backend for this desktop
  TooOld,        // its ScreenCast is older than MinScreenCastVersion
  NoAnswer,      // the portal did not answer in time
};
struct ScreenCastProbe {
  ScreenCast support = ScreenCast::Offered;
  std::uint32_t version = 0;  // the interface's version, when it answered
};
// Version 4 brought the restore token, without which every start, restart
// and start at login would ask the user again.
inline constexpr std::uint32_t MinScreenCastVersion = 4;

// What the status says when a screen capture mode is chosen in a Wayland
// session, given what the portal offers: why the portal cannot capture, in
// words; where it can, today's X11 warning, as capture still goes through
// x11grab.
std::string WaylandCaptureNote(const ScreenCastProbe& probe);

// The key as typed without the whitespace around it (ASCII blanks, tabs,
// line breaks and the ideographic space U+3000 that Japanese input inserts).
std::string TrimKey(const std::string& typed);

// Whether a (trimmed) key holds a character that would change the ingest or
// viewer address instead of naming the stream: "/", "?", "#", "%",
// backslash, whitespace (U+3000 included) or a control character.
bool KeyChangesAddress(const std::string& key);

// Whether FFmpeg would publish a (trimmed) key under another name, so that
// the viewer address names nothing: it drops a final ".flv" and puts "mp4:"
// before a key ending in ".mp4" or ".f4v" that holds no ":". Compared as
// FFmpeg does, in exact letter case (".FLV" is published as typed).
bool KeyRenamedByFFmpeg(const std::string& key);

// What a mode label needs. Labels compare as exact bytes; anything that is not
// one of the three target modes (the desktop label, "" or other text) is None.
enum class TargetKind { None, Monitor, Window, Camera };
TargetKind KindOfMode(const std::string& modeLabel);

// The entry shown when a refresh of `kind` found nothing ("" for None).
std::string NoTargetEntry(TargetKind kind);

// Whether `selected` counts as no choice in that mode: empty, the refresh
// prompt, or the mode's own no-target entry.
bool NothingChosen(TargetKind kind, const std::string& selected);

// The first monitor whose DisplayName equals `name`, as a monitor target.
std::optional<capture::Target> MonitorTarget(const std::vector<winlist::MonitorInfo>& monitors,
                                             const std::string& name);

// Outcome of a start press: either a refusal text (shown for 4 s) or the
// capture target to stream.
struct StartDecision {
  std::optional<std::string> refusal;
  capture::Target target;
};

// Checks a start press in order: key (empty, then characters that would
// change the address, then an ending FFmpeg would rename; `key` is expected
// trimmed), then the mode's target. `lookupMonitor`
// is called only in monitor mode with a real choice; it resolves the label
// against the stored monitors (the caller holds whatever lock guards them).
StartDecision DecideStart(
    const std::string& key, const std::string& modeLabel, const std::string& selectedTarget,
    const std::function<std::optional<capture::Target>(const std::string&)>& lookupMonitor);

// The fixed stream settings for a start: 10 fps, 1920x1080, "1000k".
ffmpeg::StreamConfig MakeStreamConfig(const std::string& key, const capture::Target& target, bool useNVENC);

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba ColorStopped{128, 128, 128, 255};
inline constexpr Rgba ColorConnecting{255, 200, 0, 255};
inline constexpr Rgba ColorStreaming{0, 200, 80, 255};
inline constexpr Rgba ColorReconnecting{255, 140, 0, 255};

// The dot colour of a state; nullopt for values outside the four states (the
// dot keeps its colour then).
std::optional<Rgba> StatusColor(ffmpeg::State s);

// A live stream's current figures: frames per second and kbit/s over the
// last few seconds; unset when they cannot be told.
struct LiveRates {
  std::optional<double> FPS;
  std::optional<double> Kbps;
};

// Rates from counters sampled over time (frames, and bytes written or
// acknowledged): the differences between the newest sample and the oldest
// within the span, not a since-start average. A counter that goes back
// (a new FFmpeg) starts over. One thread at a time.
//
// Frames are counted against the stream's own time (FFmpeg's time= of the
// same line) where it is known: a progress line arrives up to half a second
// after the frames it counts, and right after the publish FFmpeg sends the
// frames it held back in one burst; measured against the sampling clock,
// both would show a 10 fps stream at 8 or 16 fps. A stream whose frames stop
// between two samples a second apart reads 0 fps at once.
class RateWindow {
 public:
  explicit RateWindow(std::chrono::milliseconds span = std::chrono::seconds(3)) : span_(span) {}
  // A sample at `at` (not earlier than the last one); unset counters are
  // not known at that moment. `streamMs` is the stream time the frame count
  // belongs to.
  void Add(std::chrono::steady_clock::time_point at, std::optional<std::int64_t> frames,
           std::optional<std::uint64_t> bytes, std::optional<std::int64_t> streamMs = std::nullopt);
  // nullopt until two samples lie apart in time.
  std::optional<LiveRates> Rates() const;
  void Reset() { samples_.clear(); }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::optional<std::int64_t> frames;
    std::optional<std::uint64_t> bytes;
    std::optional<std::int64_t> streamMs;
  };
  std::chrono::milliseconds span_;
  std::vector<Sample> samples_;
};

// The status line of a live stream: the state's text, then the current
// figures and how long the stream has been live, e.g.
// "配信中 · 10 fps · 998 kb/s · 00:12:34". Figures not known are left out;
// without rates, the state's text alone.
std::string LiveStatusText(const std::optional<LiveRates>& rates, std::chrono::seconds live);

// "⚠ 起動失敗: <error> (<cause>)": a failure's text followed by what FFmpeg
// said about it, when it said something.
std::string WithCause(const std::string& message, const std::string& cause);

// Entries for the target list after a refresh: the names found, or the
// mode's no-target entry when there are none. None gives an empty list.
std::vector<std::string> ListEntries(TargetKind kind, const std::vector<std::string>& names);

}  // namespace session
