#pragma once

// One device's description in a brand panel: an optional live-status line, the four
// rows of its self-description (or, while it is unknown, a fallback name and a hint),
// an optional pairing-key fingerprint and an optional receipt time. Names and models
// come from the devices themselves; the fingerprints are what a person compares on
// both ends to confirm a pairing.

#include <QLocale>
#include <QString>
#include <QTextEdit>
#include <cstdint>
#include <optional>
#include <string>

#include "app/brand/brand_panel.h"
#include "core/message.h"

class QGridLayout;
class QLabel;

namespace brimvale {

struct DeviceInformationPanelContent {
  QString title;  // already localised
  std::optional<DeviceInformation> info;
  std::optional<std::string> fallbackName;
  std::optional<std::string> fingerprint;
  std::optional<std::int64_t> receivedAt;  // wall-clock milliseconds since 1970
  std::optional<bool> live;                // absent: no status line

  bool operator==(const DeviceInformationPanelContent&) const = default;
};

// "abbreviated date plus standard time" in `locale`: the locale's short date and its
// time with seconds, in the local time zone.
QString formatReceiptTime(std::int64_t millisecondsSince1970, const QLocale& locale = QLocale());

// A read-only value that can be selected and copied and wraps even inside long words.
class SelectableText : public QTextEdit {
  Q_OBJECT

 public:
  SelectableText(const QString& text, const QFont& font, QWidget* parent = nullptr);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Empty space above the text, to share a baseline with a neighbour.
  void setTopInset(int inset);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int topInset_ = 0;
};

class DeviceInformationPanel : public BrandPanel {
  Q_OBJECT

 public:
  explicit DeviceInformationPanel(DeviceInformationPanelContent content, QWidget* parent = nullptr);

  const DeviceInformationPanelContent& content() const { return content_; }
  // Rebuilds the panel when the content differs.
  void setContent(DeviceInformationPanelContent content);

  // The texts as shown, for tests and accessibility checks (empty when absent).
  QString statusText() const;
  QStringList rowTexts() const;  // "label\tvalue" per row
  QString hintText() const;
  QString fingerprintText() const;
  QString receiptText() const;

 private:
  void rebuild();

  DeviceInformationPanelContent content_;
  QWidget* body_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* hint_ = nullptr;
  SelectableText* fingerprint_ = nullptr;
  QLabel* receipt_ = nullptr;
  QStringList rows_;
};

}  // namespace brimvale
