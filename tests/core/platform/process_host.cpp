// Test helper: process_host <program> <pidfile>. Starts <program> through the
// process layer, writes the child's id to <pidfile>, then waits to be killed.

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  platform::ProcessOptions options;
  options.program = argv[1];
  auto started = platform::Process::start(options);
  if (!started.process) return 1;
  {
    std::ofstream f(std::string(argv[2]) + ".tmp");
    f << started.process->pid();
  }
  std::filesystem::rename(std::string(argv[2]) + ".tmp", argv[2]);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
