#pragma once
// Helpers for tests that drive the fake FFmpeg. Single test thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// The launches recorded in `file`, one argument list each, in order. A line
// the fake marked as a quoting mismatch comes back as {"MISMATCH", <line>}.
// Missing file: no launches.
std::vector<std::vector<std::string>> ReadRecord(const std::filesystem::path& file);

// Sets (or with nullopt removes) an environment variable for this process
// and the children it starts from now on.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// Sets a variable for the life of the object, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::optional<std::string> GetEnv(const std::string& name);

// Waits up to `timeout` for the file to hold a decimal process id.
std::optional<std::int64_t> ReadPidFile(const std::filesystem::path& file, std::chrono::milliseconds timeout);

// True once no live process has this id (a zombie counts as gone), waiting
// at most `timeout`.
bool ProcessGone(std::int64_t pid, std::chrono::milliseconds timeout);

// Kills that one process only (SIGKILL / TerminateProcess), nothing it
// started. Outcome ignored.
void KillOnly(std::int64_t pid);

// This process's id.
std::int64_t CurrentPid();

// A fresh empty directory under the system's temporary folder.
std::filesystem::path MakeTempDir(const std::string& prefix);

}  // namespace fake
