#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_ffmpeg/fake_ffmpeg_os.h"

namespace {

std::string toUtf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

namespace fakeos {

std::int64_t currentPid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::string getEnv(const char* name) {
  std::wstring n(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(n.c_str());
  return v ? toUtf8(v) : "";
}

void startGrandchild() {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) return;
  SetEnvironmentVariableW(L"FAKE_FFMPEG_ROLE", L"grandchild");
  std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Inherits our job, as any child of a real FFmpeg would.
  if (CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  SetEnvironmentVariableW(L"FAKE_FFMPEG_ROLE", nullptr);
}

std::string console() {
  DWORD ids[4];
  if (GetConsoleWindow() != nullptr) return "window";
  // CREATE_NO_WINDOW gives a console application a console without a window.
  return GetConsoleProcessList(ids, 4) > 0 ? "hidden" : "none";
}

bool connectAndSend(std::uint16_t, std::size_t) { return false; }

}  // namespace fakeos

int wmain(int argc, wchar_t** argv) {
  // Texts go out byte for byte, as FFmpeg's own do.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(toUtf8(argv[i]));

  // The C runtime and CommandLineToArgvW must agree on our quoting.
  std::string mismatch;
  int n = 0;
  if (LPWSTR* shellArgv = CommandLineToArgvW(GetCommandLineW(), &n)) {
    if (n != argc) {
      mismatch = "count " + std::to_string(n) + " vs " + std::to_string(argc);
    } else {
      for (int i = 1; i < n; ++i)
        if (std::wstring(shellArgv[i]) != argv[i]) mismatch = "argument " + std::to_string(i);
    }
    LocalFree(shellArgv);
  }
  return fakeMain(args, mismatch);
}
