// FFmpeg's input at a steady rate, on a virtual clock: a still screen, a
// changing one, a slow reader, and a shared monitor whose size changes.
#include "screencast/frame_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int W = 8, H = 4;

std::vector<std::uint8_t> Picture(std::uint8_t shade, int w = W, int h = H) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, shade);
}

// Virtual time from 0; pictures the "capture" puts at given times (as it
// would, between the writer's ticks); the run stops at `end`.
class Harness {
 public:
  Clock::time_point t0 = Clock::time_point() + 1h;
  Clock::time_point now = t0;
  std::multimap<std::chrono::milliseconds, std::vector<std::uint8_t>> puts;  // at, picture (W x H)
  std::multimap<std::chrono::milliseconds, std::pair<int, int>> otherSize;   // at, size
  std::chrono::milliseconds end = 2000ms;
  std::chrono::milliseconds writeTakes = 0ms;
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> stall;  // at, for

  struct Written {
    std::chrono::milliseconds at;
    std::uint8_t shade;  // the first byte; every byte is the same in these pictures
    std::size_t bytes;
    bool uniform;
  };
  std::vector<Written> written;
  std::vector<std::pair<int, int>> resized;
  std::optional<std::chrono::milliseconds> pictureBound;  // set: told when no picture came in this time
  std::vector<std::chrono::milliseconds> noPictureAt, pictureAt;

  std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - t0); }

  void advanceTo(Clock::time_point t) {
    if (t <= now) return;
    now = t;
    deliver();
  }

  void deliver() {
    for (auto it = puts.begin(); it != puts.end() && it->first <= elapsed();) {
      source.Put(it->second.data(), W, H, W * 4);
      it = puts.erase(it);
    }
    for (auto it = otherSize.begin(); it != otherSize.end() && it->first <= elapsed();) {
      const auto p = Picture(0x77, it->second.first, it->second.second);
      source.Put(p.data(), it->second.first, it->second.second, it->second.first * 4);
      it = otherSize.erase(it);
    }
    if (elapsed() >= end) stop = true;
  }

  std::uint64_t run() {
    deliver();
    screencast::FramePacer pacer(
        W, H, 10,
        screencast::PacerClock{[this] { return now; }, [this](Clock::time_point t) { advanceTo(t); }});
    if (pictureBound) pacer.ExpectPictureWithin(*pictureBound, [this] { noPictureAt.push_back(elapsed()); });
    pacer.onPicture = [this] { pictureAt.push_back(elapsed()); };
    return pacer.Run(
        source,
        [this](const std::uint8_t* p, std::size_t n) {
          const bool uniform = std::all_of(p, p + n, [p](std::uint8_t b) { return b == p[0]; });
          written.push_back({elapsed(), p[0], n, uniform});
          advanceTo(now + writeTakes);
          if (stall && elapsed() >= stall->first && elapsed() < stall->first + stall->second) {
            advanceTo(now + stall->second);
          }
          return true;
        },
        stop, [this](int w, int h) { resized.emplace_back(w, h); });
  }

  screencast::LatestFrame source;
  std::atomic<bool> stop{false};
};

TEST(FramePacer, AStillScreenIsBlackUntilItsFirstFrameThenThatFrameAgain) {
  Harness h;
  h.puts.emplace(350ms, Picture(0x40));
  const auto n = h.run();
  ASSERT_EQ(n, h.written.size());
  // One frame every 100 ms from the start: 0, 100, ..., 1900.
  ASSERT_EQ(h.written.size(), 20u);
  for (std::size_t i = 0; i < h.written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.written[i].at, std::chrono::milliseconds(100 * i));
    EXPECT_EQ(h.written[i].bytes, static_cast<std::size_t>(W * H * 4));
    EXPECT_TRUE(h.written[i].uniform);
    EXPECT_EQ(h.written[i].shade, i < 4 ? 0 : 0x40) << "black before 350 ms, the one picture after";
  }
  EXPECT_TRUE(h.resized.empty());
}

TEST(FramePacer, AChangingScreenGivesTheNewestFrameAtEachTick) {
  Harness h;
  // A 60 fps source: picture k at 16 k ms, shade k.
  for (int k = 0; k * 16 < 2000; ++k) h.puts.emplace(std::chrono::milliseconds(16 * k), Picture(static_cast<std::uint8_t>(k)));
  h.run();
  ASSERT_EQ(h.written.size(), 20u);
  for (std::size_t i = 0; i < h.written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.written[i].at, std::chrono::milliseconds(100 * i));
    // The newest put at or before the tick.
    EXPECT_EQ(h.written[i].shade, static_cast<std::uint8_t>(100 * i / 16));
  }
}

TEST(FramePacer, ASlowReaderGetsTheMissedTicksMadeUpAndALongStallStartsAfresh) {
  Harness h;
  h.puts.emplace(0ms, Picture(0x10));
  h.writeTakes = 150ms;  // FFmpeg reads slower than 10 fps for a while...
  h.end = 1000ms;
  h.run();
  // ...yet the count keeps up with time: a frame per 100 ms elapsed, give
  // or take the one being written.
  EXPECT_GE(h.written.size(), 6u);
  EXPECT_LE(h.written.size(), 11u);
  for (const auto& w : h.written) EXPECT_EQ(w.shade, 0x10);

  Harness s;
  s.puts.emplace(0ms, Picture(0x20));
  s.stall = {{500ms, 3000ms}};  // one write blocks for three seconds
  s.end = 4500ms;
  s.run();
  // Before the stall: 0..500 (6); after it, from 3500 afresh: 3500..4400 (10),
  // not thirty frames of catching up.
  ASSERT_EQ(s.written.size(), 16u);
  EXPECT_EQ(s.written[6].at, 3500ms);
  EXPECT_EQ(s.written[7].at, 3600ms);
}

TEST(FramePacer, AFrameOfAnotherSizeIsNeverWrittenAndIsToldOnce) {
  Harness h;
  h.puts.emplace(0ms, Picture(0x30));
  h.otherSize.emplace(250ms, std::make_pair(16, 4));
  h.otherSize.emplace(450ms, std::make_pair(16, 4));
  h.otherSize.emplace(650ms, std::make_pair(8, 8));
  h.end = 1000ms;
  h.run();
  ASSERT_EQ(h.written.size(), 10u);
  for (const auto& w : h.written) {
    EXPECT_EQ(w.bytes, static_cast<std::size_t>(W * H * 4));
    EXPECT_EQ(w.shade, 0x30) << "the last picture of the stream's size stays";
  }
  EXPECT_EQ(h.resized, (std::vector<std::pair<int, int>>{{16, 4}, {8, 8}}));
}

// A stream that never gives a picture is told once, at the bound; black is
// written meanwhile and after. Any picture in time, even one of another
// size, is a picture; a still screen after it is not a fault.
TEST(FramePacer, NoPictureByTheBoundIsToldOnce) {
  struct Case {
    const char* why;
    std::optional<std::chrono::milliseconds> pictureAt, otherSizeAt;
    std::vector<std::chrono::milliseconds> told, pictured;
  };
  const std::vector<Case> cases{
      {"never", std::nullopt, std::nullopt, {500ms}, {}},
      {"in time, then still", 350ms, std::nullopt, {}, {400ms}},
      {"late", 800ms, std::nullopt, {500ms}, {800ms}},
      {"another size in time", std::nullopt, 200ms, {}, {200ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    h.pictureBound = 500ms;
    if (c.pictureAt) h.puts.emplace(*c.pictureAt, Picture(0x40));
    if (c.otherSizeAt) h.otherSize.emplace(*c.otherSizeAt, std::make_pair(16, 4));
    h.run();
    EXPECT_EQ(h.noPictureAt, c.told);
    EXPECT_EQ(h.pictureAt, c.pictured);
    EXPECT_EQ(h.written.size(), 20u) << "the writing goes on";
  }
}

TEST(FramePacer, StopsWhenTheReaderGoesAway) {
  screencast::LatestFrame source;
  std::atomic<bool> stop{false};
  auto now = Clock::time_point();
  screencast::FramePacer pacer(W, H, 10,
                               screencast::PacerClock{[&] { return now; }, [&](Clock::time_point t) { now = t; }});
  int calls = 0;
  EXPECT_EQ(pacer.Run(source, [&](const std::uint8_t*, std::size_t) { return ++calls < 3; }, stop), 2u);
  EXPECT_EQ(calls, 3);
}

TEST(LatestFrame, PacksRowsOfAWiderStride) {
  screencast::LatestFrame f;
  EXPECT_EQ(f.Get(), nullptr);
  // 2 x 2 pixels, rows 12 bytes apart (4 bytes of padding each).
  const std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE,
                                       9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE};
  f.Put(data.data(), 2, 2, 12);
  ASSERT_NE(f.Get(), nullptr);
  EXPECT_EQ(f.Get()->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // A short stride or no pixels is not a picture.
  f.Put(data.data(), 4, 2, 12);
  f.Put(data.data(), 0, 2, 12);
  f.Put(nullptr, 2, 2, 12);
  EXPECT_EQ(f.Get()->width, 2);
}

}  // namespace
