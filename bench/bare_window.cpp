// The yardstick for the program's cold start, idle wake-ups and memory: a
// bare Qt 6 window of the same size showing the program's Japanese texts in
// the regular and the bold face (so both CJK faces are loaded), and nothing
// else: no engine, no tray, no settings.

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget win;
  win.setWindowTitle("bare window");
  auto* box = new QVBoxLayout(&win);
  const char* bold[] = {"ストリームキー:", "停止中"};
  const char* regular[] = {"例: world-dev-abc123",
                           "GPUエンコードを使用する (NVENC / 負荷軽減)",
                           "キャプチャ:",
                           "全画面 (結合)",
                           "モニター指定",
                           "ウィンドウ指定",
                           "カメラ指定",
                           "（更新ボタンで一覧を取得）",
                           "↻ 更新",
                           "配信URL:",
                           "（ストリームキーを入力してください）",
                           "URLをコピー",
                           "▶ 配信開始",
                           "■ 停止"};
  for (const char* text : bold) {
    auto* label = new QLabel(QString::fromUtf8(text));
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    box->addWidget(label);
  }
  for (const char* text : regular) box->addWidget(new QLabel(QString::fromUtf8(text)));
  win.setFixedSize(440, 400);
  win.show();
  return app.exec();
}
