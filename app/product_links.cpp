#include "app/product_links.h"

#include "core/l10n.h"
#include "core/version.h"

namespace brimvale::ProductLinks {

QUrl link(const QString& origin, bool english, const QString& path) {
  QUrl url(origin);
  QString base = url.path();
  if (!base.endsWith('/')) base += '/';
  url.setPath(base + (english ? QStringLiteral("en/") : QString()) + path);
  return url;
}

const QUrl& privacy() {
  static const QUrl url =
      link(QStringLiteral(BRIMVALE_WEBSITE), L10n::isEnglish(), QStringLiteral("privacy"));
  return url;
}

QUrl controller(const QString& relayOrigin) {
  QUrl url(relayOrigin, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) return {};
  // The controller is the relay's own root page; nothing of the typed address but
  // its origin is kept.
  url.setUserInfo({});
  url.setPath(QStringLiteral("/"));
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

}  // namespace brimvale::ProductLinks
