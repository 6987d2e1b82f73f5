// Picture and sound at the same instant, for measuring how far apart a
// stream carries them: flash_beep PERIOD_MS COUNT SINK
//
// Covers the X screen with a black window and plays silence into the sound
// server's SINK through pacat, written on the clock in 5 ms pieces so that
// little waits in the pipe. COUNT times, PERIOD_MS apart (the first after one
// period), it turns the window white and, as soon as the X server has done
// so, starts a 200 ms 2 kHz beep with the next piece; after 300 ms the window
// goes black again. Prints "ready" once the window shows and each flash's
// monotonic time in ms; exits after the last.
//
// What is left between the two is the sound's own path: pacat's 10 ms target
// buffer and the server's cycle (about 20 ms), so the beep is heard that much
// after the flash.

#include <xcb/xcb.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRate = 48000;
constexpr int kPieceMs = 5;
constexpr int kPieceFrames = kRate * kPieceMs / 1000;
constexpr int kBeepMs = 200;
constexpr int kFlashMs = 300;
constexpr double kBeepHz = 2000;

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

bool writeAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Waits until the X server has handled everything sent before.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void paint(xcb_connection_t* c, xcb_window_t win, std::uint32_t pixel) {
  xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(c, 0, win, 0, 0, 0, 0);
  xcb_flush(c);
  sync(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PERIOD_MS COUNT SINK\n", argv[0]);
    return 2;
  }
  const std::int64_t periodNs = std::atoll(argv[1]) * 1000000;
  const int count = std::atoi(argv[2]);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  xcb_flush(c);
  sync(c);

  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return 1;
  }
  const std::string device = std::string("--device=") + argv[3];
  const char* pacat[] = {"pacat",        "--playback",   device.c_str(),      "--raw", "--format=s16le",
                         "--rate=48000", "--channels=2", "--latency-msec=10", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
  posix_spawn_file_actions_addclose(&fa, pipeFds[1]);
  pid_t player = 0;
  if (posix_spawnp(&player, "pacat", &fa, nullptr, const_cast<char**>(pacat), environ) != 0) {
    std::fprintf(stderr, "pacat could not start\n");
    return 1;
  }
  close(pipeFds[0]);

  std::vector<std::int16_t> silence(kPieceFrames * 2, 0);
  std::vector<std::int16_t> beep(static_cast<std::size_t>(kRate) * kBeepMs / 1000 * 2);
  for (std::size_t i = 0; i < beep.size() / 2; ++i) {
    const auto s =
        static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * kBeepHz * static_cast<double>(i) / kRate));
    beep[2 * i] = beep[2 * i + 1] = s;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const std::int64_t pieceNs = kPieceMs * 1000000LL;
  const std::int64_t start = nowNs();
  std::int64_t tick = start;
  std::size_t beepAt = beep.size();  // where the beep being played has got to
  std::int64_t darkAt = -1;
  int flashes = 0;
  bool ok = true;
  while (ok && (flashes < count || beepAt < beep.size() || darkAt >= 0)) {
    sleepUntil(tick);
    if (flashes < count && tick >= start + (flashes + 1) * periodNs) {
      paint(c, win, screen->white_pixel);
      std::printf("%lld\n", static_cast<long long>(nowNs() / 1000000));
      std::fflush(stdout);
      beepAt = 0;
      darkAt = tick + kFlashMs * 1000000LL;
      ++flashes;
    } else if (darkAt >= 0 && tick >= darkAt) {
      paint(c, win, screen->black_pixel);
      darkAt = -1;
    }
    if (beepAt < beep.size()) {
      ok = writeAll(pipeFds[1], beep.data() + beepAt, silence.size() * sizeof(std::int16_t));
      beepAt += silence.size();
    } else {
      ok = writeAll(pipeFds[1], silence.data(), silence.size() * sizeof(std::int16_t));
    }
    tick += pieceNs;
  }
  close(pipeFds[1]);
  int status = 0;
  waitpid(player, &status, 0);
  xcb_disconnect(c);
  return ok ? 0 : 1;
}
