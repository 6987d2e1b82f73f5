#pragma once
// Building a Windows command line from an argument list. Kept free of the
// Win32 API so the quoting can be tested and fuzzed on every platform.

#include <string>
#include <string_view>

namespace platform {

// Appends `arg` to `cmd` so that the child's C runtime (and
// CommandLineToArgvW) reads it back as exactly one argument equal to `arg`.
// The caller separates arguments with a blank. `arg` must hold no NUL: the
// command line ends at the first one. Pure; any thread; never fails (only
// std::bad_alloc from growing `cmd`).
void appendQuoted(std::wstring& cmd, std::wstring_view arg);

}  // namespace platform
