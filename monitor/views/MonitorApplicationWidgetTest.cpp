/*
 * Checks that work sent to the main queue before the event loop starts is run by exec in the
 * expected order, and that quit then ends the loop.
 */
#include "monitor/views/MonitorApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "platform/Dispatch.h"

namespace kavrell {
namespace {

TEST(MonitorApplicationWidgetTest, ServesTheMainQueueUntilQuit) {
  int argc = 1;
  char name[] = "kavrell-monitor";
  char* argv[] = {name, nullptr};
  MonitorApplication application(argc, argv);
  EXPECT_FALSE(application.application().quitOnLastWindowClosed());
  std::vector<std::string> ran;
  DispatchQueue::main().async([&] { ran.push_back("first"); });
  // Quitting from the delayed block lets both entries be recorded before exec returns.
  DispatchQueue::main().after(std::chrono::milliseconds(20), [&] {
    ran.push_back("later");
    MonitorApplication::quit();
  });
  // A guard: the test never hangs on a queue that is not served.
  QTimer::singleShot(20000, [] { MonitorApplication::quit(); });
  application.exec();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "later"}));
}

}  // namespace
}  // namespace kavrell
