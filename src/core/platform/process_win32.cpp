#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/wide_string.h"

namespace platform {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring envVar(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring v(size, L'\0');
  DWORD got = GetEnvironmentVariableW(name, v.data(), size);
  v.resize(got < size ? got : 0);
  return v;
}

bool isFile(const std::filesystem::path& p) {
  DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::wstring::npos) break;
    start = pos + 1;
  }
  return parts;
}

bool hasSeparator(const std::filesystem::path& p) {
  return p.native().find_first_of(L"\\/:") != std::wstring::npos;
}

// A DACL that grants the current user alone full access.
std::wstring ownerOnlySddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle tokenHandle(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return {};
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return sddl;
}

// Created or truncated, writable by the current user only; nothing when it
// cannot be opened.
Handle openOwnerOnly(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring sddl = ownerOnlySddl();
  if (!sddl.empty() &&
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, share, &sa, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file && sd) {
    // An existing file keeps its old access list through CREATE_ALWAYS.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present) {
      SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr);
    }
  }
  if (!file) {
    file = Handle(CreateFileW(path.c_str(), GENERIC_WRITE, share, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  if (sd) LocalFree(sd);
  return file;
}

Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

struct Process::Impl {
  DWORD pid = 0;
  Handle process;
  Handle job;
  Handle output;  // read end of the capture pipe
  std::mutex mu;  // orders killTree against reap
  bool reaped = false;
};

std::optional<std::filesystem::path> findProgram(const std::filesystem::path& program) {
  if (program.empty()) return std::nullopt;
  if (hasSeparator(program)) {
    if (isFile(program)) return program;
    return std::nullopt;
  }
  // Only programs proper: a batch file would run through the command shell.
  std::vector<std::wstring> exts;
  if (program.has_extension()) {
    exts.push_back(L"");
  } else {
    std::wstring pathExt = envVar(L"PATHEXT");
    if (pathExt.empty()) pathExt = L".COM;.EXE";
    for (auto& e : split(pathExt, L';')) {
      if (_wcsicmp(e.c_str(), L".exe") == 0 || _wcsicmp(e.c_str(), L".com") == 0) exts.push_back(e);
    }
  }
  // The search path only: never the working directory.
  for (auto& dir : split(envVar(L"PATH"), L';')) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    std::filesystem::path d(dir);
    if (dir.empty() || !d.is_absolute()) continue;
    for (auto& e : exts) {
      std::filesystem::path candidate = d / (program.native() + e);
      if (isFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

Process::Started Process::start(const ProcessOptions& options) {
  Started result;
  std::filesystem::path path;
  if (hasSeparator(options.program)) {
    path = options.program;  // let CreateProcessW say precisely why it fails
  } else if (auto found = findProgram(options.program)) {
    path = *found;
  } else {
    result.error = Error("\"" + narrow(options.program.native()) + "\": executable file not found in the search path");
    return result;
  }

  Handle in = openNul(GENERIC_READ);
  Handle nulOut = openNul(GENERIC_WRITE);
  if (!in || !nulOut) {
    result.error = systemError(static_cast<int>(GetLastError()));
    return result;
  }
  Handle outRead, outWrite, errFile;
  if (options.output == ProcessOptions::Output::Capture) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) {
      result.error = systemError(static_cast<int>(GetLastError()));
      return result;
    }
    outRead = Handle(r);
    outWrite = Handle(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  } else if (options.stderrFile) {
    errFile = openOwnerOnly(*options.stderrFile);
  }
  HANDLE stdoutH = outWrite ? outWrite.get() : nulOut.get();
  HANDLE stderrH = outWrite ? outWrite.get() : errFile ? errFile.get() : nulOut.get();

  // Only these handles are inherited, whatever else of ours is inheritable.
  std::vector<HANDLE> inherit{in.get(), stdoutH};
  if (std::find(inherit.begin(), inherit.end(), stderrH) == inherit.end()) inherit.push_back(stderrH);
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    result.error = systemError(static_cast<int>(GetLastError()));
    return result;
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    result.error = systemError(static_cast<int>(GetLastError()));
    return result;
  }

  std::wstring cmd = L"\"" + path.native() + L"\"";
  for (const auto& a : options.args) {
    cmd += L' ';
    appendQuoted(cmd, wide(a));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = stdoutH;
  si.StartupInfo.hStdError = stderrH;
  si.lpAttributeList = attrs;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (options.hideWindow) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    result.error = Error("start \"" + narrow(path.native()) + "\": " +
                         systemError(static_cast<int>(GetLastError())).message());
    return result;
  }
  Handle thread(pi.hThread);
  Handle process(pi.hProcess);

  // Suspended until it is in the job, so nothing it starts escapes the job.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job.get(), process.get())) {
      job.reset();  // the child still runs; taskkill and the direct kill remain
    }
  }
  ResumeThread(thread.get());

  auto impl = std::make_unique<Impl>();
  impl->pid = pi.dwProcessId;
  impl->process = std::move(process);
  impl->job = std::move(job);
  impl->output = std::move(outRead);
  result.process.reset(new Process(std::move(impl)));
  return result;
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  killTree();
  wait();
  reap();
  // Closing the job ends whatever of the tree is left.
}

std::int64_t Process::pid() const { return impl_->pid; }

void Process::wait() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return;
  }
  WaitForSingleObject(impl_->process.get(), INFINITE);
}

bool Process::waitFor(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return true;
  }
  auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  return WaitForSingleObject(impl_->process.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void Process::reap() {
  std::lock_guard lock(impl_->mu);
  // The open handle is what keeps the process id from being reused; it is
  // kept until here for that reason.
  impl_->reaped = true;
  impl_->process.reset();
}

void Process::killTree() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return;
  ProcessOptions taskkill;
  taskkill.program = "taskkill";
  taskkill.args = {"/F", "/T", "/PID", std::to_string(impl_->pid)};
  taskkill.hideWindow = false;
  if (auto started = Process::start(taskkill); started.process) {
    started.process->wait();
    started.process->reap();
  }
  TerminateProcess(impl_->process.get(), 1);
  // What the child started, even where taskkill could not walk the tree.
  if (impl_->job) TerminateJobObject(impl_->job.get(), 1);
}

bool Process::readOutput(std::string& out, std::chrono::steady_clock::time_point deadline) {
  if (!impl_->output) return true;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(impl_->output.get(), nullptr, 0, nullptr, &avail, nullptr)) {
      impl_->output.reset();  // broken pipe: every writer is gone
      return true;
    }
    if (avail > 0) {
      DWORD got = 0;
      if (!ReadFile(impl_->output.get(), buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) {
        impl_->output.reset();
        return true;
      }
      out.append(buf, got);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace platform
