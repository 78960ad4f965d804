#pragma once

#include <string>

namespace brimvale::agentcli {

// Draws the QR code of `text` with half blocks: each character is two modules
// stacked, so the code stays square in a terminal. Light modules are drawn, so the
// code reads correctly on the usual dark terminal background. Empty when the text
// does not fit a QR code.
std::string renderQR(const std::string& text);

}  // namespace brimvale::agentcli
