// The real program in a child process on this test's display: the tray's quit
// entry and the interrupt and termination requests while a (fake) stream
// runs. The stream is started by clicking the real start button with
// xdotool; its position comes from the same window built in this process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app_fixture.h"
#include "autostart/autostart.h"
#include "session/unattended.h"
#include "wrenfield/wrenfield.h"

extern char** environ;

namespace apptest {
namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Visible windows of the program, as xdotool ids (first line first).
std::vector<std::string> Find(const std::string& args) {
  std::vector<std::string> ids;
  std::istringstream in(Shell("xdotool search " + args + " 2>/dev/null"));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) ids.push_back(l);
  }
  return ids;
}

class ProcessTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Where the start button sits inside the (fixed-size) window.
    makeApp();
    startAt_ = st->startBtn->mapTo(st->win, st->startBtn->rect().center());
    st.reset();
    config::Config c;
    c.StreamKey = "proc-key";
    ASSERT_FALSE(config::Save(c).has_value());
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    AppFixture::TearDown();
  }

  // Starts the program with the fake FFmpeg found on PATH (none lies beside
  // the program itself) and waits for its window.
  void launch() { launchWith({WRENFIELD_SHARE_BIN}, true); }

  // Starts `argv` (the program first) likewise; waits for the window only
  // when one should show.
  void launchWith(const std::vector<std::string>& args, bool window) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    // The program's own: the tools this test runs need the usual one.
    std::optional<fake::ScopedEnv> path;
    path.emplace("PATH",
                 searchPath_ ? *searchPath_ : self + ":" + fake::GetEnv("PATH").value_or("/usr/bin:/bin"));
    fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
    fake::ScopedEnv interval("WRENFIELD_RESTART_INTERVAL_MS", std::nullopt);
    // One copy runs per runtime folder; each test has its own.
    std::filesystem::create_directories(runtimeDir());
    std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
    fake::ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir().string());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    fake::ScopedEnv log("WRENFIELD_STATUS_LOG", statusLog().string());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    path.reset();
    if (!window) return;
    ASSERT_TRUE(
        WaitFor([&] { return !(win_ = Find("--onlyvisible --name '^Wrenfield Share$'")).empty(); }, 20s));
  }

  std::filesystem::path statusLog() const { return dir_ / "status.log"; }
  // Whether the program has shown this line ("status\t…" or "notify\t…").
  bool logged(const std::string& line) {
    std::ifstream in(statusLog());
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }

  void startStream() {
    launch();
    Pump(500ms);
    Shell("xdotool mousemove --window " + win_[0] + " " + std::to_string(startAt_.x()) + " " +
          std::to_string(startAt_.y()) + " click 1");
    auto gc = fake::ReadPidFile(pidFile(), 10s);
    ASSERT_TRUE(gc) << "the stream did not start";
    grandchild_ = *gc;
    ASSERT_EQ(streamLaunches().size(), 1u);
  }

  // Waits for the program's end; its exit code, or -signal.
  int waitExit(std::chrono::milliseconds timeout) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return 1000;  // still running
  }

  std::filesystem::path runtimeDir() const { return dir_ / "run"; }

  // Runs a second copy of the program in the same session; its exit code, or
  // 1000 when it is still running after `timeout`.
  int secondStart(std::chrono::milliseconds timeout) {
    fake::ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir().string());
    pid_t second = -1;
    char* argv[] = {const_cast<char*>(WRENFIELD_SHARE_BIN), nullptr};
    if (posix_spawn(&second, WRENFIELD_SHARE_BIN, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(second, &status, WNOHANG) == second)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    return 1000;
  }

  void clickStart() {
    Shell("xdotool mousemove --window " + win_[0] + " " + std::to_string(startAt_.x()) + " " +
          std::to_string(startAt_.y()) + " click 1");
  }

  QPoint startAt_;
  std::optional<std::string> searchPath_;  // the program's PATH, when not the fake's folder first
  pid_t pid_ = -1;
  std::vector<std::string> win_;
  std::int64_t grandchild_ = 0;
};

TEST_F(ProcessTest, StopRequestsEndTheStreamThenExitZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(pidFile());
    std::filesystem::remove(record());
    startStream();
    ASSERT_FALSE(fake::ProcessGone(grandchild_, 200ms));
    ::kill(pid_, sig);
    ::kill(pid_, sig);  // a second request changes nothing
    EXPECT_EQ(waitExit(10s), 0);
    EXPECT_TRUE(fake::ProcessGone(grandchild_, 3s));
  }
}

TEST_F(ProcessTest, ASecondStartShowsTheFirstWindowAndExitsZero) {
  startStream();  // the window hides when the stream starts
  ASSERT_TRUE(WaitFor([&] { return Find("--onlyvisible --name '^Wrenfield Share$'").empty(); }, 5s));
  EXPECT_EQ(secondStart(5s), 0);
  EXPECT_TRUE(WaitFor([&] { return !Find("--onlyvisible --name '^Wrenfield Share$'").empty(); }, 5s));
  // Still one program, still streaming.
  EXPECT_FALSE(fake::ProcessGone(grandchild_, 200ms));
  EXPECT_EQ(streamLaunches().size(), 1u);
}

TEST_F(ProcessTest, ASecondStartSaysSoWhenTheFirstCopyDoesNotAnswer) {
  launch();
  ::kill(pid_, SIGSTOP);  // hung: it holds the guard and answers nothing
  fake::ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir().string());
  pid_t second = -1;
  char* argv[] = {const_cast<char*>(WRENFIELD_SHARE_BIN), nullptr};
  ASSERT_EQ(posix_spawn(&second, WRENFIELD_SHARE_BIN, nullptr, nullptr, argv, environ), 0);
  // The hand-over waits about 3 s for an answer, then a message box says why
  // nothing else happens.
  std::vector<std::string> box;
  EXPECT_TRUE(WaitFor(
      [&] {
        return !(box = Find("--all --onlyvisible --pid " + std::to_string(second) +
                            " --name '^Wrenfield Share$'"))
                    .empty();
      },
      15s));
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "the second copy ended without a word";
  ::kill(second, SIGTERM);
  int status = 0;
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "a stop request ends the message";
  ::kill(pid_, SIGCONT);
}

TEST_F(ProcessTest, AKilledFirstCopyDoesNotBlockTheNextStart) {
  launch();
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  launch();  // becomes the first copy again: its window shows
  EXPECT_EQ(waitExit(500ms), 1000);
}

// A desktop that says it is a Wayland session, on X11 (as under XWayland):
// the program starts, shows its window and says what capture can do there,
// and still ends in order.
TEST_F(ProcessTest, StartsInAWaylandSession) {
  const auto log = dir_ / "status.log";
  fake::ScopedEnv type("XDG_SESSION_TYPE", "wayland");
  fake::ScopedEnv trace("WRENFIELD_STATUS_LOG", log.string());
  // No session bus: the portal cannot be asked, and the status says so.
  fake::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  launch();
  const std::string note = session::WaylandCaptureNote({session::ScreenCast::NoBus, 0});
  std::string said;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::ifstream in(log);
        said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return said.find(note) != std::string::npos;
      },
      10s))
      << said;
  EXPECT_EQ(said.rfind("status\t停止中\n", 0), 0u) << said;
  EXPECT_EQ(waitExit(500ms), 1000) << "the program ended";
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(10s), 0);
}

// PipeWire serves a Wayland session's capture alone: an X11 session, its
// stream included, never loads it (nor the module of ours that holds it).
TEST_F(ProcessTest, AnX11SessionLoadsNoPipeWire) {
  fake::ScopedEnv type("XDG_SESSION_TYPE", "x11");
  fake::ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(startStream());
  std::ifstream in("/proc/" + std::to_string(pid_) + "/maps");
  const std::string maps(std::istreambuf_iterator<char>(in), {});
  ASSERT_NE(maps.find("libQt6Widgets"), std::string::npos) << "not the program's map";
  EXPECT_EQ(maps.find("pipewire"), std::string::npos) << maps;
}

// No FFmpeg beside the program or on its PATH: the window says what to do as
// it opens, a press fails in words without hiding it, and once FFmpeg is
// there the next press finds it and starts.
TEST_F(ProcessTest, WithoutFFmpegTheWindowSaysSoAndTheNextPressFindsIt) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  searchPath_ = bin.string();
  // The start button as it stands below the notice.
  makeApp();
  st->ShowFFmpegMissing(session::MsgFFmpegMissingLinux);
  Pump(50ms);
  startAt_ = st->startBtn->mapTo(st->win, st->startBtn->rect().center());
  st.reset();
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string notice = std::string("ffmpeg\t") + session::MsgFFmpegMissingLinux;
  EXPECT_TRUE(WaitFor([&] { return logged(notice); }, 10s)) << "no notice";
  Pump(500ms);
  clickStart();
  const std::string failed = std::string("status\t") + session::MsgStartFailedPrefix + session::CauseNoFFmpeg;
  EXPECT_TRUE(WaitFor([&] { return logged(failed); }, 10s)) << "the press did not fail in words";
  EXPECT_FALSE(fake::ReadPidFile(pidFile(), 0ms).has_value());
  EXPECT_FALSE(Find("--onlyvisible --name '^Wrenfield Share$'").empty()) << "the window was put away";

  const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::filesystem::copy_file(self / "ffmpeg", bin / "ffmpeg");
  clickStart();
  EXPECT_TRUE(fake::ReadPidFile(pidFile(), 10s).has_value()) << "the stream did not start";
  EXPECT_TRUE(logged("ffmpeg\t")) << "the notice stayed";
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(10s), 0);
}

TEST_F(ProcessTest, TheWindowTellsTheDesktopItCannotBeResized) {
  launch();
  const std::string hints = Shell("xprop -id " + win_[0] + " WM_NORMAL_HINTS");
  const auto size = [&](const std::string& what) {
    const auto at = hints.find("program specified " + what + " size: ");
    return at == std::string::npos ? std::string() : hints.substr(at, hints.find('\n', at) - at);
  };
  const std::string minimum = size("minimum"), maximum = size("maximum");
  ASSERT_FALSE(minimum.empty()) << hints;
  EXPECT_EQ(minimum.substr(minimum.find(':')), maximum.substr(maximum.find(':')));
  EXPECT_NE(minimum.find(" by 400"), std::string::npos) << minimum;
  EXPECT_EQ(Shell("xprop -id " + win_[0] + " WM_NAME"), "WM_NAME(STRING) = \"Wrenfield Share\"");
}

TEST_F(ProcessTest, TrayQuitEndsTheStreamThenExitZero) {
  startStream();
  // The window hid on start; what is left visible of the program is its tray
  // icon, embedded in the tray.
  std::vector<std::string> icons;
  ASSERT_TRUE(
      WaitFor([&] { return !(icons = Find("--onlyvisible --pid " + std::to_string(pid_))).empty(); }, 5s));
  ASSERT_EQ(icons.size(), 1u);
  // A primary click shows the window again, without a menu.
  Shell("xdotool mousemove --window " + icons[0] + " 4 4 click 1");
  EXPECT_TRUE(WaitFor([&] { return !Find("--onlyvisible --name '^Wrenfield Share$'").empty(); }, 5s));
  const auto shown = Find("--onlyvisible --pid " + std::to_string(pid_));
  Shell("xdotool mousemove --window " + icons[0] + " 4 4 click 3");
  // The menu is the one new visible window.
  std::string menu;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& id : Find("--onlyvisible --pid " + std::to_string(pid_))) {
          if (std::find(shown.begin(), shown.end(), id) == shown.end()) menu = id;
        }
        return !menu.empty();
      },
      5s));
  Pump(500ms);
  // Its last entry is "終了": click near the menu's bottom edge.
  int x = 0, y = 0, w = 0, h = 0;
  const std::string geo = Shell("xdotool getwindowgeometry " + menu);
  ASSERT_EQ(std::sscanf(geo.c_str() + geo.find("Position:"), "Position: %d,%d", &x, &y), 2) << geo;
  ASSERT_EQ(std::sscanf(geo.c_str() + geo.find("Geometry:"), "Geometry: %dx%d", &w, &h), 2) << geo;
  Shell("xdotool mousemove " + std::to_string(x + w / 2) + " " + std::to_string(y + h - 10));
  Pump(300ms);
  Shell("xdotool click 1");
  const int exitCode = waitExit(10s);
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(fake::ProcessGone(grandchild_, 3s));
}

// The program as the login starts it: the command line of its registration,
// which names the program and "--resume" alone; the choice comes from its
// file beside the settings.
TEST_F(ProcessTest, StartedAsItsRegistrationSaysItStreamsTheRecordedChoiceWithoutAWindow) {
  ASSERT_EQ(autostart::Register(WRENFIELD_SHARE_BIN, autostart::Choice{}), std::nullopt);
  const auto argv = autostart::RegisteredCommand();
  ASSERT_TRUE(argv);
  ASSERT_EQ(*argv, (std::vector<std::string>{WRENFIELD_SHARE_BIN, "--resume"}));
  launchWith(*argv, false);
  ASSERT_TRUE(WaitFor([&] { return logged("status\t配信中"); }, 20s));
  const auto launches = streamLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].back(), wrenfield::RTMPURL("proc-key"));
  EXPECT_TRUE(Find("--onlyvisible --name '^Wrenfield Share$'").empty());
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(10s), 0);
}

TEST_F(ProcessTest, StartedWithResumeButNoChoiceItShowsTheWindowAndSaysWhy) {
  launchWith({WRENFIELD_SHARE_BIN, "--resume"}, true);
  EXPECT_TRUE(WaitFor(
      [&] {
        return logged(std::string("status\t") + session::MsgResumeProblemPrefix +
                      autostart::MsgChoiceUnreadable);
      },
      10s));
  Pump(500ms);
  EXPECT_TRUE(streamLaunches().empty());
}

}  // namespace
}  // namespace apptest
