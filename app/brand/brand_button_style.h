#pragma once

// The brand button. For the dashboard and every other view:
//
//   auto* generate = new BrandButton(L10n::text("生成配对码"), BrandButton::prominent);
//   auto* revoke   = new BrandButton(L10n::text("撤销访问"), BrandButton::destructive);
//   auto* done     = new BrandButton(L10n::text("完成"));          // plain
//   auto* both     = new BrandButton(text, BrandButton::prominent | BrandButton::destructive);
//
// It is a QPushButton (clicked(), setEnabled(), setDefault(), shortcuts and
// accessibility work as usual) that paints itself:
//   label in the caption style; padding 14 × 9; minimum height 44;
//   foreground red when destructive, else the surface colour when prominent, else the
//   text colour; background primary when prominent, else primary at 0.06 while pressed
//   and transparent otherwise; 1-pixel outline in the border colour unless prominent;
//   corners continuous with radius 6;
//   whole-button opacity 0.4 when disabled (pressing changes nothing), 0.75 while
//   pressed, 1.0 otherwise.
// setProminent()/setDestructive() change the kind later (e.g. one button whose role
// changes with the state).

#include <QColor>
#include <QFlags>
#include <QPalette>
#include <QPushButton>

namespace brimvale {

// What a brand button looks like in one state, as plain colours; the painter and the
// tests both use it.
struct BrandButtonAppearance {
  QColor foreground;
  QColor background;  // alpha 0 = no fill
  QColor outline;     // alpha 0 = no outline
  qreal opacity = 1.0;
};

BrandButtonAppearance brandButtonAppearance(const QPalette& palette, bool prominent, bool destructive,
                                            bool enabled, bool pressed);

inline constexpr int brandButtonMinimumHeight = 44;
inline constexpr int brandButtonHorizontalPadding = 14;
inline constexpr int brandButtonVerticalPadding = 9;
inline constexpr qreal brandButtonCornerRadius = 6;

class BrandButton : public QPushButton {
  Q_OBJECT

 public:
  enum Kind { plain = 0x0, prominent = 0x1, destructive = 0x2 };
  Q_DECLARE_FLAGS(Kinds, Kind)

  explicit BrandButton(const QString& text, Kinds kinds = plain, QWidget* parent = nullptr);

  bool isProminent() const { return kinds_.testFlag(prominent); }
  bool isDestructive() const { return kinds_.testFlag(destructive); }
  void setProminent(bool on);
  void setDestructive(bool on);

  // The appearance for the button's current state.
  BrandButtonAppearance appearance() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  Kinds kinds_;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(BrandButton::Kinds)

}  // namespace brimvale
