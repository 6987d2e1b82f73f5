/*
 * A mutex-guarded slot hands the stream manager from SetPanicStream to PanicStop, while
 * DescribeFailure works on its own and only prints.
 */
#include "session/panic_stop.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "session/session.h"

namespace session {

namespace {

std::mutex gMu;
// Deliberately never destroyed: the terminate handler may run during exit.
std::shared_ptr<ffmpeg::StreamManager>* gStream = new std::shared_ptr<ffmpeg::StreamManager>();
std::atomic<bool> gStopped{false};

}  // namespace

void SetPanicStream(std::shared_ptr<ffmpeg::StreamManager> streamMgr) {
  std::lock_guard lock(gMu);
  *gStream = std::move(streamMgr);
}

void PanicStop() {
  // The first caller spends the flag even if the slot is empty; concurrent callers return without
  // waiting for its stop.
  if (gStopped.exchange(true)) return;
  std::shared_ptr<ffmpeg::StreamManager> sm;
  {
    std::lock_guard lock(gMu);
    // The copy keeps the manager alive and frees the lock before the wait below.
    sm = *gStream;
  }
  if (sm) sm->StopAndWait(ShutdownWait);
}

void DescribeFailure(std::exception_ptr failure) {
  if (!failure) {
    std::fputs("wrenfield-share: terminated\n", stderr);
    return;
  }
  try {
    // An exception_ptr hides its type, so only rethrowing reaches what().
    std::rethrow_exception(failure);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "wrenfield-share: unexpected failure: %s\n", ex.what());
  } catch (...) {
    std::fputs("wrenfield-share: unexpected failure\n", stderr);
  }
  std::fflush(stderr);
}

}  // namespace session
