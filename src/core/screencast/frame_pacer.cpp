/*
 * Passes the newest picture from a producer to a loop that writes raw frames of one fixed size at
 * a steady rate. Put builds a frame and swaps it in under a lock; Run polls Get before each write
 * and repeats the last fitting picture, or black until there is one. ExpectPictureWithin takes no
 * lock and Run checks its callback on entry, so it must be called before Run.
 */
#include "screencast/frame_pacer.h"

#include <cstring>
#include <thread>
#include <utility>

namespace screencast {

void LatestFrame::Put(const std::uint8_t* data, int width, int height, int stride) {
  if (data == nullptr || width <= 0 || height <= 0 || stride < width * 4) return;
  auto f = std::make_shared<Frame>();
  f->width = width;
  f->height = height;
  // Rows are stored without padding: at width 100 and stride 448, 400 bytes of each row are kept.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  f->pixels.resize(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(f->pixels.data() + row * static_cast<std::size_t>(y),
                data + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y), row);
  }
  // Only the pointer swap is locked, so Get never waits for a copy.
  std::lock_guard lock(mu_);
  latest_ = std::move(f);
}

std::shared_ptr<const Frame> LatestFrame::Get() const {
  std::lock_guard lock(mu_);
  return latest_;
}

PacerClock PacerClock::Real() {
  return PacerClock{[] { return std::chrono::steady_clock::now(); },
                    [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
}

FramePacer::FramePacer(int width, int height, int fps, PacerClock clock)
    : width_(width),
      height_(height),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / fps),
      clock_(std::move(clock)),
      // x of bgr0 is ignored: zeros are black.
      black_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0) {}

void FramePacer::ExpectPictureWithin(std::chrono::steady_clock::duration bound, std::function<void()> told) {
  pictureBound_ = bound;
  noPicture_ = std::move(told);
}

std::uint64_t FramePacer::Run(const LatestFrame& source,
                              const std::function<bool(const std::uint8_t*, std::size_t)>& write,
                              const std::atomic<bool>& stop, const std::function<void(int, int)>& onResize) {
  std::shared_ptr<const Frame> shown;  // the picture written, of our size
  std::shared_ptr<const Frame> refused;  // the latest picture of another size
  int refusedW = 0, refusedH = 0;
  std::uint64_t written = 0;
  auto start = clock_.now();
  const auto began = start;
  bool pictured = false;
  bool toldNoPicture = !noPicture_;
  std::uint64_t tick = 0;  // the next tick's number since `start`
  while (!stop.load()) {
    // Counted from start rather than from the last write, so small delays do not add up; after a
    // short one, writes follow without sleeping until caught up.
    const auto due = start + period_ * static_cast<std::int64_t>(tick);
    const auto now = clock_.now();
    if (now < due) {
      clock_.sleepUntil(due);
      continue;  // `stop` is looked at again before writing
    }
    if (now - due >= std::chrono::seconds(1)) {
      // A stall of a second or more: bursting the missed frames would only
      // make FFmpeg's clock jump; start afresh from now.
      start = now;
      tick = 0;
    }
    // Pictures are told apart by pointer; holding shown and refused keeps their addresses from
    // being reused by a new frame.
    if (auto latest = source.Get(); latest && latest != shown && latest != refused) {
      if (!std::exchange(pictured, true) && onPicture) onPicture();
      if (latest->width == width_ && latest->height == height_) {
        shown = std::move(latest);
      } else {
        refused = latest;
        // Reports a size once, not for every picture that has it.
        if (onResize && (latest->width != refusedW || latest->height != refusedH)) {
          refusedW = latest->width;
          refusedH = latest->height;
          onResize(refusedW, refusedH);
        }
      }
    }
    // Measured from began, which a restart after a stall leaves alone. A picture of the wrong size
    // also counts as one.
    if (!pictured && !toldNoPicture && now - began >= pictureBound_) {
      toldNoPicture = true;
      noPicture_();
    }
    const std::uint8_t* bytes = shown ? shown->pixels.data() : black_.data();
    if (!write(bytes, black_.size())) break;
    ++written;
    ++tick;
  }
  return written;
}

}  // namespace screencast
