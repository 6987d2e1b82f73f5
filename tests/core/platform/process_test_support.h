#pragma once
// Shared by the process tests: the fake FFmpeg beside the test program and a
// fixture that gives each test a temporary folder and a clean fake setup.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "fake_ffmpeg/fake_support.h"
#include "platform/process.h"

std::filesystem::path FakePath();
std::filesystem::path HostPath();

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest();
  ~ProcessTest() override;

  std::unique_ptr<platform::Process> startFake(
      std::vector<std::string> args, std::optional<std::filesystem::path> stderrFile = std::nullopt,
      platform::ProcessOptions::Output output = platform::ProcessOptions::Output::Discard);

  // The id of the program itself (on Linux pid() is its supervisor's).
  std::optional<std::int64_t> programPid() const {
    return fake::ReadPidFile(dir / "self.pid", std::chrono::seconds(20));
  }

  std::filesystem::path dir;
  std::filesystem::path record;
  fake::ScopedEnv recordEnv, modeEnv, exitIfEnv, outputEnv, stdoutEnv, grandchildEnv, pidfileEnv, selfPidEnv;
};
