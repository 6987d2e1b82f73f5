// The real program on Qt's Wayland platform, in the headless Wayland session
// that scripts/with-wayland starts: it comes up as a native Wayland window,
// says what capture can do in that session, and ends in order on a request.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "fake_ffmpeg/fake_support.h"
#include "session/decisions.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WaylandProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake::GetEnv("WAYLAND_DISPLAY").has_value()) << "run inside scripts/with-wayland";
    dir_ = fake::MakeTempDir("wrenfield-wayland");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void launch() {
    fake::ScopedEnv platform("QT_QPA_PLATFORM", "wayland");
    fake::ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").string());
    fake::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_ / "run").string());
    fake::ScopedEnv trace("WRENFIELD_STATUS_LOG", log().string());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    char* argv[] = {const_cast<char*>(WRENFIELD_SHARE_BIN), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, WRENFIELD_SHARE_BIN, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // The program's exit code, -signal, or 1000 while it still runs.
  int waitExit(std::chrono::milliseconds timeout) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return 1000;
  }

  std::filesystem::path log() const { return dir_ / "status.log"; }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// What the desktop portal offers, on a private session bus of the test's own.
struct PortalCase {
  const char* name;
  bool bus;                // a session bus to ask
  const char* portal;      // the fake portal's ScreenCast version, "none", or nullptr for no portal
  std::string says;        // part of the status after the default mode's choice
};

class WaylandPortalTest : public WaylandProgramTest, public ::testing::WithParamInterface<PortalCase> {
 protected:
  void TearDown() override {
    WaylandProgramTest::TearDown();
    for (pid_t p : {portal_, bus_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
  }

  // A bus with nothing to start on demand: a name nobody owns stays unowned.
  void startBus() {
    const auto conf = dir_ / "bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string arg = "--config-file=" + conf.string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(arg.c_str()), const_cast<char*>("--nofork"),
                    nullptr};
    ASSERT_EQ(posix_spawnp(&bus_, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ / "bus"); }, 10s)) << "no bus";
  }

  void startPortal(const char* version) {
    const auto ready = dir_ / "portal.ready";
    const std::string readyArg = ready.string();
    char* argv[] = {const_cast<char*>(FAKE_PORTAL_BIN), const_cast<char*>(readyArg.c_str()),
                    const_cast<char*>(version), nullptr};
    fake::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ASSERT_EQ(posix_spawn(&portal_, FAKE_PORTAL_BIN, nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, 10s)) << "the fake portal did not start";
  }

  pid_t bus_ = -1;
  pid_t portal_ = -1;
};

TEST_P(WaylandPortalTest, ShowsANativeWindowAndSaysWhatScreenCaptureCanDo) {
  const PortalCase& c = GetParam();
  // Without a bus, the address names a socket nobody listens on.
  fake::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string());
  if (c.bus) {
    ASSERT_NO_FATAL_FAILURE(startBus());
  }
  if (c.portal != nullptr) {
    ASSERT_NO_FATAL_FAILURE(startPortal(c.portal));
  }
  launch();
  // The compositor's own view: a Wayland surface (not XWayland) with the
  // desktop file's id and the program's title.
  std::string tree;
  EXPECT_TRUE(WaitFor(
      [&] {
        tree = Shell("swaymsg -t get_tree 2>/dev/null");
        return tree.find("\"app_id\": \"example.wrenfield.share\"") != std::string::npos;
      },
      20s))
      << tree;
  EXPECT_NE(tree.find("\"name\": \"Wrenfield Share\""), std::string::npos);
  EXPECT_NE(tree.find("\"shell\": \"xdg_shell\""), std::string::npos);

  std::string said;
  if (c.says.empty()) {
    // The portal shares the screen: nothing to warn of. Given the time a
    // warning would take to come.
    std::this_thread::sleep_for(3s);
    said = ReadAll(log());
    EXPECT_EQ(said.find("⚠"), std::string::npos) << said;
  } else {
    EXPECT_TRUE(WaitFor(
        [&] {
          said = ReadAll(log());
          return said.find("status\t⚠ ") != std::string::npos;
        },
        10s))
        << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
  EXPECT_EQ(said.rfind("status\t停止中\n", 0), 0u) << said;
  EXPECT_EQ(waitExit(500ms), 1000) << "the program ended";
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Portals, WaylandPortalTest,
    ::testing::Values(PortalCase{"NoBus", false, nullptr, "D-Busのセッションがない"},
                      PortalCase{"NoPortal", true, nullptr, "デスクトップポータル (xdg-desktop-portal) がない"},
                      PortalCase{"NoScreenCast", true, "none", "画面共有 (ScreenCast) がない"},
                      PortalCase{"TooOld", true, "3", "古いため (バージョン3、4以上が必要)"},
                      PortalCase{"Offered", true, "4", ""}),
    [](const ::testing::TestParamInfo<PortalCase>& i) { return std::string(i.param.name); });

}  // namespace
