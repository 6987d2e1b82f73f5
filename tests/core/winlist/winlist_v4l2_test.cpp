// V4L2 camera discovery on Linux.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fake_ffmpeg/fake_support.h"
#include "winlist/internal.h"

namespace winlist {
namespace {

TEST(IsVideoCaptureDevice, Table) {
  struct Case {
    const char* what;
    std::uint32_t capabilities;
    std::uint32_t deviceCaps;
    bool want;
  };
  const std::uint32_t dc = V4L2_CAP_DEVICE_CAPS;
  const Case cases[] = {
      {"webcam capture node", dc | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING,
       V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, true},
      {"webcam metadata node", dc | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING,
       V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, false},
      {"multiplanar capture", dc | V4L2_CAP_VIDEO_CAPTURE_MPLANE, V4L2_CAP_VIDEO_CAPTURE_MPLANE, true},
      {"output only", dc | V4L2_CAP_VIDEO_OUTPUT, V4L2_CAP_VIDEO_OUTPUT, false},
      {"memory-to-memory codec", dc | V4L2_CAP_VIDEO_M2M, V4L2_CAP_VIDEO_M2M, false},
      {"radio", dc | V4L2_CAP_RADIO | V4L2_CAP_TUNER, V4L2_CAP_RADIO | V4L2_CAP_TUNER, false},
      {"old driver without device caps", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, 0, true},
      {"old driver, no capture", V4L2_CAP_VBI_CAPTURE, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVideoCaptureDevice(c.capabilities, c.deviceCaps), c.want) << c.what;
}

TEST(ListV4l2Cameras, NodesThatAreNotCapturesAreSkipped) {
  const auto dir = fake::MakeTempDir("winlist-v4l2");
  std::ofstream(dir / "video0") << "not a device";
  std::filesystem::create_symlink("/dev/null", dir / "video1");
  std::filesystem::create_directory(dir / "video2");
  std::ofstream(dir / "videox") << "";
  EXPECT_TRUE(listV4l2Cameras(dir).empty());
  EXPECT_TRUE(listV4l2Cameras(dir / "missing").empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace winlist
