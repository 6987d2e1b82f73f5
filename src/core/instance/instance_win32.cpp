#include <windows.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "instance/app_id.h"
#include "instance/instance.h"
#include "platform/unique_handle_win32.h"

namespace instance {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a later start keeps trying: the first copy may sit between taking
// the mutex and creating its events.
constexpr auto kCallerPatience = 3s;

using Handle = platform::UniqueHandle;

enum class Role { First, Second, Unguarded };

// Application ids are plain ASCII (ValidAppId), so widening is a copy.
std::wstring objectName(const std::string& appId, const char* suffix) {
  std::wstring name = L"Local\\";
  for (char c : appId) name.push_back(static_cast<wchar_t>(c));
  for (const char* p = suffix; *p; ++p) name.push_back(static_cast<wchar_t>(*p));
  return name;
}

DWORD millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

}  // namespace

struct SingleInstance::Impl {
  std::string appId;
  Role role = Role::Unguarded;
  ActivateFn onActivate;
  Handle stop;
  std::thread listener;

  ~Impl() {
    if (listener.joinable()) {
      SetEvent(stop.get());
      listener.join();
    }
  }

  // A mutex belongs to a thread, and is abandoned (free for the next start)
  // when that thread or its process ends. So the listener thread itself owns
  // it, for exactly the life of this object.
  void run(std::promise<Role>& decided) {
    Handle mutex(CreateMutexW(nullptr, FALSE, objectName(appId, ".instance").c_str()));
    if (!mutex) {
      decided.set_value(Role::Unguarded);
      return;
    }
    const DWORD w = WaitForSingleObject(mutex.get(), 0);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
      decided.set_value(w == WAIT_TIMEOUT ? Role::Second : Role::Unguarded);
      return;
    }
    Handle request(CreateEventW(nullptr, FALSE, FALSE, objectName(appId, ".activate").c_str()));
    Handle answer(CreateEventW(nullptr, FALSE, FALSE, objectName(appId, ".activated").c_str()));
    // A request left by a caller of a copy that died is not for us.
    if (request) ResetEvent(request.get());
    // Our process id, so a caller can let us take the foreground.
    Handle owner(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD),
                                    objectName(appId, ".owner").c_str()));
    if (owner) {
      if (void* view = MapViewOfFile(owner.get(), FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
        *static_cast<volatile DWORD*>(view) = GetCurrentProcessId();
        UnmapViewOfFile(view);
      }
    }
    decided.set_value(Role::First);

    HANDLE waits[2] = {stop.get(), request.get()};
    const DWORD count = request && answer ? 2 : 1;
    // No timeout: nothing wakes this thread but a caller or stop.
    while (WaitForMultipleObjects(count, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      if (onActivate) onActivate();
      SetEvent(answer.get());
    }
    ReleaseMutex(mutex.get());
  }

  enum class Attempt { Done, Retry };

  Attempt activateOnce(Clock::time_point deadline) const {
    Handle request(OpenEventW(EVENT_MODIFY_STATE, FALSE, objectName(appId, ".activate").c_str()));
    Handle answer(
        OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, objectName(appId, ".activated").c_str()));
    if (!request || !answer) return Attempt::Retry;  // the first copy is still starting
    // Windows hands the foreground only to a process the foreground process
    // allows; we were just started by the user, so we may.
    Handle owner(OpenFileMappingW(FILE_MAP_READ, FALSE, objectName(appId, ".owner").c_str()));
    if (owner) {
      if (const void* view = MapViewOfFile(owner.get(), FILE_MAP_READ, 0, 0, sizeof(DWORD))) {
        const DWORD pid = *static_cast<const volatile DWORD*>(view);
        UnmapViewOfFile(view);
        if (pid != 0) AllowSetForegroundWindow(pid);
      }
    }
    ResetEvent(answer.get());  // an answer to a caller that gave up is not ours
    SetEvent(request.get());
    return WaitForSingleObject(answer.get(), millisUntil(deadline)) == WAIT_OBJECT_0 ? Attempt::Done
                                                                                     : Attempt::Retry;
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::string& appId, ActivateFn onActivate) {
  if (!ValidAppId(appId)) throw std::invalid_argument("instance: not a plain application id: " + appId);
  auto impl = std::make_unique<Impl>();
  impl->appId = appId;
  impl->onActivate = std::move(onActivate);
  impl->stop = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (impl->stop) {
    std::promise<Role> decided;
    auto role = decided.get_future();
    Impl* raw = impl.get();
    // The thread owns the promise: set_value may still be finishing after get() returned.
    impl->listener = std::thread([raw, p = std::move(decided)]() mutable { raw->run(p); });
    impl->role = role.get();
    if (impl->role != Role::First) impl->listener.join();
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

bool SingleInstance::IsFirst() const { return impl_->role != Role::Second; }
bool SingleInstance::Guarded() const { return impl_->role != Role::Unguarded; }

Handover SingleInstance::ActivateFirst() {
  if (impl_->role != Role::Second) return Handover::Unreached;
  const auto deadline = Clock::now() + kCallerPatience;
  for (;;) {
    if (impl_->activateOnce(deadline) == Impl::Attempt::Done) return Handover::Shown;
    if (Clock::now() + 50ms >= deadline) return Handover::NotAnswering;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace instance
