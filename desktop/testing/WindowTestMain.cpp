// Entry point of a views library's window tests: starts a private X server, runs the
// tests in one QApplication on the xcb platform against it, and stops that server by
// its process id at the end.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/testing/PrivateXServer.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  kavrell::testing::PrivateXServer server;
  std::string display = server.start();
  if (display.empty()) {
    std::fprintf(stderr, "window tests: could not start Xvfb\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 0;
  {
    QApplication application(argc, argv);
    result = RUN_ALL_TESTS();
  }
  server.stop();
  return result;
}
