#pragma once
// The system clipboard, through a window. UI thread only.

#include <QWidget>
#include <string>

namespace clipboard {

// Puts `text` (UTF-8) on the clipboard when `win` is given and `text` is not
// empty; otherwise does nothing. A clipboard that refuses is not detected.
void Copy(QWidget* win, const std::string& text);

}  // namespace clipboard
