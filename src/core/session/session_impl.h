#pragma once
// The session's state and its parts, for the session's own files only. The
// public API and the stream's lifecycle (start, publish, restart, drop,
// give-up) are in session.cpp; the status row and the live figures in
// status.cpp; the screen shared through the system in sharing.cpp; the
// unattended attempts (a resume at login, keeping on trying) in retry.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "session/liveness.h"
#include "session/session.h"
#include "session/tasks.h"

namespace session {

// Where a stream stands, as far as the window is concerned. Only the UI
// thread reads or writes it.
enum class Phase {
  Idle,      // nothing meant to run
  Starting,  // the user's start task is in Start
  Live,      // started; periodic restart armed; recovered when it drops
  Waiting,   // meant to be live, not running: the next attempt is timed
  Retrying,  // meant to be live: an unattended attempt is in Start
};

struct Session::Impl {
  Impl(View& v, Loop& l, Deps d, config::Config c);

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

  // In a Wayland session: what the portal offers, once its probe answered,
  // and the latest mode chosen, for a note that waits for that answer.
  std::optional<ScreenCastProbe> screenCast;
  std::optional<std::string> chosenMode;
  bool shareResized = false;  // the share's size changed while no launch was live
  bool shareAsking = false;   // the pending Open waits on the user: the system's dialog is up

  // The sound chosen in the row (UI thread); each start streams it.
  sound::Choice soundChoice = deps.sound;

  // Unattended: resumed streams and keeping on trying.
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

  // The stream's lifecycle, and the target lists (session.cpp).
  bool checkFFmpeg();
  void endEpoch();
  std::string failureWhy(const std::string& otherwise) const;
  void failStart(const std::string& why, const std::string& cause);
  void endStream(const std::string& msg);
  bool hasProgress() const;
  void pollPublish();
  void goLive();
  void markPublished();
  void onStartResult(std::uint64_t forEpoch, platform::MaybeError err, const std::string& cause,
                     bool refused);
  void settleStart(const platform::MaybeError& err, const std::string& cause, bool refused, void (Impl::*live)(),
                   void (Impl::*fail)(const std::string&, const std::string&));
  void launchStart();
  void armRestart();
  void onDropped();
  void showDropped();
  void onGaveUp(std::uint64_t forEpoch, const std::string& err, const std::string& cause, bool refused);
  void onStateChange(const ffmpeg::StateChange& c);
  void listen();
  void refresh(const std::string& mode);

  // The status line, its temporary messages, notifications and, while live,
  // the figures and the watchdog (status.cpp).
  ffmpeg::State shownState() const;
  void showState(ffmpeg::State s);
  std::optional<Rgba> dotColor() const;
  std::string tooltipText();
  std::string stateText();
  void endTemp();
  void showTemp(const std::string& msg, std::chrono::milliseconds dur, bool holds);
  void sayKeyUnsaved();
  void notifyIfHidden(const std::string& msg);
  void showControls();
  void scheduleHealth();
  Reading sample();
  void checkHealth();

  // The screen shared through the system's portal (sharing.cpp).
  void noteWaylandCapture();
  bool viaShare(capture::TargetMode mode) const;
  static ScreenShare::Source shareSource(capture::TargetMode mode);
  void onShareTrouble(const ScreenShare::Trouble& t);
  void onShareAsking();
  void noPicture(const std::string& why);

  // The sound row and what the live row says of the sound (sound_row.cpp).
  void showSound();
  void refreshMics();
  void choose(const sound::Choice& c);
  sound::LiveSound liveSound() const;
  std::string withSound(const std::string& liveText) const;
  std::string soundTip() const;

  // Unattended attempts and the waits between them (retry.cpp).
  void endUnattended();
  double draw();
  void keepTrying(const std::string& why, const std::string& cause);
  void showWaiting(const std::string& reason, const std::string& full);
  void waitToRetry(const std::string& reason, const std::string& full);
  void lookForTheWindow();
  bool holdWaitingStatus(ffmpeg::State s);
  void tryAgain();
  void runAttempt(std::uint64_t e, std::uint64_t n);
  void onRetryResult(std::uint64_t forEpoch, std::uint64_t forAttempt, const ffmpeg::StreamConfig& started,
                     const platform::MaybeError& err, const std::string& cause, bool refused);
  void failRetry(const std::string& why, const std::string& cause);
  void retryLive();
};

}  // namespace session
