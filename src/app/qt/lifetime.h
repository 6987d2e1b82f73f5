#pragma once
// How the process ends besides the tray's quit: the interrupt and termination
// requests, and the panic guard that stops FFmpeg before an unexpected
// failure ends the process abnormally.

#include <QApplication>
#include <memory>

#include "ffmpeg/stream_manager.h"
#include "reconnect/reconnect.h"
#include "session/panic_stop.h"

namespace app {

// Keeps the interrupt and termination requests (POSIX: SIGINT, SIGTERM) from
// reaching any thread by the default action. Call on the main thread before
// any other thread exists (Qt starts some of its own); later threads inherit
// the mask. Windows: nothing to do.
void BlockStopRequests();

// Starts the one watcher of the requests: on the first it stops the restart,
// stops the stream (3 s at most) and ends the process with exit code 0 at
// once; further requests change nothing. It keeps both engines alive for
// itself (SIGINT and SIGTERM, taken by a sigwait thread). Call once, on the
// main thread.
void setupSignalHandler(std::shared_ptr<reconnect::ReconnectManager> reconnectMgr,
                        std::shared_ptr<ffmpeg::StreamManager> streamMgr);

// Delivers a termination request to this process, as the system would.
// Any thread.
void RaiseStopRequest();

// The panic guard. InstallPanicGuard sets the terminate handler; from then on
// an unexpected failure stops the stream registered with SetPanicStream (if
// any) with a 3 s wait, reports the failure on stderr and aborts.
void InstallPanicGuard();
using session::PanicStop;
using session::SetPanicStream;

// QApplication whose event delivery is guarded: an exception thrown by any
// handler, timer or queued job on the UI thread goes through PanicStop and
// then aborts instead of unwinding through Qt.
class GuardedApplication : public QApplication {
 public:
  GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace app
