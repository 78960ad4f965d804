#pragma once

// The product header at the top of the dashboard: the 52 × 52 lock glyph and the
// wordmark "Brimvale", the subtitle below in the body style and secondary colour
// (wrapping), then a 2-pixel rule in the text colour with 10 pixels above it.
//
//   auto* header = new BrandHeader(L10n::text("..."));
//   header->setSubtitle(...);   // when the state changes

#include <QString>
#include <QWidget>

class QLabel;

namespace brimvale {

class BrandLockGlyph;

class BrandHeader : public QWidget {
  Q_OBJECT

 public:
  explicit BrandHeader(const QString& subtitle, QWidget* parent = nullptr);

  void setSubtitle(const QString& subtitle);
  QLabel* subtitleLabel() const { return subtitle_; }
  QLabel* wordmarkLabel() const { return wordmark_; }

 private:
  QLabel* wordmark_;
  QLabel* subtitle_;
};

}  // namespace brimvale
