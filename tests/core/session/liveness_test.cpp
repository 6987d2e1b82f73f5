// The liveness judgement as tables of samples and times: what FFmpeg
// reported, what the connection's counters said, and the reading each
// sample must give.
#include "session/liveness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/session.h"

namespace {

using namespace std::chrono_literals;
using session::Liveness;
using session::Reading;

const Liveness::TimePoint t0{std::chrono::hours(1)};

// One look: at `at` seconds after t0, FFmpeg's latest report of `launch`
// (frame, time= in seconds, size= in KiB; frame -1 for none) and the
// connection's counters (acked -1 for none).
struct Look {
  double at;
  std::uint64_t launch;
  std::int64_t frame;
  double outSec;
  std::int64_t sizeKiB;
  std::int64_t acked;
  std::uint64_t unacked;
  std::uint64_t notSent;
  Reading want;
};

Liveness::TimePoint At(double s) {
  return t0 +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

std::optional<ffmpeg::Progress> Report(const Look& l) {
  if (l.frame < 0) return std::nullopt;
  ffmpeg::Progress p;
  p.Frame = l.frame;
  p.OutTimeMs = static_cast<std::int64_t>(l.outSec * 1000);
  p.SizeKiB = l.sizeKiB;
  return p;
}

std::optional<platform::TcpDelivery> Counters(const Look& l) {
  if (l.acked < 0) return std::nullopt;
  return platform::TcpDelivery{static_cast<std::uint64_t>(l.acked), l.unacked, l.notSent};
}

struct WatchCase {
  const char* name;
  double publishedAt;
  std::vector<Look> looks;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class Watch : public ::testing::TestWithParam<WatchCase> {};

// Each look gives its reading; a stall is told only after the stall time
// (10 s here) of nothing moving, counted from the publish at the earliest.
TEST_P(Watch, ReadsEachLook) {
  const WatchCase& c = GetParam();
  Liveness l(10s);
  l.Published(At(c.publishedAt));
  for (const Look& look : c.looks) {
    EXPECT_EQ(l.Sample(At(look.at), look.launch, Report(look), Counters(look)), look.want)
        << "at " << look.at << " s";
  }
}

constexpr auto L = Reading::Live;
constexpr auto S = Reading::Stalled;

const std::vector<WatchCase> kWatchCases = {
    WatchCase{"ProgressOnlyAdvancing",
              0,
              {{0, 1, 10, 1, 100, -1, 0, 0, L},
               {5, 1, 60, 6, 700, -1, 0, 0, L},
               {30, 1, 310, 31, 4000, -1, 0, 0, L}}},
    // The same figures over and over: FFmpeg is stuck in a write.
    WatchCase{"ProgressStops",
              0,
              {{0, 1, 10, 1, 100, -1, 0, 0, L},
               {2, 1, 30, 3, 300, -1, 0, 0, L},
               {12, 1, 30, 3, 300, -1, 0, 0, L},
               {12.5, 1, 30, 3, 300, -1, 0, 0, S}}},
    // No report at all after the publish is as quiet as a stuck one.
    WatchCase{
        "NoReport",
        0,
        {{0, 1, -1, 0, 0, -1, 0, 0, L}, {10, 1, -1, 0, 0, -1, 0, 0, L}, {11, 1, -1, 0, 0, -1, 0, 0, S}}},
    // The quiet time runs from the publish's first look.
    WatchCase{"QuietCountedFromThePublish",
              20,
              {{20, 1, 30, 3, 300, -1, 0, 0, L},
               {29, 1, 30, 3, 300, -1, 0, 0, L},
               {31, 1, 30, 3, 300, -1, 0, 0, S}}},
    // A dead network: FFmpeg goes on, the kernel takes its bytes, the
    // ingest acknowledges nothing more.
    WatchCase{"AcknowledgementsStop",
              0,
              {{0, 1, 10, 1, 100, 90000, 0, 0, L},
               {1, 1, 20, 2, 200, 200000, 0, 0, L},
               {6, 1, 70, 7, 700, 200000, 300000, 100000, L},
               {11, 1, 120, 12, 1200, 200000, 500000, 500000, L},
               {11.5, 1, 125, 12.5, 1250, 200000, 500000, 550000, S}}},
    // Frames go on and nothing is waiting in the socket, yet nothing
    // new is acknowledged: FFmpeg's output is not getting out.
    WatchCase{"FramesGoOnAcknowledgementsDoNot",
              0,
              {{0, 1, 10, 1, 100, 90000, 0, 0, L},
               {1, 1, 20, 2, 101, 91000, 0, 0, L},
               {12, 1, 130, 13, 101, 91000, 0, 0, S}}},
    // Acknowledgements that go on growing keep the stream live.
    WatchCase{"AcknowledgementsGrow",
              0,
              {{0, 1, 10, 1, 100, 90000, 0, 0, L},
               {15, 1, 160, 16, 1600, 1600000, 1000, 0, L},
               {30, 1, 310, 31, 3100, 3100000, 1000, 0, L}}},
    // A new launch (a restart) starts the watch afresh: its figures
    // start over and its first look is the moment it began to advance.
    WatchCase{"NewLaunchStartsAfresh",
              0,
              {{0, 1, 10, 1, 100, 90000, 0, 0, L},
               {9, 1, 100, 10, 1000, 900000, 0, 0, L},
               {18, 2, 5, 0.5, 50, 4000, 0, 0, L},
               {27, 2, 95, 9.5, 950, 900000, 0, 0, L}}}};

INSTANTIATE_TEST_SUITE_P(Liveness, Watch, ::testing::ValuesIn(kWatchCases));

TEST(Liveness, PublishIsAwaitedAndOverdueAfterItsTime) {
  Liveness l;
  l.Awaiting(t0);
  EXPECT_FALSE(l.IsPublished());
  EXPECT_FALSE(l.Overdue(t0 + session::PublishTimeout - 1ms));
  EXPECT_TRUE(l.Overdue(t0 + session::PublishTimeout));
  l.Published(t0 + 3s);
  EXPECT_TRUE(l.IsPublished());
  EXPECT_EQ(l.PublishedFor(t0 + 63s), 60s);
  l.Unpublished();
  EXPECT_FALSE(l.IsPublished());
  // A new launch awaited later is overdue from its own beginning.
  l.Awaiting(t0 + 100s);
  EXPECT_FALSE(l.Overdue(t0 + 105s));
  EXPECT_TRUE(l.Overdue(t0 + 110s));
}

TEST(Liveness, PublishEvidenceIsStreamTimeBeyondZero) {
  EXPECT_FALSE(Liveness::IsPublishEvidence(std::nullopt));
  ffmpeg::Progress p;
  p.Frame = 1;
  p.OutTimeMs = 0;
  EXPECT_FALSE(Liveness::IsPublishEvidence(p));
  p.OutTimeMs = 100;
  EXPECT_TRUE(Liveness::IsPublishEvidence(p));
}

// The figures: frames against stream time, bytes from the acknowledgements
// when the counters are known, else from FFmpeg's size=; the clock from the
// moment the user's stream went live, across launches.
TEST(Liveness, TheRowsFigures) {
  Liveness l;
  l.WentLive(t0);
  l.Published(t0);
  EXPECT_EQ(l.LiveText(t0), "配信中");
  auto look = [&](double at, std::int64_t frame, std::int64_t sizeKiB, std::optional<std::uint64_t> acked) {
    ffmpeg::Progress p;
    p.Frame = frame;
    p.OutTimeMs = frame * 100;
    p.SizeKiB = sizeKiB;
    std::optional<platform::TcpDelivery> d;
    if (acked) d = platform::TcpDelivery{*acked, 0, 0};
    l.Sample(At(at), 1, p, d);
  };
  // 10 fps, 1000 kbit/s acknowledged (125,000 bytes a second).
  look(0, 10, 100, 0);
  look(1, 20, 300, 125000);
  look(2, 30, 500, 250000);
  EXPECT_EQ(l.LiveText(At(2)), "配信中 · 10 fps · 1000 kb/s · 00:00:02");
  // Without counters the rates start over from FFmpeg's size=:
  // 200 KiB a second is 1638 kbit/s.
  look(3, 40, 700, std::nullopt);
  look(4, 50, 900, std::nullopt);
  EXPECT_EQ(l.LiveText(At(4)), "配信中 · 10 fps · 1638 kb/s · 00:00:04");
  // A restart's launch publishes anew: its figures start over, the clock
  // goes on.
  l.Published(At(70));
  EXPECT_EQ(l.LiveText(At(70)), "配信中");
  ffmpeg::Progress p;
  p.Frame = 5;
  p.OutTimeMs = 500;
  l.Sample(At(70), 2, p, std::nullopt);
  p.Frame = 15;
  p.OutTimeMs = 1500;
  l.Sample(At(71), 2, p, std::nullopt);
  EXPECT_EQ(l.LiveText(At(71)), "配信中 · 10 fps · 00:01:11");
}

}  // namespace
