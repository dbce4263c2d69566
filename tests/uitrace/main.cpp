// One QApplication for every window test (offscreen, set by ctest).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstring>
#include <memory>

// ThreadSanitizer: Qt's own libraries are not instrumented, and their thread pool
// (image work while painting) is reported without a frame of ours. Those reports are
// suppressed for this program only.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Widgets.so\n"
         "called_from_lib:libQt6Core.so\n"
         "called_from_lib:libQt6Gui.so\n"
         "called_from_lib:libQt6Widgets.so\n";
}

int main(int argc, char** argv) {
  // Listing the tests (ctest's discovery) needs no display.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<QApplication> app;
  if (!listing) app = std::make_unique<QApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
