#pragma once

// The group-box form of the brand frame: a label in the section style and secondary
// colour above the content, spacing 12 and padding 18, on the same surface, corners
// and outline as BrandPanel.
//
//   auto* group = new BrandGroupBox(L10n::text("本机锁屏校验"));
//   group->contentLayout()->addWidget(...);

#include "app/brand/brand_panel.h"

namespace brimvale {

class BrandGroupBox : public BrandFrame {
  Q_OBJECT

 public:
  static constexpr int spacing = 12;
  static constexpr int padding = 18;

  explicit BrandGroupBox(const QString& label, QWidget* parent = nullptr);
};

}  // namespace brimvale
