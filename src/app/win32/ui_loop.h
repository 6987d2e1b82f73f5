#pragma once
// The UI thread's loop as the session sees it: jobs posted from any thread
// and one-shot timers, both run by the message loop of the thread that made
// the UiLoop. Under the hood a message-only window receives one registered
// message per batch of jobs and WM_TIMER for the timers.

#include <windows.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "session/session.h"

namespace winshell {

class UiLoop : public session::Loop {
 public:
  // Creates the message window on the calling thread, which becomes the UI
  // thread; jobs run only while that thread pumps messages (GetMessageW +
  // DispatchMessageW, or any modal loop). Throws std::runtime_error when
  // the window cannot be made.
  UiLoop();
  // UI thread. Jobs and timers still pending are dropped; a Post made later
  // from another thread is dropped too.
  ~UiLoop() override;
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  // Any thread; never blocks on the UI thread. A job that throws goes to the
  // panic guard (see lifetime.h), like any other UI-thread failure.
  void Post(Job job) override;
  // UI thread. `delay` is rounded up to whole milliseconds by the system.
  TimerId After(std::chrono::milliseconds delay, Job job) override;
  void Cancel(TimerId id) override;
  std::chrono::steady_clock::time_point Now() override;

  // Drops whatever is queued and refuses further posts. UI thread; the
  // destructor does it too.
  void Close();

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void runPosted();
  void runTimer(UINT_PTR id);

  HWND hwnd_ = nullptr;
  UINT runMsg_ = 0;

  std::mutex mu_;  // guards queue_ and closed_
  std::deque<Job> queue_;
  bool closed_ = false;

  // UI thread only.
  TimerId nextTimer_ = 1;
  std::map<TimerId, Job> timers_;
};

}  // namespace winshell
