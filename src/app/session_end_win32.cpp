#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>

#include "lifetime.h"

namespace app {

namespace {

// The session's end is a termination request: once Windows says the session
// ends, hold this window's answer until the watcher has stopped FFmpeg and
// ended the process.
class SessionEndFilter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override {
    if (type != "windows_generic_MSG") return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_QUERYENDSESSION) {
      *result = TRUE;
      return true;
    }
    if (msg->message == WM_ENDSESSION && msg->wParam) {
      RaiseStopRequest();
      Sleep(INFINITE);
    }
    return false;
  }
};

}  // namespace

void InstallSessionEndFilter(QApplication& app) {
  static SessionEndFilter filter;
  app.installNativeEventFilter(&filter);
}

}  // namespace app
