// Test helper: instance_host <appId> <folder> <tag>. Starts like the program
// does: takes the single-instance guard and writes what it became to
// <folder>/<tag>.role ("first", "unguarded", or "second" plus whether the
// first copy was reached), after its own process id to <folder>/<tag>.pid.
// A first copy counts the requests it receives in <folder>/<tag>.activations
// and waits to be killed; others end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "instance/instance.h"

std::int64_t ownPid();  // instance_host_posix.cpp / instance_host_win32.cpp

namespace {

void writeAtomically(const std::filesystem::path& file, const std::string& text) {
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path folder = argv[2];
  const std::string tag = argv[3];
  writeAtomically(folder / (tag + ".pid"), std::to_string(ownPid()));
  std::atomic<int> count{0};
  auto guard = instance::SingleInstance::Acquire(
      argv[1], [&] { writeAtomically(folder / (tag + ".activations"), std::to_string(++count)); });
  if (!guard->Guarded()) {
    writeAtomically(folder / (tag + ".role"), "unguarded");
  } else if (guard->IsFirst()) {
    writeAtomically(folder / (tag + ".role"), "first");
  } else {
    writeAtomically(folder / (tag + ".role"), guard->ActivateFirst() == instance::Handover::Shown
                                                  ? "second reached"
                                                  : "second unreached");
    return 0;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
