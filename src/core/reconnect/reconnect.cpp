#include "reconnect/reconnect.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace reconnect {

using std::chrono::nanoseconds;

void StopSignal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StopSignal::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::TakeWake() {
  std::lock_guard lock(mu_);
  return std::exchange(woken_, false);
}

bool StopSignal::Interrupted() const {
  std::lock_guard lock(mu_);
  return closed_ || woken_;
}

bool StopSignal::SleepFor(nanoseconds d) const {
  // Bounded steps: a huge interval must not overflow the deadline arithmetic.
  constexpr nanoseconds step = std::chrono::hours(1);
  std::unique_lock lock(mu_);
  const auto interrupted = [&] { return closed_ || woken_; };
  while (d > nanoseconds::zero() && !interrupted()) {
    const nanoseconds chunk = std::min(d, step);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(chunk);
    if (cv_.wait_until(lock, deadline, interrupted)) return false;
    d -= chunk;
  }
  return !interrupted();
}

nanoseconds RecoveryPolicy::Delay(int attempt) const {
  double delay = static_cast<double>(FirstDelay.count());
  for (int i = 0; i < attempt && delay < static_cast<double>(MaxDelay.count()); ++i) delay *= Growth;
  return std::min(MaxDelay, nanoseconds(static_cast<nanoseconds::rep>(
                                std::min(delay, static_cast<double>(MaxDelay.count())))));
}

nanoseconds Spread(nanoseconds d, double fraction, double u) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  u = std::clamp(u, 0.0, 1.0);
  const double scaled = static_cast<double>(d.count()) * (1.0 - fraction + 2.0 * fraction * u);
  if (!(scaled > 0.0)) return nanoseconds::zero();
  if (scaled >= static_cast<double>(nanoseconds::max().count())) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(scaled));
}

namespace {

bool steadyWait(nanoseconds d, const StopSignal& stop) { return stop.SleepFor(d); }

}  // namespace

// One launched task: its own stop signal, whether a recovery is under way and
// whether it has finished.
struct ReconnectManager::Run {
  StopSignal stopCh;
  std::atomic<bool> recovering{false};
  std::atomic<bool> done{false};
};

// What a restart task needs from its manager; shared so that a task the
// destructor had to detach never touches freed memory.
struct ReconnectManager::Shared {
  mutable std::mutex mu;
  // Guarded by mu.
  nanoseconds interval = DefaultInterval;
  bool running = false;
  std::shared_ptr<Run> current;
  RecoveryPolicy policy;
  GiveUpCallback onGiveUp;
  // Set once at construction.
  WaitFunction wait;
  UniformFunction uniform;

  void stopLocked() {
    if (!running) return;
    running = false;
    current->recovering = false;
    current->stopCh.Close();
    current.reset();
  }
};

struct ReconnectManager::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Guarded by shared->mu.
  bool closing = false;  // the destructor runs: no new task may appear
  std::vector<std::pair<std::thread, std::shared_ptr<Run>>> tasks;

  static void loop(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run, Callback onStop,
                   StartCallback onStart, Callback onReconnecting);
};

ReconnectManager::ReconnectManager() : ReconnectManager(WaitFunction{}) {}

ReconnectManager::ReconnectManager(WaitFunction wait, UniformFunction uniform) : impl_(std::make_unique<Impl>()) {
  impl_->shared->wait = wait ? std::move(wait) : WaitFunction(steadyWait);
  if (!uniform) {
    // A task still finishing may draw beside the current one.
    struct Source {
      std::mutex mu;
      std::minstd_rand rng{std::random_device{}()};
    };
    uniform = [source = std::make_shared<Source>()] {
      std::lock_guard lock(source->mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(source->rng);
    };
  }
  impl_->shared->uniform = std::move(uniform);
}

ReconnectManager::~ReconnectManager() {
  std::vector<std::pair<std::thread, std::shared_ptr<Run>>> tasks;
  {
    // Stopping and closing at once: a callback's Start cannot slip in a
    // task that nobody would stop.
    std::lock_guard lock(impl_->shared->mu);
    impl_->closing = true;
    impl_->shared->stopLocked();
    tasks.swap(impl_->tasks);
  }
  for (auto& [thread, run] : tasks) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ReconnectManager::SetInterval(nanoseconds interval) {
  std::lock_guard lock(impl_->shared->mu);
  impl_->shared->interval = interval;
}

nanoseconds ReconnectManager::Interval() const {
  std::lock_guard lock(impl_->shared->mu);
  return impl_->shared->interval;
}

bool ReconnectManager::Running() const {
  std::lock_guard lock(impl_->shared->mu);
  return impl_->shared->running;
}

bool ReconnectManager::Recover() {
  std::lock_guard lock(impl_->shared->mu);
  if (!impl_->shared->running) return false;
  // Marked before the task wakes, so a failure report that the recovery's own
  // start produces is already seen as the recovery's.
  impl_->shared->current->recovering = true;
  impl_->shared->current->stopCh.Wake();
  return true;
}

bool ReconnectManager::Recovering() const {
  std::lock_guard lock(impl_->shared->mu);
  return impl_->shared->running && impl_->shared->current->recovering;
}

void ReconnectManager::SetOnGiveUp(GiveUpCallback onGiveUp) {
  std::lock_guard lock(impl_->shared->mu);
  impl_->shared->onGiveUp = std::move(onGiveUp);
}

void ReconnectManager::SetRecoveryPolicy(const RecoveryPolicy& policy) {
  std::lock_guard lock(impl_->shared->mu);
  impl_->shared->policy = policy;
}

void ReconnectManager::Start(Callback onStop, StartCallback onStart, Callback onReconnecting) {
  std::lock_guard lock(impl_->shared->mu);
  if (impl_->shared->running || impl_->closing) return;
  if (impl_->shared->interval <= nanoseconds::zero()) return;

  // Tasks of earlier runs that have finished are joined here, so the list
  // only ever holds the current task and those still finishing a tick.
  auto& tasks = impl_->tasks;
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->second->done.load() && it->first.get_id() != std::this_thread::get_id()) {
      it->first.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }

  auto run = std::make_shared<Run>();
  std::thread thread(Impl::loop, impl_->shared, run, std::move(onStop), std::move(onStart),
                     std::move(onReconnecting));
  tasks.emplace_back(std::move(thread), run);
  impl_->shared->current = std::move(run);
  impl_->shared->running = true;
}

void ReconnectManager::Stop() {
  std::lock_guard lock(impl_->shared->mu);
  impl_->shared->stopLocked();
}

void ReconnectManager::Impl::loop(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run, Callback onStop,
                                  StartCallback onStart, Callback onReconnecting) {
  StopSignal& stop = run->stopCh;
  const auto& wait = shared->wait;
  const auto locked = [&](auto read) {
    std::lock_guard lock(shared->mu);
    return read();
  };
  // A recovery request that arrives while the task is busy is kept here
  // until the task next decides what to do.
  bool recoverPending = false;
  // Waits d; false only when the stop signal ended the wait (stop wins over
  // everything). A recovery request never cuts a wait here; it is noted.
  const auto waitThrough = [&](nanoseconds d) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(d);
    for (;;) {
      if (wait(d, stop) && !stop.Closed()) return true;
      if (stop.Closed()) return false;
      recoverPending |= stop.TakeWake();
      // An injected wait has no real clock behind it; resume with the rest.
      const auto left = std::chrono::duration_cast<nanoseconds>(end - clock::now());
      d = left > nanoseconds::zero() && d != nanoseconds::max() ? left : d;
    }
  };
  // Waits for the next periodic tick; a recovery request ends it early.
  // Disabled while running: no restart storm at zero, just idle until Stop.
  enum class Next { Tick, Recover, Stop };
  const auto waitForNext = [&] {
    for (;;) {
      if (recoverPending || stop.TakeWake()) return Next::Recover;
      const nanoseconds next = locked([&] { return shared->interval; });
      const nanoseconds d = next <= nanoseconds::zero() ? nanoseconds::max() : next;
      if (wait(d, stop) && !stop.Closed()) {
        if (next > nanoseconds::zero()) return Next::Tick;
        continue;
      }
      if (stop.Closed()) return Next::Stop;
    }
  };

  int attempts = 0;  // recovery attempts in a row
  std::chrono::steady_clock::time_point lastRecovered{};
  platform::MaybeError lastError;
  bool gaveUp = false;

  for (;;) {
    const Next next = waitForNext();
    if (next == Next::Stop) break;
    const bool recovery = next == Next::Recover;
    if (recovery) {
      recoverPending = false;
      const RecoveryPolicy policy = locked([&] { return shared->policy; });
      if (attempts > 0 && lastRecovered != std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() - lastRecovered >= policy.StableAfter) {
        attempts = 0;  // the last recovery held long enough: a new incident
      }
      if (attempts >= policy.MaxAttempts) {
        gaveUp = true;
        break;
      }
      if (!waitThrough(Spread(policy.Delay(attempts), policy.Spread, shared->uniform()))) break;
      ++attempts;
      lastRecovered = {};
    }

    if (onReconnecting) onReconnecting();
    if (onStop) onStop();
    // A Stop during the tick means the user ended the stream: starting it
    // again would bring back what they just stopped.
    if (!waitThrough(RestartPause)) break;
    {
      // Decided under the lock Stop takes, as late as possible: a Stop that
      // has returned by now keeps this tick from starting the stream again.
      std::lock_guard lock(shared->mu);
      if (stop.Closed()) break;
    }
    platform::MaybeError err;
    if (onStart) err = onStart();
    if (!recovery) continue;  // a periodic tick ignores onStart's result
    if (err) {
      lastError = std::move(err);
      recoverPending = true;
    } else {
      lastRecovered = std::chrono::steady_clock::now();
      // Under the lock Recover takes, so a request made just now is not lost.
      std::lock_guard lock(shared->mu);
      if (!recoverPending && !stop.Interrupted()) run->recovering = false;
    }
  }

  if (gaveUp) {
    GiveUpCallback giveUp;
    {
      std::lock_guard lock(shared->mu);
      // Only this task's own run ends here; a Stop may have come first.
      if (shared->current == run) {
        giveUp = shared->onGiveUp;
        shared->stopLocked();
      }
    }
    if (giveUp) giveUp(lastError);
  }

  // Release the callbacks (and whatever they hold) before reporting the end.
  onStop = nullptr;
  onStart = nullptr;
  onReconnecting = nullptr;
  run->done.store(true);
}

}  // namespace reconnect
