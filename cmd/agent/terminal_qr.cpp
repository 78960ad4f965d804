/*
 * Encodes text as a QR code and packs its module grid into half-block characters, two rows per
 * output line, with a light margin two modules wide.
 */
#include "cmd/agent/terminal_qr.h"

#include <qrencode.h>

namespace brimvale::agentcli {

std::string renderQR(const std::string& text) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (code == nullptr) return {};
  const int width = code->width;
  constexpr int quiet = 2;
  const auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  std::string out;
  for (int y = -quiet; y < width + quiet; y += 2) {
    for (int x = -quiet; x < width + quiet; ++x) {
      const bool top = !dark(x, y);
      // QR widths are odd, so the last line has no lower row: width 21 plus margins gives 25 rows,
      // hence 13 lines, the last with its lower half undrawn.
      const bool bottom = y + 1 < width + quiet && !dark(x, y + 1);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += " ";
      }
    }
    out += "\n";
  }
  QRcode_free(code);
  return out;
}

}  // namespace brimvale::agentcli
