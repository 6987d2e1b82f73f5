#pragma once
// FFmpeg's raw video input at a steady rate, from a screen capture that
// delivers frames only when the screen changes (a PipeWire stream from the
// desktop portal): FFmpeg reads `-f rawvideo -pix_fmt bgr0 -s WxH -r FPS -i
// pipe:0` and counts time by frames, so it must get one every period.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace screencast {

// One picture: BGRx (4 bytes a pixel, the fourth unused), rows packed.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// The newest frame the capture produced. Put on the capture's thread, Get
// on the writer's; any thread.
class LatestFrame {
 public:
  // Copies a BGRx picture whose rows start `stride` bytes apart (stride at
  // least width * 4). A picture with no pixels or a short stride is ignored.
  void Put(const std::uint8_t* data, int width, int height, int stride);
  // The newest picture, nullptr before the first. Shared, never changed.
  std::shared_ptr<const Frame> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Frame> latest_;
};

// The writer's view of time; the real steady clock by default, virtual in
// tests.
struct PacerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
  static PacerClock Real();
};

class FramePacer {
 public:
  // width x height at `fps` frames a second (fps > 0; sizes > 0).
  FramePacer(int width, int height, int fps, PacerClock clock = PacerClock::Real());

  // Writes one frame each period from the call on, until `stop` is set or
  // `write` returns false (FFmpeg went away): black until `source` has its
  // first picture, then the newest picture at each tick, the same one again
  // while the screen stands still. A tick missed by a slow write is made up
  // with the current picture, up to one second's worth; a longer stall
  // starts the schedule afresh instead of bursting. A picture of another
  // size is never written: the previous one stays, and onResize (when set)
  // is told the new size once. Returns the number of frames written. One
  // thread; `write` and `onResize` run on it.
  std::uint64_t Run(const LatestFrame& source, const std::function<bool(const std::uint8_t*, std::size_t)>& write,
                    const std::atomic<bool>& stop, const std::function<void(int width, int height)>& onResize = {});

  std::size_t FrameBytes() const { return black_.size(); }

  // Before Run: when no picture has come `bound` after Run began, `told` is
  // called once, on Run's thread (the black goes on meanwhile).
  void ExpectPictureWithin(std::chrono::steady_clock::duration bound, std::function<void()> told);
  // Called once, on Run's thread, when the first picture comes. Set before
  // Run.
  std::function<void()> onPicture;

 private:
  int width_;
  int height_;
  std::chrono::steady_clock::duration period_;
  PacerClock clock_;
  std::vector<std::uint8_t> black_;
  std::chrono::steady_clock::duration pictureBound_{};
  std::function<void()> noPicture_;
};

}  // namespace screencast
