#pragma once
// A manager in a temporary working folder, the fake FFmpeg's environment
// reset to "exit at once", and helpers to read reports and launches.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_ffmpeg/fake_support.h"
#include "ffmpeg/stream_manager.h"

using namespace std::chrono_literals;

inline const std::string kURL = "rtmp://127.0.0.1/live/key-123";

ffmpeg::StreamConfig Config(capture::TargetMode mode, bool nvenc);

// Every report now queued, in order.
std::vector<ffmpeg::StateChange> Drain(ffmpeg::StreamManager& m);

// "State" or "State:error text" per report, for readable comparisons.
std::vector<std::string> Describe(const std::vector<ffmpeg::StateChange>& reports);

class StreamManagerTest : public ::testing::Test {
 protected:
  StreamManagerTest();
  ~StreamManagerTest() override;

  std::vector<std::vector<std::string>> launches() const { return fake::ReadRecord(record); }
  std::optional<std::int64_t> childPid() const { return fake::ReadPidFile(dir / "self.pid", std::chrono::seconds(20)); }

  std::filesystem::path oldCwd;
  std::filesystem::path dir;
  std::filesystem::path record;
  fake::ScopedEnv recordEnv, modeEnv, exitIfEnv, outputEnv, grandchildEnv, pidfileEnv, selfPidEnv;
  // The Windows lines on every platform, so launches compare with the lines
  // written out in the tests; the platform's own step has tests of its own.
  // The real waits, but no watching on past the first look for a publish:
  // most fakes run without publishing.
  ffmpeg::StreamManager manager{ffmpeg::WindowsArgs, ffmpeg::StartTiming{1000ms, 1500ms, 500ms, 1000ms, 1000ms}};
};
