// Wrenfield Share: start-up, the event loop, and the orderly end.
#include <QIcon>
#include <QMetaObject>
#include <memory>

#include "app_state.h"
#include "instance/instance.h"
#include "lifetime.h"

int main(int argc, char** argv) {
  // Qt starts threads of its own while the application object is made; they
  // must inherit the blocked requests so only our watcher ever takes them.
  app::BlockStopRequests();
  app::InstallPanicGuard();

  // A second start hands over to the first copy before any window exists.
  app::AppState* shown = nullptr;  // UI thread
  auto single = instance::SingleInstance::Acquire("example.wrenfield.share", [&shown] {
    if (QCoreApplication* a = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          a,
          [&shown] {
            if (shown != nullptr) shown->showWindow();
          },
          Qt::QueuedConnection);
    }
  });
  if (!single->IsFirst()) {
    single->ActivateFirst();
    return 0;
  }

  std::unique_ptr<app::AppState> state;
  try {
    app::GuardedApplication uiApp(argc, argv);
    QApplication::setApplicationName("Wrenfield Share");
    QGuiApplication::setDesktopFileName("example.wrenfield.share");
    uiApp.setQuitOnLastWindowClosed(false);  // the window only ever hides

    app::LoadResources();
    const QIcon icon(":/icon.png");
    QApplication::setWindowIcon(icon);

    auto streamMgr = std::make_shared<ffmpeg::StreamManager>();
    auto reconnectMgr = std::make_shared<reconnect::ReconnectManager>();
    reconnectMgr->SetInterval(app::RestartIntervalOverride().value_or(reconnect::DefaultInterval));

    app::SetPanicStream(streamMgr);
    app::AppDeps deps;
    deps.streamMgr = streamMgr;
    deps.reconnectMgr = reconnectMgr;
    state = std::make_unique<app::AppState>(&uiApp, std::move(deps));  // loads the settings

    app::setupSignalHandler(reconnectMgr, streamMgr);
    app::InstallSessionEndFilter(uiApp);

    state->build(icon);
    state->win->show();
    shown = state.get();
    uiApp.exec();
    shown = nullptr;
    state.reset();
  } catch (...) {
    app::PanicStop();
    throw;  // ends in the terminate handler: report and abort
  }
  return 0;
}
