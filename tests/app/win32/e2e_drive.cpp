// A hand for the Windows end-to-end run (tests/e2e_win): one action on the
// running wrenfield-share.exe per call, as a user would do it, or a plain
// window to capture. Prints what it reads as UTF-8 on stdout; exits 1 when
// the window or control is not there within the wait, 2 on a usage error.
//
//   e2e_drive window                    waits for the main window to show
//                                       (20 s): it exists, hidden, while the
//                                       program still builds and wires it
//   e2e_drive text ID                   the control's text
//   e2e_drive checked ID                1 or 0
//   e2e_drive visible ID                1 or 0
//   e2e_drive enabled ID                1 or 0
//   e2e_drive click ID                  what a click on the button delivers;
//                                       exits 3 when the button is disabled,
//                                       4 when the window does not take it
//                                       within 20 s
//   e2e_drive entries ID                a list's entries, one a line
//   e2e_drive select ID TEXT            chooses the entry that reads TEXT
//   e2e_drive tray-quit                 the tray menu's last entry, "終了"
//   e2e_drive show                      a left click on the tray icon
//   e2e_drive hold TITLE W H            shows a window of that title with a
//                                       client area of W x H until stdin
//                                       ends; a line "title NEW" renames it,
//                                       "close" destroys it
//   e2e_drive click-on-line ID          prints "ready", then clicks when a
//                                       line comes on stdin (for timing a
//                                       press without this program's start)
//   e2e_drive snapshot FILE             the main window's screen pixels as a
//                                       binary PPM

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "main_window.h"
#include "platform/wide_string.h"

namespace {

using namespace std::chrono_literals;

HWND findMain(bool shown = false) {
  for (int i = 0; i < 200; ++i) {
    HWND w = FindWindowW(winshell::kMainClass, nullptr);
    if (w != nullptr && (!shown || IsWindowVisible(w))) return w;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

LRESULT send(HWND w, UINT msg, WPARAM wp, LPARAM lp, UINT timeoutMs = 20000) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(w, msg, wp, lp, SMTO_NORMAL, timeoutMs, &result);
  return static_cast<LRESULT>(result);
}

// What a mouse click on a button ends in: an auto check box flips, then the
// parent hears BN_CLICKED. BM_CLICK would go through the button's mouse
// capture, which Wine drops now and then when focus moves under it, and the
// click is silently lost.
bool click(HWND win, HWND button, bool post) {
  const LONG_PTR type = GetWindowLongPtrW(button, GWL_STYLE) & BS_TYPEMASK;
  if (type == BS_AUTOCHECKBOX) {
    const bool on = send(button, BM_GETCHECK, 0, 0) == BST_CHECKED;
    send(button, BM_SETCHECK, on ? BST_UNCHECKED : BST_CHECKED, 0);
  }
  const WPARAM wp = MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED);
  const LPARAM lp = reinterpret_cast<LPARAM>(button);
  if (post) return PostMessageW(win, WM_COMMAND, wp, lp) != 0;
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(win, WM_COMMAND, wp, lp, SMTO_NORMAL, 20000, &result) != 0;
}

// UTF-8 on stdout whatever the console's code page.
void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

LRESULT CALLBACK holdProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    // Stripes, so a captured frame is not one flat colour.
    RECT r{};
    GetClientRect(w, &r);
    for (int x = 0; x < r.right; x += 20) {
      RECT band{x, 0, x + 10, r.bottom};
      FillRect(dc, &band, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    }
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

int hold(const std::string& title, int width, int height) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = holdProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = L"WrenfieldE2EHold";
  RegisterClassW(&wc);
  RECT r{0, 0, width, height};
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  AdjustWindowRect(&r, style, FALSE);
  HWND w = CreateWindowExW(0, wc.lpszClassName, platform::wide(title).c_str(), style | WS_VISIBLE, 40, 60,
                           r.right - r.left, r.bottom - r.top, nullptr, nullptr, wc.hInstance, nullptr);
  if (w == nullptr) return 1;
  RECT outer{};
  GetWindowRect(w, &outer);
  print("shown " + std::to_string(outer.right - outer.left) + "x" + std::to_string(outer.bottom - outer.top));
  std::fflush(stdout);
  // Commands come on stdin from a thread; the window's thread only pumps.
  const DWORD ui = GetCurrentThreadId();
  std::thread reader([ui] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto* copy = new std::string(line);
      PostThreadMessageW(ui, WM_APP, 0, reinterpret_cast<LPARAM>(copy));
    }
    PostThreadMessageW(ui, WM_APP, 0, 0);
  });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == WM_APP) {
      auto* line = reinterpret_cast<std::string*>(msg.lParam);
      if (line == nullptr) break;
      if (line->rfind("title ", 0) == 0) {
        SetWindowTextW(w, platform::wide(line->substr(6)).c_str());
        print("retitled");
      } else if (*line == "close") {
        DestroyWindow(w);
        w = nullptr;
        print("closed");
      }
      std::fflush(stdout);
      delete line;
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (w != nullptr) DestroyWindow(w);
  reader.detach();
  return 0;
}

int snapshot(HWND win, const std::string& file) {
  RECT client{};
  GetClientRect(win, &client);
  const std::vector<std::uint32_t> px = driver::ScreenPixels(win);
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << client.right << " " << client.bottom << "\n255\n";
  for (const std::uint32_t p : px) {
    const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(rgb, 3);
  }
  return out ? 0 : 1;
}

int run(const std::vector<std::string>& a) {
  if (a.empty()) return 2;
  const std::string& cmd = a[0];
  if (cmd == "hold" && a.size() == 4) return hold(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()));
  HWND win = findMain(cmd == "window");
  if (win == nullptr) {
    print("no window");
    return 1;
  }
  if (cmd == "window") return 0;
  if (cmd == "snapshot" && a.size() == 2) return snapshot(win, a[1]);
  if (cmd == "show") {
    PostMessageW(win, WM_APP + 1, 0, WM_LBUTTONUP);
    return 0;
  }
  if (cmd == "tray-quit") {
    PostMessageW(win, WM_APP + 1, 0, WM_RBUTTONUP);
    HWND menu = nullptr;
    for (int i = 0; i < 100 && !(menu = FindWindowW(L"#32768", nullptr)); ++i)
      std::this_thread::sleep_for(50ms);
    if (menu == nullptr) return 1;
    PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    return 0;
  }
  if (a.size() < 2) return 2;
  HWND c = GetDlgItem(win, std::atoi(a[1].c_str()));
  if (c == nullptr) return 1;
  if (cmd == "text") {
    print(driver::Text(c));
  } else if (cmd == "checked") {
    print(send(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? "1" : "0");
  } else if (cmd == "visible") {
    print(IsWindowVisible(c) ? "1" : "0");
  } else if (cmd == "enabled") {
    print(IsWindowEnabled(c) ? "1" : "0");
  } else if (cmd == "click") {
    if (!IsWindowEnabled(c)) {
      print("disabled");
      return 3;
    }
    if (!click(win, c, false)) {
      // The window did not take the click within 20 s: hung, or gone.
      print("no answer");
      return 4;
    }
  } else if (cmd == "click-on-line") {
    print("ready");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    click(win, c, true);
  } else if (cmd == "entries") {
    for (const auto& e : driver::ComboEntries(c)) print(e);
  } else if (cmd == "select" && a.size() == 3) {
    const auto list = driver::ComboEntries(c);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == a[2]) {
        send(c, CB_SETCURSEL, i, 0);
        return 0;
      }
    }
    return 1;
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(platform::narrow(argv[i]));
  const int rc = run(a);
  std::fflush(stdout);
  return rc;
}
