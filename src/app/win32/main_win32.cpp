// Wrenfield Share for Windows: start-up, the message loop and the orderly end.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autostart.h"

#include "config/config.h"
#include "ffmpeg/locate.h"
#include "ffmpeg/stream_manager.h"
#include "fonts.h"
#include "instance/instance.h"
#include "lifetime.h"
#include "main_window.h"
#include "platform/wide_string.h"
#include "reconnect/reconnect.h"
#include "session/session.h"
#include "session/unattended.h"
#include "sound/sound.h"
#include "ui_loop.h"

namespace {

// The same id as the Linux program's: one copy per user session.
constexpr const char* kAppId = "example.wrenfield.share";

// What a later start's request reaches: set while the message loop runs.
std::atomic<winshell::UiLoop*> gLoop{nullptr};
winshell::MainWindow* gWindow = nullptr;  // UI thread

// A variable holding a whole number of milliseconds, else nothing.
std::optional<std::chrono::milliseconds> millisecondsFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  long long ms = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, ms);
  if (ec != std::errc() || p != end) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// WRENFIELD_RESTART_INTERVAL_MS: tests see a periodic restart without waiting
// nine minutes.
std::optional<std::chrono::nanoseconds> restartIntervalOverride() {
  return millisecondsFromEnv("WRENFIELD_RESTART_INTERVAL_MS");
}

// WRENFIELD_RETRY_WAIT_MS, likewise: the wait between attempts of a stream
// that waits to reconnect.
std::optional<std::chrono::milliseconds> retryWaitOverride() {
  const auto v = millisecondsFromEnv("WRENFIELD_RETRY_WAIT_MS");
  if (!v || v->count() <= 0) return std::nullopt;
  return v;
}

// What the command line asks: the recorded choice when the login started us
// with "--resume", or why that choice cannot be read.
autostart::ResumeRequest resumeRequest() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return std::monostate{};
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::narrow(argv[i]));
  LocalFree(argv);
  return autostart::ResumeFromArgs(args);
}

// A notification area often comes up after the programs of a login: give it
// a while (so the start can be notified), then start regardless.
void resumeWhenTrayIsUp(winshell::UiLoop* loop, winshell::MainWindow* win, autostart::Choice choice,
                        int tries) {
  if (win->HasTray() || tries >= 120) {
    win->Resume(choice);
    return;
  }
  loop->After(std::chrono::milliseconds(250),
              [loop, win, choice, tries] { resumeWhenTrayIsUp(loop, win, choice, tries + 1); });
}

int run(int showCmd) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);

  // Lives to the end of the process: a refresh still running when the
  // session goes may post to it (the post is then dropped).
  auto* loop = new winshell::UiLoop();

  auto streamMgr = std::make_shared<ffmpeg::StreamManager>();
  auto reconnectMgr = std::make_shared<reconnect::ReconnectManager>();
  reconnectMgr->SetInterval(restartIntervalOverride().value_or(reconnect::DefaultInterval));
  winshell::SetPanicStream(streamMgr);

  winshell::MainWindow win(winshell::ChooseFace(winshell::InstalledJapaneseFaces()),
                           winshell::PickSymbolFace());
  session::Deps deps;
  deps.streamMgr = streamMgr;
  deps.reconnectMgr = reconnectMgr;
  deps.delivery = [streamMgr] { return streamMgr->Delivery(); };
  deps.sound = sound::LoadChoice();
  deps.microphones = [] { return sound::ListMicrophones(ffmpeg::FFmpegPath()); };
  if (const auto wait = retryWaitOverride()) {
    deps.retryWait = *wait;
    deps.retrySpread = 0;
  }
  session::Session session(win, *loop, std::move(deps), config::Load());

  winshell::InstallStopRequestHandler([loop, &win] { loop->Post([&win] { win.Quit(); }); });

  win.Create(session, session.Settings().StreamKey);
  session.Begin();
  const autostart::ResumeRequest request = resumeRequest();
  if (const auto* resume = std::get_if<autostart::Choice>(&request)) {
    resumeWhenTrayIsUp(loop, &win, *resume, 0);
  } else {
    win.ShowFirst(showCmd);
    // A registration whose choice cannot be read: said, not guessed.
    if (const auto* problem = std::get_if<platform::Error>(&request))
      session.ShowRefusal(session::MsgResumeProblemPrefix + problem->message());
  }
  gWindow = &win;
  gLoop = loop;

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (win.TranslateDialog(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  gLoop = nullptr;
  gWindow = nullptr;
  winshell::ClearStopRequestHandler();
  loop->Close();
  win.Destroy();
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCmd) {
  winshell::InstallPanicGuard();
  // A second start hands over to the first copy before any window exists.
  auto single = instance::SingleInstance::Acquire(kAppId, [] {
    if (winshell::UiLoop* loop = gLoop.load()) {
      loop->Post([] {
        if (gWindow != nullptr) gWindow->Bring();
      });
    }
  });
  if (!single->IsFirst()) {
    // Lets the first copy come to the front: we hold the right to, it does not.
    AllowSetForegroundWindow(ASFW_ANY);
    if (single->ActivateFirst() == instance::Handover::NotAnswering) {
      // Ending silently would look like the start did nothing at all.
      MessageBoxW(nullptr, platform::wide(instance::MsgNotAnswering).c_str(), L"Wrenfield Share",
                  MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    }
    return 0;
  }
  try {
    return run(showCmd);
  } catch (...) {
    winshell::Panic(std::current_exception());
  }
}
