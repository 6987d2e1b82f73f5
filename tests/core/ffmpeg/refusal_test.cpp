#include "ffmpeg/refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lines as FFmpeg prints them against RTMP servers; refusals of the publish
// against everything else a failing FFmpeg says.
TEST(Refusal, TellsTheServerRefusingThePublishFromOtherFaults) {
  struct Case {
    std::string line;
    bool refusal;
    bool closed;
  };
  const std::vector<Case> cases{
      {"[rtmp @ 0x55d0] Server error: Already publishing", true, false},
      {"[rtmp @ 0x55d0] Server error: NetStream.Publish.BadName", true, false},
      {"[rtmp @ 0x55d0] netstream.publish.rejected", true, false},
      {"[rtmp @ 0x55d0] NetConnection.Connect.Rejected: unknown name", true, false},
      {"[rtmp @ 0x55d0] Access denied", true, false},
      {"[rtmp @ 0x55d0] 401 Unauthorized", true, false},
      {"[http @ 0x55d0] HTTP error 403 Forbidden", true, false},
      {"rtmp://host/live/k: Operation not permitted", false, false},
      {"[tcp @ 0x55d0] Connection to tcp://127.0.0.1:1935 failed: Connection refused", false, false},
      {"Cannot open display :9, error 1.", false, false},
      {"Unknown encoder 'h264_nvenc'", false, false},
      {"[rtmp @ 0x55d0] Connection reset by peer", false, true},
      {"av_interleaved_write_frame(): Broken pipe", false, true},
      {"rtmp://host/live/k: End of file", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ffmpeg::IsRefusalLine(c.line), c.refusal);
    EXPECT_EQ(ffmpeg::IsClosedByPeerLine(c.line), c.closed);
  }
}

// A connection the server closes before any progress is its refusal; once
// the stream went out, it is a drop like any other.
TEST(Refusal, AClosedConnectionIsARefusalOnlyBeforeProgress) {
  ffmpeg::RefusalWatch before;
  before.Add("Cannot open display :9, error 1.");
  EXPECT_FALSE(before.Refused());
  before.Add("[rtmp @ 0x55d0] Connection reset by peer");
  EXPECT_TRUE(before.Refused());

  ffmpeg::RefusalWatch after;
  after.Progressed();
  after.Add("av_interleaved_write_frame(): Broken pipe");
  EXPECT_FALSE(after.Refused());
  after.Add("[rtmp @ 0x55d0] Server error: Already publishing");
  EXPECT_TRUE(after.Refused());
}

}  // namespace
