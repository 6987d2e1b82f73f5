#include "session/liveness.h"

#include <algorithm>

#include "session/session.h"

namespace session {

bool Liveness::Overdue(TimePoint now) const { return now - awaitSince_ >= PublishTimeout; }

void Liveness::Published(TimePoint at) {
  published_ = true;
  publishedSince_ = at;
  watchLaunch_ = 0;  // the next sample starts the watch afresh
  rates_.Reset();
}

bool Liveness::IsPublishEvidence(const std::optional<ffmpeg::Progress>& latest) {
  return latest && ffmpeg::IsPublishEvidence(*latest);
}

Reading Liveness::Sample(TimePoint now, std::uint64_t launch, const std::optional<ffmpeg::Progress>& latest,
                         const std::optional<platform::TcpDelivery>& d) {
  if (launch != watchLaunch_) {
    watchLaunch_ = launch;
    maxFrame_ = maxOutTimeMs_ = -1;
    lastAdvance_ = now;
    haveAcked_ = false;
    rates_.Reset();
  }
  std::optional<std::int64_t> frames;
  std::optional<std::uint64_t> bytes;
  if (latest) {
    // Only growth counts: FFmpeg repeats the same figures while it is stuck.
    if (latest->Frame > maxFrame_ || latest->OutTimeMs > maxOutTimeMs_) lastAdvance_ = now;
    maxFrame_ = std::max(maxFrame_, latest->Frame);
    maxOutTimeMs_ = std::max(maxOutTimeMs_, latest->OutTimeMs);
    if (latest->Frame >= 0) frames = latest->Frame;
    if (!d && latest->SizeKiB >= 0) bytes = static_cast<std::uint64_t>(latest->SizeKiB) * 1024;
  }
  if (d) {
    if (!haveAcked_ || d->BytesAcked > lastAcked_) {
      haveAcked_ = true;
      lastAcked_ = d->BytesAcked;
      lastAckGrowth_ = now;
      frameAtAck_ = maxFrame_;
    }
    bytes = d->BytesAcked;
  }
  if (ratesFromAcks_ != d.has_value()) {
    ratesFromAcks_ = d.has_value();
    rates_.Reset();
  }
  std::optional<std::int64_t> streamMs;
  if (latest && latest->OutTimeMs >= 0) streamMs = latest->OutTimeMs;
  rates_.Add(now, frames, bytes, streamMs);

  const auto quiet = [&](TimePoint since) { return now - std::max(since, publishedSince_) > stallTimeout_; };
  if (quiet(lastAdvance_)) return Reading::Stalled;
  // A dead network: the kernel takes FFmpeg's output for minutes, so only
  // the acknowledgements tell.
  const bool produced = maxFrame_ > frameAtAck_ || (d && d->BytesUnacked + d->BytesNotSent > 0);
  if (d && haveAcked_ && produced && quiet(lastAckGrowth_)) return Reading::Stalled;
  return Reading::Live;
}

std::string Liveness::LiveText(TimePoint now) const {
  return LiveStatusText(rates_.Rates(), std::chrono::duration_cast<std::chrono::seconds>(now - liveSince_));
}

}  // namespace session
