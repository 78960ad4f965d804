#include "app/product_links.h"

#include "core/l10n.h"

namespace brimvale::ProductLinks {

QUrl link(const QString& origin, bool english, const QString& path) {
  QUrl url(origin);
  QString base = url.path();
  if (!base.endsWith('/')) base += '/';
  url.setPath(base + (english ? QStringLiteral("en/") : QString()) + path);
  return url;
}

const QUrl& iOSDownload() {
  static const QUrl url =
      link(QStringLiteral(BRIMVALE_WEBSITE), L10n::isEnglish(), QStringLiteral("download/ios"));
  return url;
}

const QUrl& privacy() {
  static const QUrl url =
      link(QStringLiteral(BRIMVALE_WEBSITE), L10n::isEnglish(), QStringLiteral("privacy"));
  return url;
}

}  // namespace brimvale::ProductLinks
