#pragma once

// The counting pairing code: the QR code of the pairing link with its copy button
// and the remaining seconds, or the expiry text once the code has expired.

#include <QWidget>
#include <cstdint>
#include <string>

class QLabel;

namespace brimvale {

class BrandButton;
class QrCodeWidget;

class PairingCodeView : public QWidget {
  Q_OBJECT

 public:
  explicit PairingCodeView(QWidget* parent = nullptr);

  // Shows the offered `link`, which expires at wall-clock millisecond `expiresAt`,
  // as it stands at wall-clock millisecond `now`.
  void present(const std::string& link, std::int64_t expiresAt, std::int64_t now);
  // Whole seconds left, truncated toward zero and never below 0.
  static std::int64_t remainingSeconds(std::int64_t expiresAt, std::int64_t now);
  // "复制配对链接", which takes the focus when a new code appears.
  [[nodiscard]] QWidget* copyButton() const;

 private:
  QrCodeWidget* code_;
  BrandButton* copy_;
  QLabel* countdown_;
  QLabel* expired_;
  QString link_;
};

}  // namespace brimvale
