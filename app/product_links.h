#pragma once

// The pages the dashboard links to: the product website's privacy page (the English
// interface gets it under "en/") and the relay's web controller.

#include <QUrl>

namespace brimvale::ProductLinks {

// Built from `origin` (an HTTPS origin); the path gets "en/" when `english`.
QUrl link(const QString& origin, bool english, const QString& path);

// The privacy page, computed once per process from the built-in website origin
// and the interface language.
const QUrl& privacy();

// The web controller the relay at `relayOrigin` serves: its root page. Empty when
// the origin is not an absolute HTTPS address (a custom address still being typed).
QUrl controller(const QString& relayOrigin);

}  // namespace brimvale::ProductLinks
