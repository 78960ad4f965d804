#pragma once

// Qt forms of the glyph data in lock_glyph_path.h, shared by the brand widgets.

#include <QPainterPath>
#include <QRectF>
#include <vector>

#include "app/brand/lock_glyph_path.h"

namespace brimvale {

QPainterPath painterPath(const brand::GlyphShape& shape);
QPainterPath continuousRoundedRectPath(const QRectF& rect, qreal radius);

}  // namespace brimvale
