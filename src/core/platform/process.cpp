/*
 * Collects a child's output up to a deadline and a size cap, and runs a program to its end in one
 * call. runCapture waits before it reaps, as Process requires.
 */
#include "platform/process.h"

#include <algorithm>

namespace platform {

bool Process::readOutput(std::string& out, std::chrono::steady_clock::time_point deadline) {
  std::string chunk;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // readSome appends, so the previous piece must go first.
    chunk.clear();
    switch (readSome(chunk, 64 * 1024, std::max(left, std::chrono::milliseconds(0)))) {
      case Read::End: return true;
      case Read::Timeout: return false;
      case Read::Data: break;
    }
    // captured_ never passes the cap, so the subtraction cannot wrap. With 1,048,000 bytes kept
    // and 4,096 read, 576 are added; the count carries over to later calls.
    std::size_t keep = std::min(chunk.size(), MaxCapturedOutput - captured_);
    out.append(chunk, 0, keep);
    captured_ += keep;
  }
}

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
