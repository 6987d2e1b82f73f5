#pragma once
// Child processes started from an argument list, never through a shell.
// Standard input is empty unless asked for; only the three standard streams reach the child,
// no other descriptor or handle of ours. Children never outlive the program,
// nor does anything they start: on Linux each child leads a process group of
// its own under a small supervisor, forked from a launcher thread that lives
// as long as the program, which kills that group when the child ends, when
// asked, or when we die (it watches a pipe only we hold open); on Windows each
// child sits in its own job object with kill-on-close. Text is UTF-8 everywhere; the
// Windows side converts to UTF-16 and quotes each argument so the child's C
// runtime rebuilds exactly our list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/executable_path.h"

namespace platform {

struct ProcessOptions {
  // A path (absolute, or relative to the working directory when it contains a
  // separator), or a bare name looked up in the PATH entries only (never in
  // the working directory). On Windows a bare name without an extension is
  // tried with the PATHEXT extensions.
  std::filesystem::path program;
  // The arguments after the program name, passed through unchanged.
  std::vector<std::string> args;

  enum class Output {
    Discard,    // standard output to nothing; standard error per stderrFile
    Capture,    // standard output and standard error merged into one pipe,
                // read with Process::readOutput (stderrFile is ignored)
    ErrorPipe,  // standard output to nothing; standard error into a pipe,
                // read with Process::readSome (stderrFile is ignored)
  };
  Output output = Output::Discard;

  // Standard error goes to this file, opened as OwnerOnlyFile::open does
  // (never through a link, never a file of someone else, emptied). When it
  // cannot be opened, standard error goes to nothing and the start goes on.
  std::optional<std::filesystem::path> stderrFile;

  // Standard input from a pipe that writeInput feeds; without it standard
  // input stays empty and writeInput fails.
  bool inputPipe = false;

  // Windows: start without a console window (CREATE_NO_WINDOW). False keeps
  // the system's default window settings. Ignored elsewhere.
  bool hideWindow = true;

  // Windows: the program killTree() runs as "<taskkill> /F /T /PID <pid>".
  // Empty: taskkill.exe in the system folder. Tests put a fake here.
  // Ignored elsewhere.
  std::filesystem::path taskkill;
};

// What readOutput keeps of a child's output at most; the rest is read and
// dropped, so a chatty child neither blocks nor grows our memory.
inline constexpr std::size_t MaxCapturedOutput = std::size_t{1} << 20;

// One started child. Member functions may be called from any thread, with
// these limits: one thread at a time waits (wait/waitFor) and reads output;
// reap() only after a wait has reported the end. killTree() may race with
// both: it never signals a process id once reap() has run.
class Process {
 public:
  // Exactly one of the two is set.
  struct Started {
    std::unique_ptr<Process> process;
    MaybeError error;
  };

  // Starts the child. Fails (error set, nothing left running) when the
  // program cannot be found or executed, or a pipe cannot be made. Any thread;
  // the fork itself happens on the launcher thread.
  static Started start(const ProcessOptions& options);

  // Ends the tree unless reaped: killTree(), wait, reap. Blocks briefly; on
  // Windows also until a taskkill run killTree() started is over.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The id to stop and watch the child by. Linux: its supervisor, which ends
  // just after the child (with the child's exit status). Windows: the child.
  std::int64_t pid() const;

  // Blocks until the child has ended, without reaping it: its process id
  // stays reserved for us until reap().
  void wait();
  // As wait(), at most `timeout`; true when the child has ended.
  bool waitFor(std::chrono::milliseconds timeout);

  // Releases the ended child (POSIX: collects the zombie). Call only after a
  // wait reported the end. Idempotent; afterwards killTree() does nothing.
  void reap();

  // Ends the child and what it started, and returns at once: it does no
  // more than a few handle operations, so it may be called under a lock.
  // Linux: SIGTERM to the supervisor, which sends SIGKILL to the child's
  // process group at once and ends once the child is reaped. Windows:
  // TerminateProcess and the end of its job, then taskkill /F /T /PID <pid>
  // from the system folder, without a window, on a thread of this object
  // that the destructor joins (taskkill is given 10 s); the process handle
  // stays open until taskkill is done, so the id names no stranger.
  // Outcomes are ignored. Idempotent.
  void killTree();

  // Output::Capture only: appends what the child prints to `out` until the
  // output is closed (returns true) or `deadline` passes (returns false).
  // Of everything this process prints, only the first MaxCapturedOutput
  // bytes are kept; later output is read and dropped.
  bool readOutput(std::string& out, std::chrono::steady_clock::time_point deadline);

  // ProcessOptions::inputPipe: writes all of `data` to the child's standard
  // input, waiting while the pipe is full. False once the child no longer
  // reads (it ended; no SIGPIPE reaches the program) or without a pipe.
  // One writing thread at a time.
  bool writeInput(const void* data, std::size_t size);
  // Closes our end of that pipe: the child reads its end. By the writing
  // thread, or once it is done. Idempotent.
  void closeInput();

  enum class Read { Data, Timeout, End };
  // Output::Capture or ErrorPipe: waits at most `timeout` for output, then
  // appends what is there, at most `max` bytes, to `out` (Data). Timeout:
  // nothing came. End: the output is closed (every writer gone) and drained;
  // so it stays. One reading thread at a time.
  Read readSome(std::string& out, std::size_t max, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::size_t captured_ = 0;  // what readOutput has kept so far
};

// Runs `program` hidden with `args`, standard output and standard error
// merged, and returns everything it printed. After `timeout` the tree is
// killed and what was printed so far is returned. Empty when it cannot start.
// The exit status is ignored. Any thread; blocks for the run.
// At most MaxCapturedOutput bytes are returned; the child's further output is
// read and dropped while it runs to its end or the bound.
std::string runCapture(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout);

// Resolves a program as ProcessOptions::program describes; nullopt when no
// such executable is found. Any thread.
std::optional<std::filesystem::path> findProgram(const std::filesystem::path& program);

}  // namespace platform
