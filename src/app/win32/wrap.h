#pragma once
// Line breaking for the viewer-address line: it wraps at any character, not
// only at spaces, so a long address breaks inside itself as it must fit the
// window's width.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace winshell {

// How many UTF-16 units at the start of `rest` fit in one line (0 when not
// even the first character fits).
using FitFn = std::function<std::size_t(std::wstring_view rest)>;

// Splits `text` into lines, each as long as `fit` allows, never inside a
// surrogate pair, and at least one character per line so a too-narrow width
// still ends. Returns the lines' start offsets (the first is 0; an empty text
// gives {0}). Pure; any thread.
std::vector<std::size_t> BreakAnywhere(std::wstring_view text, const FitFn& fit);

}  // namespace winshell
