/*
 * Stops the registered stream before an unexpected failure aborts the process. The terminate
 * handler and the guarded Qt event delivery both print the failure, call PanicStop, then abort.
 * Without an earlier SetPanicStream there is nothing to stop.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "lifetime.h"

namespace app {

namespace {

std::mutex gMu;
// Deliberately never destroyed: the terminate handler may run during exit.
std::shared_ptr<ffmpeg::StreamManager>* gStream = new std::shared_ptr<ffmpeg::StreamManager>();
std::atomic<bool> gStopped{false};

void describe(std::exception_ptr e) {
  // Null when terminate was reached with no exception in flight, such as destroying a joinable
  // std::thread.
  if (!e) {
    std::fputs("wrenfield-share: terminated\n", stderr);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "wrenfield-share: unexpected failure: %s\n", ex.what());
  } catch (...) {
    std::fputs("wrenfield-share: unexpected failure\n", stderr);
  }
}

[[noreturn]] void onTerminate() {
  describe(std::current_exception());
  PanicStop();
  std::abort();
}

}  // namespace

void InstallPanicGuard() { std::set_terminate(onTerminate); }

void SetPanicStream(std::shared_ptr<ffmpeg::StreamManager> streamMgr) {
  std::lock_guard lock(gMu);
  *gStream = std::move(streamMgr);
}

void PanicStop() {
  // Only the first call stops the stream; later ones return at once, without waiting.
  if (gStopped.exchange(true)) return;
  std::shared_ptr<ffmpeg::StreamManager> sm;
  {
    // Copied under the lock so the stop runs without holding gMu.
    std::lock_guard lock(gMu);
    sm = *gStream;
  }
  if (sm) sm->StopAndWait(std::chrono::seconds(3));
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // Unwinding through Qt's event loop is undefined; end here instead.
    describe(std::current_exception());
    PanicStop();
    std::abort();
  }
}

}  // namespace app
