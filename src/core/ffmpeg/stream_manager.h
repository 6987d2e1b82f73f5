#pragma once
// The one FFmpeg child that publishes the stream: launch (hidden), a check one
// second later, at most one fallback, state reports, and stopping its whole
// process tree. FFmpeg's error output comes through a pipe: it is written on,
// unchanged, to "ffmpeg_error.log" in the working directory (for the user) and
// read for its progress figures and for the line that says why it failed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture.h"
#include "ffmpeg/args.h"
#include "ffmpeg/progress.h"
#include "platform/bounded_queue.h"
#include "platform/error.h"
#include "platform/tcp_delivery.h"

namespace ffmpeg {

enum State : std::int64_t {
  StateStopped = 0,
  StateConnecting = 1,
  StateStreaming = 2,
  StateReconnecting = 3,  // never reported by the manager; the window sets it
};

// "停止中", "接続中", "配信中", "再接続中", and "不明" for any other value.
std::string String(State s);

struct StateChange {
  ffmpeg::State State = StateStopped;
  platform::MaybeError Err;
};

struct StreamConfig {
  std::string StreamKey;
  std::int64_t FPS = 0;
  std::int64_t Width = 0;   // not used
  std::int64_t Height = 0;  // not used
  std::string Bitrate;
  capture::Target Target;
  bool UseNVENC = false;
  // The sound the user chose; each launch captures what of it can be had.
  sound::Choice Sound;

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// The text of the error Start returns when its FFmpeg ended because the
// connection to the ingest failed before the publish.
inline constexpr const char* UnreachableMessage = "配信サービスに接続できませんでした";

// The text of the error Start returns when a Stop came while it was under way.
inline constexpr const char* StartCancelledMessage = "停止により起動を中止しました";

// Shared between a caller and the Starts it makes on its behalf. Once it is
// set (before the caller's Stop), none of those Starts launches anything
// more: a launch already made is ended, the Start gives up as after a Stop.
// This closes the gap between a decision to start, made on one thread, and a
// user's stop on another.
using StartToken = std::shared_ptr<std::atomic<bool>>;

// The waits of Start; tests shorten them.
struct StartTiming {
  std::chrono::milliseconds FirstLook{1000};
  std::chrono::milliseconds NVENCFallbackWait{1500};
  std::chrono::milliseconds DDAgrabFallbackWait{500};
  std::chrono::milliseconds FinalLook{1000};
  // A first line alive after FirstLook that has not yet published is watched
  // until it does, ends, or this long after its launch.
  std::chrono::milliseconds FirstLookLimit{5000};
};

// How the latest launch is doing, from its progress lines.
struct Health {
  std::optional<Progress> Latest;  // the last progress line; none before the first
  // When Frame or OutTimeMs last grew, or the launch time until they do.
  std::chrono::steady_clock::time_point LastAdvance;
  std::uint64_t Launch = 0;  // serial of the launch it belongs to; 0 before any
  // The launch's sound: what it captures of the chosen sound and why it
  // lacks what it lacks (LaunchArgs::Sound); a sound that FFmpeg lost while
  // running (a device unplugged) is turned into none, with FFmpeg's words.
  sound::Resolved Sound;
  // FFmpeg's silencedetect says the captured sound has been silent for
  // sound::SilenceSeconds, and has not said it returned since.
  bool Silent = false;
  // FFmpeg's words when it lost the sound while running; empty otherwise.
  std::string SoundCause;
};

// The TCP port of an "rtmp://host[:port]/..." address: the one given, else
// 1935 (443 for "rtmps://"). Also for a bracketed IPv6 host and a user part.
std::uint16_t IngestPort(std::string_view rtmpURL);

class StreamManager {
 public:
  // Launches with this platform's command lines (PlatformArgs).
  StreamManager();
  // Launches with the arguments `argsFor` makes; a failure it returns fails
  // that launch like a program that cannot be started. `taskkill` replaces
  // the system's taskkill.exe that Stop runs on Windows. For tests.
  explicit StreamManager(ArgsBuilder argsFor, StartTiming timing = {}, std::filesystem::path taskkill = {});
  ~StreamManager();  // stops a running child
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Launches FFmpeg for `cfg`, publishing to `rtmpURL`. Blocks about 1 s,
  // longer while the first line has not published (at most FirstLookLimit,
  // then ~1.5–2.5 s with a fallback); a launch that ends is seen at once, not
  // waited out: call it off the UI thread. When the first line failed and
  // its fallback worked, the next Start of the same config and address (a
  // restart, a recovery) begins with that fallback line and has no fallback
  // of its own; should it fail, the Start after it runs the full sequence.
  // Once a desktop-duplication line has failed because ddagrab found no
  // Direct3D video device, every later desktop Start of this manager begins
  // with the line that line's fallback runs, likewise without a fallback of
  // its own (trying again would only show the ingest another publish that
  // ends at once). Returns at once
  // with success when already running or while another Start is under way
  // (one that a Stop or its token cancelled is waited for first: it ends
  // promptly, and this Start then launches). Reports StateConnecting, then StateStreaming or StateStopped
  // with an error. A Stop made while Start is under way makes it give up: no further launch, no failure
  // report (the Stop reports StateStopped; when the Stop found no process to end, Start reports StateStopped
  // without an error itself), and it returns the error StartCancelledMessage. A set `token` has the same
  // effect as such a Stop, also when it was set before this call (then
  // nothing is reported at all).
  platform::MaybeError Start(const StreamConfig& cfg, const std::string& rtmpURL, StartToken token = nullptr);

  // Ends the current child's process tree; reports StateStopped when one ran.
  // A process that Start is starting at this moment is waited for and ended
  // too, so none starts running after Stop returns. Any thread. Always
  // succeeds.
  platform::MaybeError Stop();

  // Stop, then wait at most `waitDuration` for the manager to be idle.
  void StopAndWait(std::chrono::nanoseconds waitDuration);

  // Reports, 8 at most unread; further ones are dropped. One consumer.
  platform::BoundedQueue<StateChange>& StateCh() { return stateCh_; }

  bool Running() const;

  // The progress of the latest launch. Any thread; never blocks for long.
  // The caller compares LastAdvance with its own steady_clock reading.
  Health CurrentHealth() const;

  // Why the latest launch's FFmpeg failed, as it said it on its last
  // meaningful error line, cleaned for a status message (no address, no key,
  // at most 60 characters); empty when it said nothing useful or could not
  // be started. When Start fails because FFmpeg ended, this already holds
  // everything that FFmpeg printed. Any thread.
  std::string LastFailureCause() const;

  // Whether the latest launch's FFmpeg said that the ingest server refused
  // the publish (the key rejected, already publishing, access denied, or the
  // connection closed once the publish was sent and before any evidence
  // that it was let go on), as far as it has been read (RefusalWatch). Any
  // thread.
  bool LastFailureRefused() const;
  // Whether the latest launch's connection to the ingest failed before the
  // publish was sent (refused, reset or closed during the handshake, timed
  // out, a name that does not resolve), as far as it has been read. Never
  // together with LastFailureRefused. Any thread. A Start that fails because
  // such an FFmpeg ended returns UnreachableMessage.
  bool LastFailureUnreachable() const;

  // How far the current FFmpeg's connection to the ingest (the port of the
  // latest Start's address) has got: what the ingest acknowledged and what
  // still waits. nullopt while no FFmpeg runs, before it is connected, or
  // where the platform does not give the counters (platform::TcpDeliveryOf).
  // Any thread. The first sample of a connection searches the system's
  // tables; later ones ask for that connection alone
  // (platform::TcpDeliveryWatch).
  std::optional<platform::TcpDelivery> Delivery() const;

  // `fn` is called when the current FFmpeg process ends on its own after
  // Start reported StateStreaming and while no Start or Stop is under way.
  // It runs on that process's exit watcher thread (in a rare race, on the
  // finishing Start's thread), without the manager's lock held, so it may call
  // Start or Stop. Nothing is reported on StateCh for such an end. Any thread;
  // an empty function removes the hook. The destructor removes it first.
  void SetOnUnexpectedExit(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  platform::BoundedQueue<StateChange> stateCh_{8};
};

}  // namespace ffmpeg
