/*
 * Produces the lock drawing as lists of path commands and as SVG text. lockGlyph sets out the
 * shackle and the body, taking the body's outline from continuousRoundedRect and appending the
 * keyhole to it. lockGlyphSvg turns each shape of that glyph into path data, with every coordinate
 * rounded the same way. There is no shared state, so calls may come in any order.
 */
#include "app/brand/lock_glyph_path.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace brimvale::brand {
namespace {

PathCommand move(double x, double y) {
  return {PathCommand::Kind::move, {{{x, y}}}};
}
PathCommand line(double x, double y) {
  return {PathCommand::Kind::line, {{{x, y}}}};
}
PathCommand cubic(GlyphPoint c1, GlyphPoint c2, GlyphPoint end) {
  return {PathCommand::Kind::cubic, {{c1, c2, end}}};
}
PathCommand close() {
  return {PathCommand::Kind::close, {}};
}

// The continuous corner, as multiples of the radius measured from the corner point:
// along the edge the curve starts at 1.528665, passes (0.631494, 0.074911) and
// (0.074911, 0.631494), and ends 1.528665 along the other edge.
constexpr double reach = 1.528665;
// The controls at c1 and c2 lie on the edge itself, so the curve leaves it without a kink. j1, j2
// and m1, m2 are each used in both orders, which makes the corner symmetric about its diagonal.
constexpr double c1 = 1.088493;
constexpr double c2 = 0.868407;
constexpr double j1 = 0.631494;
constexpr double j2 = 0.074911;
constexpr double m1 = 0.372824;
constexpr double m2 = 0.169060;

std::string number(double value) {
  // Two decimals are far below a device pixel at any icon size; trailing zeros go.
  value = std::round(value * 100.0) / 100.0;
  if (value == 0) value = 0;  // no "-0"
  char buffer[32];
  // A value too long for the buffer gives an empty text, never a partial number. Otherwise 100.141
  // ends as "100.14", and 344 goes from "344.00" to "344".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string point(GlyphPoint p) {
  return number(p.x) + " " + number(p.y);
}

std::string svgPathData(const std::vector<PathCommand>& commands) {
  std::string data;
  for (const auto& command : commands) {
    if (!data.empty()) data += ' ';
    switch (command.kind) {
      case PathCommand::Kind::move:
        data += "M" + point(command.points[0]);
        break;
      case PathCommand::Kind::line:
        data += "L" + point(command.points[0]);
        break;
      case PathCommand::Kind::cubic:
        data +=
            "C" + point(command.points[0]) + " " + point(command.points[1]) + " " + point(command.points[2]);
        break;
      case PathCommand::Kind::close:
        data += "Z";
        break;
    }
  }
  return data;
}

// Reads only the input, so the ampersands it writes are not escaped again. Single quotes pass
// unchanged, as the attribute is delimited by double quotes.
std::string escapeAttribute(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::vector<PathCommand> continuousRoundedRect(double x, double y, double width, double height,
                                               double radius) {
  // For the 504 × 384 body the limit is 192 / 1.528665, about 125.6, so its radius of 92 is kept.
  // The sizes must not be negative, because clamp needs an upper bound of at least 0.
  const double r = std::clamp(radius, 0.0, std::min(width, height) / 2.0 / reach);
  const double right = x + width;
  const double bottom = y + height;
  // Maps corner-relative offsets (along the top/bottom edge, along the side) to points.
  auto tr = [&](double a, double b) { return GlyphPoint{right - a * r, y + b * r}; };
  // `a` runs back along the edge on which the clockwise path arrives and `b` along the one it
  // leaves by, so x and y swap roles from corner to corner.
  auto br = [&](double a, double b) { return GlyphPoint{right - b * r, bottom - a * r}; };
  auto bl = [&](double a, double b) { return GlyphPoint{x + a * r, bottom - b * r}; };
  auto tl = [&](double a, double b) { return GlyphPoint{x + b * r, y + a * r}; };
  std::vector<PathCommand> path;
  // This is also where the top left corner ends, so closing the path adds no visible line.
  path.push_back(move(x + reach * r, y));
  auto addCorner = [&](auto at) {
    path.push_back(line(at(reach, 0).x, at(reach, 0).y));
    path.push_back(cubic(at(c1, 0), at(c2, 0), at(j1, j2)));
    path.push_back(cubic(at(m1, m2), at(m2, m1), at(j2, j1)));
    path.push_back(cubic(at(0, c2), at(0, c1), at(0, reach)));
  };
  addCorner(tr);
  addCorner(br);
  addCorner(bl);
  addCorner(tl);
  path.push_back(close());
  return path;
}

// `d` lifts the arch and `e` is the lower end of the right leg. The left leg ends at 484 in both
// states, inside the body that starts at 432, so a raised shackle stays attached on that side.
LockGlyph lockGlyph(bool unlocked) {
  const double d = unlocked ? 54 : 0;
  const double e = unlocked ? 332 : 484;
  LockGlyph glyph;
  glyph.shackle.fill = FillRule::nonZero;
  glyph.shackle.commands = {
      move(344, 484),
      line(344, 356 - d),
      cubic({344, 263 - d}, {419, 188 - d}, {512, 188 - d}),
      cubic({605, 188 - d}, {680, 263 - d}, {680, 356 - d}),
      line(680, e),
      line(608, e),
      line(608, 356 - d),
      cubic({608, 303 - d}, {565, 260 - d}, {512, 260 - d}),
      cubic({459, 260 - d}, {416, 303 - d}, {416, 356 - d}),
      line(416, 484),
      close(),
  };
  glyph.body.fill = FillRule::evenOdd;
  glyph.body.commands = continuousRoundedRect(260, 432, 504, 384, 92);
  const std::vector<PathCommand> keyhole = {
      move(512, 551),
      cubic({486, 551}, {465, 572}, {465, 598}),
      cubic({465, 616}, {475, 632}, {491, 640}),
      line(481, 696),
      line(543, 696),
      line(533, 640),
      cubic({549, 632}, {559, 616}, {559, 598}),
      cubic({559, 572}, {538, 551}, {512, 551}),
      close(),
  };
  // The keyhole must be in the same command list as the outline: even-odd leaves it empty because
  // it lies inside both sub-paths.
  glyph.body.commands.insert(glyph.body.commands.end(), keyhole.begin(), keyhole.end());
  return glyph;
}

std::string lockGlyphSvg(bool unlocked, std::string_view colour) {
  const LockGlyph glyph = lockGlyph(unlocked);
  const std::string fill = escapeAttribute(colour);
  auto shape = [&](const GlyphShape& s) {
    return "  <path fill=\"" + fill + "\" fill-rule=\"" +
           (s.fill == FillRule::evenOdd ? "evenodd" : "nonzero") + "\" d=\"" + svgPathData(s.commands) +
           "\"/>\n";
  };
  // The shapes stay separate paths because a locked shackle overlaps the body from 432 to 484, and
  // a joint even-odd path would cut that overlap out.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1024\" height=\"1024\" viewBox=\"0 0 1024 "
         "1024\">\n" +
         shape(glyph.shackle) + shape(glyph.body) + "</svg>\n";
}

}  // namespace brimvale::brand
