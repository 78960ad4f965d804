#pragma once

// The Qt application for widget tests, on the offscreen platform so that no display
// is needed, with the interface language pinned to Chinese; and a check that a laid-out
// window shows all of its text.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <cstdlib>
#include <memory>

#include "app/device_information_panel.h"
#include "core/l10n.h"

namespace brimvale::testing {

class OffscreenApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    L10n::setLanguageForTesting("zh");
    static int argc = 1;
    static char name[] = "brand_test";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QApplication> application_;
};

// Every label of a laid-out window has the room its text needs: a wrapping label is at
// least as tall as its text at its width, and a single-line label as wide as its text.
inline void expectNoClippedText(QWidget& window) {
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    } else {
      EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    }
    // Nothing sticks out of the right edge of the window's content.
    const QPoint right = label->mapTo(&window, QPoint(label->width(), 0));
    EXPECT_LE(right.x(), window.width()) << label->text().toStdString();
  }
  for (const SelectableText* value : window.findChildren<SelectableText*>()) {
    if (!value->isVisibleTo(&window)) continue;
    EXPECT_GE(value->height(), value->heightForWidth(value->width())) << value->toPlainText().toStdString();
    const QPoint right = value->mapTo(&window, QPoint(value->width(), 0));
    EXPECT_LE(right.x(), window.width()) << value->toPlainText().toStdString();
  }
  for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(&window)) continue;
    EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
    EXPECT_GE(button->height(), button->sizeHint().height()) << button->text().toStdString();
  }
}

}  // namespace brimvale::testing
