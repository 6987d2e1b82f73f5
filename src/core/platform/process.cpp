#include "platform/process.h"

namespace platform {

std::string runCapture(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  options.output = ProcessOptions::Output::Capture;
  auto started = Process::start(options);
  if (!started.process) return {};
  Process& child = *started.process;

  std::string out;
  if (!child.readOutput(out, std::chrono::steady_clock::now() + timeout)) {
    child.killTree();
    // Whatever is still buffered in the pipe was printed before the kill.
    child.readOutput(out, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  child.wait();
  child.reap();
  return out;
}

}  // namespace platform
