#pragma once
// The screen shared through the desktop portal, for a Wayland session: the
// handshake (ScreenCastPortal) with the saved restore token, kept open for
// the stream's life, and for each FFmpeg launch a fresh PipeWire remote on
// the same node, a PipeWire consumer and a frame pacer on FFmpeg's standard
// input.

#include <QObject>
#include <functional>
#include <memory>

#include "capture/capture.h"
#include "ffmpeg/args.h"
#include "session/screen_share.h"

namespace app {

class ScreenCastPortal;

class PortalShare : public session::ScreenShare {
 public:
  // `context` lives on the UI thread and outlives this object.
  explicit PortalShare(QObject* context);
  ~PortalShare() override;

  void Open(Source source, std::function<void(const Opened&)> done) override;
  void Close() override;
  bool IsOpen() const override;

  // The line of one launch of the open share, with its input feed: a fresh
  // remote from the portal (asked on the UI thread, waited for here), the
  // stream's size as PipeWire agrees it, and PortalArgs. Fails in words when
  // no share is open or it closes meanwhile. Any thread but the UI thread.
  ffmpeg::LaunchArgs ArgsFor(const capture::Params& p);

  // Tests only, unset in the program: a launch is about to look at the share; the job, to answer it closed.
  enum class HandOver { LaunchLooks, JobGives };
  static inline std::function<void(HandOver)> handOverHook;

  struct Shared;

 private:
  void attempt(Source source, const std::string& token, bool retried, std::uint64_t gen,
               std::function<void(const Opened&)> done);

  QObject* context_;
  std::shared_ptr<Shared> shared_;
  ScreenCastPortal* portal_ = nullptr;  // deleted later: it may be calling us
};

}  // namespace app
