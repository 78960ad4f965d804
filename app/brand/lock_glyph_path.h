#pragma once

// The Brimvale lock glyph as plain data, defined once for every place that draws it:
// the windows and the tray icon (through Qt, see brand_lock_glyph.h) and the packaged
// SVG icons (through lockGlyphSvg, called by a build-time tool). Nothing here uses Qt.
//
// Coordinates are in a 1024 × 1024 design space, y growing downwards.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::brand {

inline constexpr double lockGlyphDesignSize = 1024.0;

struct GlyphPoint {
  double x = 0;
  double y = 0;
  bool operator==(const GlyphPoint&) const = default;
};

// One step of a path. `move` and `line` use points[0]; `cubic` uses points[0] and
// points[1] as controls and points[2] as the end; `close` uses none.
struct PathCommand {
  enum class Kind { move, line, cubic, close };
  Kind kind = Kind::move;
  std::array<GlyphPoint, 3> points{};
  bool operator==(const PathCommand&) const = default;
};

enum class FillRule { nonZero, evenOdd };

struct GlyphShape {
  FillRule fill = FillRule::nonZero;
  std::vector<PathCommand> commands;
};

// The shackle (non-zero) and the body with the keyhole cut out (even-odd). Both are
// filled with the foreground colour. Unlocked, the shackle is raised by 54 and its
// right leg stops above the body.
struct LockGlyph {
  GlyphShape shackle;
  GlyphShape body;
};

LockGlyph lockGlyph(bool unlocked);

// A rectangle with continuous ("squircle") corners: each corner is three cubic curves
// that reach 1.528665 × radius along each edge, so the curvature grows smoothly
// instead of jumping as it does at a circular arc. The radius is limited so that the
// corners of a small rectangle do not overlap. A closed sub-path, clockwise.
std::vector<PathCommand> continuousRoundedRect(double x, double y, double width, double height,
                                               double radius);

// A complete standalone SVG document (1024 × 1024 view box) of the glyph filled with
// `colour`, any SVG paint text such as "#1d1d1f" or "currentColor" (escaped for the
// attribute). Numbers are written independently of the C locale.
std::string lockGlyphSvg(bool unlocked, std::string_view colour = "#000000");

}  // namespace brimvale::brand
