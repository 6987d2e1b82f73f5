#pragma once
// The notification-area icon: the way back to a hidden window and the way to
// end the program. Its menu is fixed: "ウィンドウを表示", the checkable
// "ログイン時に自動で配信を開始", a separator, "終了".

#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>

namespace winshell {

// Menu command ids, also the values Tray::RunMenu returns.
inline constexpr UINT kMenuShow = 200;
inline constexpr UINT kMenuQuit = 201;
inline constexpr UINT kMenuStartAtLogin = 202;

// The tray menu, the caller owns it (DestroyMenu); the start-at-login item
// checked when `startAtLogin`. Never fails short of memory exhaustion (then
// null). Any thread.
HMENU BuildTrayMenu(bool startAtLogin = false);

// The message Explorer broadcasts when it (re)creates the taskbar. Any thread.
UINT TaskbarCreatedMessage();

// One icon owned by one top-level window, which receives kCallbackMessage
// (lParam: the mouse message) and TaskbarCreatedMessage(). Everything on that
// window's thread. The icon handle stays the caller's.
//
// Hover text and balloons reach the shell from a thread of the tray's own:
// Shell_NotifyIcon waits for the shell's answer without a bound, and a shell
// that hangs must not hold the window (nor a Stop, which resets the text).
class Tray {
 public:
  static constexpr UINT kCallbackMessage = WM_APP + 1;

  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Adds the icon with its hover text. False when the system has no
  // notification area to take it (NIM_ADD fails); Present() tells the same.
  bool Add(HWND owner, HICON icon, const std::wstring& tip);
  // Adds the icon again after Explorer restarted; its last hover text is kept.
  void Readd();
  void Remove();
  bool Present() const { return present_; }

  // Hover text (cut to the system's 127 characters). Ignored without an icon.
  // Returns at once; only the newest text not yet sent is sent.
  void SetTip(const std::wstring& tip);
  // A balloon notification (cut to 255 characters). Returns at once; false
  // without an icon.
  bool Balloon(const std::wstring& title, const std::wstring& text);

  // Shows the menu at the pointer and waits for the choice: kMenuShow,
  // kMenuStartAtLogin, kMenuQuit or 0 when dismissed. Runs a modal loop
  // (posted jobs still run).
  UINT RunMenu(bool startAtLogin);

 private:
  NOTIFYICONDATAW base() const;

  struct Outbox;  // what waits for the courier thread, shared with it
  std::shared_ptr<Outbox> outbox_;

  HWND owner_ = nullptr;
  HICON icon_ = nullptr;
  std::wstring tip_;
  bool present_ = false;
};

}  // namespace winshell
