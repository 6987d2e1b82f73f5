#pragma once
// Whether a stream is live as its viewers would see it: the publish of each
// launch, the watchdogs that tell a stream that stalled, and the figures the
// status row shows. Fed with launch events, FFmpeg's progress reports and the
// TCP delivery counters, each with the time it was taken; it answers what the
// row should say. No loop, no view, no threads: the caller owns it and calls
// it from one thread at a time (the session's UI thread).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ffmpeg/progress.h"
#include "platform/tcp_delivery.h"
#include "session/decisions.h"

namespace session {

// What the row should say about the current launch.
enum class Reading {
  Connecting,  // the launch has not published (yet)
  Live,        // published, and what FFmpeg produces reaches the ingest
  Stalled,     // as good as dead: recover it
};

class Liveness {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A published launch whose FFmpeg stops advancing for `stallTimeout`, or
  // whose ingest acknowledges nothing new for as long while FFmpeg goes on
  // producing, is stalled.
  explicit Liveness(std::chrono::milliseconds stallTimeout = std::chrono::seconds(10))
      : stallTimeout_(stallTimeout) {}

  // --- launch events -------------------------------------------------------

  // A launch is awaited from `at` (a press, an unattended attempt, a
  // restart's or recovery's launch): it must publish anew.
  void Awaiting(TimePoint at) {
    published_ = false;
    awaitSince_ = at;
  }
  // The launch is no longer running as a publishing stream (a stop, a drop,
  // a new launch's first report): the next one must publish anew.
  void Unpublished() { published_ = false; }
  // Whether a launch awaited since Awaiting has had its PublishTimeout.
  bool Overdue(TimePoint now) const;
  // The user's stream went live at `at`: the row's clock runs from here.
  void WentLive(TimePoint at) { liveSince_ = at; }
  // The current launch published at `at`: its watch and figures start afresh.
  void Published(TimePoint at);
  bool IsPublished() const { return published_; }
  // How long the current launch has been published.
  std::chrono::steady_clock::duration PublishedFor(TimePoint now) const { return now - publishedSince_; }

  // Whether a progress report shows that the ingest let the publish go on
  // (ffmpeg::IsPublishEvidence); false without one.
  static bool IsPublishEvidence(const std::optional<ffmpeg::Progress>& latest);

  // --- samples -------------------------------------------------------------

  // One look at the current launch at `now` (not earlier than the last):
  // `launch` is the serial of the launch the progress report `latest`
  // belongs to (a new serial starts the watch afresh); `delivery` is the
  // counters of its connection, nullopt where they cannot be told. Returns
  // the reading of a published launch (Live or Stalled).
  Reading Sample(TimePoint now, std::uint64_t launch, const std::optional<ffmpeg::Progress>& latest,
                 const std::optional<platform::TcpDelivery>& delivery);

  // The figures over the last few seconds; nullopt until two samples.
  std::optional<LiveRates> Rates() const { return rates_.Rates(); }
  // The row's text while live: LiveStatusText with the stream's age.
  std::string LiveText(TimePoint now) const;

 private:
  std::chrono::milliseconds stallTimeout_;

  bool published_ = false;
  TimePoint awaitSince_{};
  TimePoint liveSince_{};
  TimePoint publishedSince_{};

  // The watch of one launch.
  std::uint64_t watchLaunch_ = 0;
  std::int64_t maxFrame_ = -1;
  std::int64_t maxOutTimeMs_ = -1;
  TimePoint lastAdvance_{};
  bool haveAcked_ = false;
  std::uint64_t lastAcked_ = 0;
  TimePoint lastAckGrowth_{};
  std::int64_t frameAtAck_ = -1;

  RateWindow rates_;
  bool ratesFromAcks_ = false;
};

}  // namespace session
