// Writes the packaged SVG icons from the one lock glyph definition, so the icons
// in the menu and the tray cannot drift from the glyph the app draws. Build-time
// tool, not installed.
//
//   generate_icons OUTPUT_DIR APP_ID
//
// writes OUTPUT_DIR/APP_ID.svg (the application icon: the glyph in white on a
// continuous-corner tile), OUTPUT_DIR/APP_ID-symbolic.svg (locked) and
// OUTPUT_DIR/APP_ID-unlocked-symbolic.svg, the monochrome tray icons.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/brand/lock_glyph_path.h"

namespace {

using namespace brimvale::brand;

std::string number(double value) {
  char buffer[32];
  // Glyph coordinates are small, so two decimals stay exact enough; %g would
  // follow the C locale's decimal point, so write the digits ourselves.
  const long long hundredths = static_cast<long long>(value * 100.0 + (value < 0 ? -0.5 : 0.5));
  const long long whole = hundredths / 100;
  const long long fraction = (hundredths < 0 ? -hundredths : hundredths) % 100;
  if (fraction == 0) {
    std::snprintf(buffer, sizeof buffer, "%lld", whole);
  } else {
    std::snprintf(buffer, sizeof buffer, "%s%lld.%02lld", hundredths < 0 && whole == 0 ? "-" : "", whole,
                  fraction);
  }
  return buffer;
}

std::string pathData(const std::vector<PathCommand>& commands) {
  std::string data;
  const auto point = [&](const GlyphPoint& p) { data += number(p.x) + ' ' + number(p.y) + ' '; };
  for (const auto& command : commands) {
    switch (command.kind) {
      case PathCommand::Kind::move:
        data += "M ";
        point(command.points[0]);
        break;
      case PathCommand::Kind::line:
        data += "L ";
        point(command.points[0]);
        break;
      case PathCommand::Kind::cubic:
        data += "C ";
        for (const auto& p : command.points) point(p);
        break;
      case PathCommand::Kind::close:
        data += "Z ";
        break;
    }
  }
  if (!data.empty()) data.pop_back();
  return data;
}

std::string shape(const GlyphShape& glyphShape, const char* fill) {
  return std::string("<path fill=\"") + fill + "\" fill-rule=\"" +
         (glyphShape.fill == FillRule::evenOdd ? "evenodd" : "nonzero") + "\" d=\"" +
         pathData(glyphShape.commands) + "\"/>";
}

// The application icon: a tile in the brand colour with the locked glyph in white,
// scaled to 62% and centred, as menu icons of this size usually are.
std::string applicationIcon() {
  const double size = lockGlyphDesignSize;
  const double scale = 0.62;
  const double offset = size * (1 - scale) / 2;
  const auto glyph = lockGlyph(false);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         number(size) + "\" height=\"" + number(size) + "\" viewBox=\"0 0 " + number(size) + ' ' +
         number(size) + "\">\n" + "<path fill=\"#1f5c99\" d=\"" +
         pathData(continuousRoundedRect(40, 40, size - 80, size - 80, 220)) + "\"/>\n" +
         "<g transform=\"translate(" + number(offset) + ' ' + number(offset) + ") scale(" + number(scale) +
         ")\">\n" + shape(glyph.shackle, "#ffffff") + "\n" + shape(glyph.body, "#ffffff") +
         "\n</g>\n</svg>\n";
}

bool write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "generate_icons: cannot write " << path << '\n';
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: generate_icons OUTPUT_DIR APP_ID\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::string id = argv[2];
  std::error_code error;
  std::filesystem::create_directories(out, error);
  // Symbolic icons are drawn in the neutral grey desktops recolour to the theme.
  const bool ok = write(out / (id + ".svg"), applicationIcon()) &&
                  write(out / (id + "-symbolic.svg"), lockGlyphSvg(false, "#2e3436")) &&
                  write(out / (id + "-unlocked-symbolic.svg"), lockGlyphSvg(true, "#2e3436"));
  return ok ? 0 : 1;
}
