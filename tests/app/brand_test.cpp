// labels: app
// The brand style: the lock glyph's geometry, fit and SVG form, the button's colours
// and opacities in every state, the palette's derivation, the type scale and what
// happens when the brand fonts are missing.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/brand/brand_button_style.h"
#include "app/brand/brand_group_box.h"
#include "app/brand/brand_header.h"
#include "app/brand/brand_lock_glyph.h"
#include "app/brand/brand_painting.h"
#include "app/brand/brand_style.h"
#include "app/brand/lock_glyph_path.h"
#include "tests/app/qt_offscreen.h"

namespace brimvale {
namespace {

// Renders brand widgets offscreen and reads the pixels back, and compares the values that the
// palette, typography and path helpers return. lightPalette fixes black on white so that expected
// greys can be computed; inkBounds and familiesDrawing report where something was drawn and by
// which font. The numbers rest on a 1024-unit glyph square, one opacity per button state and pixel
// sizes at a 10-point base font. Some tests replace the application font, the brand families or
// the language, which outlive a test, and reset them afterwards.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::OffscreenApplication);

QPalette lightPalette() {
  QPalette palette;
  // Setting a role without a colour group covers every group, so a disabled widget gets the same
  // black and white as an enabled one and its paler look can come only from the opacity.
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) palette.setColor(role, Qt::white);
  for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
    palette.setColor(role, Qt::black);
  return palette;
}

// The bounding box of the pixels that differ from the image's background (its
// bottom-right pixel).
QRect inkBounds(const QImage& image) {
  const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
  // Starts null, and uniting with a null rectangle yields the other one, so the first ink pixel
  // sets the bounds and a flat image returns a null rectangle. Antialiased edge pixels count as
  // ink.
  QRect bounds;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != background) bounds |= QRect(x, y, 1, 1);
    }
  }
  return bounds;
}

TEST(LockGlyph, OfferedAWideAreaDrawsInTheTopLeadingSquareScaledBySideOver1024) {
  // The side is the shorter edge, min(100, 60) = 60. Right to left, the square moves to x = 100 -
  // 60 = 40. In the tall 30 by 80 area it stays at the top and the spare 50 pixels lie below.
  EXPECT_EQ(BrandLockGlyph::glyphSquare({100, 60}, Qt::LeftToRight), QRectF(0, 0, 60, 60));
  EXPECT_EQ(BrandLockGlyph::glyphSquare({100, 60}, Qt::RightToLeft), QRectF(40, 0, 60, 60));
  EXPECT_EQ(BrandLockGlyph::glyphSquare({30, 80}, Qt::LeftToRight), QRectF(0, 0, 30, 30));

  // Rendered: the ink spans the design's extent (x 260…764, y 188…816) times 60/1024,
  // and nothing lands in the 40 pixels beside the square.
  BrandLockGlyph glyph;
  glyph.setColour(Qt::black);
  glyph.setPalette(lightPalette());
  // Paints the widget white, so the bottom-right pixel, outside the 60-pixel square, is plain
  // background for inkBounds.
  glyph.setAutoFillBackground(true);
  glyph.resize(100, 60);
  const QImage image = glyph.grab().toImage();
  // In device-independent pixels, so that the test holds at any QT_SCALE_FACTOR.
  const QRectF ink = QRectF(inkBounds(image));
  const qreal pixels = image.devicePixelRatio();
  const double scale = 60.0 / 1024.0;
  // QRectF counts right as left plus width, so the outer edges compare directly: 260 * 60 / 1024 =
  // 15.2 and 764 * 60 / 1024 = 44.8. One pixel is allowed for antialiasing.
  EXPECT_NEAR(ink.left() / pixels, 260 * scale, 1.0);
  EXPECT_NEAR(ink.right() / pixels, 764 * scale, 1.0);
  EXPECT_NEAR(ink.top() / pixels, 188 * scale, 1.0);
  EXPECT_NEAR(ink.bottom() / pixels, 816 * scale, 1.0);

  // Decoration only: assistive technology is told to skip it even while it is shown.
  glyph.show();
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&glyph);
  ASSERT_NE(accessible, nullptr);
  EXPECT_TRUE(accessible->state().invisible);
  EXPECT_TRUE(accessible->text(QAccessible::Name).isEmpty());
}

TEST(LockGlyph, KeyholeIsCutOutAndTheUnlockedShackleIsRaisedWithItsRightLegFree) {
  auto alphaAt = [](const QPixmap& pixmap, int x, int y) { return qAlpha(pixmap.toImage().pixel(x, y)); };
  // At 1024 pixels one pixel is one design unit, so the points below are in the path's own
  // coordinates. The right leg spans x 608 to 680, with 644 its middle and 380 the mirror image
  // about 512. The row y = 400 lies above the body, which starts at 432.
  const QPixmap locked = lockGlyphPixmap(1024, Qt::black);
  const QPixmap unlocked = lockGlyphPixmap(1024, Qt::black, 1.0, true);
  EXPECT_EQ(alphaAt(locked, 300, 760), 255);  // body
  EXPECT_EQ(alphaAt(locked, 512, 620), 0);    // the keyhole (even-odd)
  EXPECT_EQ(alphaAt(locked, 380, 400), 255);  // left leg of the shackle
  EXPECT_EQ(alphaAt(locked, 512, 400), 0);    // inside the shackle's arch
  EXPECT_EQ(alphaAt(locked, 644, 400), 255);  // right leg reaches the body
  EXPECT_EQ(alphaAt(unlocked, 644, 400), 0);  // unlocked: it stops at 332
  EXPECT_EQ(alphaAt(unlocked, 644, 320), 255);
  EXPECT_EQ(alphaAt(locked, 512, 150), 0);      // above the locked arch (top at 188)
  EXPECT_EQ(alphaAt(unlocked, 512, 150), 255);  // the raised arch (top at 134)
}

TEST(LockGlyph, SvgCarriesBothFillRulesTheExactPathAndAnEscapedColour) {
  const std::string svg = brand::lockGlyphSvg(false, "#1d1d1f");
  EXPECT_NE(svg.find("viewBox=\"0 0 1024 1024\""), std::string::npos);
  EXPECT_NE(
      svg.find("fill-rule=\"nonzero\" d=\"M344 484 L344 356 C344 263 419 188 512 188 C605 188 680 263 680 "
               "356 L680 484 L608 484"),
      std::string::npos)
      << svg;
  // Even-odd leaves a point inside two nested outlines unfilled, which is what turns the keyhole
  // drawn within the body into a hole.
  EXPECT_NE(svg.find("fill-rule=\"evenodd\""), std::string::npos);
  EXPECT_NE(svg.find("M512 551 C486 551 465 572 465 598"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#1d1d1f\""), std::string::npos);
  EXPECT_EQ(svg.find(','), std::string::npos) << "numbers must not follow a comma-decimal locale";

  const std::string open = brand::lockGlyphSvg(true, "a\"<b>&");
  // The arch sits 54 units higher than in the locked path (356 to 302, 263 to 209, 188 to 134).
  // The left leg still starts at 484, inside the body, while the right one ends at 332, 100 above
  // the body's top.
  EXPECT_NE(open.find("M344 484 L344 302 C344 209 419 134 512 134"), std::string::npos);
  EXPECT_NE(open.find("L680 332 L608 332"), std::string::npos);
  // The colour lands in a quoted attribute, where a bare quote would end the value and a bare < or
  // & would make the XML malformed.
  EXPECT_NE(open.find("fill=\"a&quot;&lt;b&gt;&amp;\""), std::string::npos);
}

TEST(ContinuousRoundedRect, StaysInsideItsRectangleAndTouchesEveryEdge) {
  // The first rectangle is the glyph's body, where radius 92 fits within half of 384. The others
  // have short sides of 20 and 10, where it cannot, so the path has to limit the radius to keep
  // its bounds on the rectangle.
  for (const QRectF rect : {QRectF(260, 432, 504, 384), QRectF(0, 0, 40, 20), QRectF(3, 5, 10, 100)}) {
    for (const qreal radius : {0.0, 6.0, 92.0}) {
      const QPainterPath path = continuousRoundedRectPath(rect, radius);
      const QRectF bounds = path.boundingRect();
      EXPECT_NEAR(bounds.left(), rect.left(), 1e-6);
      EXPECT_NEAR(bounds.right(), rect.right(), 1e-6);
      EXPECT_NEAR(bounds.top(), rect.top(), 1e-6);
      EXPECT_NEAR(bounds.bottom(), rect.bottom(), 1e-6);
      EXPECT_TRUE(path.contains(rect.center()));
      // With radius 0 the path is the plain rectangle and does contain this point, so the corner
      // is tested only when it is rounded.
      if (radius > 0) {
        EXPECT_FALSE(path.contains(rect.topLeft() + QPointF(0.5, 0.5)));
      }
    }
  }
}

TEST(BrandButton, AppearanceFollowsTheTableInEveryState) {
  const QPalette palette = lightPalette();
  const QColor black(Qt::black);
  const QColor white(Qt::white);
  const QColor red = BrandPalette::destructive(palette);
  struct Row {
    bool prominent, destructive, enabled, pressed;
    QColor foreground;
    int backgroundAlpha;  // of black
    bool outlined;
    qreal opacity;
  };
  // Disabled comes first in choosing the opacity: 0.4, else 0.75 when pressed, else 1. The faint
  // pressed fill, qRound(255 * 0.06) = 15, belongs to an enabled plain button; a prominent one is
  // already filled and shows pressing by opacity alone. Destructive changes only the foreground,
  // so with prominent it gives red on black.
  const Row rows[] = {
      {false, false, true, false, black, 0, true, 1.0},
      {false, false, true, true, black, qRound(255 * 0.06), true, 0.75},
      {false, false, false, false, black, 0, true, 0.4},
      {false, false, false, true, black, 0, true, 0.4},  // disabled: pressing changes nothing
      {true, false, true, false, white, 255, false, 1.0},
      {true, false, true, true, white, 255, false, 0.75},
      {true, false, false, true, white, 255, false, 0.4},
      {false, true, true, false, red, 0, true, 1.0},
      {true, true, true, false, red, 255, false, 1.0},
      {true, true, false, false, red, 255, false, 0.4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "prominent " << row.prominent << " destructive " << row.destructive
                                      << " enabled " << row.enabled << " pressed " << row.pressed);
    const BrandButtonAppearance look =
        brandButtonAppearance(palette, row.prominent, row.destructive, row.enabled, row.pressed);
    EXPECT_EQ(look.foreground, row.foreground);
    EXPECT_EQ(look.background.alpha(), row.backgroundAlpha);
    if (row.backgroundAlpha > 0) {
      // rgb() ignores alpha, so the faint fill of alpha 15 still compares equal to black.
      EXPECT_EQ(look.background.rgb(), black.rgb());
    }
    EXPECT_EQ(look.outline.alpha() > 0, row.outlined);
    if (row.outlined) {
      EXPECT_EQ(look.outline, BrandPalette::border(palette));
    }
    EXPECT_DOUBLE_EQ(look.opacity, row.opacity);
  }
}

TEST(BrandButton, PaintsWithTheStatesOpacityAndKeepsTheMinimumSize) {
  // The fill of a prominent black button on white, sampled away from the label: the
  // whole-button opacity shows as the grey level.
  auto fillGrey = [](bool enabled, bool pressed) {
    BrandButton button(QStringLiteral("OK"), BrandButton::prominent);
    button.setPalette(lightPalette());
    button.setEnabled(enabled);
    button.setDown(pressed);
    button.resize(120, 44);
    return qGray(button.grab().toImage().pixel(8, 22));
  };
  EXPECT_NEAR(fillGrey(true, false), 0, 2);
  // Black at opacity o over white leaves 255 * (1 - o): 63.75 at 0.75 and 153 at 0.4. The disabled
  // button gives 153 whether it is down or not.
  EXPECT_NEAR(fillGrey(true, true), 255 * 0.25, 2);
  EXPECT_NEAR(fillGrey(false, false), 255 * 0.6, 2);
  EXPECT_NEAR(fillGrey(false, true), 255 * 0.6, 2);

  BrandButton plain(QStringLiteral("完成"));
  plain.setPalette(lightPalette());
  plain.resize(120, 44);
  EXPECT_EQ(qGray(plain.grab().toImage().pixel(8, 22)), 255);  // no fill at rest
  plain.setDown(true);
  // The fill's 0.06 and the whole button's 0.75 multiply to 0.045, so the grey is 255 * 0.955 =
  // 243.5; the fill alone would give 239.7.
  EXPECT_NEAR(qGray(plain.grab().toImage().pixel(8, 22)), 255 * (1 - 0.06 * 0.75), 2);

  EXPECT_GE(plain.sizeHint().height(), brandButtonMinimumHeight);
  EXPECT_EQ(plain.sizeHint().width(), plain.fontMetrics().size(Qt::TextShowMnemonic, plain.text()).width() +
                                          2 * brandButtonHorizontalPadding);
  EXPECT_EQ(plain.font(), brandFont(BrandTextStyle::caption));
}

TEST(BrandPalette, DerivesFromTheTextAndBaseColoursOfTheGivenPalette) {
  QPalette palette;
  palette.setColor(QPalette::Text, QColor(20, 30, 40));
  palette.setColor(QPalette::Base, QColor(250, 251, 252));
  EXPECT_EQ(BrandPalette::primary(palette), QColor(20, 30, 40));
  EXPECT_EQ(BrandPalette::border(palette).rgb(), QColor(20, 30, 40).rgb());
  // An alpha rounded to 8 bits can be off by half a step, 1/510 or about 0.002, which the
  // tolerance admits: 0.14 becomes 36/255 = 0.1412.
  EXPECT_NEAR(BrandPalette::border(palette).alphaF(), 0.14, 0.003);
  EXPECT_EQ(BrandPalette::secondary(palette).rgb(), QColor(20, 30, 40).rgb());
  EXPECT_NEAR(BrandPalette::secondary(palette).alphaF(), 0.68, 0.003);
  EXPECT_EQ(BrandPalette::surface(palette), QColor(250, 251, 252));

  QPalette dark;
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::Base, QColor(30, 30, 30));
  EXPECT_EQ(BrandPalette::border(dark).rgb(), QColor(Qt::white).rgb());
  EXPECT_NE(BrandPalette::destructive(dark), BrandPalette::destructive(palette));
}

TEST(BrandTypography, SixStylesScaleWithTheDesktopBaseSize) {
  struct Row {
    BrandTextStyle style;
    qreal pixelsAtReference;
    BrandFontWeight weight;
  };
  const Row rows[] = {{BrandTextStyle::body, 16, BrandFontWeight::regular},
                      {BrandTextStyle::caption, 14, BrandFontWeight::regular},
                      {BrandTextStyle::section, 14, BrandFontWeight::medium},
                      {BrandTextStyle::headline, 18, BrandFontWeight::medium},
                      {BrandTextStyle::title, 24, BrandFontWeight::bold},
                      {BrandTextStyle::wordmark, 32, BrandFontWeight::bold}};
  for (const Row& row : rows) {
    // 10 points is the reference: the design's pixel sizes at 96 dpi.
    EXPECT_DOUBLE_EQ(BrandTypography::pointSize(row.style, 10), row.pixelsAtReference * 0.75);
    // A pixel is 0.75 point at 96 dpi, so body's 16 pixels are 12 points at base 10, and base 12
    // scales them by 1.2 to 14.4.
    EXPECT_DOUBLE_EQ(BrandTypography::pointSize(row.style, 12), row.pixelsAtReference * 0.75 * 1.2);
    EXPECT_EQ(BrandTypography::weight(row.style), row.weight);
  }
  // A nonsensical base size falls back to the reference instead of a zero-sized font.
  EXPECT_DOUBLE_EQ(BrandTypography::pointSize(BrandTextStyle::body, 0), 12);

  const QFont base = QApplication::font();
  QFont larger = base;
  larger.setPointSizeF(15);
  QApplication::setFont(larger);
  // brandFont reads the application font when it is called, so the larger font must be set first:
  // base 15 gives 12 * 1.5 = 18 points.
  EXPECT_DOUBLE_EQ(brandFont(BrandTextStyle::body).pointSizeF(), 16 * 0.75 * 1.5);
  QApplication::setFont(base);
  EXPECT_EQ(brandFont(BrandTextStyle::section).weight(), QFont::Medium);
  EXPECT_EQ(brandFont(BrandTextStyle::caption).families(),
            (QStringList{BrandTypography::mainFamily, BrandTypography::chineseFamily}));
}

// The glyph runs of a text laid out in a font: which family draws which part.
QStringList familiesDrawing(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  // Glyph runs exist only once a line has been laid out between beginLayout and endLayout. Each
  // run names the font that supplied its glyphs after fallback, not the one requested, and a
  // family can appear more than once.
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QStringList families;
  for (const QGlyphRun& run : layout.glyphRuns()) families << run.rawFont().familyName();
  return families;
}

TEST(BrandTypography, ChineseComesFromTheFallbackAndLatinFromTheMainFamily) {
  const QStringList families =
      familiesDrawing(QStringLiteral("Brimvale 配对"), brandFont(BrandTextStyle::caption));
  EXPECT_TRUE(families.contains(BrandTypography::mainFamily)) << families.join(", ").toStdString();
  EXPECT_TRUE(families.contains(BrandTypography::chineseFamily)) << families.join(", ").toStdString();
}

TEST(BrandTypography, MissingOrBrokenFontFilesAreSkippedAndTextStillRenders) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QFile broken(folder.filePath(QStringLiteral("Broken.ttf")));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not a font");
  broken.close();
  // The result counts registered fonts: the unreadable file and the missing folder add nothing and
  // raise no error.
  EXPECT_EQ(BrandTypography::registerFonts({folder.path(), folder.filePath(QStringLiteral("missing"))}), 0);

  // With no brand family installed the desktop's font draws both scripts.
  BrandTypography::setFamiliesForTesting(
      {QStringLiteral("Brimvale Absent Sans"), QStringLiteral("Absent CJK")});
  // The font takes its family names when it is built and keeps the absent ones, so the override
  // can be cleared before drawing and does not reach later tests.
  const QFont font = brandFont(BrandTextStyle::body);
  BrandTypography::setFamiliesForTesting({});
  QImage image(200, 40, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Brimvale 配对"));
  painter.end();
  EXPECT_GT(inkBounds(image).width(), 50);
  EXPECT_FALSE(familiesDrawing(QStringLiteral("Brimvale 配对"), font).isEmpty());
}

TEST(BrandComponents, HeaderPanelGroupBoxAndButtonsShowAllTheirTextInBothLanguages) {
  for (const char* language : {"zh", "en"}) {
    SCOPED_TRACE(language);
    // Must precede the widgets, because each text is looked up once, as its widget is constructed.
    // The Chinese wording is the lookup key in both languages.
    L10n::setLanguageForTesting(language);
    auto text = [](const char* key) { return QString::fromStdString(L10n::text(key)); };
    QWidget window;
    useSurfaceBackground(&window);
    auto* stack = new QVBoxLayout(&window);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(24);
    auto* header = new BrandHeader(text("从手机查看并锁定这台电脑。"));
    stack->addWidget(header);
    auto* panel = new BrandPanel(text("配对安全"));
    auto* note = new QLabel(text("在两端核对同一台设备的密钥指纹。名称与型号由设备提供，不能单独证明身份。"));
    note->setWordWrap(true);
    setBrandTextStyle(note, BrandTextStyle::caption, BrandColour::secondary);
    panel->contentLayout()->addWidget(note);
    stack->addWidget(panel);
    auto* group = new BrandGroupBox(text("设备与安全信息"));
    auto* row = new QHBoxLayout;
    auto* pressed = new BrandButton(text("完成"));
    pressed->setDown(true);
    auto* disabled = new BrandButton(text("完成"), BrandButton::prominent);
    disabled->setEnabled(false);
    for (QWidget* button : std::initializer_list<QWidget*>{
             new BrandButton(text("完成")), new BrandButton(text("完成"), BrandButton::prominent),
             new BrandButton(text("撤销访问"), BrandButton::destructive),
             new BrandButton(text("撤销访问"), BrandButton::prominent | BrandButton::destructive), pressed,
             disabled}) {
      row->addWidget(button);
    }
    row->addStretch(1);
    // The buttons were added to a row that had no parent widget; joining it to the group's layout
    // gives them one. From then on the window owns the whole tree and deletes it at the end of
    // each pass.
    group->contentLayout()->addLayout(row);
    stack->addWidget(group);
    window.resize(600, window.sizeHint().height());
    window.show();
    // Lets the shown window apply its layouts, so that the clipping check below measures the final
    // sizes.
    QApplication::processEvents();

    EXPECT_EQ(header->wordmarkLabel()->text(), QStringLiteral("Brimvale"));
    EXPECT_EQ(header->wordmarkLabel()->font(), brandFont(BrandTextStyle::wordmark));
    EXPECT_EQ(panel->titleLabel()->font(), brandFont(BrandTextStyle::section));
    EXPECT_EQ(panel->contentLayout()->spacing(), BrandPanel::spacing);
    EXPECT_EQ(group->contentLayout()->spacing(), BrandGroupBox::spacing);
    testing::expectNoClippedText(window);
    // Pictures are written only when the variable is set, one per language, so an ordinary run
    // leaves no files behind.
    if (const char* folder = std::getenv("BRIMVALE_SCREENSHOT_DIR")) {
      window.grab().save(QString::fromUtf8(folder) + "/brand-" + language + ".png");
    }
  }
  L10n::setLanguageForTesting("zh");
}

}  // namespace
}  // namespace brimvale
