// Raw sound for FFmpeg on a virtual clock: device formats turned into 48 kHz
// stereo, silence while a source has nothing, two sources summed, a source
// that fails, a reader that stalls or goes away.
#include "sound/pcm_feed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <numbers>
#include <optional>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sound::DeviceFormat;
using Sample = DeviceFormat::Sample;

std::vector<float> Convert(DeviceFormat f, const std::vector<unsigned char>& bytes) {
  sound::Converter c(f);
  std::vector<float> out;
  c.Push(bytes.data(), bytes.size() / f.FrameBytes(), out);
  return out;
}

template <class T>
std::vector<unsigned char> Bytes(std::initializer_list<T> values) {
  std::vector<unsigned char> b(values.size() * sizeof(T));
  std::memcpy(b.data(), std::data(values), b.size());
  return b;
}

// The magnitude of `hz` in a stereo signal's left channel (Goertzel).
double Strength(const std::vector<float>& stereo, double hz) {
  const double w = 2 * std::numbers::pi * hz / sound::FeedRate;
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < stereo.size(); i += 2) {
    const double s = stereo[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / static_cast<double>(stereo.size() / 2);
}

TEST(Converter, DeviceSamplesBecomeStereoFloats) {
  struct Case {
    const char* name;
    DeviceFormat format;
    std::vector<unsigned char> bytes;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"float stereo",
       {Sample::Float32, 2, 48000},
       Bytes<float>({0.5f, -0.25f, 1.0f, 0.0f}),
       {0.5f, -0.25f, 1.0f, 0.0f}},
      {"16-bit mono on both sides",
       {Sample::Int16, 1, 48000},
       Bytes<std::int16_t>({16384, -32768}),
       {0.5f, 0.5f, -1.0f, -1.0f}},
      {"24-bit, sign from the top byte",
       {Sample::Int24, 2, 48000},
       {0x00, 0x00, 0x40, 0x00, 0x00, 0xc0},
       {0.5f, -0.5f}},
      {"32-bit, first two of four channels",
       {Sample::Int32, 4, 48000},
       Bytes<std::int32_t>({1 << 30, -(1 << 30), 0x7fffffff, 0x7fffffff}),
       {0.5f, -0.5f}},
      {"5.1: the centre on both sides at -3 dB, the rest left out",
       {Sample::Float32, 6, 48000, 2},
       Bytes<float>({0.25f, -0.25f, 0.5f, 0.9f, 0.9f, 0.9f}),
       {0.25f + 0.5f * 0.70710678f, -0.25f + 0.5f * 0.70710678f}},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.format, c.bytes), c.want) << c.name;
}

// 44.1 kHz in: 48,000 frames a second out, the tone kept, and the same
// result whether it comes in one piece or in a device's 10 ms packets.
TEST(Converter, ResamplesWithoutSeamsAtPacketBorders) {
  const DeviceFormat f{Sample::Float32, 2, 44100};
  std::vector<float> in;
  for (int i = 0; i < 44100; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 44100.0));
    in.push_back(v);
    in.push_back(v);
  }
  sound::Converter whole(f), packets(f);
  std::vector<float> a, b;
  whole.Push(in.data(), 44100, a);
  for (int i = 0; i < 44100; i += 441) packets.Push(in.data() + i * 2, 441, b);
  EXPECT_EQ(a, b);
  EXPECT_NEAR(static_cast<double>(a.size() / 2), 48000, 1);
  EXPECT_GT(Strength(a, 1000), 0.2);
  EXPECT_LT(Strength(a, 700), 0.01);
  // The silence a device flags counts as frames all the same.
  std::vector<float> silent;
  sound::Converter(f).PushSilence(441, silent);
  EXPECT_NEAR(static_cast<double>(silent.size() / 2), 480, 1);
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float s) { return s == 0; }));
}

std::vector<float> Frames(std::size_t n, float value) { return std::vector<float>(n * 2, value); }

TEST(JitterQueue, WaitsForItsPrimeAfterEachUnderrunAndDropsWhatExceedsItsLimit) {
  sound::JitterQueue q(4, 10);
  std::vector<float> mix(6 * 2, 0);
  q.Append(Frames(3, 1).data(), 3);
  q.MixInto(mix.data(), 6);
  EXPECT_EQ(mix, Frames(6, 0)) << "below its prime a source is silent";
  q.Append(Frames(2, 1).data(), 2);
  q.MixInto(mix.data(), 6);
  EXPECT_EQ(mix, std::vector<float>({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}))
      << "primed: all it has, then silence";
  q.Append(Frames(3, 2).data(), 3);
  std::fill(mix.begin(), mix.end(), 0.0f);
  q.MixInto(mix.data(), 2);
  EXPECT_EQ(mix, Frames(6, 0)) << "after an underrun it waits for its prime again";
  q.Append(Frames(12, 3).data(), 12);
  EXPECT_EQ(q.Queued(), 4u) << "past its limit only the newest prime's worth is kept";
  q.MixInto(mix.data(), 4);
  EXPECT_EQ(mix, std::vector<float>({3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0}));
}

// A source scripted on the virtual clock: what it delivers at which time,
// and whether it fails then.
struct Scripted : sound::CaptureSource {
  const Clock::time_point* now = nullptr;
  Clock::time_point t0;
  std::multimap<std::chrono::milliseconds, std::vector<float>> deliveries;
  std::optional<std::chrono::milliseconds> failAt;
  int polls = 0;

  bool Poll(std::vector<float>& out, sound::SourceError& error) override {
    ++polls;
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(*now - t0);
    for (auto it = deliveries.begin(); it != deliveries.end() && it->first <= at; it = deliveries.erase(it))
      out.insert(out.end(), it->second.begin(), it->second.end());
    if (failAt && at >= *failAt) {
      error = {true, "gone"};
      return false;
    }
    return true;
  }
};

class Feed : public ::testing::Test {
 protected:
  Clock::time_point t0 = Clock::time_point() + 1h;
  Clock::time_point now = t0;
  std::chrono::milliseconds end = 1000ms;
  std::chrono::milliseconds writeTakes = 0ms;
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> stall;  // at, for
  std::optional<std::chrono::milliseconds> readerGoneAt;
  std::atomic<bool> stop{false};
  std::vector<float> out;  // every sample written
  std::vector<std::pair<std::size_t, std::string>> failures;

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - t0);
  }
  void advanceTo(Clock::time_point t) {
    if (t > now) now = t;
    if (elapsed() >= end) stop = true;
  }

  Scripted* Source(std::vector<std::unique_ptr<sound::CaptureSource>>& list) {
    auto s = std::make_unique<Scripted>();
    s->now = &now;
    s->t0 = t0;
    auto* raw = s.get();
    list.push_back(std::move(s));
    return raw;
  }

  sound::FeedStats Run(std::vector<std::unique_ptr<sound::CaptureSource>> sources) {
    sound::PcmFeed feed(std::move(sources), sound::FeedClock{[this] { return now; },
                                                             [this](Clock::time_point t) { advanceTo(t); }});
    return feed.Run(
        [this](const void* p, std::size_t n) {
          if (readerGoneAt && elapsed() >= *readerGoneAt) return false;
          EXPECT_EQ(n % sound::FeedFrameBytes, 0u);
          const auto* f = static_cast<const float*>(p);
          out.insert(out.end(), f, f + n / sizeof(float));
          advanceTo(now + writeTakes);
          if (stall && elapsed() >= stall->first && elapsed() < stall->first + stall->second)
            advanceTo(now + stall->second);
          return true;
        },
        stop, [this](std::size_t i, const sound::SourceError& e) { failures.emplace_back(i, e.text); });
  }

  std::size_t outFrames() const { return out.size() / 2; }
  // The samples written for virtual time [from, to), at 48 frames a ms.
  std::vector<float> Span(int fromMs, int toMs) const {
    return std::vector<float>(out.begin() + fromMs * 96,
                              out.begin() + std::min<std::size_t>(toMs * 96, out.size()));
  }
};

bool AllEqual(const std::vector<float>& v, float x) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [x](float s) { return s == x; });
}

// Without sources, or with one that never delivers (loopback while nothing
// plays), FFmpeg still gets one second of silence per second.
TEST_F(Feed, SilenceOnTheClockWhileNothingIsDelivered) {
  for (int sources : {0, 1}) {
    out.clear();
    now = t0;
    stop = false;
    std::vector<std::unique_ptr<sound::CaptureSource>> list;
    if (sources) Source(list);
    const auto stats = Run(std::move(list));
    EXPECT_EQ(stats.frames, outFrames());
    EXPECT_NEAR(static_cast<double>(outFrames()), 48000, 480) << sources;
    EXPECT_TRUE(AllEqual(out, 0)) << sources;
  }
}

// A device's packets every 10 ms come out in order after the prime, and a
// second source is summed in; sums beyond full scale are clipped.
TEST_F(Feed, SourcesArePlayedAfterTheirPrimeAndSummed) {
  std::vector<std::unique_ptr<sound::CaptureSource>> list;
  auto* a = Source(list);
  auto* b = Source(list);
  for (int ms = 0; ms < 1000; ms += 10) {
    a->deliveries.emplace(std::chrono::milliseconds(ms), Frames(480, 0.25f));
    if (ms >= 500) b->deliveries.emplace(std::chrono::milliseconds(ms), Frames(480, ms < 700 ? 0.5f : 0.9f));
  }
  Run(std::move(list));
  EXPECT_TRUE(AllEqual(Span(0, 10), 0)) << "silent until its prime has gathered";
  EXPECT_TRUE(AllEqual(Span(60, 500), 0.25f));
  EXPECT_TRUE(AllEqual(Span(560, 690), 0.75f));
  EXPECT_TRUE(AllEqual(Span(760, 990), 1.0f)) << "0.25 + 0.9 is clipped";
}

// A source that fails is said once and is silence from then on; the other
// plays on, and so does the clock.
TEST_F(Feed, AFailingSourceIsToldOnceAndTheFeedGoesOn) {
  std::vector<std::unique_ptr<sound::CaptureSource>> list;
  auto* a = Source(list);
  auto* b = Source(list);
  for (int ms = 0; ms < 1000; ms += 10) {
    a->deliveries.emplace(std::chrono::milliseconds(ms), Frames(480, 0.25f));
    b->deliveries.emplace(std::chrono::milliseconds(ms), Frames(480, 0.5f));
  }
  a->failAt = 400ms;
  Run(std::move(list));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::make_pair(std::size_t{0}, std::string("gone")));
  EXPECT_TRUE(AllEqual(Span(100, 390), 0.75f));
  EXPECT_TRUE(AllEqual(Span(500, 990), 0.5f));
  EXPECT_NEAR(static_cast<double>(outFrames()), 48000, 480);
}

// A slow reader is made up to the clock; a stall longer than a second is
// not made up in a burst, and a reader that is gone ends the feed.
TEST_F(Feed, StallsAreMadeUpOnlyUpToASecondAndAGoneReaderEndsTheFeed) {
  stall = {{200ms, 500ms}};
  end = 2000ms;
  Run({});
  EXPECT_NEAR(static_cast<double>(outFrames()), 96000, 480) << "half a second's stall is made up";

  out.clear();
  now = t0;
  stop = false;
  stall = {{200ms, 3000ms}};
  end = 4000ms;
  Run({});
  EXPECT_NEAR(static_cast<double>(outFrames()), 48000 * 1, 960) << "a three-second stall is not";

  out.clear();
  now = t0;
  stop = false;
  stall.reset();
  end = 10000ms;
  readerGoneAt = 300ms;
  Run({});
  EXPECT_LT(elapsed(), 400ms);
}

// A source that cannot be opened is told with its index and why, and the
// others are fed; it ends when told to.
TEST(OpenAndFeed, ASourceThatCannotBeOpenedIsToldAndTheRestIsFed) {
  std::atomic<bool> stop{false};
  std::vector<std::pair<std::size_t, sound::SourceError>> problems;
  static const Clock::time_point frozen{};
  const std::vector<sound::CaptureOpener> openers = {[] {
                                                       sound::OpenedCapture r;
                                                       r.error = {true, "WASAPI 0x80070490 E_NOTFOUND"};
                                                       return r;
                                                     },
                                                     [] {
                                                       auto s = std::make_unique<Scripted>();
                                                       s->now = &frozen;
                                                       s->deliveries.emplace(0ms, Frames(4800, 0.5f));
                                                       sound::OpenedCapture r;
                                                       r.source = std::move(s);
                                                       return r;
                                                     }};
  Clock::time_point now{};
  std::vector<float> out;
  sound::OpenAndFeed(
      openers,
      [&](const void* p, std::size_t n) {
        const auto* f = static_cast<const float*>(p);
        out.insert(out.end(), f, f + n / sizeof(float));
        if (out.size() >= 2 * 4800) stop = true;
        return true;
      },
      stop, [&](std::size_t i, const sound::SourceError& e) { problems.emplace_back(i, e); },
      sound::FeedClock{[&] { return now; }, [&](Clock::time_point t) { now = t; }});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].first, 0u);
  EXPECT_TRUE(problems[0].second.missing);
  EXPECT_EQ(problems[0].second.text, "WASAPI 0x80070490 E_NOTFOUND");
  EXPECT_GE(out.size(), 2u * 4800);
  EXPECT_TRUE(AllEqual(std::vector<float>(out.begin() + 2 * 480, out.end()), 0.5f))
      << "the other source plays";
}

}  // namespace
