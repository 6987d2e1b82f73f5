/*
 * Puts text on the system clipboard; win only gates the call and is not otherwise used.
 */
#include "clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace clipboard {

void Copy(QWidget* win, const std::string& text) {
  if (win == nullptr || text.empty()) return;
  if (QClipboard* cb = QGuiApplication::clipboard()) {
    cb->setText(QString::fromStdString(text), QClipboard::Clipboard);
  }
}

}  // namespace clipboard
