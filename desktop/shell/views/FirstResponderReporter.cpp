#include "desktop/shell/views/FirstResponderReporter.h"

#include <QApplication>

#include "desktop/shell/model/FirstResponderRequests.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {
constexpr const char* kFlagProperty = "kavrellPostFirstResponderChanges";
}

FirstResponderReporter::FirstResponderReporter(QWidget* window) : QObject(window), window_(window) {
  connect(qApp, &QApplication::focusChanged, this, &FirstResponderReporter::focusChanged);
}

bool FirstResponderReporter::postFirstResponderChanges(const QWidget* window) {
  return window != nullptr && window->property(kFlagProperty).toBool();
}

void FirstResponderReporter::setPostFirstResponderChanges(QWidget* window, bool post) {
  // Off removes the property, so the flag only exists on windows that asked for it.
  window->setProperty(kFlagProperty, post ? QVariant(true) : QVariant());
}

void FirstResponderReporter::focusChanged(QWidget*, QWidget* now) {
  if (window_ == nullptr || now == nullptr || now->window() != window_) return;
  QWidget* old = lastFocus_;
  lastFocus_ = now;
  const void* window = window_.data();
  // The platform has made the change already: the request's own change just succeeds.
  FirstResponderRequests::makeFirstResponder(window, postFirstResponderChanges(window_), now, old,
                                             [] { return true; });
  NotificationCenter::defaultCenter().post(kResponderDidChange, window);
}

}  // namespace kavrell
