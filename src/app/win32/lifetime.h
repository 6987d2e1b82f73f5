#pragma once
// How the Windows program ends besides the tray's "終了": console control
// events (Ctrl+C, Ctrl+Break, the console's close, log-off, shut-down) and
// the panic guard that stops FFmpeg before an unexpected failure ends the
// process abnormally. The session's end (WM_QUERYENDSESSION/WM_ENDSESSION)
// reaches the main window and is handled there.

#include <exception>
#include <functional>
#include <memory>

#include "ffmpeg/stream_manager.h"
#include "session/panic_stop.h"

namespace winshell {

// Attaches to the console of the process that started us, when there is one,
// so its Ctrl+C, Ctrl+Break and close reach us, and installs the handler.
// On the first event `onRequest` runs on the system's handler thread; it must
// only hand the work to the UI thread (which then stops everything and ends
// the process with exit code 0). For the console's close, log-off and
// shut-down the handler thread then waits for that end, since returning would
// let the system end the process before FFmpeg is stopped. Later events do
// nothing. Call once, on the main thread.
void InstallStopRequestHandler(std::function<void()> onRequest);
// Forgets `onRequest` (waiting for a call of it that is running), for when
// what it refers to goes away; a later event then only waits for the end.
// Any thread but the handler's.
void ClearStopRequestHandler();

// The panic guard: std::set_terminate and SetUnhandledExceptionFilter. From
// then on an unexpected failure stops the stream registered with
// SetPanicStream (if any) with a 3 s wait, reports the failure on stderr and
// ends the process abnormally. Call once, first thing in main.
void InstallPanicGuard();
using session::PanicStop;
using session::SetPanicStream;
// Reports `failure`, stops the stream and aborts. For failures caught at a
// boundary they must not cross (a window procedure, a queued job). Any thread.
[[noreturn]] void Panic(std::exception_ptr failure);

// Runs `body` and turns anything it throws into Panic: exceptions must not
// unwind through the system's message dispatch.
template <class Body>
auto Guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    Panic(std::current_exception());
  }
}

}  // namespace winshell
