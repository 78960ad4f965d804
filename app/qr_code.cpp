/*
 * Turns text into a QR image through libqrencode and paints it centred on a white square of fixed
 * size. The image has a whole number of pixels per module, and the widget scales it to the frame
 * when painting.
 */
#include "app/qr_code.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace brimvale {

namespace {
constexpr int modulePixels = 6;
}

std::optional<QImage> qrCodeImage(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // The unique_ptr frees the library's result on every return path. Version 0 lets the library
  // pick the smallest symbol that holds the bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  // The library returns null when encoding fails, for example when the text is too long.
  if (!code || code->width <= 0) return std::nullopt;
  const int width = code->width;
  QImage image(width * modulePixels, width * modulePixels, QImage::Format_RGB32);
  if (image.isNull()) return std::nullopt;
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Bit 0 of each byte says whether the module is dark.
      if ((code->data[y * width + x] & 1) != 0) {
        painter.fillRect(x * modulePixels, y * modulePixels, modulePixels, modulePixels, Qt::black);
      }
    }
  }
  return image;
}

QrCodeWidget::QrCodeWidget(QWidget* parent) : QWidget(parent) {
  setFixedSize(frame + 2 * padding, frame + 2 * padding);
}

void QrCodeWidget::setImage(QImage image) {
  image_ = std::move(image);
  update();
}

void QrCodeWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (image_.isNull()) return;
  // Scaled to fit the frame, keeping the square, with sharp module edges.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  // A 25-module code is a 150-pixel image, stretched here to 240, so 9.6 pixels per module.
  const QRectF target(padding, padding, frame, frame);
  painter.drawImage(target, image_);
}

}  // namespace brimvale
