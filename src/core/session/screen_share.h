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
// The system did not answer in time (a portal slow or not yet up after a
// login): asked again at the next attempt, the saved choice kept.
inline constexpr const char* CauseShareNoAnswer = "画面共有のシステム (デスクトップポータル) が応答しません";
// The system's own dialog is up, waiting for the user to choose.
inline constexpr const char* MsgShareAsking = "⚠ システムの画面共有ダイアログがユーザーの操作を待っています";
// An unattended attempt's dialog that nobody answered within its bound.
inline constexpr const char* CauseShareUnanswered = "画面共有のダイアログに応答がありませんでした";
// The system started the stream, but no picture of the screen came.
inline constexpr const char* CauseNoPicture = "画面の映像が届いていません";

class ScreenShare {
 public:
  enum class Source { Monitor, Window };
  struct Opened {
    bool ok = false;
    bool cancelled = false;  // the user closed the picker
    std::string why;         // in words, when not ok
    bool noAnswer = false;   // the system did not answer in time, or is not up yet
  };
  // What went wrong with an open share. Resized: only its size changed (a
  // new FFmpeg line is needed). NoPicture: the stream started but no picture
  // came (the share is no use; a new one may be). Otherwise the share is
  // gone.
  struct Trouble {
    std::string why;
    bool resized = false;
    bool noPicture = false;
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
  // Told, on the UI thread, when a pending Open waits on the user: the
  // system's dialog is up. Set by the session.
  std::function<void()> onAsking;
};

}  // namespace session
