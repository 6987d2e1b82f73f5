// Draws the application icon: a rounded tile with broadcast arcs around a
// play mark. Writes icon.png (1024 px) and icon.ico (PNG-compressed 16-256 px
// images, as Windows Vista and later read them) into the folder given.
#include <QtEndian>
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <vector>

namespace {

QImage draw(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 1024.0, size / 1024.0);

  QLinearGradient bg(0, 0, 1024, 1024);
  bg.setColorAt(0, QColor(0x1f, 0x9e, 0x8f));
  bg.setColorAt(1, QColor(0x1d, 0x4e, 0x9e));
  QPainterPath tile;
  tile.addRoundedRect(QRectF(48, 48, 928, 928), 200, 200);
  p.fillPath(tile, bg);

  // Broadcast arcs, left and right of the centre.
  const QPointF c(512, 540);
  QPen arc(QColor(255, 255, 255, 230), 56, Qt::SolidLine, Qt::RoundCap);
  p.setPen(arc);
  p.setBrush(Qt::NoBrush);
  for (int r : {250, 370}) {
    QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    p.drawArc(box, 140 * 16, 80 * 16);   // left
    p.drawArc(box, -40 * 16, 80 * 16);   // right
  }

  // Play mark in the middle.
  QPainterPath play;
  play.moveTo(c.x() - 95, c.y() - 140);
  play.lineTo(c.x() + 135, c.y());
  play.lineTo(c.x() - 95, c.y() + 140);
  play.closeSubpath();
  p.setPen(QPen(Qt::white, 36, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::white);
  p.drawPath(play);

  // A red "live" dot at the top right.
  p.setPen(QPen(Qt::white, 24));
  p.setBrush(QColor(0xe5, 0x3e, 0x3e));
  p.drawEllipse(QPointF(800, 230), 78, 78);
  return img;
}

QByteArray png(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

template <typename T>
void put(QByteArray& out, T v) {
  T le = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: wrenfield-make-icon <assets dir>\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  if (!draw(1024).save(dir + "/icon.png", "PNG")) return 1;

  const std::vector<int> sizes{16, 24, 32, 48, 64, 128, 256};
  std::vector<QByteArray> images;
  for (int s : sizes) images.push_back(png(draw(s)));

  QByteArray ico;
  put<quint16>(ico, 0);
  put<quint16>(ico, 1);  // icon
  put<quint16>(ico, quint16(sizes.size()));
  quint32 offset = 6 + 16 * quint32(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int s = sizes[i];
    ico.append(char(s >= 256 ? 0 : s));  // 0 means 256
    ico.append(char(s >= 256 ? 0 : s));
    ico.append(char(0));  // no palette
    ico.append(char(0));
    put<quint16>(ico, 1);   // planes
    put<quint16>(ico, 32);  // bits per pixel
    put<quint32>(ico, quint32(images[i].size()));
    put<quint32>(ico, offset);
    offset += quint32(images[i].size());
  }
  for (const auto& img : images) ico.append(img);
  QFile f(dir + "/icon.ico");
  if (!f.open(QIODevice::WriteOnly) || f.write(ico) != ico.size()) return 1;
  return 0;
}
