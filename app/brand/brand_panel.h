#pragma once

// A titled panel: the title in the section style and secondary colour, then the
// content, on the surface colour inside a continuous rounded rectangle (radius 8) with
// a 1-pixel border-coloured outline. It fills the available width.
//
//   auto* panel = new BrandPanel(L10n::text("配对安全"));
//   panel->contentLayout()->addWidget(label);
//
// BrandGroupBox (brand_group_box.h) is the same frame with tighter spacing.

#include <QFrame>
#include <QString>

class QLabel;
class QVBoxLayout;

namespace brimvale {

// The shared frame of panels and group boxes.
class BrandFrame : public QFrame {
  Q_OBJECT

 public:
  static constexpr qreal cornerRadius = 8;

  BrandFrame(const QString& title, int spacing, int padding, QWidget* parent);

  QString title() const;
  void setTitle(const QString& title);
  // Add the content here, below the title.
  QVBoxLayout* contentLayout() const { return content_; }
  QLabel* titleLabel() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QLabel* title_;
  QVBoxLayout* content_;
};

class BrandPanel : public BrandFrame {
  Q_OBJECT

 public:
  static constexpr int spacing = 16;
  static constexpr int padding = 20;

  explicit BrandPanel(const QString& title, QWidget* parent = nullptr);
};

}  // namespace brimvale
