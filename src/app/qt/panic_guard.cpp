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

[[noreturn]] void onTerminate() {
  session::DescribeFailure(std::current_exception());
  PanicStop();
  std::abort();
}

}  // namespace

void InstallPanicGuard() { std::set_terminate(onTerminate); }

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // Unwinding through Qt's event loop is undefined; end here instead.
    session::DescribeFailure(std::current_exception());
    PanicStop();
    std::abort();
  }
}

}  // namespace app
