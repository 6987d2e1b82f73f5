#pragma once
// Platform pieces the settings tests need: environment variables, the test
// program's folder and a child process that can be killed abruptly.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace configtest {

using OptPath = std::optional<std::filesystem::path>;

// The variables configPath reads on this platform.
std::vector<const char*> ConfigVariables();
OptPath GetEnv(const char* name);
// Unsets the variable when value is empty (std::nullopt).
void SetEnv(const char* name, const OptPath& value);

// Sets the variables so that configPath() is dir/WrenfieldShare/config.json.
void PointConfigAt(const std::filesystem::path& dir);

// The helper program that saves in a loop, built beside the test program.
std::filesystem::path SaverPath();

// A running child process; Kill (or the destructor) ends it abruptly and
// waits until it is gone.
class Child {
 public:
  Child(const std::filesystem::path& exe, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void Kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The two keys the saver alternates between: long enough that a save takes
// a while, short enough that the file stays within Load's 64 KiB, with
// characters that need escaping.
inline std::string CrashKey(char fill) {
  return std::string(60000, fill) + "&<>\"\\\n\xE2\x80\xA8\xE3\x82\xAD\xE3\x83\xBC" + fill;
}

}  // namespace configtest
