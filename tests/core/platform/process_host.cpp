// Test helper: process_host <program> <pidfile>. Starts <program> through the
// process layer, writes the child's id to <pidfile> and its own id to
// <pidfile>.host, then waits to be killed.

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_ffmpeg/fake_support.h"
#include "platform/process.h"

namespace {

void writeAtomically(const std::string& path, std::int64_t pid) {
  {
    std::ofstream f(path + ".tmp");
    f << pid;
  }
  std::filesystem::rename(path + ".tmp", path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  platform::ProcessOptions options;
  options.program = argv[1];
  auto started = platform::Process::start(options);
  if (!started.process) return 1;
  writeAtomically(std::string(argv[2]) + ".host", fake::CurrentPid());
  writeAtomically(argv[2], started.process->pid());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
