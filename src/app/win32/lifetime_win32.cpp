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

[[noreturn]] void onTerminate() {
  session::DescribeFailure(std::current_exception());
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

void Panic(std::exception_ptr failure) {
  session::DescribeFailure(failure);
  PanicStop();
  std::abort();
}

}  // namespace winshell
