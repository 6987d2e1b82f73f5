/*
 * Implements the environment and process helpers with Win32 calls, converting names and values
 * between UTF-8 and wide strings. ProcessGone waits on a process handle instead of polling, and a
 * process that cannot be opened counts as gone.
 */
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "fake_ffmpeg/fake_support.h"
#include "platform/wide_string.h"

namespace fake {

using platform::narrow;
using platform::wide;

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // Both the C runtime's copy (getenv) and the block children inherit.
  std::wstring n = wide(name);
  if (value) {
    std::wstring v = wide(*value);
    SetEnvironmentVariableW(n.c_str(), v.c_str());
    _wputenv_s(n.c_str(), v.empty() ? L"" : v.c_str());
  } else {
    SetEnvironmentVariableW(n.c_str(), nullptr);
    // An empty value is how _wputenv_s removes a variable.
    _wputenv_s(n.c_str(), L"");
  }
}

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring n = wide(name);
  DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) {
    // Only this error means unset; any other zero result reads as an empty value.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(size);
  // The first call counted the terminating null, this one does not: "abc" gives size 4, then got
  // 3.
  DWORD got = GetEnvironmentVariableW(n.c_str(), buf.data(), size);
  return narrow(std::wstring(buf.data(), got));
}

bool ProcessGone(std::int64_t pid, std::chrono::milliseconds timeout) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  CloseHandle(h);
  return rc == WAIT_OBJECT_0;
}

void KillOnly(std::int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;
  // Termination may still be under way when this returns; ProcessGone can wait for the end.
  TerminateProcess(h, 1);
  CloseHandle(h);
}

std::int64_t CurrentPid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace fake
