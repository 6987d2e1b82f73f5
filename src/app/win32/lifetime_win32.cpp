#include "lifetime.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace winshell {

namespace {

// Deliberately never destroyed: the guards may run while the process exits.
std::mutex gRequestMu;  // guards gOnRequest and its calls
std::function<void()>* gOnRequest = new std::function<void()>();
std::atomic<bool> gRequested{false};

void request() {
  if (gRequested.exchange(true)) return;
  std::lock_guard lock(gRequestMu);
  if (*gOnRequest) (*gOnRequest)();
}

std::mutex gStreamMu;
std::shared_ptr<ffmpeg::StreamManager>* gStream = new std::shared_ptr<ffmpeg::StreamManager>();
std::atomic<bool> gPanicStopped{false};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: request(); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request();
      // The UI thread ends the process once FFmpeg is stopped; returning
      // here would let the system end it first.
      Sleep(INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

void describe(std::exception_ptr e) {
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
  std::fflush(stderr);
}

[[noreturn]] void onTerminate() {
  describe(std::current_exception());
  PanicStop();
  std::abort();
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "wrenfield-share: unhandled exception 0x%08lx\n",
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  std::fflush(stderr);
  PanicStop();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallStopRequestHandler(std::function<void()> onRequest) {
  {
    std::lock_guard lock(gRequestMu);
    *gOnRequest = std::move(onRequest);
  }
  // A GUI program has no console of its own; started from one, we take its
  // Ctrl+C and close like a console program would.
  AttachConsole(ATTACH_PARENT_PROCESS);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void ClearStopRequestHandler() {
  std::lock_guard lock(gRequestMu);
  *gOnRequest = nullptr;
}

void InstallPanicGuard() {
  std::set_terminate(onTerminate);
  SetUnhandledExceptionFilter(onUnhandled);
}

void SetPanicStream(std::shared_ptr<ffmpeg::StreamManager> streamMgr) {
  std::lock_guard lock(gStreamMu);
  *gStream = std::move(streamMgr);
}

void PanicStop() {
  if (gPanicStopped.exchange(true)) return;
  std::shared_ptr<ffmpeg::StreamManager> sm;
  {
    std::lock_guard lock(gStreamMu);
    sm = *gStream;
  }
  if (sm) sm->StopAndWait(std::chrono::seconds(3));
}

void Panic(std::exception_ptr failure) {
  describe(failure);
  PanicStop();
  std::abort();
}

}  // namespace winshell
