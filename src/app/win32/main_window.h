#pragma once
// The main window: a fixed-size top-level window with, while no FFmpeg is
// found, a notice and a button that opens the program's folder, then the key
// entry, the GPU box, the capture-mode row, the target row, the viewer
// address and its copy button with the sound row beside it (the four
// choices and, for a choice with one, the microphones), the status line and
// the start and stop buttons, in that order, plus the tray icon it owns. It forwards every
// widget event to the Session and shows what the Session decides
// (session::View). It holds no decision of its own. Everything here runs on
// the UI thread, but for the tray's calls to the shell (see tray.h).

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "fonts.h"
#include "session/session.h"
#include "tray.h"

namespace winshell {

// Texts of the window that the session does not own.
inline constexpr const wchar_t* kKeyLabel = L"ストリームキー:";
inline constexpr const wchar_t* kKeyPlaceholder = L"例: world-dev-abc123";
inline constexpr const wchar_t* kNVENCLabel = L"GPUエンコードを使用する (NVENC / 負荷軽減)";
inline constexpr const wchar_t* kCaptureLabel = L"キャプチャ:";
inline constexpr const wchar_t* kTargetPlaceholder = L"(Select one)";
inline constexpr const wchar_t* kURLCaption = L"配信URL:";
inline constexpr const wchar_t* kStartLabel = L"▶ 配信開始";
inline constexpr const wchar_t* kStopLabel = L"■ 停止";
inline constexpr const wchar_t* kOpenFolderLabel = L"フォルダーを開く";

// The main window's class, so tests and tools can find it; its parts are
// found by control id.
inline constexpr const wchar_t* kMainClass = L"WrenfieldShareWindow";

// Control ids (GetDlgItem on the main window).
enum ControlId : int {
  IdKeyLabel = 100,
  IdKey,
  IdNVENC,
  IdCaptureLabel,
  IdMode0 = 110,  // the four modes, in the session's order
  IdTarget = 120,
  IdRefresh,
  IdURLCaption = 130,
  IdURL,
  IdCopy,
  IdDot = 140,
  IdStatus,
  IdStart = 150,
  IdStop,
  IdSeparator0 = 160,    // four separators
  IdFFmpegNotice = 170,  // shown while no FFmpeg is found...
  IdOpenFolder,          // ...with the button that opens the program's folder
  IdSoundLabel = 180,
  IdSound,  // the four sound choices, in sound::Labels() order
  IdMic,    // the microphones, shown for a choice with one
};

// The content size in device-independent pixels (it grows only when the
// content needs more).
inline constexpr int kContentWidth = 440;
inline constexpr int kContentHeight = 400;

class MainWindow : public session::View {
 public:
  // `face` is the text face, `symbolFace` the face for symbols it lacks (see
  // fonts.h; "" for the system's default).
  MainWindow(std::wstring face, std::wstring symbolFace);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Makes the window (not shown yet), its content with `initialKey` in the
  // entry, and the tray icon. Events go to `session` from then on; it must
  // outlive the window. Throws std::runtime_error when the window cannot be
  // made.
  void Create(session::Session& session, const std::string& initialKey);
  // Shows the window and gives the key entry the focus.
  void ShowFirst(int showCmd);
  // Shows the window (restored when minimised), at the front with focus.
  void Bring();
  // Started at login with a recorded choice: the window stays hidden
  // (minimised without a tray), and the session starts the choice.
  void Resume(const autostart::Choice& choice);
  // Tray "ログイン時に自動で配信を開始": checking registers the window's
  // choice in the Run key, unchecking removes it.
  void StartAtLoginToggled(bool checked);
  // Whether msg is a keyboard message of the window's dialog navigation
  // (Tab, arrows, Enter, Space); the message loop then skips it.
  bool TranslateDialog(MSG& msg);
  // Tray "終了", a stop request or the session's end: the session stops the
  // restart and the stream (3 s at most), the tray icon goes and the message
  // loop is told to end with exit code 0. Later calls do nothing.
  void Quit();
  // Removes the tray icon and destroys the window. Idempotent.
  void Destroy();

  HWND Handle() const { return hwnd_; }

  // session::View
  void ShowStatus(const std::string& text, std::optional<session::Rgba> dot) override;
  void ShowControls(bool locked, bool refreshBusy) override;
  void ShowTargetRow(bool visible) override;
  void ShowTargets(const std::vector<std::string>& entries) override;
  void ShowURL(const std::string& text) override;
  void ShowCopyLabel(const std::string& text) override;
  void CopyToClipboard(const std::string& text) override;
  void PutAway() override;
  bool WindowSeen() override;
  bool HasTray() override;
  void Notify(const std::string& text) override;
  void ShowTooltip(const std::string& text) override;
  void ShowFFmpegMissing(const std::string& notice) override;
  void ShowSound(const std::string& sourceLabel, const std::vector<std::string>& micEntries,
                 const std::string& selectedMic, bool micVisible) override;

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void createControls(const std::string& initialKey);
  void applyFonts();
  void layout();
  SIZE contentSize();
  void resizeToContent(const RECT* suggested);
  void onCommand(int id, int code, HWND ctl);
  void onModeClicked(int index);
  void setMode(int index);  // -1: none
  void onTrayEvent(UINT mouseMsg);
  bool trayUp();
  void onEndSession();
  bool drawItem(const DRAWITEMSTRUCT& di);
  void drawDot(const DRAWITEMSTRUCT& di);
  void drawWrapped(const DRAWITEMSTRUCT& di);
  void drawButton(const DRAWITEMSTRUCT& di);
  void drawPushButton(const DRAWITEMSTRUCT& di);
  void drawNotice(const DRAWITEMSTRUCT& di);
  void fillRoundRect(HDC dc, const RECT& r, COLORREF fill, COLORREF border) const;
  // The FFmpeg notice's row: its height and the button's width at this DPI.
  int noticeHeight(HDC dc, const std::wstring& notice, int width, int buttonH);
  int openFolderWidth(HDC dc);
  int copyWidth(HDC dc);
  // Replaces a drop-down list's entries, its open list wide enough for them.
  void fillList(HWND list, const std::vector<std::string>& entries);
  struct SoundWidths {
    int label = 0;   // "音声:" and the gap after it
    int choice = 0;  // the four choices' field
    int micMin = 0;  // the least the microphones' field may have
  };
  SoundWidths soundWidths(HDC dc);
  void openProgramFolder();
  void keepFocusUsable();
  session::StartInput currentInput() const;
  std::string selectedModeLabel() const;
  std::string selectedTarget() const;
  std::wstring text(int id) const;
  HWND item(int id) const { return GetDlgItem(hwnd_, id); }
  int px(int dip) const { return MulDiv(dip, static_cast<int>(dpi_), 96); }

  std::wstring face_;
  std::wstring symbolFace_;
  HWND hwnd_ = nullptr;
  UINT dpi_ = 96;
  std::unique_ptr<FontSet> fonts_;
  HBRUSH background_ = nullptr;
  HICON iconBig_ = nullptr;
  HICON iconSmall_ = nullptr;
  Tray tray_;
  session::Session* session_ = nullptr;

  int selectedMode_ = 0;      // index into the four modes, -1 for none
  std::string wantedTarget_;  // a resumed stream's target, selected once listed
  bool targetRowShown_ = false;
  bool noticeShown_ = false;
  bool micShown_ = false;
  COLORREF dotColor_ = RGB(128, 128, 128);
  HWND lastFocus_ = nullptr;
  bool wired_ = false;  // events reach the session only after construction
  bool ended_ = false;
};

}  // namespace winshell
