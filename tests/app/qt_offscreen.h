#pragma once

// The Qt application for widget tests, on the offscreen platform so that no display
// is needed, with the interface language pinned to Chinese.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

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

}  // namespace brimvale::testing
