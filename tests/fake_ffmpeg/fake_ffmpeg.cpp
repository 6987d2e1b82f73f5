// A stand-in for the FFmpeg program, driven by its environment:
//   FAKE_FFMPEG_RECORD     file to which each launch appends one line: its
//                          arguments (without the program name) as a JSON array
//                          of UTF-8 strings. JSON escapes line breaks, so one
//                          launch is always exactly one line.
//   FAKE_FFMPEG_MODE       exit (default): exit at once; run: run until killed;
//                          print: like exit (the texts below are printed in
//                          every mode).
//   FAKE_FFMPEG_EXIT_IF_ARG  when set: exit at once if the arguments contain
//                          this one, else run until killed (overrides the mode).
//   FAKE_FFMPEG_OUTPUT     text written to standard error before anything else.
//   FAKE_FFMPEG_OUTPUT_FILE  a file whose bytes are written to standard error
//                          next, unchanged (any bytes, unlike a variable).
//   FAKE_FFMPEG_STDOUT     text written to standard output.
//   FAKE_FFMPEG_SELF_PIDFILE  file to which it writes its own process id
//                          (decimal) right after recording.
//   FAKE_FFMPEG_GRANDCHILD=1  start a copy of this program that runs until
//                          killed and writes its process id (decimal) to
//                          FAKE_FFMPEG_PIDFILE once it runs. The copy shares
//                          our process group / job, like a real helper would.
//   FAKE_FFMPEG_SPAM       a number of bytes of error lines to write to
//                          standard error as fast as possible (after the
//                          texts above); then FAKE_FFMPEG_SPAM_DONE, when
//                          set, is created.
//   FAKE_FFMPEG_PROGRESS   "<lines>:<ms>": that many progress lines, one
//                          every <ms> milliseconds, each ending in "\r" as
//                          FFmpeg's do; frame= and time= grow with each line.
//                          Afterwards nothing more is printed (a stall), and
//                          the mode decides as usual whether it stays alive.
//   FAKE_FFMPEG_PROGRESS_DELAY  milliseconds to wait before the first
//                          progress line (an ingest slow to accept the
//                          publish).
//   FAKE_FFMPEG_LIVE       "<ms>": while it runs until killed (mode run, or
//                          FAKE_FFMPEG_EXIT_IF_ARG not matched), a progress
//                          line every <ms> milliseconds, as FFmpeg prints
//                          once the ingest accepted the publish. A fake that
//                          exits at once prints none.
//   FAKE_FFMPEG_EXIT_AFTER milliseconds after its start (or, with progress,
//                          after its progress lines) at which a fake that
//                          would run until killed exits on its own instead.
//   FAKE_FFMPEG_EXIT_OUTPUT  text written to standard error just before it
//                          exits on its own (not when killed).
//   FAKE_FFMPEG_BLOCK_IF_ARG  when the arguments contain this one: wait until
//                          the file FAKE_FFMPEG_GATE exists (at most 2
//                          minutes), then exit. Overrides the modes.
//   FAKE_FFMPEG_CONNECT    "<port>:<bytes>": connect to 127.0.0.1:<port> and
//                          send that many bytes, after the texts above; the
//                          connection stays open while the fake runs (POSIX).
//   FAKE_FFMPEG_STDIN      "<bytes>:<file>": read that many bytes of standard
//                          input (fewer if it ends first) into the file, after
//                          the texts above; then the mode decides as usual.
//   FAKE_FFMPEG_CONSOLE    file to which each launch appends "<pid> <console>"
//                          with console "window", "hidden" or "none" (see
//                          fakeos::console).
// A launch with `-sources` is a listing: it is recorded and prints the texts
// above, then exits; the pid files, the helper and the modes are for streams.
// On Windows the arguments are those the C runtime parsed from the command
// line; if CommandLineToArgvW parses it differently, the recorded line is a
// JSON object {"mismatch": ...} instead, so quoting faults show in the record.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "fake_ffmpeg/fake_ffmpeg_os.h"

namespace {

std::string env(const char* name) { return fakeos::getEnv(name); }

int exitNow();
void progressLine(int i);

// `what` is "<bytes>:<file>".
void copyStdin(const std::string& what) {
  auto colon = what.find(':');
  if (colon == std::string::npos) return;
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  long long left = std::atoll(what.c_str());
  std::ofstream out(what.substr(colon + 1), std::ios::binary | std::ios::trunc);
  std::vector<char> buf(64 * 1024);
  while (left > 0) {
    const std::size_t n = std::fread(buf.data(), 1, std::min<std::size_t>(buf.size(), left), stdin);
    if (n == 0) break;
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= static_cast<long long>(n);
  }
}

// Runs until killed, or until FAKE_FFMPEG_EXIT_AFTER has passed; prints
// progress meanwhile when FAKE_FFMPEG_LIVE asks for it.
int runForever() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::optional<clock::time_point> exitAt;
  if (std::string after = env("FAKE_FFMPEG_EXIT_AFTER"); !after.empty())
    exitAt = start + std::chrono::milliseconds(std::atoll(after.c_str()));
  std::optional<std::chrono::milliseconds> every;
  if (std::string live = env("FAKE_FFMPEG_LIVE"); !live.empty())
    every = std::chrono::milliseconds(std::max(1LL, std::atoll(live.c_str())));
  for (int i = 1;; ++i) {
    if (exitAt && clock::now() >= *exitAt) return exitNow();
    if (every) progressLine(i);
    clock::duration pause = every ? clock::duration(*every) : clock::duration(std::chrono::hours(1));
    if (exitAt) pause = std::min(pause, std::max(clock::duration::zero(), *exitAt - clock::now()));
    std::this_thread::sleep_for(pause);
  }
}

void writeErr(const std::string& t) {
  if (t.empty()) return;
  std::fwrite(t.data(), 1, t.size(), stderr);
  std::fflush(stderr);
}

int exitNow() {
  writeErr(env("FAKE_FFMPEG_EXIT_OUTPUT"));
  return 0;
}

bool hasArg(const std::vector<std::string>& args, const std::string& arg) {
  for (const auto& a : args)
    if (a == arg) return true;
  return false;
}

// Lines of the kind FFmpeg repeats when an output keeps failing: exactly
// `bytes` bytes of whole lines (the last one padded to fit).
void spam(long long bytes) {
  std::string block;
  for (int i = 0; block.size() < 64 * 1024; ++i)
    block += "[flv @ 0x5581a0c0] Failed to update header with correct duration " + std::to_string(i) + ".\n";
  block.resize(block.rfind('\n') + 1);
  while (bytes > static_cast<long long>(block.size())) {
    std::fwrite(block.data(), 1, block.size(), stderr);
    bytes -= static_cast<long long>(block.size());
  }
  if (bytes > 0) {
    std::string last(static_cast<std::size_t>(bytes), '.');
    last.back() = '\n';
    std::fwrite(last.data(), 1, last.size(), stderr);
  }
  std::fflush(stderr);
}

// The i-th progress line: frame= and time= grow with i.
void progressLine(int i) {
  char line[200];
  int centis = i * 10;  // 0.1 s of stream per line
  std::snprintf(
      line, sizeof line,
      "frame=%5d fps= 10 q=23.0 size=%8dKiB time=%02d:%02d:%02d.%02d bitrate= 998.1kbits/s speed=1.00x    \r",
      i, i * 12, centis / 360000, centis / 6000 % 60, centis / 100 % 60, centis % 100);
  writeErr(line);
}

// `linesAndPause` is "<lines>[:<milliseconds between lines>]".
void progress(const std::string& linesAndPause) {
  auto colon = linesAndPause.find(':');
  int lines = std::atoi(linesAndPause.substr(0, colon).c_str());
  int ms = colon == std::string::npos ? 100 : std::atoi(linesAndPause.substr(colon + 1).c_str());
  for (int i = 1; i <= lines; ++i) {
    progressLine(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void waitForGate() {
  std::string gate = env("FAKE_FFMPEG_GATE");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::ifstream(gate).good()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void writePidFile(const std::string& path) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << fakeos::currentPid();
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int fakeMain(const std::vector<std::string>& args, const std::string& mismatch) {
  if (env("FAKE_FFMPEG_ROLE") == "grandchild") {
    writePidFile(env("FAKE_FFMPEG_PIDFILE"));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  if (std::string rec = env("FAKE_FFMPEG_RECORD"); !rec.empty()) {
    nlohmann::json line = nlohmann::json::array();
    for (const auto& a : args) line.push_back(a);
    if (!mismatch.empty()) line = nlohmann::json{{"mismatch", mismatch}, {"argv", line}};
    std::ofstream f(rec, std::ios::binary | std::ios::app);
    f << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }

  // A listing (`-sources`), as FFmpeg does, prints and exits: no stream, so
  // no pid file, no helper, and it does not run on whatever the mode.
  const bool listing = hasArg(args, "-sources");
  if (!listing) writePidFile(env("FAKE_FFMPEG_SELF_PIDFILE"));
  if (std::string f = env("FAKE_FFMPEG_CONSOLE"); !f.empty()) {
    std::ofstream(f, std::ios::app) << fakeos::currentPid() << ' ' << fakeos::console() << '\n';
  }

  if (std::string arg = env("FAKE_FFMPEG_BLOCK_IF_ARG"); !arg.empty() && hasArg(args, arg)) {
    waitForGate();
    return 0;
  }

  writeErr(env("FAKE_FFMPEG_OUTPUT"));
  if (std::string f = env("FAKE_FFMPEG_OUTPUT_FILE"); !f.empty()) {
    std::ifstream in(f, std::ios::binary);
    writeErr(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  if (std::string t = env("FAKE_FFMPEG_STDOUT"); !t.empty()) {
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
  }
  if (listing) return exitNow();

  if (env("FAKE_FFMPEG_GRANDCHILD") == "1") fakeos::startGrandchild();
  if (std::string c = env("FAKE_FFMPEG_CONNECT"); !c.empty()) {
    auto colon = c.find(':');
    if (colon == std::string::npos ||
        !fakeos::connectAndSend(static_cast<std::uint16_t>(std::atoi(c.c_str())),
                                static_cast<std::size_t>(std::atoll(c.c_str() + colon + 1))))
      writeErr("fake: could not connect\n");
  }

  if (std::string in = env("FAKE_FFMPEG_STDIN"); !in.empty()) copyStdin(in);
  if (std::string n = env("FAKE_FFMPEG_SPAM"); !n.empty()) {
    spam(std::atoll(n.c_str()));
    if (std::string done = env("FAKE_FFMPEG_SPAM_DONE"); !done.empty()) std::ofstream(done) << "done\n";
  }
  if (std::string p = env("FAKE_FFMPEG_PROGRESS"); !p.empty()) {
    if (std::string d = env("FAKE_FFMPEG_PROGRESS_DELAY"); !d.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(d.c_str())));
    progress(p);
  }

  if (std::string arg = env("FAKE_FFMPEG_EXIT_IF_ARG"); !arg.empty()) {
    if (hasArg(args, arg)) return exitNow();
    return runForever();
  }
  if (env("FAKE_FFMPEG_MODE") == "run") return runForever();
  return exitNow();
}
