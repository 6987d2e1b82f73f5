#pragma once
// A session with everything around it made observable: a view that records
// every call, a UI loop whose clock only the test moves, the real stream
// manager driving the fake FFmpeg, and the real restart manager whose long
// waits pass only when the test lets them. The test thread is the UI thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_ffmpeg/fake_support.h"
#include "ffmpeg/stream_manager.h"
#include "reconnect/reconnect.h"
#include "session/session.h"

namespace sessiontest {

using namespace std::chrono_literals;

// The progress a running fake prints: a line every 20 ms, as good as endless.
inline constexpr const char* kProgress = "1000000:20";

// Bound for "it happened"; never a claim about speed.
inline constexpr auto kGenerous = std::chrono::milliseconds(20s);

struct StatusCall {
  std::string text;
  std::optional<session::Rgba> dot;
  friend bool operator==(const StatusCall&, const StatusCall&) = default;
};
std::ostream& operator<<(std::ostream& os, const StatusCall& s);

struct SoundCall {
  std::string source;
  std::vector<std::string> mics;
  std::string selectedMic;
  bool micVisible = false;
  friend bool operator==(const SoundCall&, const SoundCall&) = default;
};

struct ControlsCall {
  bool locked = false;
  bool refreshBusy = false;
  friend bool operator==(const ControlsCall&, const ControlsCall&) = default;
};
std::ostream& operator<<(std::ostream& os, const ControlsCall& c);

// Records every call in order. UI thread (the test thread) only; `seen` and
// `tray` answer WindowSeen and HasTray.
class RecordingView final : public session::View {
 public:
  void ShowStatus(const std::string& text, std::optional<session::Rgba> dot) override;
  void ShowControls(bool locked, bool refreshBusy) override;
  void ShowTargetRow(bool visible) override;
  void ShowTargets(const std::vector<std::string>& entries) override;
  void ShowURL(const std::string& text) override;
  void ShowCopyLabel(const std::string& text) override;
  void CopyToClipboard(const std::string& text) override;
  void PutAway() override;
  bool WindowSeen() override { return seen; }
  bool HasTray() override { return tray; }
  void Notify(const std::string& text) override;
  void ShowTooltip(const std::string& text) override;
  void ShowFFmpegMissing(const std::string& notice) override;
  void ShowSound(const std::string& sourceLabel, const std::vector<std::string>& micEntries,
                 const std::string& selectedMic, bool micVisible) override;

  // The status text now ("" before any), and the dot's colour as last set.
  std::string StatusText() const;
  std::optional<session::Rgba> Dot() const;
  // The last controls shown; unlocked and idle before any.
  ControlsCall Controls() const;
  // Every call, one line each, for failure messages.
  std::string Transcript() const;

  bool seen = true;
  bool tray = true;
  // Runs at every call, after it is recorded.
  std::function<void()> onCall;

  std::vector<StatusCall> statuses;
  std::vector<ControlsCall> controls;
  std::vector<bool> targetRow;
  std::vector<std::vector<std::string>> targets;
  std::vector<std::string> urls;
  std::vector<std::string> copyLabels;
  std::vector<std::string> clipboard;
  std::vector<std::string> notifications;
  std::vector<std::string> tooltips;
  std::vector<std::string> ffmpegNotices;
  std::vector<SoundCall> sounds;
  int putAway = 0;

 private:
  void record(std::string call);

  std::vector<std::string> calls_;
};

// The UI thread's loop with a virtual clock. Post is safe from any thread and
// queues; nothing runs until the test thread runs the queue or moves the
// clock. Timers fire only in Advance, in order of due time, then of creation.
class VirtualLoop final : public session::Loop {
 public:
  VirtualLoop();

  void Post(Job job) override;
  TimerId After(std::chrono::milliseconds delay, Job job) override;
  void Cancel(TimerId id) override;
  std::chrono::steady_clock::time_point Now() override;

  // The rest: test thread only.

  // Runs queued jobs, and those they queue, until the queue is empty.
  // Returns how many ran.
  std::size_t RunPending();
  // Runs posted jobs as they arrive until `done` holds (checked after each
  // batch and at least every 10 ms of real time); false after `timeout`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kGenerous);
  // Moves virtual time on by `d`, running due timers in order and the queue
  // before and after each.
  void Advance(std::chrono::milliseconds d);
  // The same, but stops early, at the time of the job that made `until`
  // hold (a state that a later timer would replace is still seen); true then.
  bool AdvanceUntil(std::chrono::milliseconds d, const std::function<bool()>& until);

  // Without running anything: waits until at least `n` jobs are queued.
  bool AwaitQueued(std::size_t n, std::chrono::milliseconds timeout = kGenerous);
  // Which thread posted each job now queued, in queue order.
  std::vector<std::thread::id> QueuedPosters();
  // Runs the jobs now queued, those at the given positions first in that
  // order, the others after them in queue order.
  void RunQueuedInOrder(const std::vector<std::size_t>& first);
  // Which thread posted each job so far, queued or run, in order of posting.
  std::vector<std::thread::id> AllPosters();
  std::size_t PendingTimers();

 private:
  struct Queued {
    Job job;
    std::thread::id poster;
  };
  struct Timer {
    std::chrono::steady_clock::time_point due;
    Job job;
  };
  std::optional<Job> takeOne();

  std::mutex mu_;
  std::condition_variable posted_;
  std::deque<Queued> queue_;
  std::vector<std::thread::id> posters_;
  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
  const std::chrono::steady_clock::time_point base_;
  std::chrono::steady_clock::duration offset_{};
};

// The restart manager's waits: a wait of kGate or longer (the restart
// interval, and recovery back-offs when a test sets them that long) blocks
// until the test releases it; shorter ones (the restart pause) pass at once
// unless the stop signal is interrupted. Thread-safe.
class Ticker {
 public:
  static constexpr std::chrono::nanoseconds kGate = std::chrono::hours(1);

  // Must outlive the manager it is given to.
  reconnect::ReconnectManager::WaitFunction Wait();

  // Waits until a task is blocked at a gate of this length (or what is left
  // of it, within a minute).
  bool AwaitBlockedAt(std::chrono::nanoseconds length, std::chrono::milliseconds timeout = kGenerous);
  // Lets one gated wait (the current or the next) pass in full.
  void Release();

  struct Counts {
    std::size_t gatesBegun = 0;
    std::size_t gatesPassed = 0;
    std::size_t shortWaits = 0;
  };
  Counts Snapshot();

 private:
  bool wait(std::chrono::nanoseconds d, const reconnect::StopSignal& stop);

  std::mutex mu_;
  std::condition_variable changed_;
  Counts counts_;
  int blocked_ = 0;
  std::chrono::nanoseconds blockedAt_{};
  int grants_ = 0;
};

// Target enumerations answered by the test. A kind can be held: its calls
// then wait until it is released. Refresh tasks may outlive the session, so
// the functions share their state rather than pointing at this object.
class FakeTargets {
 public:
  FakeTargets();
  ~FakeTargets();

  session::TargetSource Source();

  void SetMonitors(std::vector<winlist::MonitorInfo> m);
  void SetWindows(std::vector<winlist::WindowInfo> w);
  void SetCameras(std::vector<std::string> c);
  void Hold(session::TargetKind kind);
  void Release(session::TargetKind kind);
  void ReleaseAll();
  // Waits until `n` calls of that kind have begun.
  bool AwaitCalls(session::TargetKind kind, int n, std::chrono::milliseconds timeout = kGenerous);
  // Waits until exactly `n` of the tasks that called an enumeration are still
  // running; an ended one has also done whatever it posts.
  bool AwaitLiveTasks(int n, std::chrono::milliseconds timeout = kGenerous);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Two monitors as an X11 or Win32 listing gives them: primary first.
std::vector<winlist::MonitorInfo> TwoMonitors();

// The start waits of the stream manager, short: a fake that runs is
// streaming after FirstLook.
ffmpeg::StartTiming QuickTiming();
// Waits long enough that a fake told to exit is surely dead at each look,
// also under Wine, where a process takes up to a few hundred milliseconds.
ffmpeg::StartTiming ExitTiming();

// Recovery back-offs long enough to be gated (kRecoveryGate each), so a test
// decides when each attempt runs.
inline constexpr std::chrono::nanoseconds kRecoveryGate = std::chrono::hours(2);
reconnect::RecoveryPolicy GatedRecovery(int maxAttempts);

class SessionTest : public ::testing::Test {
 protected:
  SessionTest();
  ~SessionTest() override;

  struct Setup {
    ffmpeg::StartTiming timing = QuickTiming();
    std::optional<reconnect::RecoveryPolicy> recovery;
    bool wayland = false;
    // The portal's probe, as the session's dependency takes it.
    std::function<void(std::function<void(session::ScreenCastProbe)>)> probeScreenCast;
    // The screen shared through the portal (Wayland).
    std::shared_ptr<session::ScreenShare> screenShare;
    std::string loadedKey;
    std::function<std::optional<platform::TcpDelivery>()> delivery;
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(10);
    // A stream whose recovery gave up waits and tries again.
    bool keepTrying = true;
    std::chrono::milliseconds retryWait = std::chrono::seconds(60);
    // The spread of each wait, and where it is drawn from (none by default:
    // the waits are exact).
    double retrySpread = 0;
    std::function<double()> uniform;
    // Whether FFmpeg is found; unset looks for it (the fake beside the test).
    std::function<bool()> ffmpegFound;
    // The sound the window opens with, and the microphones there are
    // (unset: none listed).
    sound::Choice sound;
    std::function<std::vector<sound::Mic>()> microphones;
  };
  // Builds the engines and the session, and calls Begin.
  void Make(const Setup& setup);
  void Make() { Make(Setup{}); }

  // FAKE_FFMPEG_MODE for the launches from now on ("run" or "exit"). Only
  // while no launch is under way. A running fake prints progress (kProgress)
  // as an FFmpeg whose publish was accepted does.
  void SetFake(const std::string& mode);

  std::vector<std::vector<std::string>> launches() const { return fake::ReadRecord(record); }
  // The launches, once at least `n` are recorded: a fake records itself
  // shortly after it starts, which under Wine can be after the manager has
  // reported streaming.
  std::vector<std::vector<std::string>> launchesAtLeast(std::size_t n);
  // Waits, in real time, until the latest launch has printed progress that
  // counts as published: under Wine a fake can take longer to print its
  // first line than the manager takes to report it streaming.
  bool AwaitPublishEvidence();
  // The process id the latest launch wrote.
  std::optional<std::int64_t> fakePid() const { return fake::ReadPidFile(pidFile, kGenerous); }

  static session::StartInput Input(const std::string& key, const std::string& mode,
                                   const std::string& target = "", bool nvenc = false);

  // Presses start and runs the loop until the stream is live and shown as
  // streaming, and the restart task waits for its first tick.
  ::testing::AssertionResult StartStreaming(const session::StartInput& in);
  // Runs the loop until the status text is `text`.
  ::testing::AssertionResult RunUntilStatus(const std::string& text);
  // Runs the loop until `done`; while the latest launch has printed
  // progress, virtual time moves on by PublishPoll now and then, so that the
  // session's look for the publish comes.
  bool RunUntilPublished(const std::function<bool()>& done);

  std::filesystem::path oldCwd;
  std::filesystem::path dir;
  std::filesystem::path record;
  std::filesystem::path pidFile;
  fake::ScopedEnv recordEnv, modeEnv, exitIfEnv, outputEnv, grandchildEnv, selfPidEnv, progressEnv;

  RecordingView view;
  VirtualLoop loop;
  Ticker ticker;
  FakeTargets targets;
  std::vector<config::Config> saved;
  platform::MaybeError saveError;  // what each save returns
  std::vector<sound::Choice> soundSaved;

  std::shared_ptr<ffmpeg::StreamManager> sm;
  std::shared_ptr<reconnect::ReconnectManager> rm;
  std::unique_ptr<session::Session> s;
};

}  // namespace sessiontest
