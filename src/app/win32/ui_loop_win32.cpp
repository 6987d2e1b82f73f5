#include "ui_loop.h"

#include <stdexcept>
#include <utility>

#include "lifetime.h"

namespace winshell {

namespace {

constexpr wchar_t kClassName[] = L"WrenfieldShareLoop";

}  // namespace

UiLoop::UiLoop() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = inst;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);  // a second loop finds the class already there
  runMsg_ = RegisterWindowMessageW(L"WrenfieldShare.RunJobs");
  hwnd_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, this);
  if (hwnd_ == nullptr || runMsg_ == 0) throw std::runtime_error("UiLoop: no message window");
}

UiLoop::~UiLoop() {
  Close();
  DestroyWindow(hwnd_);
}

void UiLoop::Close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (const auto& [id, job] : timers_) KillTimer(hwnd_, static_cast<UINT_PTR>(id));
  // Jobs are destroyed here, outside the lock: their captures may post.
  std::map<TimerId, Job> timers;
  timers.swap(timers_);
}

void UiLoop::Post(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // One message per batch keeps a burst of posts from filling the
    // thread's message queue (10,000 messages).
    wake = queue_.empty();
    queue_.push_back(std::move(job));
  }
  if (wake) PostMessageW(hwnd_, runMsg_, 0, 0);
}

session::Loop::TimerId UiLoop::After(std::chrono::milliseconds delay, Job job) {
  const TimerId id = nextTimer_++;
  const auto ms = delay.count() < 1 ? 1 : delay.count();
  const UINT elapse =
      ms > static_cast<long long>(USER_TIMER_MAXIMUM) ? USER_TIMER_MAXIMUM : static_cast<UINT>(ms);
  if (SetTimer(hwnd_, static_cast<UINT_PTR>(id), elapse, nullptr) == 0) {
    // Out of timers: run it late rather than never.
    Post(std::move(job));
    return id;
  }
  timers_.emplace(id, std::move(job));
  return id;
}

void UiLoop::Cancel(TimerId id) {
  if (timers_.erase(id) != 0) KillTimer(hwnd_, static_cast<UINT_PTR>(id));
}

std::chrono::steady_clock::time_point UiLoop::Now() { return std::chrono::steady_clock::now(); }

void UiLoop::runPosted() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  // Jobs posted while this batch runs wake the loop again: the queue was
  // empty when they arrived.
  for (auto& job : batch) {
    if (job) job();
  }
}

void UiLoop::runTimer(UINT_PTR rawId) {
  KillTimer(hwnd_, rawId);
  auto it = timers_.find(static_cast<TimerId>(rawId));
  if (it == timers_.end()) return;
  Job job = std::move(it->second);
  timers_.erase(it);
  if (job) job();
}

LRESULT CALLBACK UiLoop::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return Guarded([&]() -> LRESULT {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<UiLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (msg == self->runMsg_ && msg != 0) {
        self->runPosted();
        return 0;
      }
      if (msg == WM_TIMER) {
        self->runTimer(static_cast<UINT_PTR>(wp));
        return 0;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  });
}

}  // namespace winshell
