#pragma once
// Shared by the single-instance tests: a private rendezvous folder and a
// fresh application id per test, and copies of the program's start-up
// (instance_host) run as separate processes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fake_ffmpeg/fake_support.h"
#include "platform/process.h"

class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest();
  ~InstanceTest() override;

  // Starts instance_host for our id; its files are named after `tag`.
  std::unique_ptr<platform::Process> startHost(const std::string& tag);
  // The file's text once it exists, waiting up to `timeout`; nullopt after.
  std::optional<std::string> waitForFile(const std::filesystem::path& file,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

  std::filesystem::path dir;      // the hosts' files
  std::filesystem::path runtime;  // $XDG_RUNTIME_DIR for us and the hosts (0700)
  std::string appId;
  fake::ScopedEnv runtimeEnv;
};
