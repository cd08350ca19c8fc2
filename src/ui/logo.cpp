/*
 * Draws the program's logo with QPainter onto a transparent square pixmap. Every shape is given in
 * 100 x 100 coordinates, and one scale maps them to the requested size. The shield is painted
 * first, the envelope over it and the green tick disc last, so the order of calls decides what
 * covers what. ProgramIcon gathers three sizes of the same drawing.
 */
#include "ui/logo.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace korvant::ui {

namespace {
// Shapes on a 100 x 100 canvas, scaled to the size asked for.
QPainterPath ShieldPath() {
  // Four cubic curves run from the top point (50, 4) to the right shoulder, down to the bottom
  // point (50, 97), up to the left shoulder and back. Each control point mirrors its partner about
  // x = 50, so the outline is symmetric.
  QPainterPath path;
  path.moveTo(50, 4);
  path.cubicTo(66, 13, 80, 15, 94, 14);
  path.cubicTo(95, 55, 80, 82, 50, 97);
  path.cubicTo(20, 82, 5, 55, 6, 14);
  path.cubicTo(20, 15, 34, 13, 50, 4);
  path.closeSubpath();
  return path;
}

void DrawShield(QPainter& p) {
  QLinearGradient fill(0, 0, 100, 100);
  fill.setColorAt(0, QColor(40, 110, 190));
  fill.setColorAt(1, QColor(12, 40, 96));
  p.setPen(QPen(QColor(8, 24, 60), 3));
  p.setBrush(fill);
  p.drawPath(ShieldPath());
}

void DrawEnvelope(QPainter& p) {
  const QRectF body(24, 34, 52, 34);
  p.setPen(QPen(QColor(20, 40, 80), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(QColor(250, 250, 244));
  p.drawRoundedRect(body, 3, 3);
  QPainterPath flap;
  flap.moveTo(body.topLeft());
  // The flap is a V from both top corners down to the middle: with the body's top at 34, the point
  // is at (50, 54).
  flap.lineTo(body.center().x(), body.top() + 20);
  flap.lineTo(body.topRight());
  // No brush, so the flap is only a line over the filled body.
  p.setBrush(Qt::NoBrush);
  p.drawPath(flap);
}

void DrawTick(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(46, 170, 70));
  // A radius-15 disc at (70, 68) covers the envelope's lower right corner at (76, 68).
  p.drawEllipse(QPointF(70, 68), 15, 15);
  QPainterPath tick;
  tick.moveTo(62, 68);
  tick.lineTo(68, 74);
  tick.lineTo(79, 61);
  p.setPen(QPen(Qt::white, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
}
}  // namespace

QPixmap DrawLogo(int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap has undefined content; filling it with transparent keeps everything outside the
  // shield see-through.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // For example, size 16 gives a factor of 0.16; pen widths shrink by the same factor.
  p.scale(size / 100.0, size / 100.0);
  DrawShield(p);
  DrawEnvelope(p);
  DrawTick(p);
  return pixmap;
}

QIcon ProgramIcon() {
  QIcon icon;
  // Each size is drawn on its own instead of scaling one pixmap, so small icons are antialiased at
  // their own size.
  for (int size : {16, 32, 64}) icon.addPixmap(DrawLogo(size));
  return icon;
}

}  // namespace korvant::ui
