#pragma once
// Shared by the single-instance tests: a private rendezvous folder and a
// fresh application id per test, and copies of the program's start-up
// (instance_host) run as separate processes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fake_ffmpeg/fake_support.h"
#include "platform/process.h"

// True once the process with this id holds nothing any more: gone, or only
// its zombie left with every thread ended (a killed process's descriptors,
// and so its lock and socket, live until its last thread has ended), waiting
// at most `timeout`. instance_posix_test.cpp / instance_win32_test.cpp.
bool HostGone(std::int64_t pid, std::chrono::milliseconds timeout);

class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest();
  ~InstanceTest() override;

  // Starts instance_host for our id; its files are named after `tag`.
  std::unique_ptr<platform::Process> startHost(const std::string& tag);
  // Kills a host outright (nothing of it runs its clean-up) and returns once
  // the host itself, not only the process we started, is gone.
  void killHost(platform::Process& host, const std::string& tag);
  // The file's text once it exists, waiting up to `timeout`; nullopt after.
  std::optional<std::string> waitForFile(const std::filesystem::path& file,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

  std::filesystem::path dir;      // the hosts' files
  std::filesystem::path runtime;  // $XDG_RUNTIME_DIR for us and the hosts (0700)
  std::string appId;
  fake::ScopedEnv runtimeEnv;
};
