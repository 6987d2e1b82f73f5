// Wrenfield Share: start-up, the event loop, and the orderly end.
#include <pthread.h>
#include <signal.h>

#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "autostart/autostart.h"
#include "ffmpeg/args.h"
#include "instance/instance.h"
#include "lifetime.h"
#include "platform/session_type.h"
#include "portal_share.h"
#include "session/unattended.h"

int main(int argc, char** argv) {
  // Qt starts threads of its own while the application object is made; they
  // must inherit the blocked requests so only our watcher ever takes them.
  app::BlockStopRequests();
  app::InstallPanicGuard();

  // A second start hands over to the first copy before any window exists.
  // The request comes on the instance's listener thread; it reaches the
  // window through the UI thread's queue, once there is a window.
  std::atomic<app::AppState*> shown{nullptr};
  auto single = instance::SingleInstance::Acquire("example.wrenfield.share", [&shown] {
    if (app::AppState* st = shown.load()) {
      QMetaObject::invokeMethod(
          st->win, [st] { st->showWindow(); }, Qt::QueuedConnection);
    }
  });
  if (!single->IsFirst()) {
    if (single->ActivateFirst() == instance::Handover::NotAnswering) {
      // Ending silently would look like the start did nothing at all. No
      // watcher takes the stop requests here: let them end this copy.
      sigset_t stops;
      sigemptyset(&stops);
      sigaddset(&stops, SIGINT);
      sigaddset(&stops, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
      QApplication box(argc, argv);
      QMessageBox::warning(nullptr, QStringLiteral("Wrenfield Share"),
                           QString::fromUtf8(instance::MsgNotAnswering));
    }
    return 0;
  }

  // Started at login with a recorded choice: stream it, with no window. A
  // choice that cannot be read is said in the window instead.
  const autostart::ResumeRequest request =
      autostart::ResumeFromArgs(std::vector<std::string>(argv + 1, argv + argc));
  std::optional<autostart::Choice> resume;
  if (const auto* c = std::get_if<autostart::Choice>(&request)) resume = *c;
  std::optional<std::string> problem;
  if (const auto* e = std::get_if<platform::Error>(&request)) problem = e->message();

  std::unique_ptr<app::AppState> state;
  try {
    app::GuardedApplication uiApp(argc, argv);
    QApplication::setApplicationName("Wrenfield Share");
    QGuiApplication::setDesktopFileName("example.wrenfield.share");
    uiApp.setQuitOnLastWindowClosed(false);  // the window only ever hides

    app::LoadResources();
    const QIcon icon = app::AppIcon();
    QApplication::setWindowIcon(icon);

    // In a Wayland session the screen comes through the desktop portal: its
    // frames on FFmpeg's standard input, which a write to a closed pipe must
    // not end the program for.
    ::signal(SIGPIPE, SIG_IGN);
    QObject shareContext;
    std::shared_ptr<app::PortalShare> share;
    if (platform::WaylandSession()) share = std::make_shared<app::PortalShare>(&shareContext);
    std::shared_ptr<ffmpeg::StreamManager> streamMgr;
    if (share) {
      streamMgr = std::make_shared<ffmpeg::StreamManager>(
          [weak = std::weak_ptr<app::PortalShare>(share)](const capture::Params& p) -> ffmpeg::LaunchArgs {
            if (p.Target.Mode == capture::TargetCamera) return ffmpeg::PlatformArgs(p);
            // A stream started without the share (the portal cannot share
            // here) captures through X11 as before.
            if (auto s = weak.lock(); s && s->IsOpen()) return s->ArgsFor(p);
            return ffmpeg::PlatformArgs(p);
          });
    } else {
      streamMgr = std::make_shared<ffmpeg::StreamManager>();
    }
    auto reconnectMgr = std::make_shared<reconnect::ReconnectManager>();
    reconnectMgr->SetInterval(app::RestartIntervalOverride().value_or(reconnect::DefaultInterval));

    app::SetPanicStream(streamMgr);
    app::AppDeps deps;
    deps.streamMgr = streamMgr;
    deps.reconnectMgr = reconnectMgr;
    deps.screenShare = share;
    state = std::make_unique<app::AppState>(&uiApp, std::move(deps));  // loads the settings

    app::setupSignalHandler(reconnectMgr, streamMgr);

    state->buildWindow(icon);
    if (!resume) state->win->show();
    shown = state.get();
    // The tray once the window is up: the first paint does not wait for it.
    QTimer::singleShot(0, state->win, [&state, icon, resume, problem] {
      state->setupTray(icon);
      if (resume) state->resume(*resume);
      if (problem) state->session().ShowRefusal(session::MsgResumeProblemPrefix + *problem);
    });
    uiApp.exec();
    shown = nullptr;
    single.reset();  // no activation may reach a window being torn down
    state.reset();
    share.reset();  // on the UI thread, while its context lives
  } catch (...) {
    app::PanicStop();
    throw;  // ends in the terminate handler: report and abort
  }
  return 0;
}
