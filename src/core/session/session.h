#pragma once
// One stream session: everything a user can observe of the window that is not
// a pixel. It checks a start press, works out the capture target, saves the
// key, copies the viewer address, locks the controls, starts the stream,
// restarts it periodically, recovers it with back-off when it drops, gives up
// with a message, keeps the status line and the temporary messages, refreshes
// the target list, and decides which messages become notifications.
//
// A shell (Qt on Linux, Win32 on Windows) builds the widgets, forwards their
// events to the Session and implements View and Loop for it. The Session is
// made, called and destroyed on the UI thread; it calls the View only there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autostart.h"
#include "config/config.h"
#include "ffmpeg/locate.h"
#include "ffmpeg/stream_manager.h"
#include "platform/tcp_delivery.h"
#include "reconnect/reconnect.h"
#include "session/decisions.h"
#include "session/screen_share.h"
#include "sound/sound.h"
#include "winlist/winlist.h"

namespace session {

// What the Session shows. Every call comes on the UI thread.
class View {
 public:
  virtual ~View() = default;

  // The status text and, when set, the dot's colour (unset keeps it).
  virtual void ShowStatus(const std::string& text, std::optional<Rgba> dot) = 0;
  // Locked: start disabled, stop enabled, the mode group, target list,
  // refresh button, key entry and encoder box disabled; unlocked the
  // reverse. While refreshBusy the refresh button reads RefreshBusy and is
  // disabled; otherwise it reads RefreshIdle and is enabled unless locked.
  virtual void ShowControls(bool locked, bool refreshBusy) = 0;
  virtual void ShowTargetRow(bool visible) = 0;
  // Replaces the target list's entries; nothing is selected afterwards.
  virtual void ShowTargets(const std::vector<std::string>& entries) = 0;
  // The viewer-address line.
  virtual void ShowURL(const std::string& text) = 0;
  // The copy button's label.
  virtual void ShowCopyLabel(const std::string& text) = 0;
  virtual void CopyToClipboard(const std::string& text) = 0;
  // Hides the window (minimises it when there is no tray).
  virtual void PutAway() = 0;
  // Whether the user can see the window: shown and not minimised.
  virtual bool WindowSeen() = 0;
  virtual bool HasTray() = 0;
  // A tray notification (balloon) with this text.
  virtual void Notify(const std::string& text) = 0;
  // The tray icon's hover text.
  virtual void ShowTooltip(const std::string& text) = 0;
  // The notice that no FFmpeg is found, saying what to do (MsgFFmpegMissing);
  // empty hides it. Hidden until first shown.
  virtual void ShowFFmpegMissing(const std::string& notice) = 0;
  // The sound row (sound::RowLabel): the chosen source's label (one of
  // sound::Labels()), the microphone list's entries with `selectedMic`
  // selected ("" selects nothing), the list shown only when `micVisible`.
  // The row is disabled while ShowControls says locked. A shell without the
  // row ignores it.
  virtual void ShowSound(const std::string& sourceLabel, const std::vector<std::string>& micEntries,
                         const std::string& selectedMic, bool micVisible) {
    (void)sourceLabel, (void)micEntries, (void)selectedMic, (void)micVisible;
  }
};

// The UI thread's event loop, as the Session needs it.
class Loop {
 public:
  using Job = std::function<void()>;
  using TimerId = std::uint64_t;

  virtual ~Loop() = default;
  // Queues `job` to run on the UI thread and returns at once. Any thread.
  virtual void Post(Job job) = 0;
  // Runs `job` on the UI thread after `delay`. UI thread; never 0.
  virtual TimerId After(std::chrono::milliseconds delay, Job job) = 0;
  // Cancels a timer that has not fired; an unknown or fired id is ignored.
  // UI thread.
  virtual void Cancel(TimerId id) = 0;
  // The steady clock as the loop sees it (virtual in tests). Any thread.
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

// Where target lists come from; the defaults are the real enumerations.
// Called on refresh tasks, never on the UI thread.
struct TargetSource {
  std::function<std::vector<winlist::MonitorInfo>()> monitors = winlist::EnumMonitors;
  std::function<std::vector<winlist::WindowInfo>()> windows = winlist::EnumVisibleWindows;
  std::function<std::vector<std::string>()> cameras = winlist::EnumCameras;
};

struct Deps {
  std::shared_ptr<ffmpeg::StreamManager> streamMgr;           // required
  std::shared_ptr<reconnect::ReconnectManager> reconnectMgr;  // required
  TargetSource targets;
  // Saves the settings on an accepted start, on the UI thread once the
  // launch is under way on its task; returns why it failed. The start goes
  // on either way.
  std::function<platform::MaybeError(const config::Config&)> save = config::Save;
  // Whether a launch would find FFmpeg now; asked on the UI thread when the
  // window opens and at each start press. Empty: assumed found.
  std::function<bool()> ffmpegFound = ffmpeg::FFmpegFound;
  // The desktop session is Wayland: screen capture modes get a warning.
  bool waylandSession = false;
  // In a Wayland session: asks what the desktop portal offers for screen
  // capture; the warning then says why the portal cannot capture. Called
  // once, on the UI thread from Begin; it must not wait, and hands its
  // answer to `done` later, on any thread (an answer after the session is
  // gone is dropped). Empty keeps today's warning.
  std::function<void(std::function<void(ScreenCastProbe)> done)> probeScreenCast;
  // In a Wayland session: the desktop, monitor and window modes share the
  // screen through it (the system's picker chooses; one share for the
  // stream's life, closed at a stop). The shell's launches read its frames.
  // Empty: those modes stay on X11 capture, with the warning.
  std::shared_ptr<ScreenShare> screenShare;
  // How long an unattended attempt waits for the share to open (the
  // system's dialog waiting for a user who may not be there, a portal that
  // never answers); then it fails, and the next attempt asks again.
  std::chrono::milliseconds shareAnswerWait = std::chrono::minutes(2);
  // A live stream whose FFmpeg reports no progress for this long is
  // recovered like one that died: a hung ingest or a half-open connection
  // keeps FFmpeg alive while nothing leaves the machine.
  // While live, the stream is also stalled when the ingest acknowledged
  // nothing new for stallTimeout although FFmpeg went on producing.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(10);
  // The TCP delivery counters of FFmpeg's connection to the ingest, called
  // on the UI thread once a second while live; empty, or nullopt from it,
  // when the platform cannot tell (the progress watchdog alone then).
  std::function<std::optional<platform::TcpDelivery>()> delivery;

  // Unattended use. A stream that was live and whose quick recovery gave up
  // is not given up when keepTrying: it waits about retryWait and tries
  // again, until stopped. A resumed stream's first attempts wait less,
  // growing from two seconds to retryWait. Every wait is spread over
  // ±retrySpread of itself (so the many streams one outage dropped do not
  // all come back in the same instant), drawn from `uniform` (a number in
  // [0, 1); empty: a random one).
  bool keepTrying = true;
  std::chrono::milliseconds retryWait = std::chrono::seconds(60);
  double retrySpread = 0.25;
  std::function<double()> uniform;
  // The wall clock the waiting status names the next attempt's time in.
  std::function<std::chrono::system_clock::time_point()> wallClock = [] {
    return std::chrono::system_clock::now();
  };

  // Sound. The choice the window opens with (the shells: sound::LoadChoice),
  // where a change is saved (owner-only beside config.json), and the
  // microphones there are, listed on a task of its own while the choice
  // takes a microphone (at Begin, when it comes to take one, and at every
  // refresh; empty: none listed). Every start, restart, recovery and
  // start at login streams the choice; each launch captures what of it can
  // be had, and the live row says what it lacks and why.
  sound::Choice sound;
  std::function<platform::MaybeError(const sound::Choice&)> saveSound = sound::SaveChoice;
  std::function<std::vector<sound::Mic>()> microphones;
};

// What the window holds when start is pressed.
struct StartInput {
  std::string key;             // the key entry's text, as typed
  std::string mode;            // the selected mode label ("" for none)
  std::string selectedTarget;  // the target list's selected text ("" for none)
  bool useNVENC = false;
};

inline constexpr auto RefusalDuration = std::chrono::seconds(4);
inline constexpr auto FailureDuration = std::chrono::seconds(6);
inline constexpr auto CopyFeedbackDuration = std::chrono::seconds(2);
inline constexpr auto ShutdownWait = std::chrono::seconds(3);
// How often a live stream's figures are shown and its progress checked.
inline constexpr auto HealthInterval = std::chrono::seconds(1);
// FFmpeg prints its first progress line once the ingest accepted the
// publish; a launch without one this long after the press (or, for a
// restart or recovery, after its launch) failed. How often it is looked for.
inline constexpr auto PublishTimeout = std::chrono::seconds(10);
inline constexpr auto PublishPoll = std::chrono::milliseconds(100);
// How long a recovered stream must hold before a new drop is notified again.
inline constexpr auto StableStreaming = std::chrono::seconds(60);

inline constexpr const char* KeyPrompt = "（ストリームキーを入力してください）";
inline constexpr const char* CopyIdle = "URLをコピー";
inline constexpr const char* CopyDone = "✓ コピー完了";
inline constexpr const char* AppName = "Wrenfield Share";
// Said once, for FailureDuration, after the start's own result.
inline constexpr const char* MsgKeyNotSaved = "⚠ ストリームキーを保存できませんでした";
inline constexpr const char* MsgSoundNotSaved = "⚠ 音声の設定を保存できませんでした";

class Session {
 public:
  // Takes over the engines' hooks (the stream's unexpected exit, the
  // recovery's give-up). `cfg` is the loaded settings. Shows nothing yet.
  Session(View& view, Loop& loop, Deps deps, config::Config cfg);
  // Releases the hooks, ends the state listener and waits for start tasks;
  // refresh tasks still running finish on their own and are dropped. Does
  // not stop a running stream (Shutdown does).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // After the shell's widgets exist: the idle status, the address line for
  // the loaded key, the notice when no FFmpeg is found, and the state
  // listener.
  void Begin();

  // Widget events, UI thread. The key entry's text is used without the
  // whitespace around it (TrimKey): the address line, the copied address,
  // the saved key and the stream all use the trimmed key.
  void KeyChanged(const std::string& text);
  // Copies the viewer address of the trimmed key; nothing for an empty one.
  void CopyPressed(const std::string& keyText);
  // Shows the target row and refreshes it for a target mode, hides it
  // otherwise; warns about screen capture in a Wayland session (once the
  // portal's probe answered, when there is one).
  void ModeChanged(const std::string& modeLabel);
  void RefreshPressed(const std::string& modeLabel);
  // Refuses (a message for RefusalDuration, nothing else changes) or copies
  // the address, locks, starts on a task, puts the window away and saves the
  // key (last, so the launch need not wait for the disk; a failure is shown
  // as MsgKeyNotSaved once the start's result has been). A key that would
  // change the address is refused. FFmpeg is looked for again first: the
  // notice follows what is found, and a press while none is found fails at
  // once in words, with the key saved and nothing launched or locked. The
  // start shows "配信中" only once its FFmpeg printed progress; a launch that
  // ends, or prints none within PublishTimeout, fails the start at once.
  void StartPressed(const StartInput& input);
  // Stops everything a start began; no FFmpeg is launched for it after
  // this returns. Unlocks and shows "停止中" at once.
  void StopPressed();
  // Tray "終了", a termination request or the session's end: stops the
  // restart and the stream (waits at most ShutdownWait). The shell quits
  // afterwards. Later calls do nothing.
  void Shutdown();

  // Started with a recorded choice (the login's registration): starts it with
  // the saved key, as a start press would but without the window. A target
  // not there yet or a start that fails is tried again after a wait, with
  // the reason in the tooltip; the first start that succeeds is notified.
  // Without a usable saved key it refuses as a start press would. Ignored
  // while locked or after Shutdown.
  void ResumeStart(const autostart::Choice& choice);
  // The tray's start-at-login item is being checked: the choice the window
  // holds (ChoiceFromWindow with the saved key), or nullopt after showing
  // why not for RefusalDuration (notified too while the window is hidden).
  std::optional<autostart::Choice> AutostartChoice(const StartInput& input);
  // A message for RefusalDuration, notified while the window is hidden (a
  // registration that failed).
  void ShowRefusal(const std::string& msg);

  // The sound row changed: its source label and the microphone list's
  // selected entry ("" for none). Kept for the next start and saved at once
  // (a failure is said for FailureDuration). Ignored while locked. UI thread.
  void SoundChanged(const std::string& sourceLabel, const std::string& micEntry);
  // The sound chosen now.
  const sound::Choice& Sound() const;

  // The settings as last saved; the key the entry starts with.
  const config::Config& Settings() const;
  bool Locked() const;
  // The stream is meant to be live: from a start's first publish (its first
  // progress line) until a stop, a give-up or shutdown (recovering and
  // waiting to reconnect included).
  bool Live() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace session
