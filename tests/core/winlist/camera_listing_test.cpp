// The DirectShow device listing run against the fake FFmpeg placed beside
// this test program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_ffmpeg/fake_support.h"
#include "platform/executable_path.h"
#include "winlist/internal.h"

namespace winlist {
namespace {

using namespace std::chrono_literals;

std::filesystem::path fakeFFmpeg() {
  const auto exe = platform::executablePath();
  EXPECT_TRUE(exe.has_value());
  return exe.value_or("").parent_path() / ("ffmpeg" + exe.value_or("").extension().string());
}

const char* const listing =
    "ffmpeg version 6.1 Copyright (c) 2000-2023 the FFmpeg developers\r\n"
    "[in#0 @ 000002a8b7f0c340] \"HD Webcam\" (video)\r\n"
    "[in#0 @ 000002a8b7f0c340]   Alternative name \"@device_pnp_\\\\?\\usb#vid_0c45&pid_6366\"\r\n"
    "[in#0 @ 000002a8b7f0c340] \"内蔵カメラ\" (video)\r\n"
    "[in#0 @ 000002a8b7f0c340] \"マイク (Realtek Audio)\" (audio)\r\n"
    "[in#0 @ 000002a8b7f0c340] \"HD Webcam\" (video)\r\n"
    "Error opening input file dummy.\r\n";

class CameraListing : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fake::MakeTempDir("winlist-cameras");
    record = dir / "record.jsonl";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::filesystem::path record;
};

TEST_F(CameraListing, ParsesWhatTheListingPrintsOnBothStreams) {
  fake::ScopedEnv rec("FAKE_FFMPEG_RECORD", record.string());
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "print");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", listing);
  fake::ScopedEnv out("FAKE_FFMPEG_STDOUT", "[in#0 @ 01] \"Stdout Cam\" (video)\n");

  const auto names = listDshowCameras(fakeFFmpeg(), 30s);
  // stderr is written first, then stdout; one pipe keeps that order.
  EXPECT_EQ(names, (std::vector<std::string>{"HD Webcam", "内蔵カメラ", "Stdout Cam"}));
  EXPECT_EQ(fake::ReadRecord(record),
            (std::vector<std::vector<std::string>>{{"-list_devices", "true", "-f", "dshow", "-i", "dummy"}}));
}

TEST_F(CameraListing, NothingPrintedNoCameras) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "exit");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", std::nullopt);
  fake::ScopedEnv out("FAKE_FFMPEG_STDOUT", std::nullopt);
  EXPECT_TRUE(listDshowCameras(fakeFFmpeg(), 30s).empty());
}

TEST_F(CameraListing, HungListingIsKilledAndWhatCameCounts) {
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "run");
  fake::ScopedEnv err("FAKE_FFMPEG_OUTPUT", listing);
  const auto begin = std::chrono::steady_clock::now();
  const auto names = listDshowCameras(fakeFFmpeg(), 1500ms);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(names, (std::vector<std::string>{"HD Webcam", "内蔵カメラ"}));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 60s);  // returned at all: the listing was ended
}

TEST_F(CameraListing, MissingProgramGivesEmptyListAtOnce) {
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(listDshowCameras(dir / "no-such-ffmpeg", 60s).empty());
  EXPECT_TRUE(listDshowCameras("wrenfield-no-such-program", 60s).empty());
  // Far below the bound: nothing was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

}  // namespace
}  // namespace winlist
