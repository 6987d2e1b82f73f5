#include "tray.h"

#include <condition_variable>
#include <cwchar>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace winshell {

namespace {

constexpr UINT kIconId = 1;

// Copies at most size-1 units and never ends inside a surrogate pair.
void copyCut(wchar_t* dst, std::size_t size, const std::wstring& src) {
  std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
  if (n > 0 && n < src.size() && src[n - 1] >= 0xD800 && src[n - 1] <= 0xDBFF) --n;
  std::wmemcpy(dst, src.data(), n);
  dst[n] = L'\0';
}

}  // namespace

HMENU BuildTrayMenu(bool startAtLogin) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  AppendMenuW(menu, MF_STRING, kMenuShow, L"ウィンドウを表示");
  AppendMenuW(menu, MF_STRING | (startAtLogin ? MF_CHECKED : MF_UNCHECKED), kMenuStartAtLogin,
              L"ログイン時に自動で配信を開始");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kMenuQuit, L"終了");
  return menu;
}

UINT TaskbarCreatedMessage() {
  static const UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
  return msg;
}

struct Tray::Outbox {
  std::mutex mu;
  std::condition_variable wake;
  std::optional<NOTIFYICONDATAW> tip;  // the newest only
  std::deque<NOTIFYICONDATAW> balloons;
  bool closed = false;

  void run() {
    for (;;) {
      NOTIFYICONDATAW nid;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return closed || tip || !balloons.empty(); });
        if (closed) return;
        if (tip) {
          nid = *tip;
          tip.reset();
        } else {
          nid = balloons.front();
          balloons.pop_front();
        }
      }
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
  }
};

Tray::Tray() : outbox_(std::make_shared<Outbox>()) {
  // The thread holds the outbox, not the tray: it may outlive both, stuck in
  // a shell that never answers, and must not hold the program's end.
  std::thread([box = outbox_] { box->run(); }).detach();
}

Tray::~Tray() {
  Remove();
  {
    std::lock_guard lock(outbox_->mu);
    outbox_->closed = true;
  }
  outbox_->wake.notify_all();
}

NOTIFYICONDATAW Tray::base() const {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner_;
  nid.uID = kIconId;
  return nid;
}

bool Tray::Add(HWND owner, HICON icon, const std::wstring& tip) {
  owner_ = owner;
  icon_ = icon;
  tip_ = tip;
  Readd();
  return present_;
}

void Tray::Readd() {
  if (owner_ == nullptr) return;
  NOTIFYICONDATAW nid = base();
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kCallbackMessage;
  nid.hIcon = icon_;
  copyCut(nid.szTip, std::size(nid.szTip), tip_);
  // After an Explorer restart the old icon is gone; if it is not, replace it.
  present_ = Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void Tray::Remove() {
  if (!present_) return;
  {
    std::lock_guard lock(outbox_->mu);
    outbox_->tip.reset();
    outbox_->balloons.clear();
  }
  NOTIFYICONDATAW nid = base();
  Shell_NotifyIconW(NIM_DELETE, &nid);
  present_ = false;
}

void Tray::SetTip(const std::wstring& tip) {
  tip_ = tip;
  if (!present_) return;
  NOTIFYICONDATAW nid = base();
  nid.uFlags = NIF_TIP;
  copyCut(nid.szTip, std::size(nid.szTip), tip_);
  {
    std::lock_guard lock(outbox_->mu);
    outbox_->tip = nid;
  }
  outbox_->wake.notify_one();
}

bool Tray::Balloon(const std::wstring& title, const std::wstring& text) {
  if (!present_) return false;
  NOTIFYICONDATAW nid = base();
  nid.uFlags = NIF_INFO;
  // Every notification is a warning: a failed start, a drop, a give-up.
  nid.dwInfoFlags = NIIF_WARNING;
  copyCut(nid.szInfoTitle, std::size(nid.szInfoTitle), title);
  copyCut(nid.szInfo, std::size(nid.szInfo), text);
  {
    std::lock_guard lock(outbox_->mu);
    outbox_->balloons.push_back(nid);
  }
  outbox_->wake.notify_one();
  return true;
}

UINT Tray::RunMenu(bool startAtLogin) {
  HMENU menu = BuildTrayMenu(startAtLogin);
  if (menu == nullptr) return 0;
  POINT pt{};
  GetCursorPos(&pt);
  // Without the foreground the menu would not close on a click elsewhere.
  SetForegroundWindow(owner_);
  const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(menu, flags, pt.x, pt.y, 0, owner_, nullptr));
  PostMessageW(owner_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  return chosen;
}

}  // namespace winshell
