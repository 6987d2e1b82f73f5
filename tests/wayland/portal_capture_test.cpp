// The Wayland capture pieces together, in the headless session that
// scripts/with-wayland --portal starts (sway, PipeWire, WirePlumber and the
// wlroots portal, whose chooser notes each time it is asked): the portal's
// handshake, the PipeWire consumer, the frame pacer feeding a real FFmpeg,
// and the restore token that spares the chooser next time.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "portal_screencast.h"
#include "screencast/frame_pacer.h"
#include "screencast/pipewire_loader.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The portal's wlroots backend sends a frame only when the screen changes
// (the headless pointer has no image to move): the background is drawn
// again now and then while a test waits for one.
bool PumpNudging(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto next = std::chrono::steady_clock::now();
  return Pump(
      [&] {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= next) {
          next = std::chrono::steady_clock::now() + 300ms;
          const int rc = std::system("swaymsg -q output HEADLESS-1 bg '#204080' solid_color >/dev/null 2>&1");
          (void)rc;
        }
        return false;
      },
      timeout);
}

// The centre pixel of a frame, as B, G, R.
std::array<std::uint8_t, 3> Centre(const screencast::Frame& f) {
  const std::size_t at = (static_cast<std::size_t>(f.height / 2) * static_cast<std::size_t>(f.width) +
                          static_cast<std::size_t>(f.width / 2)) *
                         4;
  return {f.pixels[at], f.pixels[at + 1], f.pixels[at + 2]};
}

int ChooserRuns() {
  const char* log = std::getenv("WRENFIELD_TEST_CHOOSER_LOG");
  if (log == nullptr) return -1;
  std::ifstream in(log);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// A fresh remote from the portal, its answer pumped for.
int OpenRemote(app::ScreenCastPortal& portal, std::string* why) {
  std::optional<int> fd;
  portal.OpenPipeWireRemote([&](int got, const std::string& w) {
    fd = got;
    *why = w;
  });
  if (!Pump([&] { return fd.has_value(); }, 15s)) {
    *why = "no answer";
    return -1;
  }
  return *fd;
}

struct Outcome {
  std::optional<app::ScreenCastPortal::Started> started;
  std::optional<app::ScreenCastPortal::Failure> failed;
  bool done() const { return started || failed; }
};

void StartPortal(app::ScreenCastPortal& p, const std::string& token, Outcome& out) {
  p.Start(app::ScreenCastPortal::Source::Monitor, token,
          [&out](const app::ScreenCastPortal::Started* s, const app::ScreenCastPortal::Failure* f) {
            if (s) out.started = *s;
            if (f) out.failed = *f;
          });
}

// The screen's colour, as BGRx bytes: sway's background in with-wayland.
constexpr std::uint8_t kB = 0x80, kG = 0x40, kR = 0x20;

TEST(PortalCapture, HandshakeFramesPacerAndFFmpegThenTheTokenSparesTheChooser) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside scripts/with-wayland --portal";
  std::string token;
  {
    app::ScreenCastPortal portal;
    Outcome out;
    StartPortal(portal, "", out);
    ASSERT_TRUE(Pump([&] { return out.done(); }, 20s));
    ASSERT_TRUE(out.started) << out.failed->why;
    EXPECT_NE(out.started->node, 0u);
    EXPECT_EQ(out.started->width, 1280);
    EXPECT_EQ(out.started->height, 720);
    EXPECT_FALSE(out.started->restoreToken.empty());
    token = out.started->restoreToken;
    EXPECT_EQ(ChooserRuns(), 1) << "the first start asks the user";

    std::string why;
    const int fd = OpenRemote(portal, &why);
    ASSERT_GE(fd, 0) << why;
    screencast::LatestFrame frames;
    std::atomic<int> sized{0};
    platform::MaybeError err;
    auto capture = screencast::LoadedCapture::Open(
        fd, out.started->node, frames, {[&](int w, int h) { sized = w * 10000 + h; }, nullptr}, &err);
    ASSERT_TRUE(capture) << err->message();
    ASSERT_TRUE(PumpNudging([&] { return frames.Get() != nullptr; }, 10s)) << "no frame came";
    EXPECT_EQ(sized.load(), 1280 * 10000 + 720);
    const auto f = frames.Get();
    ASSERT_EQ(f->width, 1280);
    ASSERT_EQ(f->height, 720);
    // The background may still be coming up in the first frames.
    const std::array<std::uint8_t, 3> colour{kB, kG, kR};
    EXPECT_TRUE(PumpNudging([&] { return Centre(*frames.Get()) == colour; }, 10s))
        << "centre B,G,R: " << int(Centre(*frames.Get())[0]) << "," << int(Centre(*frames.Get())[1]) << ","
        << int(Centre(*frames.Get())[2]);

    // The pacer feeds a real FFmpeg as the program's line does; its output,
    // as plain RGB, has the same colour.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const auto outFile = std::filesystem::temp_directory_path() / ("wrenfield-pacer-" + std::to_string(::getpid()));
    const std::string outPath = outFile.string();
    const char* argv[] = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgr0",
                          "-s", "1280x720", "-r", "10", "-i", "pipe:0", "-frames:v", "3", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-y", outPath.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    pid_t ff = -1;
    ASSERT_EQ(posix_spawnp(&ff, "ffmpeg", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::uint64_t written = 0;
    std::thread writer([&] {
      screencast::FramePacer pacer(1280, 720, 10);
      written = pacer.Run(
          frames,
          [&](const std::uint8_t* p, std::size_t n) {
            while (n > 0) {
              const ssize_t w = ::write(in[1], p, n);
              if (w <= 0) return false;
              p += w;
              n -= static_cast<std::size_t>(w);
            }
            return true;
          },
          stop);
    });
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(ff, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    stop = true;
    writer.join();
    ::close(in[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "FFmpeg did not read three frames";
    EXPECT_GE(written, 3u);
    std::ifstream rgb(outFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(rgb)), std::istreambuf_iterator<char>());
    std::filesystem::remove(outFile);
    ASSERT_EQ(bytes.size(), 3u * 1280 * 720 * 3);
    const std::size_t px = (static_cast<std::size_t>(2) * 1280 * 720 + 360 * 1280 + 640) * 3;  // third frame
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[px]), kR);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[px + 1]), kG);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[px + 2]), kB);

    // A second consumer of the same portal session: a fresh remote, same node.
    capture.reset();
    const int again = OpenRemote(portal, &why);
    ASSERT_GE(again, 0) << why;
    screencast::LatestFrame more;
    auto second = screencast::LoadedCapture::Open(again, out.started->node, more, {}, &err);
    ASSERT_TRUE(second) << err->message();
    EXPECT_TRUE(PumpNudging([&] { return more.Get() != nullptr; }, 10s)) << "no frame on the second remote";
    second.reset();
    portal.Close();
  }
  {
    // With the token the chooser is not asked again, and a new token comes.
    app::ScreenCastPortal portal;
    Outcome out;
    StartPortal(portal, token, out);
    ASSERT_TRUE(Pump([&] { return out.done(); }, 20s));
    ASSERT_TRUE(out.started) << out.failed->why;
    EXPECT_EQ(ChooserRuns(), 1) << "the restore token did not spare the chooser";
    EXPECT_FALSE(out.started->restoreToken.empty());
  }
}

// The portal's backend dies under a live stream: the consumer hears of it.
TEST(PortalCapture, AKilledBackendIsTrouble) {
  const char* xdpw = std::getenv("WRENFIELD_TEST_XDPW_PID");
  ASSERT_NE(xdpw, nullptr);
  app::ScreenCastPortal portal;
  bool closed = false;
  portal.onClosed = [&] { closed = true; };
  Outcome out;
  StartPortal(portal, "", out);
  ASSERT_TRUE(Pump([&] { return out.done(); }, 20s));
  ASSERT_TRUE(out.started) << out.failed->why;
  std::string why;
  const int fd = OpenRemote(portal, &why);
  ASSERT_GE(fd, 0) << why;
  screencast::LatestFrame frames;
  std::mutex mu;
  std::string trouble;
  platform::MaybeError err;
  auto capture = screencast::LoadedCapture::Open(fd, out.started->node, frames,
                                                 {nullptr,
                                                  [&](const std::string& w) {
                                                    std::lock_guard l(mu);
                                                    trouble = w;
                                                  },
                                                  [&](bool paused) {
                                                    std::lock_guard l(mu);
                                                    if (paused) trouble = "paused";
                                                  }},
                                                 &err);
  ASSERT_TRUE(capture) << err->message();
  ASSERT_TRUE(PumpNudging([&] { return frames.Get() != nullptr; }, 10s));
  ::kill(std::stoi(xdpw), SIGKILL);
  EXPECT_TRUE(Pump(
      [&] {
        std::lock_guard l(mu);
        return !trouble.empty() || closed;
      },
      10s))
      << "a dead backend went unnoticed";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
