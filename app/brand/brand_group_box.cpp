/*
 * Builds a BrandFrame with the group box's own spacing and padding.
 */
#include "app/brand/brand_group_box.h"

namespace brimvale {

BrandGroupBox::BrandGroupBox(const QString& label, QWidget* parent)
    : BrandFrame(label, spacing, padding, parent) {}

}  // namespace brimvale
