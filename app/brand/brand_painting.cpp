/*
 * Converts the brand's path commands into QPainterPath. Both public functions replay their
 * commands through append; painterPath also carries over the shape's fill rule.
 */
#include "app/brand/brand_painting.h"

namespace brimvale {
namespace {

void append(QPainterPath& path, const std::vector<brand::PathCommand>& commands) {
  auto at = [](const brand::GlyphPoint& p) { return QPointF(p.x, p.y); };
  // Order matters: a line or curve starts where the previous command ended. A cubic reads three
  // points, two controls and then the end.
  for (const auto& command : commands) {
    switch (command.kind) {
      case brand::PathCommand::Kind::move:
        path.moveTo(at(command.points[0]));
        break;
      case brand::PathCommand::Kind::line:
        path.lineTo(at(command.points[0]));
        break;
      case brand::PathCommand::Kind::cubic:
        path.cubicTo(at(command.points[0]), at(command.points[1]), at(command.points[2]));
        break;
      case brand::PathCommand::Kind::close:
        path.closeSubpath();
        break;
    }
  }
}

}  // namespace

QPainterPath painterPath(const brand::GlyphShape& shape) {
  QPainterPath path;
  // QPainterPath starts out odd-even, so a winding shape would fill wrongly where its subpaths
  // overlap if this were left out.
  path.setFillRule(shape.fill == brand::FillRule::evenOdd ? Qt::OddEvenFill : Qt::WindingFill);
  append(path, shape.commands);
  return path;
}

QPainterPath continuousRoundedRectPath(const QRectF& rect, qreal radius) {
  QPainterPath path;
  append(path, brand::continuousRoundedRect(rect.x(), rect.y(), rect.width(), rect.height(), radius));
  return path;
}

}  // namespace brimvale
