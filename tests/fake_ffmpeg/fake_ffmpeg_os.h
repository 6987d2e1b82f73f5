#pragma once
// The few operating-system calls of the fake FFmpeg.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int fakeMain(const std::vector<std::string>& args, const std::string& mismatch);

namespace fakeos {

std::int64_t currentPid();
// The variable's value in UTF-8; empty when unset.
std::string getEnv(const char* name);
// Starts this program again with FAKE_FFMPEG_ROLE=grandchild, in our own
// process group (POSIX) or job (Windows); does not wait for it.
void startGrandchild();
// Windows: "window" when this process has a console window, "hidden" when
// it has a console without one (started with CREATE_NO_WINDOW), "none"
// without a console. "none" elsewhere.
std::string console();
// POSIX: connects to 127.0.0.1:`port`, sends `bytes` bytes and keeps the
// connection open for the life of the process; false when it cannot.
// Windows: false (no test there needs it).
bool connectAndSend(std::uint16_t port, std::size_t bytes);

}  // namespace fakeos
