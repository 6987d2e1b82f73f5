#pragma once
// The window's Japanese text face. Windows has Yu Gothic UI, Meiryo UI and
// MS UI Gothic; other systems (Wine among them) may have none of them and
// only some other CJK face, and a face without the glyphs draws empty boxes.
// So the face is picked at start from what is installed.

#include <windows.h>

#include <string>
#include <vector>

namespace winshell {

// The face to use, given the installed faces that cover Japanese, in any
// order: Yu Gothic UI, Meiryo UI, MS UI Gothic, then a Japanese CJK sans face
// (such as Noto Sans CJK JP), then any other CJK JP face, then the first
// other face listed (vertical "@" faces never). "" when the list is empty:
// the system's default face then. Pure; any thread.
std::wstring ChooseFace(const std::vector<std::wstring>& japaneseFaces);

// The installed faces that cover Japanese (EnumFontFamiliesExW with
// SHIFTJIS_CHARSET; faces with "CJK" in their name from DEFAULT_CHARSET when
// that finds none). Any thread.
std::vector<std::wstring> InstalledJapaneseFaces();

// A face for the symbols a Japanese face may lack (Noto Sans CJK JP has no
// U+21BB of "↻ 更新"): the first installed of Segoe UI Symbol, Segoe UI,
// DejaVu Sans; "" when none is. Any thread.
std::wstring PickSymbolFace();

// The window's fonts at one DPI, 9 pt: regular and bold in the text face, and
// regular in the symbol face. Owns them. UI thread; creation never fails (the
// system substitutes a face).
class FontSet {
 public:
  FontSet(const std::wstring& face, const std::wstring& symbolFace, UINT dpi);
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  HFONT Normal() const { return normal_; }
  HFONT Bold() const { return bold_; }
  HFONT Symbol() const { return symbol_; }

 private:
  HFONT normal_ = nullptr;
  HFONT bold_ = nullptr;
  HFONT symbol_ = nullptr;
};

// Draws one line of `text` in `rect` (centred with DT_CENTER in `format`,
// else from the left; always centred vertically), each character that `font`
// has no glyph for taken from `fallback`. UI thread.
void DrawLineWithFallback(HDC dc, const std::wstring& text, const RECT& rect, HFONT font, HFONT fallback,
                          UINT format);

}  // namespace winshell
