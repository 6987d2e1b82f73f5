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
//   FAKE_FFMPEG_STDOUT     text written to standard output.
//   FAKE_FFMPEG_SELF_PIDFILE  file to which it writes its own process id
//                          (decimal) right after recording.
//   FAKE_FFMPEG_GRANDCHILD=1  start a copy of this program that runs until
//                          killed and writes its process id (decimal) to
//                          FAKE_FFMPEG_PIDFILE once it runs. The copy shares
//                          our process group / job, like a real helper would.
// On Windows the arguments are those the C runtime parsed from the command
// line; if CommandLineToArgvW parses it differently, the recorded line is a
// JSON object {"mismatch": ...} instead, so quoting faults show in the record.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_ffmpeg/fake_ffmpeg_os.h"

namespace {

std::string env(const char* name) { return fakeos::getEnv(name); }

[[noreturn]] void runForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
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
    runForever();
  }

  if (std::string rec = env("FAKE_FFMPEG_RECORD"); !rec.empty()) {
    nlohmann::json line = nlohmann::json::array();
    for (const auto& a : args) line.push_back(a);
    if (!mismatch.empty()) line = nlohmann::json{{"mismatch", mismatch}, {"argv", line}};
    std::ofstream f(rec, std::ios::binary | std::ios::app);
    f << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }

  writePidFile(env("FAKE_FFMPEG_SELF_PIDFILE"));

  if (std::string t = env("FAKE_FFMPEG_OUTPUT"); !t.empty()) {
    std::fwrite(t.data(), 1, t.size(), stderr);
    std::fflush(stderr);
  }
  if (std::string t = env("FAKE_FFMPEG_STDOUT"); !t.empty()) {
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
  }

  if (env("FAKE_FFMPEG_GRANDCHILD") == "1") fakeos::startGrandchild();

  if (std::string arg = env("FAKE_FFMPEG_EXIT_IF_ARG"); !arg.empty()) {
    for (const auto& a : args)
      if (a == arg) return 0;
    runForever();
  }
  if (env("FAKE_FFMPEG_MODE") == "run") runForever();
  return 0;
}
