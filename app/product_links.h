#pragma once

// The two fixed pages of the product website the dashboard links to. The English
// interface gets the pages under "en/".

#include <QUrl>

namespace brimvale::ProductLinks {

// Built from `origin` (an HTTPS origin); the path gets "en/" when `english`.
QUrl link(const QString& origin, bool english, const QString& path);

// The controller app's download page and the privacy page, computed once per
// process from the built-in website origin and the interface language.
const QUrl& iOSDownload();
const QUrl& privacy();

}  // namespace brimvale::ProductLinks
