#include <windows.h>

#include <chrono>
#include <thread>

#include "lifetime.h"

namespace app {

namespace {

// Set once by the first request; the watcher waits on it.
HANDLE requestEvent() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(requestEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning would let the system end us before FFmpeg is stopped; the
      // watcher ends the process instead.
      SetEvent(requestEvent());
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void BlockStopRequests() { (void)requestEvent(); }

void setupSignalHandler(std::shared_ptr<reconnect::ReconnectManager> reconnectMgr,
                        std::shared_ptr<ffmpeg::StreamManager> streamMgr) {
  HANDLE ev = requestEvent();
  std::thread([ev, reconnectMgr = std::move(reconnectMgr), streamMgr = std::move(streamMgr)] {
    WaitForSingleObject(ev, INFINITE);
    reconnectMgr->Stop();
    streamMgr->StopAndWait(std::chrono::seconds(3));
    TerminateProcess(GetCurrentProcess(), 0);
  }).detach();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void RaiseStopRequest() { SetEvent(requestEvent()); }

}  // namespace app
