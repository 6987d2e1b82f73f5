#pragma once
// Restarts a running stream at a fixed period through three callbacks.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/error.h"

namespace reconnect {

inline constexpr std::chrono::nanoseconds DefaultInterval = std::chrono::seconds(540);

// The pause between a tick's onStop and its onStart.
inline constexpr std::chrono::nanoseconds RestartPause = std::chrono::seconds(1);

// How a stream that died is brought back: the first attempt waits
// FirstDelay, each further one Growth times longer, at most MaxDelay; after
// MaxAttempts attempts in a row the manager gives up. A recovery whose
// stream then lasted StableAfter starts the count afresh. Each wait is
// spread over ±Spread of itself, so the many streams one outage dropped do
// not all come back in the same instant.
struct RecoveryPolicy {
  std::chrono::nanoseconds FirstDelay = std::chrono::seconds(2);
  double Growth = 1.5;
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(30);
  int MaxAttempts = 6;
  std::chrono::nanoseconds StableAfter = std::chrono::seconds(60);
  double Spread = 0.25;

  // The wait before attempt `attempt` (0-based), before its spread.
  std::chrono::nanoseconds Delay(int attempt) const;
};

// `d` spread over ±`fraction` of itself (clamped to [0, 1]): `u` in [0, 1)
// picks the point, 0.5 being `d` itself; never negative. Pure.
std::chrono::nanoseconds Spread(std::chrono::nanoseconds d, double fraction, double u);

// The stop signal of one run of the restart task: closed once, never
// reopened. It also carries a pending recovery request (Wake), which ends a
// sleep early like closing does but is taken back by the task. Every member is
// safe to call from any thread.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal and wakes every SleepFor; closing again does nothing.
  void Close();
  bool Closed() const;
  // Marks a recovery request and wakes every SleepFor.
  void Wake();
  // Returns and clears the recovery request.
  bool TakeWake();
  // Closed, or a recovery request is pending: a wait should end now.
  bool Interrupted() const;
  // Sleeps d (on the steady clock) unless the signal is closed or woken
  // first. Returns true when the whole time passed, false when interrupted.
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  bool woken_ = false;
};

class ReconnectManager {
 public:
  using Callback = std::function<void()>;
  using StartCallback = std::function<platform::MaybeError()>;

  using GiveUpCallback = std::function<void(const platform::MaybeError& lastError)>;

  // How the restart task lets time pass: waits `d`, or less when `stop` is
  // interrupted (closed or woken) first. Returns true when the whole time
  // passed, false when it was cut short. Called on the restart task; must not call into the
  // manager. Used for the wait before each tick and for RestartPause. The
  // default is stop.SleepFor(d).
  using WaitFunction = std::function<bool(std::chrono::nanoseconds d, const StopSignal& stop)>;
  // Where a recovery wait's spread comes from: a number in [0, 1). Called on
  // the restart task.
  using UniformFunction = std::function<double()>;

  // Interval is DefaultInterval; waiting uses the steady clock.
  ReconnectManager();
  // Tests: waiting goes through `wait` instead of the steady clock, and the
  // spread of recovery waits through `uniform` (empty: a random number).
  explicit ReconnectManager(WaitFunction wait, UniformFunction uniform = {});
  // Stops and joins every restart task, waiting for a callback that is
  // running. Must not run on the restart task (from inside a callback); if it
  // does, that task is detached and ends on its own.
  ~ReconnectManager();
  ReconnectManager(const ReconnectManager&) = delete;
  ReconnectManager& operator=(const ReconnectManager&) = delete;

  // Time to the first restart and between restarts; zero or negative
  // disables. Read at Start and at every re-arm; a task that finds it
  // disabled when re-arming makes no further restart until Stop. Any thread.
  void SetInterval(std::chrono::nanoseconds interval);
  std::chrono::nanoseconds Interval() const;

  // Starts the restart task unless one runs or the interval is disabled.
  // Callbacks run on the restart task, in the order onReconnecting, onStop,
  // (RestartPause), onStart; empty ones are skipped; onStart's error is
  // ignored. The manager keeps copies of the callbacks until that task ends.
  // Any thread, including a callback.
  void Start(Callback onStop, StartCallback onStart, Callback onReconnecting);

  // Ends the restart task; a tick under way does not call its onStart.
  // Does not wait for a callback that is running. Any thread, any number of
  // times.
  void Stop();

  // True from a Start that launched a task until the next Stop (or until a
  // recovery gives up). Any thread.
  bool Running() const;

  // The stream died on its own: bring it back early through the same tick
  // (onReconnecting, onStop, pause, onStart) after the policy's back-off
  // delay. A recovery tick whose onStart fails is followed by the next
  // attempt; after the policy's last attempt the task calls the give-up
  // callback and ends, as if stopped. Stop cancels a pending recovery.
  // Returns false (and does nothing) when no task runs. Any thread.
  bool Recover();

  // True from Recover until a recovery tick's onStart succeeds or the
  // recovery gives up or is stopped. A failure reported while this holds is
  // the recovery's to handle. Any thread.
  bool Recovering() const;

  // Called on the restart task when a recovery gives up, with the last
  // onStart error. Set before Start; the callback must not destroy the
  // manager.
  void SetOnGiveUp(GiveUpCallback onGiveUp);
  void SetRecoveryPolicy(const RecoveryPolicy& policy);

 private:
  struct Shared;
  struct Run;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace reconnect
