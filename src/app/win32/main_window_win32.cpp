/*
 * Builds the window from standard Win32 controls, places them by hand for the current DPI and
 * paints the owner-drawn ones with GDI. A user's action enters through WndProc and handle(), and
 * onCommand() or onTrayEvent() turns it into a call on session_. The session's answers come in
 * through the View methods, which change control texts or the row flags (targetRowShown_,
 * noticeShown_, micShown_). layout() then derives each position from those flags, the texts in the
 * controls, fonts_ and dpi_, so these must be up to date before it runs. Create() has to come
 * before anything that uses session_ or the controls; Quit() ends the message loop, and Destroy()
 * takes the window down.
 */
#include "main_window.h"

#include <commctrl.h>
#include <shellapi.h>
#include <uxtheme.h>
#include <vssym32.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "autostart/autostart.h"
#include "ffmpeg/stream_manager.h"
#include "lifetime.h"
#include "platform/executable_path.h"
#include "platform/wide_string.h"
#include "resource.h"
#include "session/unattended.h"
#include "sound/sound.h"
#include "wrap.h"

namespace winshell {

namespace {

// The index here is the meaning of selectedMode_ and the offset from IdMode0, so the order must
// stay in step with the control ids: entry 2 is the radio button with id 112.
const char* const kModes[4] = {session::ModeDesktop, session::ModeMonitor, session::ModeWindow,
                               session::ModeCamera};
constexpr int kSeparatorCount = 4;

// Each button colour comes as normal, pressed and disabled. drawButton() takes the accent set for
// start and the danger set for stop.
constexpr COLORREF kAccent = RGB(0, 95, 184);
constexpr COLORREF kAccentPressed = RGB(0, 72, 140);
constexpr COLORREF kAccentDisabled = RGB(150, 186, 222);
constexpr COLORREF kDanger = RGB(196, 43, 28);
constexpr COLORREF kDangerPressed = RGB(150, 30, 20);
constexpr COLORREF kDangerDisabled = RGB(232, 172, 166);
// A notice that asks the user to act: amber, apart from the status row.
constexpr COLORREF kNoticeFill = RGB(255, 244, 206);
constexpr COLORREF kNoticeBorder = RGB(227, 179, 65);
constexpr COLORREF kNoticeText = RGB(77, 56, 0);
// Shared by noticeHeight(), which reserves the padding, and drawNotice(), which insets the text by
// it. Separate values would make the drawn text wrap differently from the measured one.
constexpr int kNoticePad = 8;

// Spacing in device-independent pixels.
constexpr int kMargin = 12;
constexpr int kGap = 8;
constexpr int kDot = 14;
// A longer status text is cut at this many lines, so that it cannot push the start and stop
// buttons out of the fixed-size window.
constexpr int kStatusMaxLines = 3;

std::wstring W(const std::string& s) { return platform::wide(s); }

// Selects the font just for the measurement and puts the old one back, so a caller's DC keeps its
// state and the font can later be deleted.
SIZE measure(HDC dc, HFONT font, std::wstring_view text) {
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  return size;
}

int lineHeight(HDC dc, HFONT font) {
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  return tm.tmHeight;
}

// The buffer has one character more than the reported length because GetWindowTextW writes a
// terminator. The string is then cut to the count really copied, which also gives an empty string
// for an empty window text.
std::wstring windowText(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
  s.resize(static_cast<std::size_t>(GetWindowTextW(w, s.data(), n + 1)));
  return s;
}

// The lines of `text` in `width` pixels, broken at any character.
std::vector<std::wstring> wrapAnywhere(HDC dc, HFONT font, const std::wstring& text, int width) {
  // The font stays selected until BreakAnywhere() has returned, since fit measures with whatever
  // font the DC holds at that moment.
  HGDIOBJ old = SelectObject(dc, font);
  // Tells how many leading characters of the rest fit in the width.
  auto fit = [&](std::wstring_view rest) {
    int n = 0;
    SIZE size{};
    GetTextExtentExPointW(dc, rest.data(), static_cast<int>(rest.size()), width, &n, nullptr, &size);
    return static_cast<std::size_t>(n < 0 ? 0 : n);
  };
  std::vector<std::size_t> starts = BreakAnywhere(text, fit);
  SelectObject(dc, old);
  std::vector<std::wstring> lines;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // A line runs from its own start to the next line's start, the last one to the end of the
    // text. With starts 0, 30 and 60 in a text of 75 characters the lines have 30, 30 and 15.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    lines.push_back(text.substr(starts[i], end - starts[i]));
  }
  return lines;
}

// A filled, anti-aliased circle on the window's background (GDI's Ellipse
// has jagged edges at this size and an outline).
void paintDisc(HDC dc, const RECT& r, COLORREF fill, COLORREF background) {
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the bitmap top-down, so that row 0 of px is the top row on the screen.
  // At 32 bits a pixel the rows need no padding.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  const double radius = std::min(w, h) / 2.0;
  const double cx = w / 2.0;
  const double cy = h / 2.0;
  // Each pixel is sampled at 4 x 4 points, and the share of them inside the circle becomes its
  // coverage.
  constexpr int kSub = 4;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double dx = x + (sx + 0.5) / kSub - cx;
          const double dy = y + (sy + 0.5) / kSub - cy;
          if (dx * dx + dy * dy <= radius * radius) ++inside;
        }
      }
      // With 8 of the 16 samples inside, a is 0.5, and a fill channel of 0 over a background of
      // 240 gives 120. The 0.5 added in mix rounds to the nearest value instead of down.
      const double a = inside / double(kSub * kSub);
      auto mix = [a](int f, int b) { return static_cast<std::uint32_t>(f * a + b * (1 - a) + 0.5); };
      const std::uint32_t red = mix(GetRValue(fill), GetRValue(background));
      const std::uint32_t green = mix(GetGValue(fill), GetGValue(background));
      const std::uint32_t blue = mix(GetBValue(fill), GetBValue(background));
      px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          (red << 16) | (green << 8) | blue;
    }
  }
  SetDIBitsToDevice(dc, r.left, r.top, static_cast<DWORD>(w), static_cast<DWORD>(h), 0, 0, 0,
                    static_cast<UINT>(h), px.data(), &bi, DIB_RGB_COLORS);
}

// The icon is loaded without LR_SHARED, so whoever calls this owns the handle. Destroy() releases
// the two kept in iconBig_ and iconSmall_.
HICON loadAppIcon(int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON, size,
                                       size, LR_DEFAULTCOLOR));
}

}  // namespace

MainWindow::MainWindow(std::wstring face, std::wstring symbolFace)
    : face_(std::move(face)), symbolFace_(std::move(symbolFace)) {}

MainWindow::~MainWindow() { Destroy(); }

// The steps depend on each other: the window gives the DPI, the DPI the fonts, the fonts the
// content size, and layout() needs both the controls and the final client area.
void MainWindow::Create(session::Session& session, const std::string& initialKey) {
  session_ = &session;
  HINSTANCE inst = GetModuleHandleW(nullptr);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = inst;
  wc.hIcon = loadAppIcon(GetSystemMetrics(SM_CXICON));
  wc.hIconSm = loadAppIcon(GetSystemMetrics(SM_CXSMICON));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.lpszClassName = kMainClass;
  RegisterClassExW(&wc);

  // Fixed size: no sizing border and no maximise box.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  // `this` travels as the creation parameter and reaches WndProc in WM_NCCREATE. The size of 200 x
  // 200 is provisional, as the real one is known once the fonts can be measured.
  // WS_EX_CONTROLPARENT lets the dialog navigation go into the child controls.
  hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, kMainClass, W(session::AppName).c_str(), style, CW_USEDEFAULT,
                          CW_USEDEFAULT, 200, 200, nullptr, nullptr, inst, this);
  if (hwnd_ == nullptr) throw std::runtime_error("the main window cannot be created");
  dpi_ = GetDpiForWindow(hwnd_);
  if (dpi_ == 0) dpi_ = 96;

  fonts_ = std::make_unique<FontSet>(face_, symbolFace_, dpi_);
  createControls(initialKey);
  applyFonts();
  resizeToContent(nullptr);
  layout();

  iconBig_ = loadAppIcon(GetSystemMetricsForDpi(SM_CXICON, dpi_));
  iconSmall_ = loadAppIcon(GetSystemMetricsForDpi(SM_CXSMICON, dpi_));
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(iconBig_));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(iconSmall_));

  tray_.Add(hwnd_, iconSmall_, W(session::AppName));
  // Set last, so that notifications the controls send while they are being filled do not reach the
  // session; onCommand() drops them until now.
  wired_ = true;
}

void MainWindow::createControls(const std::string& initialKey) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // Controls are made with no position or size, which layout() gives them. For a child window the
  // menu argument carries the control id.
  auto make = [&](DWORD ex, const wchar_t* cls, const std::wstring& text, DWORD style, int id) {
    return CreateWindowExW(ex, cls, text.c_str(), WS_CHILD | style, 0, 0, 0, 0, hwnd_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
  };
  int separator = IdSeparator0;
  // Ids are handed out in creation order from IdSeparator0. layout() counts the same way, so both
  // must go through the separators from top to bottom in equal number.
  auto makeSeparator = [&] { make(0, L"Static", L"", WS_VISIBLE | SS_ETCHEDHORZ, separator++); };

  // Creation order is the tab order. The FFmpeg notice's row is at the top.
  make(0, L"Static", W(session::MsgFFmpegMissing), SS_OWNERDRAW | SS_NOPREFIX, IdFFmpegNotice);
  // This button, the notice, the target row and the microphone list are made without WS_VISIBLE,
  // in agreement with their flags, which start as false. layout() shows them when a flag is set.
  make(0, L"Button", kOpenFolderLabel, WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON, IdOpenFolder);
  make(0, L"Static", kKeyLabel, WS_VISIBLE | SS_LEFT | SS_NOPREFIX, IdKeyLabel);
  HWND key = make(WS_EX_CLIENTEDGE, L"Edit", W(initialKey),
                  WS_VISIBLE | WS_TABSTOP | WS_GROUP | ES_AUTOHSCROLL, IdKey);
  // TRUE keeps the placeholder visible while the empty entry has the focus, which it gets when the
  // window is first shown.
  SendMessageW(key, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(kKeyPlaceholder));
  make(0, L"Button", kNVENCLabel, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, IdNVENC);
  makeSeparator();

  make(0, L"Static", kCaptureLabel, WS_VISIBLE | SS_LEFT | SS_NOPREFIX, IdCaptureLabel);
  // WS_GROUP on the first button and on the target list after the last one bounds the group in
  // which the arrow keys move. Only the first gets WS_TABSTOP here; setMode() moves it along with
  // the selection.
  for (int i = 0; i < 4; ++i) {
    // Plain radio buttons: this window decides the checks, so that clicking
    // the selected mode clears it.
    make(0, L"Button", W(kModes[i]), WS_VISIBLE | BS_RADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0),
         IdMode0 + i);
  }
  // A plain radio button reports a click when it gets the focus unchecked,
  // which would choose again a mode the user has just cleared.
  for (int i = 0; i < 4; ++i) SendMessageW(item(IdMode0 + i), BM_SETDONTCLICK, TRUE, 0);
  // Checked directly and not through setMode(), which would report a mode change to the session
  // during construction.
  SendMessageW(item(IdMode0), BM_SETCHECK, BST_CHECKED, 0);
  selectedMode_ = 0;

  HWND target = make(0, L"ComboBox", L"",
                     WS_TABSTOP | WS_GROUP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_HASSTRINGS, IdTarget);
  SendMessageW(target, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(W(session::EntryRefreshPrompt).c_str()));
  // With index -1 nothing is selected, and the field shows the cue text set next instead of the
  // prompt entry.
  SendMessageW(target, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  SendMessageW(target, CB_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(kTargetPlaceholder));
  // Drawn here: its "↻" is missing from some Japanese faces and needs the
  // symbol face beside the text face.
  make(0, L"Button", W(session::RefreshIdle), WS_TABSTOP | WS_GROUP | BS_OWNERDRAW, IdRefresh);
  makeSeparator();

  make(0, L"Static", kURLCaption, WS_VISIBLE | SS_LEFT | SS_NOPREFIX, IdURLCaption);
  make(0, L"Static", L"", WS_VISIBLE | SS_OWNERDRAW, IdURL);
  make(0, L"Button", W(session::CopyIdle), WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON, IdCopy);
  // Beside the copy button, in the tab order as on the screen.
  make(0, L"Static", W(std::string(sound::RowLabel) + ":"), WS_VISIBLE | SS_LEFT | SS_NOPREFIX, IdSoundLabel);
  HWND soundList = make(0, L"ComboBox", L"",
                        WS_VISIBLE | WS_TABSTOP | WS_GROUP | CBS_DROPDOWNLIST | CBS_HASSTRINGS, IdSound);
  // Filled in the order of sound::Labels(), because onCommand() and ShowSound() convert between a
  // label and a list index by position alone.
  for (const auto& label : sound::Labels())
    SendMessageW(soundList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(W(label).c_str()));
  SendMessageW(soundList, CB_SETCURSEL, 0, 0);
  HWND mics = make(0, L"ComboBox", L"",
                   WS_TABSTOP | WS_GROUP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_HASSTRINGS, IdMic);
  SendMessageW(mics, CB_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(W(sound::EntryNoMic).c_str()));
  makeSeparator();

  make(0, L"Static", L"", WS_VISIBLE | SS_OWNERDRAW, IdDot);
  // SS_EDITCONTROL makes the control break lines as a multi-line edit does. layout() measures the
  // same text with DT_EDITCONTROL, so the height it reserves fits what is drawn.
  make(0, L"Static", W(ffmpeg::String(ffmpeg::StateStopped)),
       WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, IdStatus);
  makeSeparator();

  make(0, L"Button", kStartLabel, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_OWNERDRAW, IdStart);
  // Created disabled beside an enabled start button, the same state that ShowControls() sets when
  // the window is not locked.
  make(0, L"Button", kStopLabel, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_OWNERDRAW | WS_DISABLED, IdStop);
}

// Hands the current fonts to the child windows. After a DPI change the controls still hold handles
// from the former FontSet until this has run, so it must follow directly on the replacement of
// fonts_.
void MainWindow::applyFonts() {
  for (HWND c = GetWindow(hwnd_, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    const int id = GetDlgCtrlID(c);
    const HFONT f = (id == IdKeyLabel || id == IdStatus) ? fonts_->Bold() : fonts_->Normal();
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(f), FALSE);
  }
  // A new font resets the entry's margins.
  SendMessageW(item(IdKey), EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(px(4), px(4)));
  // The list's field as tall as the buttons beside it.
  HDC dc = GetDC(hwnd_);
  const int lineH = lineHeight(dc, fonts_->Normal());
  ReleaseDC(hwnd_, dc);
  // Index -1 addresses the closed field of the drop-down list and not the entries in its open
  // list.
  for (int id : {IdTarget, IdSound, IdMic})
    SendMessageW(item(id), CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), lineH + px(6));
  // WM_SETFONT was sent without a redraw, so one repaint at the end covers all the changes.
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// The content's size: 440 x 400 DIPs unless the capture row or the rows
// with the target row shown need more.
SIZE MainWindow::contentSize() {
  HDC dc = GetDC(hwnd_);
  const int lineH = lineHeight(dc, fonts_->Normal());
  const int radio = GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi_) + px(6);
  // The width that the capture row needs: the label with its gap, then for each mode the glyph,
  // its text and, except after the last, 12 DIPs of space. layout() advances by the same amounts.
  int row = measure(dc, fonts_->Normal(), kCaptureLabel).cx + px(kGap);
  for (int i = 0; i < 4; ++i)
    row += radio + measure(dc, fonts_->Normal(), W(kModes[i])).cx + (i < 3 ? px(12) : 0);
  // The microphone field counts with its least width even while it is hidden, so the window does
  // not have to grow when a choice with a microphone is made.
  const SoundWidths sound = soundWidths(dc);
  const int width =
      std::max({px(kContentWidth), row + 2 * px(kMargin),
                copyWidth(dc) + sound.label + sound.choice + sound.micMin + 3 * px(kGap) + 2 * px(kMargin)});

  // The same steps as layout(), every row shown, the address on one line.
  const int editH = lineH + px(10);
  const int checkH = std::max(lineH, GetSystemMetricsForDpi(SM_CYMENUCHECK, dpi_)) + px(4);
  const int buttonH = lineH + px(12);
  // A separator takes 2 physical pixels at any DPI plus the gap below it, as in placeSeparator.
  const int separator = 2 + px(kGap);
  // The notice wraps beside its button, as layout() places it.
  const int noticeW = width - 2 * px(kMargin) - openFolderWidth(dc) - px(kGap);
  const int notice = noticeHeight(dc, W(session::MsgFFmpegMissing), noticeW, buttonH) + px(kGap);
  ReleaseDC(hwnd_, dc);
  // A row added to or changed in layout() needs the same change in this sum. At 96 DPI with lines
  // of 16 pixels and check glyphs no taller than that, the rows without the notice come to 328. A
  // one-line notice adds 44 + 8, giving 380, so the minimum of 400 holds; a four-line notice adds
  // 80 + 8, and the window becomes 416 high.
  const int height = notice + px(kMargin) + editH + px(kGap) + checkH + px(kGap) + separator + checkH +
                     px(kGap) + buttonH + px(kGap) + separator + lineH + px(4) + lineH + px(4) + buttonH +
                     px(kGap) + separator + std::max(lineH, px(kDot)) + px(kGap) + separator + buttonH +
                     px(10) + px(kMargin);
  return SIZE{width, std::max(px(kContentHeight), height)};
}

// Sizes the window so that its client area equals contentSize(). `suggested` is the rectangle that
// comes with WM_DPICHANGED: just its position is taken, since the size follows from the content at
// the new DPI. With null the window stays where it is.
void MainWindow::resizeToContent(const RECT* suggested) {
  const SIZE content = contentSize();
  RECT r{0, 0, content.cx, content.cy};
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
  const DWORD ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
  // Turns the client size into a window size by adding the caption and borders for this window's
  // own DPI, which can differ from the system's.
  AdjustWindowRectExForDpi(&r, style, FALSE, ex, dpi_);
  if (suggested != nullptr) {
    SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  } else {
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// Walks down the rows with y as the top of the next one, and collects the moves so that they take
// effect together. It reads the texts from the controls themselves, so a caller sets a text or a
// row flag first and calls this afterwards.
void MainWindow::layout() {
  RECT client{};
  GetClientRect(hwnd_, &client);
  HDC dc = GetDC(hwnd_);
  const int lineH = lineHeight(dc, fonts_->Normal());
  const int margin = px(kMargin);
  const int gap = px(kGap);
  const int x0 = margin;
  // The usable width between the margins: a client area of 440 at 96 DPI leaves 416.
  const int width = client.right - 2 * margin;
  const int editH = lineH + px(10);
  const int checkH = std::max(lineH, GetSystemMetricsForDpi(SM_CYMENUCHECK, dpi_)) + px(4);
  const int buttonH = lineH + px(12);
  const int radioGlyph = GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi_) + px(6);

  // Where every control stands now, to know whether anything moves.
  std::vector<std::pair<HWND, RECT>> before;
  // A hidden control is recorded with an empty rectangle, so that showing or hiding it counts as a
  // move further down. While the main window itself is hidden every child is, too, and no repaint
  // is forced.
  for (HWND c = GetWindow(hwnd_, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    RECT r{};
    if (IsWindowVisible(c)) {
      GetWindowRect(c, &r);
      MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&r), 2);
    }
    before.emplace_back(c, r);
  }

  // The target row comes and goes in the same move as the rows below it;
  // so does the FFmpeg notice's row.
  const UINT rowShow = targetRowShown_ ? SWP_SHOWWINDOW : SWP_HIDEWINDOW;
  const UINT noticeShow = noticeShown_ ? SWP_SHOWWINDOW : SWP_HIDEWINDOW;
  const UINT micShow = micShown_ ? SWP_SHOWWINDOW : SWP_HIDEWINDOW;
  // 29 is the initial room in the list of moves, which the system enlarges when it is needed.
  HDWP defer = BeginDeferWindowPos(29);
  auto place = [&](int id, int x, int y, int w, int h) {
    // The optional rows get an explicit show or hide flag with each placement. For the other
    // controls the flag is 0, which leaves their visibility alone.
    const UINT show = (id == IdTarget || id == IdRefresh)            ? rowShow
                      : (id == IdFFmpegNotice || id == IdOpenFolder) ? noticeShow
                      : id == IdMic                                  ? micShow
                                                                     : 0;
    // DeferWindowPos may return a different handle from the one it was given, so the result has to
    // replace it for the next call.
    defer = DeferWindowPos(defer, item(id), nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE | show);
  };
  int separator = IdSeparator0;
  int y = margin;
  auto placeSeparator = [&] {
    place(separator++, x0, y, width, 2);
    y += 2 + gap;
  };

  // 0. While no FFmpeg is found: what to do, and the button beside it.
  if (noticeShown_) {
    const int folderW = openFolderWidth(dc);
    const int noticeW = width - folderW - gap;
    const int rowH = noticeHeight(dc, text(IdFFmpegNotice), noticeW, buttonH);
    place(IdFFmpegNotice, x0, y, noticeW, rowH);
    // The button is centred on the notice's height: in a row of 64 pixels a button of 28 starts 18
    // below the top.
    place(IdOpenFolder, x0 + width - folderW, y + (rowH - buttonH) / 2, folderW, buttonH);
    y += rowH + gap;
  } else {
    // A hidden row still gets placed, because the hide flag travels with the placement, but y does
    // not advance, so the rows below move up.
    place(IdFFmpegNotice, x0, y, 0, 0);
    place(IdOpenFolder, x0, y, 0, 0);
  }
  // 1. Key row: the bold label, the entry filling the rest.
  const int keyLabelW = measure(dc, fonts_->Bold(), kKeyLabel).cx;
  // The label is centred on the taller entry: with 16-pixel lines the entry has 26, and the label
  // starts 5 lower.
  place(IdKeyLabel, x0, y + (editH - lineH) / 2, keyLabelW, lineH);
  place(IdKey, x0 + keyLabelW + gap, y, width - keyLabelW - gap, editH);
  y += editH + gap;
  // 2. GPU box.
  place(IdNVENC, x0, y, width, checkH);
  y += checkH + gap;
  // 3.
  placeSeparator();
  // 4. Capture: the label and the four modes in one row, then the target row.
  const int captureW = measure(dc, fonts_->Normal(), kCaptureLabel).cx;
  place(IdCaptureLabel, x0, y + (checkH - lineH) / 2, captureW, lineH);
  int x = x0 + captureW + gap;
  for (int i = 0; i < 4; ++i) {
    const int w = radioGlyph + measure(dc, fonts_->Normal(), W(kModes[i])).cx;
    place(IdMode0 + i, x, y, w, checkH);
    x += w + px(12);
  }
  y += checkH + gap;
  if (targetRowShown_) {
    // Wide enough for the idle and the busy label, so that the button keeps its width when
    // ShowControls() swaps them without a new layout.
    const int refreshW = std::max(measure(dc, fonts_->Normal(), W(session::RefreshIdle)).cx,
                                  measure(dc, fonts_->Normal(), W(session::RefreshBusy)).cx) +
                         px(24);
    // The height of a drop-down list is that of its open list; the field
    // takes what the font needs.
    place(IdTarget, x0, y, width - refreshW - gap, buttonH + px(200));
    place(IdRefresh, x0 + width - refreshW, y, refreshW, buttonH);
    y += buttonH + gap;
  } else {
    place(IdTarget, x0, y, 0, 0);
    place(IdRefresh, x0, y, 0, 0);
  }
  // 5.
  placeSeparator();
  // 6. The address: caption, the wrapping address, the copy button.
  place(IdURLCaption, x0, y, width, lineH);
  y += lineH + px(4);
  const auto lines = wrapAnywhere(dc, fonts_->Normal(), text(IdURL), width);
  // An empty address still takes one line, so the copy button does not jump up while there is
  // none.
  const int urlH = lineH * static_cast<int>(std::max<std::size_t>(1, lines.size()));
  place(IdURL, x0, y, width, urlH);
  y += urlH + px(4);
  const int copyW = copyWidth(dc);
  // copyWidth() covers both labels of this button, which lets ShowCopyLabel() change the text
  // without calling layout().
  place(IdCopy, x0, y, copyW, buttonH);
  // The sound row shares the copy button's line, the window having no
  // height to spare: its label, the four choices, then the microphones in
  // what is left when a choice has one. (The height of a drop-down list is
  // that of its open list.)
  const SoundWidths sound = soundWidths(dc);
  int soundX = x0 + copyW + gap;
  place(IdSoundLabel, soundX, y + (buttonH - lineH) / 2, sound.label, lineH);
  soundX += sound.label;
  place(IdSound, soundX, y, sound.choice, buttonH + px(200));
  soundX += sound.choice + gap;
  if (micShown_)
    place(IdMic, soundX, y, x0 + width - soundX, buttonH + px(200));
  else
    place(IdMic, soundX, y, 0, 0);
  y += buttonH + gap;
  // 7.
  placeSeparator();
  // 8. Status: the dot at the first line's middle, the bold text beside it.
  const int textX = x0 + px(kDot) + px(6);
  // DT_CALCRECT keeps this width and extends the bottom to the height of the wrapped text.
  RECT measureRect{0, 0, x0 + width - textX, 0};
  const std::wstring status = text(IdStatus);
  HGDIOBJ old = SelectObject(dc, fonts_->Bold());
  DrawTextW(dc, status.c_str(), static_cast<int>(status.size()), &measureRect,
            DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
  SelectObject(dc, old);
  // With lines of 16 pixels an empty status gets 16, two lines get 32, and five lines, 80 as
  // measured, are held at 48.
  const int statusH = std::clamp(static_cast<int>(measureRect.bottom), lineH, lineH * kStatusMaxLines);
  // The first line is as tall as the larger of text and dot, and both are centred in it. With
  // 16-pixel text and a 14-pixel dot the dot sits 1 pixel lower than the text's top.
  const int firstLine = std::max(lineH, px(kDot));
  place(IdDot, x0, y + (firstLine - px(kDot)) / 2, px(kDot), px(kDot));
  place(IdStatus, textX, y + (firstLine - lineH) / 2, x0 + width - textX, statusH);
  y += std::max(firstLine, statusH) + gap;
  // 9.
  placeSeparator();
  // 10. Start and stop in two equal columns.
  const int half = (width - gap) / 2;
  place(IdStart, x0, y, half, buttonH + px(10));
  place(IdStop, x0 + width - half, y, half, buttonH + px(10));

  ReleaseDC(hwnd_, dc);
  EndDeferWindowPos(defer);
  // The address is painted by drawWrapped(), and its text can change while the control keeps its
  // rectangle, in which case the repaint below would not happen.
  InvalidateRect(item(IdURL), nullptr, TRUE);

  bool moved = false;
  // Compares the places after the deferred move with those recorded before it, in the same client
  // coordinates.
  for (const auto& [c, was] : before) {
    RECT now{};
    if (IsWindowVisible(c)) {
      GetWindowRect(c, &now);
      MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&now), 2);
    }
    moved = moved || !EqualRect(&now, &was);
  }
  // Moved controls leave their old pixels behind on some systems (Wine's
  // window surfaces among them) until something repaints: repaint all of it,
  // the background first, then every control where it now stands.
  if (moved)
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

void MainWindow::ShowFirst(int showCmd) {
  ShowWindow(hwnd_, showCmd);
  UpdateWindow(hwnd_);
  // Started by the user, we may take the front; the entry gets the keys.
  SetForegroundWindow(hwnd_);
  SetFocus(item(IdKey));
}

void MainWindow::Bring() {
  // SW_SHOW would leave a minimised window minimised, hence the separate restore. The focus is not
  // set here: becoming active brings WM_ACTIVATE, where handle() puts it back on the last control.
  ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(hwnd_);
}

// The null check covers the time after Destroy(), when messages may still come through the loop.
bool MainWindow::TranslateDialog(MSG& msg) { return hwnd_ != nullptr && IsDialogMessageW(hwnd_, &msg); }

void MainWindow::Quit() {
  if (ended_) return;
  // Set before the shutdown, so that a second call arriving while the session is still stopping
  // returns at once. session_ is used without a check, so Create() must have run.
  ended_ = true;
  session_->Shutdown();
  tray_.Remove();
  PostQuitMessage(0);
}

void MainWindow::Destroy() {
  tray_.Remove();
  if (hwnd_ != nullptr) {
    // Cuts the link to this object first. DestroyWindow sends further messages to WndProc, which
    // then go to DefWindowProcW instead of an object that may be inside its destructor.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
  // The icons go after the window and the tray entry that show them. Setting both to null makes a
  // second call harmless, as the destructor always calls this too.
  if (iconBig_ != nullptr) DestroyIcon(iconBig_);
  if (iconSmall_ != nullptr) DestroyIcon(iconSmall_);
  iconBig_ = iconSmall_ = nullptr;
}

// ---- session::View -------------------------------------------------------

void MainWindow::ShowStatus(const std::string& statusText, std::optional<session::Rgba> dot) {
  SetWindowTextW(item(IdStatus), W(statusText).c_str());
  // Without a colour the dot keeps the one it had. layout() follows in either case, because the
  // new text may wrap to another number of lines and move the buttons below.
  if (dot) {
    dotColor_ = RGB(dot->r, dot->g, dot->b);
    InvalidateRect(item(IdDot), nullptr, FALSE);
  }
  layout();
}

void MainWindow::ShowControls(bool locked, bool refreshBusy) {
  // Start and stop are always opposites, which keepFocusUsable() relies on to find the button that
  // can be used. The copy and folder buttons are not touched and stay usable during a stream.
  EnableWindow(item(IdStart), !locked);
  EnableWindow(item(IdStop), locked);
  for (int i = 0; i < 4; ++i) EnableWindow(item(IdMode0 + i), !locked);
  EnableWindow(item(IdTarget), !locked);
  EnableWindow(item(IdSound), !locked);
  EnableWindow(item(IdMic), !locked);
  EnableWindow(item(IdKey), !locked);
  EnableWindow(item(IdNVENC), !locked);
  EnableWindow(item(IdRefresh), !locked && !refreshBusy);
  SetWindowTextW(item(IdRefresh), W(refreshBusy ? session::RefreshBusy : session::RefreshIdle).c_str());
  // Last, because it looks at the enabled states just set: the control with the focus may be among
  // those now disabled.
  keepFocusUsable();
}

void MainWindow::ShowTargetRow(bool visible) {
  targetRowShown_ = visible;
  layout();
  keepFocusUsable();
}

void MainWindow::fillList(HWND list, const std::vector<std::string>& entries) {
  // This also drops the selection, so a caller has to set one after the call, even if it is -1 for
  // none.
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  HDC dc = GetDC(hwnd_);
  int widest = 0;
  for (const auto& e : entries) {
    const std::wstring w = W(e);
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
    widest = std::max(widest, static_cast<int>(measure(dc, fonts_->Normal(), w).cx));
  }
  ReleaseDC(hwnd_, dc);
  // Long names stay readable in the open list.
  RECT r{};
  GetWindowRect(list, &r);
  // The widest entry plus padding and a scroll bar, at most 640 DIPs. At 96 DPI with a 17-pixel
  // scroll bar an entry of 300 gives 329; a field of 250 then opens 329 wide, while one of 350
  // keeps its 350.
  const int want = std::min(widest + px(12) + GetSystemMetricsForDpi(SM_CXVSCROLL, dpi_), px(640));
  SendMessageW(list, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(std::max<int>(want, r.right - r.left)), 0);
}

void MainWindow::ShowTargets(const std::vector<std::string>& entries) {
  HWND list = item(IdTarget);
  fillList(list, entries);
  // A resumed stream's target, once a list has it (a window opened after the
  // login shows up at a later refresh); otherwise none chosen.
  const auto wanted =
      wantedTarget_.empty() ? entries.end() : std::find(entries.begin(), entries.end(), wantedTarget_);
  // With equal names in the list the first one is taken.
  const int select = wanted == entries.end() ? -1 : static_cast<int>(wanted - entries.begin());
  // Used once: after a match the next listing starts without a selection. Without a match the name
  // is kept for a later listing.
  if (wanted != entries.end()) wantedTarget_.clear();
  // Setting the selection by message does not cause CBN_SELCHANGE, so this is not taken for the
  // user's own pick in onCommand().
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(select), 0);
}

void MainWindow::ShowSound(const std::string& sourceLabel, const std::vector<std::string>& micEntries,
                           const std::string& selectedMic, bool micVisible) {
  const auto& labels = sound::Labels();
  const auto at = std::find(labels.begin(), labels.end(), sourceLabel);
  // A label that is not in the list falls back to the first choice, as onCommand() does for a
  // missing selection. The session is not called back, since CB_SETCURSEL sends no change
  // notification.
  SendMessageW(item(IdSound), CB_SETCURSEL, at == labels.end() ? 0 : static_cast<WPARAM>(at - labels.begin()),
               0);
  HWND list = item(IdMic);
  if (micShown_ != micVisible) {
    micShown_ = micVisible;
    layout();
    keepFocusUsable();
  }
  // After the layout: the open list is at least as wide as the field.
  fillList(list, micEntries);
  // An empty or unlisted microphone leaves the field without a selection, and it then shows the
  // cue text given in createControls().
  const auto mic = std::find(micEntries.begin(), micEntries.end(), selectedMic);
  const int select =
      selectedMic.empty() || mic == micEntries.end() ? -1 : static_cast<int>(mic - micEntries.begin());
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(select), 0);
}

void MainWindow::ShowFFmpegMissing(const std::string& notice) {
  // An empty notice hides the row and leaves the old text in the control, where it does no harm
  // because layout() skips a hidden notice.
  if (!notice.empty()) SetWindowTextW(item(IdFFmpegNotice), W(notice).c_str());
  noticeShown_ = !notice.empty();
  layout();
  keepFocusUsable();
}

void MainWindow::ShowURL(const std::string& url) {
  SetWindowTextW(item(IdURL), W(url).c_str());
  layout();
}

void MainWindow::ShowCopyLabel(const std::string& label) { SetWindowTextW(item(IdCopy), W(label).c_str()); }

void MainWindow::CopyToClipboard(const std::string& value) {
  const std::wstring w = W(value);
  // Another program may hold the clipboard for a moment.
  bool open = false;
  // Ten tries with 20 ms between them hold up the UI thread for about 200 ms at most. After that
  // the copy is dropped without a message.
  for (int i = 0; i < 10 && !(open = OpenClipboard(hwnd_)); ++i) Sleep(20);
  if (!open) return;
  EmptyClipboard();
  // The size is in bytes and includes the terminator that CF_UNICODETEXT requires: 20 characters
  // of 2 bytes take 42.
  const std::size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    if (void* p = GlobalLock(mem)) {
      std::memcpy(p, w.c_str(), bytes);
      GlobalUnlock(mem);
      // On success the system owns the memory and it must not be freed here; on failure it is
      // still ours.
      if (SetClipboardData(CF_UNICODETEXT, mem) == nullptr) GlobalFree(mem);
    } else {
      GlobalFree(mem);
    }
  }
  CloseClipboard();
}

// Hiding is possible as long as the tray icon can bring the window back. Without one a hidden
// window would be out of reach, so it is minimised and keeps its taskbar button.
void MainWindow::PutAway() { ShowWindow(hwnd_, trayUp() ? SW_HIDE : SW_MINIMIZE); }

// A minimised window still counts as visible for IsWindowVisible, hence the second test.
bool MainWindow::WindowSeen() { return IsWindowVisible(hwnd_) && !IsIconic(hwnd_); }

bool MainWindow::HasTray() { return trayUp(); }

// The notification area may come up after us, and its "taskbar created"
// broadcast may have gone out before our window could hear it: ask again.
bool MainWindow::trayUp() {
  if (!tray_.Present()) tray_.Readd();
  return tray_.Present();
}

void MainWindow::Notify(const std::string& message) { tray_.Balloon(W(session::AppName), W(message)); }

void MainWindow::ShowTooltip(const std::string& tip) { tray_.SetTip(W(tip)); }

// ---- events ----------------------------------------------------------------

std::wstring MainWindow::text(int id) const { return windowText(item(id)); }

std::string MainWindow::selectedModeLabel() const {
  // No selected mode is passed to the session as an empty string.
  return selectedMode_ < 0 ? std::string() : std::string(kModes[selectedMode_]);
}

std::string MainWindow::selectedTarget() const {
  HWND list = item(IdTarget);
  const LRESULT sel = SendMessageW(list, CB_GETCURSEL, 0, 0);
  // No selection and a failed read both give an empty string, so the session gets no separate sign
  // of an error.
  if (sel == CB_ERR) return {};
  const LRESULT n = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(sel), 0);
  if (n == CB_ERR) return {};
  std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
  const LRESULT got =
      SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(s.data()));
  s.resize(got == CB_ERR ? 0 : static_cast<std::size_t>(got));
  return platform::narrow(s);
}

void MainWindow::onModeClicked(int index) {
  wantedTarget_.clear();  // the user's choice replaces a resumed one
  // Clicking the selected mode clears it and any other click selects: with mode 2 selected, a
  // click on 2 gives -1 and a click on 1 gives 1.
  setMode(selectedMode_ == index ? -1 : index);
}

void MainWindow::setMode(int index) {
  // Stored before the loop and the call to the session, which both read it back, the latter
  // through selectedModeLabel().
  selectedMode_ = index;
  for (int i = 0; i < 4; ++i) {
    HWND radio = item(IdMode0 + i);
    SendMessageW(radio, BM_SETCHECK, i == selectedMode_ ? BST_CHECKED : BST_UNCHECKED, 0);
    // Tab enters the group at the selected mode (the first when none is).
    const LONG_PTR style = GetWindowLongPtrW(radio, GWL_STYLE);
    // Exactly one button of the group is a tab stop. For -1 it is the first, as otherwise the
    // group could not be reached with Tab.
    const bool stop = i == (selectedMode_ < 0 ? 0 : selectedMode_);
    SetWindowLongPtrW(radio, GWL_STYLE,
                      stop ? (style | WS_TABSTOP) : (style & ~static_cast<LONG_PTR>(WS_TABSTOP)));
  }
  session_->ModeChanged(selectedModeLabel());
}

// Takes notifications from the controls and the commands of the dialog navigation. Edit and list
// notifications are handled by id first, because their codes mean something else than a button's
// BN_CLICKED.
void MainWindow::onCommand(int id, int code, HWND ctl) {
  if (!wired_) return;
  if (id == IdKey) {
    if (code == EN_CHANGE) session_->KeyChanged(platform::narrow(text(IdKey)));
    return;
  }
  if (id == IdTarget) {
    if (code == CBN_SELCHANGE) wantedTarget_.clear();  // the user's own pick
    return;
  }
  if (id == IdSound || id == IdMic) {
    // A change in either list reports both values, so the session receives the pair as it now
    // stands.
    if (code != CBN_SELCHANGE) return;
    const auto& labels = sound::Labels();
    const LRESULT source = SendMessageW(item(IdSound), CB_GETCURSEL, 0, 0);
    const LRESULT mic = SendMessageW(item(IdMic), CB_GETCURSEL, 0, 0);
    std::string micEntry;
    if (mic >= 0) {
      // The buffer has no extra character: the terminator that CB_GETLBTEXT writes falls on the
      // string's own, which is also zero.
      std::wstring w(static_cast<std::size_t>(SendMessageW(item(IdMic), CB_GETLBTEXTLEN, mic, 0)), L'\0');
      SendMessageW(item(IdMic), CB_GETLBTEXT, mic, reinterpret_cast<LPARAM>(w.data()));
      micEntry = platform::narrow(w);
    }
    // A missing selection, -1, is read as the first choice and must be caught before the
    // conversion to an unsigned index.
    const std::size_t s = source < 0 ? 0 : static_cast<std::size_t>(source);
    session_->SoundChanged(s < labels.size() ? labels[s] : labels[0], micEntry);
    return;
  }
  if (id == IDCANCEL) {  // Esc, as in a dialog
    PutAway();
    return;
  }
  // A command that names a disabled control is ignored, so a locked start button cannot be
  // triggered. A command without a control handle passes, there being nothing to test.
  if (code != BN_CLICKED || (ctl != nullptr && !IsWindowEnabled(ctl))) return;
  switch (id) {
    // The session is given the key as it stands in the entry, not the address shown in the window.
    case IdCopy: session_->CopyPressed(platform::narrow(text(IdKey))); break;
    case IdRefresh: session_->RefreshPressed(selectedModeLabel()); break;
    case IdStart: session_->StartPressed(currentInput()); break;
    case IdStop: session_->StopPressed(); break;
    case IdOpenFolder: openProgramFolder(); break;
    default:
      if (id >= IdMode0 && id < IdMode0 + 4) onModeClicked(id - IdMode0);
      break;
  }
}

void MainWindow::onTrayEvent(UINT mouseMsg) {
  switch (mouseMsg) {
    case WM_LBUTTONUP: Bring(); break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU: {
      // The mark shows whether the login would start this program with a
      // valid choice, as the Run key holds it now (not what we last wrote).
      const bool registered = session::StartAtLoginMark();
      // RunMenu returns the chosen entry. The toggle is the opposite of the mark read just before
      // the menu opened, so it matches what the user saw.
      switch (tray_.RunMenu(registered)) {
        case kMenuShow: Bring(); break;
        case kMenuStartAtLogin: StartAtLoginToggled(!registered); break;
        case kMenuQuit: Quit(); break;
        default: break;
      }
      break;
    }
    default: break;
  }
}

// Reads the form at the moment of the call. The sound choice is not part of it, as onCommand()
// passes that to the session whenever it changes.
session::StartInput MainWindow::currentInput() const {
  session::StartInput in;
  in.key = platform::narrow(text(IdKey));
  in.mode = selectedModeLabel();
  in.selectedTarget = selectedTarget();
  in.useNVENC = SendMessageW(item(IdNVENC), BM_GETCHECK, 0, 0) == BST_CHECKED;
  return in;
}

// `!checked` is the state before the click; coming from the tray menu, that is the mark the menu
// showed. The form is read at this moment, so later edits to it are not part of what is passed.
void MainWindow::StartAtLoginToggled(bool checked) {
  (void)session::ChooseStartAtLogin(*session_, !checked, currentInput());
}

void MainWindow::Resume(const autostart::Choice& choice) {
  // The window, when opened, reads as the user chose: mode, target, GPU box.
  const session::StartInput form = session::FormOfChoice(choice);
  // Stored before setMode() below, whose report to the session can lead to a new target list, and
  // ShowTargets() needs the name by then.
  wantedTarget_ = form.selectedTarget;
  // Goes through setMode() and not onModeClicked(), which would clear the wanted target. A mode
  // that is already selected is not reported again, and an unknown one leaves the selection as it
  // is.
  for (int i = 0; i < 4; ++i) {
    if (form.mode == kModes[i] && selectedMode_ != i) setMode(i);
  }
  SendMessageW(item(IdNVENC), BM_SETCHECK, form.useNVENC ? BST_CHECKED : BST_UNCHECKED, 0);
  // Without a notification area the window must stay reachable.
  if (!trayUp()) ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
  session_->ResumeStart(choice);
}

// The notice's text box at `width`, padded; never lower than the button.
int MainWindow::noticeHeight(HDC dc, const std::wstring& notice, int width, int buttonH) {
  // The text gets the width less the padding on both sides: a box of 300 at 96 DPI wraps at 284.
  // The flags must match those in drawNotice(), or the text would take other lines than the height
  // allows for.
  RECT r{0, 0, width - 2 * px(kNoticePad), 0};
  HGDIOBJ old = SelectObject(dc, fonts_->Normal());
  DrawTextW(dc, notice.c_str(), static_cast<int>(notice.size()), &r,
            DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
  SelectObject(dc, old);
  // With 16-pixel lines and a 28-pixel button, one line of text would need 32, but the result is
  // 44 for the button's sake; four lines give 80.
  return std::max(static_cast<int>(r.bottom) + 2 * px(kNoticePad), buttonH + 2 * px(kNoticePad));
}

int MainWindow::copyWidth(HDC dc) {
  // The larger of the two labels plus 12 DIPs on either side. contentSize() and layout() both use
  // it, which keeps the window wide enough for the row.
  return std::max(measure(dc, fonts_->Normal(), W(session::CopyIdle)).cx,
                  measure(dc, fonts_->Normal(), W(session::CopyDone)).cx) +
         px(24);
}

MainWindow::SoundWidths MainWindow::soundWidths(HDC dc) {
  SoundWidths w;
  // The label carries the gap before its list, as the capture label does.
  w.label = measure(dc, fonts_->Normal(), W(std::string(sound::RowLabel) + ":")).cx + px(4);
  // The widest label decides, so the field does not change its width with the selection. At 96 DPI
  // a label of 80 with a 17-pixel arrow gives 80 + 17 + 16 = 113.
  for (const auto& label : sound::Labels())
    w.choice = std::max(w.choice, static_cast<int>(measure(dc, fonts_->Normal(), W(label)).cx));
  // Room for the field's arrow and borders.
  w.choice += GetSystemMetricsForDpi(SM_CXVSCROLL, dpi_) + px(16);
  w.micMin = px(96);
  return w;
}

int MainWindow::openFolderWidth(HDC dc) {
  return measure(dc, fonts_->Normal(), kOpenFolderLabel).cx + px(24);
}

// The folder this program runs from, where the launch looks for ffmpeg.exe
// first, in Explorer.
void MainWindow::openProgramFolder() {
  const auto self = platform::executablePath();
  // When the program's own path cannot be found the button does nothing.
  if (!self) return;
  const std::wstring folder = self->parent_path().wstring();
  ShellExecuteW(hwnd_, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void MainWindow::keepFocusUsable() {
  // Covers two cases: the focus is inside this window and has to move now, or it is elsewhere and
  // lastFocus_ holds the control that gets it at the next activation.
  HWND focus = GetFocus();
  const bool ours = focus != nullptr && IsChild(hwnd_, focus);
  HWND current = ours ? focus : lastFocus_;
  if (current != nullptr && IsWindowEnabled(current) && IsWindowVisible(current)) return;
  // The control that had the focus went disabled or hidden: move on to the
  // button that now does something, else the first control that can take it.
  HWND next = IsWindowEnabled(item(IdStop)) ? item(IdStop) : item(IdStart);
  // With neither start nor stop enabled, the first control in the tab order that can take the
  // focus is used.
  if (!IsWindowEnabled(next)) next = GetNextDlgTabItem(hwnd_, nullptr, FALSE);
  // SetFocus also activates the window, so it is called just when the focus is already ours.
  // Otherwise a change reported by the session would pull the user out of another window.
  if (ours) {
    SetFocus(next);
  } else {
    lastFocus_ = next;
  }
}

void MainWindow::onEndSession() {
  // The system may end the process any time after this returns: stop now.
  Quit();
}

// ---- drawing ---------------------------------------------------------------

bool MainWindow::drawItem(const DRAWITEMSTRUCT& di) {
  // For an id that is not drawn here the result is false, and handle() passes the message on to
  // DefWindowProcW.
  switch (di.CtlID) {
    case IdDot: drawDot(di); return true;
    case IdURL: drawWrapped(di); return true;
    case IdStart:
    case IdStop: drawButton(di); return true;
    case IdRefresh: drawPushButton(di); return true;
    case IdFFmpegNotice: drawNotice(di); return true;
    default: return false;
  }
}

void MainWindow::drawDot(const DRAWITEMSTRUCT& di) {
  paintDisc(di.hDC, di.rcItem, dotColor_, GetSysColor(COLOR_BTNFACE));
}

void MainWindow::drawWrapped(const DRAWITEMSTRUCT& di) {
  const RECT& r = di.rcItem;
  // The old text must be erased first, since the lines are drawn with a transparent background.
  FillRect(di.hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
  HDC dc = di.hDC;
  // layout() gave this control the same width it wrapped the address at, so the lines come out
  // equal and fit the reserved height.
  const auto lines = wrapAnywhere(dc, fonts_->Normal(), text(IdURL), r.right - r.left);
  HGDIOBJ old = SelectObject(dc, fonts_->Normal());
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  const int lineH = lineHeight(dc, fonts_->Normal());
  int y = r.top;
  for (const auto& line : lines) {
    TextOutW(dc, r.left, y, line.c_str(), static_cast<int>(line.size()));
    y += lineH;
  }
  SelectObject(dc, old);
}

void MainWindow::fillRoundRect(HDC dc, const RECT& r, COLORREF fill, COLORREF border) const {
  HBRUSH brush = CreateSolidBrush(fill);
  HPEN pen = CreatePen(PS_SOLID, 1, border);
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  RoundRect(dc, r.left, r.top, r.right, r.bottom, px(6), px(6));
  // The old pen and brush go back before the deletion, because an object still selected into a DC
  // cannot be deleted and would leak.
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(pen);
  DeleteObject(brush);
}

void MainWindow::drawButton(const DRAWITEMSTRUCT& di) {
  HDC dc = di.hDC;
  const RECT& r = di.rcItem;
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  const bool accent = di.CtlID == IdStart;
  COLORREF fill = accent ? kAccent : kDanger;
  // Disabled is tested before pressed, so a button that has both states looks disabled.
  if (di.itemState & ODS_DISABLED) {
    fill = accent ? kAccentDisabled : kDangerDisabled;
  } else if (di.itemState & ODS_SELECTED) {
    fill = accent ? kAccentPressed : kDangerPressed;
  }
  // The border has the fill's colour, so no outline shows. The corners outside the rounding keep
  // the window background painted above.
  fillRoundRect(dc, r, fill, fill);

  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  DrawLineWithFallback(dc, windowText(di.hwndItem), r, fonts_->Bold(), fonts_->Symbol(), DT_CENTER);
  // ODS_NOFOCUSRECT is set while the system hides keyboard cues, for instance when the mouse is
  // being used, and the rectangle then stays away.
  if ((di.itemState & ODS_FOCUS) && !(di.itemState & ODS_NOFOCUSRECT)) {
    RECT focus = r;
    InflateRect(&focus, -px(3), -px(3));
    // DrawFocusRect inverts pixels through a dotted pattern that depends on the DC's text and
    // background colours, so black on white replaces the white that the label was drawn in.
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, RGB(255, 255, 255));
    DrawFocusRect(dc, &focus);
  }
}

void MainWindow::drawNotice(const DRAWITEMSTRUCT& di) {
  HDC dc = di.hDC;
  const RECT& r = di.rcItem;
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  fillRoundRect(dc, r, kNoticeFill, kNoticeBorder);
  RECT textRect = r;
  // The same inset that noticeHeight() reckoned with on each side.
  InflateRect(&textRect, -px(kNoticePad), -px(kNoticePad));
  const std::wstring notice = windowText(di.hwndItem);
  HGDIOBJ old = SelectObject(dc, fonts_->Normal());
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, kNoticeText);
  DrawTextW(dc, notice.c_str(), static_cast<int>(notice.size()), &textRect,
            DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
  SelectObject(dc, old);
}

// A push button in the system's look (themed where a theme is active).
void MainWindow::drawPushButton(const DRAWITEMSTRUCT& di) {
  HDC dc = di.hDC;
  RECT r = di.rcItem;
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  const bool disabled = di.itemState & ODS_DISABLED;
  const bool pressed = di.itemState & ODS_SELECTED;
  const bool focused = (di.itemState & ODS_FOCUS) != 0;
  // Without an active theme OpenThemeData returns null and the classic frame is drawn instead.
  if (HTHEME theme = OpenThemeData(di.hwndItem, L"BUTTON")) {
    // The order decides when several states are set: disabled, then pressed, then focused, which
    // appears as the default button.
    const int state = disabled ? PBS_DISABLED : pressed ? PBS_PRESSED : focused ? PBS_DEFAULTED : PBS_NORMAL;
    DrawThemeBackground(theme, dc, BP_PUSHBUTTON, state, &r, nullptr);
    CloseThemeData(theme);
  } else {
    DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pressed ? DFCS_PUSHED : 0));
  }
  RECT textRect = r;
  // The label moves one pixel with the face, the usual look of a pressed button.
  if (pressed) OffsetRect(&textRect, 1, 1);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
  DrawLineWithFallback(dc, windowText(di.hwndItem), textRect, fonts_->Normal(), fonts_->Symbol(), DT_CENTER);
  if (focused && !(di.itemState & ODS_NOFOCUSRECT)) {
    RECT focus = r;
    InflateRect(&focus, -px(3), -px(3));
    DrawFocusRect(dc, &focus);
  }
}

// ---- the window procedure --------------------------------------------------

LRESULT CALLBACK MainWindow::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return Guarded([&]() -> LRESULT {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      // Set here and not just from CreateWindowExW's result, because messages reach handle()
      // before that call returns, and handle() uses hwnd_.
      static_cast<MainWindow*>(cs->lpCreateParams)->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // True for messages that come before WM_NCCREATE and for those sent after Destroy() has
    // cleared the link.
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  });
}

LRESULT MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  // An id of 0 equals WM_NULL, so without the second test such a message would be taken for the
  // taskbar's broadcast.
  if (msg == TaskbarCreatedMessage() && msg != 0) {
    tray_.Readd();
    return 0;
  }
  switch (msg) {
    case WM_COMMAND: onCommand(LOWORD(wp), HIWORD(wp), reinterpret_cast<HWND>(lp)); return 0;
    case Tray::kCallbackMessage: onTrayEvent(LOWORD(lp)); return 0;
    case WM_DRAWITEM:
      if (drawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp))) return TRUE;
      break;
    case DM_GETDEFID: {
      // Enter presses the focused push button, else start, as in a dialog.
      HWND focus = GetFocus();
      int id = IdStart;
      if (focus != nullptr && GetParent(focus) == hwnd_) {
        const int fid = GetDlgCtrlID(focus);
        // On any other control, such as the key entry or the GPU box, Enter therefore means start.
        // onCommand() ignores it while start is disabled.
        if (fid == IdCopy || fid == IdRefresh || fid == IdStop || fid == IdOpenFolder) id = fid;
      }
      return MAKELRESULT(id, DC_HASDEFID);
    }
    // Remembers the focused control when the window loses activation and puts it back on return,
    // which a plain window does not do by itself. The message ends here because DefWindowProcW
    // would give the focus to the main window itself.
    case WM_ACTIVATE:
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(hwnd_, focus)) lastFocus_ = focus;
      } else if (!IsIconic(hwnd_)) {
        // The remembered control may have been disabled in the meantime; the key entry is next in
        // line, then the first control that can take the focus.
        HWND to = lastFocus_ != nullptr && IsWindowEnabled(lastFocus_) ? lastFocus_ : nullptr;
        if (to == nullptr)
          to = IsWindowEnabled(item(IdKey)) ? item(IdKey) : GetNextDlgTabItem(hwnd_, nullptr, FALSE);
        SetFocus(to);
      }
      return 0;
    case WM_CLOSE:
      // Closing only puts the window away; the tray's "終了" ends the program.
      PutAway();
      return 0;
    // Agrees to the end of the session but stops nothing yet, as another program can still refuse.
    // The stream is stopped in WM_ENDSESSION, and there only when wp says that the session really
    // ends.
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wp) onEndSession();
      return 0;
    case WM_DPICHANGED:
      // The order matters: px() and the fonts need the new DPI, the controls need the new fonts,
      // and contentSize() and layout() measure with both.
      dpi_ = HIWORD(wp);
      fonts_ = std::make_unique<FontSet>(face_, symbolFace_, dpi_);
      applyFonts();
      resizeToContent(reinterpret_cast<const RECT*>(lp));
      layout();
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace winshell
