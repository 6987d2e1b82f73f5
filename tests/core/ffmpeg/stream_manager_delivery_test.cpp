#include <gtest/gtest.h>

#include "core/ffmpeg/stream_manager_fixture.h"

TEST(IngestPort, TheAddressesPortElseTheSchemesDefault) {
  const struct {
    const char* url;
    std::uint16_t port;
  } cases[] = {
      {"rtmp://live.example.net/live/key", 1935},
      {"rtmp://127.0.0.1:19350/live/key", 19350},
      {"rtmp://127.0.0.1:19350", 19350},
      {"rtmp://[::1]:2000/live/key", 2000},
      {"rtmp://[::1]/live/key", 1935},
      {"rtmp://user:pass@host/live/key", 1935},
      {"rtmp://user:pass@host:1234/live/key", 1234},
      {"rtmps://host/live/key", 443},
      {"rtmps://host:8443/live/key", 8443},
      {"rtmp://host:/live/key", 1935},
      {"rtmp://host:0/live/key", 1935},
      {"rtmp://host:65536/live/key", 1935},
      {"rtmp://host:12ab/live/key", 1935},
      {"rtmp://[::1/live/key", 1935},
      {"", 1935},
      {"host:1234", 1935},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg::IngestPort(c.url), c.port) << c.url;
}

TEST_F(StreamManagerTest, NoDeliveryWithoutAStream) {
  EXPECT_FALSE(manager.Delivery());
  fake::ScopedEnv mode("FAKE_FFMPEG_MODE", "exit");
  manager.Start(Config(capture::TargetMonitor, false), kURL);
  EXPECT_FALSE(manager.Delivery());
}
