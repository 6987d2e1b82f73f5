#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/owner_only_file.h"
#include "platform/process.h"
#include "platform/unique_handle_win32.h"
#include "platform/wide_string.h"

namespace platform {
namespace {

using Handle = UniqueHandle;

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

// A handle the child may inherit, of a file we keep owning.
Handle inheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(copy);
}

Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::filesystem::path systemTaskkill() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(dir, n)) / L"taskkill.exe";
}

// A job that ends `process` (and what it starts) when the job's last handle
// closes, at the latest when we end; none when the system refuses one.
Handle killOnCloseJob(HANDLE process) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !AssignProcessToJobObject(job.get(), process)) {
    return Handle();
  }
  return job;
}

constexpr DWORD taskkillBound = 10000;  // ms

// taskkill /F /T /PID <pid>, without a window, given `taskkillBound` to
// finish. `process` is held until then, so the id it names stays ours.
void runTaskkill(std::filesystem::path program, DWORD pid, std::shared_ptr<Handle> process) {
  if (program.empty()) return;
  std::wstring cmd = L"\"" + program.native() + L"\" /F /T /PID " + std::to_wstring(pid);
  // Its standard streams go nowhere: with a console of its own but no
  // window, a taskkill left to talk to that console may never finish (so
  // under Wine), and none of our handles but NUL reach it.
  Handle nul = openNul(GENERIC_READ | GENERIC_WRITE);
  if (!nul) return;
  HANDLE inherit[] = {nul.get()};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return;
  const bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                sizeof inherit, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = nul.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const bool started =
      listed && CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                               nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  if (!started) return;
  // In a job of its own, so a taskkill that hangs never outlives the
  // program that started it.
  Handle job = killOnCloseJob(pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, taskkillBound) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  process.reset();
}

}  // namespace

struct Process::Impl {
  DWORD pid = 0;
  // Shared with a taskkill run, which may outlast reap().
  std::shared_ptr<Handle> process;
  Handle job;
  Handle output;  // read end of the capture or error pipe
  Handle input;   // write end of the input pipe
  std::filesystem::path taskkill;
  std::mutex mu;  // orders killTree against reap
  bool reaped = false;
  std::thread taskkillRun;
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
    result.error =
        Error("「" + narrow(options.program.native()) + "」が見つかりません");
    return result;
  }

  Handle in, inWrite;
  if (options.inputPipe) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE r = nullptr, w = nullptr;
    // Room for a quarter second of raw sound, so a short pause of the
    // child's reading does not hold up the writer at once.
    if (!CreatePipe(&r, &w, &sa, 1u << 16)) {
      result.error = systemError(static_cast<int>(GetLastError()));
      return result;
    }
    in = Handle(r);
    inWrite = Handle(w);
    SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
  } else {
    in = openNul(GENERIC_READ);
  }
  Handle nulOut = openNul(GENERIC_WRITE);
  if (!in || !nulOut) {
    result.error = systemError(static_cast<int>(GetLastError()));
    return result;
  }
  Handle outRead, outWrite, errFile;
  if (options.output != ProcessOptions::Output::Discard) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE r = nullptr, w = nullptr;
    // Room for bursts, so the child never waits on a reader that is busy.
    DWORD size = options.output == ProcessOptions::Output::ErrorPipe ? (1u << 20) : 0;
    if (!CreatePipe(&r, &w, &sa, size)) {
      result.error = systemError(static_cast<int>(GetLastError()));
      return result;
    }
    outRead = Handle(r);
    outWrite = Handle(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  } else if (options.stderrFile) {
    if (auto file = OwnerOnlyFile::open(*options.stderrFile))
      errFile = inheritableCopy(reinterpret_cast<HANDLE>(file->nativeHandle()));
  }
  HANDLE stdoutH = options.output == ProcessOptions::Output::Capture ? outWrite.get() : nulOut.get();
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
    result.error = Error("start \"" + narrow(path.native()) +
                         "\": " + systemError(static_cast<int>(GetLastError())).message());
    return result;
  }
  Handle thread(pi.hThread);
  Handle process(pi.hProcess);

  // Suspended until it is in the job, so nothing it starts escapes the job.
  // Without a job the child still runs; taskkill and the direct kill remain.
  Handle job = killOnCloseJob(process.get());
  ResumeThread(thread.get());

  auto impl = std::make_unique<Impl>();
  impl->pid = pi.dwProcessId;
  impl->process = std::make_shared<Handle>(std::move(process));
  impl->job = std::move(job);
  impl->output = std::move(outRead);
  impl->input = std::move(inWrite);
  impl->taskkill = options.taskkill.empty() ? systemTaskkill() : options.taskkill;
  result.process.reset(new Process(std::move(impl)));
  return result;
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  killTree();
  wait();
  reap();
  if (impl_->taskkillRun.joinable()) impl_->taskkillRun.join();
  // Closing the job ends whatever of the tree is left.
}

std::int64_t Process::pid() const { return impl_->pid; }

void Process::wait() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return;
  }
  WaitForSingleObject(impl_->process->get(), INFINITE);
}

bool Process::waitFor(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return true;
  }
  auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  return WaitForSingleObject(impl_->process->get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void Process::reap() {
  std::lock_guard lock(impl_->mu);
  // The open handle is what keeps the process id from being reused; it is
  // kept until here (and by a taskkill run still going) for that reason.
  impl_->reaped = true;
  impl_->process.reset();
}

void Process::killTree() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return;
  // The job ends the whole tree at once; taskkill is for what left the job.
  TerminateProcess(impl_->process->get(), 1);
  if (impl_->job) TerminateJobObject(impl_->job.get(), 1);
  if (!impl_->taskkillRun.joinable())
    impl_->taskkillRun = std::thread(runTaskkill, impl_->taskkill, impl_->pid, impl_->process);
}

bool Process::writeInput(const void* data, std::size_t size) {
  if (!impl_->input) return false;
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // A pipe whose reader is gone fails the write (ERROR_NO_DATA or
    // ERROR_BROKEN_PIPE) instead of waiting.
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(impl_->input.get(), p, want, &wrote, nullptr) || wrote == 0) return false;
    p += wrote;
    size -= wrote;
  }
  return true;
}

void Process::closeInput() { impl_->input.reset(); }

Process::Read Process::readSome(std::string& out, std::size_t max, std::chrono::milliseconds timeout) {
  if (!impl_->output) return Read::End;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(impl_->output.get(), nullptr, 0, nullptr, &avail, nullptr)) {
      impl_->output.reset();  // broken pipe: every writer is gone
      return Read::End;
    }
    if (avail > 0) {
      std::size_t had = out.size();
      DWORD want = static_cast<DWORD>(std::min<std::size_t>({avail, max, 1u << 30}));
      out.resize(had + want);
      DWORD got = 0;
      BOOL ok = ReadFile(impl_->output.get(), out.data() + had, want, &got, nullptr);
      out.resize(had + got);
      if (!ok) {
        impl_->output.reset();
        return Read::End;
      }
      if (got > 0) return Read::Data;
      continue;
    }
    // An anonymous pipe cannot be waited on; between bursts we look again
    // shortly, and read back to back while output keeps coming.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Read::Timeout;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
}

}  // namespace platform
