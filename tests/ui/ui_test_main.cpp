// The widget tests run on the offscreen platform; it is chosen here because test
// discovery starts this binary at build time without the test's environment.
#include <QApplication>

#include <gtest/gtest.h>

#include "ui/design_font.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  korvant::ui::UseDesignFont();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
