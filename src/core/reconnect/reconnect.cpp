#include "reconnect/reconnect.h"

#include <algorithm>
#include <atomic>
#include <mutex>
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

bool StopSignal::SleepFor(nanoseconds d) const {
  // Bounded steps: a huge interval must not overflow the deadline arithmetic.
  constexpr nanoseconds step = std::chrono::hours(1);
  std::unique_lock lock(mu_);
  while (d > nanoseconds::zero() && !closed_) {
    const nanoseconds chunk = std::min(d, step);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(chunk);
    if (cv_.wait_until(lock, deadline, [&] { return closed_; })) return false;
    d -= chunk;
  }
  return !closed_;
}

namespace {

bool steadyWait(nanoseconds d, const StopSignal& stop) { return stop.SleepFor(d); }

}  // namespace

// What a restart task needs from its manager; shared so that a task the
// destructor had to detach never touches freed memory.
struct ReconnectManager::Shared {
  mutable std::mutex mu;
  nanoseconds interval = DefaultInterval;
  WaitFunction wait;
};

// One launched task: its own stop signal and whether it has finished.
struct ReconnectManager::Run {
  StopSignal stopCh;
  std::atomic<bool> done{false};
};

struct ReconnectManager::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Guarded by shared->mu.
  bool running = false;
  bool closing = false;  // the destructor runs: no new task may appear
  std::shared_ptr<Run> current;
  std::vector<std::pair<std::thread, std::shared_ptr<Run>>> tasks;

  void stopLocked() {
    if (!running) return;
    running = false;
    current->stopCh.Close();
    current.reset();
  }

  static void loop(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run, Callback onStop,
                   StartCallback onStart, Callback onReconnecting);
};

ReconnectManager::ReconnectManager() : ReconnectManager(WaitFunction{}) {}

ReconnectManager::ReconnectManager(WaitFunction wait) : impl_(std::make_unique<Impl>()) {
  impl_->shared->wait = wait ? std::move(wait) : WaitFunction(steadyWait);
}

ReconnectManager::~ReconnectManager() {
  std::vector<std::pair<std::thread, std::shared_ptr<Run>>> tasks;
  {
    // Stopping and closing at once: a callback's Start cannot slip in a
    // task that nobody would stop.
    std::lock_guard lock(impl_->shared->mu);
    impl_->closing = true;
    impl_->stopLocked();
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
  return impl_->running;
}

void ReconnectManager::Start(Callback onStop, StartCallback onStart, Callback onReconnecting) {
  std::lock_guard lock(impl_->shared->mu);
  if (impl_->running || impl_->closing) return;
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
  impl_->current = std::move(run);
  impl_->running = true;
}

void ReconnectManager::Stop() {
  std::lock_guard lock(impl_->shared->mu);
  impl_->stopLocked();
}

void ReconnectManager::Impl::loop(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run, Callback onStop,
                                  StartCallback onStart, Callback onReconnecting) {
  const StopSignal& stop = run->stopCh;
  const auto& wait = shared->wait;
  const auto interval = [&] {
    std::lock_guard lock(shared->mu);
    return shared->interval;
  };
  // False when the stop signal ended the wait; if both are ready, stop wins.
  const auto waitFor = [&](nanoseconds d) { return wait(d, stop) && !stop.Closed(); };
  // Disabled while running: no restart storm at zero, just idle until Stop.
  const auto waitForTick = [&] {
    nanoseconds next = interval();
    while (next <= nanoseconds::zero()) {
      if (!waitFor(nanoseconds::max())) return false;
      next = interval();
    }
    return waitFor(next);
  };

  while (waitForTick()) {
    if (onReconnecting) onReconnecting();
    if (onStop) onStop();
    // A Stop during the tick means the user ended the stream: starting it
    // again would bring back what they just stopped.
    if (!waitFor(RestartPause)) break;
    if (onStart) (void)onStart();
  }

  // Release the callbacks (and whatever they hold) before reporting the end.
  onStop = nullptr;
  onStart = nullptr;
  onReconnecting = nullptr;
  run->done.store(true);
}

}  // namespace reconnect
