/*
 * Checks the periodic restart task of ReconnectManager, its recovery with back-off, and the
 * StopSignal that cuts its sleeps short. With FakeTime, a test and the task take turns: the task
 * blocks in a wait, the test reads its length with NextWait or WaitAfter, then calls Elapse, and
 * the task runs its callbacks up to the next wait. Seeing the task blocked again is therefore the
 * proof that the callbacks before that wait have finished and that Events can be compared. The
 * RealClock tests cover what virtual time cannot show: real sleeps, joining in the destructor, the
 * release of callbacks and destruction from inside a callback. Objects that callbacks or the wait
 * function refer to must outlive the task, which is why they are mostly declared before the
 * manager.
 */
#include "reconnect/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using reconnect::ReconnectManager;
using std::chrono::nanoseconds;

// The middle of every spread: each recovery wait is its policy's delay.
double Centred() { return 0.5; }

constexpr auto kGenerous = 20s;  // "it happened" bound; never a speed claim

// Virtual time for the restart task: every wait is logged and blocks until
// the test lets it pass (virtual time then advances by its length) or the
// task's stop signal cuts it short.
class FakeTime {
 public:
  // The returned function keeps a pointer to this object, so a FakeTime has to be declared before
  // the manager that uses it; reverse destruction order then ends the manager first.
  ReconnectManager::WaitFunction Wait() {
    return [this](nanoseconds d, const reconnect::StopSignal& stop) { return wait(d, stop); };
  }

  // The length of the wait a task is blocked in now; waits for one to begin.
  nanoseconds NextWait() {
    // A granted wait still counts in waiting_ until its thread wakes up. Requiring !grant_ skips
    // that moment; without it, a NextWait right after Elapse could return the length of the wait
    // that was just let go.
    std::unique_lock lock(m_);
    const bool ok = cv_.wait_for(lock, kGenerous, [&] { return waiting_ > 0 && !grant_; });
    EXPECT_TRUE(ok) << "no task began to wait";
    return requested_;
  }

  // The length of the first wait begun after `count` waits, once a task is
  // blocked in it; for waits that follow an interruption.
  nanoseconds WaitAfter(size_t count) {
    // An interrupted wait notices the signal only at its next poll and counts as blocked until
    // then, so NextWait could still report it. Comparing the log size with a count taken before
    // the interruption rules that out: with one wait logged before, this holds out for log_[1].
    std::unique_lock lock(m_);
    const bool ok = cv_.wait_for(lock, kGenerous, [&] { return log_.size() > count && waiting_ > 0 && !grant_; });
    EXPECT_TRUE(ok) << "no new wait began";
    return ok ? log_[count] : nanoseconds{};
  }
  size_t Count() {
    std::lock_guard lock(m_);
    return log_.size();
  }

  // Lets the pending wait run its full length.
  void Elapse() {
    // The grant stays set until a wait consumes it. With no wait pending it would let the next one
    // through at once, so call NextWait or WaitAfter first.
    std::lock_guard lock(m_);
    grant_ = true;
    cv_.notify_all();
  }

  nanoseconds Now() {
    std::lock_guard lock(m_);
    return now_;
  }

  // Waits until no task is blocked in a wait.
  bool Idle() {
    // This also holds between two waits, while callbacks run. It shows that a task has ended only
    // after a stop or a give-up, when no further wait can block.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGenerous, [&] { return waiting_ == 0; });
  }

  std::vector<nanoseconds> Log() {
    std::lock_guard lock(m_);
    return log_;
  }

 private:
  bool wait(nanoseconds d, const reconnect::StopSignal& stop) {
    // The length is logged before the stop check, so a wait refused by a closed signal appears in
    // Log and Count but never in waiting_. NextWait therefore never reports a wait that a stopped
    // task merely tried to begin.
    std::unique_lock lock(m_);
    log_.push_back(d);
    if (stop.Closed()) return false;
    ++waiting_;
    requested_ = d;
    cv_.notify_all();
    // The stop signal cannot wake this condition variable; look at it often.
    while (!grant_ && !stop.Interrupted()) cv_.wait_for(lock, 1ms);
    // Read after the loop, so a grant wins when a grant and an interruption arrive together: the
    // wait then counts as run to its end and virtual time advances.
    const bool granted = grant_;
    --waiting_;
    if (granted) {
      grant_ = false;
      // Saturates instead of overflowing. With now_ at 541s and d at nanoseconds::max(), d exceeds
      // max - 541s, so now_ becomes max. The test that disables the interval lets such waits pass
      // several times.
      now_ = d > nanoseconds::max() - now_ ? nanoseconds::max() : now_ + d;
    }
    // Wakes Idle, whose condition depends on waiting_ having dropped.
    cv_.notify_all();
    return granted;
  }

  std::mutex m_;
  std::condition_variable cv_;
  // A count rather than a flag, because after Stop and Start an old task may still be leaving its
  // wait while the new one enters its own.
  int waiting_ = 0;
  bool grant_ = false;
  // Length of the wait entered last; it keeps its value after that wait ends, so it means
  // something only while waiting_ is above zero.
  nanoseconds requested_{};
  nanoseconds now_{};
  std::vector<nanoseconds> log_;
};

// Thread-safe record of callback calls, optionally stamped with virtual time.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Waits for at least n events, not exactly n; a test that must rule out extra calls has to
  // compare the whole list afterwards.
  bool WaitForCount(size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGenerous, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Truncates to whole seconds, so 541s becomes "@541" and a fraction of a second would not show.
std::string at(nanoseconds t) {
  return "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

// Callbacks that log "<name>.<callback>".
struct Logged {
  // Fields follow the argument order of ReconnectManager::Start, which differs from the order of
  // the calls in a tick: onReconnecting, onStop, the pause, onStart.
  ReconnectManager::Callback onStop;
  ReconnectManager::StartCallback onStart;
  ReconnectManager::Callback onReconnecting;
};

// The name is copied into each callback but the Events object is held by reference, so it must
// live until the task has made its last call.
Logged logged(Events& ev, const std::string& name) {
  return {[&ev, name] { ev.Add(name + ".stop"); },
          [&ev, name]() -> platform::MaybeError {
            ev.Add(name + ".start");
            return std::nullopt;
          },
          [&ev, name] { ev.Add(name + ".reconnecting"); }};
}

void start(ReconnectManager& m, const Logged& cb) { m.Start(cb.onStop, cb.onStart, cb.onReconnecting); }

// SleepFor returns true when the full time has passed and false when the signal cut it short. Zero
// and negative lengths count as already passed.
TEST(StopSignal, SleepsUntilClosed) {
  using clock = std::chrono::steady_clock;
  reconnect::StopSignal signal;
  const auto begin = clock::now();
  EXPECT_TRUE(signal.SleepFor(30ms));
  EXPECT_GE(clock::now() - begin, 30ms);
  EXPECT_TRUE(signal.SleepFor(0ns));
  EXPECT_TRUE(signal.SleepFor(-5s));

  // Starts at -1 so that a sleeper that has stored nothing cannot be mistaken for either outcome.
  std::atomic<int> result = -1;
  std::thread sleeper([&] { result = signal.SleepFor(nanoseconds::max()) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(signal.Closed());
  signal.Close();
  sleeper.join();  // hangs if Close does not wake it
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(signal.Closed());
  // Closing twice is allowed, and a closed signal stays closed: the one-hour sleep below must
  // return false at once rather than block the test.
  signal.Close();
  EXPECT_FALSE(signal.SleepFor(1h));
}

TEST(ReconnectManager, NewManagerHasDefaultIntervalAndIsIdle) {
  ReconnectManager m;
  EXPECT_EQ(m.Interval(), nanoseconds(540'000'000'000));
  EXPECT_EQ(reconnect::DefaultInterval, 540s);
  EXPECT_FALSE(m.Running());
}

// The next interval is counted from the end of the tick, not from its beginning. The first tick
// begins at 540s, pauses 1s and starts the stream at 541s; the second begins at 541 + 540 = 1081s
// and the third at 1082 + 540 = 1622s.
TEST(ReconnectManager, TicksComeOneIntervalAfterStartThenIntervalPlusPauseApart) {
  FakeTime time;
  Events ev;
  ReconnectManager m(time.Wait(), Centred);
  m.Start([&] { ev.Add("stop" + at(time.Now())); },
          [&]() -> platform::MaybeError {
            ev.Add("start" + at(time.Now()));
            return std::nullopt;
          },
          [&] { ev.Add("reconnecting" + at(time.Now())); });
  EXPECT_TRUE(m.Running());

  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
    time.Elapse();
    ASSERT_EQ(time.NextWait(), 1s);
    time.Elapse();
  }
  // Seeing the fourth interval begin proves that the third onStart has returned, so the event list
  // is complete before the stop.
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  m.Stop();
  EXPECT_TRUE(time.Idle());

  EXPECT_EQ(ev.Get(), (std::vector<std::string>{"reconnecting@540", "stop@540", "start@541",  //
                                                "reconnecting@1081", "stop@1081", "start@1082",
                                                "reconnecting@1622", "stop@1622", "start@1623"}));
}

TEST(ReconnectManager, NothingIsCalledBeforeTheFirstIntervalHasPassed) {
  FakeTime time;
  Events ev;
  ReconnectManager m(time.Wait(), Centred);
  start(m, logged(ev, "a"));
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  // Real time passes here while virtual time stands still, which gives a callback called too early
  // the chance to show up in the list.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ev.Get().empty());
  m.Stop();
}

TEST(ReconnectManager, AbsentCallbacksAreSkippedAndThePauseStays) {
  // Each bit of the mask turns one callback on: 1 is onStop, 2 is onStart, 4 is onReconnecting.
  // Mask 5, for example, expects "a.reconnecting", "a.stop" in both ticks, and the pause must be
  // there even with mask 0.
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE("callbacks present: " + std::to_string(mask));
    FakeTime time;
    Events ev;
    ReconnectManager m(time.Wait(), Centred);
    Logged cb = logged(ev, "a");
    m.Start((mask & 1) ? cb.onStop : nullptr, (mask & 2) ? cb.onStart : nullptr,
            (mask & 4) ? cb.onReconnecting : nullptr);

    for (int tick = 0; tick < 2; ++tick) {
      ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
      time.Elapse();
      ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
      time.Elapse();
    }
    ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
    m.Stop();

    std::vector<std::string> want;
    for (int tick = 0; tick < 2; ++tick) {
      if (mask & 4) want.push_back("a.reconnecting");
      if (mask & 1) want.push_back("a.stop");
      if (mask & 2) want.push_back("a.start");
    }
    EXPECT_EQ(ev.Get(), want);
  }
}

TEST(ReconnectManager, AnErrorFromOnStartIsIgnoredAndTheNextTickFollows) {
  FakeTime time;
  std::atomic<int> starts = 0;
  ReconnectManager m(time.Wait(), Centred);
  m.SetInterval(30s);
  m.Start(
      nullptr,
      [&]() -> platform::MaybeError {
        ++starts;
        return platform::Error("ffmpeg refused");
      },
      nullptr);
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_EQ(time.NextWait(), 30s);
    time.Elapse();
    ASSERT_EQ(time.NextWait(), 1s);
    time.Elapse();
  }
  ASSERT_EQ(time.NextWait(), 30s);
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(starts.load(), 2);
  // Two ticks of 30s interval plus 1s pause make 62s; a failed start neither shortens the next
  // interval nor adds a recovery back-off.
  EXPECT_EQ(time.Now(), 62s);
}

TEST(ReconnectManager, ZeroOrNegativeIntervalStartsNothing) {
  // nanoseconds::min() is included because it cannot be negated without overflow, so a check that
  // took the absolute value would trip over it.
  for (nanoseconds interval : {nanoseconds(0), nanoseconds(-1), nanoseconds(-540s), nanoseconds::min()}) {
    SCOPED_TRACE(interval.count());
    FakeTime time;
    Events ev;
    ReconnectManager m(time.Wait(), Centred);
    m.SetInterval(interval);
    start(m, logged(ev, "a"));
    EXPECT_FALSE(m.Running());
    std::this_thread::sleep_for(30ms);
    // An empty log is stronger evidence than Running() being false: even a task that ended at once
    // would have logged its first wait.
    EXPECT_TRUE(time.Log().empty()) << "a task was launched";
    m.Stop();
    m.Stop();
    EXPECT_FALSE(m.Running());
    EXPECT_TRUE(ev.Get().empty());
  }
}

TEST(ReconnectManager, StopWithoutStartAndRepeatedStopAreHarmless) {
  FakeTime time;
  Events ev;
  ReconnectManager m(time.Wait(), Centred);
  m.Stop();
  start(m, logged(ev, "a"));
  time.NextWait();
  m.Stop();
  m.Stop();
  EXPECT_FALSE(m.Running());
  // The old wait must be gone before the second run starts. Otherwise NextWait could see the old
  // task as blocked, and Elapse could grant the wrong wait.
  EXPECT_TRUE(time.Idle());
  // A fresh run works after all that.
  start(m, logged(ev, "b"));
  time.NextWait();
  time.Elapse();
  time.NextWait();
  time.Elapse();
  time.NextWait();
  EXPECT_EQ(ev.Get(), (std::vector<std::string>{"b.reconnecting", "b.stop", "b.start"}));
}

TEST(ReconnectManager, SecondStartKeepsTheFirstCallbacks) {
  FakeTime time;
  Events ev;
  ReconnectManager m(time.Wait(), Centred);
  start(m, logged(ev, "a"));
  start(m, logged(ev, "b"));
  time.NextWait();
  time.Elapse();
  time.NextWait();
  time.Elapse();
  time.NextWait();
  m.Stop();
  EXPECT_TRUE(time.Idle());
  // One task makes three waits here: interval, pause, interval. A second task would log at least
  // one more of its own.
  EXPECT_EQ(time.Log().size(), 3u) << "a second task was launched";
  EXPECT_EQ(ev.Get(), (std::vector<std::string>{"a.reconnecting", "a.stop", "a.start"}));
}

TEST(ReconnectManager, StopWhileWaitingEndsTheTaskWithoutCallbacks) {
  FakeTime time;
  Events ev;
  {
    ReconnectManager m(time.Wait(), Centred);
    start(m, logged(ev, "a"));
    time.NextWait();
    m.Stop();
    EXPECT_FALSE(m.Running());
    EXPECT_TRUE(time.Idle()) << "the wait was not cut short";
  }
  // Checked after the scope has destroyed the manager, so the task can no longer add a wait or an
  // event behind the comparison.
  EXPECT_EQ(time.Log().size(), 1u);
  EXPECT_TRUE(ev.Get().empty());
}

TEST(ReconnectManager, StopDuringThePauseKeepsOnStartFromRunning) {
  FakeTime time;
  Events ev;
  {
    ReconnectManager m(time.Wait(), Centred);
    start(m, logged(ev, "a"));
    time.NextWait();
    time.Elapse();
    ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
    m.Stop();
    EXPECT_TRUE(time.Idle());
  }
  EXPECT_EQ(ev.Get(), (std::vector<std::string>{"a.reconnecting", "a.stop"}));
}

TEST(ReconnectManager, StopFromInsideATickKeepsOnStartFromRunning) {
  // The stop may arrive while either earlier callback of the tick runs; the
  // tick finishes its callbacks up to onStop but never starts the stream.
  for (const std::string stopIn : {"reconnecting", "stop"}) {
    SCOPED_TRACE(stopIn);
    FakeTime time;
    Events ev;
    {
      ReconnectManager m(time.Wait(), Centred);
      m.Start(
          [&] {
            ev.Add("stop");
            if (stopIn == "stop") m.Stop();
          },
          [&]() -> platform::MaybeError {
            ev.Add("start");
            return std::nullopt;
          },
          [&] {
            ev.Add("reconnecting");
            if (stopIn == "reconnecting") m.Stop();
          });
      time.NextWait();
      time.Elapse();
      // Idle alone would not do here, since it also holds while the callbacks run. Waiting for
      // both events first makes sure the tick has got through onStop.
      ASSERT_TRUE(ev.WaitForCount(2));
      EXPECT_TRUE(time.Idle());
    }
    EXPECT_EQ(ev.Get(), (std::vector<std::string>{"reconnecting", "stop"}));
  }
}

TEST(ReconnectManager, StopAndStartDuringATickHandOverToTheNewCallbacks) {
  FakeTime time;
  Events ev;
  ReconnectManager m(time.Wait(), Centred);
  Logged b = logged(ev, "b");
  m.Start(
      [&] {
        ev.Add("a.stop");
        // Stop closes the old run while its own callback is still executing, and start launches a
        // second task beside it. The old task's pause is then refused, so "a.start" must never
        // appear and "b" begins with a full interval.
        m.Stop();
        start(m, b);
      },
      [&]() -> platform::MaybeError {
        ev.Add("a.start");
        return std::nullopt;
      },
      [&] { ev.Add("a.reconnecting"); });
  time.NextWait();
  time.Elapse();
  // The old task ends at its pause; only the new one waits.
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  time.Elapse();
  ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
  time.Elapse();
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(ev.Get(),
            (std::vector<std::string>{"a.reconnecting", "a.stop", "b.reconnecting", "b.stop", "b.start"}));
}

TEST(ReconnectManager, IntervalChangeTakesEffectAtTheNextRearm) {
  FakeTime time;
  ReconnectManager m(time.Wait(), Centred);
  m.Start(nullptr, nullptr, nullptr);
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  // The wait already in progress keeps its old length; the new value is read only when the task
  // arms its next interval, after the tick and its pause.
  m.SetInterval(10s);
  EXPECT_EQ(m.Interval(), 10s);
  time.Elapse();
  ASSERT_EQ(time.NextWait(), 1s);
  time.Elapse();
  EXPECT_EQ(time.NextWait(), 10s);
}

TEST(ReconnectManager, DisablingWhileRunningStopsFurtherTicksUntilStop) {
  for (nanoseconds disabled : {nanoseconds(0), nanoseconds(-5s)}) {
    SCOPED_TRACE(disabled.count());
    FakeTime time;
    Events ev;
    ReconnectManager m(time.Wait(), Centred);
    start(m, logged(ev, "a"));
    time.NextWait();
    time.Elapse();
    time.NextWait();
    // Set during the pause, so the current tick still completes with onStart; only the interval
    // after it is affected.
    m.SetInterval(disabled);
    time.Elapse();
    // Idle instead of restarting back to back; letting even that wait pass
    // brings no tick while the interval stays disabled.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(time.NextWait(), nanoseconds::max());
      time.Elapse();
    }
    ASSERT_EQ(time.NextWait(), nanoseconds::max());
    EXPECT_TRUE(m.Running());
    m.Stop();
    EXPECT_TRUE(time.Idle());
    EXPECT_EQ(ev.Get(), (std::vector<std::string>{"a.reconnecting", "a.stop", "a.start"}));
  }
}

// The tests below use the real steady clock and the real one-second pause.

TEST(ReconnectManagerRealClock, StartStopStartLeavesOneTaskWithTheNewCallbacks) {
  Events ev;
  ReconnectManager m;
  m.SetInterval(20ms);
  start(m, logged(ev, "a"));
  m.Stop();
  start(m, logged(ev, "b"));
  // Two ticks need about two seconds because of the real pause. The first run was stopped well
  // inside its 20ms interval, so no "a." event may appear.
  ASSERT_TRUE(ev.WaitForCount(6));  // two whole ticks
  m.Stop();
  for (const auto& e : ev.Get()) EXPECT_EQ(e.substr(0, 2), "b.") << e;
  const auto events = ev.Get();
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
            (std::vector<std::string>{"b.reconnecting", "b.stop", "b.start", "b.reconnecting", "b.stop",
                                      "b.start"}));
}

TEST(ReconnectManagerRealClock, TicksKeepAtLeastTheIntervalAndThePause) {
  using clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<std::pair<std::string, clock::time_point>> stamps;
  auto stamp = [&](const char* what) {
    std::lock_guard lock(mu);
    stamps.emplace_back(what, clock::now());
  };
  std::atomic<int> starts = 0;
  ReconnectManager m;
  m.SetInterval(150ms);
  const auto begin = clock::now();
  m.Start([&] { stamp("stop"); },
          [&]() -> platform::MaybeError {
            stamp("start");
            // Counted after the stamp is stored, so once the loop below sees two starts, all six
            // stamps of the two ticks are in the vector.
            ++starts;
            return std::nullopt;
          },
          [&] { stamp("reconnecting"); });
  const auto deadline = clock::now() + kGenerous;
  while (starts < 2 && clock::now() < deadline) std::this_thread::sleep_for(10ms);
  m.Stop();
  // Guards the vector against a callback that may still be running. Being declared after the
  // manager, the lock is released before the manager's destructor runs, so that callback can still
  // finish.
  std::lock_guard lock(mu);
  ASSERT_GE(stamps.size(), 6u);
  ASSERT_EQ(stamps[0].first, "reconnecting");
  ASSERT_EQ(stamps[3].first, "reconnecting");
  // Only lower bounds are checked, since a busy machine may delay a wake-up by any amount. The
  // indexes are 0 reconnecting, 1 stop, 2 start, then the same again from 3.
  EXPECT_GE(stamps[0].second - begin, 150ms);
  EXPECT_GE(stamps[2].second - stamps[1].second, 1s);
  EXPECT_GE(stamps[3].second - stamps[2].second, 150ms);
  EXPECT_GE(stamps[5].second - stamps[4].second, 1s);
}

TEST(ReconnectManagerRealClock, HugeIntervalWaitsAndStopsCleanly) {
  Events ev;
  {
    ReconnectManager m;
    // Adding this length to the current steady-clock time would overflow, so a deadline computed
    // that way could lie in the past and fire a tick at once.
    m.SetInterval(nanoseconds::max());
    start(m, logged(ev, "a"));
    std::this_thread::sleep_for(50ms);
    m.Stop();
  }  // joins: would hang if the wait ignored the stop
  EXPECT_TRUE(ev.Get().empty());
}

TEST(ReconnectManagerRealClock, DestructorWaitsForARunningCallbackAndSkipsOnStart) {
  std::atomic<bool> entered = false, finished = false, started = false;
  {
    ReconnectManager m;
    m.SetInterval(10ms);
    m.Start(
        [&] {
          entered = true;
          // Long enough for the main thread to reach the destructor while this callback runs. The
          // destructor must then wait for finished to be set, and the stop must end the tick
          // before onStart.
          std::this_thread::sleep_for(300ms);
          finished = true;
        },
        [&]() -> platform::MaybeError {
          started = true;
          return std::nullopt;
        },
        nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
  }
  EXPECT_TRUE(finished) << "the manager was gone while its callback still ran";
  EXPECT_FALSE(started);
}

// Set when the last copy of the callbacks is released.
class Sentinel {
 public:
  explicit Sentinel(std::atomic<bool>* released) : released_(released) {}
  // Not copyable, so exactly one destructor run sets the flag. Copies of a callback share the
  // object through a shared_ptr, and the flag turns true when the last of those copies is gone.
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  ~Sentinel() { *released_ = true; }

 private:
  std::atomic<bool>* released_;
};

TEST(ReconnectManagerRealClock, CallbacksAreReleasedWhenTheTaskEnds) {
  std::atomic<bool> released = false;
  ReconnectManager m;
  {
    auto sentinel = std::make_shared<Sentinel>(&released);
    // The test's own pointer dies with this scope, leaving only the copies held for the task. The
    // flag is polled after Stop because the release may come a little after Stop returns.
    m.Start([sentinel] {}, nullptr, nullptr);
  }
  EXPECT_FALSE(released);
  m.Stop();
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(released);
}

TEST(ReconnectManagerRealClock, AStartFromACallbackDuringDestructionStartsNothing) {
  std::atomic<bool> inTick = false, restarted = false;
  std::atomic<ReconnectManager*> self = nullptr;
  {
    ReconnectManager m;
    self = &m;
    m.SetInterval(10ms);
    m.Start(
        [&] {
          inTick = true;
          std::this_thread::sleep_for(200ms);  // the destructor begins meanwhile
          // Start is called while the destructor waits for this very callback. If it launched a
          // task, nothing would stop that task afterwards, and the 10ms interval would soon set
          // restarted.
          self.load()->Start(nullptr, nullptr, [&] { restarted = true; });
        },
        nullptr, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!inTick && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inTick);
  }  // would hang joining a task that nobody stops
  EXPECT_FALSE(restarted);
}

TEST(ReconnectManagerRealClock, DestroyingTheManagerFromItsOwnCallbackIsSafe) {
  std::atomic<bool> released = false, started = false;
  auto m = std::make_unique<ReconnectManager>();
  m->SetInterval(10ms);
  // Holds the callback back until the main thread has returned from Start and dropped its own
  // sentinel. Without it, m.reset() could destroy the manager while the main thread is still using
  // it.
  std::atomic<bool> go = false;
  {
    auto sentinel = std::make_shared<Sentinel>(&released);
    m->Start(
        [&, sentinel] {
          while (!go) std::this_thread::yield();
          m.reset();
        },
        [&, sentinel]() -> platform::MaybeError {
          started = true;
          return std::nullopt;
        },
        nullptr);
  }
  go = true;
  // Waiting for the release also keeps the locals alive that the callbacks hold by reference; the
  // task outlives the manager here, so no destructor joins it.
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(released) << "the detached task did not end";
  EXPECT_FALSE(started);
  EXPECT_EQ(m, nullptr);
}

}  // namespace

namespace {

using reconnect::RecoveryPolicy;

// Each delay is 1.5 times the one before: 2s, 3s, 4.5s and so on up to 22.78125s. The next would
// be about 34.2s and is cut to 30s. Attempt 1000 checks that the cap still holds where the
// uncapped value would no longer fit in nanoseconds.
TEST(RecoveryPolicy, DelaysGrowByHalfAndStopAtTheCap) {
  const RecoveryPolicy policy;
  const std::vector<nanoseconds> want = {2s, 3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s, 30s};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(policy.Delay(static_cast<int>(i)), want[i]) << i;
  EXPECT_EQ(policy.Delay(1000), 30s);
}

TEST(RecoveryPolicy, EachWaitIsSpreadOverAQuarterEitherSideAndStaysBounded) {
  struct Case {
    nanoseconds d;
    double fraction, u;
    nanoseconds want;
  };
  // The expected values follow d * (1 + fraction * (2u - 1)): 2s with 0.25 and u = 0.75 gives 2s *
  // 1.125 = 2.25s. Out-of-range input is bounded: u = -3 acts like 0 and gives 45s, a fraction of
  // 7 yields zero rather than a negative wait, and the longest duration does not overflow.
  const std::vector<Case> cases{
      {2s, 0.25, 0.5, 2s},           {2s, 0.25, 0.0, 1500ms},   {2s, 0.25, 0.75, 2250ms},
      {30s, 0.25, 1.0, 37500ms},     {30s, 0.25, 0.0, 22500ms}, {60s, 0.0, 0.9, 60s},
      {60s, 0.25, -3.0, 45s},        {60s, 7.0, 0.0, 0s},       {0s, 0.25, 0.3, 0s},
      {nanoseconds::max(), 0.25, 1.0, nanoseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect::Spread(c.d, c.fraction, c.u), c.want) << c.d.count() << " " << c.fraction << " " << c.u;
  }
}

// Callbacks whose onStart fails while `failing` holds, logging each call.
struct Recoverable {
  Events ev;
  std::atomic<bool> failing = false;
  std::atomic<int> gaveUp = 0;
  std::string giveUpError;

  void Start(ReconnectManager& m) {
    m.SetOnGiveUp([this](const platform::MaybeError& last) {
      // The text is stored before the counter is raised, so a test that has seen gaveUp change may
      // read giveUpError without a lock.
      giveUpError = last ? last->message() : "";
      ++gaveUp;
    });
    m.Start([this] { ev.Add("stop"); },
            [this]() -> platform::MaybeError {
              ev.Add("start");
              if (failing) return platform::Error("ffmpegが即座に終了しました");
              return std::nullopt;
            },
            [this] { ev.Add("reconnecting"); });
  }
};

TEST(Recovery, RecoverWithoutARunningTaskDoesNothing) {
  ReconnectManager m;
  EXPECT_FALSE(m.Recover());
  EXPECT_FALSE(m.Recovering());
}

TEST(Recovery, ADeathBringsTheStreamBackAfterTheFirstDelayThenTicksResume) {
  FakeTime time;
  Recoverable cb;
  ReconnectManager m(time.Wait(), Centred);
  cb.Start(m);
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);

  // Taken before Recover, because the task may begin its back-off wait before Recover returns, and
  // that wait would then be counted as an old one.
  const size_t before = time.Count();
  ASSERT_TRUE(m.Recover());
  EXPECT_TRUE(m.Recovering());
  ASSERT_EQ(time.WaitAfter(before), 2s);  // back-off, not the rest of the interval
  EXPECT_TRUE(cb.ev.Get().empty());
  time.Elapse();
  ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
  time.Elapse();
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);  // a full interval from here
  EXPECT_EQ(cb.ev.Get(), (std::vector<std::string>{"reconnecting", "stop", "start"}));
  EXPECT_FALSE(m.Recovering());
  EXPECT_TRUE(m.Running());
  m.Stop();
}

TEST(Recovery, FailingAttemptsBackOffThenGiveUpAndEndTheTask) {
  FakeTime time;
  Recoverable cb;
  cb.failing = true;
  ReconnectManager m(time.Wait(), Centred);
  cb.Start(m);
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  const size_t before = time.Count();
  ASSERT_TRUE(m.Recover());

  const RecoveryPolicy policy;
  for (int attempt = 0; attempt < policy.MaxAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    // Only the first back-off follows an interrupted wait and needs WaitAfter. The later ones
    // follow an Elapse, where NextWait already tells the old wait from the new.
    if (attempt == 0) {
      ASSERT_EQ(time.WaitAfter(before), policy.Delay(attempt));
    } else {
      ASSERT_EQ(time.NextWait(), policy.Delay(attempt));
    }
    EXPECT_TRUE(m.Recovering());
    time.Elapse();
    ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
    time.Elapse();
  }
  EXPECT_TRUE(time.Idle());
  // Idle can hold before the last onStart has run, so the test waits for all three calls of each
  // attempt, and then up to two seconds for the give-up callback that follows them.
  ASSERT_TRUE(cb.ev.WaitForCount(3 * policy.MaxAttempts));
  for (int i = 0; i < 200 && cb.gaveUp == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cb.gaveUp.load(), 1);
  EXPECT_EQ(cb.giveUpError, "ffmpegが即座に終了しました");
  EXPECT_FALSE(m.Running());
  EXPECT_FALSE(m.Recovering());
  EXPECT_EQ(cb.ev.Get().size(), size_t(3 * policy.MaxAttempts));
  EXPECT_FALSE(m.Recover());

  // A new Start after giving up begins afresh.
  cb.failing = false;
  cb.Start(m);
  EXPECT_TRUE(m.Running());
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  m.Stop();
}

// Every recovery wait takes its own draw of the spread, on the task's clock.
TEST(Recovery, EachBackOffIsSpreadByItsOwnDraw) {
  FakeTime time;
  Recoverable cb;
  cb.failing = true;
  // Must hold at least MaxAttempts values, as the check below indexes it by attempt without
  // wrapping. Attempt 0 draws 0.0 and waits 2s * 0.75 = 1.5s; attempt 2 draws 0.25 and waits 4.5s
  // * 0.875 = 3.9375s. A draw spent on the periodic interval would shift every later match.
  std::vector<double> draws{0.0, 0.999, 0.25, 1.0, 0.5, 0.1};
  std::atomic<std::size_t> next = 0;
  ReconnectManager m(time.Wait(), [&] { return draws[next++ % draws.size()]; });
  cb.Start(m);
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);  // the periodic interval is not spread
  const size_t before = time.Count();
  ASSERT_TRUE(m.Recover());
  const RecoveryPolicy policy;
  for (int attempt = 0; attempt < policy.MaxAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    const nanoseconds got = attempt == 0 ? time.WaitAfter(before) : time.NextWait();
    EXPECT_EQ(got, reconnect::Spread(policy.Delay(attempt), 0.25, draws[static_cast<std::size_t>(attempt)]));
    EXPECT_GE(got, policy.Delay(attempt) * 3 / 4);
    EXPECT_LE(got, policy.Delay(attempt) * 5 / 4);
    time.Elapse();
    ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
    time.Elapse();
  }
  m.Stop();
}

TEST(Recovery, StopDuringTheBackOffEndsEverythingWithoutCallbacks) {
  FakeTime time;
  Recoverable cb;
  ReconnectManager m(time.Wait(), Centred);
  cb.Start(m);
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  const size_t before = time.Count();
  ASSERT_TRUE(m.Recover());
  ASSERT_EQ(time.WaitAfter(before), 2s);
  m.Stop();
  EXPECT_TRUE(time.Idle());
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(cb.ev.Get().empty());
  // A stop is not a give-up: the recovery is dropped silently and its callback stays uncalled.
  EXPECT_EQ(cb.gaveUp.load(), 0);
  EXPECT_FALSE(m.Recovering());
}

TEST(Recovery, StopDuringARecoveryTickKeepsItsStartFromRunning) {
  FakeTime time;
  Recoverable cb;
  ReconnectManager m(time.Wait(), Centred);
  cb.Start(m);
  ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
  const size_t before = time.Count();
  ASSERT_TRUE(m.Recover());
  ASSERT_EQ(time.WaitAfter(before), 2s);
  time.Elapse();
  ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
  m.Stop();
  EXPECT_TRUE(time.Idle());
  EXPECT_EQ(cb.ev.Get(), (std::vector<std::string>{"reconnecting", "stop"}));
}

// A stream that comes back but dies again soon counts as the same incident;
// one that held for StableAfter starts the count again.
TEST(Recovery, AttemptsAccumulateUntilARecoveryHoldsLongEnough) {
  for (const bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "held long enough" : "died again at once");
    FakeTime time;
    Recoverable cb;
    ReconnectManager m(time.Wait(), Centred);
    RecoveryPolicy policy;
    // The two extremes keep the result independent of how fast the test runs: zero is met at once,
    // and an hour does not pass. The back-offs are thus 2s, 2s, 2s when stable and 2s, 3s, 4.5s
    // when not, although each onStart succeeds.
    policy.StableAfter = stable ? 0s : 1h;
    m.SetRecoveryPolicy(policy);
    cb.Start(m);
    ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);

    for (int death = 0; death < 3; ++death) {
      const size_t before = time.Count();
      ASSERT_TRUE(m.Recover());
      ASSERT_EQ(time.WaitAfter(before), stable ? 2s : policy.Delay(death));
      time.Elapse();
      ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
      time.Elapse();
      ASSERT_EQ(time.NextWait(), reconnect::DefaultInterval);
    }
    m.Stop();
  }
}

TEST(Recovery, ARequestDuringATickIsServedAfterIt) {
  FakeTime time;
  Recoverable cb;
  ReconnectManager m(time.Wait(), Centred);
  m.SetInterval(30s);
  cb.Start(m);
  ASSERT_EQ(time.NextWait(), 30s);
  time.Elapse();  // periodic tick begins
  ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
  const size_t before = time.Count();
  ASSERT_TRUE(m.Recover());  // e.g. the new process died right away
  // The pause is not cut short by the request: the task waits out its rest...
  const nanoseconds rest = time.WaitAfter(before);
  EXPECT_GT(rest, 0ns);
  EXPECT_LE(rest, reconnect::RestartPause);
  time.Elapse();
  // ...and the recovery follows the tick with its back-off.
  ASSERT_EQ(time.NextWait(), 2s);
  time.Elapse();
  ASSERT_EQ(time.NextWait(), reconnect::RestartPause);
  time.Elapse();
  ASSERT_EQ(time.NextWait(), 30s);
  EXPECT_EQ(cb.ev.Get(),
            (std::vector<std::string>{"reconnecting", "stop", "start", "reconnecting", "stop", "start"}));
  m.Stop();
}

// A wake ends one sleep without closing the signal. It stays pending, and Interrupted() stays
// true, until TakeWake consumes it; after that the signal sleeps its full length again.
TEST(RecoveryRealClock, SleepEndsEarlyOnWakeAndTheWakeIsTakenOnce) {
  reconnect::StopSignal signal;
  std::atomic<int> result = -1;
  std::thread sleeper([&] { result = signal.SleepFor(1h) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  signal.Wake();
  sleeper.join();  // hangs if Wake does not end the sleep
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(signal.Closed());
  EXPECT_TRUE(signal.Interrupted());
  EXPECT_TRUE(signal.TakeWake());
  EXPECT_FALSE(signal.TakeWake());
  EXPECT_FALSE(signal.Interrupted());
  EXPECT_TRUE(signal.SleepFor(1ms));
}

}  // namespace
