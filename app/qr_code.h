#pragma once

// A QR code as the pairing view shows it: error-correction level M, every module
// 6 × 6 pixels, drawn without smoothing into a 240 × 240 frame on white with 12 of
// padding.

#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

namespace brimvale {

// The code's modules as a black-on-white image, 6 × 6 pixels per module and no
// quiet zone (the frame's padding provides it); absent when the text cannot be
// encoded.
std::optional<QImage> qrCodeImage(const QString& text);

class QrCodeWidget : public QWidget {
  Q_OBJECT

 public:
  static constexpr int frame = 240;
  static constexpr int padding = 12;

  explicit QrCodeWidget(QWidget* parent = nullptr);
  void setImage(QImage image);
  [[nodiscard]] const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

}  // namespace brimvale
