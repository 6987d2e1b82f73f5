/*
 * Picks the window's faces from those installed, creates the fonts and draws lines that mix two of
 * them. The pickers collect face names through one GDI enumeration; their results are meant for
 * FontSet, where an empty name selects a default. DrawLineWithFallback splits a line into runs by
 * glyph coverage, measures them all, then draws them on a common baseline.
 */
#include "fonts.h"

#include <algorithm>
#include <cwchar>

namespace winshell {

namespace {

bool contains(const std::wstring& s, const wchar_t* part) { return s.find(part) != std::wstring::npos; }

// GDI can report a family several times, once per style or character set, so duplicates are
// dropped while the order is kept. Returning 0 would stop the enumeration.
int CALLBACK collectFace(const LOGFONTW* lf, const TEXTMETRICW*, DWORD, LPARAM ctx) {
  auto* faces = reinterpret_cast<std::vector<std::wstring>*>(ctx);
  std::wstring name = lf->lfFaceName;
  if (std::find(faces->begin(), faces->end(), name) == faces->end()) faces->push_back(std::move(name));
  return 1;
}

// The face name stays empty, which makes GDI go through all families that have this character set.
std::vector<std::wstring> enumFaces(BYTE charset) {
  std::vector<std::wstring> faces;
  HDC dc = GetDC(nullptr);
  LOGFONTW lf{};
  lf.lfCharSet = charset;
  EnumFontFamiliesExW(dc, &lf, collectFace, reinterpret_cast<LPARAM>(&faces), 0);
  ReleaseDC(nullptr, dc);
  return faces;
}

}  // namespace

std::wstring ChooseFace(const std::vector<std::wstring>& japaneseFaces) {
  std::vector<std::wstring> faces;
  for (const auto& f : japaneseFaces)
    if (!f.empty() && f[0] != L'@') faces.push_back(f);

  // The outer loop runs over the preferences, so their rank decides and not the order of the
  // installed list.
  for (const wchar_t* preferred : {L"Yu Gothic UI", L"Meiryo UI", L"MS UI Gothic"}) {
    if (std::find(faces.begin(), faces.end(), preferred) != faces.end()) return preferred;
  }
  // Given "Noto Serif CJK JP" and then "Noto Sans CJK JP", this pass returns the second; the serif
  // face would win only in the next pass.
  for (const auto& f : faces)
    if (contains(f, L"CJK JP") && contains(f, L"Sans")) return f;
  for (const auto& f : faces)
    if (contains(f, L"CJK JP")) return f;
  return faces.empty() ? std::wstring() : faces.front();
}

std::vector<std::wstring> InstalledJapaneseFaces() {
  std::vector<std::wstring> faces = enumFaces(SHIFTJIS_CHARSET);
  if (!faces.empty()) return faces;
  std::vector<std::wstring> cjk;
  for (auto& f : enumFaces(DEFAULT_CHARSET))
    if (contains(f, L"CJK")) cjk.push_back(std::move(f));
  return cjk;
}

std::wstring PickSymbolFace() {
  const std::vector<std::wstring> installed = enumFaces(DEFAULT_CHARSET);
  for (const wchar_t* candidate : {L"Segoe UI Symbol", L"Segoe UI", L"DejaVu Sans"}) {
    if (std::find(installed.begin(), installed.end(), candidate) != installed.end()) return candidate;
  }
  return {};
}

FontSet::FontSet(const std::wstring& face, const std::wstring& symbolFace, UINT dpi) {
  LOGFONTW lf{};
  // A negative height asks for the character height without internal leading. 9 pt gives -12 at 96
  // DPI and -18 at 144.
  lf.lfHeight = -MulDiv(9, static_cast<int>(dpi), 72);
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = CLEARTYPE_QUALITY;
  if (face.empty()) {
    // Without a face, the system's message font lends its name. If that query fails the name stays
    // empty and GDI chooses by the other fields.
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0, dpi))
      std::wcsncpy(lf.lfFaceName, ncm.lfMessageFont.lfFaceName, LF_FACESIZE - 1);
  } else {
    std::wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
  }
  normal_ = CreateFontIndirectW(&lf);
  lf.lfWeight = FW_BOLD;
  bold_ = CreateFontIndirectW(&lf);
  lf.lfWeight = FW_NORMAL;
  // wcsncpy fills the rest of the field with zeros, so nothing of a longer text face name remains.
  // With no symbol face, the symbol font equals the regular one.
  if (!symbolFace.empty()) std::wcsncpy(lf.lfFaceName, symbolFace.c_str(), LF_FACESIZE - 1);
  symbol_ = CreateFontIndirectW(&lf);
}

FontSet::~FontSet() {
  // GDI does not delete a font that is still selected into a device context, so users must select
  // it out first.
  DeleteObject(normal_);
  DeleteObject(bold_);
  DeleteObject(symbol_);
}

void DrawLineWithFallback(HDC dc, const std::wstring& text, const RECT& rect, HFONT font, HFONT fallback,
                          UINT format) {
  HGDIOBJ old = SelectObject(dc, font);
  std::vector<WORD> glyphs(text.size());
  if (!text.empty() && GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                                        GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
    // When the lookup fails, every character counts as present and the whole line is drawn in
    // `font`.
    glyphs.assign(text.size(), 0);
  }
  // Taken while `font` is selected: its metrics place the line even where runs use the fallback.
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);

  // Runs of characters drawn with the same font.
  struct Run {
    std::size_t begin, end;
    HFONT font;
    int width;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < text.size();) {
    // A space never counts as missing. If `font` lacks only the first character of "↻ 更新", the
    // runs are [0,1) in the fallback and [1,4) in `font`.
    const bool missing = glyphs[i] == 0xFFFF && text[i] != L' ';
    std::size_t j = i + 1;
    while (j < text.size() && (glyphs[j] == 0xFFFF && text[j] != L' ') == missing) ++j;
    runs.push_back({i, j, missing ? fallback : font, 0});
    i = j;
  }
  // Centring needs the full width, so all runs are measured, each in its own font, before any is
  // drawn.
  int total = 0;
  for (auto& r : runs) {
    SelectObject(dc, r.font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str() + r.begin, static_cast<int>(r.end - r.begin), &size);
    r.width = size.cx;
    total += size.cx;
  }
  // In a rect from 0 to 100, runs totalling 40 start at 30. A centred line wider than the rect
  // starts left of it and is clipped on both sides.
  int x = (format & DT_CENTER) ? rect.left + (rect.right - rect.left - total) / 2 : rect.left;
  // For a rect 30 high at top 0, height 16 and ascent 13 give 7 + 13 = 20.
  const int baseline = rect.top + (rect.bottom - rect.top - tm.tmHeight) / 2 + tm.tmAscent;
  // Baseline alignment lets fonts of different ascent share one y.
  const UINT align = SetTextAlign(dc, TA_LEFT | TA_BASELINE);
  for (const auto& r : runs) {
    SelectObject(dc, r.font);
    ExtTextOutW(dc, x, baseline, ETO_CLIPPED, &rect, text.c_str() + r.begin,
                static_cast<UINT>(r.end - r.begin), nullptr);
    x += r.width;
  }
  // The device context is the caller's, so its alignment and font are put back, which also frees
  // both fonts for deletion.
  SetTextAlign(dc, align);
  SelectObject(dc, old);
}

}  // namespace winshell
