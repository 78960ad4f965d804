/*
 * Supplies the brand's fonts and colours and applies them to widgets. Font sizes are design pixels
 * turned into points and scaled by the desktop's base font; colours follow the palette's active
 * Text and Base roles. setBrandTextStyle and useSurfaceBackground record their choice as dynamic
 * properties on the widget, from which applyBrandColours builds its palette. An event filter on
 * the application repeats that step for all widgets when the application palette changes, so the
 * properties are the lasting record and the widget palettes are derived from them.
 */
#include "app/brand/brand_style.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QVariant>
#include <QWidget>

namespace brimvale {
namespace BrandTypography {
namespace {

// The design sizes are what the brand looks like on a desktop whose base font is
// 10 points (KDE's and Qt's usual default): 16-pixel body text at 96 dpi.
constexpr qreal referenceBasePointSize = 10.0;
// At 96 dpi a pixel is 1/96 inch and a point is 1/72, so one pixel is 0.75 points.
constexpr qreal pointsPerPixel = 72.0 / 96.0;

QStringList fontDirectories(const QStringList& extraDirectories) {
  QStringList directories;
  for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::AppDataLocation)) {
    directories << data + QStringLiteral("/fonts");
  }
  // applicationDirPath needs an application object; without one this directory is left out.
  if (QCoreApplication::instance() != nullptr) {
    directories << QCoreApplication::applicationDirPath() + QStringLiteral("/../share/brimvale/fonts");
  }
  directories << extraDirectories;
  // Keeps registerFonts from loading and counting a directory's files twice. The comparison is
  // textual, so two spellings of one path both stay.
  directories.removeDuplicates();
  return directories;
}

QStringList& familiesOverride() {
  static QStringList override;
  return override;
}

}  // namespace

int registerFonts(const QStringList& extraDirectories) {
  int loaded = 0;
  for (const QString& path : fontDirectories(extraDirectories)) {
    const QDir directory(path);
    if (!directory.exists()) continue;
    // Sorted by name, so the loading order does not depend on the file system.
    const QStringList files =
        directory.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf"), QStringLiteral("*.ttc")},
                            QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& file : files) {
      // A damaged or unsupported file is skipped: the installed families still serve.
      if (QFontDatabase::addApplicationFont(directory.filePath(file)) != -1) ++loaded;
    }
  }
  return loaded;
}

QStringList families() {
  // An empty override counts as none, so passing an empty list to setFamiliesForTesting restores
  // the brand families.
  return familiesOverride().isEmpty() ? QStringList{mainFamily, chineseFamily} : familiesOverride();
}

void setFamiliesForTesting(QStringList families) {
  familiesOverride() = std::move(families);
}

QFont font(qreal pointSize, BrandFontWeight weight) {
  QFont result;
  result.setFamilies(families());
  result.setPointSizeF(pointSize);
  switch (weight) {
    case BrandFontWeight::regular:
      result.setWeight(QFont::Normal);
      break;
    case BrandFontWeight::medium:
      result.setWeight(QFont::Medium);
      break;
    case BrandFontWeight::bold:
      result.setWeight(QFont::Bold);
      break;
  }
  return result;
}

qreal designSize(BrandTextStyle style) {
  switch (style) {
    case BrandTextStyle::body:
      return 16;
    case BrandTextStyle::caption:
    case BrandTextStyle::section:
      return 14;
    case BrandTextStyle::headline:
      return 18;
    case BrandTextStyle::title:
      return 24;
    case BrandTextStyle::wordmark:
      return 32;
  }
  // Reached only by a value outside the enum, which gets the body size.
  return 16;
}

BrandFontWeight weight(BrandTextStyle style) {
  switch (style) {
    case BrandTextStyle::title:
    case BrandTextStyle::wordmark:
      return BrandFontWeight::bold;
    case BrandTextStyle::section:
    case BrandTextStyle::headline:
      return BrandFontWeight::medium;
    case BrandTextStyle::body:
    case BrandTextStyle::caption:
      return BrandFontWeight::regular;
  }
  return BrandFontWeight::regular;
}

qreal pointSize(BrandTextStyle style, qreal basePointSize) {
  // Written as a negation so that NaN, for which every comparison is false, also falls back to 10.
  if (!(basePointSize > 0)) basePointSize = referenceBasePointSize;
  // Body text on a 10-point desktop is 16 × 0.75 × 10 / 10 = 12 points; on a 12-point desktop it
  // is 14.4.
  return designSize(style) * pointsPerPixel * basePointSize / referenceBasePointSize;
}

qreal desktopBasePointSize() {
  const QFont base = QGuiApplication::font();
  // Qt reports -1 for the unit a font was not set in. A base font set to 20 pixels therefore skips
  // this line and gives 15 points on the next.
  if (base.pointSizeF() > 0) return base.pointSizeF();
  if (base.pixelSize() > 0) return base.pixelSize() * pointsPerPixel;
  return referenceBasePointSize;
}

}  // namespace BrandTypography

QFont brandFont(BrandTextStyle style) {
  return BrandTypography::font(BrandTypography::pointSize(style, BrandTypography::desktopBasePointSize()),
                               BrandTypography::weight(style));
}

namespace BrandPalette {

QColor primary(const QPalette& palette) {
  // Reads the Active group whatever the widget's state, so brand colours do not shift when a
  // window loses focus.
  return palette.color(QPalette::Active, QPalette::Text);
}

QColor border(const QPalette& palette) {
  QColor colour = primary(palette);
  // Multiplies the existing alpha: opaque text gives 0.14, half-transparent text 0.07.
  colour.setAlphaF(colour.alphaF() * 0.14f);
  return colour;
}

QColor secondary(const QPalette& palette) {
  QColor colour = primary(palette);
  colour.setAlphaF(colour.alphaF() * 0.68f);
  return colour;
}

QColor surface(const QPalette& palette) {
  return palette.color(QPalette::Active, QPalette::Base);
}

// Picks the red by the background it will stand on: a surface lightness below 0.5 counts as dark,
// and exactly 0.5 as light.
QColor destructive(const QPalette& palette) {
  // The system red of the light and the dark appearance.
  return surface(palette).lightnessF() < 0.5f ? QColor(0xff, 0x45, 0x3a) : QColor(0xff, 0x3b, 0x30);
}

QColor primary() {
  return primary(QGuiApplication::palette());
}
QColor border() {
  return border(QGuiApplication::palette());
}
QColor secondary() {
  return secondary(QGuiApplication::palette());
}
QColor surface() {
  return surface(QGuiApplication::palette());
}

}  // namespace BrandPalette

namespace {

const char* const colourProperty = "brimvaleBrandColour";
const char* const surfaceProperty = "brimvaleSurface";
const QString followerName = QStringLiteral("brimvalePaletteFollower");

// The derived colours copy the application palette into each widget; when the
// desktop switches between light and dark they are derived again from the new one.
class PaletteFollower : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
      // Widgets without either brand property return early from applyBrandColours and keep their
      // palette.
      for (QWidget* widget : QApplication::allWidgets()) applyBrandColours(widget);
    }
    // The base returns false, so the event still goes on to its normal handling.
    return QObject::eventFilter(watched, event);
  }
};

void followPaletteChanges() {
  QCoreApplication* application = QCoreApplication::instance();
  // Every styling call comes through here, so the named child marks that the filter is already in
  // place. As a child of the application the follower is deleted with it, and a later application
  // object gets its own.
  if (application == nullptr ||
      application->findChild<QObject*>(followerName, Qt::FindDirectChildrenOnly) != nullptr) {
    return;
  }
  auto* follower = new PaletteFollower(application);
  follower->setObjectName(followerName);
  application->installEventFilter(follower);
}

}  // namespace

// Repeating this gives the same result, because the colours come from `source`. Taken from the
// widget's own text, secondary would fade from 0.68 to about 0.46 on the second pass.
void applyBrandColours(QWidget* widget) {
  const QVariant colour = widget->property(colourProperty);
  const bool surface = widget->property(surfaceProperty).toBool();
  if (!colour.isValid() && !surface) return;
  // Derived from what the widget would inherit, not from its own (derived) roles.
  const QPalette source = QApplication::palette(widget);
  // Starts from the widget's own palette so that roles not set below keep their values.
  QPalette palette = widget->palette();
  if (colour.isValid()) {
    const QColor text = static_cast<BrandColour>(colour.toInt()) == BrandColour::secondary
                            ? BrandPalette::secondary(source)
                            : BrandPalette::primary(source);
    // Links too: the underline marks them, the colour stays readable on the surface.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::Link}) {
      // Only Active and Inactive are set; the Disabled group keeps its colours, so disabled text
      // can still look disabled.
      palette.setColor(QPalette::Active, role, text);
      palette.setColor(QPalette::Inactive, role, text);
    }
  }
  // Without a group argument setColor covers all three groups, so the background is the same in an
  // inactive window.
  if (surface) palette.setColor(QPalette::Window, BrandPalette::surface(source));
  widget->setPalette(palette);
}

void setBrandTextStyle(QWidget* widget, BrandTextStyle style, BrandColour colour) {
  // The font is worked out once, here; the palette follower renews colours only.
  widget->setFont(brandFont(style));
  // Must come before applyBrandColours, which reads the colour back from this property.
  widget->setProperty(colourProperty, static_cast<int>(colour));
  applyBrandColours(widget);
  followPaletteChanges();
}

void clearBrandColour(QWidget* widget) {
  // An invalid QVariant removes the dynamic property, so later palette changes no longer recolour
  // the text. The palette already on the widget stays as it is.
  widget->setProperty(colourProperty, QVariant());
}

void useSurfaceBackground(QWidget* window) {
  window->setProperty(surfaceProperty, true);
  applyBrandColours(window);
  // A child widget does not fill its own background by default, so the Window colour would not
  // show without this.
  window->setAutoFillBackground(true);
  followPaletteChanges();
}

}  // namespace brimvale
