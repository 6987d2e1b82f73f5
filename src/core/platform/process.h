#pragma once
// Child processes started from an argument list, never through a shell.
// Standard input is empty; only the three standard streams reach the child,
// no other descriptor or handle of ours. Children never outlive the program:
// on Linux each leads its own process group and receives SIGKILL when we die
// (PR_SET_PDEATHSIG, armed from a launcher thread that lives as long as the
// program); on Windows each sits in its own job object with kill-on-close.
// Text is UTF-8 everywhere; the Windows side converts to UTF-16 and quotes
// each argument so the child's C runtime rebuilds exactly our list.

#include <chrono>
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
    Discard,  // standard output to nothing; standard error per stderrFile
    Capture,  // standard output and standard error merged into one pipe,
              // read with Process::readOutput (stderrFile is ignored)
  };
  Output output = Output::Discard;

  // Standard error goes to this file, created or truncated, owner-only (mode
  // 0600; on Windows an access list naming only the current user). When it
  // cannot be opened, standard error goes to nothing and the start goes on.
  std::optional<std::filesystem::path> stderrFile;

  // Windows: start without a console window (CREATE_NO_WINDOW). False keeps
  // the system's default window settings. Ignored elsewhere.
  bool hideWindow = true;
};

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

  // Ends the tree unless reaped: killTree(), wait, reap. Blocks briefly.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The child's process id.
  std::int64_t pid() const;

  // Blocks until the child has ended, without reaping it: its process id
  // stays reserved for us until reap().
  void wait();
  // As wait(), at most `timeout`; true when the child has ended.
  bool waitFor(std::chrono::milliseconds timeout);

  // Releases the ended child (POSIX: collects the zombie). Call only after a
  // wait reported the end. Idempotent; afterwards killTree() does nothing.
  void reap();

  // Ends the child and what it started. Linux: SIGKILL to its process group,
  // then to the child. Windows: "taskkill" "/F" "/T" "/PID" <pid> (found on
  // the search path, default window settings, waited for, outcome ignored),
  // then TerminateProcess and the end of its job. Outcomes are ignored.
  void killTree();

  // Output::Capture only: appends what the child prints to `out` until the
  // output is closed (returns true) or `deadline` passes (returns false).
  bool readOutput(std::string& out, std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `program` hidden with `args`, standard output and standard error
// merged, and returns everything it printed. After `timeout` the tree is
// killed and what was printed so far is returned. Empty when it cannot start.
// The exit status is ignored. Any thread; blocks for the run.
std::string runCapture(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout);

// Resolves a program as ProcessOptions::program describes; nullopt when no
// such executable is found. Any thread.
std::optional<std::filesystem::path> findProgram(const std::filesystem::path& program);

}  // namespace platform
