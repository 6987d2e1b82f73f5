#pragma once
// The session's plumbing between its UI thread and the tasks it starts: the
// gate their results come back through, the target lists they fill, and the
// set of start tasks joined before the session goes away. Internal to the
// session module.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/decisions.h"
#include "session/session.h"
#include "sound/sound.h"
#include "winlist/winlist.h"

namespace session {

// Lets background tasks reach the loop while the session exists; afterwards
// their jobs are dropped.
struct Gate {
  std::mutex mu;
  Loop* loop = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // UI thread only
  // The epoch whose restart run made the latest attempt: what a give-up on
  // that run's thread belongs to. Shared, so a hook copy may read it late.
  std::atomic<std::uint64_t> runEpoch{0};

  void post(std::function<void()> job) {
    std::lock_guard lock(mu);
    if (loop == nullptr) return;
    // Checked on the UI thread, where the session is also destroyed.
    loop->Post([alive = alive, job = std::move(job)] {
      if (*alive) job();
    });
  }
  void close() {
    std::lock_guard lock(mu);
    loop = nullptr;
    *alive = false;
  }
};

// The lists of the latest refresh in each mode, shared with refresh tasks
// that may outlive the session.
struct Lists {
  std::mutex mu;
  std::vector<winlist::MonitorInfo> monitors;
  std::vector<winlist::WindowInfo> windows;
  std::vector<std::string> cameras;
  std::uint64_t refreshGen = 0;  // the newest refresh; older ones are discarded
  std::vector<sound::Mic> mics;
  std::uint64_t micGen = 0;  // the newest microphone listing
};

// Threads joined before their owner goes away.
class TaskSet {
 public:
  ~TaskSet() { joinAll(); }
  void run(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  void joinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

// Lists the targets of `kind` without holding the lock, then stores what it
// found in `lists` unless a refresh newer than `gen` began (so the stored
// list always matches the entries the user picks from). The names to show;
// nullopt when a newer refresh owns the list. Any thread.
std::optional<std::vector<std::string>> Enumerate(TargetKind kind, const TargetSource& targets, Lists& lists,
                                                  std::uint64_t gen);

}  // namespace session
