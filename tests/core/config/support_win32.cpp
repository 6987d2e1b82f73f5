#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/config/support.h"

namespace configtest {

namespace {

std::wstring wide(const char* s) { return std::filesystem::path(s).wstring(); }

}  // namespace

std::vector<const char*> ConfigVariables() { return {"AppData"}; }

OptPath GetEnv(const char* name) {
  const std::wstring n = wide(name);
  const DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD len = GetEnvironmentVariableW(n.c_str(), value.data(), size);
  value.resize(len);
  return std::filesystem::path(value);
}

void SetEnv(const char* name, const OptPath& value) {
  SetEnvironmentVariableW(wide(name).c_str(), value ? value->c_str() : nullptr);
}

void PointConfigAt(const std::filesystem::path& dir) { SetEnv("AppData", dir); }

std::filesystem::path SaverPath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return std::filesystem::path(buf).parent_path() / L"config_saver.exe";
}

struct Child::Impl {
  HANDLE process = nullptr;
};

Child::Child(const std::filesystem::path& exe, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  // Test arguments carry no quotes, so plain quoting is enough here.
  std::wstring cmd = L"\"" + exe.wstring() + L"\"";
  for (const auto& a : args) cmd += L" \"" + std::filesystem::path(a).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  auto start = [&] {
    return CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &si, &pi) != FALSE;
  };
  // Under Wine, starting the saver again right after the previous one was
  // killed failed once in a hundred-odd runs of the kill loop; what the loop
  // checks is the saved file, not process creation, so one more try is made,
  // and the first failure is still said.
  if (!start()) {
    const DWORD first = GetLastError();
    std::fprintf(stderr, "starting %s failed (error %lu); trying once more\n", exe.string().c_str(),
                 static_cast<unsigned long>(first));
    Sleep(200);
    if (!start()) {
      throw std::runtime_error("cannot start " + exe.string() + ": error " + std::to_string(first) + ", then " +
                               std::to_string(GetLastError()));
    }
  }
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
}

Child::~Child() { Kill(); }

void Child::Kill() {
  if (impl_->process == nullptr) return;
  TerminateProcess(impl_->process, 1);
  WaitForSingleObject(impl_->process, INFINITE);
  CloseHandle(impl_->process);
  impl_->process = nullptr;
}

}  // namespace configtest
