#pragma once
// Restarts a running stream at a fixed period through three callbacks.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/error.h"

namespace reconnect {

inline constexpr std::chrono::nanoseconds DefaultInterval = std::chrono::seconds(540);

class ReconnectManager {
 public:
  using Callback = std::function<void()>;
  using StartCallback = std::function<platform::MaybeError()>;

  ReconnectManager();
  ~ReconnectManager();  // stops and joins the restart task
  ReconnectManager(const ReconnectManager&) = delete;
  ReconnectManager& operator=(const ReconnectManager&) = delete;

  // Time to the first restart and between restarts; zero or negative
  // disables. Read at Start and at every re-arm.
  void SetInterval(std::chrono::nanoseconds interval);
  std::chrono::nanoseconds Interval() const;

  // Starts the restart task unless one runs or the interval is disabled.
  // Callbacks run on the restart task; empty ones are skipped. Any thread.
  void Start(Callback onStop, StartCallback onStart, Callback onReconnecting);

  // Ends the restart task; a tick under way does not call its onStart.
  // Does not wait for a callback that is running. Any thread.
  void Stop();

  bool Running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace reconnect
