#pragma once

// The brand's type scale and colours. Every window uses these instead of picking
// fonts or colours of its own (only key fingerprints use a fixed-width system font).
//
//   BrandTypography::registerFonts();            // once, before the first window
//   label->setFont(brandFont(BrandTextStyle::caption));
//   setBrandTextStyle(label, BrandTextStyle::caption, BrandColour::secondary);
//   QColor line = BrandPalette::border(widget->palette());
//
// Fonts: Inter (Debian's fonts-inter) is the main family and Noto Sans CJK SC
// (fonts-noto-cjk) supplies the Chinese characters Inter lacks. When neither is
// installed Qt falls back to the desktop's own font, so text always renders.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

class QWidget;

namespace brimvale {

enum class BrandTextStyle { body, caption, section, headline, title, wordmark };

enum class BrandFontWeight { regular, medium, bold };

namespace BrandTypography {

inline const QString mainFamily = QStringLiteral("Inter");
inline const QString chineseFamily = QStringLiteral("Noto Sans CJK SC");

// Loads every font file (.ttf, .otf, .ttc) found in the application's data folders
// ("fonts" under each QStandardPaths::AppDataLocation, and share/brimvale/fonts next to
// the executable) plus `extraDirectories`, for this process only. Missing folders and
// files are skipped and unreadable files are ignored. Returns how many files loaded.
// (Named registerFonts because `register` is a C++ keyword.)
int registerFonts(const QStringList& extraDirectories = {});

// The main family with the Chinese fallback behind it, at `pointSize` points.
QFont font(qreal pointSize, BrandFontWeight weight);

// The families font() asks for, in order: mainFamily, chineseFamily.
QStringList families();
// Tests replace the families (e.g. with ones that are not installed); an empty list
// restores the brand's.
void setFamiliesForTesting(QStringList families);

// The design size of a style, in pixels at the reference desktop font.
qreal designSize(BrandTextStyle style);
BrandFontWeight weight(BrandTextStyle style);

// A style's size in points for a desktop whose base font is `basePointSize` points.
// The design sizes hold at a 10-point base (16 px body at 96 dpi) and scale in
// proportion, so a larger desktop font makes every brand style larger.
qreal pointSize(BrandTextStyle style, qreal basePointSize);

// The desktop's base font size in points (QGuiApplication's default font).
qreal desktopBasePointSize();

}  // namespace BrandTypography

// The style's font at the current desktop base size.
QFont brandFont(BrandTextStyle style);

// The two derived colours and the surface, from a palette (a widget's own palette
// follows theme changes; the default is the application palette).
namespace BrandPalette {
// The text colour ("primary").
QColor primary(const QPalette& palette);
// Primary at opacity 0.14: hairlines and outlines.
QColor border(const QPalette& palette);
// Primary at opacity 0.68: secondary texts, panel titles.
QColor secondary(const QPalette& palette);
// The text-background (base) colour: panels, group boxes and window backgrounds.
QColor surface(const QPalette& palette);
// Destructive actions: the system red, lighter on dark surfaces.
QColor destructive(const QPalette& palette);

QColor primary();
QColor border();
QColor secondary();
QColor surface();
}  // namespace BrandPalette

enum class BrandColour { primary, secondary };

// Sets the widget's font to the style and its text and link colour (WindowText, Text, Link)
// to the brand colour derived from the application palette; derived again whenever
// that palette changes (light and dark switched while running).
void setBrandTextStyle(QWidget* widget, BrandTextStyle style, BrandColour colour = BrandColour::primary);
// The widget's text keeps a colour of its own from now on (a warning's orange).
void clearBrandColour(QWidget* widget);

// Gives a window the surface colour as its background (the windows are drawn on the
// text-background colour, like the panels), following palette changes likewise.
void useSurfaceBackground(QWidget* window);

// Derives the colours set by the two functions above again from the current
// application palette (the palette-change handler calls it for every widget).
void applyBrandColours(QWidget* widget);

}  // namespace brimvale
