// The screen capture path of a Wayland session against x11grab at the same
// size: how long until FFmpeg encodes its first frame, and what the capture
// and the encoding cost in CPU while they run. FFmpeg encodes as the
// program's x264 line does, to nothing (-f null), so the ingest is not part
// of the figure.
//
//   capture_bench portal SECONDS   inside scripts/with-wayland --portal: the
//                                  portal's handshake, the PipeWire consumer
//                                  and the pacer feeding FFmpeg's stdin
//   capture_bench x11grab SECONDS  on an X display: FFmpeg's x11grab
//
// Prints one line: "<path> first_frame_ms=<ms> cpu_pct=<% of one core>
// size=<WxH>". First frame: from the handshake's start (portal) or FFmpeg's
// launch (x11grab) to FFmpeg's first encoded frame. CPU: this program's own
// (the consumer and the pacer; nothing else runs in it) plus FFmpeg's, over
// SECONDS from that first frame.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portal_screencast.h"
#include "screencast/frame_pacer.h"
#include "screencast/pipewire_loader.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a live process, in seconds.
double processCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct FFmpeg {
  pid_t pid = -1;
  int progress = -1;  // its -progress output
  int input = -1;     // its standard input (portal)
};

FFmpeg launch(const std::vector<std::string>& input) {
  std::vector<std::string> args{"ffmpeg", "-nostats", "-loglevel", "error", "-progress", "pipe:1"};
  args.insert(args.end(), input.begin(), input.end());
  for (const char* a : {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune",
                        "zerolatency", "-b:v", "1000k", "-g", "20", "-f", "null", "-"})
    args.emplace_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) std::exit(2);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  FFmpeg f;
  if (posix_spawnp(&f.pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) std::exit(2);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  f.progress = out[0];
  f.input = in[1];
  return f;
}

// Reads FFmpeg's progress until it reports a frame; keeps reading after on a
// thread so it never waits for us.
void awaitFirstFrame(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) std::exit(3);
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
      const std::string line = pending.substr(0, at);
      if (line.rfind("frame=", 0) == 0 && std::atoi(line.c_str() + 6) > 0) {
        std::thread([fd] {
          char sink[4096];
          while (::read(fd, sink, sizeof sink) > 0) {
          }
        }).detach();
        return;
      }
    }
  }
}

void pump(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (!done() && Clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  if (!done()) {
    std::fprintf(stderr, "capture_bench: timed out\n");
    std::exit(4);
  }
}

void report(const char* path, Clock::time_point t0, Clock::time_point first, double cpu, double seconds,
            int w, int h) {
  std::printf("%s first_frame_ms=%.0f cpu_pct=%.1f size=%dx%d\n", path,
              std::chrono::duration<double, std::milli>(first - t0).count(), 100.0 * cpu / seconds, w, h);
}

int portal(double seconds) {
  const auto t0 = Clock::now();
  app::ScreenCastPortal portal;
  std::optional<app::ScreenCastPortal::Started> started;
  std::string failed;
  portal.Start(app::ScreenCastPortal::Source::Monitor, "",
               [&](const app::ScreenCastPortal::Started* s, const app::ScreenCastPortal::Failure* f) {
                 if (s) started = *s;
                 if (f) failed = f->why.empty() ? "failed" : f->why;
               });
  pump([&] { return started || !failed.empty(); }, 30s);
  if (!started) {
    std::fprintf(stderr, "capture_bench: %s\n", failed.c_str());
    return 1;
  }
  std::optional<int> fd;
  portal.OpenPipeWireRemote([&](int got, const std::string&) { fd = got; });
  pump([&] { return fd.has_value(); }, 10s);
  if (*fd < 0) return 1;
  screencast::LatestFrame frames;
  platform::MaybeError err;
  auto capture = screencast::LoadedCapture::Open(*fd, started->node, frames, {}, &err);
  if (!capture) return 1;
  const int w = started->width, h = started->height;
  FFmpeg ff = launch({"-f", "rawvideo", "-pix_fmt", "bgr0", "-s", std::to_string(w) + "x" + std::to_string(h),
                      "-r", "10", "-i", "pipe:0"});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    screencast::FramePacer pacer(w, h, 10);
    pacer.Run(
        frames,
        [&](const std::uint8_t* p, std::size_t n) {
          while (n > 0) {
            const ssize_t k = ::write(ff.input, p, n);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
          }
          return true;
        },
        stop);
  });
  awaitFirstFrame(ff.progress);
  const auto first = Clock::now();
  rusage self0{};
  ::getrusage(RUSAGE_SELF, &self0);
  const double ff0 = processCpu(ff.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  rusage self1{};
  ::getrusage(RUSAGE_SELF, &self1);
  const double cpu = cpuSeconds(self1) - cpuSeconds(self0) + processCpu(ff.pid) - ff0;
  stop = true;
  ::kill(ff.pid, SIGKILL);
  writer.join();
  ::waitpid(ff.pid, nullptr, 0);
  report("portal", t0, first, cpu, seconds, w, h);
  return 0;
}

int x11grab(double seconds, int w, int h) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 1;
  const auto t0 = Clock::now();
  FFmpeg ff = launch({"-f", "x11grab", "-framerate", "10", "-video_size",
                      std::to_string(w) + "x" + std::to_string(h), "-i", display});
  ::close(ff.input);
  awaitFirstFrame(ff.progress);
  const auto first = Clock::now();
  const double ff0 = processCpu(ff.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = processCpu(ff.pid) - ff0;
  ::kill(ff.pid, SIGKILL);
  ::waitpid(ff.pid, nullptr, 0);
  report("x11grab", t0, first, cpu, seconds, w, h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: capture_bench portal|x11grab SECONDS [WxH]\n");
    return 2;
  }
  const std::string path = argv[1];
  const double seconds = std::atof(argv[2]);
  if (path == "x11grab") {
    int w = 1280, h = 720;
    if (argc > 3) std::sscanf(argv[3], "%dx%d", &w, &h);
    return x11grab(seconds, w, h);
  }
  QCoreApplication app(argc, argv);
  return portal(seconds);
}
