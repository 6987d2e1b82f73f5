#pragma once
// A screen shared through the system (a Wayland session's desktop portal):
// the system's own picker chooses what is shared, once per stream, and every
// FFmpeg launch of that stream (the first, the periodic restart, a recovery,
// an unattended retry) reads the same share without asking again. The
// launches themselves get their input from the shell's ArgsBuilder; the
// session only opens and closes the share and hears of its trouble.

#include <functional>
#include <string>

namespace session {

// Shown as the one entry of the monitor and window lists: the program cannot
// list them itself there.
inline constexpr const char* EntrySystemAsks = "（開始時にシステムが選択を尋ねます）";
// The user closed the system's picker: said, never retried.
inline constexpr const char* MsgShareCancelled =
    "⚠ 画面の選択がキャンセルされたため、配信を開始しませんでした";
// Why a stream drops: the shared screen changed its size (FFmpeg restarts
// with the new one).
inline constexpr const char* CauseShareResized = "共有中の画面のサイズが変わりました";

class ScreenShare {
 public:
  enum class Source { Monitor, Window };
  struct Opened {
    bool ok = false;
    bool cancelled = false;  // the user closed the picker
    std::string why;         // in words, when not ok
  };
  // What went wrong with an open share. Resized: only its size changed (a
  // new FFmpeg line is needed); otherwise the share is gone.
  struct Trouble {
    std::string why;
    bool resized = false;
  };

  virtual ~ScreenShare() = default;
  // Asks the system for a screen; `done` comes once, on the UI thread
  // (never within this call). An open share is closed first. UI thread.
  virtual void Open(Source source, std::function<void(const Opened&)> done) = 0;
  // Ends the share (Stop, quit): no trouble is reported for it afterwards.
  // Repeatable. UI thread.
  virtual void Close() = 0;
  // Whether a share is open. UI thread.
  virtual bool IsOpen() const = 0;
  // Told of trouble with the open share, on the UI thread. Set by the
  // session.
  std::function<void(const Trouble&)> onTrouble;
};

}  // namespace session
