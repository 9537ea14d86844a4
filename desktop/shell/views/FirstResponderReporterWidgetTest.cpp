// Focus changes inside a window are announced for it; the detailed report only when the
// window asks for it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "desktop/shell/model/FirstResponderRequests.h"
#include "desktop/shell/views/FirstResponderReporter.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

// Collects both kinds of focus notification in one list, so that a test can check their order as
// well as their content. It starts recording when constructed.
struct Recorded {
  std::vector<Notification> notifications;
  std::vector<NotificationCenter::Observer> observers;
  Recorded() {
    for (const char* name : {FirstResponderReporter::kResponderDidChange, FirstResponderRequests::kNotificationName}) {
      observers.push_back(NotificationCenter::defaultCenter().addObserver(
          name, {}, [this](const Notification& n) { notifications.push_back(n); }));
    }
  }
  ~Recorded() {
    // The observers' callbacks hold a pointer to this object, so they must be removed before it
    // goes away.
    for (auto observer : observers) NotificationCenter::defaultCenter().removeObserver(observer);
  }
};

PlistValue value(const void* p) { return FirstResponderRequests::responderValue(p); }

TEST(FirstResponderReporterWidgetTest, ReportsFocusChangesOfItsWindow) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* first = new QLineEdit;
  auto* second = new QLineEdit;
  layout->addWidget(first);
  layout->addWidget(second);
  // The window is the reporter's parent and deletes it.
  new FirstResponderReporter(&window);
  window.show();
  QApplication::setActiveWindow(&window);
  // Qt moves the focus only within an active window, so nothing below would be reported without
  // this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Gives the window a focused widget before recording starts, so the moves below go from one
  // known field to the other.
  first->setFocus();
  QApplication::processEvents();

  Recorded recorded;
  const void* windowObject = &window;
  // The notification arrives within setFocus, which is why it is counted without processing
  // events.
  second->setFocus();
  ASSERT_EQ(recorded.notifications.size(), 1u);  // the flag is off: only the window's own
  EXPECT_EQ(recorded.notifications[0].name, FirstResponderReporter::kResponderDidChange);
  EXPECT_EQ(recorded.notifications[0].object, NotificationObject(windowObject));

  FirstResponderReporter::setPostFirstResponderChanges(&window, true);
  EXPECT_TRUE(FirstResponderReporter::postFirstResponderChanges(&window));
  recorded.notifications.clear();
  first->setFocus();
  // With the flag on, one move gives two notifications. The detailed report comes first, because
  // the reporter makes the responder request before it posts its own change.
  ASSERT_EQ(recorded.notifications.size(), 2u);
  const Notification& report = recorded.notifications[0];
  EXPECT_EQ(report.name, FirstResponderRequests::kNotificationName);
  EXPECT_EQ(report.object, NotificationObject(windowObject));
  // Focus went from second to first: "request" is a list holding just first, and "old" is second.
  EXPECT_EQ(report.userInfo.at("request"), PlistValue(PlistArray{value(first)}));
  EXPECT_EQ(report.userInfo.at("old"), value(second));
  EXPECT_EQ(recorded.notifications[1].name, FirstResponderReporter::kResponderDidChange);

  FirstResponderReporter::setPostFirstResponderChanges(&window, false);
  EXPECT_FALSE(FirstResponderReporter::postFirstResponderChanges(&window));
  // Switching the flag off removes the property from the window instead of storing false.
  EXPECT_FALSE(window.property("kavrellPostFirstResponderChanges").isValid());

  // Focus in another window is not this window's change.
  QLineEdit elsewhere;
  elsewhere.show();
  QApplication::setActiveWindow(&elsewhere);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
  // Switching windows may itself have moved the focus, so the list is cleared and only what
  // follows counts.
  recorded.notifications.clear();
  elsewhere.setFocus();
  QApplication::processEvents();
  // The line edit is its own top-level window, so the reporter finds that the focused widget
  // belongs to another window and posts nothing.
  EXPECT_TRUE(recorded.notifications.empty());
}

}  // namespace
}  // namespace kavrell
