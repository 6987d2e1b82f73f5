/*
 * Reads back what the fake leaves on disk, and gives tests scratch directories and temporary
 * environment changes. ScopedEnv relies on the GetEnv and SetEnv that each platform defines. On a
 * missing file ReadRecord returns at once, while ReadPidFile retries until its timeout.
 */
#include "fake_ffmpeg/fake_support.h"

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace fake {

std::vector<std::vector<std::string>> ReadRecord(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> launches;
  std::ifstream f(file, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    // With exceptions off, text that is not JSON gives a discarded value, which is no array and so
    // becomes a MISMATCH entry.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_array()) {
      launches.push_back(j.get<std::vector<std::string>>());
    } else {
      launches.push_back({"MISMATCH", line});
    }
  }
  return launches;
}

// name_ is declared before old_, so it is filled when GetEnv reads it; the old value must be saved
// before the body overwrites it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

std::optional<std::int64_t> ReadPidFile(const std::filesystem::path& file,
                                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::ifstream f(file);
    std::int64_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    std::ostringstream name;
    name << prefix << '-' << std::hex << rd() << rd();
    auto dir = base / name.str();
    // False means the name is already taken, so another is drawn.
    if (std::filesystem::create_directory(dir)) return dir;
  }
}

}  // namespace fake
